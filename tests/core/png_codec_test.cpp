/*
 * Encodes pictures with encode_png and reads them back with libpng, so that the encoder is judged
 * by an independent decoder. Synthetic pixels go in as a cv::Mat or as PngRows, which describe
 * rows held elsewhere, and the decoded samples must equal the expected ones. Tall pictures are
 * also encoded under each StripMode, since the way strips are spread over threads must not change
 * the result. The last tests read the resolution straight from the file's bytes and check which
 * input is refused.
 */
#include "core/png_codec.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <png.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx {
namespace {

// Pixels of a PNG file as 8-bit samples of `channels` channels, read by libpng.
std::vector<uint8_t> decoded(const std::string& file, int channels, int& width, int& height) {
  // libpng's simplified reader needs a zeroed structure with its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // EXPECT and not ASSERT, because gtest's fatal checks can't be used in a function that returns a
  // value.
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
  // This is the layout libpng converts to, not the one found in the file, so the comparison covers
  // pixel values and not the stored colour type.
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  // The size macro works from the width, height and format, so the format has to be set before it.
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, which lets callers compare the result with a
  // packed buffer.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) << image.message;
  return out;
}

TEST(PngCodec, RowsOfEveryChannelCountDecodeToTheirPixels) {
  for (int channels : {1, 3, 4}) {
    for (int level : {0, 1, 2, 6, 9}) {
      const int width = 37, height = 23;
      std::vector<uint8_t> pixels(static_cast<size_t>(width * height * channels));
      for (size_t i = 0; i < pixels.size(); ++i) {
        // The 255 at each seventh byte breaks up the ramp, and i / 97 shifts it slowly so that it
        // does not simply repeat. Byte 1 is 31, byte 7 is 255.
        pixels[i] = static_cast<uint8_t>(i % 7 == 0 ? 255 : (i * 31 + i / 97) & 0xff);
      }
      PngRows rows;
      rows.data = pixels.data();
      rows.stride = static_cast<size_t>(width * channels);
      rows.width = width;
      rows.height = height;
      rows.channels = channels;
      const std::string file = encode_png(rows, {.level = level, .filter = PngFilter::Paeth});
      int w = 0, h = 0;
      EXPECT_EQ(decoded(file, channels, w, h), pixels) << channels << " channels, level " << level;
      EXPECT_EQ(w, width);
      EXPECT_EQ(h, height);
    }
  }
}

// Samples of 16-bit files as libpng reads them: big-endian pairs.
std::vector<uint16_t> decoded16(const std::string& file, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
  image.format = PNG_FORMAT_LINEAR_Y;  // 16-bit grey, as stored when the file is 16-bit grey
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  // The macro counts bytes and a sample takes two: a 6 by 4 picture gives 48 bytes, so 24 samples.
  std::vector<uint16_t> out(PNG_IMAGE_SIZE(image) / 2);
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) << image.message;
  return out;
}

// The ways the strips of a picture are compressed: side by side on the
// pool, within a serial scope (a region's thread, which compresses them one
// after the other), and with the pool bound to one thread.
enum class StripMode { Pool, SerialScope, OneThread };

// Holds one strip mode for as long as the object lives. Pool leaves both members empty; the others
// fill one, whose destructor lifts the restriction again.
struct StripModeScope {
  explicit StripModeScope(StripMode mode) {
    if (mode == StripMode::SerialScope) serial.emplace();
    if (mode == StripMode::OneThread) {
      one_thread.emplace(tbb::global_control::max_allowed_parallelism, 1);
    }
  }
  std::optional<SerialLoops> serial;
  std::optional<tbb::global_control> one_thread;
};

const char* mode_name(StripMode mode) {
  switch (mode) {
    case StripMode::Pool: return "pool";
    case StripMode::SerialScope: return "serial scope";
    case StripMode::OneThread: return "one thread";
  }
  return "";
}

// Pool comes first, so in the comparison of files its output is the one the other modes are held
// against.
constexpr StripMode kStripModes[] = {StripMode::Pool, StripMode::SerialScope, StripMode::OneThread};

