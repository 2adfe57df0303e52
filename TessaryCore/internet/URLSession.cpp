/*
 * Runs HTTPS requests and secure WebSocket connections on a thread that belongs to the session and
 * drives its io_context. Public calls on a task post work to that thread, so the tasks keep their
 * state without locks; the mutex in the shared core covers only the invalidation flag and the list
 * of enrolled tasks. A request or connection passes through address parsing, a deadline, name
 * lookup, connect and TLS before any data flows. Invalidation first refuses new work, then aborts
 * the enrolled tasks and finally waits for the thread to run dry.
 */
#include "TessaryCore/internet/URLSession.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

#include "TessaryCore/foundation/ThreadReaper.hpp"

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
  // The scheme has to equal the secure one named by the caller, so a plain http or ws address ends
  // here and no unencrypted connection is opened.
  if (url.scheme() != secureScheme || !url.has_authority() || url.host().empty()) return std::nullopt;
  Target t;
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      t.host = url.host();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      // This form of an IPv6 address has no square brackets, which is what the resolver needs; the
      // Host header below keeps them.
      t.host = url.host_address();
      t.hostIsAddress = true;
      break;
    default:
      return std::nullopt;
  }
  // The default of 443 is used for connecting only. The Host header shows a port just when the
  // address itself has one.
  t.port = url.has_port() ? std::string(url.port()) : "443";
  t.hostHeader = std::string(url.encoded_host_and_port());
  t.path = std::string(url.encoded_target());
  // An address that goes straight from the host to a query gives a target such as "?x=1", which
  // becomes "/?x=1", since an HTTP request target has to start with a slash.
  if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  return t;
}

// TCP keepalive: a relay that vanishes without a FIN is noticed within about a minute,
// although the WebSocket itself sends no keepalive.
void configureSocket(tcp::socket& socket) {
  // Errors are ignored because these options only tune the connection, which also works without
  // them.
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // Probing starts after 30 s of silence and gives up after three unanswered probes 10 s apart: 30
  // + 3 * 10 = 60 s.
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Peer verification against the trust store, SNI (names only) and the host-name check.
bool prepareTLS(SSLStream& stream, const Target& target) {
  stream.set_verify_mode(asio::ssl::verify_peer);
  // Checking the chain alone would accept a valid certificate issued for some other host. This
  // callback also compares the certificate with the target, so it has to be set before the
  // handshake.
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

  // Ends whichever step is pending: the name lookup through the resolver, the later ones by
  // closing the socket under them. The suspended coroutine then resumes with an error.
  void abort() {
    resolver.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }
  void armDeadline(std::chrono::milliseconds timeout, std::function<void()> onExpire) {
    deadline.expires_after(timeout);
    deadline.async_wait([this, onExpire = std::move(onExpire)](const boost::system::error_code& ec) {
      // A cancelled wait arrives here with an error. That also happens when the timer is destroyed
      // along with its connector, so nothing of the connector may be touched before this check.
      if (ec) return;
      // The interrupted step sees only a cancelled operation; this flag lets failure() report a
      // timeout for it.
      timedOut = true;
      abort();
      onExpire();
    });
  }
  // The error to report for a step that failed with `fallback`.
  URLSessionError failure(URLSessionError fallback) const {
    // Cancellation wins over a timeout, and both win over the step's own error, which is then just
    // a consequence of the closed socket.
    if (cancelled) return URLSessionError::cancelled;
    if (timedOut) return URLSessionError::timedOut;
    return fallback;
  }

  asio::awaitable<std::optional<URLSessionError>> open(const Target& target) {
    boost::system::error_code ec;
    auto results =
        co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    // The flags are tested along with the error because an abort can come after a step has
    // succeeded but before this coroutine resumes.
    if (ec || cancelled || timedOut) co_return failure(URLSessionError::cannotFindHost);
    co_await beast::get_lowest_layer(stream).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled || timedOut) co_return failure(URLSessionError::cannotConnectToHost);
    // The options can be set only now: connecting opens a new socket for each address it tries, so
    // earlier settings would be lost.
    configureSocket(beast::get_lowest_layer(stream).socket());
    if (!prepareTLS(stream, target)) co_return URLSessionError::secureConnectionFailed;
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled || timedOut) co_return failure(URLSessionError::secureConnectionFailed);
    co_return std::nullopt;
  }
};

