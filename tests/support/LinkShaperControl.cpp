/*
 * Sends text commands to the link shaper over a Unix datagram socket and waits for one answer to
 * each. The constructor leaves fd_ at -1 when the environment variable is unset or the socket
 * cannot be set up, and every command then returns nothing.
 */
#include "tests/support/LinkShaperControl.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessary::testing {

LinkShaperControl::LinkShaperControl() {
  const char* path = std::getenv("TESSARY_LINK_SHAPER_CONTROL");
  if (!path || !*path) return;
  path_ = path;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // An address of our own for the answers: a path, since abstract addresses belong to a
  // network namespace and the shaper lives in another.
  char dir[] = "/tmp/tessary-shaper-client-XXXXXX";
  if (!mkdtemp(dir)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Recorded before bind, so the destructor removes the directory even when bind fails.
  dir_ = dir;
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  std::snprintf(self.sun_path, sizeof self.sun_path, "%s/socket", dir);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LinkShaperControl::~LinkShaperControl() {
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) {
    ::unlink((dir_ + "/socket").c_str());
    ::rmdir(dir_.c_str());
  }
}

std::optional<std::string> LinkShaperControl::command(const std::string& text) {
  if (fd_ < 0) return std::nullopt;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves its last byte alone, so the path stays
  // terminated.
  std::strncpy(to.sun_path, path_.c_str(), sizeof to.sun_path - 1);
  if (sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  // Zero means 2 s passed without an answer, negative that poll failed; both count as no answer.
  if (poll(&p, 1, 2000) <= 0) return std::nullopt;
  char reply[1024];
  const ssize_t got = recv(fd_, reply, sizeof reply, 0);
  if (got < 0) return std::nullopt;
  return std::string(reply, static_cast<std::size_t>(got));
}

}  // namespace tessary::testing
