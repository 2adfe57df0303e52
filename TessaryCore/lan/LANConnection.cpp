#include "TessaryCore/lan/LANConnection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "TessaryCore/protocol/FrameCodec.hpp"

namespace tessary {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The threads every connection's strand runs on. Made on first use and never freed
// (sockets may outlive any static); stopped and joined at exit so no handler runs
// while the process tears its libraries down.
class ConnectionThreads {
 public:
  static constexpr int count = 4;
  static ConnectionThreads& shared() {
    static auto* threads = new ConnectionThreads();
    static struct Joiner {
      ~Joiner() { threads->shutdown(); }
    } joiner;
    return *threads;
  }
  asio::io_context& context() { return context_; }

 private:
  // The work guard keeps run() from returning while no connection has anything pending.
  ConnectionThreads() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "tessary.lan-con");
        context_.run();
      });
  }
  void shutdown() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
      // If exit was called from one of these threads, joining it would mean waiting for itself, so
      // it is detached.
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else if (thread.joinable())
        thread.join();
    }
  }
  asio::io_context context_{count};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Frames gathered into one write.
constexpr std::size_t kMaximumGatheredFrames = 64;
constexpr std::size_t kMaximumGatheredBytes = 1'048'576;

}  // namespace

LANConnection::LANConnection()
    : strand_(asio::make_strand(ConnectionThreads::shared().context())), deadline_(strand_), drainTimer_(strand_) {}

LANConnection::~LANConnection() = default;

std::shared_ptr<LANConnection> LANConnection::accepted(tcp::socket socket) {
  std::shared_ptr<LANConnection> connection(new LANConnection());
  // Move the accepted descriptor onto this connection's own strand.
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto protocol = ec ? tcp::v6() : local.protocol();
  auto fd = socket.release(ec);
  if (ec) {
    // Nothing to wrap: the connection starts closed and reports itself failed.
    connection->socket_.emplace(connection->strand_);
    connection->failure_ = ec;
    return connection;
  }
  connection->socket_.emplace(connection->strand_, protocol, fd);
  connection->socket_->set_option(tcp::no_delay(true), ec);
  // Known from the start, so the owner can tell peers apart before the connection runs.
  connection->noteRemoteEndpoint();
  return connection;
}

std::shared_ptr<LANConnection> LANConnection::connecting(LANEndpoint endpoint) {
  std::shared_ptr<LANConnection> connection(new LANConnection());
  connection->connectTo_ = std::move(endpoint);
  connection->socket_.emplace(connection->strand_);
  return connection;
}

void LANConnection::report(LANConnectionState state) {
  if (auto callback = onStateChange) callback(state);
}

void LANConnection::start() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    // A second start, or a start after cancellation, does nothing.
    if (self->started_ || self->cancelled_) return;
    self->started_ = true;
    self->report({LANConnectionState::Kind::setup, {}});
    self->report({LANConnectionState::Kind::preparing, {}});
    // Set by accepted() when it got no descriptor; reported here because no callback could be
    // installed at that time.
    if (self->failure_) {
      self->fail(self->failure_);
      return;
    }
    if (!self->connectTo_) {
      self->becomeReady();
      return;
    }
    self->resolver_ = std::make_shared<tcp::resolver>(self->strand_);
    self->resolver_->async_resolve(
        self->connectTo_->host, std::to_string(self->connectTo_->port), tcp::resolver::numeric_service,
        [self](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
          self->resolver_.reset();
          // Checked even on success, since this handler may already have been queued when the
          // connection was cancelled.
          if (self->cancelled_) return;
          if (ec) return self->fail(ec);
          // Tries the resolved addresses in turn until one connects.
          asio::async_connect(*self->socket_, results,
                              [self](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                if (self->cancelled_) return;
                                if (ec2) return self->fail(ec2);
                                boost::system::error_code ignored;
                                self->socket_->set_option(tcp::no_delay(true), ignored);
                                self->becomeReady();
                              });
        });
  });
}

void LANConnection::becomeReady() {
  noteRemoteEndpoint();
  bool write = false;
  {
    std::lock_guard guard(sendLock_);
    ready_ = true;
    // Frames sent before ready were only queued, so their write starts here. Claiming writing_
    // under the lock stops a send() made from the ready callback from starting a second write.
    if (!writing_ && !sends_.empty()) write = writing_ = true;
  }
  report({LANConnectionState::Kind::ready, {}});
  armReceive();
  if (write) writeNext();
}

