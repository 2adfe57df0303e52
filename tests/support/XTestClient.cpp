/*
 * Opens a window over the whole X screen, paints known pictures into it and records the keys and
 * buttons it receives. The constructor connects, maps and focuses the window, then starts a thread
 * that runs pump(), which drains events into keys_ and buttons_ under mutex_. Drawing and queries
 * run on the caller's thread over the same connection. The drawing methods end with a round trip,
 * so the server has handled their requests when they return.
 */
#include "tests/support/XTestClient.hpp"

#include <poll.h>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace tessary::test {

XTestClient::XTestClient(const std::string& displayName) {
  int screenNumber = 0;
  connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  // xcb_connect() returns an object even on failure, so the destructor still disconnects it; there
  // is just no window and no thread.
  if (xcb_connection_has_error(connection_)) return;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  root_ = screen->root;
  width_ = screen->width_in_pixels;
  height_ = screen->height_in_pixels;
  window_ = xcb_generate_id(connection_);
  // The values must follow the order of the mask bits: back pixel, override-redirect, event mask.
  // Override-redirect keeps a window manager from moving or framing the window.
  std::uint32_t values[] = {screen->black_pixel, 1,
                            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, static_cast<std::uint16_t>(width_),
                    static_cast<std::uint16_t>(height_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection_, window_);
  gc_ = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc_, window_, 0, nullptr);
  sync();
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  symbols_ = xcb_key_symbols_alloc(connection_);
  sync();
  reader_ = std::thread([this] { pump(); });
}

XTestClient::~XTestClient() {
  stopping_ = true;
  // The thread must have ended before the symbols and the connection it uses are freed.
  if (reader_.joinable()) reader_.join();
  if (symbols_) xcb_key_symbols_free(symbols_);
  if (connection_) xcb_disconnect(connection_);
}

std::vector<std::uint8_t> XTestClient::patternRGB(int width, int height) {
  // Colour bars over the top half, large blocks and a smooth ramp below: content with
  // edges and flat areas, like a desktop, that a 6 Mbit/s stream keeps sharp.
  static const std::uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x202020};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t c;
      if (y < height / 2) {
        // x stays below width, so the index stays below 8: at 1920 wide, x = 240 gives bar 1 and x
        // = 1919 gives 15352 / 1920 = 7.
        c = bars[(x * 8) / width];
      } else if (y < height * 3 / 4) {
        bool light = ((x / 120) + (y / 120)) % 2 == 0;
        c = light ? 0xF0F0F0 : 0x303060;
      } else {
        // Red rises as green falls, from 0x00FF80 at the left edge to 0xFF0080 at the right. The
        // width must be above 1, as width - 1 is the divisor.
        auto v = static_cast<std::uint32_t>(x * 255 / (width - 1));
        c = (v << 16) | ((255 - v) << 8) | 0x80;
      }
      std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
      rgb[i] = static_cast<std::uint8_t>(c >> 16);
      rgb[i + 1] = static_cast<std::uint8_t>(c >> 8);
      rgb[i + 2] = static_cast<std::uint8_t>(c);
    }
  }
  return rgb;
}

void XTestClient::drawPattern() {
  auto rgb = patternRGB(width_, height_);
  // At 1920 wide a strip takes 1920 × 16 × 4 = 122,880 bytes, while a core request holds at most
  // 65,535 × 4 = 262,140.
  constexpr int kRows = 16;  // stays under the core request size
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(width_) * kRows * 4);
  for (int y0 = 0; y0 < height_; y0 += kRows) {
    int rows = std::min(kRows, height_ - y0);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < width_; ++x) {
        const std::uint8_t* s = &rgb[(static_cast<std::size_t>(y0 + y) * width_ + x) * 3];
        std::uint8_t* d = &strip[(static_cast<std::size_t>(y) * width_ + x) * 4];
        // Blue goes first, as 0xRRGGBB lies in memory in little-endian order; the fourth byte pads
        // the 24-bit pixel to 32.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 0;
      }
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width_),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, 24,
                  static_cast<std::uint32_t>(width_ * rows * 4), strip.data());
  }
  sync();
}

void XTestClient::fill(int x, int y, int w, int h, std::uint32_t rgb) {
  std::uint32_t value = rgb;
  xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &value);
  xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &r);
  sync();
}

