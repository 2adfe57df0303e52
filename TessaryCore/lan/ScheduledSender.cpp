#include "TessaryCore/lan/ScheduledSender.hpp"

namespace tessary {

ScheduledSender::ScheduledSender(std::shared_ptr<LANConnection> connection, Seal seal, Options options)
    : connection_(std::move(connection)),
      seal_(std::move(seal)),
      clock_(options.clock),
      keyFrameRequestInterval_(options.keyFrameRequestInterval),
      kernelUnsentBytes_(options.kernelUnsentBytes),
      scheduler_(options.limits),
      rate_(options.rate) {}

std::shared_ptr<ScheduledSender> ScheduledSender::make(std::shared_ptr<LANConnection> connection, Seal seal,
                                                       Options options) {
  return std::shared_ptr<ScheduledSender>(new ScheduledSender(std::move(connection), std::move(seal), options));
}

std::int64_t ScheduledSender::bitrate() const {
  std::lock_guard guard(lock_);
  return rate_.bitrate();
}

std::uint64_t ScheduledSender::droppedVideoCount() const {
  std::lock_guard guard(lock_);
  return scheduler_.droppedVideoCount();
}

bool ScheduledSender::send(Bytes plaintext, Kind kind, std::size_t mediaBytes, std::string failureText) {
  Events events;
  bool overflow = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    Duration now = clock_->monotonicTime();
    auto result = scheduler_.push({std::move(plaintext), kind, now, mediaBytes, std::move(failureText)});
    if (result == SendScheduler::PushResult::overflow) {
      // The peer does not read its replies: it is not worth any more memory.
      overflow = closed_ = true;
      scheduler_.clear();
    } else {
      noteDrops(now, events);
    }
  }
  fire(events);
  if (overflow) {
    connection_->cancel();
    return false;
  }
  pump();
  return true;
}

void ScheduledSender::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  scheduler_.clear();
}

void ScheduledSender::noteDrops(Duration now, Events& events) {
  if (scheduler_.droppedVideoCount() != droppedSeen_) {
    droppedSeen_ = scheduler_.droppedVideoCount();
    rate_.noteDropped(now);
  }
  // Asked once when the video breaks off, and again while no key frame has come.
  bool wanted = scheduler_.takeKeyFrameRequest() || scheduler_.awaitingKeyFrame();
  if (wanted && (!lastKeyFrameRequest_ || now - *lastKeyFrameRequest_ >= keyFrameRequestInterval_)) {
    lastKeyFrameRequest_ = now;
    events.keyFrame = true;
  }
  events.bitrate = rate_.update(now);
}

void ScheduledSender::fire(const Events& events) {
  if (events.keyFrame)
    if (auto callback = onKeyFrameNeeded) callback();
  if (events.bitrate)
    if (auto callback = onBitrate) callback(*events.bitrate);
  if (events.sealFailure)
    if (auto callback = onSealFailure) callback(*events.sealFailure);
}

void ScheduledSender::pump() {
  // Bounded: each round takes one item off the queue.
  for (;;) {
    Events events;
    Bytes frame;
    std::size_t mediaBytes = 0;
    Duration waited{0};
    {
      std::lock_guard guard(lock_);
      if (closed_ || inFlight_) return;
      Duration now = clock_->monotonicTime();
      auto item = scheduler_.pop(now);
      noteDrops(now, events);
      if (item) {
        try {
          // Sealed here, with nothing else in flight: the counter is the frame's place on the wire.
          frame = seal_(item->plaintext);
          inFlight_ = true;
          mediaBytes = item->mediaBytes;
          waited = now - item->queuedAt;
        } catch (const std::exception&) {
          events.sealFailure = item->failureText;
        }
      }
    }
    fire(events);
    if (frame.empty()) {
      if (events.sealFailure) continue;  // the next item may still go
      return;
    }
    std::size_t wireBytes = frame.size();
    std::weak_ptr<ScheduledSender> weak = weak_from_this();
    connection_->send(std::move(frame), [weak, wireBytes, mediaBytes, waited](const boost::system::error_code& ec) {
      if (auto self = weak.lock()) self->finish(ec, wireBytes, mediaBytes, waited);
    });
    return;
  }
}

void ScheduledSender::finish(const boost::system::error_code& ec, std::size_t wireBytes, std::size_t mediaBytes,
                             Duration waited) {
  Events events;
  {
    std::lock_guard guard(lock_);
    if (ec) {
      // The connection is gone: nothing more leaves.
      inFlight_ = false;
      closed_ = true;
      scheduler_.clear();
      return;
    }
    Duration now = clock_->monotonicTime();
    rate_.noteSent(wireBytes, mediaBytes, waited, now);
    events.bitrate = rate_.update(now);
  }
  fire(events);
  if (kernelUnsentBytes_ == 0) return drained();
  // Still in flight until the kernel has sent most of it: what comes next can still
  // overtake, be dropped or be sealed in its turn.
  std::weak_ptr<ScheduledSender> weak = weak_from_this();
  connection_->whenUnsentBelow(kernelUnsentBytes_, [weak] {
    if (auto self = weak.lock()) self->drained();
  });
}

void ScheduledSender::drained() {
  {
    std::lock_guard guard(lock_);
    inFlight_ = false;
  }
  pump();
}

}  // namespace tessary
