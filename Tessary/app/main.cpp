#include <csignal>
#include <cstdio>
#include <cstring>

#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/lan/BonjourHostServer.hpp"
#include "platform/dnssd/AvahiServiceAdvertiser.hpp"

int main() {
  using namespace tessary;
  std::signal(SIGPIPE, SIG_IGN);
  // Block the stop signals before any thread starts, so sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto hostID = UUID::random();
  std::string serviceName = "Tessary-" + hostID.uuidString().substr(0, 8);
  auto advertiser = std::make_shared<AvahiServiceAdvertiser>();
  auto server = BonjourHostServer::make(serviceName, advertiser);
  server->onStateChange = [](const LANListenerState& state) {
    if (state.kind == LANListenerState::Kind::ready) std::printf("tessary-host: listening\n");
    if (state.kind == LANListenerState::Kind::failed)
      std::fprintf(stderr, "tessary-host: listener failed: %s\n", state.error.message().c_str());
    std::fflush(stdout);
  };
  server->onConnection = [](std::shared_ptr<LANConnection> connection) { connection->cancel(); };
  server->start();
  int sig = 0;
  sigwait(&set, &sig);
  server->stop();
  return 0;
}
