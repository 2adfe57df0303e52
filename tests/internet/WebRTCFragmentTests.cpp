/*
 * Checks that messages cut into fragments by the fragmenter are joined back unchanged by the
 * reassembler, and that broken, late or excessive fragments are dropped within fixed limits.
 * pattern() makes repeatable content, fragments() collects real fragmenter output, and fragment()
 * builds headers by hand for malformed or tiny input. Tests that join build their own clock and
 * reassembler, then follow pending assemblies, bytes and fragments to see what is still held. The
 * last block also measures heap use under a flood of one-byte fragments.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>

#include "TessaryCore/internet/WebRTCFragmentReassembler.hpp"
#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"

namespace tessary {
namespace {

using Fragmenter = WebRTCMessageFragmenter;
using Reassembler = WebRTCFragmentReassembler;

// The same size and seed give the same bytes, so a test can rebuild the expected message instead
// of keeping it. Unsigned arithmetic wraps at 32 bits, and the top byte is used because the low
// bits of such a generator repeat quickly.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& byte : b) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

std::vector<Bytes> fragments(const Bytes& message) {
  std::vector<Bytes> out;
  EXPECT_TRUE(Fragmenter::forEachFragment(message, [&](Bytes f) {
    out.push_back(std::move(f));
    return true;
  }));
  return out;
}

// Reads a big-endian 16-bit header field: bytes 0x00 and 0x15 give 21. The fragment must hold at
// least at + 2 bytes.
std::uint16_t field(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]); }

// Fragment with an arbitrary header, for the cases a correct sender never makes.
Bytes fragment(const std::array<std::uint8_t, 16>& id, std::uint16_t index, std::uint16_t count, const Bytes& chunk) {
  // Header layout: magic in bytes 0 to 3, identifier in 4 to 19, index in 20 and 21, count in 22
  // and 23, both high byte first. The chunk starts at byte 24.
  Bytes f{'k', 'W', 'X', 'F'};
  f.insert(f.end(), id.begin(), id.end());
  f.insert(f.end(), {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(count >> 8),
                     static_cast<std::uint8_t>(count)});
  f.insert(f.end(), chunk.begin(), chunk.end());
  return f;
}

TEST(WebRTCFragments, RoundTripAcrossSizes) {
  struct Case {
    std::size_t size;
    std::size_t fragments;  // 1 = sent unchanged without header
  };
  // The boundary is 49,152 payload bytes. For 1,000,000 bytes, 20 full chunks cover 983,040 and a
  // 21st carries the remaining 16,960.
  const Case cases[] = {{0, 1}, {1, 1}, {49'152, 1}, {49'153, 2}, {1'000'000, 21}, {8'388'608, 171}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ManualClock clock;
    Reassembler reassembler(clock);
    const Bytes message = pattern(c.size);
    auto parts = fragments(message);
    ASSERT_EQ(parts.size(), c.fragments);
    // Such a message comes back from a single call. This works because pattern() starts with 0x3C
    // for seed 1, not with the magic's first byte.
    if (c.fragments == 1) {
      EXPECT_EQ(parts[0], message);
      EXPECT_EQ(reassembler.reassemble(parts[0], WebRTCChannelKind::control), message);
      continue;
    }
    const auto id = Bytes(parts[0].begin() + 4, parts[0].begin() + 20);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(std::equal(parts[i].begin(), parts[i].begin() + 4, Fragmenter::magic.begin()));
      EXPECT_EQ(Bytes(parts[i].begin() + 4, parts[i].begin() + 20), id);
      EXPECT_EQ(field(parts[i], 20), i);
      EXPECT_EQ(field(parts[i], 22), c.fragments);
      const std::size_t chunk = std::min<std::size_t>(49'152, c.size - i * 49'152);
      EXPECT_EQ(parts[i].size(), 24 + chunk);
    }
    std::optional<Bytes> whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      whole = reassembler.reassemble(parts[i], WebRTCChannelKind::video);
      if (i + 1 < parts.size()) {
        EXPECT_FALSE(whole);
      }
    }
    EXPECT_EQ(whole, message);
    EXPECT_EQ(reassembler.pendingAssemblies(), 0u);
  }
}

TEST(WebRTCFragments, SplitOf49153IsOneFullChunkAndOneByte) {
  auto parts = fragments(pattern(49'153));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 24u + 49'152);
  EXPECT_EQ(parts[1].size(), 25u);
}

TEST(WebRTCFragments, RefusesMessagesNeedingMoreThan65535Fragments) {
  // One byte more than 65,535 full chunks would need 65,536 fragments, which the 16-bit count
  // cannot express. The ull suffix keeps the product, about 3.2 billion, from overflowing int.
  const std::size_t size = 65'535ull * 49'152 + 1;
  // Never touched: the refusal comes before any byte is read.
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  int sends = 0;
  EXPECT_FALSE(Fragmenter::forEachFragment(std::span(static_cast<const std::uint8_t*>(memory), size), [&](Bytes) {
    ++sends;
    return true;
  }));
  EXPECT_EQ(sends, 0);
  ::munmap(memory, size);
}

TEST(WebRTCFragments, FirstFailedSendEndsTheSeries) {
  int sends = 0;
  // 200,000 bytes make five fragments. The second callback returns false, so the remaining three
  // are not offered.
  EXPECT_FALSE(Fragmenter::forEachFragment(pattern(200'000), [&](Bytes) { return ++sends < 2; }));
  EXPECT_EQ(sends, 2);
}

TEST(WebRTCFragments, OutOfOrderAndDuplicateFragments) {
  ManualClock clock;
  Reassembler reassembler(clock);
  const Bytes message = pattern(300'000);
  auto parts = fragments(message);  // 7 fragments
  // Nine calls deliver seven distinct indexes, with 2 and 6 repeated; only the last call, index 4,
  // completes the message. At n == 2 the repeat of index 2 is the tampered copy, so overwriting
  // the first copy would show in the final comparison.
  std::vector<std::size_t> order{6, 2, 2, 0, 5, 6, 1, 3, 4};
  // A repeated index with other bytes contributes nothing: the first copy stays.
  Bytes tampered = parts[2];
  tampered.back() ^= 0xFF;
  std::optional<Bytes> whole;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const Bytes& f = (n == 2) ? tampered : parts[order[n]];
    whole = reassembler.reassemble(f, WebRTCChannelKind::control);
    if (n + 1 < order.size()) {
      EXPECT_FALSE(whole) << n;
    }
  }
  EXPECT_EQ(whole, message);
}

TEST(WebRTCFragments, MessagesThatAreNotFragmentsPassUnchanged) {
  ManualClock clock;
  Reassembler reassembler(clock);
  Bytes shortMagic{'k', 'W', 'X', 'F'};
  // 23 bytes is one short of a full header, so the magic alone does not make it a fragment.
  shortMagic.resize(23, 7);
  Bytes otherMagic = fragment({}, 0, 2, {1, 2, 3});
  otherMagic[0] = 'K';
  for (const auto& m : {shortMagic, otherMagic, Bytes{}, Bytes{'{', '}'}})
    EXPECT_EQ(reassembler.reassemble(m, WebRTCChannelKind::control), m);
  // A whole message of 24 bytes or more that opens with the magic is taken for a fragment.
  EXPECT_FALSE(reassembler.reassemble(fragment({}, 0, 2, {}), WebRTCChannelKind::control));
  EXPECT_EQ(reassembler.pendingAssemblies(), 1u);
  // A count of 1 completes at once, beside the assembly still open on the control channel.
  EXPECT_EQ(reassembler.reassemble(fragment({}, 0, 1, {9}), WebRTCChannelKind::video), Bytes{9});
}

TEST(WebRTCFragments, BadHeadersAreDroppedWithoutTouchingOthers) {
  ManualClock clock;
  Reassembler reassembler(clock);
  const std::array<std::uint8_t, 16> a{1}, b{2};
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 0, 2, {1}), WebRTCChannelKind::control));
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 0, 0, {1}), WebRTCChannelKind::control));  // count 0
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 2, 2, {1}), WebRTCChannelKind::control));  // index == count
  // Only a's first fragment is held; the two bad headers carried the same identifier and neither
  // changed nor removed its assembly.
  EXPECT_EQ(reassembler.pendingAssemblies(), 1u);
  // A count that contradicts the assembly discards it.
  EXPECT_FALSE(reassembler.reassemble(fragment(b, 0, 2, {1}), WebRTCChannelKind::control));
  EXPECT_FALSE(reassembler.reassemble(fragment(b, 1, 3, {2}), WebRTCChannelKind::control));
  EXPECT_EQ(reassembler.pendingAssemblies(), 1u);
  EXPECT_EQ(reassembler.reassemble(fragment(a, 1, 2, {2}), WebRTCChannelKind::control), (Bytes{1, 2}));
  // The same identifier on two channels makes two messages.
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 0, 2, {3}), WebRTCChannelKind::control));
  // Identifier a can be used again because its earlier message was completed. Mixing the channels
  // would treat this as a repeat of index 0 and keep 3 instead of 5.
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 0, 2, {5}), WebRTCChannelKind::video));
  EXPECT_EQ(reassembler.reassemble(fragment(a, 1, 2, {6}), WebRTCChannelKind::video), (Bytes{5, 6}));
  EXPECT_EQ(reassembler.reassemble(fragment(a, 1, 2, {4}), WebRTCChannelKind::control), (Bytes{3, 4}));
}

TEST(WebRTCFragments, IncompleteMessageExpiresAfterThreeSeconds) {
  ManualClock clock;
  Reassembler reassembler(clock);
  const std::array<std::uint8_t, 16> a{1}, b{2};
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 0, 2, {1}), WebRTCChannelKind::control));
  EXPECT_FALSE(reassembler.reassemble(fragment(b, 0, 2, {1}), WebRTCChannelKind::control));
  clock.advance(3.0);  // exactly 3 s: still alive
  EXPECT_EQ(reassembler.reassemble(fragment(b, 1, 2, {2}), WebRTCChannelKind::control), (Bytes{1, 2}));
  clock.advance(0.001);
  // The old assembly is removed; this fragment starts a new one that lacks index 0.
  EXPECT_FALSE(reassembler.reassemble(fragment(a, 1, 2, {2}), WebRTCChannelKind::control));
  // Had the old assembly survived, the call above would have returned the joined message. The
  // single pending byte is the new chunk; header bytes are not counted.
  EXPECT_EQ(reassembler.pendingAssemblies(), 1u);
  EXPECT_EQ(reassembler.pendingBytes(), 1u);
  clock.advance(3.5);
  // Expiry runs on any arriving fragment, of any channel.
  EXPECT_EQ(reassembler.reassemble(fragment(b, 0, 1, {7}), WebRTCChannelKind::video), Bytes{7});
  EXPECT_EQ(reassembler.pendingAssemblies(), 0u);
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
}

TEST(WebRTCFragments, MessagePastTheJoiningLimitIsDiscarded) {
  ManualClock clock;
  Reassembler reassembler(clock);
  auto parts = fragments(pattern(Reassembler::maximumMessageBytes + 1));
  ASSERT_EQ(parts.size(), 171u);
  // The first 170 full chunks stay under the limit and the last one passes it by a single byte, so
  // the whole assembly is dropped only then.
  for (auto& f : parts) EXPECT_FALSE(reassembler.reassemble(f, WebRTCChannelKind::control));
  EXPECT_EQ(reassembler.pendingAssemblies(), 0u);
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
  // A late repeat of one fragment starts an assembly that can no longer complete.
  EXPECT_FALSE(reassembler.reassemble(parts[0], WebRTCChannelKind::control));
  EXPECT_EQ(reassembler.pendingAssemblies(), 1u);
}

TEST(WebRTCFragments, AllMessagesBeingJoinedAreCapped) {
  ManualClock clock;
  Reassembler reassembler(clock);
  // Bytes: two nearly complete 8 MiB messages leave room for one more fragment, not two.
  auto first = fragments(pattern(Reassembler::maximumMessageBytes, 1));
  auto second = fragments(pattern(Reassembler::maximumMessageBytes, 2));
  auto third = fragments(pattern(200'000, 3));
  // Leaving out the last fragment holds 170 * 49,152 = 8,355,840 bytes per message, 16,711,680
  // together. One chunk of the third message makes 16,760,832, which fits; a second makes
  // 16,809,984, which does not. Dropping the third leaves room for both closing fragments.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    EXPECT_FALSE(reassembler.reassemble(first[i], WebRTCChannelKind::video));
    EXPECT_FALSE(reassembler.reassemble(second[i], WebRTCChannelKind::video));
  }
  EXPECT_FALSE(reassembler.reassemble(third[0], WebRTCChannelKind::video));
  EXPECT_EQ(reassembler.pendingAssemblies(), 3u);
  EXPECT_FALSE(reassembler.reassemble(third[1], WebRTCChannelKind::video));  // over the cap: third discarded
  EXPECT_EQ(reassembler.pendingAssemblies(), 2u);
  EXPECT_LE(reassembler.pendingBytes(), Reassembler::maximumPendingBytes);
  EXPECT_EQ(reassembler.reassemble(first.back(), WebRTCChannelKind::video), pattern(Reassembler::maximumMessageBytes, 1));
  EXPECT_EQ(reassembler.reassemble(second.back(), WebRTCChannelKind::video), pattern(Reassembler::maximumMessageBytes, 2));

  // Count: past the cap of open assemblies a new message starts none.
  for (std::size_t n = 0; n < Reassembler::maximumPendingAssemblies; ++n) {
    std::array<std::uint8_t, 16> id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = 1;
    EXPECT_FALSE(reassembler.reassemble(fragment(id, 0, 2, {1}), WebRTCChannelKind::control));
  }
  EXPECT_EQ(reassembler.pendingAssemblies(), Reassembler::maximumPendingAssemblies);
  // Its second byte is 0 where the open assemblies have 1, so this identifier matches none of
  // them. Since its first fragment was not kept, the second cannot complete it either.
  const std::array<std::uint8_t, 16> extra{0xEE};
  EXPECT_FALSE(reassembler.reassemble(fragment(extra, 0, 2, {1}), WebRTCChannelKind::control));
  EXPECT_FALSE(reassembler.reassemble(fragment(extra, 1, 2, {2}), WebRTCChannelKind::control));
  EXPECT_EQ(reassembler.pendingAssemblies(), Reassembler::maximumPendingAssemblies);
  // This is the identifier from n == 0: a full table still lets the assemblies already open
  // finish.
  std::array<std::uint8_t, 16> open{};
  open[1] = 1;
  EXPECT_EQ(reassembler.reassemble(fragment(open, 1, 2, {2}), WebRTCChannelKind::control), (Bytes{1, 2}));
  reassembler.reset();
  EXPECT_EQ(reassembler.pendingAssemblies(), 0u);
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

std::size_t heapInUse() {
  // glibc's count of bytes handed out by malloc.
  return mallinfo2().uordblks;
}

TEST(WebRTCFragments, TinyFragmentsCannotHoldTheHeap) {
  ManualClock clock;
  Reassembler reassembler(clock);
  // Baseline for the heap comparison, which is compiled out under AddressSanitizer; hence
  // maybe_unused.
  [[maybe_unused]] const std::size_t before = heapInUse();
  std::size_t peak = 0;
  // 64 messages of 65,534 one-byte fragments (each one short of complete): the byte cap
  // alone would let them hold some 400 MiB.
  for (std::size_t n = 0; n < Reassembler::maximumPendingAssemblies; ++n) {
    std::array<std::uint8_t, 16> id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = 0x5A;
    // Stops at index 65,533 while the header announces 65,535 fragments, so no message completes
    // and the fragment cap is what bounds the memory held.
    for (std::uint16_t index = 0; index < 65'534; ++index) {
      EXPECT_FALSE(reassembler.reassemble(fragment(id, index, 65'535, {1}), WebRTCChannelKind::control));
      ASSERT_LE(reassembler.pendingFragments(), Reassembler::maximumPendingFragments);
    }
    peak = std::max(peak, heapInUse());
    (void)peak;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Fragments in flight cost a map node and a small block each: well under 4 MiB here.
  EXPECT_LT(peak - std::min(peak, before), std::size_t{4} << 20);
#endif
  // The cap never stands in the way of real messages.
  auto a = pattern(Reassembler::maximumMessageBytes, 7);
  auto b = pattern(Reassembler::maximumMessageBytes, 8);
  // Drops what the flood left behind, so the two large messages start with the full allowance.
  reassembler.reset();
  auto fa = fragments(a), fb = fragments(b);
  std::optional<Bytes> ra, rb;
  // Interleaving keeps both messages open together until the last round. There the first joins and
  // frees its bytes before the second's closing fragment arrives, and ra and rb keep the results
  // of that round.
  for (std::size_t i = 0; i < fa.size(); ++i) {
    ra = reassembler.reassemble(fa[i], WebRTCChannelKind::video);
    rb = reassembler.reassemble(fb[i], WebRTCChannelKind::control);
  }
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
  EXPECT_EQ(reassembler.pendingFragments(), 0u);
}

}  // namespace
}  // namespace tessary