// What a session's tasks share with it. Their sockets and timers live in `io`, so each task
// keeps the core; the session owns the thread that runs `io`.
struct SessionTask {
  virtual ~SessionTask() = default;
  // On the session's thread: ends the task as a cancel would.
  virtual void abortForInvalidation() = 0;
};

struct SessionCore {
  SessionCore() : ssl(asio::ssl::context::tls_client) {
    ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // The system trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
    ssl.set_default_verify_paths();
    ssl.set_verify_mode(asio::ssl::verify_peer);
  }

  // Queues `work` (moved from only when taken) unless the session is invalidated.
  bool submit(std::function<void()>& work) {
    // The flag is read and the work posted under one lock, so shutDown() cannot come between them.
    // Work is either refused or already queued when the flag is set.
    std::lock_guard guard(mutex);
    if (invalidated) return false;
    asio::post(io, std::move(work));
    return true;
  }
  // The same, and the task is cancelled with the session from now on.
  bool submit(const std::shared_ptr<SessionTask>& task, std::function<void()>& work) {
    std::lock_guard guard(mutex);
    // Enrolling and posting share the lock, so a task whose work was accepted is also in the list
    // that shutDown() takes over.
    if (!enrollLocked(task)) return false;
    asio::post(io, std::move(work));
    return true;
  }
  bool enroll(const std::shared_ptr<SessionTask>& task) {
    std::lock_guard guard(mutex);
    return enrollLocked(task);
  }
  // Until the thread has stored its id, the default value matches no running thread, so the answer
  // is false.
  bool isCurrent() const { return threadID.load() == std::this_thread::get_id(); }

  bool enrollLocked(const std::shared_ptr<SessionTask>& task) {
    if (invalidated) return false;
    // Finished tasks leave expired references behind. They are swept only when the list reaches a
    // threshold, which is then set to twice the survivors and at least 64, so adding a task stays
    // cheap on average. With 100 live tasks left, the next sweep comes at 200 entries.
    if (tasks.size() >= pruneAt) {
      std::erase_if(tasks, [](const auto& weak) { return weak.expired(); });
      pruneAt = std::max<std::size_t>(64, tasks.size() * 2);
    }
    tasks.push_back(task);
    return true;
  }

  asio::ssl::context ssl;
  asio::io_context io{1};
  std::atomic<std::thread::id> threadID{};
  std::mutex mutex;
  bool invalidated = false;                        // under mutex
  std::vector<std::weak_ptr<SessionTask>> tasks;   // under mutex
  std::size_t pruneAt = 64;                        // under mutex
};

}  // namespace

struct URLSession::Impl {
  // The work guard keeps run() from returning while the session has nothing to do; shutDown()
  // releases it.
  explicit Impl(std::string label) : core(std::make_shared<SessionCore>()), work(asio::make_work_guard(core->io)) {
    std::promise<void> endedPromise;
    ended = endedPromise.get_future();
    // The thread captures shared state and not this object, because it may outlive it when the
    // session is shut down from one of its own handlers. The name is cut to 15 characters, the
    // longest that Linux accepts for a thread.
    thread = std::thread([core = core, name = label.substr(0, 15), finished = finished,
                          endedPromise = std::move(endedPromise)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      core->threadID.store(std::this_thread::get_id());
      core->io.run();
      // What the last handlers held goes before the thread counts as finished.
      core.reset();
      finished->store(true);
      endedPromise.set_value();
    });
  }

