#include "platform/capture/NV12Converter.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tessary {
namespace {

// BT.709, video range, in Q15: Y = 16 + 219/255 (0.2126 R + 0.7152 G + 0.0722 B);
// Cb and Cr scaled by 224/255. Each row of weights sums to what white needs (219 for
// Y, 0 for Cb and Cr), so greys stay exactly grey.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13072, kVB = -1320;

inline std::uint8_t lumaOf(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYR * p[2] + kYG * p[1] + kYB * p[0] + (16 << 15) + (1 << 14)) >> 15);
}

// Chroma of a 2x2 block comes from the horizontal pair of its lower row, as libswscale's
// point filter takes it, so frames converted either way look the same.
void chromaPairs(const std::uint8_t* row, int from, int to, std::uint8_t* out) {
  for (int x = from; x < to; x += 2) {
    const std::uint8_t* p = row + std::ptrdiff_t(x) * 4;
    int b = p[0] + p[4], g = p[1] + p[5], r = p[2] + p[6];
    out[x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + (128 << 16) + (1 << 15)) >> 16);
    out[x + 1] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + (128 << 16) + (1 << 15)) >> 16);
  }
}

void lumaRow(const std::uint8_t* row, int from, int to, std::uint8_t* out) {
  for (int x = from; x < to; ++x) out[x] = lumaOf(row + std::ptrdiff_t(x) * 4);
}

// Two 16-bit weights in one lane, as _mm256_madd_epi16 pairs them: low, then high.
constexpr int pairOf(int low, int high) {
  return static_cast<int>((static_cast<std::uint32_t>(high) << 16) | (static_cast<std::uint32_t>(low) & 0xFFFFu));
}

// The AVX2 rows below take 32 pixels a step with the same integer arithmetic as the
// plain loops above, so both give equal bytes; the plain loops finish each row.
#define TESSARY_AVX2 __attribute__((target("avx2")))

// Luma of eight pixels as 32-bit values.
TESSARY_AVX2 inline __m256i lumaOfEight(const std::uint8_t* p) {
  const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i weightsBR = _mm256_set1_epi32(pairOf(kYB, kYR));
  const __m256i weightsG = _mm256_set1_epi32(pairOf(kYG, 0));
  const __m256i offset = _mm256_set1_epi32((16 << 15) + (1 << 14));
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i br = _mm256_and_si256(px, lowBytes);                         // B | R << 16
  __m256i gx = _mm256_and_si256(_mm256_srli_epi32(px, 8), lowBytes);  // G | X << 16
  __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, weightsBR), _mm256_madd_epi16(gx, weightsG));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, offset), 15);
}

TESSARY_AVX2 int lumaRowAVX2(const std::uint8_t* row, int width, std::uint8_t* out) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p = row + std::ptrdiff_t(x) * 4;
    __m256i ab = _mm256_packs_epi32(lumaOfEight(p), lumaOfEight(p + 32));
    __m256i cd = _mm256_packs_epi32(lumaOfEight(p + 64), lumaOfEight(p + 96));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
  }
  return x;
}

// Cb, Cr of the eight pixel pairs of 16 pixels, each lane 16-bit Cb | Cr << 16, in
// the pair order 0, 1, 4, 5 | 2, 3, 6, 7 that hadd leaves within 128-bit lanes.
TESSARY_AVX2 inline __m256i chromaOfSixteen(const std::uint8_t* p) {
  const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i uBR = _mm256_set1_epi32(pairOf(kUB, kUR));
  const __m256i uG = _mm256_set1_epi32(pairOf(kUG, 0));
  const __m256i vBR = _mm256_set1_epi32(pairOf(kVB, kVR));
  const __m256i vG = _mm256_set1_epi32(pairOf(kVG, 0));
  const __m256i offset = _mm256_set1_epi32((128 << 16) + (1 << 15));
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Neighbouring pixels summed; no 16-bit half can carry into the next (510 at most).
  __m256i br = _mm256_hadd_epi32(_mm256_and_si256(a, lowBytes), _mm256_and_si256(b, lowBytes));
  __m256i gx = _mm256_hadd_epi32(_mm256_and_si256(_mm256_srli_epi32(a, 8), lowBytes),
                                 _mm256_and_si256(_mm256_srli_epi32(b, 8), lowBytes));
  __m256i u = _mm256_add_epi32(_mm256_madd_epi16(br, uBR), _mm256_madd_epi16(gx, uG));
  __m256i v = _mm256_add_epi32(_mm256_madd_epi16(br, vBR), _mm256_madd_epi16(gx, vG));
  u = _mm256_srai_epi32(_mm256_add_epi32(u, offset), 16);
  v = _mm256_srai_epi32(_mm256_add_epi32(v, offset), 16);
  return _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
}

