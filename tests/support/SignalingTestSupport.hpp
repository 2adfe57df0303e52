/*
 * Lets a test watch a signalling transport or stand in for one. The recorder puts itself behind a
 * route's two callbacks, stores what arrives under its mutex and wakes the waiting methods; its
 * getters return copies, so a test can inspect them while more events come in. The fake works the
 * other way round: start, stop and send calls are counted or stored, and the test fires the
 * callbacks itself.
 */
#pragma once

// Recorders for signalling routes in tests: states and envelopes as they arrive, with
// bounded waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "TessaryCore/internet/InternetSignalingTransport.hpp"

namespace tessary::test {

class RouteRecorder {
 public:
  struct StateEvent {
    InternetSignalingState state;
    // When the recorder got the report, on a clock that never jumps, so gaps between events can be
    // measured.
    std::chrono::steady_clock::time_point at;
  };

  // Replaces the handlers the route had. The new ones hold a plain pointer to this recorder, so it
  // must outlive the route's last callback. Several attached routes share one history.
  void attach(InternetSignalingTransport& route) {
    route.onStateChange = [this](InternetSignalingState s) {
      std::lock_guard g(mutex_);
      states_.push_back({s, std::chrono::steady_clock::now()});
      changed_.notify_all();
    };
    route.onEnvelope = [this](const SignalingEnvelope& e) {
      std::lock_guard g(mutex_);
      envelopes_.push_back(e);
      changed_.notify_all();
    };
  }

  std::vector<StateEvent> states() const {
    std::lock_guard g(mutex_);
    return states_;
  }
  std::vector<InternetSignalingState> stateValues() const {
    std::lock_guard g(mutex_);
    std::vector<InternetSignalingState> out;
    for (auto& s : states_) out.push_back(s.state);
    return out;
  }
  std::vector<SignalingEnvelope> envelopes() const {
    std::lock_guard g(mutex_);
    return envelopes_;
  }
  std::size_t count(InternetSignalingState state) const {
    std::lock_guard g(mutex_);
    std::size_t n = 0;
    for (auto& s : states_) n += s.state == state;
    return n;
  }
  // Waits until `state` has been reported at least `times` times in all.
  bool waitFor(InternetSignalingState state, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock g(mutex_);
    // Recounts the whole history on each wake-up, so earlier reports count: with `times` 2 and one
    // already stored, one more ends the wait. Call clear() first to wait for new reports only.
    return changed_.wait_for(g, timeout, [&] {
      std::size_t n = 0;
      for (auto& s : states_) n += s.state == state;
      return n >= times;
    });
  }
  // `n` is the total since the last clear(), not the number still to come.
  bool waitForEnvelopes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, timeout, [&] { return envelopes_.size() >= n; });
  }
  std::optional<InternetSignalingState> last() const {
    std::lock_guard g(mutex_);
    if (states_.empty()) return std::nullopt;
    return states_.back().state;
  }
  void clear() {
    std::lock_guard g(mutex_);
    states_.clear();
    envelopes_.clear();
  }

 private:
  // Mutable because the const getters and waits must lock too.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<StateEvent> states_;
  std::vector<SignalingEnvelope> envelopes_;
};

// A route the test drives by hand: it reports what the test says and records what it is
// asked to do.
class FakeSignalingRoute final : public InternetSignalingTransport {
 public:
  // Reports no state by itself; the test moves the route on with report().
  void start() override {
    std::lock_guard g(mutex_);
    ++starts_;
  }
  void stop() override {
    {
      std::lock_guard g(mutex_);
      ++stops_;
    }
    // Called after the lock is released: a handler that asks this route for stops() or sent()
    // would otherwise deadlock. It runs on the caller's thread, before stop() returns.
    if (onStateChange) onStateChange(InternetSignalingState::stopped);
  }
  void send(const SignalingEnvelope& envelope) override {
    std::lock_guard g(mutex_);
    sent_.push_back(envelope);
  }

  void report(InternetSignalingState state) {
    if (onStateChange) onStateChange(state);
  }
  void deliver(const SignalingEnvelope& envelope) {
    if (onEnvelope) onEnvelope(envelope);
  }
  std::vector<SignalingEnvelope> sent() const {
    std::lock_guard g(mutex_);
    return sent_;
  }
  void clearSent() {
    std::lock_guard g(mutex_);
    sent_.clear();
  }
  int starts() const {
    std::lock_guard g(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard g(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SignalingEnvelope> sent_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace tessary::test
