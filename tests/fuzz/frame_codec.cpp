// The local connection's byte stream, received in pieces of any size.
#include "FuzzInput.hpp"
#include "TessaryCore/protocol/FrameCodec.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the receive chunk size, as a socket read would cut the stream.
  std::size_t chunk = size > 0 ? std::size_t(data[0] % 64) + 1 : 1;
  Bytes buffer;
  std::size_t total = 0;
  for (std::size_t offset = size > 0 ? 1 : 0; offset < size; offset += chunk) {
    std::size_t n = std::min(chunk, size - offset);
    buffer.insert(buffer.end(), data + offset, data + offset + n);
    try {
      for (const Bytes& frame : FrameCodec::decodeFrames(buffer)) {
        total += frame.size() + 4;
        if (FrameCodec::encode(frame).size() != frame.size() + 4) __builtin_trap();
      }
    } catch (const Error<FrameCodecError>&) {
      return 0;  // fatal for the connection: nothing more is read
    }
  }
  if (total + buffer.size() != (size > 0 ? size - 1 : 0)) __builtin_trap();  // no byte lost or invented
  return 0;
}
