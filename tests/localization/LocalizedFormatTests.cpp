/*
 * Checks that a translation is used for formatting only when its placeholders agree with those of
 * the key in type and position; otherwise the key itself is filled in. The tests put one-entry
 * tables into a bundle in memory, so they do not depend on the application's own translations. The
 * later tests look at the parts beneath this: the signatures that are compared, and what a bundle
 * does with a table it cannot read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TessaryCore/localization/AppLanguage.hpp"
#include "TessaryCore/localization/LocalizedFormat.hpp"

namespace tessary {
namespace {

const AppLanguage japanese(AppLanguage::japanese);
const AppLanguage english(AppLanguage::english);

LocalizationBundle bundleWith(const std::string& key, const std::string& translation) {
  LocalizationBundle bundle;
  // The double braces make a JSON object: the library reads a list of pairs that each start with a
  // string as keys and values. Dumping it escapes quotes and backslashes in the texts.
  nlohmann::json table = {{key, translation}};
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(bundle.addTable("ja", table.dump()));
  return bundle;
}

// Positions in a translation count from 1 and refer to the order in the key. For {"P2P", "1.5 KB",
// "0 KB"}, "%3$@" takes "0 KB" and "%1$@" takes "P2P", wherever they stand. A rejected translation
// is dropped whole: "%05lld" with 7 gives "7" from the key, not "00007". "%d" in place of "%lld"
// is accepted because both are signed integers.
TEST(LocalizedFormat, UsesOnlyTranslationsWhosePlaceholdersMatchTheKey) {
  struct Case {
    const char* what;
    std::string key;
    std::string translation;
    // Given in the order of the key's placeholders, not the translation's.
    std::vector<FormatArgument> arguments;
    std::string expected;
  } cases[] = {
      {"good translation", "Connected to %@", "%@ に接続済み", {"iPhone"}, "iPhone に接続済み"},
      {"good, two texts", "Ends in %@h %@m", "残り %@時間%@分", {"2", "5"}, "残り 2時間5分"},
      {"reordered with positions",
       "%@ · sent %@ · received %@",
       "受信 %3$@ · 送信 %2$@ · %1$@",
       {"P2P", "1.5 KB", "0 KB"},
       "受信 0 KB · 送信 1.5 KB · P2P"},
      {"positions of mixed types",
       "Step %lld of %@",
       "%2$@ の %1$lld 番目",
       {std::int64_t{3}, "guide"},
       "guide の 3 番目"},
      {"unsigned placeholder", "Developer endpoint %u", "開発者用 %u", {std::uint16_t{49220}}, "開発者用 49220"},
      {"length modifiers of one type agree", "%lld", "%d", {std::int64_t{7}}, "7"},
      {"percent sign", "%@ done", "100%% %@", {"x"}, "100% x"},
      {"missing placeholder", "Ends in %@h %@m", "残り %@時間", {"2", "5"}, "Ends in 2h 5m"},
      {"extra placeholder", "Connected to %@", "%@ と %@ に接続", {"iPhone"}, "Connected to iPhone"},
      {"no placeholder at all", "Connected to %@", "接続済み", {"iPhone"}, "Connected to iPhone"},
      {"wrong type, text for unsigned",
       "Developer endpoint %u",
       "開発者 %@",
       {std::uint16_t{49220}},
       "Developer endpoint 49220"},
      {"wrong type, signed for unsigned",
       "Developer endpoint %u",
       "開発者 %lld",
       {std::uint16_t{1}},
       "Developer endpoint 1"},
      {"reordered without positions", "Step %lld of %@", "%@ の %lld", {std::int64_t{3}, "guide"}, "Step 3 of guide"},
      {"printf conversions", "Connected to %@", "%s %n %x", {"iPhone"}, "Connected to iPhone"},
      {"lone percent", "Connected to %@", "%@ 100%", {"iPhone"}, "Connected to iPhone"},
      {"width flag", "%lld", "%05lld", {std::int64_t{7}}, "7"},
      {"position out of range", "Connected to %@", "%99$@", {"iPhone"}, "Connected to iPhone"},
      {"position zero", "Connected to %@", "%0$@", {"iPhone"}, "Connected to iPhone"},
      {"positions mixed with sequence",
       "%@ · sent %@ · received %@",
       "%1$@ %@ %3$@",
       {"a", "b", "c"},
       "a · sent b · received c"},
      {"one position, two types", "Step %lld of %@", "%1$lld %1$@ %2$@", {std::int64_t{3}, "guide"}, "Step 3 of guide"},
      {"translation equal to key", "Connected to %@", "Connected to %@", {"iPhone"}, "Connected to iPhone"},
  };
  for (const auto& c : cases) {
    auto bundle = bundleWith(c.key, c.translation);
    EXPECT_EQ(japanese.format(c.key, c.arguments, bundle), c.expected) << c.what;
    // English never reads the Japanese table.
    auto keyOnly = bundleWith("unrelated", "x");
    // Two English results are compared with each other because the expected text of a row may be
    // Japanese.
    EXPECT_EQ(english.format(c.key, c.arguments, bundle), english.format(c.key, c.arguments, keyOnly)) << c.what;
  }
}

// The bundle holds no table, so both languages have to fill the key itself and agree. The largest
// signed and unsigned 64-bit values show that numbers are not narrowed on the way; the unsigned
// one would print as -1 if it were treated as signed.
TEST(LocalizedFormat, FillsKeysWithoutTranslationAndSurvivesWrongArgumentLists) {
  LocalizationBundle empty;
  struct Case {
    std::string key;
    std::vector<FormatArgument> arguments;
    std::string expected;
  } cases[] = {
      {"Frames %@ · Inputs %@", {"-3", "12"}, "Frames -3 · Inputs 12"},
      {"%lld", {std::int64_t{-42}}, "-42"},
      {"%lld", {std::numeric_limits<std::int64_t>::max()}, "9223372036854775807"},
      {"%u", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {"Developer endpoint %u", {std::uint16_t{49220}}, "Developer endpoint 49220"},
      // Too few arguments leave the place empty; too many are ignored.
      {"Ends in %@h %@m", {"2"}, "Ends in 2h m"},
      {"Ends in %@m", {"5", "extra"}, "Ends in 5m"},
      {"Ends in %@m", {}, "Ends in m"},
      // A key that is no valid format comes back as it stands, never interpreted.
      {"100% sure %s", {"x"}, "100% sure %s"},
      {"No placeholders", {}, "No placeholders"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(japanese.format(c.key, c.arguments, empty), c.expected) << c.key;
    EXPECT_EQ(english.format(c.key, c.arguments, empty), c.expected) << c.key;
  }
}

TEST(LocalizedFormat, SignaturesOfPlaceholders) {
  using T = LocalizedFormat::PlaceholderType;
  // Uses the parse result unchecked, so pass it valid formats only. The invalid ones below call
  // parse directly.
  auto signature = [](const char* text) { return LocalizedFormat::parse(text)->signature(); };
  EXPECT_EQ(signature("%@ %lld %u"),
            (LocalizedFormat::Signature{{0, T::text}, {1, T::signedInteger}, {2, T::unsignedInteger}}));
  // Written positions start at 1 and signature positions at 0, so "%2$u" becomes entry 1. Two
  // formats with the same types at the same positions therefore compare equal in whatever order
  // they are written.
  EXPECT_EQ(signature("%2$u %1$@"), (LocalizedFormat::Signature{{0, T::text}, {1, T::unsignedInteger}}));
  EXPECT_TRUE(signature("plain %% text").empty());
  // Covers conversions that break off, too many length modifiers, a length on a text placeholder,
  // unsupported conversions, and numbered placeholders mixed with plain ones.
  for (const char* invalid : {"%", "%l", "%lll d", "%l@", "%s", "%1$", "%1$@ %@", "%x"})
    EXPECT_FALSE(LocalizedFormat::parse(invalid)) << invalid;
}

TEST(LocalizationBundle, LookupAndUnreadableTables) {
  LocalizationBundle bundle;
  // One value that is not a string does not reject the table: loading succeeds and the entries on
  // both sides of it stay usable.
  EXPECT_TRUE(bundle.addTable("ja", R"({"Ready":"準備完了","Count":5,"Done":"完了"})"));
  EXPECT_EQ(japanese.localizedString("Ready", bundle), "準備完了");
  EXPECT_EQ(japanese.localizedString("Count", bundle), "Count");  // not a text: left out
  EXPECT_EQ(japanese.localizedString("Missing key", bundle), "Missing key");
  EXPECT_EQ(english.localizedString("Ready", bundle), "Ready");

  // In turn: cut-off JSON, an array, a bare string, bytes that are not valid UTF-8, and no input
  // at all. Valid JSON is not enough; the top level has to be an object.
  for (std::string bad : {std::string("{\"Ready\":"), std::string("[\"Ready\"]"), std::string("\"Ready\""),
                          std::string("{\"Ready\":\"\xff\xfe\"}"), std::string()}) {
    LocalizationBundle broken;
    EXPECT_FALSE(broken.addTable("ja", bad)) << bad;
    // A failed load registers no table, not even an empty one, and lookups and formatting then
    // fall back to the key.
    EXPECT_EQ(broken.table("ja"), nullptr);
    EXPECT_EQ(japanese.localizedString("Ready", broken), "Ready");
    EXPECT_EQ(japanese.format("Connected to %@", {"iPhone"}, broken), "Connected to iPhone");
  }
}

}  // namespace
}  // namespace tessary