TESSARY_AVX2 int chromaPairsAVX2(const std::uint8_t* row, int width, std::uint8_t* out) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p = row + std::ptrdiff_t(x) * 4;
    // Each lane shuffle (hadd's, then packus's) is undone by one qword permutation.
    __m256i first = _mm256_permute4x64_epi64(chromaOfSixteen(p), 0xD8);
    __m256i second = _mm256_permute4x64_epi64(chromaOfSixteen(p + 64), 0xD8);
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
  }
  return x;
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace

std::unique_ptr<NV12Converter> NV12Converter::make(int sourceWidth, int sourceHeight, int width, int height,
                                                   Instructions instructions) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || width < 2 || height < 2 || (width & 1) || (height & 1)) return nullptr;
  std::unique_ptr<NV12Converter> c(new NV12Converter());
  if (sourceWidth != width || sourceHeight != height) {
    SwsContext* context = sws_alloc_context();
    if (!context) return nullptr;
    c->context_ = context;
    // Area averaging keeps text legible when shrinking. Scaling a whole 1440p frame
    // takes about 17 ms on one core; slice threads share it out (the result is the same).
    unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    bool set = av_opt_set_int(context, "srcw", sourceWidth, 0) >= 0 &&
               av_opt_set_int(context, "srch", sourceHeight, 0) >= 0 &&
               av_opt_set_int(context, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 &&
               av_opt_set_int(context, "dstw", width, 0) >= 0 && av_opt_set_int(context, "dsth", height, 0) >= 0 &&
               av_opt_set_int(context, "dst_format", AV_PIX_FMT_NV12, 0) >= 0 &&
               av_opt_set_int(context, "sws_flags", SWS_AREA | SWS_ACCURATE_RND, 0) >= 0 &&
               av_opt_set_int(context, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(context, nullptr, nullptr) < 0) return nullptr;
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, rgb, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  }
  c->simd_ = instructions == Instructions::best && haveAVX2();
  c->sourceWidth_ = sourceWidth;
  c->sourceHeight_ = sourceHeight;
  c->width_ = width;
  c->height_ = height;
  return c;
}

NV12Converter::~NV12Converter() {
  if (context_) sws_freeContext(context_);
}

void NV12Converter::convertRect(const std::uint8_t* bgrx, int stride, ImageRect rect, PixelBuffer& frame) const {
  // Whole 2x2 blocks, since a chroma sample covers two rows and two columns.
  rect.left = std::clamp(rect.left, 0, width_) & ~1;
  rect.top = std::clamp(rect.top, 0, height_) & ~1;
  rect.right = std::min((std::clamp(rect.right, 0, width_) + 1) & ~1, width_);
  rect.bottom = std::min((std::clamp(rect.bottom, 0, height_) + 1) & ~1, height_);
  if (rect.empty()) return;
  const bool simd = simd_;
  const int width = rect.right - rect.left;
  for (int y = rect.top; y < rect.bottom; ++y) {
    const std::uint8_t* row = bgrx + std::ptrdiff_t(y) * stride + std::ptrdiff_t(rect.left) * 4;
    std::uint8_t* luma = frame.luma() + std::ptrdiff_t(y) * frame.lumaStride() + rect.left;
    lumaRow(row, simd ? lumaRowAVX2(row, width, luma) : 0, width, luma);
    if (!(y & 1)) continue;
    std::uint8_t* chroma = frame.chroma() + std::ptrdiff_t(y / 2) * frame.chromaStride() + rect.left;
    chromaPairs(row, simd ? chromaPairsAVX2(row, width, chroma) : 0, width, chroma);
  }
}

