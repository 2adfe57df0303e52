#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/NV12Converter.hpp"
#include "platform/capture/ScreenCaptureStream.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"

namespace tessary {

// A running capture of one monitor: waits on XDamage, grabs at most once per minimum
// frame interval (only the damaged parts, into a copy of the monitor kept between
// grabs), scales to the stream size and hands NV12 frames out. Everything runs
// on the given queue (its io_context waits on the X connection and the pacing timer).
// A still screen produces nothing after the first frame.
class X11CaptureStream : public ScreenCaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  struct Configuration {
    int width = 0;
    int height = 0;
    std::chrono::nanoseconds minimumFrameInterval{0};
  };

  // No value when the converter cannot be made for these sizes.
  static std::shared_ptr<X11CaptureStream> make(std::unique_ptr<X11ScreenGrabber> grabber,
                                                const Configuration& configuration, SerialQueue& queue);
  ~X11CaptureStream() override;

  // The longest run of frames made from damaged parts alone.
  static constexpr std::chrono::seconds wholeGrabInterval{2};

  // All on the queue. start() grabs a first frame at once; captureNow() grabs the whole
  // screen at once whether or not anything changed.
  void start() override;
  void stop() override;
  void captureNow() override;

 private:
  X11CaptureStream(std::unique_ptr<X11ScreenGrabber> grabber, std::unique_ptr<NV12Converter> converter,
                   const Configuration& configuration, SerialQueue& queue);
  struct Waiters;
  void waitForEvents();
  void handleEvents();
  void handleQueuedEventsSoon();
  void schedule();
  void captureFrame(bool whole = false);
  void lost();

  std::unique_ptr<X11ScreenGrabber> grabber_;
  std::unique_ptr<NV12Converter> converter_;
  Configuration configuration_;
  SerialQueue& queue_;
  std::unique_ptr<Waiters> waiters_;
  bool running_ = false;
  bool dirty_ = false;
  bool timerArmed_ = false;
  bool waiting_ = false;
  bool queuedEventsPosted_ = false;
  std::chrono::steady_clock::time_point lastFrame_{};
  std::chrono::steady_clock::time_point lastWholeGrab_{};
  std::vector<ImageRect> changed_;  // reused between grabs
};

}  // namespace tessary
