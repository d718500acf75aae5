/*
 * Checks how CaptureSet looks up, masks, copies and crops the images of its measurements, with
 * fake measurements in place of real files. Most pixels come from ramp, whose values tell their
 * row and column, so a single read shows where a cropped or masked pixel came from. apply_mask and
 * crop return new captures, and the tests check again and again that the source kept its own
 * images, masks and metadata. Sharing is checked through buffers and addresses rather than equal
 * values, because an unneeded copy would look the same otherwise.
 */
#include "capture/capture_group.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/array_ops.h"
#include "core/errors.h"
#include "support/deferred_image.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::bool_image;
using test::FakeMeasurement;
using test::LogCapture;

// rows x cols uint16 frame whose pixel (r, c) holds r * 100 + c.
Image ramp(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16UC1);
  // Each value is unique while there are at most 100 columns: (20, 10) holds 2010. The usual 100 x
  // 100 frame ends at 9999, and rows from 656 on would no longer fit into 16 bits.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<uint16_t>(r, c) = static_cast<uint16_t>(r * 100 + c);
  return Image(m, DType::UInt16);
}

// No channel is zero, so a pixel blanked by a mask can be told from an untouched one.
Image rgb(int rows, int cols) {
  return Image(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(1, 2, 3)), DType::UInt8);
}

// Its 48 x 64 pixels differ from the 100 x 100 frames, so a curve picture taken for a frame shows
// in the size.
Image curve_picture() { return rgb(48, 64); }

std::shared_ptr<FakeMeasurement> fake(std::string type, ImageSet images) {
  return std::make_shared<FakeMeasurement>(std::move(type), std::move(images));
}

// The code must be one the capture holds, because get_measurement returns null for others. A
// measurement of another class makes the cast throw std::bad_cast.
const FakeMeasurement& as_fake(const CaptureSet& c, const std::string& code) {
  return dynamic_cast<const FakeMeasurement&>(*c.get_measurement(code));
}

// A capture of a PSD measurement (frames, a curve picture and kept frames)
// and a CLR measurement (a colour picture) on 100 x 100 pixels.
std::shared_ptr<CaptureSet> sample_capture() {
  // The curve picture stands first, so a search for the frame size has to step over it to reach
  // F0.
  auto psd = fake("PSD", {{"OJIP Curve Visualisation", curve_picture()},
                          {"F0", ramp(100, 100)},
                          {"Fm", ramp(100, 100)}});
  psd->all_frames() = Measurement::Frames{ramp(100, 100), ramp(100, 100)};
  auto clr = fake("CLR", {{"RGB", rgb(100, 100)}});
  CaptureSet::Measurements ms;
  ms["PSD"] = psd;
  ms["CLR"] = clr;
  return std::make_shared<CaptureSet>("A1", nullptr, std::move(ms));
}

TEST(CaptureSetBasics, AccessorsAndTextForm) {
  const auto c = sample_capture();
  // The types appear in the order they were added, PSD before CLR, not sorted by name.
  EXPECT_EQ(c->str(), "CaptureSet(name=A1, measurements=[PSD, CLR])");
  std::ostringstream os;
  os << *c;
  EXPECT_EQ(os.str(), c->str());
  EXPECT_EQ(c->get_measurement_types(), (std::vector<std::string>{"PSD", "CLR"}));
  EXPECT_TRUE(c->has_measurement("CLR"));
  EXPECT_FALSE(c->has_measurement("PSL"));
  EXPECT_EQ(c->get_measurement("PSL"), nullptr);
  // Compares addresses: the accessor must return the measurement's own image set, not a copy.
  EXPECT_EQ(c->get_measurement_images("PSD"), &c->get_measurement("PSD")->images());
  EXPECT_EQ(c->get_measurement_images("PSL"), nullptr);
  EXPECT_TRUE(
      c->get_image("PSD", "F0")->shares_buffer_with(c->get_measurement("PSD")->images().at("F0")));
  EXPECT_FALSE(c->get_image("PSD", "F9").has_value());
  EXPECT_FALSE(c->get_image("PSL", "F0").has_value());
  // The capture acts as its own image stack, so the same object comes back.
  EXPECT_EQ(&c->image_stack(), c.get());
  EXPECT_FALSE(c->mask().has_value());
  EXPECT_TRUE(c->operation_metadata().empty());
  try {
    CaptureSet::from_file("HDR_x.INF");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Use the capture_reader function instead");
  }
}