bool NV12Converter::scale(const std::uint8_t* bgrx, int stride, PixelBuffer& frame) const {
  // Slice threads run only through the frame interface; both frames wrap memory of
  // ours that libav must not free.
  struct Frames {
    AVFrame* source = av_frame_alloc();
    AVFrame* destination = av_frame_alloc();
    ~Frames() {
      av_frame_free(&source);
      av_frame_free(&destination);
    }
  } f;
  if (!f.source || !f.destination) return false;
  auto keep = [](void*, std::uint8_t*) {};
  f.source->width = sourceWidth_;
  f.source->height = sourceHeight_;
  f.source->format = AV_PIX_FMT_BGR0;
  f.source->data[0] = const_cast<std::uint8_t*>(bgrx);
  f.source->linesize[0] = stride;
  f.source->buf[0] = av_buffer_create(f.source->data[0], std::size_t(stride) * sourceHeight_, keep, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
  f.destination->width = width_;
  f.destination->height = height_;
  f.destination->format = AV_PIX_FMT_NV12;
  f.destination->data[0] = frame.luma();
  f.destination->linesize[0] = frame.lumaStride();
  f.destination->data[1] = frame.chroma();
  f.destination->linesize[1] = frame.chromaStride();
  f.destination->buf[0] =
      av_buffer_create(frame.luma(), std::size_t(frame.lumaStride()) * height_ * 3 / 2, keep, nullptr, 0);
  if (!f.source->buf[0] || !f.destination->buf[0]) return false;
  return sws_scale_frame(context_, f.destination, f.source) >= 0;
}

NV12Converter::Pooled* NV12Converter::unusedFrame() {
  // A fresh 3 MB allocation costs its page faults on every frame; a pooled one does not.
  for (auto& pooled : pool_) {
    if (pooled.frame.use_count() != 1) continue;
    // Only the pool holds it: every other holder's last release came before this.
    std::atomic_thread_fence(std::memory_order_acquire);
    return &pooled;
  }
  auto frame = PixelBuffer::makeNV12(width_, height_);
  if (!frame) return nullptr;
  if (pool_.size() >= poolSize) {
    spare_ = Pooled{std::move(frame), 0};
    return &spare_;
  }
  pool_.push_back(Pooled{std::move(frame), 0});
  return &pool_.back();
}

void NV12Converter::remember(std::span<const ImageRect> changed) {
  ++generation_;
  history_.emplace_back(generation_, std::vector<ImageRect>(changed.begin(), changed.end()));
  while (history_.size() > historyLength) history_.pop_front();
}

std::shared_ptr<PixelBuffer> NV12Converter::convert(const std::uint8_t* bgrx, int stride) {
  Pooled* pooled = unusedFrame();
  if (!pooled) return nullptr;
  auto frame = pooled->frame;
  if (!context_) {
    convertRect(bgrx, stride, {0, 0, width_, height_}, *frame);
  } else {
    if (!scale(bgrx, stride, *frame)) {
      pooled->generation = 0;
      return nullptr;
    }
  }
  ImageRect whole{0, 0, width_, height_};
  remember({&whole, 1});
  pooled->generation = generation_;
  last_ = frame;
  return frame;
}

std::shared_ptr<PixelBuffer> NV12Converter::convertChanged(const std::uint8_t* bgrx, int stride,
                                                           std::span<const ImageRect> changed) {
  if (context_ || !last_) return convert(bgrx, stride);
  Pooled* pooled = unusedFrame();
  if (!pooled) return nullptr;
  auto frame = pooled->frame;
  // A pooled frame that is a few frames old needs only the parts changed since; an older
  // or new one starts as a copy of the last frame (same size, so one copy of both planes).
  DamagedRegion redo(width_, height_, 64, 0);
  bool recent = pooled->generation != 0 && !history_.empty() && history_.front().first <= pooled->generation + 1;
  if (recent) {
    for (const auto& [generation, rects] : history_)
      if (generation > pooled->generation)
        for (const ImageRect& rect : rects) redo.add(rect);
    // Converting costs about twice what copying does.
    if (redo.area() > std::int64_t(width_) * height_ / 2) recent = false;
  }
  if (!recent) {
    redo.clear();
    std::memcpy(frame->luma(), last_->luma(), std::size_t(last_->lumaStride()) * height_ * 3 / 2);
  }
  for (const ImageRect& rect : changed) redo.add(rect);
  for (const ImageRect& rect : redo.rects()) convertRect(bgrx, stride, rect, *frame);
  remember(changed);
  pooled->generation = generation_;
  last_ = frame;
  return frame;
}

}  // namespace tessary
