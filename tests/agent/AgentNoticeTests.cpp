// The host's agent notices end to end: the fake app-server asks for approval through the
// real Codex controller inside the real host model; with the container configured and a
// phone paired over loopback the notice lands in the cloud store, where an independent
// implementation opens it with the labels of docs/protocol.md.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/agent/AgentHostSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Must stay on one line, because it becomes a single "send" line of the fake server's script. The
// thread identifier comes back as the event's agentSessionID, and the command array is joined with
// spaces into its summary and command.
const std::string kApproval =
    R"({"id":41,"method":"item/commandExecution/requestApproval","params":{"threadId":"thr_123","command":["git","push","--force"]}})";

// Wall-clock time that runs three days ahead off the main thread once told to, so an
// event made on the main thread is stale by the time the store checks it.
class SkewedClock final : public Clock {
 public:
  // Three days is well beyond the one-day lifetime of an event, so one stamped on the main thread
  // has expired for any other thread that reads this clock.
  Date now() const override {
    Date now = Clock::system().now();
    return skew && std::this_thread::get_id() != main_ ? now.adding(3 * 86'400) : now;
  }
  // Boot and monotonic time are passed on unshifted, so the skew moves wall-clock time only.
  std::chrono::nanoseconds bootTime() const override { return Clock::system().bootTime(); }
  std::chrono::nanoseconds monotonicTime() const override { return Clock::system().monotonicTime(); }
  // Atomic because the test sets it on the main thread while other threads call now().
  std::atomic<bool> skew{false};

 private:
  // Taken at construction, so the clock must be created on the thread that is to keep the real
  // time.
  std::thread::id main_ = std::this_thread::get_id();
};

class AgentNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override { TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "an X display"); }

  // Starts a session whose agent sends `request` once the turn has started.
  void askThroughTheAgent(test::AgentHost& host, const std::string& request) {
    // One test calls this helper for several hosts in turn, and each must see only its own
    // statuses.
    statuses.clear();
    // Connected before the agent starts, so that a short-lived status such as "Sending…" is
    // recorded even if it is replaced before a poll sees it. The lambda refers to the caller's
    // host, which owns the model; the connection ends when the model is destroyed.
    QObject::connect(host.model.get(), &MacHostModel::agentNotificationStatusChanged,
                     [&] { statuses.push_back(host.model->agentNotificationStatus()); });
    // The script has to be in the project folder before start() launches the agent there. Its last
    // step waits for end of input, which keeps the agent running after the request is sent.
    test::writeScript(host.project, test::handshakeScript(host.project) + "send " + request + "\nwait-eof\n");
    auto* controller = host.model->codexController();
    controller->setProjectPath(host.project.string());
    controller->start("Run the tests");
    // A failed ASSERT leaves only this helper; the calling test carries on and then fails at its
    // own wait.
    ASSERT_EQ(controller->phase(), CodexAgentPhase::starting) << controller->detail();
  }

  std::vector<std::string> statuses;
};

