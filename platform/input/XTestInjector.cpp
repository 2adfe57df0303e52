/*
 * Injects pointer, button and key events into an X server through XTEST and types Unicode text.
 * Public calls connect on demand and connect again after the server is lost, reading the keyboard
 * map each time XTEST is found. Text uses the keyboard's own keys where it can; other characters
 * are put on keycodes that had no symbols, which are reused in turn and emptied again by the
 * destructor. Keys and buttons pressed through key() and button() are remembered so that
 * releaseAll() can let them go. The class does no locking, so callers must not use one object from
 * several threads at once.
 */
#include "platform/input/XTestInjector.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "platform/capture/X11MainMonitor.hpp"

namespace tessary {
namespace {

// Linux's code for left Shift plus the offset of 8 that X adds to such codes, giving keycode 50.
constexpr std::uint8_t kShiftKeycode = 42 + 8;
// Clients map a key event through the keymap they hold when they read it; a borrowed
// keycode is remapped only once this long has passed since its last use, so a busy
// client has read the events that still mean the old symbol.
constexpr auto kRemapPause = std::chrono::milliseconds(60);

// Printable Latin-1 characters are their own keysyms; others get the Unicode keysym range, so
// U+20AC becomes 0x010020AC.
std::uint32_t keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

}  // namespace

XTestInjector::XTestInjector(std::string displayName) : displayName_(std::move(displayName)) {}

XTestInjector::~XTestInjector() {
  if (connection_) {
    if (!xcb_connection_has_error(connection_)) {
      // Keys are released while their mapping still stands, then the borrowed keycodes are
      // emptied. The sync makes the server handle all of it before the disconnect.
      releaseAll();
      restoreBorrowedKeys();
      sync();
    }
    xcb_disconnect(connection_);
  }
}

bool XTestInjector::connect() {
  if (connection_ && !xcb_connection_has_error(connection_)) return true;
  if (connection_) {
    // The server went away: nothing it held is held any more.
    xcb_disconnect(connection_);
    // The recorded presses and borrowed keycodes belong to the lost server; kept, they would lead
    // to releases and lookups that mean nothing on the new one.
    connection_ = nullptr;
    keysDown_.clear();
    buttonsDown_.clear();
    borrowed_.clear();
    borrowOrder_.clear();
    lastUse_.clear();
  }
  connection_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber_);
  // A failed connection object stays in connection_ and is disconnected by the next call or the
  // destructor.
  if (xcb_connection_has_error(connection_)) return false;
  auto* screen = x11Screen(connection_, screenNumber_);
  if (!screen) return false;
  root_ = screen->root;
  std::unique_ptr<xcb_test_get_version_reply_t, decltype(&std::free)> version(
      xcb_test_get_version_reply(connection_, xcb_test_get_version(connection_, 2, 2), nullptr), &std::free);
  // Lacking XTEST is not a connection failure: mainDisplay() and pointerLocation() still work,
  // while isAvailable() returns false.
  hasXTest_ = version != nullptr;
  if (hasXTest_) loadKeyboardMapping();
  return true;
}

bool XTestInjector::isAvailable() { return connect() && hasXTest_; }

std::optional<XTestInjector::Rect> XTestInjector::mainDisplay() {
  if (!connect()) return std::nullopt;
  auto* screen = x11Screen(connection_, screenNumber_);
  if (!screen) return std::nullopt;
  auto m = x11MainMonitor(connection_, screen);
  return Rect{m.x, m.y, m.width, m.height};
}

std::optional<std::pair<int, int>> XTestInjector::pointerLocation() {
  if (!connect()) return std::nullopt;
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> r(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::pair<int, int>{r->root_x, r->root_y};
}

bool XTestInjector::modifierStateActive() {
  if (!connect()) return false;
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> r(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
  // Shift, Lock, Control and Mod1..Mod5 except NumLock's usual Mod2.
  return r && (r->mask & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                          XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5)) != 0;
}

// Only queues the request, so callers flush. Coordinates are clamped because the protocol carries
// 16 bits: 40000 becomes 32767 instead of wrapping to -25536. A motion detail of 0 means absolute
// coordinates, relative to the root window.
void XTestInjector::fake(std::uint8_t type, std::uint8_t detail, int x, int y) {
  xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                      static_cast<std::int16_t>(std::clamp(x, -32768, 32767)),
                      static_cast<std::int16_t>(std::clamp(y, -32768, 32767)), 0);
}

