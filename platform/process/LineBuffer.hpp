#pragma once

#include <cstddef>
#include <functional>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// Cuts a byte stream into lines at line feeds (0x0A), which are removed; nothing
// else is stripped. A line longer than the bound is never held whole: its bytes are
// discarded as they arrive up to its line feed, and it counts as dropped.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t maximumLineBytes) : maximumLineBytes_(maximumLineBytes) {}

  // Calls `onLine` for every line the chunk completes, in order (empty lines too).
  // When `onLine` returns false the rest of the chunk is discarded, so a consumer that
  // cleared or reused the buffer from inside the call sees nothing more of it.
  void append(const Bytes& chunk, const std::function<bool(const Bytes&)>& onLine);
  void clear();

  std::size_t maximumLineBytes() const { return maximumLineBytes_; }
  std::size_t bufferedBytes() const { return buffer_.size(); }
  std::size_t droppedLines() const { return droppedLines_; }
  // The most bytes ever held at once, since creation.
  std::size_t largestBufferedBytes() const { return largestBufferedBytes_; }

 private:
  std::size_t maximumLineBytes_;
  Bytes buffer_;
  bool discarding_ = false;
  std::size_t droppedLines_ = 0;
  std::size_t largestBufferedBytes_ = 0;
};

}  // namespace tessary
