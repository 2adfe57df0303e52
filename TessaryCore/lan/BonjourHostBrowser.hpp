#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessaryCore/foundation/MainQueue.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/lan/DiscoveredHost.hpp"
#include "TessaryCore/lan/ServiceBrowser.hpp"

namespace tessary {

// The phone's list of hosts advertising "_tessary._tcp". The platform reports on the
// browser's queue ("tessary.bonjour-browser"); the two published values change only on
// the main queue, each followed by its callback.
class BonjourHostBrowser : public std::enable_shared_from_this<BonjourHostBrowser> {
 public:
  static std::shared_ptr<BonjourHostBrowser> make(std::shared_ptr<ServiceBrowser> browser,
                                                  std::shared_ptr<MainQueue> mainQueue);
  ~BonjourHostBrowser();

  // Main thread only.
  const std::vector<DiscoveredHost>& hosts() const { return hosts_; }
  const std::string& stateDescription() const { return stateDescription_; }
  std::function<void()> onHostsChange;
  std::function<void()> onStateDescriptionChange;

  void start();
  void stop();

  // One host per service name (a service is listed once per interface and IP family),
  // unresolved results left out, sorted by name ignoring case. Of a name's results the
  // endpoint taken is IPv4 before IPv6, then the lowest interface, then the lowest address.
  static std::vector<DiscoveredHost> hostsFromResults(const std::vector<BrowseResult>& results);
  static std::string describe(const ServiceBrowserState& state);

 private:
  BonjourHostBrowser(std::shared_ptr<ServiceBrowser> browser, std::shared_ptr<MainQueue> mainQueue);

  std::shared_ptr<ServiceBrowser> browser_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<DiscoveredHost> hosts_;
  std::string stateDescription_ = "Idle";
};

}  // namespace tessary
