/*
 * Checks what image files hold after saving, by reading them back with OpenCV or comparing their
 * bytes. An image passes through up to two steps before the codec: image_in_codec_order puts
 * red-green-blue pictures into the blue-green-red order OpenCV expects, and image_for_file turns
 * the element type into 8 or 16 bits. The tests cover both steps, the choice of file name and
 * format, images whose pixels are not made yet, and failures, which must raise a fixed message and
 * leave no partial file. Each test writes into its own TempDir.
 */
#include "capture/image_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "core/array_ops.h"
#include "core/errors.h"
#include "support/deferred_image.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A one-row image of element type `t` holding `values` (converted as astype does).
Image row_image(DType t, std::vector<double> values, int channels = 1) {
  // The matrix only borrows the vector's memory, so it is cloned below before `values` goes out of
  // scope. The vector's length should be a multiple of `channels`, as the division gives the
  // number of pixels.
  cv::Mat m(1, static_cast<int>(values.size()) / channels, CV_64FC(channels), values.data());
  return arr::astype(Image(m.clone(), DType::Float64), t);
}

// Flattens by row, then column, then channel. For a colour file read by OpenCV, each pixel
// therefore contributes blue, green, red.
std::vector<double> file_values(const cv::Mat& m) {
  std::vector<double> out;
  const Image img(m);
  for (int r = 0; r < img.rows(); ++r)
    for (int c = 0; c < img.cols(); ++c)
      for (int k = 0; k < img.channels(); ++k) out.push_back(img.at(r, c, k));
  return out;
}

// "Kind: message" of the failure `f` raises, "" when it raises none.
std::string failure_of(const std::function<void()>& f) {
  // Only the library's Error is turned into text; another exception type passes through and fails
  // the test.
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "";
}

// Floats whose largest finite value is at most 1 are multiplied by 255 and clipped, so 0.5 gives
// 127.5, cut to 127. Larger ones are stretched from their minimum to their maximum: 3 within 2 to
// 4 also gives 127. NaN and infinities become 0 and do not count towards the range, and a range of
// zero width gives 0. Wider or signed integers keep their low byte, so 300 becomes 44 and -1
// becomes 255. Booleans stay 0 and 1.
TEST(ImageWriter, ElementTypesBecomeWhatTheFileHolds) {
  const struct {
    const char* label;
    DType type;
    std::vector<double> in;
    int file_depth;
    std::vector<double> out;
  } cases[] = {
      {"float64 up to 1 scaled by 255", DType::Float64, {0.0, 0.5, 1.0}, CV_8U, {0, 127, 255}},
      {"float32 stretched", DType::Float32, {2.0, 3.0, 4.0}, CV_8U, {0, 127, 255}},
      {"float32 all 0.7", DType::Float32, {0.7, 0.7}, CV_8U, {178, 178}},
      {"float32 all 5.0", DType::Float32, {5.0, 5.0, 5.0}, CV_8U, {0, 0, 0}},
      {"float64 stretched with negatives", DType::Float64, {-10, 0, 10}, CV_8U, {0, 127, 255}},
      {"negative below 1 clipped", DType::Float32, {-0.5, 0.0, 0.5}, CV_8U, {0, 0, 127}},
      {"one NaN keeps the scale", DType::Float32, {2.0, kNaN, 3.0, 4.0}, CV_8U, {0, 0, 127, 255}},
      {"infinities are 0, finite range",
       DType::Float64,
       {kInf, -kInf, 0.0, 0.5},
       CV_8U,
       {0, 0, 0, 127}},
      {"infinity beside a stretch", DType::Float32, {2.0, kInf, 4.0}, CV_8U, {0, 0, 255}},
      {"no finite value", DType::Float32, {kNaN, kInf}, CV_8U, {0, 0}},
      {"int16 low byte", DType::Int16, {-1, 300}, CV_8U, {255, 44}},
      {"int32 low byte", DType::Int32, {256, -1, 7}, CV_8U, {0, 255, 7}},
      {"int64 low byte", DType::Int64, {257, -2}, CV_8U, {1, 254}},
      {"int8 low byte", DType::Int8, {-128, 5}, CV_8U, {128, 5}},
      {"bool", DType::Bool, {0, 1, 1}, CV_8U, {0, 1, 1}},
      {"uint8 unchanged", DType::UInt8, {0, 17, 255}, CV_8U, {0, 17, 255}},
      {"uint16 unchanged", DType::UInt16, {0, 1000, 65535}, CV_16U, {0, 1000, 65535}},
      {"3-channel float", DType::Float32, {0, 0.5, 1, 1, 0, 0}, CV_8U, {0, 127, 255, 255, 0, 0}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // The label decides the shape: one that starts with '3' makes its values into three-channel
    // pixels, so no single-channel case may start with that digit.
    const int channels = c.label[0] == '3' ? 3 : 1;
    const Image img = row_image(c.type, c.in, channels);
    for (const char* format : {"png", "tiff"}) {
      for (bool high_quality : {true, false}) {
        SCOPED_TRACE(std::string(c.label) + " / " + format + (high_quality ? " / high" : ""));
        const std::string path = save_image(dir / "img", img, high_quality, format);
        // Without IMREAD_UNCHANGED OpenCV would convert to 8-bit blue-green-red, hiding a wrong
        // depth or channel count.
        const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.depth(), c.file_depth);
        EXPECT_EQ(back.channels(), channels);
        EXPECT_EQ(file_values(back), c.out);
      }
    }
  }
}

