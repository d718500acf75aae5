/*
 * Exercises the workflow executor against fake mask and result operations that log their calls, on
 * a small capture whose F0 pixels hold row * 10 + column, so that expected masks and file contents
 * can be worked out by hand. The tests go from the mask chain alone, through the writing of raw
 * and masked images, to whole runs that leave a results folder. Steps that are not public are
 * reached through ExecutorTestAccess. The call log is shared state: calls().take() hands over what
 * was logged since the last take, so a test takes before and after the part it measures. Whole-run
 * tests use the progress callback as a hook, blocking a file or setting the cancel token at a
 * known message.
 */
#include "workflow/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workflow/executor_access.h"
#include "workflow/executor_fakes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::box;
using test::box_mask;
using test::calls;
using test::kCols;
using test::kRows;
using test::make_capture;

using Strings = std::vector<std::string>;

// F0 > level as a bool mask.
Image above(int level) {
  cv::Mat m = cv::Mat::zeros(kRows, kCols, CV_8U);
  for (int r = 0; r < kRows; ++r) {
    // The comparison is strict, so above(25) leaves out pixel (2, 5), which holds 25, and keeps 26
    // to 79: 54 true pixels. True is stored as 1, not 255, to match the Bool images it is compared
    // with.
    for (int c = 0; c < kCols; ++c) m.at<uint8_t>(r, c) = r * 10 + c > level ? 1 : 0;
  }
  return Image(m, DType::Bool);
}

// Gives a workflow with mask steps and nothing else. Tests that need result operations set them on
// the returned value, and have to set them again after assigning a new chain to the same variable.
Workflow chain(std::vector<MaskOperationConfig> steps) {
  Workflow wf = new_workflow("test");
  wf.mask_operations = std::move(steps);
  return wf;
}

// In a chain each threshold narrows the mask before it, so with rising levels the last one
// decides: 20 and then 40 gives above(40).
MaskOperationConfig threshold(int level) { return mask_op("threshold_mask", {{"level", level}}); }

// Names come back in the order list_dir gives them. Tests compare the result with an ordered list
// such as AAA_1, BBB_2, or use element 0 after checking that there is just one.
Strings entries(const fs::path& dir) {
  Strings names;
  for (const fs::path& p : list_dir(dir)) names.push_back(p.filename().string());
  return names;
}

class MaskChain : public test::ExecutorTest {};

// The index is inclusive and clipped to the chain: 0 runs one step, 1 runs two, 7 is past the end
// and runs both, and a negative one runs none. The two int64 limits are there because adding 1 to
// the largest value, to turn an index into a count, would overflow.
TEST_F(MaskChain, BuildMaskRunsTheStepsUpToTheIndex) {
  const auto capture = make_capture();
  const Workflow wf = chain({threshold(20), threshold(40)});
  struct Case {
    std::optional<int64_t> until;
    Strings calls;
    Image mask;
  };
  const Image none = Image::zeros(kRows, kCols, DType::Bool);
  const Case cases[] = {
      {std::nullopt, {"threshold_mask(none)", "threshold_mask(mask)"}, above(40)},
      {0, {"threshold_mask(none)"}, above(20)},
      {1, {"threshold_mask(none)", "threshold_mask(mask)"}, above(40)},
      {7, {"threshold_mask(none)", "threshold_mask(mask)"}, above(40)},
      {-1, {}, none},
      {std::numeric_limits<int64_t>::min(), {}, none},
      {std::numeric_limits<int64_t>::max(),
       {"threshold_mask(none)", "threshold_mask(mask)"},
       above(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.until ? std::to_string(*c.until) : "none");
    // Compares pixels as well as calls: the calls show how many steps ran and which of them were
    // handed a mask, the pixels show that the last mask came out.
    EXPECT_TRUE(Executor().build_mask(*capture, wf, c.until).equals(c.mask));
    // Taking the calls empties the log, so the next case sees only its own.
    EXPECT_EQ(calls().take(), c.calls);
  }
  // No steps: the all-false mask of the capture's shape, from build_mask and run.
  EXPECT_TRUE(Executor().build_mask(*capture, new_workflow("x")).equals(none));
  const ResultBundle bundle = Executor().run(*capture, new_workflow("x"));
  // ASSERT rather than EXPECT, because the next line dereferences the optional and the test must
  // end here if it is empty.
  ASSERT_TRUE(bundle.mask);
  EXPECT_TRUE(bundle.mask->equals(none));
  EXPECT_TRUE(bundle.results.empty());
}

TEST_F(MaskChain, StepThatGivesNoMaskRestartsTheChain) {
  const auto capture = make_capture();
  EXPECT_TRUE(Executor()
                  .build_mask(*capture, chain({threshold(5), mask_op("null_mask"), threshold(30)}))
                  .equals(above(30)));
  // The pixels alone can't show the restart, since narrowing above(5) by 30 would also give
  // above(30). The proof is the last entry: the third step got no mask, although the first one had
  // made one.
  EXPECT_EQ(calls().take(),
            (Strings{"threshold_mask(none)", "null_mask(mask)", "threshold_mask(none)"}));
  // A chain ending in no mask gives the empty mask.
  EXPECT_TRUE(Executor()
                  .build_mask(*capture, chain({threshold(5), mask_op("null_mask")}))
                  .equals(capture->empty_mask()));
}

TEST_F(MaskChain, UnknownKeysAndFailingStepsReachTheCaller) {
  const auto capture = make_capture();
  Workflow wf = chain({threshold(5), mask_op("no_such_op")});
  // Looking for region steps passes over a key it does not know instead of throwing. The KeyError
  // comes later, when the step is to be run, which the three calls below check.
  EXPECT_TRUE(ExecutorTestAccess()._detect_roi_operations(wf).empty());
  // Three ways into the chain are put through the same check, so that none of them swallows the
  // error or words it differently. The lambdas hold wf and capture by reference and run while both
  // are alive.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { Executor().build_mask(*capture, wf); },
           [&] { Executor().run(*capture, wf); },
           [&] { ExecutorTestAccess()._build_mask_excluding_rois(*capture, wf); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      // The text of a KeyError is the key with its quotes, so a message built from it shows
      // 'no_such_op' and not the bare name.
      EXPECT_EQ(std::string(e.what()), "'no_such_op'");
    }
  }
  EXPECT_THROW(Executor().build_mask(*capture, chain({mask_op("failing_mask")})), RuntimeError);
  // A stored parameter named like an argument of apply.
  EXPECT_THROW(
      Executor().build_mask(*capture, chain({mask_op("threshold_mask", {{"current_mask", 1}})})),
      TypeError);
}

// A region step marks out areas and must not narrow the global mask, or pixels outside its boxes
// would be lost before the regions are even taken. The chain puts it between two thresholds to
// show that the mask of the first still reaches the second.
TEST_F(MaskChain, GlobalMaskLeavesOutTheRegionStep) {
  const auto capture = make_capture();
  // threshold, region operation, second threshold: the global mask is made
  // of the two thresholds; build_mask runs all three.
  Workflow wf =
      chain({threshold(15), mask_op("box_roi", {{"boxes", Value::list({box(0, 0, 5, 8)})}}),
             threshold(33)});
  // The capture has to exist before the call whose log lines are checked.
  test::LogCapture log;
  const std::optional<Image> global =
      ExecutorTestAccess()._build_mask_excluding_rois(*capture, wf).mask;
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->equals(above(33)));
  // The second threshold is logged with a mask: leaving out the region step does not restart the
  // chain, unlike a step that gives no mask.
  EXPECT_EQ(calls().take(), (Strings{"threshold_mask(none)", "threshold_mask(mask)"}));
  EXPECT_TRUE(log.has("DEBUG", "Skipping ROI operation during global mask build: box_roi"));

  // The region step's own mask (its boxes) is narrowed by the last step.
  cv::Mat expected;
  // Both masks hold 0 and 1, so the bitwise AND is a valid Bool mask. The box covers columns 0 to
  // 4 of all rows; above 33 that leaves pixel (3, 4) and five pixels in each of rows 4 to 7, 21 in
  // all.
  cv::bitwise_and(above(33).mat(), box_mask(0, 0, 5, 8).mat(), expected);
  EXPECT_TRUE(Executor().build_mask(*capture, wf).equals(Image(expected, DType::Bool)));
  EXPECT_EQ(calls().take(),
            (Strings{"threshold_mask(none)", "box_roi(mask)", "threshold_mask(mask)"}));

  // Only the region step, or nothing: no global mask.
  EXPECT_FALSE(
      ExecutorTestAccess()._build_mask_excluding_rois(*capture, chain({mask_op("box_roi")})).mask);
  // No mask at all is told apart from an all-false mask here: the helper returns an empty
  // optional, while build_mask gives the all-false image for the same workflow.
  EXPECT_FALSE(ExecutorTestAccess()._build_mask_excluding_rois(*capture, new_workflow("x")).mask);
}

