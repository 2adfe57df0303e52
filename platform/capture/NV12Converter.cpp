#include "platform/capture/NV12Converter.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tessary {

std::unique_ptr<NV12Converter> NV12Converter::make(int sourceWidth, int sourceHeight, int width, int height) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || width < 2 || height < 2 || (width & 1) || (height & 1)) return nullptr;
  std::unique_ptr<NV12Converter> c(new NV12Converter());
  bool scaled = sourceWidth != width || sourceHeight != height;
  // Area averaging keeps text legible when shrinking; same-size conversion only needs
  // the colour transform.
  int flags = (scaled ? SWS_AREA : SWS_POINT) | SWS_ACCURATE_RND;
  c->context_ = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12, flags,
                               nullptr, nullptr, nullptr);
  if (!c->context_) return nullptr;
  const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(c->context_, rgb, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  c->sourceHeight_ = sourceHeight;
  c->width_ = width;
  c->height_ = height;
  return c;
}

NV12Converter::~NV12Converter() {
  if (context_) sws_freeContext(context_);
}

std::shared_ptr<PixelBuffer> NV12Converter::convert(const std::uint8_t* bgrx, int stride) const {
  auto frame = PixelBuffer::makeNV12(width_, height_);
  if (!frame) return nullptr;
  const std::uint8_t* source[4] = {bgrx, nullptr, nullptr, nullptr};
  int sourceStride[4] = {stride, 0, 0, 0};
  std::uint8_t* destination[4] = {frame->luma(), frame->chroma(), nullptr, nullptr};
  int destinationStride[4] = {frame->lumaStride(), frame->chromaStride(), 0, 0};
  int rows = sws_scale(context_, source, sourceStride, 0, sourceHeight_, destination, destinationStride);
  if (rows != height_) return nullptr;
  return frame;
}

}  // namespace tessary
