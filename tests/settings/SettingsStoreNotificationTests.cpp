/*
 * Checks how observers of a settings store are notified, using the in-memory store. observe()
 * returns an object that keeps the callback registered until it is reset or destroyed, so each
 * test holds these objects for as long as it wants calls. Callbacks may use the store themselves,
 * and changes may come from several threads.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/SettingsStore.hpp"

namespace tessary {
namespace {

TEST(SettingsStore, ObserversHearRealChangesOfTheirKeyOnly) {
  InMemorySettingsStore store;
  std::vector<std::string> heard;
  // The callback reads the store, so the new value must already be in place when it is called.
  auto a = store.observe("a", [&] { heard.push_back("a=" + store.stringValue("a").value_or("<none>")); });
  auto b = store.observe("b", [&] { heard.push_back("b"); });

  store.setString("a", "1");
  store.setString("a", "1");  // unchanged: no call
  store.setString("a", "2");
  store.setBool("c", true);  // nobody listens
  store.remove("a");
  store.remove("a");  // already absent: no call
  store.setDouble("b", 1);
  store.setString("b", "1");  // another type is a change
  // Eight changes are attempted and five are heard; the two repeats and the change to "c" make no
  // call.
  EXPECT_EQ(heard, (std::vector<std::string>{"a=1", "a=2", "a=<none>", "b", "b"}));
}

TEST(SettingsStore, EndedObservationIsNotCalled) {
  InMemorySettingsStore store;
  int first = 0, second = 0;
  auto one = store.observe("k", [&] { ++first; });
  {
    auto two = store.observe("k", [&] { ++second; });
    store.setBool("k", true);
  }
  store.setBool("k", false);
  one.reset();
  store.setBool("k", true);
  // The first observer hears true and false but not the last change, which comes after its reset.
  // The second hears only the change made inside its scope.
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
}

TEST(SettingsStore, ObserverMayEndAnotherOrChangeTheStoreWhileNotified) {
  InMemorySettingsStore store;
  int later = 0;
  // Declared before the first observer so that its callback can capture it; it is filled in
  // afterwards.
  SettingsObservation second;
  auto first = store.observe("k", [&] {
    second.reset();
    store.setString("echo", store.boolValue("k").value_or(false) ? "on" : "off");  // no deadlock
  });
  second = store.observe("k", [&] { ++later; });
  store.setBool("k", true);
  // The second observer is ended during the very round that would have called it, and must be
  // skipped.
  EXPECT_EQ(later, 0);
  EXPECT_EQ(store.stringValue("echo"), "on");
}

TEST(SettingsStore, ObservationMayOutliveTheStore) {
  SettingsObservation kept;
  {
    InMemorySettingsStore store;
    kept = store.observe("k", [] {});
  }
  kept.reset();  // must not touch the destroyed store
  SUCCEED();
}

TEST(SettingsStore, ChangesFromSeveralThreadsAreAllKeptAndHeard) {
  InMemorySettingsStore store;
  // Atomic because callbacks for different keys may run on several threads at once.
  std::atomic<int> calls{0};
  std::vector<SettingsObservation> observations;
  for (int t = 0; t < 4; ++t) observations.push_back(store.observe("k" + std::to_string(t), [&] { ++calls; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 1; i <= 100; ++i) store.setDouble("k" + std::to_string(t), i);
    });
  for (auto& thread : threads) thread.join();
  // Each thread writes 1 to 100 to its own key, so every write is a real change: 4 × 100 calls.
  EXPECT_EQ(calls.load(), 400);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store.doubleValue("k" + std::to_string(t)), 100.0);
}

}  // namespace
}  // namespace tessary
