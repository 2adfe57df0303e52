#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/lan/LANConnection.hpp"
#include "TessaryCore/lan/ServiceAdvertiser.hpp"

namespace tessary {

struct LANListenerState {
  enum class Kind { setup, waiting, ready, failed, cancelled };
  Kind kind = Kind::setup;
  boost::system::error_code error;  // for waiting and failed
  bool operator==(const LANListenerState&) const = default;
};

// The local-network listener: TCP on [::]:49220 (dual stack), advertised as DNS-SD
// "_tessary._tcp" under the owner's service name. Callbacks run on "tessary.bonjour-host".
class BonjourHostServer : public std::enable_shared_from_this<BonjourHostServer> {
 public:
  static constexpr const char* serviceType = "_tessary._tcp";
  static constexpr std::uint16_t port = 49220;

  // `listenPort` 0 picks a free port (tests); `advertiser` may be null (no DNS-SD).
  static std::shared_ptr<BonjourHostServer> make(std::string serviceName,
                                                 std::shared_ptr<ServiceAdvertiser> advertiser,
                                                 std::uint16_t listenPort = port);

  std::function<void(std::shared_ptr<LANConnection>)> onConnection;
  std::function<void(const LANListenerState&)> onStateChange;

  // Binds and listens; a bind failure (port in use) is reported as the failed state.
  void start();
  void stop();

  const std::string& serviceName() const { return serviceName_; }
  // The port actually bound, once ready (0 before).
  std::uint16_t boundPort() const { return boundPort_.load(); }

 private:
  BonjourHostServer(std::string serviceName, std::shared_ptr<ServiceAdvertiser> advertiser, std::uint16_t listenPort);
  void report(LANListenerState state);
  void acceptNext();

  std::shared_ptr<SerialQueue> queue_;
  std::string serviceName_;
  std::shared_ptr<ServiceAdvertiser> advertiser_;
  std::uint16_t listenPort_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::atomic<std::uint16_t> boundPort_{0};
  bool stopped_ = false;
};

}  // namespace tessary
