/*
 * Turns a key agreement into the two direction keys and the id of a session. Both sides reach the
 * same master key, and the role alone decides which direction key is outgoing.
 */
#include "TessaryCore/protocol/SessionKeys.hpp"

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/protocol/ProtocolLabels.hpp"

namespace tessary {

SessionKeys SessionKeys::derive(const PairingKeyMaterial& localKey, const Bytes& remotePublicKey, const Bytes& salt,
                                PeerRole role) {
  Bytes shared = crypto::X25519::sharedSecret(localKey.rawRepresentation(), remotePublicKey);
  Bytes master = crypto::hkdfSha256(shared, salt, ProtocolLabels::bytes(ProtocolLabels::sessionInfo), 32);
  secureWipe(shared);
  Bytes hostSeals = crypto::hkdfSha256(master, {}, ProtocolLabels::bytes(ProtocolLabels::hostToClientInfo), 32);
  Bytes clientSeals = crypto::hkdfSha256(master, {}, ProtocolLabels::bytes(ProtocolLabels::clientToHostInfo), 32);
  Bytes digest = crypto::sha256(master);
  secureWipe(master);
  // The first half of the 32-byte SHA-256 digest of the master key.
  Bytes sessionID(digest.begin(), digest.begin() + 16);
  // The two returns mirror each other: the host's outgoing key must be the client's incoming one.
  if (role == PeerRole::host) return SessionKeys{std::move(hostSeals), std::move(clientSeals), std::move(sessionID)};
  return SessionKeys{std::move(clientSeals), std::move(hostSeals), std::move(sessionID)};
}

}  // namespace tessary
