// Batch processing through the controller: the input folders and file
// lists, a run over synthetic captures into a temporary folder, and the
// aggregated tables and summary it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "controller/controller.h"
#include "controller/controller_fakes.h"
#include "controller/controller_op_fakes.h"
#include "core/errors.h"
#include "core/paths.h"
#include "operations/framework/op_core.h"
#include "operations/result/op_scan.h"
#include "support/capture_writer.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;
using Paths = std::vector<fs::path>;
// The three bytes of the UTF-8 byte order mark. The table tests compare whole files byte for byte,
// so this mark is part of each expected text.
const std::string kBom = "\xEF\xBB\xBF";

// Takes the place of the capture reader where a test must get by without reading: it throws on
// every call, which is also why it needs no return statement. The folder and list setters below
// look at file names, and the row test hands its capture to the state directly.
std::shared_ptr<CaptureSet> no_reader(const fs::path&) { throw RuntimeError("unexpected read"); }

// ------------------------------------------------------------ Batch inputs

class ControllerBatchInputs : public ::testing::Test {
 protected:
  // The panel is registered so that its refresh counter can be read, and the mode goes straight
  // into the state. Neither step counts as a refresh: the first test expects exactly 1 after its
  // single setter call.
  void SetUp() override {
    controller.register_panel(&batch);
    controller.state.set_processing_mode(std::string("batch"));
  }
  TempDir dir;
  Controller controller{no_reader};
  test::FakePanel batch{"BatchModeWidget", test::kBatchPath};
};

TEST_F(ControllerBatchInputs, HeaderFilesDirectlyInTheFolderSortedByName) {
  // Brackets and a star mean something in a file pattern: read as one, "run[1]*" would match
  // "run1" but not the folder of this very name. The folder part has to be taken literally and the
  // pattern applied to the names inside it.
  const fs::path in = dir / "run[1]*";  // no pattern in the folder path
  // Of these five, three count. x.DAT has the wrong name, sub/HDR_c.INF lies one level too deep,
  // and hdr_d.inf shows that upper and lower case are treated alike. They are written out of order
  // so that the sorted result means something.
  for (const char* name : {"HDR_b.INF", "HDR_a.INF", "x.DAT", "hdr_d.inf", "sub/HDR_c.INF"}) {
    write_file(in / name, "");
  }
  LogCapture log;
  controller.set_batch_input_folder(in);
  EXPECT_EQ(controller.state.batch_file_list(),
            (Paths{in / "HDR_a.INF", in / "HDR_b.INF", in / "hdr_d.inf"}));
  EXPECT_EQ(controller.state.message(), "Batch input folder set: " + path_text(in));
  EXPECT_TRUE(log.has(
      "INFO", "Controller.set_batch_input_folder: Setting batch input folder to " + path_text(in)));
  EXPECT_TRUE(log.has("INFO", "Found 3 HDR_*.INF files in batch folder: " + path_text(in)));
  EXPECT_EQ(batch.refreshes, 1);
}

TEST_F(ControllerBatchInputs, PhotographsOfEveryImageSuffixOnceEach) {
  // Six of the seven are photographs; f.txt is not. The mixed cases matter because a search for
  // each suffix in both spellings could list one file twice, which the exact comparison of the
  // list would show.
  for (const char* name : {"b.PNG", "a.png", "c.tif", "d.tiff", "e.jpeg", "f.txt", "g.GIF"}) {
    write_file(dir / name, "");
  }
  LogCapture log;
  controller.set_batch_input_image_folder(dir.path());
  EXPECT_EQ(controller.state.batch_file_list(),
            (Paths{dir / "a.png", dir / "b.PNG", dir / "c.tif", dir / "d.tiff", dir / "e.jpeg",
                   dir / "g.GIF"}));
  EXPECT_TRUE(log.has("INFO",
                      "Controller.set_batch_input_image_folder: Setting batch input image folder "
                      "to " +
                          path_text(dir.path())));
  EXPECT_TRUE(log.has("INFO", "Found 6 image files in batch folder: " + path_text(dir.path())));
}

TEST_F(ControllerBatchInputs, FoldersStartTheSetUpOverOnlyWhenTheyChange) {
  const fs::path missing = dir / "missing";
  LogCapture log;
  controller.set_batch_input_folder(missing);
  // An engaged but empty list, which is different from no list: a folder that does not exist
  // counts as a chosen folder with nothing in it, and it raises no error.
  EXPECT_EQ(controller.state.batch_file_list(), Paths{});
  EXPECT_TRUE(log.has("INFO", "Found 0 HDR_*.INF files in batch folder: " + path_text(missing)));
  EXPECT_EQ(controller.state.message(), "Batch input folder set: " + path_text(missing));
  EXPECT_FALSE(controller.state.error());

  controller.set_batch_output_folder(dir / "out");
  EXPECT_EQ(controller.state.message(), "Batch output folder set: " + path_text(dir / "out"));
  // Together with the output folder set above, this gives the state something to lose, so that the
  // next calls can tell a kept set-up from a reset one.
  controller.state.set_current_workflow(std::make_shared<Workflow>(new_workflow("wf")));
  controller.set_batch_input_folder(missing);  // the same folder: kept
  EXPECT_EQ(controller.state.batch_output_folder(), dir / "out");
  EXPECT_TRUE(controller.state.current_workflow());
  // Written directly into the state, so it adds no refresh to the count at the end. A chosen file
  // is what makes the next call reset, although the batch folder stays the same.
  controller.state.update([&](AppStateFields& f) {
    f.current_folder = dir.path();
    f.current_file = dir / "HDR_x.INF";
  });
  controller.set_batch_input_folder(missing);  // an analysis file was chosen: reset
  EXPECT_FALSE(controller.state.batch_output_folder());
  EXPECT_FALSE(controller.state.current_file());

  controller.set_batch_output_folder(dir / "out");
  controller.set_batch_input_folder(dir.path());  // another folder: reset
  EXPECT_FALSE(controller.state.batch_output_folder());
  EXPECT_FALSE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.batch_input_folder(), dir.path());

  // Without a folder the list is still set, to an empty one, while the folder itself becomes
  // unset.
  controller.set_batch_input_folder(std::nullopt);
  EXPECT_EQ(controller.state.message(), "No batch input folder selected");
  EXPECT_EQ(controller.state.batch_file_list(), Paths{});
  EXPECT_FALSE(controller.state.batch_input_folder());

  controller.set_batch_output_folder(std::nullopt);
  EXPECT_EQ(controller.state.message(), "No batch output folder selected");
  controller.set_batch_file_list(Paths{"a"});
  EXPECT_EQ(controller.state.message(), "Batch file list set: 1 file");
  controller.set_batch_file_list(Paths{"a", "b"});
  EXPECT_EQ(controller.state.message(), "Batch file list set: 2 files");
  controller.set_batch_file_list(Paths{});
  EXPECT_EQ(controller.state.message(), "Batch file list cleared");
  EXPECT_EQ(controller.state.batch_file_list(), Paths{});
  // Called without an argument the setter leaves no list at all, whereas the empty list passed
  // above stays a list.
  controller.set_batch_file_list();
  EXPECT_FALSE(controller.state.batch_file_list());
  // The twelve are five calls for the input folder, three for the output folder and four for the
  // file list. The direct writes to the state in between do not refresh the panel.
  EXPECT_EQ(batch.refreshes, 12);  // every setter refreshes
}

