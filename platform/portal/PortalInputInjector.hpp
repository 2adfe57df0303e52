#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "platform/input/InputInjector.hpp"
#include "platform/portal/PortalRemoteDesktopSession.hpp"

namespace tessary {

// Input through the portal session's pointer and keyboard: absolute motion on the
// session's stream in stream pixels, evdev buttons and keys, scrolling as pixel axis
// values (smooth), text as keysyms the compositor's keymap has.
class PortalInputInjector : public InputInjector {
 public:
  // `typable`: the keysyms the compositor can type (WaylandKeymap); none: try them all.
  PortalInputInjector(std::shared_ptr<PortalRemoteDesktopSession> session,
                      std::optional<std::set<std::uint32_t>> typable);

  // The user allowed both devices and the session is alive.
  bool isAvailable() override;
  std::optional<Rect> mainDisplay() override;
  // A Wayland client cannot read the pointer.
  std::optional<std::pair<int, int>> pointerLocation() override { return std::nullopt; }
  void movePointer(double x, double y) override;
  void button(std::uint8_t button, bool down) override;
  void scroll(long long dx, long long dy) override;
  void key(std::uint8_t keycode, bool down) override;
  bool isKeyDown(std::uint8_t keycode) const override { return keysDown_.count(keycode) != 0; }
  std::vector<char32_t> typeText(const std::vector<char32_t>& codePoints) override;
  void releaseAll() override;

 private:
  std::shared_ptr<PortalRemoteDesktopSession> session_;
  std::optional<std::set<std::uint32_t>> typable_;
  std::set<std::uint8_t> keysDown_;
  std::set<std::uint8_t> buttonsDown_;
};

}  // namespace tessary
