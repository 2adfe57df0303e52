#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/MainQueue.hpp"

namespace tessary {

// How a child process ended.
struct ChildProcessExit {
  enum class Kind { exited, signalled, unknown };
  Kind kind = Kind::unknown;
  int code = 0;  // exit status, or the signal number
  bool operator==(const ChildProcessExit&) const = default;
};

// One child process with its three pipes. Spawned with posix_spawn (every other
// descriptor closed, signal mask and dispositions reset), tracked through a pidfd so a
// recycled pid is never signalled, and served by one I/O thread that posts standard
// output and the exit to the main queue, in that order. Writes never block the
// caller: what the pipe does not take at once is queued and drained by the I/O thread.
// Standard error is read and dropped.
//
// Letting go of the object stops every callback and closes the pipes; it does not
// signal the child, whose I/O thread stays only to reap it. After terminate(grace) that
// thread also outlives main(): the process waits at exit until the child has ended.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> arguments;  // after argv[0], which is `executable`
    std::string workingDirectory;        // empty: this process's
    std::string label = "tessary.process";  // the I/O thread's name (first 15 characters)
    // Output posted to the main queue and not yet delivered; past it reading pauses.
    std::size_t maximumPendingOutputBytes = 1 << 20;
    // Input queued and not yet taken by the pipe; past it write() fails.
    std::size_t maximumPendingInputBytes = 16 << 20;
  };

  static std::shared_ptr<ChildProcess> make(MainQueue& mainQueue, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Set before start(); called on the main queue.
  std::function<void(const Bytes& chunk)> onOutput;
  // After the last chunk of output read before the exit.
  std::function<void(ChildProcessExit)> onExit;

  // Throws std::system_error (the spawn's errno) when the child cannot be started.
  void start();
  // Queues bytes for the child's standard input; false when there is no child, its input
  // was closed, a write failed (it closed its end: EPIPE) or the queue is full.
  bool write(const Bytes& data);
  // Closes standard input once what is queued has been written.
  void closeInput();
  // SIGTERM through the pidfd; false when the child has already been reaped.
  bool terminate();
  // SIGTERM now and, should the child still live after `grace`, SIGKILL, both through
  // the pidfd. The I/O thread keeps the deadline, so it holds after the object is let
  // go, and ends once the child is reaped.
  bool terminate(std::chrono::milliseconds grace);
  bool sendSignal(int signal);

  // From a successful start until the child has been reaped.
  bool isRunning() const;
  pid_t pid() const { return pid_; }
  std::size_t pendingInputBytes() const;
  std::size_t pendingOutputBytes() const;

 private:
  struct State;
  ChildProcess(MainQueue& mainQueue, Options options);
  static void run(std::shared_ptr<State> state);

  Options options_;
  std::shared_ptr<State> state_;
  std::thread thread_;  // the I/O thread
  pid_t pid_ = -1;
};

}  // namespace tessary
