/*
 * Turns a pairing payload into a compact code or link and reads scanned text back into a payload.
 * A scan is trimmed, a matching link is replaced by its decoded payload value, and the text is
 * then read as a compact code if it starts with the opener, or as Base64 JSON otherwise. Both
 * routes end in validate(), which fromCompactCode() on its own does not call. The order of fields
 * in compactCode() and the indexes in fromCompactCode() have to change together.
 */
#include "TessaryCore/protocol/PairingPayload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "TessaryCore/foundation/Base64.hpp"

namespace tessary {
namespace {

[[noreturn]] void malformed() { throw Error<PairingError>(PairingError::malformedQRCode); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    // n counts the continuation bytes that follow the lead byte, and cp gathers the bits of the
    // code point.
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here: E2 82 alone has n = 2 and size 2, so
    // 0 + 2 >= 2.
    if (i + n >= b.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length catches overlong forms: C0 80 gives code point 0, below the 0x80
    // that two bytes must reach.
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// White space and line breaks as Unicode defines them (categories Z*, U+0009...U+000D, U+0085).
bool isSpaceCodePoint(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the white-space character that starts at `i`, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  if (i >= s.size()) return 0;
  // A single byte covers only the ASCII spaces; U+0085 and U+00A0 take two bytes in UTF-8 and are
  // found by the next test.
  if (u(i) < 0x80) return isSpaceCodePoint(u(i)) ? 1 : 0;
  if ((u(i) & 0xE0) == 0xC0 && i + 1 < s.size())
    return isSpaceCodePoint((u(i) & 0x1F) << 6 | (u(i + 1) & 0x3F)) ? 2 : 0;
  if ((u(i) & 0xF0) == 0xE0 && i + 2 < s.size())
    return isSpaceCodePoint((u(i) & 0x0F) << 12 | (u(i + 1) & 0x3F) << 6 | (u(i + 2) & 0x3F)) ? 3 : 0;
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // The length must match exactly, so a continuation byte is not taken for a space: in C3 A0 the
  // lone A0 gives 0, and the pair decodes to U+00E0, which is no space either.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (spaceAt(s, end - n) == n) return n;
  return 0;
}

std::string_view trimmed(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (std::size_t n = spaceAt(s, begin)) begin += n;
  // For text made up only of white space, begin has already reached end, so this loop is skipped
  // and the result is empty.
  while (end > begin) {
    std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// Empty fields are kept so that positions stay fixed: "a..b" gives three fields, and empty text
// gives one empty field. The views point into s and must not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view s, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find(separator, start);
    if (dot == std::string_view::npos) {
      fields.push_back(s.substr(start));
      return fields;
    }
    fields.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

Bytes decodeField(std::string_view field) {
  auto bytes = base64URLDecode(field);
  if (!bytes) malformed();
  return std::move(*bytes);
}

std::string decodeTextField(std::string_view field) {
  Bytes bytes = decodeField(field);
  if (!isValidUTF8(bytes)) malformed();
  return stringFromBytes(bytes);
}

// An optional sign, then at least one decimal digit, within the signed 64-bit range.
std::int64_t decodeMilliseconds(std::string_view field) {
  std::string_view digits = field;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) malformed();
  for (char c : digits)
    if (c < '0' || c > '9') malformed();
  // from_chars accepts a minus sign but not a plus, so only the plus is removed. The digit test
  // above has already ruled out a second sign, as in "+-5".
  std::string_view number = field.front() == '+' ? field.substr(1) : field;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still overflow: 9223372036854775808 is one too many and is reported through
  // ec.
  if (ec != std::errc() || end != number.data() + number.size()) malformed();
  return value;
}

std::string encodeMilliseconds(Date date) {
  // Times keep only whole milliseconds, so 1.25 s becomes "1250" and finer fractions do not
  // survive a round trip.
  double ms = std::round(date.secondsSince1970 * 1000.0);  // halves away from zero
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(ms) || ms >= 9223372036854775808.0 || ms < -9223372036854775808.0)
    throw EncodingError("A pairing payload time lies outside the range of the pairing code.");
  return std::to_string(static_cast<std::int64_t>(ms));
}

// Strict percent-decoding: "%" needs two hexadecimal digits, the result must be UTF-8,
// and "+" stays a plus sign (the older links carry standard Base64 in the query).
std::optional<std::string> percentDecoded(std::string_view encoded) {
  // Valid only for characters that passed isHexDigit. Setting bit 0x20 folds upper case to lower,
  // so both 'F' and 'f' give 15.
  auto hexValue = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(static_cast<std::uint8_t>(encoded[i]));
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%4F"
    // gives the byte 0x4F.
    if (i + 2 >= encoded.size() || !isHexDigit(encoded[i + 1]) || !isHexDigit(encoded[i + 2])) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hexValue(encoded[i + 1]) << 4 | hexValue(encoded[i + 2])));
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return stringFromBytes(out);
}

// The decoded value of the first query item named `name`; no value when there is no such
// item or it has none ("payload" without "="). The query is split here rather than by
// Boost.URL 1.81, whose parameter iteration crashes on an empty query before a fragment.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  for (std::size_t start = 0; start <= query.size();) {
    // Without a further "&" the item runs to the end of the query; start then becomes size + 1,
    // which ends the loop.
    auto end = std::min(query.find('&', start), query.size());
    std::string_view item = query.substr(start, end - start);
    start = end + 1;
    auto equals = item.find('=');
    auto key = percentDecoded(item.substr(0, equals));
    // A key that cannot be decoded is skipped like one with another name, so it does not stop a
    // later match.
    if (!key || *key != name) continue;
    if (equals == std::string_view::npos) return std::nullopt;
    return percentDecoded(item.substr(equals + 1));  // the first item named so decides
  }
  return std::nullopt;
}

}  // namespace

