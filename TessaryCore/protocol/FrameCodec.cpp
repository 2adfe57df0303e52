/*
 * Turns payloads into length-prefixed frames and cuts frames back out of a byte buffer that may
 * end in the middle of one. A caller appends received bytes to the same buffer and calls
 * `decodeFrames` again; whatever is left of an unfinished frame waits there. Both directions apply
 * the same upper limit to the payload length, which excludes the four header bytes.
 */
#include "TessaryCore/protocol/FrameCodec.hpp"

#include <cstring>

namespace tessary {

Bytes FrameCodec::encode(const Bytes& payload) {
  // Checked before the cast to 32 bits below, which would otherwise cut a larger size down to a
  // wrong length.
  if (payload.size() > maximumFrameLength) throw Error<FrameCodecError>(FrameCodecError::frameTooLarge);
  Bytes frame(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  // Highest byte first: a payload of 300 bytes gives the header 0, 0, 1, 44 (256 + 44) and a frame
  // of 304 bytes.
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  // An empty payload is a valid frame of four zero bytes; its `data()` may be null, which memcpy
  // must not be given.
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

std::vector<Bytes> FrameCodec::decodeFrames(Bytes& buffer, std::uint32_t limit) {
  std::vector<Bytes> frames;
  std::size_t offset = 0;
  // Consume with an offset and erase once, so many small frames cost one move.
  auto consume = [&] {
    if (offset > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  // `offset` only moves past frames that are wholly in the buffer, so it never exceeds the size
  // and this unsigned subtraction cannot wrap.
  while (buffer.size() - offset >= 4) {
    const std::uint8_t* p = buffer.data() + offset;
    // Each byte is widened before its shift, because a plain byte would be promoted to a signed
    // int and shifting it by 24 could reach the sign bit.
    std::uint32_t n = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    // Tested before waiting for the payload, so an oversized length fails as soon as its header is
    // in, instead of letting the buffer grow towards it. A `limit` above the general maximum has
    // no effect.
    if (n > limit || n > maximumFrameLength) {
      consume();
      throw Error<FrameCodecError>(FrameCodecError::frameTooLarge);
    }
    // With a length of 300 and only 200 bytes buffered, the loop stops here and leaves the header
    // in place to be read again on the next call.
    if (buffer.size() - offset < std::size_t(n) + 4) break;
    // Copies the payload out, since the erase in `consume` later moves the bytes that `p` points
    // to.
    frames.emplace_back(p + 4, p + 4 + n);
    offset += std::size_t(n) + 4;
  }
  consume();
  return frames;
}

}  // namespace tessary
