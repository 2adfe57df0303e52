#pragma once

// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput and feeds one reader
// that a peer's bytes reach. Failures a reader reports (its own errors) are expected;
// anything else (a crash, a sanitizer report, an unexpected exception type) is a fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary::fuzz {

inline Bytes bytesOf(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }
inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs `read` and swallows the exceptions a reader may throw for bad input; the
// library's errors all derive from std::exception.
template <class F>
void expectingRefusal(F&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace tessary::fuzz