void XTestInjector::movePointer(int x, int y) {
  if (!isAvailable()) return;
  fake(XCB_MOTION_NOTIFY, 0, x, y);
  xcb_flush(connection_);
}

void XTestInjector::button(std::uint8_t button, bool down) {
  if (!isAvailable()) return;
  fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
  if (down)
    buttonsDown_.insert(button);
  else
    buttonsDown_.erase(button);
  xcb_flush(connection_);
}

void XTestInjector::key(std::uint8_t keycode, bool down) {
  if (!isAvailable()) return;
  // The server rejects keycodes outside its range, so they are dropped before they are sent or
  // recorded.
  if (keycode < minKeycode_ || keycode > maxKeycode_) return;
  fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  if (down)
    keysDown_.insert(keycode);
  else
    keysDown_.erase(keycode);
  xcb_flush(connection_);
}

void XTestInjector::releaseAll() {
  if (!connection_ || xcb_connection_has_error(connection_)) {
    // With the connection gone there is nothing to send, so only the records are cleared.
    keysDown_.clear();
    buttonsDown_.clear();
    return;
  }
  for (auto k : keysDown_) fake(XCB_KEY_RELEASE, k);
  for (auto b : buttonsDown_) fake(XCB_BUTTON_RELEASE, b);
  keysDown_.clear();
  buttonsDown_.clear();
  xcb_flush(connection_);
}

