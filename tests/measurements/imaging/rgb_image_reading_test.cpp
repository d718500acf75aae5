/*
 * Checks how an ordinary picture file becomes a colour measurement: its pixels, the images derived
 * from them, its file, EXIF and PNG text metadata, and the refusal of files that are damaged, of
 * unknown format or too large. The fixture owns a temporary folder and a log capture; a test
 * writes a file there, the log is emptied, and the file is then read, so the records belong to
 * that reading. Refusals are compared as whole messages that include the path. One test changes
 * the memory cost per pixel, a setting shared by the whole process, and has to put it back for the
 * tests after it.
 */
#include "measurements/imaging/rgb_image_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "measurements/imaging/imaging_fixtures.h"
#include "measurements/imaging/photo_decode.h"
#include "support/log_capture.h"
#include "support/photo_files.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::failure_text;
using test::image_keys;
using test::metadata_keys;
using Kind = photo::ExifValue::Kind;

// The first three names are also used by index as the channels red, green and blue, so their order
// matters beyond the comparison of keys.
const std::vector<std::string> kImageNames = {"Red",   "Green", "Blue", "Hue", "Saturation",
                                              "Value", "L",     "A",    "B",   "RGB"};
// These keys come first in the metadata, in this order. The PNG text test relies on it when it
// drops this many leading keys to see what the file's own texts added.
const std::vector<std::string> kFileKeys = {
    "width",         "height",       "channels", "original_dtype", "file_size_bytes",
    "file_modified", "file_created", "red_mean", "green_mean",     "blue_mean",
    "red_std",       "green_std",    "blue_std"};

// One row of pixels given as (r, g, b).
cv::Mat bgr_row(const std::vector<std::array<int, 3>>& rgb, int depth = CV_8U) {
  cv::Mat m(1, static_cast<int>(rgb.size()), CV_MAKETYPE(depth, 3));
  for (int i = 0; i < m.cols; ++i) {
    for (int k = 0; k < 3; ++k) {
      // OpenCV keeps blue first, so channel k takes entry 2 - k of the (r, g, b) triple. Only
      // 8-bit and 16-bit depths are filled, so depth must be one of these two.
      const double v = rgb[static_cast<size_t>(i)][static_cast<size_t>(2 - k)];
      if (depth == CV_8U) m.at<cv::Vec3b>(0, i)[k] = static_cast<uint8_t>(v);
      if (depth == CV_16U) m.at<cv::Vec3w>(0, i)[k] = static_cast<uint16_t>(v);
    }
  }
  return m;
}

class PhotoReading : public ::testing::Test {
 protected:
  // A failed write is recorded as a test failure, but the path is still returned and the test runs
  // on.
  std::string write(const std::string& name, const cv::Mat& m,
                    const std::vector<int>& params = {}) {
    const std::string path = path_text(dir_ / name);
    EXPECT_TRUE(cv::imwrite(path, m, params));
    return path;
  }
  // The path of `name` in the folder, after `write` has made it; the log
  // is cleared for what reading it says.
  std::string written_afresh(const std::string& name,
                             const std::function<void(const std::string&)>& write) {
    const std::string path = path_text(dir_ / name);
    write(path);
    logs_.clear();
    return path;
  }
  // Empties the log before constructing, so records() starts with the constructor's first line. An
  // exception from the constructor passes through to the test.
  std::unique_ptr<ColorImageMeasurement> load(const std::string& path) {
    logs_.clear();
    return std::make_unique<ColorImageMeasurement>(path, &logger);
  }
  test::TempDir dir_;
  test::LogCapture logs_;
};

TEST_F(PhotoReading, EightBitPixels) {
  struct Case {
    std::array<int, 3> rgb;
    double hue, saturation, value;
    int l, a, b;  // -1: not checked
  };
  // The last colour is worked out as follows: largest 204, smallest 51, difference 153. Hue is 240
  // + 60 * (51 - 102) / 153 = 220, value is 204 / 255 = 0.8, and saturation is 153 / 204 = 0.75,
  // which in steps of 1/255 becomes 191 / 255.
  const std::vector<Case> cases = {
      {{255, 0, 0}, 0.0, 1.0, 1.0, -1, -1, -1},
      {{0, 255, 0}, 120.0, 1.0, 1.0, -1, -1, -1},
      {{0, 0, 255}, 240.0, 1.0, 1.0, -1, -1, -1},
      {{255, 255, 255}, 0.0, 0.0, 1.0, 255, 128, 128},
      {{0, 0, 0}, 0.0, 0.0, 0.0, 0, 128, 128},
      {{255, 255, 0}, 60.0, 1.0, 1.0, -1, -1, -1},
      {{51, 102, 204}, 220.0, 191.0 / 255.0, 0.8, -1, -1, -1},
  };
  // The cases become one row of pixels, so column i of each image belongs to case i.
  std::vector<std::array<int, 3>> pixels;
  for (const Case& c : cases) pixels.push_back(c.rgb);
  const auto m = load(write("pixels.png", bgr_row(pixels)));
  EXPECT_EQ(image_keys(*m), kImageNames);
  const ImageSet& im = m->images();
  for (int i = 0; i < static_cast<int>(cases.size()); ++i) {
    const Case& c = cases[static_cast<size_t>(i)];
    SCOPED_TRACE(i);
    for (int k = 0; k < 3; ++k) {
      // Multiplying by 257 maps 0 to 255 exactly onto 0 to 65535. The composite holds the same
      // colour as a fraction of 255.
      EXPECT_EQ(im.at(kImageNames[static_cast<size_t>(k)]).at(0, i), c.rgb[k] * 257.0);
      EXPECT_FLOAT_EQ(static_cast<float>(im.at("RGB").at(0, i, k)), c.rgb[k] / 255.0f);
    }
    EXPECT_EQ(im.at("Hue").at(0, i), c.hue);
    EXPECT_FLOAT_EQ(static_cast<float>(im.at("Saturation").at(0, i)),
                    static_cast<float>(c.saturation));
    EXPECT_FLOAT_EQ(static_cast<float>(im.at("Value").at(0, i)), static_cast<float>(c.value));
    if (c.l >= 0) {
      EXPECT_EQ(im.at("L").at(0, i), c.l);
      EXPECT_EQ(im.at("A").at(0, i), c.a);
      EXPECT_EQ(im.at("B").at(0, i), c.b);
    }
  }
  EXPECT_EQ(im.at("Red").dtype(), DType::UInt16);
  EXPECT_EQ(im.at("Hue").dtype(), DType::Float32);
  EXPECT_EQ(im.at("L").dtype(), DType::UInt8);
  EXPECT_EQ(im.at("RGB").dtype(), DType::Float32);
}

TEST_F(PhotoReading, FileKeysAndTheLoadLine) {
  const std::string path = write("leaf.png", cv::Mat(3, 4, CV_8UC3, cv::Scalar(255, 255, 255)));
  const auto m = load(path);
  const ValueMap& md = m->metadata();
  EXPECT_EQ(metadata_keys(md), kFileKeys);
  EXPECT_EQ(md.at("width"), Value(4));
  EXPECT_EQ(md.at("height"), Value(3));
  EXPECT_EQ(md.at("channels"), Value(3));
  EXPECT_EQ(md.at("original_dtype"), Value("uint8"));
  EXPECT_EQ(md.at("file_size_bytes"),
            Value(static_cast<int64_t>(std::filesystem::file_size(path))));
  // The times depend on when the test runs, so only their form is checked.
  const std::regex when(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(md.at("file_modified").as_text(), when));
  EXPECT_TRUE(std::regex_match(md.at("file_created").as_text(), when));
  EXPECT_EQ(md.at("red_mean"), Value(65535.0));
  EXPECT_EQ(md.at("blue_std"), Value(0.0));
  EXPECT_EQ(m->type(), "CLR");
  // A photograph has no instrument header, and code that uses one must expect null here.
  EXPECT_EQ(m->header(), nullptr);
  EXPECT_EQ(m->filepath(), path);
  // The complete log of a clean load, so an added warning fails the test too. The size reads width
  // by height, 4x3, for a picture of 3 rows and 4 columns.
  const std::vector<std::string> lines = {"DEBUG: Initializing new measurement",
                                          "INFO: Loaded leaf.png (uint8, 4x3); EXIF fields: none"};
  EXPECT_EQ(logs_.records(), lines);
}

