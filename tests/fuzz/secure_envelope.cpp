// A sealed frame as the host reads it: the envelope's JSON, then the box opened under
// the session's incoming key.
#include "FuzzInput.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"
#include "TessaryCore/protocol/SessionKeys.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SessionKeys keys{Bytes(32, 0x41), Bytes(32, 0x42), Bytes(16, 0x43)};
  SecureSession session(keys, 64);
  fuzz::expectingRefusal([&] {
    SecureEnvelope envelope = ProtocolCoding::decode<SecureEnvelope>(fuzz::textOf(data, size));
    // What reads must write back to the same record.
    if (ProtocolCoding::decode<SecureEnvelope>(ProtocolCoding::encode(envelope)) != envelope) __builtin_trap();
    session.open(envelope);
  });
  return 0;
}
