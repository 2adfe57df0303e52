/*
 * Runs one capture at a time: frames go from the source's stream through handleFrame() to the
 * encoder, whose packets leave through onPacket. One mutex puts start and stop in sequence,
 * another guards the published state and the frame callback, and the capture queue is where a
 * running stream and encoder are swapped. Callbacks given to the stream and encoder hold weak
 * references, so they don't keep the controller alive.
 */
#include "Tessary/session/ScreenCaptureController.hpp"

#include "Tessary/session/ScreenCaptureProblem.hpp"

#include <cerrno>
#include <limits>

#include "platform/capture/ScreenCaptureSource.hpp"
#include "platform/capture/X11ScreenCaptureSource.hpp"

namespace tessary {

namespace {

// The X11 road can tell why it has nothing to capture; the portal road's reasons reach
// the window through its session's status.
CaptureError unavailableCause(ScreenCaptureSource& source) {
  // Any other source, or an X11 source that reports itself available, falls through to noDisplay.
  if (auto* x11 = dynamic_cast<X11ScreenCaptureSource*>(&source))
    if (x11->lastAvailability() != X11ScreenGrabber::Availability::available)
      return ScreenCaptureProblem::error(x11->lastAvailability());
  return CaptureError::noDisplay;
}

}  // namespace

std::shared_ptr<ScreenCaptureController> ScreenCaptureController::make(MainQueue& main, std::string displayName) {
  return make(main, std::make_shared<X11ScreenCaptureSource>(std::move(displayName)));
}

std::shared_ptr<ScreenCaptureController> ScreenCaptureController::make(MainQueue& main,
                                                                       std::shared_ptr<ScreenCaptureSource> source) {
  // Owned by a shared_ptr from the start, because start() and the queued calls depend on
  // weak_from_this().
  return std::shared_ptr<ScreenCaptureController>(new ScreenCaptureController(main, std::move(source)));
}

ScreenCaptureController::ScreenCaptureController(MainQueue& main, std::shared_ptr<ScreenCaptureSource> source)
    : main_(main), source_(std::move(source)), captureQueue_("tessary.capture") {}

ScreenCaptureController::~ScreenCaptureController() {
  std::shared_ptr<H264Encoder> encoder;
  auto stream = std::move(stream_);
  captureQueue_.sync([&] {
    if (stream) stream->stop();
    encoder = std::move(encoder_);
  });
  if (encoder) encoder->close();
}

ScreenCaptureController::StreamSize ScreenCaptureController::streamSize(std::int64_t displayWidth,
                                                                        std::int64_t displayHeight,
                                                                        const CaptureProfile& profile) {
  // The smaller ratio keeps both sides within the profile, and the cap at 1 prevents enlarging. A
  // 2560x1440 display with a 1280x800 maximum has ratios 0.5 and 0.56, so it becomes 1280x720.
  double widthRatio = static_cast<double>(profile.maximumWidth) / static_cast<double>(displayWidth);
  double heightRatio = static_cast<double>(profile.maximumHeight) / static_cast<double>(displayHeight);
  double scale = heightRatio < widthRatio ? heightRatio : widthRatio;
  if (scale > 1) scale = 1;
  auto side = [scale](std::int64_t display) {
    auto v = static_cast<std::int64_t>(scale * static_cast<double>(display));
    // Each side ends up even and at least 2: at scale 1, 1367 becomes 1366 and 1 becomes 2.
    if (v < 3) v = 2;
    return v & ~std::int64_t{1};
  };
  return StreamSize{side(displayWidth), side(displayHeight)};
}

void ScreenCaptureController::setOnFrame(FrameCallback callback) {
  std::lock_guard lock(mutex_);
  onFrame_ = std::move(callback);
}

bool ScreenCaptureController::isStreaming() const {
  std::lock_guard lock(mutex_);
  return isStreaming_;
}

std::optional<CaptureProfile> ScreenCaptureController::activeProfile() const {
  std::lock_guard lock(mutex_);
  return activeProfile_;
}

void ScreenCaptureController::setState(bool streaming, std::optional<CaptureProfile> profile) {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = streaming != isStreaming_ || profile != activeProfile_;
    // The profile changes first, so an observer of isStreaming sees the new profile.
    activeProfile_ = profile;
    isStreaming_ = streaming;
  }
  // Called after the lock is released, so an observer can call isStreaming() or activeProfile(),
  // which take the same mutex. Stopping while already idle changes nothing and notifies nobody.
  if (changed && onStateChange) onStateChange();
}

