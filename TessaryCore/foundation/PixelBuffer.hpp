#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tessary {

// One captured frame in NV12 (a luma plane, then an interleaved CbCr plane at half
// resolution), BT.709 video range. Shared immutably between the encoder and the
// WebRTC track, so no consumer copies it.
class PixelBuffer {
 public:
  // Even width and height of at least 2; rows are 64-byte aligned for SIMD code.
  static std::shared_ptr<PixelBuffer> makeNV12(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int lumaStride() const { return stride_; }
  int chromaStride() const { return stride_; }
  std::uint8_t* luma() { return data_.get(); }
  std::uint8_t* chroma() { return data_.get() + static_cast<std::size_t>(stride_) * height_; }
  const std::uint8_t* luma() const { return data_.get(); }
  const std::uint8_t* chroma() const { return data_.get() + static_cast<std::size_t>(stride_) * height_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  PixelBuffer(int width, int height, int stride, std::uint8_t* data)
      : width_(width), height_(height), stride_(stride), data_(data) {}
  int width_;
  int height_;
  int stride_;
  std::unique_ptr<std::uint8_t, Free> data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

inline std::shared_ptr<PixelBuffer> PixelBuffer::makeNV12(int width, int height) {
  if (width < 2 || height < 2 || (width & 1) || (height & 1) || width > 16384 || height > 16384) return nullptr;
  int stride = (width + 63) & ~63;
  std::size_t size = static_cast<std::size_t>(stride) * height * 3 / 2;
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) & ~std::size_t{63}));
  if (!data) return nullptr;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, stride, data));
}

}  // namespace tessary
