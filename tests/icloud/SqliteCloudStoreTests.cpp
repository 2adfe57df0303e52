/*
 * Runs the SQLite-backed cloud store against real files in a temporary folder, covering saving,
 * querying, subscriptions, injected faults and error names. A saved or fetched record carries a
 * change tag, which a later save compares with the stored one or ignores, depending on the save
 * policy. Single-record calls throw their error, while modifyRecords reports an outcome for each
 * record unless the whole call fails. The private and public databases share one store and one
 * fault queue but keep their records and subscriptions apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/icloud/CloudTestSupport.hpp"

namespace tessary {
namespace {

using Op = SqliteCloudStore::Operation;
using Fault = SqliteCloudStore::Fault;

CloudRecordID rid(const std::string& name) { return CloudRecordID{name}; }

// Runs f and returns the code of the database error it throws. If f returns normally the test is
// marked as failed, and the returned code only satisfies the signature.
CloudErrorCode codeOf(const std::function<void()>& f, std::optional<double>* retryAfter = nullptr) {
  try {
    f();
  } catch (const CloudDatabaseError& e) {
    // Overwritten even when the error has no delay, so a value from an earlier call cannot linger
    // in the caller's variable.
    if (retryAfter) *retryAfter = e.retryAfterSeconds();
    return e.value();
  }
  ADD_FAILURE() << "no error";
  return CloudErrorCode::internalError;
}

class SqliteCloudStoreTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the databases and the store are released before the
  // folder is removed. The order also matters for building, since path needs folder and store
  // needs path and clock.
  test::TemporaryFolder folder;
  ManualClock clock;
  // The subfolder does not exist yet; opening the store has to create it.
  std::string path = folder.path("store/cloud.sqlite").string();
  std::shared_ptr<SqliteCloudStore> store = SqliteCloudStore::open(path, "iCloud.tessary.shared", clock);
  std::shared_ptr<CloudDatabase> privateDB = store->privateCloudDatabase();
  std::shared_ptr<CloudDatabase> publicDB = store->publicCloudDatabase();

  // Saves under changedKeys, which needs no change tag, and returns the saved copy with its tag
  // for further edits. If the save was refused, std::get throws and the test fails.
  CloudRecord saveNew(CloudDatabase& db, const std::string& name, const std::string& type = "Thing") {
    CloudRecord r(type, rid(name));
    r.setValue("n", std::int64_t{1});
    auto result = db.modifyRecords({r}, {}, CloudSavePolicy::changedKeys, false);
    return std::get<CloudRecord>(result.saveResults.at(r.recordID()));
  }
};

TEST_F(SqliteCloudStoreTest, FileIsOwnerOnlyAndSurvivesReopening) {
  CloudRecord r("Thing", rid("persisted"));
  r.setEncryptedValue("secret", Bytes{1, 2});
  privateDB->save(r);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.path("store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The test lets go of the store and both databases first, so the record has to come back from
  // the file and not from objects still in use.
  privateDB.reset();
  publicDB.reset();
  store.reset();
  auto reopened = SqliteCloudStore::open(path, "iCloud.tessary.shared", clock);
  EXPECT_EQ(reopened->privateCloudDatabase()->fetchRecord(rid("persisted")).encryptedValue("secret"), CloudValue(Bytes{1, 2}));
  // A file that was left readable by others is restricted again on opening.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The right side runs before the assignment, so the file is opened a second time while the
  // previous store still holds it.
  reopened = SqliteCloudStore::open(path, "iCloud.tessary.shared", clock);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SqliteCloudStoreTest, FieldsOfEveryKindRoundTrip) {
  // Names and values that would change an SQL text if they were spliced into it.
  const std::string name = "x'); DROP TABLE records; --";
  // Type and zone carry quote characters too, so every part that identifies the record is covered.
  CloudRecord r("Ty\"pe", CloudRecordID{name, "zone'1"});
  r.setValue("text", std::string("O'Brien \"quoted\""));
  r.setValue("bytes", Bytes{0, 1, 0, 255});
  // An empty value must come back as present and empty, not as a missing field.
  r.setValue("empty", Bytes{});
  // A quarter of a second is exact in binary, so the comparison shows that fractions are kept
  // without needing a tolerance.
  r.setValue("date", Date{1'700'000'000.25});
  r.setValue("int", std::int64_t{-42});
  r.setValue("double", 2.5);
  r.setEncryptedValue("hidden", Bytes{9});
  const auto saved = privateDB->save(r);
  // The returned copy has a tag and no pending changes, so a later save of it under changedKeys
  // sends only what is edited from then on.
  EXPECT_TRUE(saved.recordChangeTag());
  EXPECT_TRUE(saved.changedKeys().empty());
  const auto back = privateDB->fetchRecord(r.recordID());
  EXPECT_EQ(back.recordType(), "Ty\"pe");
  EXPECT_EQ(back.fields(), r.fields());
  EXPECT_EQ(back.value("hidden"), std::nullopt);  // encrypted values are not plain ones
  EXPECT_EQ(back.encryptedValue("hidden"), CloudValue(Bytes{9}));
  EXPECT_EQ(back.value("empty"), CloudValue(Bytes{}));
  // The manual clock never advances here, so the creation date equals its current time exactly.
  EXPECT_EQ(back.creationDate(), clock.now());
  // The public database is another name space.
  EXPECT_EQ(codeOf([&] { publicDB->fetchRecord(r.recordID()); }), CloudErrorCode::unknownItem);
}

TEST_F(SqliteCloudStoreTest, SavePolicies) {
  const auto base = saveNew(*privateDB, "shared");
  // Two writers each change one key of their own copy.
  auto a = base, b = base;
  // Both copies start with the same change tag. Saving a gives the stored record a new one, which
  // leaves b's tag out of date.
  a.setValue("a", std::string("from a"));
  b.setValue("b", std::string("from b"));
  auto r1 = privateDB->modifyRecords({a}, {}, CloudSavePolicy::changedKeys, false);
  ASSERT_TRUE(std::holds_alternative<CloudRecord>(r1.saveResults.at(a.recordID())));
  // A stale copy is refused under ifServerRecordUnchanged...
  EXPECT_EQ(codeOf([&] { privateDB->save(b); }), CloudErrorCode::serverRecordChanged);
  // The same conflict appears in two forms: save throws it, whereas modifyRecords returns normally
  // and puts it in the record's result.
  auto r2 = privateDB->modifyRecords({b}, {}, CloudSavePolicy::ifServerRecordUnchanged, false);
  EXPECT_EQ(std::get<CloudDatabaseError>(r2.saveResults.at(b.recordID())).value(), CloudErrorCode::serverRecordChanged);
  // ...and written key by key under changedKeys, keeping the other writer's key.
  privateDB->modifyRecords({b}, {}, CloudSavePolicy::changedKeys, false);
  auto merged = privateDB->fetchRecord(rid("shared"));
  EXPECT_EQ(merged.value("a"), CloudValue(std::string("from a")));
  EXPECT_EQ(merged.value("b"), CloudValue(std::string("from b")));
  // Neither writer touched n, so it must still be there from the first save.
  EXPECT_EQ(merged.value("n"), CloudValue(std::int64_t{1}));
  // allKeys replaces the whole record; removing a key under changedKeys removes it.
  auto replace = CloudRecord("Thing", rid("shared"));
  // This record was never fetched and has no tag, yet allKeys accepts it. The earlier keys a, b
  // and n disappear, leaving one field.
  replace.setValue("only", 1.0);
  privateDB->modifyRecords({replace}, {}, CloudSavePolicy::allKeys, false);
  auto replaced = privateDB->fetchRecord(rid("shared"));
  EXPECT_EQ(replaced.fields().size(), 1u);
  // Setting a key to nothing counts as a change, so the save deletes the stored field instead of
  // leaving it alone.
  replaced.setValue("only", std::nullopt);
  // The copy was fetched after the last write, so its tag is current and the plain save is
  // accepted.
  privateDB->save(replaced);
  EXPECT_TRUE(privateDB->fetchRecord(rid("shared")).fields().empty());
  // A fresh copy saved under ifServerRecordUnchanged onto an existing record is refused.
  EXPECT_EQ(codeOf([&] { privateDB->save(CloudRecord("Thing", rid("shared"))); }), CloudErrorCode::serverRecordChanged);
}

TEST_F(SqliteCloudStoreTest, ModifyResultsPerRecordAndAtomicity) {
  saveNew(*privateDB, "exists");
  CloudRecord fresh("Thing", rid("fresh"));
  fresh.setValue("v", std::int64_t{1});
  CloudRecord stale("Thing", rid("exists"));  // no change tag: refused under ifServerRecordUnchanged
  // Three independent outcomes in one batch: the new record is saved, the untagged copy of an
  // existing one is refused, and the deletion finds nothing.
  auto nonAtomic = privateDB->modifyRecords({fresh, stale}, {rid("missing")}, CloudSavePolicy::ifServerRecordUnchanged, false);
  EXPECT_TRUE(std::holds_alternative<CloudRecord>(nonAtomic.saveResults.at(rid("fresh"))));
  EXPECT_EQ(std::get<CloudDatabaseError>(nonAtomic.saveResults.at(rid("exists"))).value(), CloudErrorCode::serverRecordChanged);
  EXPECT_EQ(nonAtomic.deleteResults.at(rid("missing"))->value(), CloudErrorCode::unknownItem);
  // The record was really written, even though the other two changes in its batch failed.
  EXPECT_NO_THROW(privateDB->fetchRecord(rid("fresh")));

  CloudRecord another("Thing", rid("another"));
  // Saving one record and deleting the other would both work alone. The conflict on the third
  // fails the whole atomic batch, so they report batchRequestFailed and neither change is applied.
  auto atomic = privateDB->modifyRecords({another, stale}, {rid("fresh")}, CloudSavePolicy::ifServerRecordUnchanged, true);
  EXPECT_EQ(std::get<CloudDatabaseError>(atomic.saveResults.at(rid("another"))).value(), CloudErrorCode::batchRequestFailed);
  EXPECT_EQ(atomic.deleteResults.at(rid("fresh"))->value(), CloudErrorCode::batchRequestFailed);
  EXPECT_EQ(codeOf([&] { privateDB->fetchRecord(rid("another")); }), CloudErrorCode::unknownItem);
  // The record is still there, so the deletion in the failed batch was undone or never made.
  EXPECT_NO_THROW(privateDB->fetchRecord(rid("fresh")));
  // Deleting removes the record and its fields.
  privateDB->deleteRecord(rid("fresh"));
  EXPECT_EQ(codeOf([&] { privateDB->fetchRecord(rid("fresh")); }), CloudErrorCode::unknownItem);
  EXPECT_EQ(codeOf([&] { privateDB->deleteRecord(rid("fresh")); }), CloudErrorCode::unknownItem);
  // Has the same name as the deleted record but no fields. If the old field had been left behind,
  // v would turn up again here.
  CloudRecord again("Thing", rid("fresh"));
  EXPECT_TRUE(privateDB->save(again).fields().empty());
}

TEST_F(SqliteCloudStoreTest, QueryFiltersLimitsAndKeepsOrder) {
  // Gives 30 even and 30 odd notes. The encrypted field of each holds the very text the filter
  // looks for, so a filter that could see encrypted values would match all 60.
  for (int i = 0; i < 60; ++i) {
    CloudRecord r("Note", rid("note-" + std::to_string(i)));
    r.setValue("recipient", std::string(i % 2 ? "odd" : "even"));
    r.setEncryptedValue("secret", std::string("even"));
    publicDB->save(r);
  }
  saveNew(*publicDB, "other-type", "Other");
  auto even = publicDB->query(CloudQuery{"Note", CloudQueryFilter{"recipient", std::string("even")}}, 50);
  // 30 matches stay under the limit of 50, so nothing more is to come.
  ASSERT_EQ(even.matchResults.size(), 30u);
  EXPECT_FALSE(even.moreComing);
  // Results follow the order of saving: the sixth match is note-10, which would come before note-2
  // if names were sorted as text.
  for (std::size_t i = 0; i < even.matchResults.size(); ++i)
    EXPECT_EQ(even.matchResults[i].first.recordName, "note-" + std::to_string(2 * i));
  auto all = publicDB->query(CloudQuery{"Note", std::nullopt}, 50);
  // The limit cuts 60 notes to 50, and moreComing tells the caller that the list is incomplete.
  EXPECT_EQ(all.matchResults.size(), 50u);
  EXPECT_TRUE(all.moreComing);
  // Encrypted values and values of another kind never match.
  EXPECT_TRUE(publicDB->query(CloudQuery{"Note", CloudQueryFilter{"secret", std::string("even")}}, 50).matchResults.empty());
  EXPECT_TRUE(publicDB->query(CloudQuery{"Note", CloudQueryFilter{"recipient", Bytes{'e'}}}, 50).matchResults.empty());
  EXPECT_TRUE(privateDB->query(CloudQuery{"Note", std::nullopt}, 50).matchResults.empty());
}

TEST_F(SqliteCloudStoreTest, Subscriptions) {
  // An unknown subscription is an error, not an empty result.
  EXPECT_EQ(codeOf([&] { publicDB->fetchSubscription("sub-1"); }), CloudErrorCode::unknownItem);
  CloudQuerySubscription sub{"sub-1", "Note", CloudQueryFilter{"recipient", std::string("abc")}, true, false, false,
                             CloudNotificationInfo{"Tessary", "Body", "CATEGORY", "default", true}};
  publicDB->saveSubscription(sub);
  EXPECT_EQ(publicDB->fetchSubscription("sub-1"), sub);
  // Saving under the same id replaces the subscription. The cleared title and filter must come
  // back empty and not keep their former values.
  sub.notificationInfo.title.reset();
  sub.filter.reset();
  publicDB->saveSubscription(sub);
  EXPECT_EQ(publicDB->fetchSubscription("sub-1"), sub);
  // Subscriptions belong to one database, like records.
  EXPECT_EQ(codeOf([&] { privateDB->fetchSubscription("sub-1"); }), CloudErrorCode::unknownItem);
}

TEST_F(SqliteCloudStoreTest, InjectedFaults) {
  saveNew(*privateDB, "r");
  // Faults wait in a queue for their operation. Each call takes the oldest one, so the rate limit
  // comes first, then the network failure, and the third call works normally.
  store->injectFault(Op::fetchRecord, Fault{CloudErrorCode::requestRateLimited, 2.5});
  store->injectFault(Op::fetchRecord, Fault{CloudErrorCode::networkFailure});
  std::optional<double> retryAfter;
  EXPECT_EQ(codeOf([&] { privateDB->fetchRecord(rid("r")); }, &retryAfter), CloudErrorCode::requestRateLimited);
  EXPECT_EQ(retryAfter, 2.5);
  EXPECT_EQ(codeOf([&] { privateDB->fetchRecord(rid("r")); }, &retryAfter), CloudErrorCode::networkFailure);
  EXPECT_EQ(retryAfter, std::nullopt);
  EXPECT_NO_THROW(privateDB->fetchRecord(rid("r")));
  // Calls that failed through a fault are counted as well: two failures and one success make
  // three.
  EXPECT_EQ(store->callCount(Op::fetchRecord), 3u);

  CloudRecord w("Thing", rid("w"));
  // The three faults reach the caller in different ways: as an error in the record's result, as a
  // result missing altogether, and as an exception from the whole call.
  store->injectFault(Op::modifyRecords, Fault{CloudErrorCode::zoneBusy, std::nullopt, Fault::Delivery::recordResult});
  store->injectFault(Op::modifyRecords, Fault{CloudErrorCode::zoneBusy, std::nullopt, Fault::Delivery::missingRecordResult});
  store->injectFault(Op::modifyRecords, Fault{CloudErrorCode::serviceUnavailable});
  auto asResult = privateDB->modifyRecords({w}, {}, CloudSavePolicy::changedKeys, true);
  EXPECT_EQ(std::get<CloudDatabaseError>(asResult.saveResults.at(rid("w"))).value(), CloudErrorCode::zoneBusy);
  // The call returns normally but has no entry for the record, so code that looks only for errors
  // would take the save as done.
  EXPECT_TRUE(privateDB->modifyRecords({w}, {}, CloudSavePolicy::changedKeys, true).saveResults.empty());
  EXPECT_EQ(codeOf([&] { privateDB->modifyRecords({w}, {}, CloudSavePolicy::changedKeys, true); }),
            CloudErrorCode::serviceUnavailable);
  EXPECT_EQ(codeOf([&] { privateDB->fetchRecord(rid("w")); }), CloudErrorCode::unknownItem);  // nothing written

  // Unlike a fault, the account status stays in force until it is set again.
  store->setAccountStatus(CloudAccountStatus::noAccount);
  EXPECT_EQ(store->accountStatus(), CloudAccountStatus::noAccount);
  // A queued fault wins over the status that was set, and the call throws instead of returning it.
  store->injectFault(Op::accountStatus, Fault{CloudErrorCode::networkUnavailable});
  EXPECT_EQ(codeOf([&] { store->accountStatus(); }), CloudErrorCode::networkUnavailable);
  store->injectFault(Op::query, Fault{CloudErrorCode::networkFailure});
  // Drops the fault still waiting for the query; without this, the next line would throw.
  store->clearFaults();
  EXPECT_NO_THROW(privateDB->query(CloudQuery{"Thing", std::nullopt}, 1));
}

TEST(SqliteCloudStoreFactory, OpensOneFilePerPlainIdentifier) {
  test::TemporaryFolder folder;
  // The folder does not exist yet, and opening a container has to create it.
  auto factory = SqliteCloudStore::localFactory(folder.path("cloud").string());
  auto container = factory("iCloud.tessary.shared");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->containerIdentifier(), "iCloud.tessary.shared");
  EXPECT_TRUE(std::filesystem::exists(folder.path("cloud/iCloud.tessary.shared.sqlite")));
  // The identifier becomes part of a file name, so anything that could leave the folder, hide the
  // file or is empty gives no container instead of an exception.
  for (const char* bad : {"", "../escape", "a/b", ".hidden", "x y"}) EXPECT_FALSE(factory(bad)) << bad;
  // The path ../escape would have landed beside the cloud folder, so this is where a stray file
  // would show.
  EXPECT_FALSE(std::filesystem::exists(folder.path("escape.sqlite")));
}

TEST(CloudDatabaseError, CodesAndNames) {
  const CloudDatabaseError e(CloudErrorCode::zoneBusy, 1.5);
  EXPECT_EQ(e.code(), 23);
  EXPECT_EQ(cloudErrorCodeName(CloudErrorCode::zoneBusy), "zoneBusy");
  EXPECT_EQ(cloudErrorCodeName(CloudErrorCode::accountTemporarilyUnavailable), "accountTemporarilyUnavailable");
  // A code without a name is shown as its number, so messages can still tell unknown codes apart.
  EXPECT_EQ(cloudErrorCodeName(static_cast<CloudErrorCode>(99)), "99");
  // The apostrophe is the typographic one, U+2019, and the number at the end is the error code.
  EXPECT_STREQ(e.what(), "The operation couldn\u2019t be completed. (TessaryCore.CloudDatabaseError error 23.)");
  // A network failure does not count as retryable here although it may pass, so callers cannot use
  // this check for every temporary error. The first pair is written out in full to give the list
  // its element type.
  for (auto [code, retryable] : {std::pair{CloudErrorCode::serviceUnavailable, true}, {CloudErrorCode::requestRateLimited, true},
                                 {CloudErrorCode::serverRecordChanged, true}, {CloudErrorCode::zoneBusy, true},
                                 {CloudErrorCode::networkFailure, false}, {CloudErrorCode::unknownItem, false},
                                 {CloudErrorCode::batchRequestFailed, false}})
    EXPECT_EQ(CloudDatabaseError(code).isRetryableWriteFailure(), retryable) << cloudErrorCodeName(code);
}

}  // namespace
}  // namespace tessary
