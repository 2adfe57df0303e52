#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "platform/capture/DamagedRows.hpp"

struct SwsContext;

namespace tessary {

// Converts 32-bit BGRX rows to NV12 frames with BT.709 video-range coefficients. At the
// source size it converts itself (SIMD where the CPU has it) and can redo just the
// rows that changed; when scaling it uses libswscale's area averaging on the whole frame.
class NV12Converter {
 public:
  // No value when the sizes cannot be converted.
  static std::unique_ptr<NV12Converter> make(int sourceWidth, int sourceHeight, int width, int height);
  ~NV12Converter();
  NV12Converter(const NV12Converter&) = delete;
  NV12Converter& operator=(const NV12Converter&) = delete;

  // The whole frame.
  std::shared_ptr<PixelBuffer> convert(const std::uint8_t* bgrx, int stride) const;
  // A new frame equal to `previous` (a frame of this converter) but for the source rows
  // in `changed`, converted anew from `bgrx`; `previous` itself is left as it was. A
  // scaling converter converts the whole frame.
  std::shared_ptr<PixelBuffer> convert(const std::uint8_t* bgrx, int stride, const PixelBuffer& previous,
                                       std::span<const RowSpan> changed) const;

  // Whether convert() with changed rows converts only those.
  bool convertsRows() const { return context_ == nullptr; }

 private:
  NV12Converter() = default;
  void convertRows(const std::uint8_t* bgrx, int stride, int begin, int end, PixelBuffer& frame) const;
  SwsContext* context_ = nullptr;  // only when scaling
  int sourceHeight_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tessary
