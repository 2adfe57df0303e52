/*
 * Checks the JSON file store on real files in temporary folders: what a new store reads back, how
 * damaged or unreachable files are reported, and what concurrent readers see. A store loads its
 * file when constructed and writes on each change, with no separate save call. Load and write
 * problems do not throw; they are kept in lastError() while the store goes on working from memory.
 * The tests therefore check the getters, the reported error and the bytes on disk separately.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"
#include "tests/settings/SettingsTestSupport.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TemporaryFolder;
using test::writeFile;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also catches a stray special bit.
mode_t modeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so callers either expect a single entry or sort what
// they compare.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

TEST(JsonFileSettingsStore, ValuesSurviveANewStoreAndFileIsPrivate) {
  TemporaryFolder tmp;
  const fs::path file = tmp.path() / "config" / "tessary" / "settings.json";
  {
    // Neither the file nor its two parent folders exist yet. That is a normal first start, not an
    // error, and the first change has to create them.
    JsonFileSettingsStore store(file);
    EXPECT_FALSE(store.lastError());
    store.setBool(settings_keys::stayAvailableEnabled, true);
    store.setString(settings_keys::awayModeDuration, "nextMorning");
    // The fraction .25 is exact in binary, so the value read back can be compared for equality.
    store.setDouble(settings_keys::awayModeEndsAt, 1'700'000'123.25);
    store.setStringList(settings_keys::icloudContainerIdentifiers, {"iCloud.tessary.shared", "other"});
    store.setString(settings_keys::codexAgentProjectPath, "/home/u/proj");
    store.remove(settings_keys::codexAgentProjectPath);
  }
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(filesIn(file.parent_path()), std::vector<fs::path>{file}) << "no temporary file is left behind";

  JsonFileSettingsStore again(file);
  EXPECT_FALSE(again.lastError());
  EXPECT_EQ(again.boolValue(settings_keys::stayAvailableEnabled), true);
  EXPECT_EQ(again.stringValue(settings_keys::awayModeDuration), "nextMorning");
  EXPECT_EQ(again.doubleValue(settings_keys::awayModeEndsAt), 1'700'000'123.25);
  EXPECT_EQ(again.stringListValue(settings_keys::icloudContainerIdentifiers),
            (std::vector<std::string>{"iCloud.tessary.shared", "other"}));
  EXPECT_FALSE(again.contains(settings_keys::codexAgentProjectPath));
  // Five keys were set and one removed. Four entries show that the removed key is gone from the
  // file and not stored as null.
  EXPECT_EQ(nlohmann::json::parse(readFile(file)).size(), 4u);
}

TEST(JsonFileSettingsStore, TypedGettersRefuseOtherTypes) {
  TemporaryFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  writeFile(file, R"({"flag":"true","number":"1.5","text":7,"list":["a",1],"good":["a","b"],"int":42})");
  JsonFileSettingsStore store(file);
  // A value of an unexpected type is no load error; it only shows when a getter asks for that key.
  EXPECT_FALSE(store.lastError());
  EXPECT_EQ(store.boolValue("flag"), std::nullopt);
  EXPECT_EQ(store.stringValue("flag"), "true");
  EXPECT_EQ(store.doubleValue("number"), std::nullopt);
  EXPECT_EQ(store.stringValue("text"), std::nullopt);
  // One entry that is not a string makes the whole list unreadable; the valid "a" is not returned
  // alone.
  EXPECT_EQ(store.stringListValue("list"), std::nullopt);
  EXPECT_EQ(store.stringListValue("good"), (std::vector<std::string>{"a", "b"}));
  // JSON has a single number type, so an integer is accepted as a double, while the string "1.5"
  // above is not converted.
  EXPECT_EQ(store.doubleValue("int"), 42.0);
  EXPECT_EQ(store.boolValue("missing"), std::nullopt);
  // JSON cannot express NaN or infinity. The setter throws before it changes anything, so "number"
  // still holds "1.5" afterwards.
  EXPECT_THROW(store.setDouble("number", std::nan("")), std::invalid_argument);
  EXPECT_THROW(store.setDouble("number", HUGE_VAL), std::invalid_argument);
  EXPECT_EQ(store.stringValue("number"), "1.5");
}

TEST(JsonFileSettingsStore, UnreadableContentIsKeptAsideAndReported) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Valid JSON is not enough: the top level must be an object. An empty file counts as corrupt
  // too, unlike a missing one.
  const std::vector<Case> cases = {
      {"broken JSON", "{\"app-language\": \"ja\""},
      {"an array", "[1,2,3]"},
      {"a bare string", "\"settings\""},
      {"empty file", ""},
      {"invalid UTF-8", std::string("{\"app-language\":\"\xff\xfe\"}")},
      {"trailing garbage", "{} {}"},
  };
  for (const auto& c : cases) {
    TemporaryFolder tmp;
    const fs::path file = tmp.path() / "settings.json";
    writeFile(file, c.content);
    JsonFileSettingsStore store(file);

    auto error = store.lastError();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->value(), SettingsStoreError::corruptFile) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name << ": defaults are not written over it";
    // The only entry left must be the renamed original, so neither a new settings file nor a
    // temporary one may exist yet.
    auto files = filesIn(tmp.path());
    ASSERT_EQ(files.size(), 1u) << c.name;
    const fs::path aside = files[0];
    // A result of 0 from rfind with start position 0 means the name begins with this prefix; the
    // rest of the name is left open.
    EXPECT_EQ(aside.filename().string().rfind("settings.json.corrupt-", 0), 0u) << aside;
    // The message has to give the full path of the kept copy, so that its reader can find it.
    EXPECT_NE(error->description().find(aside.string()), std::string::npos) << error->description();
    EXPECT_EQ(readFile(aside), c.content) << c.name;
    EXPECT_FALSE(store.contains(settings_keys::appLanguage)) << c.name;

    // The next change starts a new file and leaves the kept copy alone.
    store.setString(settings_keys::appLanguage, "en");
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), nlohmann::json({{"app-language", "en"}})) << c.name;
    EXPECT_EQ(readFile(aside), c.content) << c.name;
    EXPECT_TRUE(store.lastError()) << "the report stays until the owner clears it";
    store.clearLastError();
    EXPECT_FALSE(store.lastError());
  }
}

TEST(JsonFileSettingsStore, SecondCorruptFileInTheSameSecondGetsItsOwnName) {
  TemporaryFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  writeFile(file, "first");
  JsonFileSettingsStore one(file);
  // The first store has moved the file aside, so this creates a new one under the old name. The
  // second store is made moments later, when a name built only from the time in seconds could
  // already be taken.
  writeFile(file, "second");
  JsonFileSettingsStore two(file);
  auto files = filesIn(tmp.path());
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> contents{readFile(files[0]), readFile(files[1])};
  // Sorted because the order in which the folder lists its files is not fixed.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST(JsonFileSettingsStore, UnreadablePathIsReportedAndNeverOverwritten) {
  TemporaryFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  fs::create_directories(file);  // a folder where the file should be
  JsonFileSettingsStore store(file);
  ASSERT_TRUE(store.lastError());
  EXPECT_EQ(store.lastError()->value(), SettingsStoreError::readFailed);
  // What is at the path could not be read, so writing is held back. The folder must also stay
  // empty, which rules out leftovers of an attempted write.
  store.setBool("flag", true);
  EXPECT_EQ(store.boolValue("flag"), true) << "kept in memory";
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));
}

TEST(JsonFileSettingsStore, FailedWriteIsReportedAndKeepsTheValueInMemory) {
  TemporaryFolder tmp;
  const fs::path folder = tmp.path() / "tessary";
  const fs::path file = folder / "settings.json";
  JsonFileSettingsStore store(file);
  ASSERT_FALSE(store.lastError());
  // The store was made while the folder was merely absent, so it started without an error. Now the
  // folder cannot be created, and the next change fails on writing.
  writeFile(folder, "");  // a regular file where the folder should be created
  store.setString(settings_keys::appLanguage, "ja");
  ASSERT_TRUE(store.lastError());
  EXPECT_EQ(store.lastError()->value(), SettingsStoreError::writeFailed);
  EXPECT_EQ(store.stringValue(settings_keys::appLanguage), "ja");

  // Invalid UTF-8 has no JSON form: reported, earlier file content untouched.
  TemporaryFolder other;
  const fs::path second = other.path() / "settings.json";
  JsonFileSettingsStore good(second);
  good.setString("name", "ok");
  const std::string before = readFile(second);
  // 0xC3 opens a two-byte UTF-8 sequence, and its second byte is missing here.
  good.setString("name", "\xc3");
  ASSERT_TRUE(good.lastError());
  EXPECT_EQ(good.lastError()->value(), SettingsStoreError::writeFailed);
  EXPECT_EQ(readFile(second), before);
}

// A reader racing the writer only ever sees a whole file: old or new, never a part.
TEST(JsonFileSettingsStore, ReadersNeverSeeAPartialFile) {
  TemporaryFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  JsonFileSettingsStore store(file);
  // At 512 KiB, rewriting the file in place would leave a real chance for the reader to meet a
  // half-written state.
  store.setString("payload", std::string(512 * 1024, 'a'));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    // The deadline lets the reader finish by itself even if the stop flag is never set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      // With false as the last argument, bad input gives a discarded value and no exception; an
      // exception leaving the thread would end the whole test program.
      auto parsed = nlohmann::json::parse(readFile(file), nullptr, false);
      // The order matters: the key is looked up only once the text has parsed as an object.
      if (parsed.is_discarded() || !parsed.is_object() || parsed["payload"].get<std::string>().size() != 512 * 1024)
        ++broken;
      ++reads;
    }
  });
  // The letters run from 'b' to 'u' and then repeat. The length never changes, so the reader can
  // check the size without knowing which version it got.
  for (int i = 0; i < 40; ++i) store.setString("payload", std::string(512 * 1024, static_cast<char>('b' + i % 20)));
  stop = true;
  reader.join();
  // Without at least one read, the zero below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

TEST(JsonFileSettingsStore, DefaultPathFollowsXDGConfigHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  // Only an absolute XDG_CONFIG_HOME is used. A relative or empty one is treated like an unset one
  // and falls back to .config under HOME.
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config/tessary/settings.json"},
      {nullptr, "/home/u", "/home/u/.config/tessary/settings.json"},
      {"relative/path", "/home/u", "/home/u/.config/tessary/settings.json"},
      {"", "/home/u", "/home/u/.config/tessary/settings.json"},
  };
  // Copied into strings because setenv may invalidate the pointers that getenv returned.
  const std::string savedXDG = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(JsonFileSettingsStore::defaultPath(), fs::path(c.expected));
  }
  ::setenv("XDG_CONFIG_HOME", savedXDG.c_str(), 1);
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace tessary
