// Replay guard throughput with many streams, random and crafted to collide under an
// unkeyed hash of the ids; both should cost the same per envelope.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "TessaryCore/internet/SignalingReplayGuard.hpp"

namespace {

using tessary::SignalingEnvelope;
using tessary::UUID;

// Identifiers are distinct in both modes, so each envelope starts a stream of its own.
std::vector<SignalingEnvelope> streams(int count, bool colliding) {
  std::vector<SignalingEnvelope> out;
  for (int i = 0; i < count; ++i) {
    SignalingEnvelope e;
    if (colliding) {
      std::array<std::uint8_t, 16> sender{}, session{};
      // Reading bytes as base-131 digits, the sender is worth i; the high digit fits its byte
      // while i is below 33,536.
      sender[14] = static_cast<std::uint8_t>(i / 131);
      sender[15] = static_cast<std::uint8_t>(i % 131);
      // Keeps 31 * sender + session at 31 * (count - 1) for each i. With count 20,000 and i = 0, t
      // is 619,969 and session bytes 13 to 15 are 36, 16, 77.
      int t = 31 * (count - 1 - i);
      session[15] = static_cast<std::uint8_t>(t % 131);
      session[14] = static_cast<std::uint8_t>(t / 131 % 131);
      session[13] = static_cast<std::uint8_t>(t / (131 * 131));
      e.senderDeviceID = UUID(sender);
      e.sessionID = UUID(session);
    } else {
      e.senderDeviceID = UUID::random();
      e.sessionID = UUID::random();
    }
    e.sequence = 1;
    out.push_back(e);
  }
  return out;
}

void acceptStreams(benchmark::State& state, bool colliding) {
  auto envelopes = streams(static_cast<int>(state.range(0)), colliding);
  for (auto _ : state) {
    // A new guard per pass, since the same envelopes come round again; its construction and
    // destruction are timed too.
    tessary::SignalingReplayGuard guard;
    for (const auto& e : envelopes) guard.accept(e);
    benchmark::DoNotOptimize(guard.streamCount());
  }
  // Counts envelopes, so the two runs compare per envelope.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RandomStreams(benchmark::State& state) { acceptStreams(state, false); }
void BM_CollidingStreams(benchmark::State& state) { acceptStreams(state, true); }

BENCHMARK(BM_RandomStreams)->Arg(20'000);
BENCHMARK(BM_CollidingStreams)->Arg(20'000);

}  // namespace
