#pragma once

#include <cstdint>
#include <memory>

#include "TessaryCore/foundation/PixelBuffer.hpp"

struct SwsContext;

namespace tessary {

// Scales 32-bit BGRX rows to an NV12 frame with BT.709 video-range coefficients.
class NV12Converter {
 public:
  // No value when libswscale refuses the sizes.
  static std::unique_ptr<NV12Converter> make(int sourceWidth, int sourceHeight, int width, int height);
  ~NV12Converter();
  NV12Converter(const NV12Converter&) = delete;
  NV12Converter& operator=(const NV12Converter&) = delete;

  std::shared_ptr<PixelBuffer> convert(const std::uint8_t* bgrx, int stride) const;

 private:
  NV12Converter() = default;
  SwsContext* context_ = nullptr;
  int sourceHeight_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tessary
