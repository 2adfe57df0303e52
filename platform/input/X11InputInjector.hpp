#pragma once

#include <memory>
#include <string>

#include "platform/input/InputInjector.hpp"
#include "platform/input/XTestInjector.hpp"

namespace tessary {

// Input through XTest on an X display; scrolling becomes wheel clicks (buttons 4-7),
// collected from the pixels until whole clicks.
class X11InputInjector : public InputInjector {
 public:
  // Pixels of scrolling per wheel click.
  static constexpr int pixelsPerWheelClick = 40;

  explicit X11InputInjector(std::string displayName = {}) : xtest_(std::move(displayName)) {}

  bool isAvailable() override { return xtest_.isAvailable(); }
  std::optional<Rect> mainDisplay() override;
  std::optional<std::pair<int, int>> pointerLocation() override { return xtest_.pointerLocation(); }
  void movePointer(double x, double y) override;
  void button(std::uint8_t button, bool down) override { xtest_.button(button, down); }
  void scroll(long long dx, long long dy) override;
  void key(std::uint8_t keycode, bool down) override { xtest_.key(keycode, down); }
  bool isKeyDown(std::uint8_t keycode) const override { return xtest_.isKeyDown(keycode); }
  std::vector<char32_t> typeText(const std::vector<char32_t>& codePoints) override;
  void releaseAll() override;

 private:
  void wheel(long long& remainder, long long delta, std::uint8_t negative, std::uint8_t positive);

  XTestInjector xtest_;
  long long scrollRemainderX_ = 0;
  long long scrollRemainderY_ = 0;
};

}  // namespace tessary
