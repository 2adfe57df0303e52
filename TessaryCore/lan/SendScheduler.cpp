#include "TessaryCore/lan/SendScheduler.hpp"

namespace tessary {

SendScheduler::PushResult SendScheduler::push(Item item) {
  std::size_t size = item.plaintext.size();
  switch (item.kind) {
    case Kind::message:
      messageBytes_ += size;
      messages_.push_back(std::move(item));
      return messageBytes_ > limits_.maximumMessageBytes ? PushResult::overflow : PushResult::queued;
    case Kind::video:
      if (awaitingKeyFrame_ || videoBytes_ + size > limits_.maximumVideoBytes) {
        // A delta packet is useless once one before it is gone.
        ++droppedVideo_;
        startAwaitingKeyFrame();
        return PushResult::dropped;
      }
      break;
    case Kind::videoKeyFrame:
      // It holds the whole picture: past the bound, what is queued before it goes.
      if (videoBytes_ + size > limits_.maximumVideoBytes)
        while (!video_.empty()) dropVideoFront();
      awaitingKeyFrame_ = false;
      keyFrameRequested_ = false;
      break;
  }
  videoBytes_ += size;
  video_.push_back(std::move(item));
  return PushResult::queued;
}

std::optional<SendScheduler::Item> SendScheduler::pop(Duration now) {
  if (!messages_.empty()) {
    Item item = std::move(messages_.front());
    messages_.pop_front();
    messageBytes_ -= item.plaintext.size();
    return item;
  }
  if (!video_.empty() && now - video_.front().queuedAt > limits_.maximumVideoWait) {
    // The stale packet and all that depend on it go; a later key frame resumes.
    dropVideoFront();
    while (!video_.empty() && video_.front().kind != Kind::videoKeyFrame) dropVideoFront();
    if (video_.empty()) startAwaitingKeyFrame();
    // A queued key frame can be stale too.
    if (!video_.empty() && now - video_.front().queuedAt > limits_.maximumVideoWait) return pop(now);
  }
  if (video_.empty()) return std::nullopt;
  Item item = std::move(video_.front());
  video_.pop_front();
  videoBytes_ -= item.plaintext.size();
  return item;
}

bool SendScheduler::takeKeyFrameRequest() {
  bool requested = keyFrameRequested_;
  keyFrameRequested_ = false;
  return requested;
}

SendScheduler::Duration SendScheduler::oldestVideoWait(Duration now) const {
  if (video_.empty()) return Duration{0};
  return now - video_.front().queuedAt;
}

void SendScheduler::clear() {
  messages_.clear();
  video_.clear();
  messageBytes_ = videoBytes_ = 0;
}

void SendScheduler::dropVideoFront() {
  videoBytes_ -= video_.front().plaintext.size();
  video_.pop_front();
  ++droppedVideo_;
}

void SendScheduler::startAwaitingKeyFrame() {
  if (!awaitingKeyFrame_) keyFrameRequested_ = true;
  awaitingKeyFrame_ = true;
}

}  // namespace tessary