// The badge and the error text agree after every path that sets or clears
// the text: the phase is derived again.
TEST_F(ControllerBatchInputs, EveryPathThatSetsOrClearsTheErrorDerivesThePhase) {
  // The unclosed bracket makes this invalid YAML, so loading it fails. The same regular file
  // serves the last case as a parent folder, below which nothing can be saved.
  write_file(dir / "broken.yaml", "title: [unclosed");
  const auto wf = std::make_shared<Workflow>(new_workflow("wf"));
  // Before: a red error text; a batch with failures (its badge ERROR, no
  // text); or a chosen file and workflow without error (READY).
  enum class Before { error_text, failed_batch, ready };
  // One path through the controller: the state to start from, the call, and whether an error text
  // must stand afterwards. The calls capture the fixture by reference and run later, after the
  // loop has put the starting state in place.
  struct Case {
    const char* what;
    Before before;
    std::function<void()> act;
    bool error_after;
  };
  // The cases with a failed batch matter most: there the phase is ERROR while no error text
  // exists, so a setter that derived the phase only when it had a text to clear would leave the
  // badge red.
  const std::vector<Case> cases = {
      {"input folder", Before::error_text, [&] { controller.set_batch_input_folder(dir / "a"); },
       false},
      {"input folder after a batch with failures", Before::failed_batch,
       [&] { controller.set_batch_input_folder(dir / "a"); }, false},
      {"photograph folder", Before::error_text,
       [&] { controller.set_batch_input_image_folder(dir / "b"); }, false},
      {"output folder", Before::error_text,
       [&] { controller.set_batch_output_folder(dir / "out"); }, false},
      {"output folder after a batch with failures", Before::failed_batch,
       [&] { controller.set_batch_output_folder(dir / "out2"); }, false},
      {"file list", Before::failed_batch, [&] { controller.set_batch_file_list(Paths{"x"}); },
       false},
      {"a workflow file that cannot be read", Before::ready,
       [&] { controller.load_workflow_from_file(dir / "broken.yaml"); }, true},
      {"saving without a workflow", Before::ready,
       [&] {
         // The loop gives every case a workflow, so this one has to take it away again before it
         // saves.
         controller.state.set_current_workflow(nullptr);
         controller.save_workflow_to_file(dir / "saved.yaml");
       },
       true},
      {"saving below a regular file", Before::ready,
       [&] { controller.save_workflow_to_file(dir / "broken.yaml" / "saved.yaml"); }, true},
  };
  for (const Case& c : cases) {
    // Sets phase and status by hand, without deriving, so that each case starts from a known badge
    // and owes nothing to the case before it. The current file and workflow are given each time
    // because an earlier setter may have reset them.
    controller.state.update([&](AppStateFields& f) {
      f.current_file = dir / "HDR_x.INF";
      f.current_workflow = wf;
      f.status =
          c.before == Before::error_text ? StatusNote::failure("Batch failed") : StatusNote{};
      f.phase = c.before == Before::ready ? Phase::READY : Phase::ERROR;
    });
    c.act();
    const AppStateFields f = controller.state.snapshot();
    EXPECT_EQ(f.status.error().has_value(), c.error_after) << c.what;
    // Deriving again on a copy must change nothing. If a call cleared the error text but left the
    // phase at ERROR, the copy would come out with another phase and the comparison would name the
    // case.
    AppStateFields derived = f;
    derived.derive_phase();
    EXPECT_EQ(f.phase, derived.phase) << c.what;
    EXPECT_EQ(f.phase == Phase::ERROR, c.error_after) << c.what << ": " << phase_name(f.phase);
  }
}

// --------------------------------------------------------------- Batch run

CancelToken*& stop_token() {
  // Handed out by reference, so a test can assign the address of its own token. The operations are
  // registered as classes and get no arguments from the test, which makes this static pointer
  // their way to the token. It does not own what it points to.
  static CancelToken* token = nullptr;
  return token;
}

// Goes by the name written into the header: "E1P1N3" matches, while "E1P1N1" and the "E1P1N4" of
// the full-disk test do not.
bool is_third(const CaptureSet& c) { return c.name().find("N3") != std::string::npos; }

// Averages the F0 band over the pixels set in the mask, after conversion to double. A frame filled
// with 100 gives exactly 100, so the tables can be compared as text. The capture must already have
// a mask, since the pointer is used unchecked.
double masked_mean(const CaptureSet& c) {
  cv::Mat f0;
  c.get_band("F0").mat().convertTo(f0, CV_64F);
  return cv::mean(f0, c.mask()->mat())[0];
}

// Supplies three kinds of metric column: an ordinary one, one ending in histogram.bins that must
// not reach the table, and one that first appears with the third capture.
class StatsMetrics : public ResultOperation {
  VX_OPERATION_CLASS(StatsMetrics, "Mean, bins and a late column.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "stats.metrics",
        ._display_name = "Stats",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& c, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    r.metrics =
        ValueMap{{"stats.metrics.mean", masked_mean(c)}, {"stats.metrics.histogram.bins", 16}};
    // The first capture has no such value, so the column is added behind those already known, and
    // the earlier row must be filled up with "n.a.".
    if (is_third(c)) (*r.metrics)["stats.metrics.extra"] = 7;
    return r;
  }
};

// A second operation with metrics, whose value has to land in the same row of the same table as
// that of StatsMetrics. The cast to an integer makes it print as "100" where the mean prints as
// "100.0".
class StatsMore : public ResultOperation {
  VX_OPERATION_CLASS(StatsMore, "The maximum.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "stats.more",
        ._display_name = "More",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& c, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    r.metrics = ValueMap{{"stats.more.max", static_cast<int64_t>(masked_mean(c))}};
    return r;
  }
};

// Fills the numerical mapping, which goes to a table of its own. The count is 48 when the mask
// covers the whole 6 x 8 frame, and the label shows that text is passed through as well as
// numbers.
class StatsNumbers : public ResultOperation {
  VX_OPERATION_CLASS(StatsNumbers, "Numbers for the batch.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "stats.numbers",
        ._display_name = "Numbers",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& c, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    r.agg_batch_numerical = ValueMap{
        {"pixels", static_cast<int64_t>(cv::countNonZero(c.mask()->mat()))}, {"label", "ok"}};
    return r;
  }
};

// Gives a table whose rows do not fit their header, together with a row for the whole capture, to
// fix how cells are matched to columns by position.
class SpotsTable : public ResultOperation {
  VX_OPERATION_CLASS(SpotsTable, "Objects with a whole-capture row.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "spots.table",
        ._display_name = "Spots",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    // The last column is one of those left out of the table. The row holding just 3 lacks its Area
    // too, which must come out as "n.a." and not shift the cells that follow.
    r.agg_roi_batch = TableRows{{"Object", "Area", "Area.histogram.bins"},
                                {1, 10, 5},
                                {2, 20, 6},
                                {3}};  // shorter than its header
    // One cell longer than the header. In the written table 11 falls away with the excluded third
    // column and 99 because no column stands above it, which leaves "all" and 30.
    r.aggregated_global_row = ValueList{"all", 30, 11, 99};
    return r;
  }
};

// Uses the plain table field, with no row for the whole capture. The values 1 and 2.5 in one
// column show that each cell is formatted by its own type.
class SpotsLong : public ResultOperation {
  VX_OPERATION_CLASS(SpotsLong, "A long table.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "spots.long",
        ._display_name = "Long",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    r.agg_batch_table = TableRows{{"Name", "Value"}, {"a", 1}, {"b", 2.5}};
    return r;
  }
};

// Reports its failure through the returned record and does not throw. For the other captures it
// returns an empty record, so it adds no column and no table.
class StatsFragile : public ResultOperation {
  VX_OPERATION_CLASS(StatsFragile, "Fails on the third capture.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "stats.fragile",
        ._display_name = "Fragile",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& c, const ResultMap*, const ParamMap&) override {
    return is_third(c) ? ResultRecord::failure("too bright") : ResultRecord{};
  }
};

// Asks for cancellation after its capture's last cancellation test.
class StatsStop : public ResultOperation {
  VX_OPERATION_CLASS(StatsStop, "Cancels the run.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "stats.stop",
        ._display_name = "Stop",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    // The pointer is null unless a test has installed a token, so the operation does nothing while
    // it merely stands in the workflow.
    if (stop_token()) stop_token()->set();
    return {};
  }
};

// A capture "HDR_<name>.INF" of 6 x 8 PSD frames holding `value`; without
// frames when `value` is 0.
fs::path write_capture(const fs::path& dir, const std::string& name, const std::string& stamp,
                       int value) {
  // The header names the PSD measurement as done in either case. With `value` 0 no frame file is
  // written beside it, so the header is listed and opened but the capture fails to load. The
  // returned path is that of the header file.
  test::SyntheticCapture c;
  c.name = name;
  c.set("TimeStamp", stamp).size(6, 8).set("DkOjipMeasDone", "1");
  if (value) c.add_frames("PSD", {test::constant_frame(6, 8, value)});
  return c.write(dir);
}

