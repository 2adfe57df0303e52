#include "Tessary/session/DesktopRoad.hpp"

namespace tessary {

DesktopRoad chooseDesktopRoad(const EnvironmentLookup& environment) {
  auto sessionType = environment("XDG_SESSION_TYPE");
  if (sessionType == "wayland") return DesktopRoad::portal;
  if (sessionType == "x11") return DesktopRoad::x11;
  // No session type (a bare login, a service): a Wayland display decides.
  auto wayland = environment("WAYLAND_DISPLAY");
  return wayland && !wayland->empty() ? DesktopRoad::portal : DesktopRoad::x11;
}

}  // namespace tessary
