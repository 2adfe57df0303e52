/*
 * Turns a validated signalling envelope into an encrypted mailbox item and back, with the same key
 * and associated data in both directions. Sealing validates, encodes and then encrypts; opening
 * runs these steps in reverse, so an item's content is decoded only after its tag has been
 * checked.
 */
#include "TessaryCore/icloud/CloudSignalingCodec.hpp"

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/ProtocolLabels.hpp"

namespace tessary {

namespace {
[[noreturn]] void authenticationFailed() {
  throw Error<CloudSignalingError>(CloudSignalingError::authenticationFailed);
}
}  // namespace

CloudSignalingCodec::CloudSignalingCodec(const SignalingCredential& credential, const Clock& clock)
    : hostID_(credential.hostID), key_(credential.accessToken), clock_(&clock) {}

Bytes CloudSignalingCodec::associatedData() const {
  Bytes aad = ProtocolLabels::bytes(ProtocolLabels::cloudMailbox);
  append(aad, hostID_.lowercasedString());
  return aad;
}

Bytes CloudSignalingCodec::seal(const SignalingEnvelope& envelope) const {
  envelope.validated(clock_->now(), hostID_);
  Bytes json = ProtocolCoding::encode(envelope);
  // The nonce is drawn afresh for this item, because repeating one under the same key would break
  // the cipher's secrecy and its tag.
  Bytes item = crypto::AEAD::seal(key_, SecureRandom::data(crypto::AEAD::nonceLength), json, associatedData());
  secureWipe(json);
  return item;
}

SignalingEnvelope CloudSignalingCodec::open(const Bytes& item, Date now) const {
  if (item.size() < overheadBytes) authenticationFailed();
  std::optional<Bytes> json;
  try {
    json = crypto::AEAD::open(key_, item, associatedData());
  } catch (const CryptoError&) {
    authenticationFailed();  // a token of the wrong length opens nothing
  }
  if (!json) authenticationFailed();
  SignalingEnvelope envelope;
  try {
    envelope = ProtocolCoding::decode<SignalingEnvelope>(*json);
  } catch (const std::exception&) {
    // A decoding failure looks the same to the caller as a bad tag. Validation below stays outside
    // the try block, so its own error type passes through.
    authenticationFailed();
  }
  return envelope.validated(now, hostID_);
}

}  // namespace tessary
