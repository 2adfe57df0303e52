// The host model's agent notices: the Codex controller's approval and input requests,
// sealed for the paired phone and saved as attention records in the cloud container.
#include <system_error>

#include "Tessary/app/MacHostModel.hpp"
#include "TessaryCore/agent/AgentAttentionError.hpp"
#include "TessaryCore/agent/CodexAppServerEventParser.hpp"
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"

namespace tessary {

namespace {

constexpr const char* kIgnored = "Ignored an unsupported Codex event";
constexpr const char* kSigningRequired = "CloudKit signing is required for iPhone notifications";
constexpr const char* kPairFirst = "Pair and connect an iPhone first";
constexpr const char* kSending = "Sending…";
constexpr const char* kSent = "Sent to your iPhone";
constexpr const char* kSignIn = "Sign in to iCloud on this Mac";
constexpr const char* kCloudErrorPrefix = "Cloud error ";
constexpr const char* kFailedPrefix = "Agent notification failed: ";

// How a publish ended, carried back to the main thread.
struct NoticeOutcome {
  enum class Kind { sent, accountUnavailable, failed };
  Kind kind = Kind::sent;
  long long code = 0;
  std::string description;
};

// The numeric code the user sees: an error of ours gives its case's position, a cloud
// error its service code, a system error its errno; anything else 0.
NoticeOutcome failure(const std::exception& error) {
  NoticeOutcome outcome{NoticeOutcome::Kind::failed, 0, error.what()};
  if (const auto* ours = dynamic_cast<const ErrorBase*>(&error))
    outcome.code = ours->code();
  else if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    outcome.code = system->code().value();
  return outcome;
}

}  // namespace

void MacHostModel::installAgentNotifications() {
  agentNoticeQueue_ = std::make_shared<SerialQueue>("tessary.agent-notices");
  QPointer<MacHostModel> weak(this);
  codexController_->onAttentionRequest = [weak](const Bytes& line) {
    if (weak) weak->handleCodexAttention(line);
  };
}

void MacHostModel::setAgentNotificationStatus(std::string status) {
  publish(agentNotificationStatus_, std::move(status), &MacHostModel::agentNotificationStatusChanged);
}

void MacHostModel::handleCodexAttention(const Bytes& line) {
  std::optional<AgentAttentionEvent> event;
  try {
    event = CodexAppServerEventParser().parse(line, hostID_, macDisplayName_, deps_.clock->now());
  } catch (const std::exception&) {
    setAgentNotificationStatus(kIgnored);
    return;
  }
  sendAgentNotification(*event);
}

void MacHostModel::sendAgentNotification(const AgentAttentionEvent& event) {
  // Without a cloud backend nothing could carry the notice, whatever the settings say.
  if (!CloudKitRuntimeAvailability::isConfigured() || !deps_.cloudContainers) {
    setAgentNotificationStatus(kSigningRequired);
    return;
  }
  std::optional<SignalingCredential> credential;
  if (runtime_) credential = runtime_->primarySignalingCredential();
  if (!credential) {
    setAgentNotificationStatus(kPairFirst);
    return;
  }
  auto store = std::make_shared<CloudAgentAttentionStore>(std::string(CloudKitRuntimeAvailability::containerIdentifier),
                                                          *credential, deps_.cloudContainers, *deps_.clock);
  setAgentNotificationStatus(kSending);
  publishAgentEvent(event, std::move(store));
}

void MacHostModel::publishAgentEvent(AgentAttentionEvent event, std::shared_ptr<CloudAgentAttentionStore> store) {
  QPointer<MacHostModel> weak(this);
  // The store blocks until the database answers: it runs on the notice queue, and the
  // outcome comes back to the main thread.
  agentNoticeQueue_->async([weak, store = std::move(store), event = std::move(event)] {
    NoticeOutcome outcome;
    try {
      store->publish(event);
    } catch (const Error<AgentAttentionError>& e) {
      outcome = e.value() == AgentAttentionError::iCloudUnavailable
                    ? NoticeOutcome{NoticeOutcome::Kind::accountUnavailable, 0, {}}
                    : failure(e);
    } catch (const std::exception& e) {
      outcome = failure(e);
    }
    postTo(weak, [outcome](MacHostModel& m) {
      switch (outcome.kind) {
        case NoticeOutcome::Kind::sent: m.setAgentNotificationStatus(kSent); break;
        case NoticeOutcome::Kind::accountUnavailable: m.setAgentNotificationStatus(kSignIn); break;
        case NoticeOutcome::Kind::failed:
          m.setAgentNotificationStatus(kCloudErrorPrefix + std::to_string(outcome.code));
          m.setLastError(kFailedPrefix + outcome.description);
          break;
      }
    });
  });
}

}  // namespace tessary
