/*
 * Reads one monitor's pixels from the X root window through a shared memory segment and keeps
 * track of the parts XDamage reports as changed. open() hands out a grabber only once connection,
 * pixel format, extensions, segment and damage object are all in place. drainEvents() turns
 * notifications into monitor-relative rectangles in damaged_. grab() and grabChanged() drain,
 * clear that region and then let read() update the image in the first half of the segment, which
 * persists between calls.
 */
#include "platform/capture/X11ScreenGrabber.hpp"

#include "platform/capture/X11MainMonitor.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace tessary {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// xcb replies are malloc'ed and belong to the caller. A null reply is fine here, since unique_ptr
// then never calls free.
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// Asks by name and waits for the answer; a failed request counts as the extension being absent.
bool hasExtension(xcb_connection_t* c, const char* name) {
  auto r = reply(xcb_query_extension_reply(c, xcb_query_extension(c, std::strlen(name), name), nullptr));
  return r && r->present;
}

// 32 bits per pixel at depth 24 or 32, little-endian: what the converter reads as BGRX.
bool rootIsBGRX(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (screen->root_depth != 24 && screen->root_depth != 32) return false;
  // Depth does not settle the pixel size: a server may store depth 24 in 24 or 32 bits, and only
  // the format list tells which.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) return f.data->bits_per_pixel == 32;
  return false;
}

}  // namespace

// Goes through a complete open(), segment and damage object included, and drops the grabber again,
// so the answer covers each step a real capture needs.
X11ScreenGrabber::Availability X11ScreenGrabber::availability(const std::string& displayName) {
  Availability why = Availability::available;
  auto grabber = open(displayName, &why);
  return grabber ? Availability::available : why;
}

std::unique_ptr<X11ScreenGrabber> X11ScreenGrabber::open(const std::string& displayName, Availability* why) {
  // Returning through here destroys g, whose destructor undoes only the steps already recorded in
  // its fields.
  auto fail = [&](Availability a) {
    if (why) *why = a;
    return nullptr;
  };
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  std::unique_ptr<X11ScreenGrabber> g(new X11ScreenGrabber());
  g->connection_ = c;  // released by the destructor, also when opening fails
  if (!c || xcb_connection_has_error(c)) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return fail(wayland && *wayland ? Availability::waylandWithoutX : Availability::noDisplay);
  }
  // The root window of Xwayland does not hold the windows of Wayland clients, so a grab would
  // succeed without showing the desktop.
  if (hasExtension(c, "XWAYLAND")) return fail(Availability::waylandSession);
  xcb_screen_t* screen = x11Screen(c, screenNumber);
  if (!screen || !rootIsBGRX(c, screen)) return fail(Availability::unsupported);
  g->root_ = screen->root;

  auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
  auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (!shm || !shm->present) return fail(Availability::noSharedMemory);
  if (!damage || !damage->present) return fail(Availability::noDamage);
  // The Damage extension wants its version negotiated before any other request of it.
  auto damageVersion = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!damageVersion) return fail(Availability::noDamage);
  // The server assigns event numbers at run time, so the code to compare with is its base plus the
  // notify offset.
  g->damageEvent_ = static_cast<std::uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);

  auto main = x11MainMonitor(c, screen);
  g->monitor_ = Monitor{main.x, main.y, main.width, main.height};
  if (g->monitor_.width <= 0 || g->monitor_.height <= 0) return fail(Availability::noDisplay);
  g->damaged_ = DamagedRegion(g->monitor_.width, g->monitor_.height);

  // The persistent image, then as much room again for parts read before they are
  // copied into place (damaged parts are disjoint, so they never need more).
  std::size_t size = static_cast<std::size_t>(g->monitor_.width) * g->monitor_.height * 4 * 2;
  g->shmId_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (g->shmId_ < 0) return fail(Availability::noSharedMemory);
  void* address = shmat(g->shmId_, nullptr, 0);  // written too: parts are copied into place
  if (address == reinterpret_cast<void*>(-1)) return fail(Availability::noSharedMemory);
  g->pixels_ = static_cast<std::uint8_t*>(address);
  g->segment_ = xcb_generate_id(c);
  // The checked request waits for the server's answer, so its attachment is settled before the
  // segment is marked for removal. The final 0 asks for a writable attachment, as the server
  // writes the pixels.
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, g->segment_, g->shmId_, 0));
  // Marked for removal now that the server holds it: it goes when both sides detach.
  shmctl(g->shmId_, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    // A zero id tells the destructor that there is nothing to detach on the server; damage_ works
    // the same way below.
    g->segment_ = 0;
    return fail(Availability::noSharedMemory);
  }

  g->damage_ = xcb_generate_id(c);
  // At the raw level the server reports each damaged rectangle as it comes, so the damage never
  // has to be subtracted to get further events.
  error = xcb_request_check(
      c, xcb_damage_create_checked(c, g->damage_, g->root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
  if (error) {
    std::free(error);
    g->damage_ = 0;
    return fail(Availability::noDamage);
  }
  xcb_flush(c);
  return g;
}

X11ScreenGrabber::~X11ScreenGrabber() {
  if (connection_) {
    // On a broken connection no request can get through, but the connection object still has to be
    // freed by xcb_disconnect.
    if (!xcb_connection_has_error(connection_)) {
      if (damage_) xcb_damage_destroy(connection_, damage_);
      if (segment_) xcb_shm_detach(connection_, segment_);
      xcb_flush(connection_);
    }
    xcb_disconnect(connection_);
  }
  if (pixels_) shmdt(pixels_);
}

int X11ScreenGrabber::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

X11ScreenGrabber::Events X11ScreenGrabber::drainEvents() {
  Events result = Events::none;
  // Bounded per call so a flood of damage cannot starve the queue; the rest waits for
  // the next drain.
  eventsMayBeQueued_ = true;
  for (int i = 0; i < maximumEventsPerDrain; ++i) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection_);
    if (!event) {
      eventsMayBeQueued_ = false;
      break;
    }
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    if ((event->response_type & 0x7f) == damageEvent_) {
      auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event);
      const auto& a = notify->area;
      // Events cover the whole root window. With the monitor at x 1920, damage at x 1900 of width
      // 100 ends at 2000 and touches it; it is added as -20 to 80, not clipped here. Damage ending
      // exactly at 1920 does not count.
      bool touches = a.x < monitor_.x + monitor_.width && a.x + a.width > monitor_.x &&
                     a.y < monitor_.y + monitor_.height && a.y + a.height > monitor_.y;
      if (touches) {
        result = Events::damaged;
        damaged_.add({a.x - monitor_.x, a.y - monitor_.y, a.x + a.width - monitor_.x, a.y + a.height - monitor_.y});
      }
    }
    std::free(event);
  }
  // xcb_poll_for_event returns null both for an empty queue and for a lost connection, so the two
  // are told apart here. A loss outranks damage found in the same drain.
  if (xcb_connection_has_error(connection_)) return Events::connectionLost;
  return result;
}

