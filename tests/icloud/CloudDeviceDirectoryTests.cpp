/*
 * Runs CloudDeviceDirectory against an SQLite-backed store, with a manual clock that stands still
 * and a sleep function that in most tests only records the waits asked for. Tests publish through
 * the directory and then read the record straight from the store, so what was written is checked
 * apart from what fetchHosts makes of it. Faults queued on the store before a call drive the retry
 * and error paths. For conflicts, a wrapper around the private database lets another host write
 * between a fetch and its save, and the last test does the same with two threads on separate
 * connections.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TessaryCore/icloud/CloudDeviceDirectory.hpp"
#include "tests/icloud/CloudTestSupport.hpp"

namespace tessary {
namespace {

using Op = SqliteCloudStore::Operation;
using Fault = SqliteCloudStore::Fault;
const std::string kContainer(CloudKitRuntimeAvailability::containerIdentifier);

// The defaults give a payload the directory accepts: 600 s is the longest lifetime it keeps, as
// the window test shows by dropping one of 601 s. The names come from the host's UUID, so entries
// of different hosts differ in more than their id.
PairingPayload payload(UUID host, Date issuedAt, double lifetime = 600) {
  PairingPayload p;
  p.hostID = host;
  p.hostName = "Desk " + host.uuidString().substr(0, 4);
  p.serviceName = "Tessary-" + host.uuidString().substr(0, 8);
  p.token = Bytes(32, 0x5A);
  p.hostPublicKey = Bytes(32, 0x42);
  p.issuedAt = issuedAt;
  p.expiresAt = issuedAt.adding(lifetime);
  return p;
}

// Gives the value of a thrown Error<E>, or nullopt when f returns normally. An exception of
// another type is not caught and fails the test, so a wrong kind of error cannot pass for none. E
// must be named by the caller, since it cannot be deduced from f.
template <class E, class F>
std::optional<E> errorOf(F&& f) {
  try {
    f();
  } catch (const Error<E>& e) {
    return e.value();
  }
  return std::nullopt;
}

class CloudDeviceDirectoryTest : public ::testing::Test {
 protected:
  // The order of these members matters: the store opens a file in the folder and uses the clock,
  // so both must be built before it. Destruction runs the other way, and the fixture lets go of
  // the store before the folder goes.
  test::TemporaryFolder folder;
  ManualClock clock{Date{1'700'000'000.0}};
  // Lists the container as configured while the fixture lives. Without it the directory would have
  // no container and every publish would end in iCloudUnavailable.
  test::ConfiguredContainers configured{std::vector<std::string>{kContainer}};
  std::shared_ptr<SqliteCloudStore> store = SqliteCloudStore::open(folder.path("cloud.sqlite").string(), kContainer, clock);
  std::vector<std::chrono::milliseconds> sleeps;

  // Every directory made here shares the one store and the one list of waits, so two of them act
  // as two hosts of one account. The lambdas hold this, so a directory must not outlive the
  // fixture.
  CloudDeviceDirectory makeDirectory() {
    return CloudDeviceDirectory(
        kContainer, [this](const std::string& id) -> std::shared_ptr<CloudContainer> { return id == kContainer ? store : nullptr; },
        clock, [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }

  // Offsets are in seconds from the clock's time, negative for the past. Shifting the issue time
  // shifts the expiry with it: an issuedOffset of -600 with the default lifetime of 600 puts
  // expiresAt exactly at now, which already counts as expired.
  CloudHostRegistration entry(UUID host, double updatedOffset = 0, double issuedOffset = 0) {
    return CloudHostRegistration{payload(host, clock.now().adding(issuedOffset)), clock.now().adding(updatedOffset),
                                 HostAvailabilityStatus{true, clock.now().adding(3600)}};
  }

  CloudRecord directoryRecord() {
    return store->privateCloudDatabase()->fetchRecord(CloudRecordID{std::string(CloudDeviceDirectory::recordName)});
  }

  // Returns the list in its stored order, without the directory's filtering or sorting, so
  // assertions on positions test what publish wrote. The record must exist and hold "hosts" as
  // encrypted bytes, because the optional is dereferenced unchecked.
  std::vector<CloudHostRegistration> storedHosts() {
    const auto value = directoryRecord().encryptedValue("hosts");
    return ProtocolCoding::decode<std::vector<CloudHostRegistration>>(std::get<Bytes>(*value));
  }

  // Writes a "hosts" value as another host or an older version would have left it.
  void storeHosts(const Bytes& hosts, std::string type = std::string(CloudDeviceDirectory::recordType)) {
    CloudRecord r(std::move(type), CloudRecordID{std::string(CloudDeviceDirectory::recordName)});
    r.setEncryptedValue("hosts", hosts);
    // Saving with allKeys overwrites whatever record is there without a conflict, so a test can
    // call this repeatedly or after a publish.
    store->privateCloudDatabase()->modifyRecords({r}, {}, CloudSavePolicy::allKeys, false);
  }
};

TEST_F(CloudDeviceDirectoryTest, FirstPublishCreatesTheRecord) {
  auto directory = makeDirectory();
  ASSERT_TRUE(directory.container());
  const auto mine = entry(UUID::random());
  directory.publish(mine);
  const auto record = directoryRecord();
  EXPECT_EQ(record.recordType(), CloudDeviceDirectory::recordType);
  EXPECT_EQ(record.value("updatedAt"), CloudValue(clock.now()));
  EXPECT_EQ(record.value("hosts"), std::nullopt);  // kept among the encrypted values only
  EXPECT_EQ(storedHosts(), std::vector<CloudHostRegistration>{mine});
  EXPECT_EQ(directory.fetchHosts(clock.now()), std::vector<CloudHostRegistration>{mine});
  // No wait was asked for: a record that does not exist yet is an ordinary start, not a failure
  // that costs a retry.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(CloudDeviceDirectoryTest, MergesWithAnotherHostsEntryAndReplacesItsOwn) {
  auto desk = makeDirectory();
  auto laptop = makeDirectory();  // another host of the same account
  const UUID deskID = UUID::random(), laptopID = UUID::random();
  desk.publish(entry(deskID, 10));  // newer than what follows
  laptop.publish(entry(laptopID, -5));
  const auto replacement = entry(deskID, -1);
  desk.publish(replacement);  // replaces its own entry even though the stored one is newer
  const auto hosts = storedHosts();
  ASSERT_EQ(hosts.size(), 2u);
  // The list is written newest first: the replacement at -1 s stands before the laptop at -5 s.
  // Had the desk's entry at +10 s been kept as well, there would be three.
  EXPECT_EQ(hosts[0], replacement);
  EXPECT_EQ(hosts[1].id(), laptopID);
  // The phone's view, newest first.
  const auto fetched = laptop.fetchHosts(clock.now());
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].id(), deskID);
  EXPECT_EQ(fetched[1].id(), laptopID);
}

TEST_F(CloudDeviceDirectoryTest, StoredEntriesOutsideTheWindowAreDropped) {
  auto directory = makeDirectory();
  struct Case {
    const char* name;
    double updatedOffset;
    double issuedOffset;
    double lifetime;
    bool kept;
  };
  // Both ends of the time window are inclusive: 600 s back and 30 s ahead stay, one second more on
  // either side goes. The payload is judged separately, so a fresh entry is still dropped when its
  // payload expires at now or was issued for 601 s.
  const Case cases[] = {
      {"601 s old", -601, 0, 600, false},   {"exactly 600 s old", -600, 0, 600, true},
      {"30 s ahead", 30, 0, 600, true},     {"31 s ahead", 31, 0, 600, false},
      {"payload expired", -1, -600, 600, false}, {"payload lifetime too long", -1, 0, 601, false},
  };
  std::vector<CloudHostRegistration> stored;
  for (const auto& c : cases) {
    stored.push_back(CloudHostRegistration{payload(UUID::random(), clock.now().adding(c.issuedOffset), c.lifetime),
                                           clock.now().adding(c.updatedOffset), std::nullopt});
  }
  storeHosts(ProtocolCoding::encode(stored));
  // Read before the publish, while the record still holds all six entries, so this tests the
  // filter in fetchHosts. The publish below then has to drop the same four by itself when it
  // rewrites the list.
  const auto fetched = directory.fetchHosts(clock.now());
  const auto mine = entry(UUID::random(), -600);  // 600 s old at publish time: still written
  directory.publish(mine);
  const auto hosts = storedHosts();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto inList = [&](const std::vector<CloudHostRegistration>& list) {
      return std::find(list.begin(), list.end(), stored[i]) != list.end();
    };
    EXPECT_EQ(inList(hosts), cases[i].kept);
    EXPECT_EQ(inList(fetched), cases[i].kept);
  }
  EXPECT_EQ(hosts.size(), 2u + 1);
  // The new entry has the same time, -600 s, as the stored one that is just inside the window. In
  // such a tie the stored entry comes first and the new one after it.
  EXPECT_EQ(hosts.back(), mine);
}

TEST_F(CloudDeviceDirectoryTest, KeepsTheTwentyNewest) {
  auto directory = makeDirectory();
  std::vector<CloudHostRegistration> others;
  // The times run -5, -15, -25 and so on down to -245 s, all well inside the 600 s window, so only
  // the limit of twenty can remove any of them.
  for (int i = 0; i < 25; ++i) others.push_back(entry(UUID::random(), -10.0 * i - 5));
  storeHosts(ProtocolCoding::encode(others));
  const auto mine = entry(UUID::random(), -52);  // between the 5th and 6th newest
  directory.publish(mine);
  // The entry at -52 s falls between others[4] at -45 s and others[5] at -55 s, which gives it
  // index 5. Nineteen of the 25 others fit beside it, so the last one kept is others[18] at -185
  // s.
  auto hosts = storedHosts();
  ASSERT_EQ(hosts.size(), 20u);
  EXPECT_EQ(hosts[5], mine);
  EXPECT_EQ(hosts[4], others[4]);
  EXPECT_EQ(hosts[19], others[18]);

  // Twenty entries at or after the new entry's time push it out of the list written.
  std::vector<CloudHostRegistration> future;
  for (int i = 0; i < 20; ++i) future.push_back(entry(UUID::random(), i == 0 ? 0 : 30));
  storeHosts(ProtocolCoding::encode(future));
  // Nineteen stored entries are at +30 s and one is at 0 s, the same time as this one. The tie
  // goes to the stored entry, which leaves the new one in place 21. The publish still returns
  // without an error, so success does not prove that the entry is listed.
  const auto late = entry(UUID::random(), 0);
  directory.publish(late);
  hosts = storedHosts();
  EXPECT_EQ(hosts.size(), 20u);
  EXPECT_EQ(std::find(hosts.begin(), hosts.end(), late), hosts.end());
}

TEST_F(CloudDeviceDirectoryTest, UnreadableHostsValueCountsAsEmpty) {
  auto directory = makeDirectory();
  storeHosts(bytesFromString("{not json"));
  EXPECT_TRUE(directory.fetchHosts(clock.now()).empty());
  storeHosts(bytesFromString(R"({"hosts":[]})"));  // not a list
  EXPECT_TRUE(directory.fetchHosts(clock.now()).empty());
  const auto mine = entry(UUID::random());
  // Publishing over an unreadable value starts from an empty list and replaces it, so a damaged
  // record does not lock hosts out for good.
  directory.publish(mine);
  EXPECT_EQ(storedHosts(), std::vector<CloudHostRegistration>{mine});
}

TEST_F(CloudDeviceDirectoryTest, RetriesOnTheRetryableCodesWithGrowingWaits) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::optional<CloudErrorCode> thrown;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t fetches;
  };
  using std::chrono::milliseconds;
  const auto busy = Fault(CloudErrorCode::zoneBusy);
  // A publish makes at most three attempts, waiting 150 ms after the first failure and 300 ms
  // after the second; after the third the error goes to the caller without another wait. The 3.0
  // passed with one fault does not change these waits. A failure reported for the single record is
  // treated like one of the whole request: a changed record is retried, an exceeded quota is not.
  const Case cases[] = {
      {"zone busy twice, then saved", {busy, busy}, std::nullopt, {milliseconds(150), milliseconds(300)}, 3},
      {"zone busy three times", {busy, busy, busy}, CloudErrorCode::zoneBusy, {milliseconds(150), milliseconds(300)}, 3},
      {"each retryable code once",
       {Fault(CloudErrorCode::serviceUnavailable, 3.0), Fault(CloudErrorCode::requestRateLimited)},
       std::nullopt, {milliseconds(150), milliseconds(300)}, 3},
      {"server record changed as a per-record result",
       {Fault(CloudErrorCode::serverRecordChanged, std::nullopt, Fault::Delivery::recordResult)},
       std::nullopt, {milliseconds(150)}, 2},
      {"network failure is not retried", {Fault(CloudErrorCode::networkFailure)}, CloudErrorCode::networkFailure, {}, 1},
      {"per-record failure of another code", {Fault(CloudErrorCode::quotaExceeded, std::nullopt, Fault::Delivery::recordResult)},
       CloudErrorCode::quotaExceeded, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store in memory for each case keeps call counts and records from carrying over into
    // the next one.
    auto s = SqliteCloudStore::open(":memory:", kContainer, clock);
    std::vector<std::chrono::milliseconds> waits;
    CloudDeviceDirectory directory(kContainer, [&](const std::string&) { return s; }, clock,
                                   [&](std::chrono::milliseconds d) { waits.push_back(d); });
    // Each fault is used up by one save, in the order queued, so the number of faults decides
    // which attempt gets through.
    for (const auto& f : c.faults) s->injectFault(Op::modifyRecords, f);
    std::optional<CloudErrorCode> thrown;
    try {
      directory.publish(entry(UUID::random()));
    } catch (const CloudDatabaseError& e) {
      thrown = e.value();
    }
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(waits, c.waits);
    // This count has to be taken before the fetchHosts call below, which fetches the record once
    // more.
    EXPECT_EQ(s->callCount(Op::fetchRecord), c.fetches);  // the record is fetched afresh for each attempt
    EXPECT_EQ(directory.fetchHosts(clock.now()).size(), c.thrown ? 0u : 1u);
  }
}

TEST_F(CloudDeviceDirectoryTest, FetchFailuresFollowTheRetryRuleToo) {
  auto directory = makeDirectory();
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::requestRateLimited, 1.0));
  directory.publish(entry(UUID::random()));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150)});
  // With one fault queued, a second attempt would have succeeded. That the error comes out shows
  // networkUnavailable is not retried when it comes from the fetch.
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::networkUnavailable));
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { directory.publish(entry(UUID::random())); }), CloudErrorCode::networkUnavailable);
  // The phone's read does not retry.
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::zoneBusy));
  // A second read would have found the record, so zoneBusy coming out shows that fetchHosts tried
  // once, although publish would retry the same code.
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { directory.fetchHosts(clock.now()); }), CloudErrorCode::zoneBusy);
}

TEST_F(CloudDeviceDirectoryTest, MissingSaveResultIsAMalformedDirectory) {
  auto directory = makeDirectory();
  // The save returns, but without a result for the record asked for. The directory cannot tell
  // whether it was written and reports a malformed directory at once; the zoneBusy code given to
  // the fault brings no retry here.
  store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::zoneBusy, std::nullopt, Fault::Delivery::missingRecordResult));
  EXPECT_EQ(errorOf<CloudDeviceDirectoryError>([&] { directory.publish(entry(UUID::random())); }),
            CloudDeviceDirectoryError::malformedDirectory);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(CloudDeviceDirectoryTest, AccountNotAvailableIsICloudUnavailable) {
  auto directory = makeDirectory();
  for (auto status : {CloudAccountStatus::couldNotDetermine, CloudAccountStatus::restricted, CloudAccountStatus::noAccount,
                      CloudAccountStatus::temporarilyUnavailable}) {
    store->setAccountStatus(status);
    EXPECT_EQ(errorOf<CloudDeviceDirectoryError>([&] { directory.publish(entry(UUID::random())); }),
              CloudDeviceDirectoryError::iCloudUnavailable);
    EXPECT_EQ(errorOf<CloudDeviceDirectoryError>([&] { directory.fetchHosts(clock.now()); }),
              CloudDeviceDirectoryError::iCloudUnavailable);
    EXPECT_FALSE(directory.isAccountAvailable());
  }
  // The account status is asked first, and any status but available ends the call before the
  // database is touched.
  EXPECT_EQ(store->callCount(Op::fetchRecord), 0u);
  EXPECT_EQ(store->callCount(Op::modifyRecords), 0u);
  // An error asking for the status passes through unchanged.
  store->setAccountStatus(CloudAccountStatus::available);
  store->injectFault(Op::accountStatus, Fault(CloudErrorCode::networkFailure));
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { directory.publish(entry(UUID::random())); }), CloudErrorCode::networkFailure);
  store->injectFault(Op::accountStatus, Fault(CloudErrorCode::networkFailure));
  // A status that cannot be asked for is thrown, whereas the four unavailable statuses above only
  // give false. The fault serves one call, and the true on the next line shows that the failure is
  // not remembered.
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { directory.isAccountAvailable(); }), CloudErrorCode::networkFailure);
  EXPECT_TRUE(directory.isAccountAvailable());
}

TEST_F(CloudDeviceDirectoryTest, WithoutTheContainerNothingIsAsked) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> configured;
    bool withFactory;
  };
  // The identifier has to match exactly, letter case included. A listed container without a
  // factory to open it ends the same way as one that is not listed.
  const Case cases[] = {
      {"setting absent", std::nullopt, true},
      {"other letter case", std::vector<std::string>{"icloud.tessary.shared"}, true},
      {"other container", std::vector<std::string>{"iCloud.other"}, true},
      {"no backend", std::vector<std::string>{kContainer}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's own list, which does name the container, for the length of this case.
    test::ConfiguredContainers scope(c.configured);
    CloudDeviceDirectory directory(kContainer, c.withFactory ? CloudContainerFactory([&](const std::string&) { return store; })
                                                             : CloudContainerFactory{},
                                   clock, [](std::chrono::milliseconds) {});
    EXPECT_FALSE(directory.container());
    EXPECT_FALSE(directory.isAccountAvailable());
    EXPECT_EQ(errorOf<CloudDeviceDirectoryError>([&] { directory.publish(entry(UUID::random())); }),
              CloudDeviceDirectoryError::iCloudUnavailable);
    EXPECT_EQ(errorOf<CloudDeviceDirectoryError>([&] { directory.fetchHosts(clock.now()); }),
              CloudDeviceDirectoryError::iCloudUnavailable);
  }
  EXPECT_EQ(store->callCount(Op::accountStatus), 0u);
}

TEST_F(CloudDeviceDirectoryTest, InvalidNewEntryIsRefusedBeforeAnyFetch) {
  auto directory = makeDirectory();
  struct Case {
    const char* name;
    CloudHostRegistration registration;
    std::optional<PairingError> pairing;
    std::optional<CloudDeviceDirectoryError> directoryError;
  };
  // Issued 600 s ago with a lifetime of 600 s, so it expires exactly at now.
  auto expired = entry(UUID::random(), 0, -600);
  auto shortToken = entry(UUID::random());
  // A token of 23 bytes is refused, while the 32 bytes that payload() gives are accepted.
  shortToken.pairingPayload.token.resize(23);
  const Case cases[] = {
      {"payload expired", expired, PairingError::expired, std::nullopt},
      {"token too short", shortToken, PairingError::invalidToken, std::nullopt},
      {"updated 31 s ahead", entry(UUID::random(), 31), std::nullopt, CloudDeviceDirectoryError::malformedDirectory},
      {"updated 601 s ago", entry(UUID::random(), -601), std::nullopt, CloudDeviceDirectoryError::malformedDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PairingError> pairing;
    std::optional<CloudDeviceDirectoryError> directoryError;
    // Which type is thrown tells what was wrong: a bad payload gives a PairingError, an update
    // time outside the window a CloudDeviceDirectoryError. Both are recorded, so an error of the
    // wrong type fails the comparison as well.
    try {
      directory.publish(c.registration);
    } catch (const Error<PairingError>& e) {
      pairing = e.value();
    } catch (const Error<CloudDeviceDirectoryError>& e) {
      directoryError = e.value();
    }
    EXPECT_EQ(pairing, c.pairing);
    EXPECT_EQ(directoryError, c.directoryError);
  }
  EXPECT_EQ(store->callCount(Op::fetchRecord), 0u);
}

TEST_F(CloudDeviceDirectoryTest, FetchOfAMissingOrForeignRecord) {
  auto directory = makeDirectory();
  // A missing record reads as an empty list, not as an error: no host has published yet.
  EXPECT_TRUE(directory.fetchHosts(clock.now()).empty());
  // The list inside is valid and fresh, so the record type alone causes the refusal.
  storeHosts(ProtocolCoding::encode(std::vector<CloudHostRegistration>{entry(UUID::random())}), "SomethingElse");
  EXPECT_EQ(errorOf<CloudDeviceDirectoryError>([&] { directory.fetchHosts(clock.now()); }),
            CloudDeviceDirectoryError::malformedDirectory);
  // Publishing does not look at the type of the record it finds.
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { directory.publish(entry(UUID::random())); }), std::nullopt);
}

TEST(CloudHostRegistration, JSONForm) {
  const UUID host = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  CloudHostRegistration r{payload(host, Date{1'700'000'000.0}), Date{1'700'000'001.5}, HostAvailabilityStatus{false, std::nullopt}};
  const auto json = parseJSON(ProtocolCoding::encodeString(r));
  // Dates are written as whole milliseconds: 1'700'000'001.5 s becomes 1'700'000'001'500.
  EXPECT_EQ(json["updatedAt"], 1'700'000'001'500);
  // An optional without a value is left out of the JSON instead of being written as null. The same
  // holds below for the availability as a whole.
  EXPECT_EQ(json["availability"], parseJSON(R"({"awayModeActive":false})"));
  EXPECT_EQ(json["pairingPayload"]["hostID"], "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_EQ(json["pairingPayload"]["issuedAt"], 1'700'000'000'000);
  EXPECT_EQ(ProtocolCoding::decode<CloudHostRegistration>(ProtocolCoding::encode(r)), r);
  r.availability.reset();
  EXPECT_FALSE(parseJSON(ProtocolCoding::encodeString(r)).contains("availability"));
  EXPECT_EQ(ProtocolCoding::decode<CloudHostRegistration>(ProtocolCoding::encode(r)), r);
}

TEST(CloudKitRuntimeAvailability, ReadsTheConfiguredList) {
  struct Case {
    const char* environment;  // nullptr: unset
    bool configured;
  };
  // The variable is split at commas, blanks around a name are trimmed, and a trailing comma does
  // no harm. A name must match as a whole, so a longer identifier that begins with the wanted one
  // does not count.
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"iCloud.tessary.shared", true},
      {" iCloud.other , iCloud.tessary.shared ,", true},
      {"iCloud.tessary.shared.extra", false},
      {"ICLOUD.TESSARY.SHARED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment ? c.environment : "(unset)");
    if (c.environment)
      ::setenv(CloudKitRuntimeAvailability::environmentVariable, c.environment, 1);
    else
      ::unsetenv(CloudKitRuntimeAvailability::environmentVariable);
    EXPECT_EQ(CloudKitRuntimeAvailability::isConfigured(), c.configured);
  }
  ::setenv(CloudKitRuntimeAvailability::environmentVariable, "iCloud.a,iCloud.b", 1);
  EXPECT_EQ(CloudKitRuntimeAvailability::environmentSource(), (std::vector<std::string>{"iCloud.a", "iCloud.b"}));
  EXPECT_TRUE(CloudKitRuntimeAvailability::isConfigured("iCloud.b"));
  {
    // An injected source replaces the environment; read afresh on every call.
    std::vector<std::string> list;
    // The source holds the local list by reference. That lets the next check see the added name
    // without setting the source again, and it is why the source must be removed before the list
    // goes out of scope.
    CloudKitRuntimeAvailability::setSource([&] { return std::optional(list); });
    EXPECT_FALSE(CloudKitRuntimeAvailability::isConfigured("iCloud.b"));
    list.push_back("iCloud.tessary.shared");
    EXPECT_TRUE(CloudKitRuntimeAvailability::isConfigured());
    // An empty source brings the environment variable back into use, as the check after this block
    // confirms.
    CloudKitRuntimeAvailability::setSource({});
  }
  EXPECT_TRUE(CloudKitRuntimeAvailability::isConfigured("iCloud.b"));
  ::unsetenv(CloudKitRuntimeAvailability::environmentVariable);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The private database of the store, with a hook that runs once just before the next save:
// another host writing between this host's fetch and its save.
class InterleavingDatabase final : public CloudDatabase {
 public:
  explicit InterleavingDatabase(std::shared_ptr<CloudDatabase> inner) : inner_(std::move(inner)) {}
  std::function<void()> beforeSave;
  std::function<void()> eachSave;  // before every save, as the time a request takes
  CloudRecord fetchRecord(const CloudRecordID& id) override { return inner_->fetchRecord(id); }
  CloudModifyResult modifyRecords(const std::vector<CloudRecord>& saving, const std::vector<CloudRecordID>& deleting,
                                  CloudSavePolicy policy, bool atomically) override {
    // The hook is taken out before it runs, so it fires for one save only. Clearing it afterwards
    // would erase a hook that installs itself again while running, as the test with three
    // conflicts does.
    if (auto hook = std::exchange(beforeSave, nullptr)) hook();
    if (eachSave) eachSave();
    policies.push_back(policy);
    return inner_->modifyRecords(saving, deleting, policy, atomically);
  }
  // Passes straight through, without the hooks or the record of policies: only modifyRecords,
  // which publish uses, is intercepted.
  CloudRecord save(const CloudRecord& record) override { return inner_->save(record); }
  CloudQueryResult query(const CloudQuery& query, std::size_t limit) override { return inner_->query(query, limit); }
  void deleteRecord(const CloudRecordID& id) override { inner_->deleteRecord(id); }
  CloudQuerySubscription fetchSubscription(const std::string& id) override { return inner_->fetchSubscription(id); }
  CloudQuerySubscription saveSubscription(const CloudQuerySubscription& s) override {
    return inner_->saveSubscription(s);
  }
  std::vector<CloudSavePolicy> policies;

 private:
  std::shared_ptr<CloudDatabase> inner_;
};

// Hands out the wrapped private database and leaves everything else to the store, so account
// status and identifier behave as they do without the wrapper.
class InterleavingContainer final : public CloudContainer {
 public:
  InterleavingContainer(std::shared_ptr<SqliteCloudStore> store, std::shared_ptr<InterleavingDatabase> database)
      : store_(std::move(store)), database_(std::move(database)) {}
  std::string containerIdentifier() const override { return store_->containerIdentifier(); }
  CloudAccountStatus accountStatus() override { return store_->accountStatus(); }
  std::shared_ptr<CloudDatabase> privateCloudDatabase() override { return database_; }
  std::shared_ptr<CloudDatabase> publicCloudDatabase() override { return store_->publicCloudDatabase(); }

 private:
  std::shared_ptr<SqliteCloudStore> store_;
  std::shared_ptr<InterleavingDatabase> database_;
};

class CloudDeviceDirectoryConflictTest : public CloudDeviceDirectoryTest {
 protected:
  std::shared_ptr<InterleavingDatabase> interleaving = std::make_shared<InterleavingDatabase>(store->privateCloudDatabase());

  // The factory returns the same container whatever it is asked for, so a hook set on the
  // interleaving member reaches every save this directory makes.
  CloudDeviceDirectory makeInterleavedDirectory() {
    auto container = std::make_shared<InterleavingContainer>(store, interleaving);
    return CloudDeviceDirectory(
        kContainer, [container](const std::string&) -> std::shared_ptr<CloudContainer> { return container; }, clock,
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }
};

TEST_F(CloudDeviceDirectoryConflictTest, TwoHostsPublishingAtOnceBothKeepTheirEntries) {
  struct Case {
    const char* name;
    bool recordExistsBefore;
  };
  for (const Case& c : {Case{"the record exists", true}, Case{"both create the record", false}}) {
    SCOPED_TRACE(c.name);
    try {
      // Clears what the previous case left behind, so the second case really starts without a
      // record. A failure to delete is ignored, since the first case has nothing to delete.
      store->privateCloudDatabase()->deleteRecord(CloudRecordID{std::string(CloudDeviceDirectory::recordName)});
    } catch (const CloudDatabaseError&) {
    }
    sleeps.clear();
    const auto earlier = entry(UUID::random(), -5);
    auto plain = makeDirectory();
    if (c.recordExistsBefore) plain.publish(earlier);
    const auto desk = entry(UUID::random(), -1);
    const auto laptop = entry(UUID::random());
    auto directory = makeInterleavedDirectory();
    // The laptop writes after the desk has read the record and before it saves.
    interleaving->beforeSave = [&] { plain.publish(laptop); };
    // The first save meets the laptop's write and is refused, and after 150 ms the second attempt
    // reads the record again and merges into it. The laptop publishes through the plain directory,
    // so its save does not trigger the hook.
    directory.publish(desk);
    auto hosts = storedHosts();
    // Newest first: the laptop at 0 s, the desk at -1 s and, when the record existed, the earlier
    // entry at -5 s.
    std::vector<CloudHostRegistration> expected = {laptop, desk};
    if (c.recordExistsBefore) expected.push_back(earlier);
    EXPECT_EQ(hosts, expected);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150)});
  }
  // The condition on the save is what turns a lost race into a conflict. An unconditional save
  // would write the desk's older view over the laptop's entry.
  for (auto policy : interleaving->policies) EXPECT_EQ(policy, CloudSavePolicy::ifServerRecordUnchanged);
}

TEST_F(CloudDeviceDirectoryConflictTest, AHostThatKeepsWritingMeanwhileEndsTheThirdAttempt) {
  auto plain = makeDirectory();
  auto directory = makeInterleavedDirectory();
  int writes = 0;
  // Each write spoils one attempt and arms the hook for the next until three are done. A fourth
  // attempt would go through undisturbed, so the error shows that publish gives up after the
  // third.
  std::function<void()> keepWriting = [&] {
    plain.publish(entry(UUID::random()));
    if (++writes < 3) interleaving->beforeSave = keepWriting;
  };
  interleaving->beforeSave = keepWriting;
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { directory.publish(entry(UUID::random())); }),
            CloudErrorCode::serverRecordChanged);
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(storedHosts().size(), 3u);  // every other host's entry is still there
}

TEST_F(CloudDeviceDirectoryTest, AMalformedStoredEntryIsSkippedAndTheRestKept) {
  auto directory = makeDirectory();
  const auto laptop = entry(UUID::random(), -2);
  const auto tablet = entry(UUID::random(), -3);
  // Two elements cannot be read as registrations, an object with only a time and a bare number.
  // They stand between two good ones, so stopping at the first bad element would lose the tablet.
  Json list = Json::array({ProtocolCoding::toJSON(laptop), Json::parse(R"({"updatedAt":1700000000000})"), 42,
                           ProtocolCoding::toJSON(tablet)});
  storeHosts(bytesFromString(list.dump()));
  EXPECT_EQ(directory.fetchHosts(clock.now()), (std::vector<CloudHostRegistration>{laptop, tablet}));
  const auto mine = entry(UUID::random());
  directory.publish(mine);
  // The new list is built from the entries that could be read, so the two malformed elements are
  // gone from the record after one publish.
  EXPECT_EQ(storedHosts(), (std::vector<CloudHostRegistration>{mine, laptop, tablet}));
}

}  // namespace
}  // namespace tessary

#include <atomic>
#include <thread>

namespace tessary {
namespace {

// Two hosts of one account, each with its own connection to the store, publishing at the
// same time round after round: once a host's publish has returned, its entry is in every
// later read, whatever the other host writes.
TEST_F(CloudDeviceDirectoryTest, HostsPublishingConcurrentlyNeverDropEachOthersEntries) {
  constexpr int rounds = 150;
  const std::string path = folder.path("cloud.sqlite").string();
  struct Host {
    UUID id = UUID::random();
    std::shared_ptr<SqliteCloudStore> store;
    // Read by the other host's thread, hence atomic. The plain counters below are changed only by
    // the host's own thread and read after both threads have been joined.
    std::atomic<bool> published{false};
    int successes = 0;
    int conflicts = 0;
    int lost = 0;
  };
  Host hosts[2];
  // Separate connections to one file, so a conflict has to be detected in the shared database and
  // not in the memory of one store object.
  for (auto& h : hosts) h.store = SqliteCloudStore::open(path, kContainer, clock);
  std::atomic<int> ready{0};
  auto run = [&](Host& self, Host& other) {
    // A save takes a little while, as over a network: time for the other host to write.
    auto database = std::make_shared<InterleavingDatabase>(self.store->privateCloudDatabase());
    database->eachSave = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    auto container = std::make_shared<InterleavingContainer>(self.store, database);
    CloudDeviceDirectory directory(
        kContainer, [container](const std::string&) -> std::shared_ptr<CloudContainer> { return container; }, clock,
        [](std::chrono::milliseconds) { std::this_thread::yield(); });
    // Neither thread starts publishing before both have arrived here, so that their rounds
    // overlap.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int round = 0; round < rounds; ++round) {
      try {
        directory.publish(entry(self.id));
      } catch (const CloudDatabaseError& e) {
        if (e.value() != CloudErrorCode::serverRecordChanged) throw;
        ++self.conflicts;  // three conflicts in a row: the next round publishes again
        continue;
      }
      ++self.successes;
      self.published = true;
      // Must be read before the fetch. Read afterwards, it could already be true for an entry
      // published just after the list was taken, and that entry would be counted as lost.
      const bool otherPublished = other.published;
      auto listed = directory.fetchHosts(clock.now());
      auto has = [&](const UUID& id) {
        return std::any_of(listed.begin(), listed.end(), [&](const CloudHostRegistration& r) { return r.id() == id; });
      };
      if (!has(self.id) || (otherPublished && !has(other.id))) ++self.lost;
    }
  };
  std::thread first([&] { run(hosts[0], hosts[1]); });
  std::thread second([&] { run(hosts[1], hosts[0]); });
  first.join();
  second.join();
  for (auto& h : hosts) {
    EXPECT_EQ(h.lost, 0) << "reads that missed an entry already published";
    // Guards against a run that proves little: more than 75 of the 150 rounds must have published,
    // and only those rounds look for lost entries.
    EXPECT_GT(h.successes, rounds / 2);
  }
  std::vector<UUID> stored;
  for (auto& r : storedHosts()) stored.push_back(r.id());
  // Each host replaces its own entry every time, so all those publishes leave one entry per host.
  EXPECT_EQ(stored.size(), 2u);
  std::cout << "publishes that ran out of attempts: " << hosts[0].conflicts << " + " << hosts[1].conflicts << "\n";
}

}  // namespace
}  // namespace tessary
