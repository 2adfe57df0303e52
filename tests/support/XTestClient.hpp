#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

struct xcb_connection_t;
struct _XCBKeySymbols;

namespace tessary::test {

// A plain X client for tests: draws known content over the whole screen and records
// what keyboard and pointer input reaches its focused window.
class XTestClient {
 public:
  // `displayName` empty: $DISPLAY. ok() is false when the display is unreachable.
  explicit XTestClient(const std::string& displayName = {});
  ~XTestClient();
  bool ok() const { return window_ != 0; }
  int width() const { return width_; }
  int height() const { return height_; }

  // The test pattern as 8-bit RGB rows; what drawPattern() puts on screen.
  static std::vector<std::uint8_t> patternRGB(int width, int height);
  void drawPattern();
  // Fills a rectangle with one colour (0xRRGGBB).
  void fill(int x, int y, int w, int h, std::uint32_t rgb);
  // Fills squares of `size` at the given top-left corners with one colour, in one request.
  void fillSquares(const std::vector<std::pair<int, int>>& corners, int size, std::uint32_t rgb);
  // Waits until the server has handled everything sent.
  void sync();

  struct KeyRecord {
    bool press = false;
    std::uint8_t keycode = 0;
    std::uint16_t state = 0;
    char32_t character = 0;  // what the key typed with its state, 0 for none
  };
  struct ButtonRecord {
    bool press = false;
    std::uint8_t button = 0;
  };
  std::vector<KeyRecord> keys();
  std::vector<ButtonRecord> buttons();
  // The characters typed by key presses, as UTF-8.
  std::string typedText();
  void clearRecords();
  std::pair<int, int> pointer();
  // Keys currently down (XQueryKeymap) and the pointer's button mask.
  std::vector<std::uint8_t> keysDown();
  std::uint16_t buttonMask();

 private:
  // Reads events as they come, as a live client does: a key is translated with the
  // keymap in force when its event arrives.
  void pump();
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::mutex mutex_;  // guards the records
  xcb_connection_t* connection_ = nullptr;
  _XCBKeySymbols* symbols_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t gc_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<KeyRecord> keys_;
  std::vector<ButtonRecord> buttons_;
};

}  // namespace tessary::test