TEST_F(PhotoReading, ChannelStatistics) {
  cv::Mat m = bgr_row({{0, 10, 255}, {255, 20, 255}, {100, 30, 255}, {0, 40, 255}});
  const auto p = load(write("stats.png", m));
  // The red samples 0, 255, 100 and 0 after multiplying by 257; their mean is 22808.75.
  const double red[] = {0, 65535, 25700, 0};
  const double mean = (65535.0 + 25700.0) / 4.0;
  double var = 0;
  for (double v : red) var += (v - mean) * (v - mean);
  EXPECT_DOUBLE_EQ(p->metadata().at("red_mean").as_real(), mean);
  // The deviation divides by the number of pixels, 4, and not by one less.
  EXPECT_DOUBLE_EQ(p->metadata().at("red_std").as_real(), std::sqrt(var / 4.0));
  EXPECT_EQ(p->metadata().at("green_mean"), Value(25.0 * 257.0));
  EXPECT_EQ(p->metadata().at("blue_std"), Value(0.0));
}

TEST_F(PhotoReading, GreyFile) {
  cv::Mat grey(2, 3, CV_8U);
  // A single index runs through the matrix row by row, so pixel (1, 2) is number 5 and holds 200.
  for (int i = 0; i < 6; ++i) grey.at<uint8_t>(i) = static_cast<uint8_t>(40 * i);
  const auto m = load(write("grey.png", grey));
  // The count describes the picture after it was widened to three channels, not the single channel
  // in the file.
  EXPECT_EQ(m->metadata().at("channels"), Value(3));
  EXPECT_EQ(m->metadata().at("original_dtype"), Value("uint8"));
  EXPECT_TRUE(m->images().at("Red").equals(m->images().at("Green")));
  EXPECT_TRUE(m->images().at("Red").equals(m->images().at("Blue")));
  EXPECT_EQ(m->images().at("Red").at(1, 2), 200.0 * 257.0);
  EXPECT_EQ(cv::countNonZero(m->images().at("Saturation").mat()), 0);
}

TEST_F(PhotoReading, SixteenBitFile) {
  for (const char* name : {"deep.png", "deep.tiff"}) {
    SCOPED_TRACE(name);
    // 65534 is not a multiple of 257, so it would not survive a detour through 8 bits. Finding it
    // again shows that the channels keep their full depth.
    const auto m = load(write(name, bgr_row({{65534, 1000, 0}, {65535, 0, 0}}, CV_16U)));
    EXPECT_EQ(m->metadata().at("original_dtype"), Value("uint16"));
    EXPECT_EQ(m->images().at("Red").at(0, 0), 65534.0);
    EXPECT_EQ(m->images().at("Green").at(0, 0), 1000.0);
    EXPECT_FLOAT_EQ(static_cast<float>(m->images().at("RGB").at(0, 0, 0)), 65534.0f / 65535.0f);
    // Value is held in steps of 1/255 even for a deep file, and it is cut, not rounded: 65534 /
    // 65535 * 255 is 254.996 and gives 254.
    EXPECT_FLOAT_EQ(static_cast<float>(m->images().at("Value").at(0, 0)), 254.0f / 255.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(m->images().at("Value").at(0, 1)), 1.0f);
  }
}

TEST_F(PhotoReading, FloatTiffSaturatesToTheSixteenBitRange) {
  cv::Mat f(1, 4, CV_32FC3);
  // Red takes an ordinary value, one above full scale, a negative one and NaN. In C++ the
  // conversion of the last three to a 16-bit integer is undefined, so the reader has to settle
  // them before it converts.
  const float red[] = {0.5f, 1.5f, -0.2f, std::nanf("")};
  for (int i = 0; i < 4; ++i) f.at<cv::Vec3f>(0, i) = cv::Vec3f(0.25f, 1.0f, red[i]);
  const auto m = load(write("float.tiff", f, {cv::IMWRITE_TIFF_COMPRESSION, 1}));
  EXPECT_EQ(m->metadata().at("original_dtype"), Value("float32"));
  const Image& r = m->images().at("Red");
  EXPECT_EQ(r.at(0, 0), 32767.0);  // 0.5 * 65535 cut toward zero
  EXPECT_EQ(r.at(0, 1), 65535.0);  // above full scale: kept at full scale
  EXPECT_EQ(r.at(0, 2), 0.0);
  EXPECT_EQ(r.at(0, 3), 0.0);
  EXPECT_EQ(m->images().at("Green").at(0, 0), 65535.0);
  // 0.25 * 65535 = 16383.75, cut toward zero like red.
  EXPECT_EQ(m->images().at("Blue").at(0, 0), 16383.0);
}

TEST_F(PhotoReading, AlphaIsDropped) {
  cv::Mat bgra(2, 2, CV_8UC4);
  // Alpha runs from 0 to 180. The colour must come out the same for each of them, so a fully
  // transparent pixel keeps its colour and nothing is blended.
  for (int i = 0; i < 4; ++i) bgra.at<cv::Vec4b>(i) = cv::Vec4b(10 * i, 50, 200, 60 * i);
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  const auto with = load(write("alpha.png", bgra));
  const auto without = load(write("plain.png", bgr));
  EXPECT_EQ(with->metadata().at("channels"), Value(3));
  // Compares the derived images as well as the channels, so alpha cannot leak in at a later step.
  for (const std::string& name : kImageNames) {
    EXPECT_TRUE(with->images().at(name).equals(without->images().at(name))) << name;
  }
}

TEST_F(PhotoReading, ChannelCountsAndShapes) {
  EXPECT_EQ(
      failure_text<ValueError>([] { ColorImageMeasurement::_to_rgb(cv::Mat(2, 2, CV_8UC2)); }),
      "Unsupported number of channels: 2");
  // A matrix of three dimensions is refused by its shape, with the sizes in the message; the
  // two-channel matrix above is refused by its channel count.
  const int sizes[] = {2, 3, 4};
  EXPECT_EQ(
      failure_text<ValueError>([&] { ColorImageMeasurement::_to_rgb(cv::Mat(3, sizes, CV_8U)); }),
      "Unsupported image shape: (2, 3, 4)");
  // OpenCV's reader keeps 3 and 4 channels as blue, green, red (alpha).
  cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(ColorImageMeasurement::_to_rgb(bgr).at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
}

// A file that cannot be read names itself and the reason.
TEST_F(PhotoReading, UnreadableFilesSayWhy) {
  // The pixels do not matter: the cut case uses the first 30 bytes, which keep the JPEG signature
  // but stop before the picture's size.
  const std::string jpeg = test::read_file(write("seed.jpg", cv::Mat(8, 8, CV_8UC3)));
  // The reasons follow the stages of reading: an empty file, an unknown signature, a header that
  // cannot be read, and pixel data that cannot be decoded. The extension plays no part in the
  // reason for broken.jpg, whose content is what is judged.
  const struct {
    std::string name;
    std::function<void(const std::string&)> write;
    std::string reason;
  } cases[] = {
      {"broken.jpg", [](const std::string& p) { test::write_file(p, "not a picture"); },
       "it is not a JPEG, PNG, TIFF, BMP, GIF or netpbm picture"},
      {"empty.png", [](const std::string& p) { test::write_file(p, ""); }, "the file is empty"},
      {"cut.jpg", [&](const std::string& p) { test::write_file(p, jpeg.substr(0, 30)); },
       "its JPEG header cannot be read (the file is damaged or cut short)"},
      {"no_pixels.png", [](const std::string& p) { test::write_png_claiming(p, 300, 200); },
       "its PNG data cannot be decoded (the file is damaged or cut short)"},
      {"broken.gif", [](const std::string& p) { test::write_file(p, "GIF89a\x01"); },
       "its GIF data cannot be decoded (the file is damaged or cut short)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = written_afresh(c.name, c.write);
    const std::string message = "Failed to load image from " + path + ": " + c.reason;
    // The constructor throws the message, and the log gets the same message behind a prefix, so
    // both are built from one string here.
    EXPECT_EQ(failure_text<ValueError>([&] { ColorImageMeasurement m(path, &logger); }), message);
    EXPECT_TRUE(logs_.has("ERROR", "Error loading color image from " + path + ": " + message));
  }
}

// A picture of smooth gradients and some noise, as a photograph compresses.
cv::Mat leaf_picture(int rows, int cols, int channels) {
  cv::Mat picture(rows, cols, CV_8UC(channels));
  // A fixed seed makes the picture the same on each call, which the tests that damage particular
  // bytes depend on.
  cv::RNG rng(3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // The channel count is known only at run time, so the pixel is addressed by bytes and not
      // through a vector type.
      uint8_t* p = picture.ptr<uint8_t>(y) + static_cast<ptrdiff_t>(x) * channels;
      for (int c = 0; c < channels; ++c) {
        // The gradient wraps at 256 and the noise adds -8 to 7; the saturating cast keeps, for
        // instance, 255 + 7 at 255 where a plain cast would wrap to 6.
        p[c] = cv::saturate_cast<uint8_t>((x * (c + 1) + y * (3 - c)) % 256 + rng.uniform(-8, 8));
      }
    }
  }
  return picture;
}

std::string jpeg_bytes(const cv::Mat& picture, bool progressive) {
  std::vector<uchar> out;
  EXPECT_TRUE(cv::imencode(".jpg", picture, out, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive}));
  return std::string(out.begin(), out.end());
}