void XTestClient::fillSquares(const std::vector<std::pair<int, int>>& corners, int size, std::uint32_t rgb) {
  std::uint32_t value = rgb;
  xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &value);
  std::vector<xcb_rectangle_t> rectangles;
  rectangles.reserve(corners.size());
  for (auto [x, y] : corners)
    rectangles.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(size),
                          static_cast<std::uint16_t>(size)});
  xcb_poly_fill_rectangle(connection_, window_, gc_, static_cast<std::uint32_t>(rectangles.size()), rectangles.data());
  sync();
}

// The server handles a connection's requests in order, so the reply shows that those sent before
// it are done. The focus itself is of no interest.
void XTestClient::sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

namespace {

// Latin-1 keysyms equal their code points, and Unicode ones carry theirs above 0x01000000:
// 0x010020AC gives U+20AC. The rest, such as Return (0xFF0D), give 0, which typedText() leaves
// out.
char32_t characterFor(xcb_keysym_t sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return sym;
  if ((sym & 0xff000000u) == 0x01000000u) return sym & 0x00ffffffu;
  return 0;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void XTestClient::pump() {
  while (!stopping_) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection_);
    if (!event) {
      if (xcb_connection_has_error(connection_)) return;
      pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
      // The wait is short for two reasons: stopping_ must be noticed, and a thread waiting for a
      // reply may already have moved events from the socket into xcb's queue, where poll() doesn't
      // see them.
      poll(&p, 1, 5);
      continue;
    }
    // Drops the top bit, which marks events made with SendEvent, so those are recorded like the
    // others.
    std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      // Without this, keys pressed after a remapping would be looked up in the old map.
      xcb_refresh_keyboard_mapping(symbols_, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
      // state holds the modifiers from just before this event, and only Shift picks the column;
      // Caps Lock and other levels have no effect on the recorded character.
      bool shifted = (k->state & XCB_MOD_MASK_SHIFT) != 0;
      xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols_, k->detail, shifted ? 1 : 0);
      if (sym == 0 && shifted) sym = xcb_key_symbols_get_keysym(symbols_, k->detail, 0);
      std::lock_guard lock(mutex_);
      keys_.push_back(KeyRecord{type == XCB_KEY_PRESS, k->detail, k->state, characterFor(sym)});
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
      std::lock_guard lock(mutex_);
      buttons_.push_back(ButtonRecord{type == XCB_BUTTON_PRESS, b->detail});
    }
    std::free(event);
  }
}

std::vector<XTestClient::KeyRecord> XTestClient::keys() {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<XTestClient::ButtonRecord> XTestClient::buttons() {
  std::lock_guard lock(mutex_);
  return buttons_;
}

std::string XTestClient::typedText() {
  std::lock_guard lock(mutex_);
  std::string out;
  // Presses only, so a release doesn't repeat the character; auto-repeat presses do count again.
  for (const auto& k : keys_)
    if (k.press && k.character) appendUTF8(out, k.character);
  return out;
}

void XTestClient::clearRecords() {
  // Done before locking, so pump() can go on recording during the round trip.
  sync();
  std::lock_guard lock(mutex_);
  keys_.clear();
  buttons_.clear();
}

std::pair<int, int> XTestClient::pointer() {
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> r(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
  return r ? std::pair<int, int>{r->root_x, r->root_y} : std::pair<int, int>{-1, -1};
}

// An empty result means either that no key is held or that no reply came. In the bitmap, keycode
// 38 is bit 6 of byte 4.
std::vector<std::uint8_t> XTestClient::keysDown() {
  std::vector<std::uint8_t> down;
  std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> r(
      xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr), &std::free);
  if (!r) return down;
  for (int i = 0; i < 256; ++i)
    if (r->keys[i / 8] & (1 << (i % 8))) down.push_back(static_cast<std::uint8_t>(i));
  return down;
}

std::uint16_t XTestClient::buttonMask() {
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> r(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
  // Keeps bits 8 to 12, for buttons 1 to 5: button 1 held gives 0x0100. The 0xFFFF for a missing
  // reply can't come out of that mask.
  return r ? static_cast<std::uint16_t>(r->mask & 0x1F00) : 0xFFFF;
}

}  // namespace tessary::test
