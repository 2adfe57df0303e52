/*
 * Splits a received message into header and chunk, stores the chunk under its channel and message
 * UUID, and returns the joined bytes once as many chunks are stored as the header announces. Two
 * running totals, pendingBytes_ and pendingFragments_, mirror what the map holds, so an assembly
 * is taken out through removeLocked, or by reset, which empties everything. The mutex covers the
 * map and both totals; parsing happens before it is taken.
 */
#include "TessaryCore/internet/WebRTCFragmentReassembler.hpp"

#include <algorithm>
#include <array>

#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"

namespace tessary {

WebRTCFragmentReassembler::WebRTCFragmentReassembler(const Clock& clock) : clock_(clock) {}

std::optional<Bytes> WebRTCFragmentReassembler::reassemble(Bytes message, WebRTCChannelKind channel) {
  using F = WebRTCMessageFragmenter;
  // The size test comes first so the header reads below stay in bounds; a 23-byte message that
  // starts with the magic still passes as an ordinary one.
  if (message.size() < F::headerSize || !std::equal(F::magic.begin(), F::magic.end(), message.begin()))
    return message;
  std::array<std::uint8_t, 16> id{};
  std::copy_n(message.begin() + 4, 16, id.begin());
  // Big-endian: bytes 1 and 2 give 258.
  const auto index = static_cast<std::uint16_t>((message[20] << 8) | message[21]);
  const auto count = static_cast<std::uint16_t>((message[22] << 8) | message[23]);
  if (count == 0 || index >= count) return std::nullopt;
  Bytes chunk(message.begin() + F::headerSize, message.end());
  message.clear();
  message.shrink_to_fit();

  const auto now = clock_.monotonicTime();
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(assemblyLifetime));
  std::lock_guard lock(mutex_);
  // next is taken before removal because erasing invalidates it. An assembly exactly 3 s old is
  // still kept.
  for (auto it = fragmentAssemblies_.begin(); it != fragmentAssemblies_.end();) {
    auto next = std::next(it);
    if (it->second.createdAt < now - lifetime) removeLocked(it);
    it = next;
  }

  // The channel is part of the key, so equal UUIDs on two channels stay apart.
  const FragmentKey key{channel, UUID(id)};
  auto it = fragmentAssemblies_.find(key);
  if (it == fragmentAssemblies_.end()) {
    if (fragmentAssemblies_.size() >= maximumPendingAssemblies) return std::nullopt;
    it = fragmentAssemblies_.emplace(key, FragmentAssembly{now, count, {}, 0}).first;
  }
  FragmentAssembly& assembly = it->second;
  if (assembly.count != count) {
    removeLocked(it);
    return std::nullopt;
  }
  // A repeated index is ignored and the first chunk stays, so duplicates add nothing to the
  // totals.
  if (!assembly.chunks.contains(index)) {
    const std::size_t size = chunk.size();
    assembly.chunks.emplace(index, std::move(chunk));
    assembly.totalBytes += size;
    pendingBytes_ += size;
    ++pendingFragments_;
  }
  // Only the assembly that just grew is dropped; the others keep their chunks.
  if (assembly.totalBytes > maximumMessageBytes || pendingBytes_ > maximumPendingBytes ||
      pendingFragments_ > maximumPendingFragments) {
    removeLocked(it);
    return std::nullopt;
  }
  if (assembly.chunks.size() < assembly.count) return std::nullopt;

  Bytes whole;
  whole.reserve(assembly.totalBytes);
  // The map iterates by ascending index, so arrival order does not matter.
  for (auto& [i, bytes] : assembly.chunks) whole.insert(whole.end(), bytes.begin(), bytes.end());
  removeLocked(it);
  return whole;
}

void WebRTCFragmentReassembler::reset() {
  std::lock_guard lock(mutex_);
  fragmentAssemblies_.clear();
  pendingBytes_ = 0;
  pendingFragments_ = 0;
}

std::size_t WebRTCFragmentReassembler::pendingAssemblies() const {
  std::lock_guard lock(mutex_);
  return fragmentAssemblies_.size();
}

std::size_t WebRTCFragmentReassembler::pendingBytes() const {
  std::lock_guard lock(mutex_);
  return pendingBytes_;
}

std::size_t WebRTCFragmentReassembler::pendingFragments() const {
  std::lock_guard lock(mutex_);
  return pendingFragments_;
}

void WebRTCFragmentReassembler::removeLocked(std::map<FragmentKey, FragmentAssembly>::iterator it) {
  pendingBytes_ -= it->second.totalBytes;
  pendingFragments_ -= it->second.chunks.size();
  fragmentAssemblies_.erase(it);
}

}  // namespace tessary
