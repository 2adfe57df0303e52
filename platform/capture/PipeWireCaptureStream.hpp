#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/DamagedRegion.hpp"
#include "platform/capture/NV12Converter.hpp"
#include "platform/capture/ScreenCaptureStream.hpp"

struct pw_buffer;
struct spa_pod;

namespace tessary {

// A running capture of one PipeWire video node (a desktop portal's screen cast): takes
// the node's shared-memory buffers (BGRx, RGBx, BGRA or RGBA), converts at most once per
// minimum frame interval (only the parts the buffers' damage names, when they name any),
// scales to the stream size and hands NV12 frames out. The PipeWire loop is driven from
// the given queue, so every callback runs there. The compositor sends buffers only when
// something changed, so a still screen produces nothing after the first frame.
class PipeWireCaptureStream : public ScreenCaptureStream, public std::enable_shared_from_this<PipeWireCaptureStream> {
 public:
  struct Configuration {
    // A connection to PipeWire (the portal's OpenPipeWireRemote); the stream works on a
    // duplicate and leaves this one to the caller. -1 connects to the user's own daemon.
    int pipeWireFd = -1;
    std::uint32_t nodeId = 0;
    // The output size; 0, 0 for the source's own.
    int width = 0;
    int height = 0;
    std::chrono::nanoseconds minimumFrameInterval{0};
  };

  // No value when PipeWire cannot be reached through the connection.
  static std::shared_ptr<PipeWireCaptureStream> make(const Configuration& configuration, SerialQueue& queue);
  ~PipeWireCaptureStream() override;
  PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
  PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

  // onFrame and onStop (of ScreenCaptureStream) are called on the queue; onStop once when
  // the node or the PipeWire connection went away, the stream stopped by then.

  // The longest run of frames made from damaged parts alone.
  static constexpr std::chrono::seconds wholeConversionInterval{2};

  // All on the queue. start() connects to the node; its first buffer gives the first
  // frame. captureNow() converts the newest buffer whole at once, whether or not anything
  // changed since.
  void start() override;
  void stop() override;
  void captureNow() override;

  // The node's picture size once negotiated (on the queue).
  std::optional<std::pair<int, int>> sourceSize() const;

 private:
  struct PipeWire;
  struct Listeners;
  PipeWireCaptureStream(const Configuration& configuration, SerialQueue& queue);
  bool connectStream();
  void disconnectStream();
  void waitForEvents();
  void iterate();
  void afterEvents();
  void schedule();
  void convertHeld(bool whole);
  void lost();

  // From PipeWire's callbacks (within iterate()).
  void formatChanged(const spa_pod* format);
  void buffersArrived();
  void bufferRemoved(pw_buffer* buffer);
  void streamStateChanged(int state);
  void nodeRemoved(std::uint32_t id);
  void connectionFailed();

  Configuration configuration_;
  SerialQueue& queue_;
  std::unique_ptr<PipeWire> pw_;
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<NV12Converter> converter_;
  std::optional<DamagedRegion> damage_;  // of the source since the last conversion
  std::vector<std::uint8_t> reordered_;  // RGB-ordered sources, as BGRX
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  bool redBlueSwapped_ = false;
  bool running_ = false;
  std::uint64_t run_ = 0;  // counts start()s, so handlers of a stopped run stay out of the next
  bool entered_ = false;   // the loop, by the queue's thread
  bool failed_ = false;
  bool dirty_ = false;
  bool wholeWanted_ = true;
  bool wholeNext_ = false;  // a buffer was lost: the next one counts as changed all over
  std::optional<std::uint64_t> lastSequence_;
  bool timerArmed_ = false;
  bool waiting_ = false;
  pw_buffer* held_ = nullptr;  // the newest buffer, kept for captureNow()
  std::int64_t heldArrival_ = 0;
  std::chrono::steady_clock::time_point lastFrame_{};
  std::chrono::steady_clock::time_point lastWholeConversion_{};
};

}  // namespace tessary