TEST(CaptureSetShape, FrameSizeSkipsCurvePictures) {
  const auto c = sample_capture();
  // The pair is rows, then columns. The 48 x 64 curve picture was skipped.
  EXPECT_EQ(c->get_shape(), std::make_pair(100, 100));
  const Image empty = c->empty_mask();
  EXPECT_EQ(empty.dtype(), DType::Bool);
  EXPECT_EQ(empty.rows(), 100);
  EXPECT_EQ(arr::count_nonzero(empty), 0);

  CaptureSet::Measurements colour_first;
  // A colour picture does count as a frame when its name is not that of a curve picture.
  colour_first["CLR"] = fake("CLR", {{"RGB", rgb(30, 40)}});
  EXPECT_EQ(CaptureSet("B", nullptr, colour_first).get_shape(), std::make_pair(30, 40));

  CaptureSet::Measurements pictures;
  // The curve picture is recognised whatever the case of its name, and an empty image has no size
  // to offer, so the capture has no frame size.
  pictures["PSD"] = fake("PSD", {{"ojip curve VISUALISATION", curve_picture()}, {"none", Image()}});
  CaptureSet only_pictures("C", nullptr, pictures);
  // The label map has the very size of the curve picture. Were that taken as the frame size, the
  // crop below would cut this map.
  only_pictures.operation_metadata()["objects"] = ValueMap{{"labels", Value(ramp(48, 64))}};
  EXPECT_FALSE(only_pictures.get_shape().has_value());
  const Image zero = only_pictures.empty_mask();
  EXPECT_EQ(zero.dtype(), DType::Bool);
  EXPECT_EQ(zero.rows(), 0);
  EXPECT_EQ(zero.cols(), 0);
  // Without a frame size no metadata image counts as full size, so the crop hands the metadata on
  // unchanged and adds no mark to it.
  const auto cut = only_pictures.crop({{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}});
  EXPECT_EQ(cut->operation_metadata(), only_pictures.operation_metadata());
}

TEST(CaptureSetBands, BandsFirstThenFirstMeasurement) {
  CaptureSet::Measurements ms;
  // The sizes tell the sources apart: NDVI is in both measurements and must come from PSD with 2
  // rows, Red is in SPC alone with 3.
  ms["PSD"] = fake("PSD", {{"Fv/Fm", ramp(2, 2)}, {"NDVI", ramp(2, 2)}});
  ms["SPC"] = fake("SPC", {{"NDVI", ramp(3, 3)}, {"Red", ramp(3, 3)}});
  const Image band = ramp(4, 4);
  CaptureSet c("A", nullptr, ms, {{"Fv/Fm", band}});
  // The capture's own band wins over the PSD image of the same name.
  EXPECT_TRUE(c.get_band("Fv/Fm").shares_buffer_with(band));
  EXPECT_EQ(c.get_band("NDVI").rows(), 2);
  EXPECT_EQ(c.get_band("Red").rows(), 3);
  try {
    c.get_band("Blue");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Band 'Blue' not found");
  }
}

