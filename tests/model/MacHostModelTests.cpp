/*
 * Drives a MacHostModel through its public methods and checks the state it reports and what it
 * asks of its collaborators. The fixture hands the model a fake keychain, workspace, login item
 * and timers, while the listening socket, the screen capture and the SQLite store used as cloud
 * container are real. A test first fills the shared fakes, then builds the model, then runs the Qt
 * loop with spin() until the expected state appears. The fixture owns the fakes, so several models
 * built one after another in a test see the same keychain and settings. Derived fixtures add a
 * cloud container and a manual clock.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "Tessary/app/MacHostModel.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"
#include "platform/cloud/SqliteCloudStore.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Keychain items of every service in one map, with saves that fail on demand.
struct KeychainState {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Bytes> items;
  std::vector<std::string> log;  // "load service/account", "save …", "delete …"
  // Called by save() while the mutex is held, so a callback must not use item() or put(), which
  // take the same non-recursive mutex. When empty, no save is made to fail.
  std::function<bool(const std::string& service, const std::string& account)> saveFails;
};

// One instance stands for one service, but all instances made from the same state share its map
// and log. That lets a test see what was copied between services, and lets items outlive the model
// that saved them.
class FakeKeychain final : public KeychainStore {
 public:
  FakeKeychain(std::string service, std::shared_ptr<KeychainState> state)
      : KeychainStore(std::move(service)), state_(std::move(state)) {}
  void save(const Bytes& data, const std::string& account) const override {
    std::lock_guard g(state_->mutex);
    // The attempt is logged before saveFails is asked, so a save that fails still shows in the
    // log.
    state_->log.push_back("save " + service() + "/" + account);
    if (state_->saveFails && state_->saveFails(service(), account)) fail(KeychainStatus::ioError);
    state_->items[{service(), account}] = data;
  }
  std::optional<Bytes> load(const std::string& account) const override {
    std::lock_guard g(state_->mutex);
    // Reads are logged too, found or not, so an empty log means the keychain was not even looked
    // at.
    state_->log.push_back("load " + service() + "/" + account);
    auto it = state_->items.find({service(), account});
    if (it == state_->items.end()) return std::nullopt;
    return it->second;
  }
  void deleteItem(const std::string& account) const override {
    std::lock_guard g(state_->mutex);
    state_->log.push_back("delete " + service() + "/" + account);
    // Erasing an account that has no item changes nothing and raises no error.
    state_->items.erase({service(), account});
  }

 private:
  std::shared_ptr<KeychainState> state_;
};

// A companion app copy that quits after a number of checks, or never.
class FakeApplication final : public RunningApplication {
 public:
  // A count of 0 quits at the first check after the request, and a negative count ignores the
  // request, so that forceTerminate() alone ends it.
  explicit FakeApplication(int checksUntilQuit) : checksUntilQuit_(checksUntilQuit) {}
  std::optional<std::string> bundleIdentifier() const override { return "tessary.client"; }
  int processIdentifier() const override { return 4242; }
  bool isTerminated() const override {
    // The order of the conditions matters: checks_ is counted only after terminate() was called
    // and when the count is not negative. With checksUntilQuit_ 3, the first three checks after
    // the request see 0, 1 and 2 and return false; the fourth sees 3 and returns true.
    if (forced || (terminated && checksUntilQuit_ >= 0 && checks_++ >= checksUntilQuit_)) return true;
    return false;
  }
  bool terminate() override {
    ++terminated;
    return true;
  }
  bool forceTerminate() override {
    forced = true;
    return true;
  }
  int terminated = 0;
  bool forced = false;

 private:
  int checksUntilQuit_;
  // Mutable because the const isTerminated() has to count its own calls.
  mutable int checks_ = 0;
};

// Records what the model asks of the desktop and performs none of it. Tests set `running` before
// building a model and read the other fields afterwards.
class FakeWorkspace final : public Workspace {
 public:
  std::vector<std::shared_ptr<RunningApplication>> runningApplications(const std::string& id) override {
    listed.push_back(id);
    return running;
  }
  std::unique_ptr<WorkspaceObservation> observeLaunches(const std::string& id, LaunchHandler handler) override {
    observed = id;
    // The handler is kept so that a test can play a launch by calling onLaunch itself. The
    // returned observation has no link to it: onLaunch stays set after the model is gone, until
    // the next model replaces it.
    onLaunch = std::move(handler);
    return std::make_unique<WorkspaceObservation>();
  }
  bool openURL(const std::string& url) override {
    opened.push_back(url);
    // Reporting failure here is what pushes the model on to launchSystemSettings(), which reports
    // success.
    return false;
  }
  bool launchApplication(const std::string&) override { return false; }
  bool launchSystemSettings() override {
    ++settingsLaunches;
    return true;
  }
  std::vector<std::shared_ptr<RunningApplication>> running;
  std::vector<std::string> listed, opened;
  std::string observed;
  LaunchHandler onLaunch;
  int settingsLaunches = 0;
};

class MacHostModelTest : public ::testing::Test {
 protected:
  // Checked before each test body because the fixture leaves screen capture and input real, and
  // those need a display.
  void SetUp() override { TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "an X display"); }

  std::unique_ptr<MacHostModel> make(std::vector<std::string> arguments = {"tessary-host"}) {
    return std::make_unique<MacHostModel>(dependencies(settings, std::move(arguments)));
  }

  // Fakes for everything but the capture and input on the test display.
  MacHostModel::Dependencies dependencies(std::shared_ptr<SettingsStore> store,
                                          std::vector<std::string> arguments = {"tessary-host"}) {
    // Comes first so that a Qt application exists before the model and its timers are built and
    // before spin() processes events.
    test::qtApplication();
    MacHostModel::Dependencies deps;
    deps.arguments = std::move(arguments);
    deps.settings = store;
    // The factory captures this local shared pointer and not the fixture, so the keychain state
    // lives as long as anything that may still ask for a service.
    auto state = keychain;
    deps.keychain = [state](const std::string& service) { return std::make_shared<FakeKeychain>(service, state); };
    // Port 0 lets the system pick a free port, so tests do not collide. The real number is read
    // from localNetworkPort(), which stays 0 until the host listens.
    deps.port = 0;
    deps.workspace = workspace;
    deps.computerName = "Test Computer";
    // The availability part gets the same store as the model, so both see one set of settings.
    deps.availability.settings = store;
    deps.availability.activities = std::make_shared<test::FakeActivities>();
    deps.availability.loginItem = std::make_shared<test::FakeLoginItem>();
    deps.availability.timer = std::make_unique<test::ManualTimer>();
    return deps;
  }

  // Runs the Qt loop until `done` holds or the time is up.
  static bool spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    // A steady clock keeps the timeout right even if the wall clock is changed during the test.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Handles pending events for at most 10 ms and returns early when there are none, so the
      // loop keeps polling `done`. A predicate that always returns false turns spin() into a plain
      // wait during which the model goes on working.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
    }
    // One last look after the deadline, for a condition that came true just as the time ran out.
    return done();
  }

  // Returns empty bytes for a missing item, so a missing item and an empty one look the same. It
  // takes the mutex, so the caller must not already hold it.
  Bytes item(const std::string& service, const std::string& account) {
    std::lock_guard g(keychain->mutex);
    auto it = keychain->items.find({service, account});
    return it == keychain->items.end() ? Bytes{} : it->second;
  }
  // Writes straight into the map, past the log and saveFails, so preparing a test neither shows up
  // as model activity nor can be made to fail.
  void put(const std::string& service, const std::string& account, Bytes value) {
    std::lock_guard g(keychain->mutex);
    keychain->items[{service, account}] = std::move(value);
  }

  std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
  std::shared_ptr<KeychainState> keychain = std::make_shared<KeychainState>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
};

TEST_F(MacHostModelTest, TheDesignPreviewShowsSampleTextsAndTouchesNothing) {
  auto model = make({"tessary-host", "--design-preview"});
  // Gives any work the model might have put off the time to run, so the empty logs below also
  // cover delayed access and not just the constructor.
  spin([] { return false; }, 200ms);
  EXPECT_EQ(model->macDisplayName(), "Mac mini");
  EXPECT_EQ(model->listenerStatus(), "Ready for secure connections");
  EXPECT_EQ(model->internetStatus(), "Ready");
  EXPECT_EQ(model->deviceDirectoryStatus(), "Mac mini is ready");
  EXPECT_EQ(model->agentNotificationStatus(), "Codex attention monitoring is ready");
  EXPECT_EQ(model->pairedClientName(), "iPhone");
  EXPECT_TRUE(model->screenPermissionGranted() && model->accessibilityPermissionGranted());
  EXPECT_FALSE(model->pairingPayload());
  EXPECT_EQ(model->localNetworkPort(), 0);
  // Declared after the model, so the lock is released before the model is destroyed and a keychain
  // call during teardown could not block on it.
  std::lock_guard g(keychain->mutex);
  EXPECT_TRUE(keychain->log.empty());
  EXPECT_TRUE(workspace->listed.empty());
}

// With an empty keychain the model must create and store an identity by itself. A port other than
// 0 is the sign that the listener is up, so it is awaited before the rest is read.
TEST_F(MacHostModelTest, StartsWithAFreshIdentityAndReportsWhatIsMissing) {
  auto model = make();
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
  ASSERT_TRUE(model->pairingPayload());
  const auto& payload = *model->pairingPayload();
  EXPECT_EQ(payload.hostID, model->hostID());
  EXPECT_EQ(payload.hostName, "Test Computer");
  // The service name carries the first eight characters of the host id in its text form.
  EXPECT_EQ(payload.serviceName, "Tessary-" + model->hostID().uuidString().substr(0, 8));
  EXPECT_EQ(payload.token.size(), 32u);
  // A new code lives 600 seconds; the renewal tests further down rely on this number.
  EXPECT_DOUBLE_EQ(payload.expiresAt.timeIntervalSince(payload.issuedAt), 600);
  EXPECT_NO_THROW(payload.validate(Clock::system().now()));
  EXPECT_EQ(item("tessary.host.direct", "host-id"), bytesFromString(model->hostID().uuidString()));
  EXPECT_EQ(item("tessary.host.direct", "host-key").size(), 32u);
  EXPECT_EQ(model->internetStatus(), "Pair your iPhone first");
  EXPECT_EQ(model->deviceDirectoryStatus(), "Optional iCloud discovery is unavailable. Use QR pairing.");
  EXPECT_FALSE(model->lastError());
  EXPECT_EQ(workspace->observed, "tessary.client");

  // A refresh replaces the token; the identity stays.
  auto before = payload;
  // `before` is a copy, so it keeps the old token whatever the refresh does to the object
  // `payload` refers to.
  model->refreshPairingPayload(false);
  EXPECT_NE(model->pairingPayload()->token, before.token);
  EXPECT_EQ(model->pairingPayload()->hostID, before.hostID);
}

TEST_F(MacHostModelTest, IdentityLoadingRules) {
  // A host id that is not a UUID is replaced; the stored key is used.
  PairingKeyMaterial key;
  // The items must be in place before make(), because the model loads its identity while it is
  // being constructed.
  put("tessary.host.direct", "host-id", bytesFromString("not a uuid"));
  put("tessary.host.direct", "host-key", key.rawRepresentation());
  {
    auto model = make();
    // Checked without running the loop: the replacement id is already stored when the constructor
    // returns.
    EXPECT_NE(item("tessary.host.direct", "host-id"), bytesFromString("not a uuid"));
    ASSERT_TRUE(spin([&] { return model->pairingPayload().has_value(); }));
    EXPECT_EQ(model->pairingPayload()->hostPublicKey, key.publicKeyData());
    EXPECT_FALSE(model->lastError());
  }
  // A key that is no valid key: the error text, a temporary key, the item kept.
  put("tessary.host.direct", "host-key", Bytes(5, 1));
  // The first model ended with its block, so this one loads the keychain afresh. It finds the
  // valid id the first model stored, which leaves the five-byte key as the one bad item; a stored
  // key has 32 bytes.
  auto model = make();
  EXPECT_EQ(model->lastError(), "The device identity could not be loaded from Keychain.");
  // The bad item is still there unchanged: the temporary key must not overwrite what the user had
  // stored.
  EXPECT_EQ(item("tessary.host.direct", "host-key"), Bytes(5, 1));
}

TEST_F(MacHostModelTest, LegacyCopyTakesTheFirstCompleteServiceAndNeverMixesIdentities) {
  // Writes the four items that make up a complete old identity: host id, host key, primary phone
  // and that phone's own record.
  auto fill = [&](const std::string& service, const UUID& host, const UUID& phone) {
    put(service, "host-id", bytesFromString(host.uuidString()));
    put(service, "host-key", PairingKeyMaterial().rawRepresentation());
    put(service, "primary-client-id", bytesFromString(phone.uuidString()));
    put(service, "paired-client-" + phone.lowercasedString(), bytesFromString("{}"));
  };
  UUID firstHost = UUID::random(), secondHost = UUID::random(), phone = UUID::random();
  // Both services name the same phone and differ in host id and key, so a mixed copy would show as
  // an id from one and a key from the other.
  fill("tessary.client.mac-host", firstHost, phone);
  fill("tessary.host", secondHost, phone);
  // The first service's copy fails at its third item: what it saved is taken back and
  // the second service is copied whole.
  int saves = 0;
  keychain->saveFails = [&](const std::string& service, const std::string&) {
    // Only saves into the new service raise the counter, thanks to the short-circuit. Saves 1 and
    // 2 succeed, save 3 fails, and from 4 on they succeed again, so the copy from the second
    // service goes through.
    return service == "tessary.host.direct" && ++saves == 3;
  };
  auto model = make();
  // The callback refers to the local counter and has done its work, so later saves run without it.
  keychain->saveFails = nullptr;
  EXPECT_EQ(model->hostID(), secondHost);
  // Id and key both come from the second service, which shows that nothing saved by the broken
  // first attempt was left behind.
  EXPECT_EQ(item("tessary.host.direct", "host-key"), item("tessary.host", "host-key"));
  EXPECT_EQ(item("tessary.host.direct", "primary-client-id"), bytesFromString(phone.uuidString()));

  // Once the new service has a primary phone, nothing is copied again.
  put("tessary.client.mac-host", "host-id", bytesFromString(UUID::random().uuidString()));
  // The first model is destroyed before the log is cleared, so the log holds nothing but what the
  // second model does.
  model.reset();
  keychain->log.clear();
  auto again = make();
  EXPECT_EQ(again->hostID(), secondHost);
  std::lock_guard g(keychain->mutex);
  // The log also lists loads, so this proves that the old service is not even read again, let
  // alone copied.
  for (auto& entry : keychain->log) EXPECT_EQ(entry.find("tessary.client.mac-host"), std::string::npos) << entry;
}

TEST_F(MacHostModelTest, CompanionCopiesAreAskedToQuitBeforeTheHostStarts) {
  struct Case {
    const char* name;
    int checksUntilQuit;  // -1: ignores the request
    bool forced;
  } cases[] = {{"quits at once", 0, false}, {"quits after a few checks", 3, false}, {"ignores it", -1, true}};
  for (const auto& c : cases) {
    auto copy = std::make_shared<FakeApplication>(c.checksUntilQuit);
    workspace->running = {copy};
    auto model = make();
    // Right after construction the host is not yet listening, even for a copy that would quit at
    // once: the start waits for the loop to run.
    EXPECT_EQ(model->localNetworkPort(), 0) << c.name;
    // The longer limit leaves room for the case that ignores the request, where the host waits
    // before it forces the copy to quit.
    ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }, 10s)) << c.name;
    // However many checks the wait takes, the request to quit is made once.
    EXPECT_EQ(copy->terminated, 1) << c.name;
    EXPECT_EQ(copy->forced, c.forced) << c.name;
  }
  // A copy launched while the host runs is asked to quit at once.
  workspace->running.clear();
  // A new model is needed here: the handler left in onLaunch belongs to a model that was destroyed
  // at the end of its loop round.
  auto model = make();
  ASSERT_TRUE(workspace->onLaunch);
  auto launched = std::make_shared<FakeApplication>(0);
  workspace->onLaunch(launched);
  EXPECT_EQ(launched->terminated, 1);
  // Looked at right after the handler returns: the copy has been asked politely and not forced.
  EXPECT_FALSE(launched->forced);
}

TEST_F(MacHostModelTest, PrivacySettingsFallBackToTheSettingsApplication) {
  auto model = make({"tessary-host", "--design-preview"});
  model->requestAccessibilityPermission();
  // The fallback is awaited through the loop. The URL must have been tried exactly once, as the
  // next checks show.
  ASSERT_TRUE(spin([&] { return workspace->settingsLaunches == 1; }));
  ASSERT_EQ(workspace->opened.size(), 1u);
  EXPECT_EQ(workspace->opened[0], MacHostModel::accessibilitySettingsURL);
}

TEST_F(MacHostModelTest, TheErrorStaysUntilTheWindowClearsIt) {
  auto model = make({"tessary-host", "--design-preview"});
  // Counts signals: three calls to setLastError() give two, because the second call repeats the
  // text already set.
  int changes = 0;
  QObject::connect(model.get(), &MacHostModel::lastErrorChanged, [&] { ++changes; });
  model->setLastError(std::string("Screen capture failed: x"));
  model->setLastError(std::string("Screen capture failed: x"));
  EXPECT_EQ(changes, 1);  // signalled only on change
  model->setLastError(std::nullopt);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(model->lastError());
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The directory entry, through a real SQLite container.
class MacHostModelDirectoryTest : public MacHostModelTest {
 protected:
  // Lists the container in the settings and also supplies a backend for it; the model needs both
  // to use the directory. The settings and the account status are set first, since the model may
  // read them as soon as it starts.
  std::unique_ptr<MacHostModel> makeWithContainer(CloudAccountStatus status) {
    settings->setStringList(settings_keys::icloudContainerIdentifiers, {"iCloud.tessary.shared"});
    store = SqliteCloudStore::open(":memory:", "iCloud.tessary.shared");
    store->setAccountStatus(status);
    auto deps = dependencies(settings);
    auto container = store;
    deps.cloudContainers = [container](const std::string&) -> std::shared_ptr<CloudContainer> { return container; };
    // Nothing here drives this timer, so the saves counted by the tests come from the start and
    // from the changes they make themselves.
    deps.registrationTimer = std::make_unique<test::ManualTimer>();
    return std::make_unique<MacHostModel>(std::move(deps));
  }
  // Each publish writes to the store through modifyRecords, so the number of those calls serves as
  // the number of publishes.
  std::size_t saves() const { return store->callCount(SqliteCloudStore::Operation::modifyRecords); }

  std::shared_ptr<SqliteCloudStore> store;
};

TEST_F(MacHostModelDirectoryTest, PublishesAndRepublishesOnceAfterAwayModeSettles) {
  auto model = makeWithContainer(CloudAccountStatus::available);
  ASSERT_TRUE(spin([&] { return model->deviceDirectoryStatus() == "Visible on your iPhone"; }));
  EXPECT_TRUE(model->automaticPairingReady());
  // Later checks compare with this count, so they hold even if the start needed more than one
  // write.
  std::size_t afterFirst = saves();
  EXPECT_GE(afterFirst, 1u);
  // Two changes within 250 ms give one publish.
  model->availabilityController()->setStayAvailable(true);
  model->availabilityController()->setStayAvailable(false);
  // Waits well beyond the 250 ms, so that a second, unwanted publish would have happened before
  // the count is checked. Switching on and off again ends where it began, yet it still counts as a
  // change and is published once.
  spin([] { return false; }, 800ms);
  EXPECT_EQ(saves(), afterFirst + 1);
  // A new code is published at once once a publish has succeeded.
  model->refreshPairingPayload(true);
  EXPECT_TRUE(spin([&] { return saves() == afterFirst + 2; }));
}

TEST_F(MacHostModelDirectoryTest, AnAccountThatIsNotAvailableAsksTheUserToSignIn) {
  auto model = makeWithContainer(CloudAccountStatus::noAccount);
  ASSERT_TRUE(spin([&] { return model->deviceDirectoryStatus() == "Sign in to iCloud to find this Mac automatically"; }));
  EXPECT_FALSE(model->automaticPairingReady());
  EXPECT_EQ(saves(), 0u);
  // Away Mode changes reach the directory only after one publish has succeeded.
  model->availabilityController()->setStayAvailable(true);
  spin([] { return false; }, 500ms);
  // The count stays at the one query made at the start: 500 ms is twice the settling time, so a
  // new attempt would have shown by now.
  EXPECT_EQ(store->callCount(SqliteCloudStore::Operation::accountStatus), 1u);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

TEST_F(MacHostModelTest, AnUnreadableSettingsFileIsReported) {
  auto folder = std::filesystem::temp_directory_path() / ("tessary-model-settings-" + UUID::random().lowercasedString());
  std::filesystem::create_directories(folder);
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the store opens the file.
  std::ofstream(folder / "settings.json") << "{not json";
  // Drops the in-memory store of the fixture; the file store is passed to dependencies() directly
  // because make() would use the fixture's store.
  settings.reset();
  auto file = std::make_shared<JsonFileSettingsStore>(folder / "settings.json");
  auto model = std::make_unique<MacHostModel>(dependencies(file));
  ASSERT_TRUE(model->lastError());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message depends on the parser.
  EXPECT_EQ(model->lastError()->rfind("Settings could not be read: ", 0), 0u);
  // The model goes before its folder, so anything it might still write on the way out does not
  // meet a removed directory.
  model.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// No cloud backend exists on Linux: a container listed in the settings alone must not
// count as configured, or the window would report success from a store no phone reads.
TEST_F(MacHostModelTest, AListedContainerWithoutABackendIsNotConfigured) {
  settings->setStringList(settings_keys::icloudContainerIdentifiers, {"iCloud.tessary.shared"});
  auto model = make();  // no cloud backend
  // Waiting for the listener makes sure the start has run before the directory status is read.
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
  EXPECT_FALSE(CloudKitRuntimeAvailability::isConfigured());
  EXPECT_EQ(model->deviceDirectoryStatus(), "Optional iCloud discovery is unavailable. Use QR pairing.");
  EXPECT_FALSE(model->automaticPairingReady());
}

TEST_F(MacHostModelTest, OnlyTheTestStoreVariableChoosesTheLocalStore) {
  const char* saved = std::getenv(MacHostModel::testCloudStoreVariable);
  // Copied into a string because the pointer from getenv() may become invalid once the loop calls
  // setenv() or unsetenv().
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  auto folder = std::filesystem::temp_directory_path() / ("tessary-model-cloud-" + UUID::random().lowercasedString());
  std::filesystem::create_directories(folder);
  struct Case {
    std::optional<std::string> value;
    bool backend;
  };
  // An unset variable and an empty one are separate cases and both must give no backend; a folder
  // path must give one.
  for (const Case& c : {Case{std::nullopt, false}, Case{std::string(), false}, Case{folder.string(), true}}) {
    if (c.value)
      ::setenv(MacHostModel::testCloudStoreVariable, c.value->c_str(), 1);
    else
      ::unsetenv(MacHostModel::testCloudStoreVariable);
    // Built anew in each round, after the variable is set, because the choice of backend is made
    // in this call.
    auto deps = MacHostModel::Dependencies::system({"tessary-host"}, settings);
    EXPECT_EQ(static_cast<bool>(deps.cloudContainers), c.backend) << (c.value ? *c.value : "(unset)");
    if (c.backend) {
      EXPECT_TRUE(deps.cloudContainers("iCloud.tessary.shared"));
      // The container is a file in the given folder, named after its identifier with ".sqlite"
      // added.
      EXPECT_TRUE(std::filesystem::exists(folder / "iCloud.tessary.shared.sqlite"));
    }
  }
  // The environment belongs to the whole process, so the old value, or its absence, is put back
  // for later tests. The loop uses EXPECT and not ASSERT, so a failed check still gets here.
  if (previous)
    ::setenv(MacHostModel::testCloudStoreVariable, previous->c_str(), 1);
  else
    ::unsetenv(MacHostModel::testCloudStoreVariable);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessary

#include <netinet/in.h>
#include <sys/socket.h>

#include "Tessary/views/RootViewContent.hpp"

namespace tessary {
namespace {

// A listening socket on a free port of every address, held for the test.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port asked for is 0 and the system picks a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The socket must listen and not just be bound, so that another listener on the same port is
    // turned away. If a step fails, port stays 0, which is why users check it before going on.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
      return;
    // The system chose the port, so it has to be asked for; it comes in network byte order.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // Closing the socket frees the port, so destroying the object is how a test ends the outage.
  ~TakenPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST_F(MacHostModelTest, APortInUseFailsTheStartWithItsReasonInBothLanguages) {
  // Declared before the model and so destroyed after it: the port stays taken for the model's
  // whole life.
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  auto deps = dependencies(settings);
  deps.port = taken.port;
  auto model = std::make_unique<MacHostModel>(std::move(deps));
  ASSERT_TRUE(spin([&] { return model->listenerStatus() == "Failed"; }));
  ASSERT_TRUE(model->lastError());
  EXPECT_EQ(*model->lastError(), "LAN host could not start: Address already in use");
  EXPECT_EQ(RootViewContent::errorAlertMessage(AppLanguage::english, model->lastError()),
            "LAN host could not start: Address already in use");
  // The model stores the English text; the view translates the known beginning and leaves the
  // system's reason as it is.
  EXPECT_EQ(RootViewContent::errorAlertMessage(AppLanguage::japanese, model->lastError()),
            "LAN ホストを開始できませんでした: Address already in use");
  EXPECT_EQ(model->localNetworkPort(), 0);
}

// Round after round, a held port keeps the host from listening and no code is shown as
// good; the alert comes once per outage; freed, the port is bound by itself, the alert
// goes and a fresh code is made.
TEST_F(MacHostModelTest, AHeldPortIsBoundAgainOnceFreedRoundAfterRound) {
  using Readiness = MacHostModel::ListenerReadiness;
  for (int round = 0; round < 5; ++round) {
    auto taken = std::make_unique<TakenPort>();
    ASSERT_NE(taken->port, 0);
    // Copied, because the port number is still needed after `taken` has been reset.
    const std::uint16_t port = taken->port;
    auto deps = dependencies(settings);
    deps.port = port;
    auto model = std::make_unique<MacHostModel>(std::move(deps));
    ASSERT_TRUE(spin([&] { return model->listenerReadiness() == Readiness::notListening; })) << round;
    EXPECT_EQ(model->listenerProblem(), std::optional<std::string>("Address already in use")) << round;
    EXPECT_EQ(model->lastError(), std::optional<std::string>("LAN host could not start: Address already in use"));
    // Clears the alert by hand, as the window would. Only then does the empty error after the wait
    // prove that repeated failures raise no new one.
    model->setLastError(std::nullopt);
    // A copy of the code made during the outage, to be compared with the one shown after it.
    const auto heldPayload = model->pairingPayload();
    // Two more attempts fail while the port stays held: no new alert, still not listening.
    spin([] { return false; }, std::chrono::milliseconds(1700));
    EXPECT_EQ(model->listenerReadiness(), Readiness::notListening) << round;
    EXPECT_EQ(model->lastError(), std::nullopt) << round;
    EXPECT_EQ(model->localNetworkPort(), 0) << round;

    taken.reset();
    // The model is not told that the port is free; its next attempt has to find out, hence the
    // longer limit.
    ASSERT_TRUE(spin([&] { return model->listenerReadiness() == Readiness::listening; }, 10s)) << round;
    EXPECT_EQ(model->localNetworkPort(), port) << round;
    EXPECT_EQ(model->listenerProblem(), std::nullopt) << round;
    EXPECT_EQ(model->lastError(), std::nullopt) << round;
    ASSERT_TRUE(model->pairingPayload() && heldPayload);
    EXPECT_NE(model->pairingPayload()->token, heldPayload->token) << "a fresh code once phones can connect";
  }
}

// A stale alert about the outage is withdrawn once the host listens; any other error stays.
TEST_F(MacHostModelTest, ListeningAgainWithdrawsOnlyTheOutagesAlert) {
  auto taken = std::make_unique<TakenPort>();
  ASSERT_NE(taken->port, 0);
  auto deps = dependencies(settings);
  deps.port = taken->port;
  auto model = std::make_unique<MacHostModel>(std::move(deps));
  // The outage's own alert must have arrived first, or it could overwrite the text set next.
  ASSERT_TRUE(spin([&] { return model->lastError().has_value(); }));
  // Replaces the outage alert while the port is still held, so a model that simply cleared the
  // error on listening would lose this text.
  model->setLastError(std::string("Screen capture failed: something else"));
  taken.reset();
  ASSERT_TRUE(spin([&] { return model->listenerReadiness() == MacHostModel::ListenerReadiness::listening; }, 10s));
  EXPECT_EQ(model->lastError(), std::optional<std::string>("Screen capture failed: something else"));
}

}  // namespace
}  // namespace tessary

#include "tests/support/PhoneClient.hpp"

namespace tessary {
namespace {

// "Connected to …" is shown while a phone is connected, not from its first pairing on.
TEST_F(MacHostModelTest, TheConnectedPhoneFollowsTheConnection) {
  auto model = make();
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0 && model->pairingPayload(); }));
  const auto payload = *model->pairingPayload();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test::PhoneClient phone(LANEndpoint{"127.0.0.1", model->localNetworkPort()}, UUID::random(), "Round Phone");
    ASSERT_TRUE(phone.connect());
    // Read again in each round, because the code changes during the test, as the last check shows;
    // the token from the start cannot be relied on for later phones.
    const auto current = *model->pairingPayload();
    auto answer = phone.pair(model->hostID(), current.hostPublicKey, current.token);
    ASSERT_TRUE(answer && answer->asAccepted());
    phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    ASSERT_TRUE(spin([&] { return model->pairedClientName() == std::optional<std::string>("Round Phone"); }));
    phone.close();
    // The name must go away when the connection closes, although the phone remains paired.
    EXPECT_TRUE(spin([&] { return !model->pairedClientName(); }));
  }
  EXPECT_NE(model->pairingPayload()->token, payload.token);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The pairing code is renewed before it runs out, with or without the directory, on the
// boot-time clock; the registration keeps its own 480 s rhythm.
class MacHostModelRenewalTest : public MacHostModelTest {
 protected:
  // Model, timers and store all run on the one manual clock, so advancing it moves code expiry and
  // timer firing together and no test waits for real minutes.
  std::unique_ptr<MacHostModel> makeOnClock(bool withDirectory) {
    auto deps = dependencies(settings);
    // The model keeps a pointer to the fixture's clock; it is a local of the test body and so is
    // gone before the fixture.
    deps.clock = &clock;
    deps.pairingRenewalTimer = timers.make();
    deps.registrationTimer = timers.make();
    if (withDirectory) {
      settings->setStringList(settings_keys::icloudContainerIdentifiers, {"iCloud.tessary.shared"});
      store = SqliteCloudStore::open(":memory:", "iCloud.tessary.shared", clock);
      auto container = store;
      deps.cloudContainers = [container](const std::string&) -> std::shared_ptr<CloudContainer> { return container; };
    }
    return std::make_unique<MacHostModel>(std::move(deps));
  }
  // Reads the directory back as a phone would see it. A missing record, a value of another type or
  // undecodable data throws and comes back as nullopt, so the caller's ASSERT fails instead of the
  // test ending in an exception.
  std::optional<std::vector<CloudHostRegistration>> directoryEntries() {
    try {
      auto record = store->privateCloudDatabase()->fetchRecord(CloudRecordID{std::string(CloudDeviceDirectory::recordName)});
      return ProtocolCoding::decode<std::vector<CloudHostRegistration>>(std::get<Bytes>(*record.encryptedValue("hosts")));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::size_t saves() const { return store->callCount(SqliteCloudStore::Operation::modifyRecords); }

  // Must stay declared before `timers`, which is built from it: members are initialised in the
  // order of declaration.
  ManualClock clock{Clock::system().now()};
  test::ClockTimers timers{clock};
  std::shared_ptr<SqliteCloudStore> store;
};

TEST_F(MacHostModelRenewalTest, TheCodeStaysValidForElevenMinutesWithoutTheDirectory) {
  auto model = makeOnClock(false);
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
  EXPECT_EQ(model->deviceDirectoryStatus(), "Optional iCloud discovery is unavailable. Use QR pairing.");
  const auto first = *model->pairingPayload();
  std::vector<Bytes> tokens{first.token};
  int changes = 0;
  // Connected after the start, so the first code is not counted as a change.
  QObject::connect(model.get(), &MacHostModel::pairingPayloadChanged, [&] { ++changes; });
  for (int minute = 1; minute <= 11; ++minute) {
    // With a life of 600 s and renewal at 480 s, minute 7 still has 180 s left, minute 8 brings a
    // new code with 600 s, and minute 11 has 420 s. The next renewal would come at 960 s, beyond
    // the 660 s covered here.
    timers.advance(60);
    spin([] { return false; }, 20ms);
    ASSERT_TRUE(model->pairingPayload());
    EXPECT_NO_THROW(model->pairingPayload()->validate(clock.now())) << "minute " << minute;
    // Never shorter-lived than the payload rules need for a phone to scan it: two minutes.
    EXPECT_GE(model->pairingPayload()->expiresAt.timeIntervalSince(clock.now()), 120) << "minute " << minute;
    // Adds a token only when it differs from the last one, so the list length is the number of
    // codes shown.
    if (tokens.back() != model->pairingPayload()->token) tokens.push_back(model->pairingPayload()->token);
  }
  EXPECT_EQ(tokens.size(), 2u);  // renewed once, at 480 s
  EXPECT_EQ(changes, 1);

  // The code on screen now pairs; the first one no longer does.
  test::PhoneClient stale(LANEndpoint{"127.0.0.1", model->localNetworkPort()});
  ASSERT_TRUE(stale.connect());
  auto refused = stale.pair(model->hostID(), first.hostPublicKey, first.token);
  ASSERT_TRUE(refused && refused->rejectionReason());
  test::PhoneClient phone(LANEndpoint{"127.0.0.1", model->localNetworkPort()});
  ASSERT_TRUE(phone.connect());
  auto answer = phone.pair(model->hostID(), model->pairingPayload()->hostPublicKey, model->pairingPayload()->token);
  EXPECT_TRUE(answer && answer->asAccepted());
}

TEST_F(MacHostModelRenewalTest, RegistrationPassesEvery480SecondsPublishAValidCode) {
  auto model = makeOnClock(true);
  ASSERT_TRUE(spin([&] { return model->deviceDirectoryStatus() == "Visible on your iPhone"; }));
  ASSERT_EQ(saves(), 1u);
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    timers.advance(480);
    // The count starts at 1 and grows by two per pass, so it reaches 3, 5, 7 and 9. The check uses
    // "at least" so that the wait ends; the short wait after it lets a surplus publish show up in
    // the exact count at the end.
    ASSERT_TRUE(spin([&] { return saves() >= std::size_t(1 + 2 * pass); }));
    spin([] { return false; }, 50ms);
    auto entries = directoryEntries();
    // A publish replaces this host's entry and does not add another one.
    ASSERT_TRUE(entries && entries->size() == 1u);
    // The entry phones read carries the code on screen, valid now and for two minutes yet.
    // Compared as the code itself: the stored dates are whole milliseconds, the model's are not.
    EXPECT_EQ(entries->front().pairingPayload.compactCode(), model->pairingPayload()->compactCode());
    EXPECT_NO_THROW(entries->front().validated(clock.now()));
    EXPECT_NO_THROW(entries->front().pairingPayload.validate(clock.now().adding(119)));
  }
  // Each pass: one publish of the loop and one of the renewal, which republishes at once.
  EXPECT_EQ(saves(), 1u + 2 * 4);
  EXPECT_EQ(model->deviceDirectoryStatus(), "Visible on your iPhone");
}

}  // namespace
}  // namespace tessary

#include <QWidget>
#include <QWindow>

namespace tessary {
namespace {

// A paired phone on the model's port, its session open.
std::unique_ptr<test::PhoneClient> pairedPhone(MacHostModel& model) {
  // The model must already be listening and have a code, since both are read here without a wait.
  // A step that fails gives nullptr, which callers check with ASSERT. The caller owns the phone
  // and keeps it for as long as it needs the connection.
  auto phone = std::make_unique<test::PhoneClient>(LANEndpoint{"127.0.0.1", model.localNetworkPort()});
  if (!phone->connect()) return nullptr;
  const auto payload = *model.pairingPayload();
  auto answer = phone->pair(model.hostID(), payload.hostPublicKey, payload.token);
  if (!answer || !answer->asAccepted()) return nullptr;
  phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  // The pong shows that the session works in both directions before the caller sends stream
  // commands over it.
  if (!phone->receiveKind(WireMessageKind::pong)) return nullptr;
  return phone;
}

TEST_F(MacHostModelTest, ACaptureThatCannotStartIsToldToTheUserAndToThePhone) {
  auto deps = dependencies(settings);
  deps.displayName = ":65001";  // no such display
  auto model = std::make_unique<MacHostModel>(std::move(deps));
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
  auto phone = pairedPhone(*model);
  ASSERT_TRUE(phone);
  for (auto kind : {WireMessageKind::startStream, WireMessageKind::refreshStream}) {
    // Cleared in each round, so the wait below sees the error of this request and not the one
    // before.
    model->setLastError(std::nullopt);
    phone->send(WireMessage::withRawPayload(kind, {}));
    ASSERT_TRUE(spin([&] { return model->lastError().has_value(); }));
    EXPECT_EQ(model->lastError()->rfind("Screen capture failed: ", 0), 0u) << *model->lastError();
    auto error = phone->receiveKind(WireMessageKind::error);
    ASSERT_TRUE(error);
    // The phone gets this fixed text, while the user at the host gets the message with the actual
    // reason.
    EXPECT_EQ(stringFromBytes(error->payload), "Screen capture permission is required on the Mac.");
    // A failed start must not leave the model reporting a stream.
    EXPECT_FALSE(model->isStreaming());
  }
}

TEST_F(MacHostModelTest, TheWindowGetsOutOfTheWayOnceAPhoneStreams) {
  auto model = make();
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
  QWidget window;
  window.resize(300, 200);
  window.show();
  window.activateWindow();
  // Waits until the window system has made the window active, so that the test starts from a
  // window really in use by the person at the host.
  ASSERT_TRUE(spin([&] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }))
      << "the test window never became active";
  auto phone = pairedPhone(*model);
  ASSERT_TRUE(phone);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_TRUE(spin([&] { return model->isStreaming(); }));
  // A quarter of a second later, not at once.
  auto minimized = [&] { return (window.windowHandle()->windowStates() & Qt::WindowMinimized) != 0; };
  // Checked as soon as streaming is reported, to show that the window is left alone at first; the
  // next line allows up to two seconds for it to be minimised.
  EXPECT_FALSE(minimized());
  EXPECT_TRUE(spin(minimized, 2s));
  phone->send(WireMessage::withRawPayload(WireMessageKind::stopStream, {}));
  EXPECT_TRUE(spin([&] { return !model->isStreaming(); }));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

TEST_F(MacHostModelRenewalTest, AHostThatCannotListenStopsPublishingItsEntry) {
  // Lives for the whole test, so no retry of the model can succeed. The dependencies are put
  // together here because makeOnClock() leaves the port at 0.
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  settings->setStringList(settings_keys::icloudContainerIdentifiers, {"iCloud.tessary.shared"});
  store = SqliteCloudStore::open(":memory:", "iCloud.tessary.shared", clock);
  auto deps = dependencies(settings);
  deps.port = taken.port;
  deps.clock = &clock;
  deps.pairingRenewalTimer = timers.make();
  deps.registrationTimer = timers.make();
  auto container = store;
  deps.cloudContainers = [container](const std::string&) -> std::shared_ptr<CloudContainer> { return container; };
  auto model = std::make_unique<MacHostModel>(std::move(deps));
  ASSERT_TRUE(spin([&] { return model->listenerStatus() == "Failed"; }));
  spin([] { return false; }, 100ms);
  // A baseline, not assumed to be zero; what matters is that nothing is added from here on.
  const auto publishes = saves();
  // Long enough for three registration passes and several renewals if their timers were still
  // running.
  timers.advance(3 * 480);
  spin([] { return false; }, 100ms);
  EXPECT_EQ(saves(), publishes);
  // No timer is left waiting, so the unchanged count is not just a publish that is still to come.
  EXPECT_EQ(timers.pending(), 0);
  EXPECT_EQ(model->lastError(), std::optional<std::string>("LAN host could not start: Address already in use"));
}

}  // namespace
}  // namespace tessary
