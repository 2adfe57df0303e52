/*
 * Passes pointer, scroll and text input on to xtest_, rounding positions to whole pixels and
 * turning scroll distances into wheel button clicks. wheel() serves one axis at a time and carries
 * any part of a click over to the next call.
 */
#include "platform/input/X11InputInjector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessary {

std::optional<InputInjector::Rect> X11InputInjector::mainDisplay() {
  auto d = xtest_.mainDisplay();
  if (!d) return std::nullopt;
  return Rect{double(d->x), double(d->y), double(d->width), double(d->height)};
}

void X11InputInjector::movePointer(double x, double y) {
  xtest_.movePointer(int(std::lround(x)), int(std::lround(y)));
}

void X11InputInjector::wheel(long long& remainder, long long delta, std::uint8_t negative, std::uint8_t positive) {
  constexpr long long kMaximumClicks = 100;  // one event never floods the server
  remainder += delta;
  long long clicks = remainder / pixelsPerWheelClick;
  // Subtracted before the clamp, so excess clicks are dropped, not saved up: a distance worth 250
  // clicks sends 100.
  remainder -= clicks * pixelsPerWheelClick;
  clicks = std::clamp(clicks, -kMaximumClicks, kMaximumClicks);
  std::uint8_t button = clicks < 0 ? negative : positive;
  for (long long i = 0; i < std::llabs(clicks); ++i) {
    xtest_.button(button, true);
    xtest_.button(button, false);
  }
}

void X11InputInjector::scroll(long long dx, long long dy) {
  // 4 up, 5 down, 6 left, 7 right.
  wheel(scrollRemainderY_, dy, 4, 5);
  wheel(scrollRemainderX_, dx, 6, 7);
}

std::vector<char32_t> X11InputInjector::typeText(const std::vector<char32_t>& codePoints) {
  // Characters the keyboard lacks borrow a spare keycode: everything can be typed.
  xtest_.typeText(codePoints);
  return {};
}

void X11InputInjector::releaseAll() {
  xtest_.releaseAll();
  // A leftover part of a click would otherwise count toward the next, unrelated scroll.
  scrollRemainderX_ = scrollRemainderY_ = 0;
}

}  // namespace tessary
