#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "Tessary/session/CaptureProfile.hpp"
#include "Tessary/session/EncoderError.hpp"

namespace tessary {

// H.264 encoding of one capture run. Frames are handed over on the capture queue and
// encoded on the encoder's own output thread ("tessary.h264"), which also calls
// onPacket, in order. Each packet is one access unit of 4-byte length-prefixed NAL
// units; SPS and PPS travel on every key frame and on the first packet.
class H264Encoder {
 public:
  // Throws Error<EncoderError>::creationFailed. width/height: even, at least 2.
  H264Encoder(std::int64_t width, std::int64_t height, const CaptureProfile& profile);
  // Runs close().
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Set once, before the first encode().
  std::function<void(const VideoPacket&)> onPacket;

  // Queues one frame; ignored after close(). Frames of another size are dropped. When
  // the output thread falls behind, the oldest waiting frame is dropped so latency
  // stays bounded.
  void encode(PixelBufferRef frame, std::int64_t presentationTimeNanoseconds);

  // The next frame encoded becomes a key frame with the parameter sets. Any thread.
  void requestKeyFrame();

  // The rate the stream may use, clamped to the profile's. Below the profile's rate the
  // output is also paced: a frame that would overdraw the rate waits (only the newest
  // waiting frame is kept, since it holds every change) instead of adding delay on the
  // link. Any thread.
  void setBitrate(std::int64_t bitsPerSecond);
  std::int64_t bitrate() const;

  // Encodes what is queued, delivers it, then ends the session. Safe to call more
  // than once and from any thread, also from inside onPacket.
  void close();

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

  // The frames waiting for the output thread before the oldest is dropped.
  static constexpr std::size_t maximumQueuedFrames = 3;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::int64_t width_;
  std::int64_t height_;
};

}  // namespace tessary
