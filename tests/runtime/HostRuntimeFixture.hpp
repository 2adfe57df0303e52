/*
 * Each test gets a fresh host identity, a keychain store and a started runtime, whose callbacks
 * write into a shared recorder. Tests drive the runtime from outside through phone clients on
 * loopback, then poll the recorder until the expected events show up. Payload, key and keychain
 * stay in the fixture, so a test can pair with the current token or start a second runtime over
 * the same stored pairings.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tessary/session/HostRuntime.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestKeychain.hpp"

// The runtime on a free loopback port with the real keychain, and phones made of the
// core library's client side.
namespace tessary {

using test::PhoneClient;
using namespace std::chrono_literals;

inline PairingPayload makePayload(const UUID& hostID, const PairingKeyMaterial& key, Date now) {
  PairingPayload p;
  p.hostID = hostID;
  p.hostName = "Test Host";
  p.serviceName = "Tessary-" + hostID.uuidString().substr(0, 8);
  p.token = SecureRandom::data(32);
  p.hostPublicKey = key.publicKeyData();
  p.issuedAt = now;
  p.expiresAt = now.adding(600);
  return p;
}

// What the runtime reported, recorded from its threads.
struct Recorder {
  // Guards all three fields below. Tests that read inputs or credential directly must hold it, and
  // must not call add, count or snapshot meanwhile, since those lock it again.
  std::mutex mutex;
  std::vector<std::string> events;  // "status:…", "paired:…", "start", "input:<n>", "credential", "ended"
  std::vector<RemoteInputEvent> inputs;
  std::optional<SignalingCredential> credential;

  void add(std::string e) {
    std::lock_guard g(mutex);
    events.push_back(std::move(e));
  }
  std::size_t count(const std::string& e) {
    std::lock_guard g(mutex);
    // Matches whole strings, so "ended" does not count "ended:same" or "ended:other".
    return std::count(events.begin(), events.end(), e);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(mutex);
    return events;
  }
};

class HostRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = test::makeTestKeychain("runtime");
    TESSARY_REQUIRE_SERVICE(keychain != nullptr, "a keychain store");
    startRuntime();
  }

  void TearDown() override { runtime.reset(); }

  void startRuntime(HostRuntime::Options options = {}) {
    // Every start issues a new token, so one saved from an earlier payload no longer matches this
    // field. The clock in options must be non-null.
    payload = makePayload(hostID, hostKey, options.clock->now());
    // Overrides any port the caller set; the system picks one, read back through listeningPort().
    options.port = 0;
    runtime = HostRuntime::make(payload, hostKey, keychain, options);
    // The callbacks hold their own reference, so the recorder stays alive for as long as they do.
    auto r = recorder;
    runtime->onStatus = [r](const std::string& s) { r->add("status:" + s); };
    runtime->onPaired = [r](const std::string& name) { r->add("paired:" + name); };
    runtime->onStartStream = [r] { r->add("start"); };
    runtime->onRefreshStream = [r] { r->add("refresh"); };
    runtime->onStopStream = [r] { r->add("stop"); };
    runtime->onInput = [r](const RemoteInputEvent& e) {
      std::lock_guard g(r->mutex);
      r->inputs.push_back(e);
    };
    // The credential is stored before its event is added, so a test that has seen "credential" can
    // read the value. The inner scope frees the mutex first, because add() locks it and would
    // otherwise deadlock.
    runtime->onInternetCredential = [r](const SignalingCredential& c) {
      {
        std::lock_guard g(r->mutex);
        r->credential = c;
      }
      r->add("credential");
    };
    runtime->onVideoKeyFrameNeeded = [r] { r->add("keyframe"); };
    runtime->onConnectionEnded = [r](HostRuntime::ConnectionEnd end) {
      r->add(end == HostRuntime::ConnectionEnd::closed                ? "ended"
             : end == HostRuntime::ConnectionEnd::replacedBySamePhone ? "ended:same"
                                                                      : "ended:other");
    };
    // Started only after all callbacks are set, so no early event is missed.
    runtime->start();
    ASSERT_TRUE(test::waitUntil([&] { return runtime->listeningPort() != 0; }, 5s));
  }

  std::unique_ptr<PhoneClient> phone(UUID id = UUID::random()) {
    // Reads the port at call time: after a restart, make a new phone.
    auto p = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", runtime->listeningPort()}, id);
    EXPECT_TRUE(p->connect());
    return p;
  }

  // Pairs a new phone with the payload's token and completes the pairing with a ping.
  Bytes pairNewPhone(PhoneClient& p) {
    // Uses up the token; pairing another new phone needs replacePairingPayload first.
    auto answer = p.pair(hostID, hostKey.publicKeyData(), payload.token);
    EXPECT_TRUE(answer && answer->asAccepted());
    p.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    // Video may run in between; the credential comes before the pong.
    auto credentialMessage = p.receiveKind(WireMessageKind::pairingCredential);
    EXPECT_TRUE(credentialMessage && credentialMessage->kind == WireMessageKind::pairingCredential);
    auto pong = p.receiveKind(WireMessageKind::pong);
    EXPECT_TRUE(pong && pong->kind == WireMessageKind::pong);
    return credentialMessage->decodePayload<PairingCredential>().reconnectSecret;
  }

  UUID hostID = UUID::random();
  PairingKeyMaterial hostKey;
  PairingPayload payload;
  std::shared_ptr<KeychainStore> keychain;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<HostRuntime> runtime;
};

}  // namespace tessary