TEST(CaptureSetMask, NewCaptureFromMaskedCopies) {
  const auto source = sample_capture();
  source->operation_metadata()["objects"] = Value(3);
  source->operation_metadata()["note"] = Value("x");
  source->set_viz_overlay(rgb(100, 100));
  const Image f0 = source->get_measurement("PSD")->images().at("F0");
  Image mask = Image::zeros(100, 100, DType::Bool);
  // cv::Rect takes x, y, width and height, so this keeps columns 0 to 49 in all rows.
  mask.mutable_mat()(cv::Rect(0, 0, 50, 100)).setTo(1);

  LogCapture log;
  const auto masked = source->apply_mask(mask, "threshold", std::nullopt, true);
  EXPECT_TRUE(log.has("DEBUG", "Copied operation_metadata to masked capture (2 keys)"));
  EXPECT_EQ(masked->name(), "A1_masked");
  ASSERT_TRUE(masked->mask().has_value());
  EXPECT_TRUE(masked->mask()->shares_buffer_with(mask));
  EXPECT_EQ(masked->operation_metadata(), source->operation_metadata());
  // The overlay set on the source is not carried over, unlike the metadata.
  EXPECT_FALSE(masked->viz_overlay().has_value());
  EXPECT_EQ(masked->get_measurement_types(), source->get_measurement_types());

  // The source keeps its images, stack and cache.
  const Measurement& src = *source->get_measurement("PSD");
  EXPECT_TRUE(src.images().at("F0").shares_buffer_with(f0));
  EXPECT_TRUE(src.masks().empty());
  // Masking must not leave results in the source's cache either, or the source would later answer
  // with masked images.
  EXPECT_TRUE(src._masked_images_cache().empty());
  EXPECT_EQ(src.images().at("F0").at(50, 60), 5060);

  const FakeMeasurement& m = as_fake(*masked, "PSD");
  // Column 60 lies outside the mask, so its 5060 becomes 0, while column 40 lies inside and keeps
  // 5040.
  EXPECT_EQ(m.images().at("F0").at(50, 60), 0);
  EXPECT_EQ(m.images().at("F0").at(50, 40), 5040);
  ASSERT_EQ(m.masks().size(), 1u);
  EXPECT_EQ(m.masks()[0].operation_name, "threshold");
  EXPECT_TRUE(m.masks()[0].operation_params.empty());
  // The skip flag given to apply_mask has to reach the measurement's hook, which runs once for
  // this one mask.
  ASSERT_EQ(m.hook_calls.size(), 1u);
  EXPECT_TRUE(m.hook_calls[0].skip_visualization);
  // The mask blanks all channels of a colour picture; the third held 3 here before.
  EXPECT_EQ(masked->get_measurement("CLR")->images().at("RGB").at(0, 70, 2), 0);

  const auto twice = masked->apply_mask(mask);
  EXPECT_EQ(twice->name(), "A1_masked_masked");
  // The second mask is added behind the first, so it has index 1, and a call without an operation
  // name records "unknown".
  EXPECT_EQ(twice->get_measurement("PSD")->masks()[1].operation_name, "unknown");
}

