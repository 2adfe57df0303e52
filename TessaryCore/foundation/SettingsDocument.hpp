#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary {

// The stored form of the user settings: one JSON object.
//
// Reading goes through the checked JSON reader, so a file of deep nesting or of a flood
// of tiny values is refused (and set aside by the store) instead of crashing or
// ballooning the host. Writing puts one top-level member on each line with its value
// in compact form: readable by a person, and never more than a few times the values'
// own size (indenting every level would cost the depth in spaces for each value).
struct SettingsDocument {
  // The values of a settings text; throws DecodingError for anything but a JSON object
  // within the reader's limits.
  static nlohmann::json read(std::string_view text);
  // The text for a set of values (an object); throws EncodingError for text that is not
  // valid UTF-8.
  static std::string write(const nlohmann::json& values);
};

}  // namespace tessary