// The float path replaces NaN and rescales, which must happen on a copy. The comparison relies on
// equals counting NaN as equal to NaN.
TEST(ImageWriter, StoredImageIsNotChanged) {
  const Image img = row_image(DType::Float32, {2.0, kNaN, 4.0});
  test::TempDir dir;
  save_image(dir / "x.png", img);
  EXPECT_TRUE(img.equals(row_image(DType::Float32, {2.0, kNaN, 4.0})));
  // uint8 and uint16 go to the codec without a copy
  const Image frame = row_image(DType::UInt16, {1, 2});
  EXPECT_TRUE(image_for_file(frame).shares_buffer_with(frame));
}

// The last suffix of the path gives way to the format's own, so "F0.5" loses ".5" while "F0.5.png"
// keeps it. A leading dot is no suffix. Format names ignore case, "tif" is written as ".tiff", and
// an unknown or empty format falls back to PNG.
TEST(ImageWriter, FormatChoosesTheExtension) {
  const struct {
    const char* path;
    const char* format;
    const char* written;
  } cases[] = {
      {"F0.5", "png", "F0.png"},         {"Fm.png", "tiff", "Fm.tiff"},
      {"Fm", "TIF", "Fm.tiff"},          {"Fm", "TiFf", "Fm.tiff"},
      {"Fm", "jpg", "Fm.png"},           {"Fm", "", "Fm.png"},
      {"Fm.tif", "tif", "Fm.tiff"},      {"Fm/", "png", "Fm.png"},
      {".hidden", "png", ".hidden.png"}, {"F0.5.png", "png", "F0.5.png"},
  };
  const Image img = row_image(DType::UInt8, {1, 2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.format);
    test::TempDir dir;
    const std::string written = save_image(dir.path().string() + "/" + c.path, img, true, c.format);
    EXPECT_EQ(written, (dir / c.written).string());
    EXPECT_TRUE(fs::is_regular_file(written));
    // Exactly one entry means that no temporary file stays beside the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // the file holds the format its name says
    const std::string head = test::read_file(written).substr(0, 4);
    // "II*" and a zero byte open a little-endian TIFF. The length 4 is given because a plain
    // literal would end at the zero byte.
    EXPECT_EQ(head, std::string(c.written).ends_with(".tiff") ? std::string("II*\0", 4)
                                                              : std::string("\x89PNG"));
  }
}