// A copy for one reader: what it makes whole of the deferred images is its
// own, the source keeps none of it; held images and the capture's mask,
// findings and name are shared. A capture of held images needs no copy.
TEST(CaptureSetReading, ACopyForOneReaderKeepsWhatItMakesWhole) {
  // Null stands for "no copy needed", so a caller has to go on with the source itself.
  EXPECT_EQ(sample_capture()->reading_copy(), nullptr);

  // Only Red is deferred; F0 is held, so one measurement shows both the image that is made whole
  // and the one that is shared.
  auto clr = fake("CLR", {{"Red", test::deferred_copy(ramp(100, 100))}, {"F0", ramp(100, 100)}});
  CaptureSet::Measurements ms;
  ms["PSD"] = fake("PSD", {{"Fm", ramp(100, 100)}});
  ms["CLR"] = clr;
  CaptureSet plain("A1", nullptr, std::move(ms),
                   {{"Index", test::deferred_copy(ramp(100, 100)).with_rgb_order()}});
  plain.operation_metadata()["objects"] = Value(3);
  Image mask = Image::zeros(100, 100, DType::Bool);
  mask.mutable_mat()(cv::Rect(0, 0, 50, 100)).setTo(1);
  // Masking keeps the deferred images deferred, so the source still has something for its reader
  // to make whole.
  const auto source = plain.apply_mask(mask);

  const auto copy = source->reading_copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->name(), source->name());
  EXPECT_EQ(copy->operation_metadata(), source->operation_metadata());
  ASSERT_TRUE(copy->mask().has_value());
  EXPECT_TRUE(copy->mask()->shares_buffer_with(mask));
  // The measurement of held images is the source's own.
  EXPECT_EQ(copy->get_measurement("PSD"), source->get_measurement("PSD"));
  const Measurement& m = *copy->get_measurement("CLR");
  // The source's PSD holds Fm alone, so get_band finds F0 in CLR and the two sides are the same
  // image.
  EXPECT_TRUE(m.images().at("F0").shares_buffer_with(source->get_band("F0")));
  EXPECT_EQ(m.masks().size(), 1u);
  // Asking for the masked set does not load it: Red still holds no pixels until one is read.
  EXPECT_EQ(m.get_masked_images()->at("Red").holds_pixels(), false);

  // Reading the first pixel below makes Red whole. Its mask is applied as well: column 40 keeps
  // 5040 and column 60 gives 0.
  const Image red = copy->get_band("Red");
  EXPECT_EQ(red.at(50, 40), 5040);
  EXPECT_EQ(red.at(50, 60), 0);
  EXPECT_TRUE(red.holds_pixels());
  // The colour order mark has to survive the copying of a deferred band.
  EXPECT_TRUE(copy->get_band("Index").rgb_order());
  EXPECT_EQ(copy->get_band("Index").at(2, 3), 203);
  // The reads above went through the copy, so the source's images must still be without pixels.
  EXPECT_FALSE(source->get_band("Red").holds_pixels());
  EXPECT_FALSE(source->get_band("Index").holds_pixels());
  EXPECT_FALSE(source->get_band("Red").shares_buffer_with(red));
}

TEST(CaptureSetMask, AFailureLeavesTheSourceAlone) {
  const auto source = sample_capture();
  // A 5 x 5 mask does not fit 100 x 100 images. The failure must come before anything is recorded
  // in the source.
  EXPECT_THROW(source->apply_mask(Image::zeros(5, 5, DType::Bool)), Error);
  EXPECT_TRUE(source->get_measurement("PSD")->masks().empty());
}

