#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/capture/DamagedRegion.hpp"

struct xcb_connection_t;

namespace tessary {

// Reads one monitor of an X display through a shared-memory segment and reports its
// changes through XDamage. Not thread-safe: one queue drives it.
class X11ScreenGrabber {
 public:
  struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Why the screen can or cannot be read:
  //   noDisplay        no X server could be reached (DISPLAY unset or wrong), or it has no monitor
  //   waylandSession   the X server is Xwayland, which shows only black for native windows
  //   unsupported      the root window's pixel format is not 32-bit BGRX
  //   noSharedMemory   MIT-SHM is missing, or this process cannot share memory with the server
  //   noDamage         the DAMAGE extension is missing or refuses to report changes
  //   waylandWithoutX  a Wayland session with no X server this process can reach
  enum class Availability { available, noDisplay, waylandSession, unsupported, noSharedMemory, noDamage, waylandWithoutX };

  // Whether this process can read the screen at all, and if not, why.
  static Availability availability(const std::string& displayName = {});

  // The RandR primary monitor, else the first, else the whole screen. No value when the
  // display cannot be captured (see availability()).
  static std::unique_ptr<X11ScreenGrabber> open(const std::string& displayName, Availability* why = nullptr);
  ~X11ScreenGrabber();
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  const Monitor& monitor() const { return monitor_; }
  int fileDescriptor() const;

  enum class Events { none, damaged, connectionLost };
  // Reads the queued events, at most `maximumEventsPerDrain`: damaged when a change
  // touched the monitor. The parts touched are kept until the next grab.
  Events drainEvents();
  static constexpr int maximumEventsPerDrain = 4096;
  // Events may wait in xcb's own queue, where a wait on the descriptor does not see
  // them: after a drain that stopped at its bound, and after every grab (events arrive
  // along with the replies). Cleared by a drain that found the queue empty.
  bool eventsMayBeQueued() const { return eventsMayBeQueued_; }

  // The image is one persistent copy of the monitor as 32-bit BGRX rows; both grabs
  // update it and give it, or null when the connection failed.
  // grab() reads the whole monitor.
  const std::uint8_t* grab(int* stride);
  // grabChanged() reads only the parts damaged since the last grab (after reading the
  // events still queued) and gives them in `changed`; before any grab() it reads all.
  const std::uint8_t* grabChanged(int* stride, std::vector<ImageRect>& changed);

 private:
  X11ScreenGrabber() = default;
  bool read(std::span<const ImageRect> rects);
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t damage_ = 0;
  std::uint8_t damageEvent_ = 0;
  std::uint32_t segment_ = 0;
  int shmId_ = -1;
  std::uint8_t* pixels_ = nullptr;
  Monitor monitor_;
  DamagedRegion damaged_{0, 0};
  bool grabbed_ = false;
  bool eventsMayBeQueued_ = false;
};

}  // namespace tessary
