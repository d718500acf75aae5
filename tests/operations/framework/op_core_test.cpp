/*
 * Checks the base layer that operations are built on, using small fake classes that each override
 * a few hooks. VX_OPERATION_CLASS ties a fake to an OperationClass, which operation_class_of
 * returns; the tests read attributes and parameters from it, create instances through it and then
 * call apply, preview, get_roi_regions or run, which reach the protected do_ hooks. Later tests
 * cover RoiRegion, the conversions of MultiRectPickMixin between fractions, percents and pixels,
 * and the 16-bit TIFF output of ResultOperation. The class-level parameter list of a result
 * operation is shared state, so the test that edits it has to put it back.
 */
#include "operations/framework/op_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using P = ParameterType;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A mask operation with a minimal set of hooks. It sets one attribute and leaves the rest absent,
// which lets the tests tell an absent attribute from one set to false. It has no do_preview, so
// calling preview on it throws NotImplementedError.
class FakeMask : public MaskOperation {
  VX_OPERATION_CLASS(FakeMask, "A fake mask step.\nMore text.")
  static std::string get_display_name() { return "Fake"; }
  static std::vector<OperationParameter> get_parameters() {
    return {OperationParameter("n", P::INT, 5, 0, 10)};
  }
  static OperationAttributes attributes() {
    return {
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
    };
  }

  ParamMap seen;

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack, const std::optional<Image>&,
                                const ParamMap& params) override {
    seen = params;
    return image_stack.empty_mask();
  }
};

// Inherits FakeMask's attributes and hooks; adds a preview.
class FakePreview : public FakeMask {
  VX_OPERATION_CLASS(FakePreview, "")
  static OperationAttributes attributes() {
    // Starting from the parent's attributes keeps its _required_measurements; a fresh
    // OperationAttributes here would drop the "CLR" requirement that the inheritance test looks
    // for.
    return FakeMask::attributes().with({
        ._preview_unconstrained = true,
    });
  }

 protected:
  std::optional<Image> do_preview(const CaptureSet&, const std::optional<Image>&,
                                  const ParamMap&) override {
    // No image is a valid preview result, unlike FakeMask, where the call itself throws.
    return std::nullopt;
  }
};

// Declares nothing of its own, so its display name, attributes and preview have to come through
// two levels of inheritance.
class FakePreviewChild : public FakePreview {
  VX_OPERATION_CLASS(FakePreviewChild, "")
};

// No parameter hook, no apply: abstract.
class BareMask : public MaskOperation {
  VX_OPERATION_CLASS(BareMask, "")
};

class FakeRoi : public RoiOperation {
  VX_OPERATION_CLASS(FakeRoi, "")
  static std::string get_display_name() { return "Regions"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  RoiRegions get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) override {
    // The map is taken by non-const reference, so this entry reaches the caller; RegionsAndResults
    // checks for it.
    params_dict["seen"] = true;
    return {{image_stack.empty_mask(), "1"}};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    return std::nullopt;
  }
};

// Turns the region default of false for _requires_accumulated_mask into true, while the other
// region attributes stay as RoiOperation sets them.
class DetectingRoi : public FakeRoi {
  VX_OPERATION_CLASS(DetectingRoi, "")
  static OperationAttributes attributes() {
    return RoiOperation::attributes().with({
        ._requires_accumulated_mask = true,
    });
  }
};

// The mixin wraps the base class, so its static pick hooks hide those of RoiOperation. The key
// "rects" declared in pick() is also the parameter that the mixin's fit_from_items writes and
// items_from_params reads.
class DrawnRects : public WithMultiRectPick<RoiOperation> {
  VX_OPERATION_CLASS(DrawnRects, "")
  static std::vector<PickInteraction> pick() {
    return {PickInteraction("rects", "region", "Draw regions")};
  }
  static OperationAttributes attributes() {
    return RoiOperation::attributes().with({
        ._pick_interactions = pick(),
    });
  }
  RoiRegions get_roi_regions(const CaptureSet&, ParamMap&) override { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    return std::nullopt;
  }
};

