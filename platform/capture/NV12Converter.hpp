#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "platform/capture/DamagedRegion.hpp"

struct SwsContext;

namespace tessary {

// Converts 32-bit BGRX rows to NV12 frames with BT.709 video-range coefficients. At the
// source size it converts itself (SIMD where the CPU has it) and can redo just the
// parts that changed; when scaling it uses libswscale's area averaging, in slice threads,
// on the whole frame.
// Frames come from a small pool: a frame is written again only once every holder has let
// it go. One thread drives a converter.
class NV12Converter {
 public:
  // `portable` leaves out the SIMD rows (they give the same bytes); for checking that.
  enum class Instructions { best, portable };
  // No value when the sizes cannot be converted.
  static std::unique_ptr<NV12Converter> make(int sourceWidth, int sourceHeight, int width, int height,
                                             Instructions instructions = Instructions::best);
  ~NV12Converter();
  NV12Converter(const NV12Converter&) = delete;
  NV12Converter& operator=(const NV12Converter&) = delete;

  // The whole frame.
  std::shared_ptr<PixelBuffer> convert(const std::uint8_t* bgrx, int stride);
  // The next frame, in which only the parts of the source in `changed` differ from the
  // last one made; the rest of `bgrx` must be as it was then. Without a last frame, or
  // when scaling, the whole frame is converted.
  std::shared_ptr<PixelBuffer> convertChanged(const std::uint8_t* bgrx, int stride,
                                              std::span<const ImageRect> changed);

  // Frames kept for reuse at most; past that, frames still held elsewhere are not pooled.
  static constexpr std::size_t poolSize = 6;
  // Frames whose changed parts are remembered, so a pooled frame that old is brought up
  // to date by converting those parts instead of copying a whole frame.
  static constexpr std::size_t historyLength = 8;

  // Whether convertChanged() converts only the changed parts.
  bool convertsRows() const { return context_ == nullptr; }

 private:
  NV12Converter() = default;
  struct Pooled {
    std::shared_ptr<PixelBuffer> frame;
    std::uint64_t generation = 0;  // of the frame it holds; 0 for none
  };
  void convertRect(const std::uint8_t* bgrx, int stride, ImageRect rect, PixelBuffer& frame) const;
  bool scale(const std::uint8_t* bgrx, int stride, PixelBuffer& frame) const;
  Pooled* unusedFrame();
  void remember(std::span<const ImageRect> changed);
  SwsContext* context_ = nullptr;  // only when scaling
  std::vector<Pooled> pool_;
  Pooled spare_;  // a frame made while every pooled one is held
  std::deque<std::pair<std::uint64_t, std::vector<ImageRect>>> history_;  // newest last
  std::uint64_t generation_ = 0;
  std::shared_ptr<const PixelBuffer> last_;
  bool simd_ = false;
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tessary
