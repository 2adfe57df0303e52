/*
 * Browses for one DNS-SD service type and turns each found instance into an address and port. The
 * client callback starts and ends browsing as the daemon comes and goes, the browse callback adds
 * or removes instances and opens a resolver for each new one, and the resolve callback fills in
 * the endpoint. Changes to the instance map go out as a complete list. Once the poll thread runs,
 * the map and the Avahi pointers belong to it, until teardown stops that thread.
 */
#include "platform/dnssd/AvahiHostServiceBrowser.hpp"

#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

namespace tessary {

AvahiHostServiceBrowser::~AvahiHostServiceBrowser() {
  std::lock_guard guard(lifecycle_);
  teardown();
}

void AvahiHostServiceBrowser::reportState(ServiceBrowserState::Kind kind, std::string error) {
  // Calling a copy keeps the function alive even if the handler replaces onStateChange while it
  // runs.
  if (auto callback = onStateChange) callback({kind, std::move(error)});
}

void AvahiHostServiceBrowser::start(const std::string& type) {
  // The lock is held while setup, failed and cancelled are reported from here and from stop(), so
  // a handler must not call start() or stop() from those reports.
  std::lock_guard guard(lifecycle_);
  if (started_) return;
  started_ = true;
  type_ = type;
  reportState(ServiceBrowserState::Kind::setup);
  poll_ = avahi_threaded_poll_new();
  if (!poll_) return reportState(ServiceBrowserState::Kind::failed, "Out of memory");
  int error = 0;
  // NO_FAIL: a missing daemon is a waiting state; browsing begins once it appears. The
  // callback runs inside avahi_client_new too, before the poll thread runs.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             [](AvahiClient* c, AvahiClientState s, void* u) { clientCallback(c, s, u); }, this,
                             &error);
  // started_ stays true after a failure, so another attempt needs stop() first.
  if (!client_) {
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    return reportState(ServiceBrowserState::Kind::failed, avahi_strerror(error));
  }
  // The thread starts last: up to here the callbacks run on the caller's thread, so the pointers
  // can be set without Avahi's lock.
  avahi_threaded_poll_start(poll_);
}

void AvahiHostServiceBrowser::stop() {
  std::lock_guard guard(lifecycle_);
  if (!started_) return;
  teardown();
  reportState(ServiceBrowserState::Kind::cancelled);
}

// Once the thread has stopped, nothing else touches the Avahi objects. The browser and resolvers
// go before the client, which would free them too and leave these pointers dangling, and the poll
// goes last because the client uses it. Must not run on Avahi's own thread, which cannot stop
// itself.
void AvahiHostServiceBrowser::teardown() {
  if (poll_) avahi_threaded_poll_stop(poll_);
  endBrowsingLocked();
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
  client_ = nullptr;
  poll_ = nullptr;
  started_ = false;
}

void AvahiHostServiceBrowser::beginBrowsingLocked() {
  // The client can enter RUNNING more than once, so a browser that already exists is kept.
  if (browser_ || !client_) return;
  browser_ = avahi_service_browser_new(
      client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), nullptr, AvahiLookupFlags(0),
      [](AvahiServiceBrowser* b, AvahiIfIndex i, AvahiProtocol p, AvahiBrowserEvent e, const char* n, const char* t,
         const char* d, AvahiLookupResultFlags f, void* u) { browseCallback(b, i, p, e, n, t, d, f, u); },
      this);
  if (!browser_) return reportState(ServiceBrowserState::Kind::failed, avahi_strerror(avahi_client_errno(client_)));
  reportState(ServiceBrowserState::Kind::ready);
}

void AvahiHostServiceBrowser::endBrowsingLocked() {
  for (auto& [key, instance] : instances_)
    if (instance.resolver) avahi_service_resolver_free(instance.resolver);
  // Remembered before clearing, so that listeners get one empty list if they had been given
  // instances, and nothing otherwise.
  bool hadResults = !instances_.empty();
  instances_.clear();
  if (browser_) avahi_service_browser_free(browser_);
  browser_ = nullptr;
  if (hadResults) reportResultsLocked();
}

void AvahiHostServiceBrowser::reportResultsLocked() {
  std::vector<BrowseResult> results;
  results.reserve(instances_.size());
  // An instance still being resolved is sent as well, with an empty endpoint.
  for (const auto& [key, instance] : instances_) {
    const auto& [interface, protocol, name, type, domain] = key;
    results.push_back({name, type, domain, interface, instance.endpoint});
  }
  if (auto callback = onResultsChange) callback(std::move(results));
}

