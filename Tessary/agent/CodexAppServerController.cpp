/*
 * Runs one Codex app-server as a child process and speaks line-based JSON with it. start()
 * launches the child and sends request 1; handleResponse() answers each reply with the next step,
 * from initialize to thread/start to turn/start, and later lines move the phase or bring approval
 * requests. One approval is shown at a time and others wait in a bounded queue until respond() or
 * a resolved line frees the place. A generation number ties output to its child, so stopping or
 * replacing a session cuts off its late lines. Setters emit signals only for changed values.
 */
#include "Tessary/agent/CodexAppServerController.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>

#include <cstdlib>
#include <system_error>

#include "TessaryCore/agent/CodexAppServerEventParser.hpp"
#include "TessaryCore/agent/CodexAppServerLine.hpp"
#include "TessaryCore/agent/CommandRiskClassifier.hpp"
#include "TessaryCore/agent/WhitespaceTrimming.hpp"

namespace tessary {
namespace {

constexpr const char* kNotInstalled = "Install ChatGPT or the Codex CLI on this Mac.";
constexpr const char* kIdle = "Start an Tessary-owned Codex session to receive structured approval notifications.";
constexpr const char* kStoppedUnexpectedly = "Codex stopped unexpectedly. Check that Codex is signed in on this Mac.";
constexpr const char* kWorking = "Codex is working in the selected project.";

constexpr const char* kPermissionsApproval = "item/permissions/requestApproval";

// An unset or empty HOME falls back to the user database. The result is empty if neither gives a
// folder, and executableCandidates() then leaves out the home entry.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}


}  // namespace

CodexAppServerController::CodexAppServerController(MainQueue& mainQueue, QObject* parent)
    : CodexAppServerController(mainQueue, Environment{}, parent) {}

// outputBuffer_ takes its bound from environment_, and members are initialised in the order of
// their declaration, so environment_ has to be declared first.
CodexAppServerController::CodexAppServerController(MainQueue& mainQueue, Environment environment, QObject* parent)
    : QObject(parent),
      mainQueue_(mainQueue),
      environment_(std::move(environment)),
      outputBuffer_(environment_.maximumLineBytes) {
  // The default must be in place before the search below, because calling an empty std::function
  // throws.
  if (!environment_.findExecutable) environment_.findExecutable = [] { return codexExecutableURL(); };
  if (environment_.clientVersion.empty()) environment_.clientVersion = buildVersion();
  if (environment_.loadProjectPath) projectPath_ = environment_.loadProjectPath().value_or("");
  if (findExecutable()) {
    // Phase and detail are set directly, without signals: nobody can be connected yet.
    phase_ = CodexAgentPhase::idle;
    detail_ = kIdle;
  } else {
    phase_ = CodexAgentPhase::unavailable;
    detail_ = kNotInstalled;
  }
}

// The callbacks are removed before the child is told to end, so its exit cannot call back into an
// object that is being destroyed.
CodexAppServerController::~CodexAppServerController() {
  if (process_) {
    process_->onExit = nullptr;
    process_->onOutput = nullptr;
    process_->terminate(environment_.terminationGrace);
  }
}

std::string CodexAppServerController::buildVersion() {
#ifdef TESSARY_VERSION
  return TESSARY_VERSION;
#else
  return "0.1.0";
#endif
}

// --- Published state

void CodexAppServerController::setPhase(CodexAgentPhase phase, const std::string& detail) {
  if (phase_ != phase) {
    phase_ = phase;
    emit phaseChanged();
  }
  if (detail_ != detail) {
    detail_ = detail;
    emit detailChanged();
  }
}

void CodexAppServerController::setThreadID(std::optional<std::string> threadID) {
  if (threadID_ == threadID) return;
  threadID_ = std::move(threadID);
  emit threadIDChanged();
}

void CodexAppServerController::setPendingApproval(std::optional<CodexPendingApproval> approval) {
  if (pendingApproval_ == approval) return;
  pendingApproval_ = std::move(approval);
  emit pendingApprovalChanged();
}

// The approval goes first and its signal is emitted while the request id is still set. respond()
// needs both, so a listener calling it at that moment does nothing.
void CodexAppServerController::clearPending() {
  setPendingApproval(std::nullopt);
  pendingRequestID_.reset();
  pendingRequestedPermissions_.reset();
}

// The byte count must match the queue's content, or the bound in handleApprovalRequest() would
// refuse too early or too late.
void CodexAppServerController::clearQueuedApprovals() {
  queuedApprovals_.clear();
  queuedApprovalBytes_ = 0;
}

// Moves the oldest waiting request into the shown place, which callers have emptied before. It
// returns false for an empty queue and then leaves the phase alone, so the caller decides what
// comes next.
bool CodexAppServerController::showNextApproval() {
  if (queuedApprovals_.empty()) return false;
  QueuedApproval next = std::move(queuedApprovals_.front());
  queuedApprovals_.pop_front();
  queuedApprovalBytes_ -= next.bytes;
  // Id and permissions are set before the approval's signal, so a listener that answers at once
  // replies to the right request with the right permissions.
  pendingRequestID_ = next.id;
  pendingRequestedPermissions_ = std::move(next.permissions);
  setPendingApproval(std::move(next.approval));
  setPhase(CodexAgentPhase::waitingForApproval, "Codex paused safely until you allow or deny this action.");
  return true;
}

void CodexAppServerController::setProjectPath(const std::string& path) {
  // Stored even when the path is unchanged; the signal, in contrast, needs a difference.
  if (environment_.storeProjectPath) environment_.storeProjectPath(path);
  if (projectPath_ == path) return;
  projectPath_ = path;
  emit projectPathChanged();
}

void CodexAppServerController::chooseProjectFolder(QWidget* parent) {
  QFileDialog chooser(parent, QString::fromUtf8(projectChooserTitle));
  chooser.setObjectName(QStringLiteral("codexProjectChooser"));
  // Qt's own dialog: the same on every desktop, and one the tests can drive.
  chooser.setOption(QFileDialog::DontUseNativeDialog, true);
  chooser.setOption(QFileDialog::ShowDirsOnly, true);
  chooser.setFileMode(QFileDialog::Directory);
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  chooser.setLabelText(QFileDialog::Accept, QString::fromUtf8(projectChooserConfirm));
  if (!projectPath_.empty()) chooser.setDirectory(QString::fromStdString(projectPath_));
  // exec() runs its own event loop, so other events are handled while the dialog is open.
  // Cancelling leaves the project as it is.
  if (chooser.exec() != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return;
  // cleanPath() gives one spelling per folder: "/work/app/" and "/work//app" both become
  // "/work/app", so the comparison in setProjectPath() sees them as equal.
  setProjectPath(QDir::cleanPath(chosen.front()).toStdString());
}

// The listed phases belong to a session in progress. Completed and failed permit a new start
// although their child may still run, because start() stops it first; unavailable falls to the
// search below, so a later installation is noticed.
bool CodexAppServerController::canStart() const {
  switch (phase_) {
    case CodexAgentPhase::starting:
    case CodexAgentPhase::running:
    case CodexAgentPhase::waitingForApproval:
    case CodexAgentPhase::waitingForInput: return false;
    default: break;
  }
  return findExecutable() && !trimmingWhitespaceAndNewlines(projectPath_).empty();
}

bool CodexAppServerController::hasRunningProcess() const { return process_ && process_->isRunning(); }

// --- Executable search

std::vector<std::string> CodexAppServerController::executableCandidates(const std::string& home,
                                                                        const std::string& path) {
  // The order is the priority, as firstExecutable() takes the first match: fixed places, then the
  // home folder, then PATH. For a PATH of "/a:/b/" the last two entries are "/a/codex" and
  // "/b/codex".
  std::vector<std::string> candidates{"/Applications/ChatGPT.app/Contents/Resources/codex", "/opt/homebrew/bin/codex",
                                      "/usr/local/bin/codex"};
  if (!home.empty()) candidates.push_back(home + (home.back() == '/' ? "" : "/") + ".local/bin/codex");
  std::size_t begin = 0;
  // With <= an empty path gets one pass, in which its empty entry is skipped; begin then becomes 1
  // and the loop ends.
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string directory = path.substr(begin, end - begin);
    // An empty or relative entry would name a folder relative to wherever the host
    // happens to run; only absolute folders are searched.
    if (!directory.empty() && directory.front() == '/')
      candidates.push_back(directory + (directory.back() == '/' ? "" : "/") + "codex");
    begin = end + 1;
  }
  return candidates;
}

std::optional<std::string> CodexAppServerController::firstExecutable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    struct stat info {};
    // stat() follows links, so a link to a program counts. The test for a regular file is needed
    // because a folder named codex can also pass the X_OK check.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> CodexAppServerController::codexExecutableURL() {
  const char* path = std::getenv("PATH");
  return firstExecutable(executableCandidates(homeFolder(), path ? path : ""));
}

