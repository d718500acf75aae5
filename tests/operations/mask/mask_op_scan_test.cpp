/*
 * Checks how the mask operation registry turns a table of modules into keyed classes and info
 * records, with a made-up table standing in for the program's own. The small step classes each set
 * up one case of the metadata hooks, such as a missing, inherited, empty or throwing one, and
 * fake_modules() places them in modules that exercise the skip and duplicate rules. The fixture
 * installs that table before each test and removes it afterwards. The tests rely on an install
 * also dropping cached answers, since the first question triggers a scan and later ones are served
 * from the cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/errors.h"
#include "operations/mask/op_scan.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using P = ParameterType;

// Templated on the base so that mask and ROI steps share one stub. The tests read only metadata
// and never apply a step, so having no result is enough.
template <class Base>
class Step : public Base {
 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    return std::nullopt;
  }
};

class RoiStep : public Step<RoiOperation> {
 public:
  RoiRegions get_roi_regions(const CaptureSet&, ParamMap&) override { return {}; }
};

class HsvSegmentation : public Step<MaskOperation> {
  VX_OPERATION_CLASS(HsvSegmentation, "HSV-based color segmentation for plant material detection.")
  static std::string get_display_name() { return "HSV Color Segmentation"; }
  static std::vector<OperationParameter> get_parameters() {
    return {OperationParameter("hue_range", P::RANGE, Value::list({0, 179}), 0, 179)};
  }
  static OperationAttributes attributes() {
    return {
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
    };
  }
};

// Declares only its own text and display name; parameters and attributes are found in
// HsvSegmentation by ordinary static lookup. The text's leading newline and indent, and the two
// spaces before its first line break, matter: the description test expects the former trimmed and
// the latter kept.
class HsvSegmentationDraw : public HsvSegmentation {
  VX_OPERATION_CLASS(
      HsvSegmentationDraw,
      "\n    HsvSegmentation with pick-from-image: draw a rectangle over representative  \n"
      "    plant pixels.\n    ")
  static std::string get_display_name() { return "HSV Segmentation (Draw)"; }
};

// No display name, no parameters, no description of any kind.
class Unnamed : public Step<MaskOperation> {
  // With empty text and no hooks, the record has to fall back to the class name: "Unnamed" for
  // display and "Unnamed operation" as description.
  VX_OPERATION_CLASS(Unnamed, "")
};

// Has both a documentation line and a declared description, so the test can tell that the declared
// one takes precedence.
class Described : public Step<MaskOperation> {
  VX_OPERATION_CLASS(Described, "Doc line.")
  static std::string get_display_name() { return "Described"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  static OperationAttributes attributes() {
    return {
        ._description = "Declared description",
    };
  }
};

// Blanks the inherited description. An empty one counts as not given, so the expected result is
// "Own doc line.", neither the parent's "Declared description" nor the second line of the text.
class EmptyDescription : public Described {
  VX_OPERATION_CLASS(EmptyDescription, "Own doc line.\nSecond line.")
  static OperationAttributes attributes() {
    return Described::attributes().with({
        ._description = "",
    });
  }
};

class BadParameters : public Step<MaskOperation> {
  VX_OPERATION_CLASS(BadParameters, "")
  static std::string get_display_name() { return "Bad"; }
  // Throws while the info record is being built. The operation must still be registered, keeping
  // its display name "Bad" and getting an empty parameter list.
  static std::vector<OperationParameter> get_parameters() {
    return {OperationParameter("mode", P::CHOICE, "a")};  // no choices: ValueError
  }
};

class AutoRoi : public RoiStep {
  VX_OPERATION_CLASS(AutoRoi, "Finds objects.")
  static std::string get_display_name() { return "Auto ROI"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  static OperationAttributes attributes() {
    return RoiOperation::attributes().with({
        ._requires_accumulated_mask = true,
    });
  }
};

// Not a mask operation. It comes after Described in the "described" module, both in the list and
// by name, so it would take the key under the last-name rule if the scan did not filter it out.
class StrayResult : public ResultOperation {
  VX_OPERATION_CLASS(StrayResult, "")

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override { return {}; }
};

// Read by the "late" module each time its classes are asked for, so a test can change what a new
// scan finds while the cache still holds the old answer.
std::atomic<bool> late_class_added{false};

OperationModule mod(std::string name, std::vector<const OperationClass*> classes) {
  // The lambda captures the list by value, so the module stays usable after this call returns.
  return {"", name, "/ops/mask_operations/" + name + ".cpp", [classes] { return classes; }};
}

// The modules are deliberately not in alphabetical order, while the expected keys are. "op_scan",
// "base" and "_private" carry a valid class, so only their names can keep them out.
std::vector<OperationModule> fake_modules() {
  return {
      mod("roi_finder", {&operation_class_of<AutoRoi>()}),
      // Class order within the module does not matter: the last name wins.
      mod("hsv_mask",
          {&operation_class_of<HsvSegmentationDraw>(), &operation_class_of<HsvSegmentation>()}),
      mod("unnamed", {&operation_class_of<Unnamed>()}),
      {"", "broken", "/ops/mask_operations/broken.cpp",
       []() -> std::vector<const OperationClass*> { throw RuntimeError("boom"); }},
      mod("described", {&operation_class_of<Described>(), &operation_class_of<StrayResult>()}),
      mod("empty_description", {&operation_class_of<EmptyDescription>()}),
      mod("bad_parameters", {&operation_class_of<BadParameters>()}),
      mod("op_scan", {&operation_class_of<Described>()}),
      mod("base", {&operation_class_of<Described>()}),
      mod("_private", {&operation_class_of<Described>()}),
      // A second module file of the same name (source and compiled forms).
      mod("hsv_mask", {&operation_class_of<HsvSegmentation>()}),
      {"", "late", "/ops/mask_operations/late.cpp",
       [] {
         // An empty list yields no key and no warning, so "late" stays invisible until the flag is
         // set.
         return late_class_added
                    ? std::vector<const OperationClass*>{&operation_class_of<Unnamed>()}
                    : std::vector<const OperationClass*>{};
       }},
  };
}

class MaskRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache test leaves the flag set, so it is cleared before any scan can read it.
    late_class_added = false;
    set_mask_operation_modules_for_testing(fake_modules());
  }
  void TearDown() override { set_mask_operation_modules_for_testing(std::nullopt); }
};

// Keeps the map's iteration order, so comparing the result checks order as well as content.
std::vector<std::string> keys(const OrderedMap<std::string, const OperationClass*>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

TEST_F(MaskRegistry, KeysInModuleOrderWithSkipRules) {
  // Capture has to start before the first question, because the scan it triggers is what logs the
  // warning.
  test::LogCapture log;
  const auto ops = get_available_mask_operations();
  EXPECT_EQ(keys(ops), (std::vector<std::string>{"bad_parameters", "described", "empty_description",
                                                 "hsv_mask", "roi_finder", "unnamed"}));
  // The module "hsv_mask" met twice keeps its first position; its last class
  // read wins.
  EXPECT_EQ(ops.at("hsv_mask"), &operation_class_of<HsvSegmentation>());
  EXPECT_EQ(ops.at("described"), &operation_class_of<Described>());
  // Comparing the whole list also proves that the skipped names, the stray result class and the
  // empty module are passed over silently.
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{"WARNING: AutoDiscovery.discover_mask_operations: Could not "
                                      "process mask operation file /ops/mask_operations/broken.cpp "
                                      "- boom"}));
}

// Draw is listed first yet wins, because "last" goes by class name: "HsvSegmentation" is a prefix
// of "HsvSegmentationDraw" and so sorts before it.
TEST_F(MaskRegistry, LastClassOfAModuleWins) {
  set_mask_operation_modules_for_testing(
      std::vector<OperationModule>{mod("hsv_mask", {&operation_class_of<HsvSegmentationDraw>(),
                                                    &operation_class_of<HsvSegmentation>()})});
  const auto info = get_mask_operation_info("hsv_mask");
  EXPECT_EQ(info->operation_class, &operation_class_of<HsvSegmentationDraw>());
  EXPECT_EQ(info->key, "hsv_mask");
  EXPECT_EQ(info->display_name, "HSV Segmentation (Draw)");
  // First line of the class's own documentation text, after trimming the whole text.
  EXPECT_EQ(info->description,
            "HsvSegmentation with pick-from-image: draw a rectangle over representative  ");
  ASSERT_EQ(info->parameters.size(), 1u);  // inherited hook
  EXPECT_EQ(info->required_measurements, RequiredMeasurements::all({"CLR"}));
}

TEST_F(MaskRegistry, Fallbacks) {
  const auto unnamed = get_mask_operation_info("unnamed");
  EXPECT_EQ(unnamed->display_name, "Unnamed");
  EXPECT_EQ(unnamed->description, "Unnamed operation");
  EXPECT_TRUE(unnamed->parameters.empty());
  EXPECT_FALSE(unnamed->required_measurements.has_value());

  EXPECT_EQ(get_mask_operation_info("described")->description, "Declared description");
  EXPECT_EQ(get_mask_operation_info("empty_description")->description, "Own doc line.");
  const auto bad = get_mask_operation_info("bad_parameters");
  EXPECT_EQ(bad->display_name, "Bad");
  EXPECT_TRUE(bad->parameters.empty());
  const auto roi = get_mask_operation_info("roi_finder");
  EXPECT_TRUE(roi->operation_class->is_roi_operation());
  EXPECT_TRUE(roi->operation_class->requires_accumulated_mask());
  EXPECT_EQ(get_mask_operation_display_names().at("roi_finder"), "Auto ROI");
}

TEST_F(MaskRegistry, UnknownKeys) {
  // The last three are in the table but were skipped or failed to load; they must be reported just
  // like a name that was never there.
  for (const char* name : {"nope", "op_scan", "_private", "broken"}) {
    try {
      get_mask_operation(name);
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown mask operation: ") + name);
    }
    EXPECT_THROW(get_mask_operation_info(name), ValueError);
  }
  EXPECT_EQ(&get_mask_operation("roi_finder"), &operation_class_of<AutoRoi>());
}

TEST_F(MaskRegistry, CacheSharesRecordsAndResets) {
  auto infos = get_all_mask_operation_infos();
  const auto record = get_mask_operation_info("unnamed");
  EXPECT_EQ(infos.at("unnamed"), record);  // the same record object
  // The returned map is the caller's own copy, so erasing from it must not reach the cache, while
  // the records inside are shared.
  infos.erase("unnamed");
  EXPECT_EQ(get_all_mask_operation_infos().count("unnamed"), 1u);
  EXPECT_EQ(get_mask_operation_info("unnamed"), record);

  late_class_added = true;
  EXPECT_EQ(get_available_mask_operations().count("late"), 0u);  // answered from the cache
  EXPECT_EQ(_discover_mask_operations().count("late"), 1u);      // the scan itself
  EXPECT_EQ(get_available_mask_operations().count("late"), 0u);  // cache untouched
  reset_mask_operations_cache();
  EXPECT_EQ(get_available_mask_operations().count("late"), 1u);
  EXPECT_NE(get_mask_operation_info("unnamed"), record);  // a new scan, new records
}

TEST_F(MaskRegistry, FirstQuestionsFromManyThreadsScanOnce) {
  // Static storage lets the captureless lambda below use the counter; the reset keeps repeated
  // runs in one process from adding up.
  static std::atomic<int> scans{0};
  scans = 0;
  set_mask_operation_modules_for_testing(std::vector<OperationModule>{
      {"", "counted", "/ops/mask_operations/counted.cpp", [] {
         ++scans;
         return std::vector<const OperationClass*>{&operation_class_of<Unnamed>()};
       }}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // A thread that saw a half-built cache would get size 0 here, so this checks that late
    // arrivals wait for the finished scan.
    threads.emplace_back([] { EXPECT_EQ(get_all_mask_operation_infos().size(), 1u); });
  }
  // All threads must be done before the count is read, or a second scan could go unnoticed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(scans, 1);
}

TEST_F(MaskRegistry, ProgramTableScansWithoutWarnings) {
  // Drops the made-up table that SetUp installed, so the scan runs over the program's real
  // modules.
  set_mask_operation_modules_for_testing(std::nullopt);
  test::LogCapture log;
  const auto ops = get_available_mask_operations();
  for (const auto& [key, cls] : ops) {
    EXPECT_NE(cls, nullptr) << key;
    EXPECT_NE(cls->kind(), OperationKind::Result) << key;
  }
  EXPECT_FALSE(log.contains("Could not process"));
}

}  // namespace
}  // namespace vx