void AvahiHostServiceBrowser::clientCallback(AvahiClient* client, int state, void* userdata) {
  auto* self = static_cast<AvahiHostServiceBrowser*>(userdata);
  // Without this, a daemon that is already running would report RUNNING while client_ is null, and
  // beginBrowsingLocked() would return without browsing.
  if (!self->client_) self->client_ = client;  // during avahi_client_new
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      self->beginBrowsingLocked();
      break;
    case AVAHI_CLIENT_CONNECTING:
      self->endBrowsingLocked();
      self->reportState(ServiceBrowserState::Kind::waiting, "The DNS-SD daemon is not running");
      break;
    case AVAHI_CLIENT_FAILURE:
      self->endBrowsingLocked();
      self->reportState(ServiceBrowserState::Kind::failed, avahi_strerror(avahi_client_errno(client)));
      break;
    default:
      break;
  }
}

void AvahiHostServiceBrowser::browseCallback(AvahiServiceBrowser*, int interface, int protocol, int event,
                                             const char* name, const char* type, const char* domain, int,
                                             void* userdata) {
  auto* self = static_cast<AvahiHostServiceBrowser*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // Interface and protocol are part of the key, so one service seen over IPv4 and IPv6 on the
      // same interface makes two instances.
      Key key{interface, protocol, name, type, domain};
      if (self->instances_.count(key)) break;
      auto& instance = self->instances_[key];
      instance.resolver = avahi_service_resolver_new(
          self->client_, interface, protocol, name, type, domain, protocol, AvahiLookupFlags(0),
          [](AvahiServiceResolver* r, AvahiIfIndex i, AvahiProtocol p, AvahiResolverEvent e, const char* n,
             const char* t, const char* d, const char* h, const AvahiAddress* a, uint16_t port, AvahiStringList*,
             AvahiLookupResultFlags f, void* u) { resolveCallback(r, i, p, e, n, t, d, h, a, port, f, u); },
          self);
      self->reportResultsLocked();
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = self->instances_.find(Key{interface, protocol, name, type, domain});
      if (it == self->instances_.end()) break;
      // Freeing a resolver that is still at work keeps its callback from arriving for an erased
      // instance.
      if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
      self->instances_.erase(it);
      self->reportResultsLocked();
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      self->reportState(ServiceBrowserState::Kind::failed,
                        avahi_strerror(avahi_client_errno(self->client_)));
      break;
    default:
      break;
  }
}

void AvahiHostServiceBrowser::resolveCallback(AvahiServiceResolver* resolver, int interface, int protocol, int event,
                                              const char* name, const char* type, const char* domain, const char*,
                                              const void* address, std::uint16_t port, int, void* userdata) {
  auto* self = static_cast<AvahiHostServiceBrowser*>(userdata);
  auto it = self->instances_.find(Key{interface, protocol, name, type, domain});
  // Only the resolver recorded for the instance may set its endpoint.
  if (it == self->instances_.end() || it->second.resolver != resolver) {
    avahi_service_resolver_free(resolver);
    return;
  }
  // Each resolver is used for one answer. Clearing the pointer first keeps removal and
  // endBrowsingLocked() from freeing it again.
  it->second.resolver = nullptr;
  avahi_service_resolver_free(resolver);
  // A failed resolve leaves the instance unresolved, so it is not listed.
  if (event != AVAHI_RESOLVER_FOUND || !address) return;
  const auto* a = static_cast<const AvahiAddress*>(address);
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, a);
  std::string host = text;
  // A link-local IPv6 address is only usable with its interface.
  if (a->proto == AVAHI_PROTO_INET6 && a->data.ipv6.address[0] == 0xfe && (a->data.ipv6.address[1] & 0xc0) == 0x80) {
    // The test matches fe80::/10: a second byte of 0x80 to 0xbf passes, 0xc0 does not. On eth0,
    // fe80::1 becomes "fe80::1%eth0"; if the index has no name, the address stays bare.
    char ifname[IF_NAMESIZE];
    if (if_indextoname(unsigned(interface), ifname)) host += std::string("%") + ifname;
  }
  it->second.endpoint = LANEndpoint{host, port};
  self->reportResultsLocked();
}

}  // namespace tessary
