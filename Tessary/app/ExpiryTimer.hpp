#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace tessary {

// A one-shot timer whose callback runs on the main thread.
class ExpiryTimer {
 public:
  virtual ~ExpiryTimer() = default;
  // Replaces any pending call.
  virtual void start(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

// Counts on CLOCK_BOOTTIME, so time spent suspended counts towards the delay and a
// period that ended during suspend fires on resume. A timerfd watched by the Qt loop.
class BootTimeTimer final : public QObject, public ExpiryTimer {
  Q_OBJECT
 public:
  explicit BootTimeTimer(QObject* parent = nullptr);
  ~BootTimeTimer() override;
  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override;
  void cancel() override;

 private:
  void onReadable();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> fire_;
};

}  // namespace tessary