// `jpeg` with `bytes` between its coded data and its end marker.
std::string before_the_end(const std::string& jpeg, const std::string& bytes) {
  // The last two bytes are taken off as the end marker, so jpeg must end with FF D9 and have
  // nothing after it.
  return jpeg.substr(0, jpeg.size() - 2) + bytes + "\xFF\xD9";
}

// Bytes of 0x00 and 0xFF after the coded data, as cameras pad it.
const std::string kPadding = std::string(10, '\0') + std::string(4, '\xFF') + std::string(6, '\0');

// The JPEG of `picture` padded before its end marker.
std::string padded_before_the_end(const cv::Mat& picture, bool progressive) {
  return before_the_end(jpeg_bytes(picture, progressive), kPadding);
}

// A JPEG is decoded as OpenCV's reader decodes it, pixel for pixel.
TEST_F(PhotoReading, JpegPixelsAsOpenCvDecodesThem) {
  using Coding = test::JpegCoding;
  // Neither 37 nor 53 is a multiple of the 8-pixel block, so the decoders must also agree on the
  // partly used blocks at the edges.
  const cv::Mat colour = leaf_picture(37, 53, 3);
  cv::Mat one_colour_below = leaf_picture(200, 53, 3);
  // The lower 160 rows are one colour and cost the arithmetic coder almost nothing, so its code
  // ends long before the picture does. Such a file is whole and must not be taken for a cut one.
  one_colour_below.rowRange(40, 200).setTo(cv::Scalar(250, 250, 250));
  const struct {
    std::string name;
    std::function<void(const std::string&)> write;
    int type;
  } cases[] = {
      {"baseline.jpg", [&](const std::string& p) { cv::imwrite(p, colour); }, CV_8UC3},
      {"progressive.jpg",
       [&](const std::string& p) {
         cv::imwrite(p, colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
       },
       CV_8UC3},
      {"restarts.jpg",
       [&](const std::string& p) {
         // Restart markers split the coded data into short intervals, so the reader meets markers
         // inside the data that are not the end of the picture.
         cv::imwrite(p, colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2, cv::IMWRITE_JPEG_OPTIMIZE, 1});
       },
       CV_8UC3},
      {"grey.jpg", [](const std::string& p) { cv::imwrite(p, leaf_picture(40, 31, 1)); }, CV_8UC1},
      {"grey_progressive.jpg",
       [](const std::string& p) {
         cv::imwrite(p, leaf_picture(9, 70, 1), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
       },
       CV_8UC1},
      {"cmyk.jpg",
       [](const std::string& p) { test::write_cmyk_jpeg(p, leaf_picture(21, 34, 4), false); },
       CV_8UC3},
      {"cmyk_adobe.jpg",
       [](const std::string& p) { test::write_cmyk_jpeg(p, leaf_picture(21, 34, 4), true, 2); },
       CV_8UC3},
      // Stray bytes before the end marker, as some cameras write them.
      {"padded_before_the_end.jpg",
       [&](const std::string& p) { test::write_file(p, padded_before_the_end(colour, false)); },
       CV_8UC3},
      {"padded_before_the_end_progressive.jpg",
       [&](const std::string& p) { test::write_file(p, padded_before_the_end(colour, true)); },
       CV_8UC3},
      {"padded_before_the_end_arithmetic.jpg",
       [&](const std::string& p) {
         test::write_file(p, before_the_end(test::jpeg_of(colour, Coding::Arithmetic), kPadding));
       },
       CV_8UC3},
      // Stray bytes between header segments.
      {"stray_header_bytes.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::with_stray_header_bytes(jpeg_bytes(colour, false)));
       },
       CV_8UC3},
      {"stray_header_bytes_progressive.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::with_stray_header_bytes(jpeg_bytes(colour, true)));
       },
       CV_8UC3},
      {"stray_header_bytes_arithmetic.jpg",
       [&](const std::string& p) {
         test::write_file(p,
                          test::with_stray_header_bytes(test::jpeg_of(colour, Coding::Arithmetic)));
       },
       CV_8UC3},
      // Arithmetic code, whose decoder meets the end of each restart
      // interval's code, and of a picture whose last rows are one colour,
      // before it has decoded them.
      {"arithmetic.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::jpeg_of(colour, Coding::Arithmetic));
       },
       CV_8UC3},
      {"arithmetic_progressive.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::jpeg_of(colour, Coding::ArithmeticProgressive));
       },
       CV_8UC3},
      {"arithmetic_restarts.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::jpeg_of(colour, Coding::Arithmetic, 1));
       },
       CV_8UC3},
      {"arithmetic_grey.jpg",
       [](const std::string& p) {
         test::write_file(p, test::jpeg_of(leaf_picture(40, 31, 1), Coding::Arithmetic));
       },
       CV_8UC1},
      {"arithmetic_one_colour_below.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::jpeg_of(one_colour_below, Coding::Arithmetic));
       },
       CV_8UC3},
      {"arithmetic_progressive_one_colour_below.jpg",
       [&](const std::string& p) {
         test::write_file(p, test::jpeg_of(one_colour_below, Coding::ArithmeticProgressive));
       },
       CV_8UC3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = path_text(dir_ / c.name);
    c.write(path);
    // The unchanged mode keeps a grey file at one channel, so the expected type tells grey from
    // colour.
    const cv::Mat opencv = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(opencv.empty());
    const cv::Mat ours = photo::read_unchanged(path);
    // Type and size are asserted first, because cv::norm throws on matrices that differ in either.
    ASSERT_EQ(ours.type(), c.type);
    ASSERT_EQ(ours.size(), opencv.size());
    // The infinity norm is the largest single difference, so zero means that each sample agrees.
    EXPECT_EQ(cv::norm(ours, opencv, cv::NORM_INF), 0.0);
  }
}

