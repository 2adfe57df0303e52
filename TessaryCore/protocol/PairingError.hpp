#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// The error codes of pairing, shared by the payload rules and the host's handshake checks.
enum class PairingError {
  malformedQRCode,      // a pairing code, link or older Base64 form cannot be read
  unsupportedProtocol,  // protocolVersion is not 1
  invalidToken,         // token shorter than 24 bytes; a client nonce that is not 32 bytes
  invalidPublicKey,     // host key not 32 bytes; a client key not 32 bytes or not the stored one
  expired,              // issued more than 30 s ahead, or expiry not after now
  invalidExpiry,        // lifetime over 600 s
  tokenMismatch,        // the handshake's proof does not match
  hostMismatch,         // the handshake names another host
};
TESSARY_ERROR_DOMAIN(PairingError, "TessaryCore.PairingError");

}  // namespace tessary