class FakeResult : public ResultOperation {
  VX_OPERATION_CLASS(FakeResult, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.fake",
    };
  }
  // Result operations declare their list here rather than in get_parameters; the class keeps it as
  // one shared list.
  static std::vector<OperationParameter> _parameters() {
    return {OperationParameter("bins", P::INT, 256, 1, 1024)};
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap* previous_results,
                      const ParamMap& params) override {
    // The null check has to come first, since count is called through the pointer. A missing
    // dependency is reported as a failure record, not thrown, so the caller gets a ResultRecord
    // either way.
    if (!previous_results || !previous_results->count("generic.base")) {
      return ResultRecord::failure("generic.base result missing");
    }
    ResultRecord r;
    r.metrics = ValueMap{{"generic.fake.bins", read_params(params).integer("bins")}};
    return r;
  }
};

// Overrides nothing but do_run, which shows the defaults of a result operation: an empty parameter
// list that is present, and attributes that are absent.
class PlainResult : public ResultOperation {
  VX_OPERATION_CLASS(PlainResult, "")

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override { return {}; }
};

TEST(OperationClass, AttributesAreInheritedAndAbsentStaysAbsent) {
  const OperationClass& mask = operation_class_of<FakeMask>();
  EXPECT_EQ(mask.name(), "FakeMask");
  EXPECT_EQ(mask.kind(), OperationKind::Mask);
  // The raw attribute is absent, yet the accessor below still answers false: attributes() shows
  // what was declared, while accessors such as is_roi_operation() fill in a default.
  EXPECT_FALSE(mask.attributes()._is_roi_operation.has_value());
  EXPECT_FALSE(mask.is_roi_operation());
  EXPECT_TRUE(mask.requires_accumulated_mask());  // absent: true for a mask operation
  EXPECT_FALSE(mask.attributes()._preview_unconstrained.has_value());
  EXPECT_FALSE(mask._parameters().has_value());
  EXPECT_TRUE(mask.get_pick_interactions().empty());
  EXPECT_FALSE(mask.has_preview());

  const OperationClass& child = operation_class_of<FakePreviewChild>();
  EXPECT_EQ(child.name(), "FakePreviewChild");
  EXPECT_EQ(child.get_display_name(), "Fake");
  EXPECT_EQ(child.attributes()._required_measurements, RequiredMeasurements::all({"CLR"}));
  EXPECT_EQ(child.attributes()._preview_unconstrained, std::optional<bool>(true));
  EXPECT_TRUE(child.has_preview());
  EXPECT_TRUE(operation_class_of<FakePreview>().has_preview());

  const OperationClass& roi = operation_class_of<FakeRoi>();
  EXPECT_EQ(roi.kind(), OperationKind::Region);
  EXPECT_TRUE(roi.is_roi_operation());
  // Here false is stored by the region base itself. That matters because an absent value would
  // count as true for a plain mask operation, as FakeMask shows above.
  EXPECT_EQ(roi.attributes()._requires_accumulated_mask, std::optional<bool>(false));
  EXPECT_FALSE(roi.requires_accumulated_mask());
  EXPECT_TRUE(operation_class_of<DetectingRoi>().requires_accumulated_mask());

  const OperationClass& result = operation_class_of<PlainResult>();
  EXPECT_EQ(result.kind(), OperationKind::Result);
  // Present but empty, whereas the same call on FakeMask gives no list at all because mask
  // operations build theirs in get_parameters.
  EXPECT_EQ(result._parameters(),
            std::optional<std::vector<OperationParameter>>(std::vector<OperationParameter>{}));
  EXPECT_TRUE(result.get_parameters().empty());
  EXPECT_FALSE(result.attributes()._requires_mask_operation.has_value());
  EXPECT_FALSE(result.attributes()._operation_key.has_value());
  EXPECT_EQ(operation_class_of<FakeResult>().get_parameters().at(0).name, "bins");
}