// Follows one region step from its detection to its regions, and checks what the call leaves
// behind in the workflow, whose parameters it changes. The workflow is therefore a named variable
// and not a temporary.
TEST_F(MaskChain, RegionsComeFromTheOneRegionStep) {
  const auto capture = make_capture();
  Workflow wf =
      chain({threshold(15),
             mask_op("box_roi", {{"boxes", Value::list({box(0, 0, 5, 4), box(5, 4, 5, 4)})},
                                 {"lock_regions", true}})});
  const auto detected = ExecutorTestAccess()._detect_roi_operations(wf);
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].op, "box_roi");

  test::LogCapture log;
  const Image global = above(15);
  const std::optional<RoiRegions> regions =
      ExecutorTestAccess()._extract_roi_regions(*capture, wf, global);
  // The count is asserted before elements are read, as an index past the end of the list would be
  // undefined behaviour and not a failed check.
  ASSERT_TRUE(regions);
  ASSERT_EQ(regions->size(), 2u);
  // Labels count from 1 in the order of the boxes, so the second box, at x 5 and y 4, is region 2.
  EXPECT_EQ((*regions)[0].label, "1");
  EXPECT_EQ((*regions)[1].label, "2");
  EXPECT_TRUE((*regions)[1].mask().equals(box_mask(5, 4, 5, 4)));
  EXPECT_EQ(calls().take(), Strings{"box_roi.get_roi_regions(current_mask=mask)"});
  EXPECT_TRUE(log.has("INFO", "ROI operation detected: box_roi with 2 regions"));
  // The transient entry is gone; what the operation stored stays.
  const ParamMap& params = wf.mask_operations[1].params;
  // An entry left under this name would be taken for a stored parameter by the next run of the
  // chain; a stored current_mask on threshold_mask ends in a TypeError in the test of failing
  // steps above.
  EXPECT_FALSE(params.count("current_mask"));
  ASSERT_TRUE(params.count("_saved_regions"));
  EXPECT_EQ(params.at("_saved_regions").as_list().size(), 2u);
  EXPECT_EQ(params.at("_saved_regions").as_list()[1].at("bbox"), box(5, 4, 5, 4));

  // Without a mask the entry holds null.
  ExecutorTestAccess()._extract_roi_regions(*capture, wf);
  EXPECT_EQ(calls().take(), Strings{"box_roi.get_roi_regions(current_mask=None)"});

  // No regions found: an empty list, not none.
  Workflow empty = chain({mask_op("roi_finder")});
  test::LogCapture log2;
  const auto none_found = ExecutorTestAccess()._extract_roi_regions(*capture, empty);
  // An empty list says that a region step ran and found nothing; an empty optional, as for the
  // plain chain below, says that there is no region step.
  ASSERT_TRUE(none_found);
  EXPECT_TRUE(none_found->empty());
  EXPECT_TRUE(log2.has("INFO", "ROI operation detected: roi_finder with 0 regions"));

  // No region step: none.
  Workflow plain = chain({threshold(1)});
  EXPECT_FALSE(ExecutorTestAccess()._extract_roi_regions(*capture, plain));
}

// The mask is put into the step's parameters only for the length of the call. Two blocks check
// that it is taken out again when the call ends in an exception, once thrown by the operation and
// once for an operation without the needed method; the third checks that two region steps are
// refused.
TEST_F(MaskChain, RegionStepFailuresLeaveNoTransientEntry) {
  const auto capture = make_capture();
  {
    // The fail parameter makes the fake throw from inside the call, after the executor has handed
    // it the mask.
    Workflow wf = chain({mask_op("box_roi", {{"fail", true}})});
    EXPECT_THROW(ExecutorTestAccess()._extract_roi_regions(*capture, wf, above(3)), RuntimeError);
    EXPECT_FALSE(wf.mask_operations[0].params.count("current_mask"));
  }
  {
    // fake_roi is detected as a region step but offers no regions. The error names the operation,
    // and the same text goes to the log.
    Workflow wf = chain({threshold(1), mask_op("fake_roi")});
    test::LogCapture log;
    try {
      ExecutorTestAccess()._extract_roi_regions(*capture, wf);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "ROI operation fake_roi must implement get_roi_regions() method");
    }
    EXPECT_TRUE(log.has("ERROR", "ROI operation fake_roi must implement get_roi_regions() method"));
    EXPECT_FALSE(wf.mask_operations[1].params.count("current_mask"));
  }
  {
    Workflow wf = chain({mask_op("roi_finder"), threshold(1), mask_op("box_roi")});
    // Empties the log of calls so that the check at the end of the block speaks for this workflow
    // only.
    calls().take();
    test::LogCapture log;
    // The count covers region steps alone: the threshold between them is not in the (2). The names
    // are listed in the order of the chain.
    const std::string message =
        "Multiple ROI operations detected (2). Only one ROI operation is supported per workflow. "
        "Found: ['roi_finder', 'box_roi']";
    try {
      ExecutorTestAccess()._extract_roi_regions(*capture, wf);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(log.has("ERROR", message));
    // No operation was called, so the number of region steps is checked before either of them is
    // asked for regions.
    EXPECT_TRUE(calls().take().empty());
  }
}

