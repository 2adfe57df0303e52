// What `cmake --install` puts on a desktop: the program, a launcher the desktop accepts
// and the application icon in the hicolor theme; and an autostart entry the desktop
// accepts as well.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Tessary/app/TessaryHostApp.hpp"
#include "platform/settings/XdgAutostartLoginItem.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, not an error, so the searches below then
// fail with an empty entry in their message.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class DesktopIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. A crashed run can leave
    // its folder behind under an id that comes up again, so the folder is cleared before it is
    // created.
    folder = fs::temp_directory_path() / ("tessary-install-test-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(DesktopIntegrationTest, InstallGivesTheProgramAValidLauncherAndAnIcon) {
  const fs::path prefix = folder / "prefix";
  // Installs from a finished build tree, since cmake --install builds nothing itself; --prefix
  // sends the files into the test's folder. The 2>&1 puts error text into the output that a
  // failing assertion prints.
  auto install = test::runCommand("cmake --install '" + std::string(TESSARY_BINARY_DIR) + "' --prefix '" +
                                  prefix.string() + "' 2>&1");
  ASSERT_EQ(install.status, 0) << install.output;

  const fs::path program = prefix / "bin" / "tessary-host";
  EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
  const fs::path launcher = prefix / "share" / "applications" / "tessary.host.desktop";
  ASSERT_TRUE(fs::exists(launcher));
  auto validation = test::runCommand("desktop-file-validate '" + launcher.string() + "' 2>&1");
  EXPECT_EQ(validation.status, 0) << validation.output;
  EXPECT_EQ(validation.output, "") << "no warnings either";
  const std::string entry = readFile(launcher);
  // The newlines on both sides make this match one whole line. The launcher names the bare
  // program, which is looked up through PATH, while the autostart entry in the next test holds a
  // full quoted path.
  EXPECT_NE(entry.find("\nExec=tessary-host\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find(std::string("\nIcon=") + TessaryHostApp::applicationIconName + "\n"), std::string::npos) << entry;

  // The icon the launcher, the window and the autostart entry name, at every size the
  // theme looks in; each PNG is a square image of its folder's size.
  const fs::path theme = prefix / "share" / "icons" / "hicolor";
  const fs::path scalable = theme / "scalable" / "apps" / "tessary.host.svg";
  ASSERT_TRUE(fs::exists(scalable));
  EXPECT_NE(readFile(scalable).find("<svg"), std::string::npos);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string side = std::to_string(size);
    const fs::path png = theme / (side + "x" + side) / "apps" / "tessary.host.png";
    ASSERT_TRUE(fs::exists(png)) << png;
    // For size 48 the file is 48x48/apps/tessary.host.png and identify has to report "48 48", so
    // an image in the wrong folder or one that is not square fails.
    auto identify = test::runCommand("identify -format '%w %h' '" + png.string() + "'");
    EXPECT_EQ(identify.output, side + " " + side) << png;
  }
}

TEST_F(DesktopIntegrationTest, TheAutostartEntryIsValidAndNamesTheInstalledProgramAndIcon) {
  const fs::path installed = folder / "bin" / "tessary-host";
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\n";
  // The candidate path counts as installed only when it is executable; without this the entry
  // would name the running test program. The script itself is never started here.
  fs::permissions(installed, fs::perms::owner_all);
  XdgAutostartLoginItem item(folder / "autostart", std::nullopt, installed);
  item.registerItem();
  auto validation = test::runCommand("desktop-file-validate '" + item.entryFile().string() + "' 2>&1");
  EXPECT_EQ(validation.status, 0) << validation.output;
  EXPECT_EQ(validation.output, "");
  const std::string entry = readFile(item.entryFile());
  EXPECT_NE(entry.find("\nExec=" + *XdgAutostartLoginItem::execLine(installed) + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find(std::string("\nIcon=") + TessaryHostApp::applicationIconName + "\n"), std::string::npos)
      << entry;
}

}  // namespace
}  // namespace tessary
