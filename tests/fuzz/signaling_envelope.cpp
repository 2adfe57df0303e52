// A signalling envelope from the relay's WebSocket or the cloud mailbox.
#include "FuzzInput.hpp"
#include "TessaryCore/internet/SignalingEnvelope.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectingRefusal([&] {
    SignalingEnvelope envelope = ProtocolCoding::decode<SignalingEnvelope>(fuzz::textOf(data, size));
    // Checked against its own time and host, so neither can be the reason for a refusal. Each
    // check has its own wrapper, letting the encode run even after both refuse.
    fuzz::expectingRefusal([&] { envelope.validated(envelope.sentAt, envelope.hostID); });
    fuzz::expectingRefusal([&] { envelope.validated(Date{1'700'000'000.0}, std::nullopt); });
    ProtocolCoding::encode(envelope);
  });
  return 0;
}
