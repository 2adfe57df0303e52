// The window tests put the real window on screen and count what the capture of that
// screen sends, so they run on an X server of their own: other tests drawing on the shared
// display meanwhile would add frames. Made before main(), before Qt opens the display.
#include <cstdlib>

#include "tests/support/PrivateXServer.hpp"

namespace {

struct OwnDisplay {
  OwnDisplay() {
    if (server.ok()) {
      ::setenv("DISPLAY", server.display().c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");  // the tests then report the missing X server
    }
  }
  tessary::test::PrivateXServer server;
};

OwnDisplay ownDisplay;

}  // namespace
