#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// Sent by the host inside the secure session once a new phone has paired; the phone
// proves itself with `reconnectSecret` in place of the one-time token from then on.
struct PairingCredential {
  UUID clientID;
  Bytes reconnectSecret;  // the host makes 32 random bytes
  Date issuedAt;

  bool operator==(const PairingCredential&) const = default;

  void encode(coding::ObjectEncoder& out) const {
    out("clientID", clientID);
    out("reconnectSecret", reconnectSecret);
    out("issuedAt", issuedAt);
  }
  static PairingCredential decode(const coding::ObjectDecoder& in) {
    return PairingCredential{in.required<UUID>("clientID"), in.required<Bytes>("reconnectSecret"),
                             in.required<Date>("issuedAt")};
  }
};

}  // namespace tessary