TEST(OperationClass, ParameterHooks) {
  const OperationClass& mask = operation_class_of<FakeMask>();
  EXPECT_EQ(mask.get_default_params(), (ParamMap{{"n", 5}}));
  // 30 is brought down to the maximum of 10, and "other", which the class does not declare, is
  // dropped.
  EXPECT_EQ(mask.validate_params({{"n", 30}, {"other", 1}}), (ParamMap{{"n", 10}}));
  auto op = mask.create_mask_operation();
  // The text "3" is converted to the integer 3, so parameters that arrive as strings still work.
  EXPECT_EQ(op->validate_params({{"n", "3"}}), (ParamMap{{"n", 3}}));
  // Compared by address: an instance refers to the same OperationClass object that
  // operation_class_of returns, not to a copy.
  EXPECT_EQ(&op->operation_class(), &mask);
  EXPECT_EQ(op->class_name(), "FakeMask");

  const OperationClass& bare = operation_class_of<BareMask>();
  // BareMask still has an OperationClass, and the errors appear when a hook is used. Defaults and
  // validation need the parameter list, so they fail the same way even for an empty map.
  EXPECT_THROW(bare.get_parameters(), NotImplementedError);
  EXPECT_THROW(bare.get_default_params(), NotImplementedError);
  EXPECT_THROW(bare.validate_params({}), NotImplementedError);
  EXPECT_THROW(bare.get_display_name(), NotImplementedError);
  // do_apply is not overridden, so the class is abstract in C++ and no instance can exist; that
  // gives TypeError rather than NotImplementedError.
  EXPECT_THROW(bare.create(), TypeError);
}

// A result operation whose class-level list the test below changes.
class SharedListResult : public ResultOperation {
  VX_OPERATION_CLASS(SharedListResult, "")
  static std::vector<OperationParameter> _parameters() {
    return {OperationParameter("colormap", P::CHOICE, "a", {}, {}, {}, Value::list({"a"})),
            OperationParameter("bins", P::INT, 256, 10, 1000)};
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap& params) override {
    ResultRecord r;
    r.metrics = ValueMap{{"bins", read_params(params).integer("bins")}};
    return r;
  }
};

