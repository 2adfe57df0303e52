/*
 * Checks through real launches how DBusWorkspace opens URLs and starts applications from desktop
 * files. A global environment writes the desktop files and points the XDG variables at them before
 * the first test runs. Each test compares the workspace's answer, then waits for the marker file
 * that proves the program ran. Reading a marker also deletes it, so the next case has to produce
 * its own.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/workspace/DBusWorkspace.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Desktop files (and the default-handler list) of our own in folders that replaces the user's and the system's,
// set before GIO first reads them. Each one runs launch-marker, which writes a file.
class DesktopFolders : public ::testing::Environment {
 public:
  // A function-local static exists from its first use, whatever the order in which globals are set
  // up. It is empty until SetUp fills it.
  static fs::path& root() {
    static fs::path path;
    return path;
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessary-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root() = pattern;
    fs::create_directories(root() / "user" / "applications");
    fs::create_directories(root() / "system");
    fs::create_directories(root() / "config");
    ::setenv("XDG_DATA_HOME", (root() / "user").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root() / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root() / "system").c_str(), 1);
    // The URL scheme's handler is chosen the way a desktop records it (xdg-mime default).
    std::ofstream(root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-tessary-test=tessary-test-viewer.desktop\n";
    // Exec lines are split at spaces, so each path is put in double quotes to stay one argument.
    // In the viewer's entry GIO puts the URL in place of %u.
    const std::string marker = std::string("\"") + TESSARY_TOOLS_DIR + "/launch-marker\" ";
    write("tessary-test-viewer", marker + "\"" + (root() / "url-opened").string() + "\" %u",
          "MimeType=x-scheme-handler/x-tessary-test;\n");
    write("tessary-test-app", marker + "\"" + (root() / "app-launched").string() + "\"");
    write("tessary-test-broken", "\"" + (root() / "no-such-program").string() + "\"");
    // Only the older id of the settings application is installed.
    write("gnome-control-center", marker + "\"" + (root() / "settings-launched").string() + "\"");
  }

  void TearDown() override { fs::remove_all(root()); }

 private:
  // The id becomes the file name, which is what launches and mimeapps.list refer to. Text in extra
  // has to bring its own line end.
  static void write(const std::string& id, const std::string& exec, const std::string& extra = "") {
    std::ofstream file(root() / "user" / "applications" / (id + ".desktop"));
    file << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec << "\n" << extra;
  }
};

// Registered while globals are initialised, so before main runs any test. gtest takes ownership of
// the object, so it is not deleted here.
const auto* const kDesktopFolders = ::testing::AddGlobalTestEnvironment(new DesktopFolders);

// The marker's text once launch-marker has written it (launches run detached).
std::optional<std::string> awaitMarker(const std::string& name) {
  const fs::path path = DesktopFolders::root() / name;
  // Waits for content and not just for the file, which may exist before its text is written. A
  // file still empty after five seconds gives an empty string; nullopt means that no file
  // appeared.
  if (!test::waitUntil([&] { return fs::exists(path) && fs::file_size(path) > 0; }, 5000ms) && !fs::exists(path))
    return std::nullopt;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  fs::remove(path);
  return text.str();
}

TEST(WorkspaceLaunch, OpensURLsWithTheirHandler) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases{
      {"x-tessary-test:hello?pane=1", true},
      {"x-tessary-unhandled:hello", false},
      {"no scheme at all", false},
      {"", false},
  };
  DBusWorkspace workspace;
  for (const auto& c : cases) {
    EXPECT_EQ(workspace.openURL(c.url), c.opened) << c.url;
    if (c.opened) {
      // The second line is the argument that the handler received: the whole URL, query included.
      EXPECT_EQ(awaitMarker("url-opened"), std::optional<std::string>("launched\nx-tessary-test:hello?pane=1\n"));
    }
  }
}

TEST(WorkspaceLaunch, LaunchesInstalledApplicationsOnly) {
  struct Case {
    std::string identifier;
    bool launched;
  };
  // An id works with or without its .desktop ending, while a path is refused even though it ends
  // in an installed id.
  const std::vector<Case> cases{
      {"tessary-test-app", true},
      {"tessary-test-app.desktop", true},
      {"tessary-missing-app", false},
      {"tessary-test-broken", false},  // its program does not exist
      {"../user/applications/tessary-test-app", false},
      {"", false},
  };
  DBusWorkspace workspace;
  for (const auto& c : cases) {
    EXPECT_EQ(workspace.launchApplication(c.identifier), c.launched) << c.identifier;
    if (c.launched) {
      EXPECT_TRUE(awaitMarker("app-launched").has_value()) << c.identifier;
    }
  }
}

TEST(WorkspaceLaunch, SystemSettingsFallsBackToTheOlderIdentifier) {
  DBusWorkspace workspace;
  // SetUp installed just gnome-control-center, so the marker can appear only if the launch reached
  // that id.
  EXPECT_TRUE(workspace.launchSystemSettings());
  EXPECT_TRUE(awaitMarker("settings-launched").has_value());
}

}  // namespace
}  // namespace tessary