// The box runs from the first to the last element above zero, both included, so a width is last -
// first + 1. A mask without such an element gives the bounds of the whole image and a warning
// instead of a box of size zero.
TEST_F(MaskChain, BoundingBoxOfTheTrueElements) {
  struct Case {
    const char* name;
    Image mask;
    int x, y, w, h;
    bool warns;
  };
  cv::Mat u8 = cv::Mat::zeros(6, 9, CV_8U);
  // The two pixels are at row 2, column 3 and row 4, column 6, which makes x 3, y 2, width 6 - 3 +
  // 1 = 4 and height 4 - 2 + 1 = 3. Their values differ to show that anything above zero counts,
  // not just 255.
  u8.at<uint8_t>(2, 3) = 255;
  u8.at<uint8_t>(4, 6) = 7;
  cv::Mat f32 = cv::Mat::zeros(6, 9, CV_32F);
  f32.at<float>(1, 1) = -1.0f;  // not above zero
  // The only element above zero, so the box is the single pixel at x 8, y 3. Were the -1 at (1, 1)
  // counted as well, the box would start at x 1, y 1 and be 8 wide and 3 high.
  f32.at<float>(3, 8) = 0.5f;
  const Case cases[] = {
      {"empty", Image::zeros(480, 640, DType::Bool), 0, 0, 640, 480, true},
      {"block", box_mask(30, 10, 30, 10, 480, 640), 30, 10, 30, 10, false},
      {"one pixel", box_mask(7, 5, 1, 1, 20, 20), 7, 5, 1, 1, false},
      {"uint8", Image(u8, DType::UInt8), 3, 2, 4, 3, false},
      {"float", Image(f32, DType::Float32), 8, 3, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const ValueMap b = ExecutorTestAccess()._get_mask_bounding_box(c.mask);
    EXPECT_EQ(b.at("x"), Value(c.x));
    EXPECT_EQ(b.at("y"), Value(c.y));
    EXPECT_EQ(b.at("width"), Value(c.w));
    EXPECT_EQ(b.at("height"), Value(c.h));
    // Compared with the case's flag, so the warning has to stay away from the masks that do have a
    // box.
    EXPECT_EQ(log.has("WARNING", "Empty mask detected, using full image bounds"), c.warns);
  }
}

TEST_F(MaskChain, RunSaysWhetherTheCaptureIsMaskedAlready) {
  const auto capture = make_capture();
  // The mask covers the whole image and changes no pixel, but the capture now counts as masked.
  // The log line must follow that state and not the pixel values.
  const auto masked = capture->apply_mask(box_mask(0, 0, kCols, kRows));
  const std::vector<std::pair<std::shared_ptr<const CaptureSet>, std::string>> cases = {
      {capture, "Workflow executor: Applying workflow mask to create masked capture"},
      {masked, "Workflow executor: Using existing masked measurements to preserve mask tracking"}};
  for (const auto& [cap, line] : cases) {
    test::LogCapture log;
    const ResultBundle bundle = Executor().run(*cap, chain({threshold(12)}));
    ASSERT_TRUE(bundle.mask);
    // The same mask comes out for both captures; only the way the measurements are masked differs.
    EXPECT_TRUE(bundle.mask->equals(above(12)));
    EXPECT_TRUE(log.has("INFO", line));
  }
}

// ------------------------------------------------------ Measurement images

class MeasurementImages : public test::ExecutorTest {};

// IMREAD_UNCHANGED keeps the 16-bit single channel. The default would convert to 8-bit colour, and
// reading that with at<uint16_t> would give wrong values. imread returns an empty matrix when it
// can't read the file, which is why callers check empty() first.
cv::Mat read_tiff(const fs::path& p) { return cv::imread(p.string(), cv::IMREAD_UNCHANGED); }

TEST_F(MeasurementImages, RawImagesGoIntoNumberedMeasurementFolders) {
  test::TempDir dir;
  const auto capture = make_capture();
  test::LogCapture log;
  ExecutorTestAccess()._save_raw_images(*capture, dir.path());
  // A measurement's folder is its name followed by its number, counted from 1 over the capture.
  EXPECT_EQ(entries(dir / "raw_images"), (Strings{"AAA_1", "BBB_2"}));
  const cv::Mat f0 = read_tiff(dir / "raw_images/AAA_1/F0.tiff");
  ASSERT_FALSE(f0.empty());
  // Pixel (7, 9) holds 7 * 10 + 9 = 79, so the file has the capture's values and has not been
  // scaled.
  EXPECT_EQ(f0.at<uint16_t>(7, 9), 79);
  EXPECT_TRUE(fs::exists(dir / "raw_images/BBB_2/G.tiff"));
  EXPECT_TRUE(log.has("INFO", "Executor: Saved raw images for measurement 1 (AAA) in TIFF format"));
  EXPECT_TRUE(log.has("INFO", "Executor: Saved raw images for measurement 2 (BBB) in TIFF format"));
  EXPECT_TRUE(
      log.has("INFO", "Executor: Raw images saved to " + path_text(dir.path() / "raw_images")));

  test::TempDir empty_dir;
  test::LogCapture log2;
  ExecutorTestAccess()._save_raw_images(CaptureSet("empty"), empty_dir.path());
  EXPECT_TRUE(log2.has("WARNING", "Executor: No raw images were saved"));
  // The raw folder is not made for a capture with nothing to save. The masked one is, as the last
  // block of the masked test below shows.
  EXPECT_FALSE(fs::exists(empty_dir / "raw_images"));
}

// A write that fails part way (a full disk; here a folder in the way of a
// file, or a file in the way of the measurement's folder) is said as it is:
// how many images were saved, and every file not written with its reason,
// not "none were saved". Saving stops at the failure: the images after it
// are not written, and each is named too.
TEST_F(MeasurementImages, ImagesSavedInPartAreCountedAndEveryFileNotWrittenNamed) {
  ImageSet six;
  // Image names run from F1 to F6 so that their order by name is also the order of saving, which
  // the index arithmetic below depends on.
  for (int i = 1; i <= 6; ++i) {
    six["F" + std::to_string(i)] =
        Image(cv::Mat(kRows, kCols, CV_16U, cv::Scalar(i)), DType::UInt16);
  }
  CaptureSet::Measurements ms;
  ms["AAA"] = std::make_shared<test::FakeMeasurement>("AAA", six);
  const CaptureSet capture("E1P1N1", nullptr, std::move(ms));
  struct Case {
    std::string blocked;  // in the measurement's folder; "" blocks the folder
    size_t saved;         // images before it
  };
  for (const Case& c : {Case{"F6.tiff", 5}, Case{"F3.tiff", 2}, Case{"", 0}}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(c.blocked + (masked ? " masked" : " raw"));
      test::TempDir dir;
      const fs::path folder = dir / (masked ? "masked_measurements" : "raw_images");
      const fs::path measurement = folder / "AAA_1";
      if (c.blocked.empty()) {
        fs::create_directories(folder);
        // A regular file where the measurement's folder should be: the folder can't be made, so
        // not one of the six images is written.
        test::write_file(measurement, "x");
      } else {
        // A folder under the image's own name. Opening it for writing fails for every user,
        // whereas a read-only file would not stop root.
        fs::create_directories(measurement / c.blocked);
      }
      test::LogCapture log;
      WriteReport report;
      {
        // Write failures are gathered in the report while the scope is alive. The inner braces end
        // it before the report is read, and the report is declared outside them because it must
        // outlive the scope.
        const WriteReportScope scope(&report);
        if (masked) {
          ExecutorTestAccess()._save_masked_measurements(capture, box_mask(0, 0, 2, 2), dir.path());
        } else {
          ExecutorTestAccess()._save_raw_images(capture, dir.path());
        }
      }
      const std::vector<WriteFailure> failures = report.failures();
      // Asserted, since the loop below indexes this list. The saved images come first, so image i
      // is failure i - saved: with 2 saved, F3 (i = 2) is failure 0.
      ASSERT_EQ(failures.size(), 6 - c.saved);
      for (size_t i = 0; i < 6; ++i) {
        const fs::path file = measurement / ("F" + std::to_string(i + 1) + ".tiff");
        if (i < c.saved) {
          EXPECT_TRUE(fs::is_regular_file(file)) << file;
          continue;
        }
        const WriteFailure& f = failures[i - c.saved];
        EXPECT_EQ(f.file, path_text(file));
        if (c.blocked.empty()) {
          // Here all six share one cause, so the reason must name the measurement's folder and not
          // a file in it.
          EXPECT_NE(f.reason.find(path_text(measurement)), std::string::npos) << f.reason;
        } else if (i == c.saved) {
          EXPECT_EQ(f.reason, "Cannot write '" + path_text(file) + "': Is a directory");
        } else {
          // Only the images after the blocked one are checked for absence; the blocked name itself
          // exists, as the folder put there.
          EXPECT_FALSE(fs::exists(file)) << file;
          EXPECT_EQ(f.reason, "not written after the failure of " + c.blocked);
        }
      }
      const std::string kind = masked ? "masked" : "raw";
      EXPECT_TRUE(log.contains("Executor: " + std::to_string(c.saved) + " of 6 " + kind +
                               " images were saved to " + path_text(folder) + "; not written: "));
      // Even with 0 of 6 saved, the text for a capture without images must not appear: there were
      // images, and their writing failed.
      EXPECT_FALSE(log.contains("No raw images were saved"));
      EXPECT_FALSE(log.contains("No masked measurements were saved"));
    }
  }
}

