// The body of an "input" message, decoded and validated before injection.
#include "FuzzInput.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectingRefusal([&] {
    RemoteInputEvent event = ProtocolCoding::decode<RemoteInputEvent>(fuzz::textOf(data, size));
    event.validated();
    if (ProtocolCoding::decode<RemoteInputEvent>(ProtocolCoding::encode(event)) != event) __builtin_trap();
  });
  return 0;
}
