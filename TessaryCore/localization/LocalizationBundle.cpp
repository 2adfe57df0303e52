/*
 * Parses JSON into one string table per language code and looks tables up by that code.
 */
#include "TessaryCore/localization/LocalizationBundle.hpp"

#include <nlohmann/json.hpp>

namespace tessary {

bool LocalizationBundle::addTable(std::string_view languageCode, std::string_view jsonText) {
  auto json = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return false;
  Table table;
  for (const auto& [key, value] : json.items()) {
    if (value.is_string()) table.emplace(key, value.get<std::string>());
  }
  // Stored only once fully built; a second table for the same code replaces the first and is not
  // merged with it.
  tables_[std::string(languageCode)] = std::move(table);
  return true;
}

const LocalizationBundle::Table* LocalizationBundle::table(std::string_view languageCode) const {
  auto it = tables_.find(languageCode);
  return it == tables_.end() ? nullptr : &it->second;
}

}  // namespace tessary