TEST_F(MeasurementImages, MaskedMeasurementsApplyTheMaskUnlessMaskedAlready) {
  const auto capture = make_capture();
  {
    test::TempDir dir;
    test::LogCapture log;
    ExecutorTestAccess()._save_masked_measurements(*capture, box_mask(2, 1, 3, 3), dir.path());
    EXPECT_EQ(entries(dir / "masked_measurements"), (Strings{"AAA_1", "BBB_2"}));
    const cv::Mat f0 = read_tiff(dir / "masked_measurements/AAA_1/F0.tiff");
    ASSERT_FALSE(f0.empty());
    // The mask covers columns 2 to 4 and rows 1 to 3. Pixel (2, 3) lies inside and keeps its 23;
    // pixel (5, 5) would be 55 and is set to 0.
    EXPECT_EQ(f0.at<uint16_t>(2, 3), 23);  // inside
    EXPECT_EQ(f0.at<uint16_t>(5, 5), 0);   // outside
    EXPECT_TRUE(log.has("INFO", "Executor: Saved masked images for measurement 2 (BBB)"));
    EXPECT_TRUE(log.has("INFO", "Executor: Masked measurements saved to " +
                                    path_text(dir.path() / "masked_measurements")));
  }
  {
    // Masked before: the given mask is not applied again.
    test::TempDir dir;
    test::LogCapture log;
    // The first mask keeps rows 0 to 5. The mask given to the call would keep pixel (0, 0) alone,
    // so the 59 at (5, 9) shows that it was not applied, and the 0 at (6, 0) that the first one
    // still is.
    const auto masked = capture->apply_mask(box_mask(0, 0, 10, 6));
    ExecutorTestAccess()._save_masked_measurements(*masked, box_mask(0, 0, 1, 1), dir.path());
    EXPECT_TRUE(log.has("INFO", "Executor: Capture already has masks applied, using directly"));
    const cv::Mat f0 = read_tiff(dir / "masked_measurements/AAA_1/F0.tiff");
    ASSERT_FALSE(f0.empty());
    EXPECT_EQ(f0.at<uint16_t>(5, 9), 59);
    EXPECT_EQ(f0.at<uint16_t>(6, 0), 0);
  }
  {
    // Masking fails: one error line, nothing written, no exception.
    test::TempDir dir;
    test::LogCapture log;
    // The mask is 3 by 3 and does not fit the capture's images, which makes the masking itself
    // fail before any file is written.
    ExecutorTestAccess()._save_masked_measurements(*capture, box_mask(0, 0, 2, 2, 3, 3),
                                                   dir.path());
    EXPECT_TRUE(log.contains("Executor: Failed to save masked measurements: "));
    EXPECT_TRUE(entries(dir / "masked_measurements").empty());
  }
  {
    test::TempDir dir;
    test::LogCapture log;
    ExecutorTestAccess()._save_masked_measurements(CaptureSet("empty"),
                                                   Image::zeros(0, 0, DType::Bool), dir.path());
    EXPECT_TRUE(fs::is_directory(dir / "masked_measurements"));
    EXPECT_TRUE(log.has("WARNING", "Executor: No masked measurements were saved"));
  }
}

// -------------------------------------------------------------- Run and save

class RunAndSave : public test::ExecutorTest {};

// Collects progress messages in order. The callback holds a pointer to the recorder, so the
// recorder has to outlive the run and must not be moved after cb() is called.
struct Recorder {
  Strings messages;
  ProgressCallback cb() {
    return [this](const std::string& m) { messages.push_back(m); };
  }
};

// Writes a time as the folder names do, in local time: eight digits, an underscore and six digits,
// such as 20240501_101500. That is 15 characters and the end mark, well within the buffer.
std::string timestamp_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// A name given for the run wins over the capture's name; if what is left is empty, the folder ends
// in "results". A slash becomes an underscore, since as a separator it would put the run one
// folder deeper, which the check of the parent path would catch.
TEST_F(RunAndSave, ResultsFolderIsNamedByTimeAndRunName) {
  const std::regex stamp(R"(\d{8}_\d{6}_(.*))");
  struct Case {
    std::string capture_name;
    std::optional<std::string> given;
    std::string folder_suffix;
  };
  const Case cases[] = {
      {"", std::nullopt, "results"},      {"", std::string(""), "results"},
      {"E1P1N1", std::nullopt, "E1P1N1"}, {"E1P1N1", std::string("Trial 3"), "Trial 3"},
      {"a/b", std::nullopt, "a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder_suffix);
    test::TempDir dir;
    Workflow wf = new_workflow("t");
    const auto capture = make_capture(c.capture_name);
    const RunAndSaveResult r =
        Executor().run_and_save(*capture, wf, dir.path(), {.capture_name = c.given});
    EXPECT_EQ(r.output_folder.parent_path(), dir.path());
    std::smatch m;
    // The match keeps iterators into this string, so it needs a variable that lives as long as m
    // and can't be a temporary.
    const std::string name = r.output_folder.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, stamp)) << name;
    EXPECT_EQ(m[1].str(), c.folder_suffix);
  }
}

// Folders are made beforehand for this second and the two after it, so the outcome does not depend
// on the clock ticking over before the run starts. In each of those seconds the plain name and _2
// are taken, which leaves _3.
TEST_F(RunAndSave, RunsInTheSameSecondGetFoldersOfTheirOwn) {
  test::TempDir dir;
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 3; ++s) {
    fs::create_directory(dir / (timestamp_at(now + s) + "_E1P1N1"));
    fs::create_directory(dir / (timestamp_at(now + s) + "_E1P1N1_2"));
  }
  Workflow wf = new_workflow("t");
  const RunAndSaveResult r = Executor().run_and_save(*make_capture(), wf, dir.path());
  EXPECT_TRUE(
      std::regex_match(r.output_folder.filename().string(), std::regex(R"(\d{8}_\d{6}_E1P1N1_3)")))
      << r.output_folder;
  EXPECT_TRUE(fs::exists(r.output_folder / "raw_images"));
}

TEST_F(RunAndSave, SingleMaskBranchWritesItsTree) {
  test::TempDir dir;
  Workflow wf = chain({threshold(25)});
  // Empties the log of calls, as the last check of the test counts the whole run's.
  calls().take();
  Recorder progress;
  test::LogCapture log;
  const auto capture = make_capture();
  const RunAndSaveResult r =
      Executor().run_and_save(*capture, wf, dir.path(), {.progress_cb = progress.cb()});
  EXPECT_EQ(progress.messages,
            (Strings{"Building mask...", "Saving raw images...", "Saving masked measurements..."}));
  ASSERT_TRUE(r.bundle.mask);
  EXPECT_TRUE(r.bundle.mask->equals(above(25)));
  EXPECT_TRUE(r.bundle.results.empty());
  // The table set "all" is there even though the workflow has no result operation.
  ASSERT_EQ(r.batch_tables.size(), 1u);
  EXPECT_TRUE(r.batch_tables.count("all"));
  for (const char* p :
       {"raw_images/AAA_1/F0.tiff", "masked_measurements/AAA_1/F0.tiff",
        "masked_measurements/BBB_2/G.tiff", "workflow.yaml", "result_summary.txt"}) {
    EXPECT_TRUE(fs::exists(r.output_folder / p)) << p;
  }
  // Pixel (2, 5) holds 25, which is not above 25, so the masked file has 0 there. It is the value
  // right at the limit.
  EXPECT_EQ(read_tiff(r.output_folder / "masked_measurements/AAA_1/F0.tiff").at<uint16_t>(2, 5), 0);
  const Strings expected_lines = {
      "INFO: Executor: Creating results in " + path_text(r.output_folder),
      "INFO: Global mask built from 1 non-ROI operations",
      "INFO: Standard single-mask workflow",
      "INFO: Executor: Mask building completed, 0 result operations will be executed during save",
      "INFO: Executor: All results saved to " + path_text(r.output_folder),
  };
  // Picks the expected lines out of the log in the order they were written. Other lines may stand
  // between them, but one that is absent, repeated or out of order makes the two lists differ.
  Strings executor_lines;
  for (const std::string& rec : log.records()) {
    for (const std::string& e : expected_lines) {
      if (rec == e) executor_lines.push_back(rec);
    }
  }
  EXPECT_EQ(executor_lines, expected_lines);
  // Without a region step the chain runs once: its mask serves the run.
  EXPECT_EQ(calls().take(), Strings{"threshold_mask(none)"});
}