TEST(OperationClass, ClassLevelParametersAreOneSharedListPerClass) {
  const OperationClass& cls = operation_class_of<SharedListResult>();
  ClassParameters* shared = cls.class_parameters();
  // An ASSERT, because the pointer is dereferenced below and a null one must end the test here.
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(cls.class_parameters(), shared);
  EXPECT_EQ(SharedListResult().operation_class().class_parameters(), shared);
  // Taken before the edits: it serves both as proof that get() returns a copy and as the list to
  // restore at the end.
  const std::vector<OperationParameter> declared = shared->get();

  // What a panel does: new choices, a new default, a new bound, in place.
  shared->update([](std::vector<OperationParameter>& list) {
    list[0].choices = Value::list({"a", "b"});
    list[0].default_value = "b";
    list[1].max_value = 2000;
  });
  // Every later caller sees the change.
  EXPECT_EQ(cls.get_parameters()[0].choices, Value::list({"a", "b"}));
  EXPECT_EQ(cls._parameters()->at(1).max_value, Value(2000));
  EXPECT_EQ(cls.get_default_params().at("colormap"), Value("b"));
  // 5000 is cut to the new maximum of 2000; a stale list would give 1000.
  EXPECT_EQ(cls.validate_params({{"bins", 5000}}).at("bins"), Value(2000));
  const CaptureSet capture("A1");
  // 1500 lies between the declared maximum of 1000 and the new 2000, so getting it back unchanged
  // shows that no old bound was applied on the way to do_run.
  const ResultRecord r = cls.create_result_operation()->run(capture, nullptr, {{"bins", 1500}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.metrics->at("bins"), Value(1500));
  // A copy handed out earlier is the caller's own.
  EXPECT_EQ(declared[1].max_value, Value(1000));
  // The list belongs to the class and outlives this test. Without this step a repeated run in the
  // same process would start from a maximum of 2000, and the check for 1000 above would fail.
  shared->update([&](std::vector<OperationParameter>& list) { list = declared; });
  EXPECT_EQ(cls.get_parameters(), declared);

  // Mask operations build a new list on every call: changing one changes no other.
  const OperationClass& mask = operation_class_of<FakeMask>();
  // Null tells a caller that there is no shared list to edit, so update() cannot be used on a mask
  // operation.
  EXPECT_EQ(mask.class_parameters(), nullptr);
  std::vector<OperationParameter> mine = mask.get_parameters();
  mine[0].max_value = 99;
  EXPECT_EQ(mask.get_parameters()[0].max_value, Value(10));
}

TEST(OperationClass, CreatesInstancesOfItsKind) {
  // create_mask_step accepts both mask and region operations. The narrower creators take one kind
  // and throw TypeError for another instead of returning null.
  EXPECT_NE(operation_class_of<FakeMask>().create_mask_step(), nullptr);
  EXPECT_NE(operation_class_of<FakeRoi>().create_mask_step(), nullptr);
  EXPECT_NE(operation_class_of<FakeRoi>().create_roi_operation(), nullptr);
  EXPECT_THROW(operation_class_of<FakeRoi>().create_mask_operation(), TypeError);
  EXPECT_THROW(operation_class_of<FakeMask>().create_result_operation(), TypeError);
  EXPECT_NE(operation_class_of<FakeResult>().create_result_operation(), nullptr);
}

TEST(OperationCalls, ArgumentsGivenTwiceFail) {
  const CaptureSet capture("cap");
  auto op = operation_class_of<FakePreview>().create_mask_step();
  // An undeclared name such as "extra" does not make the call fail; the names reserved for the
  // call's own arguments, tried next, do.
  EXPECT_TRUE(op->apply(capture, std::nullopt, {{"n", 3}, {"extra", 1}}).has_value());
  for (const char* name : {"image_stack", "current_mask"}) {
    try {
      op->apply(capture, std::nullopt, {{name, 1}});
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      // The text names the class, the method and the offending key, and is compared in full, so
      // rewording it breaks this test.
      EXPECT_EQ(std::string(e.what()),
                std::string("FakePreview.apply: '") + name +
                    "' is passed by the call itself and cannot be a parameter");
    }
    EXPECT_THROW(op->preview(capture, std::nullopt, {{name, 1}}), TypeError);
  }
  EXPECT_FALSE(op->preview(capture, std::nullopt, {}).has_value());
  auto plain = operation_class_of<FakeMask>().create_mask_step();
  // Parameters are in order here; the error arises because FakeMask has no preview hook.
  EXPECT_THROW(plain->preview(capture, std::nullopt, {}), NotImplementedError);

  auto result = operation_class_of<FakeResult>().create_result_operation();
  // Result operations reserve other names than mask operations, matching the arguments that run
  // takes itself.
  for (const char* name : {"source_capture", "previous_results"}) {
    EXPECT_THROW(result->run(capture, nullptr, {{name, 1}}), TypeError);
  }
}

TEST(OperationCalls, RegionsAndResults) {
  const CaptureSet capture("cap");
  auto roi = operation_class_of<FakeRoi>().create_roi_operation();
  // A "current_mask" entry is accepted here, although apply refuses the same key: the check for
  // reserved names does not extend to get_roi_regions.
  ParamMap params{{"current_mask", Value()}};
  const RoiRegions regions = roi->get_roi_regions(capture, params);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].label, "1");
  EXPECT_TRUE(params.count("seen"));  // written into the caller's map

  auto result = operation_class_of<FakeResult>().create_result_operation();
  // Without previous results, a dependent operation reports an error.
  const ResultRecord failed = result->run(capture, nullptr, {});
  EXPECT_EQ(failed.error, std::optional<std::string>("generic.base result missing"));
  EXPECT_FALSE(failed.metrics.has_value());
  ResultMap previous;
  // An empty record is enough, because FakeResult looks for the key and does not read the record's
  // contents.
  previous["generic.base"] = ResultRecord{};
  const ResultRecord ok = result->run(capture, &previous, {{"bins", 64}, {"unknown", 1}});
  ASSERT_TRUE(ok.metrics.has_value());
  EXPECT_EQ(ok.metrics->at("generic.fake.bins"), Value(64));
  EXPECT_FALSE(ok.has_error());
}

