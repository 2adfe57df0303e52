// The bodies of "sessionOffer"/"sessionAnswer" and "iceCandidate" signalling messages,
// validated before they reach the WebRTC stack.
#include "FuzzInput.hpp"
#include "TessaryCore/internet/SDPText.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  // The same text goes to both decoders and the summary, each wrapped apart, so one refusal does
  // not keep the input from the next.
  fuzz::expectingRefusal([&] { ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(text).validated(); });
  fuzz::expectingRefusal([&] { ProtocolCoding::decode<WebRTCIceCandidatePayload>(text).validated(); });
  fuzz::expectingRefusal([&] { WebRTCIceCandidatePayload::candidateSummary(text); });
  // Holds for empty or all-blank text too: begin may equal end but not pass it.
  auto range = sdptext::trimmedRange(text);
  if (range.begin > range.end || range.end > text.size()) __builtin_trap();
  // Pieces must be non-empty views into the text itself, which the pointer comparison checks.
  for (std::string_view piece : sdptext::splitAtWhitespace(text))
    if (piece.empty() || piece.data() < text.data() || piece.data() + piece.size() > text.data() + text.size())
      __builtin_trap();
  return 0;
}
