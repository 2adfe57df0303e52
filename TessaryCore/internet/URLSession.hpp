#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// Failures of a request or a WebSocket connection.
enum class URLSessionError {
  cancelled,
  timedOut,
  unsupportedURL,         // not https/wss, or no host
  cannotFindHost,
  cannotConnectToHost,
  secureConnectionFailed, // TLS handshake, certificate or host-name check failed
  networkConnectionLost,
  badServerResponse,      // malformed HTTP, or a WebSocket upgrade the server refused
  responseTooLarge,       // a body or a WebSocket message over its limit
  sendQueueFull,
};
TESSARY_ERROR_DOMAIN(URLSessionError, "TessaryCore.URLSessionError");

// One HTTPS request or WebSocket opening request. Header values are sent as given and
// never logged.
struct URLRequest {
  boost::urls::url url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{15'000};
  // There is no cache here; a request that ignores caches also tells intermediaries so.
  bool ignoresCaches = false;
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// One WebSocket connection. Every operation may be called on any thread; completions
// run on the session's thread. Operations issued before the connection opens wait for it.
// Once its session is invalidated, every operation fails at once, on the caller's thread,
// with cancelled.
class WebSocketTask {
 public:
  struct Message {
    enum class Kind { binary, text };
    Kind kind = Kind::binary;
    Bytes data;
  };
  using Completion = std::function<void(const std::optional<Error<URLSessionError>>&)>;
  using ReceiveHandler = std::function<void(std::variant<Message, Error<URLSessionError>>)>;

  // Largest message the task reads; a longer one fails the connection with responseTooLarge.
  static constexpr std::size_t maximumMessageBytes = 1 << 20;
  // Messages waiting to be written; past this a send fails with sendQueueFull.
  static constexpr std::size_t maximumQueuedSends = 256;

  virtual ~WebSocketTask() = default;
  // Opens the connection (TCP with keepalive, verified TLS, WebSocket upgrade).
  virtual void resume() = 0;
  // Sends one ping; `pongHandler` runs once, without an error when the pong arrives, with
  // one when the connection fails or closes first.
  virtual void sendPing(Completion pongHandler) = 0;
  virtual void send(Message message, Completion completion) = 0;
  // Reads the next message; one receive may be outstanding at a time.
  virtual void receive(ReceiveHandler handler) = 0;
  // Closes with `closeCode` and the reason (may be empty); pending operations fail
  // with cancelled.
  virtual void cancel(std::uint16_t closeCode, std::string reason) = 0;
};

// The HTTPS and WebSocket client: Boost.Beast over Asio SSL. TLS is always verified:
// peer verification against the system trust store (OpenSSL's default paths, so
// SSL_CERT_FILE / SSL_CERT_DIR apply), SNI and a host-name check. Redirects are never
// followed: a 3xx is an answer like any other.
//
// The session owns one thread. Releasing the session (or invalidateAndCancel()) cancels
// every task, lets their sockets close and joins that thread, so nothing of it runs on
// while its owner or the process winds down. Tasks may outlive their session; they then
// fail every operation with cancelled.
class URLSession {
 public:
  // Bodies larger than this fail with responseTooLarge unless the request says otherwise.
  static constexpr std::size_t defaultMaximumBodyBytes = 1 << 20;

  class DataTask {
   public:
    virtual ~DataTask() = default;
    // The completion then runs with cancelled (unless it has already run).
    virtual void cancel() = 0;
  };
  using DataCompletion = std::function<void(std::variant<HTTPResponse, Error<URLSessionError>>)>;

  // The process's shared session, made on first use and invalidated at exit.
  static std::shared_ptr<URLSession> shared();
  static std::shared_ptr<URLSession> make(std::string label = "tessary.url-session");
  ~URLSession();

  // Cancels every task (open WebSockets close with 1001), waits for their sockets to
  // close (bounded by the close handshake's own deadline) and ends the session's thread.
  // Later tasks fail at once with cancelled. Idempotent; on the session's own thread it
  // does not wait.
  void invalidateAndCancel();
  // How long invalidateAndCancel() waits for the tasks to wind down before it stops
  // whatever is left.
  static constexpr std::chrono::seconds maximumShutdownWait{5};

  // Sends the request and reads the answer; the body limit is enforced while reading.
  // `completion` runs exactly once on the session's thread (at once on the caller's when
  // the session is invalidated).
  std::shared_ptr<DataTask> dataTask(URLRequest request, std::size_t maximumBodyBytes, DataCompletion completion);
  // The same, waiting for the answer. Throws Error<URLSessionError>. Never call it on
  // the session's own thread.
  HTTPResponse data(URLRequest request, std::size_t maximumBodyBytes = defaultMaximumBodyBytes);

  // A WebSocket connection for a "wss" request; nothing is sent before resume().
  std::shared_ptr<WebSocketTask> webSocketTask(URLRequest request);

 private:
  explicit URLSession(std::string label);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