// An allocation that fails in an operation is said in words, with the
// operation, in the results, the log and the summary.
TEST_F(RunAndSave, AnOperationOutOfMemoryIsSaidSo) {
  test::TempDir dir;
  Workflow wf = chain({threshold(25)});
  wf.result_operations = {result_op("starved.op"), result_op("count.objects")};
  test::LogCapture log;
  const RunAndSaveResult r =
      Executor().run_and_save(*make_capture(), wf, dir.path(), {.capture_name = "Trial"});
  EXPECT_EQ(r.bundle.results.at("starved.op").at("error"), Value("out of memory"));
  EXPECT_TRUE(log.contains("Operation 'starved.op' failed: out of memory"));
  const std::string summary = test::read_file(r.output_folder / "result_summary.txt");
  EXPECT_NE(summary.find("starved.op"), std::string::npos) << summary;
  EXPECT_NE(summary.find("out of memory"), std::string::npos) << summary;
  // The name of the C++ exception must not reach the user's summary in place of the plain words.
  EXPECT_EQ(summary.find("bad_alloc"), std::string::npos) << summary;
  EXPECT_TRUE(r.batch_tables.at("all").count("count.objects"));
}

TEST_F(RunAndSave, ResultOperationsRunOnTheMaskedCapture) {
  test::TempDir dir;
  Workflow wf = chain({threshold(25)});
  wf.result_operations = {result_op("count.objects"), result_op("broken.op")};
  Recorder progress;
  test::LogCapture log;
  const RunAndSaveResult r = Executor().run_and_save(
      *make_capture(), wf, dir.path(), {.capture_name = "Trial", .progress_cb = progress.cb()});
  // The run's three steps, then one step per result operation.
  ASSERT_EQ(progress.messages.size(), 5u);
  EXPECT_EQ(Strings(progress.messages.begin(), progress.messages.begin() + 3),
            (Strings{"Building mask...", "Saving raw images...", "Saving masked measurements..."}));
  EXPECT_NE(progress.messages[3].find("count.objects"), std::string::npos);
  EXPECT_NE(progress.messages[4].find("broken.op"), std::string::npos);

  EXPECT_TRUE(r.output_folder.filename().string().ends_with("_Trial"));
  // The results hold the failed operation only. What count.objects measured is in the batch
  // tables, so an empty results map means that no operation failed.
  ASSERT_EQ(r.bundle.results.size(), 1u);
  EXPECT_EQ(r.bundle.results.at("broken.op").at("error"), Value("nothing to measure"));
  EXPECT_TRUE(log.has("WARNING", "Executor: 1 operation(s) failed"));
  // Counted on the masked capture: 54 values above 25.
  const BatchTable& table = r.batch_tables.at("all").at("count.objects");
  EXPECT_EQ(table.source, "agg_roi_batch");
  // The values above 25 are 26 to 79, which is 54 pixels. On the unmasked capture the count would
  // be larger.
  EXPECT_EQ(table.table, (TableRows{{"Object", "Pixels"}, {1, 54}}));
  for (const char* p : {"raw_images", "masked_measurements", "results/masked_results",
                        "workflow.yaml", "result_summary.txt"}) {
    EXPECT_TRUE(fs::exists(r.output_folder / p)) << p;
  }
  // The workflow before any summary: a run ended between the two leaves no
  // summary without its workflow.
  const Strings records = log.records();
  // Finds the first record that begins with the given text; rfind with position 0 tests the start
  // only. It searches the local copy, because iterators can be compared for order only within one
  // and the same container.
  const auto first = [&](const std::string& start) {
    return std::find_if(records.begin(), records.end(),
                        [&](const std::string& rec) { return rec.rfind(start, 0) == 0; });
  };
  const auto workflow_saved = first("INFO: Executor: Workflow saved to ");
  ASSERT_NE(workflow_saved, records.end());
  EXPECT_LT(workflow_saved, first("INFO: Executor: Saved result summary to "));
}

// A file that cannot be written (a folder stands in its place, which holds
// for root as well) is counted and listed, and the run goes on.
TEST_F(RunAndSave, FailedWritesAreListedAndTheRunGoesOn) {
  struct Case {
    std::string progress;  // the message before which the file is blocked
    std::string file;      // relative to the results folder
  };
  const std::vector<Case> cases = {
      {"Saving raw images...", "raw_images/AAA_1/F0.tiff"},
      {"Saving masked measurements...", "masked_measurements/BBB_2/G.tiff"},
      {"Running operation 1/2: count.objects",
       "results/masked_results/E1P1N1_numerical_results.txt"},
      {"Running operation 1/2: count.objects", "results/E1P1N1_count.objects.txt"},
      {"Saving masked measurements...", "workflow.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir dir;
    Workflow wf = chain({threshold(25)});
    wf.result_operations = {result_op("count.objects"), result_op("broken.op")};
    auto block = [&](const std::string& message) {
      if (message != c.progress) return;
      // The results folder is the only entry of the temporary directory, so the first name is this
      // run's. The assertion returns from the lambda alone; the run itself goes on.
      const Strings folders = entries(dir.path());
      ASSERT_EQ(folders.size(), 1u);
      fs::create_directories(dir / folders[0] / c.file);
    };
    test::LogCapture log;
    const RunAndSaveResult r =
        Executor().run_and_save(*make_capture(), wf, dir.path(), {.progress_cb = block});

    ASSERT_EQ(r.write_failures.size(), 1u);
    EXPECT_EQ(r.write_failures[0].file, path_text(r.output_folder / c.file));
    EXPECT_NE(r.write_failures[0].reason.find("Is a directory"), std::string::npos)
        << r.write_failures[0].reason;
    const std::string summary = test::read_file(r.output_folder / "result_summary.txt");
    // The two counts are kept apart: "Failed: 1" is broken.op, which fails in every case, and
    // "Failed writes: 1" is the blocked file.
    EXPECT_NE(summary.find("  Failed: 1\n  Failed writes: 1\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Failed Writes:\n  - " + c.file + "\n    Error: "), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("All operations completed successfully."), std::string::npos);
    // The closing line that says everything was saved must not appear once a write has failed; an
    // error line with the count takes its place.
    EXPECT_FALSE(log.has("INFO", "Executor: All results saved to " + path_text(r.output_folder)));
    EXPECT_TRUE(
        log.has("ERROR", "Executor: 1 file(s) could not be written; see result_summary.txt"));
    // Everything else is still written.
    for (const char* p : {"raw_images/AAA_1/F0.tiff", "masked_measurements/AAA_1/F0.tiff",
                          "results/masked_results/E1P1N1_numerical_results.txt", "workflow.yaml"}) {
      if (p != c.file) {
        EXPECT_TRUE(fs::is_regular_file(r.output_folder / p)) << p;
      }
    }
  }
}

// The files of a results folder, relative to it.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.insert(path_text(e.path().lexically_relative(folder)));
  }
  return files;
}

