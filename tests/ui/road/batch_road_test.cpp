// One batch run from the window, as a user makes it: the real main window
// with its batch page, the controller and the executor. A folder of three
// small dark-adapted captures (the third without its frame file) is chosen
// on the "Batch Mode" page, every capture ticked, an output folder chosen,
// a workflow file loaded, and the batch run into a temporary folder.
// Dialogs are answered by the fake prompter; background runs are made
// synchronous.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "support/induction_builders.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "ui/panels/batch/batch_panel.h"
#include "ui/road/road_window.h"
#include "ui/shell/app_window.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/shell_fakes.h"
#include "ui/shell/status_line.h"
#include "workflow/workflow.h"

VX_TEST_SETUP_HOOK(install_batch_road_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::road::dark_capture;

Strings lines_of(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Strings cells_of(const std::string& line) {
  Strings out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t')) out.push_back(cell);
  return out;
}

// The message boxes shown, without the dialogs run by exec (the welcome
// message may come up meanwhile).
std::vector<test::FakePrompter::Call> message_boxes(const test::FakePrompter& prompter) {
  std::vector<test::FakePrompter::Call> boxes;
  for (const auto& call : prompter.calls) {
    if (call.kind != "exec") boxes.push_back(call);
  }
  return boxes;
}

class BatchRoad : public test::road::RoadWindowTest {
 protected:
  BatchRoad() {
    fs::create_directories(capture_folder);
    fs::create_directories(output_folder);
    dark_capture("E1P1N1", 1.0).write(capture_folder);
    dark_capture("E1P2N1", 1.5).write(capture_folder);
    const test::InductionCapture broken = dark_capture("E1P3N1", 1.0);
    broken.write(capture_folder);
    fs::remove(broken.frame_path(capture_folder));

    Workflow wf = new_workflow("Batch induction");
    wf.mask_operations.push_back(
        mask_op("auto_mask", {{"input_channel", Value("PSD/Fm")}, {"threshold_bias", Value(10)}}));
    wf.result_operations.push_back(result_op("photosynthesis.vj"));
    wf.result_operations.push_back(
        result_op("photosynthesis.ojip_dark_measurements_numerical_results"));
    save_yaml(workflow_file, wf.to_dict());
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_window());
    page = qobject_cast<BatchModeWidget*>(window->batch_mode_widget);
    ASSERT_TRUE(page);
  }

  void open_the_batch_page() {
    QTabBar* bar = window->main_tab_widget->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    ASSERT_EQ(window->main_tab_widget->currentWidget(), page);
    ASSERT_EQ(controller.state.processing_mode(), std::optional<std::string>("batch"));
  }
  void set_up_the_run() {
    prompter.folders.push_back(QString::fromStdString(capture_folder.string()));
    QTest::mouseClick(page->batch_browse_button, Qt::LeftButton);
    QTest::mouseClick(page->batch_select_all_checkbox, Qt::LeftButton);
    prompter.folders.push_back(QString::fromStdString(output_folder.string()));
    QTest::mouseClick(page->batch_browse_results_btn, Qt::LeftButton);
    prompter.files.push_back(QString::fromStdString(workflow_file.string()));
    QTest::mouseClick(page->batch_load_workflow_btn, Qt::LeftButton);
  }
  // Starts the batch set up; the message boxes it brought.
  std::vector<test::FakePrompter::Call> run_the_batch() {
    prompter.calls.clear();
    QTest::mouseClick(page->batch_generate_btn, Qt::LeftButton);
    return message_boxes(prompter);
  }
  Strings rows() const {
    Strings out;
    for (int i = 0; i < page->batch_file_list->count(); ++i) {
      out.push_back(page->batch_file_list->item(i)->text().toStdString());
    }
    return out;
  }
  fs::path batch_folder() const {
    std::vector<fs::path> found = list_dir(output_folder, "batch_results_*");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  const fs::path capture_folder = dir.path() / "plants";
  const fs::path output_folder = dir.path() / "batches";
  const fs::path workflow_file = dir.path() / "induction.yaml";
  BatchModeWidget* page = nullptr;
};

TEST_F(BatchRoad, ThreeCapturesOneBrokenGiveTablesSummaryAndTheBox) {
  ASSERT_NO_FATAL_FAILURE(open_the_batch_page());
  set_up_the_run();
  EXPECT_EQ(rows(), (Strings{"HDR_E1P1N1.INF   (PSD)", "HDR_E1P2N1.INF   (PSD)",
                             "HDR_E1P3N1.INF   (no frame files)"}));
  EXPECT_EQ(page->batch_selection_count_label->text().toStdString(), "3/3 files selected");
  EXPECT_EQ(page->batch_results_folder_label->text().toStdString(), output_folder.string());
  Strings steps;
  for (int i = 0; i < page->batch_workflow_list->count(); ++i) {
    steps.push_back(page->batch_workflow_list->item(i)->text().toStdString());
  }
  EXPECT_EQ(steps, (Strings{"Workflow: Batch induction", "Mask Operations:", "  1. auto_mask",
                            "Result Operations:", "  1. photosynthesis.vj",
                            "  2. photosynthesis.ojip_dark_measurements_numerical_results"}));
  ASSERT_TRUE(page->batch_generate_btn->isEnabled());
  // The box: two files of three, two operations each. (The welcome message
  // may come up meanwhile.)
  const std::vector<test::FakePrompter::Call> boxes = run_the_batch();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, "warning");
  EXPECT_EQ(boxes[0].title, "Batch Completed with Errors");
  // The capture that could not be read is named with the cause.
  const std::string cause =
      "Missing DAT files for measurements: ['PSD']. Expected files like: "
      "['PSD_E1P3N1*.DAT'] in directory: " +
      path_text(capture_folder);
  EXPECT_EQ(boxes[0].text,
            "Batch processing completed with errors\n\nStatistics:\n  Files: 2/3 successful\n  "
            "Failed to load: 1\n    HDR_E1P3N1.INF: " +
                cause +
                "\n  Operations: 4/6 successful\n\nCheck batch results folder and logs for error "
                "details");
  EXPECT_TRUE(window->status_panel->status_label->text().startsWith(
      "Batch completed with errors: 2/3 successful, 1 file failed"))
      << window->status_panel->status_label->text().toStdString();

  // The batch folder: a results folder per good capture, the tables and
  // the summary.
  const fs::path batch = batch_folder();
  Strings entries;
  for (const fs::path& e : list_dir(batch)) entries.push_back(path_text(e.filename()));
  ASSERT_EQ(entries.size(), 5u) << ::testing::PrintToString(entries);
  EXPECT_TRUE(entries[0].ends_with("_E1P1N1")) << entries[0];
  EXPECT_TRUE(entries[1].ends_with("_E1P2N1")) << entries[1];
  EXPECT_EQ(entries[2], "batch_aggregated_agg_batch_numerical.txt");
  EXPECT_EQ(entries[3], "batch_aggregated_metrics.txt");
  EXPECT_EQ(entries[4], "batch_summary.txt");

  // One row per good capture, the capture's date and time from its header.
  for (const char* table :
       {"batch_aggregated_metrics.txt", "batch_aggregated_agg_batch_numerical.txt"}) {
    const std::string text = test::read_file(batch / table);
    ASSERT_TRUE(
        text.starts_with("\xEF\xBB\xBF"
                         "Filename\tDate\tTime\tROI\t"))
        << table;
    const Strings lines = lines_of(text.substr(3));
    ASSERT_EQ(lines.size(), 3u) << table << "\n" << text;
    const Strings header = cells_of(lines[0]);
    for (size_t row = 1; row <= 2; ++row) {
      const Strings cells = cells_of(lines[row]);
      EXPECT_EQ(cells.size(), header.size()) << table << " row " << row;
      EXPECT_EQ(Strings(cells.begin(), cells.begin() + 4),
                (Strings{"HDR_E1P" + std::to_string(row) + "N1.INF", "20230315", "120000", "all"}))
          << table;
    }
  }
  const Strings metrics =
      lines_of(test::read_file(batch / "batch_aggregated_metrics.txt").substr(3));
  EXPECT_EQ(metrics[0],
            "Filename\tDate\tTime\tROI\tphotosynthesis.vj.average\tphotosynthesis.vj.std");
  // The second plant is half as bright again: its F0 too.
  const Strings numbers =
      lines_of(test::read_file(batch / "batch_aggregated_agg_batch_numerical.txt").substr(3));
  const Strings numbers_header = cells_of(numbers[0]);
  ASSERT_GT(numbers_header.size(), 4u);
  EXPECT_EQ(numbers_header[4], "Average F0");
  EXPECT_DOUBLE_EQ(std::stod(cells_of(numbers[2])[4]), 1.5 * std::stod(cells_of(numbers[1])[4]));

  const std::string summary = test::read_file(batch / "batch_summary.txt");
  EXPECT_TRUE(summary.starts_with("Verdexa Batch Processing Summary\n")) << summary;
  EXPECT_NE(summary.find("Workflow: Batch induction\nTotal files: 3\nSuccessful: 2\nFailed: 1\n"
                         "Batch folder: " +
                         path_text(batch) + "\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\nFailed files:\nHDR_E1P3N1.INF - Failed to load capture from: " +
                         path_text(capture_folder / "HDR_E1P3N1.INF") + ": " + cause + "\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("Successful files:\nHDR_E1P1N1.INF -> " + entries[0] +
                         "\nHDR_E1P2N1.INF -> " + entries[1] + "\n"),
            std::string::npos)
      << summary;

  // The page is ready for the next run.
  EXPECT_TRUE(page->batch_generate_btn->isEnabled());
  EXPECT_EQ(page->batch_selection_count_label->text().toStdString(), "3/3 files selected");
}

// A mask step that cannot read its channel: every capture's results are
// written, the operations ran; the box says the batch completed with
// errors and names the step, and the badge follows the next choice.
TEST_F(BatchRoad, AFailedMaskStepIsNamedAndTheOperationsCounted) {
  {
    Workflow wf = new_workflow("Unreadable channel");
    wf.mask_operations.push_back(
        mask_op("auto_mask", {{"input_channel", Value("PSD/NoSuchImage")}}));
    wf.result_operations.push_back(result_op("photosynthesis.vj"));
    save_yaml(workflow_file, wf.to_dict());
  }
  fs::remove(capture_folder / "HDR_E1P3N1.INF");  // two captures, both readable
  ASSERT_NO_FATAL_FAILURE(open_the_batch_page());
  set_up_the_run();
  const std::vector<test::FakePrompter::Call> boxes = run_the_batch();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, "warning");
  EXPECT_EQ(boxes[0].title, "Batch Completed with Errors");
  EXPECT_EQ(boxes[0].text,
            "Batch processing completed with errors\n\nStatistics:\n  Files: 2/2 successful\n  "
            "Operations: 2/2 successful\n  Failed mask steps: 2\n    auto_mask (mask step 1): "
            "Image 'NoSuchImage' not found in measurement 'PSD'\n\nCheck batch results folder "
            "and logs for error details");
  EXPECT_TRUE(window->status_panel->status_label->text().startsWith(
      "Batch completed with errors: 2/2 successful, 2 mask steps failed"))
      << window->status_panel->status_label->text().toStdString();
  EXPECT_EQ(window->status_panel->phase_label->text().toStdString(), "ERROR");
  for (const fs::path& folder : list_dir(batch_folder())) {
    if (!fs::is_directory(folder)) continue;
    const std::string summary = test::read_file(folder / "result_summary.txt");
    EXPECT_NE(summary.find("  Successful: 1\n  Failed: 0\n  Failed mask steps: 1\n"),
              std::string::npos)
        << summary;
  }

  // Another output folder: the text and the badge start afresh together.
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  prompter.folders.push_back(QString::fromStdString(other.string()));
  QTest::mouseClick(page->batch_browse_results_btn, Qt::LeftButton);
  EXPECT_TRUE(window->status_panel->status_label->text().startsWith("Batch output folder set: "));
  EXPECT_NE(window->status_panel->phase_label->text().toStdString(), "ERROR");
}

