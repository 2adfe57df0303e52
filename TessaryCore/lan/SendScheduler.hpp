#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// What waits to be sent on one connection, before it is sealed: replies and other
// messages first, in the order they came, then video. Video is bounded in time as well
// as in bytes: a packet that waited too long is dropped together with every packet that
// depends on it (up to the next key frame), and past the bytes bound a key frame makes
// the video queued before it useless. Not thread-safe; times are monotonic and given by
// the caller.
class SendScheduler {
 public:
  using Duration = std::chrono::nanoseconds;
  enum class Kind { message, video, videoKeyFrame };

  struct Limits {
    // Video that has waited longer than this is dropped up to the next key frame.
    Duration maximumVideoWait = std::chrono::milliseconds(250);
    // Video bytes waiting past which a new delta packet is dropped.
    std::size_t maximumVideoBytes = 4 * 1024 * 1024;
    // Message bytes waiting past which the peer counts as gone.
    std::size_t maximumMessageBytes = 1024 * 1024;
  };

  struct Item {
    Bytes plaintext;
    Kind kind = Kind::message;
    Duration queuedAt{0};
    // The access unit's share of the plaintext (video only), for the bitrate it carries.
    std::size_t mediaBytes = 0;
    // The status text when sealing it fails.
    std::string failureText;
  };

  enum class PushResult { queued, dropped, overflow };

  explicit SendScheduler(Limits limits) : limits_(limits) {}

  // `item.queuedAt` is taken as the time it was handed over. A delta packet that depends
  // on dropped video, or that would take the video bytes past their bound, is dropped.
  // A key frame that would does not: it drops the video queued before it. overflow: the
  // item was queued but the message bytes now exceed their bound.
  PushResult push(Item item);
  // The next item to write at `now`: a message if any, else the oldest video still
  // fresh enough (stale video is dropped on the way).
  std::optional<Item> pop(Duration now);

  // True once after video was dropped with no key frame queued to resume from.
  bool takeKeyFrameRequest();
  // Video is being dropped until a key frame comes.
  bool awaitingKeyFrame() const { return awaitingKeyFrame_; }

  std::size_t messageBytes() const { return messageBytes_; }
  std::size_t videoBytes() const { return videoBytes_; }
  std::size_t queuedCount() const { return messages_.size() + video_.size(); }
  bool empty() const { return messages_.empty() && video_.empty(); }
  // How long the oldest queued video has waited at `now` (zero when none waits).
  Duration oldestVideoWait(Duration now) const;
  std::uint64_t droppedVideoCount() const { return droppedVideo_; }
  // Drops everything (the connection ended).
  void clear();

 private:
  void dropVideoFront();
  void startAwaitingKeyFrame();

  Limits limits_;
  std::deque<Item> messages_;
  std::deque<Item> video_;
  std::size_t messageBytes_ = 0;
  std::size_t videoBytes_ = 0;
  bool awaitingKeyFrame_ = false;
  bool keyFrameRequested_ = false;
  std::uint64_t droppedVideo_ = 0;
};

}  // namespace tessary
