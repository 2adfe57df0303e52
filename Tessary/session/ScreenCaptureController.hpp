#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessaryCore/foundation/MainQueue.hpp"
#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "Tessary/session/CaptureError.hpp"
#include "Tessary/session/CaptureProfile.hpp"
#include "Tessary/session/H264Encoder.hpp"

namespace tessary {

class ScreenCaptureSource;
class ScreenCaptureStream;

// Captures the main monitor and feeds every frame to two consumers: the raw frame to
// onFrame (the WebRTC track) and the same buffer to an H264Encoder whose packets leave
// through onPacket. One run owns one stream and one encoder; start, restart and stop
// come from the main thread, and the last command wins.
class ScreenCaptureController : public std::enable_shared_from_this<ScreenCaptureController> {
 public:
  using FrameCallback = std::function<void(PixelBufferRef, std::int64_t presentationTimeNanoseconds)>;

  // The main monitor of an X display (`displayName` empty: $DISPLAY). A stream that ends
  // by itself is stopped through `main`.
  static std::shared_ptr<ScreenCaptureController> make(MainQueue& main, std::string displayName = {});
  // The display of `source` (the X11 or the portal road).
  static std::shared_ptr<ScreenCaptureController> make(MainQueue& main, std::shared_ptr<ScreenCaptureSource> source);
  ~ScreenCaptureController();

  // Set once before the first start; called on the encoder's output thread.
  std::function<void(const VideoPacket&)> onPacket;
  // Called on the main thread whenever isStreaming or activeProfile changes.
  std::function<void()> onStateChange;

  // Replaces the raw-frame consumer, also while frames flow: a frame in flight may
  // still reach the previous one. Called on the capture queue.
  void setOnFrame(FrameCallback callback);

  // Main thread. Starts or restarts the capture for `profile`; returns at once when
  // that profile already runs. Throws Error<CaptureError> (no capturable display) or
  // Error<EncoderError>; after a failure the controller is idle.
  void start(const CaptureProfile& profile);
  // Main thread. Stops whatever runs; the encoder delivers its last frames first.
  void stop();
  // Any thread. A fresh grab of the screen is encoded at once as a key frame with the
  // parameter sets, changed or not, so a phone that just joined can decode at once.
  // Nothing happens while idle.
  void requestKeyFrame();

  // Any thread. The rate the encoded stream may use (the link's), at most the profile's;
  // kept for later runs. The raw frames are not touched.
  void setEncoderBitrate(std::int64_t bitsPerSecond);

  bool isStreaming() const;
  std::optional<CaptureProfile> activeProfile() const;

  struct StreamSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const StreamSize&) const = default;
  };
  // The display's aspect kept, never enlarged, each side even and at least 2.
  static StreamSize streamSize(std::int64_t displayWidth, std::int64_t displayHeight, const CaptureProfile& profile);

  // The queue frames arrive on ("tessary.capture").
  SerialQueue& captureQueue() { return captureQueue_; }

 private:
  ScreenCaptureController(MainQueue& main, std::shared_ptr<ScreenCaptureSource> source);
  void stopLocked();
  void setState(bool streaming, std::optional<CaptureProfile> profile);
  void handleFrame(PixelBufferRef frame, std::int64_t presentationTimeNanoseconds);
  void streamStoppedByItself(const std::shared_ptr<ScreenCaptureStream>& stream);

  MainQueue& main_;
  std::shared_ptr<ScreenCaptureSource> source_;  // used under commandMutex_
  mutable std::mutex mutex_;  // guards the fields below and onFrame_
  bool isStreaming_ = false;
  std::optional<CaptureProfile> activeProfile_;
  FrameCallback onFrame_;
  std::mutex commandMutex_;  // one start or stop at a time
  std::shared_ptr<ScreenCaptureStream> stream_;  // written under commandMutex_ and on the queue
  std::shared_ptr<H264Encoder> encoder_;       // read and replaced only on captureQueue_
  std::optional<std::int64_t> encoderBitrate_;  // captureQueue_ only
  SerialQueue captureQueue_;
};

}  // namespace tessary
