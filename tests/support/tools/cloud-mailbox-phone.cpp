// The phone's side of the cloud mailbox, in a process of its own, for tests.
//
//   cloud-mailbox-phone STORE_FILE HOST_ID DEVICE_ID TOKEN_HEX SESSION_ID TIMEOUT_MS [SEND_KIND...]
//
// Opens the shared SQLite cloud store, starts a phone-side mailbox client with the
// credential given, sends a "connectRequest" for the session (then one envelope of each
// further kind, sequences counting on) and prints one line per envelope it receives:
// "envelope <JSON>". Exits 0 once a "hostPresence" of the session arrived (after
// printing "items <Base64>..." of the host's record as stored), 2 on timeout, 1 on bad
// arguments.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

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

  std::mutex m;
  std::condition_variable cv;
  bool presence = false;
  client->onEnvelope = [&](const SignalingEnvelope& e) {
    std::lock_guard lock(m);
    std::cout << "envelope " << ProtocolCoding::encodeString(e) << std::endl;
    if (e.kind == SignalingMessageKind::hostPresence && e.sessionID == *sessionID) presence = true;
    cv.notify_all();
  };
  client->onDiagnostic = [&](const std::string& text) {
    std::lock_guard lock(m);
    std::cerr << "diagnostic " << text << std::endl;
  };
  client->start();

  std::uint64_t sequence = 0;
  auto send = [&](SignalingMessageKind kind) {
    client->send(SignalingEnvelope::make(UUID::random(), *hostID, *deviceID, *sessionID, ++sequence, Clock::system().now(),
                                         kind, {}, 30));
  };
  send(SignalingMessageKind::connectRequest);
  for (int i = 7; i < argc; ++i) {
    const auto kind = enumFromRawValue<SignalingMessageKind>(argv[i]);
    if (!kind) {
      std::cerr << "bad kind " << argv[i] << "\n";
      return 1;
    }
    send(*kind);
  }

  std::unique_lock lock(m);
  const bool arrived = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return presence; });
  lock.unlock();
  client->stop();
  if (!arrived) return 2;
  std::cout << "items";
  const auto record = store->publicCloudDatabase()->fetchRecord(client->incomingRecordID());
  for (const auto& item : CloudKitSignalingClient::decodeMailbox(record)) std::cout << " " << base64Encode(item);
  std::cout << std::endl;
  return 0;
}
