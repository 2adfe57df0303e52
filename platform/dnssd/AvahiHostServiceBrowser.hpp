#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "TessaryCore/lan/ServiceBrowser.hpp"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;

namespace tessary {

// DNS-SD browsing and resolving through the Avahi daemon on the system D-Bus. Waits for
// a missing daemon and browses again when it comes back. Callbacks run on Avahi's thread.
class AvahiHostServiceBrowser final : public ServiceBrowser {
 public:
  AvahiHostServiceBrowser() = default;
  ~AvahiHostServiceBrowser() override;

  void start(const std::string& type) override;
  void stop() override;

 private:
  // interface, protocol, name, type, domain
  using Key = std::tuple<int, int, std::string, std::string, std::string>;
  struct Instance {
    AvahiServiceResolver* resolver = nullptr;
    std::optional<LANEndpoint> endpoint;
  };

  static void clientCallback(AvahiClient* client, int state, void* userdata);
  static void browseCallback(AvahiServiceBrowser* browser, int interface, int protocol, int event, const char* name,
                             const char* type, const char* domain, int flags, void* userdata);
  static void resolveCallback(AvahiServiceResolver* resolver, int interface, int protocol, int event,
                              const char* name, const char* type, const char* domain, const char* hostName,
                              const void* address, std::uint16_t port, int flags, void* userdata);
  void beginBrowsingLocked();
  void endBrowsingLocked();
  void reportResultsLocked();
  void reportState(ServiceBrowserState::Kind kind, std::string error = {});
  void teardown();

  std::string type_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, Instance> instances_;
  bool started_ = false;
  std::mutex lifecycle_;  // start/stop against each other
};

}  // namespace tessary
