/*
 * Translates input events given in X terms into calls on a portal session, and remembers which
 * keys and buttons are down so that releaseAll() can let go of them. Absolute motion needs an
 * active session with a screen of known size. Text goes out as keysym presses, each released at
 * once and therefore not tracked as held.
 */
#include "platform/portal/PortalInputInjector.hpp"

#include <algorithm>

#include "platform/portal/WaylandKeymap.hpp"

namespace tessary {
namespace {

constexpr int kButtonLeft = 0x110;  // evdev BTN_LEFT, BTN_RIGHT, BTN_MIDDLE
constexpr int kButtonRight = 0x111;
constexpr int kButtonMiddle = 0x112;

// X numbers the middle button 2 and the right one 3, while evdev puts right before middle. 0 marks
// a button without a counterpart here, such as the wheel buttons 4-7, and button() ignores it.
int evdevButton(std::uint8_t button) {
  switch (button) {
    case 1: return kButtonLeft;
    case 2: return kButtonMiddle;
    case 3: return kButtonRight;
    default: return 0;
  }
}

}  // namespace

PortalInputInjector::PortalInputInjector(std::shared_ptr<PortalRemoteDesktopSession> session,
                                         std::optional<std::set<std::uint32_t>> typable)
    : session_(std::move(session)), typable_(std::move(typable)) {}

bool PortalInputInjector::isAvailable() {
  auto status = session_->status();
  return status.state == PortalRemoteDesktopSession::State::active && status.pointerGranted &&
         status.keyboardGranted;
}

// Without a positive size there is no range to clamp to, so movePointer() drops the motion.
std::optional<InputInjector::Rect> PortalInputInjector::mainDisplay() {
  auto status = session_->status();
  if (status.state != PortalRemoteDesktopSession::State::active || !status.screenGranted || status.width <= 0 ||
      status.height <= 0)
    return std::nullopt;
  return Rect{0, 0, double(status.width), double(status.height)};
}

void PortalInputInjector::movePointer(double x, double y) {
  auto display = mainDisplay();
  if (!display) return;
  // The compositor ignores motion outside the stream: (1, 1) lands on the last pixel.
  session_->pointerMotionAbsolute(std::clamp(x, 0.0, display->width - 1), std::clamp(y, 0.0, display->height - 1));
}

void PortalInputInjector::button(std::uint8_t button, bool down) {
  int code = evdevButton(button);
  if (!code) return;
  if (down)
    buttonsDown_.insert(button);
  else
    buttonsDown_.erase(button);
  session_->pointerButton(code, down);
}

void PortalInputInjector::scroll(long long dx, long long dy) {
  if (dx == 0 && dy == 0) return;
  session_->pointerAxis(double(dx), double(dy));
}

void PortalInputInjector::key(std::uint8_t keycode, bool down) {
  // X keycodes are evdev codes plus 8: 50 becomes 42, left Shift. Anything below 8 would turn
  // negative.
  if (keycode < 8) return;
  if (down)
    keysDown_.insert(keycode);
  else
    keysDown_.erase(keycode);
  session_->keyboardKeycode(keycode - 8, down);
}

std::vector<char32_t> PortalInputInjector::typeText(const std::vector<char32_t>& codePoints) {
  std::vector<char32_t> untyped;
  for (char32_t c : codePoints) {
    std::uint32_t keysym = WaylandKeymap::keysymFor(c);
    // What cannot be typed goes back to the caller in input order, and the rest is still typed.
    if (keysym == 0 || (typable_ && !typable_->count(keysym))) {
      untyped.push_back(c);
      continue;
    }
    session_->keyboardKeysym(keysym, true);
    session_->keyboardKeysym(keysym, false);
  }
  return untyped;
}

void PortalInputInjector::releaseAll() {
  // Both sets hold just what key() and button() let through, so translating again gives a valid
  // code.
  for (auto keycode : keysDown_) session_->keyboardKeycode(keycode - 8, false);
  keysDown_.clear();
  for (auto button : buttonsDown_) session_->pointerButton(evdevButton(button), false);
  buttonsDown_.clear();
}

}  // namespace tessary
