/*
 * Listens for TCP connections and hands each one to onConnection as a LANConnection, optionally
 * advertising the service. start() and stop() post their work to queue_, whose context also drives
 * the acceptor. Once bound, the server reports ready, advertises, and keeps one accept
 * outstanding, with acceptNext() re-arming itself. Stopping is permanent: a later start() does
 * nothing.
 */
#include "TessaryCore/lan/BonjourHostServer.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace tessary {

using boost::asio::ip::tcp;

BonjourHostServer::BonjourHostServer(std::string serviceName, std::shared_ptr<ServiceAdvertiser> advertiser,
                                     std::uint16_t listenPort)
    : queue_(std::make_shared<SerialQueue>("tessary.bonjour-host")),
      serviceName_(std::move(serviceName)),
      advertiser_(std::move(advertiser)),
      listenPort_(listenPort) {}

std::shared_ptr<BonjourHostServer> BonjourHostServer::make(std::string serviceName,
                                                           std::shared_ptr<ServiceAdvertiser> advertiser,
                                                           std::uint16_t listenPort) {
  return std::shared_ptr<BonjourHostServer>(
      new BonjourHostServer(std::move(serviceName), std::move(advertiser), listenPort));
}

void BonjourHostServer::report(LANListenerState state) {
  if (auto callback = onStateChange) callback(state);
}

void BonjourHostServer::start() {
  auto self = shared_from_this();
  queue_->async([self] {
    // A second start while listening is ignored. After a failed bind acceptor_ is still empty, so
    // start() can be tried again.
    if (self->acceptor_ || self->stopped_) return;
    self->report({LANListenerState::Kind::setup, {}});
    boost::system::error_code ec;
    tcp::acceptor acceptor(self->queue_->context());
    auto fail = [&](boost::system::error_code error) { self->report({LANListenerState::Kind::failed, error}); };
    // Dual stack: one IPv6 socket also takes IPv4 connections.
    tcp::endpoint endpoint(tcp::v6(), self->listenPort_);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: IPv4 only.
      endpoint = tcp::endpoint(tcp::v4(), self->listenPort_);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return fail(ec);
    } else {
      // Must come before bind; where the system default is IPv6 only, IPv4 clients could not
      // connect without it.
      acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    }
    // Lets a restarted server bind the port while old connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail(ec);
    acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    // Read back from the socket because listenPort_ may be 0, in which case the system chose the
    // port.
    self->boundPort_ = acceptor.local_endpoint().port();
    self->acceptor_.emplace(std::move(acceptor));
    self->report({LANListenerState::Kind::ready, {}});
    // Advertised only once listening, and with the real port, so a client that finds the service
    // can connect at once.
    if (self->advertiser_) self->advertiser_->advertise(self->serviceName_, serviceType, self->boundPort_);
    self->acceptNext();
  });
}

void BonjourHostServer::acceptNext() {
  auto self = shared_from_this();
  // The handler's `self` keeps the server alive while an accept is outstanding; stop() ends that
  // by closing the acceptor.
  acceptor_->async_accept([self](const boost::system::error_code& ec, tcp::socket socket) {
    if (self->stopped_) return;
    if (ec) {
      // Out of descriptors and the like: keep listening, as a listener would.
      if (ec == boost::asio::error::operation_aborted) return;
      // The pause keeps a lasting error, such as no free descriptors, from turning into a busy
      // loop.
      self->queue_->asyncAfter(std::chrono::milliseconds(100), [self] {
        if (!self->stopped_) self->acceptNext();
      });
      return;
    }
    auto connection = LANConnection::accepted(std::move(socket));
    // Runs before connection->start() so the receiver can install its callbacks ahead of the first
    // state report or frame.
    if (auto callback = self->onConnection) callback(connection);
    connection->start();
    self->acceptNext();
  });
}

void BonjourHostServer::stop() {
  auto self = shared_from_this();
  queue_->async([self] {
    if (self->stopped_) return;
    // Set before the acceptor closes, so the aborted accept returns without re-arming.
    self->stopped_ = true;
    if (self->advertiser_) self->advertiser_->withdraw();
    if (self->acceptor_) {
      boost::system::error_code ignored;
      self->acceptor_->close(ignored);
    }
    self->report({LANListenerState::Kind::cancelled, {}});
  });
}

}  // namespace tessary
