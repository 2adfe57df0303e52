/*
 * Turns a timerfd into a one-shot callback on the Qt event loop: start arms the descriptor, the
 * notifier reports it readable, and onReadable drains it and runs the stored function.
 */
#include "Tessary/app/ExpiryTimer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <QSocketNotifier>

namespace tessary {

BootTimeTimer::BootTimeTimer(QObject* parent) : QObject(parent) {
  fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("timerfd_create(CLOCK_BOOTTIME): ") + std::strerror(errno));
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
}

BootTimeTimer::~BootTimeTimer() {
  // The notifier goes first, so it never watches a closed descriptor.
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

void BootTimeTimer::start(std::chrono::nanoseconds delay, std::function<void()> fire) {
  fire_ = std::move(fire);
  // A zero it_value would disarm the timer: a due time fires after 1 ns instead.
  const long long ns = std::max<long long>(delay.count(), 1);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(fd_, 0, &when, nullptr);
}

void BootTimeTimer::cancel() {
  fire_ = nullptr;
  itimerspec when{};
  ::timerfd_settime(fd_, 0, &when, nullptr);
}

void BootTimeTimer::onReadable() {
  std::uint64_t expirations = 0;
  // Reads nothing if the timer was set anew or cancelled after it became readable, so a stale
  // wake-up runs no callback.
  if (::read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  // Moved out before the call, because the callback may itself call start, which stores a new one.
  auto fire = std::move(fire_);
  fire_ = nullptr;
  if (fire) fire();
}

}  // namespace tessary