// Runs the controller on real files in a temporary folder: two readable captures with an
// unreadable one between them, and a workflow of one mask step and six result operations. Tests
// that need another workflow change it through edit_workflow.
class ControllerBatchRun : public test::ControllerOpsTest {
 protected:
  void SetUp() override {
    ControllerOpsTest::SetUp();
    // The module and operation names joined by a dot are the keys used in the workflow below.
    // stats.stop is registered here but left out of the workflow; the cancellation test adds it.
    set_result_operation_modules_for_testing(std::vector<OperationModule>{
        result_operation_module<StatsMetrics>("stats", "metrics"),
        result_operation_module<StatsMore>("stats", "more"),
        result_operation_module<StatsNumbers>("stats", "numbers"),
        result_operation_module<SpotsTable>("spots", "table"),
        result_operation_module<SpotsLong>("spots", "long"),
        result_operation_module<StatsFragile>("stats", "fragile"),
        result_operation_module<StatsStop>("stats", "stop"),
    });
    // The stamps count days, with the time as a fraction: 45292.5 is noon on 2024-01-01, and
    // 45293.25 is a quarter into the next day, 06:00. The tests rely on the positions: files[1]
    // fails to load, and files[2] makes stats.fragile fail.
    files = {write_capture(dir / "in", "E1P1N1", "45292.5", 100),
             write_capture(dir / "in", "E1P1N2", "45292.5", 0),  // no frame file
             write_capture(dir / "in", "E1P1N3", "45293.25", 200)};
    controller.state.set_processing_mode(std::string("batch"));
    auto batch = std::make_shared<Workflow>(new_workflow("Batch"));
    batch->mask_operations = {mask_op("threshold_mask")};
    // stats.fragile has to stay last, because several tests remove it with pop_back to get a run
    // without failing operations.
    for (const char* key : {"stats.metrics", "stats.more", "stats.numbers", "spots.table",
                            "spots.long", "stats.fragile"}) {
      batch->result_operations.push_back(result_op(key));
    }
    wf = batch;
    controller.state.set_current_workflow(wf);
  }
  void TearDown() override {
    // The token is a local variable of the test body and no longer exists here, so the pointer
    // must not survive into the next test.
    stop_token() = nullptr;
    ControllerOpsTest::TearDown();
  }
  // The single folder the run made inside `out`.
  fs::path batch_folder() const {
    // Meant for tests that made exactly one batch in `out`; further runs in a test therefore go to
    // folders such as out2. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value, and the empty path avoids indexing an empty list.
    std::vector<fs::path> found = list_dir(out, "batch_results_*");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  // Must be declared before `out`, which is built from it; members are initialised in the order of
  // their declaration.
  TempDir dir;
  fs::path out = dir / "results";
  Paths files;
  Controller controller;
  std::shared_ptr<const Workflow> wf;
  // Edits the current workflow the way the interface does.
  template <class F>
  void edit_workflow(F&& edit) {
    // The pointer is fetched again after the edit so that `wf` names the workflow the state now
    // holds. `edit` is forwarded once and must not be used afterwards.
    controller._edit_workflow(std::forward<F>(edit));
    wf = controller.state.current_workflow();
  }
};

TEST_F(ControllerBatchRun, ThreeCapturesOneFailingGiveTablesSummaryAndState) {
  // A capture and a file chosen before the run. The run works through captures of its own, and the
  // end of the test checks that both are back in the state.
  const auto before = test::small_capture();
  controller.state.update([&](AppStateFields& f) {
    f.current_capture = before;
    f.current_file = dir / "chosen.INF";
  });
  std::vector<std::tuple<int64_t, int64_t, std::string>> progress;
  std::vector<std::string> overlay;
  LogCapture log;
  const Controller::BatchSummary summary = controller.run_batch_processing(
      files, out,
      [&](int64_t current, int64_t total, const std::string& name) {
        progress.emplace_back(current, total, name);
      },
      [&](const std::string& m) {
        overlay.push_back(m);
        // Asks for a mask step while a batch capture is being worked on, which would otherwise
        // leave that capture's mask in the cache. The check on the empty cache near the end
        // depends on this call.
        controller.get_mask_result(0);  // as a panel showing the chain would
      });

  const fs::path batch = batch_folder();
  EXPECT_TRUE(std::regex_match(path_text(batch.filename()), std::regex("batch_results_\\d{14}")));
  // Counting starts at 1 and includes the file that cannot be loaded, since progress is told at
  // the start of a file and not after its success.
  EXPECT_EQ(progress,
            (std::vector<std::tuple<int64_t, int64_t, std::string>>{
                {1, 3, "HDR_E1P1N1.INF"}, {2, 3, "HDR_E1P1N2.INF"}, {3, 3, "HDR_E1P1N3.INF"}}));
  EXPECT_FALSE(overlay.empty());
  EXPECT_TRUE(log.has("INFO", "Processing file 2/3: HDR_E1P1N2.INF"));

  // The run summary.
  EXPECT_EQ(summary.total_files, 3);
  // ASSERT and not EXPECT, because the lines below index into these lists.
  ASSERT_EQ(summary.successful_files.size(), 2u);
  ASSERT_EQ(summary.failed_files.size(), 1u);
  EXPECT_TRUE(summary.errors.empty());
  EXPECT_EQ(summary.batch_folder, path_text(batch));
  EXPECT_EQ(summary.workflow_title, "Batch");
  EXPECT_EQ(summary.successful_files[0].file, path_text(files[0]));
  EXPECT_EQ(summary.successful_files[0].operation_errors, 0);
  // A capture whose operation failed still counts as successful: its results folder is written,
  // and the failure is counted separately. So 3 files give 2 successful and 1 failed, plus 1
  // failed operation.
  EXPECT_EQ(summary.successful_files[1].operation_errors, 1);
  EXPECT_EQ(summary.failed_operations, 1);
  // The file is named, then why it could not be read.
  const std::string load_cause =
      "Missing DAT files for measurements: ['PSD']. Expected files like: ['PSD_E1P1N2*.DAT'] in "
      "directory: " +
      path_text(dir / "in");
  const std::string load_error =
      "Failed to load capture from: " + path_text(files[1]) + ": " + load_cause;
  EXPECT_EQ(summary.failed_files[0].file, path_text(files[1]));
  EXPECT_EQ(summary.failed_files[0].error, load_error);
  // The cause is kept by itself as well as inside the full error, which puts the path of the file
  // in front of it.
  EXPECT_EQ(summary.failed_files[0].load_cause, load_cause);
  EXPECT_TRUE(log.has("WARNING",
                      "Some operations failed for HDR_E1P1N3.INF: stats.fragile: too "
                      "bright"));

  // One results folder per analysed capture, inside the batch folder.
  std::vector<std::string> result_names;
  // The results folders are collected in the order of the input files, so index 0 belongs to
  // E1P1N1 and index 1 to E1P1N3. Their names begin with the time of the run and are reused in the
  // expected summary text.
  for (const auto& done : summary.successful_files) {
    const fs::path folder = done.output_folder;
    EXPECT_EQ(folder.parent_path(), batch);
    EXPECT_TRUE(fs::exists(folder / "workflow.yaml"));
    EXPECT_TRUE(fs::exists(folder / "result_summary.txt"));
    result_names.push_back(path_text(folder.filename()));
  }
  EXPECT_TRUE(std::regex_match(result_names[0], std::regex("\\d{8}_\\d{6}_E1P1N1")));
  EXPECT_TRUE(std::regex_match(result_names[1], std::regex("\\d{8}_\\d{6}_E1P1N3")));

  // The aggregated tables, byte for byte.
  const std::string n1 = "HDR_E1P1N1.INF\t20240101\t120000\t";
  // The first three cells of every row of this capture: file name, date and time. The stamp
  // 45293.25 written by SetUp becomes 20240102 and 060000.
  const std::string n3 = "HDR_E1P1N3.INF\t20240102\t060000\t";
  // Both operations share one row per capture. The histogram.bins value is missing from the
  // header, and the late column stands last, with "n.a." for the first capture and 7 for the
  // third.
  EXPECT_EQ(read_file(batch / "batch_aggregated_metrics.txt"),
            kBom +
                "Filename\tDate\tTime\tROI\tstats.metrics.mean\tstats.more.max\tstats.metrics."
                "extra\n" +
                n1 + "all\t100.0\t100\tn.a.\n" + n3 + "all\t200.0\t200\t7\n");
  EXPECT_EQ(read_file(batch / "batch_aggregated_agg_batch_numerical.txt"),
            kBom + "Filename\tDate\tTime\tROI\tpixels\tlabel\n" + n1 + "all\t48\tok\n" + n3 +
                "all\t48\tok\n");
  // The row for the whole capture comes first and is marked "ALL" in the ROI column, while the
  // data rows carry "all". The object 3 had no Area cell and gets "n.a.".
  const std::string spots =
      n1 + "ALL\tall\t30\n" + n1 + "all\t1\t10\n" + n1 + "all\t2\t20\n" + n1 + "all\t3\tn.a.\n";
  std::string spots3 = spots;
  // The operation gives the same rows for both captures, so the second block is made from the
  // first by exchanging name and time. Each loop ends because the replacement does not contain the
  // text it looks for. The 15 is eight digits, a tab and six digits.
  for (size_t at; (at = spots3.find("N1")) != std::string::npos;) spots3.replace(at, 2, "N3");
  for (size_t at; (at = spots3.find("20240101\t120000")) != std::string::npos;) {
    spots3.replace(at, 15, "20240102\t060000");
  }
  EXPECT_EQ(read_file(batch / "batch_aggregated_spots.table.txt"),
            kBom + "Filename\tDate\tTime\tROI\tObject\tArea\n" + spots + spots3);
  EXPECT_EQ(read_file(batch / "batch_aggregated_spots.long.txt"),
            kBom + "Filename\tDate\tTime\tROI\tName\tValue\n" + n1 + "all\ta\t1\n" + n1 +
                "all\tb\t2.5\n" + n3 + "all\ta\t1\n" + n3 + "all\tb\t2.5\n");
  // Metrics, numerical values and the two tables named after their operations. stats.fragile adds
  // none, and the file that failed to load leaves no trace here.
  EXPECT_EQ(list_dir(batch, "batch_aggregated_*").size(), 4u);

  // The batch summary, with the time of writing masked.
  std::string text = read_file(batch / "batch_summary.txt");
  // Only the time is replaced, so the line itself must still be present and consist of digits,
  // colons, spaces and dashes.
  text = std::regex_replace(text, std::regex("Generated: [0-9: -]+\n"), "Generated: T\n");
  EXPECT_EQ(text,
            "Verdexa Batch Processing Summary\n"
            "===================================\n"
            "Generated: T\n"
            "Workflow: Batch\n"
            "Total files: 3\n"
            "Successful: 2\n"
            "Failed: 1\n"
            "Batch folder: " +
                path_text(batch) +
                "\n"
                "Failed operations: 1\n"
                "\n"
                "Successful files:\n"
                "HDR_E1P1N1.INF -> " +
                result_names[0] + "\nHDR_E1P1N3.INF -> " + result_names[1] +
                "\n"
                "\n"
                "Failed files:\n"
                "HDR_E1P1N2.INF - " +
                load_error +
                "\n"
                "\n"
                "Failed operations:\n"
                "HDR_E1P1N3.INF - stats.fragile: too bright\n");

  // The state: the outcome, with the capture and file of before.
  const AppStateFields f = controller.state.snapshot();
  // Each kind of failure is counted in its own words and in the right number. A batch with at
  // least one success sets no error text, as the next check shows, even though its message speaks
  // of errors.
  EXPECT_EQ(f.status.message(),
            "Batch completed with errors: 2/3 successful, 1 file failed, 1 operation failed");
  EXPECT_FALSE(f.status.error());
  EXPECT_EQ(f.last_saved_results_folder, path_text(batch));
  EXPECT_EQ(f.current_capture, before);
  EXPECT_EQ(f.current_file, dir / "chosen.INF");
  // A step asked for during the run was of a batch capture: it is not kept.
  EXPECT_TRUE(controller.mask_result_cache().empty());
  EXPECT_EQ(f.current_workflow, wf);
  EXPECT_TRUE(log.has("INFO", "Successful: 2/3"));
  EXPECT_TRUE(log.has("INFO", "Failed: 1/3"));
}

TEST_F(ControllerBatchRun, AllGoodSaysCompletedAndNothingGoodSaysFailed) {
  // Relies on stats.fragile standing last in the list made by SetUp.
  edit_workflow([](Workflow& w) { w.result_operations.pop_back(); });  // no fragile operation
  controller.run_batch_processing({files[0]}, out);
  EXPECT_EQ(controller.state.message(), "Batch completed: 1/1 successful");
  EXPECT_FALSE(controller.state.error());
  EXPECT_FALSE(controller.state.current_capture());  // none before the run

  // One good and one unreadable file: the message changes to "with errors", but the error text
  // stays empty. Only the next run, in which nothing succeeds, sets it.
  controller.run_batch_processing({files[0], files[1]}, dir / "out1");
  EXPECT_EQ(controller.state.message(),
            "Batch completed with errors: 1/2 successful, 1 file failed");
  EXPECT_FALSE(controller.state.error());

  const Controller::BatchSummary none = controller.run_batch_processing({files[1]}, dir / "out2");
  EXPECT_EQ(none.failed_files.size(), 1u);
  EXPECT_EQ(controller.state.message(), "Batch failed: 1/1 files failed");
  EXPECT_EQ(controller.state.error(), "All batch processing files failed - check logs for details");
  EXPECT_EQ(controller.state.snapshot().phase, Phase::ERROR);
  const fs::path batch = list_dir(dir / "out2", "batch_results_*").at(0);
  // Tables are made from the rows of analysed captures, so without one no file is written, not
  // even a bare header. The batch summary is written all the same.
  EXPECT_TRUE(list_dir(batch, "batch_aggregated_*").empty());
  const std::string text = read_file(batch / "batch_summary.txt");
  // Three line ends in a row: one closes the folder line, one is the empty line after the head,
  // and one is the empty line before the section of failed files. The section of successful files
  // is left out completely.
  EXPECT_NE(text.find("Failed: 1\nBatch folder: " + path_text(batch) + "\n\n\nFailed files:\n"),
            std::string::npos)
      << text;
}

// A mask step that cannot read its channel gives the empty mask: the
// captures are analysed, and the step is counted apart from the result
// operations, which ran.
TEST_F(ControllerBatchRun, AMaskStepThatCannotMakeItsMaskIsCountedApartFromTheOperations) {
  edit_workflow([](Workflow& w) {
    // This replaces the list, so the failing step is the sole mask step and carries the number 1
    // in the messages below.
    w.mask_operations = {mask_op("unreadable_mask")};
    w.result_operations = {result_op("stats.metrics")};
  });
  LogCapture log;
  const Controller::BatchSummary summary =
      controller.run_batch_processing({files[0], files[2]}, out);
  ASSERT_EQ(summary.successful_files.size(), 2u);
  EXPECT_EQ(summary.failed_operations, 0);
  // One step on each of two captures gives 2, while both captures stay successful and no result
  // operation is counted as failed.
  EXPECT_EQ(summary.failed_mask_steps, 2);
  for (const Controller::BatchSuccessfulFile& done : summary.successful_files) {
    EXPECT_TRUE(done.failed_operations.empty());
    EXPECT_EQ(done.operation_errors, 0);
    ASSERT_EQ(done.failed_mask_steps.size(), 1u);
    EXPECT_EQ(done.failed_mask_steps[0].operation, "unreadable_mask (mask step 1)");
    EXPECT_EQ(done.failed_mask_steps[0].error, "Image 'Nothing' not found in measurement 'PSD'");
  }
  const AppStateFields f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(), "Batch completed with errors: 2/2 successful, 2 mask steps failed");
  EXPECT_FALSE(f.status.error());
  // The phase is ERROR although the error text is empty: failed steps are enough to turn the
  // badge, without raising an error for the window.
  EXPECT_EQ(f.phase, Phase::ERROR);
  EXPECT_TRUE(log.has("WARNING",
                      "Some mask steps failed for HDR_E1P1N1.INF: unreadable_mask (mask step 1): "
                      "Image 'Nothing' not found in measurement 'PSD'"));
  const std::string text = read_file(batch_folder() / "batch_summary.txt");
  EXPECT_NE(text.find("Batch folder: " + path_text(batch_folder()) + "\nFailed mask steps: 2\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nFailed mask steps:\nHDR_E1P1N1.INF - unreadable_mask (mask step 1): Image "
                      "'Nothing' not found in measurement 'PSD'\nHDR_E1P1N3.INF - "
                      "unreadable_mask (mask step 1): Image 'Nothing' not found in measurement "
                      "'PSD'\n"),
            std::string::npos)
      << text;
  // Neither the count in the head nor the section at the end appears when no result operation
  // failed.
  EXPECT_EQ(text.find("Failed operations"), std::string::npos) << text;

