#pragma once

#include <string>

#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

// Under scripts/wayland-session: the desktop of that script is up.
inline bool waylandDesktopRunning() { return environment("TESSARY_WAYLAND_ACTIVE") == "1"; }

// Plays the user at that desktop (tests/support/wayland/desktop.py): `arguments` as the
// tool takes them, e.g. "consent allow" or "shot /tmp/x.ppm". True when it succeeded.
inline bool desktop(const std::string& arguments) {
  return runCommand(std::string("/usr/bin/python3 ") + TESSARY_SOURCE_DIR + "/tests/support/wayland/desktop.py " +
                    arguments + " 2>&1")
             .status == 0;
}

}  // namespace tessary::test
