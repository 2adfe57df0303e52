#pragma once

#include <string>

namespace tessary::test {

// A pairing link the size of real ones (244 bytes): "KWX1", the host id without hyphens, the
// host and service names, the token and the public key in unpadded URL-safe Base64, and the
// issue and expiry times in milliseconds.
inline std::string realisticPairingLink() {
  return "tessary://pair?payload=KWX1."
         "1b4e28ba2fa111d2883f0016d3cca427."
         "SGFuYWtv4oCZcyBMaW51eCBXb3Jrc3RhdGlvbiAoNEsp."
         "VGVzc2FyeS0xQjRFMjhCQQ."
         "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8."
         "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8."
         "1718000000000."
         "1718000600000";
}

}  // namespace tessary::test