  // When the result operation fails too, no operation could run: the
  // failed mask step is named beside it.
  edit_workflow([](Workflow& w) { w.result_operations = {result_op("stats.fragile")}; });
  // Uses files[2] because stats.fragile fails on that capture alone; with files[0] the operation
  // would run and the message would be a different one.
  controller.run_batch_processing({files[2]}, dir / "out2");
  EXPECT_EQ(controller.state.message(),
            "Batch failed: no operation could run on 1/1 files, 1 mask step failed");
}

// A folder standing where a file goes makes that write fail (also for root).
TEST_F(ControllerBatchRun, FilesThatCouldNotBeWrittenAreCountedAndShown) {
  edit_workflow([](Workflow& w) { w.result_operations.pop_back(); });  // no fragile operation
  // Blocks each capture's workflow file and the last aggregated table.
  const auto block = [&](const std::string&) {
    // Runs from the status callback many times during a batch, so it has to cope with folders it
    // already made; create_directories accepts an existing folder. Before the batch folder exists
    // the list is empty and nothing happens.
    for (const fs::path& batch : list_dir(out, "batch_results_*")) {
      fs::create_directories(batch / "batch_aggregated_metrics.txt");
      fs::create_directories(batch / "batch_aggregated_spots.long.txt");
      for (const fs::directory_entry& e : fs::directory_iterator(batch)) {
        std::error_code ec;
        // A capture folder without its result summary is still being written, so its workflow file
        // can still be blocked. The error code keeps the call from throwing where workflow.yaml
        // already exists as a regular file.
        if (e.is_directory() && !fs::exists(e.path() / "result_summary.txt")) {
          fs::create_directories(e.path() / "workflow.yaml", ec);
        }
      }
    }
  };
  LogCapture log;
  controller.state.set_last_saved_results_folder(std::string("an earlier folder"));
  // The empty braces leave out the progress callback; the blocking is done from the status
  // callback alone.
  const Controller::BatchSummary summary =
      controller.run_batch_processing({files[0], files[2]}, out, {}, block);
  const fs::path batch = batch_folder();
  // A capture that lost a file is not successful.
  EXPECT_TRUE(summary.successful_files.empty());
  ASSERT_EQ(summary.incomplete_files.size(), 2u);
  for (const Controller::BatchSuccessfulFile& done : summary.incomplete_files) {
    ASSERT_EQ(done.write_failures.size(), 1u);
    EXPECT_EQ(done.write_failures[0].file,
              path_text(fs::path(done.output_folder) / "workflow.yaml"));
  }
  // Each table that cannot be written is counted; the others are written.
  ASSERT_EQ(summary.write_failures.size(), 2u);
  EXPECT_EQ(summary.write_failures[0].file, path_text(batch / "batch_aggregated_metrics.txt"));
  EXPECT_EQ(summary.write_failures[1].file, path_text(batch / "batch_aggregated_spots.long.txt"));
  // Two captures with one lost file each, plus two tables: 2 + 2 = 4.
  EXPECT_EQ(summary.failed_writes, 4);
  EXPECT_TRUE(log.has("WARNING", "Some files could not be written for HDR_E1P1N1.INF: 1"));
  // The metrics table fails first, so these files show that one failed write does not stop the
  // tables after it.
  for (const char* written :
       {"batch_aggregated_agg_batch_numerical.txt", "batch_aggregated_spots.table.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(batch / written)) << written;
  }

  const std::string text = read_file(batch / "batch_summary.txt");
  // Captures that lost files are neither successful nor failed: both of those counts are 0, and
  // the 2 incomplete ones have a line of their own.
  EXPECT_NE(text.find("Successful: 0\nFailed: 0\nBatch folder: " + path_text(batch) +
                      "\nIncomplete (files not written): 2\nFailed writes: 4\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nIncomplete files:\nHDR_E1P1N1.INF -> " +
                      path_text(fs::path(summary.incomplete_files[0].output_folder).filename()) +
                      " (1 file not written)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n" + path_text(batch / "batch_aggregated_metrics.txt") + ": "),
            std::string::npos)
      << text;
  // A file lost by a capture is listed after the name of that capture, whereas a lost table is
  // listed by its path alone.
  const std::string section = "\nFailed writes:\nHDR_E1P1N1.INF - " +
                              summary.incomplete_files[0].write_failures[0].file + ": ";
  EXPECT_NE(text.find(section), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + path_text(batch / "batch_aggregated_spots.long.txt") + ": "),
            std::string::npos)
      << text;
  AppStateFields f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(),
            "Batch failed: 0/2 successful, 2 captures lost files (HDR_E1P1N1.INF, "
            "HDR_E1P1N3.INF), 4 writes failed, 2 aggregated tables not written");
  // Both captures were analysed, but none has all its files, so the run is treated like one
  // without a success and sets an error text.
  EXPECT_EQ(f.status.error(), "No capture's results could all be written - check logs for details");
  EXPECT_EQ(f.phase, Phase::ERROR);
  // Its summary tells what is missing: the folder is the last save.
  EXPECT_EQ(f.last_saved_results_folder, path_text(batch));

  // The summary itself cannot be written: counted in the message.
  fs::path blocked_summary;
  // Works in another output folder and blocks just the summary, so the capture and its tables are
  // written normally. The path is kept in order to compare it with the one reported.
  const auto block_summary = [&](const std::string&) {
    for (const fs::path& b : list_dir(dir / "out2", "batch_results_*")) {
      blocked_summary = b / "batch_summary.txt";
      fs::create_directories(blocked_summary);
    }
  };
  const Controller::BatchSummary without =
      controller.run_batch_processing({files[0]}, dir / "out2", {}, block_summary);
  EXPECT_TRUE(fs::is_directory(blocked_summary));
  EXPECT_TRUE(log.contains("Failed to save batch summary: "));
  ASSERT_TRUE(without.summary_write_failure);
  EXPECT_EQ(without.summary_write_failure->file, path_text(blocked_summary));
  // The summary file counts as one failed write like any other, yet the capture stays successful
  // because its own folder is complete.
  EXPECT_EQ(without.failed_writes, 1);
  f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(),
            "Batch completed with errors: 1/1 successful, 1 write failed, batch_summary.txt not "
            "written");
  // A batch folder without its summary is not shown as the last save.
  EXPECT_FALSE(f.last_saved_results_folder);
}

