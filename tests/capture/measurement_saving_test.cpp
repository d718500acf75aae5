/*
 * Checks what a Measurement leaves on disk and in the log when its plain, raw and masked images
 * are saved. A test builds a small measurement, gives it a fresh temporary directory, calls a save
 * method and compares folder and file names, pixels read back and log lines. Log checks need a
 * LogCapture constructed before the calls under test, and saving_records then narrows the captured
 * lines to those of the saving module. Expected values are worked out by hand from images of a few
 * pixels, so changing a shared helper such as psd() shifts the numbers in several tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <set>

#include "capture/measurement_core.h"
#include "core/array_ops.h"
#include "core/image.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// A measurement of a given type code holding the images it is given.
class TypedMeasurement : public Measurement {
 public:
  // The base gets no second value and two null pointers, so only the type code and the images
  // matter to these tests. The list is taken by value, which is what allows each image to be moved
  // out of it.
  explicit TypedMeasurement(std::string type, std::vector<std::pair<std::string, Image>> imgs = {})
      : Measurement(std::move(type), std::nullopt, nullptr, nullptr) {
    for (auto& [name, img] : imgs) images()[name] = std::move(img);
  }
  // Copies through the concrete type, so the clone keeps its type code and images and is not cut
  // down to the base class.
  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<TypedMeasurement>(*this);
  }
};

// Builds a 16-bit single-channel image from literal rows. The width comes from the first row
// alone, so there must be at least one row and all rows must have equal length. Values must lie in
// 0 to 65535, because the cast wraps anything else. For example, {{10, 20}, {30, 40}} puts 30 at
// row 1, column 0.
Image u16(std::initializer_list<std::initializer_list<int>> rows) {
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size()), CV_16U);
  int r = 0;
  for (const auto& row : rows) {
    int c = 0;
    for (int v : row) m.at<uint16_t>(r, c++) = static_cast<uint16_t>(v);
    ++r;
  }
  return Image(m, DType::UInt16);
}

// Goes through u16, so the same shape rules hold. The tests pass only 0 and 1, where 1 keeps a
// pixel and 0 blanks it.
Image bool_mask(std::initializer_list<std::initializer_list<int>> rows) {
  return arr::astype(u16(rows), DType::Bool);
}

// The records this module wrote, "LEVEL: message", with the time per image
// replaced by "<t>".
std::vector<std::string> saving_records(const test::LogCapture& log) {
  // Static, so the pattern is compiled once. It demands two decimals and the end of the message; a
  // timing written in another form stays as it is and makes the comparison fail.
  static const std::regex time_re("Time per image: [0-9]+\\.[0-9]{2} ms$");
  const auto lines = log.lines();
  const auto records = log.records();
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // lines and records are read as parallel lists: entry i of the first carries the source file
    // name used for filtering, entry i of the second the short form that is returned.
    if (lines[i].find(" - measurement_saving.cpp - ") == std::string::npos) continue;
    out.push_back(std::regex_replace(records[i], time_re, "Time per image: <t> ms"));
  }
  return out;
}

// Lists direct children only, subfolders included, and the set removes any dependence on directory
// order. A missing folder gives the same empty set as an empty one, so tests that need the folder
// to exist also check the returned path.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// IMREAD_UNCHANGED keeps the 16-bit depth and the channel count; the default flag would convert to
// 8-bit colour. Colour pixels come back in blue-green-red order, and a file that cannot be read
// gives an empty matrix.
cv::Mat read_back(const fs::path& p) { return cv::imread(p.string(), cv::IMREAD_UNCHANGED); }

// Each call makes a new measurement, so calls in one test do not affect each other. The means are
// 25 for F0 and 250 for Fm, which the masked log lines rely on.
TypedMeasurement psd() {
  return TypedMeasurement(
      "PSD", {{"F0", u16({{10, 20}, {30, 40}})}, {"Fm", u16({{100, 200}, {300, 400}})}});
}

// ------------------------------------------------------------ Raw images

TEST(MeasurementSaving, RawImagesFolderFormatAndLines) {
  // Upper or lower case does not matter in the format, and whatever is not TIFF becomes PNG, even
  // jpg. The folder is the subfolder, then the type code, then the number if there is one: "sub"
  // with 1 gives sub/PSD_1, while no number gives plain PSD.
  const struct {
    const char* format;
    bool high_quality;
    const char* subfolder;
    std::optional<int64_t> num;
    const char* folder;  // below the base path
    const char* ext;
    const char* line_tail;
  } cases[] = {
      {"TIF", true, "raw_images", 2, "raw_images/PSD_2", "tiff", "TIFF format with high quality"},
      {"tiff", false, "", 2, "PSD_2", "tiff", "TIFF format with standard quality"},
      {"jpg", true, "raw_images", std::nullopt, "raw_images/PSD", "png",
       "PNG format with high quality"},
      {"png", false, "sub", 1, "sub/PSD_1", "png", "PNG format with standard quality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.folder);
    test::TempDir dir;
    test::LogCapture log;
    // The "out" folder does not exist yet, so saving has to create the whole path.
    const std::string base = (dir / "out").string();
    const auto result = psd().save_raw_images(base, c.num, c.format, c.high_quality, c.subfolder);
    const std::string folder = base + "/" + c.folder;
    EXPECT_EQ(result, folder);
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{std::string("F0.") + c.ext, std::string("Fm.") + c.ext}));
    EXPECT_EQ(saving_records(log),
              (std::vector<std::string>{
                  std::string("INFO: Saving F0 raw images in ") + c.line_tail,
                  std::string("INFO: Saving Fm raw images in ") + c.line_tail,
                  "INFO: Raw images saved to " + folder + ". Time per image: <t> ms"}));
    // Checked for both quality settings: the flag changes the log text but must never change the
    // 16-bit pixel values.
    const cv::Mat f0 = read_back(folder + "/F0." + c.ext);
    EXPECT_TRUE(Image(f0).equals(u16({{10, 20}, {30, 40}})));
  }
}

TEST(MeasurementSaving, NothingToSave) {
  test::TempDir dir;
  test::LogCapture log;
  TypedMeasurement empty("PSD");
  empty.save_images(dir.path().string());
  EXPECT_EQ(empty.save_raw_images(dir.path().string()), std::nullopt);
  // Default-constructed, so it has no type code, and the warning prints "None" in its place.
  struct Untyped : Measurement {
    std::unique_ptr<Measurement> clone() const override { return std::make_unique<Untyped>(*this); }
  } untyped;
  untyped.save_images(dir.path().string());
  EXPECT_EQ(saving_records(log), (std::vector<std::string>{"WARNING: PSD - No images to save.",
                                                           "WARNING: PSD - No raw images to save.",
                                                           "WARNING: None - No images to save."}));
  // The check for images comes before any folder is made, so a measurement without images leaves
  // no empty type folder behind.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(MeasurementSaving, ImagesGoIntoTypeFolderAsPng) {
  test::TempDir dir;
  test::LogCapture log;
  const std::string out = (dir / "out").string();
  // The type argument has no influence on the folder name, but the number does: the first call
  // writes to PSD, the second to PSD_1.
  psd().save_images(out, "anything");
  psd().save_images(out, "masked", 1);
  EXPECT_EQ(names_in(out), (std::set<std::string>{"PSD", "PSD_1"}));
  EXPECT_EQ(names_in(out + "/PSD"), (std::set<std::string>{"F0.png", "Fm.png"}));
  EXPECT_EQ(names_in(out + "/PSD_1"), (std::set<std::string>{"F0.png", "Fm.png"}));
  EXPECT_EQ(
      saving_records(log),
      (std::vector<std::string>(2, "INFO: Images saved successfully. Time per image: <t> ms")));
}

// The swap to the codec's channel order depends on the exact, case-sensitive name "RGB". Red (255,
// 0, 0) stored under that name reads back as (0, 0, 255) in blue-green-red order, which is still
// red. Under "rgb" the numbers are written untouched and read back as (255, 0, 0).
TEST(MeasurementSaving, OnlyRgbIsWrittenInCodecOrder) {
  cv::Mat red(2, 2, CV_8UC3, cv::Scalar(255, 0, 0));  // red, green, blue
  // The clone gives the second image its own buffer, so a channel swap done in place on one could
  // not show up in the other.
  TypedMeasurement clr(
      "CLR", {{"RGB", Image(red, DType::UInt8)}, {"rgb", Image(red.clone(), DType::UInt8)}});
  test::TempDir dir;
  test::LogCapture log;
  const auto folder = clr.save_raw_images(dir.path().string(), 1, "tiff");
  ASSERT_TRUE(folder);
  clr.save_images(dir.path().string());
  for (const std::string& file : {*folder + "/RGB.tiff", dir.path().string() + "/CLR/RGB.png"}) {
    EXPECT_EQ(read_back(file).at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255)) << file;
  }
  EXPECT_EQ(read_back(*folder + "/rgb.tiff").at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(saving_records(log)[0], "INFO: Saving RGB raw images in TIFF format with high quality");
}

TEST(MeasurementSaving, CurvePicturesSharedByCopiesAreWrittenAlike) {
  // A curve picture held in red-green-blue order, shared by a measurement
  // and its copy (as the cuts of a capture share it), and another one of the
  // same size.
  cv::Mat pixels(30, 40, CV_8UC3);
  cv::randu(pixels, 0, 255);
  const Image curve = Image(pixels, DType::UInt8).with_rgb_order();
  // Same size and type but other pixels, so a result looked up by size alone would be caught.
  const Image other = Image(pixels.clone() / 2, DType::UInt8).with_rgb_order();
  const std::string name = "OJIP Curve Visualisation";
  TypedMeasurement m("PSD", {{"F0", u16({{1}})}, {name, curve}});
  const std::unique_ptr<Measurement> copy = m.clone();
  TypedMeasurement changed("PSD", {{"F0", u16({{1}})}, {name, other}});
  test::TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    const Measurement* m;
    int64_t num;
    const char* format;
    const Image* picture;
  };
  // The first two cases write the same pixels from two measurements, the third differs only in
  // pixel values, and the fourth asks for the same picture in another format, so TIFF bytes must
  // not be handed out for a PNG.
  const Case cases[] = {{&m, 1, "tiff", &curve},
                        {copy.get(), 2, "tiff", &curve},
                        {&changed, 3, "tiff", &other},
                        {copy.get(), 4, "png", &curve}};
  std::vector<std::string> tiffs;
  for (const Case& c : cases) {
    const auto folder = c.m->save_raw_images(base, c.num, c.format);
    ASSERT_TRUE(folder) << c.num;
    // The format doubles as the extension here, which works only because the cases use the exact
    // spellings "tiff" and "png".
    const std::string file = *folder + "/" + name + "." + c.format;
    cv::Mat rgb;
    // Reading gives blue-green-red, while the source picture is held red-green-blue, so the
    // channels are swapped back before comparing.
    cv::cvtColor(read_back(file), rgb, cv::COLOR_BGR2RGB);
    EXPECT_TRUE(Image(rgb, DType::UInt8).equals(*c.picture)) << file;
    if (std::string(c.format) == "tiff") tiffs.push_back(test::read_file(file));
  }
  // Only TIFF cases were collected, in case order: index 0 is the original, 1 its copy and 2 the
  // changed picture. Whole files are compared, so equal pictures must give equal bytes and not
  // just equal pixels.
  EXPECT_EQ(tiffs[0], tiffs[1]);
  EXPECT_NE(tiffs[0], tiffs[2]);

  // The pixels decide, not the buffer: a picture drawn over in place is
  // written anew.
  m.images()[name].mutable_mat().setTo(cv::Scalar(9, 8, 7));
  const auto folder = m.save_raw_images(base, 5, "tiff");
  ASSERT_TRUE(folder);
  // The fill (9, 8, 7) is in red-green-blue order, so a correct file reads back reversed as (7, 8,
  // 9). Stale output would show the earlier random pixels.
  EXPECT_EQ(read_back(*folder + "/" + name + ".tiff").at<cv::Vec3b>(3, 4), cv::Vec3b(7, 8, 9));
}

// Image names become file names, so a slash must not open a subfolder and ".." must not climb out.
// "Fv/Fm" turns into Fv_Fm.png, and ".." with its extension is the ordinary name "...png".
TEST(MeasurementSaving, OutsideNamesStayOnePathComponent) {
  TypedMeasurement m("PSD", {{"Fv/Fm", u16({{1}})}, {"..", u16({{2}})}});
  test::TempDir dir;
  const auto folder = m.save_raw_images(dir.path().string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(names_in(*folder), (std::set<std::string>{"Fv_Fm.png", "...png"}));
  // Nothing but the raw image folder may appear in the base directory, which shows that neither
  // name led to a file outside its own folder.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"raw_images"}));
}

TEST(MeasurementSaving, FailureStopsAtTheImageAndIsLogged) {
  // OpenCV's imwrite takes one, three or four channels, so two channels make the write of C fail
  // while A and B before it succeed.
  const Image two_channels(cv::Mat(2, 2, CV_8UC2, cv::Scalar(1, 2)), DType::UInt8);
  TypedMeasurement m("PSD", {{"A", u16({{1}})},
                             {"B", u16({{2}})},
                             {"C", two_channels},
                             {"D", u16({{4}})},
                             {"E", u16({{5}})}});
  test::TempDir dir;
  test::LogCapture log;
  const std::string base = dir.path().string();
  EXPECT_EQ(m.save_raw_images(base), std::nullopt);
  m.save_images(base);
  // Files written before the failure stay on disk, and D and E are not attempted. Neither save
  // method throws: the raw one returns nullopt, the other only logs.
  EXPECT_EQ(names_in(base + "/raw_images/PSD"), (std::set<std::string>{"A.png", "B.png"}));
  EXPECT_EQ(names_in(base + "/PSD"), (std::set<std::string>{"A.png", "B.png"}));
  const auto records = saving_records(log);
  // The raw call logs a line before each write, giving three for A, B and C, and then its error at
  // index 3. save_images has no line per image, so its error follows directly at index 4.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3], "ERROR: Error saving raw images: Failed to write image: " + base +
                            "/raw_images/PSD/C.png");
  EXPECT_EQ(records[4],
            "ERROR: Error saving images: Failed to write image: " + base + "/PSD/C.png");
}

TEST(MeasurementSaving, WriteThatFailsWithoutRaisingIsAnError) {
  test::TempDir dir;
  const std::string base = dir.path().string();
  // A folder where the file should go: the codec cannot open it.
  fs::create_directories(base + "/raw_images/PSD/F0.png");
  // A regular file used as the base path, so creating a folder below it must fail.
  test::write_file(dir / "plain_file", "x");
  TypedMeasurement holder("PSD", {{"F0", u16({{1}})}, {"none", Image()}});
  test::LogCapture log;
  EXPECT_EQ(psd().save_raw_images(base), std::nullopt);
  EXPECT_EQ(psd().save_raw_images(base + "/plain_file"), std::nullopt);
  holder.save_images(base);
  const auto records = saving_records(log);
  // The first call logs its line for F0 and then the error at index 1. The second fails while
  // creating the folder, before any image line, at index 2. The third writes F0 and stops at the
  // image without pixels, at index 3.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1], "ERROR: Error saving raw images: Failed to write image: " + base +
                            "/raw_images/PSD/F0.png");
  EXPECT_EQ(records[2], "ERROR: Error saving raw images: Cannot create the folder '" + base +
                            "/plain_file/raw_images': Not a directory");
  EXPECT_EQ(records[3],
            "ERROR: Error saving images: Failed to write image: " + base + "/PSD/none.png");
}

TEST(MeasurementSaving, SavingTwiceReplacesTheFiles) {
  test::TempDir dir;
  TypedMeasurement m = psd();
  const auto first = m.save_raw_images(dir.path().string(), 1, "tiff");
  // Same name and number but new pixels, so the second save targets the same path and has to
  // overwrite the file there.
  m.images()["F0"] = u16({{7, 7}, {7, 7}});
  const auto second = m.save_raw_images(dir.path().string(), 1, "tiff");
  EXPECT_EQ(first, second);
  ASSERT_TRUE(second);
  EXPECT_TRUE(Image(read_back(*second + "/F0.tiff")).equals(u16({{7, 7}, {7, 7}})));
}

// save_images replaced by a type, as the protocol container does.
class RecordingMeasurement : public TypedMeasurement {
 public:
  RecordingMeasurement() : TypedMeasurement("PMT", {{"F0", u16({{1}})}}) {}
  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<RecordingMeasurement>(*this);
  }
  void save_images(const std::string& path, const std::string& type,
                   std::optional<int64_t> num) const override {
    calls.push_back(path + "|" + type + "|" + (num ? std::to_string(*num) : "None"));
  }
  // Mutable because save_images is const. Each entry is "path|type|number", with "None" when no
  // number is given.
  mutable std::vector<std::string> calls;
};

TEST(MeasurementSaving, SaveAllImagesWritesBothSetsThroughTheInstance) {
  test::TempDir dir;
  const std::string base = dir.path().string();
  // The last argument switches the raw set off. The call for "b" leaves it out and gets both sets,
  // so the default is on.
  psd().save_all_images(base + "/a", "masked", std::nullopt, false);
  psd().save_all_images(base + "/b");
  EXPECT_EQ(names_in(base + "/a"), (std::set<std::string>{"PSD"}));
  EXPECT_EQ(names_in(base + "/b"), (std::set<std::string>{"PSD", "raw_images"}));
  EXPECT_EQ(names_in(base + "/b/raw_images/PSD"), (std::set<std::string>{"F0.png", "Fm.png"}));

  RecordingMeasurement pmt;
  // No PMT folder appears under "c", because save_all_images reaches the override through virtual
  // dispatch and the override writes nothing. The raw set is still written, and the number 3 goes
  // to both parts.
  pmt.save_all_images(base + "/c", "kind", 3);
  EXPECT_EQ(pmt.calls, (std::vector<std::string>{base + "/c|kind|3"}));
  EXPECT_EQ(names_in(base + "/c"), (std::set<std::string>{"raw_images"}));
  EXPECT_EQ(names_in(base + "/c/raw_images"), (std::set<std::string>{"PMT_3"}));
}

// --------------------------------------------------------- Masked images

TEST(MeasurementSaving, NoMasksNoFolders) {
  test::TempDir dir;
  test::LogCapture log;
  TypedMeasurement m = psd();
  // Without an index the combined mask is meant, with 0 the first step. Both end in the same
  // warning, before any folder is created.
  EXPECT_EQ(m.save_masked_images(dir.path().string()), std::nullopt);
  EXPECT_EQ(m.save_masked_images(dir.path().string(), 0), std::nullopt);
  EXPECT_TRUE(m.save_all_masks_images(dir.path().string()).empty());
  EXPECT_EQ(saving_records(log),
            (std::vector<std::string>{"WARNING: No masks available to generate masked images",
                                      "WARNING: No masks available to generate masked images",
                                      "WARNING: No masks available"}));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(MeasurementSaving, MaskIndexOutsideTheStack) {
  test::TempDir dir;
  TypedMeasurement m = psd();
  m.add_mask("a", bool_mask({{1, 0}, {0, 1}}));
  m.add_mask("b", bool_mask({{1, 1}, {0, 1}}));
  test::LogCapture log;
  // Two masks make 0 and 1 the valid indices. 2 is the first one past the end, and -1 is rejected
  // too, not counted from the end.
  EXPECT_EQ(m.save_masked_images(dir.path().string(), 2), std::nullopt);
  EXPECT_EQ(m.save_masked_images(dir.path().string(), -1), std::nullopt);
  EXPECT_EQ(saving_records(log), (std::vector<std::string>{"ERROR: Mask index 2 not found",
                                                           "ERROR: Mask index -1 not found"}));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(MeasurementSaving, OneStepFolderFilesAndLines) {
  test::TempDir dir;
  TypedMeasurement m = psd();
  m.add_mask("threshold", bool_mask({{1, 0}, {0, 1}}));
  test::LogCapture log;
  const std::string base = dir.path().string();
  const auto folder = m.save_masked_images(base, 0);
  // The folder name joins type code, "masked", mask name and mask index, so two steps with the
  // same name still get separate folders.
  const std::string expected = base + "/masked_images/PSD_masked_threshold_0";
  EXPECT_EQ(folder, expected);
  EXPECT_EQ(names_in(expected), (std::set<std::string>{"F0_masked.png", "Fm_masked.png"}));
  EXPECT_TRUE(Image(read_back(expected + "/F0_masked.png")).equals(u16({{10, 0}, {0, 40}})));
  // Means are taken over all pixels, blanked ones included: F0 goes from (10 + 20 + 30 + 40) / 4 =
  // 25 to (10 + 40) / 4 = 12.5, and Fm from 250 to 125. The mask keeps 2 of 4 pixels, hence 50.0%.
  EXPECT_EQ(saving_records(log),
            (std::vector<std::string>{
                "INFO: MASK DEBUG: Saving masked images for mask 0 (threshold)",
                "INFO: MASK DEBUG: Mask effectiveness - 2/4 pixels (50.0%)",
                "INFO: MASK DEBUG: F0 - Original vs Masked different: True",
                "INFO: MASK DEBUG: F0 - Mean values: Original=25.00, Masked=12.50",
                "INFO: MASK DEBUG: Fm - Original vs Masked different: True",
                "INFO: MASK DEBUG: Fm - Mean values: Original=250.00, Masked=125.00",
                "INFO: Saved 2 masked images to " + expected}));
}

TEST(MeasurementSaving, AllMasksWritesCombinedOnlyFromTwoMasks) {
  test::TempDir dir;
  const std::string base = dir.path().string() + "/out";
  TypedMeasurement m = psd();
  m.add_mask("a", bool_mask({{1, 0}, {1, 1}}));
  {
    test::LogCapture log;
    // With a single mask the combined result would only repeat it, so just one folder is returned.
    EXPECT_EQ(m.save_all_masks_images(base),
              (std::vector<std::string>{base + "/masked_images/PSD_masked_a_0"}));
    EXPECT_EQ(saving_records(log).back(), "INFO: Saved masked images to 1 folders");
  }
  m.add_mask("Fv/Fm > 0.5", bool_mask({{1, 1}, {0, 1}}));
  test::LogCapture log;
  // In the folder name the slash and the ">" each become an underscore, while spaces and the dot
  // stay. The log line checked below keeps the mask name as it was given.
  EXPECT_EQ(m.save_all_masks_images(base, "Tif"),
            (std::vector<std::string>{base + "/masked_images/PSD_masked_a_0",
                                      base + "/masked_images/PSD_masked_Fv_Fm _ 0.5_1",
                                      base + "/masked_images/PSD_masked_combined"}));
  EXPECT_EQ(names_in(base + "/masked_images/PSD_masked_combined"),
            (std::set<std::string>{"F0_masked.tiff", "Fm_masked.tiff"}));
  // The combined mask keeps a pixel only where both masks do: {1, 0, 1, 1} and {1, 1, 0, 1} leave
  // {1, 0, 0, 1}, so 200 and 300 are blanked.
  EXPECT_TRUE(Image(read_back(base + "/masked_images/PSD_masked_combined/Fm_masked.tiff"))
                  .equals(u16({{100, 0}, {0, 400}})));
  const auto records = saving_records(log);
  EXPECT_TRUE(std::find(records.begin(), records.end(),
                        "INFO: MASK DEBUG: Saving masked images for mask 1 (Fv/Fm > 0.5)") !=
              records.end());
  EXPECT_TRUE(std::find(records.begin(), records.end(),
                        "INFO: MASK DEBUG: Saving masked images for combined mask") !=
              records.end());
  EXPECT_EQ(records.back(), "INFO: Saved masked images to 3 folders");
}

TEST(MeasurementSaving, MaskedFormatChoosesTheExtension) {
  // Only "tif" and "tiff", in any mix of case, lead to .tiff files; the other entries fall back to
  // PNG without an error.
  const struct {
    const char* format;
    const char* file;
  } cases[] = {{"TIFF", "F0_masked.tiff"},
               {"tIf", "F0_masked.tiff"},
               {"jpg", "F0_masked.png"},
               {"", "F0_masked.png"}};
  for (const auto& c : cases) {
    test::TempDir dir;
    TypedMeasurement m("PSD", {{"F0", u16({{1, 2}})}});
    m.add_mask("a", bool_mask({{1, 1}}));
    const auto folder = m.save_masked_images(dir.path().string(), 0, c.format, false);
    ASSERT_TRUE(folder);
    EXPECT_EQ(names_in(*folder), (std::set<std::string>{c.file})) << c.format;
  }
}

TEST(MeasurementSaving, IdenticalAndNonArrayImages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cv::Mat with_nan(1, 2, CV_32F);
  with_nan.at<float>(0, 0) = static_cast<float>(nan);
  with_nan.at<float>(0, 1) = 2.0f;
  // The mask used here keeps everything, so Z comes out unchanged. The image without pixels is
  // skipped, with no file, no log line and no place in the count of 2, whereas save_images treats
  // such an image as a failure.
  TypedMeasurement m(
      "PSD", {{"Z", u16({{0, 0}})}, {"N", Image(with_nan, DType::Float32)}, {"empty", Image()}});
  m.add_mask("all", bool_mask({{1, 1}}));
  test::TempDir dir;
  test::LogCapture log;
  const auto folder = m.save_masked_images(dir.path().string(), 0);
  ASSERT_TRUE(folder);
  EXPECT_EQ(names_in(*folder), (std::set<std::string>{"Z_masked.png", "N_masked.png"}));
  // Z is logged before N, so images are handled in the order they were added, not by name. An
  // unchanged image gets a warning in place of the line with the mean values.
  EXPECT_EQ(saving_records(log),
            (std::vector<std::string>{
                "INFO: MASK DEBUG: Saving masked images for mask 0 (all)",
                "INFO: MASK DEBUG: Mask effectiveness - 2/2 pixels (100.0%)",
                "INFO: MASK DEBUG: Z - Original vs Masked different: False",
                "WARNING: MASK DEBUG: Z - WARNING: Masked image is identical to original!",
                // NaN equals nothing, not even itself
                "INFO: MASK DEBUG: N - Original vs Masked different: True",
                "INFO: MASK DEBUG: N - Mean values: Original=nan, Masked=nan",
                "INFO: Saved 2 masked images to " + *folder}));
}

TEST(MeasurementSaving, CombinedAfterApplyingAMaskIsIdentical) {
  TypedMeasurement m = psd();
  // This blanks the measurement's own images as well as storing the mask, so masking them again on
  // saving changes nothing and each image draws the warning. The files are written all the same.
  m.apply_mask_operation(bool_mask({{1, 0}, {0, 1}}), "thr");
  test::TempDir dir;
  test::LogCapture log;
  const auto folder = m.save_masked_images(dir.path().string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path().string() + "/masked_images/PSD_masked_combined");
  EXPECT_EQ(names_in(*folder), (std::set<std::string>{"F0_masked.png", "Fm_masked.png"}));
  EXPECT_TRUE(
      log.has("WARNING", "MASK DEBUG: F0 - WARNING: Masked image is identical to original!"));
  EXPECT_TRUE(
      log.has("WARNING", "MASK DEBUG: Fm - WARNING: Masked image is identical to original!"));
}

TEST(MeasurementSaving, MaskWithoutPixels) {
  TypedMeasurement m("PSD", {{"none", Image()}});
  // A mask of 0 by 0 pixels would make the percentage 0 / 0, so the expected line pins it to 0.0%.
  // The folder is still created and returned, though no image goes into it.
  m.add_mask("empty", Image(cv::Mat(0, 0, CV_8U), DType::Bool));
  test::TempDir dir;
  test::LogCapture log;
  const auto folder = m.save_masked_images(dir.path().string(), 0);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(names_in(*folder).empty());
  EXPECT_EQ(saving_records(log),
            (std::vector<std::string>{"INFO: MASK DEBUG: Saving masked images for mask 0 (empty)",
                                      "INFO: MASK DEBUG: Mask effectiveness - 0/0 pixels (0.0%)",
                                      "INFO: Saved 0 masked images to " + *folder}));
}

TEST(MeasurementSaving, MaskedWriteFailureReachesTheCaller) {
  test::TempDir dir;
  const std::string base = dir.path().string();
  TypedMeasurement m = psd();
  m.add_mask("a", bool_mask({{1, 0}, {1, 1}}));
  m.add_mask("b", bool_mask({{1, 1}, {0, 1}}));
  // A directory named like the first output file of mask b blocks that write, while mask a can be
  // saved in full.
  fs::create_directories(base + "/masked_images/PSD_masked_b_1/F0_masked.png");
  try {
    m.save_all_masks_images(base);
    // Reached only if nothing was thrown. Unlike save_raw_images, the masked save lets the
    // exception out to its caller, and without this line a swallowed error would pass unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to write image: " + base + "/masked_images/PSD_masked_b_1/F0_masked.png");
  }
  // The folder of mask a remains complete, and there is no combined folder, because the exception
  // ended the run before that step.
  EXPECT_EQ(names_in(base + "/masked_images"),
            (std::set<std::string>{"PSD_masked_a_0", "PSD_masked_b_1"}));
  EXPECT_EQ(names_in(base + "/masked_images/PSD_masked_a_0"),
            (std::set<std::string>{"F0_masked.png", "Fm_masked.png"}));
}

}  // namespace
}  // namespace vx
