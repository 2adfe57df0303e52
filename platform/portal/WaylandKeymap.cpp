/*
 * Fetches the compositor's keymap over a short-lived Wayland connection and lists the keysyms it
 * can type. The callbacks form a chain: the registry binds a seat, the seat's capabilities yield a
 * keyboard, and the keyboard's keymap event fills the shared reader. They run only inside the
 * round trips on the calling thread, so the reader needs no lock. The text is compiled by
 * xkbcommon after the connection is gone.
 */
#include "platform/portal/WaylandKeymap.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace tessary {
namespace {

struct KeymapReader {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::string keymap;
  bool done = false;
};

void keymapEvent(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto* reader = static_cast<KeymapReader*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The size may count a terminating NUL; strnlen stops there, or at the size if there is
      // none.
      reader->keymap.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
      ::munmap(map, size);
    }
  }
  ::close(fd);
  // Set even for another format or a failed mapping: the wait then ends at once, and the empty
  // keymap becomes nullopt.
  reader->done = true;
}
void enterEvent(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void leaveEvent(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyEvent(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void modifiersEvent(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void repeatEvent(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
// libwayland aborts on an event whose handler is null, so unused events need their empty
// functions.
const wl_keyboard_listener kKeyboardListener = {keymapEvent, enterEvent, leaveEvent, keyEvent, modifiersEvent,
                                                repeatEvent};

void capabilitiesEvent(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto* reader = static_cast<KeymapReader*>(data);
  // Capabilities can be announced again; the second test keeps a single keyboard.
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !reader->keyboard) {
    reader->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(reader->keyboard, &kKeyboardListener, reader);
  }
}
void nameEvent(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {capabilitiesEvent, nameEvent};

void globalEvent(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* reader = static_cast<KeymapReader*>(data);
  if (!reader->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    // A bind may not exceed the advertised version: 4 is bound as 4, 9 as 5.
    reader->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(reader->seat, &kSeatListener, reader);
  }
}
void globalRemoveEvent(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {globalEvent, globalRemoveEvent};

}  // namespace

std::optional<std::set<std::uint32_t>> WaylandKeymap::typableKeysyms(const std::string& display) {
  wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!connection) return std::nullopt;
  KeymapReader reader;
  wl_registry* registry = wl_display_get_registry(connection);
  wl_registry_add_listener(registry, &kRegistryListener, &reader);
  // The seat, its capabilities, then the keymap: a few round trips, bounded in time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!reader.done && std::chrono::steady_clock::now() < deadline) {
    if (wl_display_roundtrip(connection) < 0) break;
  }
  if (reader.keyboard) wl_keyboard_release(reader.keyboard);
  if (reader.seat) wl_seat_destroy(reader.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(connection);
  if (reader.keymap.empty()) return std::nullopt;

  // The compositor's text is compiled without include paths or environment names, so local XKB
  // settings cannot alter the result.
  xkb_context* context = xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return std::nullopt;
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(context, reader.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::optional<std::set<std::uint32_t>> result;
  if (keymap) {
    // From here an empty set means a keymap without keysyms, while nullopt means none could be
    // read or compiled.
    result.emplace();
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, 0);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        // The array belongs to the keymap, so its values are copied before the unref; one level
        // may hold several keysyms or none.
        int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms);
        for (int i = 0; i < count; ++i) result->insert(syms[i]);
      }
    }
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return result;
}

std::uint32_t WaylandKeymap::keysymFor(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r': return 0xff0d;  // Return
    case U'\t': return 0xff09;  // Tab
    case U'\b': return 0xff08;  // BackSpace
    default: break;
  }
  // Latin-1 letters keep their value, as 0xe9 for U+00E9; characters without a keysym of their own
  // get 0x01000000 added, as 0x0101f600 for U+1F600.
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

}  // namespace tessary
