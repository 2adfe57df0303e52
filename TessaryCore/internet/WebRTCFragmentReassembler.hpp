#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/internet/WebRTCChannelKind.hpp"

namespace tessary {

// Joins received "kWXF" fragments again (see WebRTCMessageFragmenter). Messages that
// are not fragments pass unchanged. An assembly lives at most 3 s from its first
// fragment and at most 8,388,608 bytes; expiry happens when a fragment arrives. Peers
// could open many assemblies at once, so all of them together are capped as well.
// Thread-safe; time comes from the clock's monotonic reading.
class WebRTCFragmentReassembler {
 public:
  static constexpr std::size_t maximumMessageBytes = 8'388'608;
  static constexpr double assemblyLifetime = 3;
  static constexpr std::size_t maximumPendingBytes = 2 * maximumMessageBytes;
  static constexpr std::size_t maximumPendingAssemblies = 64;
  // Each stored fragment costs a map node and a heap block besides its bytes, so tiny
  // fragments would hold hundreds of MiB under the byte cap: the fragments held at once
  // are capped too (two largest messages need 342).
  static constexpr std::size_t maximumPendingFragments = 8'192;

  struct FragmentKey {
    WebRTCChannelKind channel;
    UUID identifier;
    auto operator<=>(const FragmentKey&) const = default;
  };
  struct FragmentAssembly {
    std::chrono::nanoseconds createdAt{};
    std::uint16_t count = 0;
    std::map<std::uint16_t, Bytes> chunks;
    std::size_t totalBytes = 0;
  };

  explicit WebRTCFragmentReassembler(const Clock& clock = Clock::system());

  // The whole message to deliver for one received data-channel message, or nothing.
  std::optional<Bytes> reassemble(Bytes message, WebRTCChannelKind channel);
  // Drops every assembly (the transport closed).
  void reset();

  std::size_t pendingAssemblies() const;
  std::size_t pendingBytes() const;
  std::size_t pendingFragments() const;

 private:
  void removeLocked(std::map<FragmentKey, FragmentAssembly>::iterator it);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<FragmentKey, FragmentAssembly> fragmentAssemblies_;
  std::size_t pendingBytes_ = 0;
  std::size_t pendingFragments_ = 0;
};

}  // namespace tessary
