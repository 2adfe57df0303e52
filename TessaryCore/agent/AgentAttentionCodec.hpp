#pragma once

#include <string>
#include <string_view>

#include "TessaryCore/agent/AgentAttentionEvent.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"

namespace tessary {

// Seals attention events for the phone that shares the host's signalling credential:
// ChaCha20-Poly1305 under an HKDF key, with the recipient tag in the associated data.
class AgentAttentionCodec {
 public:
  explicit AgentAttentionCodec(const SignalingCredential& credential);

  // 64 lower-case hex digits marking the pair's records.
  const std::string& recipientID() const { return recipientID_; }
  const UUID& hostID() const { return hostID_; }

  // Nonce | ciphertext | tag, 28 bytes more than the event's JSON. Throws
  // Error<AgentAttentionError>(malformedEvent) for an event of another host or an
  // invalid one, EncodingError when the JSON cannot be written.
  Bytes seal(const AgentAttentionEvent& event, const Clock& clock = Clock::system()) const;
  // Throws authenticationFailed for bytes that do not open to an event JSON,
  // malformedEvent for an event of another host or one invalid at `now`.
  AgentAttentionEvent open(const Bytes& sealed, Date now) const;

  static std::string hexString(const Bytes& bytes);

 private:
  Bytes associatedData() const;

  std::string recipientID_;
  UUID hostID_;
  Bytes key_;
};

}  // namespace tessary