// A folder that cannot be made (a file in its place: a full disk or a
// read-only one fails the same way, and it holds for root as well) ends
// nothing: the run goes on, and every file that was to go into the folder is
// counted and named, with why the folder could not be made.
TEST_F(RunAndSave, AFolderThatCannotBeMadeNamesEveryFileThatWasToGoIntoIt) {
  Workflow whole = chain({threshold(25)});
  whole.result_operations = {result_op("count.objects")};
  Workflow regions =
      chain({threshold(25),
             mask_op("box_roi", {{"boxes", Value::list({box(0, 0, 4, 4), box(4, 4, 4, 4)})}})});
  regions.result_operations = {result_op("count.objects")};
  struct Case {
    std::string folder;  // relative to the results folder
    const Workflow* wf;
  };
  const std::vector<Case> cases = {
      {"raw_images", &whole},
      {"masked_measurements", &whole},
      {"results", &whole},
      {"results/masked_results", &whole},
      {"results", &regions},
      {"results/roi_1", &regions},
      {"results/roi_2/masked_results", &regions},
  };
  for (const Case& c : cases) {
    // Told by address: the cases point at the two workflows above, which are not copied and have
    // to stay alive through the loop.
    const bool region_run = c.wf == &regions;
    SCOPED_TRACE(c.folder + (region_run ? " (regions)" : ""));
    test::TempDir dir;
    const RunAndSaveResult complete = Executor().run_and_save(*make_capture(), *c.wf, dir / "a");
    ASSERT_TRUE(complete.write_failures.empty());
    const std::set<std::string> every_file = files_in(complete.output_folder);

    // Acts on the first message only, when the results folder exists but the folder to be blocked
    // does not. The flag belongs to the lambda, and each case makes a new one, so it starts at
    // false again.
    auto block = [&, blocked = false](const std::string&) mutable {
      if (blocked) return;
      blocked = true;
      const Strings folders = entries(dir / "b");
      ASSERT_EQ(folders.size(), 1u);
      const fs::path in_place = dir / "b" / folders[0] / c.folder;
      // The parents are made first, so that for results/roi_1 only roi_1 is blocked and results
      // remains a usable folder.
      fs::create_directories(in_place.parent_path());
      test::write_file(in_place, "x");
    };
    test::LogCapture log;
    const RunAndSaveResult r =
        Executor().run_and_save(*make_capture(), *c.wf, dir / "b", {.progress_cb = block});
    const std::string in_place = path_text(r.output_folder / c.folder);

    std::set<std::string> missing;
    for (const std::string& f : every_file) {
      // Tests for a regular file, so neither the obstacle nor a folder can pass for a file that
      // was written.
      if (!fs::is_regular_file(r.output_folder / f)) missing.insert(f);
    }
    std::set<std::string> named;
    for (const WriteFailure& f : r.write_failures) {
      named.insert(path_text(fs::path(f.file).lexically_relative(r.output_folder)));
      // The folder in place of which the file stands, or one within it.
      EXPECT_EQ(f.reason.rfind("Cannot create the folder '" + in_place, 0), 0u)
          << f.file << ": " << f.reason;
    }
    EXPECT_FALSE(missing.empty());
    // Equal in both directions: no unwritten file goes unnamed, and no file that was written is
    // named as failed.
    EXPECT_EQ(named, missing);
    EXPECT_TRUE(r.bundle.results.empty());  // no operation failed
    EXPECT_TRUE(log.contains("Cannot create the folder '" + in_place + "': "));
    if (!region_run) {
      // The folder's summary says the run is not whole.
      const std::string summary = test::read_file(r.output_folder / "result_summary.txt");
      EXPECT_NE(summary.find("  Failed writes: " + std::to_string(missing.size()) + "\n"),
                std::string::npos)
          << summary;
      EXPECT_EQ(summary.find("All operations completed successfully."), std::string::npos);
    } else if (c.folder != "results") {
      // The regions' tables hold every region, the one without its folder too.
      const std::string combined =
          test::read_file(r.output_folder / "results/E1P1N1_count.objects_all_regions.txt");
      // The same number of lines is expected whichever region's folder is blocked. The case that
      // blocks "results" is left out above, because the combined file itself goes into that
      // folder.
      EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), 4) << combined;
    }
  }
}

TEST_F(RunAndSave, CompleteRunHasNoWriteFailures) {
  test::TempDir dir;
  Workflow wf = chain({threshold(25)});
  wf.result_operations = {result_op("count.objects")};
  test::LogCapture log;
  const RunAndSaveResult r = Executor().run_and_save(*make_capture(), wf, dir.path());
  EXPECT_TRUE(r.write_failures.empty());
  const std::string summary = test::read_file(r.output_folder / "result_summary.txt");
  // With nothing failed, the line is left out of the summary and not written with a 0.
  EXPECT_EQ(summary.find("Failed writes"), std::string::npos);
  EXPECT_NE(summary.find("All operations completed successfully."), std::string::npos);
  EXPECT_TRUE(log.has("INFO", "Executor: All results saved to " + path_text(r.output_folder)));
}

// A step that cannot read its channel gives the empty mask: the run goes on
// with it and counts the step as failed, in both branches.
TEST_F(RunAndSave, AStepThatCannotMakeItsMaskIsCountedAsFailed) {
  // The step number counts from 1, so the second step of the chain is 2.
  const MaskStepFailures failed = {
      {2, "unreadable_mask", "Image 'Nothing' not found in measurement 'AAA'"}};
  const std::string listed =
      "  Failed: 0\n  Failed mask steps: 1\n\nFailed Mask Steps:\n  - unreadable_mask (step 2)\n"
      "    Error: Image 'Nothing' not found in measurement 'AAA'\n\n";

  test::TempDir dir;
  Workflow wf = chain({threshold(25), mask_op("unreadable_mask")});
  wf.result_operations = {result_op("count.objects")};
  test::LogCapture log;
  const RunAndSaveResult whole = Executor().run_and_save(*make_capture(), wf, dir / "whole");
  EXPECT_EQ(whole.failed_mask_steps, failed);
  EXPECT_EQ(whole.regions, 0u);
  // The empty mask takes the place of above(25): the failed step is the last of the chain, and
  // what it gives is the chain's result.
  EXPECT_TRUE(whole.bundle.mask->equals(Image::zeros(kRows, kCols, DType::Bool)));
  EXPECT_TRUE(whole.bundle.results.empty());  // the operation itself ran
  const std::string summary = test::read_file(whole.output_folder / "result_summary.txt");
  EXPECT_NE(summary.find(listed), std::string::npos) << summary;
  EXPECT_EQ(summary.find("All operations completed successfully."), std::string::npos);
  EXPECT_TRUE(
      log.has("WARNING", "Executor: 1 mask step(s) failed; the run goes on with their empty mask"));

  // Regions of the empty mask: the run's summary and each region's say so.
  wf = chain({threshold(25), mask_op("unreadable_mask"),
              mask_op("box_roi", {{"boxes", Value::list({box(0, 0, 4, 4), box(4, 4, 4, 4)})}})});
  // The chain assigned above is a new workflow without result operations, so they are set once
  // more.
  wf.result_operations = {result_op("count.objects")};
  const RunAndSaveResult regions = Executor().run_and_save(*make_capture(), wf, dir / "regions");
  EXPECT_EQ(regions.failed_mask_steps, failed);
  EXPECT_EQ(regions.regions, 2u);
  // The failure belongs to the run and not to one region, but someone opening only a region's
  // folder must see it too, so each region's summary carries the same section.
  for (const char* summary : {"result_summary.txt", "results/roi_1/result_summary.txt",
                              "results/roi_2/result_summary.txt"}) {
    const std::string text = test::read_file(regions.output_folder / summary);
    EXPECT_NE(text.find(listed), std::string::npos) << summary << "\n" << text;
  }

  // A step that did its work is no failure.
  const RunAndSaveResult good =
      Executor().run_and_save(*make_capture(), chain({threshold(25)}), dir / "good");
  EXPECT_TRUE(good.failed_mask_steps.empty());
}