std::optional<std::string> CodexAppServerController::findExecutable() const { return environment_.findExecutable(); }

// --- Start and stop

void CodexAppServerController::start(const std::string& prompt) {
  // The checks below come before stop(false), so a refused start does not end a child that is
  // still running. Each refusal reports itself through the phase, as there is no return value.
  const std::string trimmedPrompt = trimmingWhitespaceAndNewlines(prompt);
  const std::string trimmedPath = trimmingWhitespaceAndNewlines(projectPath_);
  if (trimmedPrompt.empty()) {
    setPhase(CodexAgentPhase::failed, "Enter a task for Codex.");
    return;
  }
  struct stat info {};
  if (trimmedPath.empty() || ::stat(trimmedPath.c_str(), &info) != 0) {
    setPhase(CodexAgentPhase::failed, "Choose an existing project folder.");
    return;
  }
  auto executable = findExecutable();
  if (!executable) {
    setPhase(CodexAgentPhase::unavailable, kNotInstalled);
    return;
  }
  // With false the phase is left alone, which avoids a short idle state between two sessions. It
  // also clears requestedPrompt_, so the new task has to be stored after this call.
  stop(false);

  requestedPrompt_ = trimmedPrompt;
  // The folder is fixed for the session: choosing another project meanwhile does not change what
  // the later requests send.
  sessionPath_ = trimmedPath;
  setThreadID(std::nullopt);
  clearQueuedApprovals();
  clearPending();
  outputBuffer_.clear();
  setPhase(CodexAgentPhase::starting, "Opening the local Codex app-server…");

  ChildProcess::Options options;
  options.executable = *executable;
  options.arguments = {"app-server", "--stdio"};
  options.workingDirectory = trimmedPath;
  options.label = "tessary.codex";
  auto child = ChildProcess::make(mainQueue_, std::move(options));
  // Output is marked with the number current at launch. If that is 5, releaseProcess() moves the
  // counter to 6 and a late chunk marked 5 is dropped.
  const std::uint64_t generation = ++generation_;
  QPointer<CodexAppServerController> weakSelf(this);
  child->onOutput = [weakSelf, generation](const Bytes& chunk) {
    if (weakSelf) weakSelf->consumeOutput(generation, chunk);
  };
  // The raw pointer is only compared in processDidTerminate(), to tell this child from a
  // successor, and is not dereferenced.
  const ChildProcess* handle = child.get();
  child->onExit = [weakSelf, handle](ChildProcessExit) {
    if (weakSelf) weakSelf->processDidTerminate(handle);
  };

  std::string failure;
  try {
    // The callbacks are set before the launch so that no early output or exit is missed. If
    // start() throws, process_ is still empty and releaseProcess() below has nothing to do.
    child->start();
    process_ = std::move(child);
    emit processRunningChanged();
    // Ids 1, 2 and 3 name the three steps of the handshake; handleResponse() tells the replies
    // apart by them.
    Json initialize = {
        {"method", "initialize"},
        {"id", 1},
        {"params", {{"clientInfo", {{"name", "tessary"}, {"title", "Tessary"}, {"version", environment_.clientVersion}}}}}};
    // send() gives no reason for a failure, so the system's text for a broken pipe stands in for
    // one.
    if (!send(initialize)) failure = std::system_error(EPIPE, std::generic_category()).code().message();
  } catch (const std::system_error& error) {
    failure = error.code().message();
  }
  if (!failure.empty()) {
    releaseProcess();
    setPhase(CodexAgentPhase::failed, "Codex could not start: " + failure);
  }
}

