#include "platform/process/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "TessaryCore/foundation/ThreadReaper.hpp"

extern char** environ;

namespace tessary {
namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// What the I/O thread reads in one go, and at most after the exit before it reports it.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaximumFinalDrain = 4 << 20;

// Debian 12's <sys/pidfd.h> declares these without C linkage, so call the kernel directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidFd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0)); }

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec descriptor numbered 3 or above, so the child's dup2 onto 0, 1 and 2
// can never overwrite another of the pipes (a host started with a standard stream
// closed would otherwise hand out 0, 1 or 2 here).
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  fds[0] = aboveStandardStreams(fds[0]);
  fds[1] = aboveStandardStreams(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int saved = errno;
    closeDescriptor(fds[0]);
    closeDescriptor(fds[1]);
    throw std::system_error(saved, std::generic_category(), "fcntl");
  }
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void ignoreBrokenPipeSignals() {
  // A write to a child that closed its input must fail with EPIPE, not end the host.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct ChildProcess::State {
  std::mutex mutex;
  MainQueue* mainQueue = nullptr;  // used only under `mutex` while !ownerGone
  std::weak_ptr<ChildProcess> owner;
  bool ownerGone = false;
  bool started = false;

  int wakeFd = -1;
  int pidFd = -1;
  int stdinFd = -1;  // guarded by `mutex`: the caller writes, the I/O thread drains and closes
  int stdoutFd = -1;
  int stderrFd = -1;

  std::deque<Bytes> input;
  std::size_t inputOffset = 0;  // bytes of input.front() already written
  std::size_t inputBytes = 0;
  bool closeInputRequested = false;
  bool inputBroken = false;

  std::atomic<bool> reaped{false};
  // When set, the I/O thread kills the child at this instant unless it was reaped.
  std::optional<std::chrono::steady_clock::time_point> killDeadline;  // guarded by `mutex`
  bool terminationRequested = false;                                  // guarded by `mutex`
  // The I/O thread has ended everything it does.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> pendingOutput{0};
  std::size_t maximumPendingOutput = 0;
  std::size_t maximumPendingInput = 0;
  std::string label;

  ~State() {
    closeDescriptor(wakeFd);
    closeDescriptor(pidFd);
    closeDescriptor(stdinFd);
    closeDescriptor(stdoutFd);
    closeDescriptor(stderrFd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Writes queued input until the pipe is full. Caller holds `mutex`.
  bool drainInput() {
    while (!input.empty() && stdinFd >= 0) {
      const Bytes& front = input.front();
      ssize_t n = ::write(stdinFd, front.data() + inputOffset, front.size() - inputOffset);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        inputBroken = true;
        input.clear();
        inputOffset = inputBytes = 0;
        return false;
      }
      inputOffset += static_cast<std::size_t>(n);
      inputBytes -= static_cast<std::size_t>(n);
      if (inputOffset == front.size()) {
        input.pop_front();
        inputOffset = 0;
      }
    }
    return true;
  }

  void postOutput(Bytes chunk, const std::shared_ptr<State>& self) {
    std::lock_guard lock(mutex);
    if (ownerGone) return;
    pendingOutput += chunk.size();
    mainQueue->post([self, chunk = std::move(chunk)] {
      if (auto process = self->owner.lock(); process && process->onOutput) process->onOutput(chunk);
      std::size_t before = self->pendingOutput.fetch_sub(chunk.size());
      if (before >= self->maximumPendingOutput && before - chunk.size() < self->maximumPendingOutput) self->wake();
    });
  }

  void postExit(ChildProcessExit exit, const std::shared_ptr<State>& self) {
    std::lock_guard lock(mutex);
    if (ownerGone) return;
    mainQueue->post([self, exit] {
      if (auto process = self->owner.lock(); process && process->onExit) process->onExit(exit);
    });
  }
};

std::shared_ptr<ChildProcess> ChildProcess::make(MainQueue& mainQueue, Options options) {
  return std::shared_ptr<ChildProcess>(new ChildProcess(mainQueue, std::move(options)));
}

ChildProcess::ChildProcess(MainQueue& mainQueue, Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->mainQueue = &mainQueue;
  state_->maximumPendingOutput = options_.maximumPendingOutputBytes;
  state_->maximumPendingInput = options_.maximumPendingInputBytes;
  state_->label = options_.label;
}

ChildProcess::~ChildProcess() {
  bool terminating;
  {
    std::lock_guard lock(state_->mutex);
    state_->ownerGone = true;
    state_->mainQueue = nullptr;
    terminating = state_->terminationRequested;
  }
  if (state_->wakeFd >= 0) state_->wake();
  if (!thread_.joinable()) return;
  if (state_->reaped.load()) {
    thread_.join();
  } else if (terminating) {
    // The kill after the grace must happen even when the host quits first: the thread
    // that keeps the deadline is joined at exit at the latest.
    ThreadReaper::adopt(std::move(thread_), state_->finished);
  } else {
    thread_.detach();  // a child let go without a signal runs on; its thread stays to reap it
  }
}

void ChildProcess::start() {
  State& s = *state_;
  if (s.started) throw std::logic_error("ChildProcess::start called twice");
  ignoreBrokenPipeSignals();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeDescriptor(*fd);
  };
  try {
    makePipe(in);
    makePipe(out);
    makePipe(err);
  } catch (...) {
    closeAll();
    throw;
  }
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) {
    int saved = errno;
    closeAll();
    throw std::system_error(saved, std::generic_category(), "eventfd");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options_.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options_.workingDirectory.c_str());
  // Nothing of the host leaks into the child, even a descriptor opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The host blocks and ignores signals of its own (SIGPIPE, the stop signals on the
  // signal thread); the child starts with none blocked and every disposition default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options_.executable.c_str()));
  for (auto& argument : options_.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options_.executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeDescriptor(in[0]);
  closeDescriptor(out[1]);
  closeDescriptor(err[1]);
  if (rc != 0) {
    closeAll();
    throw std::system_error(rc, std::generic_category(), "posix_spawn");
  }

  // The child is ours and not yet reaped, so its pid cannot have been reused here.
  int pidFd = pidfdOpen(pid);
  if (pidFd < 0) {
    int saved = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    closeAll();
    throw std::system_error(saved, std::generic_category(), "pidfd_open");
  }
  setNonBlocking(in[1]);
  setNonBlocking(out[0]);
  setNonBlocking(err[0]);
  {
    std::lock_guard lock(s.mutex);
    s.pidFd = pidFd;
    s.stdinFd = in[1];
    s.stdoutFd = out[0];
    s.stderrFd = err[0];
    s.owner = weak_from_this();
    s.started = true;
  }
  pid_ = pid;
  try {
    thread_ = std::thread(&ChildProcess::run, state_);
  } catch (const std::system_error&) {
    pidfdSendSignal(pidFd, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidFd), &info, WEXITED);
    s.reaped = true;
    throw;
  }
}

