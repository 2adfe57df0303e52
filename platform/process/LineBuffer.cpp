/*
 * Carries the unfinished tail of each chunk in buffer_ to the next append, so a line may arrive in
 * several pieces.
 */
#include "platform/process/LineBuffer.hpp"

#include <algorithm>

namespace tessary {

void LineBuffer::append(const Bytes& chunk, const std::function<bool(const Bytes&)>& onLine) {
  auto pos = chunk.begin();
  while (pos != chunk.end()) {
    auto lineFeed = std::find(pos, chunk.end(), std::uint8_t{0x0A});
    if (!discarding_) {
      auto length = static_cast<std::size_t>(lineFeed - pos);
      // Checked before the insert, so buffer_ stays within the bound: with a bound of 4, "ab" then
      // "cde\n" is dropped, since 2 + 3 > 4.
      if (buffer_.size() + length > maximumLineBytes_) {
        discarding_ = true;
        ++droppedLines_;
        buffer_.clear();
      } else {
        buffer_.insert(buffer_.end(), pos, lineFeed);
        largestBufferedBytes_ = std::max(largestBufferedBytes_, buffer_.size());
      }
    }
    if (lineFeed == chunk.end()) break;
    if (!discarding_) {
      Bytes line;
      // Emptied before the call, so onLine may itself clear or refill the buffer.
      line.swap(buffer_);
      if (!onLine(line)) return;
    }
    discarding_ = false;
    pos = lineFeed + 1;
  }
}

void LineBuffer::clear() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  discarding_ = false;
}

}  // namespace tessary
