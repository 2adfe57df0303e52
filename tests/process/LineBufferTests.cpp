/*
 * Feeds chunks of bytes to a LineBuffer and checks which lines come out, what stays held and what
 * is dropped. Most cases go through cut(), which treats each string as one read and gathers the
 * lines and counters into a Run. Other tests drive the buffer directly, to send a very long line
 * or to stop the reader early.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/LineBuffer.hpp"

namespace tessary {
namespace {

struct Run {
  std::vector<std::string> lines;
  std::size_t dropped = 0;
  std::size_t held = 0;
  std::size_t largest = 0;
};

// The callback returns true throughout, so cutting is not stopped early. The counters are read
// after the last chunk, which makes held the length of the unfinished tail: 2 for "a\nbc".
Run cut(const std::vector<std::string>& chunks, std::size_t maximum = 1 << 20) {
  LineBuffer buffer(maximum);
  Run run;
  for (const auto& chunk : chunks)
    buffer.append(bytesFromString(chunk), [&](const Bytes& line) {
      run.lines.push_back(stringFromBytes(line));
      return true;
    });
  run.dropped = buffer.droppedLines();
  run.held = buffer.bufferedBytes();
  run.largest = buffer.largestBufferedBytes();
  return run;
}

TEST(LineBuffer, CutsAtLineFeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::size_t held;
  };
  const Case cases[] = {
      {"split over two reads", {"{\"a\":", "1}\n"}, {"{\"a\":1}"}, 0},
      {"three in one read", {"a\nb\nc\n"}, {"a", "b", "c"}, 0},
      {"empty line kept for the reader", {"a\n\nb\n"}, {"a", "", "b"}, 0},
      {"carriage return stays", {"a\r\n"}, {"a\r"}, 0},
      {"tail waits", {"a\nbc"}, {"a"}, 2},
      {"tail completed later", {"a\nbc", "d\n"}, {"a", "bcd"}, 0},
      {"nothing", {""}, {}, 0},
  };
  for (const auto& c : cases) {
    auto run = cut(c.chunks);
    EXPECT_EQ(run.lines, c.lines) << c.name;
    EXPECT_EQ(run.held, c.held) << c.name;
    EXPECT_EQ(run.dropped, 0u) << c.name;
  }
}

TEST(LineBuffer, DropsLinesPastTheBoundWithoutHoldingThem) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::size_t dropped;
  };
  // With a bound of 8, the line feed does not count: eight characters pass and nine are dropped. A
  // long line counts once however many reads it spans, and it counts even before its line feed
  // arrives.
  const Case cases[] = {
      {"exactly the bound", {"12345678\nok\n"}, {"12345678", "ok"}, 0},
      {"one byte over", {"123456789\nok\n"}, {"ok"}, 1},
      {"over across reads", {"12345", "6789", "0123\nok\n"}, {"ok"}, 1},
      {"over, then unfinished", {"1234567890", "abc"}, {}, 1},
      {"two long lines", {"1234567890\n", "abcdefghij\nz\n"}, {"z"}, 2},
  };
  for (const auto& c : cases) {
    auto run = cut(c.chunks, 8);
    EXPECT_EQ(run.lines, c.lines) << c.name;
    EXPECT_EQ(run.dropped, c.dropped) << c.name;
    EXPECT_LE(run.largest, 8u) << c.name;
  }

  // Ten megabytes without a line feed never make the buffer grow past its bound.
  LineBuffer buffer(4096);
  const Bytes block(64 * 1024, 'x');
  // 160 blocks of 64 KiB make 10,485,760 bytes. Once the line is too long, not even its beginning
  // is kept, so the buffer ends up empty.
  for (int i = 0; i < 160; ++i) buffer.append(block, [](const Bytes&) { return true; });
  EXPECT_LE(buffer.largestBufferedBytes(), 4096u);
  EXPECT_EQ(buffer.bufferedBytes(), 0u);
  std::vector<std::string> lines;
  // The first line feed ends the dropped line, which is not delivered. Normal cutting resumes
  // right behind it.
  buffer.append(bytesFromString("\nafter\n"), [&](const Bytes& line) {
    lines.push_back(stringFromBytes(line));
    return true;
  });
  EXPECT_EQ(lines, std::vector<std::string>{"after"});
}

TEST(LineBuffer, StopsWhenTheReaderSaysSo) {
  LineBuffer buffer(64);
  std::vector<std::string> lines;
  buffer.append(bytesFromString("a\nb\nc\n"), [&](const Bytes& line) {
    lines.push_back(stringFromBytes(line));
    // True after "a", when one line is stored, and false after "b", so "c" is not delivered.
    return lines.size() < 2;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessary
