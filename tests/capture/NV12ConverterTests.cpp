/*
 * Checks the conversion of BGRX screen images to NV12 frames against independent results.
 * libswscale serves as the reference for whole frames, a portable converter for the SIMD one, and
 * a whole conversion for frames built from changed parts. Without scaling, a converter works on
 * rows itself and can carry unchanged parts over from its previous frame, so it needs one whole
 * conversion first. Frames already handed out must keep their content while later ones are made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "platform/capture/NV12Converter.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tessary {
namespace {

// Screen-like BGRX content: noise, flat areas, sharp edges on odd rows and columns.
std::vector<std::uint8_t> sampleImage(int width, int height, unsigned seed) {
  // The same seed gives the same image, so a failing size can be run again unchanged.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bgrx(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &bgrx[(std::size_t(y) * width + x) * 4];
      if (y < height / 3) {
        for (int c = 0; c < 4; ++c) p[c] = std::uint8_t(random());
      } else if (y < 2 * height / 3) {
        // Cells of 7 by 5 pixels put many edges on odd columns and rows, inside the 2 by 2 blocks
        // that share one chroma sample.
        bool light = ((x / 7) + (y / 5)) % 2 == 0;
        p[0] = light ? 255 : 0;
        p[1] = light ? 250 : 10;
        p[2] = light ? 245 : 30;
        p[3] = 0xAB;  // the unused byte never counts
      } else {
        // Smooth ramps that wrap at 256, which adds a hard edge now and then.
        p[0] = std::uint8_t(x);
        p[1] = std::uint8_t(y);
        p[2] = std::uint8_t(x + y);
        p[3] = 0;
      }
    }
  return bgrx;
}

// The conversion the stream used before, in one thread: libswscale, point filter (area
// averaging when scaling), accurate rounding, BT.709 video range.
std::shared_ptr<PixelBuffer> swscaleReference(const std::vector<std::uint8_t>& bgrx, int width, int height,
                                              int toWidth = 0, int toHeight = 0) {
  // Zero stands for the source size, so leaving out the target means no scaling.
  if (!toWidth) toWidth = width;
  if (!toHeight) toHeight = height;
  int filter = toWidth == width && toHeight == height ? SWS_POINT : SWS_AREA;
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_BGR0, toWidth, toHeight, AV_PIX_FMT_NV12,
                                       filter | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!context) return nullptr;
  // The source is full range (1) and the target video range (0). Brightness stays at 0, and 1 <<
  // 16 is a factor of one for contrast and saturation in 16.16 fixed point.
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  auto frame = PixelBuffer::makeNV12(toWidth, toHeight);
  const std::uint8_t* source[4] = {bgrx.data(), nullptr, nullptr, nullptr};
  // BGRX is one packed plane with four bytes per pixel, so only the first source entry is used;
  // NV12 fills two planes, luma and chroma.
  int sourceStride[4] = {width * 4, 0, 0, 0};
  std::uint8_t* destination[4] = {frame->luma(), frame->chroma(), nullptr, nullptr};
  int destinationStride[4] = {frame->lumaStride(), frame->chromaStride(), 0, 0};
  sws_scale(context, source, sourceStride, 0, height, destination, destinationStride);
  sws_freeContext(context);
  return frame;
}

// The largest difference of any sample of the two frames.
int largestDifference(const PixelBuffer& a, const PixelBuffer& b) {
  // Both frames must have the same size, since the loops run over the size of the first. Each
  // frame is addressed by its own stride, and row padding is not compared.
  int largest = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      largest = std::max(largest, std::abs(a.luma()[y * a.lumaStride() + x] - b.luma()[y * b.lumaStride() + x]));
  // NV12 has half as many chroma rows, each holding interleaved Cb and Cr, so a row is again as
  // many bytes as the image is wide.
  for (int y = 0; y < a.height() / 2; ++y)
    for (int x = 0; x < a.width(); ++x)
      largest =
          std::max(largest, std::abs(a.chroma()[y * a.chromaStride() + x] - b.chroma()[y * b.chromaStride() + x]));
  return largest;
}

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) { return largestDifference(a, b) == 0; }

// The picture of a frame, copied out.
std::vector<std::uint8_t> picture(const PixelBuffer& frame) {
  // Leaves out the stride padding and owns its bytes, so the copy stays valid as evidence if the
  // frame is written later.
  std::vector<std::uint8_t> out;
  for (int y = 0; y < frame.height(); ++y)
    out.insert(out.end(), frame.luma() + y * frame.lumaStride(), frame.luma() + y * frame.lumaStride() + frame.width());
  for (int y = 0; y < frame.height() / 2; ++y)
    out.insert(out.end(), frame.chroma() + y * frame.chromaStride(),
               frame.chroma() + y * frame.chromaStride() + frame.width());
  return out;
}

TEST(NV12Converter, MatchesLibswscaleWithinOneStepAtEverySize) {
  struct Size {
    int width, height;
  };
  // Whole SIMD steps, a ragged tail, less than one step, the smallest frame.
  const Size sizes[] = {{1920, 1080}, {1662, 1080}, {1108, 720}, {34, 6}, {2, 2}};
  for (const auto& size : sizes) {
    auto bgrx = sampleImage(size.width, size.height, unsigned(size.width));
    auto reference = swscaleReference(bgrx, size.width, size.height);
    ASSERT_TRUE(reference);
    auto converter = NV12Converter::make(size.width, size.height, size.width, size.height);
    ASSERT_TRUE(converter);
    // With equal source and target sizes the converter takes its own row path, which is what this
    // test is meant to measure.
    EXPECT_TRUE(converter->convertsRows());
    auto frame = converter->convert(bgrx.data(), size.width * 4);
    ASSERT_TRUE(frame);
    // The two round differently, so a difference of one step is allowed, but no more.
    EXPECT_LE(largestDifference(*frame, *reference), 1) << size.width << "x" << size.height;
  }
}

// Without SIMD (a CPU without AVX2) the bytes are the same, also for parts of rows.
TEST(NV12Converter, ThePortableRowsGiveTheSameBytes) {
  for (int width : {1920, 1662, 34, 2}) {
    auto bgrx = sampleImage(width, 64, unsigned(width) + 1);
    auto best = NV12Converter::make(width, 64, width, 64);
    auto portable = NV12Converter::make(width, 64, width, 64, NV12Converter::Instructions::portable);
    ASSERT_TRUE(best && portable);
    auto a = best->convert(bgrx.data(), width * 4);
    auto b = portable->convert(bgrx.data(), width * 4);
    EXPECT_TRUE(samePicture(*a, *b)) << width;
    // Changes each byte, since b * 3 + 1 never equals b modulo 256. Pixels outside the parts below
    // are therefore new too, and the two converters must also agree on how far they widen a part
    // with odd edges.
    for (auto& byte : bgrx) byte = std::uint8_t(byte * 3 + 1);
    // At width 34 these are columns 1 to 33 and 17 to 34: odd edges, and starts that fall inside a
    // SIMD step. At width 2 the first one is empty.
    const ImageRect parts[] = {{1, 3, width - 1, 9}, {width / 2, 40, width, 64}};
    a = best->convertChanged(bgrx.data(), width * 4, parts);
    b = portable->convertChanged(bgrx.data(), width * 4, parts);
    EXPECT_TRUE(samePicture(*a, *b)) << width << ", parts";
  }
}

// Video range puts black at 16 and white at 235, with 128 as neutral chroma. Grey 128 gives 16 +
// 128 * 219 / 255, about 126. Red has a BT.709 weight of 0.2126, so its luma is 16 + 0.2126 * 219,
// about 63.
TEST(NV12Converter, GreysAndPrimariesLandOnTheirVideoRangeValues) {
  struct Case {
    std::uint8_t r, g, b;
    int y, cb, cr;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 63, 102, 240},    {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bgrx(64 * 2 * 4);
    for (std::size_t i = 0; i < bgrx.size(); i += 4) {
      bgrx[i] = c.b;
      bgrx[i + 1] = c.g;
      bgrx[i + 2] = c.r;
    }
    auto frame = NV12Converter::make(64, 2, 64, 2)->convert(bgrx.data(), 64 * 4);
    // First and last columns and the two in the middle, to catch errors at the ends of a row and
    // between SIMD steps.
    for (int x : {0, 31, 32, 63}) {
      EXPECT_NEAR(frame->luma()[x], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_NEAR(frame->luma()[frame->lumaStride() + x], c.y, 1);
    }
    // Even offsets hold Cb and the byte after each holds Cr, so only even columns are visited. The
    // two image rows share this one chroma row.
    for (int x : {0, 30, 32, 62}) {
      EXPECT_NEAR(frame->chroma()[x], c.cb, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_NEAR(frame->chroma()[x + 1], c.cr, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    if (c.r == c.g && c.g == c.b) {
      // Stricter than the tolerance above: one step off neutral would tint every grey area of a
      // screen.
      EXPECT_EQ(frame->chroma()[0], 128) << "greys stay exactly grey";
      EXPECT_EQ(frame->chroma()[1], 128);
    }
  }
}

// Frames made from changed parts alone equal whole conversions of the same image, while
// earlier frames that are still held (by an encoder queue, a video track) never change.
TEST(NV12Converter, ChangedPartsGiveTheWholeConversionAndHeldFramesStayAsTheyWere) {
  constexpr int kWidth = 1920, kHeight = 1080;
  auto image = sampleImage(kWidth, kHeight, 3);
  auto converter = NV12Converter::make(kWidth, kHeight, kWidth, kHeight);
  // A second converter that only does whole conversions, so its result can't inherit a mistake
  // from earlier frames.
  auto whole = NV12Converter::make(kWidth, kHeight, kWidth, kHeight);
  ASSERT_TRUE(converter->convert(image.data(), kWidth * 4));

  // Pairs a frame with a copy of its picture from the moment it was made. Holding the reference is
  // what forbids the converter to reuse that buffer.
  struct Held {
    PixelBufferRef frame;
    std::vector<std::uint8_t> copy;
  };
  std::deque<Held> held;
  std::mt19937 random(11);
  for (int step = 0; step < 120; ++step) {
    // One to three parts of any size, odd edges included, the image's edges now and then.
    std::vector<ImageRect> changed;
    int parts = 1 + int(random() % 3);
    for (int b = 0; b < parts; ++b) {
      ImageRect r;
      // The divisors mix edge cases at different steps. Step 0 meets all of them, so its parts
      // cover the whole image; step 11 forces only the left edge.
      r.left = step % 11 == 0 ? 0 : int(random() % kWidth);
      r.top = step % 17 == 0 ? 0 : int(random() % kHeight);
      r.right = std::min(kWidth, r.left + 1 + int(random() % (step % 5 == 0 ? 900 : 60)));
      r.bottom = std::min(kHeight, r.top + 1 + int(random() % (step % 5 == 0 ? 400 : 40)));
      if (step % 13 == 0) r.bottom = kHeight;
      if (step % 7 == 0) r.right = kWidth;
      changed.push_back(r);
      std::uint8_t colour = std::uint8_t(random());
      // Only the three colour bytes change. Each pixel's value depends on its position, so a part
      // copied to the wrong place would be noticed.
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
          for (int c = 0; c < 3; ++c) image[(std::size_t(y) * kWidth + x) * 4 + c] = std::uint8_t(colour + c * 40 + x * y);
    }
    // Parts may overlap and come in any order, and the result must not depend on it.
    std::shuffle(changed.begin(), changed.end(), random);
    auto frame = converter->convertChanged(image.data(), kWidth * 4, changed);
    ASSERT_TRUE(frame);
    auto expected = whole->convert(image.data(), kWidth * 4);
    ASSERT_TRUE(samePicture(*frame, *expected)) << "step " << step;

    // Consumers hold up to eight frames and let go in no particular order.
    held.push_back({frame, picture(*frame)});
    while (held.size() > 1 + random() % 8) {
      auto at = held.begin() + std::ptrdiff_t(random() % held.size());
      // Checked at release, after the converter has made further frames; the frames that are left
      // are checked after the loop.
      ASSERT_EQ(picture(*at->frame), at->copy) << "a held frame was written at step " << step;
      held.erase(at);
    }
  }
  for (const auto& h : held) EXPECT_EQ(picture(*h.frame), h.copy);
}

// Scaling runs in slice threads; the frames equal libswscale's in one thread.
TEST(NV12Converter, AScalingConverterConvertsTheWholeFrameEveryTime) {
  struct Case {
    int fromWidth, fromHeight, width, height;
  };
  const Case cases[] = {{2560, 1440, 1920, 1080}, {1920, 1080, 1280, 720}, {3024, 1964, 1662, 1080}};
  for (const auto& c : cases) {
    auto image = sampleImage(c.fromWidth, c.fromHeight, 5);
    auto converter = NV12Converter::make(c.fromWidth, c.fromHeight, c.width, c.height);
    ASSERT_TRUE(converter);
    // A scaled pixel depends on its neighbours, so this converter doesn't work row by row, and the
    // parts it is given must not limit what it converts.
    EXPECT_FALSE(converter->convertsRows());
    std::vector<PixelBufferRef> frames;
    for (int round = 0; round < 3; ++round) {
      // Starts a third of the way down, while the memset below changes the top quarter. At 1440
      // rows the part begins at row 480 and the change ends before row 360, so a conversion of the
      // named part alone would miss it.
      ImageRect some{0, c.fromHeight / 3, c.fromWidth / 2, c.fromHeight / 2};
      auto frame = round == 0 ? converter->convert(image.data(), c.fromWidth * 4)
                              : converter->convertChanged(image.data(), c.fromWidth * 4, {&some, 1});
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->width(), c.width);
      ASSERT_EQ(frame->height(), c.height);
      // Made anew each round because the image has changed. Here the match must be exact, unlike
      // the one-step tolerance without scaling.
      auto expected = swscaleReference(image, c.fromWidth, c.fromHeight, c.width, c.height);
      EXPECT_TRUE(samePicture(*frame, *expected)) << c.fromWidth << " to " << c.width << ", round " << round;
      frames.push_back(frame);
      // The next round changes rows outside those it names: still a whole conversion.
      std::memset(image.data(), 0x40 * (round + 1), image.size() / 4);
    }
    // Shows that the second round really converted new content and left the first frame untouched.
    EXPECT_FALSE(samePicture(*frames[0], *frames[1]));
  }
}

// A frame needs a size above zero and even target sides, because each chroma sample covers 2 by 2
// pixels. Other requests give a null converter, so callers have to check the result of make().
TEST(NV12Converter, RefusesSizesNoFrameCanHave) {
  EXPECT_FALSE(NV12Converter::make(0, 1080, 1920, 1080));
  EXPECT_FALSE(NV12Converter::make(1920, 1080, 1919, 1080));
  EXPECT_FALSE(NV12Converter::make(1920, 1080, 1920, 0));
  EXPECT_FALSE(NV12Converter::make(1920, 1080, 1920, 1081));
}

}  // namespace
}  // namespace tessary
