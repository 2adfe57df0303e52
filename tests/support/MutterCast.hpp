#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessary::test {

// A screen cast of the Wayland test desktop's monitor (scripts/wayland-session) through
// mutter's own interface, which asks nobody; the cursor is drawn into the frames, so a
// pointer move changes the picture. Runs tests/support/wayland/mutter_cast.py.
class MutterCast {
 public:
  MutterCast();
  ~MutterCast();
  MutterCast(const MutterCast&) = delete;
  MutterCast& operator=(const MutterCast&) = delete;

  // The cast's PipeWire node, 0 when there is none.
  std::uint32_t node() const { return node_; }
  bool movePointer(double x, double y);
  // Ends the cast: its node goes away.
  bool stop();

  // A new connection to the desktop's PipeWire daemon, as the portal hands one out.
  static int connectPipeWire();

 private:
  bool command(const std::string& text);
  std::string readLine();
  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
  std::uint32_t node_ = 0;
};

}  // namespace tessary::test
