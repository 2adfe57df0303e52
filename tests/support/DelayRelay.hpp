#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tessary::test {

// A TCP forwarder on 127.0.0.1 that holds every byte for `delay` in each direction, so a
// peer behind it is that far away (this kernel has no netem). Each connection to it is
// forwarded on a new connection to `target`, opened at once, so the far side sees the
// connection come up before any byte of it arrives, as over a slow link. Ends of stream
// travel with the same delay. Buffers are bounded by what the peers send within `delay`.
class DelayRelay {
 public:
  DelayRelay(boost::asio::ip::tcp::endpoint target, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Pipe;
  void acceptNext();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint target_;
  std::chrono::milliseconds delay_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tessary::test
