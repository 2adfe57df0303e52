#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/lan/LANConnection.hpp"
#include "TessaryCore/lan/SendScheduler.hpp"
#include "TessaryCore/lan/VideoRateController.hpp"

namespace tessary {

// The send side of one secure connection. Messages wait in a SendScheduler and are
// sealed only when they are handed to the connection, one at a time as the socket takes
// them, so counters rise in the order frames reach the wire although replies overtake
// video. What the connection carries sets the video bitrate (VideoRateController).
// Thread-safe; callbacks run on the sending thread or the connection's queue, never
// under the sender's lock.
class ScheduledSender : public std::enable_shared_from_this<ScheduledSender> {
 public:
  using Kind = SendScheduler::Kind;
  // Seals one plaintext into the frame payload to send; throws when it cannot.
  using Seal = std::function<Bytes(const Bytes& plaintext)>;

  struct Options {
    SendScheduler::Limits limits;
    VideoRateController::Settings rate;
    const Clock* clock = &Clock::system();
    // Key frames are asked for at most this often while video waits for one.
    std::chrono::nanoseconds keyFrameRequestInterval = std::chrono::milliseconds(500);
    // The next frame is sealed only once the kernel holds fewer unsent bytes than this,
    // so a reply waits behind one frame at most (0: as soon as the last is written).
    std::size_t kernelUnsentBytes = 8 * 1024;
  };

  static std::shared_ptr<ScheduledSender> make(std::shared_ptr<LANConnection> connection, Seal seal, Options options);

  // Set before the first send.
  std::function<void()> onKeyFrameNeeded;
  std::function<void(std::int64_t bitrate)> onBitrate;
  std::function<void(const std::string& failureText)> onSealFailure;

  // Queues a plaintext for sealing and sending. False when the sender is closed. Too
  // many message bytes waiting cancel the connection.
  bool send(Bytes plaintext, Kind kind, std::size_t mediaBytes = 0, std::string failureText = {});
  // Drops what waits; later sends are refused.
  void close();

  std::int64_t bitrate() const;
  std::uint64_t droppedVideoCount() const;

 private:
  using Duration = std::chrono::nanoseconds;
  ScheduledSender(std::shared_ptr<LANConnection> connection, Seal seal, Options options);
  struct Events {
    bool keyFrame = false;
    std::optional<std::int64_t> bitrate;
    std::optional<std::string> sealFailure;
  };
  void pump();
  void noteDrops(Duration now, Events& events);
  void fire(const Events& events);
  void finish(const boost::system::error_code& ec, std::size_t wireBytes, std::size_t mediaBytes, Duration waited);
  void drained();

  std::shared_ptr<LANConnection> connection_;
  Seal seal_;
  const Clock* clock_;
  std::chrono::nanoseconds keyFrameRequestInterval_;
  std::size_t kernelUnsentBytes_;

  mutable std::mutex lock_;  // guards the fields below
  SendScheduler scheduler_;
  VideoRateController rate_;
  bool inFlight_ = false;  // a sealed frame is with the connection
  bool closed_ = false;
  std::uint64_t droppedSeen_ = 0;
  std::optional<Duration> lastKeyFrameRequest_;
};

}  // namespace tessary
