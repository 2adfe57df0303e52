// The user settings file: written by this host, but a file on disk that anything of the
// user's may have changed. Whatever reads must write and read back to the same values.
#include <cstdlib>

#include "FuzzInput.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/foundation/SettingsDocument.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json values;
  try {
    values = SettingsDocument::read(fuzz::textOf(data, size));
  } catch (const DecodingError&) {
    return 0;
  }
  try {
    if (SettingsDocument::read(SettingsDocument::write(values)) != values) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
  return 0;
}
