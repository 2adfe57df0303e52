/*
 * Supplies the mailbox tests with fixed credentials, a way to seal and open items outside the C++
 * codec, and a recorder for client callbacks. Both credentials carry the same host id and token,
 * so host and phone can open each other's items. Calls to the reference pack their arguments into
 * one JSON text, quote it for the shell and read the script's output line by line. The recorder's
 * callbacks append under a mutex while the test thread polls the same state.
 */
#include "tests/icloud/MailboxTestSupport.hpp"

#include <fstream>
#include <sstream>

namespace tessary::test {

UUID hostID() { return *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"); }
UUID phoneDeviceID() { return *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); }
Bytes accessToken() { return *hexDecode("8f49e28eb186816a42cdb33617e1c9a4a49fc8b99aa1b9cd3b96b8e34fdeb133"); }
SignalingCredential hostCredential() { return SignalingCredential::make(hostID(), hostID(), accessToken()); }
SignalingCredential phoneCredential() { return SignalingCredential::make(hostID(), phoneDeviceID(), accessToken()); }

std::string protocolDocument() { return std::string(TESSARY_SOURCE_DIR) + "/docs/protocol.md"; }

// Looks for the section heading, then the words before the item, then the opening fence, so an
// earlier code block in the document is not picked up.
std::string documentedMailboxItem() {
  std::ifstream in(protocolDocument());
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const auto section = doc.find("## Cloud mailbox");
  const auto fence = doc.find("```\n", doc.find("in Base64:", section));
  // A missing heading or missing introductory words make the later searches fail too, as a search
  // starting at npos finds nothing.
  if (section == std::string::npos || fence == std::string::npos) return {};
  // Skips the three backticks and the newline; the item is the single line that follows.
  const auto start = fence + 4;
  return doc.substr(start, doc.find('\n', start) - start);
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {
CommandResult runReference(const std::string& mode, const Json& args) {
  return runCommand(std::string(TESSARY_SOURCE_DIR) + "/tests/icloud/mailbox_items.py " + mode + " " +
                    shellQuote(args.dump()));
}
Json referenceArgs(const SignalingCredential& credential) {
  return Json{{"doc", protocolDocument()},
              {"token", hexEncode(credential.accessToken)},
              {"host_id", credential.hostID.uuidString()}};
}
}  // namespace

std::vector<Json> openWithReference(const SignalingCredential& credential, const std::vector<Bytes>& items) {
  Json args = referenceArgs(credential);
  args["items"] = Json::array();
  for (const auto& item : items) args["items"].push_back(base64Encode(item));
  const auto result = runReference("open", args);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. Parsing goes on after a failure.
  EXPECT_EQ(result.status, 0) << result.output;
  std::vector<Json> out;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::optional<Bytes> sealWithReference(const SignalingCredential& credential, const std::string& plaintext) {
  Json args = referenceArgs(credential);
  args["plaintext"] = plaintext;
  const auto result = runReference("seal", args);
  if (result.status != 0) return std::nullopt;
  // Takes the first line only; without a newline, find gives npos and substr takes the whole
  // output.
  return base64Decode(result.output.substr(0, result.output.find('\n')));
}

// The envelope id is random, so two calls with equal arguments still give different envelopes.
SignalingEnvelope makeEnvelope(const SignalingCredential& sender, const UUID& sessionID, std::uint64_t sequence,
                               SignalingMessageKind kind, Date sentAt, double lifetime, Bytes payload) {
  return SignalingEnvelope::make(UUID::random(), sender.hostID, sender.deviceID, sessionID, sequence, sentAt, kind,
                                 std::move(payload), lifetime);
}

// Replaces the client's three callbacks without a lock, so attach before starting the client;
// otherwise early reports are lost.
void MailboxRecorder::attach(CloudKitSignalingClient& client) {
  auto state = state_;
  client.onStateChange = [state](InternetSignalingState s) {
    std::lock_guard lock(state->mutex);
    state->states.push_back(s);
  };
  client.onDiagnostic = [state](const std::string& text) {
    std::lock_guard lock(state->mutex);
    state->diagnostics.push_back(text);
  };
  client.onEnvelope = [state](const SignalingEnvelope& e) {
    std::lock_guard lock(state->mutex);
    state->envelopes.push_back(e);
  };
}

// Returns a copy made under the lock, so the caller can walk through it while the client keeps
// reporting.
std::vector<InternetSignalingState> MailboxRecorder::states() const {
  std::lock_guard lock(state_->mutex);
  return state_->states;
}
std::vector<std::string> MailboxRecorder::diagnostics() const {
  std::lock_guard lock(state_->mutex);
  return state_->diagnostics;
}
std::vector<SignalingEnvelope> MailboxRecorder::envelopes() const {
  std::lock_guard lock(state_->mutex);
  return state_->envelopes;
}
bool MailboxRecorder::sawDiagnostic(const std::string& text) const {
  std::lock_guard lock(state_->mutex);
  return std::find(state_->diagnostics.begin(), state_->diagnostics.end(), text) != state_->diagnostics.end();
}
// Counts how often the state was reported, which says nothing about the state the client is in
// now.
std::size_t MailboxRecorder::count(InternetSignalingState state) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count(state_->states.begin(), state_->states.end(), state));
}
// Succeeds if the state was reported at any time since attaching, even before this call and even
// if the client has since left it.
bool MailboxRecorder::waitForState(InternetSignalingState state, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return count(state) > 0; }, timeout);
}
bool MailboxRecorder::waitForDiagnostic(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return sawDiagnostic(text); }, timeout);
}
// More envelopes than asked for also satisfy the wait, so a test that needs an exact number must
// check it afterwards.
bool MailboxRecorder::waitForEnvelopes(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return envelopes().size() >= count; }, timeout);
}

std::vector<Bytes> storedItems(CloudDatabase& database, const std::string& recordName) {
  try {
    // Any database error gives an empty list, not just a missing record, so an empty result alone
    // does not prove that the record is absent.
    return CloudKitSignalingClient::decodeMailbox(database.fetchRecord(CloudRecordID{recordName}));
  } catch (const CloudDatabaseError&) {
    return {};
  }
}

}  // namespace tessary::test