// A JPEG cut short was decoded whole, its missing rows grey, and the
// decoder's "Premature end of JPEG file" went to the console. Cut or
// damaged, it is refused as the other formats are; a file far too small for
// the picture its header states is refused before anything is decoded.
// A byte changed in the coded data leaves the decoder with coded data
// before the end marker (it said so, and the picture was taken whole), or
// the arithmetic decoder without any before the picture's end (it decodes
// the rest from zeros without a word): only padding may stand before the
// end marker, and arithmetic code must not end before the picture does.
TEST_F(PhotoReading, JpegCutShortOrDamagedIsRefused) {
  using Coding = test::JpegCoding;
  // Large enough to have many rows of blocks: 240 rows in the 15 rows of blocks named below are 16
  // pixels each.
  const cv::Mat picture = leaf_picture(240, 320, 3);
  const std::string baseline = jpeg_bytes(picture, false);
  const std::string progressive = jpeg_bytes(picture, true);
  // Half a file has no end marker. Some cases append one, which hides the cut from a check that
  // looks at the marker alone.
  const auto half = [](const std::string& b) { return b.substr(0, b.size() / 2); };
  const std::string arithmetic = test::jpeg_of(picture, Coding::Arithmetic);
  const std::string arithmetic_progressive = test::jpeg_of(picture, Coding::ArithmeticProgressive);
  // A progressive file without its last scan.
  const std::string scan_missing =
      progressive.substr(0, progressive.rfind("\xFF\xDA")) + "\xFF\xD9";
  // Coded data of 1 bits, which no Huffman code is, in the middle.
  std::string scrambled = baseline;
  for (size_t i = scrambled.size() / 2; i < scrambled.size() / 2 + 64; i += 2) {
    // In coded data FF is followed by 00 to mark it as data and not as a marker, so the pairs add
    // 1 bits without creating one. The length is given because the zero byte would otherwise end
    // the string.
    scrambled.replace(i, 2, std::string("\xFF\x00", 2));
  }
  // The user sees the same refusal for all of these files; the text expected in the log tells
  // which check caught the damage.
  const struct {
    std::string name;
    std::function<void(const std::string&)> write;
    std::string decoder_says;  // in the log
  } cases[] = {
      {"cut.jpg", [&](const std::string& p) { test::write_file(p, half(baseline)); },
       "ends before its end-of-picture marker"},
      {"cut_progressive.jpg", [&](const std::string& p) { test::write_file(p, half(progressive)); },
       "ends before its end-of-picture marker"},
      {"cut_ended.jpg",
       [&](const std::string& p) { test::write_file(p, half(baseline) + "\xFF\xD9"); },
       "libjpeg: Corrupt JPEG data: premature end of data segment"},
      {"cut_ended_progressive.jpg",
       [&](const std::string& p) { test::write_file(p, half(progressive) + "\xFF\xD9"); },
       "libjpeg: Corrupt JPEG data: premature end of data segment"},
      {"scrambled.jpg", [&](const std::string& p) { test::write_file(p, scrambled); },
       "libjpeg: Corrupt JPEG data: bad Huffman code"},
      {"claiming.jpg",
       [](const std::string& p) { test::write_jpeg_claiming(p, 4000, 3000, false); },
       "bytes are fewer than its picture of 4000 \u00d7 3000 pixels takes"},
      {"claiming_progressive.jpg",
       [](const std::string& p) { test::write_jpeg_claiming(p, 4000, 3000, true); },
       "bytes are fewer than its picture of 4000 \u00d7 3000 pixels takes"},
      // A flat picture's arithmetic code takes a few bytes whatever its size.
      {"claiming_arithmetic.jpg",
       [](const std::string& p) { test::write_jpeg_claiming(p, 8000, 8000, Coding::Arithmetic); },
       "bytes are fewer than its picture of 8000 \u00d7 8000 pixels takes"},
      // The decoder reads a few bytes past the coded data as it reads it.
      {"not_padding_before_the_end.jpg",
       [&](const std::string& p) {
         // As long as the padding accepted elsewhere, 20 bytes, but with one byte that is neither
         // 00 nor FF. That byte alone turns padding into left-over coded data.
         test::write_file(
             p, before_the_end(baseline, std::string(12, '\0') + "\x12" + std::string(7, '\0')));
       },
       "extraneous bytes before marker 0xd9"},
      {"cut_ended_arithmetic.jpg",
       [&](const std::string& p) { test::write_file(p, half(arithmetic) + "\xFF\xD9"); },
       "The JPEG file's coded data ends in row 8 of its 15 rows of blocks"},
      {"cut_ended_arithmetic_progressive.jpg",
       [&](const std::string& p) {
         test::write_file(p, half(arithmetic_progressive) + "\xFF\xD9");
       },
       "The JPEG file's scans end before every coefficient of its picture is read"},
      {"last_scan_missing.jpg", [&](const std::string& p) { test::write_file(p, scan_missing); },
       "The JPEG file's scans end before every coefficient of its picture is read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = written_afresh(c.name, c.write);
    ::testing::internal::CaptureStderr();
    const std::string message =
        failure_text<ValueError>([&] { ColorImageMeasurement m(path, &logger); });
    // Ends the capture before the comparisons, so their own failure output is not swallowed by it.
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Failed to load image from " + path +
                           ": its JPEG data cannot be decoded (the file is damaged or cut short)");
    EXPECT_TRUE(logs_.contains(c.decoder_says));
    // Only the log's own records reach the console.
    static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - .*)");
    // The console text is checked line by line. A line without the log's time stamp would have
    // been printed by the decoder library itself.
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
  }
  // The whole files are read.
  test::write_file(path_text(dir_ / "whole.jpg"), progressive);
  // The counterpart of the refusals: the same picture uncut must still be read, so the checks are
  // not simply refusing progressive files.
  EXPECT_EQ(photo::read_unchanged(path_text(dir_ / "whole.jpg")).size(), picture.size());
}

// A byte changed at points of the coded data (bytes whose change the
// Huffman code does not resynchronise after): what the decoder leaves of
// the coded data before the end marker refuses the file.
TEST_F(PhotoReading, JpegOfAChangedByteIsRefused) {
  using Coding = test::JpegCoding;
  const cv::Mat picture = leaf_picture(240, 320, 3);
  // The points belong to this picture and its coded bytes. After a change to the picture or its
  // coding a point may fall on a byte whose change the decoder recovers from, and then another has
  // to be chosen.
  const struct {
    std::string name;
    Coding coding;
    double at;
    uint8_t mask;
  } cases[] = {
      {"baseline_20.jpg", Coding::Baseline, 0.2, 0x5A},
      {"baseline_60.jpg", Coding::Baseline, 0.6, 0x5A},
      {"baseline_80.jpg", Coding::Baseline, 0.8, 0x80},
      {"progressive_50.jpg", Coding::Progressive, 0.5, 0xA5},
      {"progressive_95.jpg", Coding::Progressive, 0.95, 0x10},
      {"arithmetic_20.jpg", Coding::Arithmetic, 0.2, 0x80},
      {"arithmetic_40.jpg", Coding::Arithmetic, 0.4, 0x10},
      {"arithmetic_60.jpg", Coding::Arithmetic, 0.6, 0x10},
      {"arithmetic_80.jpg", Coding::Arithmetic, 0.8, 0x5A},
      {"arithmetic_progressive_80.jpg", Coding::ArithmeticProgressive, 0.8, 0x5A},
      {"arithmetic_progressive_80b.jpg", Coding::ArithmeticProgressive, 0.8, 0x10},
  };
  for (const auto& c : cases) {
    const std::string& name = c.name;
    SCOPED_TRACE(name);
    // The log is emptied after the file is written, so the record looked for below must come from
    // this reading.
    const std::string path = written_afresh(name, [&](const std::string& p) {
      test::write_file(p, test::with_byte_flipped(test::jpeg_of(picture, c.coding), c.at, c.mask));
    });
    // Calls the decoder directly, without a measurement around it: the refusal and its message
    // already arise there.
    EXPECT_EQ(failure_text<ValueError>([&] { photo::read_unchanged(path); }),
              "Failed to load image from " + path +
                  ": its JPEG data cannot be decoded (the file is damaged or cut short)");
    EXPECT_TRUE(logs_.contains("extraneous bytes before marker 0xd9"));
  }
}

// ---- Pictures too large to load, refused from their headers ----

