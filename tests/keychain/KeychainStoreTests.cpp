/*
 * Runs the keychain stores through save, load and deleteItem: a parameterized fixture puts the
 * same expectations to the Secret Service and file backends, and separate tests cover what is
 * particular to each. Failures are compared as status numbers, which statusOf takes out of the
 * thrown error. Tests that need a real keyring first pass one environment check to
 * TESSARY_REQUIRE_SERVICE; the unreachable-bus test needs none, since it points a separate probe
 * process at a dead address. Most items live under random service names or in temporary folders,
 * which keeps runs apart.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TessaryCore/foundation/UUID.hpp"
#include "platform/keychain/FileKeychainStore.hpp"
#include "platform/keychain/KeychainStoreFactory.hpp"
#include "platform/keychain/SecretServiceKeychainStore.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Only the exact value "1" counts; anything else, such as "true", means the keyring is not
// available.
bool secretServiceAvailable() { return test::environment("TESSARY_TEST_SECRET_SERVICE") == "1"; }

// Turns the outcome of an operation into a value EXPECT_EQ can compare: nullopt when nothing was
// thrown, otherwise the status carried by the error. An error value other than unexpectedStatus is
// recorded as a failure, yet its status is still returned. Exceptions of other types pass through
// to the test.
std::optional<std::int64_t> statusOf(const std::function<void()>& operation) {
  try {
    operation();
    return std::nullopt;
  } catch (const Error<KeychainStoreError>& e) {
    EXPECT_EQ(e.value(), KeychainStoreError::unexpectedStatus);
    return e.status();
  }
}

// A unique temporary folder, removed afterwards.
struct TemporaryFolder {
  // Only the name is made here, not the folder, so a test can watch a store that starts without
  // one.
  fs::path path = fs::temp_directory_path() / ("tessary-keychain-" + UUID::random().lowercasedString());
  ~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing. A folder that was never created
    // is not an error for remove_all.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The behaviour both backends share, run against each.
class KeychainBackend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Only the Secret Service parameter depends on the environment; the file parameter runs
    // everywhere.
    if (GetParam() == "secret-service") TESSARY_REQUIRE_SERVICE(secretServiceAvailable(), "Secret Service (gnome-keyring)");
  }
  // Builds a new store object on each call. Within one test the file stores share a folder, so two
  // services can be told apart only by how the store uses the service name.
  std::shared_ptr<KeychainStore> make(const std::string& service) {
    if (GetParam() == "secret-service") return std::make_shared<SecretServiceKeychainStore>(service);
    return std::make_shared<FileKeychainStore>(service, folder_.path / "keychain");
  }
  // Unique per test so parallel runs against one keyring never meet.
  std::string service_ = "tessary.test." + UUID::random().lowercasedString();
  TemporaryFolder folder_;
};

TEST_P(KeychainBackend, SaveLoadOverwriteDelete) {
  auto store = make(service_);
  EXPECT_EQ(store->load("host-key"), std::nullopt);
  EXPECT_NO_THROW(store->deleteItem("host-key"));  // deleting what is not there succeeds

  // Zero bytes and bytes that are not valid UTF-8 would be cut or altered by a backend that
  // handled secrets as C strings or text.
  Bytes binary{0x00, 0xFF, 0x10, 0x00, 0x80};
  store->save(binary, "host-key");
  EXPECT_EQ(store->load("host-key"), binary);
  store->save(bytesFromString("second"), "host-key");
  EXPECT_EQ(store->load("host-key"), bytesFromString("second"));
  // Empty and absent are different results: an item saved without content loads as empty Bytes,
  // one that was never saved or was deleted loads as nullopt.
  store->save({}, "empty");
  EXPECT_EQ(store->load("empty"), Bytes{});

  store->deleteItem("host-key");
  EXPECT_EQ(store->load("host-key"), std::nullopt);
  EXPECT_EQ(store->load("empty"), Bytes{});
  store->deleteItem("empty");
}

TEST_P(KeychainBackend, ServicesAndAccountsAreSeparate) {
  auto a = make(service_);
  // The first service name is a prefix of this one, so a lookup that matched prefixes would mix
  // the two up.
  auto b = make(service_ + ".other");
  a->save(bytesFromString("from a"), "primary-client-id");
  EXPECT_EQ(b->load("primary-client-id"), std::nullopt);
  b->save(bytesFromString("from b"), "primary-client-id");
  EXPECT_EQ(a->load("primary-client-id"), bytesFromString("from a"));
  EXPECT_EQ(b->load("primary-client-id"), bytesFromString("from b"));
  // This account is a prefix of the saved "primary-client-id"; only whole names may match.
  EXPECT_EQ(a->load("primary-client"), std::nullopt);
  a->deleteItem("primary-client-id");
  EXPECT_EQ(b->load("primary-client-id"), bytesFromString("from b"));
  b->deleteItem("primary-client-id");
}

// The lambda supplies names without a hyphen, because gtest does not allow one in a test name and
// "secret-service" has one.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainBackend, ::testing::Values("secret-service", "file"),
                         [](const auto& info) { return info.param == "file" ? "File" : "SecretService"; });

// Counts items with secret-tool, since load alone could not tell a replaced item from a second one
// beside it.
TEST(SecretServiceKeychainStore, SavingTwiceLeavesOneItem) {
  TESSARY_REQUIRE_SERVICE(secretServiceAvailable(), "Secret Service (gnome-keyring)");
  std::string service = "tessary.test." + UUID::random().lowercasedString();
  SecretServiceKeychainStore store(service);
  store.save(bytesFromString("one"), "paired-client-x");
  store.save(bytesFromString("two"), "paired-client-x");
  // secret-tool prints one "[/path]" line per matching item.
  auto listing = test::runCommand("secret-tool search --all service " + service + " account paired-client-x 2>/dev/null");
  std::size_t items = 0;
  // Moving one place past each match keeps the same bracket from being found again: two "[/path]"
  // lines give 2.
  for (std::size_t at = 0; (at = listing.output.find("[/", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 1u) << listing.output;
  EXPECT_EQ(store.load("paired-client-x"), bytesFromString("two"));
  store.deleteItem("paired-client-x");
}

TEST(SecretServiceKeychainStore, LockedItemIsAnErrorWithoutPromptOrHang) {
  TESSARY_REQUIRE_SERVICE(secretServiceAvailable(), "Secret Service (gnome-keyring)");
  std::string service = "tessary.test." + UUID::random().lowercasedString();
  const std::string helper = std::string(TESSARY_SOURCE_DIR) + "/tests/support/secret_service_locked_item.py";
  auto created = test::runCommand("timeout 20 /usr/bin/python3 " + helper + " create " + service + " host-key");
  ASSERT_EQ(created.status, 0) << created.output;
  // The first line of the helper's output identifies the collection and is handed back to the
  // remove call at the end.
  std::string collection = created.output.substr(0, created.output.find('\n'));

  // Must stay above the 3000 ms checked in the loop; with 2000 ms, a store that merely timed out
  // would pass the time check.
  SecretServiceKeychainStore store(service, std::chrono::milliseconds(4000));
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"load", [&] { store.load("host-key"); }},
      {"save", [&] { store.save(bytesFromString("new"), "host-key"); }},
      {"delete", [&] { store.deleteItem("host-key"); }},
  };
  for (const auto& [name, operation] : operations) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf(operation), KeychainStatus::interactionNotAllowed) << name;
    // Well inside the store's own timeout: the answer came from the service, not from a cancelled prompt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000)) << name;
  }
  // Other accounts of the same service are unaffected.
  store.save(bytesFromString("fine"), "host-id");
  EXPECT_EQ(store.load("host-id"), bytesFromString("fine"));
  store.deleteItem("host-id");
  test::runCommand("timeout 20 /usr/bin/python3 " + helper + " remove " + collection);
}

// A socket that accepts connections and never answers: the D-Bus handshake stalls.
class SilentBus {
 public:
  // There is no accept call. The kernel completes connections from the listen backlog, so a client
  // connects and then waits for an answer that does not come.
  SilentBus() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
  }
  ~SilentBus() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  // Initialized before the constructor body runs, which needs the path for bind.
  std::string path_ = (fs::temp_directory_path() / ("tessary-silent-" + UUID::random().lowercasedString())).string();
  int fd_ = -1;
};

// Each operation runs in a separate probe process, so the bad bus address reaches only that
// process and not the environment of the other tests.
TEST(SecretServiceKeychainStore, UnreachableServiceIsReportedInTime) {
  const std::string probe = std::string(TESSARY_TOOLS_DIR) + "/keychain-probe";
  SilentBus silent;
  const std::pair<std::string, std::string> buses[] = {
      {"missing bus", "unix:path=/nonexistent/tessary-bus"},
      {"silent bus", silent.address()},
  };
  for (const auto& [name, address] : buses) {
    for (const char* op : {"load", "save", "delete"}) {
      auto started = std::chrono::steady_clock::now();
      // The timeout command ends a hanging probe after 20 seconds, so a hang shows as a failed
      // comparison rather than a stuck run.
      auto result = test::runCommand("DBUS_SESSION_BUS_ADDRESS=" + address + " timeout 20 " + probe +
                                     " tessary.test host-key " + op + " 700 2>/dev/null");
      EXPECT_EQ(result.output, "status " + std::to_string(KeychainStatus::notAvailable) + "\n") << name << " " << op;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << name << " " << op;
    }
  }
}

TEST(FileKeychainStore, FilesArePrivate) {
  TemporaryFolder temp;
  fs::path folder = temp.path / "nested" / "keychain";
  FileKeychainStore store("tessary.host.direct", folder);
  EXPECT_EQ(store.load("host-key"), std::nullopt);  // no folder yet: nothing stored
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(folder));
  // Neither the temporary folder nor "nested" exists yet, so this save has to create several
  // levels.
  store.save(Bytes(32, 7), "host-key");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.itemPath("host-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Overwriting is checked on its own, since a file written anew could come out with a different
  // mode from the first.
  store.save(Bytes(32, 8), "host-key");
  ASSERT_EQ(::stat(store.itemPath("host-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().parent_path(), folder);
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  // A folder opened to others is closed again before the next write.
  ::chmod(folder.c_str(), 0755);
  store.save(Bytes(1, 1), "host-id");
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileKeychainStore, NamesCannotEscapeAndStrayFilesAreRefused) {
  TemporaryFolder temp;
  FileKeychainStore store("tessary.host.direct", temp.path / "keychain");
  // Each account name doubles as the content saved under it, so two names that ended up in one
  // file would show as a wrong load, provided both were read after the second save.
  for (const char* account : {"../../escape", "/etc/passwd", "a/b", "", "paired-client-\n"}) {
    store.save(bytesFromString(account), account);
    // The parent equals the store's folder only if the whole account name has become a single path
    // component.
    EXPECT_EQ(store.itemPath(account).parent_path(), temp.path / "keychain") << account;
    EXPECT_EQ(store.load(account), bytesFromString(account)) << account;
  }
  EXPECT_FALSE(fs::exists(temp.path / "escape"));

  // An item file readable by others, or a symbolic link in its place, is not trusted.
  ::chmod(store.itemPath("a/b").c_str(), 0644);
  EXPECT_EQ(statusOf([&] { store.load("a/b"); }), KeychainStatus::ioError);
  fs::remove(store.itemPath("a/b"));
  // The old item had to go first, as create_symlink fails on an existing path. The target does not
  // exist, so ioError rather than nullopt shows that the link itself is refused.
  fs::create_symlink(temp.path / "elsewhere", store.itemPath("a/b"));
  EXPECT_EQ(statusOf([&] { store.load("a/b"); }), KeychainStatus::ioError);
  // A regular file where the folder should be.
  std::ofstream(temp.path / "notafolder") << "x";
  // Construction stands outside statusOf and is expected to succeed; the error must come from
  // save.
  FileKeychainStore broken("tessary.host.direct", temp.path / "notafolder");
  EXPECT_EQ(statusOf([&] { broken.save({1}, "host-key"); }), KeychainStatus::ioError);
}

TEST(KeychainStoreFactory, ChoosesOnlyWhatIsNamed) {
  auto fileStore = makeKeychainStore("tessary.host.direct", "file:/tmp/tessary-x/../tessary-keys");
  auto asFile = std::dynamic_pointer_cast<FileKeychainStore>(fileStore);
  ASSERT_TRUE(asFile);
  // Comparing paths does not resolve "..", so folder() must already hold the normalized form.
  EXPECT_EQ(asFile->folder(), fs::path("/tmp/tessary-keys"));
  EXPECT_EQ(asFile->service(), "tessary.host.direct");
  // No service check comes before this line, so merely constructing the store must work without a
  // running keyring.
  EXPECT_TRUE(std::dynamic_pointer_cast<SecretServiceKeychainStore>(makeKeychainStore("s", "secret-service")));
  // Near misses must throw instead of falling back to some backend: a relative path, no path, a
  // misspelt prefix, different letter case and an unsupported name.
  for (const char* bad : {"file:relative/path", "file:", "files:/tmp/x", "Secret-Service", "kwallet"})
    EXPECT_THROW(makeKeychainStore("s", std::string(bad)), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tessary