void ScreenCaptureController::start(const CaptureProfile& profile) {
  std::lock_guard command(commandMutex_);
  {
    std::lock_guard lock(mutex_);
    if (isStreaming_ && activeProfile_ == profile) return;
  }
  // A different profile needs a new encoder and stream, so the old run ends first. If a later step
  // throws, the controller therefore stays stopped.
  if (isStreaming()) stopLocked();

  // Sizes the encoder could never take fail here, before the display is touched.
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  if (profile.maximumWidth <= 0 || profile.maximumHeight <= 0 || profile.framesPerSecond <= 0 ||
      profile.framesPerSecond > kInt32Max)
    throw Error(EncoderError::creationFailed, std::nullopt, -EINVAL);

  auto display = source_->displaySize();
  if (!display) throw Error(unavailableCause(*source_));
  auto size = streamSize(display->width, display->height, profile);

  auto encoder = std::make_shared<H264Encoder>(size.width, size.height, profile);
  std::weak_ptr<ScreenCaptureController> weak = weak_from_this();
  encoder->onPacket = [weak](const VideoPacket& packet) {
    auto self = weak.lock();
    if (self && self->onPacket) self->onPacket(packet);
  };

  ScreenCaptureSource::StreamConfiguration configuration;
  configuration.width = static_cast<int>(size.width);
  configuration.height = static_cast<int>(size.height);
  // Integer division, which the check above keeps from dividing by zero: 60 frames per second give
  // 16666666 ns.
  configuration.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / profile.framesPerSecond);
  auto stream = source_->makeStream(configuration, captureQueue_);
  if (!stream) {
    // Not yet stored in encoder_, so neither stop() nor the destructor would close it.
    encoder->close();
    throw Error(CaptureError::noDisplay);
  }
  stream->onFrame = [weak](PixelBufferRef frame, std::int64_t ns) {
    if (auto self = weak.lock()) self->handleFrame(std::move(frame), ns);
  };
  // Weak, because a stream holding a strong reference to itself in its own callback would never be
  // freed.
  std::weak_ptr<ScreenCaptureStream> weakStream = stream;
  stream->onStop = [weak, weakStream] {
    auto self = weak.lock();
    auto stopped = weakStream.lock();
    if (self && stopped) self->streamStoppedByItself(stopped);
  };

  std::shared_ptr<H264Encoder> previous;
  // The encoder is in place, with any remembered bitrate applied, before the stream starts, so the
  // first frame already finds it.
  captureQueue_.sync([&] {
    previous = std::move(encoder_);
    encoder_ = encoder;
    if (encoderBitrate_) encoder->setBitrate(*encoderBitrate_);
    stream_ = stream;
    stream->start();
  });
  if (previous) previous->close();
  setState(true, profile);
}

void ScreenCaptureController::stop() {
  std::lock_guard command(commandMutex_);
  stopLocked();
}

void ScreenCaptureController::stopLocked() {
  std::shared_ptr<H264Encoder> encoder;
  std::shared_ptr<ScreenCaptureStream> stream;
  // The stream stops before the encoder is taken away, and both happen in one block on the queue,
  // so no other queued task sees a half-stopped run. With nothing running, both pointers are null
  // and the block does nothing.
  captureQueue_.sync([&] {
    stream = std::move(stream_);
    if (stream) stream->stop();
    encoder = std::move(encoder_);
  });
  if (encoder) encoder->close();
  setState(false, std::nullopt);
}

void ScreenCaptureController::requestKeyFrame() {
  std::weak_ptr<ScreenCaptureController> weak = weak_from_this();
  captureQueue_.async([weak] {
    auto self = weak.lock();
    if (!self || !self->encoder_ || !self->stream_) return;
    // Requested before the capture, so that the request is already pending when the extra frame
    // reaches the encoder.
    self->encoder_->requestKeyFrame();
    self->stream_->captureNow();
  });
}

void ScreenCaptureController::setEncoderBitrate(std::int64_t bitsPerSecond) {
  std::weak_ptr<ScreenCaptureController> weak = weak_from_this();
  captureQueue_.async([weak, bitsPerSecond] {
    auto self = weak.lock();
    if (!self) return;
    // Kept even when no encoder exists, and start() applies it to the next one.
    self->encoderBitrate_ = bitsPerSecond;
    if (self->encoder_) self->encoder_->setBitrate(bitsPerSecond);
  });
}

void ScreenCaptureController::handleFrame(PixelBufferRef frame, std::int64_t presentationTimeNanoseconds) {
  FrameCallback onFrame;
  {
    std::lock_guard lock(mutex_);
    onFrame = onFrame_;
  }
  // Runs before encode() because the frame is moved into the encoder, and outside the lock so the
  // callback may itself call setOnFrame().
  if (onFrame) onFrame(frame, presentationTimeNanoseconds);
  if (encoder_) encoder_->encode(std::move(frame), presentationTimeNanoseconds);
}

void ScreenCaptureController::streamStoppedByItself(const std::shared_ptr<ScreenCaptureStream>& stream) {
  // On the capture queue: only the stream of the current run counts.
  if (stream != stream_) return;
  std::weak_ptr<ScreenCaptureController> weak = weak_from_this();
  std::weak_ptr<ScreenCaptureStream> weakStream = stream;
  // stop() waits for the capture queue, which is busy with this very call, so the stopping is
  // handed to the main queue.
  main_.post([weak, weakStream] {
    auto self = weak.lock();
    auto stopped = weakStream.lock();
    if (!self || !stopped) return;
    bool current = false;
    // Checked again because start() may have installed another stream before this task ran, and
    // that new run must not be stopped for the old one's end.
    self->captureQueue_.sync([&] { current = self->stream_ == stopped; });
    if (current) self->stop();
  });
}

}  // namespace tessary
