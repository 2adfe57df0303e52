#include "platform/capture/X11CaptureStream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessary {

struct X11CaptureStream::Waiters {
  explicit Waiters(boost::asio::io_context& context, int fd) : descriptor(context, fd), timer(context) {}
  ~Waiters() {
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.release();  // the X connection owns the descriptor
  }
  boost::asio::posix::stream_descriptor descriptor;
  boost::asio::steady_timer timer;
};

std::shared_ptr<X11CaptureStream> X11CaptureStream::make(std::unique_ptr<X11ScreenGrabber> grabber,
                                                         const Configuration& configuration, SerialQueue& queue) {
  if (!grabber) return nullptr;
  auto converter = NV12Converter::make(grabber->monitor().width, grabber->monitor().height, configuration.width,
                                       configuration.height);
  if (!converter) return nullptr;
  return std::shared_ptr<X11CaptureStream>(
      new X11CaptureStream(std::move(grabber), std::move(converter), configuration, queue));
}

X11CaptureStream::X11CaptureStream(std::unique_ptr<X11ScreenGrabber> grabber, std::unique_ptr<NV12Converter> converter,
                                   const Configuration& configuration, SerialQueue& queue)
    : grabber_(std::move(grabber)), converter_(std::move(converter)), configuration_(configuration), queue_(queue) {}

X11CaptureStream::~X11CaptureStream() = default;

void X11CaptureStream::start() {
  if (running_ || !grabber_) return;
  running_ = true;
  waiters_ = std::make_unique<Waiters>(queue_.context(), grabber_->fileDescriptor());
  // The damage object reports the whole screen once when made; the first grab covers it.
  if (grabber_->drainEvents() == X11ScreenGrabber::Events::connectionLost) return lost();
  captureFrame(true);
  if (running_) waitForEvents();
}

void X11CaptureStream::stop() {
  running_ = false;
  waiters_.reset();  // cancels pending waits; their handlers see running_ false
  grabber_.reset();
}

void X11CaptureStream::captureNow() {
  if (!running_) return;
  captureFrame(true);
}

void X11CaptureStream::waitForEvents() {
  if (!running_ || waiting_) return;
  // Events read along with a reply sit in xcb's queue, not on the socket.
  handleEvents();
  if (!running_) return;
  waiting_ = true;
  std::weak_ptr<X11CaptureStream> weak = weak_from_this();
  waiters_->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                  [weak](const boost::system::error_code& error) {
                                    auto self = weak.lock();
                                    if (!self) return;
                                    self->waiting_ = false;
                                    if (error || !self->running_) return;
                                    self->handleEvents();
                                    self->waitForEvents();
                                  });
}

void X11CaptureStream::handleEvents() {
  switch (grabber_->drainEvents()) {
    case X11ScreenGrabber::Events::connectionLost: return lost();
    case X11ScreenGrabber::Events::damaged: dirty_ = true; break;
    case X11ScreenGrabber::Events::none: break;
  }
  schedule();
  handleQueuedEventsSoon();
}

// Events that came in with a grab's replies, or that a drain left at its bound, wait in
// xcb's queue where the descriptor's wait never sees them: the last change of a burst
// would go unsent. They are handled in a turn of their own.
void X11CaptureStream::handleQueuedEventsSoon() {
  if (!running_ || queuedEventsPosted_ || !grabber_ || !grabber_->eventsMayBeQueued()) return;
  queuedEventsPosted_ = true;
  std::weak_ptr<X11CaptureStream> weak = weak_from_this();
  boost::asio::post(queue_.context(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->queuedEventsPosted_ = false;
    if (self->running_) self->handleEvents();
  });
}

void X11CaptureStream::schedule() {
  if (!running_ || !dirty_ || timerArmed_) return;
  auto due = lastFrame_ + configuration_.minimumFrameInterval;
  auto now = std::chrono::steady_clock::now();
  if (now >= due) {
    captureFrame();
    return;
  }
  timerArmed_ = true;
  waiters_->timer.expires_at(due);
  std::weak_ptr<X11CaptureStream> weak = weak_from_this();
  waiters_->timer.async_wait([weak](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self) return;
    self->timerArmed_ = false;
    if (error || !self->running_) return;
    // A whole grab asked for meanwhile may already have covered the change.
    if (self->dirty_) self->captureFrame();
    self->waitForEvents();
  });
}

void X11CaptureStream::captureFrame(bool whole) {
  if (!running_) return;
  dirty_ = false;
  auto now = std::chrono::steady_clock::now();
  auto capturedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Only the damaged parts are read and converted. A whole grab now and then mends
  // whatever a client drew without reporting damage.
  if (lastWholeGrab_ + wholeGrabInterval <= now) whole = true;
  int stride = 0;
  PixelBufferRef frame;
  if (whole) {
    const std::uint8_t* pixels = grabber_->grab(&stride);
    if (!pixels) return lost();
    lastWholeGrab_ = now;
    handleQueuedEventsSoon();
    frame = converter_->convert(pixels, stride);
  } else {
    const std::uint8_t* pixels = grabber_->grabChanged(&stride, changed_);
    if (!pixels) return lost();
    handleQueuedEventsSoon();
    if (changed_.empty()) return;  // nothing new since the last grab: no frame, no pause
    frame = converter_->convertChanged(pixels, stride, changed_);
  }
  lastFrame_ = now;
  if (!frame) return;
  if (onFrame) onFrame(std::move(frame), capturedAt);
}

void X11CaptureStream::lost() {
  if (!running_) return;
  stop();
  if (auto callback = std::move(onStop)) callback();
}

}  // namespace tessary
