/*
 * Finds the part of a root window to capture. The screen number leads to a screen, and that
 * screen's root is asked for its RandR monitors. Each failed step, from a missing extension to a
 * rectangle outside the root, falls back to the full root size, so callers get no error to handle.
 */
#include "platform/capture/X11MainMonitor.hpp"

#include <cstdlib>
#include <memory>

#include <xcb/randr.h>

namespace tessary {

xcb_screen_t* x11Screen(xcb_connection_t* c, int screenNumber) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // A number past the last screen runs rem down to zero, which gives null.
  for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

X11MonitorRect x11MainMonitor(xcb_connection_t* c, const xcb_screen_t* screen) {
  X11MonitorRect whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return whole;
  std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&std::free)> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr), &std::free);
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return whole;
  std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr), &std::free);
  if (!monitors) return whole;
  X11MonitorRect chosen{};
  bool found = false;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    X11MonitorRect m{it.data->x, it.data->y, it.data->width, it.data->height};
    if (m.width <= 0 || m.height <= 0) continue;
    // The first usable monitor is a stand-by: of A and a primary B, A is chosen, then replaced by
    // B.
    if (!found || it.data->primary) chosen = m;
    found = true;
    if (it.data->primary) break;
  }
  if (!found) return whole;
  if (chosen.x < 0 || chosen.y < 0 || chosen.x + chosen.width > screen->width_in_pixels ||
      chosen.y + chosen.height > screen->height_in_pixels)
    return whole;
  return chosen;
}

}  // namespace tessary
