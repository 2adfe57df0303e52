#include "TessaryCore/foundation/ProtocolCoding.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>


namespace tessary {
namespace coding {

std::string typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

void typeMismatch(std::string_view expected, const Json& found, const std::string& path) {
  throw DecodingError("Expected to decode " + std::string(expected) + " but found " + typeName(found) + " instead.",
                      path);
}

Json encodeNumber(double value) {
  if (!std::isfinite(value)) throw EncodingError("Unable to encode a non-finite number in JSON.");
  // Whole values are written as integers ("1500", never "1500.0").
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::trunc(value) == value && std::fabs(value) <= kExact) {
    if (value == 0) return 0;  // also for -0.0
    return static_cast<std::int64_t>(value);
  }
  return value;
}

Json encodeCase(std::string_view caseName, ObjectEncoder&& values) {
  Json out = Json::object();
  out[std::string(caseName)] = std::move(values.json());
  return out;
}

std::pair<std::string, const Json*> decodeCase(const Json& json, std::initializer_list<std::string_view> caseNames,
                                               const std::string& path) {
  if (!json.is_object()) typeMismatch("a dictionary", json, path);
  const std::string* found = nullptr;
  const Json* value = nullptr;
  int count = 0;
  for (auto it = json.begin(); it != json.end(); ++it) {
    for (auto name : caseNames) {
      if (it.key() == name) {
        ++count;
        found = &it.key();
        value = &it.value();
      }
    }
  }
  if (count != 1) throw DecodingError(std::string(kInvalidNumberOfKeys), path);
  if (!value->is_object()) typeMismatch("a dictionary", *value, childPath(path, *found));
  return {*found, value};
}

}  // namespace coding

std::string dumpJSON(const Json& json) {
  try {
    return json.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw EncodingError(std::string("Unable to encode the value as JSON: ") + e.what());
  }
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void refuse(std::string description) { throw DecodingError(std::move(description)); }
[[noreturn]] void invalid() { refuse("The given data was not valid JSON."); }

// Checks the whole text against the JSON grammar (RFC 8259, as nlohmann reads it) in one
// pass that allocates nothing, so no tree is started for text that does not read. The same
// pass bounds the nesting and estimates what the tree will cost (an array element is one
// 16-byte value, an object member a map node with key and value, every container an
// allocation of its own) against the text's own size. nlohmann's parser is not used on
// peer text: its lexer keeps two growing copies of every token and its errors copy the
// token into their message, many times the size of a long string.
class TextCheck {
 public:
  explicit TextCheck(std::string_view text) : text_(text) {}

  void run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // nlohmann skips a byte-order mark
    skipSpace();
    value();
    for (;;) {
      skipSpace();
      if (depth_ == 0) break;
      char c = next();
      if (c == ',') {
        if (inObject_[depth_]) {
          skipSpace();
          member();
        } else {
          charge(kElementBytes);
          skipSpace();
          value();
        }
      } else if (c == (inObject_[depth_] ? '}' : ']')) {
        --depth_;
      } else {
        invalid();
      }
    }
    if (pos_ != text_.size()) invalid();
  }

  static constexpr std::size_t kMaximumNumberLength = 512;

 private:
  static constexpr std::size_t kElementBytes = 16, kMemberBytes = 96, kContainerBytes = 64;

  char next() {
    if (pos_ >= text_.size()) invalid();
    return text_[pos_++];
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skipSpace() {
    while (pos_ < text_.size() && isJSONSpace(text_[pos_])) ++pos_;
  }
  void charge(std::size_t bytes) {
    treeBytes_ += bytes;
    if (treeBytes_ > JSONReadLimits::treeAllowanceBytes + JSONReadLimits::treeBytesPerTextByte * text_.size())
      refuse(std::string(kJSONLimitRefusalPrefix) + "holds too many values for its size.");
  }

  // Opens a container or reads a scalar value.
  void value() {
    char c = peek();
    if (c == '{' || c == '[') {
      ++pos_;
      if (depth_ == JSONReadLimits::maximumDepth)
        refuse(std::string(kJSONLimitRefusalPrefix) + "nests deeper than " + std::to_string(JSONReadLimits::maximumDepth) +
               " levels.");
      inObject_[++depth_] = c == '{';
      charge(kContainerBytes);
      skipSpace();
      if (peek() == (c == '{' ? '}' : ']')) {
        ++pos_;
        --depth_;
      } else if (c == '{') {
        member();
      } else {
        charge(kElementBytes);
        value();  // an element that is a container nests; a scalar returns
      }
      return;
    }
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    literal();
  }

  void member() {
    if (peek() != '"') invalid();
    string();
    skipSpace();
    if (next() != ':') invalid();
    charge(kMemberBytes);
    skipSpace();
    value();
  }

  void literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return;
      }
    }
    invalid();
  }

  void number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      invalid();
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) invalid();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) invalid();
    }
    // nlohmann itself refuses a number beyond a double's range; its error copies the
    // token, which this length bounds.
    if (pos_ - start > kMaximumNumberLength) refuse("The JSON text holds a number too long to read.");
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(next());
      if (d < 0) invalid();
      v = v << 4 | unsigned(d);
    }
    return v;
  }

  void string() {
    ++pos_;  // the opening quote
    for (;;) {
      auto c = static_cast<unsigned char>(next());
      if (c == '"') return;
      if (c < 0x20) invalid();
      if (c == '\\') {
        char e = next();
        if (e == 'u') {
          unsigned u = hex4();
          if (u >= 0xDC00 && u <= 0xDFFF) invalid();
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (next() != '\\' || next() != 'u') invalid();
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) invalid();
          }
        } else if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't')) {
          invalid();
        }
        continue;
      }
      if (c < 0x80) continue;
      // UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
      std::size_t n;
      std::uint32_t cp;
      if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
      else invalid();
      for (std::size_t k = 0; k < n; ++k) {
        auto b = static_cast<unsigned char>(next());
        if ((b & 0xC0) != 0x80) invalid();
        cp = cp << 6 | (b & 0x3F);
      }
      static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
      if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) invalid();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t treeBytes_ = 0;
  std::array<bool, JSONReadLimits::maximumDepth + 1> inObject_{};
};

