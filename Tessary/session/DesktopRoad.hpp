#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tessary {

// How this computer's screen and input are reached: XTest and X11 grabs, or the desktop
// portal's remote desktop session with its PipeWire screen cast.
enum class DesktopRoad { x11, portal };

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The portal under a Wayland session, X11 otherwise. Under Wayland the X display is
// Xwayland, whose grabs show native windows as black and whose input reaches only X
// clients, so a Wayland session never takes the X11 road.
DesktopRoad chooseDesktopRoad(const EnvironmentLookup& environment);

}  // namespace tessary