// The disk fills during the second of three captures: the first is
// successful, the others and the batch's own files are told as lost.
TEST_F(ControllerBatchRun, ADiskThatFillsDuringTheBatchLeavesNoCaptureCalledSuccessful) {
  edit_workflow([](Workflow& w) { w.result_operations.pop_back(); });  // no fragile operation
  // The file that cannot be loaded is replaced by a fourth readable capture, so that every loss in
  // this run comes from writing and none from reading.
  const Paths three = {files[0], files[2], write_capture(dir / "in", "E1P1N4", "45293.5", 150)};
  struct rlimit full {};
  // Reading the present limits first keeps the hard limit as it is. Only the soft limit is
  // lowered, and a process may raise that again up to the hard one without special rights.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &full), 0);
  full.rlim_cur = 1;  // every write of more than a byte fails
  controller.state.set_last_saved_results_folder(std::string("an earlier folder"));
  Controller::BatchSummary summary;
  // The limit holds for the whole process, so the run that lowers it midway is wrapped in the
  // helper.
  test::with_file_size_limit(RLIM_INFINITY, [&] {
    summary = controller.run_batch_processing(three, out,
                                              [&](int64_t current, int64_t, const std::string&) {
                                                // Progress for file 2 is told after the first
                                                // capture has been written and before the second is
                                                // begun, so the limit divides the batch exactly
                                                // there.
                                                if (current == 2) {
                                                  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
                                                }
                                              });
  });
  ASSERT_EQ(summary.successful_files.size(), 1u);
  EXPECT_EQ(summary.successful_files[0].file, path_text(files[0]));
  ASSERT_EQ(summary.incomplete_files.size(), 2u);
  // Added up from the captures rather than fixed, because the test does not depend on how many
  // files a capture tries to write, only on each having lost at least one.
  int64_t lost = 0;
  for (const Controller::BatchSuccessfulFile& done : summary.incomplete_files) {
    EXPECT_FALSE(done.write_failures.empty()) << done.file;
    lost += static_cast<int64_t>(done.write_failures.size());
  }
  EXPECT_EQ(summary.write_failures.size(), 4u);  // every aggregated table
  ASSERT_TRUE(summary.summary_write_failure);
  // The 5 are the four aggregated tables and the batch summary; everything else belongs to the
  // captures.
  EXPECT_EQ(summary.failed_writes, lost + 5);
  const fs::path batch = batch_folder();
  EXPECT_FALSE(fs::exists(batch / "batch_summary.txt"));
  const AppStateFields f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(),
            "Batch completed with errors: 1/3 successful, 2 captures lost files "
            "(HDR_E1P1N3.INF, HDR_E1P1N4.INF), " +
                std::to_string(summary.failed_writes) +
                " writes failed, batch_summary.txt and 4 aggregated tables not "
                "written");
  EXPECT_EQ(f.phase, Phase::ERROR);
  // The earlier folder set before the run is cleared, not kept: without its summary this batch is
  // not offered as the last save, and the older one is no longer the last.
  EXPECT_FALSE(f.last_saved_results_folder);
}