void CodexAppServerController::stop(bool resetPhase) {
  if (process_) {
    // Without the callbacks a wanted stop is not reported by processDidTerminate() as an
    // unexpected end.
    process_->onExit = nullptr;
    process_->onOutput = nullptr;
    // One that ignores SIGTERM and the end of its input is killed after the grace.
    if (process_->isRunning()) process_->terminate(environment_.terminationGrace);
  }
  releaseProcess();
  setThreadID(std::nullopt);
  clearQueuedApprovals();
  clearPending();
  requestedPrompt_.clear();
  outputBuffer_.clear();
  if (resetPhase) {
    // The search is repeated because the program may have been removed since the session began.
    if (findExecutable())
      setPhase(CodexAgentPhase::idle, "Codex session stopped.");
    else
      setPhase(CodexAgentPhase::unavailable, kNotInstalled);
  }
}

// Input is closed while the child is still held. The counter moves on and the pointer is empty
// before the signal, so listeners already see hasRunningProcess() as false.
void CodexAppServerController::releaseProcess() {
  if (!process_) return;
  process_->closeInput();
  // Letting go stops the output and exit callbacks of this child for good.
  process_.reset();
  ++generation_;
  emit processRunningChanged();
}

void CodexAppServerController::processDidTerminate(const ChildProcess* child) {
  if (!process_ || process_.get() != child) return;
  releaseProcess();
  // After a completed turn, or an interrupted one that left the phase idle, the exit of the child
  // is no error and the result stays on display.
  if (phase_ != CodexAgentPhase::completed && phase_ != CodexAgentPhase::idle)
    setPhase(CodexAgentPhase::failed, kStoppedUnexpectedly);
}

