/*
 * Publishes one service through an Avahi client that runs on its own poll thread. advertise()
 * stores what is wanted and registers it at once if the client is running; otherwise
 * clientCallback() does so when that state comes. groupCallback() hears the outcome, and records
 * the published name or tries another one. The poll lock, which Avahi's thread holds during
 * callbacks, guards the group and the wanted service, while nameMutex_ guards the published name
 * and the problem for readers on other threads.
 */
#include "platform/dnssd/AvahiServiceAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

namespace tessary {

AvahiServiceAdvertiser::AvahiServiceAdvertiser() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    problem_ = avahi_strerror(AVAHI_ERR_NO_MEMORY);
    return;
  }
  int error = 0;
  // NO_FAIL: a missing daemon is a state, not a failure; we publish when it appears.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             [](AvahiClient* c, AvahiClientState s, void* u) { clientCallback(c, s, u); }, this,
                             &error);
  // With client_ null, advertise() and withdraw() do nothing, and problem() tells why.
  if (!client_) {
    std::fprintf(stderr, "tessary: DNS-SD unavailable: %s\n", avahi_strerror(error));
    problem_ = avahi_strerror(error);
    return;
  }
  // Started last, so callbacks on Avahi's thread find client_ already set.
  avahi_threaded_poll_start(poll_);
}

// The thread stops first so that no callback runs on an object being freed. The poll goes last
// because the client still uses it while it is freed.
AvahiServiceAdvertiser::~AvahiServiceAdvertiser() {
  if (poll_) avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);  // frees the entry group as well
  if (poll_) avahi_threaded_poll_free(poll_);
}

// Must not be called from one of the callbacks: they run with the poll lock held, and Avahi does
// not allow taking it again on its own thread. The same holds for withdraw().
void AvahiServiceAdvertiser::advertise(const std::string& name, const std::string& type, std::uint16_t port) {
  if (!poll_ || !client_) return;
  avahi_threaded_poll_lock(poll_);
  wanted_ = true;
  name_ = name;
  type_ = type;
  port_ = port;
  // registerLocked() leaves a group with entries alone, so without this reset a second call would
  // keep the old service.
  resetGroupLocked();
  if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) registerLocked();
  avahi_threaded_poll_unlock(poll_);
}

void AvahiServiceAdvertiser::withdraw() {
  if (!poll_ || !client_) return;
  avahi_threaded_poll_lock(poll_);
  wanted_ = false;
  resetGroupLocked();
  avahi_threaded_poll_unlock(poll_);
  std::lock_guard guard(nameMutex_);
  published_.clear();
}

std::string AvahiServiceAdvertiser::publishedName() const {
  std::lock_guard guard(nameMutex_);
  return published_;
}

std::optional<std::string> AvahiServiceAdvertiser::problem() const {
  std::lock_guard guard(nameMutex_);
  return problem_;
}

// Acts only on a change, so a repeated error is logged once. The callback runs after nameMutex_ is
// released, because it may call problem(), which takes the same mutex. Clearing a problem also
// calls it, but logs nothing.
void AvahiServiceAdvertiser::setProblem(std::optional<std::string> problem) {
  {
    std::lock_guard guard(nameMutex_);
    if (problem_ == problem) return;
    problem_ = problem;
  }
  if (problem) std::fprintf(stderr, "tessary: DNS-SD unavailable: %s\n", problem->c_str());
  if (auto callback = onProblemChange) callback();
}

void AvahiServiceAdvertiser::resetGroupLocked() {
  if (group_) avahi_entry_group_reset(group_);
}

void AvahiServiceAdvertiser::registerLocked() {
  if (!wanted_) return;
  if (!group_) {
    group_ = avahi_entry_group_new(
        client_, [](AvahiEntryGroup* g, AvahiEntryGroupState s, void* u) { groupCallback(g, s, u); }, this);
    if (!group_) return;
  }
  // A group with entries already carries the service; adding it again would be a duplicate.
  if (!avahi_entry_group_is_empty(group_)) return;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                           name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr);
    // This collision is with a service known to the local daemon and shows at once; one with
    // another host arrives later in groupCallback(). Avahi counts the name up, so "Desk" becomes
    // "Desk #2", then "Desk #3".
    if (rc == AVAHI_ERR_COLLISION) {
      char* alternative = avahi_alternative_service_name(name_.c_str());
      name_ = alternative;
      avahi_free(alternative);
      continue;
    }
    if (rc < 0) {
      setProblem(std::string(avahi_strerror(rc)));
      if (onPublished) onPublished(false, name_);
      return;
    }
    // Only sends the request; whether the name stands is reported to groupCallback().
    avahi_entry_group_commit(group_);
    return;
  }
}

void AvahiServiceAdvertiser::clientCallback(AvahiClient* client, int state, void* userdata) {
  auto* self = static_cast<AvahiServiceAdvertiser*>(userdata);
  // During avahi_client_new the callback fires before client_ is assigned.
  if (!self->client_) self->client_ = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // Cleared before registering, so that an error set by registerLocked() is not wiped.
      self->setProblem(std::nullopt);
      self->registerLocked();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's host name is not settled in these states. Emptying the group lets
      // registerLocked() add the service again on RUNNING.
      self->resetGroupLocked();
      break;
    case AVAHI_CLIENT_FAILURE:
    case AVAHI_CLIENT_CONNECTING:
      // The daemon went away; with NO_FAIL the client reconnects and runs again. The old
      // group stays in the client's list (freed with it) and a new one is made on RUNNING.
      self->group_ = nullptr;
      self->setProblem(std::string(avahi_strerror(avahi_client_errno(client))));
      break;
    default:
      break;
  }
}

void AvahiServiceAdvertiser::groupCallback(AvahiEntryGroup* group, int state, void* userdata) {
  auto* self = static_cast<AvahiServiceAdvertiser*>(userdata);
  // The first callback may come from inside avahi_entry_group_new(), before its result is
  // assigned.
  if (!self->group_) self->group_ = group;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      {
        std::lock_guard guard(self->nameMutex_);
        // After a collision this differs from the name given to advertise().
        self->published_ = self->name_;
      }
      self->setProblem(std::nullopt);
      if (self->onPublished) self->onPublished(true, self->name_);
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION: {
      char* alternative = avahi_alternative_service_name(self->name_.c_str());
      self->name_ = alternative;
      avahi_free(alternative);
      // Must come before registerLocked(), which returns early while the group has entries.
      avahi_entry_group_reset(group);
      self->registerLocked();
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      self->setProblem(std::string(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
      if (self->onPublished) self->onPublished(false, self->name_);
      break;
    default:
      break;
  }
}

}  // namespace tessary
