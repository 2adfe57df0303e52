/*
 * Judges remote ICE candidate text and ties a candidate to a media section of an SDP.
 * isWellFormedCandidateLine normalises the line through candidateAttribute, splits it at white
 * space and tests the pieces by position with the small predicates. mediaSections builds the list
 * that mediaLineIndexFor searches, so the index it returns is a position in that same SDP. The
 * functions share no mutable state and report refusal by false or an empty optional.
 */
#include "TessaryCore/internet/WebRTCRemoteCandidateCheck.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "TessaryCore/internet/SDPText.hpp"

namespace tessary::remotecandidate {

namespace {

// Leaves room for the 8 fixed pieces and up to 28 name-value pairs.
constexpr std::size_t kMaximumPieces = 64;

// False for empty text. The cast matters because the ctype functions are undefined for negative
// char values.
bool allOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// The digit limit is what prevents overflow: callers allow at most 10 digits, which a 64-bit value
// holds easily. Leading zeros count towards it, so "00080" is port 80 but "000080" is refused.
std::optional<std::uint64_t> number(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits || !allOf(s, isdigit)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

bool isPort(std::string_view s) {
  auto v = number(s, 5);
  return v && *v <= 65535;
}

bool isAddress(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return true;
  // A host name (an mDNS name such as 1f4712db-ea17-4bcf-a596-105139dfd8bf.local).
  if (s.front() == '.' || s.front() == '-' || s.back() == '-') return false;
  bool letter = false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) letter = true;
    if (!std::isalnum(u) && c != '-' && c != '.') return false;
  }
  return letter && s.find("..") == std::string_view::npos;
}

bool isFoundation(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
         });
}

bool isToken(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u > 0x20 && u < 0x7F;
         });
}

std::string_view trimmed(std::string_view line) {
  const auto range = sdptext::trimmedRange(line);
  return line.substr(range.begin, range.end - range.begin);
}

}  // namespace

std::string candidateAttribute(std::string_view line) {
  auto text = trimmed(line);
  if (text.starts_with("a=")) text.remove_prefix(2);
  return std::string(text);
}

bool isWellFormedCandidateLine(std::string_view line) {
  std::string text = candidateAttribute(line);
  // The explicit length 3 keeps the NUL in the search set. An embedded NUL has to be refused
  // before isAddress, where inet_pton would stop reading at it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  if (!text.starts_with("candidate:")) return false;
  const auto pieces = sdptext::splitAtWhitespace(std::string_view(text).substr(10));
  // Pairs must be complete: 8 or 10 pieces pass, 9 does not.
  if (pieces.size() < 8 || pieces.size() > kMaximumPieces || (pieces.size() - 8) % 2 != 0) return false;
  if (!isFoundation(pieces[0])) return false;
  auto component = number(pieces[1], 3);
  if (!component || *component < 1 || *component > 256) return false;
  const auto transport = sdptext::asciiLowercased(pieces[2]);
  if (transport != "udp" && transport != "tcp") return false;
  auto priority = number(pieces[3], 10);
  // Ten digits can still exceed 32 bits, for example 4294967296.
  if (!priority || *priority > 0xFFFFFFFFull) return false;
  if (!isAddress(pieces[4]) || !isPort(pieces[5])) return false;
  if (pieces[6] != "typ") return false;
  const auto type = pieces[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return false;
  // Unknown names are accepted as long as both halves are printable tokens; only raddr and rport
  // have their values checked further.
  for (std::size_t i = 8; i + 1 < pieces.size(); i += 2) {
    const auto name = pieces[i];
    const auto value = pieces[i + 1];
    if (!isToken(name) || !isToken(value)) return false;
    if (name == "raddr" && !isAddress(value)) return false;
    if (name == "rport" && !isPort(value)) return false;
  }
  return true;
}

// Only the first mid after an m= row counts, and one before any m= row is ignored. Rows "m=audio",
// "a=mid:0", "m=video" give "0" and none.
std::vector<std::optional<std::string>> mediaSections(std::string_view sdp) {
  std::vector<std::optional<std::string>> sections;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view row = sdp.substr(pos, end - pos);
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (row.starts_with("m=")) {
      sections.emplace_back();
    } else if (row.starts_with("a=mid:") && !sections.empty() && !sections.back()) {
      sections.back() = std::string(row.substr(6));
    }
    pos = end + 1;
  }
  return sections;
}

std::optional<int> mediaLineIndexFor(const std::vector<std::optional<std::string>>& sections,
                                     const std::optional<std::string>& mid, int mediaLineIndex) {
  // An empty mid counts as absent and falls through to the index.
  if (mid && !mid->empty()) {
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (sections[i] == mid) return static_cast<int>(i);
    return std::nullopt;
  }
  if (mediaLineIndex < 0 || static_cast<std::size_t>(mediaLineIndex) >= sections.size()) return std::nullopt;
  return mediaLineIndex;
}

}  // namespace tessary::remotecandidate
