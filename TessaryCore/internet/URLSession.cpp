#include "TessaryCore/internet/URLSession.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "TessaryCore/foundation/SerialQueue.hpp"

namespace tessary {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SSLStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr const char* kUserAgent = "TessaryHost";

Error<URLSessionError> urlError(URLSessionError code) { return Error<URLSessionError>(code); }

// Where a request goes, taken apart once.
struct Target {
  std::string host;        // for the resolver and the certificate check
  std::string hostHeader;  // as the Host header writes it
  std::string port;
  std::string path;        // path and query
  bool hostIsAddress = false;
};

std::optional<Target> makeTarget(const boost::urls::url& url, std::string_view secureScheme) {
  if (url.scheme() != secureScheme || !url.has_authority() || url.host().empty()) return std::nullopt;
  Target t;
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      t.host = url.host();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = url.host_address();
      t.hostIsAddress = true;
      break;
    default:
      return std::nullopt;
  }
  t.port = url.has_port() ? std::string(url.port()) : "443";
  t.hostHeader = std::string(url.encoded_host_and_port());
  t.path = std::string(url.encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  return t;
}

// TCP keepalive: a relay that vanishes without a FIN is noticed within about a minute,
// although the WebSocket itself sends no keepalive.
void configureSocket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Peer verification against the trust store, SNI (names only) and the host-name check.
bool prepareTLS(SSLStream& stream, const Target& target) {
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  if (!target.hostIsAddress && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) return false;
  return true;
}

// Shared steps of a connection: the deadline, resolve, connect, TLS.
struct Connector {
  explicit Connector(asio::io_context& io, asio::ssl::context& ssl) : resolver(io), stream(io, ssl), deadline(io) {}
  tcp::resolver resolver;
  SSLStream stream;
  asio::steady_timer deadline;
  bool timedOut = false;
  bool cancelled = false;

  void abort() {
    resolver.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }
  void armDeadline(std::chrono::milliseconds timeout, std::function<void()> onExpire) {
    deadline.expires_after(timeout);
    deadline.async_wait([this, onExpire = std::move(onExpire)](const boost::system::error_code& ec) {
      if (ec) return;
      timedOut = true;
      abort();
      onExpire();
    });
  }
  // The error to report for a step that failed with `fallback`.
  URLSessionError failure(URLSessionError fallback) const {
    if (cancelled) return URLSessionError::cancelled;
    if (timedOut) return URLSessionError::timedOut;
    return fallback;
  }

  asio::awaitable<std::optional<URLSessionError>> open(const Target& target) {
    boost::system::error_code ec;
    auto results =
        co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled || timedOut) co_return failure(URLSessionError::cannotFindHost);
    co_await beast::get_lowest_layer(stream).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled || timedOut) co_return failure(URLSessionError::cannotConnectToHost);
    configureSocket(beast::get_lowest_layer(stream).socket());
    if (!prepareTLS(stream, target)) co_return URLSessionError::secureConnectionFailed;
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled || timedOut) co_return failure(URLSessionError::secureConnectionFailed);
    co_return std::nullopt;
  }
};

}  // namespace

struct URLSession::Impl {
  explicit Impl(std::string label) : queue(std::move(label)), ssl(asio::ssl::context::tls_client) {
    ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // The system trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
    ssl.set_default_verify_paths();
    ssl.set_verify_mode(asio::ssl::verify_peer);
  }
  SerialQueue queue;
  asio::ssl::context ssl;
};

// ---------------------------------------------------------------------------------------------
// HTTP requests

namespace {

class BeastDataTask final : public URLSession::DataTask, public std::enable_shared_from_this<BeastDataTask> {
 public:
  BeastDataTask(std::shared_ptr<URLSession> session, asio::io_context& io, asio::ssl::context& ssl, URLRequest request,
                std::size_t maximumBodyBytes, URLSession::DataCompletion completion)
      : session_(std::move(session)), io_(io), connector_(io, ssl), request_(std::move(request)),
        maximumBodyBytes_(maximumBodyBytes), completion_(std::move(completion)) {}

  void run() {
    auto self = shared_from_this();
    asio::co_spawn(io_, perform(self), [self](std::exception_ptr e) {
      if (e) self->finish(urlError(URLSessionError::badServerResponse));
    });
  }