// A constant image compresses well, which makes the two settings easy to tell apart by size.
TEST(ImageWriter, HighQualityWritesUncompressedTiffWithTheSamePixels) {
  const Image img = Image(cv::Mat(64, 64, CV_16U, cv::Scalar(1234)), DType::UInt16);
  test::TempDir dir;
  const std::string high = save_image(dir / "high", img, true, "tiff");
  const std::string standard = save_image(dir / "standard", img, false, "tiff");
  // 64 x 64 samples of two bytes are 8192 bytes, the least an uncompressed file can take.
  EXPECT_GE(fs::file_size(high), 64u * 64u * 2u);
  EXPECT_LT(fs::file_size(standard), fs::file_size(high));
  for (const auto& p : {high, standard}) {
    const cv::Mat back = cv::imread(p, cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(Image(back).equals(img)) << p;
  }
}

// TIFF files hold the very bytes OpenCV's writer gives the same image with
// the same settings (uncompressed for high quality, else its default), and
// PNG files the same pixels, for frames, masks and colour pictures, large
// enough for the TIFF to go out in several writes.
TEST(ImageWriter, FilesAreThoseOfOpenCvsWriter) {
  // 613 x 517 samples of two bytes make 633842 bytes of pixels, and noise keeps the compressed
  // file large too.
  cv::Mat frame(613, 517, CV_16UC1);
  cv::randu(frame, 0, 65535);
  cv::Mat picture(5, 9, CV_8UC3);
  cv::randu(picture, 0, 255);
  cv::Mat alpha(4, 3, CV_8UC4);
  cv::randu(alpha, 0, 255);
  const Image images[] = {Image(frame, DType::UInt16), Image(picture, DType::UInt8),
                          Image(alpha, DType::UInt8),
                          Image(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), DType::Bool)};
  for (const Image& img : images) {
    for (const bool high_quality : {true, false}) {
      SCOPED_TRACE(img.shape_text() + (high_quality ? " / high" : ""));
      // OpenCV's encoder gets the converted data, not the original, so the comparison covers the
      // writer alone.
      const Image data = image_for_file(img);
      std::vector<uchar> want;
      ASSERT_TRUE(cv::imencode(
          ".tiff", data.mat(), want,
          high_quality ? std::vector<int>{cv::IMWRITE_TIFF_COMPRESSION, 1} : std::vector<int>{}));
      test::TempDir dir;
      EXPECT_EQ(test::read_file(save_image(dir / "x", img, high_quality, "tiff")),
                std::string(want.begin(), want.end()));
      const cv::Mat back =
          cv::imread(save_image(dir / "x", img, high_quality, "png"), cv::IMREAD_UNCHANGED);
      std::vector<uchar> opencv_png;
      ASSERT_TRUE(cv::imencode(".png", data.mat(), opencv_png));
      // The PNG is compared after decoding, because the same pixels can be compressed into
      // different bytes.
      const cv::Mat want_back = cv::imdecode(opencv_png, cv::IMREAD_UNCHANGED);
      // The element-wise comparison below needs equal types, so a mismatch has to stop the test
      // here.
      ASSERT_EQ(back.type(), want_back.type());
      // countNonZero accepts a single channel only, so the channels are laid side by side first.
      EXPECT_EQ(cv::countNonZero(cv::Mat(back != want_back).reshape(1)), 0);
    }
  }
}

TEST(ImageWriter, PicturesInRgbOrderArePutIntoCodecOrder) {
  // Pure red as red-green-blue floats; marked so or known by the name "RGB".
  const Image red = row_image(DType::Float32, {1, 0, 0, 1, 0, 0}, 3);
  // The mark travels with the image, so it triggers the conversion under any name, as the "Fm" and
  // "OJIP" cases show.
  const Image marked = red.with_rgb_order();
  const Image marked8 = row_image(DType::UInt8, {255, 0, 0}, 3).with_rgb_order();
  const Image red_alpha = row_image(DType::UInt8, {255, 0, 0, 9}, 4);
  const Image red64 = row_image(DType::Float64, {1, 0, 0}, 3);
  const Image plane = row_image(DType::Float32, {0.0, 1.0});
  // Unmarked images are converted only under the exact name "RGB"; "rgb" and "RGB image" leave the
  // order alone. Converted red (1, 0, 0) is stored as 0, 0, 255, and unconverted as 255, 0, 0. A
  // fourth channel is dropped on conversion, and a single plane has no order to change.
  const struct {
    const char* name;
    const Image* image;
    std::vector<double> file;  // as stored: blue, green, red[, alpha]
  } cases[] = {
      {"RGB", &red, {0, 0, 255, 0, 0, 255}},
      {"rgb", &red, {255, 0, 0, 255, 0, 0}},
      {"RGB image", &red, {255, 0, 0, 255, 0, 0}},
      {"Fm", &red, {255, 0, 0, 255, 0, 0}},
      {"Fm", &marked, {0, 0, 255, 0, 0, 255}},
      {"OJIP Curve visualisation", &marked8, {0, 0, 255}},
      {"RGB", &red_alpha, {0, 0, 255}},
      {"RGB", &red64, {255, 0, 0}},  // not convertible: written as it is
      {"RGB", &plane, {0, 255}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.image->shape_text());
    const fs::path path = dir / "out.png";
    save_image_with_rgb_conversion(path, *c.image, c.name);
    EXPECT_EQ(file_values(cv::imread(path.string(), cv::IMREAD_UNCHANGED)), c.file);
  }
  EXPECT_EQ(red.at(0, 0, 0), 1.0);  // the stored picture keeps its order
}

