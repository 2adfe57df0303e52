// The plaintext pairing handshake an unauthenticated peer sends.
#include "FuzzInput.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectingRefusal([&] {
    HandshakeMessage message = ProtocolCoding::decode<HandshakeMessage>(fuzz::textOf(data, size));
    // What was read must survive writing and reading again. A mismatch traps because
    // expectingRefusal would swallow an exception.
    if (ProtocolCoding::decode<HandshakeMessage>(ProtocolCoding::encode(message)) != message) __builtin_trap();
  });
  return 0;
}
