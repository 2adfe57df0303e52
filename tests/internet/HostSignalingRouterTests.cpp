/*
 * Puts a HostSignalingRouter between two fake routes and checks both of its sides: the recorder
 * keeps the states and envelopes the router passes up, and the fakes keep the envelopes it sends
 * down. A test plays the network with report and deliver on a fake, and the host with send on the
 * router. Two rules are at work: the states of both routes merge into one, and a table ties a
 * session to the route that delivered its connectRequest. The router must be started first, and
 * stop clears that table.
 */
#include <gtest/gtest.h>

#include "TessaryCore/internet/HostSignalingRouter.hpp"
#include "tests/support/SignalingTestSupport.hpp"

namespace tessary {
namespace {

using S = InternetSignalingState;
using test::FakeSignalingRoute;
using test::RouteRecorder;

const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kPhone = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Envelopes in both directions carry the same two device IDs and date, so tests steer the router
// by session and kind, and use the sequence to tell afterwards which envelope got through.
SignalingEnvelope envelope(const UUID& session, SignalingMessageKind kind, std::uint64_t sequence = 1) {
  return SignalingEnvelope::make(UUID::random(), kHost, kPhone, session, sequence, Date{1.7e9}, kind, {}, 30);
}

struct Routes {
  std::shared_ptr<FakeSignalingRoute> primary = std::make_shared<FakeSignalingRoute>();
  std::shared_ptr<FakeSignalingRoute> legacy = std::make_shared<FakeSignalingRoute>();
  RouteRecorder recorder;
  std::shared_ptr<HostSignalingRouter> router;
  // Without the legacy route the router gets null, and the legacy fake stays unconnected. The
  // recorder is attached before any start, so it misses no early report.
  explicit Routes(bool withLegacy = true) {
    router = HostSignalingRouter::make(primary, withLegacy ? legacy : nullptr);
    recorder.attach(*router);
  }
};

TEST(HostSignalingRouter, MergesRouteStatesAndReportsEachChangeOnce) {
  Routes r;
  r.primary->report(S::connected);  // before start(): ignored
  EXPECT_TRUE(r.recorder.states().empty());
  r.router->start();
  EXPECT_EQ(r.primary->starts(), 1);
  EXPECT_EQ(r.legacy->starts(), 1);
  struct Step {
    FakeSignalingRoute* route;
    S state;
  };
  // Nine steps give five reports. While one route is connected, the other's state does not show; a
  // step that leaves the merged state as it was reports nothing.
  const Step steps[] = {
      {r.primary.get(), S::connecting},   {r.legacy.get(), S::connecting},     // connecting once
      {r.primary.get(), S::connected},    {r.legacy.get(), S::reconnecting},   // connected hides the legacy
      {r.primary.get(), S::reconnecting},                                       // now reconnecting
      {r.legacy.get(), S::idle},          {r.primary.get(), S::stopped},       // idle/stopped count as connecting
      {r.legacy.get(), S::connected},     {r.primary.get(), S::connected},     // second connected: no report
  };
  for (const auto& step : steps) step.route->report(step.state);
  EXPECT_EQ(r.recorder.stateValues(), (std::vector<S>{S::connecting, S::connected, S::reconnecting, S::connecting,
                                                       S::connected}));
  r.router->stop();
  EXPECT_EQ(r.recorder.last(), S::stopped);
  r.primary->report(S::connected);
  // Stopping is not merged like other changes: a second stop reports stopped again and also stops
  // both routes again, hence the counts of two. The connected report between the stops is ignored.
  r.router->stop();
  EXPECT_EQ(r.recorder.stateValues().back(), S::stopped);
  EXPECT_EQ(r.recorder.count(S::stopped), 2u);
  EXPECT_EQ(r.primary->stops(), 2);
  EXPECT_EQ(r.legacy->stops(), 2);
}

TEST(HostSignalingRouter, OnlyThePrimaryBehavesAsThatRouteButNeedsAConnectRequest) {
  Routes r(false);
  r.router->start();
  r.primary->report(S::connected);
  EXPECT_EQ(r.recorder.stateValues(), std::vector<S>{S::connected});
  const UUID session = UUID::random();
  r.primary->deliver(envelope(session, SignalingMessageKind::sessionOffer));
  EXPECT_TRUE(r.recorder.envelopes().empty());
  // A single route is no default target: an answer for a session without a connectRequest is
  // dropped, not sent to the primary.
  r.router->send(envelope(session, SignalingMessageKind::sessionAnswer));
  EXPECT_TRUE(r.primary->sent().empty());
  r.primary->deliver(envelope(session, SignalingMessageKind::connectRequest));
  r.primary->deliver(envelope(session, SignalingMessageKind::sessionOffer, 2));
  EXPECT_EQ(r.recorder.envelopes().size(), 2u);
  r.router->send(envelope(session, SignalingMessageKind::sessionAnswer));
  EXPECT_EQ(r.primary->sent().size(), 1u);
}

TEST(HostSignalingRouter, BindsEachSessionToTheRouteOfItsConnectRequest) {
  Routes r;
  r.router->start();
  const UUID onLegacy = UUID::random(), onPrimary = UUID::random();
  r.legacy->deliver(envelope(onLegacy, SignalingMessageKind::connectRequest));
  r.primary->deliver(envelope(onPrimary, SignalingMessageKind::connectRequest));
  // The other route's envelopes of a bound session are dropped; a connectRequest there does not move it.
  r.primary->deliver(envelope(onLegacy, SignalingMessageKind::iceCandidate, 2));
  r.primary->deliver(envelope(onLegacy, SignalingMessageKind::connectRequest, 3));
  r.legacy->deliver(envelope(onLegacy, SignalingMessageKind::connectRequest, 4));  // same route: passes
  r.legacy->deliver(envelope(onPrimary, SignalingMessageKind::sessionOffer, 2));
  auto passed = r.recorder.envelopes();
  ASSERT_EQ(passed.size(), 3u);
  // The three that passed are the two first connectRequests and the repeat on the legacy route.
  // Sequence 4 in last place proves that 2 and 3, which came over the wrong route, were dropped.
  EXPECT_EQ(passed[2].sequence, 4u);
  r.router->send(envelope(onLegacy, SignalingMessageKind::hostPresence));
  r.router->send(envelope(onPrimary, SignalingMessageKind::hostPresence));
  r.router->send(envelope(UUID::random(), SignalingMessageKind::hostPresence));
  ASSERT_EQ(r.legacy->sent().size(), 1u);
  EXPECT_EQ(r.legacy->sent()[0].sessionID, onLegacy);
  ASSERT_EQ(r.primary->sent().size(), 1u);
  EXPECT_EQ(r.primary->sent()[0].sessionID, onPrimary);
}

TEST(HostSignalingRouter, SeventeenthSessionEvictsTheFirst) {
  Routes r;
  r.router->start();
  std::vector<UUID> sessions;
  for (int i = 0; i < 17; ++i) {
    sessions.push_back(UUID::random());
    r.primary->deliver(envelope(sessions.back(), SignalingMessageKind::connectRequest));
  }
  EXPECT_EQ(r.recorder.envelopes().size(), 17u);
  // The table holds 16 sessions, so binding the 17th removed sessions[0]. Its candidate is dropped
  // while that of sessions[1] passes, which makes 18 envelopes.
  r.primary->deliver(envelope(sessions[0], SignalingMessageKind::iceCandidate, 2));
  r.primary->deliver(envelope(sessions[1], SignalingMessageKind::iceCandidate, 2));
  EXPECT_EQ(r.recorder.envelopes().size(), 18u);
  EXPECT_EQ(r.recorder.envelopes().back().sessionID, sessions[1]);
  r.router->send(envelope(sessions[0], SignalingMessageKind::hostPresence));
  EXPECT_TRUE(r.primary->sent().empty());
  // An evicted session can bind again with a new connectRequest (and evicts the next oldest).
  r.legacy->deliver(envelope(sessions[0], SignalingMessageKind::connectRequest, 3));
  r.router->send(envelope(sessions[0], SignalingMessageKind::hostPresence));
  EXPECT_EQ(r.legacy->sent().size(), 1u);
  r.primary->deliver(envelope(sessions[1], SignalingMessageKind::iceCandidate, 3));
  EXPECT_EQ(r.recorder.envelopes().back().sequence, 3u);
  // Both last envelopes had sequence 3, so the session ID decides: the candidate of sessions[1]
  // was dropped. Age counts from binding, not from use, since sessions[1] had passed an envelope
  // shortly before its eviction.
  EXPECT_EQ(r.recorder.envelopes().back().sessionID, sessions[0]);
}

TEST(HostSignalingRouter, StopAndStartBeginWithEmptyTables) {
  Routes r;
  r.router->start();
  const UUID session = UUID::random();
  r.primary->deliver(envelope(session, SignalingMessageKind::connectRequest));
  r.router->stop();
  r.primary->deliver(envelope(session, SignalingMessageKind::iceCandidate, 2));
  r.router->send(envelope(session, SignalingMessageKind::hostPresence));
  EXPECT_EQ(r.recorder.envelopes().size(), 1u);
  r.router->start();
  // The binding from before the stop is gone, so the session would need a new connectRequest.
  r.primary->deliver(envelope(session, SignalingMessageKind::iceCandidate, 3));
  EXPECT_EQ(r.recorder.envelopes().size(), 1u);
  // A state report still gets through after the restart, so the candidate above was dropped for
  // its missing binding and not because the router had stopped listening.
  r.primary->report(S::reconnecting);
  EXPECT_EQ(r.recorder.last(), S::reconnecting);
  EXPECT_TRUE(r.primary->sent().empty());
}

}  // namespace
}  // namespace tessary