  void cancel() override {
    asio::post(io_, [self = shared_from_this()] {
      if (self->finished_) return;
      self->connector_.cancelled = true;
      self->connector_.abort();
      self->finish(urlError(URLSessionError::cancelled));
    });
  }

 private:
  static asio::awaitable<void> perform(std::shared_ptr<BeastDataTask> self) {
    auto result = co_await self->exchange();
    self->connector_.deadline.cancel();
    self->finish(std::move(result));
  }

  asio::awaitable<std::variant<HTTPResponse, Error<URLSessionError>>> exchange() {
    auto target = makeTarget(request_.url, "https");
    if (!target) co_return urlError(URLSessionError::unsupportedURL);
    auto weak = weak_from_this();
    connector_.armDeadline(request_.timeout, [weak] {
      if (auto self = weak.lock()) self->finish(urlError(URLSessionError::timedOut));
    });
    if (auto failure = co_await connector_.open(*target)) co_return urlError(*failure);

    auto verb = http::string_to_verb(request_.method);
    if (verb == http::verb::unknown) co_return urlError(URLSessionError::unsupportedURL);
    http::request<http::empty_body> req{verb, target->path, 11};
    req.set(http::field::host, target->hostHeader);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::connection, "close");
    if (request_.ignoresCaches) req.set(http::field::cache_control, "no-cache");
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    // A POST without a body still says so.
    if (verb != http::verb::get && verb != http::verb::head) req.content_length(0);

    boost::system::error_code ec;
    co_await http::async_write(connector_.stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return urlError(connector_.failure(URLSessionError::networkConnectionLost));

    beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(maximumBodyBytes_);
    co_await http::async_read(connector_.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) co_return urlError(connector_.failure(URLSessionError::responseTooLarge));
    if (ec) {
      bool parse = ec.category() == make_error_code(http::error::bad_target).category();  // any HTTP parse error
      co_return urlError(
          connector_.failure(parse ? URLSessionError::badServerResponse : URLSessionError::networkConnectionLost));
    }
    auto message = parser.release();
    HTTPResponse response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(message.body());
    boost::system::error_code ignored;
    beast::get_lowest_layer(connector_.stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(connector_.stream).socket().close(ignored);
    co_return response;
  }

  void finish(std::variant<HTTPResponse, Error<URLSessionError>> result) {
    if (finished_) return;
    finished_ = true;
    connector_.deadline.cancel();
    connector_.abort();
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(result));
  }

  std::shared_ptr<URLSession> session_;
  asio::io_context& io_;
  Connector connector_;
  URLRequest request_;
  std::size_t maximumBodyBytes_;
  URLSession::DataCompletion completion_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// WebSocket connections. All state lives on the session's queue; public calls post there.

class BeastWebSocketTask final : public WebSocketTask, public std::enable_shared_from_this<BeastWebSocketTask> {
 public:
  BeastWebSocketTask(std::shared_ptr<URLSession> session, asio::io_context& io, asio::ssl::context& ssl,
                     URLRequest request)
      : session_(std::move(session)), io_(io), ssl_(ssl), request_(std::move(request)) {}

  void resume() override {
    asio::post(io_, [self = shared_from_this()] {
      if (self->phase_ != Phase::created) return;
      self->phase_ = Phase::opening;
      asio::co_spawn(self->io_, open(self), [self](std::exception_ptr e) {
        if (e) self->fail(urlError(URLSessionError::badServerResponse), true);
      });
    });
  }

  void sendPing(Completion pongHandler) override {
    asio::post(io_, [self = shared_from_this(), h = std::move(pongHandler)]() mutable {
      if (self->failure_) return h(self->failure_);
      self->pongWaiters_.push_back(std::move(h));
      ++self->pingsToSend_;
      self->pump();
    });
  }

  void send(Message message, Completion completion) override {
    asio::post(io_, [self = shared_from_this(), m = std::move(message), c = std::move(completion)]() mutable {
      if (self->failure_) return c(self->failure_);
      if (self->writes_.size() >= maximumQueuedSends) return c(urlError(URLSessionError::sendQueueFull));
      self->writes_.emplace_back(std::move(m), std::move(c));
      self->pump();
    });
  }

  void receive(ReceiveHandler handler) override {
    asio::post(io_, [self = shared_from_this(), h = std::move(handler)]() mutable {
      if (self->failure_) return h(*self->failure_);
      if (self->receiver_) return h(urlError(URLSessionError::badServerResponse));  // one at a time
      self->receiver_ = std::move(h);
      self->pump();
    });
  }

