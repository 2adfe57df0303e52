#pragma once

#include <cstdint>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// One sealed message: the sender's counter beside a ChaCha20-Poly1305 box in its
// combined form (12-byte nonce | ciphertext | 16-byte tag). The counter is not sealed.
struct SecureEnvelope {
  std::uint64_t counter = 0;
  Bytes sealedBox;

  bool operator==(const SecureEnvelope&) const = default;

  void encode(coding::ObjectEncoder& out) const {
    out("counter", counter);
    out("sealedBox", sealedBox);
  }
  static SecureEnvelope decode(const coding::ObjectDecoder& in) {
    return SecureEnvelope{in.required<std::uint64_t>("counter"), in.required<Bytes>("sealedBox")};
  }
};

// The envelope travels in every sealed frame, video included, so its JSON skips the
// general JSON tree: the writer gives the same bytes as the shared coding, and the reader
// takes the compact form {"counter":N,"sealedBox":"…"} directly and leaves every other
// spelling to the shared reader, so what is accepted and refused does not change.
template <>
Bytes ProtocolCoding::encode<SecureEnvelope>(const SecureEnvelope& envelope);
template <>
SecureEnvelope ProtocolCoding::decode<SecureEnvelope>(std::string_view text);

}  // namespace tessary
