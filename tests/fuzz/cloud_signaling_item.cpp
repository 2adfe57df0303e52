// A sealed signalling item from the cloud mailbox's public records.
#include "FuzzInput.hpp"
#include "TessaryCore/icloud/CloudSignalingCodec.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the codec is built on the first input and reused. Host, key bytes and clock must
  // match the seed corpus for its sealed item to open.
  static const UUID host = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  static const ManualClock clock(Date{1'700'000'000.0});
  static const CloudSignalingCodec codec(SignalingCredential{host, host, Bytes(32, 0x11)}, clock);
  fuzz::expectingRefusal([&] { codec.open(fuzz::bytesOf(data, size), clock.now()); });
  return 0;
}
