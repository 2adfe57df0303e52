/*
 * Lets view tests turn the Qt event loop by hand and gives them a host model built on fakes. A
 * test constructs the model fixture, acts on its model, settings or manual clock, then pumps
 * events until the expected state shows. Pumping needs an existing QApplication and runs on its
 * thread.
 */
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>

#include "Tessary/app/MacHostModel.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/SettingsStore.hpp"
#include "platform/keychain/FileKeychainStore.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"

namespace tessary::test {

// Runs the Qt loop until `condition` holds or `timeout` passes; at most 2000 rounds.
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  QElapsedTimer elapsed;
  elapsed.start();
  for (int round = 0; round < 2000; ++round) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (condition()) return true;
    if (elapsed.elapsed() > timeout.count()) break;
  }
  // Checks once more after the last round, so the condition can run many times and must be
  // repeatable.
  return condition();
}

inline void pumpEvents() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// An inert design-preview model with an in-memory settings store, a file keychain in a
// temporary folder and Away Mode on fakes driven by a manual clock.
struct PreviewModel {
  PreviewModel() {
    settings = std::make_shared<InMemorySettingsStore>();
    activities = std::make_shared<FakeActivities>();
    loginItem = std::make_shared<FakeLoginItem>();
    MacHostModel::Dependencies deps;
    deps.arguments = {"tessary-host", "--design-preview"};
    deps.settings = settings;
    std::string folder = keychainFolder.path().toStdString();
    // Captures the path by value, so the factory does not depend on this constructor's local
    // string.
    deps.keychain = [folder](const std::string& service) {
      return std::make_shared<FileKeychainStore>(service, folder);
    };
    deps.availability.settings = settings;
    deps.availability.activities = activities;
    deps.availability.loginItem = loginItem;
    deps.availability.clock = &clock;
    auto timer = std::make_unique<ManualTimer>();
    // Keeps a plain pointer before ownership moves into the dependencies; it must not be used once
    // the timer's owner is gone.
    awayTimer = timer.get();
    deps.availability.timer = std::move(timer);
    deps.clock = &clock;
    deps.registrationTimer = std::make_unique<ManualTimer>();
    model = std::make_unique<MacHostModel>(std::move(deps));
  }

  // Declared before the model, so the folder and the clock are destroyed after it. The model is
  // given the clock's address, so this object must stay where it was built.
  QTemporaryDir keychainFolder;
  ManualClock clock{Date{1'700'000'000.0}};
  std::shared_ptr<InMemorySettingsStore> settings;
  std::shared_ptr<FakeActivities> activities;
  std::shared_ptr<FakeLoginItem> loginItem;
  ManualTimer* awayTimer = nullptr;
  std::unique_ptr<MacHostModel> model;
};

}  // namespace tessary::test