void XTestInjector::sync() {
  if (!connection_ || xcb_connection_has_error(connection_)) return;
  // The server answers requests in order, so waiting for this reply shows that everything sent
  // earlier has been processed. The focus itself is not used.
  free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

bool XTestInjector::loadKeyboardMapping() {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  minKeycode_ = setup->min_keycode;
  maxKeycode_ = setup->max_keycode;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> r(
      xcb_get_keyboard_mapping_reply(
          connection_,
          xcb_get_keyboard_mapping(connection_, minKeycode_, static_cast<std::uint8_t>(maxKeycode_ - minKeycode_ + 1)),
          nullptr),
      &std::free);
  if (!r) return false;
  keysymsPerKeycode_ = r->keysyms_per_keycode;
  auto* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  // The table is flat, one row per keycode. With a minimum of 8 and 7 symbols per keycode, keycode
  // 10 starts at index 14.
  keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  spareKeycodes_.clear();
  // Going down from the top means the highest empty keycodes are borrowed first.
  for (int k = maxKeycode_; k >= minKeycode_; --k) {
    std::size_t base = static_cast<std::size_t>(k - minKeycode_) * keysymsPerKeycode_;
    if (base + keysymsPerKeycode_ > keysyms_.size()) continue;
    bool empty = std::all_of(keysyms_.begin() + base, keysyms_.begin() + base + keysymsPerKeycode_,
                             [](std::uint32_t s) { return s == 0; });
    if (empty) spareKeycodes_.push_back(static_cast<std::uint8_t>(k));
  }
  return true;
}

std::optional<XTestInjector::KeyPosition> XTestInjector::existingKey(std::uint32_t keysym) const {
  if (keysymsPerKeycode_ < 2) return std::nullopt;
  // The bound makes sure that the second column of the row exists too. The lowest matching keycode
  // wins, and within a row the unshifted symbol comes first.
  for (std::size_t k = 0; k * keysymsPerKeycode_ + 1 < keysyms_.size(); ++k) {
    auto code = static_cast<std::uint8_t>(k + minKeycode_);
    const std::uint32_t* s = &keysyms_[k * keysymsPerKeycode_];
    // Group 1 only: columns 0 and 1 are the unshifted and shifted symbols.
    if (s[0] == keysym) return KeyPosition{code, false};
    if (s[1] == keysym) return KeyPosition{code, true};
  }
  return std::nullopt;
}

// Returns a keycode that types the keysym, or 0 if the keyboard has no empty keycode; 0 is free
// for this because X keycodes start at 8.
std::uint8_t XTestInjector::borrowKey(std::uint32_t keysym) {
  if (auto it = borrowed_.find(keysym); it != borrowed_.end()) {
    // Refreshes the time that the remap pause counts from, but not the place in borrowOrder_:
    // keycodes are reused by age of borrowing, not by last use.
    lastUse_[it->second] = std::chrono::steady_clock::now();
    return it->second;
  }
  if (spareKeycodes_.empty()) return 0;
  std::uint8_t code;
  if (borrowed_.size() < spareKeycodes_.size()) {
    // borrowed_ holds one entry per keycode in use, so its size is the index of the next unused
    // spare.
    code = spareKeycodes_[borrowed_.size()];
  } else {
    // All spares are taken, so the oldest loan ends. With two spares, a third distinct symbol
    // takes over the first one's keycode.
    code = borrowOrder_.front();
    borrowOrder_.erase(borrowOrder_.begin());
    std::erase_if(borrowed_, [code](const auto& e) { return e.second == code; });
  }
  if (auto used = lastUse_.find(code); used != lastUse_.end()) {
    auto due = used->second + kRemapPause;
    if (std::chrono::steady_clock::now() < due) {
      // Let clients read the events that still refer to this keycode's previous meaning.
      sync();
      // Blocks the caller for the rest of the pause: a keycode last used 25 ms ago waits another
      // 35 ms.
      std::this_thread::sleep_until(due);
    }
  }
  // Every column gets the same symbol, so Shift or another level cannot change what is typed.
  std::vector<std::uint32_t> syms(static_cast<std::size_t>(keysymsPerKeycode_), keysym);
  xcb_change_keyboard_mapping(connection_, 1, code, static_cast<std::uint8_t>(keysymsPerKeycode_), syms.data());
  borrowed_[keysym] = code;
  borrowOrder_.push_back(code);
  lastUse_[code] = std::chrono::steady_clock::now();
  return code;
}

void XTestInjector::restoreBorrowedKeys() {
  if (borrowed_.empty()) return;
  // Zeros put back the original state, since only keycodes without symbols were borrowed. lastUse_
  // is kept, so borrowing one again soon still waits.
  std::vector<std::uint32_t> none(static_cast<std::size_t>(keysymsPerKeycode_), 0);
  for (const auto& [sym, code] : borrowed_)
    xcb_change_keyboard_mapping(connection_, 1, code, static_cast<std::uint8_t>(keysymsPerKeycode_), none.data());
  borrowed_.clear();
  borrowOrder_.clear();
  xcb_flush(connection_);
}

void XTestInjector::typeText(const std::vector<char32_t>& codePoints) {
  if (!isAvailable() || codePoints.empty()) return;
  // With a modifier or Caps Lock in effect the keyboard's own keys could type another
  // character; borrowed keys carry the same symbol on every level.
  bool ownKeys = !modifierStateActive();
  for (char32_t c : codePoints) {
    std::uint32_t sym = keysymFor(c);
    if (c == U'\n' || c == U'\r') sym = 0xff0d;  // Return
    if (c == U'\t') sym = 0xff09;                // Tab
    std::optional<KeyPosition> position = ownKeys ? existingKey(sym) : std::nullopt;
    if (position) {
      // These presses are not put in keysDown_, because each one is released right here.
      if (position->shifted) fake(XCB_KEY_PRESS, kShiftKeycode);
      fake(XCB_KEY_PRESS, position->keycode);
      fake(XCB_KEY_RELEASE, position->keycode);
      if (position->shifted) fake(XCB_KEY_RELEASE, kShiftKeycode);
      continue;
    }
    std::uint8_t code = borrowKey(sym);
    // A character with neither a key nor a spare keycode is skipped, and the rest of the text is
    // still typed.
    if (!code) continue;
    // The mapping change was queued on the same connection before this press, so the server
    // applies it first.
    fake(XCB_KEY_PRESS, code);
    fake(XCB_KEY_RELEASE, code);
  }
  xcb_flush(connection_);
}

}  // namespace tessary
