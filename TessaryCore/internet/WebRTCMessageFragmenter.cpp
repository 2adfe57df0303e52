/*
 * Cuts a large message into numbered chunks that share one random UUID and hands them to the
 * callback one at a time. The receiving side needs nothing but the header of each fragment to
 * rebuild the message, so every fragment repeats the count.
 */
#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"

#include <algorithm>

#include "TessaryCore/foundation/UUID.hpp"

namespace tessary {

bool WebRTCMessageFragmenter::forEachFragment(std::span<const std::uint8_t> message,
                                              const std::function<bool(Bytes)>& send) {
  const std::size_t size = message.size();
  if (size <= chunkSize) return send(Bytes(message.begin(), message.end()));
  // Rounds up: 100,000 bytes give 3 fragments, the last holding 1,696 bytes.
  const std::size_t count = (size + chunkSize - 1) / chunkSize;
  if (count > maximumFragmentCount) return false;
  const auto identifier = UUID::random().bytes();
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t begin = index * chunkSize;
    const std::size_t end = std::min(size, begin + chunkSize);
    Bytes fragment;
    fragment.reserve(headerSize + (end - begin));
    fragment.insert(fragment.end(), magic.begin(), magic.end());
    fragment.insert(fragment.end(), identifier.begin(), identifier.end());
    // High byte first. The limit checked above keeps index and count within 16 bits.
    fragment.push_back(static_cast<std::uint8_t>(index >> 8));
    fragment.push_back(static_cast<std::uint8_t>(index & 0xFF));
    fragment.push_back(static_cast<std::uint8_t>(count >> 8));
    fragment.push_back(static_cast<std::uint8_t>(count & 0xFF));
    fragment.insert(fragment.end(), message.begin() + static_cast<std::ptrdiff_t>(begin),
                    message.begin() + static_cast<std::ptrdiff_t>(end));
    if (!send(std::move(fragment))) return false;
  }
  return true;
}

}  // namespace tessary