TEST_F(ControllerBatchRun, CancellationBetweenFilesAndBeforeTheFirst) {
  // Set after the first capture's last cancellation test: it finishes, the
  // run stops before the second.
  edit_workflow([](Workflow& w) { w.result_operations.push_back(result_op("stats.stop")); });
  CancelToken cancel;
  // Must be the same token that is passed to the run below, since the operation sets it and the
  // controller tests it.
  stop_token() = &cancel;
  int calls = 0;
  LogCapture log;
  Controller::BatchSummary summary = controller.run_batch_processing(
      files, out, [&](int64_t, int64_t, const std::string&) { ++calls; }, {}, &cancel);
  // The run tests the token before it tells the progress of a file, so the second file is not
  // announced.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(summary.total_files, 3);
  EXPECT_EQ(summary.successful_files.size(), 1u);
  EXPECT_TRUE(summary.failed_files.empty());
  EXPECT_EQ(summary.errors, std::vector<std::string>{"Batch processing cancelled by user"});
  EXPECT_TRUE(log.has("INFO", "Batch processing cancelled by user at file 2/3"));
  // Three files less the one that finished. Files not reached are counted here and not among the
  // failed ones.
  EXPECT_EQ(summary.not_processed, 2);
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(controller.state.message(),
            "Batch cancelled: 1/3 successful, 0 files failed, 2 files not processed");
  EXPECT_FALSE(controller.state.error());
  EXPECT_NE(read_file(batch_folder() / "batch_summary.txt")
                .find("Failed: 0\nBatch folder: " + path_text(batch_folder()) +
                      "\nNot processed (cancelled): 2\n\nSuccessful files:\n"),
            std::string::npos);
  // Cancelling does not discard what was done: the tables are still written with the rows of the
  // finished capture.
  EXPECT_EQ(read_file(batch_folder() / "batch_aggregated_spots.long.txt"),
            kBom + "Filename\tDate\tTime\tROI\tName\tValue\n" +
                "HDR_E1P1N1.INF\t20240101\t120000\tall\ta\t1\n" +
                "HDR_E1P1N1.INF\t20240101\t120000\tall\tb\t2.5\n");

  // Set while the executor runs the first file: that file is not processed,
  // not failed, nor are the others, and the run says it was cancelled.
  stop_token() = nullptr;
  CancelToken during;
  // Sets the token from the progress call of the first file, after the test at the start of that
  // file. stats.stop is still in the workflow, but its pointer is null by now.
  summary = controller.run_batch_processing(
      files, dir / "out2", [&](int64_t, int64_t, const std::string&) { during.set(); }, {},
      &during);
  EXPECT_TRUE(summary.failed_files.empty());
  EXPECT_EQ(summary.not_processed, 3);
  EXPECT_EQ(
      summary.not_processed_files,
      (std::vector<std::string>{path_text(files[0]), path_text(files[1]), path_text(files[2])}));
  EXPECT_EQ(summary.errors.size(), 1u);
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(controller.state.message(),
            "Batch cancelled: 0/3 successful, 0 files failed, 3 files not processed");
  EXPECT_FALSE(controller.state.error());
  // The executor stopped before it wrote anything: no empty results folder.
  const fs::path batch2 = list_dir(dir / "out2", "batch_results_*").at(0);
  // The complete content of the batch folder is the summary: no results folder for the interrupted
  // capture and no tables.
  EXPECT_EQ(list_dir(batch2), Paths{batch2 / "batch_summary.txt"});
  const std::string text2 = read_file(batch2 / "batch_summary.txt");
  EXPECT_NE(text2.find("\nFailed: 0\n"), std::string::npos) << text2;
  EXPECT_NE(text2.find("\nNot processed (cancelled): 3\n"), std::string::npos) << text2;
  EXPECT_EQ(text2.find("Failed files:"), std::string::npos) << text2;
  EXPECT_EQ(text2.find("Operation cancelled by user"), std::string::npos) << text2;
  // Comparing everything from this heading to the end also proves that the section is the last
  // one. If the heading were missing, substr would throw and the test would fail.
  EXPECT_EQ(text2.substr(text2.find("\n\nNot processed files (cancelled):\n")),
            "\n\nNot processed files (cancelled):\nHDR_E1P1N1.INF\nHDR_E1P1N2.INF\n"
            "HDR_E1P1N3.INF\n");

  // Set while the executor runs the last file: no file start sees it, the
  // run is cancelled all the same.
  CancelToken last;
  summary = controller.run_batch_processing(
      {files[0], files[2]}, dir / "out4",
      [&](int64_t current, int64_t, const std::string&) {
        // With two files there is no third start at which the loop could notice the token, so the
        // interrupted file itself has to mark the run as cancelled.
        if (current == 2) last.set();
      },
      {}, &last);
  EXPECT_EQ(summary.successful_files.size(), 1u);
  EXPECT_TRUE(summary.failed_files.empty());
  // The note about cancellation comes from the test at the start of a file, which does not happen
  // again here. Callers must therefore look at `cancelled` and not at the errors.
  EXPECT_TRUE(summary.errors.empty());
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(summary.not_processed, 1);
  EXPECT_EQ(controller.state.message(),
            "Batch cancelled: 1/2 successful, 0 files failed, 1 file not processed");
  const fs::path batch4 = list_dir(dir / "out4", "batch_results_*").at(0);
  const std::string text4 = read_file(batch4 / "batch_summary.txt");
  EXPECT_NE(text4.find("\nNot processed (cancelled): 1\n"), std::string::npos) << text4;
  EXPECT_NE(text4.find("\n\nNot processed files (cancelled):\nHDR_E1P1N3.INF\n"), std::string::npos)
      << text4;
  EXPECT_EQ(text4.find("Failed files:"), std::string::npos) << text4;

  // Set before the run: nothing is processed.
  calls = 0;
  // `during` is still set from the second run and serves here as a token cancelled before the
  // start, so no file is announced at all.
  summary = controller.run_batch_processing(
      files, dir / "out3", [&](int64_t, int64_t, const std::string&) { ++calls; }, {}, &during);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(summary.successful_files.empty());
  EXPECT_TRUE(summary.failed_files.empty());
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(controller.state.message(),
            "Batch cancelled: 0/3 successful, 0 files failed, 3 files not processed");
  EXPECT_FALSE(controller.state.error());
}

