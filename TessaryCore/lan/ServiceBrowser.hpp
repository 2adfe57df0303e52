#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/lan/LANConnection.hpp"

namespace tessary {

// One DNS-SD service instance as the responder sees it: once per interface and IP
// family. `endpoint` is its resolved address and port, absent until resolved.
struct BrowseResult {
  std::string name;
  std::string type;
  std::string domain;
  int interfaceIndex = 0;
  std::optional<LANEndpoint> endpoint;
  bool operator==(const BrowseResult&) const = default;
};

struct ServiceBrowserState {
  enum class Kind { setup, ready, waiting, failed, cancelled };
  Kind kind = Kind::setup;
  std::string error;  // for waiting and failed
  bool operator==(const ServiceBrowserState&) const = default;
};

// Browses and resolves DNS-SD services of one type in the default domains. Implemented
// by the platform (Avahi on Linux). Callbacks may run on any thread, one at a time.
class ServiceBrowser {
 public:
  virtual ~ServiceBrowser() = default;

  std::function<void(const ServiceBrowserState&)> onStateChange;
  // The whole current result set, after every change.
  std::function<void(std::vector<BrowseResult>)> onResultsChange;

  virtual void start(const std::string& type) = 0;
  // Stops browsing and reports cancelled. Never called from a callback.
  virtual void stop() = 0;
};

}  // namespace tessary
