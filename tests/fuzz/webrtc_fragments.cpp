// Data-channel messages joined again from "kWXF" fragments. The input is a series of
// messages, each a 2-byte big-endian length and its bytes; the byte before the length
// picks the channel.
#include "FuzzInput.hpp"
#include "TessaryCore/internet/WebRTCFragmentReassembler.hpp"
#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  WebRTCFragmentReassembler reassembler(clock);
  constexpr WebRTCChannelKind channels[] = {WebRTCChannelKind::control, WebRTCChannelKind::video,
                                            WebRTCChannelKind::realtimeInput};
  std::size_t offset = 0;
  while (offset + 3 <= size) {
    std::uint8_t selector = data[offset];
    std::size_t n = std::size_t(data[offset + 1]) << 8 | data[offset + 2];
    offset += 3;
    n = std::min(n, size - offset);
    Bytes message(data + offset, data + offset + n);
    offset += n;
    if (selector & 0x80) clock.advance(1.5);
    auto whole = reassembler.reassemble(std::move(message), channels[selector % 3]);
    if (whole && whole->size() > WebRTCFragmentReassembler::maximumMessageBytes) __builtin_trap();
    if (reassembler.pendingBytes() > WebRTCFragmentReassembler::maximumPendingBytes ||
        reassembler.pendingAssemblies() > WebRTCFragmentReassembler::maximumPendingAssemblies)
      __builtin_trap();
  }
  // Whatever was left over splits and joins back again.
  Bytes tail(data + std::min(offset, size), data + size);
  WebRTCFragmentReassembler joiner(clock);
  std::optional<Bytes> joined;
  WebRTCMessageFragmenter::forEachFragment(tail, [&](Bytes fragment) {
    if (auto m = joiner.reassemble(std::move(fragment), WebRTCChannelKind::video)) joined = std::move(*m);
    return true;
  });
  if (tail.size() >= 4 && std::equal(WebRTCMessageFragmenter::magic.begin(), WebRTCMessageFragmenter::magic.end(),
                                     tail.begin()))
    return 0;  // an unfragmented message that looks like a fragment is the peer's problem
  if (!joined || *joined != tail) __builtin_trap();
  return 0;
}