  // The order matters. Setting the flag first means no task can enrol any more, the aborts are
  // posted next, and the work guard goes last, so run() cannot return for lack of work before the
  // aborts are queued.
  void shutDown() {
    std::vector<std::weak_ptr<SessionTask>> tasks;
    {
      std::lock_guard guard(core->mutex);
      core->invalidated = true;
      // The list is taken out so that the aborts run without the lock: they call completions, and
      // those may submit new work, which locks the same mutex.
      tasks.swap(core->tasks);
    }
    asio::post(core->io, [tasks = std::move(tasks)] {
      for (const auto& weak : tasks)
        if (auto task = weak.lock()) task->abortForInvalidation();
    });
    work.reset();
    // Waiting or joining here would make the thread wait for itself.
    if (core->isCurrent()) {
      // Inside one of the session's own handlers: the thread ends once they are done.
      ThreadReaper::adopt(std::move(thread), finished);
      return;
    }
    // When the wait runs out, stop() makes run() return with handlers still unrun. The join then
    // waits only for a handler that is already executing.
    if (ended.wait_for(maximumShutdownWait) != std::future_status::ready) core->io.stop();
    thread.join();
  }

  std::shared_ptr<SessionCore> core;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::future<void> ended;
  std::thread thread;
  std::once_flag invalidation;
};

// ---------------------------------------------------------------------------------------------
// HTTP requests

