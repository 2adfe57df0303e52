/*
 * Turns settings text into a JSON object and back, refusing any other top-level value in both
 * directions.
 */
#include "TessaryCore/foundation/SettingsDocument.hpp"

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

nlohmann::json SettingsDocument::read(std::string_view text) {
  Json values = parseJSON(text, '{');
  if (!values.is_object()) throw DecodingError("The settings are not a JSON object.");
  return values;
}

std::string SettingsDocument::write(const nlohmann::json& values) {
  if (!values.is_object()) throw EncodingError("The settings are not a JSON object.");
  // An empty object would otherwise leave the code below with a blank line between its braces.
  if (values.empty()) return "{}\n";
  std::string text = "{\n";
  bool first = true;
  for (const auto& [key, value] : values.items()) {
    // The comma goes before each later member, so none trails the last.
    if (!first) text += ",\n";
    first = false;
    text += "  ";
    text += dumpJSON(Json(key));
    text += ": ";
    text += dumpJSON(value);
  }
  text += "\n}\n";
  return text;
}

}  // namespace tessary
