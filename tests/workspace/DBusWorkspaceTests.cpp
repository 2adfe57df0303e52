/*
 * Checks how DBusWorkspace finds, ends and watches applications by the bus name they own, using
 * real processes on a private session bus. Companions take the names, the workspace looks up their
 * owners, and the wait status of each child shows which signal reached it. The bus has to run
 * before a workspace or a companion is made, since both are given its address. Listing answers
 * directly, while launch reports need the GLib main context to be pumped.
 */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/workspace/DBusWorkspace.hpp"
#include "tests/support/DBusMockServices.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/workspace/WorkspaceTestSupport.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Companion;

constexpr const char* kClient = "tessary.client";

// A private session bus per test, so parallel tests never see each other's copies.
class DBusWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    std::string pattern = (fs::temp_directory_path() / "tessary-workspace-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the writable buffer. The
    // folder member is set only after success and otherwise stays empty, which TearDown checks
    // before removing anything.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    bus = std::make_unique<test::PrivateBus>(folder, "session");
    ASSERT_TRUE(bus->running());
  }
  void TearDown() override {
    // The bus was given this folder, so it is dropped before the folder is deleted.
    bus.reset();
    if (!folder.empty()) fs::remove_all(folder);
  }

  std::unique_ptr<DBusWorkspace> makeWorkspace(DBusWorkspace::Options options = {}) {
    // Replaces any address in the caller's options; the other fields pass through, which is how
    // tests set processID or userID.
    options.busAddress = bus->address();
    auto workspace = std::make_unique<DBusWorkspace>(options);
    EXPECT_TRUE(workspace->connected());
    return workspace;
  }

  std::unique_ptr<Companion> startCompanion(const std::string& name, std::vector<std::string> extra = {}) {
    auto companion = std::make_unique<Companion>(bus->address(), name, std::move(extra));
    EXPECT_GT(companion->pid(), 0);
    // Ready means that the companion owns its name, so a lookup made after this returns does not
    // race with the start of the process.
    EXPECT_TRUE(companion->waitReady()) << "fake-companion did not take " << name;
    return companion;
  }

  fs::path folder;
  std::unique_ptr<test::PrivateBus> bus;
};

TEST_F(DBusWorkspaceTest, NamesWithoutARunningApplicationListNothing) {
  // Puts an unrelated owner on the bus, so the empty results below come from matching the name and
  // not from an empty bus.
  auto other = startCompanion("tessary.other");
  auto workspace = makeWorkspace();
  // Unowned, malformed, a connection's unique name and the bus daemon itself.
  const std::vector<std::string> names{kClient, "", "not a name", "tessary..client", ":1.0", "org.freedesktop.DBus",
                                       "tessary.client.extra", "tessary"};
  for (const auto& name : names) EXPECT_TRUE(workspace->runningApplications(name).empty()) << name;
}

TEST_F(DBusWorkspaceTest, ListsTheOwnerWithItsProcess) {
  auto companion = startCompanion(kClient);
  auto other = startCompanion("tessary.other");
  auto workspace = makeWorkspace();
  auto applications = workspace->runningApplications(kClient);
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_EQ(applications[0]->processIdentifier(), companion->pid());
  EXPECT_EQ(applications[0]->bundleIdentifier(), std::optional<std::string>(kClient));
  EXPECT_FALSE(applications[0]->isTerminated());
}

TEST_F(DBusWorkspaceTest, LeavesOutThisProcess) {
  auto workspace = makeWorkspace();
  // This process takes the name itself, over a connection separate from the workspace's, so the
  // owner's pid is getpid(). The message bus flag makes GIO send the Hello call that a bus
  // requires before other messages.
  GDBusConnection* own = g_dbus_connection_new_for_address_sync(
      bus->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  GVariant* reply =
      g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", kClient, 4u), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_TRUE(workspace->runningApplications(kClient).empty());

  // The same owner is listed by a workspace that takes another process as its own.
  DBusWorkspace::Options options;
  // Any pid but ours would do. If this process were 4000, the workspace would leave out 4001 and
  // so list the owner, 4000.
  options.processID = ::getpid() + 1;
  auto onlooker = makeWorkspace(options);
  auto listed = onlooker->runningApplications(kClient);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->processIdentifier(), ::getpid());
  g_dbus_connection_close_sync(own, nullptr, nullptr);
  g_object_unref(own);
}

TEST_F(DBusWorkspaceTest, TerminateEndsTheCopyAndItsName) {
  auto companion = startCompanion(kClient);
  auto workspace = makeWorkspace();
  auto applications = workspace->runningApplications(kClient);
  ASSERT_EQ(applications.size(), 1u);
  auto& application = applications[0];

  EXPECT_TRUE(application->terminate());
  EXPECT_TRUE(test::killedBy(companion->waitExit(5s), SIGTERM));
  EXPECT_TRUE(application->isTerminated());
  // The bus frees the name when it notices the closed connection, which can be a little after the
  // process has ended, so the lookup is repeated.
  EXPECT_TRUE(test::waitUntil([&] { return workspace->runningApplications(kClient).empty(); }, 5000ms));
  // An ended application is never signalled again, whatever now has its pid.
  EXPECT_FALSE(application->terminate());
  EXPECT_FALSE(application->forceTerminate());
}

