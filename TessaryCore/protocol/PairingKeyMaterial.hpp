#pragma once

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// The host's long-lived X25519 key pair; kept in the keychain as the 32 raw private bytes.
class PairingKeyMaterial {
 public:
  // A new random private key.
  PairingKeyMaterial();
  // Throws CryptoError unless `raw` is a 32-byte X25519 private key.
  static PairingKeyMaterial fromRawRepresentation(const Bytes& raw);

  PairingKeyMaterial(const PairingKeyMaterial&) = default;
  PairingKeyMaterial& operator=(const PairingKeyMaterial&) = default;
  ~PairingKeyMaterial();

  const Bytes& rawRepresentation() const { return privateKey_; }
  const Bytes& publicKeyData() const { return publicKey_; }

 private:
  PairingKeyMaterial(Bytes privateKey, Bytes publicKey);
  Bytes privateKey_;
  Bytes publicKey_;
};

}  // namespace tessary