TEST(CaptureSetCrop, CutsImagesFramesAndFullSizeMetadata) {
  const auto source = sample_capture();
  const Image labels = ramp(100, 100);
  const Value list = Value::list({1, 2});
  // Three kinds of metadata: a full-size map beside a plain list, a small 10 x 10 image, and a
  // full-size image that stands alone instead of inside a mapping.
  source->operation_metadata()["objects"] = ValueMap{{"labels", Value(labels)}, {"ids", list}};
  source->operation_metadata()["thumbs"] = ValueMap{{"small", Value(ramp(10, 10))}};
  source->operation_metadata()["full"] = Value(labels);

  LogCapture log;
  const auto cut = source->crop({{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}});
  EXPECT_TRUE(log.has("DEBUG", "CaptureSet.crop: x=10, y=20, w=30, h=40"));
  EXPECT_EQ(cut->name(), "A1_cropped");
  EXPECT_FALSE(cut->mask().has_value());
  EXPECT_EQ(cut->get_shape(), std::make_pair(40, 30));

  const Measurement& psd = *cut->get_measurement("PSD");
  // The cut starts at row 20, column 10, hence 2010. Its last pixel (39, 29) was (59, 39) in the
  // source, hence 5939.
  EXPECT_EQ(psd.images().at("F0").at(0, 0), 2010);
  EXPECT_EQ(psd.images().at("Fm").at(39, 29), 5939);
  // A curve picture has no pixel positions in common with the frames, so it is shared uncut.
  EXPECT_TRUE(psd.images()
                  .at("OJIP Curve Visualisation")
                  .shares_buffer_with(
                      source->get_measurement("PSD")->images().at("OJIP Curve Visualisation")));
  ASSERT_TRUE(psd.all_frames().has_value());
  ASSERT_EQ(psd.all_frames()->size(), 2u);
  EXPECT_EQ((*psd.all_frames())[1].rows(), 40);
  EXPECT_EQ((*psd.all_frames())[1].cols(), 30);
  const Image& colour = cut->get_measurement("CLR")->images().at("RGB");
  EXPECT_EQ(colour.rows(), 40);
  EXPECT_EQ(colour.cols(), 30);
  EXPECT_EQ(colour.channels(), 3);
  // A measurement without kept frames must not gain an empty list of them.
  EXPECT_FALSE(cut->get_measurement("CLR")->all_frames().has_value());
  EXPECT_EQ(source->get_measurement("PSD")->images().at("F0").rows(), 100);

  const ValueMap& meta = cut->operation_metadata();
  const Value& objects = meta.at("objects");
  EXPECT_EQ(objects.at("labels").as_image().rows(), 40);
  EXPECT_EQ(objects.at("labels").as_image().at(0, 0), 2010);
  EXPECT_EQ(objects.at("ids"), list);
  // The mark is added to a mapping in which an image was cut. The thumbs are not of frame size and
  // get neither cut nor mark.
  EXPECT_EQ(objects.at("is_roi_context"), Value(true));
  EXPECT_FALSE(meta.at("thumbs").contains("is_roi_context"));
  // An image that is itself the metadata value, not an entry of a mapping, keeps its 100 rows.
  EXPECT_EQ(meta.at("full").as_image().rows(), 100);
  // The mark goes into the cut's own mapping; in a shared one it would turn up in the source.
  EXPECT_FALSE(source->operation_metadata().at("objects").contains("is_roi_context"));
}

TEST(CaptureSetCrop, ObjectRecordsBesideACutLabelMapKeepTheObjectsOfTheCut) {
  const auto source = sample_capture();
  // Objects 1 to 4 in the four corners of a 100 x 100 label map.
  cv::Mat labels(100, 100, CV_32S, cv::Scalar(0));
  // With x before y in cv::Rect, object 2 is at the top right and object 3 at the bottom left, so
  // the left half holds 1 and 3.
  labels(cv::Rect(0, 0, 10, 10)).setTo(1);
  labels(cv::Rect(90, 0, 10, 10)).setTo(2);
  labels(cv::Rect(0, 90, 10, 10)).setTo(3);
  labels(cv::Rect(90, 90, 10, 10)).setTo(4);
  auto object = [](const Value& label) { return Value(ValueMap{{"label", label}, {"area", 100}}); };
  // Of these seven records only the one with the whole number 4 is to be dropped. The label 2.0 is
  // no whole-number type, 0 names no object, and two records have no label at all.
  const ValueList records = {object(4),
                             object(1),
                             Value("note"),
                             object(Value(2.0)),
                             object(3),
                             object(0),
                             Value(ValueMap{{"area", 5}})};
  // The records stand before the label map here, so the filter must find the map first wherever it
  // is in the mapping.
  source->operation_metadata()["found"] = ValueMap{{"parameters", ValueMap{{"min", 1}}},
                                                   {"valid_objects", records},
                                                   {"labels", Value(Image(labels, DType::Int32))},
                                                   {"spots", ValueList{object(2), object(1)}}};
  source->operation_metadata()["elsewhere"] = ValueMap{{"valid_objects", records}};

  // The left half: objects 1 and 3.
  const auto cut = source->crop({{"x", 0}, {"y", 0}, {"width", 50}, {"height", 100}});
  const Value& found = cut->operation_metadata().at("found");
  std::vector<std::string> keys;
  for (const auto& [key, v] : found.as_map()) keys.push_back(key);
  // The cut keeps the order of the keys and puts its own mark at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"parameters", "valid_objects", "labels", "spots",
                                            "is_roi_context"}));
  // Records of other objects are left out; what is not a whole-number
  // label of an object stays for its reader.
  EXPECT_EQ(found.at("valid_objects"),
            Value(ValueList{object(1), Value("note"), object(Value(2.0)), object(3), object(0),
                            Value(ValueMap{{"area", 5}})}));
  // A second list under another key is filtered too: object 2 is outside the left half.
  EXPECT_EQ(found.at("spots"), Value(ValueList{object(1)}));
  EXPECT_EQ(found.at("parameters"), Value(ValueMap{{"min", 1}}));
  EXPECT_EQ(found.at("labels").as_image().cols(), 50);
  // Without a label map nothing is left out; the source keeps every record.
  EXPECT_EQ(cut->operation_metadata().at("elsewhere").at("valid_objects"), Value(records));
  EXPECT_EQ(source->operation_metadata().at("found").at("valid_objects"), Value(records));
}