TEST(PngCodec, PicturesDecodeToTheirPixelsWithEveryFilter) {
  // Tall enough for many strips compressed apart.
  const int width = 301, height = 1200;
  cv::Mat rgb(height, width, CV_8UC3);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // Of each 50 rows the first 20 are black and the rest vary, so both long runs and changing
      // bytes are compressed. The casts wrap values past 255.
      rgb.at<cv::Vec3b>(r, c) =
          r % 50 < 20 ? cv::Vec3b(0, 0, 0)
                      : cv::Vec3b(static_cast<uint8_t>(r * 3 + c), static_cast<uint8_t>(c * 7),
                                  static_cast<uint8_t>((r ^ c) & 0xff));
    }
  }
  // Copying from datastart to dataend works because a freshly created matrix has no gaps between
  // its rows: 301 * 1200 * 3 bytes.
  const std::vector<uint8_t> want(rgb.datastart, rgb.dataend);
  std::vector<PngOptions> options;
  for (PngFilter f : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Paeth}) {
    for (int level : {0, 1, 6}) options.push_back({.level = level, .filter = f});
  }
  // Four filters at three levels make 12 sets of options; this one adds run-length compression
  // with the filter left at its default.
  options.push_back({.level = 1, .rle = true});
  for (const PngOptions& o : options) {
    // However the strips were spread, the file is the same.
    std::string first;
    for (StripMode mode : kStripModes) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ", filter " +
                   std::to_string(static_cast<int>(o.filter)) + ", level " +
                   std::to_string(o.level) + (o.rle ? ", rle" : ""));
      // The lambda ends the scope as soon as the file is made, so decoding and the next mode run
      // without its restriction.
      const std::string file = [&] {
        const StripModeScope scope(mode);
        return encode_png(rgb, o);
      }();
      int w = 0, h = 0;
      EXPECT_EQ(decoded(file, 3, w, h), want);
      EXPECT_EQ(w, width);
      EXPECT_EQ(h, height);
      // The first mode is compared with itself; the check gains its meaning from the second mode
      // on.
      if (first.empty()) first = file;
      EXPECT_EQ(file, first);
    }
  }
}

TEST(PngCodec, ChannelOrdersFillersAndSixteenBitSamples) {
  // B, G, R, A pixels written as R, G, B, A.
  cv::Mat bgra(3, 5, CV_8UC4);
  for (int i = 0; i < 15; ++i) {
    bgra.at<cv::Vec4b>(i / 5, i % 5) =
        cv::Vec4b(static_cast<uint8_t>(i), 100, 200, static_cast<uint8_t>(255 - i));
  }
  // The members are filled by position, ending with the bgr and drop_fourth flags, so reordering
  // the fields of PngRows would change what this means.
  PngRows rows{bgra.data, bgra.step[0], 5, 3, 4, 8, true, false};
  int w = 0, h = 0;
  std::vector<uint8_t> got = decoded(encode_png(rows), 4, w, h);
  ASSERT_EQ(got.size(), 60u);
  // Pixel 0 is stored as 0, 100, 200, 255 and pixel 1 as 1, 100, 200, 254; the first three swap
  // ends and alpha stays last.
  EXPECT_EQ((std::vector<uint8_t>(got.begin(), got.begin() + 8)),
            (std::vector<uint8_t>{200, 100, 0, 255, 200, 100, 1, 254}));
  // Four bytes a pixel, the fourth not written: a three-channel file.
  rows.channels = 3;
  // channels counts what is written, while a stored pixel still takes four bytes: the same 15
  // pixels now give 45 samples instead of 60.
  rows.drop_fourth = true;
  got = decoded(encode_png(rows), 3, w, h);
  ASSERT_EQ(got.size(), 45u);
  EXPECT_EQ((std::vector<uint8_t>(got.begin(), got.begin() + 6)),
            (std::vector<uint8_t>{200, 100, 0, 200, 100, 1}));
  // 16-bit samples keep every bit.
  cv::Mat grey16(4, 6, CV_16UC1);
  // The largest value, 23 * 2731 = 62813, still fits 16 bits. The two bytes of a sample mostly
  // differ, so swapped bytes would be noticed: 2731 is 0x0AAB.
  for (int i = 0; i < 24; ++i) grey16.at<uint16_t>(i / 6, i % 6) = static_cast<uint16_t>(i * 2731);
  const std::vector<uint16_t> samples =
      decoded16(encode_png(grey16, {.filter = PngFilter::Paeth}), w, h);
  ASSERT_EQ(samples.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(samples[static_cast<size_t>(i)], i * 2731) << i;
}

TEST(PngCodec, EveryEightBitLayoutInEveryFilterAcrossStrips) {
  // Odd width (rows that are no whole number of 8-byte words), tall enough
  // for several strips; padding at the end of each stored row.
  struct Layout {
    int channels;
    bool bgr;
    bool drop_fourth;
  };
  const Layout layouts[] = {{1, false, false}, {3, false, false}, {3, true, false}, {3, true, true},
                            {3, false, true},  {4, false, false}, {4, true, false}};
  const int width = 131, height = 700;
  for (const Layout& l : layouts) {
    const int in_pixel = l.channels + (l.drop_fourth ? 1 : 0);
    // With a filler a row takes 131 * 4 + 5 = 529 bytes. The 5 bytes of padding get the pattern
    // too, so reading them as pixels would spoil the result.
    const size_t stride = static_cast<size_t>(width * in_pixel + 5);
    std::vector<uint8_t> stored(stride * height);
    for (size_t i = 0; i < stored.size(); ++i) {
      stored[i] = static_cast<uint8_t>(i % 11 == 0 ? 0 : (i * 37 + i / 389) & 0xff);
    }
    // What the file must hold: R, G, B (A) or grey, the filler dropped.
    std::vector<uint8_t> want;
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        const uint8_t* p = &stored[r * stride + static_cast<size_t>(c * in_pixel)];
        // For bgr, k = 0, 1, 2 reads bytes 2, 1, 0, and alpha at k = 3 stays in place. A dropped
        // filler is skipped because k stops at channels.
        for (int k = 0; k < l.channels; ++k) want.push_back(p[l.bgr && k < 3 ? 2 - k : k]);
      }
    }
    const PngRows rows{stored.data(), stride, width, height, l.channels, 8, l.bgr, l.drop_fourth};
    for (PngFilter f : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Paeth}) {
      int w = 0, h = 0;
      EXPECT_EQ(decoded(encode_png(rows, {.level = 1, .filter = f}), l.channels, w, h), want)
          << l.channels << " channels, bgr " << l.bgr << ", filler " << l.drop_fourth << ", filter "
          << static_cast<int>(f);
      EXPECT_EQ(w, width);
      EXPECT_EQ(h, height);
    }
  }
}