TEST_F(DBusWorkspaceTest, ACopyIgnoringTerminateIsEndedByForceTerminate) {
  auto companion = startCompanion(kClient, {"--ignore-term"});
  auto workspace = makeWorkspace();
  auto applications = workspace->runningApplications(kClient);
  ASSERT_EQ(applications.size(), 1u);
  auto& application = applications[0];

  // True says that the signal was sent, not that the process ended: the companion ignores it, is
  // still running after 400 ms and keeps its name.
  EXPECT_TRUE(application->terminate());
  EXPECT_FALSE(companion->waitExit(400ms).has_value());
  EXPECT_FALSE(application->isTerminated());
  EXPECT_EQ(workspace->runningApplications(kClient).size(), 1u);

  EXPECT_TRUE(application->forceTerminate());
  EXPECT_TRUE(test::killedBy(companion->waitExit(5s), SIGKILL));
  EXPECT_TRUE(application->isTerminated());
}

TEST_F(DBusWorkspaceTest, AnotherUsersProcessIsNeverSignalled) {
  auto companion = startCompanion(kClient);
  DBusWorkspace::Options options;
  // With a real uid of 1000 the workspace acts for 1001, so the companion's uid no longer matches.
  options.userID = ::getuid() + 1;  // the companion now runs as "another user"
  auto workspace = makeWorkspace(options);
  auto applications = workspace->runningApplications(kClient);
  // The user decides who may be signalled, not who is listed, so the application still appears
  // with its pid.
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_EQ(applications[0]->processIdentifier(), companion->pid());

  EXPECT_FALSE(applications[0]->terminate());
  EXPECT_FALSE(applications[0]->forceTerminate());
  EXPECT_FALSE(companion->waitExit(300ms).has_value());
  EXPECT_FALSE(applications[0]->isTerminated());
}

TEST_F(DBusWorkspaceTest, LaunchObserverReportsOnlyItsApplication) {
  auto workspace = makeWorkspace();
  std::vector<std::shared_ptr<RunningApplication>> launched;
  // The returned observation has to be kept for as long as reports are wanted; dropping it ends
  // them.
  auto observation = workspace->observeLaunches(kClient, [&](auto application) { launched.push_back(application); });

  auto other = startCompanion("tessary.other");
  // Begins with the observed name, so it would be reported if names were matched by prefix.
  auto prefixed = startCompanion("tessary.client.helper");
  // The condition never holds, so the full 300 ms pass and a wrong report has time to arrive.
  test::pumpMainContext([] { return false; }, 300ms);
  EXPECT_TRUE(launched.empty());

  auto companion = startCompanion(kClient);
  ASSERT_TRUE(test::pumpMainContext([&] { return !launched.empty(); }, 5000ms));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0]->processIdentifier(), companion->pid());
  EXPECT_EQ(launched[0]->bundleIdentifier(), std::optional<std::string>(kClient));

  // The reported application is the one to ask to quit.
  EXPECT_TRUE(launched[0]->terminate());
  EXPECT_TRUE(test::killedBy(companion->waitExit(5s), SIGTERM));
  // Its name going away is no launch.
  test::pumpMainContext([] { return false; }, 200ms);
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(DBusWorkspaceTest, RemovedLaunchObserverIsSilent) {
  auto workspace = makeWorkspace();
  int calls = 0;
  auto observation = workspace->observeLaunches(kClient, [&](auto) { ++calls; });
  auto first = startCompanion(kClient);
  ASSERT_TRUE(test::pumpMainContext([&] { return calls == 1; }, 5000ms));
  // Kills and reaps the first companion, which closes its connection and frees the name for the
  // second.
  first.reset();

  // From here a launch must not reach the callback; were it still registered, the second companion
  // would bring calls to 2.
  observation.reset();
  auto second = startCompanion(kClient);
  test::pumpMainContext([] { return false; }, 300ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(DBusWorkspaceTest, WithoutABusNothingIsListedOrObserved) {
  DBusWorkspace::Options options;
  // No socket exists at this path, so connecting fails. The workspace is built directly because
  // makeWorkspace would put in the running bus's address and expect a connection.
  options.busAddress = "unix:path=" + (folder / "no-such-bus").string();
  DBusWorkspace workspace(options);
  EXPECT_FALSE(workspace.connected());
  EXPECT_TRUE(workspace.runningApplications(kClient).empty());
  // Even without a bus the caller gets an object to hold, so null need not be handled as a special
  // case.
  EXPECT_NE(workspace.observeLaunches(kClient, [](auto) {}), nullptr);
}

}  // namespace
}  // namespace tessary
