// The shared JSON reader every peer-facing record goes through, against nlohmann's parser:
// whatever ours reads must read the same there, and ours refuses nothing that reads there
// except by its limits (depth, values for the size, number length) and for bytes after a
// NUL, which nlohmann ignores.
#include "FuzzInput.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  std::optional<Json> ours;
  std::string refusal;
  try {
    ours = parseJSON(text);
  } catch (const DecodingError& e) {
    refusal = e.description();
  }
  Json theirs = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (ours) {
    // Compared as text, so an unsigned 1 and a double 1.0 differ.
    if (theirs.is_discarded() || ours->dump() != theirs.dump()) __builtin_trap();
  } else if (!theirs.is_discarded() && refusal == "The given data was not valid JSON." &&
             text.find('\0') == std::string_view::npos) {
    // (nlohmann takes a NUL byte for the end of the input and ignores what follows; ours
    // refuses the trailing bytes, as JSON does.)
    __builtin_trap();
  }
  return 0;
}
