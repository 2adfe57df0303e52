// An opened envelope's plaintext: the application message and every body the host and
// the phone-side client read from it.
#include "FuzzInput.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectingRefusal([&] {
    WireMessage message = ProtocolCoding::decode<WireMessage>(fuzz::textOf(data, size));
    ProtocolCoding::encode(message);
    fuzz::expectingRefusal([&] { message.decodePayload<RemoteInputEvent>().validated(); });
    fuzz::expectingRefusal([&] { message.decodePayload<VideoPacket>(); });
    fuzz::expectingRefusal([&] { message.decodePayload<PairingCredential>(); });
    fuzz::expectingRefusal([&] { message.decodePayload<RemotePointerPosition>(); });
  });
  return 0;
}