// The file's bytes.
std::string bytes_of(const std::string& path) { return test::read_file(path); }
// Writes two bytes in place; 30000 is 0x7530 and becomes 75 30 in big-endian order and 30 75 in
// little-endian order. The string must already reach past the position.
void put16(std::string& b, size_t at, uint32_t v, bool big_endian) {
  b[at + (big_endian ? 1 : 0)] = static_cast<char>(v & 0xff);
  b[at + (big_endian ? 0 : 1)] = static_cast<char>((v >> 8) & 0xff);
}
// Lowest byte first, as BMP and the little-endian TIFF headers here store their numbers.
void put32le(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The CRC-32 that PNG chunks carry, computed bit by bit over n bytes from a position.
uint32_t crc32_of(const std::string& b, size_t from, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = from; i < from + n; ++i) {
    crc ^= static_cast<uint8_t>(b[i]);
    // Subtracting the low bit from zero gives all ones or all zeros, so the polynomial is mixed in
    // only when that bit was set.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
// Where the first image descriptor of a GIF starts.
size_t gif_descriptor(const std::string& b) {
  // Uses the checked at(), so a file that ends too early throws instead of being read past its
  // end.
  const auto at = [&](size_t i) { return static_cast<uint8_t>(b.at(i)); };
  // The signature takes 6 bytes and the screen description 7, so the global colour table, if there
  // is one, starts at 13.
  size_t pos = 13;
  // The low three bits n stand for 2^(n+1) colours of 3 bytes: n = 0 gives 3 << 1 = 6 bytes for
  // two colours.
  if (at(10) & 0x80) pos += 3u << ((at(10) & 7) + 1);
  while (at(pos) == 0x21) {
    // Steps over the extension's introducer and label. Its data follow in blocks that each start
    // with their length, up to a block of length 0.
    pos += 2;
    while (at(pos) != 0) pos += at(pos) + 1u;
    ++pos;
  }
  // 2C introduces an image; anything else means the walk over the extensions went wrong.
  EXPECT_EQ(at(pos), 0x2C);
  return pos;
}

// A 35-byte GIF whose screen is 32767 x 32767 once took 16.7 GB; a small
// JPEG, PNG, TIFF or BMP whose header claims 30000 x 30000 took gigabytes
// before it failed, and pictures of 16000 x 16000 passed the bound and ran
// out of memory while they were analysed. Each is refused from its header,
// naming the file, its size and what analysing it needs, before a pixel is
// decoded; so is a side OpenCV's reader does not take (a TIFF of 16 million
// rows, one a strip).
TEST_F(PhotoReading, PicturesBeyondTheBoundAreRefusedFromTheirHeaders) {
  const cv::Mat small(16, 16, CV_8UC3, cv::Scalar(10, 20, 30));
  struct Case {
    std::string name;
    std::string bytes;
    int64_t width, height;
  };
  std::vector<Case> cases;
  {
    const std::vector<std::array<uint8_t, 3>> palette = {{0, 0, 0}, {9, 9, 9}};
    test::write_gif(dir_ / "seed.gif", {{1}}, palette, -1);
    std::string screen = bytes_of(path_text(dir_ / "seed.gif"));
    // Width and height of the screen lie at 6 and 8. The single frame stays 1 x 1, so the screen's
    // size alone must be enough for the refusal.
    put16(screen, 6, 32767, false);
    put16(screen, 8, 32767, false);
    cases.push_back({"screen.gif", screen, 32767, 32767});
    std::string frame = bytes_of(path_text(dir_ / "seed.gif"));
    const size_t d = gif_descriptor(frame);
    // After the introducer, the left edge and the top edge come width at 5 and height at 7. Here
    // the screen stays 1 x 1, so a check of the screen alone would let the file through.
    put16(frame, d + 5, 30000, false);
    put16(frame, d + 7, 30000, false);
    cases.push_back({"frame.gif", frame, 30000, 30000});
  }
  {
    std::string jpeg = bytes_of(write("seed.jpg", small));
    // The start of a baseline frame: marker, length and sample depth take 5 bytes, then come the
    // height and the width, in this order.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    put16(jpeg, sof + 5, 30000, true);
    // The sides differ on purpose, so a reader that swaps them gives a wrong message.
    put16(jpeg, sof + 7, 20000, true);
    cases.push_back({"claims.jpg", jpeg, 20000, 30000});
    test::write_jpeg_claiming(dir_ / "seed_p.jpg", 16000, 16000, true);
    cases.push_back({"progressive.jpg", bytes_of(path_text(dir_ / "seed_p.jpg")), 16000, 16000});
  }
  {
    std::string png = bytes_of(write("seed.png", small));
    // Width and height are 4-byte big-endian numbers at 16 and 20. The upper two bytes are zeroed
    // and the lower two set.
    for (size_t at : {16u, 20u}) {
      png[at] = 0;
      png[at + 1] = 0;
      put16(png, at + 2, 30000, true);
    }
    // The checksum covers the chunk's name and its 13 data bytes, 17 bytes from 12, and lies at 29
    // with its highest byte first. Without a new one the header would count as damaged before its
    // size is considered.
    const uint32_t crc = crc32_of(png, 12, 17);
    for (size_t i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
    cases.push_back({"claims.png", png, 30000, 30000});
  }
  {
    // A first directory with ImageWidth and ImageLength only, as LONGs.
    std::string tiff("II*\0\x08\0\0\0\x02\0", 10);
    // A directory entry has 12 bytes: tag, type 4 for a 32-bit number, a count of 1 and the value
    // itself.
    const auto entry = [&](uint16_t tag, uint32_t value) {
      std::string e(12, '\0');
      put16(e, 0, tag, false);
      put16(e, 2, 4, false);
      put32le(e, 4, 1);
      put32le(e, 8, value);
      tiff += e;
    };
    entry(256, 17000);
    entry(257, 16000);
    // A zero offset ends the chain of directories.
    tiff += std::string(4, '\0');
    cases.push_back({"claims.tif", tiff, 17000, 16000});
    // A repeated ImageWidth: the decoder keeps the first, and so does the check.
    tiff = std::string("II*\0\x08\0\0\0\x03\0", 10);
    entry(256, 17000);
    // If this second width were used, the picture would be 10 x 16000 and small enough to load.
    entry(256, 10);
    entry(257, 16000);
    tiff += std::string(4, '\0');
    cases.push_back({"repeated.tif", tiff, 17000, 16000});
    test::write_tiff_claiming(dir_ / "seed_deflate.tif", 16000, 16000, 16, 8);
    cases.push_back({"deflate.tif", bytes_of(path_text(dir_ / "seed_deflate.tif")), 16000, 16000});
    // Only 16.8 million pixels, so the side and not the memory must be the reason for the refusal.
    test::write_tiff_claiming(dir_ / "seed_strips.tif", 1, 16777216, 1, 1);
    cases.push_back({"strips.tif", bytes_of(path_text(dir_ / "seed_strips.tif")), 1, 16777216});
  }
  {
    std::string bmp = bytes_of(write("seed.bmp", small));
    put32le(bmp, 18, 30000);
    // A negative height is how BMP marks this row order. Taken as unsigned it would read
    // 4294937296, so the reader has to use its absolute value.
    put32le(bmp, 22, static_cast<uint32_t>(-30000));  // rows top to bottom
    cases.push_back({"claims.bmp", bmp, 30000, 30000});
    test::write_rle8_bmp(dir_ / "seed_rle.bmp", 16000, 16000);
    cases.push_back({"rle8.bmp", bytes_of(path_text(dir_ / "seed_rle.bmp")), 16000, 16000});
  }
  // The text depends on the machine and the limits of the process, so it is asked for and not
  // written out.
  const std::string limit = photo::photo_memory().limit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = path_text(dir_ / c.name);
    test::write_file(path, c.bytes);
    const std::string size =
        std::to_string(c.width) + " \u00d7 " + std::to_string(c.height) + " pixels";
    const double megapixels = static_cast<double>(c.width) * static_cast<double>(c.height) / 1e6;
    // A side beyond the limit is named before any memory need; otherwise the message gives the
    // megapixels, 272.0 for 17000 x 16000, and the memory to go with them.
    const std::string message =
        "Image too large: " + path + " is " + size +
        (c.height > photo::kMaxPhotoSide
             ? "; pictures are read up to 1048576 pixels a side"
             : " (" + text::fixed(megapixels, 1) + " megapixels); analysing it needs about " +
                   photo::analysis_memory_text(c.width, c.height) + ", more than " + limit);
    logs_.clear();
    EXPECT_EQ(failure_text<ValueError>([&] { ColorImageMeasurement m(path, &logger); }), message);
    EXPECT_TRUE(logs_.has("ERROR", "Error loading color image from " + path + ": " + message));
  }
  // 256 million pixels at 34 bytes each are 8.704 billion bytes.
  EXPECT_EQ(photo::analysis_memory_text(16000, 16000), "8.7 GB");
  // The stated sizes, as read from the headers.
  EXPECT_EQ(photo::header_size(path_text(dir_ / "claims.tif"))->width, 17000);
  EXPECT_EQ(photo::header_size(path_text(dir_ / "seed.png"))->height, 16);
  // For a GIF this function gives no size, although the claiming GIF files above are refused all
  // the same.
  EXPECT_FALSE(photo::header_size(path_text(dir_ / "seed.gif")));
  // A smaller bound of the caller's own is said as such.
  const std::string seed = path_text(dir_ / "seed.png");
  // The second argument is a limit in pixels: 16 * 16 = 256 is more than 100. Both numbers are so
  // small that they show as zero megapixels.
  EXPECT_EQ(failure_text<ValueError>([&] { photo::read_unchanged(seed, 100); }),
            "Image too large: " + seed +
                " is 16 \u00d7 16 pixels (0.0 megapixels); at most 0 megapixels are loaded");
}

// The memory at hand is the least of the bound of a photograph, the
// computer's and the process's: a process limited to less is told so.
TEST(PhotoMemory, TheLeastOfTheBoundTheComputerAndTheProcess) {
  const photo::PhotoMemory m = photo::photo_memory();
  EXPECT_LE(m.bytes, photo::kMaxPhotoBytes);
  EXPECT_GT(m.bytes, 0);
  // The wording names the limit that applied: the program's own bound, the computer's total or
  // available memory, or a limit set on the process. Which one appears depends on where the test
  // runs, so each is accepted.
  const std::regex said(R"(the \d+\.\d GB (a photograph may take|of memory this computer has|)"
                        R"(of memory this computer has available|this process may still use )"
                        R"(within its (memory group's|address-space|data) limit))");
  EXPECT_TRUE(std::regex_match(m.limit, said)) << m.limit;
  // The pixel limit comes from the analysis tool's cost, the lower of the two, because a lower
  // cost lets more pixels fit into the same bytes.
  EXPECT_EQ(photo::kMaxPhotoPixels, photo::kMaxPhotoBytes / photo::kAnalysisToolPhotoBytesPerPixel);
}

// Each program bounds a photograph by what it takes of one: the window's
// cost unless the program sets its own (the analysis tool's is less).
TEST_F(PhotoReading, APhotographIsBoundedByItsProgramsOwnCost) {
  const std::string ppm = path_text(dir_ / "claims.ppm");
  // A header without pixels is enough, since the refusal has to come before any are read.
  test::write_file(ppm, "P6\n30000 30000\n255\n");
  // For 900 million pixels, 34 bytes each make 30.6 GB and 25 bytes each make 22.5 GB.
  struct Row {
    int64_t cost;
    const char* need;
  } rows[] = {{photo::kPhotoBytesPerPixel, "30.6 GB"},
              {photo::kAnalysisToolPhotoBytesPerPixel, "22.5 GB"}};
  for (const Row& row : rows) {
    photo::set_photo_bytes_per_pixel(row.cost);
    EXPECT_EQ(photo::analysis_memory_text(30000, 30000), row.need);
    EXPECT_EQ(failure_text<ValueError>([&] { ColorImageMeasurement m(ppm, &logger); }),
              "Image too large: " + ppm +
                  " is 30000 \u00d7 30000 pixels (900.0 megapixels); analysing it needs about " +
                  row.need + ", more than " + photo::photo_memory().limit);
  }
  // The cost outlives this test. The next one expects 30.6 GB, which holds only with the window's
  // cost in place.
  photo::set_photo_bytes_per_pixel(photo::kPhotoBytesPerPixel);
}

// A file of a format whose size is not read from its header is refused like
// an unreadable one, whatever its name; a netpbm file's size is read.
TEST_F(PhotoReading, FormatsWithoutAKnownHeaderAreNotDecoded) {
  // A Sun raster file, which OpenCV can write, placed under a PNG name below: neither the
  // decoder's ability nor the extension may get it accepted.
  const std::string raster = write("leaf.ras", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  const std::string path = path_text(dir_ / "leaf.png");
  test::write_file(path, bytes_of(raster));
  EXPECT_EQ(failure_text<ValueError>([&] { ColorImageMeasurement m(path, &logger); }),
            "Failed to load image from " + path +
                ": it is not a JPEG, PNG, TIFF, BMP, GIF or netpbm picture");

  const std::string ppm = path_text(dir_ / "claims.ppm");
  // The comment line stands where the size is expected, so the header reader has to skip it.
  test::write_file(ppm, "P6\n# a comment\n30000 30000\n255\n");
  EXPECT_EQ(failure_text<ValueError>([&] { ColorImageMeasurement m(ppm, &logger); }),
            "Image too large: " + ppm +
                " is 30000 \u00d7 30000 pixels (900.0 megapixels); analysing it needs about "
                "30.6 GB, more than " +
                photo::photo_memory().limit);
  // This variant names its fields instead of listing numbers in a fixed order, so it needs its own
  // way of finding the height.
  test::write_file(ppm, "P7\nWIDTH 3\nHEIGHT 20000\nDEPTH 3\nMAXVAL 255\nENDHDR\n");
  EXPECT_EQ(photo::header_size(ppm)->height, 20000);
}

// The images are made block by block of rows: a picture of many blocks
// gives what the whole-image steps give.
TEST_F(PhotoReading, ImagesOfManyRowBlocksMatchTheWholeImageSteps) {
  // 101 rows do not divide evenly into blocks of any size between 2 and 100 rows, so the last
  // block is a short one.
  cv::Mat bgr(101, 7, CV_16UC3);
  cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(65535));
  const auto m = load(write("tall.png", bgr));
  const ImageSet& im = m->images();
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  std::vector<cv::Mat> planes;
  cv::split(rgb, planes);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(im.at(kImageNames[static_cast<size_t>(k)]).equals(Image(planes[k], DType::UInt16)));
  }
  // The reference goes through the static steps on whole images, starting from the loaded channels
  // with 65535 as full scale.
  const Image composite = ColorImageMeasurement::_create_rgb_composite(im.at("Red"), im.at("Green"),
                                                                       im.at("Blue"), 65535.0);
  EXPECT_TRUE(im.at("RGB").equals(composite));
  // Hue, saturation, value and the Lab images are all derived from the composite, so an error in
  // it would show in each of them.
  const auto [h, s, v] = ColorImageMeasurement::_generate_hsv_bands(composite);
  EXPECT_TRUE(im.at("Hue").equals(h));
  EXPECT_TRUE(im.at("Saturation").equals(s));
  EXPECT_TRUE(im.at("Value").equals(v));
  const auto [l, a, b] = ColorImageMeasurement::_generate_lab_bands(composite);
  EXPECT_TRUE(im.at("L").equals(l));
  EXPECT_TRUE(im.at("A").equals(a));
  EXPECT_TRUE(im.at("B").equals(b));
  EXPECT_EQ(m->metadata().at("width"), Value(7));
  EXPECT_EQ(m->metadata().at("height"), Value(101));
}

// A photograph's images cost what is read of them: none is made by the
// load, each is made when it is first read, and writing them into files
// makes each for its file alone, a few rows at a time; the files are those
// of the images made whole.
TEST_F(PhotoReading, ImagesAreMadeWhenFirstRead) {
  cv::Mat bgr(150, 71, CV_8UC3);
  cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(256));
  const std::string path = write("leaf.png", bgr);
  const auto lazy = load(path);
  // Walking the map and asking for name, size or type must not make the pixels.
  for (const auto& [name, image] : lazy->images()) {
    EXPECT_FALSE(image.holds_pixels()) << name;
    EXPECT_EQ(image.rows(), 150);
    EXPECT_EQ(image.cols(), 71);
  }
  EXPECT_EQ(lazy->images().at("RGB").channels(), 3);
  EXPECT_EQ(lazy->images().at("Hue").dtype(), DType::Float32);
  // The statistics are already known after the load, although the red image has not been made.
  EXPECT_EQ(lazy->metadata().at("red_mean"), load(path)->metadata().at("red_mean"));

  // Read: made and kept; the others stay as they were.
  ASSERT_TRUE(lazy->get_image("Hue"));
  (void)lazy->get_image("Hue")->mat();
  EXPECT_TRUE(lazy->images().at("Hue").holds_pixels());
  EXPECT_FALSE(lazy->images().at("Saturation").holds_pixels());

  const auto whole = load(path);
  // Makes each image in full, to serve as the reference for the files and masks below.
  for (const auto& [name, image] : whole->images()) (void)image.mat();
  for (const std::string format : {"tiff", "png"}) {
    SCOPED_TRACE(format);
    test::TempDir out;
    ASSERT_TRUE(lazy->save_raw_images(path_text(out / "lazy"), 1, format));
    ASSERT_TRUE(whole->save_raw_images(path_text(out / "whole"), 1, format));
    for (const std::string& name : kImageNames) {
      const std::string file = "raw_images/CLR_1/" + name + "." + format;
      // Compared byte for byte, so even a difference in how the rows are handed to the encoder
      // shows.
      EXPECT_EQ(test::read_file(out / "lazy" / file), test::read_file(out / "whole" / file))
          << name;
      // Hue was made by the read above and stays made; saving must leave the others unmade.
      if (name != "Hue") {
        EXPECT_FALSE(lazy->images().at(name).holds_pixels()) << name;
      }
    }
  }

  // Masked images are made on first use as well, from the same rows.
  cv::Mat keep(150, 71, CV_8U);
  // The upper bound is exclusive, so the mask holds zeros and ones in no regular pattern.
  cv::randu(keep, 0, 2);
  const Image mask(keep, DType::Bool);
  const auto masked_lazy = lazy->clone();
  const auto masked_whole = whole->clone();
  masked_lazy->apply_mask_operation(mask, "leaf");
  masked_whole->apply_mask_operation(mask, "leaf");
  // Applying the mask makes no pixels yet; the comparison below is the first read.
  EXPECT_FALSE(masked_lazy->images().at("Saturation").holds_pixels());
  for (const std::string& name : kImageNames) {
    EXPECT_TRUE(masked_lazy->images().at(name).equals(masked_whole->images().at(name))) << name;
  }
  // Reading the masked clone must not fill the image of the measurement it was cloned from.
  EXPECT_FALSE(lazy->images().at("Saturation").holds_pixels());
}

