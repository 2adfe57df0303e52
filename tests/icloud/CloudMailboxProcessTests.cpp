// The phone in a second process, sharing the SQLite cloud store with the host in this one.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <sstream>

#include "tests/icloud/MailboxTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Kind = SignalingMessageKind;

std::string phoneCommand(const std::string& store, const UUID& session, int timeoutMs, const std::string& extra = {}) {
  const auto phone = test::phoneCredential();
  std::ostringstream command;
  command << TESSARY_TOOLS_DIR << "/cloud-mailbox-phone " << test::shellQuote(store) << " " << phone.hostID.uuidString()
          << " " << phone.deviceID.uuidString() << " " << hexEncode(phone.accessToken) << " " << session.uuidString()
          << " " << timeoutMs << " " << extra;
  return command.str();
}

std::vector<SignalingEnvelope> receivedByPhone(const std::string& output) {
  std::vector<SignalingEnvelope> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("envelope ", 0) == 0) out.push_back(ProtocolCoding::decode<SignalingEnvelope>(line.substr(9)));
  return out;
}

std::optional<SignalingEnvelope> firstOfKind(CloudDatabase& db, const std::string& recordName,
                                             const SignalingCredential& credential, Kind kind) {
  CloudSignalingCodec codec(credential);
  for (const auto& item : test::storedItems(db, recordName)) {
    try {
      auto e = codec.open(item, Clock::system().now());
      if (e.kind == kind) return e;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

TEST(CloudMailboxProcesses, APhoneInAnotherProcessGetsHostPresenceThroughTheSharedStore) {
  test::TemporaryFolder folder;
  const std::string path = folder.path("iCloud.tessary.shared.sqlite").string();
  auto store = SqliteCloudStore::open(path, "iCloud.tessary.shared");
  auto db = store->publicCloudDatabase();
  const auto host = test::hostCredential();
  const std::string hostRecord = CloudKitSignalingClient::recordName(host.hostID, true);
  const std::string clientRecord = CloudKitSignalingClient::recordName(host.hostID, false);

  // The host as it runs: poll every 0.75 s; a "connectRequest" is answered with
  // "hostPresence", sequence 1 of its own stream for that session.
  auto mailbox = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), host, 0.75,
                                               [store](const std::string&) { return store; });
  std::weak_ptr<CloudKitSignalingClient> weak = mailbox;
  mailbox->onEnvelope = [weak, host](const SignalingEnvelope& e) {
    if (e.kind != Kind::connectRequest) return;
    if (auto m = weak.lock())
      m->send(test::makeEnvelope(host, e.sessionID, 1, Kind::hostPresence, Clock::system().now()));
  };
  mailbox->start();

  const UUID session = UUID::random();
  auto phone = std::async(std::launch::async, [&] { return test::runCommand(phoneCommand(path, session, 8000)); });

  // Watch both records from here: the request appears, then within about a second the
  // answer.
  std::optional<std::chrono::steady_clock::time_point> requested, answered;
  ASSERT_TRUE(test::waitUntil([&] {
    if (!requested && firstOfKind(*db, clientRecord, host, Kind::connectRequest)) requested = std::chrono::steady_clock::now();
    if (requested && firstOfKind(*db, hostRecord, host, Kind::hostPresence)) answered = std::chrono::steady_clock::now();
    return answered.has_value();
  }, 8s));
  EXPECT_LT(*answered - *requested, 1500ms);

  const auto result = phone.get();
  EXPECT_EQ(result.status, 0) << result.output;
  const auto received = receivedByPhone(result.output);
  ASSERT_EQ(received.size(), 1u) << result.output;
  EXPECT_EQ(received[0].kind, Kind::hostPresence);
  EXPECT_EQ(received[0].sessionID, session);

  // The host's record as stored, opened by the independent implementation with the
  // label of docs/protocol.md.
  const auto opened = test::openWithReference(host, test::storedItems(*db, hostRecord));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].value("kind", ""), "hostPresence");
  EXPECT_EQ(opened[0].value("sequence", 0), 1);
  EXPECT_EQ(opened[0].value("sessionID", ""), session.uuidString());
  EXPECT_EQ(opened[0].value("hostID", ""), host.hostID.uuidString());
  EXPECT_EQ(opened[0].value("senderDeviceID", ""), host.hostID.uuidString());
  EXPECT_EQ(opened[0].value("payload", "x"), "");
  // And the phone's request, sealed in the other process, opens there too.
  const auto request = test::openWithReference(host, test::storedItems(*db, clientRecord));
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].value("kind", ""), "connectRequest");
  EXPECT_EQ(request[0].value("senderDeviceID", ""), test::phoneDeviceID().uuidString());
  mailbox->stop();
}

TEST(CloudMailboxProcesses, APhoneThatComesBackInANewProcessIsAnsweredAgain) {
  // One phone process after another (the app restarted), each with a new session: the
  // new process finds the earlier items in its record, keeps them, and every envelope
  // reaches the host once.
  test::TemporaryFolder folder;
  const std::string path = folder.path("iCloud.tessary.shared.sqlite").string();
  auto store = SqliteCloudStore::open(path, "iCloud.tessary.shared");
  const auto host = test::hostCredential();
  auto mailbox = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), host, 0.25,
                                               [store](const std::string&) { return store; });
  std::weak_ptr<CloudKitSignalingClient> weak = mailbox;
  std::mutex m;
  std::vector<SignalingEnvelope> heard;
  mailbox->onEnvelope = [&, weak, host](const SignalingEnvelope& e) {
    {
      std::lock_guard lock(m);
      heard.push_back(e);
    }
    if (e.kind != Kind::connectRequest) return;
    if (auto c = weak.lock()) c->send(test::makeEnvelope(host, e.sessionID, 1, Kind::hostPresence, Clock::system().now()));
  };
  mailbox->start();
  constexpr int kRounds = 3;
  std::vector<UUID> sessions;
  for (int i = 0; i < kRounds; ++i) {
    sessions.push_back(UUID::random());
    const auto result = test::runCommand(phoneCommand(path, sessions.back(), 8000, "send:iceCandidate send:iceCandidate"));
    EXPECT_EQ(result.status, 0) << result.output;
    const auto received = receivedByPhone(result.output);
    // Its own session's answer once; the earlier sessions' answers are still in the
    // host's record and reach the new process too.
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [&](const SignalingEnvelope& e) { return e.sessionID == sessions.back(); }),
              1)
        << result.output;
    EXPECT_EQ(received.size(), static_cast<std::size_t>(i + 1)) << result.output;
  }
  EXPECT_EQ(test::storedItems(*store->publicCloudDatabase(), CloudKitSignalingClient::recordName(host.hostID, false)).size(),
            3u * kRounds);
  // The host heard every phone envelope once: three per session.
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(m);
    return heard.size() >= 3 * kRounds;
  }, 5s));
  std::this_thread::sleep_for(600ms);
  mailbox->stop();
  {
    std::lock_guard lock(m);
    EXPECT_EQ(heard.size(), 3u * kRounds);
    for (const auto& s : sessions)
      EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [&](const SignalingEnvelope& e) { return e.sessionID == s; }),
                3);
  }
  mailbox.reset();
  // Its callback holds this test's locals: wait until no thread of it holds it.
  ASSERT_TRUE(test::waitUntil([&] { return weak.expired(); }, 3s));
}

}  // namespace
}  // namespace tessary
