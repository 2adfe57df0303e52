/*
 * Checks the embedded Japanese string table against the list of text keys in both directions: each
 * key needs an entry, and each entry needs a key. Between those two checks, the tests compare
 * placeholders and trailing spaces, hold one interface term to a fixed translation, and look up
 * and format sample texts through MainBundle. The English text itself serves as the key, so
 * changing its wording means changing the table entry with it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/LocalizedFormat.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {
namespace {

const AppLanguage japanese(AppLanguage::japanese);

// Returns the run of spaces that ends the text: for "Failed: " the last other character is at
// index 6, so the result is the one space from index 7. A text that is empty or all spaces comes
// back whole.
std::string trailingSpace(std::string_view text) {
  auto end = text.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? text : text.substr(end + 1));
}

TEST(StringTable, EveryKeyHasAJapaneseEntryWithTheSamePlaceholders) {
  const auto* table = MainBundle::shared().table("ja");
  ASSERT_NE(table, nullptr) << "the embedded Japanese table did not load";
  std::set<std::string_view> seen;
  for (std::string_view key : text::allKeys()) {
    EXPECT_TRUE(seen.insert(key).second) << "key listed twice: " << key;
    auto entry = table->find(std::string(key));
    if (entry == table->end()) {
      ADD_FAILURE() << "no Japanese entry for: " << key;
      // A missing entry fails the test but lets the loop go on, so one run reports all the missing
      // keys.
      continue;
    }
    EXPECT_FALSE(entry->second.empty()) << key;
    auto keyFormat = LocalizedFormat::parse(key);
    auto translatedFormat = LocalizedFormat::parse(entry->second);
    // Both parses must succeed before the signatures are read below; a failure here ends the whole
    // test, not just this key.
    ASSERT_TRUE(keyFormat) << "key is not a valid format: " << key;
    ASSERT_TRUE(translatedFormat) << "translation is not a valid format: " << entry->second;
    EXPECT_EQ(keyFormat->signature(), translatedFormat->signature()) << key << " → " << entry->second;
    // Prefixes such as "Failed: " are followed by a description: the space must stay.
    EXPECT_EQ(trailingSpace(entry->second), trailingSpace(key)) << key;
  }
}

TEST(StringTable, EveryNameOfTheInterfaceIsTranslatedTheSameWay) {
  // The interface's own name for each of these, and the words it never uses for them.
  struct Term {
    std::string_view english, japanese, never;
  } terms[] = {{"Away Mode", "外出モード", "アウェイモード"}};
  const auto* table = MainBundle::shared().table("ja");
  ASSERT_NE(table, nullptr);
  for (const auto& term : terms) {
    int uses = 0;
    for (const auto& [key, value] : *table) {
      if (key.find(term.english) != std::string::npos) {
        ++uses;
        EXPECT_NE(value.find(term.japanese), std::string::npos) << key << " → " << value;
      }
      // Runs for every entry, so the rejected word is also caught where the English key lacks the
      // term.
      EXPECT_EQ(value.find(term.never), std::string::npos) << key << " → " << value;
    }
    // Without a minimum, the test would pass with nothing checked if the term vanished from the
    // keys.
    EXPECT_GE(uses, 3) << term.english;
  }
}

TEST(StringTable, HoldsNoEntryThatNoCodeUses) {
  const auto* table = MainBundle::shared().table("ja");
  ASSERT_NE(table, nullptr);
  std::set<std::string_view> keys(text::allKeys().begin(), text::allKeys().end());
  for (const auto& [key, translation] : *table) EXPECT_TRUE(keys.count(key)) << "stale entry: " << key;
}

TEST(StringTable, LooksUpAndFormatsThroughTheEmbeddedTable) {
  const AppLanguage english(AppLanguage::english);
  EXPECT_EQ(MainBundle::localized(japanese, text::refreshCode), QStringLiteral("コードを更新"));
  EXPECT_EQ(MainBundle::localized(english, text::refreshCode), QStringLiteral("Refresh code"));
  EXPECT_EQ(MainBundle::format(japanese, text::connectedToFormat, {"iPhone"}), QStringLiteral("iPhone に接続済み"));
  EXPECT_EQ(MainBundle::format(japanese, text::endsInHoursMinutesFormat, {"2", "5"}), QStringLiteral("残り 2時間5分"));
  EXPECT_EQ(MainBundle::format(japanese, text::stepNumberFormat, {std::int64_t{7}}), QStringLiteral("7"));
  // 49220 does not fit a signed 16-bit integer and must appear without digit grouping.
  EXPECT_EQ(MainBundle::format(english, text::developerEndpointFormat, {std::uint16_t{49220}}),
            QStringLiteral("Developer endpoint 49220"));
  // A text the table does not know (an error's own description) stays English in Japanese.
  EXPECT_EQ(MainBundle::localized(japanese, "Screen capture failed: The operation couldn’t be completed."),
            QStringLiteral("Screen capture failed: The operation couldn’t be completed."));
}

}  // namespace
}  // namespace tessary
