#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// Standard RFC 4648 Base64 with "=" padding and no line breaks.
std::string base64Encode(const Bytes& bytes);
// The same text appended to `out` as bytes, without an intermediate string.
void appendBase64(Bytes& out, const Bytes& bytes);
// Strict: the standard alphabet, padded to a multiple of 4, no white space,
// zero bits in the unused tail. Anything else gives no value.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe form: "-" and "_" for "+" and "/", no padding.
std::string base64URLEncode(const Bytes& bytes);
// Translates "-" and "_" back, pads, then decodes strictly; so standard text,
// padded or not, also reads.
std::optional<Bytes> base64URLDecode(std::string_view text);

}  // namespace tessary
