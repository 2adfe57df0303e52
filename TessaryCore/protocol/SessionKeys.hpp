#pragma once

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"

namespace tessary {

// Which direction key a side seals with.
enum class PeerRole { host, client };

// The two direction keys and the session id of one local session.
struct SessionKeys {
  Bytes outgoing;   // 32 bytes: this side seals with it
  Bytes incoming;   // 32 bytes: this side opens with it
  Bytes sessionID;  // 16 bytes, the same on both sides

  bool operator==(const SessionKeys&) const = default;

  // X25519 agreement, then HKDF-SHA-256 to a master key and the two direction keys.
  // Throws CryptoError when the peer key is not 32 bytes or the agreement fails.
  static SessionKeys derive(const PairingKeyMaterial& localKey, const Bytes& remotePublicKey, const Bytes& salt,
                            PeerRole role);
};

}  // namespace tessary