// Frames held as images and frames left in their file are cut to the same
// boxes.
TEST(CaptureSetCrop, BoxesAreClippedToTheFrame) {
  const auto sample = sample_capture();
  CaptureSet::Measurements ms = sample->measurements();
  test::TempDir dir;
  auto in_file = fake("PSL", {{"F0", ramp(100, 100)}});
  // The stack reads its frames from A.DAT, so the folder has to last as long as the captures that
  // use it.
  in_file->all_frames() = test::frame_file_stack({ramp(100, 100), ramp(100, 100)}, dir / "A.DAT");
  ms["PSL"] = in_file;
  const auto source = std::make_shared<CaptureSet>("A1", nullptr, std::move(ms));
  struct Case {
    int64_t x, y, w, h;
    int rows, cols;
    double first;  // F0 at (0, 0)
  };
  // The box is cut at both ends: x -5 with width 20 ends at column 15, and y -3 with height 10
  // ends at row 7, which leaves 7 rows and 15 columns. From x 90 a width of 30 leaves columns 90
  // to 99. A `first` of -1 means that no pixel is there to read.
  const Case cases[] = {
      {90, 0, 30, 10, 10, 10, 90},   // past the right edge
      {0, 95, 10, 30, 5, 10, 9500},  // past the bottom edge
      {-5, -3, 20, 10, 7, 15, 0},    // negative corner
      {120, 0, 10, 10, 10, 0, -1},   // outside: no columns
      {0, 0, -4, 10, 10, 0, -1},     // negative width
      {0, 0, INT64_MAX, INT64_MAX, 100, 100, 0},
  };
  for (const Case& c : cases) {
    const auto cut = source->crop({{"x", c.x}, {"y", c.y}, {"width", c.w}, {"height", c.h}});
    const Image& f0 = cut->get_measurement("PSD")->images().at("F0");
    // Read from the matrix itself, so that a cut with no columns must still show its 10 rows.
    EXPECT_EQ(f0.mat().rows, c.rows) << c.x << "," << c.y;
    EXPECT_EQ(f0.mat().cols, c.cols) << c.x << "," << c.y;
    if (c.first >= 0) {
      EXPECT_EQ(f0.at(0, 0), c.first) << c.x << "," << c.y;
    }
    for (const char* code : {"PSD", "PSL"}) {
      SCOPED_TRACE(code);
      const std::optional<FrameStack>& frames = cut->get_measurement(code)->all_frames();
      ASSERT_TRUE(frames.has_value());
      ASSERT_EQ(frames->size(), 2u);
      const Image frame = (*frames)[1];
      EXPECT_EQ(frame.rows(), c.rows) << c.x << "," << c.y;
      EXPECT_EQ(frame.cols(), c.cols) << c.x << "," << c.y;
      // The frames and F0 were made from the same ramp, so equal boxes give equal pixels. An empty
      // cut has none to compare.
      if (!f0.empty()) {
        EXPECT_TRUE(frame.equals(f0)) << c.x << "," << c.y;
      }
    }
  }
}

