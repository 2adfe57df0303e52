#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TessaryCore/internet/InternetSignalingTransport.hpp"

namespace tessary {

// The host's two signalling routes as one: the relay client (route 0) and, when the
// cloud container is configured, the cloud mailbox (route 1). Their states merge into
// one; each phone session is bound to the route that carried its "connectRequest",
// only that route's envelopes of the session pass, and sends go out on it.
class HostSignalingRouter final : public InternetSignalingTransport,
                                  public std::enable_shared_from_this<HostSignalingRouter> {
 public:
  // Most sessions kept bound; the oldest binding goes first.
  static constexpr std::size_t maximumBoundSessions = 16;

  // Subscribes to both routes; starts nothing. `legacy` may be null.
  static std::shared_ptr<HostSignalingRouter> make(std::shared_ptr<InternetSignalingTransport> primary,
                                                   std::shared_ptr<InternetSignalingTransport> legacy);

  void start() override;
  void stop() override;
  void send(const SignalingEnvelope& envelope) override;

  const std::shared_ptr<InternetSignalingTransport>& primary() const { return primary_; }
  const std::shared_ptr<InternetSignalingTransport>& legacy() const { return legacy_; }

 private:
  HostSignalingRouter(std::shared_ptr<InternetSignalingTransport> primary,
                      std::shared_ptr<InternetSignalingTransport> legacy);
  void subscribe(const std::shared_ptr<InternetSignalingTransport>& route, int number);
  void handleState(int route, InternetSignalingState state);
  void handleEnvelope(int route, const SignalingEnvelope& envelope);

  struct UUIDHash {
    std::size_t operator()(const UUID& id) const noexcept;
  };

  const std::shared_ptr<InternetSignalingTransport> primary_;
  const std::shared_ptr<InternetSignalingTransport> legacy_;
  std::mutex lock_;
  bool stopped_ = true;
  std::map<int, InternetSignalingState> states_;
  InternetSignalingState reportedState_ = InternetSignalingState::idle;
  std::unordered_map<UUID, int, UUIDHash> routes_;
  std::deque<UUID> routeOrder_;
};

}  // namespace tessary