TEST_F(AgentNoticeTest, AnApprovalReachesThePairedPhoneSealed) {
  TESSARY_REQUIRE_SERVICE(test::runCommand("/usr/bin/python3 -c 'import cryptography' 2>/dev/null").status == 0,
                          "python3-cryptography");
  test::AgentHost host;
  host.start(true, true);
  EXPECT_EQ(host.model->agentNotificationStatus(), "Ready to notify");
  // Pairing comes before the request because a notice needs a paired phone. The returned secret is
  // what the Python script later derives the keys from.
  const Bytes secret = host.pairPhone();
  ASSERT_EQ(secret.size(), 32u);

  askThroughTheAgent(host, kApproval);
  ASSERT_TRUE(test::spinUntil([&] { return host.model->agentNotificationStatus() == "Sent to your iPhone"; }, 15s))
      << host.model->agentNotificationStatus() << " " << host.model->codexController()->detail();
  // The whole history is compared, so a repeated or extra status fails as well.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Sending…", "Sent to your iPhone"}));
  EXPECT_FALSE(host.model->lastError());
  // The request stays answerable on this computer whatever happened to the notice.
  ASSERT_TRUE(host.model->codexController()->pendingApproval());
  // The request names no risk, so the level is the host's own judgement of the command.
  EXPECT_EQ(host.model->codexController()->pendingApproval()->risk, RiskLevel::high);

  auto records = host.attentionRecords();
  ASSERT_EQ(records.size(), 1u);
  const CloudRecord& record = records[0];
  // 10 characters for "attention-", 64 for the recipient, 1 dash and 36 for the UUID make 111.
  EXPECT_EQ(record.recordID().recordName.size(), 111u);
  const std::string recipient = std::get<std::string>(*record.value("recipient"));
  const Bytes sealed = std::get<Bytes>(*record.value("ciphertext"));

  // The phone's view, computed apart from our code: labels from the document, Python's crypto.
  const std::string script = std::string(TESSARY_SOURCE_DIR) + "/tests/agent/open_attention_record.py";
  // Error output is merged in so that a failed run explains itself in the assertion message. A
  // successful run must therefore print nothing but the JSON, which is parsed next.
  auto opened = test::runCommand("/usr/bin/python3 " + script + " " + TESSARY_SOURCE_DIR + "/docs/protocol.md " +
                                 hexEncode(secret) + " " + host.model->hostID().uuidString() + " " + recipient + " " +
                                 hexEncode(sealed) + " 2>&1");
  ASSERT_EQ(opened.status, 0) << opened.output;
  auto event = nlohmann::json::parse(opened.output);
  EXPECT_EQ(event["hostID"], host.model->hostID().uuidString());
  EXPECT_EQ(event["hostName"], "Studio");
  EXPECT_EQ(event["agentName"], "Codex");
  EXPECT_EQ(event["agentSessionID"], "thr_123");
  EXPECT_EQ(event["kind"], "approval");
  EXPECT_EQ(event["summary"], "git push --force");
  EXPECT_EQ(event["command"], "git push --force");
  EXPECT_EQ(event["risk"], "high");
  // JSON times are in milliseconds: 86,400 s is 86,400,000.
  EXPECT_EQ(event["expiresAt"].get<double>() - event["createdAt"].get<double>(), 86'400'000.0);
  // The record name holds the event's identifier in lower case, so the id from the JSON is parsed
  // and rewritten before comparing.
  EXPECT_EQ(record.recordID().recordName, "attention-" + recipient + "-" + UUID::parse(event["id"].get<std::string>())->lowercasedString());
  // The creation time also stands in the record outside the ciphertext, and both copies must
  // agree.
  EXPECT_EQ(std::get<Date>(*record.value("createdAt")), Date::fromMilliseconds(event["createdAt"].get<double>()));

  // Another pair's keys do not open it.
  auto foreign = test::runCommand("/usr/bin/python3 " + script + " " + TESSARY_SOURCE_DIR + "/docs/protocol.md " +
                                  std::string(64, 'a') + " " + host.model->hostID().uuidString() + " " + recipient + " " +
                                  hexEncode(sealed) + " 2>/dev/null");
  EXPECT_NE(foreign.status, 0);
}

