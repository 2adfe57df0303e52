#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "Tessary/session/DesktopRoad.hpp"

namespace tessary {
namespace {

TEST(DesktopRoad, WaylandSessionsTakeThePortalAndEverythingElseX11) {
  struct Case {
    std::optional<std::string> sessionType;
    std::optional<std::string> waylandDisplay;
    DesktopRoad road;
  };
  const Case cases[] = {
      {"wayland", "wayland-0", DesktopRoad::portal},
      {"wayland", std::nullopt, DesktopRoad::portal},  // the session says so, whatever the display
      {"x11", std::nullopt, DesktopRoad::x11},
      {"x11", "wayland-0", DesktopRoad::x11},  // a nested compositor inside an X session
      {std::nullopt, "wayland-0", DesktopRoad::portal},
      {std::nullopt, "/run/user/1000/wayland-0", DesktopRoad::portal},
      {"tty", "wayland-1", DesktopRoad::portal},
      {std::nullopt, "", DesktopRoad::x11},
      {std::nullopt, std::nullopt, DesktopRoad::x11},
      {"tty", std::nullopt, DesktopRoad::x11},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> environment{{"XDG_SESSION_TYPE", c.sessionType},
                                                                  {"WAYLAND_DISPLAY", c.waylandDisplay}};
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = environment.find(name);
      return it == environment.end() ? std::nullopt : it->second;
    };
    EXPECT_EQ(chooseDesktopRoad(lookup), c.road)
        << c.sessionType.value_or("(unset)") << " / " << c.waylandDisplay.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tessary