// The summary is written once, at the end, with the failed mask step: a
// first one without it stayed when the second write failed. A summary that
// cannot be written is one failed write.
TEST_F(RunAndSave, TheSummaryIsWrittenOnceWithAllItMustSay) {
  Workflow wf = chain({threshold(25), mask_op("unreadable_mask")});
  wf.result_operations = {result_op("count.objects")};
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "summary blocked" : "summary written");
    test::TempDir dir;
    // Puts a folder in the place of the summary while the run is still early, long before the
    // summary is due.
    auto block = [&](const std::string& message) {
      if (!blocked || message != "Saving raw images...") return;
      const Strings folders = entries(dir.path());
      ASSERT_EQ(folders.size(), 1u);
      fs::create_directories(dir / folders[0] / "result_summary.txt");
    };
    test::LogCapture log;
    const RunAndSaveResult r =
        Executor().run_and_save(*make_capture(), wf, dir.path(), {.progress_cb = block});
    const fs::path summary_file = r.output_folder / "result_summary.txt";
    const auto records = log.records();
    const auto saved = std::count_if(records.begin(), records.end(), [](const std::string& l) {
      return l.starts_with("INFO: Executor: Saved result summary to ");
    });
    const auto failed = std::count_if(records.begin(), records.end(), [](const std::string& l) {
      return l.starts_with("ERROR: Executor: Failed to save result summary: ");
    });
    if (!blocked) {
      // Counted and not just looked for, since a second write of the summary would satisfy a plain
      // search.
      EXPECT_EQ(saved, 1);
      EXPECT_TRUE(r.write_failures.empty());
      const std::string summary = test::read_file(summary_file);
      EXPECT_NE(summary.find("Failed Mask Steps:\n  - unreadable_mask (step 2)\n"),
                std::string::npos)
          << summary;
      EXPECT_EQ(summary.find("All operations completed successfully."), std::string::npos);
    } else {
      EXPECT_EQ(saved, 0);
      EXPECT_EQ(failed, 1);
      ASSERT_EQ(r.write_failures.size(), 1u);
      EXPECT_EQ(r.write_failures[0].file, path_text(summary_file));
      EXPECT_FALSE(fs::is_regular_file(summary_file));
      // This error line does not send the reader to result_summary.txt, as the line for other
      // failed writes does: that is the very file that was not written.
      EXPECT_TRUE(log.has("ERROR", "Executor: 1 file(s) could not be written"));
    }
  }
}

// A run killed while writing leaves temporary files in its own folder,
// which no later write visits: a run sweeps the run folders beside its own,
// and those of batches, unless their run or batch wrote to its end (its
// summary is there), so a sweep costs what the unfinished folders hold.
// Only regular files under a temporary name that is certainly a leftover
// go (here: older than a day); links are not followed, other folders not
// visited.
TEST_F(RunAndSave, TemporaryFilesOfKilledRunsAreSwept) {
  const std::string part = ".F0.tiff.part4000000_3";  // an earlier version's name
  test::TempDir dir;
  test::TempDir elsewhere;
  const fs::path killed = dir / "20240501_101500_AAA";
  const fs::path analysing = dir / "20240501_101502_AAA";  // killed in its analysis
  const fs::path ended = dir / "20240501_101503_AAA";      // its summary written
  const fs::path regions = dir / "20240501_101504_AAA";    // an earlier version's region run
  const fs::path batch = dir / "batch_results_20240501101505";
  const fs::path batch_2 = dir / "batch_results_20240501101505_2";
  const fs::path batch_ended = dir / "batch_results_20240501101506";
  for (const fs::path& p :
       {killed / "raw_images" / "AAA_1", analysing / "results/masked_results",
        ended / "results/masked_results", regions / "results/roi_1", batch / "20240501_101507_BBB",
        batch / "20240501_101508_BBB", batch_2, batch_ended / "20240501_101509_BBB"}) {
    fs::create_directories(p);
  }
  // workflow.yaml alone does not mark the end of a run: "analysing" has it and is still swept.
  // "regions" has it too and no summary, but it holds a results/roi_1 folder and is left alone.
  for (const fs::path& p : {analysing, ended, regions}) test::write_file(p / "workflow.yaml", "");
  test::write_file(ended / "result_summary.txt", "");
  // One run inside the unfinished batch has its own summary and is passed over, while its
  // neighbour and the batch folder itself are swept.
  test::write_file(batch / "20240501_101508_BBB" / "result_summary.txt", "");
  // The batch's summary covers everything below it, so the run folder inside is left alone
  // although it has no summary of its own.
  test::write_file(batch_ended / "batch_summary.txt", "");
  test::write_file(elsewhere / part, "part");
  const std::vector<fs::path> swept = {
      killed / part,
      killed / "raw_images" / "AAA_1" / part,
      analysing / "results/masked_results" / part,
      batch / ".batch_aggregated_count.txt.part4000000_0",
      batch / "20240501_101507_BBB" / part,
      batch_2 / part,
  };
  const std::vector<fs::path> kept = {
      killed / "F0.tiff",                          // a whole file
      ended / part,                                // runs that wrote to their end
      ended / "results/masked_results" / part,     //
      regions / "results/roi_1" / part,            //
      batch / "20240501_101508_BBB" / part,        //
      batch_ended / part,                          // a batch that wrote to its end
      batch_ended / "20240501_101509_BBB" / part,  //
      batch / "sub" / part,                        // no run's folder in a batch
      dir / "mine" / part,                         // no run's folder
      dir / part,                                  // nor the output folder itself
      elsewhere / part,                            // reached through links only
  };
  for (const fs::path& p : swept) test::write_file(p, "part");
  for (const fs::path& p : kept) {
    // The leftover in "elsewhere" is already there; the others are written now.
    if (!fs::exists(p)) test::write_file(p, "part");
  }
  const fs::path recent = killed / ".G.tiff.part4000000_2";  // may be another machine's
  test::write_file(recent, "part");
  // Two ways out of the output folder, both leading to an old leftover: a linked folder inside an
  // unfinished run, and a link that is itself named like a run. A sweep that followed either would
  // delete the file in "elsewhere".
  fs::create_directory_symlink(elsewhere.path(), killed / "raw_images" / "linked");
  fs::create_directory_symlink(elsewhere.path(), dir / "20240501_101501_linked");
  const fs::path link = killed / ".H.tiff.part4000000_4";
  fs::create_symlink(elsewhere / part, link);
  // A folder under a temporary name. It is made old below, so that its being no regular file is
  // the one thing that keeps it.
  fs::create_directory(killed / ".I.part4000000_5");
  // 49 hours is well past the limit of one day, so the result does not hang on a few minutes or on
  // a shift of the clock by an hour.
  const auto older_than_a_day = fs::file_time_type::clock::now() - std::chrono::hours(49);
  // Ages are set after all writing is done, because a write would set the time back to now. The
  // file called "recent" is not touched here, and its fresh time is what keeps it.
  for (const fs::path& p : swept) fs::last_write_time(p, older_than_a_day);
  for (const fs::path& p : kept) fs::last_write_time(p, older_than_a_day);
  fs::last_write_time(killed / ".I.part4000000_5", older_than_a_day);

  const RunAndSaveResult r =
      Executor().run_and_save(*make_capture(), chain({threshold(25)}), dir.path());
  EXPECT_TRUE(r.write_failures.empty());
  for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  // symlink_status looks at the entry itself. Plain exists() and is_regular_file() follow a link
  // and would report on its target.
  for (const fs::path& p : kept) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::is_regular_file(recent));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(killed / ".I.part4000000_5"));
}

