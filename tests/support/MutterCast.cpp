/*
 * Runs the cast script as a child and talks to it in lines over two pipes, one for commands and
 * one for answers. The constructor blocks until the script's first line names the node; after that
 * each command waits for its own "ok".
 */
#include "tests/support/MutterCast.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

MutterCast::MutterCast() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::string script = std::string(TESSARY_SOURCE_DIR) + "/tests/support/wayland/mutter_cast.py";
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears the close-on-exec flag, so the script keeps just these two pipe ends. A leftover
    // write end of its own input would hide the end of input from it.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // With this end still open here, reading would never see end of file if the script died.
  close(out[1]);
  commands_ = fdopen(in[1], "w");
  answers_ = fdopen(out[0], "r");
  std::string line = readLine();
  // "node 42" gives 42; another line, or none, leaves node_ at 0.
  if (line.rfind("node ", 0) == 0) node_ = std::uint32_t(std::stoul(line.substr(5)));
}

MutterCast::~MutterCast() {
  if (commands_) fclose(commands_);  // end of input ends the cast
  if (answers_) fclose(answers_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool MutterCast::movePointer(double x, double y) {
  return command("move " + std::to_string(x) + " " + std::to_string(y));
}

bool MutterCast::stop() { return command("stop"); }

bool MutterCast::command(const std::string& text) {
  if (!commands_) return false;
  std::fprintf(commands_, "%s\n", text.c_str());
  // Without the flush the command would sit in the buffer while readLine waits for its answer.
  std::fflush(commands_);
  return readLine() == "ok";
}

std::string MutterCast::readLine() {
  char buffer[256];
  if (!answers_ || !std::fgets(buffer, sizeof buffer, answers_)) return {};
  std::string line(buffer);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

int MutterCast::connectPipeWire() {
  std::string path = environment("PIPEWIRE_RUNTIME_DIR") + "/pipewire-0";
  sockaddr_un address{};
  // Equal length is refused too, since the terminating zero needs a byte.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace tessary::test
