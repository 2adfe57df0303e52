#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/icloud/CloudKitSignalingClient.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "tests/icloud/CloudTestSupport.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

UUID hostID();
UUID phoneDeviceID();
Bytes accessToken();
// The host's own credential (its host id as device id) and the phone's, same token.
SignalingCredential hostCredential();
SignalingCredential phoneCredential();

std::string protocolDocument();
// The Base64 item of the document's "Cloud mailbox" test vector.
std::string documentedMailboxItem();
std::string shellQuote(const std::string& text);

// tests/icloud/mailbox_items.py, the python3-cryptography reference: each item opened
// (an envelope object, or {"error":...}), or one JSON text sealed.
std::vector<Json> openWithReference(const SignalingCredential& credential, const std::vector<Bytes>& items);
std::optional<Bytes> sealWithReference(const SignalingCredential& credential, const std::string& plaintext);

SignalingEnvelope makeEnvelope(const SignalingCredential& sender, const UUID& sessionID, std::uint64_t sequence,
                               SignalingMessageKind kind, Date sentAt, double lifetime = 30, Bytes payload = {});

// Collects what a client reports, for waiting on from the test thread. The callbacks
// share the recorder's state, so a client released on its own thread after the test's
// end reports into live memory.
class MailboxRecorder {
 public:
  void attach(CloudKitSignalingClient& client);

  std::vector<InternetSignalingState> states() const;
  std::vector<std::string> diagnostics() const;
  std::vector<SignalingEnvelope> envelopes() const;
  bool sawDiagnostic(const std::string& text) const;
  bool waitForState(InternetSignalingState state, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForDiagnostic(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForEnvelopes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::size_t count(InternetSignalingState state) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<InternetSignalingState> states;
    std::vector<std::string> diagnostics;
    std::vector<SignalingEnvelope> envelopes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The items of a mailbox record as stored, oldest first; empty without the record.
std::vector<Bytes> storedItems(CloudDatabase& database, const std::string& recordName);

}  // namespace tessary::test
