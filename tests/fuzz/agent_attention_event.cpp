// An agent attention record as the phone-side reader opens it from the public database:
// the sealed bytes, and the event JSON inside.
#include "FuzzInput.hpp"
#include "TessaryCore/agent/AgentAttentionCodec.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SignalingCredential credential{*UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"),
                                              *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), Bytes(32, 0x11)};
  static const AgentAttentionCodec codec(credential);
  const Date now{1'700'000'000.0};
  fuzz::expectingRefusal([&] { codec.open(fuzz::bytesOf(data, size), now); });
  fuzz::expectingRefusal([&] {
    AgentAttentionEvent event = ProtocolCoding::decode<AgentAttentionEvent>(fuzz::textOf(data, size));
    event.validate(now);
  });
  return 0;
}
