// The host entries read from the iCloud device directory.
#include "FuzzInput.hpp"
#include "TessaryCore/icloud/CloudHostRegistration.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectingRefusal([&] {
    auto entries = ProtocolCoding::decode<std::vector<CloudHostRegistration>>(fuzz::textOf(data, size));
    // Each entry gets its own wrapper, so one refusal doesn't keep the later entries from being
    // checked. The date is the seed corpus's kNow.
    for (const auto& entry : entries) fuzz::expectingRefusal([&] { entry.validated(Date{1'700'000'000.0}); });
  });
  return 0;
}
