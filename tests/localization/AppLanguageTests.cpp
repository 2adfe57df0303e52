/*
 * Pins how a language is picked from an exact code, from the locale variables and from a stored
 * choice. Most tests walk a table of rows and hand the inputs in directly, so their results do not
 * depend on the machine they run on. The fixture tests instead go through the real process
 * environment, which is cleared before the test body and put back after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "TessaryCore/localization/AppLanguage.hpp"

namespace tessary {
namespace {

using Lang = AppLanguage;

TEST(AppLanguage, CasesRawValuesAndNames) {
  auto cases = AppLanguage::allCases();
  // Fatal on purpose: the lines below index both elements, so a shorter list has to stop the test
  // here.
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0], Lang(Lang::english));
  EXPECT_EQ(cases[1], Lang(Lang::japanese));
  EXPECT_EQ(cases[0].rawValue(), "en");
  EXPECT_EQ(cases[1].rawValue(), "ja");
  EXPECT_EQ(cases[0].displayName(), "English");
  EXPECT_EQ(cases[1].displayName(), "日本語");
  EXPECT_EQ(cases[1].localeIdentifier(), "ja");
  EXPECT_EQ(AppLanguage::storageKey, "app-language");
}

// The match is on the whole string, with case significant and nothing trimmed: "ja" is read, while
// "JA", "ja-JP" and " ja" give no language.
TEST(AppLanguage, ReadsOnlyTheExactRawValues) {
  struct Case {
    const char* text;
    std::optional<Lang> language;
  } cases[] = {{"en", Lang::english}, {"ja", Lang::japanese},  {"EN", std::nullopt},
               {"JA", std::nullopt},  {"ja-JP", std::nullopt}, {"ja_JP", std::nullopt},
               {"", std::nullopt},    {"fr", std::nullopt},    {" ja", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(AppLanguage::fromRawValue(c.text), c.language) << c.text;
}

// LANGUAGE, LC_ALL and LC_MESSAGES each win over LANG, and an empty variable is passed over. The
// first usable entry decides: with LANGUAGE "en_GB:ja" the result is English even though LANG is
// Japanese, and ":ja" skips its empty first part. "en-JP" shows that the language part counts, not
// the region.
TEST(AppLanguage, SystemPreferredFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env environment;
    Lang expected;
  } cases[] = {
      {{}, Lang::english},
      {{{"LANG", "ja_JP.UTF-8"}}, Lang::japanese},
      {{{"LANG", "JA_JP"}}, Lang::japanese},
      {{{"LANG", "en-JP"}}, Lang::english},
      {{{"LANG", "C.UTF-8"}}, Lang::english},
      {{{"LANGUAGE", "ja:en"}, {"LANG", "en_US.UTF-8"}}, Lang::japanese},
      {{{"LANGUAGE", "en_GB:ja"}, {"LANG", "ja_JP.UTF-8"}}, Lang::english},
      {{{"LANGUAGE", ":ja"}, {"LANG", "en_US.UTF-8"}}, Lang::japanese},
      {{{"LANGUAGE", ""}, {"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Lang::japanese},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, Lang::english},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Lang::japanese},
  };
  for (const auto& c : cases) {
    // Keeps an absent variable (no value) apart from one that is set but empty, as the rows with
    // empty strings need both.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    auto preferred = AppLanguage::preferredLanguages(lookup);
    std::string description;
    for (const auto& [name, value] : c.environment) description += name + "=" + value + " ";
    EXPECT_EQ(AppLanguage::systemPreferred(preferred), c.expected) << description;
  }
}

// The real process environment, restored afterwards.
class ProcessEnvironment : public ::testing::Test {
 protected:
  // Each variable that a test of this fixture sets has to be listed here, or its value would leak
  // into later tests.
  static constexpr const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  void SetUp() override {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied before the variable is removed, because the pointer from getenv may
      // not stay valid after the environment changes.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // Runs even when an assertion in the test body fails. A variable that was absent at the start is
  // removed again instead of being set to an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ProcessEnvironment, DecidesTheDefaultLanguageCode) {
  EXPECT_EQ(AppLanguage::systemPreferred(), Lang(Lang::english));
  ::setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_EQ(AppLanguage::systemPreferred(), Lang(Lang::japanese));
  EXPECT_EQ(AppLanguage::defaultLanguageCode(), "ja");
  EXPECT_EQ(AppLanguage::interfaceLanguage(std::nullopt), Lang(Lang::japanese));
  ::setenv("LANGUAGE", "en_US", 1);
  // LANG is still Japanese here, so LANGUAGE wins. The code also differs from the one a few lines
  // up, so the environment must be read anew on each call.
  EXPECT_EQ(AppLanguage::defaultLanguageCode(), "en");
}

TEST(AppLanguage, StoredChoiceAndInterfaceLanguage) {
  const std::vector<std::string> japaneseSystem{"ja_JP.UTF-8"};
  const std::vector<std::string> englishSystem{"en_US.UTF-8"};
  struct Case {
    std::optional<std::string> stored;
    // Points at one of the two lists above, which outlive the table.
    const std::vector<std::string>* system;
    Lang current;
    Lang interface;
  } cases[] = {
      {std::nullopt, &japaneseSystem, Lang::japanese, Lang::japanese},
      {std::nullopt, &englishSystem, Lang::english, Lang::english},
      {"ja", &englishSystem, Lang::japanese, Lang::japanese},
      {"en", &japaneseSystem, Lang::english, Lang::english},
      // Unknown codes: the stored choice falls back to the system, the window shows English.
      {"fr", &japaneseSystem, Lang::japanese, Lang::english},
      {"JA", &japaneseSystem, Lang::japanese, Lang::english},
      {"ja-JP", &japaneseSystem, Lang::japanese, Lang::english},
      {"", &japaneseSystem, Lang::japanese, Lang::english},
      {"fr", &englishSystem, Lang::english, Lang::english},
  };
  for (const auto& c : cases) {
    std::string label = c.stored ? "\"" + *c.stored + "\"" : "absent";
    EXPECT_EQ(AppLanguage::current(c.stored, *c.system), c.current) << label;
    EXPECT_EQ(AppLanguage::interfaceLanguage(c.stored, *c.system), c.interface) << label;
  }
}

}  // namespace
}  // namespace tessary
