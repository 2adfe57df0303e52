/*
 * Turns the raw results of a service browser into a sorted list with one host per name, and its
 * state into text. Each report hops twice: from the browser's callback to queue_, where the list
 * or text is computed, then to the main queue, where it is stored and announced if it differs from
 * the current value. The queued lambdas hold weak pointers, so a late report is dropped once the
 * object is gone. start() installs both callbacks before it starts the browser, so that no early
 * report is missed.
 */
#include "TessaryCore/lan/BonjourHostBrowser.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "TessaryCore/lan/BonjourHostServer.hpp"

namespace tessary {
namespace {

// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string folded(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Sort key of a candidate endpoint: IPv4 first, then interface, then address text.
auto preference(const BrowseResult& r) {
  // A colon occurs in IPv6 literals but not in dotted IPv4 ones, and false sorts before true, so
  // IPv4 wins.
  bool ipv6 = r.endpoint->host.find(':') != std::string::npos;
  return std::make_tuple(ipv6, r.interfaceIndex, r.endpoint->host, r.endpoint->port);
}

}  // namespace

BonjourHostBrowser::BonjourHostBrowser(std::shared_ptr<ServiceBrowser> browser, std::shared_ptr<MainQueue> mainQueue)
    : browser_(std::move(browser)),
      mainQueue_(std::move(mainQueue)),
      queue_(std::make_shared<SerialQueue>("tessary.bonjour-browser")) {}

std::shared_ptr<BonjourHostBrowser> BonjourHostBrowser::make(std::shared_ptr<ServiceBrowser> browser,
                                                             std::shared_ptr<MainQueue> mainQueue) {
  return std::shared_ptr<BonjourHostBrowser>(new BonjourHostBrowser(std::move(browser), std::move(mainQueue)));
}

BonjourHostBrowser::~BonjourHostBrowser() = default;

std::vector<DiscoveredHost> BonjourHostBrowser::hostsFromResults(const std::vector<BrowseResult>& results) {
  // The pointers refer into `results`, which outlives this map.
  std::map<std::string, const BrowseResult*> best;
  for (const auto& r : results) {
    if (!r.endpoint || r.name.empty()) continue;
    auto [it, inserted] = best.try_emplace(r.name, &r);
    // An IPv6 result on interface 2 has key (true, 2, ...); an IPv4 one on interface 3 has (false,
    // 3, ...) and replaces it. On equal keys the first result stays.
    if (!inserted && preference(r) < preference(*it->second)) it->second = &r;
  }
  std::vector<DiscoveredHost> hosts;
  hosts.reserve(best.size());
  for (const auto& [name, r] : best) hosts.push_back({name, *r->endpoint});
  std::stable_sort(hosts.begin(), hosts.end(), [](const DiscoveredHost& a, const DiscoveredHost& b) {
    auto fa = folded(a.name), fb = folded(b.name);
    // Names equal after folding fall back to byte order, so "Den" comes before "den" on every run.
    return fa != fb ? fa < fb : a.name < b.name;
  });
  return hosts;
}

std::string BonjourHostBrowser::describe(const ServiceBrowserState& state) {
  switch (state.kind) {
    case ServiceBrowserState::Kind::setup: return "setup";
    case ServiceBrowserState::Kind::ready: return "ready";
    case ServiceBrowserState::Kind::waiting: return "waiting(" + state.error + ")";
    case ServiceBrowserState::Kind::failed: return "failed(" + state.error + ")";
    case ServiceBrowserState::Kind::cancelled: return "cancelled";
  }
  return "unknown";
}

void BonjourHostBrowser::start() {
  std::weak_ptr<BonjourHostBrowser> weak = shared_from_this();
  auto queue = queue_;
  browser_->onStateChange = [weak, queue](const ServiceBrowserState& state) {
    queue->async([weak, state] {
      auto self = weak.lock();
      if (!self) return;
      auto text = describe(state);
      self->mainQueue_->post([weak, text] {
        auto owner = weak.lock();
        // Repeated states are dropped here. The initial "Idle" matches no text from describe(), so
        // the first report gets through.
        if (!owner || owner->stateDescription_ == text) return;
        owner->stateDescription_ = text;
        if (auto callback = owner->onStateDescriptionChange) callback();
      });
    });
  };
  browser_->onResultsChange = [weak, queue](std::vector<BrowseResult> results) {
    queue->async([weak, results = std::move(results)] {
      auto self = weak.lock();
      if (!self) return;
      auto hosts = hostsFromResults(results);
      self->mainQueue_->post([weak, hosts = std::move(hosts)]() mutable {
        auto owner = weak.lock();
        if (!owner || owner->hosts_ == hosts) return;
        owner->hosts_ = std::move(hosts);
        if (auto callback = owner->onHostsChange) callback();
      });
    });
  };
  browser_->start(BonjourHostServer::serviceType);
}

void BonjourHostBrowser::stop() { browser_->stop(); }

}  // namespace tessary