bool X11ScreenGrabber::read(std::span<const ImageRect> rects) {
  // A part as wide as the monitor lands where it belongs in the persistent image; a
  // narrower one lands packed in the spare half of the segment and is copied into place.
  // All requests go out before the first reply is awaited: one round trip for all.
  const std::size_t rowBytes = static_cast<std::size_t>(monitor_.width) * 4;
  const std::size_t imageBytes = rowBytes * static_cast<std::size_t>(monitor_.height);
  struct Read {
    xcb_shm_get_image_cookie_t cookie;
    ImageRect rect;
    std::size_t offset;
  };
  std::vector<Read> reads;
  reads.reserve(rects.size());
  std::size_t spare = imageBytes;
  for (const ImageRect& r : rects) {
    std::size_t width = static_cast<std::size_t>(r.right - r.left), height = static_cast<std::size_t>(r.bottom - r.top);
    bool inPlace = r.left == 0 && r.right == monitor_.width;
    // On a 1920x1080 monitor a full-width part from row 100 goes to byte 7680 * 100 = 768000. A
    // 100x50 part goes to 8294400, where the spare half starts, and moves spare on by 20000 bytes
    // for the next one.
    std::size_t offset = inPlace ? rowBytes * static_cast<std::size_t>(r.top) : spare;
    if (!inPlace) spare += width * height * 4;
    if (spare > 2 * imageBytes) return false;  // never for disjoint parts
    auto cookie = xcb_shm_get_image(
        connection_, root_, static_cast<std::int16_t>(monitor_.x + r.left), static_cast<std::int16_t>(monitor_.y + r.top),
        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
        segment_, static_cast<std::uint32_t>(offset));
    // The offset -1 marks a part that is already in its final place and needs no copy.
    reads.push_back({cookie, r, inPlace ? std::size_t(-1) : offset});
  }
  bool ok = true;
  // Waiting for replies reads the socket, and events that arrive with them end up in xcb's queue.
  if (!reads.empty()) eventsMayBeQueued_ = true;
  // A failed part does not end the loop: the remaining replies are still collected and their parts
  // copied, and the result is false.
  for (const Read& read : reads) {
    xcb_generic_error_t* error = nullptr;
    auto r = reply(xcb_shm_get_image_reply(connection_, read.cookie, &error));
    if (error) std::free(error);
    if (!r) {
      ok = false;
      continue;
    }
    if (read.offset == std::size_t(-1)) continue;
    std::size_t width = static_cast<std::size_t>(read.rect.right - read.rect.left) * 4;
    for (int y = read.rect.top; y < read.rect.bottom; ++y)
      std::memcpy(pixels_ + rowBytes * static_cast<std::size_t>(y) + static_cast<std::size_t>(read.rect.left) * 4,
                  pixels_ + read.offset + width * static_cast<std::size_t>(y - read.rect.top), width);
  }
  return ok;
}

const std::uint8_t* X11ScreenGrabber::grab(int* stride) {
  // Damage reported up to here is covered by this read.
  drainEvents();
  // Cleared before the read, not after: damage from then on stays queued for a later drain, so a
  // change is at worst read twice, never dropped.
  damaged_.clear();
  ImageRect whole{0, 0, monitor_.width, monitor_.height};
  if (!read({&whole, 1})) return nullptr;
  grabbed_ = true;
  *stride = monitor_.width * 4;
  return pixels_;
}

// Tells the caller through changed which parts are new. With no damage it is empty and nothing is
// read, yet the pointer is still non-null; null is kept for a failed read.
const std::uint8_t* X11ScreenGrabber::grabChanged(int* stride, std::vector<ImageRect>& changed) {
  // Until one whole grab has succeeded the persistent image has no valid content around the
  // damaged parts, so the whole monitor is read and reported as changed.
  if (!grabbed_) {
    changed.assign(1, ImageRect{0, 0, monitor_.width, monitor_.height});
    return grab(stride);
  }
  drainEvents();
  changed = damaged_.rects();
  damaged_.clear();
  if (!read(changed)) return nullptr;
  *stride = monitor_.width * 4;
  return pixels_;
}

}  // namespace tessary