void LANConnection::close(const boost::system::error_code& error) {
  std::deque<PendingSend> dropped;
  {
    std::lock_guard guard(sendLock_);
    closed_ = true;
    closeError_ = error;
    dropped.swap(sends_);
    for (auto& send : dropped) {
      pendingBytes_ -= send.frame.size();
      if (send.kind == SendKind::message) pendingMessageBytes_ -= send.frame.size();
    }
  }
  boost::system::error_code ignored;
  deadline_.cancel();
  drainTimer_.cancel();
  if (resolver_) resolver_->cancel();
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  // The frames being written keep their buffers until their own handler reports the abort.
  for (auto& send : dropped)
    if (send.completion) send.completion(error);
  // A frame cut short by the end of the stream is dropped with its memory.
  Bytes().swap(receiveBuffer_);
}

// Leaves cancelled_ unset, so a later cancel() still reports cancelled after failed.
void LANConnection::fail(const boost::system::error_code& error) {
  // A connection that never got up: sends waiting for it, and later ones, get the error.
  failure_ = error;
  close(error);
  report({LANConnectionState::Kind::failed, error});
}

std::size_t LANConnection::nextReceiveLength() const {
  std::size_t missing = 4;
  if (receiveBuffer_.size() >= 4) {
    const std::uint8_t* p = receiveBuffer_.data();
    std::uint32_t n = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    missing = std::size_t(n) + 4 - receiveBuffer_.size();
  }
  return std::clamp(missing, minimumReceive_.load(), maximumReceiveLength);
}

void LANConnection::armReceive() {
  // Keeps at most one read outstanding, as a second would write into the same chunk_.
  if (cancelled_ || receiving_ || receivePaused_) return;
  std::size_t length = nextReceiveLength();
  // A large chunk left from a large frame goes once reads are small again.
  if (chunk_.capacity() > 4 * length) Bytes().swap(chunk_);
  if (chunk_.size() < length) chunk_.resize(length);
  receiving_ = true;
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(chunk_.data(), length),
                           [self](const boost::system::error_code& ec, std::size_t received) {
                             self->receiving_ = false;
                             self->handleReceive(ec, received);
                           });
}

void LANConnection::handleReceive(const boost::system::error_code& ec, std::size_t length) {
  // No read is outstanding from here on until armReceive, so the chunk may go.
  auto end = [this] {
    finishCancel();
    Bytes().swap(chunk_);
  };
  if (cancelled_) return end();
  // Bytes are handled before the error is looked at, so data that arrives with it is not lost.
  if (length > 0) {
    std::vector<Bytes> frames;
    receiveBuffer_.insert(receiveBuffer_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(length));
    try {
      frames = FrameCodec::decodeFrames(receiveBuffer_, maximumFrameLength_.load());
    } catch (const Error<FrameCodecError>&) {
      // No resynchronising a stream without markers: end it.
      return end();
    }
    // Gives back the memory of an unusually large frame once nothing is left over from it.
    if (receiveBuffer_.empty() && receiveBuffer_.capacity() > maximumReceiveLength) Bytes().swap(receiveBuffer_);
    for (auto& frame : frames) {
      if (auto callback = onFrame) callback(std::move(frame));
      if (cancelled_) return end();
    }
  }
  // End of stream or a receive error: the frames already complete went out above.
  if (ec) return end();
  armReceive();
}