TEST_F(AgentNoticeTest, EachRefusalEndsInItsStatus) {
  // Declared outside the loop because each host keeps only a plain pointer to it; it has to
  // outlive them all.
  SkewedClock skewed;
  struct Case {
    const char* name;
    bool configured, backend, paired;
    // May be null. It runs after start and pairing, so what it sets up affects the notice and not
    // the connection.
    std::function<void(test::AgentHost&)> arrange;
    std::string request;
    std::string status;
    // Empty means the host must report no error: refusals it recognises itself change the status
    // only, while cloud and sealing errors fill this too.
    std::optional<std::string> lastError;
  };
  const std::string noParams = R"({"id":9,"method":"tool/requestUserInput"})";
  // The number in "Cloud error N" is the code of the injected error, 25 for quotaExceeded and 4
  // for networkFailure. The stale case goes through the same text with an AgentAttentionError,
  // which is why its lastError names another type.
  const Case cases[] = {
      {"container not configured", false, true, true, nullptr, kApproval,
       "CloudKit signing is required for iPhone notifications", std::nullopt},
      {"listed, but no cloud backend", true, false, true, nullptr, kApproval,
       "CloudKit signing is required for iPhone notifications", std::nullopt},
      {"no phone paired", true, true, false, nullptr, kApproval, "Pair and connect an iPhone first", std::nullopt},
      {"no iCloud account", true, true, true,
       [](test::AgentHost& h) { h.cloud->setAccountStatus(CloudAccountStatus::noAccount); }, kApproval,
       "Sign in to iCloud on this Mac", std::nullopt},
      {"save refused with a cloud code", true, true, true,
       [](test::AgentHost& h) {
         h.cloud->injectFault(SqliteCloudStore::Operation::modifyRecords, {CloudErrorCode::quotaExceeded});
       },
       kApproval, "Cloud error 25",
       "Agent notification failed: The operation couldn\u2019t be completed. (TessaryCore.CloudDatabaseError error 25.)"},
      {"account status unknown to the service", true, true, true,
       [](test::AgentHost& h) {
         h.cloud->injectFault(SqliteCloudStore::Operation::accountStatus, {CloudErrorCode::networkFailure});
       },
       kApproval, "Cloud error 4",
       "Agent notification failed: The operation couldn\u2019t be completed. (TessaryCore.CloudDatabaseError error 4.)"},
      {"stale by the time it is sealed: our own error's position", true, true, true,
       [&](test::AgentHost&) { skewed.skew = true; }, kApproval, "Cloud error 1",
       "Agent notification failed: The operation couldn\u2019t be completed. (TessaryCore.AgentAttentionError error 1.)"},
      {"a request the parser refuses", true, true, true, nullptr, noParams, "Ignored an unsupported Codex event",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switched off before the host starts, so that start, pairing and the directory's publishing
    // run on real time; the stale case turns it on again in arrange.
    skewed.skew = false;
    test::AgentHost host;
    // Has to be set before start(), which reads it while building the model's dependencies.
    host.clock = &skewed;
    host.start(c.configured, c.backend);
    if (c.paired) {
      ASSERT_EQ(host.pairPhone().size(), 32u);
    }
    if (c.backend && c.configured) {
      // The directory shares the store: its publishes after start and pairing come first,
      // so a fault set up next meets the notice.
      ASSERT_TRUE(test::spinUntil([&] { return host.model->deviceDirectoryStatus() == "Visible on your iPhone"; }));
      // The condition never holds, so this simply runs the event loop for the full 500 ms and lets
      // late directory writes finish. Otherwise such a write could use up a fault meant for the
      // notice.
      test::spinUntil([] { return false; }, 500ms);
    }
    if (c.arrange) c.arrange(host);
    askThroughTheAgent(host, c.request);
    ASSERT_TRUE(test::spinUntil([&] { return host.model->agentNotificationStatus() == c.status; }, 15s))
        << host.model->agentNotificationStatus() << " " << host.model->codexController()->detail();
    // Keeps the loop running for another 200 ms, so that a later change of status or a late record
    // is caught by the checks below.
    test::spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(host.model->agentNotificationStatus(), c.status);
    EXPECT_EQ(host.model->lastError(), c.lastError);
    EXPECT_TRUE(host.attentionRecords().empty());
    // "Sending…" must appear exactly when the host got as far as trying to publish. That holds for
    // the cloud errors, the stale event included, and for a signed-out account; the other refusals
    // come earlier. rfind with position 0 tests for a prefix.
    const bool published = std::find(statuses.begin(), statuses.end(), "Sending…") != statuses.end();
    EXPECT_EQ(published, c.status.rfind("Cloud error ", 0) == 0 || c.status == "Sign in to iCloud on this Mac");
  }
}

TEST_F(AgentNoticeTest, TheDesignPreviewSendsNoNotices) {
  test::AgentHost host;
  host.start(true, true, {"tessary-host", "--design-preview"});
  // In a preview the controller gets no attention callback at all, even with the container listed
  // and a store present, so the status keeps its idle text.
  EXPECT_FALSE(host.model->codexController()->onAttentionRequest);
  EXPECT_EQ(host.model->agentNotificationStatus(), "Codex attention monitoring is ready");
}

}  // namespace
}  // namespace tessary