std::optional<UUID> uuidFromCompactString(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  for (char c : text)
    if (!isHexDigit(c)) return std::nullopt;
  // Hyphens go in after digits 8, 12, 16 and 20, which gives the 36-character form passed to the
  // parser.
  std::string standard;
  standard.reserve(36);
  standard.append(text.substr(0, 8)).append("-").append(text.substr(8, 4)).append("-");
  standard.append(text.substr(12, 4)).append("-").append(text.substr(16, 4)).append("-").append(text.substr(20));
  return UUID::parse(standard);
}

void PairingPayload::validate(Date now) const {
  auto fail = [](PairingError e) { throw Error<PairingError>(e); };
  if (protocolVersion != currentProtocolVersion) fail(PairingError::unsupportedProtocol);
  if (token.size() < minimumTokenLength) fail(PairingError::invalidToken);
  if (hostPublicKey.size() != 32) fail(PairingError::invalidPublicKey);
  // The skew limit is inclusive: an issue time exactly 30 s ahead passes.
  if (issuedAt.secondsSince1970 > now.secondsSince1970 + maximumClockSkew) fail(PairingError::expired);
  // Written as a negated comparison so that a NaN expiry fails too. An expiry equal to now counts
  // as expired.
  if (!(expiresAt.secondsSince1970 > now.secondsSince1970)) fail(PairingError::expired);
  // A lifetime of exactly 600 s is still accepted.
  if (expiresAt.timeIntervalSince(issuedAt) > maximumLifetime) fail(PairingError::invalidExpiry);
}

std::string PairingPayload::compactCode() const {
  std::string id = hostID.lowercasedString();
  std::string compactID;
  compactID.reserve(32);
  for (char c : id)
    if (c != '-') compactID.push_back(c);
  std::string code(compactOpener);
  // Names are Base64-encoded because they may contain the "." separator, which is not in the
  // Base64 URL alphabet. The times are plain decimal numbers.
  for (const std::string& field :
       {compactID, base64URLEncode(bytesFromString(hostName)), base64URLEncode(bytesFromString(serviceName)),
        base64URLEncode(token), base64URLEncode(hostPublicKey), encodeMilliseconds(issuedAt),
        encodeMilliseconds(expiresAt)}) {
    code.push_back('.');
    code.append(field);
  }
  return code;
}