TEST(ResultRecord, AbsentAndEmptyDiffer) {
  ResultRecord r;
  // Each field converts to false while it is absent. The next lines set fields to empty
  // containers, which count as present, so "computed, nothing found" stays distinct from "not
  // computed".
  EXPECT_FALSE(r.metrics || r.images || r.data || r.histogram_csv_data || r.agg_batch_table ||
               r.agg_batch_numerical || r.agg_roi_batch || r.aggregated_global_row ||
               r.plot_figure || r.error);
  r.metrics = ValueMap{};
  r.agg_roi_batch = TableRows{};
  EXPECT_TRUE(r.metrics.has_value());
  EXPECT_TRUE(r.agg_roi_batch->empty());
  r.histogram_csv_data = OrderedMap<std::string, TableRows>{{"red", {{"Bin_Start"}}}};
  EXPECT_TRUE((std::holds_alternative<OrderedMap<std::string, TableRows>>(*r.histogram_csv_data)));
  // images must hold a map before the next line indexes into it; dereferencing an empty optional
  // is undefined behaviour.
  r.images = OrderedMap<std::string, ResultImage>{};
  (*r.images)["fig"] = FigurePtr(std::make_shared<plot::Figure>(10, 6));
  EXPECT_TRUE(std::holds_alternative<FigurePtr>(r.images->at("fig")));
}

TEST(RoiOperation, ExcelLabels) {
  // The row gives the letter and the zero-based column gives the number plus one, so (0, 9) is
  // A10. There are no double letters: row 25 is Z and row 26 throws, as does a negative row.
  EXPECT_EQ(RoiOperation::_get_excel_label(0, 0), "A1");
  EXPECT_EQ(RoiOperation::_get_excel_label(1, 1), "B2");
  EXPECT_EQ(RoiOperation::_get_excel_label(0, 9), "A10");
  EXPECT_EQ(RoiOperation::_get_excel_label(25, 0), "Z1");
  EXPECT_THROW(RoiOperation::_get_excel_label(26, 0), ValueError);
  EXPECT_THROW(RoiOperation::_get_excel_label(-1, 0), ValueError);
}

// A 6 x 8 frame with the pixels of `cells` (row, column) set, as `t`.
Image frame_with(std::initializer_list<std::pair<int, int>> cells, DType t = DType::Bool) {
  Image img = Image::zeros(6, 8, t);
  // Writing through uint8_t fits both types used here, one byte per pixel. The value 9 for the
  // non-Bool type checks that a non-zero pixel other than 1 also ends up as true.
  for (const auto& [r, c] : cells) img.mutable_mat().at<uint8_t>(r, c) = t == DType::Bool ? 1 : 9;
  return img;
}

