#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tessary {

// System-level input on an X display through XTest. Keys are X keycodes (evdev + 8),
// buttons X buttons (1 left, 3 right, 4-7 wheel). Remembers what it holds down so
// releaseAll() can let go of everything. Not thread-safe.
class XTestInjector {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };

  // `displayName` empty: $DISPLAY. Connects lazily and again after the server went away.
  explicit XTestInjector(std::string displayName = {});
  ~XTestInjector();
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  // Injection is possible: the display is reachable and has XTest.
  bool isAvailable();
  std::optional<Rect> mainDisplay();
  std::optional<std::pair<int, int>> pointerLocation();
  // Lock or a modifier is in effect on the core keyboard.
  bool modifierStateActive();

  void movePointer(int x, int y);
  void button(std::uint8_t button, bool down);
  void key(std::uint8_t keycode, bool down);
  bool isKeyDown(std::uint8_t keycode) const { return keysDown_.count(keycode) != 0; }
  // Types each Unicode scalar value of `codePoints`; characters the keyboard already has
  // use their own key, others borrow spare keycodes remapped on the fly.
  void typeText(const std::vector<char32_t>& codePoints);
  void releaseAll();
  // Sends what is buffered and waits until the server processed it.
  void sync();

 private:
  bool connect();
  struct KeyPosition {
    std::uint8_t keycode = 0;
    bool shifted = false;
  };
  bool loadKeyboardMapping();
  std::optional<KeyPosition> existingKey(std::uint32_t keysym) const;
  std::uint8_t borrowKey(std::uint32_t keysym);
  void restoreBorrowedKeys();
  void fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0);

  std::string displayName_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  int screenNumber_ = 0;
  bool hasXTest_ = false;
  std::set<std::uint8_t> keysDown_;
  std::set<std::uint8_t> buttonsDown_;
  // Core keyboard mapping, refreshed when we change it.
  std::uint8_t minKeycode_ = 8;
  std::uint8_t maxKeycode_ = 255;
  int keysymsPerKeycode_ = 0;
  std::vector<std::uint32_t> keysyms_;
  std::vector<std::uint8_t> spareKeycodes_;
  std::map<std::uint32_t, std::uint8_t> borrowed_;  // keysym → spare keycode
  std::vector<std::uint8_t> borrowOrder_;            // least recently assigned first
  std::map<std::uint8_t, std::chrono::steady_clock::time_point> lastUse_;  // borrowed keycodes
};

}  // namespace tessary
