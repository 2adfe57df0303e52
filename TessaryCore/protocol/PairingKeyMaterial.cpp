/*
 * Creates or restores an X25519 key pair, deriving the public key from the private one so that the
 * two match, and wipes the private bytes on destruction.
 */
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"

#include "TessaryCore/foundation/Crypto.hpp"

namespace tessary {

PairingKeyMaterial::PairingKeyMaterial() : privateKey_(crypto::X25519::generatePrivateKey()) {
  publicKey_ = crypto::X25519::publicKey(privateKey_);
}

PairingKeyMaterial::PairingKeyMaterial(Bytes privateKey, Bytes publicKey)
    : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

PairingKeyMaterial PairingKeyMaterial::fromRawRepresentation(const Bytes& raw) {
  // Derived first, so a rejected key throws before an object exists.
  Bytes publicKey = crypto::X25519::publicKey(raw);  // throws for anything but 32 bytes
  return PairingKeyMaterial(raw, std::move(publicKey));
}

PairingKeyMaterial::~PairingKeyMaterial() { secureWipe(privateKey_); }

}  // namespace tessary