TEST(RoiRegionRecord, KeepsTheBoxOfItsPixelsAndThatBoxOnly) {
  const cv::Size frame(8, 6);
  struct Case {
    const char* name;
    RoiRegion region;
    cv::Rect box;  // of the set pixels
    // Always full-frame and Bool, whatever type or box the region was built from, so mask() can be
    // compared with it directly.
    Image full;    // the mask made from the box
  };
  const Image ones(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), DType::Bool);
  Image ring = ones.clone();
  // One false corner makes the clipped case prove that the mask content is kept, not merely its
  // box.
  ring.mutable_mat().at<uint8_t>(0, 0) = 0;
  Image border(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), DType::Bool);
  border.mutable_mat().at<uint8_t>(2, 1) = 1;
  // Cells are (row, column) but cv::Rect is x, y, width, height: pixels (1, 2) and (3, 5) give
  // Rect(2, 1, 4, 3). The border mask's pixel at row 2, column 1 in a box at x 3, y 1 lands at x
  // 4, y 3. The ring at x 6, y 4 keeps columns 6 to 7 and rows 4 to 5, minus its false corner. The
  // whole box from x -1, 3 wide, keeps columns 0 and 1.
  const std::vector<Case> cases = {
      {"a full-frame mask", RoiRegion(frame_with({{1, 2}, {3, 5}}), "1"), cv::Rect(2, 1, 4, 3),
       frame_with({{1, 2}, {3, 5}})},
      {"a full-frame mask of another element type",
       RoiRegion(frame_with({{0, 7}}, DType::UInt8), "1"), cv::Rect(7, 0, 1, 1),
       frame_with({{0, 7}})},
      {"a box mask with false margins is tightened",
       RoiRegion::in_box(frame, cv::Rect(3, 1, 4, 4), border, "1"), cv::Rect(4, 3, 1, 1),
       frame_with({{3, 4}})},
      {"a box reaching past the frame is cut at its edges",
       RoiRegion::in_box(frame, cv::Rect(6, 4, 3, 3), ring, "1"), cv::Rect(6, 4, 2, 2),
       frame_with({{4, 7}, {5, 6}, {5, 7}})},
      {"a whole box, clipped", RoiRegion::whole_box(frame, cv::Rect(-1, 4, 3, 5), "1"),
       cv::Rect(0, 4, 2, 2), frame_with({{4, 0}, {4, 1}, {5, 0}, {5, 1}})},
      {"a box outside the frame", RoiRegion::whole_box(frame, cv::Rect(8, 0, 2, 2), "1"),
       cv::Rect(), frame_with({})},
      {"an all-false mask", RoiRegion(frame_with({}), "1"), cv::Rect(), frame_with({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.region.frame_size(), frame);
    EXPECT_EQ(c.region.box(), c.box);
    EXPECT_EQ(c.region.empty(), c.box.empty());
    EXPECT_EQ(c.region.box_mask().dtype(), DType::Bool);
    EXPECT_EQ(c.region.box_mask().rows(), c.box.height);
    EXPECT_EQ(c.region.box_mask().cols(), c.box.width);
    // Rebuilding the full frame from the box alone must lose nothing.
    EXPECT_TRUE(c.region.mask().equals(c.full));
  }
  // A region mask needs one channel; three are refused.
  EXPECT_THROW(RoiRegion(Image::zeros(6, 8, DType::UInt8, 3), "1"), ValueError);
}

TEST(MultiRectPick, HooksReplaceTheBaseOnes) {
  const OperationClass& drawn = operation_class_of<DrawnRects>();
  const OperationClass& plain = operation_class_of<FakeRoi>();
  const PickRects two{{PickRect{0.5, 0.5, 0.2, 0.2}, PickRect{0.1, 0.1, 0.1, 0.1}}};
  // The base hooks decline with no value. A drawn class gives a present list even for zero
  // rectangles, so callers can tell "not supported" from "nothing drawn".
  EXPECT_FALSE(plain.sample_pick_items(two).has_value());
  EXPECT_TRUE(plain.fit_from_items({}).empty());

  const auto items = drawn.sample_pick_items(two);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(std::get<PickRect>((*items)[1]), (PickRect{0.1, 0.1, 0.1, 0.1}));
  const auto none = drawn.sample_pick_items(PickRects{});
  ASSERT_TRUE(none.has_value());  // an empty list, not null
  EXPECT_TRUE(none->empty());
  // A lone PickRect is not the list form this mixin handles, so it is declined rather than wrapped
  // in a list.
  EXPECT_FALSE(drawn.sample_pick_items(PickRect{0.5, 0.5, 0.1, 0.1}).has_value());
  EXPECT_EQ(drawn.get_pick_interactions().size(), 1u);
  EXPECT_TRUE(drawn.params_from_pick(drawn.get_pick_interactions()[0], two).empty());
}

TEST(MultiRectPick, FitAndRebuild) {
  // Picks hold fractions of the frame, parameters hold percents with four decimals: 0.2345678
  // becomes 23.4568 and 1/3 becomes 33.3333. Going back with items_from_params therefore gives the
  // rounded value, not the original.
  const ParamMap fit = MultiRectPickMixin::fit_from_items(
      {PickRect{0.2345678, 0.5, 1.0 / 3.0, 0.1}, PickRect{0.246813, 0.5, 0.25, 0.1}});
  EXPECT_EQ(fit, (ParamMap{{"rects", Value::list({Value::list({23.4568, 50.0, 33.3333, 10.0}),
                                                  Value::list({24.6813, 50.0, 25.0, 10.0})})}}));
  EXPECT_EQ(MultiRectPickMixin::fit_from_items({}), (ParamMap{{"rects", Value::list()}}));
  EXPECT_THROW(MultiRectPickMixin::fit_from_items({PickPoint{0.1, 0.2, Value()}}), TypeError);

  // A missing key and an empty list both give no value, although fit_from_items writes an empty
  // list for no rectangles.
  EXPECT_FALSE(MultiRectPickMixin::items_from_params({}).has_value());
  EXPECT_FALSE(MultiRectPickMixin::items_from_params({{"rects", Value::list()}}).has_value());
  // Values after the fourth are ignored: 99 has no effect, and 50, 50, 10, 20 become 0.5, 0.5,
  // 0.1, 0.2.
  const auto items = MultiRectPickMixin::items_from_params(
      {{"rects", Value::list({Value::list({50, 50, 10, 20, 99})})}});
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(std::get<PickRect>(items->front()), (PickRect{0.5, 0.5, 0.1, 0.2}));
  EXPECT_THROW(
      MultiRectPickMixin::items_from_params({{"rects", Value::list({Value::list({1, 2, 3})})}}),
      IndexError);
  EXPECT_THROW(MultiRectPickMixin::items_from_params(
                   {{"rects", Value::list({Value::list({"a", 2, 3, 4})})}}),
               TypeError);
}

TEST(MultiRectPick, PercentToPixelBoxes) {
  struct Case {
    // Centre x, centre y, width and height, in percent of the frame.
    std::vector<double> rect;
    int64_t W, H;
    // Left, top, right, bottom, with right and bottom exclusive: a full 640 x 480 frame ends at
    // 640 and 480.
    PixelBox box;
  };
  // Sizes are cut to whole pixels: 29 percent of 100 gives 28, from 14 to 42, as 0.29 * 100 falls
  // just below 29 in doubles. Zero size still gives one pixel, 9 to 10 around centre 10. At the
  // left or top the box is moved and keeps its size, so centre 0 with size 20 gives 0 to 20; at
  // the right or bottom it is cut, so centre 100 gives 90 to 100.
  const Case cases[] = {
      {{50, 50, 100, 100}, 640, 480, {0, 0, 640, 480}},
      {{10, 10, 0, 0}, 100, 100, {9, 9, 10, 10}},
      {{0, 0, 20, 20}, 100, 100, {0, 0, 20, 20}},
      {{100, 100, 20, 20}, 100, 100, {90, 90, 100, 100}},
      {{29, 29, 29, 29}, 100, 100, {14, 14, 42, 42}},
      {{50, 50, 10, 10}, 101, 101, {45, 45, 55, 55}},
      // Percents far beyond any whole number (a hand-edited workflow).
      {{9e18, 50, 10, 10}, 100, 100, {100, 45, 100, 55}},
      {{9e18, 9e18, 9e18, 9e18}, 100, 100, {100, 100, 100, 100}},
      {{50, 50, 9e18, 10}, 100, 100, {0, 45, 100, 55}},
      {{-9e18, 50, 10, 10}, 100, 100, {0, 45, 10, 55}},
      {{50, 50, -9e18, 10}, 100, 100, {49, 45, 50, 55}},
      {{1e300, 50, 1e300, 10}, 100, 100, {100, 45, 100, 55}},
      // No rectangle at all: an empty box.
      {{std::numeric_limits<double>::quiet_NaN(), 50, 10, 10}, 100, 100, {0, 0, 0, 0}},
      {{std::numeric_limits<double>::infinity(), 50, 10, 10}, 100, 100, {0, 0, 0, 0}},
      {{-std::numeric_limits<double>::infinity(), 50, 10, 10}, 100, 100, {0, 0, 0, 0}},
      {{50, 50, std::numeric_limits<double>::infinity(), 10}, 100, 100, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ValueList rect;
    for (double v : c.rect) rect.emplace_back(v);
    EXPECT_EQ(MultiRectPickMixin::_rect_pct_to_pixels(Value(rect), c.W, c.H), c.box)
        << text::repr(Value(rect));
  }
  // Exactly four numbers are required here, stricter than items_from_params, which accepts five
  // and throws IndexError for three.
  EXPECT_THROW(MultiRectPickMixin::_rect_pct_to_pixels(Value::list({1, 2, 3}), 10, 10), ValueError);
  EXPECT_THROW(MultiRectPickMixin::_rect_pct_to_pixels(Value::list({1, 2, 3, 4, 5}), 10, 10),
               ValueError);
  EXPECT_THROW(MultiRectPickMixin::_rect_pct_to_pixels(Value::list({1, "2", 3, 4}), 10, 10),
               TypeError);
}

// Fills row by row with channels interleaved, so a 2 x 2 image with 3 channels takes its first
// pixel from the first three values. If the list is shorter than the image, the remaining elements
// stay zero.
Image filled(DType t, int rows, int cols, int channels, std::initializer_list<double> values) {
  Image img = Image::zeros(rows, cols, t, channels);
  // Copying a cv::Mat copies the header and shares the pixels, so writes through m land in img.
  cv::Mat m = img.mutable_mat();
  auto it = values.begin();
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < cols * channels && it != values.end(); ++i, ++it) {
      switch (t) {
        case DType::Float32: m.ptr<float>(r)[i] = static_cast<float>(*it); break;
        case DType::Float64: m.ptr<double>(r)[i] = *it; break;
        case DType::UInt16: m.ptr<uint16_t>(r)[i] = static_cast<uint16_t>(*it); break;
        case DType::Int32: m.ptr<int32_t>(r)[i] = static_cast<int32_t>(*it); break;
        // Writes single bytes, so this branch suits 8-bit types; a wider type needs its own case
        // above.
        default: m.ptr<uint8_t>(r)[i] = static_cast<uint8_t>(*it); break;
      }
    }
  }
  return img;
}

