// Every text the window can show goes through the string table. The views show only the
// keys of TextKeys.hpp; the texts built elsewhere (status texts, error alerts and their
// prefixes, the listener's states) are found here in the sources that make them, so a
// new text without a key fails this test instead of showing English in Japanese.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {
namespace {

struct Found {
  std::string file;
  int line = 0;
  std::string text;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int lineOf(const std::string& source, std::size_t offset) {
  return 1 + static_cast<int>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// The string literals of each statement that hands a text to something the window shows.
std::vector<Found> shownLiterals(const std::filesystem::path& path) {
  static const std::regex sink(
      R"re((setLastError\(|publish\(\s*(?:m\.)?(?:listenerStatus_|internetStatus_|internetDetail_|deviceDirectoryStatus_|agentNotificationStatus_)\s*,|\bstatus\(|\bfailure = |Kind::\w+:\s*return\s|setPhase\(|constexpr const char\* k\w*(?:Error|Prefix)\w* = ))re");
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  const std::string source = readFile(path);
  std::vector<Found> found;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), sink); it != std::sregex_iterator(); ++it) {
    const std::size_t start = static_cast<std::size_t>(it->position());
    const std::size_t end = source.find(';', start);
    const std::string statement = source.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (auto l = std::sregex_iterator(statement.begin(), statement.end(), literal); l != std::sregex_iterator(); ++l) {
      const std::string text = (*l)[1].str();
      if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); })) continue;
      found.push_back({path.filename().string(), lineOf(source, start + static_cast<std::size_t>(l->position())), text});
    }
  }
  return found;
}

TEST(ShownTexts, EveryTextTheModelAndTheHostHandToTheWindowHasAnEntry) {
  const std::set<std::string_view> keys(text::allKeys().begin(), text::allKeys().end());
  const auto* japanese = MainBundle::shared().table("ja");
  ASSERT_NE(japanese, nullptr);
  const std::filesystem::path root = std::filesystem::path(TESSARY_SOURCE_DIR) / "Tessary";
  std::size_t seen = 0;
  std::set<std::string> texts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
    for (const Found& f : shownLiterals(entry.path())) {
      ++seen;
      texts.insert(f.text);
      EXPECT_TRUE(keys.count(f.text)) << f.file << ":" << f.line << " shows \"" << f.text << "\", which is no key";
      EXPECT_TRUE(japanese->count(f.text)) << f.file << ":" << f.line << " \"" << f.text << "\" has no Japanese entry";
    }
  }
  // The scan finds what it is meant to: the start-up errors, the listener's states, the
  // statuses of the local road and the prefixes of the alerts.
  for (const char* expected : {"Settings could not be read: ", "LAN host could not start: ", "failed(", "ready",
                               "Client disconnected", "Away Mode could not keep this computer awake: ",
                               "Visible on your iPhone", "iCloud device discovery will retry automatically"})
    EXPECT_TRUE(texts.count(expected)) << "the scan no longer finds \"" << expected << "\"";
  EXPECT_GT(seen, 20u);
}

TEST(ShownTexts, PrefixedMessagesKeepTheirDescription) {
  const AppLanguage ja(AppLanguage::japanese);
  const AppLanguage en(AppLanguage::english);
  struct Case {
    std::string text;
    std::string japanese;
  } cases[] = {
      {"Settings could not be read: bad token at 1", "設定を読み込めませんでした: bad token at 1"},
      {"Away Mode could not keep this computer awake: logind: not here",
       "外出モードでこのコンピュータをスリープさせないようにできませんでした: logind: not here"},
      {"LAN host could not start: Address already in use", "LAN ホストを開始できませんでした: Address already in use"},
      {"failed(Address already in use)", "失敗(Address already in use)"},
      {"Failed", "失敗"},
      // A text that merely starts like a key is not cut: "Ready" is a key, "Readyish" is not.
      {"Readyish", "Readyish"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MainBundle::message(ja, c.text), c.japanese) << c.text;
    EXPECT_EQ(MainBundle::message(en, c.text), c.text);
  }
}

}  // namespace
}  // namespace tessary