std::string PairingPayload::pairingURL() const { return std::string(linkPrefix) + compactCode(); }

PairingPayload PairingPayload::fromCompactCode(std::string_view code) {
  auto fields = splitKeepingEmpty(code, '.');
  // Eight fields are the opener plus the seven values.
  if (fields.size() != 8 || fields[0] != compactOpener) malformed();
  auto id = uuidFromCompactString(fields[1]);
  if (!id) malformed();
  PairingPayload payload;
  // The compact form has no version field; the opener stands for the current version.
  payload.protocolVersion = currentProtocolVersion;
  payload.hostID = *id;
  payload.hostName = decodeTextField(fields[2]);
  payload.serviceName = decodeTextField(fields[3]);
  payload.token = decodeField(fields[4]);
  payload.hostPublicKey = decodeField(fields[5]);
  payload.issuedAt = Date::fromMilliseconds(static_cast<double>(decodeMilliseconds(fields[6])));
  payload.expiresAt = Date::fromMilliseconds(static_cast<double>(decodeMilliseconds(fields[7])));
  return payload;
}

PairingPayload PairingPayload::fromScannedCode(std::string_view scanned, Date now) {
  // The parsed URL below is a view into this string, so the string has to stay in place while the
  // URL is read.
  std::string text(trimmed(scanned));

  auto url = boost::urls::parse_uri(text);
  // Scheme and host are compared case-sensitively. A link that does not match, or has no usable
  // payload item, leaves the text as it was for the tests below.
  if (url && url->scheme() == "tessary" && url->has_authority() && url->encoded_host() == "pair" &&
      url->has_query()) {
    // The value is a separate string, so the text can be replaced here, but url must not be read
    // afterwards.
    if (auto value = firstQueryValue(url->encoded_query(), "payload")) text = std::move(*value);
  }

  // Requiring the dot keeps Base64 text that happens to begin with the opener's letters out of
  // this branch.
  if (text.starts_with(std::string(compactOpener) + ".")) {
    PairingPayload payload = fromCompactCode(text);
    payload.validate(now);
    return payload;
  }

  auto json = base64URLDecode(text);
  if (!json) malformed();
  PairingPayload payload = ProtocolCoding::decode<PairingPayload>(*json);
  payload.validate(now);
  return payload;
}

HostPlatform PairingPayload::hostPlatform() const {
  // The platform is not stored; it follows from the service name's prefix, and names without that
  // prefix count as macOS.
  return serviceName.starts_with("kwx-win-") ? HostPlatform::windows : HostPlatform::macOS;
}

void PairingPayload::encode(coding::ObjectEncoder& out) const {
  out("protocolVersion", protocolVersion);
  out("hostID", hostID);
  out("hostName", hostName);
  out("serviceName", serviceName);
  out("token", token);
  out("hostPublicKey", hostPublicKey);
  out("issuedAt", issuedAt);
  out("expiresAt", expiresAt);
}

// Reads the version as sent, so that validate() can report an unsupported one.
PairingPayload PairingPayload::decode(const coding::ObjectDecoder& in) {
  PairingPayload p;
  p.protocolVersion = in.required<std::int64_t>("protocolVersion");
  p.hostID = in.required<UUID>("hostID");
  p.hostName = in.required<std::string>("hostName");
  p.serviceName = in.required<std::string>("serviceName");
  p.token = in.required<Bytes>("token");
  p.hostPublicKey = in.required<Bytes>("hostPublicKey");
  p.issuedAt = in.required<Date>("issuedAt");
  p.expiresAt = in.required<Date>("expiresAt");
  return p;
}

}  // namespace tessary
