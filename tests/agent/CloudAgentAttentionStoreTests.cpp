// The attention store on the SQLite cloud store: record layout, the order of publish's
// checks, the phone-side reads, listing with its clean-up, and the subscription.
#include <gtest/gtest.h>

#include <set>

#include "TessaryCore/agent/CloudAgentAttentionStore.hpp"
#include "tests/icloud/CloudTestSupport.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using Op = SqliteCloudStore::Operation;
using Fault = SqliteCloudStore::Fault;
const std::string kContainer(CloudKitRuntimeAvailability::containerIdentifier);
// Decodes to 32 bytes, 0x00 to 0x1f. The tests for other pairs use tokens of the same length, so
// the token's value and not its size tells the pairs apart.
const char* kTokenHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Runs f and returns the value carried by an Error<E>, or nullopt when f returns normally. An
// exception of another type is not caught here and fails the test, so E must match the kind of
// error expected.
template <class E, class F>
std::optional<E> errorOf(F&& f) {
  try {
    f();
  } catch (const Error<E>& e) {
    return e.value();
  }
  return std::nullopt;
}

class AttentionStoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: the cloud is opened from the folder's path and the clock,
  // and the credential from hostID. Destruction runs backwards, so the fixture drops its hold on
  // the cloud before the folder goes.
  test::TemporaryFolder folder;
  ManualClock clock{Date{1'700'000'000.0}};
  std::shared_ptr<SqliteCloudStore> cloud = SqliteCloudStore::open(folder.path("cloud.sqlite").string(), kContainer, clock);
  UUID hostID = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  // The host's id also stands in the device id's place here. A phone in these tests gets a random
  // id there and the same token.
  SignalingCredential credential = SignalingCredential::make(hostID, hostID, *hexDecode(kTokenHex));

  CloudContainerFactory factory() {
    // An unknown container id yields a null container, which is how a test gets a store without
    // iCloud. The lambda holds this, so stores made with it must not outlive the fixture.
    return [this](const std::string& id) -> std::shared_ptr<CloudContainer> { return id == kContainer ? cloud : nullptr; };
  }
  // Stores made here share one cloud and one clock, so a host's and a phone's store can work on
  // the same records within a test.
  CloudAgentAttentionStore makeStore(const SignalingCredential& c) { return CloudAgentAttentionStore(kContainer, c, factory(), clock); }
  CloudAgentAttentionStore makeStore() { return makeStore(credential); }

  // createdOffset is in seconds from the clock's present time and lifetime in seconds from
  // creation. For example event(-100'000, 86'400) expired 13,600 s ago. Without a lifetime no
  // expiry is passed, and the one that results is checked in the first test.
  AgentAttentionEvent event(double createdOffset = 0, std::optional<double> lifetime = std::nullopt,
                            const std::string& summary = "git push --force") {
    Date created = clock.now().adding(createdOffset);
    return AgentAttentionEvent::make(UUID::random(), hostID, "Studio", "Codex", "thr_1", AgentAttentionKind::approval,
                                     summary, summary, RiskLevel::high, created,
                                     lifetime ? std::optional<Date>(created.adding(*lifetime)) : std::nullopt);
  }

  std::size_t recordCount() {
    // No filter is given, so the records of other pairs count too. The limit of 1000 is far above
    // the 61 records that the largest test saves.
    CloudQuery all{std::string(CloudAgentAttentionStore::recordType), std::nullopt};
    return cloud->publicCloudDatabase()->query(all, 1000).matchResults.size();
  }
};

TEST_F(AttentionStoreTest, PublishWritesOneSealedRecordUnderItsName) {
  auto store = makeStore();
  auto e = event();
  CloudRecordID id = store.publish(e);
  const std::string& name = id.recordName;
  // 111 is 10 characters for "attention-", 64 for the recipient id, 1 for the dash and 36 for the
  // event's UUID.
  EXPECT_EQ(name.size(), 111u);
  EXPECT_EQ(name, "attention-" + store.codec().recipientID() + "-" + e.id.lowercasedString());
  EXPECT_EQ(id.zoneName, CloudRecordID::defaultZoneName);
  EXPECT_EQ(id, store.recordID(e));

  CloudRecord record = cloud->publicCloudDatabase()->fetchRecord(id);
  EXPECT_EQ(record.recordType(), "TrellinAgentAttentionV2");
  std::set<std::string> keys;
  // The fields are collected as a set, so an extra field fails the comparison below just as a
  // missing one does. That keeps anything beyond these four from being stored in the open.
  for (const auto& [key, field] : record.fields()) {
    keys.insert(key);
    EXPECT_FALSE(field.encrypted) << key;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"ciphertext", "createdAt", "expiresAt", "recipient"}));
  EXPECT_EQ(std::get<std::string>(*record.value("recipient")), store.codec().recipientID());
  EXPECT_EQ(std::get<Date>(*record.value("createdAt")), e.createdAt);
  // The event was made without a lifetime, so its expiry is one day after creation: 86,400 s.
  EXPECT_EQ(std::get<Date>(*record.value("expiresAt")), e.createdAt.adding(86'400));
  const Bytes sealed = std::get<Bytes>(*record.value("ciphertext"));
  // Sealing adds a fixed 28 bytes to the encoded event, so a change to the sealed layout shows up
  // here even if opening still works.
  EXPECT_EQ(sealed.size(), ProtocolCoding::encode(e).size() + 28);
  EXPECT_EQ(store.codec().open(sealed, clock.now()), e);
  // The texts exist only inside the sealed bytes.
  EXPECT_EQ(stringFromBytes(sealed).find("git push"), std::string::npos);
  // The records belong in the public database, so the private one must stay empty after a publish.
  EXPECT_EQ(cloud->privateCloudDatabase()->query({std::string(CloudAgentAttentionStore::recordType), std::nullopt}, 10)
                .matchResults.size(),
            0u);

  // Two events of one pair differ only in the event id part of the name.
  auto other = store.recordID(event()).recordName;
  // The first 75 characters are the prefix, the 64 character recipient id and the dash at index
  // 74. What follows is the event id alone.
  EXPECT_EQ(other.substr(0, 75), name.substr(0, 75));
  EXPECT_NE(other.substr(75), name.substr(75));
  EXPECT_EQ(name[74], '-');
}

TEST_F(AttentionStoreTest, PublishChecksInOrderAndSavesNothingOnFailure) {
  auto expired = event(-100'000, 86'400);
  auto foreign = event();
  // The host id is changed after the event was made, so nothing but the mismatch with the
  // credential's host can be the reason for the refusal.
  foreign.hostID = UUID::random();
  auto blank = event(0, std::nullopt, "   ");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    AgentAttentionEvent event;
    std::optional<AgentAttentionError> attentionError;
    std::optional<CloudErrorCode> cloudError;
    std::size_t saves;  // modify calls reaching the database
  };
  // The order of the checks shows in the pairing. The first row gives an expired event to a cloud
  // without an account and expects iCloudUnavailable, so the account is asked before the event is
  // looked at. The saves column tells a refusal before the database (0) from a failed save (1),
  // and it stays at 1 even when the error carries a retry delay.
  const Case cases[] = {
      {"no account, even for an invalid event", [&] { cloud->setAccountStatus(CloudAccountStatus::noAccount); }, expired,
       AgentAttentionError::iCloudUnavailable, std::nullopt, 0},
      {"restricted", [&] { cloud->setAccountStatus(CloudAccountStatus::restricted); }, event(),
       AgentAttentionError::iCloudUnavailable, std::nullopt, 0},
      {"undetermined", [&] { cloud->setAccountStatus(CloudAccountStatus::couldNotDetermine); }, event(),
       AgentAttentionError::iCloudUnavailable, std::nullopt, 0},
      {"temporarily unavailable", [&] { cloud->setAccountStatus(CloudAccountStatus::temporarilyUnavailable); }, event(),
       AgentAttentionError::iCloudUnavailable, std::nullopt, 0},
      {"status request fails", [&] { cloud->injectFault(Op::accountStatus, Fault(CloudErrorCode::networkFailure)); },
       event(), std::nullopt, CloudErrorCode::networkFailure, 0},
      {"expired", nullptr, expired, AgentAttentionError::malformedEvent, std::nullopt, 0},
      {"blank summary", nullptr, blank, AgentAttentionError::malformedEvent, std::nullopt, 0},
      {"another host's event", nullptr, foreign, AgentAttentionError::malformedEvent, std::nullopt, 0},
      {"save fails, not retried", [&] { cloud->injectFault(Op::modifyRecords, Fault(CloudErrorCode::serviceUnavailable, 1.0)); },
       event(), std::nullopt, CloudErrorCode::serviceUnavailable, 1},
      {"quota", [&] { cloud->injectFault(Op::modifyRecords, Fault(CloudErrorCode::quotaExceeded)); }, event(),
       std::nullopt, CloudErrorCode::quotaExceeded, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one cloud, so the account status and any fault left from the row before are
    // reset first.
    cloud->setAccountStatus(CloudAccountStatus::available);
    cloud->clearFaults();
    // The call counter runs on over the rows, so the difference is what counts. It is read before
    // arrange and publish.
    const std::size_t before = cloud->callCount(Op::modifyRecords);
    if (c.arrange) c.arrange();
    auto store = makeStore();
    std::optional<AgentAttentionError> attention;
    std::optional<CloudErrorCode> cloudCode;
    // Both kinds of error are recorded separately and both are compared below. An error of the
    // wrong kind therefore fails the row even if its value would look plausible.
    try {
      store.publish(c.event);
      ADD_FAILURE() << "published";
    } catch (const Error<AgentAttentionError>& e) {
      attention = e.value();
    } catch (const CloudDatabaseError& e) {
      cloudCode = e.value();
    }
    EXPECT_EQ(attention, c.attentionError);
    EXPECT_EQ(cloudCode, c.cloudError);
    EXPECT_EQ(cloud->callCount(Op::modifyRecords) - before, c.saves);
    EXPECT_EQ(recordCount(), 0u);
  }

  // No container at all.
  CloudAgentAttentionStore none(kContainer, credential, {}, clock);
  // An empty factory and a factory that returns null give the same error as a missing account, for
  // publishing as well as for listing.
  EXPECT_EQ(errorOf<AgentAttentionError>([&] { none.publish(event()); }), AgentAttentionError::iCloudUnavailable);
  CloudAgentAttentionStore unknown("iCloud.other", credential, factory(), clock);
  EXPECT_EQ(errorOf<AgentAttentionError>([&] { unknown.pendingEvents(clock.now()); }),
            AgentAttentionError::iCloudUnavailable);
  unknown.deleteEvent(event());  // never fails
}

TEST_F(AttentionStoreTest, PhoneFetchesOnlyItsPairsValidRecords) {
  auto host = makeStore();
  auto e = event(0, 600);
  auto name = host.publish(e).recordName;
  // The phone shares the host id and the token but has its own device id. The recipient id must
  // come out the same, or the phone could not find what the host published.
  auto phone = makeStore(SignalingCredential::make(hostID, UUID::random(), *hexDecode(kTokenHex)));
  EXPECT_EQ(phone.codec().recipientID(), host.codec().recipientID()) << "the device id takes no part";
  EXPECT_EQ(phone.fetchEvent(name), e);

  auto db = cloud->publicCloudDatabase();
  CloudRecord original = db->fetchRecord(CloudRecordID{name});
  // Saves an altered copy of the published record straight into the database, past the checks in
  // publish. It returns the new name, so the table below can build a record and refer to it in one
  // expression.
  auto variant = [&](const std::string& newName, const std::function<void(CloudRecord&)>& change,
                     std::string type = std::string(CloudAgentAttentionStore::recordType)) {
    CloudRecord copy(type, CloudRecordID{newName});
    for (const auto& [key, field] : original.fields()) copy.setValue(key, field.value);
    change(copy);
    db->save(copy);
    return newName;
  };
  Bytes tampered = std::get<Bytes>(*original.value("ciphertext"));
  // One flipped bit. The recipient tag of the copy stays right, so the record passes the tag check
  // and it is the opening that fails, with authenticationFailed instead of malformedEvent.
  tampered[40] ^= 1;
  auto otherPair = makeStore(SignalingCredential::make(hostID, hostID, Bytes(32, 0x77)));
  struct Case {
    const char* name;
    std::string record;
    std::optional<AgentAttentionError> error;
  };
  const Case cases[] = {
      {"another pair's tag", variant("v1", [&](CloudRecord& r) { r.setValue("recipient", otherPair.codec().recipientID()); }),
       AgentAttentionError::malformedEvent},
      {"tag not text", variant("v2", [&](CloudRecord& r) { r.setValue("recipient", std::int64_t{5}); }),
       AgentAttentionError::malformedEvent},
      {"ciphertext not bytes", variant("v3", [&](CloudRecord& r) { r.setValue("ciphertext", std::string("abc")); }),
       AgentAttentionError::malformedEvent},
      {"no ciphertext", variant("v4", [&](CloudRecord& r) { r.setValue("ciphertext", std::nullopt); }),
       AgentAttentionError::malformedEvent},
      {"another record type", variant("v5", [](CloudRecord&) {}, "TrellinSignalMailbox"), AgentAttentionError::malformedEvent},
      {"tampered", variant("v6", [&](CloudRecord& r) { r.setValue("ciphertext", tampered); }),
       AgentAttentionError::authenticationFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf<AgentAttentionError>([&] { phone.fetchEvent(c.record); }), c.error) << c.name;
  // The other pair cannot open ours: its tag differs, so it is refused before opening.
  EXPECT_EQ(errorOf<AgentAttentionError>([&] { otherPair.fetchEvent(name); }), AgentAttentionError::malformedEvent);

  // A missing record is the database's own error and passes through unchanged. It is not turned
  // into an AgentAttentionError.
  try {
    phone.fetchEvent("attention-missing");
    ADD_FAILURE();
  } catch (const CloudDatabaseError& error) {
    EXPECT_EQ(error.value(), CloudErrorCode::unknownItem);
  }
  // The event lives 600 s, so one second past that the same record is refused although it is still
  // stored.
  clock.advance(601);
  EXPECT_EQ(errorOf<AgentAttentionError>([&] { phone.fetchEvent(name); }), AgentAttentionError::malformedEvent);
  cloud->setAccountStatus(CloudAccountStatus::noAccount);
  // The event is still expired here, yet the account error wins: fetching also checks the account
  // first.
  EXPECT_EQ(errorOf<AgentAttentionError>([&] { phone.fetchEvent(name); }), AgentAttentionError::iCloudUnavailable);
}

TEST_F(AttentionStoreTest, PendingEventsReadsOneBatchAndDeletesWhatDoesNotOpen) {
  auto store = makeStore();
  // 60 matching records in creation order; five among the first 50 expire after 60 s.
  const std::set<int> expiring = {3, 11, 25, 38, 49};
  std::vector<AgentAttentionEvent> events;
  for (int i = 0; i < 60; ++i) {
    bool expires = expiring.count(i) || i == 55;  // one more beyond the batch
    // Event i is created 60 - i seconds ago, so a higher index means a newer event. With a
    // lifetime of 60 s it expires i seconds from now: event 3 at +3, event 49 at +49. All are
    // therefore still valid when published.
    auto e = event(i - 60, expires ? std::optional<double>(60) : std::nullopt);
    store.publish(e);
    events.push_back(e);
  }
  // Another pair's records never show up in this pair's query.
  auto other = makeStore(SignalingCredential::make(hostID, hostID, Bytes(32, 0x99)));
  other.publish(event());
  ASSERT_EQ(recordCount(), 61u);

  const std::size_t deletesBefore = cloud->callCount(Op::deleteRecord);
  // The time of reading is a parameter, so the clock can stay still. At +120 the six short-lived
  // events have expired, and five of them lie in the batch of 50, which leaves 45.
  auto pending = store.pendingEvents(clock.now().adding(120));
  ASSERT_EQ(pending.size(), 45u);
  EXPECT_EQ(cloud->callCount(Op::deleteRecord) - deletesBefore, 5u);
  // 61 records less the five deleted ones.
  EXPECT_EQ(recordCount(), 56u);
  for (int i : expiring)
    EXPECT_EQ(errorOf<CloudErrorCode>([&] { cloud->publicCloudDatabase()->fetchRecord(store.recordID(events[i])); }),
              CloudErrorCode::unknownItem)
        << i;
  // Newest first: the first 50 minus the expired, by creation time.
  std::vector<AgentAttentionEvent> expected;
  // The batch takes the oldest 50 records, but the result runs from newest to oldest, hence the
  // backward loop.
  for (int i = 49; i >= 0; --i)
    if (!expiring.count(i)) expected.push_back(events[i]);
  EXPECT_EQ(pending, expected);
  // The record beyond the batch was not looked at.
  EXPECT_NO_THROW(cloud->publicCloudDatabase()->fetchRecord(store.recordID(events[55])));

  // Next listing: the deleted ones are gone, so the batch now reaches further.
  auto again = store.pendingEvents(clock.now().adding(120));
  // Of 60 records 55 are left, and the first 50 of them end at event 54. Event 55 has expired too,
  // but it is the 51st, so the count of deletes stays at five.
  EXPECT_EQ(again.size(), 50u) << "records 0 to 54 less the five deleted";
  EXPECT_EQ(again.front(), events[54]);
  EXPECT_EQ(cloud->callCount(Op::deleteRecord) - deletesBefore, 5u);
}

TEST_F(AttentionStoreTest, PendingEventsKeepsTheQueryOrderForEqualTimesAndIgnoresFailedDeletes) {
  auto store = makeStore();
  std::vector<AgentAttentionEvent> same;
  for (int i = 0; i < 4; ++i) {
    // The four events share one creation time, five seconds ahead of the clock. A creation time
    // slightly in the future does not stop publish.
    same.push_back(event(5));
    store.publish(same.back());
  }
  auto stale = event(0, 10);
  store.publish(stale);
  auto newest = event(9);
  store.publish(newest);
  // A foreign record that matches the tag but does not open.
  CloudRecord junk(std::string(CloudAgentAttentionStore::recordType), CloudRecordID{"attention-junk"});
  // The tag alone brings a record into the pair's query. It has no creation time, and its 40 bytes
  // were not sealed with the pair's key.
  junk.setValue("recipient", store.codec().recipientID());
  junk.setValue("ciphertext", Bytes(40, 1));
  cloud->publicCloudDatabase()->save(junk);

  // The fault hits one of the two deletes, for the stale event and for the junk. The other must
  // still be tried, and neither may spoil the listing.
  cloud->injectFault(Op::deleteRecord, Fault(CloudErrorCode::networkFailure));
  auto pending = store.pendingEvents(clock.now().adding(20));
  // The equal events keep the order in which they were published. Simply reversing the batch would
  // put same[3] before same[0].
  EXPECT_EQ(pending, (std::vector<AgentAttentionEvent>{newest, same[0], same[1], same[2], same[3]}));
  EXPECT_EQ(cloud->callCount(Op::deleteRecord), 2u) << "both tried, the failed one ignored";
  // Seven records were saved: four equal ones, the stale one, the newest and the junk. One delete
  // went through.
  EXPECT_EQ(recordCount(), 7u - 1u);

  // A failed query, unlike a failed delete, reaches the caller, with its retry delay intact.
  cloud->injectFault(Op::query, Fault(CloudErrorCode::requestRateLimited, 3.0));
  try {
    store.pendingEvents(clock.now());
    ADD_FAILURE();
  } catch (const CloudDatabaseError& e) {
    EXPECT_EQ(e.value(), CloudErrorCode::requestRateLimited);
    EXPECT_EQ(e.retryAfterSeconds(), 3.0);
  }
}

TEST_F(AttentionStoreTest, DeleteNeverFails) {
  auto store = makeStore();
  auto e = event();
  store.publish(e);
  store.deleteEvent(e);
  EXPECT_EQ(recordCount(), 0u);
  store.deleteEvent(e);  // no such record
  auto kept = event();
  store.publish(kept);
  cloud->injectFault(Op::deleteRecord, Fault(CloudErrorCode::networkFailure));
  store.deleteEvent(kept);  // the failure is swallowed
  EXPECT_EQ(recordCount(), 1u);
  // No account check: the delete is simply tried.
  cloud->setAccountStatus(CloudAccountStatus::noAccount);
  // The call count is what proves the attempt, since deleteEvent reports nothing back.
  const std::size_t calls = cloud->callCount(Op::deleteRecord);
  store.deleteEvent(kept);
  EXPECT_EQ(cloud->callCount(Op::deleteRecord), calls + 1);
}

TEST_F(AttentionStoreTest, EnsureSubscriptionMakesOneAndKeepsIt) {
  auto store = makeStore();
  const std::string id = store.subscriptionID();
  // The length must hold before the test goes on, because substr(27) below throws on a shorter
  // string. The prefix has 27 characters.
  ASSERT_EQ(id.size(), std::string("tessary-agent-attention-v2-").size() + 24);
  EXPECT_EQ(id, "tessary-agent-attention-v2-" + store.codec().recipientID().substr(0, 24));
  for (char c : id.substr(27)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));

  store.ensureSubscription();
  store.ensureSubscription();
  // Both calls look the subscription up, but the second finds it and does not save again.
  EXPECT_EQ(cloud->callCount(Op::saveSubscription), 1u);
  EXPECT_EQ(cloud->callCount(Op::fetchSubscription), 2u);
  CloudQuerySubscription saved = cloud->publicCloudDatabase()->fetchSubscription(id);
  EXPECT_EQ(saved.recordType, "TrellinAgentAttentionV2");
  ASSERT_TRUE(saved.filter);
  EXPECT_EQ(saved.filter->fieldName, "recipient");
  EXPECT_EQ(saved.filter->equals, CloudValue(store.codec().recipientID()));
  EXPECT_TRUE(saved.firesOnRecordCreation);
  EXPECT_FALSE(saved.firesOnRecordUpdate);
  EXPECT_FALSE(saved.firesOnRecordDeletion);
  // The alert is compared as a whole with fixed text, so nothing from an event, such as its
  // command, can slip into a notification unnoticed.
  CloudNotificationInfo info;
  info.title = "Tessary";
  info.alertBody = "An AI coding agent needs attention on your Mac.";
  info.category = "TESSARY_AGENT_ATTENTION";
  info.soundName = "default";
  info.shouldSendContentAvailable = true;
  EXPECT_EQ(saved.notificationInfo, info);

  // An existing subscription is kept as it is, even one that differs.
  auto changed = saved;
  changed.notificationInfo.title = "Changed";
  cloud->publicCloudDatabase()->saveSubscription(changed);
  store.ensureSubscription();
  EXPECT_EQ(cloud->publicCloudDatabase()->fetchSubscription(id).notificationInfo.title, "Changed");

  // Fetch errors other than an unknown item pass on and save nothing.
  auto fresh = makeStore(SignalingCredential::make(hostID, hostID, Bytes(32, 0x44)));
  // The other token gives another recipient id and so another subscription id. Nothing is stored
  // under it yet, and the first lookup that succeeds in asking will report an unknown item.
  const std::size_t saves = cloud->callCount(Op::saveSubscription);
  cloud->injectFault(Op::fetchSubscription, Fault(CloudErrorCode::networkUnavailable));
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { fresh.ensureSubscription(); }), CloudErrorCode::networkUnavailable);
  cloud->injectFault(Op::saveSubscription, Fault(CloudErrorCode::permissionFailure));
  EXPECT_EQ(errorOf<CloudErrorCode>([&] { fresh.ensureSubscription(); }), CloudErrorCode::permissionFailure);
  // One save over both calls: the failed fetch stopped before saving, and the second call got as
  // far as the save that failed.
  EXPECT_EQ(cloud->callCount(Op::saveSubscription), saves + 1);
  cloud->setAccountStatus(CloudAccountStatus::noAccount);
  EXPECT_EQ(errorOf<AgentAttentionError>([&] { fresh.ensureSubscription(); }), AgentAttentionError::iCloudUnavailable);
}

}  // namespace
}  // namespace tessary
