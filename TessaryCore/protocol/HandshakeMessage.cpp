/*
 * Translates the handshake messages to and from JSON. The coder for HandshakeMessage picks the
 * case name and puts the content under "_0"; for a request or an acceptance, that content is coded
 * by the struct's own `encode` and `decode`, while a rejection carries only its reason string.
 * Field and case names appear once for each direction and must stay equal in both.
 */
#include "TessaryCore/protocol/HandshakeMessage.hpp"

namespace tessary {

void PairingRequest::encode(coding::ObjectEncoder& out) const {
  out("hostID", hostID);
  out("clientID", clientID);
  out("clientName", clientName);
  out("clientPublicKey", clientPublicKey);
  out("clientNonce", clientNonce);
  out("authenticationProof", authenticationProof);
}

// Filled by position in declaration order. The last three values are all byte strings, so a
// swapped pair would compile and put the key, nonce or proof in the wrong field.
PairingRequest PairingRequest::decode(const coding::ObjectDecoder& in) {
  return PairingRequest{in.required<UUID>("hostID"),          in.required<UUID>("clientID"),
                        in.required<std::string>("clientName"), in.required<Bytes>("clientPublicKey"),
                        in.required<Bytes>("clientNonce"),     in.required<Bytes>("authenticationProof")};
}

void PairingAccepted::encode(coding::ObjectEncoder& out) const {
  out("hostID", hostID);
  out("sessionID", sessionID);
  out("serverNonce", serverNonce);
}

// `sessionID` and `serverNonce` have the same type, so only their order here keeps them apart.
// Their lengths are not checked at this point.
PairingAccepted PairingAccepted::decode(const coding::ObjectDecoder& in) {
  return PairingAccepted{in.required<UUID>("hostID"), in.required<Bytes>("sessionID"),
                         in.required<Bytes>("serverNonce")};
}

namespace coding {

// Each accessor gives null unless the variant holds its type, so the tests in turn find the one
// case that is present.
Json Coder<HandshakeMessage>::encode(const HandshakeMessage& message) {
  ObjectEncoder values;
  if (auto r = message.asRequest()) {
    values("_0", *r);
    return encodeCase("request", std::move(values));
  }
  if (auto a = message.asAccepted()) {
    values("_0", *a);
    return encodeCase("accepted", std::move(values));
  }
  // Reached only when the message is neither a request nor an acceptance, which leaves the
  // rejection, so the pointer is not null. A fourth alternative would need its own branch above.
  values("_0", *message.rejectionReason());
  return encodeCase("rejected", std::move(values));
}

HandshakeMessage Coder<HandshakeMessage>::decode(const Json& json, const std::string& path) {
  auto [name, body] = decodeCase(json, {"request", "accepted", "rejected"}, path);
  // The case name is added to the path, so the path handed to the inner decoder names the place
  // inside the message.
  ObjectDecoder values(*body, childPath(path, name));
  if (name == "request") return HandshakeMessage::request(values.required<PairingRequest>("_0"));
  if (name == "accepted") return HandshakeMessage::accepted(values.required<PairingAccepted>("_0"));
  // Takes whatever name is left as "rejected"; a name added to the list above needs its own test
  // before this line.
  return HandshakeMessage::rejected(values.required<std::string>("_0"));
}

}  // namespace coding
}  // namespace tessary