// Can be called from any thread. Refused and thinned frames complete on the caller's thread before
// this returns; queued ones complete later on the strand, when written or when the connection
// closes.
void LANConnection::send(Bytes payload, SendCompletion completion, SendKind kind) {
  Bytes frame;
  try {
    frame = FrameCodec::encode(payload);
  } catch (const Error<FrameCodecError>&) {
    if (completion) completion(boost::system::error_code(EMSGSIZE, boost::system::system_category()));
    return;
  }
  std::vector<PendingSend> thinned;
  boost::system::error_code refused;
  bool write = false;
  bool overflow = false;
  {
    std::lock_guard guard(sendLock_);
    if (closed_) {
      refused = closeError_;
    } else {
      // pendingBytes_ covers messages and frames being written too. With a videoBacklog of 1000
      // and 900 pending, a 200-byte delta frame makes 1100 and is refused, as are later delta
      // frames, even small ones, until a key frame.
      bool overCap = pendingBytes_ + frame.size() > limits_.videoBacklog;
      if (kind == SendKind::video && (videoAwaitsKeyFrame_ || overCap)) {
        // A delta frame is useless once one before it is gone: wait for the next key frame.
        videoAwaitsKeyFrame_ = true;
        refused = asio::error::no_buffer_space;
      } else {
        if (kind == SendKind::videoKeyFrame) {
          videoAwaitsKeyFrame_ = false;
          // Only the newest key frame onward is worth sending.
          if (overCap) {
            // Drops queued video, older key frames included, but keeps messages in order. Frames
            // already in inFlight_ are out of reach, and the new key frame is queued even if the
            // total stays over the cap.
            for (auto it = sends_.begin(); it != sends_.end();) {
              if (it->kind == SendKind::message) {
                ++it;
                continue;
              }
              pendingBytes_ -= it->frame.size();
              thinned.push_back(std::move(*it));
              it = sends_.erase(it);
            }
          }
        }
        pendingBytes_ += frame.size();
        if (kind == SendKind::message) pendingMessageBytes_ += frame.size();
        // Exactly at the limit is still allowed. A message that goes over is queued all the same,
        // and its completion gets the abort error when the cancellation closes the connection.
        overflow = pendingMessageBytes_ > limits_.messageBacklog;
        sends_.push_back({std::move(frame), std::move(completion), kind});
        // Whoever sets writing_ under the lock owns the write loop, so concurrent senders cannot
        // start two.
        if (!writing_ && ready_ && !overflow) write = writing_ = true;
      }
    }
  }
  // Completions run after the lock is released so that they may call send() themselves.
  for (auto& send : thinned)
    if (send.completion) send.completion(asio::error::no_buffer_space);
  if (refused && completion) completion(refused);
  if (overflow) {
    // The peer does not read its replies: it is not worth any more memory.
    cancel();
    return;
  }
  if (write) asio::post(strand_, [self = shared_from_this()] { self->writeNext(); });
}

// Must run on the strand with writing_ already claimed and inFlight_ empty. It repeats from its
// own completion handler until the queue is empty, then gives writing_ back.
void LANConnection::writeNext() {
  std::vector<asio::const_buffer> buffers;
  {
    std::lock_guard guard(sendLock_);
    if (closed_ || sends_.empty() || cancelled_) {
      writing_ = false;
      return;
    }
    std::size_t bytes = 0;
    // The first frame is taken whatever its size, so one above the byte limit goes out alone.
    // Frames of 600,000 and 500,000 bytes would total 1,100,000, so the second waits for the next
    // write.
    while (!sends_.empty() && inFlight_.size() < kMaximumGatheredFrames &&
           (inFlight_.empty() || bytes + sends_.front().frame.size() <= kMaximumGatheredBytes)) {
      bytes += sends_.front().frame.size();
      inFlight_.push_back(std::move(sends_.front()));
      sends_.pop_front();
    }
  }
  buffers.reserve(inFlight_.size());
  // These buffers only point at the bytes in inFlight_, which must stay untouched until the write
  // handler runs.
  for (auto& send : inFlight_) buffers.emplace_back(asio::buffer(send.frame));
  auto self = shared_from_this();
  asio::async_write(*socket_, buffers, [self](const boost::system::error_code& ec, std::size_t) {
    auto done = std::move(self->inFlight_);
    self->inFlight_.clear();
    {
      std::lock_guard guard(self->sendLock_);
      for (auto& send : done) {
        // Bytes are counted until their write ends, so the backlog limits also see what the socket
        // has not yet taken.
        self->pendingBytes_ -= send.frame.size();
        if (send.kind == SendKind::message) self->pendingMessageBytes_ -= send.frame.size();
      }
    }
    for (auto& send : done)
      if (send.completion) send.completion(ec);
    if (ec) {
      {
        std::lock_guard guard(self->sendLock_);
        self->writing_ = false;
      }
      self->finishCancel();
      return;
    }
    self->writeNext();
  });
}

// Posts rather than acts directly, so the connection is still open when this returns.
void LANConnection::cancel() {
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->finishCancel(); });
}

void LANConnection::finishCancel() {
  // The read loop, the write loop, the deadline and cancel() can all arrive here; the first one
  // closes and reports, the rest return.
  if (cancelled_) return;
  cancelled_ = true;
  close(asio::error::operation_aborted);
  report({LANConnectionState::Kind::cancelled, {}});
}

