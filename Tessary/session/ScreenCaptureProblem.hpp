#pragma once

#include <optional>
#include <string_view>

#include "Tessary/session/CaptureError.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"

namespace tessary {

// What the window tells the user when the screen cannot be captured: the cause, as a
// text key, and whether a settings page of this desktop could change it.
struct ScreenCaptureProblem {
  using Availability = X11ScreenGrabber::Availability;

  // None while capture works.
  static std::optional<std::string_view> text(Availability availability);
  static std::string_view text(CaptureError error) { return *text(availability(error)); }
  // No settings page grants an X server its extensions or turns a Wayland session into an
  // X11 one, so for every cause the display check tells there is nothing to open.
  static bool settingsCanHelp(Availability availability) { return availability == Availability::available; }

  static CaptureError error(Availability availability);
  static Availability availability(CaptureError error);
};

}  // namespace tessary
