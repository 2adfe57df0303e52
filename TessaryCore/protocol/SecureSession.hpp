#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "TessaryCore/foundation/Error.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "TessaryCore/protocol/SessionKeys.hpp"

namespace tessary {

enum class SecureSessionError {
  replayDetected,     // the counter does not rise, or the box's nonce was already accepted
  malformedEnvelope,  // a box under 28 bytes, or the outgoing counter is exhausted
  // The session has accepted as many boxes as it can remember nonces for. The owner
  // must close the connection so that a new handshake starts a new session.
  nonceHistoryFull,
};
TESSARY_ERROR_DOMAIN(SecureSessionError, "TessaryCore.SecureSessionError");

// The encryption of one local session: ChaCha20-Poly1305 under per-direction keys,
// strictly rising counters, and a record of accepted nonces, since the counter travels
// unauthenticated and a captured box re-sent under a higher counter must not open again.
// Every operation runs under one lock, so seal and open may be called from any thread.
class SecureSession {
 public:
  // 3/4 of a 2^20-slot table, about 13 MiB at most; at 100 sealed messages a second
  // that lasts over two hours before the owner has to start a new handshake.
  static constexpr std::size_t defaultNonceHistoryLimit = (std::size_t{1} << 20) / 4 * 3;

  explicit SecureSession(const SessionKeys& keys, std::size_t nonceHistoryLimit = defaultNonceHistoryLimit);
  ~SecureSession();
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  std::uint64_t outgoingCounter() const;
  void setOutgoingCounter(std::uint64_t value);
  std::optional<std::uint64_t> lastIncomingCounter() const;
  void setLastIncomingCounter(std::optional<std::uint64_t> value);

  // Seals under the outgoing key with a fresh random nonce and the next counter.
  // Throws Error<SecureSessionError>(malformedEnvelope) once the counter is exhausted,
  // CryptoError when the cipher fails (the counter number then stays used).
  SecureEnvelope seal(const Bytes& plaintext, const Bytes& associatedData = {});

  // Opens an envelope whose counter lies above the last accepted one and whose nonce
  // was never accepted before. Throws Error<SecureSessionError> (replayDetected,
  // malformedEnvelope, nonceHistoryFull) or CryptoError when authentication fails;
  // a refused envelope changes nothing.
  Bytes open(const SecureEnvelope& envelope, const Bytes& associatedData = {});

  // True once no further envelope can be opened for lack of nonce history.
  bool nonceHistoryFull() const;

 private:
  class NonceHistory;

  mutable std::mutex mutex_;
  Bytes outgoingKey_;
  Bytes incomingKey_;
  std::uint64_t outgoingCounter_ = 0;
  std::optional<std::uint64_t> lastIncomingCounter_;
  std::unique_ptr<NonceHistory> nonces_;
};

}  // namespace tessary