TEST_F(ControllerBatchRun, NoWorkflowAndNoFiles) {
  controller.state.set_current_workflow(nullptr);
  LogCapture log;
  const Controller::BatchSummary none = controller.run_batch_processing(files, out);
  // The files handed in are counted even though none of them is looked at.
  EXPECT_EQ(none.total_files, 3);
  EXPECT_EQ(none.errors,
            std::vector<std::string>{"No workflow loaded - please load a workflow first"});
  EXPECT_FALSE(none.batch_folder);
  EXPECT_FALSE(none.workflow_title);
  EXPECT_EQ(controller.state.error(), "No workflow loaded - please load a workflow first");
  // A batch folder is present on disk but holds nothing, not even a summary, and the returned
  // summary does not name it.
  EXPECT_TRUE(fs::is_empty(batch_folder()));

  controller.state.set_current_workflow(wf);
  const Controller::BatchSummary empty = controller.run_batch_processing({}, dir / "out2");
  EXPECT_TRUE(empty.batch_folder);
  // An empty list counts as a failed batch, since nothing succeeded. Unlike the run without a
  // workflow, this one names its folder and writes a summary there.
  EXPECT_EQ(controller.state.message(), "Batch failed: 0/0 files failed");
  const fs::path batch = list_dir(dir / "out2", "batch_results_*").at(0);
  const std::string text = read_file(batch / "batch_summary.txt");
  EXPECT_NE(text.find("Total files: 0\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");  // ends with the empty line
  EXPECT_EQ(list_dir(batch, "*").size(), 1u);
}

// "batch_results_<%Y%m%d%H%M%S>" of `seconds` from now.
std::string batch_folder_name(int seconds) {
  // Works in local time, as the folder names it must match do. The seconds are added before the
  // conversion, so a change of minute, hour or day comes out right.
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &at);
#else
  localtime_r(&at, &tm);
#endif
  char buf[32];
  // strftime returns the number of characters written without the final zero, 14 for this format,
  // and that is the length the string is built with.
  return "batch_results_" + std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm));
}

// A batch started in the second of an earlier one gets a folder of its own,
// as the results folders of its captures do; the earlier batch keeps its
// summary and tables.
TEST_F(ControllerBatchRun, ABatchInTheSecondOfAnotherGetsAFolderOfItsOwn) {
  std::vector<fs::path> earlier;
  // Takes the names of the present second and the next five, because the run may begin a little
  // later than this loop. Whichever of these seconds it starts in, the plain name is already
  // taken.
  for (int s = 0; s <= 5; ++s) {
    earlier.push_back(out / batch_folder_name(s));
    write_file(earlier.back() / "batch_summary.txt", "the earlier batch\n");
    write_file(earlier.back() / "batch_aggregated_metrics.txt", "its table\n");
  }
  const Controller::BatchSummary summary = controller.run_batch_processing({files[0]}, out);
  ASSERT_TRUE(summary.batch_folder);
  const fs::path batch = *summary.batch_folder;
  EXPECT_EQ(batch.parent_path(), out);
  // The first free name after the plain one carries the suffix _2, as no folder with a suffix
  // exists yet.
  EXPECT_TRUE(std::regex_match(path_text(batch.filename()), std::regex("batch_results_\\d{14}_2")));
  // The first 28 characters are "batch_results_" with 14 and the time with another 14. They must
  // name one of the prepared folders, which shows that the suffix came from a real clash.
  EXPECT_NE(
      std::find(earlier.begin(), earlier.end(), out / path_text(batch.filename()).substr(0, 28)),
      earlier.end());
  EXPECT_EQ(fs::path(summary.successful_files.at(0).output_folder).parent_path(), batch);
  EXPECT_NE(read_file(batch / "batch_summary.txt").find("Batch folder: " + path_text(batch)),
            std::string::npos);
  for (const fs::path& e : earlier) {
    EXPECT_EQ(read_file(e / "batch_summary.txt"), "the earlier batch\n") << e;
    EXPECT_EQ(read_file(e / "batch_aggregated_metrics.txt"), "its table\n") << e;
  }
}

// What a killed batch left in the output folder goes with the next batch,
// as a killed run's goes with the next run: in its folder and in those of
// its runs. A batch that wrote its summary, and a run that wrote its own,
// are not walked again.
TEST_F(ControllerBatchRun, LeftoversOfKilledBatchesAndRunsAreSwept) {
  const std::string part = ".F0.tiff.part4000000_3";  // older than a day below
  // This folder gets no batch_summary.txt, which marks its batch as broken off. The next one gets
  // the file and so counts as ended.
  const fs::path killed = out / "batch_results_20240501101500";
  const fs::path ended = out / "batch_results_20240501101501";
  // Three places to be searched: the broken batch folder itself, a subfolder of a run inside it
  // that has no result summary, and such a run lying directly in the output folder.
  const Paths swept = {killed / ".batch_aggregated_metrics.txt.part4000000_1",
                       killed / "20240501_101500_E1P1N1" / "raw_images" / part,
                       out / "20240501_101502_E1P1N1" / part};
  // Each of these is as old as the swept ones but protected by a summary: the first by that of its
  // own run, the other two by that of their batch, although the run in the last one has none
  // itself.
  const Paths kept = {killed / "20240501_101501_E1P1N1" / part, ended / part,
                      ended / "20240501_101503_E1P1N1" / part};
  // An empty file is enough, since its presence is what counts.
  write_file(killed / "20240501_101501_E1P1N1" / "result_summary.txt", "");
  write_file(ended / "batch_summary.txt", "the earlier batch\n");
  const auto older_than_a_day = fs::file_time_type::clock::now() - std::chrono::hours(49);
  for (const Paths& paths : {swept, kept}) {
    for (const fs::path& p : paths) {
      write_file(p, "part");
      // The time has to be set after the file is written, because writing makes it new again.
      fs::last_write_time(p, older_than_a_day);
    }
  }
  const Controller::BatchSummary summary = controller.run_batch_processing({files[0]}, out);
  EXPECT_EQ(summary.successful_files.size(), 1u);
  for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// While the files run the phase is RUNNING, also after a file fails to
// load; afterwards it is the outcome's.
TEST_F(ControllerBatchRun, ThePhaseShowsTheRunningBatchAndThenItsOutcome) {
  // One run: the files, whether a file was chosen before, whether the token is set beforehand, and
  // the phase expected at the end.
  struct Case {
    const char* what;
    Paths files;
    bool file_chosen_before;
    bool cancelled_before;
    Phase after;
  };
  // Without failures the phase returns to what the selection gives: IDLE with no file chosen and
  // READY with one. In the third case the unreadable file comes first, so the phase is still
  // observed while the second one runs.
  const std::vector<Case> cases = {
      {"all good", {files[0]}, false, false, Phase::IDLE},
      {"all good, a file chosen before", {files[0]}, true, false, Phase::READY},
      {"a file failed to load", {files[1], files[0]}, true, false, Phase::ERROR},
      {"an operation failed", {files[2]}, true, false, Phase::ERROR},
      {"every file failed", {files[1]}, false, false, Phase::ERROR},
      {"cancelled", {files[0]}, true, true, Phase::READY},
  };
  for (const Case& c : cases) {
    // Clears what the case before left in the status and derives the phase, so that an earlier
    // ERROR cannot pass for the outcome of this run.
    controller.state.update([&](AppStateFields& f) {
      f.current_file =
          c.file_chosen_before ? std::optional<fs::path>(dir / "chosen.INF") : std::nullopt;
      f.status = StatusNote{};
      f.derive_phase();
    });
    std::vector<Phase> during;
    // Called from both callbacks, so the phase is sampled at the start of each file and at each
    // status text in between.
    const auto phase = [&] { during.push_back(controller.state.snapshot().phase); };
    CancelToken cancel;
    if (c.cancelled_before) cancel.set();
    controller.run_batch_processing(
        c.files, out, [&](int64_t, int64_t, const std::string&) { phase(); },
        [&](const std::string&) { phase(); }, &cancel);
    for (const Phase p : during) EXPECT_EQ(p, Phase::RUNNING) << c.what;
    // A run cancelled beforehand makes no callback. For all other cases this check ensures that
    // the loop above had something to look at.
    EXPECT_EQ(during.empty(), c.cancelled_before) << c.what;
    const AppStateFields f = controller.state.snapshot();
    EXPECT_FALSE(f.batch_running) << c.what;
    EXPECT_EQ(f.phase, c.after) << c.what << ": " << f.status.message().value_or("");
  }
}

// A file that cannot be read is part of the batch's progress, not the
// window's error; a run that fails before its first file ends the status
// with that failure.
TEST_F(ControllerBatchRun, TheStatusTellsAFileThatFailsToLoadAndARunThatCannotStart) {
  controller.state.show(StatusNote::failure(std::string("an earlier failure")));
  std::vector<AppStateFields> at_start;
  // The unreadable file comes first so that the snapshot at the start of the second file shows the
  // state right after the failure.
  controller.run_batch_processing({files[1], files[0]}, out,
                                  [&](int64_t, int64_t, const std::string&) {
                                    at_start.push_back(controller.state.snapshot());
                                  });
  ASSERT_EQ(at_start.size(), 2u);
  EXPECT_FALSE(at_start[0].status.error());  // the earlier failure is not this run's
  EXPECT_EQ(at_start[1].status.message(), "Batch: 1/2 - HDR_E1P1N2.INF failed to load");
  EXPECT_FALSE(at_start[1].status.error());
  EXPECT_EQ(at_start[1].phase, Phase::RUNNING);

  // The output folder is a regular file: no batch folder can be made.
  const fs::path not_a_folder = dir / "taken";
  write_file(not_a_folder, "a file\n");
  // The exception reaches the caller, and the state must still be brought to an end first: the
  // checks below find message, error and phase in place.
  EXPECT_THROW(controller.run_batch_processing({files[0], files[2]}, not_a_folder), std::exception);
  const AppStateFields f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(), "Batch failed: 0/2 files processed");
  ASSERT_TRUE(f.status.error());
  // Only the beginning is compared, as the rest is the text of the exception.
  EXPECT_TRUE(f.status.error()->starts_with("Batch processing failed: ")) << *f.status.error();
  EXPECT_EQ(f.phase, Phase::ERROR);
  // Has to be cleared on the throwing path too, not just at the normal end of a run.
  EXPECT_FALSE(f.batch_running);
}

