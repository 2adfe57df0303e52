/*
 * Runs CloudKitSignalingClient on its own threads against a SQLite-backed cloud store held in
 * memory, mostly with the real clock, so the tests wait for effects rather than step through them.
 * A client writes sealed envelopes to one record and polls the record of the other side; tests
 * watch both ends, through the callbacks gathered by a MailboxRecorder and through the records
 * read back from the store. Call counts and call times of the store show how often the client
 * polled, wrote or retried. Faults are queued in the store before the call they should hit, so the
 * order of injecting and sending matters. Sleeps after a wait are there to let an unwanted extra
 * call or delivery show itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "TessaryCore/foundation/Crypto.hpp"
#include "tests/icloud/MailboxTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Op = SqliteCloudStore::Operation;
using Fault = SqliteCloudStore::Fault;
using State = InternetSignalingState;
using Kind = SignalingMessageKind;
using test::MailboxRecorder;

std::vector<UUID> ids(const std::vector<SignalingEnvelope>& envelopes) {
  std::vector<UUID> out;
  for (const auto& e : envelopes) out.push_back(e.id);
  return out;
}

// Follows the name of the failed step, such as "CloudKit setup" or "CloudKit send". One text
// serves for a missing container, an unusable account and a malformed record alike.
constexpr const char* kUnavailableSuffix = ": iCloud is unavailable. Tessary will retry automatically.";

// GoogleTest builds a new fixture object for each test, so records, call counts and queued faults
// start afresh. Member order matters: db is taken from store, so store must be declared first.
class CloudKitSignalingClientTest : public ::testing::Test {
 protected:
  // ":memory:" is SQLite's name for a database without a file; its content goes when the store is
  // released.
  std::shared_ptr<SqliteCloudStore> store = SqliteCloudStore::open(":memory:", "iCloud.tessary.shared");
  std::shared_ptr<CloudDatabase> db = store->publicCloudDatabase();
  // Returns null for any other identifier, which is how a test gets a client without a container.
  // The lambda reads store through this, so the fixture must outlive the clients made with it.
  CloudContainerFactory factory = [this](const std::string& id) -> std::shared_ptr<CloudContainer> {
    return id == CloudKitSignalingClient::containerIdentifier ? store : nullptr;
  };
  SignalingCredential host = test::hostCredential();
  SignalingCredential phone = test::phoneCredential();
  std::string hostRecord = "tessary-1b4e28ba-2fa1-11d2-883f-0016d3cca427-host";
  std::string clientRecord = "tessary-1b4e28ba-2fa1-11d2-883f-0016d3cca427-client";
  UUID session = UUID::random();

  // Attaches the recorder before returning, so no callback is missed as long as the test calls
  // start() afterwards. Tests declare the recorder ahead of the client, which makes the client go
  // first at the end of the scope. The default poll of 0.25 s is the shortest interval the client
  // accepts.
  std::shared_ptr<CloudKitSignalingClient> client(const SignalingCredential& credential, MailboxRecorder& recorder,
                                                  double poll = 0.25, CloudKitSignalingClient::Sleeper sleeper = {}) {
    auto c = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), credential, poll,
                                           factory, Clock::system(), std::move(sleeper));
    recorder.attach(*c);
    return c;
  }

  // The creation time is the moment of this call, so the lifetime in seconds runs from here and
  // not from send(). Tests that wait up to ten seconds for many envelopes pass 60 to keep expiry
  // out of the result.
  SignalingEnvelope envelope(const SignalingCredential& from, std::uint64_t sequence, Kind kind = Kind::iceCandidate,
                             double lifetime = 30) {
    return test::makeEnvelope(from, session, sequence, kind, Clock::system().now(), lifetime);
  }

  // Reads the record straight from the store and opens its items without a client. An item that
  // fails to open keeps its place as 0; the sequences used in these tests start at 1, so a 0 makes
  // a comparison with an expected list fail.
  std::vector<std::uint64_t> storedSequences(const std::string& recordName, const SignalingCredential& credential) {
    CloudSignalingCodec codec(credential);
    std::vector<std::uint64_t> out;
    for (const auto& item : test::storedItems(*db, recordName)) {
      try {
        out.push_back(codec.open(item, Clock::system().now()).sequence);
      } catch (const std::exception&) {
        out.push_back(0);  // an item that no longer opens
      }
    }
    return out;
  }

  // Writes a record by hand, as a misbehaving peer would.
  void writeRecord(const std::string& name, std::optional<CloudValue> mailbox, const std::string& type = "TrellinSignalMailbox") {
    // The type is a parameter so that a test can store a record the client must reject by its
    // type.
    CloudRecord r(type, CloudRecordID{name});
    r.setValue("mailbox", std::move(mailbox));
    r.setValue("updatedAt", Clock::system().now());
    // This goes through the same store as the client's writes and therefore adds one to
    // callCount(Op::modifyRecords). Tests that count writes after calling this helper have to
    // include it.
    const auto result = db->modifyRecords({r}, {}, CloudSavePolicy::allKeys, false);
    // A failed ASSERT leaves this helper alone, not the test that called it, and it compiles only
    // because the helper returns void.
    ASSERT_TRUE(std::holds_alternative<CloudRecord>(result.saveResults.at(r.recordID())));
  }
  // Replaces the whole mailbox with these items in the given order, which is also the order in
  // which a reader meets them.
  void writeItems(const std::string& name, const std::vector<Bytes>& items) {
    writeRecord(name, ProtocolCoding::encode(items));
  }
};

TEST(CloudKitSignalingClientStatics, PollIntervalIsLimitedToAQuarterSecondToFiveSeconds) {
  // Values are limited to 0.25 through 5 seconds, infinities included, and NaN counts as the
  // shortest. Fractions of a nanosecond are dropped: 1.0000000005 s would be 1'000'000'000.5 ns
  // and gives 1'000'000'000.
  const struct {
    double interval;
    std::uint64_t nanoseconds;
  } cases[] = {
      {0.75, 750'000'000},       {0.1, 250'000'000},          {10, 5'000'000'000},     {NAN, 250'000'000},
      {-1, 250'000'000},         {0.25, 250'000'000},         {5, 5'000'000'000},      {INFINITY, 5'000'000'000},
      {-INFINITY, 250'000'000},  {1.0000000005, 1'000'000'000}, {0, 250'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudKitSignalingClient::pollNanoseconds(c.interval), c.nanoseconds) << c.interval;
}

TEST(CloudKitSignalingClientStatics, DiagnosticTexts) {
  using C = CloudKitSignalingClient;
  // An error without a retry-after yields just the step and the name of the code.
  const CloudDatabaseError plain(CloudErrorCode::networkFailure);
  EXPECT_EQ(C::describe(plain, "CloudKit sync"), "CloudKit sync: networkFailure.");
  // The wait is rounded up to whole seconds, so 2.1 reads as 3 and 0.001 as 1, while an exact 3
  // stays 3. NaN, infinity and a value as large as 1e30 drop the retry sentence but keep the rest.
  const struct {
    double retryAfter;
    const char* text;
  } retries[] = {
      {2.1, "CloudKit send: requestRateLimited. Retrying in 3 seconds."},
      {3, "CloudKit send: requestRateLimited. Retrying in 3 seconds."},
      {0.001, "CloudKit send: requestRateLimited. Retrying in 1 seconds."},
      {NAN, "CloudKit send: requestRateLimited."},
      {INFINITY, "CloudKit send: requestRateLimited."},
      {1e30, "CloudKit send: requestRateLimited."},
  };
  for (const auto& r : retries)
    EXPECT_EQ(C::describe(CloudDatabaseError(CloudErrorCode::requestRateLimited, r.retryAfter), "CloudKit send"), r.text);
  // The kind of CloudSignalingError is not shown to the user; all three values here give the same
  // text.
  for (auto e : {CloudSignalingError::iCloudUnavailable, CloudSignalingError::malformedRecord,
                 CloudSignalingError::authenticationFailed})
    EXPECT_EQ(C::describe(Error<CloudSignalingError>(e), "CloudKit setup"), std::string("CloudKit setup") + kUnavailableSuffix);
  // Other errors use the wording Cocoa gives an error without a description. The apostrophe is the
  // typographic one, so a plain ' in either place would break the comparison.
  EXPECT_EQ(C::describe(Error<SignalingError>(SignalingError::expiredEnvelope), "CloudKit send"),
            "CloudKit send: The operation couldn’t be completed. (TessaryCore.SignalingError error 3.)");

  EXPECT_EQ(C::accountStatusText(CloudAccountStatus::available), "Apple CloudKit encrypted mailbox is ready.");
  EXPECT_EQ(C::accountStatusText(CloudAccountStatus::couldNotDetermine),
            "iCloud account status could not be determined. Check cellular access for iCloud Drive.");
  EXPECT_EQ(C::accountStatusText(CloudAccountStatus::restricted), "iCloud access is restricted on this device.");
  EXPECT_EQ(C::accountStatusText(CloudAccountStatus::noAccount), "Sign in to iCloud on this device to use Internet access.");
  EXPECT_EQ(C::accountStatusText(CloudAccountStatus::temporarilyUnavailable),
            "iCloud is temporarily unavailable. Tessary will retry automatically.");
  // 9 is none of the five statuses above and so reaches the fallback text.
  EXPECT_EQ(C::accountStatusText(static_cast<CloudAccountStatus>(9)), "iCloud account status is unavailable.");

  // The pause rounds up like the text does, 2.1 to 3 s, but is capped at an hour, so 1e9 s becomes
  // 3600 s. A missing or negative value gives no pause at all, and the caller falls back on its
  // poll interval.
  EXPECT_EQ(C::retryAfterPause(CloudDatabaseError(CloudErrorCode::zoneBusy, 2.1)), std::chrono::nanoseconds(3s));
  EXPECT_EQ(C::retryAfterPause(CloudDatabaseError(CloudErrorCode::zoneBusy, 1e9)), std::chrono::nanoseconds(3600s));
  EXPECT_FALSE(C::retryAfterPause(CloudDatabaseError(CloudErrorCode::zoneBusy)));
  EXPECT_FALSE(C::retryAfterPause(CloudDatabaseError(CloudErrorCode::zoneBusy, -4)));
}

// The two names must cross over: what the host writes is what the phone reads, and the reverse. If
// both sides chose the same outgoing record, they would overwrite each other and hear nothing.
TEST_F(CloudKitSignalingClientTest, TheSideFollowsFromTheCredential) {
  MailboxRecorder r;
  auto h = client(host, r);
  auto p = client(phone, r);
  EXPECT_TRUE(h->isHostSide());
  EXPECT_EQ(h->outgoingRecordID().recordName, hostRecord);
  EXPECT_EQ(h->incomingRecordID().recordName, clientRecord);
  EXPECT_FALSE(p->isHostSide());
  EXPECT_EQ(p->outgoingRecordID().recordName, clientRecord);
  EXPECT_EQ(p->incomingRecordID().recordName, hostRecord);
  EXPECT_EQ(h->outgoingRecordID().zoneName, CloudRecordID::defaultZoneName);
  EXPECT_EQ(h->state(), State::idle);
  EXPECT_EQ(h->pollNanoseconds(), 250'000'000u);
}

TEST_F(CloudKitSignalingClientTest, PhoneAndHostExchangeEnvelopesEachDeliveredOnce) {
  // Both clients share one store, so the call counts below are sums over the two of them.
  MailboxRecorder hostSide, phoneSide;
  auto h = client(host, hostSide);
  auto p = client(phone, phoneSide);
  h->start();
  p->start();
  // Connected is reported after a good poll, by which time the account check is over and its ready
  // text is in the diagnostics.
  ASSERT_TRUE(hostSide.waitForState(State::connected));
  EXPECT_EQ(hostSide.states().front(), State::connecting);
  EXPECT_EQ(hostSide.diagnostics().front(), "Apple CloudKit encrypted mailbox is ready.");

  const auto request = envelope(phone, 1, Kind::connectRequest);
  p->send(request);
  ASSERT_TRUE(hostSide.waitForEnvelopes(1, 3s));
  EXPECT_EQ(hostSide.envelopes().front().id, request.id);  // dates differ below a millisecond after JSON
  // The host also begins at sequence 1 in the same session. Sequences are tracked per sender, so
  // this does not clash with the phone's 1.
  const auto presence = envelope(host, 1, Kind::hostPresence);
  h->send(presence);
  ASSERT_TRUE(phoneSide.waitForEnvelopes(1, 3s));
  EXPECT_EQ(phoneSide.envelopes().front().id, presence.id);

  // Several more polls read the same records again: nothing is delivered twice, and
  // neither side hears its own envelopes.
  const auto polls = store->callCount(Op::fetchRecord);
  // Six more fetches by two clients are about three further polls of each record, enough for a
  // repeated delivery to appear.
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::fetchRecord) >= polls + 6; }, 5s));
  EXPECT_EQ(hostSide.envelopes().size(), 1u);
  EXPECT_EQ(phoneSide.envelopes().size(), 1u);

  // A later envelope of the stream still arrives, in order after the first.
  p->send(envelope(phone, 2, Kind::sessionOffer));
  p->send(envelope(phone, 3, Kind::iceCandidate));
  ASSERT_TRUE(hostSide.waitForEnvelopes(3, 3s));
  EXPECT_EQ(hostSide.envelopes()[1].sequence, 2u);
  EXPECT_EQ(hostSide.envelopes()[2].sequence, 3u);
  // Reading does not remove anything: the record still holds all three envelopes after the host
  // has taken them. Avoiding repeats is therefore up to the reader's memory of what it accepted.
  EXPECT_EQ(storedSequences(clientRecord, phone), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(hostSide.count(State::reconnecting), 0u);
  h->stop();
  p->stop();
}

// Every request and every answer carries sequence 1, and the sessions alone tell them apart.
// Replay memory kept per sender without the session would let one answer through and drop the
// other 39.
TEST_F(CloudKitSignalingClientTest, ManySessionsAtOnceAreEachAnsweredOnce) {
  MailboxRecorder phoneSide;
  auto p = client(phone, phoneSide);
  auto h = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), host, 0.25, factory);
  // The callback is stored inside the client, so capturing a shared_ptr to it would make a cycle
  // and the client would never be released. The weak pointer yields null once the client is gone.
  std::weak_ptr<CloudKitSignalingClient> weak = h;
  const auto hostCredential = host;
  // Sends from inside the callback, on the client's own thread, so send() must be callable there
  // without waiting for that thread.
  h->onEnvelope = [weak, hostCredential](const SignalingEnvelope& e) {
    if (auto c = weak.lock(); c && e.kind == Kind::connectRequest)
      c->send(test::makeEnvelope(hostCredential, e.sessionID, 1, Kind::hostPresence, Clock::system().now()));
  };
  h->start();
  p->start();
  constexpr int kSessions = 40;
  std::vector<UUID> sessions;
  // Four rounds of ten make 40 envelopes, below the 64 a mailbox keeps, so none is pushed out
  // before the other side reads it. The 100 ms between rounds spread them over several writes and
  // polls.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kSessions / 4; ++i) {
      sessions.push_back(UUID::random());
      p->send(test::makeEnvelope(phone, sessions.back(), 1, Kind::connectRequest, Clock::system().now()));
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(phoneSide.waitForEnvelopes(kSessions, 10s)) << phoneSide.envelopes().size();
  // Covers two poll intervals of 250 ms, in which a second answer would turn up.
  std::this_thread::sleep_for(600ms);
  const auto heard = phoneSide.envelopes();
  EXPECT_EQ(heard.size(), static_cast<std::size_t>(kSessions));
  // A total of 40 could also come from one session answered twice and another not at all, so each
  // session is counted by itself.
  for (const auto& s : sessions)
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [&](const SignalingEnvelope& e) { return e.sessionID == s; }), 1);
  h->stop();
  p->stop();
}

TEST_F(CloudKitSignalingClientTest, StartTwiceMakesOneRunAndSendsOutsideARunAreDropped) {
  MailboxRecorder r;
  auto h = client(host, r);
  // Dropped rather than kept for later: the counts below show no write, even once the run has
  // begun.
  h->send(envelope(host, 1));  // before start
  h->start();
  h->start();
  ASSERT_TRUE(r.waitForState(State::connected));
  EXPECT_EQ(r.count(State::connecting), 1u);
  // Longer than one poll interval, so a second run started by the second start() would have asked
  // for the account status by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->callCount(Op::accountStatus), 1u);
  EXPECT_EQ(store->callCount(Op::modifyRecords), 0u) << "the envelope given before start() was written";
  h->stop();
  h->send(envelope(host, 2));  // after stop
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->callCount(Op::modifyRecords), 0u);
  EXPECT_EQ(r.states().back(), State::stopped);
  // Neither dropped send leaves a diagnostic, so a caller gets no sign that it sent outside a run.
  EXPECT_TRUE(r.diagnostics().size() == 1) << "only the ready text";
}

// A missing record is the normal state before the peer has written for the first time, so it must
// not be treated as a failed fetch.
TEST_F(CloudKitSignalingClientTest, WithoutAPeerRecordAPollIsASuccess) {
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::fetchRecord) >= 3; }, 3s));
  // Several good polls leave a single connected in the list: the state is reported when it
  // changes, not after each poll.
  EXPECT_EQ(r.states(), (std::vector<State>{State::connecting, State::connected}));
  EXPECT_EQ(r.diagnostics(), (std::vector<std::string>{"Apple CloudKit encrypted mailbox is ready."}));
  EXPECT_TRUE(r.envelopes().empty());
}

TEST_F(CloudKitSignalingClientTest, APeerRecordOfAnotherTypeFailsThePollUntilItIsMended) {
  writeRecord(clientRecord, Bytes{}, "SomethingElse");
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  ASSERT_TRUE(r.waitForDiagnostic(std::string("CloudKit sync") + kUnavailableSuffix));
  ASSERT_TRUE(r.waitForState(State::reconnecting));
  // The next poll follows after the usual pause, and the next good read reconnects.
  store->publicCloudDatabase()->deleteRecord(CloudRecordID{clientRecord});
  const auto request = envelope(phone, 1, Kind::connectRequest);
  // writeItems() uses the expected record type, so the same client recovers without a restart.
  writeItems(clientRecord, {CloudSignalingCodec(phone).seal(request)});
  ASSERT_TRUE(r.waitForEnvelopes(1, 3s));
  EXPECT_EQ(r.states().back(), State::connected);
}

TEST_F(CloudKitSignalingClientTest, AMailboxFieldThatIsNotAListOfBase64ReadsEmptyAndIsReplacedOnTheNextWrite) {
  // Decoding takes the list as a whole. In the list with bad Base64 the first entry, "AAAA", is
  // valid, yet its bad neighbour makes the result empty.
  const struct {
    const char* name;
    std::optional<CloudValue> value;
  } cases[] = {
      {"absent", std::nullopt},
      {"text, not bytes", CloudValue{std::string("[]")}},
      {"an integer", CloudValue{std::int64_t{7}}},
      {"bytes of garbage", CloudValue{Bytes{0xde, 0xad, 0xbe, 0xef}}},
      {"a JSON object", CloudValue{bytesFromString("{\"a\":1}")}},
      {"a list of numbers", CloudValue{bytesFromString("[1,2,3]")}},
      {"a list with bad Base64", CloudValue{bytesFromString("[\"AAAA\",\"not base64!\"]")}},
      {"unpadded Base64", CloudValue{bytesFromString("[\"AAA\"]")}},
      {"over the size limit", CloudValue{Bytes(800'001, ' ')}},
  };
  for (const auto& c : cases) {
    // decodeMailbox() is static and works on the record alone, so these cases need neither a
    // client nor the store.
    CloudRecord record("TrellinSignalMailbox", CloudRecordID{"x"});
    record.setValue("mailbox", c.value);
    EXPECT_TRUE(CloudKitSignalingClient::decodeMailbox(record).empty()) << c.name;
  }

  // The peer's garbage delivers nothing; this side's garbage is replaced by a list of
  // the new item alone.
  writeRecord(clientRecord, bytesFromString("[\"not base64!\"]"));
  // Garbage now stands in both records, which tests reading and writing at once: the client polls
  // the first and has to replace the second.
  writeRecord(hostRecord, Bytes{0x00, 0x01, 0x02});
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::fetchRecord) >= 3; }, 3s));
  EXPECT_TRUE(r.envelopes().empty());
  // Unlike a record of the wrong type, unreadable content counts as an empty mailbox, so the poll
  // succeeds and the state stays connected.
  EXPECT_EQ(r.count(State::reconnecting), 0u);
  h->send(envelope(host, 1, Kind::hostPresence));
  // The two writes by hand above are counts one and two, so the third is the client's.
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::modifyRecords) >= 3; }, 3s));
  EXPECT_EQ(storedSequences(hostRecord, host), (std::vector<std::uint64_t>{1}));
}

TEST_F(CloudKitSignalingClientTest, ItemsThatDoNotOpenOrAreOwnOrReplayedAreSkippedSilently) {
  const CloudSignalingCodec phoneCodec(phone);
  // Same host and device but another key, so the item fails authentication.
  const auto otherKey = SignalingCredential::make(host.hostID, phone.deviceID, Bytes(32, 0x42));
  // Same device and key but another host. This shows that the shared key alone is not enough for
  // an item to be accepted.
  const auto otherHost = SignalingCredential::make(UUID::random(), phone.deviceID, phone.accessToken);
  const auto good1 = envelope(phone, 5, Kind::connectRequest);
  const auto good2 = envelope(phone, 6, Kind::sessionOffer);
  const auto replayed = envelope(phone, 4, Kind::iceCandidate);  // below the 5 already accepted
  // An envelope from this device's own id, placed in the peer's record.
  const auto own = envelope(host, 1, Kind::hostPresence);
  // One flipped bit is enough for the authenticated cipher to refuse the item.
  Bytes damaged = phoneCodec.seal(envelope(phone, 9));
  damaged[30] ^= 0x10;
  auto otherHostEnvelope = test::makeEnvelope(otherHost, session, 7, Kind::iceCandidate, Clock::system().now());
  // The order is part of the test. The envelope with sequence 4 comes after the 5 it must lose to,
  // and the last good one stands behind all the bad ones, so a reader that gave up at the first
  // failure would miss it.
  writeItems(clientRecord, {
                               CloudSignalingCodec(otherKey).seal(envelope(phone, 1)),
                               phoneCodec.seal(good1),
                               CloudSignalingCodec(otherHost).seal(otherHostEnvelope),
                               damaged,
                               Bytes(10, 0x01),
                               phoneCodec.seal(replayed),
                               CloudSignalingCodec(host).seal(own),
                               phoneCodec.seal(good2),
                           });
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  ASSERT_TRUE(r.waitForEnvelopes(2, 3s));
  const auto polls = store->callCount(Op::fetchRecord);
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::fetchRecord) >= polls + 3; }, 3s));
  EXPECT_EQ(ids(r.envelopes()), (std::vector<UUID>{good1.id, good2.id}));
  // The single diagnostic is the ready text from the start of the run.
  EXPECT_EQ(r.diagnostics().size(), 1u) << "no item problem is reported";
  EXPECT_EQ(r.count(State::reconnecting), 0u);
}

// A mailbox keeps 64 items and drops from the front: of 70 sent, 70 - 64 = 6 go, which leaves 7 to
// 70.
TEST_F(CloudKitSignalingClientTest, SeventySendsLeaveTheNewestSixtyFourInSendingOrder) {
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  for (std::uint64_t s = 1; s <= 70; ++s) h->send(envelope(host, s, Kind::iceCandidate, 60));
  // The wait looks at the last sequence because the number of items reaches 64 before the final
  // write is done.
  ASSERT_TRUE(test::waitUntil([&] {
    auto seq = storedSequences(hostRecord, host);
    return !seq.empty() && seq.back() == 70;
  }, 10s));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s = 7; s <= 70; ++s) expected.push_back(s);
  EXPECT_EQ(storedSequences(hostRecord, host), expected);
  EXPECT_EQ(r.count(State::reconnecting), 0u);

  // The phone reads them once each, in order.
  MailboxRecorder phoneSide;
  // A client that starts late has no replay memory yet, so it takes the full mailbox in its first
  // polls. Sequence 7 is accepted as the first of the stream; a gap at the front is no error.
  auto p = client(phone, phoneSide);
  p->start();
  ASSERT_TRUE(phoneSide.waitForEnvelopes(64, 3s));
  std::this_thread::sleep_for(600ms);
  std::vector<std::uint64_t> delivered;
  for (const auto& e : phoneSide.envelopes()) delivered.push_back(e.sequence);
  EXPECT_EQ(delivered, expected);
}

TEST_F(CloudKitSignalingClientTest, ExpiredItemsLeaveTheRecordAtTheNextWrite) {
  const CloudSignalingCodec hostCodec(host);
  // Created 30 s ago with a lifetime of 29 s, so it expired about a second ago.
  const auto stale = test::makeEnvelope(host, session, 1, Kind::iceCandidate, Clock::system().now().adding(-30), 29);
  // Sealed by hand: the codec refuses to seal what has already expired.
  const Bytes staleItem = crypto::AEAD::seal(host.accessToken, Bytes(12, 7), ProtocolCoding::encode(stale),
                                             hostCodec.associatedData());
  const auto fresh = envelope(host, 2);
  writeItems(hostRecord, {staleItem, hostCodec.seal(fresh)});
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  // Sent without waiting for connected: a run takes sends as soon as start() has returned. The
  // write drops the stale item, keeps 2 and appends 3.
  h->send(envelope(host, 3));
  ASSERT_TRUE(test::waitUntil([&] { return storedSequences(hostRecord, host) == std::vector<std::uint64_t>{2, 3}; }, 3s));
  EXPECT_EQ(test::storedItems(*db, hostRecord).size(), 2u);
}

TEST_F(CloudKitSignalingClientTest, TheMailboxStaysWithinEightHundredThousandBytes) {
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  // Envelopes with the largest payload: about 117 kB of Base64 each, so six fit.
  for (std::uint64_t s = 1; s <= 9; ++s)
    h->send(test::makeEnvelope(host, session, s, Kind::sessionOffer, Clock::system().now(), 60, Bytes(65'536, 0x61)));
  ASSERT_TRUE(test::waitUntil([&] {
    auto seq = storedSequences(hostRecord, host);
    return !seq.empty() && seq.back() == 9;
  }, 10s));
  // The limit applies to the encoded list, so the raw field is measured here and not the opened
  // envelopes.
  const auto record = db->fetchRecord(CloudRecordID{hostRecord});
  const Bytes json = std::get<Bytes>(*record.value("mailbox"));
  EXPECT_LE(json.size(), 800'000u);
  // A payload of 65'536 bytes grows by a third twice, to about 87 kB and then 117 kB. Six items
  // come to about 702 kB, and a seventh would make 819 kB, over the limit. Of nine sent, the
  // oldest three therefore go, well before the limit of 64 items matters.
  EXPECT_EQ(storedSequences(hostRecord, host), (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(std::holds_alternative<Date>(*record.value("updatedAt")));
  EXPECT_EQ(r.count(State::reconnecting), 0u);
}

// ---- writes under faults

class CloudKitSignalingWriteFaultTest : public CloudKitSignalingClientTest {
 protected:
  // Declared ahead of the client that reports to it, and so destroyed after it.
  MailboxRecorder r;
  std::shared_ptr<CloudKitSignalingClient> h = client(host, r);

  // Waiting for connected puts the account check and the first poll behind the test, with one
  // diagnostic, the ready text, already recorded. The counts of diagnostics in the tests start
  // from that one.
  void SetUp() override {
    h->start();
    ASSERT_TRUE(r.waitForState(State::connected));
  }
  // Counts writes since the store was opened, so it fits only the first send of a test. The pause
  // afterwards is longer than the 300 ms before a third attempt, so a further retry would be
  // noticed.
  void sendAndWaitForAttempts(std::size_t attempts) {
    h->send(envelope(host, 1, Kind::hostPresence));
    ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::modifyRecords) >= attempts; }, 5s));
    std::this_thread::sleep_for(500ms);  // nothing more follows
    EXPECT_EQ(store->callCount(Op::modifyRecords), attempts);
  }
  // Gives one gap fewer than there were calls, measured from call to call; the time a call itself
  // takes is therefore part of the gap.
  std::vector<std::chrono::nanoseconds> saveGaps() {
    auto t = store->callTimes(Op::modifyRecords);
    std::vector<std::chrono::nanoseconds> gaps;
    for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
    return gaps;
  }
};

TEST_F(CloudKitSignalingWriteFaultTest, ServiceUnavailableTwiceThenSuccessEndsWellAfter150And300Milliseconds) {
  // A queued fault is used up by one call. Two of them fail the first two attempts, and the third
  // goes through.
  store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::serviceUnavailable));
  store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::serviceUnavailable));
  sendAndWaitForAttempts(3);
  const auto gaps = saveGaps();
  ASSERT_EQ(gaps.size(), 2u);
  // The lower bounds are the shortest pauses before the second and third attempts. Both upper
  // bounds leave 850 ms on top for a longer pause, the call itself and thread scheduling.
  EXPECT_GE(gaps[0], 150ms);
  EXPECT_LT(gaps[0], 1000ms);
  EXPECT_GE(gaps[1], 300ms);
  EXPECT_LT(gaps[1], 1150ms);
  EXPECT_EQ(storedSequences(hostRecord, host), (std::vector<std::uint64_t>{1}));
  // Failures that a retry makes good stay inside the client: no state change and no diagnostic.
  EXPECT_EQ(r.count(State::reconnecting), 0u);
  EXPECT_EQ(r.diagnostics().size(), 1u);
}

TEST_F(CloudKitSignalingWriteFaultTest, ThreeRetryableFailuresReportTheSendAndReconnecting) {
  // Three attempts are all a send gets, so three faults use it up.
  for (int i = 0; i < 3; ++i) store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::serviceUnavailable));
  sendAndWaitForAttempts(3);
  ASSERT_TRUE(r.waitForDiagnostic("CloudKit send: serviceUnavailable."));
  // The poll that follows may already have reported connected again.
  EXPECT_EQ(r.count(State::reconnecting), 1u);
  EXPECT_TRUE(test::storedItems(*db, hostRecord).empty());
  // Polling goes on and reconnects; the next send starts afresh and succeeds.
  ASSERT_TRUE(test::waitUntil([&] { return r.states().back() == State::connected; }, 3s));
  h->send(envelope(host, 2));
  // The mailbox holds 2 alone: the envelope whose attempts ran out was given up and is not sent
  // along with the next one.
  ASSERT_TRUE(test::waitUntil([&] { return storedSequences(hostRecord, host) == std::vector<std::uint64_t>{2}; }, 3s));
}

TEST_F(CloudKitSignalingWriteFaultTest, EachRetryableCodeIsRetriedAndOthersFailAtOnce) {
  // A fault arrives in one of three ways: thrown by the call, returned as the result of the
  // record, or as a reply without any result for it. The last has no code to report, so it gives
  // the general unavailable text. Two attempts mean that the single fault was retried and the
  // second try succeeded.
  const struct {
    CloudErrorCode code;
    Fault::Delivery delivery;
    std::size_t attempts;
    const char* diagnostic;
  } cases[] = {
      {CloudErrorCode::serviceUnavailable, Fault::Delivery::thrown, 2, nullptr},
      {CloudErrorCode::requestRateLimited, Fault::Delivery::recordResult, 2, nullptr},
      {CloudErrorCode::serverRecordChanged, Fault::Delivery::recordResult, 2, nullptr},
      {CloudErrorCode::zoneBusy, Fault::Delivery::thrown, 2, nullptr},
      {CloudErrorCode::permissionFailure, Fault::Delivery::thrown, 1, "CloudKit send: permissionFailure."},
      {CloudErrorCode::networkFailure, Fault::Delivery::recordResult, 1, "CloudKit send: networkFailure."},
      {CloudErrorCode::quotaExceeded, Fault::Delivery::thrown, 1, "CloudKit send: quotaExceeded."},
      {CloudErrorCode::internalError, Fault::Delivery::missingRecordResult, 1,
       "CloudKit send: iCloud is unavailable. Tessary will retry automatically."},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    // Counts are taken afresh per case because the client, recorder and store are shared by the
    // whole table.
    const auto before = store->callCount(Op::modifyRecords);
    const auto diagnosticsBefore = r.diagnostics().size();
    store->injectFault(Op::modifyRecords, Fault(c.code, std::nullopt, c.delivery, hostRecord));
    h->send(envelope(host, ++sequence));
    ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::modifyRecords) >= before + c.attempts; }, 3s));
    // Longer than the pause of at least 150 ms before a second attempt, so a retry of a code that
    // should fail at once would be seen.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(store->callCount(Op::modifyRecords), before + c.attempts) << cloudErrorCodeName(c.code);
    const auto diagnostics = r.diagnostics();
    if (c.diagnostic) {
      ASSERT_EQ(diagnostics.size(), diagnosticsBefore + 1) << cloudErrorCodeName(c.code);
      EXPECT_EQ(diagnostics.back(), c.diagnostic);
    } else {
      EXPECT_EQ(diagnostics.size(), diagnosticsBefore) << cloudErrorCodeName(c.code);
    }
  }
}

TEST_F(CloudKitSignalingWriteFaultTest, AFailedFetchOfTheOwnRecordIsRetriedAndAFailedWriteFetchesAfresh) {
  // This first write leaves the client holding the saved record, which later writes build on.
  h->send(envelope(host, 1));
  ASSERT_TRUE(test::waitUntil([&] { return storedSequences(hostRecord, host).size() == 1; }, 3s));
  // The cached record saves without a fetch.
  const auto fetches = [&] { return store->callCount(Op::fetchRecord); };
  store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::permissionFailure, std::nullopt,
                                              Fault::Delivery::thrown, hostRecord));
  h->send(envelope(host, 2));
  ASSERT_TRUE(r.waitForDiagnostic("CloudKit send: permissionFailure."));
  // The next write fetches the record again; that fetch failing with zoneBusy is retried.
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::zoneBusy, std::nullopt, Fault::Delivery::thrown, hostRecord));
  const auto before = fetches();
  h->send(envelope(host, 3));
  // Envelope 2 was lost with the failed write, while 1 survives because the record was read again
  // before 3 was added.
  ASSERT_TRUE(test::waitUntil([&] { return storedSequences(hostRecord, host) == std::vector<std::uint64_t>{1, 3}; }, 3s));
  // The failed fetch and its repeat make two. Polls of the peer's record add to the same count, so
  // this can only be a lower bound.
  EXPECT_GE(fetches(), before + 2);
}

TEST_F(CloudKitSignalingWriteFaultTest, AnInvalidEnvelopeIsNeverWritten) {
  // Created 31 s ago with a lifetime of 30 s, so it has expired by the time it is sent. Error 3 is
  // expiredEnvelope.
  auto expired = test::makeEnvelope(host, session, 1, Kind::hostPresence, Clock::system().now().adding(-31), 30);
  h->send(expired);
  ASSERT_TRUE(r.waitForDiagnostic("CloudKit send: The operation couldn’t be completed. (TessaryCore.SignalingError error 3.)"));
  EXPECT_GE(r.count(State::reconnecting), 1u);
  // Device and key are the client's own and the host alone differs, which is refused with a
  // different error number.
  auto foreign = test::makeEnvelope(SignalingCredential::make(UUID::random(), host.deviceID, host.accessToken), session,
                                    1, Kind::hostPresence, Clock::system().now());
  h->send(foreign);
  ASSERT_TRUE(r.waitForDiagnostic("CloudKit send: The operation couldn’t be completed. (TessaryCore.SignalingError error 2.)"));
  // Both envelopes are turned away before the store is asked to save, so they cost no attempts.
  EXPECT_EQ(store->callCount(Op::modifyRecords), 0u);
}

TEST_F(CloudKitSignalingWriteFaultTest, AWriteUnderWayWhenStoppedRunsOnButReportsNothing) {
  // Enough faults for all three attempts, so the send ends in a failure that would be reported if
  // the client were still running.
  for (int i = 0; i < 3; ++i) store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::zoneBusy));
  h->send(envelope(host, 1));
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::modifyRecords) >= 1; }, 3s));
  h->stop();
  // The retry pauses are cut short, the attempts still happen.
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::modifyRecords) >= 3; }, 2s));
  // Gives the sender time to finish after its last attempt, when a late report would come.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.states().back(), State::stopped);
  EXPECT_FALSE(r.sawDiagnostic("CloudKit send: zoneBusy."));
}

TEST_F(CloudKitSignalingWriteFaultTest, WaitingSendsAreBoundedAndTheNewestAreKept) {
  // Hold the sender in its first retry pause while more envelopes arrive.
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  MailboxRecorder gated;
  // The injected sleeper tells the two kinds of pause apart by length: this client polls every 2
  // s, while a retry pause is under a second. Retry pauses block on the gate, and poll pauses keep
  // their cancellable wait. The lambda refers to locals of the test, so those must outlive the
  // client.
  auto g = client(host, gated, 2.0, [&](std::chrono::nanoseconds d, const CloudKitSignalingClient::Cancellation& c) {
    if (d < 1s) {  // a retry pause
      std::unique_lock lock(gateMutex);
      // The limit of 10 s lets the sender thread go on even if the test ends early and the gate is
      // never opened.
      gateCv.wait_for(lock, 10s, [&] { return open; });
    } else {
      c.waitFor(d);
    }
  });
  g->start();
  store->injectFault(Op::modifyRecords, Fault(CloudErrorCode::zoneBusy));
  g->send(envelope(host, 1, Kind::iceCandidate, 60));
  // Once the first attempt has been made, envelope 1 is in the sender's hands and no longer among
  // those waiting.
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::modifyRecords) >= 1; }, 3s));
  // These 199 envelopes meet a queue that holds 64, so 2 to 136 are dropped and 137 to 200 remain.
  for (std::uint64_t s = 2; s <= 200; ++s) g->send(envelope(host, s, Kind::iceCandidate, 60));
  EXPECT_TRUE(gated.sawDiagnostic("CloudKit send: too many envelopes waiting; the oldest was dropped."));
  {
    std::lock_guard lock(gateMutex);
    // Set under the mutex so that the sender cannot test the flag, miss the notification and then
    // go to sleep.
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(test::waitUntil([&] {
    auto seq = storedSequences(hostRecord, host);
    return !seq.empty() && seq.back() == 200;
  }, 10s));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s = 137; s <= 200; ++s) expected.push_back(s);
  EXPECT_EQ(storedSequences(hostRecord, host), expected);
  // Envelope 1 took two attempts, and the 64 kept ones took one write each. Envelope 1 was saved
  // too, but the 64 after it pushed it out of the mailbox.
  EXPECT_EQ(store->callCount(Op::modifyRecords), 2u + 64u);
  g->stop();
}

// ---- polling, account status, retry-after

TEST_F(CloudKitSignalingClientTest, APollFailureWithRetryAfterDelaysTheNextPollByAtLeastThatLong) {
  // Tied to the peer's record and queued before the client exists, so it hits the very first poll.
  store->injectFault(Op::fetchRecord,
                     Fault(CloudErrorCode::requestRateLimited, 3.0, Fault::Delivery::thrown, clientRecord));
  MailboxRecorder r;
  auto h = client(host, r, 0.25);
  h->start();
  ASSERT_TRUE(r.waitForDiagnostic("CloudKit sync: requestRateLimited. Retrying in 3 seconds."));
  ASSERT_TRUE(r.waitForState(State::reconnecting));
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::fetchRecord) >= 3; }, 6s));
  // Nothing is sent in this test, so each fetch is a poll and neighbouring times give the interval
  // between polls.
  const auto t = store->callTimes(Op::fetchRecord);
  EXPECT_GE(t[1] - t[0], 3s);
  EXPECT_LT(t[2] - t[1], 1s) << "a good poll is followed by the usual interval";
  EXPECT_EQ(r.states().back(), State::connected);
}

TEST_F(CloudKitSignalingClientTest, PausesFollowThePollIntervalAndAnyRetryAfter) {
  // The injected sleeper stands in for the clock: it records each pause asked for.
  std::mutex m;
  std::vector<std::chrono::nanoseconds> pauses;
  // Records the pause asked for but waits just 2 ms, which lets a requested hour pass at once.
  // Waiting through the cancellation keeps stop() effective.
  auto sleeper = [&](std::chrono::nanoseconds d, const CloudKitSignalingClient::Cancellation& c) {
    {
      std::lock_guard lock(m);
      pauses.push_back(d);
    }
    c.waitFor(2ms);
  };
  store->injectFault(Op::accountStatus, Fault(CloudErrorCode::requestRateLimited, 1.5));
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::requestRateLimited, 2.1));
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::networkFailure));
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::zoneBusy, 0.1));
  store->injectFault(Op::fetchRecord, Fault(CloudErrorCode::zoneBusy, 1e12));
  MailboxRecorder r;
  auto h = client(host, r, 0.75, sleeper);
  h->start();
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(m);
    return pauses.size() >= 6;
  }, 3s));
  h->stop();
  std::lock_guard lock(m);
  // In order: the account check with 1.5 gives 2 s, then polls with 2.1 give 3 s, without a
  // retry-after 750 ms, with 0.1 rounded up 1 s, and with 1e12 capped 3600 s. The sixth poll pause
  // follows a good fetch and is 750 ms again.
  const std::vector<std::chrono::nanoseconds> expected{2s, 3s, 750ms, 1s, 3600s, 750ms};
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(pauses.begin(), pauses.begin() + 6), expected);
  EXPECT_EQ(r.diagnostics().at(0), "CloudKit setup: requestRateLimited. Retrying in 2 seconds.");
  EXPECT_EQ(r.diagnostics().at(1), "CloudKit sync: requestRateLimited. Retrying in 3 seconds.");
  EXPECT_EQ(r.diagnostics().at(2), "CloudKit sync: networkFailure.");
}

TEST_F(CloudKitSignalingClientTest, AnAccountThatIsNotAvailableIsReportedAndPollingGoesOn) {
  const struct {
    CloudAccountStatus status;
    const char* text;
  } cases[] = {
      {CloudAccountStatus::couldNotDetermine,
       "iCloud account status could not be determined. Check cellular access for iCloud Drive."},
      {CloudAccountStatus::restricted, "iCloud access is restricted on this device."},
      {CloudAccountStatus::noAccount, "Sign in to iCloud on this device to use Internet access."},
      {CloudAccountStatus::temporarilyUnavailable, "iCloud is temporarily unavailable. Tessary will retry automatically."},
  };
  // All cases share one store, so each has its own recorder and client and stops the client before
  // the next status is set.
  for (const auto& c : cases) {
    store->setAccountStatus(c.status);
    MailboxRecorder r;
    auto h = client(host, r);
    h->start();
    ASSERT_TRUE(test::waitUntil([&] { return r.count(State::connected) > 0; }, 3s)) << c.text;
    const auto d = r.diagnostics();
    ASSERT_GE(d.size(), 2u);
    // The status text comes first and the setup failure second. Polling then starts regardless and
    // succeeds, because the store still answers fetches, which takes the state from reconnecting
    // to connected.
    EXPECT_EQ(d[0], c.text);
    EXPECT_EQ(d[1], std::string("CloudKit setup") + kUnavailableSuffix);
    EXPECT_EQ(r.states(), (std::vector<State>{State::connecting, State::reconnecting, State::connected}));
    h->stop();
  }
  // A status that cannot be read: its own diagnostic, no status text.
  store->setAccountStatus(CloudAccountStatus::available);
  store->injectFault(Op::accountStatus, Fault(CloudErrorCode::networkUnavailable));
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  ASSERT_TRUE(r.waitForState(State::connected));
  // The error of the status call takes the place of a status text, since no status was obtained.
  EXPECT_EQ(r.diagnostics().front(), "CloudKit setup: networkUnavailable.");
  EXPECT_EQ(r.states(), (std::vector<State>{State::connecting, State::reconnecting, State::connected}));
}

TEST_F(CloudKitSignalingClientTest, WithoutAContainerEverythingFailsAsUnavailable) {
  MailboxRecorder r;
  // The factory returns null for this identifier. make() still gives a client, and the lack of a
  // container shows up as a failure of each later step: setup, sync and send.
  auto h = CloudKitSignalingClient::make("iCloud.other", host, 0.25, factory);
  r.attach(*h);
  h->start();
  ASSERT_TRUE(r.waitForDiagnostic(std::string("CloudKit sync") + kUnavailableSuffix));
  EXPECT_EQ(r.diagnostics().front(), std::string("CloudKit setup") + kUnavailableSuffix);
  h->send(envelope(host, 1));
  ASSERT_TRUE(r.waitForDiagnostic(std::string("CloudKit send") + kUnavailableSuffix));
  // No poll can succeed here, so the state has no way back to connected.
  EXPECT_EQ(r.states().back(), State::reconnecting);
}

TEST_F(CloudKitSignalingClientTest, StopThenStartAsksTheAccountAgainAndKeepsTheReplayMemory) {
  // One recorder spans both runs, so its counts below are sums over the two.
  MailboxRecorder r;
  auto h = client(host, r);
  const auto request = envelope(phone, 1, Kind::connectRequest);
  writeItems(clientRecord, {CloudSignalingCodec(phone).seal(request)});
  h->start();
  ASSERT_TRUE(r.waitForEnvelopes(1, 3s));
  h->stop();
  EXPECT_EQ(r.states().back(), State::stopped);
  h->start();
  ASSERT_TRUE(test::waitUntil([&] { return r.count(State::connected) >= 2; }, 3s));
  EXPECT_EQ(r.count(State::connecting), 2u);
  // The account may have changed between runs, so its status is asked for once per run. What was
  // already accepted belongs to the client and outlasts stop().
  EXPECT_EQ(store->callCount(Op::accountStatus), 2u);
  const auto polls = store->callCount(Op::fetchRecord);
  ASSERT_TRUE(test::waitUntil([&] { return store->callCount(Op::fetchRecord) >= polls + 2; }, 3s));
  // The peer's record still holds the envelope, and without the kept memory the second run would
  // deliver it again.
  EXPECT_EQ(r.envelopes().size(), 1u) << "the same envelope came again after the restart";
  // Sends work again after the restart.
  h->send(envelope(host, 1, Kind::hostPresence));
  ASSERT_TRUE(test::waitUntil([&] { return storedSequences(hostRecord, host).size() == 1; }, 3s));
}

TEST_F(CloudKitSignalingClientTest, NothingIsDeliveredAfterStop) {
  MailboxRecorder r;
  auto h = client(host, r);
  h->start();
  ASSERT_TRUE(r.waitForState(State::connected));
  h->stop();
  // Written after the stop, so a poller that was still running would find a valid envelope that is
  // new to it.
  writeItems(clientRecord, {CloudSignalingCodec(phone).seal(envelope(phone, 1, Kind::connectRequest))});
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(r.envelopes().empty());
  EXPECT_EQ(r.states().back(), State::stopped);
}

TEST_F(CloudKitSignalingClientTest, ReleasingTheClientStopsItAlsoFromItsOwnCallback) {
  MailboxRecorder r;
  {
    auto h = client(host, r);
    h->start();
    ASSERT_TRUE(r.waitForState(State::connected));
  }
  // Checked without a wait: when the last reference goes outside the client's threads, stopped is
  // reported before the release returns.
  EXPECT_EQ(r.states().back(), State::stopped);

  // The owner lets go of the client from inside onEnvelope, on the poller's thread.
  std::mutex m;
  std::shared_ptr<CloudKitSignalingClient> held = CloudKitSignalingClient::make(
      std::string(CloudKitSignalingClient::containerIdentifier), host, 0.25, factory);
  // Atomic because the callback runs on a thread of the client while the test thread reads the
  // flag.
  std::atomic<bool> stoppedReported{false};
  // Shows when the client is really destroyed, which an empty held alone would not prove.
  std::weak_ptr<CloudKitSignalingClient> weak = held;
  held->onStateChange = [&](State s) {
    if (s == State::stopped) stoppedReported = true;
  };
  held->onEnvelope = [&](const SignalingEnvelope&) {
    std::lock_guard lock(m);
    // May give up the last reference while the client is still inside this callback. Its
    // destructor can then run on the poller's own thread, where waiting for that thread to end
    // would never finish.
    held.reset();
  };
  held->start();
  // Written only now, so the callback cannot run before start() has returned.
  writeItems(clientRecord, {CloudSignalingCodec(phone).seal(envelope(phone, 1, Kind::connectRequest))});
  // Released on the poller's thread, which reports stopped from there.
  ASSERT_TRUE(test::waitUntil([&] { return weak.expired() && stoppedReported.load(); }, 3s));
}

TEST_F(CloudKitSignalingClientTest, StressStartStopSendAndReleaseFromManyThreads) {
  for (int round = 0; round < 30; ++round) {
    MailboxRecorder r;
    auto h = client(host, r, 0.25);
    std::uint64_t sequence = 0;
    std::mutex sendOrder;  // sequences are handed out in the order of send()
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // The offset t shifts the pattern from thread to thread, so stops and starts of one
          // thread fall between the sends of another. Where both conditions hold, as for i + t =
          // 15, the stop comes first and the run resumes.
          if ((i + t) % 5 == 0) h->stop();
          if ((i + t) % 3 == 0) h->start();
          // Held across both the numbering and the send. Otherwise a thread could take a lower
          // number and send it after a higher one, and the order check below would fail.
          std::lock_guard lock(sendOrder);
          h->send(envelope(host, ++sequence, Kind::iceCandidate, 60));
        }
      });
    }
    for (auto& t : threads) t.join();
    // The threads may have left the client stopped, in which case the last envelope would be
    // dropped. If it is running, this call changes nothing.
    h->start();
    // The 80 sends of the threads come first, so this is sequence 81. Some of those were dropped
    // while stopped, so its arrival marks the end, not a number of items.
    const auto last = envelope(host, ++sequence, Kind::iceCandidate, 60);
    h->send(last);
    ASSERT_TRUE(test::waitUntil([&] {
      auto seq = storedSequences(hostRecord, host);
      return !seq.empty() && seq.back() == last.sequence;
    }, 5s)) << "round " << round;
    // Whatever was written is in sending order.
    const auto seq = storedSequences(hostRecord, host);
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "round " << round;
    EXPECT_LE(seq.size(), 64u);
    // Even rounds stop before releasing and odd ones leave the stop to the release; both must end
    // in stopped.
    if (round % 2 == 0) h->stop();
    std::weak_ptr<CloudKitSignalingClient> weak = h;
    h.reset();
    // A thread of the client may have held it just then; it lets go within one step (which
    // a store busy with a whole parallel suite can make take seconds).
    ASSERT_TRUE(test::waitUntil([&] {
      auto states = r.states();
      return weak.expired() && !states.empty() && states.back() == State::stopped;
    }, 10s))
        << "round " << round;
    // The next round numbers from 1 again in the same record. Old items left in front would spoil
    // its check for ascending order.
    db->deleteRecord(CloudRecordID{hostRecord});
  }
}

}  // namespace
}  // namespace tessary
