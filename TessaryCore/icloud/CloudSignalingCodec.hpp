#pragma once

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/icloud/CloudSignalingError.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/internet/SignalingEnvelope.hpp"

namespace tessary {

// Seals signalling envelopes into opaque mailbox items and opens them again:
// ChaCha20-Poly1305 under the pair's 32-byte access token, with the mailbox label and
// the lower-case host id as associated data, so an item is bound to this use and this
// host. An item is nonce (12) | ciphertext (the envelope's JSON) | tag (16).
class CloudSignalingCodec {
 public:
  static constexpr std::size_t overheadBytes = 28;

  // Never fails; a token of the wrong length makes every seal and open fail.
  explicit CloudSignalingCodec(const SignalingCredential& credential, const Clock& clock = Clock::system());

  const UUID& hostID() const { return hostID_; }

  // Validates the envelope for this host at the current time first, so nothing that a
  // receiver would refuse is ever written. Throws Error<SignalingError> from validation.
  Bytes seal(const SignalingEnvelope& envelope) const;
  // Throws Error<CloudSignalingError>(authenticationFailed) for an item that is too short,
  // fails its tag or does not decode; Error<SignalingError> when the envelope it holds is
  // not valid for this host at `now`.
  SignalingEnvelope open(const Bytes& item, Date now) const;

  // The associated data of every item of this host: label, then the host id in lower case.
  Bytes associatedData() const;

 private:
  UUID hostID_;
  Bytes key_;
  const Clock* clock_;
};

}  // namespace tessary