void ChildProcess::run(std::shared_ptr<State> state) {
  State& s = *state;
  ::pthread_setname_np(::pthread_self(), s.label.substr(0, 15).c_str());
  Bytes buffer(kReadChunk);

  auto readOutput = [&]() -> bool {  // false once the pipe is done
    ssize_t n = ::read(s.stdoutFd, buffer.data(), buffer.size());
    if (n > 0) {
      s.postOutput(Bytes(buffer.begin(), buffer.begin() + n), state);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    closeDescriptor(s.stdoutFd);
    return false;
  };

  int timeout = -1;
  for (;;) {
    pollfd fds[5];
    int count = 0, wakeAt = -1, outAt = -1, errAt = -1, inAt = -1, pidAt = -1;
    {
      std::lock_guard lock(s.mutex);
      if (s.ownerGone) {
        closeDescriptor(s.stdinFd);
        closeDescriptor(s.stdoutFd);
        closeDescriptor(s.stderrFd);
        s.input.clear();
      }
      if (s.stdinFd >= 0 && (s.inputBroken || (s.closeInputRequested && s.input.empty())))
        closeDescriptor(s.stdinFd);
      fds[wakeAt = count++] = {s.wakeFd, POLLIN, 0};
      if (s.stdoutFd >= 0 && s.pendingOutput.load() < s.maximumPendingOutput) fds[outAt = count++] = {s.stdoutFd, POLLIN, 0};
      if (s.stderrFd >= 0) fds[errAt = count++] = {s.stderrFd, POLLIN, 0};
      if (s.stdinFd >= 0 && !s.input.empty()) fds[inAt = count++] = {s.stdinFd, POLLOUT, 0};
      fds[pidAt = count++] = {s.pidFd, POLLIN, 0};
      timeout = -1;
      if (s.killDeadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.killDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Past its grace the child is killed; the pidfd then reports its end.
          pidfdSendSignal(s.pidFd, SIGKILL);
          s.killDeadline.reset();
        } else {
          timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
      }
    }
    if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[wakeAt].revents) {
      std::uint64_t value;
      [[maybe_unused]] auto n = ::read(s.wakeFd, &value, sizeof value);
    }
    if (inAt >= 0 && fds[inAt].revents) {
      std::lock_guard lock(s.mutex);
      s.drainInput();
    }
    if (errAt >= 0 && fds[errAt].revents) {
      ssize_t n = ::read(s.stderrFd, buffer.data(), buffer.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closeDescriptor(s.stderrFd);
    }
    if (outAt >= 0 && fds[outAt].revents) readOutput();
    if (fds[pidAt].revents) {
      // Whatever the child wrote before it ended is in the pipe now: deliver it first.
      std::size_t drained = 0;
      while (s.stdoutFd >= 0 && drained < kMaximumFinalDrain) {
        ssize_t n = ::read(s.stdoutFd, buffer.data(), buffer.size());
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
        s.postOutput(Bytes(buffer.begin(), buffer.begin() + n), state);
      }
      siginfo_t info{};
      ChildProcessExit exit;
      if (::waitid(P_PIDFD, static_cast<id_t>(s.pidFd), &info, WEXITED) == 0) {
        if (info.si_code == CLD_EXITED)
          exit = {ChildProcessExit::Kind::exited, info.si_status};
        else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
          exit = {ChildProcessExit::Kind::signalled, info.si_status};
      }
      s.reaped = true;
      s.postExit(exit, state);
      break;
    }
  }
  {
    std::lock_guard lock(s.mutex);
    closeDescriptor(s.stdinFd);
    closeDescriptor(s.stdoutFd);
    closeDescriptor(s.stderrFd);
    s.input.clear();
  }
  s.finished->store(true);
}

bool ChildProcess::write(const Bytes& data) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started || s.stdinFd < 0 || s.inputBroken || s.closeInputRequested) return false;
  if (s.inputBytes + data.size() > s.maximumPendingInput) return false;
  if (data.empty()) return true;
  bool wasIdle = s.input.empty();
  s.input.push_back(data);
  s.inputBytes += data.size();
  // Try at once (the descriptor never blocks) so a closed pipe fails this very write.
  if (wasIdle && !s.drainInput()) {
    s.wake();
    return false;
  }
  if (!s.input.empty()) s.wake();
  return true;
}

void ChildProcess::closeInput() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.started) return;
    s.closeInputRequested = true;
    if (s.input.empty()) closeDescriptor(s.stdinFd);
  }
  s.wake();
}

bool ChildProcess::terminate() { return sendSignal(SIGTERM); }

bool ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (!sendSignal(SIGTERM)) return false;
  {
    std::lock_guard lock(state_->mutex);
    state_->killDeadline = std::chrono::steady_clock::now() + grace;
    state_->terminationRequested = true;
  }
  state_->wake();
  return true;
}

bool ChildProcess::sendSignal(int signal) {
  // The pidfd stays bound to this child even after its pid is reused, so a late
  // signal fails with ESRCH instead of reaching another process.
  if (state_->pidFd < 0 || state_->reaped.load()) return false;
  return pidfdSendSignal(state_->pidFd, signal) == 0;
}

bool ChildProcess::isRunning() const { return state_->started && !state_->reaped.load(); }

std::size_t ChildProcess::pendingInputBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->inputBytes;
}

std::size_t ChildProcess::pendingOutputBytes() const { return state_->pendingOutput.load(); }

}  // namespace tessary