// --- Lines in and out

bool CodexAppServerController::send(const Json& message) {
  if (!process_) return false;
  Bytes bytes;
  try {
    bytes = bytesFromString(dumpJSON(message));
  } catch (const EncodingError&) {
    return false;
  }
  // The newline marks the end of the message; without it the other side would keep waiting for the
  // rest of the line.
  bytes.push_back(0x0A);
  return process_->write(bytes);
}

void CodexAppServerController::consumeOutput(std::uint64_t generation, const Bytes& chunk) {
  // Output of a child that was stopped or replaced never reaches the current session.
  if (generation != generation_ || !process_) return;
  // The count before this chunk is the baseline: if it rises from 2 to 3, the user is told once
  // for that step and not again for earlier drops.
  std::size_t reportedDrops = outputBuffer_.droppedLines();
  // A line over the bound is never handed on; the user learns that something was skipped.
  auto reportDrops = [this, &reportedDrops] {
    if (outputBuffer_.droppedLines() == reportedDrops) return;
    reportedDrops = outputBuffer_.droppedLines();
    // Passing the current phase changes just the detail text.
    setPhase(phase_, oversizedLineDetail);
  };
  outputBuffer_.append(chunk, [this, generation, &reportDrops](const Bytes& line) {
    // The notice comes before the line is handled, so a status set by that line can replace it.
    reportDrops();
    if (!line.empty()) handleLine(line);
    // Handling a line can run listeners that stop or restart the session. The comparison then
    // fails and tells append() that the remaining lines belong to an old one.
    return generation == generation_;
  });
  // Catches a drop after the last complete line of the chunk, unless the session has changed
  // meanwhile.
  if (generation == generation_) reportDrops();
}

void CodexAppServerController::handleLine(const Bytes& bytes) {
  bool overLimits = false;
  auto line = CodexAppServerLine::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                       &overLimits);
  // A line nested too deep or too dense to read is skipped like one too long: the user learns.
  if (!line && overLimits) setPhase(phase_, oversizedLineDetail);
  // A line that is merely unreadable, without exceeding a limit, is skipped without a message.
  if (!line) return;
  using Kind = CodexAppServerLine::Kind;
  switch (line->kind) {
    case Kind::response:
      handleResponse(*line->id, *line);
      break;
    case Kind::turnStarted:
      setPhase(CodexAgentPhase::running, kWorking);
      break;
    case Kind::turnCompleted:
      handleTurnCompleted(*line);
      break;
    case Kind::itemStarted:
      handleItemStarted(*line);
      break;
    case Kind::approvalRequest:
      // The parsed line is moved away, while the raw bytes are passed along for
      // onAttentionRequest.
      handleApprovalRequest(std::move(*line), bytes);
      break;
    case Kind::inputRequest:
      setPhase(CodexAgentPhase::waitingForInput, "Codex needs an answer. Open the Mac to continue.");
      // The host gets the line as it was received. No reply is sent from here; a later line moves
      // the phase on.
      if (onAttentionRequest) onAttentionRequest(bytes);
      break;
    case Kind::resolved:
      handleResolved(*line);
      break;
    case Kind::error:
      // The child is kept, so the session can still be stopped by the user.
      setPhase(CodexAgentPhase::failed, "Codex reported an error. Check that Codex is signed in and try again.");
      break;
    case Kind::other:
      break;
  }
}

