#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tessary {

// The keysyms the Wayland compositor's keyboard can type (its keymap's first layout, all
// levels), read once from the seat's keyboard as any client receives it. The portal's
// keysym input reaches only these: the compositor has no spare keycodes to borrow.
class WaylandKeymap {
 public:
  // `display` empty: $WAYLAND_DISPLAY. None when no keymap can be read.
  static std::optional<std::set<std::uint32_t>> typableKeysyms(const std::string& display = {});

  // The keysym that types `c`, by the X keysym conventions.
  static std::uint32_t keysymFor(char32_t c);
};

}  // namespace tessary