// Cancelled while the second capture is analysed: that capture is not
// processed, not failed, in the box, the status row and batch_summary.txt.
TEST_F(BatchRoad, ACaptureCancelledWhileAnalysedIsNotProcessedNotFailed) {
  ASSERT_NO_FATAL_FAILURE(open_the_batch_page());
  set_up_the_run();
  // The program's own run, cancelled as the second capture starts (after
  // the run looked for a cancellation before it).
  CancelToken cancel;
  page->batch_runner = [&](const std::vector<fs::path>& files, const fs::path& out,
                           Controller::BatchProgressCallback progress, ProgressCallback overlay,
                           const CancelToken*) {
    return controller.run_batch_processing(
        files, out,
        [&](int64_t current, int64_t total, const std::string& name) {
          progress(current, total, name);
          if (current == 2) cancel.set();
        },
        overlay, &cancel);
  };
  const std::vector<test::FakePrompter::Call> boxes = run_the_batch();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Batch Cancelled");
  EXPECT_EQ(boxes[0].text,
            "Batch processing cancelled by user\n\nStatistics:\n  Files: 1/3 successful\n  Not "
            "processed: 2\n\nCheck the batch results folder for the files processed before the "
            "cancellation");
  EXPECT_TRUE(window->status_panel->status_label->text().startsWith(
      "Batch cancelled: 1/3 successful, 0 files failed, 2 files not processed | "))
      << window->status_panel->status_label->text().toStdString();
  const std::string summary = test::read_file(batch_folder() / "batch_summary.txt");
  EXPECT_NE(summary.find("\nSuccessful: 1\nFailed: 0\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nNot processed (cancelled): 2\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Failed files:"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Operation cancelled by user"), std::string::npos) << summary;
  EXPECT_TRUE(
      summary.ends_with("\n\nNot processed files (cancelled):\nHDR_E1P2N1.INF\nHDR_E1P3N1.INF\n"))
      << summary;
}

// No capture could be read: the box lists each one's cause and sends the
// reader nowhere else.
TEST_F(BatchRoad, ABatchWhoseCapturesAllFailedToLoadSaysEachCause) {
  for (const char* name : {"E1P1N1", "E1P2N1"}) {
    fs::remove(dark_capture(name).frame_path(capture_folder));
  }
  ASSERT_NO_FATAL_FAILURE(open_the_batch_page());
  set_up_the_run();
  const std::vector<test::FakePrompter::Call> boxes = run_the_batch();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, "critical");
  EXPECT_EQ(boxes[0].title, "Batch Failed");
  std::string causes;
  for (const char* name : {"E1P1N1", "E1P2N1", "E1P3N1"}) {
    causes += std::string("\n    HDR_") + name +
              ".INF: Missing DAT files for measurements: ['PSD']. Expected files like: ['PSD_" +
              name + "*.DAT'] in directory: " + path_text(capture_folder);
  }
  EXPECT_EQ(boxes[0].text,
            "Batch processing failed\n\nStatistics:\n  Files: 0/3 successful\n  "
            "Failed to load: 3" +
                causes + "\n  Operations: 0/6 successful");
}

}  // namespace
}  // namespace vx
