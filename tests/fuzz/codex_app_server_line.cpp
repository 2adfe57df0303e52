// One output line of the Codex app-server as the agent controller reads it. What the
// controller keeps of a permissions request must read back as the object it was.
#include <cstdlib>

#include "FuzzInput.hpp"
#include "TessaryCore/agent/CodexAppServerLine.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = CodexAppServerLine::read(fuzz::textOf(data, size));
  if (!line) return 0;
  if (line->kind == CodexAppServerLine::Kind::response && !line->id) std::abort();
  if (line->permissions) {
    Json again;
    try {
      again = parseJSON(*line->permissions, '{');
    } catch (const std::exception&) {
      std::abort();
    }
    if (!again.is_object() || dumpJSON(again) != *line->permissions) std::abort();
  }
  return 0;
}