TEST_F(RunAndSave, CancellationDuringResultOperationsEndsTheRun) {
  test::TempDir dir;
  Workflow wf = chain({threshold(25)});
  wf.result_operations = {result_op("count.objects"), result_op("broken.op")};
  CancelToken cancel;
  Strings messages;
  auto cb = [&](const std::string& m) {
    messages.push_back(m);
    // The fourth message is the first result operation's, after the three of the run. The second
    // operation must never be announced, so the number of messages stays at 4.
    if (messages.size() == 4) cancel.set();  // while the first operation runs
  };
  test::LogCapture log;
  EXPECT_THROW(Executor().run_and_save(*make_capture(), wf, dir.path(),
                                       {.progress_cb = cb, .cancel_event = &cancel}),
               CancelledError);
  // A fifth message would mean that broken.op was started after the token was set.
  EXPECT_EQ(messages.size(), 4u);
  EXPECT_TRUE(log.has("ERROR", "Executor: run_and_save failed: Operation cancelled by user"));
  const Strings folders = entries(dir.path());
  ASSERT_EQ(folders.size(), 1u);
  // What was written stays, marked: the summary says the run was cancelled
  // and lists the files there are.
  const fs::path out = dir / folders[0];
  EXPECT_TRUE(fs::is_regular_file(out / "workflow.yaml"));
  const std::string summary = test::read_file(out / "result_summary.txt");
  EXPECT_NE(summary.find("\nCancelled: the run was cancelled by the user before it ended; this "
                         "folder holds only the files written until then.\n"),
            std::string::npos)
      << summary;
  // Counts the files in the folder by itself, without the summary: the number in the summary
  // covers what was written before it, and the summary does not list itself.
  size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file() && e.path().filename() != "result_summary.txt") ++files;
  }
  EXPECT_NE(summary.find("\nWritten files: " + std::to_string(files) + "\n"), std::string::npos)
      << summary;
  for (const char* p :
       {"raw_images/AAA_1/F0.tiff", "masked_measurements/BBB_2/G.tiff", "workflow.yaml"}) {
    EXPECT_NE(summary.find(std::string("\n  - ") + p + "\n"), std::string::npos) << p;
  }
  EXPECT_EQ(summary.find("result_summary.txt"), std::string::npos);
  EXPECT_EQ(summary.find("All operations completed successfully."), std::string::npos);
}

// Without mask steps the bundle still has an all-false mask, but it is not applied; if it were,
// every masked image would be black. So the third message and the masked folder are both absent.
TEST_F(RunAndSave, WithoutMaskStepsNothingIsMasked) {
  test::TempDir dir;
  Workflow wf = new_workflow("t");
  Recorder progress;
  const RunAndSaveResult r =
      Executor().run_and_save(*make_capture(), wf, dir.path(), {.progress_cb = progress.cb()});
  EXPECT_EQ(progress.messages, (Strings{"Building mask...", "Saving raw images..."}));
  ASSERT_TRUE(r.bundle.mask);
  EXPECT_TRUE(r.bundle.mask->equals(Image::zeros(kRows, kCols, DType::Bool)));
  EXPECT_FALSE(fs::exists(r.output_folder / "masked_measurements"));
  EXPECT_TRUE(fs::exists(r.output_folder / "raw_images"));
}

// An empty list of regions does not end the run and does not give a run over zero regions: it goes
// on as if for one mask.
TEST_F(RunAndSave, RegionStepWithoutRegionsTakesTheSingleMaskBranch) {
  test::TempDir dir;
  Workflow wf = chain({threshold(3), mask_op("roi_finder")});
  test::LogCapture log;
  const RunAndSaveResult r = Executor().run_and_save(*make_capture(), wf, dir.path());
  EXPECT_TRUE(log.has("INFO", "Standard single-mask workflow"));
  // The chain runs twice: global mask, then every step.
  EXPECT_EQ(calls().take(), (Strings{"threshold_mask(none)", "roi_finder.get_roi_regions",
                                     "threshold_mask(none)", "roi_finder(mask)"}));
  // The region step gave no mask: the empty mask is the bundle's.
  ASSERT_TRUE(r.bundle.mask);
  EXPECT_TRUE(r.bundle.mask->equals(Image::zeros(kRows, kCols, DType::Bool)));
  // The masked images are written although the mask is all false. What counts is that the workflow
  // has mask steps, in contrast to the test without any.
  EXPECT_TRUE(fs::exists(r.output_folder / "masked_measurements"));
}

// The token is looked at after a step is announced and before its work is done, so the step's
// message is in the list but its files are not on disk. Each case stops one step later than the
// one before, in both branches.
TEST_F(RunAndSave, CancellationPointsStopTheRun) {
  struct Case {
    const char* name;
    Workflow wf;
    const char* cancel_on;  // nullptr: set before the call
    Strings messages;
    Strings present;
    Strings absent;
  };
  // Two boxes that split the image into its left and right halves, columns 0 to 4 and 5 to 9.
  const Value boxes = Value::list({box(0, 0, 5, 8), box(5, 0, 5, 8)});
  const Case cases[] = {
      {"single, before", chain({threshold(3)}), nullptr, {"Building mask..."}, {}, {"raw_images"}},
      {"single, raw images",
       chain({threshold(3)}),
       "Saving raw images...",
       {"Building mask...", "Saving raw images..."},
       {},
       {"raw_images"}},
      {"single, masked",
       chain({threshold(3)}),
       "Saving masked measurements...",
       {"Building mask...", "Saving raw images...", "Saving masked measurements..."},
       {"raw_images", "result_summary.txt"},
       {"masked_measurements", "workflow.yaml"}},
      {"regions, before",
       chain({mask_op("box_roi", {{"boxes", boxes}})}),
       nullptr,
       {"SET_TOTAL_STEPS:4", "Processing multi-region workflow..."},
       {},
       {"raw_images"}},
      {"regions, raw images",
       chain({mask_op("box_roi", {{"boxes", boxes}})}),
       "Saving raw images...",
       {"SET_TOTAL_STEPS:4", "Processing multi-region workflow...", "Saving raw images..."},
       {},
       {"raw_images", "results"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    CancelToken cancel;
    if (!c.cancel_on) cancel.set();
    Strings messages;
    auto cb = [&](const std::string& m) {
      messages.push_back(m);
      // The null test has to come first, as comparing a string with a null pointer is undefined.
      // Cases without a message have set the token already.
      if (c.cancel_on && m == c.cancel_on) cancel.set();
    };
    Workflow wf = c.wf;
    test::LogCapture log;
    try {
      Executor().run_and_save(*make_capture(), wf, dir.path(),
                              {.progress_cb = cb, .cancel_event = &cancel});
      ADD_FAILURE() << "no error";
    } catch (const CancelledError& e) {
      EXPECT_EQ(std::string(e.what()), "Operation cancelled by user");
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_TRUE(log.has("INFO", "Executor: Operation cancelled by user"));
    EXPECT_TRUE(log.has("ERROR", "Executor: run_and_save failed: Operation cancelled by user"));
    // A run stopped before it wrote anything leaves no folder; one stopped
    // later keeps what it wrote.
    const Strings folders = entries(dir.path());
    if (c.present.empty()) {
      EXPECT_TRUE(folders.empty()) << ::testing::PrintToString(folders);
      // With no folder at all, the names in "absent" have nowhere to be, so the checks below are
      // skipped.
      continue;
    }
    ASSERT_EQ(folders.size(), 1u);
    const fs::path out = dir / folders[0];
    for (const std::string& p : c.present) EXPECT_TRUE(fs::exists(out / p)) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(out / p)) << p;
  }
}

// The run's folder is made first; a run that ends before it wrote a file
// leaves none.
TEST_F(RunAndSave, MaskChainFailuresEndTheRunAndLeaveNoEmptyFolder) {
  struct Case {
    const char* name;
    Workflow wf;
    std::string message;
  };
  const Case cases[] = {
      {"two region steps", chain({mask_op("box_roi"), mask_op("roi_finder")}),
       "Multiple ROI operations detected (2). Only one ROI operation is supported per workflow. "
       "Found: ['box_roi', 'roi_finder']"},
      {"unknown key", chain({mask_op("nope")}), "'nope'"},
      {"failing step", chain({mask_op("failing_mask")}), "step failed"},
      {"step out of memory", chain({mask_op("failing_mask", {{"starve", true}})}), "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Workflow wf = c.wf;
    test::LogCapture log;
    try {
      Executor().run_and_save(*make_capture(), wf, dir.path());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // error_text puts a failed allocation into words and leaves the other messages as they are,
      // quotes included. The log line must carry the same text as the exception that reaches the
      // caller.
      EXPECT_EQ(error_text(e), c.message);
    }
    EXPECT_TRUE(log.has("ERROR", "Executor: run_and_save failed: " + c.message));
    // The folder made at the start has to be removed again, or every failed attempt would leave an
    // empty one in the user's output folder.
    EXPECT_TRUE(entries(dir.path()).empty()) << ::testing::PrintToString(entries(dir.path()));
  }
}

}  // namespace
}  // namespace vx