// Builds the tree of a text that TextCheck passed, with nlohmann's own meaning of every
// token (integers as signed or unsigned 64-bit values when they fit, else doubles; the
// last of duplicate keys wins) but without its lexer's copies: each string is decoded once
// into a buffer of its final size.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  Json run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skipSpace();
    return value();
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && isJSONSpace(text_[pos_])) ++pos_;
  }

  Json value() {
    char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      Json object = Json::object();
      skipSpace();
      if (text_[pos_] == '}') {
        ++pos_;
        return object;
      }
      for (;;) {
        skipSpace();
        std::string key = string();
        skipSpace();
        ++pos_;  // ':'
        skipSpace();
        object[std::move(key)] = value();
        skipSpace();
        if (text_[pos_++] == '}') return object;
      }
    }
    if (c == '[') {
      ++pos_;
      Json array = Json::array();
      skipSpace();
      if (text_[pos_] == ']') {
        ++pos_;
        return array;
      }
      for (;;) {
        skipSpace();
        array.push_back(value());
        skipSpace();
        if (text_[pos_++] == ']') return array;
      }
    }
    if (c == '"') return string();
    if (c == 't') return pos_ += 4, Json(true);
    if (c == 'f') return pos_ += 5, Json(false);
    if (c == 'n') return pos_ += 4, Json(nullptr);
    return number();
  }

  Json number() {
    std::size_t start = pos_;
    bool whole = true;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '.' || c == 'e' || c == 'E') whole = false;
      else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
      ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (whole) {
      if (*first == '-') {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) return v;
      } else {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) return v;
      }
    }
    // Doubles as strtod reads them in the C locale (the process may run in another).
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char buffer[TextCheck::kMaximumNumberLength + 1];
    std::memcpy(buffer, first, std::size_t(last - first));
    buffer[last - first] = '\0';
    double d = strtod_l(buffer, nullptr, c);
    if (!std::isfinite(d)) refuse("The JSON text holds a number beyond the range of a double.");
    return d;
  }

  static unsigned hexValue(char c) {
    return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v = v << 4 | hexValue(text_[pos_++]);
    return v;
  }
  static void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6)), out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12)), out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18)), out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F))), out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  std::string string() {
    ++pos_;  // the opening quote
    // Escapes only shorten the text, so its raw length bounds the result.
    std::size_t end = pos_;
    while (text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    std::string out;
    out.reserve(end - pos_);
    while (pos_ < end) {
      std::size_t plain = pos_;
      while (plain < end && text_[plain] != '\\') ++plain;
      out.append(text_.substr(pos_, plain - pos_));
      pos_ = plain;
      if (pos_ >= end) break;
      ++pos_;
      char e = text_[pos_++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            pos_ += 2;  // "\u"
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default: out.push_back(e); break;  // '"', '\\', '/'
      }
    }
    pos_ = end + 1;
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parseJSON(std::string_view text, char opening) {
  if (opening != 0) {
    // A byte-order mark is not JSON white space, and no peer sends one: a record so
    // marked is refused like any other that does not open with its bracket.
    std::string_view rest = text;
    while (!rest.empty() && isJSONSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != opening)
      refuse(std::string("The given data was not valid JSON: expected it to start with '") + opening + "'.");
  }
  TextCheck(text).run();
  return TreeBuilder(text).run();
}

}  // namespace tessary
