#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/icloud/CloudDatabase.hpp"
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"
#include "TessaryCore/icloud/CloudSignalingCodec.hpp"
#include "TessaryCore/internet/InternetSignalingTransport.hpp"
#include "TessaryCore/internet/SignalingReplayGuard.hpp"

namespace tessary {

// The cloud mailbox signalling route. Each side owns one record in the container's
// public database and appends every outgoing envelope to it, sealed; it polls the other
// side's record for envelopes meant for it. The side follows from the credential: the
// host's own credential has its host id as device id too.
//
// Two threads of its own, made when first needed: the poller (account check, then one
// poll per interval) and the single sender, which writes queued envelopes one at a time
// in the order of send(). Releasing the client stops it and waits for both (a write or
// fetch under way ends first); released from inside one of its own callbacks, that
// thread ends by itself without calling out again. Callbacks come on either thread; the
// owner must accept calls from any thread.
class CloudKitSignalingClient final : public InternetSignalingTransport {
 public:
  static constexpr std::string_view containerIdentifier = CloudKitRuntimeAvailability::containerIdentifier;
  static constexpr std::string_view recordType = "TrellinSignalMailbox";
  static constexpr std::size_t maximumItems = 64;
  static constexpr std::size_t maximumMailboxBytes = 800'000;
  static constexpr int maximumWriteAttempts = 3;
  static constexpr std::chrono::milliseconds retryStep{150};
  static constexpr double minimumPollInterval = 0.25;
  static constexpr double maximumPollInterval = 5;
  // Envelopes waiting for the sender; past this the oldest waiting one is dropped (the
  // record keeps only the newest 64 anyway).
  static constexpr std::size_t maximumQueuedSends = 64;
  // The longest pause a service's retry-after may impose on polling.
  static constexpr double maximumRetryAfter = 3600;

  struct Core;

  // Whether the task a pause belongs to was ended (stop(), a later start(), release).
  class Cancellation {
   public:
    bool isCancelled() const;
    // Waits up to `duration`; false when cancelled first.
    bool waitFor(std::chrono::nanoseconds duration) const;

   private:
    friend class CloudKitSignalingClient;
    Cancellation(std::shared_ptr<Core> core, std::uint64_t generation) : core_(std::move(core)), generation_(generation) {}
    std::shared_ptr<Core> core_;
    std::uint64_t generation_;
  };
  // Pauses between polls and between write attempts; injectable so tests control time.
  using Sleeper = std::function<void(std::chrono::nanoseconds, const Cancellation&)>;

  // Opens the container through `factory` and its public database; no container (or no
  // factory) leaves every account check, poll and write failing with iCloudUnavailable.
  // Created stopped and idle; never fails.
  static std::shared_ptr<CloudKitSignalingClient> make(std::string containerIdentifier, SignalingCredential credential,
                                                       double pollInterval, CloudContainerFactory factory,
                                                       const Clock& clock = Clock::system(), Sleeper sleeper = {});
  ~CloudKitSignalingClient() override;
  CloudKitSignalingClient(const CloudKitSignalingClient&) = delete;
  CloudKitSignalingClient& operator=(const CloudKitSignalingClient&) = delete;

  // English progress sentences; the host leaves it unset.
  std::function<void(const std::string&)> onDiagnostic;

  // When stopped: asks the account status again, then polls; reports connecting.
  void start() override;
  // Ends polling, drops envelopes not yet being written and reports stopped (right after
  // any report already leaving on another thread). A write under way runs to its end but
  // reports nothing. A later start() keeps the replay memory and the cached record.
  void stop() override;
  // Queues the envelope for the sender; dropped without a report while stopped.
  void send(const SignalingEnvelope& envelope) override;

  InternetSignalingState state() const;
  std::uint64_t pollNanoseconds() const;
  const SignalingCredential& credential() const;
  bool isHostSide() const;
  // This side's record and the peer's.
  CloudRecordID outgoingRecordID() const;
  CloudRecordID incomingRecordID() const;

  // "tessary-" + host id in lower case + "-host" or "-client".
  static std::string recordName(const UUID& hostID, bool hostSide);
  // The interval limited to 0.25 ... 5 s (not a number: 0.25 s), in whole nanoseconds.
  static std::uint64_t pollNanoseconds(double interval);
  // The sealed items of "mailbox", oldest first; anything unreadable reads as empty.
  static std::vector<Bytes> decodeMailbox(const CloudRecord& record);
  // The diagnostic of a failure for "CloudKit setup", "CloudKit sync" or "CloudKit send".
  static std::string describe(const std::exception& failure, std::string_view operation);
  static std::string accountStatusText(CloudAccountStatus status);
  // The pause a failure asks for: its retry-after raised to whole seconds, at most
  // maximumRetryAfter; none when it carries no usable interval.
  static std::optional<std::chrono::nanoseconds> retryAfterPause(const std::exception& failure);

 private:
  struct Passkey {};

 public:
  CloudKitSignalingClient(Passkey, std::string containerIdentifier, SignalingCredential credential,
                          double pollInterval, CloudContainerFactory factory, const Clock& clock, Sleeper sleeper);

 private:
  // Everything the two threads use; they hold it, not the client, so the client's
  // release stops and joins them.
  std::shared_ptr<Core> core_;
  std::thread poller_;  // guarded by the core's lock
  std::thread sender_;  // guarded by the core's lock
};

}  // namespace tessary
