#include "TessaryCore/protocol/SecureEnvelope.hpp"

#include <charconv>

namespace tessary {
namespace {

constexpr std::string_view kOpen = R"({"counter":)";
constexpr std::string_view kMiddle = R"(,"sealedBox":")";
constexpr std::string_view kClose = R"("})";

// The compact form only; no value sends the text to the shared reader.
std::optional<SecureEnvelope> decodeCompact(std::string_view text) {
  if (!text.starts_with(kOpen) || !text.ends_with(kClose)) return std::nullopt;
  std::string_view rest = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && rest[0] == '0')) return std::nullopt;
  SecureEnvelope envelope;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, envelope.counter);
  if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(kMiddle)) return std::nullopt;
  rest.remove_prefix(kMiddle.size());
  // Strict Base64 holds neither quotes nor escapes, so a string the shared reader would
  // spell differently ("\/") fails here and goes to it.
  auto box = base64Decode(rest);
  if (!box) return std::nullopt;
  envelope.sealedBox = std::move(*box);
  return envelope;
}

}  // namespace

template <>
Bytes ProtocolCoding::encode<SecureEnvelope>(const SecureEnvelope& envelope) {
  std::string counter = std::to_string(envelope.counter);
  Bytes out;
  out.reserve(kOpen.size() + counter.size() + kMiddle.size() + (envelope.sealedBox.size() + 2) / 3 * 4 +
              kClose.size());
  append(out, kOpen);
  append(out, counter);
  append(out, kMiddle);
  appendBase64(out, envelope.sealedBox);
  append(out, kClose);
  return out;
}

template <>
SecureEnvelope ProtocolCoding::decode<SecureEnvelope>(std::string_view text) {
  if (auto envelope = decodeCompact(text)) return std::move(*envelope);
  return fromJSON<SecureEnvelope>(parseJSON(text, '{'));
}

}  // namespace tessary
