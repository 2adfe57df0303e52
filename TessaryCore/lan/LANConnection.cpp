#include "TessaryCore/lan/LANConnection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "TessaryCore/protocol/FrameCodec.hpp"

namespace tessary {

namespace asio = boost::asio;
using asio::ip::tcp;

LANConnection::LANConnection() : queue_(std::make_shared<SerialQueue>("tessary.lan-connection")) {}

std::shared_ptr<LANConnection> LANConnection::accepted(tcp::socket socket) {
  std::shared_ptr<LANConnection> connection(new LANConnection());
  // Move the accepted descriptor onto this connection's own queue.
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto protocol = ec ? tcp::v6() : local.protocol();
  auto fd = socket.release(ec);
  if (ec) {
    // Nothing to wrap: the connection starts closed and reports itself cancelled.
    connection->socket_.emplace(connection->queue_->context());
    connection->failure_ = ec;
    return connection;
  }
  connection->socket_.emplace(connection->queue_->context(), protocol, fd);
  connection->socket_->set_option(tcp::no_delay(true), ec);
  return connection;
}

std::shared_ptr<LANConnection> LANConnection::connecting(LANEndpoint endpoint) {
  std::shared_ptr<LANConnection> connection(new LANConnection());
  connection->connectTo_ = std::move(endpoint);
  connection->socket_.emplace(connection->queue_->context());
  return connection;
}

void LANConnection::report(LANConnectionState state) {
  if (auto callback = onStateChange) callback(state);
}

void LANConnection::start() {
  auto self = shared_from_this();
  queue_->async([self] {
    if (self->started_ || self->cancelled_) return;
    self->started_ = true;
    self->report({LANConnectionState::Kind::setup, {}});
    self->report({LANConnectionState::Kind::preparing, {}});
    if (self->failure_) {
      self->fail(self->failure_);
      return;
    }
    if (!self->connectTo_) {
      self->becomeReady();
      return;
    }
    self->resolver_ = std::make_shared<tcp::resolver>(self->queue_->context());
    self->resolver_->async_resolve(
        self->connectTo_->host, std::to_string(self->connectTo_->port),
        tcp::resolver::numeric_service,
        [self](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
          self->resolver_.reset();
          if (self->cancelled_) return;
          if (ec) return self->fail(ec);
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
  ready_ = true;
  noteRemoteEndpoint();
  report({LANConnectionState::Kind::ready, {}});
  armReceive();
  writeNext();
}

void LANConnection::fail(const boost::system::error_code& error) {
  // A connection that never got up: sends waiting for it, and later ones, get the error.
  failure_ = error;
  boost::system::error_code ignored;
  socket_->close(ignored);
  failPendingSends(error);
  report({LANConnectionState::Kind::failed, error});
}

void LANConnection::armReceive() {
  if (cancelled_) return;
  if (chunk_.size() != maximumReceiveLength) chunk_.resize(maximumReceiveLength);
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(chunk_), [self](const boost::system::error_code& ec, std::size_t length) {
    self->handleReceive(ec, length);
  });
}

void LANConnection::handleReceive(const boost::system::error_code& ec, std::size_t length) {
  // No read is outstanding from here on until armReceive, so the chunk may go.
  auto end = [this] {
    finishCancel();
    Bytes().swap(chunk_);
  };
  if (cancelled_) return end();
  if (length > 0) {
    std::vector<Bytes> frames;
    bool tooLarge = false;
    {
      std::lock_guard guard(lock_);
      receiveBuffer_.insert(receiveBuffer_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(length));
      try {
        frames = FrameCodec::decodeFrames(receiveBuffer_, maximumFrameLength_.load());
      } catch (const Error<FrameCodecError>&) {
        tooLarge = true;
      }
    }
    // No resynchronising a stream without markers: end it.
    if (tooLarge) return end();
    for (auto& frame : frames) {
      if (auto callback = onFrame) callback(std::move(frame));
    }
  }
  // End of stream or a receive error: the frames already complete went out above.
  if (ec) return end();
  armReceive();
}

void LANConnection::send(Bytes payload, SendCompletion completion) {
  Bytes frame;
  try {
    frame = FrameCodec::encode(payload);
  } catch (const Error<FrameCodecError>&) {
    if (completion) completion(boost::system::error_code(EMSGSIZE, boost::system::system_category()));
    return;
  }
  pendingBytes_ += frame.size();
  auto self = shared_from_this();
  queue_->async([self, frame = std::move(frame), completion = std::move(completion)]() mutable {
    if (self->cancelled_ || self->failure_) {
      self->pendingBytes_ -= frame.size();
      if (completion) completion(self->cancelled_ ? asio::error::operation_aborted : self->failure_);
      return;
    }
    self->sends_.push_back({std::move(frame), std::move(completion)});
    self->writeNext();
  });
}

void LANConnection::writeNext() {
  if (writing_ || sends_.empty() || cancelled_ || !ready_) return;
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(*socket_, asio::buffer(sends_.front().frame),
                    [self](const boost::system::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      auto done = std::move(self->sends_.front());
                      self->sends_.pop_front();
                      self->pendingBytes_ -= done.frame.size();
                      if (done.completion) done.completion(ec);
                      if (ec) {
                        self->finishCancel();
                        return;
                      }
                      self->writeNext();
                    });
}

void LANConnection::cancel() {
  auto self = shared_from_this();
  queue_->async([self] { self->finishCancel(); });
}

void LANConnection::failPendingSends(const boost::system::error_code& error) {
  // The send being written keeps its buffer until its own handler reports the abort.
  std::size_t keep = writing_ ? 1 : 0;
  while (sends_.size() > keep) {
    auto done = std::move(sends_[keep]);
    sends_.erase(sends_.begin() + static_cast<std::ptrdiff_t>(keep));
    pendingBytes_ -= done.frame.size();
    if (done.completion) done.completion(error);
  }
}

void LANConnection::finishCancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (resolver_) resolver_->cancel();
  boost::system::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  failPendingSends(asio::error::operation_aborted);
  {
    // A frame cut short by the end of the stream is dropped with its memory.
    std::lock_guard guard(lock_);
    Bytes().swap(receiveBuffer_);
  }
  report({LANConnectionState::Kind::cancelled, {}});
}

std::size_t LANConnection::pendingSendBytes() const { return pendingBytes_.load(); }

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
