// Coding and framing one "video" message carrying a 100 KB access unit, both ways.
// Throughput is counted in access-unit bytes, the payload the phone actually wants.
#include <benchmark/benchmark.h>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/FrameCodec.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary {
namespace {

constexpr std::size_t kAccessUnitBytes = 100 * 1024;

VideoPacket samplePacket() {
  // Random bytes: encoded video is close to incompressible, and Base64 cost does not
  // depend on content anyway.
  return VideoPacket{42, 1'400, true, SecureRandom::data(kAccessUnitBytes), SecureRandom::data(24),
                     SecureRandom::data(4), 1920, 1080};
}

void EncodeAndFrameVideo(benchmark::State& state) {
  auto packet = samplePacket();
  for (auto _ : state) {
    auto message = WireMessage::make(WireMessageKind::video, packet);
    auto frame = FrameCodec::encode(ProtocolCoding::encode(message));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kAccessUnitBytes));
}
BENCHMARK(EncodeAndFrameVideo);

void DecodeFramesAndVideo(benchmark::State& state) {
  auto packet = samplePacket();
  auto frame = FrameCodec::encode(ProtocolCoding::encode(WireMessage::make(WireMessageKind::video, packet)));
  Bytes buffer;
  for (auto _ : state) {
    buffer = frame;
    auto payloads = FrameCodec::decodeFrames(buffer);
    auto message = ProtocolCoding::decode<WireMessage>(payloads.at(0));
    auto decoded = message.decodePayload<VideoPacket>();
    if (decoded.accessUnit.size() != kAccessUnitBytes) state.SkipWithError("round trip lost bytes");
    benchmark::DoNotOptimize(decoded.accessUnit.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kAccessUnitBytes));
}
BENCHMARK(DecodeFramesAndVideo);

}  // namespace
}  // namespace tessary