TEST(ResultOperation, ConvertsTo16Bit) {
  for (DType t : {DType::Float32, DType::Float64}) {
    const Image out = ResultOperation::_convert_image_to_uint16(
        filled(t, 1, 6, 1, {0.5, 1.0, 2.0, -0.3, kNaN, 0.25}));
    ASSERT_EQ(out.dtype(), DType::UInt16);
    // Values are clamped to 0..1, scaled by 65535 and cut, not rounded: 0.5 gives 32767.5 and so
    // 32767, 0.25 gives 16383. 2.0 ends at 65535; -0.3 and NaN end at 0.
    const uint16_t expected[] = {32767, 65535, 65535, 0, 0, 16383};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.mat().at<uint16_t>(0, i), expected[i]) << i;
  }
  const Image rgb = ResultOperation::_convert_image_to_uint16(
      filled(DType::UInt8, 2, 2, 3, {1, 255, 0, 7, 8, 9}));
  EXPECT_EQ(rgb.channels(), 3);
  EXPECT_EQ(rgb.rows(), 2);
  // 8-bit values are multiplied by 256, so 255 becomes 65280 and not the full 65535.
  EXPECT_EQ((rgb.mat().at<cv::Vec<uint16_t, 3>>(0, 0)), (cv::Vec<uint16_t, 3>(256, 65280, 0)));

  const Image u16 = filled(DType::UInt16, 1, 2, 1, {1, 2});
  const Image same = ResultOperation::_convert_image_to_uint16(u16);
  // An image that is already 16-bit is returned without a copy, so writing to the result's buffer
  // would change the input too.
  EXPECT_TRUE(same.shares_buffer_with(u16));

  // Bool is refused even though it is stored in bytes like UInt8, and signed integers are refused
  // at every width tried.
  for (DType t : {DType::Bool, DType::Int32, DType::Int8, DType::Int16}) {
    try {
      ResultOperation::_convert_image_to_uint16(Image::zeros(1, 1, t));
      ADD_FAILURE() << dtype_name(t);
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported image dtype: ") + dtype_name(t));
    }
  }
}

TEST(ResultOperation, SavesTiff) {
  test::TempDir dir;
  const Image img = filled(DType::Float32, 2, 2, 1, {0.0, 0.5, 1.0, 0.25});
  ASSERT_TRUE(ResultOperation::_save_image_as_tiff(img, dir.path().string(), "out.tiff"));
  // IMREAD_UNCHANGED is needed: the default flag would convert the file to 8-bit colour, and the
  // checks on type and values would fail.
  const cv::Mat back = cv::imread((dir / "out.tiff").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_16UC1);
  EXPECT_EQ(back.at<uint16_t>(0, 1), 32767);
  EXPECT_EQ(back.at<uint16_t>(1, 0), 65535);
  // Failures come back as false, not as exceptions: first a directory that does not exist, then an
  // Int32 image, the type for which _convert_image_to_uint16 throws ValueError.
  EXPECT_FALSE(ResultOperation::_save_image_as_tiff(img, (dir / "missing").string(), "out.tiff"));
  EXPECT_FALSE(ResultOperation::_save_image_as_tiff(Image::zeros(2, 2, DType::Int32),
                                                    dir.path().string(), "int.tiff"));
}

}  // namespace
}  // namespace vx
