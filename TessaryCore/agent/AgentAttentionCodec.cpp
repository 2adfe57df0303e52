/*
 * Derives a sealing key and a recipient tag from one credential, then encrypts and decrypts
 * attention events with them. Two ends with the same credential derive the same values. seal
 * checks the event before encoding it; open authenticates the bytes first and then repeats the
 * checks on the decoded event.
 */
#include "TessaryCore/agent/AgentAttentionCodec.hpp"

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/ProtocolLabels.hpp"

namespace tessary {

AgentAttentionCodec::AgentAttentionCodec(const SignalingCredential& credential) : hostID_(credential.hostID) {
  // Both ends must feed in the same bytes, so the letter case of the UUID text is fixed here.
  const Bytes info = bytesFromString(credential.hostID.lowercasedString());
  key_ = crypto::hkdfSha256(credential.accessToken, ProtocolLabels::bytes(ProtocolLabels::attentionPayloadSalt), info,
                            crypto::AEAD::keyLength);
  // Its own salt gives the tag a different key from the one that seals.
  Bytes routeKey = crypto::hkdfSha256(credential.accessToken, ProtocolLabels::bytes(ProtocolLabels::attentionRouteSalt), info, 32);
  recipientID_ = hexString(crypto::hmacSha256(routeKey, ProtocolLabels::bytes(ProtocolLabels::attentionRecipient)));
  secureWipe(routeKey);
}

Bytes AgentAttentionCodec::associatedData() const {
  // The label and the hex tag are authenticated but not part of the output, so open must rebuild
  // them byte for byte.
  Bytes aad = ProtocolLabels::bytes(ProtocolLabels::attentionSealing);
  append(aad, recipientID_);
  return aad;
}

Bytes AgentAttentionCodec::seal(const AgentAttentionEvent& event, const Clock& clock) const {
  if (event.hostID != hostID_) throw Error<AgentAttentionError>(AgentAttentionError::malformedEvent);
  event.validate(clock.now());
  Bytes json = ProtocolCoding::encode(event);
  // Each call draws a new nonce, because ChaCha20-Poly1305 must not use one twice under the same
  // key.
  return crypto::AEAD::seal(key_, SecureRandom::data(crypto::AEAD::nonceLength), json, associatedData());
}

AgentAttentionEvent AgentAttentionCodec::open(const Bytes& sealed, Date now) const {
  auto authenticationFailed = [] { return Error<AgentAttentionError>(AgentAttentionError::authenticationFailed); };
  if (sealed.size() < crypto::AEAD::nonceLength + crypto::AEAD::tagLength) throw authenticationFailed();
  auto plaintext = crypto::AEAD::open(key_, sealed, associatedData());
  if (!plaintext) throw authenticationFailed();
  AgentAttentionEvent event;
  try {
    event = ProtocolCoding::decode<AgentAttentionEvent>(*plaintext);
  } catch (const DecodingError&) {
    // Authentic bytes that are not an event are reported just like a failed tag.
    throw authenticationFailed();
  }
  if (event.hostID != hostID_) throw Error<AgentAttentionError>(AgentAttentionError::malformedEvent);
  event.validate(now);
  return event;
}

std::string AgentAttentionCodec::hexString(const Bytes& bytes) { return hexEncode(bytes); }

}  // namespace tessary
