// The phone's side of the cloud mailbox, in a process of its own, for tests.
//
//   cloud-mailbox-phone STORE_FILE HOST_ID DEVICE_ID TOKEN_HEX SESSION_ID TIMEOUT_MS [send:KIND[:B64]|wait:KIND]...
//
// Opens the shared SQLite cloud store, starts a phone-side mailbox client with the
// credential given, sends a "connectRequest" for the session, then one envelope for each
// "send:" (kind and optional Base64 payload; sequences counting on), and prints one line
// per envelope it receives: "envelope <JSON>". Exits 0 once an envelope of the session of
// every "wait:" kind (default: "hostPresence") arrived, after printing "items <Base64>..."
// of the host's record as stored; 2 on timeout, 1 on bad arguments.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <algorithm>

#include "TessaryCore/icloud/CloudKitSignalingClient.hpp"
#include "platform/cloud/SqliteCloudStore.hpp"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: cloud-mailbox-phone STORE HOST_ID DEVICE_ID TOKEN_HEX SESSION_ID TIMEOUT_MS [KIND...]\n";
    return 1;
  }
  const auto hostID = UUID::parse(argv[2]);
  const auto deviceID = UUID::parse(argv[3]);
  const auto token = hexDecode(argv[4]);
  const auto sessionID = UUID::parse(argv[5]);
  const long timeoutMs = std::stol(argv[6]);
  if (!hostID || !deviceID || !token || !sessionID || token->size() != 32) {
    std::cerr << "bad arguments\n";
    return 1;
  }
  const auto credential = SignalingCredential::make(*hostID, *deviceID, *token);
  auto store = SqliteCloudStore::open(argv[1], std::string(CloudKitSignalingClient::containerIdentifier));
  auto client = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), credential,
                                              0.25, [store](const std::string&) { return store; });

  struct Send {
    SignalingMessageKind kind;
    Bytes payload;
  };
  std::vector<Send> sends;
  std::set<SignalingMessageKind> waitFor;
  for (int i = 7; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto colon = arg.find(':');
    const std::string verb = arg.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
    const auto second = rest.find(':');
    const auto kind = enumFromRawValue<SignalingMessageKind>(rest.substr(0, second));
    std::optional<Bytes> payload = Bytes{};
    if (second != std::string::npos) payload = base64Decode(rest.substr(second + 1));
    if (!kind || !payload || (verb != "send" && verb != "wait")) {
      std::cerr << "bad argument " << arg << "\n";
      return 1;
    }
    if (verb == "send")
      sends.push_back(Send{*kind, std::move(*payload)});
    else
      waitFor.insert(*kind);
  }
  if (waitFor.empty()) waitFor.insert(SignalingMessageKind::hostPresence);

  std::mutex m;
  std::condition_variable cv;
  std::set<SignalingMessageKind> arrived;
  client->onEnvelope = [&](const SignalingEnvelope& e) {
    std::lock_guard lock(m);
    std::cout << "envelope " << ProtocolCoding::encodeString(e) << std::endl;
    if (e.sessionID == *sessionID) arrived.insert(e.kind);
    cv.notify_all();
  };
  client->onDiagnostic = [&](const std::string& text) {
    std::lock_guard lock(m);
    std::cerr << "diagnostic " << text << std::endl;
  };
  client->start();

  std::uint64_t sequence = 0;
  auto send = [&](SignalingMessageKind kind, Bytes payload) {
    client->send(SignalingEnvelope::make(UUID::random(), *hostID, *deviceID, *sessionID, ++sequence, Clock::system().now(),
                                         kind, std::move(payload), 30));
  };
  send(SignalingMessageKind::connectRequest, {});
  for (auto& s : sends) send(s.kind, std::move(s.payload));

  std::unique_lock lock(m);
  const bool complete = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::includes(arrived.begin(), arrived.end(), waitFor.begin(), waitFor.end());
  });
  lock.unlock();
  client->stop();
  if (!complete) return 2;
  std::cout << "items";
  const auto record = store->publicCloudDatabase()->fetchRecord(client->incomingRecordID());
  for (const auto& item : CloudKitSignalingClient::decodeMailbox(record)) std::cout << " " << base64Encode(item);
  std::cout << std::endl;
  return 0;
}