// An image whose pixels are not made yet is written a few rows at a time
// (a TIFF) or made for its bytes alone (a PNG): the files are those of the
// same pixels held, float ranges and the codec's channel order included,
// and the image keeps no pixels.
TEST(ImageWriter, ImagesNotMadeYetAreWrittenAsTheirPixelsWouldBe) {
  cv::Mat frame(613, 517, CV_16UC1);
  cv::randu(frame, 0, 65535);
  cv::Mat stretched(300, 41, CV_32FC1);
  cv::randu(stretched, -5.0, 400.0);
  // One NaN in the middle checks that the range is found without it and that its own pixel is
  // written as 0.
  stretched.at<float>(7, 3) = std::numeric_limits<float>::quiet_NaN();
  // Values up to 1 take the multiply-by-255 path, while the picture above, reaching about 400, is
  // stretched. A range taken from a few rows at a time would give other bytes than the range of
  // the whole image.
  cv::Mat unit(200, 33, CV_32FC3);
  cv::randu(unit, 0.0, 1.0);
  cv::Mat colour(97, 51, CV_8UC4);
  cv::randu(colour, 0, 255);
  // Samples below 0 and above 255 exercise the low-byte conversion of signed integers.
  cv::Mat small(90, 20, CV_16SC1);
  cv::randu(small, -300, 300);
  const struct {
    const char* name;
    Image image;
  } cases[] = {
      {"Fm", Image(frame, DType::UInt16)},
      {"Hue", Image(stretched, DType::Float32)},
      {"RGB", Image(unit, DType::Float32)},
      {"Picture", Image(unit, DType::Float32).with_rgb_order()},
      {"RGB", Image(colour, DType::UInt8)},
      {"Mask", Image(cv::Mat(70, 9, CV_8UC1, cv::Scalar(1)), DType::Bool)},
      {"Labels", Image(small, DType::Int16)},
      {"Empty range", Image(cv::Mat(40, 5, CV_64FC1, cv::Scalar(5.0)), DType::Float64)},
      {"All NaN", Image(cv::Mat(40, 5, CV_32FC1, cv::Scalar(std::nan(""))), DType::Float32)},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    for (const char* format : {"tiff", "png"}) {
      for (const bool high_quality : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " " + c.image.shape_text() + " " + format +
                     (high_quality ? " high" : ""));
        // A new copy for each combination, so pixels kept by an earlier save could not influence a
        // later one.
        const Image deferred = test::deferred_copy(c.image);
        // Both versions go through image_in_codec_order with the same name, so the held file is a
        // fair reference for channel order as well as pixels.
        save_image(dir / "held", image_in_codec_order(c.image, c.name), high_quality, format);
        save_image(dir / "deferred", image_in_codec_order(deferred, c.name), high_quality, format);
        const std::string ext = std::string(".") + format;
        // Here even PNG files must match byte for byte, since the same writer produces both.
        EXPECT_EQ(test::read_file(dir / ("deferred" + ext)), test::read_file(dir / ("held" + ext)));
        // Saving must not leave the pixels cached in the image, or writing many such images would
        // hold them all in memory.
        EXPECT_FALSE(deferred.holds_pixels());
      }
    }
  }
}