  void cancel(std::uint16_t closeCode, std::string reason) override {
    asio::post(io_, [self = shared_from_this(), closeCode, reason = std::move(reason)]() mutable {
      if (self->failure_) return;
      bool wasOpen = self->phase_ == Phase::open;
      self->fail(urlError(URLSessionError::cancelled), /*closeSocket=*/!wasOpen);
      if (!wasOpen) return;
      // Send the close frame, then drop the socket whether or not the peer answers it.
      self->closeTimer_.emplace(self->io_);
      self->closeTimer_->expires_after(std::chrono::seconds(2));
      self->closeTimer_->async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->closeSocket();
      });
      self->ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(closeCode), reason), [self](const boost::system::error_code&) {
        self->closeTimer_->cancel();
        self->closeSocket();
      });
    });
  }

 private:
  enum class Phase { created, opening, open, closed };
  using Stream = websocket::stream<SSLStream>;

  static asio::awaitable<void> open(std::shared_ptr<BeastWebSocketTask> self) {
    auto target = makeTarget(self->request_.url, "wss");
    if (!target) {
      self->fail(urlError(URLSessionError::unsupportedURL), true);
      co_return;
    }
    self->connector_.emplace(self->io_, self->ssl_);
    Connector& c = *self->connector_;
    std::weak_ptr<BeastWebSocketTask> weak = self;
    c.armDeadline(self->request_.timeout, [weak] {
      if (auto s = weak.lock()) s->fail(urlError(URLSessionError::timedOut), true);
    });
    auto failure = co_await c.open(*target);
    if (self->failure_) co_return;
    if (failure) {
      c.deadline.cancel();
      self->fail(urlError(*failure), true);
      co_return;
    }
    self->ws_.emplace(std::move(c.stream));
    Stream& ws = *self->ws_;
    ws.read_message_max(maximumMessageBytes);
    ws.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);  // the closing handshake, once open
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([headers = self->request_.headers](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) s->pongArrived();
    });
    boost::system::error_code ec;
    websocket::response_type response;
    co_await ws.async_handshake(response, target->hostHeader, target->path,
                                asio::redirect_error(asio::use_awaitable, ec));
    c.deadline.cancel();
    if (self->failure_) co_return;
    if (ec) {
      auto code = ec == websocket::error::upgrade_declined ? URLSessionError::badServerResponse
                                                          : c.failure(URLSessionError::networkConnectionLost);
      self->fail(urlError(code), true);
      co_return;
    }
    self->phase_ = Phase::open;
    self->pump();
  }

  // Starts whatever is waiting and allowed: a ping, the next write, the next read.
  void pump() {
    if (phase_ != Phase::open || failure_) return;
    auto self = shared_from_this();
    if (pingsToSend_ > 0 && !pinging_) {
      --pingsToSend_;
      pinging_ = true;
      ws_->async_ping({}, [self](const boost::system::error_code& ec) {
        self->pinging_ = false;
        if (self->failure_) return;
        if (ec) return self->fail(self->streamError(ec), true);
        self->pump();
      });
    }
    if (!writes_.empty() && !writing_) {
      writing_ = true;
      const Message& m = writes_.front().first;
      ws_->binary(m.kind == Message::Kind::binary);
      ws_->async_write(asio::buffer(m.data), [self](const boost::system::error_code& ec, std::size_t) {
        self->writing_ = false;
        if (self->failure_) return;
        if (ec) return self->fail(self->streamError(ec), true);
        auto completion = std::move(self->writes_.front().second);
        self->writes_.pop_front();
        if (completion) completion(std::nullopt);
        self->pump();
      });
    }
    if (receiver_ && !reading_) {
      reading_ = true;
      ws_->async_read(readBuffer_, [self](const boost::system::error_code& ec, std::size_t) {
        self->reading_ = false;
        if (self->failure_) return;
        if (ec) return self->fail(self->streamError(ec), true);
        Message message;
        message.kind = self->ws_->got_text() ? Message::Kind::text : Message::Kind::binary;
        auto data = self->readBuffer_.cdata();
        auto bytes = static_cast<const std::uint8_t*>(data.data());
        message.data.assign(bytes, bytes + data.size());
        self->readBuffer_.consume(self->readBuffer_.size());
        // The buffer may have grown to the largest message; do not keep that memory.
        if (self->readBuffer_.capacity() > 64 * 1024) self->readBuffer_.shrink_to_fit();
        auto handler = std::move(self->receiver_);
        self->receiver_ = nullptr;
        handler(std::move(message));
        self->pump();
      });
    }
  }

  void pongArrived() {
    if (failure_ || pongWaiters_.empty()) return;
    auto handler = std::move(pongWaiters_.front());
    pongWaiters_.pop_front();
    if (handler) handler(std::nullopt);
  }

  Error<URLSessionError> streamError(const boost::system::error_code& ec) const {
    if (ec == websocket::error::message_too_big || ec == http::error::body_limit)
      return urlError(URLSessionError::responseTooLarge);
    return urlError(URLSessionError::networkConnectionLost);
  }

  // Fails every pending operation once; later calls fail at once with the same error.
  void fail(Error<URLSessionError> error, bool closeSocketNow) {
    if (failure_) return;
    failure_ = error;
    phase_ = Phase::closed;
    if (connector_) {
      connector_->deadline.cancel();
      if (!ws_) {
        connector_->cancelled = error.value() == URLSessionError::cancelled;
        connector_->abort();
      }
    }
    if (closeSocketNow) closeSocket();
    auto pongs = std::move(pongWaiters_);
    auto writes = std::move(writes_);
    auto receiver = std::move(receiver_);
    pongWaiters_.clear();
    writes_.clear();
    receiver_ = nullptr;
    pingsToSend_ = 0;
    for (auto& h : pongs)
      if (h) h(failure_);
    for (auto& w : writes)
      if (w.second) w.second(failure_);
    if (receiver) receiver(*failure_);
  }

  void closeSocket() {
    boost::system::error_code ec;
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ec);
    } else if (connector_) {
      connector_->abort();
    }
  }

  std::shared_ptr<URLSession> session_;
  asio::io_context& io_;
  asio::ssl::context& ssl_;
  URLRequest request_;
  Phase phase_ = Phase::created;
  std::optional<Connector> connector_;
  std::optional<Stream> ws_;
  std::optional<asio::steady_timer> closeTimer_;
  std::optional<Error<URLSessionError>> failure_;
  std::deque<Completion> pongWaiters_;
  int pingsToSend_ = 0;
  bool pinging_ = false;
  std::deque<std::pair<Message, Completion>> writes_;
  bool writing_ = false;
  ReceiveHandler receiver_;
  bool reading_ = false;
  beast::flat_buffer readBuffer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

