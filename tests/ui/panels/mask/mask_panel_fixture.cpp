/*
 * Supplies the mask panel tests with fake operations, synthetic captures and a fixture that drives
 * the real panel. The module lists wrap the operation classes under string keys, and make()
 * registers such a list before it builds the panel, because the chooser is filled from that
 * registry. A test then calls choose(), which loads a capture if needed, refreshes the panel and
 * selects a row. Previews go through a runner that works in the calling thread or queues the work
 * for run_deferred(). The module registry and the "bounds_op" limits outlive a test, so the
 * fixture's destructor resets both.
 */
#include "mask_panel_fixture.h"

#include <atomic>
#include <opencv2/core.hpp>

#include "core/errors.h"
#include "operations/mask/op_scan.h"
#include "operations/mask/segmentation/auto_mask.h"
#include "support/fake_measurements.h"
#include "ui/qt_bindings.h"

namespace vx {

namespace {

using P = OperationParameter;
using T = ParameterType;

// A mask of everything, or F0 above "level" when the capture has F0.
Image whole_or_threshold(const CaptureSet& cs, const ParamMap& params) {
  // The shape is dereferenced unchecked, so the capture must have one.
  const auto [rows, cols] = *cs.get_shape();
  cv::Mat m = cv::Mat::ones(rows, cols, CV_8U);
  // A capture with no F0 in any measurement keeps the mask of ones, as with the "CHL", "SPC" and
  // "CLR" frames of plant_capture().
  for (const std::string& code : cs.get_measurement_types()) {
    const std::optional<Image> f0 = cs.get_image(code, "F0");
    if (!f0) continue;
    // Operations without a "level" parameter get -1. Since unsigned F0 values are 0 or more, every
    // pixel then passes and the mask covers the whole frame.
    const int64_t level = ParamReader(params, {}, {{"level", -1}}).integer("level");
    cv::Mat f;
    f0->mat().convertTo(f, CV_64F);
    // The comparison is strict. With level 10 on the default 6 x 8 capture, where F0 runs from 0
    // to 47, the pixels 11 to 47 pass, which makes 37.
    m = f > static_cast<double>(level);
    // OpenCV comparisons give 0 or 255; dividing brings the mask to the 0 and 1 used by the mask
    // of ones above.
    m = m / 255;
    // The first measurement with an F0 decides alone; masks of several measurements are not
    // combined.
    break;
  }
  return Image(m, DType::Bool);
}

// Defines a mask operation without parameters, so its uses differ only in class and display name.
// With no "level" declared, its mask is normally the whole frame.
#define VX_FAKE_MASK_OP(Class, Display)                                              \
  class Class : public MaskOperation {                                               \
    VX_OPERATION_CLASS(Class, "Test operation.")                                     \
    static std::string get_display_name() { return Display; }                        \
    static std::vector<OperationParameter> get_parameters() { return {}; }           \
                                                                                     \
   protected:                                                                        \
    std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&, \
                                  const ParamMap& params) override {                 \
      return whole_or_threshold(cs, params);                                         \
    }                                                                                \
  };

// The region counterpart of VX_FAKE_MASK_OP: it derives from RoiOperation and must also answer
// get_roi_regions(), which returns one region named "1" whatever the parameters are.
#define VX_FAKE_ROI_OP(Class, Display)                                               \
  class Class : public RoiOperation {                                                \
    VX_OPERATION_CLASS(Class, "Test region operation.")                              \
    static std::string get_display_name() { return Display; }                        \
    static std::vector<OperationParameter> get_parameters() { return {}; }           \
    RoiRegions get_roi_regions(const CaptureSet& cs, ParamMap&) override {           \
      return {RoiRegion{cs.empty_mask(), "1"}};                                      \
    }                                                                                \
                                                                                     \
   protected:                                                                        \
    std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&, \
                                  const ParamMap& params) override {                 \
      return whole_or_threshold(cs, params);                                         \
    }                                                                                \
  };

std::vector<PickInteraction> one_rects_pick() {
  return {PickInteraction("rects", "rects", "Draw rectangles around the plants")};
}

// ---- The chooser example

VX_FAKE_MASK_OP(RectangularCrop, "Rectangular Crop")
VX_FAKE_MASK_OP(AutomaticOtsu, "Automatic Segmentation (Otsu)")
VX_FAKE_MASK_OP(MorphAnalysis, "Morphological Object Analysis")
VX_FAKE_ROI_OP(RoiMatrix, "Rectangle ROI (Matrix)")