namespace {

// One HTTPS request on a connection of its own. The exchange, a cancel and the deadline all end in
// finish(), where the first to arrive decides the result and later ones do nothing.
class BeastDataTask final : public URLSession::DataTask,
                            public SessionTask,
                            public std::enable_shared_from_this<BeastDataTask> {
 public:
  BeastDataTask(std::shared_ptr<SessionCore> core, URLRequest request, std::size_t maximumBodyBytes,
                URLSession::DataCompletion completion)
      : core_(std::move(core)), io_(core_->io), connector_(io_, core_->ssl), request_(std::move(request)),
        maximumBodyBytes_(maximumBodyBytes), completion_(std::move(completion)) {}

  // Starts the request on the session's thread, or fails it at once when the session is gone.
  void start() {
    // The queued work, and later the coroutine, hold this reference, so a caller may drop the
    // returned task without ending the request.
    auto self = shared_from_this();
    std::function<void()> work = [self] { self->run(); };
    // For an invalidated session the completion runs right here, on the caller's thread and before
    // start() returns.
    if (!core_->submit(self, work)) finish(urlError(URLSessionError::cancelled));
  }

  void cancel() override {
    std::function<void()> work = [self = shared_from_this()] { self->abortForInvalidation(); };
    core_->submit(work);  // an invalidated session has cancelled the task already
  }

  void abortForInvalidation() override {
    if (finished_) return;
    connector_.cancelled = true;
    connector_.abort();
    finish(urlError(URLSessionError::cancelled));
  }

 private:
  void run() {
    if (finished_) return;
    auto self = shared_from_this();
    // An exception leaving the coroutine, for example a failed allocation, is turned into an error
    // so that the completion still gets called.
    asio::co_spawn(io_, perform(self), [self](std::exception_ptr e) {
      if (e) self->finish(urlError(URLSessionError::badServerResponse));
    });
  }

  // The task is passed as a parameter so that the coroutine's own frame keeps it alive across
  // every suspension.
  static asio::awaitable<void> perform(std::shared_ptr<BeastDataTask> self) {
    auto result = co_await self->exchange();
    self->connector_.deadline.cancel();
    self->finish(std::move(result));
  }

  asio::awaitable<std::variant<HTTPResponse, Error<URLSessionError>>> exchange() {
    auto target = makeTarget(request_.url, "https");
    if (!target) co_return urlError(URLSessionError::unsupportedURL);
    auto weak = weak_from_this();
    // One deadline covers everything from the name lookup to the last byte of the response and is
    // not renewed between steps. The task is held weakly so that its own timer does not keep it
    // alive.
    connector_.armDeadline(request_.timeout, [weak] {
      if (auto self = weak.lock()) self->finish(urlError(URLSessionError::timedOut));
    });
    if (auto failure = co_await connector_.open(*target)) co_return urlError(*failure);

    auto verb = http::string_to_verb(request_.method);
    if (verb == http::verb::unknown) co_return urlError(URLSessionError::unsupportedURL);
    http::request<http::empty_body> req{verb, target->path, 11};
    req.set(http::field::host, target->hostHeader);
    req.set(http::field::user_agent, kUserAgent);
    // Each request opens a new connection, so the server is told not to hold it open afterwards.
    req.set(http::field::connection, "close");
    if (request_.ignoresCaches) req.set(http::field::cache_control, "no-cache");
    // These come after the defaults, so a caller's header replaces a default of the same name.
    // When the caller repeats a name, the last value is the one sent.
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    // A POST without a body still says so.
    if (verb != http::verb::get && verb != http::verb::head) req.content_length(0);

    boost::system::error_code ec;
    co_await http::async_write(connector_.stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return urlError(connector_.failure(URLSessionError::networkConnectionLost));

    beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    // The limit is enforced while the body is being read, so an oversized response stops early
    // instead of being stored in full first.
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
    // The flag is set and the completion moved out before it is called. The abort makes a
    // suspended exchange end in this method once more, and that second arrival must find nothing
    // left to do. Whatever the completion captured is released when the call is over.
    finished_ = true;
    connector_.deadline.cancel();
    connector_.abort();
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(result));
  }

  std::shared_ptr<SessionCore> core_;  // first: the sockets below go before it
  asio::io_context& io_;
  Connector connector_;
  URLRequest request_;
  std::size_t maximumBodyBytes_;
  URLSession::DataCompletion completion_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// WebSocket connections. All state lives on the session's thread; public calls post there.

class BeastWebSocketTask final : public WebSocketTask,
                                 public SessionTask,
                                 public std::enable_shared_from_this<BeastWebSocketTask> {
 public:
  BeastWebSocketTask(std::shared_ptr<SessionCore> core, URLRequest request)
      : core_(std::move(core)), io_(core_->io), ssl_(core_->ssl), request_(std::move(request)) {}

  // Counted with the session from the start, so invalidation also ends one never resumed.
  void enroll() { core_->enroll(shared_from_this()); }

  void resume() override {
    std::function<void()> work = [self = shared_from_this()] {
      // Only the first resume opens the connection; a repeated one, or one that follows a cancel,
      // finds another phase and returns.
      if (self->phase_ != Phase::created) return;
      self->phase_ = Phase::opening;
      asio::co_spawn(self->io_, open(self), [self](std::exception_ptr e) {
        if (e) self->fail(urlError(URLSessionError::badServerResponse), true);
      });
    };
    core_->submit(work);  // invalidated: later operations report cancelled
  }

  void sendPing(Completion pongHandler) override {
    // The handler is copied and not moved, because a refused submit still has to call the
    // original. A ping requested before the connection is open waits in the counter until pump()
    // runs on opening.
    std::function<void()> work = [self = shared_from_this(), h = pongHandler]() mutable {
      if (self->failure_) return h(self->failure_);
      self->pongWaiters_.push_back(std::move(h));
      ++self->pingsToSend_;
      self->pump();
    };
    if (!core_->submit(work)) pongHandler(urlError(URLSessionError::cancelled));
  }

  void send(Message message, Completion completion) override {
    std::function<void()> work = [self = shared_from_this(), m = std::move(message), c = completion]() mutable {
      if (self->failure_) return c(self->failure_);
      // The write in progress is still at the front of the queue, so it counts towards this limit.
      if (self->writes_.size() >= maximumQueuedSends) return c(urlError(URLSessionError::sendQueueFull));
      self->writes_.emplace_back(std::move(m), std::move(c));
      self->pump();
    };
    if (!core_->submit(work) && completion) completion(urlError(URLSessionError::cancelled));
  }

  void receive(ReceiveHandler handler) override {
    std::function<void()> work = [self = shared_from_this(), h = handler]() mutable {
      if (self->failure_) return h(*self->failure_);
      if (self->receiver_) return h(urlError(URLSessionError::badServerResponse));  // one at a time
      self->receiver_ = std::move(h);
      self->pump();
    };
    if (!core_->submit(work) && handler) handler(urlError(URLSessionError::cancelled));
  }

  void cancel(std::uint16_t closeCode, std::string reason) override {
    std::function<void()> work = [self = shared_from_this(), closeCode, reason = std::move(reason)] {
      self->close(closeCode, reason);
    };
    core_->submit(work);  // an invalidated session has closed the connection already
  }

  void abortForInvalidation() override { close(static_cast<std::uint16_t>(websocket::close_code::going_away), ""); }

 private:
  void close(std::uint16_t closeCode, const std::string& reason) {
    if (failure_) return;
    // This has to be read before fail(), which sets the phase to closed.
    bool wasOpen = phase_ == Phase::open;
    // Waiting operations report cancelled now and not after the closing handshake. The socket is
    // closed at once only when there is no open WebSocket that could still carry a close frame.
    fail(urlError(URLSessionError::cancelled), /*closeSocket=*/!wasOpen);
    if (!wasOpen) return;
    // Send the close frame, then drop the socket whether or not the peer answers it.
    auto self = shared_from_this();
    closeTimer_.emplace(io_);
    closeTimer_->expires_after(closeHandshakeTimeout);
    closeTimer_->async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->closeSocket();
    });
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(closeCode), reason),
                     [self](const boost::system::error_code&) {
                       self->closeTimer_->cancel();
                       self->closeSocket();
                     });
  }

  static constexpr std::chrono::seconds closeHandshakeTimeout{2};

  // The phase only moves forward. A failure can lead to closed from any of the others, and a
  // closed task cannot be opened again.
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
    // A failure recorded during the wait has already reached the handlers, so the coroutine just
    // leaves; going on would build a WebSocket on a closed connection.
    if (self->failure_) co_return;
    if (failure) {
      c.deadline.cancel();
      self->fail(urlError(*failure), true);
      co_return;
    }
    // The WebSocket takes over the connected TLS stream, so from here on the socket is reached
    // through ws_.
    self->ws_.emplace(std::move(c.stream));
    Stream& ws = *self->ws_;
    // A longer incoming message ends the connection, and streamError() reports it as
    // responseTooLarge.
    ws.read_message_max(maximumMessageBytes);
    ws.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);  // the closing handshake, once open
    // A quiet connection is normal here, so silence alone does not end it; noticing a dead peer is
    // left to the TCP keepalive set in configureSocket().
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // The decorator runs while the handshake builds the upgrade request, so it has to be in place
    // before that. It is the only way the caller's headers get into that request.
    ws.set_option(websocket::stream_base::decorator([headers = self->request_.headers](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // Beast handles control frames as part of a read. A pong is therefore noticed only while
    // receive() has a read running, and a ping sent without one gets no answer until a receive
    // follows.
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
      // A declined upgrade means that the server answered in HTTP but refused the WebSocket, so it
      // is told apart from a lost connection.
      auto code = ec == websocket::error::upgrade_declined ? URLSessionError::badServerResponse
                                                          : c.failure(URLSessionError::networkConnectionLost);
      self->fail(urlError(code), true);
      co_return;
    }
    self->phase_ = Phase::open;
    // Starts the sends, pings and the receive that were requested while the connection was still
    // opening.
    self->pump();
  }

  // Starts whatever is waiting and allowed: a ping, the next write, the next read.
  void pump() {
    // Beast allows one ping, one write and one read at a time, and these may overlap. A flag for
    // each keeps to that rule, and every successful completion calls this method again to start
    // the next item.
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
      // Text or binary is a setting of the stream and not of the message, so it is set anew before
      // each write, at a moment when no other write is running.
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
    // Without a waiting receiver nothing is read, so unread messages stay in the connection and do
    // not pile up here.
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
        // A read appends to the buffer, so without this the next message would begin with the
        // bytes of this one.
        self->readBuffer_.consume(self->readBuffer_.size());
        // The buffer may have grown to the largest message; do not keep that memory.
        if (self->readBuffer_.capacity() > 64 * 1024) self->readBuffer_.shrink_to_fit();
        auto handler = std::move(self->receiver_);
        // A moved-from std::function is not guaranteed to be empty, and pump() decides by this
        // member whether to read again.
        self->receiver_ = nullptr;
        handler(std::move(message));
        self->pump();
      });
    }
  }

  void pongArrived() {
    // Pongs are matched by order and not by content: each one answers the oldest waiting handler,
    // and one that nobody waits for is ignored.
    if (failure_ || pongWaiters_.empty()) return;
    auto handler = std::move(pongWaiters_.front());
    pongWaiters_.pop_front();
    if (handler) handler(std::nullopt);
  }

  Error<URLSessionError> streamError(const boost::system::error_code& ec) const {
    if (ec == websocket::error::message_too_big || ec == http::error::body_limit)
      return urlError(URLSessionError::responseTooLarge);
    // A regular close by the peer ends up here too, so callers see it as a lost connection.
    return urlError(URLSessionError::networkConnectionLost);
  }

  // Fails every pending operation once; later calls fail at once with the same error.
  void fail(Error<URLSessionError> error, bool closeSocketNow) {
    if (failure_) return;
    // Recorded before any handler is called. Completions of operations still in flight see it and
    // return, so they neither report a second time nor start new work.
    failure_ = error;
    phase_ = Phase::closed;
    if (connector_) {
      connector_->deadline.cancel();
      // Once ws_ exists it owns the stream, and closing is left to closeSocket() or to the closing
      // handshake.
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

  std::shared_ptr<SessionCore> core_;  // first: the sockets below go before it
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

URLSession::~URLSession() { invalidateAndCancel(); }

void URLSession::invalidateAndCancel() {
  // The thread can be joined only once. The flag lets an explicit call and the destructor both
  // come here, and a second concurrent caller waits until the first has finished.
  std::call_once(impl_->invalidation, [this] { impl_->shutDown(); });
}

std::shared_ptr<URLSession> URLSession::make(std::string label) {
  return std::shared_ptr<URLSession>(new URLSession(std::move(label)));
}

std::shared_ptr<URLSession> URLSession::shared() {
  // Invalidated at exit whoever else still holds it, and before OpenSSL's own clean-up,
  // which was registered when the session made its TLS context.
  struct Holder {
    std::shared_ptr<URLSession> session = make();
    ~Holder() { session->invalidateAndCancel(); }
  };
  // Created on first use; the language guarantees a single initialisation even when several
  // threads arrive together.
  static Holder holder;
  return holder.session;
}

std::shared_ptr<URLSession::DataTask> URLSession::dataTask(URLRequest request, std::size_t maximumBodyBytes,
                                                           DataCompletion completion) {
  auto task = std::make_shared<BeastDataTask>(impl_->core, std::move(request), maximumBodyBytes, std::move(completion));
  // Starting is separate from construction because shared_from_this() works only once a shared_ptr
  // owns the task.
  task->start();
  return task;
}

HTTPResponse URLSession::data(URLRequest request, std::size_t maximumBodyBytes) {
  // The result is delivered on that thread, so blocking it in future.get() would wait forever.
  if (impl_->core->isCurrent()) throw std::logic_error("URLSession::data called on the session's own thread");
  std::promise<std::variant<HTTPResponse, Error<URLSessionError>>> promise;
  auto future = promise.get_future();
  dataTask(std::move(request), maximumBodyBytes,
           [&promise](std::variant<HTTPResponse, Error<URLSessionError>> result) { promise.set_value(std::move(result)); });
  auto result = future.get();
  if (auto* error = std::get_if<Error<URLSessionError>>(&result)) throw *error;
  return std::get<HTTPResponse>(std::move(result));
}

std::shared_ptr<WebSocketTask> URLSession::webSocketTask(URLRequest request) {
  auto task = std::make_shared<BeastWebSocketTask>(impl_->core, std::move(request));
  // The task is returned unopened: nothing goes out before resume(), though sends, pings and one
  // receive may already be queued.
  task->enroll();
  return task;
}

}  // namespace tessary