void CodexAppServerController::handleResponse(const CodexRPCRequestID& id, const CodexAppServerLine& message) {
  // Checked before the id, so an error reply ends the handshake at whichever step it arrives.
  if (message.hasError) {
    setPhase(CodexAgentPhase::failed,
             "Codex rejected a session request. Check its sign-in and project permissions.");
    return;
  }
  auto number = id.integerValue();
  // The requests sent here have whole-number ids, so a reply with another kind of id matches none
  // of them.
  if (!number) return;
  if (*number == 1) {
    // "initialized" has no id because it is a notification and expects no reply. It must go out
    // before thread/start, which is skipped if it could not be sent.
    bool sent = send({{"method", "initialized"}, {"params", Json::object()}});
    sent = sent && send({{"method", "thread/start"},
                         {"id", 2},
                         {"params",
                          {{"cwd", sessionPath_},
                           {"approvalPolicy", "on-request"},
                           {"sandbox", "workspace-write"},
                           {"serviceName", "tessary"}}}});
    if (sent)
      setPhase(CodexAgentPhase::ready, "Creating a secure Codex thread…");
    else
      setPhase(CodexAgentPhase::failed, "Codex initialization failed.");
  } else if (*number == 2) {
    const auto& thread = message.threadID;
    if (!thread) {
      setPhase(CodexAgentPhase::failed, "Codex did not return a thread identifier.");
      return;
    }
    setThreadID(*thread);
    // The turn names its limits itself: the session folder is the one writable root, network
    // access is off, and Codex asks for approval on request.
    Json turn = {{"method", "turn/start"},
                 {"id", 3},
                 {"params",
                  {{"threadId", *thread},
                   {"input", Json::array({{{"type", "text"}, {"text", requestedPrompt_}}})},
                   {"cwd", sessionPath_},
                   {"approvalPolicy", "on-request"},
                   {"sandboxPolicy",
                    {{"type", "workspaceWrite"},
                     {"writableRoots", Json::array({sessionPath_})},
                     {"networkAccess", false}}}}}};
    if (send(turn)) {
      // The task is dropped as soon as it is sent, as no later step needs it.
      requestedPrompt_.clear();
      setPhase(CodexAgentPhase::running, "Codex is starting the task.");
    } else {
      setPhase(CodexAgentPhase::failed, "The Codex task could not be sent.");
    }
  } else if (*number == 3) {
    setPhase(CodexAgentPhase::running, kWorking);
  }
}

void CodexAppServerController::handleTurnCompleted(const CodexAppServerLine& message) {
  const auto& status = message.turnStatus;
  // Requests of an ended turn can no longer be answered in a useful way, so the waiting ones go
  // together with the shown one.
  clearQueuedApprovals();
  clearPending();
  // Only "failed" and "interrupted" are singled out; another status, or a missing one, counts as
  // completed.
  if (status == "failed")
    setPhase(CodexAgentPhase::failed, "Codex could not complete this task.");
  else if (status == "interrupted")
    setPhase(CodexAgentPhase::idle, "Codex task was stopped.");
  else
    setPhase(CodexAgentPhase::completed, "Codex completed the task.");
}

void CodexAppServerController::handleItemStarted(const CodexAppServerLine& message) {
  const auto& type = message.itemType;
  // An item without a type changes nothing, while an unknown type still sets running with the
  // general text.
  if (!type) return;
  const char* detail = "Codex is working.";
  if (*type == "commandExecution")
    detail = "Codex is running a command.";
  else if (*type == "fileChange")
    detail = "Codex is editing project files.";
  else if (*type == "agentMessage")
    detail = "Codex is preparing its response.";
  else if (*type == "webSearch")
    detail = "Codex is searching the web.";
  setPhase(CodexAgentPhase::running, detail);
}

