#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// A TCP endpoint by host name or address and port.
struct LANEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const LANEndpoint&) const = default;
};

struct LANConnectionState {
  enum class Kind { setup, waiting, preparing, ready, failed, cancelled };
  Kind kind = Kind::setup;
  boost::system::error_code error;  // for waiting and failed

  bool operator==(const LANConnectionState&) const = default;
};

// One TCP connection carrying length-prefixed frames both ways. Every callback runs
// on the connection's own serial queue ("tessary.lan-connection"), frames in stream
// order. The queue is a strand over a few threads shared by all connections, so an
// idle connection costs a socket and a small buffer, not a thread. Pending I/O keeps
// the object alive until the connection ends, so releasing it does not close the
// socket: owners cancel first.
class LANConnection : public std::enable_shared_from_this<LANConnection> {
 public:
  using SendCompletion = std::function<void(boost::system::error_code)>;

  static constexpr std::size_t maximumReceiveLength = 1'048'576;
  // Reads start this small and grow only for a frame that needs more.
  static constexpr std::size_t minimumReceiveLength = 16 * 1024;

  // What a send carries, for the limits below.
  enum class SendKind { message, video, videoKeyFrame };
  struct SendLimits {
    // Bytes waiting (video included) past which video is thinned: a delta frame is
    // dropped, and so is every one after it until a key frame, which drops the video
    // still queued before it.
    std::size_t videoBacklog = std::numeric_limits<std::size_t>::max();
    // Message bytes waiting past which the peer counts as gone: the connection closes.
    std::size_t messageBacklog = std::numeric_limits<std::size_t>::max();
  };

  // Host side: wraps a socket the listener accepted. Not started.
  static std::shared_ptr<LANConnection> accepted(boost::asio::ip::tcp::socket socket);
  // Phone side: connects to `endpoint` once started.
  static std::shared_ptr<LANConnection> connecting(LANEndpoint endpoint);
  ~LANConnection();

  std::function<void(const LANConnectionState&)> onStateChange;
  std::function<void(Bytes)> onFrame;

  // Called once, after the callbacks are set.
  void start();
  // Frames `payload` and queues it behind every earlier send before returning, so
  // frames leave in the order send() calls returned, whatever thread made them. A
  // payload over the frame limit sends nothing and completes with EMSGSIZE; a video
  // frame thinned away completes with no_buffer_space. Callable from any thread.
  void send(Bytes payload, SendCompletion completion = nullptr, SendKind kind = SendKind::message);
  // Closes the connection; pending sends complete with operation_aborted. Any thread, any number of times.
  void cancel();

  // Incoming frames above `limit` end the connection (default: the codec's maximum).
  void setMaximumFrameLength(std::uint32_t limit) { maximumFrameLength_ = limit; }
  // The smallest read asked of the socket (default minimumReceiveLength): a peer that
  // sends only small frames is served with a small buffer.
  void setMinimumReceiveLength(std::size_t length) { minimumReceive_ = std::clamp<std::size_t>(length, 64, maximumReceiveLength); }
  void setSendLimits(SendLimits limits);
  // Closes the connection when `delay` passes before clearDeadline() or the next
  // setDeadline(). Called on the connection's queue (from a frame's handler) either
  // takes effect at once, so the calls of one handler apply in their order.
  void setDeadline(std::chrono::nanoseconds delay);
  void clearDeadline();
  // While paused nothing more is read from the socket, so the peer's sends back up.
  void setReceivingPaused(bool paused);
  // Keeps the kernel's share of a backlog small (SO_SNDBUF, TCP_NOTSENT_LOWAT), so what
  // waits stays with the sender, which can still reorder or drop it.
  void limitKernelSendBuffer(std::size_t sendBuffer, std::size_t unsentLowWater);
  // Calls `then` on the connection's queue once every queued frame is written and fewer
  // than `bytes` of them wait unsent in the kernel (at once when closed). One at a time.
  void whenUnsentBelow(std::size_t bytes, std::function<void()> then);

  // Framed bytes handed to send() and not yet written to the socket.
  std::size_t pendingSendBytes() const;
  std::optional<LANEndpoint> remoteEndpoint() const;
  // Runs `task` on the connection's queue and waits (inline when already on it).
  void sync(const std::function<void()>& task);

 private:
  LANConnection();
  void report(LANConnectionState state);
  void armReceive();
  std::size_t nextReceiveLength() const;
  void handleReceive(const boost::system::error_code& ec, std::size_t length);
  void writeNext();
  void finishCancel();
  void becomeReady();
  void fail(const boost::system::error_code& error);
  void close(const boost::system::error_code& error);
  void noteRemoteEndpoint();
  void checkUnsent(std::size_t bytes, std::function<void()> then);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::optional<LANEndpoint> connectTo_;
  std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer drainTimer_;

  // Touched only on the strand.
  Bytes chunk_;
  Bytes receiveBuffer_;  // received bytes not yet cut into frames
  bool started_ = false;
  bool receiving_ = false;  // a read is outstanding
  bool receivePaused_ = false;
  bool cancelled_ = false;
  std::uint64_t deadlineGeneration_ = 0;
  boost::system::error_code failure_;  // set once connecting failed

  struct PendingSend {
    Bytes frame;
    SendCompletion completion;
    SendKind kind = SendKind::message;
  };
  std::vector<PendingSend> inFlight_;  // strand only

  mutable std::mutex sendLock_;  // guards the fields below
  std::deque<PendingSend> sends_;
  bool writing_ = false;  // a write is in flight or about to start
  bool ready_ = false;    // connected: writes may go out
  bool closed_ = false;   // cancelled or failed: sends complete with closeError_
  boost::system::error_code closeError_;
  std::size_t pendingBytes_ = 0;         // queued and in flight
  std::size_t pendingMessageBytes_ = 0;  // the share of messages in it
  bool videoAwaitsKeyFrame_ = false;
  SendLimits limits_;

  std::atomic<std::uint32_t> maximumFrameLength_{16'777'216};
  std::atomic<std::size_t> minimumReceive_{minimumReceiveLength};
  mutable std::mutex endpointLock_;
  std::optional<LANEndpoint> remote_;
};

}  // namespace tessary
