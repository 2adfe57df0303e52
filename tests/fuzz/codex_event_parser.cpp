// One JSON-RPC line of the Codex app-server: not a peer's, but text from an outside
// program whose content the agent takes from the network and the project folder.
#include "FuzzInput.hpp"
#include "TessaryCore/agent/CodexAppServerEventParser.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UUID host = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  fuzz::expectingRefusal([&] {
    CodexAppServerEventParser{}.parse(fuzz::bytesOf(data, size), host, "Studio", Date{1'700'000'000.0});
  });
  return 0;
}