TEST(CaptureSetCrop, MaskedCacheDescribesTheCutImages) {
  Image mask = Image::zeros(100, 100, DType::Bool);
  mask.mutable_mat().setTo(1);
  const auto masked = sample_capture()->apply_mask(mask);
  // Asks for the result of the first mask alone before the crop. Whatever that leaves in the
  // source, the cut's cache must hold one entry, its own images.
  masked->get_measurement("PSD")->get_masked_images(0);
  const auto cut = masked->crop({{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}});
  const Measurement& psd = *cut->get_measurement("PSD");
  const auto cache = psd._masked_images_cache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at("combined"), psd.images_ptr());
  EXPECT_EQ(psd.get_masked_images()->at("F0").rows(), 40);
  // The recorded mask stays as it was applied, at 100 rows, although the images now have 40.
  EXPECT_EQ(psd.masks()[0].mask_array.rows(), 100);
}

TEST(CaptureSetCrop, FrameListsAndBadBoxes) {
  auto kept = fake("ADP", {{"F0", ramp(10, 10)}});
  // An empty list of frames differs from having none: the cut must keep the optional filled.
  kept->all_frames() = Measurement::Frames{};
  CaptureSet::Measurements ms;
  ms["ADP"] = kept;
  CaptureSet c("A", nullptr, ms);
  const auto cut = c.crop({{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}});
  ASSERT_TRUE(cut->get_measurement("ADP")->all_frames().has_value());
  EXPECT_TRUE(cut->get_measurement("ADP")->all_frames()->empty());

  try {
    c.crop({{"x", 1}, {"y", 1}, {"width", 2}});
    FAIL();
  } catch (const KeyError& e) {
    // The text is the missing key in quotes, with nothing around it.
    EXPECT_STREQ(e.what(), "'height'");
  }
  // A fractional coordinate is refused, not rounded.
  EXPECT_THROW(c.crop({{"x", 1.5}, {"y", 1}, {"width", 2}, {"height", 2}}), TypeError);
}

// A type holding an image outside `images`, as a container of nested
// measurements does.
class NestedHolder : public FakeMeasurement {
 public:
  NestedHolder(ImageSet images, Image nested)
      : FakeMeasurement("PMT", std::move(images)), nested(std::move(nested)) {}
  // Copies the whole derived object, so the crop's copy carries `nested` along and the cast in the
  // test below succeeds.
  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<NestedHolder>(*this);
  }
  // `cut` applies the crop's box, so the image outside `images` ends up with the same section. The
  // counter shows on which object the hook ran.
  void _on_cropped(const ImageCutter& cut) override {
    nested = cut(nested);
    ++crop_calls;
  }
  Image nested;
  int crop_calls = 0;
};

TEST(CaptureSetCrop, TheCopyCutsWhatItHoldsBeyondItsImages) {
  auto holder = std::make_shared<NestedHolder>(ImageSet{{"F0", ramp(10, 10)}}, ramp(10, 10));
  CaptureSet::Measurements ms;
  ms["PMT"] = holder;
  const CaptureSet c("A", nullptr, ms);
  // Ten rows less the first three leave 7 of the 20 asked for, hence (7, 4); the first pixel was
  // (3, 2), hence 302.
  const auto cut = c.crop({{"x", 2}, {"y", 3}, {"width", 4}, {"height", 20}});
  const auto& copy = dynamic_cast<const NestedHolder&>(*cut->get_measurement("PMT"));
  EXPECT_EQ(copy.crop_calls, 1);
  EXPECT_EQ(copy.nested.shape_text(), "(7, 4)");
  EXPECT_EQ(copy.nested.at(0, 0), 302.0);
  EXPECT_TRUE(copy.nested.equals(copy.images().at("F0")));
  EXPECT_FALSE(copy.nested.shares_buffer_with(holder->nested));
  // The hook belongs to the copy; run on the source, it would cut the original's nested image.
  EXPECT_EQ(holder->crop_calls, 0);
  EXPECT_EQ(holder->nested.shape_text(), "(10, 10)");
}

}  // namespace
}  // namespace vx
