#pragma once

#include <QObject>

class QWidget;

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessary/agent/CodexAgentPhase.hpp"
#include "Tessary/agent/CodexPendingApproval.hpp"
#include "TessaryCore/agent/CodexAppServerLine.hpp"
#include "TessaryCore/agent/CodexRPCRequestID.hpp"
#include "TessaryCore/foundation/MainQueue.hpp"
#include "platform/process/ChildProcess.hpp"
#include "platform/process/LineBuffer.hpp"

namespace tessary {

// The setting that keeps the chosen project folder.
inline constexpr const char* kCodexProjectPathSettingKey = "codex-agent-project-path";

// Runs the Codex agent as an "app-server --stdio" child in the chosen project folder,
// holds one session at a time and speaks its JSON-RPC conversation. Lives on the main
// thread; each published value has a getter and a change signal, emitted only when
// the value changes (the phase before the detail).
class CodexAppServerController : public QObject {
  Q_OBJECT

 public:
  // What the controller asks of its surroundings; each member has a default.
  struct Environment {
    // The executable search; default codexExecutableURL().
    std::function<std::optional<std::string>()> findExecutable;
    // The project folder setting; default keeps it in memory only.
    std::function<std::optional<std::string>()> loadProjectPath;
    std::function<void(const std::string&)> storeProjectPath;
    // Longest output line kept; longer ones are dropped and reported in the detail.
    std::size_t maximumLineBytes = 8 << 20;
    // How long a stopped child may take to end after SIGTERM before it is killed.
    std::chrono::milliseconds terminationGrace{3000};
    // Approval requests waiting behind the shown one; past it a request is declined at once.
    std::size_t maximumQueuedApprovals = 32;
    // The bytes of text those waiting requests may keep together (summaries, commands,
    // requested permissions); a request that would go past it is declined at once.
    std::size_t maximumQueuedApprovalBytes = 4 << 20;
    // The version sent in "initialize"; default the build's version.
    std::string clientVersion;
  };

  // The detail shown when the child wrote a line over the bound, or one nested too deep
  // or too dense for the JSON reader's limits.
  static constexpr const char* oversizedLineDetail = "Codex sent a message too large to read. It was skipped.";

  explicit CodexAppServerController(MainQueue& mainQueue, QObject* parent = nullptr);
  CodexAppServerController(MainQueue& mainQueue, Environment environment, QObject* parent = nullptr);
  ~CodexAppServerController() override;

  CodexAgentPhase phase() const { return phase_; }
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& threadID() const { return threadID_; }
  const std::optional<CodexPendingApproval>& pendingApproval() const { return pendingApproval_; }
  const std::string& projectPath() const { return projectPath_; }
  // Stores the folder in the setting at once.
  void setProjectPath(const std::string& path);

  // Runs the folder chooser modally, starting in the current project folder; a folder
  // the user confirms becomes the project path (standardized, and stored at once).
  // Cancelling changes nothing.
  void chooseProjectFolder(QWidget* parent = nullptr);
  static constexpr const char* projectChooserTitle = "Choose the project Codex may work in";
  static constexpr const char* projectChooserConfirm = "Choose Project";

  // Whether a session can be started now (the search runs again at every call).
  bool canStart() const;
  // Whether a child exists and has not ended; the panel's stop button follows it.
  bool hasRunningProcess() const;

  void start(const std::string& prompt);
  void stop(bool resetPhase);
  // The user's decision on the waiting approval request: true allows it once.
  void respond(bool approved);

  // Called with each approval or input request line (without its line feed), after the
  // state has been updated.
  std::function<void(const Bytes& line)> onAttentionRequest;

  // The places searched, in order: the fixed candidates, ".local/bin/codex" under
  // `home`, then each absolute directory of `path` (relative entries are skipped).
  static std::vector<std::string> executableCandidates(const std::string& home, const std::string& path);
  // The first candidate that is an executable regular file.
  static std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates);
  // The search with this process's home folder and PATH; nothing is cached.
  static std::optional<std::string> codexExecutableURL();

  // Output lines dropped for being longer than the bound, and the most output bytes
  // held at once waiting for a line feed.
  std::size_t droppedOutputLines() const { return outputBuffer_.droppedLines(); }
  std::size_t largestBufferedOutputBytes() const { return outputBuffer_.largestBufferedBytes(); }
  // Approval requests waiting behind the shown one, in arrival order.
  std::size_t queuedApprovalCount() const { return queuedApprovals_.size(); }
  // The version this build sends in "initialize".
  static std::string buildVersion();

 signals:
  void phaseChanged();
  void detailChanged();
  void threadIDChanged();
  void pendingApprovalChanged();
  void projectPathChanged();
  void processRunningChanged();

 private:
  std::optional<std::string> findExecutable() const;
  void setPhase(CodexAgentPhase phase, const std::string& detail);
  void setThreadID(std::optional<std::string> threadID);
  void setPendingApproval(std::optional<CodexPendingApproval> approval);
  void clearPending();
  // Shows the next queued approval, if any; true when one is now pending.
  bool showNextApproval();
  void clearQueuedApprovals();
  void handleResolved(const CodexAppServerLine& message);

  bool send(const Json& message);
  void consumeOutput(std::uint64_t generation, const Bytes& chunk);
  void handleLine(const Bytes& line);
  void handleResponse(const CodexRPCRequestID& id, const CodexAppServerLine& message);
  void handleItemStarted(const CodexAppServerLine& message);
  void handleApprovalRequest(CodexAppServerLine message, const Bytes& line);
  void handleTurnCompleted(const CodexAppServerLine& message);
  void processDidTerminate(const ChildProcess* child);
  void releaseProcess();

  MainQueue& mainQueue_;
  Environment environment_;

  CodexAgentPhase phase_ = CodexAgentPhase::idle;
  std::string detail_;
  std::optional<std::string> threadID_;
  std::optional<CodexPendingApproval> pendingApproval_;
  std::string projectPath_;

  std::shared_ptr<ChildProcess> process_;
  std::uint64_t generation_ = 0;  // of the current child; output of any other is dropped
  std::string sessionPath_;       // the trimmed folder the current child runs in
  LineBuffer outputBuffer_;
  std::string requestedPrompt_;
  std::optional<CodexRPCRequestID> pendingRequestID_;
  std::optional<std::string> pendingRequestedPermissions_;  // compact JSON text

  // Approval requests that arrived while another was pending, oldest first.
  struct QueuedApproval {
    CodexRPCRequestID id;
    CodexPendingApproval approval;
    std::optional<std::string> permissions;  // compact JSON text
    std::size_t bytes;                       // what it keeps, counted against the bound
  };
  std::deque<QueuedApproval> queuedApprovals_;
  std::size_t queuedApprovalBytes_ = 0;
};

}  // namespace tessary
