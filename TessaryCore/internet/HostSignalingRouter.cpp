/*
 * Presents two signalling transports as a single one. Callbacks from each route arrive with a
 * route number, are merged or filtered under lock_, and are then passed to the owner's callbacks
 * after the lock is released. Incoming connect requests fill the session table that both the
 * envelope filter and send consult, so a session must be requested by the phone before anything
 * can be sent for it.
 */
#include "TessaryCore/internet/HostSignalingRouter.hpp"

#include <algorithm>
#include <cstring>

#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary {

namespace {

// Session ids are chosen by the phone: hash them with a key of this process so that no
// sender can aim its ids at one bucket.
std::uint64_t processHashKey() {
  // Drawn once, on first use, and then constant for the process: a key that changed would make
  // entries already in the table impossible to find.
  static const std::uint64_t key = [] {
    Bytes seed = SecureRandom::data(8);
    std::uint64_t k = 0;
    std::memcpy(&k, seed.data(), sizeof k);
    return k;
  }();
  return key;
}

}  // namespace

std::size_t HostSignalingRouter::UUIDHash::operator()(const UUID& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  std::uint64_t x = a ^ processHashKey() ^ (b * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30, x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27, x *= 0x94D049BB133111EBull;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

std::shared_ptr<HostSignalingRouter> HostSignalingRouter::make(std::shared_ptr<InternetSignalingTransport> primary,
                                                               std::shared_ptr<InternetSignalingTransport> legacy) {
  std::shared_ptr<HostSignalingRouter> router(new HostSignalingRouter(std::move(primary), std::move(legacy)));
  // Subscribing needs weak_from_this, which works only once a shared_ptr owns the router, so it
  // happens here and not in the constructor.
  router->subscribe(router->primary_, 0);
  if (router->legacy_) router->subscribe(router->legacy_, 1);
  return router;
}

HostSignalingRouter::HostSignalingRouter(std::shared_ptr<InternetSignalingTransport> primary,
                                         std::shared_ptr<InternetSignalingTransport> legacy)
    : primary_(std::move(primary)), legacy_(std::move(legacy)) {}

void HostSignalingRouter::subscribe(const std::shared_ptr<InternetSignalingTransport>& route, int number) {
  // The router owns its routes and they hold these callbacks; a strong pointer here would form a
  // cycle and keep all of them alive.
  std::weak_ptr<HostSignalingRouter> weak = weak_from_this();
  route->onStateChange = [weak, number](InternetSignalingState state) {
    if (auto self = weak.lock()) self->handleState(number, state);
  };
  route->onEnvelope = [weak, number](const SignalingEnvelope& envelope) {
    if (auto self = weak.lock()) self->handleEnvelope(number, envelope);
  };
}

void HostSignalingRouter::start() {
  {
    std::lock_guard guard(lock_);
    stopped_ = false;
    states_.clear();
    routes_.clear();
    routeOrder_.clear();
    reportedState_ = InternetSignalingState::idle;
  }
  primary_->start();
  if (legacy_) legacy_->start();
}

void HostSignalingRouter::stop() {
  {
    std::lock_guard guard(lock_);
    // Set before the routes are stopped, so that their own state reports are dropped and the
    // report at the end speaks for both.
    stopped_ = true;
    reportedState_ = InternetSignalingState::stopped;
    states_.clear();
    routes_.clear();
    routeOrder_.clear();
  }
  primary_->stop();
  if (legacy_) legacy_->stop();
  if (onStateChange) onStateChange(InternetSignalingState::stopped);
}

void HostSignalingRouter::handleState(int route, InternetSignalingState state) {
  InternetSignalingState merged;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    states_[route] = state;
    auto any = [&](InternetSignalingState s) {
      return std::any_of(states_.begin(), states_.end(), [&](const auto& entry) { return entry.second == s; });
    };
    // The best route decides: with route 0 reconnecting and route 1 connected the result is
    // connected. Idle and stopped routes count as connecting.
    merged = any(InternetSignalingState::connected)      ? InternetSignalingState::connected
             : any(InternetSignalingState::reconnecting) ? InternetSignalingState::reconnecting
                                                         : InternetSignalingState::connecting;
    if (merged == reportedState_) return;
    reportedState_ = merged;
  }
  if (onStateChange) onStateChange(merged);
}

void HostSignalingRouter::handleEnvelope(int route, const SignalingEnvelope& envelope) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    auto bound = routes_.find(envelope.sessionID);
    // The first request binds the session. The same request arriving later on the other route does
    // not rebind it and is dropped below. Eviction goes by age of binding, not by last use: the
    // 17th session pushes out the first.
    if (bound == routes_.end() && envelope.kind == SignalingMessageKind::connectRequest) {
      routes_.emplace(envelope.sessionID, route);
      routeOrder_.push_back(envelope.sessionID);
      while (routeOrder_.size() > maximumBoundSessions) {
        routes_.erase(routeOrder_.front());
        routeOrder_.pop_front();
      }
      // Looked up again because bound still holds the end iterator from before the insertion.
      bound = routes_.find(envelope.sessionID);
    }
    if (bound == routes_.end() || bound->second != route) return;
  }
  if (onEnvelope) onEnvelope(envelope);
}

void HostSignalingRouter::send(const SignalingEnvelope& envelope) {
  int route;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    auto bound = routes_.find(envelope.sessionID);
    if (bound == routes_.end()) return;
    route = bound->second;
  }
  if (route == 0) {
    primary_->send(envelope);
  } else if (legacy_) {
    legacy_->send(envelope);
  }
}

}  // namespace tessary
