#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"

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
// order. Pending I/O keeps the object alive until the connection ends, so releasing
// it does not close the socket: owners cancel first.
class LANConnection : public std::enable_shared_from_this<LANConnection> {
 public:
  using SendCompletion = std::function<void(boost::system::error_code)>;

  static constexpr std::size_t maximumReceiveLength = 1'048'576;

  // Host side: wraps a socket the listener accepted. Not started.
  static std::shared_ptr<LANConnection> accepted(boost::asio::ip::tcp::socket socket);
  // Phone side: connects to `endpoint` once started.
  static std::shared_ptr<LANConnection> connecting(LANEndpoint endpoint);


  std::function<void(const LANConnectionState&)> onStateChange;
  std::function<void(Bytes)> onFrame;

  // Called once, after the callbacks are set.
  void start();
  // Frames and sends `payload` in order with earlier sends. A payload over the frame
  // limit sends nothing and completes with EMSGSIZE. Callable from any thread.
  void send(Bytes payload, SendCompletion completion = nullptr);
  // Closes the connection; pending sends complete with operation_aborted. Any thread, any number of times.
  void cancel();

  // Incoming frames above `limit` end the connection (default: the codec's maximum).
  void setMaximumFrameLength(std::uint32_t limit) { maximumFrameLength_ = limit; }

  // Framed bytes handed to send() and not yet written to the socket.
  std::size_t pendingSendBytes() const;
  std::optional<LANEndpoint> remoteEndpoint() const;
  SerialQueue& queue() { return *queue_; }

 private:
  LANConnection();
  void report(LANConnectionState state);
  void armReceive();
  void handleReceive(const boost::system::error_code& ec, std::size_t length);
  void writeNext();
  void finishCancel();
  void becomeReady();
  void fail(const boost::system::error_code& error);
  void failPendingSends(const boost::system::error_code& error);
  void noteRemoteEndpoint();

  std::shared_ptr<SerialQueue> queue_;
  Bytes chunk_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::optional<LANEndpoint> connectTo_;
  std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;

  mutable std::mutex lock_;  // guards receiveBuffer_ only
  Bytes receiveBuffer_;

  // Touched only on the queue.
  struct PendingSend {
    Bytes frame;
    SendCompletion completion;
  };
  std::deque<PendingSend> sends_;
  bool writing_ = false;
  bool started_ = false;
  bool ready_ = false;  // connected: writes may go out
  bool cancelled_ = false;
  boost::system::error_code failure_;  // set once connecting failed
  std::atomic<std::size_t> pendingBytes_{0};
  std::atomic<std::uint32_t> maximumFrameLength_{16'777'216};
  mutable std::mutex endpointLock_;
  std::optional<LANEndpoint> remote_;
};

}  // namespace tessary
