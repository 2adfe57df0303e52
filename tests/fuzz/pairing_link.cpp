// A scanned or pasted pairing code or link, in all three forms.
#include "FuzzInput.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  const Date now{1'700'000'000.0};
  fuzz::expectingRefusal([&] { PairingPayload::fromScannedCode(text, now); });
  fuzz::expectingRefusal([&] {
    PairingPayload payload = PairingPayload::fromCompactCode(text);
    payload.hostPlatform();
    // What reads writes again (or refuses a time outside the code's range) and reads back.
    PairingPayload::fromCompactCode(payload.compactCode());
  });
  return 0;
}