void CodexAppServerController::handleApprovalRequest(CodexAppServerLine message, const Bytes& line) {
  // Without an id there would be nothing to address a reply to.
  if (!message.id || !message.hasParams) return;
  const CodexRPCRequestID id = *message.id;
  std::string summary = message.summary.value_or("Codex is waiting for approval.");
  // The risk is judged from the command where there is one, and otherwise from the summary the
  // user will read.
  RiskLevel risk = CommandRiskClassifier::classify(message.command ? *message.command : summary);
  std::optional<std::string> permissions = std::move(message.permissions);
  if (pendingRequestID_ && pendingApproval_) {
    // One is already shown: this one waits its turn instead of replacing it, so no
    // request is left unanswered. Past the bounds (in count and in the bytes the queue
    // keeps) it is declined at once.
    const std::size_t bytes = summary.size() + (message.command ? message.command->size() : 0) +
                              (permissions ? permissions->size() : 0) + message.method.size();
    // With a bound of 100 bytes and 90 in the queue, a request of 10 still fits and one of 11 is
    // declined. A full count declines whatever the size.
    if (queuedApprovals_.size() >= environment_.maximumQueuedApprovals ||
        queuedApprovalBytes_ + bytes > environment_.maximumQueuedApprovalBytes) {
      // A permissions request has no "decline" value: an empty permissions object grants nothing.
      // The early return leaves phase and shown request untouched and does not alert the host.
      Json result = message.method == kPermissionsApproval
                        ? Json{{"permissions", Json::object()}, {"scope", "turn"}}
                        : Json{{"decision", "decline"}};
      send({{"id", id.toJSON()}, {"result", result}});
      return;
    }
    // The size was taken above because these moves empty the strings.
    CodexPendingApproval approval{UUID::random(), std::move(message.method), std::move(summary),
                                  std::move(message.command), risk};
    queuedApprovalBytes_ += bytes;
    queuedApprovals_.push_back(QueuedApproval{id, std::move(approval), std::move(permissions), bytes});
  } else {
    pendingRequestID_ = id;
    pendingRequestedPermissions_ = std::move(permissions);
    setPendingApproval(CodexPendingApproval{UUID::random(), std::move(message.method), std::move(summary),
                                            std::move(message.command), risk});
  }
  // Reached by shown and queued requests alike, so the host is alerted to one that still waits
  // behind another.
  setPhase(CodexAgentPhase::waitingForApproval, "Codex paused safely until you allow or deny this action.");
  if (onAttentionRequest) onAttentionRequest(line);
}

void CodexAppServerController::handleResolved(const CodexAppServerLine& message) {
  const auto& resolved = message.resolvedRequestID;
  if (!resolved) {
    // Without an id there is no telling which request ended: the shown one goes, as before.
    clearPending();
    showNextApproval();
    return;
  }
  // If nothing is waiting, showNextApproval() returns false and the phase stays as it is until the
  // next line from Codex.
  if (pendingRequestID_ && *pendingRequestID_ == *resolved) {
    clearPending();
    showNextApproval();
    return;
  }
  // A request settled elsewhere while still waiting is taken out along with its bytes, so the user
  // is not asked about it later. An unknown id matches nothing and changes nothing.
  std::erase_if(queuedApprovals_, [&](const QueuedApproval& queued) {
    if (queued.id != *resolved) return false;
    queuedApprovalBytes_ -= queued.bytes;
    return true;
  });
}

void CodexAppServerController::respond(bool approved) {
  // A second click after the request was answered finds nothing pending and sends no second reply.
  if (!pendingRequestID_ || !pendingApproval_) return;
  Json result;
  if (pendingApproval_->method == kPermissionsApproval) {
    Json permissions = Json::object();
    // Kept in its compact written form, which the checked reader made and reads back.
    if (approved && pendingRequestedPermissions_) permissions = parseJSON(*pendingRequestedPermissions_, '{');
    // Approving returns exactly the permissions that were requested; denying, or a request that
    // listed none, returns an empty object. The scope limits the grant to this turn.
    result = {{"permissions", permissions}, {"scope", "turn"}};
  } else {
    result = {{"decision", approved ? "accept" : "decline"}};
  }
  // The request is cleared only after the reply was written. If sending fails, it stays pending
  // and the card remains visible.
  if (send({{"id", pendingRequestID_->toJSON()}, {"result", result}})) {
    clearPending();
    // With another request waiting, the phase has to stay at waitingForApproval, so running is set
    // only when the queue is empty.
    if (showNextApproval()) return;
    setPhase(CodexAgentPhase::running,
             approved ? "Approved once. Codex is continuing." : "Denied. Codex is continuing safely.");
  } else {
    setPhase(CodexAgentPhase::failed, "The approval response could not be sent.");
  }
}

}  // namespace tessary