class MultiRectCrop : public WithMultiRectPick<MaskOperation> {
  VX_OPERATION_CLASS(MultiRectCrop, "Test operation.")
  static std::string get_display_name() { return "Multi-Rect Crop (Draw)"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  static OperationAttributes attributes() {
    // The pick interaction is what moves the operation into the "Draw" subgroup; the word "Crop"
    // in its display name selects the group above it.
    return {
        ._pick_interactions = one_rects_pick(),
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

// Combines "Segmentation" in the display name with a pick, so the chooser test finds it under
// Segmentation, then Draw, apart from the Otsu entry that has no pick.
class GrabCutExample : public WithMultiRectPick<MaskOperation> {
  VX_OPERATION_CLASS(GrabCutExample, "Test operation.")
  static std::string get_display_name() { return "GrabCut Segmentation"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  static OperationAttributes attributes() {
    return {
        ._pick_interactions = one_rects_pick(),
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

class MultiRectRoi : public WithMultiRectPick<RoiOperation> {
  VX_OPERATION_CLASS(MultiRectRoi, "Test region operation.")
  static std::string get_display_name() { return "Multi-Rect ROI (Draw)"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  static OperationAttributes attributes() {
    // Starts from the attributes of RoiOperation and adds the pick. A plain braced list, as in the
    // mask operations, would drop whatever the region base declares.
    return RoiOperation::attributes().with({
        ._pick_interactions = one_rects_pick(),
    });
  }
  RoiRegions get_roi_regions(const CaptureSet& cs, ParamMap&) override {
    return {RoiRegion{cs.empty_mask(), "1"}};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

// ---- The panel's test operations

class FormOp : public MaskOperation {
  VX_OPERATION_CLASS(FormOp, "Test operation.")
  static std::string get_display_name() { return "Form Op"; }
  // The order of this list is fixed by the tests: each parameter takes the grid row of its
  // position, even "note", which gets no widget and leaves row 9 empty. Inserting an entry shifts
  // the rows after it.
  static std::vector<OperationParameter> get_parameters() {
    // Each category becomes a header row that cannot be chosen, followed by its items. The combo
    // box therefore holds header, Red, Green, header, A, with Green at index 2 and A at index 4.
    ValueMap categories;
    categories["leaf_colour"] = Value::list({"Red", "Green"});
    categories["NDVI_maps"] = Value::list({"A"});
    // Several defaults deliberately miss their own limits to exercise the fitting: 7.9 becomes 7
    // in the whole-number box, "gamma" falls back to "alpha", " Green " matches without its
    // blanks, level 50 is held to 30 and opacity 5.0 to 1.0. The "area" maximum of 10 gives way to
    // the pixel count of the capture, 48 for 6 x 8, and its upper value to half of that, 24.
    return {
        P({.name = "count", .param_type = T::INT, .default_value = 7.9}),
        P({.name = "gain",
           .param_type = T::FLOAT,
           .default_value = 0.4567,
           .min_value = 0.005,
           .max_value = 10.0,
           .description = "Gain of the channel"}),
        P({.name = "flag", .param_type = T::BOOL, .default_value = Value()}),
        P({.name = "mode",
           .param_type = T::CHOICE,
           .default_value = "gamma",
           .choices = Value::list({"alpha", "beta"})}),
        P({.name = "empty_choice",
           .param_type = T::CHOICE,
           .default_value = "",
           .choices = Value(ValueList{})}),
        P({.name = "palette",
           .param_type = T::CHOICE,
           .default_value = " Green ",
           .choices = Value(categories)}),
        P({.name = "tint", .param_type = T::COLOR, .default_value = Value::list({12, 34, 56})}),
        P({.name = "hue_range",
           .param_type = T::RANGE,
           .default_value = Value::list({10, 200}),
           .min_value = 0,
           .max_value = 255}),
        P({.name = "level",
           .param_type = T::RANGE,
           .default_value = 50,
           .min_value = 0,
           .max_value = 30}),
        P({.name = "note", .param_type = T::STRING, .default_value = "free text"}),
        P({.name = "area",
           .param_type = T::IMAGE_PIXEL_RANGE,
           .default_value = Value::list({1, 5}),
           .min_value = 0,
           .max_value = 10}),
        P({.name = "fraction",
           .param_type = T::FLOAT_RANGE,
           .default_value = Value::list({0.2, 0.8}),
           .min_value = 0.0,
           .max_value = 1.0,
           .step = 0.05}),
        P({.name = "opacity",
           .param_type = T::FLOAT_RANGE,
           .default_value = 5.0,
           .min_value = 0.0,
           .max_value = 1.0}),
        P({.name = "rects", .param_type = T::RECTS_LIST, .default_value = Value()}),
        P({.name = "info_label", .param_type = T::INFO_LABEL, .default_value = "Ready"}),
        P({.name = "channel",
           .param_type = T::CHANNEL_CHOICE,
           .default_value = Value::list({"CHL/Chlfl", "Fm"})}),
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

// Both pick buttons feed the single "rects" list: two rectangles drawn with the first and one with
// the second leave three in the form.
class PickOp : public WithMultiRectPick<MaskOperation> {
  VX_OPERATION_CLASS(PickOp, "Test operation.")
  static std::string get_display_name() { return "Pick Op"; }
  // Two parameters fill grid rows 0 and 1, which puts the separator on row 2 and the pick buttons
  // on rows 3 and 4, where the tests look for them.
  static std::vector<OperationParameter> get_parameters() {
    return {P({.name = "rects", .param_type = T::RECTS_LIST, .default_value = Value(ValueList{})}),
            P({.name = "level",
               .param_type = T::INT,
               .default_value = 3,
               .min_value = 0,
               .max_value = 100})};
  }
  static OperationAttributes attributes() {
    return {
        ._pick_interactions =
            std::vector<PickInteraction>{
                PickInteraction("rects", "plants", "Draw rectangles around the plants"),
                PickInteraction("rects", "background", "Draw rectangles on the background")},
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

class GrabOp : public WithMultiRectPick<MaskOperation> {
  VX_OPERATION_CLASS(GrabOp, "Test operation.")
  static std::string get_display_name() { return "Grab Op"; }
  static std::vector<OperationParameter> get_parameters() {
    return {P({.name = "rects", .param_type = T::RECTS_LIST, .default_value = Value(ValueList{})})};
  }
  static OperationAttributes attributes() {
    // The closing false turns accumulation off, so a pick of two rectangles followed by a pick of
    // one leaves one. Choosing the operation starts no preview; each finished pick does.
    return {
        ._pick_interactions = std::vector<PickInteraction>{PickInteraction(
            "rects", "grab", "Draw rectangles (right-click to finish)", "", false)},
        ._requires_pick_before_preview = true,
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

class ThresholdOp : public MaskOperation {
  VX_OPERATION_CLASS(ThresholdOp, "Test operation.")
  static std::string get_display_name() { return "Threshold Segmentation"; }
  // Only "level" has a description, so the form holds a single help button, which the
  // accessibility test takes as the first one it finds. Another description placed before it would
  // change that result.
  static std::vector<OperationParameter> get_parameters() {
    return {P({.name = "level",
               .param_type = T::INT,
               .default_value = 10,
               .min_value = 0,
               .max_value = 1000,
               .description = "Lowest value kept"}),
            P({.name = "smooth", .param_type = T::BOOL, .default_value = false})};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

class CropOp : public MaskOperation {
  VX_OPERATION_CLASS(CropOp, "Test operation.")
  static std::string get_display_name() { return "Box Crop"; }
  static std::vector<OperationParameter> get_parameters() {
    return {P(
        {.name = "x", .param_type = T::INT, .default_value = 0, .min_value = 0, .max_value = 100})};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

VX_FAKE_ROI_OP(BoxRoi, "Box ROI")
VX_FAKE_ROI_OP(SecondRoi, "Second ROI")

class FailOp : public MaskOperation {
  VX_OPERATION_CLASS(FailOp, "Test operation.")
  static std::string get_display_name() { return "Fail Op"; }
  static std::vector<OperationParameter> get_parameters() {
    return {P({.name = "level",
               .param_type = T::INT,
               .default_value = 4,
               .min_value = 0,
               .max_value = 9})};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    // The error comes from applying, not from declaring, so the operation can still be registered
    // and chosen.
    throw RuntimeError("step broke");
  }
};

class ColourOnlyOp : public MaskOperation {
  VX_OPERATION_CLASS(ColourOnlyOp, "Test operation.")
  static std::string get_display_name() { return "Colour Only"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  static OperationAttributes attributes() {
    // Hides the operation for a capture of "PSD" alone and offers it once "CLR" is present too.
    return {
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

// Limits of the "span" parameter, shared by the whole process. They are atomic because the
// declaration may be read in another thread than the one that sets them. The starting values must
// match those the fixture's destructor restores.
std::atomic<int64_t> bounds_min{0};
std::atomic<int64_t> bounds_max{9};

class BoundsOp : public MaskOperation {
  VX_OPERATION_CLASS(BoundsOp, "Test operation.")
  static std::string get_display_name() { return "Bounds Op"; }
  // The limits are loaded at each call, so a form built earlier can hold values that a later
  // declaration refuses. With "span" at 2 to 6, moving the limits to 3 and 5 makes the validated
  // read report both ends.
  static std::vector<OperationParameter> get_parameters() {
    // The minimum 0.5 cannot be shown by a whole-number widget, whose own minimum becomes 0. The
    // default 0 is thus accepted by the widget but reported by the validated read, for "lo" and
    // for "single" alike.
    return {P({.name = "lo",
               .param_type = T::INT,
               .default_value = 0,
               .min_value = 0.5,
               .max_value = 9}),
            P({.name = "span",
               .param_type = T::RANGE,
               .default_value = Value::list({2, 6}),
               .min_value = bounds_min.load(),
               .max_value = bounds_max.load()}),
            P({.name = "single",
               .param_type = T::RANGE,
               .default_value = 0,
               .min_value = 0.5,
               .max_value = 9})};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& cs, const std::optional<Image>&,
                                const ParamMap& p) override {
    return whole_or_threshold(cs, p);
  }
};

}  // namespace

namespace test {

// Affects declarations read from now on; widgets already built keep their old limits. The bounds
// are stored one after the other, so call it while nothing is reading them.
void set_bounds_op_range(int64_t min, int64_t max) {
  bounds_min = min;
  bounds_max = max;
}

// The key prefixes run from a to g in an order that differs from the chooser's, which starts with
// d, c, a, b. A chooser that merely sorted by key would fail the test.
std::vector<OperationModule> chooser_example_modules() {
  return {mask_operation_module<RectangularCrop>("a_rect_crop"),
          mask_operation_module<MultiRectCrop>("b_multi_crop"),
          mask_operation_module<GrabCutExample>("c_grabcut"),
          mask_operation_module<AutomaticOtsu>("d_otsu"),
          mask_operation_module<MorphAnalysis>("e_morph"),
          mask_operation_module<RoiMatrix>("f_roi_matrix"),
          mask_operation_module<MultiRectRoi>("g_roi_draw")};
}

// The keys are what tests pass to choose() and row_of(), so renaming one breaks them. The last
// module is the program's own segmentation, not a fake.
std::vector<OperationModule> panel_test_modules() {
  return {mask_operation_module<FormOp>("form_op"),
          mask_operation_module<PickOp>("pick_op"),
          mask_operation_module<GrabOp>("grab_op"),
          mask_operation_module<ThresholdOp>("thresh_op"),
          mask_operation_module<CropOp>("crop_op"),
          mask_operation_module<BoxRoi>("roi_op"),
          mask_operation_module<SecondRoi>("roi_two"),
          mask_operation_module<FailOp>("fail_op"),
          mask_operation_module<ColourOnlyOp>("clr_op"),
          mask_operation_module<BoundsOp>("bounds_op"),
          auto_mask_module()};
}

std::shared_ptr<CaptureSet> plant_capture(const std::vector<std::string>& types, int rows,
                                          int cols) {
  CaptureSet::Measurements ms;
  for (const std::string& code : types) {
    ImageSet images;
    // Allocated anew for each type, since copies of a cv::Mat share their pixels and the
    // measurements should not end up on one buffer.
    cv::Mat f0(rows, cols, CV_16U);
    for (int r = 0; r < rows; ++r) {
      // Row-major numbering gives each pixel its own value, so the size of a threshold mask can be
      // worked out by hand. The cast wraps beyond 65535, which limits this to frames of 65536
      // pixels.
      for (int c = 0; c < cols; ++c) f0.at<uint16_t>(r, c) = static_cast<uint16_t>(r * cols + c);
    }
    if (code == "CHL") {
      images["Chlfl"] = Image(f0, DType::UInt16);
    } else if (code == "SPC") {
      images["NIR"] = Image(f0, DType::UInt16);
    } else if (code == "CLR") {
      images["RGB"] = Image(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(10, 120, 30)), DType::UInt8);
    } else {
      images["F0"] = Image(f0, DType::UInt16);
      // Fm is twice F0, and OpenCV saturates at 65535 instead of wrapping once F0 exceeds 32767.
      images["Fm"] = Image(f0 * 2, DType::UInt16);
    }
    // A type code given twice replaces its earlier measurement, so it counts once.
    ms[code] = std::make_shared<FakeMeasurement>(code, std::move(images));
  }
  return std::make_shared<CaptureSet>("plant", nullptr, std::move(ms));
}

// Keeps the order of the calls and leaves out questions, file choosers and colour choosers, which
// remain readable in `calls`.
std::vector<std::string> PanelPrompter::boxes() const {
  std::vector<std::string> out;
  for (const Call& c : calls) {
    if (c.kind == "warning" || c.kind == "critical" || c.kind == "information") {
      out.push_back(c.kind + ": " + c.title + ": " + c.text);
    }
  }
  return out;
}

namespace {
// Makes a test fail loudly if something tries to read a capture from disk; captures come in
// through load_capture() instead.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("no captures in these tests");
}
}  // namespace

// Registration happens in the body because viewer_panel is declared after the controller and is
// constructed only once the initializer list is done.
MaskPanelTest::MaskPanelTest() : controller(no_reader) { controller.register_panel(&viewer_panel); }

// The order matters. The panel goes first, while the controller and prompter it works with still
// exist, and a test that never called make() deletes a null pointer, which does nothing. The
// viewer panel is unregistered before its storage ends, as it is destroyed ahead of the
// controller.
MaskPanelTest::~MaskPanelTest() {
  delete panel;
  controller.unregister_panel(&viewer_panel);
  set_mask_operation_modules_for_testing(std::nullopt);
  set_bounds_op_range(0, 9);
}

// Call it once per test: the panel has no parent, and the destructor deletes only the one held in
// `panel`.
MasksBrowserPanel& MaskPanelTest::make(std::vector<OperationModule> modules,
                                       MasksBrowserPanel::OperationsPanelFactory operations_panel) {
  // Must precede the construction of the panel, so that it meets the test's operations and not the
  // program's.
  set_mask_operation_modules_for_testing(std::move(modules));
  if (!operations_panel) {
    operations_panel = [](Controller&, QWidget* parent) {
      auto* page = new QWidget(parent);
      page->setAccessibleName("Result operations");
      return page;
    };
  }
  panel = make_panel<MasksBrowserPanel>(&controller, nullptr, std::move(operations_panel));
  // Replaces the panel's background work so that tests need no waiting. `runs` counts requests,
  // including deferred ones, which is how tests count previews.
  panel->background_runner = [this](SpinnerOperation op, OnFinished done, OnError failed) {
    ++runs;
    auto run = [op = std::move(op), done = std::move(done), failed = std::move(failed)] {
      // Only the operation is guarded: its exception goes to `failed` and skips `done`, so at most
      // one of the two is called. An exception thrown by `done` itself passes on to the caller.
      try {
        op();
      } catch (const std::exception& e) {
        if (failed) failed(QString::fromUtf8(e.what()));
        return;
      }
      if (done) done();
    };
    if (defer_runs) {
      deferred.push_back(std::move(run));
    } else {
      // Runs before the runner returns, so results are in place right after the click or value
      // change that asked for them.
      run();
    }
    // Reports the work as accepted, even when it has failed or is still queued.
    return true;
  };
  panel->resize(420, 900);
  return *panel;
}

void MaskPanelTest::run_deferred() {
  // The queue is moved out first because a finished run may request another, and appending to the
  // vector being walked would invalidate the loop. Such new work waits for the next call.
  auto pending = std::move(deferred);
  deferred.clear();
  for (auto& r : pending) r();
}

// Only the controller's state is set here; tests call refresh() on the panel afterwards to bring
// the chooser and form in line.
void MaskPanelTest::load_capture(std::shared_ptr<CaptureSet> capture) {
  controller.state.set_current_capture(std::move(capture));
}

// Needs make() first. A capture that is already loaded is kept, so a test can load a special one
// beforehand.
void MaskPanelTest::choose(const std::string& key) {
  if (!controller.state.current_capture()) load_capture();
  panel->refresh();
  const int row = row_of(key);
  // Row 0 is the placeholder and -1 means the key is not offered. A failed assertion leaves only
  // this method; the calling test continues.
  ASSERT_GT(row, 0) << key;
  // Qt signals a change only when the index differs, so choosing the operation already selected
  // builds no new form and starts no preview.
  panel->mask_operation_combobox->setCurrentIndex(row);
}

// Searches the item data, not the visible text, which carries indentation and display names.
int MaskPanelTest::row_of(const std::string& key) const {
  return panel->mask_operation_combobox->findData(QString::fromStdString(key), Qt::UserRole);
}

}  // namespace test
}  // namespace vx
