#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"

namespace tessary {

class XTestInjector;

// Turns the phone's input events into X input through XTest, on the main display's
// coordinates, and answers with the pointer's normalised position. Mac key codes map
// to evdev keys; Command acts as Control, Option as Alt. Main thread only.
class MacInputController {
 public:
  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };

  // `displayName` empty: $DISPLAY.
  explicit MacInputController(std::string displayName = {});
  ~MacInputController();

  // The last pointer location the controller knows, in root-window pixels.
  Point pointerLocation;

  // Injection is possible (the X server has XTest); the counterpart of the Mac's
  // accessibility trust.
  bool isTrusted();

  // Injects a valid event; none when injection is unavailable or the event is invalid.
  std::optional<RemotePointerPosition> handle(const RemoteInputEvent& event);
  // pointerLocation normalised to the main display, clamped into 0...1.
  std::optional<RemotePointerPosition> currentPointerPosition();
  // Reads the system pointer into pointerLocation (kept when it cannot be read).
  void refreshPointerLocation();

  // Releases every key and button the phone left down; the host calls it when the
  // connection that sent them ends.
  void releaseAll();

  // The X keycode for a Mac virtual key code, 0 when the key has no counterpart.
  static std::uint8_t x11Keycode(std::uint16_t virtualKey);
  // Pixels of scrolling per wheel click.
  static constexpr int pixelsPerWheelClick = 40;

 private:
  Point currentLocation();
  void scroll(double dx, double dy);
  void key(const RemoteInputEvent::Key& event);

  std::unique_ptr<XTestInjector> injector_;
  long long scrollRemainderX_ = 0;
  long long scrollRemainderY_ = 0;
};

}  // namespace tessary
