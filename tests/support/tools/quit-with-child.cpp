// Quits the way the host does with a running agent: the child is asked to end with a
// grace and let go of, and main() returns at once.
//   quit-with-child GRACE-MS SCRIPT
// Prints the child's pid, then returns from main(). The child runs /bin/sh -c SCRIPT.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process/ChildProcess.hpp"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quit-with-child GRACE-MS SCRIPT\n");
    return 2;
  }
  ManualMainQueue queue;
  ChildProcess::Options options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", argv[2]};
  auto child = ChildProcess::make(queue, options);
  std::string output;
  child->onOutput = [&](const Bytes& chunk) { output.append(chunk.begin(), chunk.end()); };
  child->start();
  // The script says "up" once its traps are set.
  if (!queue.runUntil([&] { return output.find("up\n") != std::string::npos; }, std::chrono::seconds(10))) return 3;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  child->terminate(std::chrono::milliseconds(std::stol(argv[1])));
  child.reset();
  return 0;
}
