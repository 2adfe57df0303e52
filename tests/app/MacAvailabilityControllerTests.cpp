/*
 * Drives the Away Mode controller through fakes for settings, sleep-preventing activities, the
 * login item, the clock and the timer, so that hours of waiting take no real time. A test seeds
 * the shared fakes, calls make() to build a controller on them, then acts on it and reads the
 * results back from the same fakes. Because the stored state is read at construction, seeding has
 * to come before make(). Time moves only when a test moves the clock, and an expiry runs only when
 * a test fires the timer or calls its callback.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Tessary/app/MacAvailabilityController.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"

namespace tessary {
namespace {

namespace keys = settings_keys;
using Controller = MacAvailabilityController;
using test::FakeActivities;
using test::FakeLoginItem;
using test::ManualTimer;

constexpr double kStart = 1'717'400'000;  // a Monday, 07:33:20 UTC

class AvailabilityFixture : public ::testing::Test {
 protected:
  // Pins local time to UTC so results don't depend on the machine's zone. The tzset call makes the
  // C library pick up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // Builds a controller on whatever the fixture members hold at that moment. A test can therefore
  // seed or replace a fake first, and a second call on the same settings acts like a restart of
  // the program.
  std::unique_ptr<Controller> make() {
    Controller::Dependencies deps;
    deps.settings = settings;
    deps.activities = activities;
    deps.loginItem = loginItem;
    deps.clock = &clock;
    auto t = std::make_unique<ManualTimer>();
    // Ownership moves to the controller with the dependencies, so this raw pointer is good only
    // while that controller lives. Each further make() repoints it to the newest timer.
    timer = t.get();
    deps.timer = std::move(t);
    return std::make_unique<Controller>(std::move(deps));
  }

  std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
  std::shared_ptr<FakeActivities> activities = std::make_shared<FakeActivities>();
  std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
  ManualClock clock{Date{kStart}};
  ManualTimer* timer = nullptr;
};

// Covers each way the stored flag, duration and end can combine at start. An end equal to the
// current time already counts as past. A missing end is computed from now: eight hours gives
// kStart + 28,800. An unknown duration text falls back to twelve hours, so "forever" ends at
// kStart + 43,200.
TEST_F(AvailabilityFixture, RestoresFromStoredSettings) {
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::optional<std::string> duration;
    std::optional<double> endsAt;
    bool expectOn;
    std::optional<double> expectEnd;
    AwayModeDuration expectDuration;
    // True where restoring has to correct the store: the flag was on, but its end had passed while
    // no controller was running.
    bool expectFlagWrittenFalse;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, AwayModeDuration::twelveHours,
       false},
      {"off with a stale end", false, "eightHours", kStart + 100, false, std::nullopt, AwayModeDuration::eightHours,
       false},
      {"on, end in the future", true, "eightHours", kStart + 600, true, kStart + 600, AwayModeDuration::eightHours,
       false},
      {"on, end already past", true, "eightHours", kStart - 1, false, std::nullopt, AwayModeDuration::eightHours, true},
      {"on, end exactly now", true, "eightHours", kStart, false, std::nullopt, AwayModeDuration::eightHours, true},
      {"on, no end, eight hours", true, "eightHours", std::nullopt, true, kStart + 28'800,
       AwayModeDuration::eightHours, false},
      {"on, no end, until turned off", true, "untilTurnedOff", std::nullopt, true, std::nullopt,
       AwayModeDuration::untilTurnedOff, false},
      {"unknown duration text", true, "forever", std::nullopt, true, kStart + 43'200, AwayModeDuration::twelveHours,
       false},
  };
  for (const auto& c : cases) {
    // A fresh store and activity counter for each case, because keys or live activities left by
    // the previous one would change what the next controller restores.
    settings = std::make_shared<InMemorySettingsStore>();
    activities = std::make_shared<FakeActivities>();
    if (c.enabled) settings->setBool(keys::stayAvailableEnabled, *c.enabled);
    if (c.duration) settings->setString(keys::awayModeDuration, *c.duration);
    if (c.endsAt) settings->setDouble(keys::awayModeEndsAt, *c.endsAt);
    auto controller = make();
    EXPECT_EQ(controller->stayAvailableEnabled(), c.expectOn) << c.name;
    EXPECT_EQ(controller->selectedDuration(), c.expectDuration) << c.name;
    EXPECT_EQ(controller->awayModeEndsAt().has_value(), c.expectEnd.has_value()) << c.name;
    if (c.expectEnd && controller->awayModeEndsAt()) {
      EXPECT_EQ(controller->awayModeEndsAt()->secondsSince1970, *c.expectEnd) << c.name;
    }
    EXPECT_EQ(activities->live, c.expectOn ? 1 : 0) << c.name;
    // A timer is armed only when there is an end to wait for, so being on until turned off leaves
    // none pending.
    EXPECT_EQ(timer->pending.has_value(), c.expectOn && c.expectEnd.has_value()) << c.name;
    if (c.expectOn) {
      // For a case that stored no end, this shows that the computed one was written back. Without
      // that, each restart would begin the period anew.
      EXPECT_EQ(settings->doubleValue(keys::awayModeEndsAt), c.expectEnd) << c.name << ": end stored";
    }
    if (c.expectFlagWrittenFalse) {
      EXPECT_EQ(settings->boolValue(keys::stayAvailableEnabled), false) << c.name;
      EXPECT_FALSE(settings->contains(keys::awayModeEndsAt)) << c.name;
    }
  }
}

// Follows one controller from off to on, on again, to an open end and off. After each step the
// stored keys, the live activity and the timer must agree with the controller's state.
TEST_F(AvailabilityFixture, TurningOnAndOffPersistsAndHoldsTheActivity) {
  auto controller = make();
  int enabledSignals = 0, endSignals = 0;
  QObject::connect(controller.get(), &Controller::stayAvailableEnabledChanged, [&] { ++enabledSignals; });
  QObject::connect(controller.get(), &Controller::awayModeEndsAtChanged, [&] { ++endSignals; });

  controller->selectDuration(AwayModeDuration::eightHours);
  EXPECT_EQ(settings->stringValue(keys::awayModeDuration), "eightHours");
  EXPECT_FALSE(settings->contains(keys::awayModeEndsAt)) << "while off only the choice is stored";
  EXPECT_FALSE(timer->pending);

  controller->turnOnAwayMode();
  EXPECT_TRUE(controller->stayAvailableEnabled());
  EXPECT_EQ(controller->awayModeEndsAt(), Date{kStart + 28'800});
  EXPECT_EQ(settings->boolValue(keys::stayAvailableEnabled), true);
  EXPECT_EQ(settings->doubleValue(keys::awayModeEndsAt), kStart + 28'800);
  EXPECT_EQ(activities->live, 1);
  EXPECT_EQ(activities->lastReason, "Keep Tessary reachable and prevent an idle lock while away");
  EXPECT_EQ(timer->pending, std::chrono::seconds(300)) << "the wall clock is checked again within 5 minutes";

  // Again while on: the period restarts from now, one activity only.
  clock.advance(3600);
  controller->turnOnAwayMode();
  EXPECT_EQ(controller->awayModeEndsAt(), Date{kStart + 3600 + 28'800});
  EXPECT_EQ(activities->live, 1);
  // Two activities were begun but one is live, so the restart released the first one. A leaked
  // activity would keep the computer awake after Away Mode ends.
  EXPECT_EQ(activities->begun, 2);

  // Choosing a duration while on takes effect at once: the open end removes the stored end and
  // cancels the pending wait.
  controller->selectDuration(AwayModeDuration::untilTurnedOff);
  EXPECT_EQ(controller->awayModeEndsAt(), std::nullopt);
  EXPECT_FALSE(settings->contains(keys::awayModeEndsAt));
  EXPECT_FALSE(timer->pending) << "nothing to expire";
  EXPECT_TRUE(controller->stayAvailableEnabled());
  EXPECT_EQ(activities->live, 1);

  controller->setStayAvailable(false);
  EXPECT_FALSE(controller->stayAvailableEnabled());
  EXPECT_EQ(settings->boolValue(keys::stayAvailableEnabled), false);
  EXPECT_EQ(activities->live, 0);
  // One signal for turning on and one for turning off; turning on again while on adds none.
  EXPECT_EQ(enabledSignals, 2);
  // The end changed three times: set by turning on, moved by the restart and cleared by the open
  // end. Choosing a duration while off and turning off without an end change nothing, so they stay
  // silent.
  EXPECT_EQ(endSignals, 3);

  // Off already with no end: nothing written, nothing signalled.
  int writes = 0;
  auto observation = settings->observe(keys::stayAvailableEnabled, [&] { ++writes; });
  settings->setBool(keys::stayAvailableEnabled, true);  // would be rewritten to false by a real write
  // The line above may itself have notified the observer, so the count starts again before the
  // call under test.
  writes = 0;
  controller->setStayAvailable(false);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(settings->boolValue(keys::stayAvailableEnabled), true);
}

// The timer only prompts a look at the clock; the stored end decides. At 300 s into an eight-hour
// period 28,500 s remain, so the controller stays on and arms another wait of at most 300 s.
TEST_F(AvailabilityFixture, ExpiryEndsAwayModeOnlyAtTheWallClockEnd) {
  settings->setString(keys::awayModeDuration, "eightHours");
  auto controller = make();
  controller->turnOnAwayMode();
  const Date end{kStart + 28'800};

  // The timer fires early by the wall clock (the clock was set back): wait again.
  clock.advance(300);
  ASSERT_TRUE(timer->fire());
  EXPECT_TRUE(controller->stayAvailableEnabled());
  EXPECT_EQ(timer->pending, std::chrono::seconds(300));

  // Suspended past the end: the boot-time timer fires on resume and Away Mode ends.
  clock.set(end.adding(1800));
  ASSERT_TRUE(timer->fire());
  EXPECT_FALSE(controller->stayAvailableEnabled());
  EXPECT_EQ(activities->live, 0);
  EXPECT_FALSE(settings->contains(keys::awayModeEndsAt));
  EXPECT_EQ(settings->boolValue(keys::stayAvailableEnabled), false);
  EXPECT_FALSE(timer->pending);
}

TEST_F(AvailabilityFixture, ExpiryWhoseEndMovedDoesNothing) {
  settings->setString(keys::awayModeDuration, "eightHours");
  auto controller = make();
  controller->turnOnAwayMode();
  // Takes the callback out of the timer so that it can run late, as if it had been queued just
  // before the end moved.
  auto stale = timer->takeCallback();
  ASSERT_TRUE(stale);
  clock.advance(60);
  controller->selectDuration(AwayModeDuration::twelveHours);
  clock.set(Date{kStart + 28'800 + 1});  // past the old end, before the new one
  // The new end was counted from kStart + 60, which gives kStart + 43,260. The clock stands at
  // kStart + 28,801, so the callback has to judge by the current end and not by the one it was
  // armed for.
  stale();
  EXPECT_TRUE(controller->stayAvailableEnabled());
  EXPECT_EQ(controller->awayModeEndsAt(), Date{kStart + 60 + 43'200});
}

// Destroying the controller must release its activity even though nobody turned Away Mode off, or
// sleep would stay blocked without an owner.
TEST_F(AvailabilityFixture, ReleasedControllerEndsItsActivity) {
  settings->setBool(keys::stayAvailableEnabled, true);
  auto controller = make();
  EXPECT_EQ(activities->live, 1);
  controller.reset();
  EXPECT_EQ(activities->live, 0);
}

// The end lies 14,400 s after kStart, and the remainder is cut down to whole hours and minutes. At
// kStart + 1 there are 14,399 s left, which gives 3 h 59 min. A time past the end gives zero,
// never a negative value, and asking does not end Away Mode.
TEST_F(AvailabilityFixture, RemainingTime) {
  settings->setBool(keys::stayAvailableEnabled, true);
  settings->setDouble(keys::awayModeEndsAt, kStart + 4 * 3600);
  auto controller = make();
  using R = Controller::RemainingTime;
  struct Case {
    double at;
    std::optional<R> expected;
  };
  const std::vector<Case> cases = {
      {kStart + 1, R{3, 59}},             // 3 h 59 min 59 s left
      {kStart + 0.5, R{3, 59}},           // fractions truncate
      {kStart + 4 * 3600 - 59, R{0, 0}},  // under a minute
      {kStart + 4 * 3600 + 30, R{0, 0}},  // just past, still on
      {kStart - 3600, R{5, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(controller->remainingTime(Date{c.at}), c.expected) << c.at - kStart;
  controller->setStayAvailable(false);
  EXPECT_EQ(controller->remainingTime(Date{kStart}), std::nullopt);
}

// Registration is attempted only from notRegistered, and removal here only from enabled. Where
// approval is pending or the item is not found, enabling makes no call and the state simply
// reports the obstacle.
TEST_F(AvailabilityFixture, LoginItemTransitions) {
  using S = LoginItemStatus;
  using State = Controller::LoginItemState;
  struct Case {
    const char* name;
    S initial;
    bool enable;
    std::optional<std::string> failWith;
    std::vector<std::string> expectedCalls;
    State expectedState;
    std::optional<std::string> expectedError;
  };
  const std::vector<Case> cases = {
      {"enable when not registered", S::notRegistered, true, std::nullopt, {"register"}, State::enabled, std::nullopt},
      {"enable when already enabled", S::enabled, true, std::nullopt, {}, State::enabled, std::nullopt},
      {"enable when approval pending", S::requiresApproval, true, std::nullopt, {}, State::requiresApproval,
       std::nullopt},
      {"enable when not found", S::notFound, true, std::nullopt, {}, State::unavailable, std::nullopt},
      {"disable when enabled", S::enabled, false, std::nullopt, {"unregister"}, State::disabled, std::nullopt},
      {"disable when not registered", S::notRegistered, false, std::nullopt, {}, State::disabled, std::nullopt},
      {"failed registration", S::notRegistered, true, "disk full", {"register"}, State::disabled,
       "Login item could not be updated: disk full"},
      {"failed removal", S::enabled, false, "read-only", {"unregister"}, State::enabled,
       "Login item could not be updated: read-only"},
  };
  for (const auto& c : cases) {
    // The fake records its calls, so each case needs its own, set up before make() hands it to the
    // controller.
    loginItem = std::make_shared<FakeLoginItem>();
    loginItem->current = c.initial;
    loginItem->failWith = c.failWith;
    auto controller = make();
    controller->setLoginItemEnabled(c.enable);
    EXPECT_EQ(loginItem->calls, c.expectedCalls) << c.name;
    // After a failed call the state still shows what the login item reports, not what was asked
    // for: a failed removal stays enabled.
    EXPECT_EQ(controller->loginItemState(), c.expectedState) << c.name;
    EXPECT_EQ(controller->lastError(), c.expectedError) << c.name;
  }
}

// Both conditions are needed, so each is tried without the other: first Away Mode alone, and at
// the end the login item alone.
TEST_F(AvailabilityFixture, ReadinessNeedsAwayModeAndTheLoginItem) {
  auto controller = make();
  EXPECT_FALSE(controller->isReadyForAway());
  controller->turnOnAwayMode();
  EXPECT_FALSE(controller->isReadyForAway());
  controller->setLoginItemEnabled(true);
  EXPECT_TRUE(controller->isReadyForAway());
  controller->setStayAvailable(false);
  EXPECT_FALSE(controller->isReadyForAway());
  EXPECT_EQ(controller->loginItemState(), Controller::LoginItemState::enabled) << "ending Away Mode keeps the login item";
}

// The inner scope destroys the first controller, so the second can know of the acknowledgement
// only through the settings.
TEST_F(AvailabilityFixture, SafetyNoticeIsStoredAndRestored) {
  {
    auto controller = make();
    EXPECT_FALSE(controller->hasAcknowledgedSafetyNotice());
    controller->setHasAcknowledgedSafetyNotice(true);
  }
  EXPECT_EQ(settings->boolValue(keys::awayModeSafetyNoticeAcknowledged), true);
  EXPECT_TRUE(make()->hasAcknowledgedSafetyNotice());
}

// What the user asked for and what the system granted are separate states. When the activity can't
// begin, Away Mode stays on, isHoldingOffSleep() is false and lastError() carries the cause behind
// a fixed prefix.
TEST_F(AvailabilityFixture, UnavailableSleepPreventionIsReportedAndAwayModeStaysOn) {
  activities->fail = true;
  auto controller = make();
  controller->turnOnAwayMode();
  EXPECT_TRUE(controller->stayAvailableEnabled());
  EXPECT_FALSE(controller->isHoldingOffSleep());
  ASSERT_TRUE(controller->lastError());
  EXPECT_EQ(*controller->lastError(), "Away Mode could not keep this computer awake: logind: not here");
}

}  // namespace
}  // namespace tessary
