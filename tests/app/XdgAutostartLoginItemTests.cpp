/*
 * Checks the login entry from the text of its Exec line up to a real launch through GIO. The
 * fixture gives each test a fresh folder, and the state that lasts between calls is the desktop
 * file in it: registerItem writes it, unregisterItem removes it and status judges what it finds
 * there. An entry counts as enabled only while it is switched on and its Exec line names the
 * program the item would register at that moment.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "platform/settings/XdgAutostartLoginItem.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class LoginItemFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters in place, so it needs a string it may
    // change.
    std::string pattern = (fs::temp_directory_path() / "tessary-autostart-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(folder, ignored);
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path folder;
};

TEST(XdgAutostartExecLine, QuotesAndEscapesThePath) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar sign, backtick
  // or backslash, and the desktop file's string syntax then doubles every backslash. So a dollar
  // sign gets two backslashes in front, and a single backslash becomes two, then four. A percent
  // sign is doubled because it would otherwise begin a field code. Control characters such as
  // newline and tab give no line at all.
  const std::vector<Case> cases = {
      {"/usr/bin/tessary-host", R"("/usr/bin/tessary-host")"},
      {"/opt/Tessary Host/tessary-host", R"("/opt/Tessary Host/tessary-host")"},
      {"/opt/100%/host", R"("/opt/100%%/host")"},
      {"/opt/a\"b/host", R"("/opt/a\\"b/host")"},
      {"/opt/$HOME/`x`/host", R"("/opt/\\$HOME/\\`x\\`/host")"},
      {"/opt/back\\slash/host", R"("/opt/back\\\\slash/host")"},
      {"/opt/new\nline/host", std::nullopt},
      {"/opt/tab\t/host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(XdgAutostartLoginItem::execLine(c.path), c.expected) << c.path;
}

TEST_F(LoginItemFixture, EntryAppearsAndDisappears) {
  XdgAutostartLoginItem item(folder / "autostart", fs::path("/usr/bin/tessary-host"));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  ASSERT_TRUE(fs::exists(folder / "autostart" / "tessary-host.desktop"));
  EXPECT_NE(read(item.entryFile()).find("\nExec=\"/usr/bin/tessary-host\"\n"), std::string::npos);
  item.unregisterItem();
  EXPECT_FALSE(fs::exists(item.entryFile()));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_NO_THROW(item.unregisterItem()) << "removing twice is fine";
}

TEST_F(LoginItemFixture, StatusOfForeignOrSwitchedOffEntries) {
  XdgAutostartLoginItem item(folder, fs::path("/usr/bin/tessary-host"));
  struct Case {
    const char* name;
    std::string content;
    LoginItemStatus expected;
  };
  const std::vector<Case> cases = {
      {"another install", "[Desktop Entry]\nType=Application\nExec=\"/old/tessary-host\"\n",
       LoginItemStatus::notRegistered},
      {"hidden by the user", "[Desktop Entry]\nExec=\"/usr/bin/tessary-host\"\nHidden=true\n",
       LoginItemStatus::notRegistered},
      {"disabled in GNOME", "[Desktop Entry]\nExec=\"/usr/bin/tessary-host\"\nX-GNOME-Autostart-enabled=false\n",
       LoginItemStatus::notRegistered},
      {"Exec in another group", "[Desktop Action x]\nExec=\"/usr/bin/tessary-host\"\n", LoginItemStatus::notRegistered},
      {"ours", "[Desktop Entry]\nExec = \"/usr/bin/tessary-host\"\n", LoginItemStatus::enabled},
  };
  for (const auto& c : cases) {
    // Opening the file truncates it, so each case replaces the one before. The temporary stream is
    // destroyed at the end of the statement, which flushes the content before status reads it.
    std::ofstream(item.entryFile()) << c.content;
    EXPECT_EQ(item.status(), c.expected) << c.name;
  }
  // The folder still holds the enabled entry of the last case, yet a relative program path gives
  // notFound.
  EXPECT_EQ(XdgAutostartLoginItem(folder, fs::path("relative/host")).status(), LoginItemStatus::notFound);
  EXPECT_THROW(XdgAutostartLoginItem(folder, fs::path("/bad\npath")).registerItem(), Error<LoginItemError>);
}

TEST_F(LoginItemFixture, DefaultExecutableIsTheInstalledProgramElseTheRunningOne) {
  const fs::path installed = folder / "prefix" / "bin" / "tessary-host";
  {
    // Nothing installed: the running program.
    XdgAutostartLoginItem item(folder, std::nullopt, installed);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // With no installed program the entry names the running executable, which here is the test
    // binary itself.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read(item.entryFile()).find("Exec=" + *XdgAutostartLoginItem::execLine(self) + "\n"), std::string::npos);
  }
  // A file that is not executable is no installed program either.
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\n";
  // The entry outlives the item that wrote it: this new item registers nothing, yet finds itself
  // enabled. The file just created has no execute permission, so the running program is still the
  // one expected.
  XdgAutostartLoginItem item(folder, std::nullopt, installed);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  fs::permissions(installed, fs::perms::owner_all);
  // The same item now expects another program, so the choice is made when status is called and not
  // at construction. Registering again overwrites the old entry.
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered) << "the entry still names the build's copy";
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  const std::string entry = read(item.entryFile());
  EXPECT_NE(entry.find("\nExec=" + *XdgAutostartLoginItem::execLine(installed) + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=tessary.host\n"), std::string::npos) << entry;
}

TEST_F(LoginItemFixture, WriteFailureIsAnError) {
  // A regular file in the folder's place makes the write fail even for root, which a read-only
  // folder would not.
  std::ofstream(folder / "autostart") << "a file where the folder should be";
  XdgAutostartLoginItem item(folder / "autostart", fs::path("/usr/bin/tessary-host"));
  EXPECT_THROW(item.registerItem(), Error<LoginItemError>);
}

// The entry, read and launched by GIO's desktop-entry implementation, starts the host
// at an awkward install path. (GIO's loader refuses a literal "%%" in the program path,
// so no "%" here; the escaping of "%" is checked above.)
TEST_F(LoginItemFixture, ExecLineStartsTheInstalledHost) {
  const fs::path install = folder / "Tessary Host $HOME \"quoted\" \\ `x`";
  fs::create_directories(install);
  const fs::path host = install / "tessary-host";
  const fs::path marker = folder / "started";
  {
    std::ofstream script(host);
    // The script records the path it was started by and its argument count. A path split at its
    // space or wrongly unescaped would not start it, or would change one of the two.
    script << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" << marker.string() << "'\n";
  }
  ::chmod(host.c_str(), 0755);

  XdgAutostartLoginItem item(folder / "autostart", host);
  item.registerItem();

  GError* error = nullptr;
  // GIO looks up the program while loading and returns null if it is not an executable file, so
  // the script has to exist with its permissions set by now.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(item.entryFile().c_str());
  ASSERT_NE(info, nullptr) << "GIO refused the entry";
  // The command line is still in its quoted and escaped form, so the full path would not be found
  // in it; only the file name is looked for.
  EXPECT_EQ(std::string(g_app_info_get_commandline(G_APP_INFO(info))).find(host.filename().string()) != std::string::npos,
            true);
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(info);

  // The launch returns without waiting for the script. The shell creates the marker before printf
  // fills it, so existence alone would be too early to read it.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(marker) && !read(marker).empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(read(marker), host.string() + "|0");
}

}  // namespace
}  // namespace tessary