// The compressed text of a PNG file is bounded before any reader
// decompresses it: 300 chunks of 8 MB (a 2.3 MB file) took 2.4 GB in the
// size check, the decoder and the metadata reader.
TEST_F(PhotoReading, PngCompressedTextIsBoundedBeforeItIsRead) {
  const std::string many =
      "PNG text too large: {} holds 257 compressed text chunks (zTXt, iTXt, "
      "iCCP); at most 256 are read";
  const std::string large =
      "PNG text too large: {} holds more than 32 MB of compressed text "
      "(zTXt, iTXt, iCCP chunks), the most that is read";
  // The two bounds are tried apart: 257 chunks of 10 bytes break the count, and 5 of 7,990,000
  // bytes, 39,950,000 in all, break the size of 32 * 1024 * 1024 = 33,554,432. One chunk a single
  // byte over is refused, while 4 of 8,000,000 stay below. With 300 large chunks the size is
  // reported, as it is passed at the fifth chunk, long before the count.
  const struct {
    std::string kind;
    int chunks;
    size_t bytes;
    std::string message;  // {} stands for the file
  } cases[] = {
      {"zTXt", 257, 10, many},
      {"iTXt", 257, 10, many},
      {"zTXt", 300, 7'990'000, large},
      {"iTXt", 5, 7'990'000, large},
      {"iCCP", 5, 7'990'000, large},
      {"zTXt", 1, (size_t{32} << 20) + 1, large},
      {"zTXt", 256, 10, "<no failure>"},  // within both bounds
      {"zTXt", 4, 8'000'000, "<no failure>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " x " + std::to_string(c.chunks));
    const std::string path = path_text(dir_ / "text.png");
    test::write_png_with_compressed_text(path, c.kind, c.chunks, c.bytes);
    std::string message = c.message;
    // Puts the path into the expected message; "<no failure>" has no placeholder and stays as it
    // is.
    if (const size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, path);
    EXPECT_EQ(failure_text<ValueError>([&] { ColorImageMeasurement m(path, &logger); }), message);
    // The text reader enforces the same bounds by itself, so calling it without a measurement does
    // not get around them.
    EXPECT_EQ(failure_text<ValueError>([&] { photo::read_png_text(path); }), message);
  }
  // Within the bounds the texts are read, each cut to its length.
  const std::string path = path_text(dir_ / "text.png");
  test::write_png_with_compressed_text(path, "zTXt", 3, 5000);
  // Comments are numbered from 0, so this is the third and last one. Its 5000 bytes are cut to the
  // limit.
  EXPECT_EQ(load(path)->metadata().at("png_Comment2").as_text().size(), photo::kMaxTextBytes);
  test::write_png_with_compressed_text(path, "zTXt", 256, 10);
  EXPECT_EQ(photo::read_png_text(path).size(), 256u);
  // The last of 256 chunks is still there, so the count bound includes 256.
  EXPECT_EQ(load(path)->metadata().at("png_Comment255"), Value("aaaaaaaaaa"));
}

TEST_F(PhotoReading, GifFirstFrame) {
  const std::vector<std::array<uint8_t, 3>> palette = {
      {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {9, 9, 9}};
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    std::vector<std::vector<uint8_t>> rows;
    // The first column cycles through black, red and green, the second is red, and the third uses
    // the transparent index. If the interlaced rows were left in stored order, row 1 would show
    // row 8 and be green instead of red.
    for (int y = 0; y < 9; ++y) rows.push_back({static_cast<uint8_t>(y % 3), 1, 3});
    const auto path = dir_ / (interlaced ? "leaf_i.gif" : "leaf.gif");
    test::write_gif(path, rows, palette, 3, interlaced);
    const auto m = load(path_text(path));
    EXPECT_EQ(m->metadata().at("original_dtype"), Value("uint8"));
    EXPECT_EQ(m->metadata().at("width"), Value(3));
    EXPECT_EQ(m->metadata().at("height"), Value(9));
    const Image& red = m->images().at("Red");
    const Image& green = m->images().at("Green");
    for (int y = 0; y < 9; ++y) {
      EXPECT_EQ(red.at(y, 0), y % 3 == 1 ? 65535.0 : 0.0) << y;
      EXPECT_EQ(green.at(y, 0), y % 3 == 2 ? 65535.0 : 0.0) << y;
      EXPECT_EQ(red.at(y, 1), 65535.0);
      // The palette gives this index (9, 9, 9), which would be 2313. The zero shows that a
      // transparent pixel turns black and does not take its palette colour.
      EXPECT_EQ(m->images().at("Blue").at(y, 2), 0.0);  // transparent
    }
  }
}

TEST_F(PhotoReading, JpegExifTags) {
  const std::string path = write("leaf.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(30, 120, 60)));
  // Next to ordinary tags there are some that must be dropped: a blank text, the change and
  // digitising times, and the version as raw bytes. The time the picture was taken has to stay.
  test::add_exif(path, {
                           {"Exif.Image.Make", "  Verdexa Cam  ", "Ascii"},
                           {"Exif.Image.Orientation", "6", "Short"},
                           {"Exif.Image.Software", "   ", "Ascii"},
                           {"Exif.Image.DateTime", "2024:05:01 10:00:00", "Ascii"},
                           {"Exif.Image.XResolution", "72/1", "Rational"},
                           {"Exif.Photo.ExposureTime", "1/100", "Rational"},
                           {"Exif.Photo.DateTimeOriginal", "2024:05:01 09:59:58", "Ascii"},
                           {"Exif.Photo.DateTimeDigitized", "2024:05:01 09:59:59", "Ascii"},
                           {"Exif.Photo.ExifVersion", "48 50 51 48", "Undefined"},
                           {"Exif.Photo.SubjectArea", "10 20 30", "Short"},
                       });
  const auto m = load(path);
  const ValueMap& md = m->metadata();
  std::vector<std::string> exif;
  for (const auto& [k, v] : md)
    if (k.rfind("exif_", 0) == 0) exif.push_back(k);
  EXPECT_EQ(exif, (std::vector<std::string>{"exif_Make", "exif_Orientation", "exif_XResolution",
                                            "exif_ExposureTime", "exif_DateTimeOriginal",
                                            "exif_SubjectArea"}));
  EXPECT_EQ(md.at("exif_Make"), Value("Verdexa Cam"));
  // Single numbers come out as reals, whether stored whole or as a fraction: 6 becomes 6.0 and
  // 1/100 becomes 0.01.
  EXPECT_EQ(md.at("exif_Orientation"), Value(6.0));
  EXPECT_EQ(md.at("exif_XResolution"), Value(72.0));
  EXPECT_EQ(md.at("exif_ExposureTime"), Value(0.01));
  EXPECT_EQ(md.at("exif_DateTimeOriginal"), Value("2024:05:01 09:59:58"));
  // Several numbers in one tag are joined into a text, since they do not fit one number.
  EXPECT_EQ(md.at("exif_SubjectArea"), Value("10, 20, 30"));
  // Nothing besides the file keys and the listed tags may be added.
  EXPECT_EQ(metadata_keys(md).size(), kFileKeys.size() + exif.size());
  EXPECT_TRUE(logs_.has("INFO",
                        "Loaded leaf.jpg (uint8, 8x8); EXIF fields: ['exif_Make', "
                        "'exif_Orientation', 'exif_XResolution', 'exif_ExposureTime', "
                        "'exif_DateTimeOriginal', 'exif_SubjectArea']"));
}

TEST_F(PhotoReading, PngTextChunks) {
  const auto path = dir_ / "notes.png";
  const std::string long_text(10000, 'x');
  // The byte F6 in Place is Latin-1 and must be converted, whereas Author is already UTF-8 and
  // must not be converted again. Empty holds only blanks and gets no key. Late stands after the
  // pixels, so a reader that stops at them would miss it.
  test::write_png_with_text(path, {
                                      {"Title", "  Leaf 7  "},
                                      {"Place", "K\xf6ln"},
                                      {"Comment", "zipped words", test::PngText::Compressed},
                                      {"Author", "Zo\xc3\xab", test::PngText::International},
                                      {"Empty", "   "},
                                      {"Long", long_text},
                                      {"Late", "after the pixels", test::PngText::Plain, true},
                                  });
  const auto m = load(path_text(path));
  const ValueMap& md = m->metadata();
  std::vector<std::string> keys = metadata_keys(md);
  // Drops the file keys in front, which leaves the keys made from texts, in the order of the
  // chunks.
  keys.erase(keys.begin(), keys.begin() + static_cast<long>(kFileKeys.size()));
  EXPECT_EQ(keys, (std::vector<std::string>{"png_Title", "png_Place", "png_Comment", "png_Author",
                                            "png_Long", "png_Late"}));
  EXPECT_EQ(md.at("png_Title"), Value("Leaf 7"));
  EXPECT_EQ(md.at("png_Place"), Value("K\xc3\xb6ln"));
  EXPECT_EQ(md.at("png_Comment"), Value("zipped words"));
  EXPECT_EQ(md.at("png_Author"), Value("Zo\xc3\xab"));
  EXPECT_EQ(md.at("png_Late"), Value("after the pixels"));
  const std::string& capped = md.at("png_Long").as_text();
  EXPECT_EQ(capped.size(), photo::kMaxTextBytes);
  // The dots count towards the limit: the text with them is exactly as long as allowed.
  EXPECT_EQ(capped.substr(capped.size() - 3), "...");
}

TEST_F(PhotoReading, PngTextChunksOfAPalettePicture) {
  const auto path = dir_ / "palette.png";
  test::write_png_with_text(path,
                            {{"Title", "Leaf 8"}, {"Late", "after", test::PngText::Plain, true}},
                            /*palette=*/true);
  const auto m = load(path_text(path));
  const ValueMap& md = m->metadata();
  EXPECT_EQ(md.at("png_Title"), Value("Leaf 8"));
  EXPECT_EQ(md.at("png_Late"), Value("after"));
  // Pixel (0, 1) holds palette entry 20, (120, 100, 200).
  EXPECT_EQ(m->get_image("Red")->mat().at<uint16_t>(0, 1), 120 * 257);
  EXPECT_EQ(m->get_image("Blue")->mat().at<uint16_t>(0, 1), 200 * 257);
  // The extra palette and transparency chunks must not make the reader warn about a picture that
  // is in order.
  for (const std::string& r : logs_.records()) EXPECT_EQ(r.find("WARNING"), std::string::npos) << r;
}

TEST_F(PhotoReading, FileTheExifReaderCannotOpen) {
  // A PPM picture under a PNG name: OpenCV reads it, Exiv2 knows no such type.
  const std::string ppm = write("leaf.ppm", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
  const std::string path = path_text(dir_ / "leaf.png");
  // Renaming keeps the content, so name and content disagree when the file is read.
  std::filesystem::rename(ppm, path);
  const auto m = load(path);
  // When the metadata reader fails, the load goes on with the pixels and the file keys and adds
  // nothing else.
  EXPECT_EQ(metadata_keys(m->metadata()), kFileKeys);
  EXPECT_EQ(image_keys(*m), kImageNames);
  size_t warnings = 0;
  for (const std::string& r : logs_.records()) {
    // Searching from position 0 and comparing with 0 tests for the beginning of the record; the
    // reason after the path is left open. One such warning is expected, not several for the same
    // file.
    if (r.rfind("WARNING: Could not extract image metadata from " + path + ": ", 0) == 0)
      ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(PhotoExifTags, TypingRule) {
  auto whole = [](int64_t v) {
    photo::ExifValue x;
    x.kind = Kind::Whole;
    x.whole = v;
    return x;
  };
  auto ratio = [](int64_t n, int64_t d) {
    photo::ExifValue x;
    x.kind = Kind::Rational;
    x.numerator = n;
    x.denominator = d;
    return x;
  };
  auto real = [](double v) {
    photo::ExifValue x;
    x.kind = Kind::Real;
    x.real = v;
    return x;
  };
  auto text = [](std::string v) {
    photo::ExifValue x;
    x.kind = Kind::Text;
    x.text = std::move(v);
    return x;
  };
  auto tuple = [](std::vector<photo::ExifValue> items) {
    photo::ExifValue x;
    x.kind = Kind::Tuple;
    x.items = std::move(items);
    return x;
  };
  photo::ExifValue bytes;
  bytes.kind = Kind::Bytes;
  // The second Orientation replaces the first one's value but keeps its place. Both DateTime tags,
  // ExifTag, MakerNote, the blank description and the tag without a value get no key. A tag
  // without a name is keyed by its number, C000 = 49152, and an empty tuple still gets a key.
  const std::vector<photo::ExifTag> tags = {
      {0x0112, "Orientation", whole(1)},
      {0x829A, "ExposureTime", ratio(1, 100)},
      {0x9204, "ExposureBiasValue", ratio(-1, 3)},
      {0x0000, "Zero", ratio(5, 0)},
      {0x0132, "DateTime", text("2024:01:01 00:00:00")},
      {0x9004, "DateTimeDigitized", text("x")},
      {0x8769, "ExifTag", whole(26)},
      {0x927C, "MakerNote", bytes},
      {0x010E, "ImageDescription", text("   ")},
      {0x0213, "YCbCrPositioning", tuple({})},
      {0x0214, "ReferenceBlackWhite", tuple({ratio(1, 2), whole(3), real(0.1f)})},
      {0xC000, "", text("unnamed")},
      {0x011A, "XResolution", real(0.5)},
      {0x0112, "Orientation", whole(8)},
      {0x0131, "Software", text("bad \xff byte")},
      {0x0001, "Nothing", photo::ExifValue{}},
  };
  ValueMap out;
  ColorImageMeasurement::_add_tags(out, tags);
  EXPECT_EQ(
      metadata_keys(out),
      (std::vector<std::string>{"exif_Orientation", "exif_ExposureTime", "exif_ExposureBiasValue",
                                "exif_Zero", "exif_YCbCrPositioning", "exif_ReferenceBlackWhite",
                                "exif_49152", "exif_XResolution", "exif_Software"}));
  EXPECT_EQ(out.at("exif_Orientation"), Value(8.0));
  EXPECT_EQ(out.at("exif_ExposureTime"), Value(0.01));
  EXPECT_EQ(out.at("exif_ExposureBiasValue"), Value(-1.0 / 3.0));
  // A denominator of zero gives NaN. NaN never compares equal, so it is tested by isnan and not
  // against a Value.
  EXPECT_TRUE(std::isnan(out.at("exif_Zero").as_real()));
  EXPECT_EQ(out.at("exif_YCbCrPositioning"), Value(""));
  // The real was made from the float 0.1f, and the text shows all digits of its double value
  // instead of hiding the difference.
  EXPECT_EQ(out.at("exif_ReferenceBlackWhite"), Value("0.5, 3, 0.10000000149011612"));
  EXPECT_EQ(out.at("exif_49152"), Value("unnamed"));
  // A plain real becomes a text, unlike whole numbers and fractions, which become numbers.
  EXPECT_EQ(out.at("exif_XResolution"), Value("0.5"));
  // FF is not valid UTF-8, so the text is read as Latin-1, where FF becomes the two bytes C3 BF.
  EXPECT_EQ(out.at("exif_Software"), Value("bad \xc3\xbf byte"));
}

TEST(PhotoTexts, LogSafeAndCapped) {
  // The literal is split because a d directly after the escape would be read as another hex digit.
  // Line breaks and control characters are written out, so a text from a file cannot start a new
  // log line.
  EXPECT_EQ(photo::log_safe("a\nb\tc\x01\x7f"
                            "d"),
            "a\\nb\\tc\\x01\\x7fd");
  EXPECT_EQ(photo::capped_text("short"), "short");
  // The cut never splits a character.
  std::string accents;
  while (accents.size() < photo::kMaxTextBytes + 10) accents += "\xc3\xa9";
  const std::string cut = photo::capped_text(accents);
  // May fall short of the limit: a two-byte character that does not fit whole in front of the dots
  // is left out.
  EXPECT_LE(cut.size(), photo::kMaxTextBytes);
  // utf8_text leaves valid UTF-8 as it is and converts other bytes, so getting the same text back
  // shows that no half character remains.
  EXPECT_EQ(photo::utf8_text(cut), cut);
  EXPECT_EQ(cut.substr(cut.size() - 5), "\xc3\xa9...");
  EXPECT_EQ(photo::utf8_text("caf\xe9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace vx
