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
  auto protocol = socket.local_endpoint().protocol();
  auto fd = socket.release();
  connection->socket_.emplace(connection->queue_->context(), protocol, fd);
  boost::system::error_code ignored;
  connection->socket_->set_option(tcp::no_delay(true), ignored);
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
    if (!self->connectTo_) {
      self->noteRemoteEndpoint();
      self->report({LANConnectionState::Kind::ready, {}});
      self->armReceive();
      self->writeNext();
      return;
    }
    auto resolver = std::make_shared<tcp::resolver>(self->queue_->context());
    resolver->async_resolve(
        self->connectTo_->host, std::to_string(self->connectTo_->port),
        [self, resolver](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
          if (self->cancelled_) return;
          if (ec) {
            self->report({LANConnectionState::Kind::failed, ec});
            return;
          }
          asio::async_connect(*self->socket_, results,
                              [self](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                if (self->cancelled_) return;
                                if (ec2) {
                                  self->report({LANConnectionState::Kind::failed, ec2});
                                  return;
                                }
                                boost::system::error_code ignored;
                                self->socket_->set_option(tcp::no_delay(true), ignored);
                                self->noteRemoteEndpoint();
                                self->report({LANConnectionState::Kind::ready, {}});
                                self->armReceive();
                                self->writeNext();
                              });
        });
  });
}

void LANConnection::armReceive() {
  if (cancelled_) return;
  chunk_.resize(maximumReceiveLength);
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(chunk_), [self](const boost::system::error_code& ec, std::size_t length) {
    self->handleReceive(ec, length);
  });
}

void LANConnection::handleReceive(const boost::system::error_code& ec, std::size_t length) {
  if (cancelled_) return;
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
    if (tooLarge) {
      // No resynchronising a stream without markers: end it.
      finishCancel();
      return;
    }
    for (auto& frame : frames) {
      if (cancelled_) return;
      if (auto callback = onFrame) callback(std::move(frame));
    }
  }
  if (ec) {
    finishCancel();
    return;
  }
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
    if (self->cancelled_) {
      self->pendingBytes_ -= frame.size();
      if (completion) completion(asio::error::operation_aborted);
      return;
    }
    self->sends_.push_back({std::move(frame), std::move(completion)});
    self->writeNext();
  });
}

void LANConnection::writeNext() {
  if (writing_ || sends_.empty() || cancelled_ || !started_) return;
  if (connectTo_ && !socket_->is_open()) return;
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

void LANConnection::finishCancel() {
  if (cancelled_) return;
  cancelled_ = true;
  boost::system::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  // The send being written keeps its buffer until its own handler reports the abort.
  std::size_t keep = writing_ ? 1 : 0;
  while (sends_.size() > keep) {
    auto done = std::move(sends_[keep]);
    sends_.erase(sends_.begin() + static_cast<std::ptrdiff_t>(keep));
    pendingBytes_ -= done.frame.size();
    if (done.completion) done.completion(asio::error::operation_aborted);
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
