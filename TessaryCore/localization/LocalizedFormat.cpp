/*
 * Splits a printf-like text into segments, each a literal run followed by an optional argument
 * index, and joins them again with the arguments filled in. Parsing also records the type expected
 * at each position as the signature. A placeholder outside the small accepted set makes the whole
 * parse fail.
 */
#include "TessaryCore/localization/LocalizedFormat.hpp"

namespace tessary {

namespace {

// Positions beyond this are refused, so a malformed table cannot make us allocate much.
constexpr std::size_t maximumPosition = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<LocalizedFormat> LocalizedFormat::parse(std::string_view text) {
  LocalizedFormat format;
  std::string literal;
  std::size_t nextSequential = 0;
  bool sawPositional = false;
  bool sawSequential = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      literal.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '%') {
      literal.push_back('%');
      ++i;
      continue;
    }
    // Optional position: digits followed by '$'.
    std::optional<std::size_t> position;
    std::size_t digitsEnd = i;
    while (digitsEnd < text.size() && isDigit(text[digitsEnd]) && digitsEnd - i < 3) ++digitsEnd;
    // Digits count as a position only before '$'. In "%5d" they stay unread and the switch below
    // refuses the '5', so widths are not accepted.
    if (digitsEnd > i && digitsEnd < text.size() && text[digitsEnd] == '$') {
      std::size_t value = 0;
      for (std::size_t k = i; k < digitsEnd; ++k) value = value * 10 + static_cast<std::size_t>(text[k] - '0');
      if (value == 0 || value > maximumPosition) return std::nullopt;
      // Positions are written from 1 and stored from 0: "%2$@" gives argument 1.
      position = value - 1;
      i = digitsEnd + 1;
    }
    std::size_t longs = 0;
    while (i < text.size() && text[i] == 'l' && longs < 2) {
      ++longs;
      ++i;
    }
    if (i >= text.size()) return std::nullopt;
    PlaceholderType type;
    switch (text[i]) {
      case '@':
        if (longs != 0) return std::nullopt;
        type = PlaceholderType::text;
        break;
      case 'd':
      case 'i':
        type = PlaceholderType::signedInteger;
        break;
      case 'u':
        type = PlaceholderType::unsignedInteger;
        break;
      default:
        return std::nullopt;
    }
    ++i;
    std::size_t argument;
    if (position) {
      sawPositional = true;
      argument = *position;
    } else {
      sawSequential = true;
      argument = nextSequential++;
      if (argument >= maximumPosition) return std::nullopt;
    }
    // Numbered and unnumbered placeholders cannot be mixed: "%@ %2$@" is refused.
    if (sawPositional && sawSequential) return std::nullopt;
    auto [it, inserted] = format.signature_.emplace(argument, type);
    // A position may repeat with the same type, but "%1$@ %1$d" asks for two types and fails.
    if (!inserted && it->second != type) return std::nullopt;
    format.segments_.push_back({std::move(literal), argument});
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    literal.clear();
  }
  if (!literal.empty()) format.segments_.push_back({std::move(literal), std::nullopt});
  return format;
}

std::string LocalizedFormat::render(std::span<const FormatArgument> arguments) const {
  std::string out;
  for (const auto& segment : segments_) {
    out += segment.literal;
    // An index past the given arguments prints nothing, and the literal text around it stays.
    if (segment.argument && *segment.argument < arguments.size()) out += arguments[*segment.argument].rendered();
  }
  return out;
}

}  // namespace tessary