// Every operation of the workflow failed on every file read (photographs
// through induction operations, say): the run says so.
TEST_F(ControllerBatchRun, ARunInWhichNoOperationCouldRunSaysSo) {
  edit_workflow([](Workflow& w) { w.result_operations = {result_op("stats.fragile")}; });
  // The first file is read but its sole operation fails, and the second cannot be read. The
  // message keeps the two apart: 1 of 2 files without a working operation, and 1 failed file.
  const Controller::BatchSummary summary =
      controller.run_batch_processing({files[2], files[1]}, out);
  // By the count the file is still successful, so the message cannot rest on this number alone; it
  // also has to know whether any operation ran.
  EXPECT_EQ(summary.successful_files.size(), 1u);
  EXPECT_EQ(summary.failed_operations, 1);
  const AppStateFields f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(), "Batch failed: no operation could run on 1/2 files, 1 file failed");
  EXPECT_EQ(f.phase, Phase::ERROR);

  // One operation that ran is enough for the usual words.
  edit_workflow([](Workflow& w) { w.result_operations.push_back(result_op("stats.more")); });
  controller.run_batch_processing({files[2]}, dir / "out2");
  EXPECT_EQ(controller.state.message(),
            "Batch completed with errors: 1/1 successful, 1 operation failed");
}

TEST(ControllerBatchNames, TheFirstNamesAndHowManyMore) {
  // Five names with 3 shown leave "2 more". Exactly as many names as are shown get no ending, and
  // an empty list gives an empty text.
  const struct {
    std::vector<std::string> names;
    size_t shown;
    std::string text;
  } cases[] = {
      {{}, 3, ""},
      {{"HDR_a.INF"}, 3, "HDR_a.INF"},
      {{"a", "b", "c"}, 3, "a, b, c"},
      {{"a", "b", "c", "d", "e"}, 3, "a, b, c and 2 more"},
      {{"a", "b"}, 1, "a and 1 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(Controller::first_names(c.names, c.shown), c.text);
}

// ------------------------------------------------- Rows of the tables

BatchTable wide(const std::string& source, ValueMap values) {
  // Turns a mapping into a table of two rows, the keys as header and the values below, with no row
  // for the whole capture. An empty mapping gives two empty rows, which is still a data row.
  ValueList names;
  ValueList row;
  for (const auto& [k, v] : values) {
    names.push_back(k);
    row.push_back(v);
  }
  return BatchTable{source, TableRows{names, row}, std::nullopt};
}

TEST(ControllerBatchRows, RegionsSourcesGlobalRowsAndExcludedColumns) {
  // The reader throws when called, so collecting and writing rows must work from what is passed in
  // and from the capture held by the state.
  Controller controller(no_reader);
  TempDir dir;
  // A photograph: no header, so empty date and time.
  controller.state.set_current_capture(test::small_capture({"CLR"}, "leaf"));
  // The keys are operations, and the source decides the file: metrics of all operations share one
  // table, numerical values another, while the two table sources get a file for each operation.
  BatchTables region1;
  region1["a.one"] = wide("metrics", {{"a.one.mean", 1.5}, {"a.one.histogram.bins", 9}});
  // The column is named like one of the tags. In region 1 its value "own" takes the place of the
  // region's name.
  region1["b.two"] = wide("metrics", {{"b.two.max", 3}, {"ROI", "own"}});
  region1["c.num"] = wide("agg_batch_numerical", {});
  region1["d.obj"] =
      BatchTable{"agg_roi_batch", TableRows{{"Object", 5, "x.histogram.bins"}, {1, 2, 3}},
                 ValueList{"all", 7}};
  region1["e.head"] = BatchTable{"agg_batch_table", TableRows{{"Only", "Header"}}, std::nullopt};
  // Copied once region 1 is complete. Without b.two, region 2 lacks both its maximum, giving
  // "n.a.", and the replacement tag, so its ROI cell falls back to "2".
  BatchTables region2 = region1;
  region2.erase("b.two");
  // Differs from the row of region 1, so the written table shows which was taken: 7 appears and 8
  // does not.
  region2["d.obj"].global_row = ValueList{"all", 8, 0, 1};
  OrderedMap<std::string, BatchTables> regions;
  regions["1"] = region1;
  regions["2"] = region2;

  Controller::BatchAggregation agg;
  // The path need not exist: its last part is what appears in the rows.
  controller._collect_batch_rows(agg, "/in/leaf.png", regions);
  controller._write_batch_aggregations(agg, dir.path());
  const std::string tags = "leaf.png\t\t\t";
  // Two operations' metrics side by side; a tag-named column replaces the tag.
  EXPECT_EQ(read_file(dir / "batch_aggregated_metrics.txt"),
            kBom + "Filename\tDate\tTime\tROI\ta.one.mean\tb.two.max\n" + tags + "own\t1.5\t3\n" +
                tags + "2\t1.5\tn.a.\n");
  // An empty mapping still gives a row of tags.
  EXPECT_EQ(read_file(dir / "batch_aggregated_agg_batch_numerical.txt"),
            kBom + "Filename\tDate\tTime\tROI\n" + tags + "1\n" + tags + "2\n");
  // One global row per capture, before its first data row; a header cell
  // that is not text is named by its text form.
  EXPECT_EQ(read_file(dir / "batch_aggregated_d.obj.txt"),
            kBom + "Filename\tDate\tTime\tROI\tObject\t5\n" + tags + "ALL\tall\t7\n" + tags +
                "1\t1\t2\n" + tags + "2\t1\t2\n");
  // A table with only its header row gives nothing.
  EXPECT_FALSE(fs::exists(dir / "batch_aggregated_e.head.txt"));

  // No rows: no file.
  Controller::BatchAggregation none;
  controller._write_batch_aggregations(none, dir / "empty");
  // Even the folder is not created when there is nothing to write.
  EXPECT_FALSE(fs::exists(dir / "empty"));
}

}  // namespace
}  // namespace vx
