#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessary {

// System-level input on the main display: the X11 road (XTest) or the portal's remote
// desktop devices. Keys are X keycodes (evdev + 8), buttons X buttons (1 left, 2 middle,
// 3 right). Remembers what it holds down so releaseAll() lets go of everything.
// Not thread-safe: one caller at a time.
class InputInjector {
 public:
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
  };

  virtual ~InputInjector() = default;

  // Injection is possible now (the user allowed it, the display is there).
  virtual bool isAvailable() = 0;
  // The area pointer coordinates refer to.
  virtual std::optional<Rect> mainDisplay() = 0;
  // The system pointer, where the system lets it be read; none otherwise.
  virtual std::optional<std::pair<int, int>> pointerLocation() = 0;

  virtual void movePointer(double x, double y) = 0;
  virtual void button(std::uint8_t button, bool down) = 0;
  // Whole pixels of scrolling: positive y scrolls down, positive x right.
  virtual void scroll(long long dx, long long dy) = 0;
  virtual void key(std::uint8_t keycode, bool down) = 0;
  virtual bool isKeyDown(std::uint8_t keycode) const = 0;
  // Types each Unicode scalar value; gives back, in order, those that cannot be typed here.
  virtual std::vector<char32_t> typeText(const std::vector<char32_t>& codePoints) = 0;
  virtual void releaseAll() = 0;
};

}  // namespace tessary
