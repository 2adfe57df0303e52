#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessary {

// The string tables of the interface, one per language code ("ja"), each mapping an
// English key to its translation. The application fills it from its embedded resources;
// a language without a table shows the keys themselves.
class LocalizationBundle {
 public:
  using Table = std::unordered_map<std::string, std::string>;

  // Reads one language's table from JSON text: a single object of key → translation.
  // Entries whose value is not a text are left out. Returns false, and leaves the language
  // without a table, when the text is not such an object (bad JSON, invalid UTF-8, an array…).
  bool addTable(std::string_view languageCode, std::string_view jsonText);

  // The table of a language, or nullptr when the bundle has none.
  const Table* table(std::string_view languageCode) const;

 private:
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace tessary