URLSession::URLSession(std::string label) : impl_(std::make_unique<Impl>(std::move(label))) {}
URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::make(std::string label) {
  return std::shared_ptr<URLSession>(new URLSession(std::move(label)));
}

std::shared_ptr<URLSession> URLSession::shared() {
  static std::shared_ptr<URLSession> session = make();
  return session;
}

SerialQueue& URLSession::queue() { return impl_->queue; }

std::shared_ptr<URLSession::DataTask> URLSession::dataTask(URLRequest request, std::size_t maximumBodyBytes,
                                                           DataCompletion completion) {
  auto task = std::make_shared<BeastDataTask>(shared_from_this(), impl_->queue.context(), impl_->ssl,
                                              std::move(request), maximumBodyBytes, std::move(completion));
  task->run();
  return task;
}

HTTPResponse URLSession::data(URLRequest request, std::size_t maximumBodyBytes) {
  if (impl_->queue.isCurrent()) throw std::logic_error("URLSession::data called on the session's own queue");
  std::promise<std::variant<HTTPResponse, Error<URLSessionError>>> promise;
  auto future = promise.get_future();
  dataTask(std::move(request), maximumBodyBytes,
           [&promise](std::variant<HTTPResponse, Error<URLSessionError>> result) { promise.set_value(std::move(result)); });
  auto result = future.get();
  if (auto* error = std::get_if<Error<URLSessionError>>(&result)) throw *error;
  return std::get<HTTPResponse>(std::move(result));
}

std::shared_ptr<WebSocketTask> URLSession::webSocketTask(URLRequest request) {
  return std::make_shared<BeastWebSocketTask>(shared_from_this(), impl_->queue.context(), impl_->ssl,
                                              std::move(request));
}

}  // namespace tessary
