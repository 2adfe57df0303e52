#pragma once

#include <xcb/xcb.h>

namespace tessary {

struct X11MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The RandR primary monitor, else the first listed, else the whole screen; always
// inside the root window.
X11MonitorRect x11MainMonitor(xcb_connection_t* connection, const xcb_screen_t* screen);

// The screen of the connection's default screen number; null when there is none.
xcb_screen_t* x11Screen(xcb_connection_t* connection, int screenNumber);

}  // namespace tessary
