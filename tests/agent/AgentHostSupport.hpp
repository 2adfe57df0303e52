#pragma once

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Tessary/app/MacHostModel.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "platform/cloud/SqliteCloudStore.hpp"
#include "platform/keychain/FileKeychainStore.hpp"
#include "tests/agent/FakeAppServerScript.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

// Runs the Qt loop until `done` holds or `timeout` passes (bounded in time and rounds).
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int round = 0; round < 100'000 && std::chrono::steady_clock::now() < deadline; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// A real host model, not a design preview, with fakes only where this machine has no
// service: a file keychain, Away Mode fakes, loopback on a free port. The Codex
// executable it finds is the fake app-server, put first on PATH as "codex". With a
// cloud backend the container is a SQLite store of the test's own, whose account status
// and faults the test sets.
class AgentHost {
 public:
  static constexpr const char* container = "iCloud.tessary.shared";

  AgentHost() {
    root_ = std::filesystem::temp_directory_path() /
            ("tessary-agent-host-" + std::to_string(::getpid()) + "-" + UUID::random().lowercasedString().substr(0, 8));
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "keychain");
    std::filesystem::create_directories(root_ / "cloud");
    project = root_ / "project";
    std::filesystem::create_directories(project);
    std::filesystem::create_symlink(std::string(TESSARY_TOOLS_DIR) + "/fake-app-server", root_ / "bin" / "codex");
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    settings = std::make_shared<InMemorySettingsStore>();
  }
  ~AgentHost() {
    model.reset();
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // `configured`: the container is listed in the settings; `backend`: a cloud store exists.
  void start(bool configured, bool backend, std::vector<std::string> arguments = {"tessary-host"}) {
    qtApplication();
    if (configured) settings->setStringList(settings_keys::icloudContainerIdentifiers, {container});
    MacHostModel::Dependencies deps;
    const bool preview = std::find(arguments.begin(), arguments.end(), "--design-preview") != arguments.end();
    deps.arguments = std::move(arguments);
    deps.settings = settings;
    const std::string keychainFolder = (root_ / "keychain").string();
    deps.keychain = [keychainFolder](const std::string& service) {
      return std::make_shared<FileKeychainStore>(service, keychainFolder);
    };
    deps.port = 0;
    deps.computerName = "Studio";
    deps.availability.settings = settings;
    deps.availability.activities = std::make_shared<FakeActivities>();
    deps.availability.loginItem = std::make_shared<FakeLoginItem>();
    deps.availability.timer = std::make_unique<ManualTimer>();
    deps.registrationTimer = std::make_unique<ManualTimer>();
    if (clock) deps.clock = clock;
    if (backend) {
      cloud = SqliteCloudStore::open((root_ / "cloud" / (std::string(container) + ".sqlite")).string(), container);
      auto store = cloud;
      deps.cloudContainers = [store](const std::string& id) -> std::shared_ptr<CloudContainer> {
        return id == container ? store : nullptr;
      };
    }
    model = std::make_unique<MacHostModel>(std::move(deps));
    if (!preview) spinUntil([&] { return model->localNetworkPort() != 0 && model->pairingPayload(); });
  }

  // Pairs a phone of our own over loopback and returns its reconnect secret (the
  // attention keys' material); the phone stays connected.
  Bytes pairPhone() {
    phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", model->localNetworkPort()}, UUID::random(),
                                          "Test iPhone");
    if (!phone->connect()) {
      ADD_FAILURE() << "the phone could not connect";
      return {};
    }
    const auto payload = *model->pairingPayload();
    auto answer = phone->pair(model->hostID(), payload.hostPublicKey, payload.token);
    if (!answer || !answer->asAccepted()) {
      ADD_FAILURE() << (answer ? "pairing refused" : "no pairing answer");
      return {};
    }
    phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    auto credential = phone->receiveKind(WireMessageKind::pairingCredential);
    if (!credential) {
      ADD_FAILURE() << "no pairing credential";
      return {};
    }
    spinUntil([&] { return model->pairedClientName().has_value(); });
    return credential->decodePayload<PairingCredential>().reconnectSecret;
  }

  // Records of attention events in the store.
  std::vector<CloudRecord> attentionRecords() {
    std::vector<CloudRecord> records;
    if (!cloud) return records;
    auto result = cloud->publicCloudDatabase()->query({"TrellinAgentAttentionV2", std::nullopt}, 100);
    for (auto& [id, outcome] : result.matchResults)
      if (auto* record = std::get_if<CloudRecord>(&outcome)) records.push_back(*record);
    return records;
  }

  std::filesystem::path project;
  std::shared_ptr<InMemorySettingsStore> settings;
  std::shared_ptr<SqliteCloudStore> cloud;
  std::unique_ptr<MacHostModel> model;
  std::unique_ptr<PhoneClient> phone;
  const Clock* clock = nullptr;  // none: the system clock

 private:
  std::filesystem::path root_;
  std::string savedPath_;
};

}  // namespace tessary::test
