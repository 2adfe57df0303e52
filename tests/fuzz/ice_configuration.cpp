// The ICE server list the relay service hands out, checked before the peer connection
// takes it.
#include "FuzzInput.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectingRefusal([&] {
    auto payload = ProtocolCoding::decode<ICEConfigurationPayload>(fuzz::textOf(data, size));
    for (auto policy : {InternetCostPolicy::zeroOperatingCost, InternetCostPolicy::relayAllowed})
      fuzz::expectingRefusal([&] { payload.validated(Date{1'700'000'000.0}, policy); });
  });
  return 0;
}