// An empty image or a path without a file name is a ValueError; a write that cannot be carried out
// is a RuntimeError. The message names the final path, so "a" is reported as "a.png", except that
// a path with no file name is quoted as given.
TEST(ImageWriter, FailedWritesAreErrors) {
  test::TempDir dir;
  const Image img = row_image(DType::UInt8, {1, 2});
  test::write_file(dir / "file", "x");
  // A folder already holds the name that "taken" turns into, so the finished file cannot be put
  // there.
  fs::create_directory(dir / "taken.png");
  const std::string base = dir.path().string();
  const struct {
    fs::path path;
    Image image;
    std::string failure;
  } cases[] = {
      {dir / "missing" / "a.png", img,
       "RuntimeError: Failed to write image: " + base + "/missing/a.png"},
      {dir / "file" / "a", img, "RuntimeError: Failed to write image: " + base + "/file/a.png"},
      {dir / "taken", img, "RuntimeError: Failed to write image: " + base + "/taken.png"},
      {dir / "two.png", row_image(DType::UInt8, {1, 2}, 2),
       "RuntimeError: Failed to write image: " + base + "/two.png"},
      {dir / "empty.png", Image(), "ValueError: Failed to write image: " + base + "/empty.png"},
      {"", img, "ValueError: Failed to write image: "},
      {"/", img, "ValueError: Failed to write image: /"},
      {dir / "..", img, "ValueError: Failed to write image: " + base + "/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { save_image(c.path, c.image); }), c.failure) << c.path;
    // The converting entry point has to fail with the same text; the name "RGB" also sends the
    // empty and the two-channel image through the order step.
    EXPECT_EQ(failure_of([&] { save_image_with_rgb_conversion(c.path, c.image, "RGB"); }),
              c.failure)
        << c.path;
  }
  EXPECT_FALSE(fs::exists(dir / "two.png"));
}

// Refusals the root user meets as well as any other: a file where the folder
// should be, and a disk that fills up part-way (a file-size limit on this
// test's process); a folder without write permission where permissions hold
// for the user running the test.
TEST(ImageWriter, AWriteTheFolderRefusesFailsAndLeavesNothing) {
  // One row of 4096 equal pixels, a valid image, so a failure can only come from the folder or the
  // disk.
  const Image img = row_image(DType::UInt8, std::vector<double>(64 * 64, 7.0));
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> folder;  // the folder to write into
    bool full_disk = false;
    std::vector<std::string> left = {};  // what the test's folder holds after
  };
  std::vector<Case> cases = {
      {"a file where the folder should be",
       [](const fs::path& dir) {
         // The folder handed back is really a file, so nothing can be created below it. Its name
         // must still be there afterwards.
         std::ofstream(dir / "plain") << "kept";
         return dir / "plain";
       },
       false,
       {"plain"}},
      {"a disk that fills up", [](const fs::path& dir) { return dir; }, true},
  };
  {
    // Root can write despite the permission bits, so a trial write decides whether the read-only
    // case means anything for this user.
    test::TempDir probe_dir;
    fs::permissions(probe_dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const bool enforced = !std::ofstream(probe_dir / "probe").good();
    // Write permission comes back before TempDir cleans up, since removing entries from a folder
    // needs it.
    fs::permissions(probe_dir.path(), fs::perms::owner_all);
    if (enforced) {
      cases.push_back({"a read-only folder", [](const fs::path& dir) {
                         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
                         return dir;
                       }});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path folder = c.folder(dir.path());
    const fs::path file = folder / "Fm.png";
    std::string failure;
    if (c.full_disk) {
      // The limit wraps the save alone, so it cannot disturb the test's other writes. A PNG's
      // signature and header chunk already take 33 bytes, so the write breaks off part-way.
      test::with_file_size_limit(16, [&] { failure = failure_of([&] { save_image(file, img); }); });
    } else {
      failure = failure_of([&] { save_image(file, img); });
    }
    EXPECT_EQ(failure, "RuntimeError: Failed to write image: " + file.string());
    // Undoes the read-only case before the folder is listed and later removed; for the other cases
    // it changes nothing that matters.
    fs::permissions(dir.path(), fs::perms::owner_all);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      left.push_back(entry.path().filename().string());
    // The full listing is compared, so a truncated Fm.png or a temporary file under another name
    // would be noticed. No case expects more than one entry, so the listing order does not matter.
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace vx