TEST(PngCodec, IncompressibleRowsDecodeToTheirPixels) {
  // Noise: each strip's compressed stream comes out larger than its rows.
  cv::Mat rgba(700, 401, CV_8UC4);
  // The upper bound is exclusive, so 256 lets each byte value from 0 to 255 occur.
  cv::randu(rgba, cv::Scalar::all(0), cv::Scalar::all(256));
  const std::vector<uint8_t> want(rgba.datastart, rgba.dataend);
  for (StripMode mode : kStripModes) {
    const StripModeScope scope(mode);
    for (int level : {1, 6}) {
      for (PngFilter f : {PngFilter::None, PngFilter::Up}) {
        const std::string file = encode_png(rgba, {.level = level, .filter = f});
        // Proves that the noise really grew: a buffer sized by the pixel bytes alone could not
        // hold this output.
        EXPECT_GT(file.size(), want.size());
        int w = 0, h = 0;
        EXPECT_EQ(decoded(file, 4, w, h), want)
            << mode_name(mode) << ", level " << level << ", filter " << static_cast<int>(f);
      }
    }
  }
}

// One RGB pixel, as the encoder takes rows.
PngRows one_pixel(const uint8_t* rgb, int channels = 3, int width = 1) {
  // The rows point at the caller's bytes without owning them, so those must outlive the encoding.
  // Other channel counts and widths exist for the refusal test.
  PngRows rows;
  rows.data = rgb;
  rows.stride = static_cast<size_t>(channels * width);
  rows.width = width;
  rows.height = 1;
  rows.channels = channels;
  return rows;
}

TEST(PngCodec, PicturesKeepTheResolution) {
  const std::vector<uint8_t> row = {10, 20, 30};
  const std::string file = encode_png(one_pixel(row.data()), {.level = 2, .dpi = 150.0});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  // The read stops after the header, so what libpng holds for it has to be released by hand.
  png_image_free(&image);
  const auto at = file.find("pHYs");
  ASSERT_NE(at, std::string::npos);
  // Going through uint8_t first keeps a byte above 127 from turning into a huge number where char
  // is signed.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(file[i])); };
  // After the four letters of the chunk's name come the horizontal and vertical densities, four
  // big-endian bytes each, then the unit at offset 12. 150 / 0.0254 = 5905.5, rounded up to 5906.
  const uint32_t ppm = byte(at + 4) << 24 | byte(at + 5) << 16 | byte(at + 6) << 8 | byte(at + 7);
  EXPECT_EQ(ppm, 5906u);         // 150 per inch
  EXPECT_EQ(byte(at + 12), 1u);  // per metre
  // Without a dpi the chunk is left out altogether.
  EXPECT_EQ(encode_png(one_pixel(row.data()), {.level = 2}).find("pHYs"), std::string::npos);
}

TEST(PngCodec, RowsTheEncoderCannotHoldAreRefused) {
  const std::vector<uint8_t> row = {0, 1, 2};
  // Each call breaks one rule and keeps the rest valid: two channels, no width, no data, and a
  // level past 9.
  EXPECT_THROW(encode_png(one_pixel(row.data(), 2)), ValueError);
  EXPECT_THROW(encode_png(one_pixel(row.data(), 3, 0)), ValueError);
  EXPECT_THROW(encode_png(one_pixel(nullptr)), ValueError);
  EXPECT_THROW(encode_png(one_pixel(row.data()), {.level = 10}), ValueError);
}

}  // namespace
}  // namespace vx
