#pragma once

#include <functional>

#include "TessaryCore/internet/InternetSignalingState.hpp"
#include "TessaryCore/internet/SignalingEnvelope.hpp"

namespace tessary {

// One signalling route (the relay client, the cloud mailbox, the router over both).
// The owner sets both callbacks before start(); a route may call them on any thread,
// also concurrently with each other.
class InternetSignalingTransport {
 public:
  virtual ~InternetSignalingTransport() = default;

  // Each new state of the route.
  std::function<void(InternetSignalingState)> onStateChange;
  // Only envelopes that decoded, passed SignalingEnvelope::validated with the route's own
  // host id and passed the route's replay guard.
  std::function<void(const SignalingEnvelope&)> onEnvelope;

  // Begins (or begins again) to connect and to receive.
  virtual void start() = 0;
  // Reports stopped; no envelope is delivered afterwards.
  virtual void stop() = 0;
  // Hands one envelope to the route; a failure shows only as a change of state.
  virtual void send(const SignalingEnvelope& envelope) = 0;
};

}  // namespace tessary