void LANConnection::setSendLimits(SendLimits limits) {
  bool overflow;
  {
    std::lock_guard guard(sendLock_);
    limits_ = limits;
    // A lowered message limit takes effect at once; a lowered video limit is applied at the next
    // send.
    overflow = pendingMessageBytes_ > limits_.messageBacklog;
  }
  if (overflow) cancel();
}

void LANConnection::setDeadline(std::chrono::nanoseconds delay) {
  auto set = [self = shared_from_this(), delay] {
    if (self->cancelled_) return;
    // A wait already completing when the deadline moved must not close the connection.
    auto generation = ++self->deadlineGeneration_;
    self->deadline_.expires_after(delay);
    self->deadline_.async_wait([self, generation](const boost::system::error_code& ec) {
      if (!ec && generation == self->deadlineGeneration_) self->finishCancel();
    });
  };
  if (strand_.running_in_this_thread())
    set();
  else
    asio::post(strand_, set);
}

void LANConnection::clearDeadline() {
  auto clear = [self = shared_from_this()] {
    ++self->deadlineGeneration_;
    self->deadline_.cancel();
  };
  if (strand_.running_in_this_thread())
    clear();
  else
    asio::post(strand_, clear);
}

// Pausing prevents the next read; one already outstanding still delivers its frames.
void LANConnection::setReceivingPaused(bool paused) {
  auto self = shared_from_this();
  asio::post(strand_, [self, paused] {
    self->receivePaused_ = paused;
    bool ready;
    {
      std::lock_guard guard(self->sendLock_);
      ready = self->ready_;
    }
    // Before ready there is nothing to read, and becomeReady() arms the first read itself.
    if (!paused && ready) self->armReceive();
  });
}

void LANConnection::limitKernelSendBuffer(std::size_t sendBuffer, std::size_t unsentLowWater) {
  auto self = shared_from_this();
  asio::post(strand_, [self, sendBuffer, unsentLowWater] {
    if (self->cancelled_ || !self->socket_->is_open()) return;
    boost::system::error_code ignored;
    self->socket_->set_option(asio::socket_base::send_buffer_size(static_cast<int>(sendBuffer)), ignored);
    int lowWater = static_cast<int>(unsentLowWater);
    // Best effort: an older kernel without it still has the small buffer.
    ::setsockopt(self->socket_->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
  });
}

void LANConnection::whenUnsentBelow(std::size_t bytes, std::function<void()> then) {
  auto self = shared_from_this();
  asio::post(strand_, [self, bytes, then = std::move(then)]() mutable { self->checkUnsent(bytes, std::move(then)); });
}

void LANConnection::checkUnsent(std::size_t bytes, std::function<void()> then) {
  bool drained = cancelled_ || !socket_->is_open();
  if (!drained) {
    bool queued;
    {
      std::lock_guard guard(sendLock_);
      queued = writing_ || !sends_.empty();
    }
    int unsent = 0;
    drained = !queued && (::ioctl(socket_->native_handle(), SIOCOUTQNSD, &unsent) != 0 ||
                          static_cast<std::size_t>(std::max(unsent, 0)) < bytes);
  }
  if (drained) {
    then();
    return;
  }
  // The kernel gives no event for it: look again shortly.
  drainTimer_.expires_after(std::chrono::milliseconds(2));
  auto self = shared_from_this();
  drainTimer_.async_wait([self, bytes, then = std::move(then)](const boost::system::error_code&) mutable {
    self->checkUnsent(bytes, std::move(then));
  });
}

void LANConnection::sync(const std::function<void()>& task) {
  // Posting and waiting from the strand itself would deadlock, so the task runs in place.
  if (strand_.running_in_this_thread()) {
    task();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing by reference works because the caller blocks until the task has run.
  asio::post(strand_, [&] {
    task();
    done.set_value();
  });
  future.get();
}

// Counts queued and in-flight frames at their encoded size.
std::size_t LANConnection::pendingSendBytes() const {
  std::lock_guard guard(sendLock_);
  return pendingBytes_;
}

// Stored at ready time because a closed socket can no longer tell its peer; the lock lets other
// threads read the copy.
void LANConnection::noteRemoteEndpoint() {
  boost::system::error_code ec;
  auto ep = socket_->remote_endpoint(ec);
  if (ec) return;
  std::lock_guard guard(endpointLock_);
  remote_ = LANEndpoint{ep.address().to_string(), ep.port()};
}

std::optional<LANEndpoint> LANConnection::remoteEndpoint() const {
  std::lock_guard guard(endpointLock_);
  return remote_;
}

}  // namespace tessary
