/*
 * Drives the batch page through its real widgets and checks what the user would see: labels, rows,
 * ticks, message boxes, the status line and the log. The fixture holds a controller, a prompter
 * that answers the dialogs, and a panel whose runs take place on the calling thread. State flows
 * from a setter on the controller to the panel, then from a click through batch_runner, which
 * tests replace to script a run, to the progress messages and the closing box. Three tests build a
 * plain BatchModeWidget instead, because they need a real worker thread. The settings store
 * outlives each test, so the fixture puts its keys in and takes them out again.
 */
#include "ui/panels/batch/batch_panel.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/panels/ops/ops_fakes.h"
#include "ui/shell/blocked_store.h"
#include "ui/shell/shell_fakes.h"
#include "ui/shell/status_line.h"
#include "ui/widgets/elided_label.h"
#include "workflow/workflow.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Summary = Controller::BatchSummary;

// The controller's reader for tests that need no capture data. It throws instead of returning
// null, so a run that gets as far as reading a file takes the path of a capture that cannot be
// loaded.
std::shared_ptr<CaptureSet> no_reader(const fs::path&) {
  throw RuntimeError("no captures in these tests");
}

// The status line, as the controller's status refresh reaches it.
struct FakeStatusPanel : IPanel {
  // Setting up a test may already refresh the status, so tests take a copy of this count before an
  // action and compare afterwards instead of expecting an absolute number.
  int refreshes = 0;
  std::string panel_class_name() const override { return "StatusBarPanel"; }
  std::string panel_module_path() const override { return "verdexa.ui.status_line"; }
  void refresh() override { ++refreshes; }
  void set_panel_enabled(bool) override {}
};

// Runs a batch on the calling thread, as the panel base would, and keeps
// the progress messages the overlay would get.
class SyncBatchPanel : public BatchModeWidget {
 public:
  using BatchModeWidget::BatchModeWidget;

  // What one started run gave the overlay: the text it opened with and the messages that followed,
  // in order. A press that is refused before _start_batch_run leaves no entry.
  struct Run {
    QString status;
    Strings progress;
  };
  // Runs in the order they started. Tests that loop over cases clear it first, so that index 0 is
  // the run of the current case.
  std::vector<Run> runs;
  // Read when a run starts and not reset afterwards. As the run blocks the caller, a test cannot
  // cancel it from outside and has to ask for the cancellation beforehand.
  bool cancel_before_start = false;

  // Counts what is connected to progress_update. QObject::receivers is protected, so only a
  // subclass can offer it. If each run added a connection and kept it, the count would be 2 after
  // two runs, and each progress step would be handled twice.
  int connections() const { return receivers(SIGNAL(progress_update(int, int, QString))); }

 protected:
  // Runs the whole operation before returning, so a test can check boxes, log and state right
  // after the click. Exactly one of on_finished and on_error is called. The result is true in both
  // cases, since the run did start, even if it failed.
  bool _start_batch_run(CancellableOperation operation, OnFinished on_finished, OnError on_error,
                        const QString& initial_status) override {
    // The progress callback keeps the index of the entry and not a reference to it, because a
    // later push_back may move the vector's elements.
    runs.push_back({initial_status, {}});
    const size_t run = runs.size() - 1;
    // The token lives on this stack frame, so the pointer the runner receives is valid only until
    // the operation returns.
    CancelToken cancel;
    if (cancel_before_start) cancel.set();
    try {
      operation([this, run](const std::string& m) { runs[run].progress.push_back(m); }, cancel);
    } catch (const std::exception& e) {
      // Only the text of the exception gets through here, not its type. Whatever depends on the
      // type, such as telling a cancellation from an error, has to happen inside the operation.
      on_error(QString::fromStdString(e.what()));
      return true;
    }
    // Called outside the try block, so an exception thrown while finishing reaches the test
    // instead of being reported as a failure of the run.
    on_finished();
    return true;
  }
};

// Builds a result record with placeholder entries. The total is given separately and need not
// equal ok plus failed: summary_of(8, 5) leaves three files that the caller then enters as
// incomplete, and summary_of(3, 0) leaves three that were never processed. The other counters keep
// their defaults until a test sets them.
Summary summary_of(int64_t total, int64_t ok, int64_t failed = 0) {
  Summary s;
  s.total_files = total;
  for (int64_t i = 0; i < ok; ++i) s.successful_files.push_back({"ok", "out", 0, {}, {}, {}});
  for (int64_t i = 0; i < failed; ++i) s.failed_files.push_back({"bad", "Error processing bad"});
  return s;
}

// Common ground of the tests: a controller in batch mode, a registered status panel that counts
// refreshes, and the synchronous panel. The helpers act through the controller or the widgets
// where they can, so a test sees the same updates as a user would.
class BatchPanelTest : public ::testing::Test {
 protected:
  BatchPanelTest() : controller(no_reader), scoped(prompter) {
    // The store's file exists, so BlockedStore has a folder to move.
    EXPECT_TRUE(config_set("unrelated", Value("x")));
    // Both defaults lie inside the temporary folder and differ from each other, so a dialog's
    // start folder shows which of the two keys it was read from.
    config_set("default_input_folder", Value(path_text(dir / "default_in")));
    config_set("default_results_folder", Value(path_text(dir / "default_out")));
    controller.set_processing_mode("batch");
    controller.register_panel(&status);
    // The panel has no Qt parent, so the unique_ptr is its only owner. It is built last, when the
    // mode, the stored defaults and the status panel are already in place.
    panel.reset(make_panel<SyncBatchPanel>(&controller, nullptr));
  }
  // The order matters: the panel goes while the controller it was built on still exists, and the
  // status panel is unregistered before it is destroyed as a member, so the controller keeps no
  // pointer to a dead panel.
  ~BatchPanelTest() override {
    panel.reset();
    controller.unregister_panel(&status);
    for (const char* key : {"unrelated", "default_input_folder", "default_results_folder"}) {
      // The store is not part of the fixture, so keys left behind would reach the next test and
      // change where its dialogs start.
      config_delete(key);
    }
  }

  // A folder of empty capture headers, chosen as the batch input folder.
  fs::path choose_folder(const Strings& names, const std::string& folder_name = "captures") {
    const fs::path folder = dir / folder_name;
    fs::create_directories(folder);
    // Empty files are enough for the list, which goes by names. A run that really reads one of
    // them fails, and some tests count on that.
    for (const std::string& n : names) test::write_file(folder / n, "");
    // The files are written before the folder is handed over, because tests read the rows straight
    // after this call without a refresh of their own.
    controller.set_batch_input_folder(folder);
    return folder;
  }
  // Names count from 1, but the list sorts them as text. From ten files on, the row is therefore
  // not the number minus one: HDR_E1P11N1 comes before HDR_E1P1N1, since '1' sorts before 'N'.
  Strings numbered(int n) {
    Strings names;
    for (int i = 1; i <= n; ++i) names.push_back("HDR_E1P" + std::to_string(i) + "N1.INF");
    return names;
  }
  // Builds a workflow titled "plants" whose result operations are named generic.op0, generic.op1
  // and so on. With result_ops 0 it has no result operations but still counts as a loaded
  // workflow.
  std::shared_ptr<const Workflow> load_workflow(int result_ops, Strings mask_ops = {}) {
    auto wf = std::make_shared<Workflow>(new_workflow("plants"));
    for (const auto& m : mask_ops) wf->mask_operations.push_back(mask_op(m));
    for (int i = 0; i < result_ops; ++i) {
      wf->result_operations.push_back(result_op("generic.op" + std::to_string(i)));
    }
    controller.state.set_current_workflow(wf);
    // The workflow is put straight into the state, which does not redraw the page, so the refresh
    // is done here. It reaches only the fixture's panel; tests with a second panel call
    // choose_output() afterwards, which goes through the controller.
    panel->refresh();
    return wf;
  }
  // The folder itself is not created here. One test depends on that and puts a plain file at the
  // same path to make the run fail.
  void choose_output() { controller.set_batch_output_folder(dir / "out"); }

  // Returns the text of the rows as shown, placeholders included. A size of 1 can therefore mean
  // one file or a message such as "No folder selected".
  Strings rows() const {
    Strings out;
    for (int i = 0; i < panel->batch_file_list->count(); ++i) {
      out.push_back(panel->batch_file_list->item(i)->text().toStdString());
    }
    return out;
  }
  // File names of the ticked rows a run would take, in list order. Ticked files hidden by a search
  // are missing here, although the count label still includes them.
  Strings ticked_names() const {
    Strings out;
    for (const fs::path& f : panel->_get_selected_files()) out.push_back(path_text(f.filename()));
    return out;
  }
  // A tick as the user makes it (the row reports the change).
  void tick(int row, bool on = true) {
    panel->batch_file_list->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
  // Ticks by name, because the row of a file depends on the text order. The added space marks the
  // end of the file name in the row text, which goes on with the frame types in brackets.
  void tick_file(const std::string& name) {
    for (int i = 0; i < panel->batch_file_list->count(); ++i) {
      if (panel->batch_file_list->item(i)->text().startsWith(QString::fromStdString(name + " "))) {
        return tick(i);
      }
    }
    // Reached only when no row matched. The failure is recorded but does not stop the test, so
    // later checks may fail as a consequence.
    ADD_FAILURE() << "no row " << name;
  }
  // A real click, so it toggles: on a fully ticked list it removes the ticks. While the checkbox
  // is disabled the click does nothing, which is why a folder with files has to be chosen first.
  void click_select_all() { QTest::mouseClick(panel->batch_select_all_checkbox, Qt::LeftButton); }
  // Runs the search at once instead of waiting for the timer. The delay has its own test,
  // SearchRunsOnce300MsAfterTheLastKey.
  void search(const QString& text) {
    panel->batch_search_box->setText(text);
    panel->_perform_search();
  }
  std::string count_label() const {
    return panel->batch_selection_count_label->text().toStdString();
  }
  std::string style(const QWidget* w) const { return w->styleSheet().toStdString(); }
  // Three ticked files, a workflow of `ops` result operations and an output
  // folder: the button can start a run.
  void ready_to_run(int files = 3, int ops = 4, const std::string& folder = "captures") {
    // The order is needed: select all can only be clicked once the folder has filled the list, and
    // the output folder comes last because choosing an input folder resets it. The refresh inside
    // load_workflow keeps the ticks.
    choose_folder(numbered(files), folder);
    click_select_all();
    load_workflow(ops);
    choose_output();
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlasts the
  // controller and the panel that hold paths into it.
  test::TempDir dir;
  Controller controller;
  test::FakePrompter prompter;
  // Declared after the prompter it refers to, so it ends first. While it lives, dialogs and boxes
  // land in prompter.calls instead of opening on screen.
  ScopedPrompter scoped;
  FakeStatusPanel status;
  std::unique_ptr<SyncBatchPanel> panel;
};

// ------------------------------------------------------------ Layout and state

TEST_F(BatchPanelTest, BuiltEmptyAsABatchPanelWithNamedControls) {
  // This is the state before the first refresh: the labels already read "None" in the style of a
  // chosen folder, and both lists are empty. The grey style and the placeholder rows come only
  // with refresh().
  EXPECT_EQ(Controller::get_panel_mode(*panel), "batch");
  EXPECT_EQ(panel->panel_class_name(), "BatchModeWidget");
  for (QLabel* label : {panel->batch_folder_label, panel->batch_results_folder_label}) {
    EXPECT_EQ(label->text().toStdString(), "None");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(style(label), "color: #84ad8c; font-weight: bold; font-size: 14px;");
  }
  EXPECT_FALSE(panel->batch_generate_btn->isEnabled());
  EXPECT_EQ(panel->batch_generate_btn->text().toStdString(), "Generate All Results");
  EXPECT_EQ(panel->batch_file_list->count(), 0);
  EXPECT_EQ(panel->batch_workflow_list->count(), 0);
  EXPECT_EQ(panel->batch_search_box->placeholderText().toStdString(), "Search files...");
  // With two states only, a partly ticked list shows the box as unchecked, which
  // CountLabelAndSelectAllFollowTheTicks relies on.
  EXPECT_FALSE(panel->batch_select_all_checkbox->isTristate());
  EXPECT_EQ(panel->batch_workflow_list->selectionMode(), QAbstractItemView::NoSelection);
  EXPECT_TRUE(panel->search_timer->isSingleShot());
  EXPECT_FALSE(panel->search_timer->isActive());
  // findChildren searches recursively, so buttons, line edits and item views in nested containers
  // are checked too, and a control added later without an accessible name fails here.
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QAbstractItemView*>(w);
    if (control) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
  }
}

TEST_F(BatchPanelTest, RefreshShowsTheFoldersAsPlainText) {
  panel->refresh();
  EXPECT_EQ(panel->batch_folder_label->text().toStdString(), "None");
  // The two labels do not share one style: the results label keeps its 14px size in both states,
  // while the input label has no size of its own once refreshed.
  EXPECT_EQ(style(panel->batch_folder_label), "color: #849192; font-weight: normal;");
  EXPECT_EQ(style(panel->batch_results_folder_label),
            "color: #849192; font-weight: normal; font-size: 14px;");

  // A folder name that would be read as markup. Its slash makes it two nested folders,
  // "<b>plants<" and "b>", and the label has to show the path letter by letter.
  const fs::path folder = choose_folder({}, "<b>plants</b>");
  EXPECT_EQ(panel->batch_folder_label->text().toStdString(), path_text(folder));
  EXPECT_EQ(panel->batch_folder_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(style(panel->batch_folder_label), "color: #84ad8c; font-weight: bold;");
  choose_output();
  EXPECT_EQ(panel->batch_results_folder_label->text().toStdString(), path_text(dir / "out"));
  EXPECT_EQ(style(panel->batch_results_folder_label),
            "color: #84ad8c; font-weight: bold; font-size: 14px;");
}

// Starts with all three conditions met, then takes away one at a time and gives it back, so each
// is shown to be necessary and the button to recover.
TEST_F(BatchPanelTest, GenerateNeedsATickedFileAWorkflowAndAnOutputFolder) {
  ready_to_run();
  EXPECT_TRUE(panel->batch_generate_btn->isEnabled());
  struct Case {
    const char* without;
    std::function<void()> remove, restore;
  };
  const std::vector<Case> cases = {
      {"ticks", [&] { click_select_all(); }, [&] { click_select_all(); }},
      {"the last tick",
       [&] {
         // Unticks the rows one by one and restores just one of them: a single tick is enough for
         // a run.
         tick(0, false);
         tick(1, false);
         tick(2, false);
       },
       [&] { tick(1); }},
      {"a workflow",
       [&] {
         // Writing to the state directly does not inform the panel, hence the explicit update of
         // the button. The restore step uses a workflow without operations, which is sufficient to
         // enable it.
         controller.state.set_current_workflow(nullptr);
         panel->_update_generate_button_state();
       },
       [&] { load_workflow(0); }},
      {"an output folder",
       [&] {
         controller.state.set_batch_output_folder(std::nullopt);
         panel->_update_generate_button_state();
       },
       [&] { choose_output(); }},
  };
  for (const Case& c : cases) {
    // The check after restore also guards the next case, which needs the button enabled before it
    // removes its own condition.
    c.remove();
    EXPECT_FALSE(panel->batch_generate_btn->isEnabled()) << "without " << c.without;
    c.restore();
    EXPECT_TRUE(panel->batch_generate_btn->isEnabled()) << "with " << c.without;
  }
  // A folder without captures: nothing to tick.
  choose_folder({}, "empty");
  load_workflow(1);
  // Choosing another input folder has cleared the output folder. It is set again so that the
  // missing files are the only reason left for the disabled button.
  choose_output();
  EXPECT_FALSE(panel->batch_generate_btn->isEnabled());
}

// A path of 191 characters: the buttons keep their whole text, the labels
// cut the path in the middle and hold it whole as tip and description.
TEST_F(BatchPanelTest, LongPathsAreCutInTheMiddleAndTheButtonsKeepTheirText) {
  // Builds the length in steps: folders are appended until the path has at least 160 characters,
  // it is cut to exactly 160, "/E1_captures" brings it to 172, and 19 times 'x' fills it up to
  // 191. The result does not depend on how long the temporary folder's own path is, as long as
  // that stays below the cut.
  fs::path in = dir / "greenhouse_trial_2024";
  while (path_text(in).size() < 160) in /= "plants_of_the_second_series";
  in = path_text(in).substr(0, 160) + "/E1_captures";
  in = fs::path(path_text(in) + std::string(191 - path_text(in).size(), 'x'));
  ASSERT_EQ(path_text(in).size(), 191u);
  const fs::path out = fs::path(path_text(in) + "_results");
  fs::create_directories(in);
  controller.set_batch_input_folder(in);
  controller.set_batch_output_folder(out);

  // Inside a window no wider than a screen, as in the main window's tab.
  QWidget host;
  // Qt deletes a widget's children with it, but the panel belongs to the fixture's unique_ptr.
  // This guard is declared after host and so runs before host is destroyed, also when an ASSERT
  // leaves the test early. Without it the panel would be deleted twice.
  struct Unparent {
    QWidget* w;
    ~Unparent() { w->setParent(nullptr); }
  } unparent{panel.get()};
  panel->setParent(&host);
  panel->setGeometry(0, 0, 1200, 800);
  host.resize(1200, 800);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

  // A button narrower than its size hint would cut its text, which is what happens when a long
  // path claims the row's width.
  for (QPushButton* b : panel->findChildren<QPushButton*>()) {
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
  }
  const struct {
    QLabel* label;
    fs::path folder;
    const char* name;
  } labels[] = {{panel->batch_folder_label, in, "Input folder"},
                {panel->batch_results_folder_label, out, "Output folder"}};
  const QChar ellipsis(0x2026);
  for (const auto& l : labels) {
    const QString whole = QString::fromStdString(path_text(l.folder));
    auto* elided = dynamic_cast<ElidedLabel*>(l.label);
    ASSERT_NE(elided, nullptr) << l.name;
    EXPECT_EQ(l.label->text(), whole) << l.name;
    EXPECT_EQ(l.label->toolTip(), whole) << l.name;
    EXPECT_EQ(l.label->accessibleDescription(), whole) << l.name;
    EXPECT_EQ(l.label->accessibleName().toStdString(), l.name);
    // The text actually drawn, as opposed to text(), which stays the whole path. The part before
    // the ellipsis must be a beginning of the path and the part after it an end, so the cut lies
    // in the middle.
    const QString shown = elided->shown_text();
    ASSERT_TRUE(shown.contains(ellipsis)) << shown.toStdString();
    EXPECT_TRUE(whole.startsWith(shown.section(ellipsis, 0, 0))) << shown.toStdString();
    EXPECT_TRUE(whole.endsWith(shown.section(ellipsis, 1))) << shown.toStdString();
    // Guards against a label squeezed so far that almost nothing of the start of the path remains.
    EXPECT_GE(shown.section(ellipsis, 0, 0).size(), 4) << shown.toStdString();
    // Both sides are in the parent's coordinates, so this tells whether the label stays within its
    // container.
    EXPECT_LE(l.label->geometry().right(), l.label->parentWidget()->contentsRect().right());
  }

  // A short path beside the long one is shown whole (in a window of the
  // width of a 1600-pixel screen); no folder, no tip.
  controller.set_batch_output_folder(dir / "out");
  panel->setGeometry(0, 0, 1560, 800);
  host.resize(1560, 800);
  QCoreApplication::processEvents();  // the layout's new widths
  EXPECT_TRUE(
      dynamic_cast<ElidedLabel*>(panel->batch_folder_label)->shown_text().contains(ellipsis));
  EXPECT_EQ(
      dynamic_cast<ElidedLabel*>(panel->batch_results_folder_label)->shown_text().toStdString(),
      path_text(dir / "out"));
  // A new input folder resets the output folder. The label then reads "None" with no tool tip, but
  // the accessible description still says "None", so a screen reader has something to announce.
  controller.set_batch_input_folder(dir / "other");
  EXPECT_EQ(panel->batch_results_folder_label->text().toStdString(), "None");
  EXPECT_TRUE(panel->batch_results_folder_label->toolTip().isEmpty());
  EXPECT_EQ(panel->batch_results_folder_label->accessibleDescription().toStdString(), "None");
}

// ------------------------------------------------------------ File list

TEST_F(BatchPanelTest, RowsNameEachCaptureWithTheTypesOfItsFrameFiles) {
  const fs::path folder = dir / "mixed";
  // The names vary in case and one frame file has a suffix after the capture's name. Matching
  // ignores case, CLR_E1P3N1_x.DAT still belongs to E1P3N1, and notes.txt gives no row.
  for (const char* f : {"HDR_E1P1N1.INF", "PSD_E1P1N1.DAT", "psl_e1p1n1.dat", "hdr_e1p2n1.inf",
                        "HDR_E1P3N1.INF", "CLR_E1P3N1_x.DAT", "notes.txt"}) {
    test::write_file(folder / f, "");
  }
  controller.set_batch_input_folder(folder);
  // The order ignores case as well: a plain byte comparison would put the lower-case
  // hdr_e1p2n1.inf after both upper-case names.
  EXPECT_EQ(rows(), (Strings{"HDR_E1P1N1.INF   (PSD, PSL)", "hdr_e1p2n1.inf   (no frame files)",
                             "HDR_E1P3N1.INF   (CLR)"}));
  const QListWidgetItem* row = panel->batch_file_list->item(1);
  // The row's text is only for display. The full path is kept as the item's user data.
  EXPECT_EQ(row->data(Qt::UserRole).toString().toStdString(), path_text(folder / "hdr_e1p2n1.inf"));
  // No selectable flag: files are chosen by their ticks, so there is no second, highlighted choice
  // beside them.
  EXPECT_EQ(row->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
  EXPECT_EQ(row->checkState(), Qt::Unchecked);

  const fs::path photos = dir / "photos";
  test::write_file(photos / "leaf.PNG", "");
  // In an image folder each picture is a row of its own and has the type CLR, without a header
  // file.
  controller.set_batch_input_image_folder(photos);
  EXPECT_EQ(rows(), (Strings{"leaf.PNG   (CLR)"}));
}

TEST_F(BatchPanelTest, PlaceholderRows) {
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string row;
    bool search_enabled;
  };
  // The order of the cases matters, because the checks after the loop look at what the last one
  // left: a folder of two files and the search text "zzz". Only in that case does the search box
  // stay enabled, so that the user can change a search that found nothing.
  const std::vector<Case> cases = {
      {"no folder", [&] { panel->refresh(); }, "No folder selected", false},
      {"no captures", [&] { choose_folder({"notes.txt"}, "none"); },
       "No relevant files found in selected folder", false},
      {"no match",
       [&] {
         choose_folder(numbered(2), "two");
         search("zzz");
       },
       "No matching files found", true},
  };
  for (const Case& c : cases) {
    c.set_up();
    // A fatal check, since the lines below use row 0 and would otherwise look at the wrong row.
    ASSERT_EQ(rows(), Strings{c.row}) << c.what;
    const QListWidgetItem* row = panel->batch_file_list->item(0);
    // Without flags the message cannot be ticked, so it can never be taken for a file.
    EXPECT_EQ(row->flags(), Qt::NoItemFlags) << c.what;
    EXPECT_EQ(row->foreground().color(), QColor(Qt::gray)) << c.what;
    EXPECT_FALSE(panel->batch_select_all_checkbox->isEnabled()) << c.what;
    EXPECT_FALSE(panel->batch_select_all_checkbox->isChecked()) << c.what;
    EXPECT_EQ(panel->batch_search_box->isEnabled(), c.search_enabled) << c.what;
    EXPECT_TRUE(panel->_get_selected_files().empty()) << c.what;
  }
  EXPECT_EQ(panel->batch_search_box->text().toStdString(), "zzz");
  EXPECT_EQ(count_label(), "Showing 0 files | 0/2 selected");
}

TEST_F(BatchPanelTest, CountLabelAndSelectAllFollowTheTicks) {
  choose_folder(numbered(20));
  // Seven ticks chosen around the search that follows: E1P1, E1P11, E1P12 and E1P13 will match it,
  // while E1P4, E1P5 and E1P20 will be hidden with their ticks set.
  for (const char* n : {"E1P1N1", "E1P4N1", "E1P5N1", "E1P11N1", "E1P12N1", "E1P13N1", "E1P20N1"}) {
    tick_file("HDR_" + std::string(n) + ".INF");
  }
  EXPECT_EQ(count_label(), "7/20 files selected");
  EXPECT_FALSE(panel->batch_select_all_checkbox->isChecked());

  // "E1P1" matches E1P1 and E1P10 to E1P19: 11 files, 4 of them ticked.
  search("  E1p1 ");
  // The search text has blanks around it and mixed case, and still finds the files: it is trimmed
  // and compared without regard to case.
  EXPECT_EQ(rows().size(), 11u);
  EXPECT_EQ(count_label(), "Showing 11 files | 7/20 selected");
  // Only the ticked rows on show go to a run, in list order.
  EXPECT_EQ(ticked_names(),
            (Strings{"HDR_E1P11N1.INF", "HDR_E1P12N1.INF", "HDR_E1P13N1.INF", "HDR_E1P1N1.INF"}));
  // Select all acts on the rows on show only. The 11 shown become ticked and the 3 hidden ticks
  // stay, which gives 14 of 20.
  click_select_all();
  EXPECT_TRUE(panel->batch_select_all_checkbox->isChecked());
  EXPECT_EQ(ticked_names().size(), 11u);
  EXPECT_EQ(count_label(), "Showing 11 files | 14/20 selected");
  // The box follows the rows in both directions: one missing tick clears it, and the last one to
  // return sets it again, without a click on the box itself.
  tick(2, false);
  EXPECT_FALSE(panel->batch_select_all_checkbox->isChecked());
  tick(2);
  EXPECT_TRUE(panel->batch_select_all_checkbox->isChecked());

  // Blanks only: no search; the files the search hid kept their ticks.
  search("   ");
  EXPECT_EQ(rows().size(), 20u);
  EXPECT_EQ(count_label(), "14/20 files selected");
  EXPECT_EQ(ticked_names().size(), 14u);
}

// The tick set survives searches and refreshes, and keeps to the files of
// the current folder.
TEST_F(BatchPanelTest, TicksSurviveSearchAndRefreshAndKeepToTheFolder) {
  choose_folder(numbered(4));
  tick(0);
  tick(3);
  search("E1P4");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(count_label(), "Showing 1 file | 2/4 selected");
  // A refresh rebuilds the list. If the ticks were then read back from the visible rows, the
  // hidden tick of E1P1 would be lost here.
  panel->refresh();  // while the search hides the first tick
  search("");
  EXPECT_EQ(ticked_names(), (Strings{"HDR_E1P1N1.INF", "HDR_E1P4N1.INF"}));
  EXPECT_EQ(count_label(), "2/4 files selected");

  // Another folder, holding one of the same names: nothing of the old
  // folder is ticked or counted.
  choose_folder({"HDR_E1P1N1.INF", "HDR_E9P9N9.INF"}, "other");
  EXPECT_TRUE(ticked_names().empty());
  EXPECT_EQ(count_label(), "0/2 files selected");
  // Row 1 is HDR_E9P9N9.INF, a name the first folder did not have, so a tick carried over from
  // there would show up as a second entry.
  tick(1);
  panel->refresh();
  EXPECT_EQ(ticked_names(), Strings{"HDR_E9P9N9.INF"});
}

TEST_F(BatchPanelTest, SearchRunsOnce300MsAfterTheLastKey) {
  choose_folder(numbered(12));
  // The spy counts how often the timer fires. Keys come 50 ms apart, well within the 300 ms, so
  // each key has to restart the wait for the five of them to end in one search.
  QSignalSpy searches(panel->search_timer, &QTimer::timeout);
  panel->batch_search_box->setFocus();
  for (const char* key : {"e", "1", "p", "1", "2"}) {
    QTest::keyClicks(panel->batch_search_box, key);
    QTest::qWait(50);
  }
  EXPECT_TRUE(panel->search_timer->isActive());
  EXPECT_EQ(panel->search_timer->interval(), 300);
  EXPECT_EQ(rows().size(), 12u);  // not yet
  ASSERT_TRUE(QTest::qWaitFor([&] { return searches.count() > 0; }, 2000));
  // Longer than one interval, so a second search still pending would fire within this wait and be
  // counted.
  QTest::qWait(400);
  EXPECT_EQ(searches.count(), 1);
  EXPECT_EQ(rows(), Strings{"HDR_E1P12N1.INF   (no frame files)"});
}

TEST_F(BatchPanelTest, RowsAreTickedFromTheKeyboard) {
  choose_folder(numbered(3));
  QListWidget* list = panel->batch_file_list;
  panel->show();
  list->setFocus();
  // The keys need a current row to act on. Down moves it from row 0 to row 1, and Space toggles
  // the tick there although the rows cannot be selected.
  list->setCurrentRow(0);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_EQ(ticked_names(), Strings{"HDR_E1P2N1.INF"});
  EXPECT_EQ(count_label(), "1/3 files selected");
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_TRUE(ticked_names().empty());
}

// The list's colours stay; a ticked box shows a tick, also on the row under
// the mouse (whose colour is the ticked box's), and the row of the keyboard
// focus has an outline.
TEST_F(BatchPanelTest, TickedBoxesShowATickAndTheFocusRowAnOutline) {
  choose_folder(numbered(3));
  tick(0);
  QListWidget* list = panel->batch_file_list;
  panel->resize(900, 600);
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  // The outline belongs to the row with keyboard focus, and a widget has the focus only in an
  // active window, so activation is awaited before setFocus.
  panel->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  list->setFocus();
  list->setCurrentRow(2);
  ASSERT_TRUE(list->hasFocus());
  const QRect ticked = list->visualItemRect(list->item(0));
  const QRect focused = list->visualItemRect(list->item(2));
  // The mouse over the ticked row.
  const QPointF at = ticked.center();
  // The hover event is sent by hand, so the result does not depend on where the real pointer is.
  // The old position (-1, -1) lies outside the list, as if the mouse had just come in.
  QHoverEvent hover(QEvent::HoverMove, at, list->viewport()->mapToGlobal(at), QPointF(-1, -1));
  QApplication::sendEvent(list->viewport(), &hover);
  const QImage shot = list->viewport()->grab().toImage();

  // Compares colours by the sum of the three channel differences and allows less than 60, so
  // blended edge pixels still count. The colours used here stay apart: the ticked green (132, 173,
  // 140) and the outline (196, 215, 178) differ by 144, and the green and the tick's dark (39, 40,
  // 41) by 325.
  const auto near = [&](const QPoint& p, const QColor& c) {
    const QColor got = shot.pixelColor(p);
    return std::abs(got.red() - c.red()) + std::abs(got.green() - c.green()) +
               std::abs(got.blue() - c.blue()) <
           60;
  };
  const QColor mid_green("#84ad8c");
  const QColor tick_colour("#272829");
  // The hovered row wears the ticked box's colour; inside the box's reach
  // (the row's first 40 pixels) the tick stands out in the list's dark.
  ASSERT_TRUE(near(ticked.center() + QPoint(ticked.width() / 4, 0), mid_green));
  int tick_pixels = 0;
  for (int y = ticked.top(); y <= ticked.bottom(); ++y) {
    for (int x = ticked.left(); x < ticked.left() + 40; ++x) {
      if (near({x, y}, tick_colour)) ++tick_pixels;
    }
  }
  // A count and not a shape: enough dark pixels to be a drawn tick instead of a few stray edge
  // pixels.
  EXPECT_GT(tick_pixels, 15);

  // The focus row: a light green outline around the row, on all sides.
  const QColor outline("#c4d7b2");
  // Each side is probed one pixel inside the row's edge, at the middle of that side.
  const int mid_y = focused.center().y();
  EXPECT_TRUE(near({focused.left() + 1, mid_y}, outline));
  EXPECT_TRUE(near({focused.right() - 1, mid_y}, outline));
  EXPECT_TRUE(near({focused.center().x(), focused.top() + 1}, outline));
  EXPECT_TRUE(near({focused.center().x(), focused.bottom() - 1}, outline));
  // The other rows have none.
  EXPECT_FALSE(near({list->visualItemRect(list->item(1)).left() + 1,
                     list->visualItemRect(list->item(1)).center().y()},
                    outline));
}

// ------------------------------------------------------------ Folders and workflow

TEST_F(BatchPanelTest, WorkflowIsListedReadOnly) {
  // The placeholder appears with the first refresh; before it the list has no rows at all.
  panel->refresh();
  EXPECT_EQ(panel->batch_workflow_list->count(), 1);
  EXPECT_EQ(panel->batch_workflow_list->item(0)->text().toStdString(),
            "No workflow loaded - click 'Load Workflow' to select one");
  EXPECT_EQ(panel->batch_workflow_list->item(0)->foreground().color(), QColor(Qt::gray));

  struct Case {
    int results;
    Strings masks;
    Strings rows;
  };
  // A section without operations has no heading, mask operations come before result operations,
  // and the numbering starts again at 1 in each section.
  const std::vector<Case> cases = {
      {0, {}, {"Workflow: plants"}},
      {2, {}, {"Workflow: plants", "Result Operations:", "  1. generic.op0", "  2. generic.op1"}},
      {1,
       {"auto_mask", "crop"},
       {"Workflow: plants", "Mask Operations:", "  1. auto_mask", "  2. crop",
        "Result Operations:", "  1. generic.op0"}},
  };
  for (const Case& c : cases) {
    load_workflow(c.results, c.masks);
    Strings shown;
    for (int i = 0; i < panel->batch_workflow_list->count(); ++i) {
      const QListWidgetItem* item = panel->batch_workflow_list->item(i);
      shown.push_back(item->text().toStdString());
      EXPECT_EQ(item->flags(), Qt::NoItemFlags);
    }
    EXPECT_EQ(shown, c.rows);
    EXPECT_EQ(panel->batch_workflow_list->item(0)->foreground().color(), QColor("#84ad8c"));
  }
}

TEST_F(BatchPanelTest, FolderDialogsStartWhereTheUserWasAndRememberTheChoice) {
  const fs::path chosen = dir / "chosen";
  fs::create_directories(chosen);
  test::write_file(chosen / "HDR_E1P1N1.INF", "");
  test::LogCapture log;

  // Nothing chosen yet: the stored default. Cancelled: nothing changes.
  panel->_batch_browse_folder();
  // With no answer queued in prompter.folders the dialog counts as cancelled. The call is still
  // recorded, so its title and start folder can be checked.
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Select Folder for Batch Processing");
  EXPECT_EQ(prompter.calls[0].text, path_text(dir / "default_in"));
  EXPECT_TRUE(log.has("INFO", "Selected batch folder path: "));
  EXPECT_FALSE(controller.state.batch_input_folder());

  prompter.folders = {QString::fromStdString(path_text(chosen))};
  // The image dialog stores its choice under the same key as the capture dialog, so either one
  // sets the default for both.
  panel->_batch_browse_image_folder();
  EXPECT_EQ(prompter.calls.back().title, "Select Image Folder for Batch Analysis");
  EXPECT_EQ(controller.state.batch_input_folder(), chosen);
  EXPECT_EQ(text::str(config_get("default_input_folder")), path_text(chosen));
  EXPECT_TRUE(log.has("INFO", "Updated default_input_folder in config to: " + path_text(chosen)));

  // With an input folder set, both input dialogs start there.
  prompter.folders = {QString::fromStdString(path_text(chosen))};
  panel->_batch_browse_folder();
  EXPECT_EQ(prompter.calls.back().text, path_text(chosen));
  EXPECT_EQ(rows().size(), 1u);

  // Results: the stored default while the label reads "None", then the
  // folder shown.
  prompter.folders = {QString::fromStdString(path_text(dir / "out"))};
  // The two starting points are independent: an input folder is set by now, yet this dialog still
  // begins at the stored results default because no output folder has been chosen.
  panel->_batch_browse_results_folder();
  EXPECT_EQ(prompter.calls.back().title, "Select Batch Results Destination Folder");
  EXPECT_EQ(prompter.calls.back().text, path_text(dir / "default_out"));
  EXPECT_EQ(controller.state.batch_output_folder(), dir / "out");
  EXPECT_EQ(text::str(config_get("default_results_folder")), path_text(dir / "out"));
  panel->_batch_browse_results_folder();
  EXPECT_EQ(prompter.calls.back().text, path_text(dir / "out"));
  EXPECT_EQ(controller.state.batch_output_folder(), dir / "out");
  for (const auto& call : prompter.calls) EXPECT_EQ(call.kind, "folder");
}

// A folder the store does not keep is not reported as stored; the user is
// told.
TEST_F(BatchPanelTest, AFolderTheStoreDoesNotKeepIsReported) {
  const fs::path chosen = dir / "chosen";
  fs::create_directories(chosen);
  test::LogCapture log;
  {
    // Blocks the store only within these braces, so the state and the log are examined after it
    // has been released. One answer is queued for each of the two dialogs.
    test::BlockedStore blocked;
    prompter.folders = {QString::fromStdString(path_text(chosen)),
                        QString::fromStdString(path_text(chosen))};
    panel->_batch_browse_folder();
    panel->_batch_browse_results_folder();
  }
  EXPECT_EQ(controller.state.batch_input_folder(), chosen);  // used all the same
  EXPECT_EQ(controller.state.batch_output_folder(), chosen);
  // Looks for any message containing the text, so a success message with whatever path would fail
  // the check.
  EXPECT_FALSE(log.contains("Updated default_input_folder"));
  EXPECT_FALSE(log.contains("Updated default_results_folder"));
  EXPECT_TRUE(log.has("ERROR",
                      "Error updating default_input_folder in config: the configuration store did "
                      "not keep the folder"));
  // Each dialog is followed at once by its own warning, so the user can tell which folder was not
  // kept.
  EXPECT_EQ(prompter.kinds(), (Strings{"folder", "warning", "folder", "warning"}));
  EXPECT_EQ(prompter.calls[1].title, "Folder Not Remembered");
  EXPECT_NE(prompter.calls[1].text.find(path_text(chosen)), std::string::npos);
}

TEST_F(BatchPanelTest, WorkflowFilesAreLoadedFromTheResultsFolder) {
  // A second controller writes the file, so the workflow reaches the tested controller only by
  // being loaded and the check for no workflow after the cancelled dialog means something.
  Controller writer(no_reader);
  auto wf = std::make_shared<Workflow>(new_workflow("from file"));
  wf->mask_operations.push_back(mask_op("auto_mask"));
  writer.state.set_current_workflow(wf);
  const fs::path file = dir / "wf.yaml";
  writer.export_workflow_yaml(file);
  test::write_file(dir / "broken.yaml", "title: [unclosed");
  test::LogCapture log;

  panel->_batch_load_workflow();  // cancelled
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "open");
  EXPECT_EQ(prompter.calls[0].title, "Load Workflow File");
  EXPECT_EQ(prompter.calls[0].text, path_text(dir / "default_out"));
  EXPECT_EQ(prompter.file_filters[0], "Workflow files (*.yml *.yaml);;All files (*.*)");
  EXPECT_FALSE(controller.state.current_workflow());

  prompter.files = {QString::fromStdString(path_text(file)),
                    QString::fromStdString(path_text(dir / "broken.yaml"))};
  panel->_batch_load_workflow();
  EXPECT_TRUE(log.has("INFO", "Successfully loaded workflow from: " + path_text(file)));
  // Three rows: the title, the heading "Mask Operations:" and the single mask step. The workflow
  // has no result operations and so no heading for them.
  ASSERT_EQ(panel->batch_workflow_list->count(), 3);
  EXPECT_EQ(panel->batch_workflow_list->item(0)->text().toStdString(), "Workflow: from file");
  // Takes the second queued answer, the broken file. The failure is left in the state as an error
  // for the status line instead of being shown in a box.
  panel->_batch_load_workflow();
  EXPECT_TRUE(log.has("ERROR", "Failed to load workflow from: " + path_text(dir / "broken.yaml")));
  EXPECT_TRUE(controller.state.error().has_value());
  EXPECT_EQ(prompter.kinds(), (Strings{"open", "open", "open"}));  // no box
  // The badge says what the red text says, and both go with the next choice.
  StatusView view = status_view(controller.state.snapshot());
  EXPECT_EQ(view.badge_text, "ERROR");
  EXPECT_TRUE(view.status_text.starts_with("\u274C ERROR: Failed to load workflow: "))
      << view.status_text;
  choose_output();
  view = status_view(controller.state.snapshot());
  EXPECT_EQ(view.badge_text, "IDLE");
  EXPECT_TRUE(view.status_text.starts_with("Batch output folder set: ")) << view.status_text;
}

// On the batch page, as the status row draws it: a workflow that fails to
// load is shown alone, without the outcome of the batch before it, and the
// next one loaded shows its success alone.
TEST_F(BatchPanelTest, AWorkflowLoadShowsItsOwnOutcomeInTheStatusRow) {
  std::unique_ptr<StatusBarPanel> row(make_panel<StatusBarPanel>(&controller, nullptr));
  Controller writer(no_reader);
  writer.state.set_current_workflow(std::make_shared<Workflow>(new_workflow("from file")));
  writer.export_workflow_yaml(dir / "wf.yaml");
  test::write_file(dir / "broken.yaml", "title: [unclosed");
  const auto shown = [&] { return row->status_label->text().toStdString(); };

  controller.state.show(StatusNote::success(std::string("Batch completed: 2/2 successful")));
  // The note was put straight into the state, so the row has to be told to draw it. The loads
  // below update the row without such help.
  row->refresh();
  prompter.files = {QString::fromStdString(path_text(dir / "broken.yaml"))};
  panel->_batch_load_workflow();
  EXPECT_EQ(row->phase_label->text().toStdString(), "ERROR");
  EXPECT_TRUE(shown().starts_with("\u274C ERROR: Failed to load workflow: ")) << shown();
  EXPECT_EQ(shown().find("Batch completed"), std::string::npos) << shown();

  prompter.files = {QString::fromStdString(path_text(dir / "wf.yaml"))};
  panel->_batch_load_workflow();
  EXPECT_EQ(row->phase_label->text().toStdString(), "IDLE");
  // The text before the bar is the message of the last action. The search for "ERROR" in the whole
  // line makes sure the earlier failure is gone from the rest of it too.
  EXPECT_TRUE(shown().starts_with("Workflow loaded from wf.yaml | ")) << shown();
  EXPECT_EQ(shown().find("ERROR"), std::string::npos) << shown();
}

// ------------------------------------------------------------ The run

TEST_F(BatchPanelTest, ProgressCommandsOfOneThreeAndFourFiles) {
  struct Case {
    int files;
    std::string first;
    Strings ranges;  // the last end is checked apart
  };
  // File i of n covers the share from (i - 1) * 100 / n to i * 100 / n. With three files the
  // second runs from 33.3 to 66.7. The opening command, sent before the first file, already names
  // the end of the first share.
  const std::vector<Case> cases = {
      {1, "SET_RANGE:0:100.0", {"SET_RANGE:0.0:"}},
      {3,
       "SET_RANGE:0:33.333333333333336",
       {"SET_RANGE:0.0:33.333333333333336", "SET_RANGE:33.333333333333336:66.66666666666667",
        "SET_RANGE:66.66666666666667:"}},
      {4,
       "SET_RANGE:0:25.0",
       {"SET_RANGE:0.0:25.0", "SET_RANGE:25.0:50.0", "SET_RANGE:50.0:75.0", "SET_RANGE:75.0:"}},
  };
  for (const Case& c : cases) {
    // All cases share the fixture's panel, so the record of the previous run is dropped and each
    // case gets a capture folder of its own.
    panel->runs.clear();
    ready_to_run(c.files, 1, "captures" + std::to_string(c.files));
    Strings status_seen;
    panel->batch_runner = [&](const std::vector<fs::path>& files, const fs::path& out,
                              Controller::BatchProgressCallback progress, ProgressCallback overlay,
                              const CancelToken* cancel) {
      EXPECT_EQ(out, dir / "out");
      EXPECT_NE(cancel, nullptr);
      // Per-file status updates count only while the state says that a batch is running. Without
      // this line the messages collected below would not be the progress texts.
      controller.state.set_batch_running(true);  // as the controller's run does
      const auto n = static_cast<int64_t>(files.size());
      for (int64_t i = 1; i <= n; ++i) {
        progress(i, n, path_text(files[i - 1].filename()));
        QCoreApplication::processEvents();  // the queued status update
        status_seen.push_back(controller.state.message().value_or(""));
        overlay("step of file " + std::to_string(i));
      }
      controller.state.set_batch_running(false);
      return summary_of(n, n);
    };
    QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
    ASSERT_EQ(panel->runs.size(), 1u) << c.files;
    EXPECT_EQ(panel->runs[0].status.toStdString(), "Starting batch processing of " +
                                                       std::to_string(c.files) +
                                                       (c.files == 1 ? " file..." : " files..."));
    const Strings& got = panel->runs[0].progress;
    // One opening command and four messages for each file: range, file info, total steps and the
    // overlay's step. Three files give 13, and the messages of file index i start at 1 + 4 * i.
    ASSERT_EQ(got.size(), 1u + 4u * c.files) << c.files;
    EXPECT_EQ(got[0], c.first);
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "HDR_E1P" + std::to_string(i + 1) + "N1.INF";
      const std::string position = std::to_string(i + 1) + "/" + std::to_string(c.files);
      const std::string& range = got[1 + 4 * i];
      if (i + 1 < c.files) {
        EXPECT_EQ(range, c.ranges[i]);
      } else {
        // The last end is a sum of rounded fractions and may miss 100 by a tiny amount, so it is
        // parsed and compared with a tolerance instead of as text.
        ASSERT_TRUE(range.starts_with(c.ranges[i])) << range;
        EXPECT_NEAR(std::stod(range.substr(c.ranges[i].size())), 100.0, 1e-9) << range;
      }
      EXPECT_EQ(got[2 + 4 * i], "SET_FILE_INFO:Processing file " + position + ": " + name);
      // A mask step, the raw and the masked images and the one operation.
      EXPECT_EQ(got[3 + 4 * i], "SET_TOTAL_STEPS:4");
      EXPECT_EQ(got[4 + 4 * i], "step of file " + std::to_string(i + 1));
      EXPECT_EQ(status_seen[i], "Batch: " + position + " - " + name);
    }
  }
}

TEST_F(BatchPanelTest, SummaryBoxes) {
  // Takes the record by value, changes the copy and returns it, so that each case can be written
  // as a single expression.
  const auto with = [](Summary s, const std::function<void(Summary&)>& f) {
    f(s);
    return s;
  };
  struct Case {
    const char* what;
    Summary record;
    // Operations in the workflow, not in the whole run. The totals in the texts are this number
    // times the files: 4 operations and 3 files give 12.
    int64_t ops;
    std::string kind, title, text;
  };
  // The expected counts of successful operations follow from the files that were read, complete or
  // not, times the operations, less the failed ones. 3 files with 4 operations and 2 failures give
  // 10/12. In "nothing good" this would be 0 - 5, and the box shows 0. Failed writes and failed
  // mask steps get lines of their own and are not subtracted.
  const std::vector<Case> cases = {
      {"all good, no operations", summary_of(2, 2), 0, "information", "Batch Complete",
       "Batch processing completed successfully\n\nStatistics:\n  Files: 2/2\n  Operations: 0/0\n\n"
       "Check the batch results folder for:\n  raw_images/ - Original images (TIFF)\n  results/ - "
       "Analysis results"},
      {"one file failed", summary_of(3, 2, 1), 4, "warning", "Batch Completed with Errors",
       "Batch processing completed with errors\n\nStatistics:\n  Files: 2/3 successful\n  "
       "Operations: 8/12 successful\n\nCheck batch results folder and logs for error details"},
      {"nothing good", with(summary_of(3, 0, 3), [](Summary& s) { s.failed_operations = 5; }), 4,
       "critical", "Batch Failed",
       "Batch processing failed\n\nStatistics:\n  Files: 0/3 successful\n  Operations: 0/12 "
       "successful\n\nCheck logs for error details"},
      {"operations failed inside good files",
       with(summary_of(3, 3), [](Summary& s) { s.failed_operations = 2; }), 4, "warning",
       "Batch Completed with Errors",
       "Batch processing completed with errors\n\nStatistics:\n  Files: 3/3 successful\n  "
       "Operations: 10/12 successful\n\nCheck batch results folder and logs for error details"},
      {"files not written", with(summary_of(3, 3), [](Summary& s) { s.failed_writes = 2; }), 4,
       "warning", "Batch Completed with Errors",
       "Batch processing completed with errors\n\nStatistics:\n  Files: 3/3 successful\n  "
       "Operations: 12/12 successful\n  Failed writes: 2\n\nCheck batch results folder and logs "
       "for error details"},
      {"no operation could run on the files read",
       with(summary_of(3, 3),
            [](Summary& s) {
              // All 3 * 9 = 27 operations failed although each file was read, so the box speaks of
              // files processed and not successful. The first error is taken from the details kept
              // with a successful file.
              s.failed_operations = 27;
              s.successful_files[0].failed_operations = {
                  {"photosynthesis.vj", "no PSD measurement"}};
            }),
       9, "critical", "Batch Failed",
       "Batch processing failed: no operation of the workflow could run on these files\n\n"
       "Statistics:\n  Files: 3/3 processed\n  Operations: 0/27 successful\n\nFirst error: "
       "photosynthesis.vj: no PSD measurement\n\nCheck that the workflow's operations suit "
       "these files, and the logs for error details"},
      {"a mask step failed in every file; the operations ran",
       with(summary_of(2, 2),
            [](Summary& s) {
              s.failed_mask_steps = 2;
              // Both files have the same failed step with the same cause. The box counts two
              // failures but prints the cause once.
              for (Controller::BatchSuccessfulFile& f : s.successful_files) {
                f.failed_mask_steps = {{"auto_mask (mask step 1)",
                                        "Image 'NoSuchImage' not found in measurement 'PSD'"}};
              }
            }),
       1, "warning", "Batch Completed with Errors",
       "Batch processing completed with errors\n\nStatistics:\n  Files: 2/2 successful\n  "
       "Operations: 2/2 successful\n  Failed mask steps: 2\n    auto_mask (mask step 1): Image "
       "'NoSuchImage' not found in measurement 'PSD'\n\nCheck batch results folder and logs for "
       "error details"},
      {"captures lost files, the summary and tables were not written",
       with(summary_of(8, 5),
            [](Summary& s) {
              for (const char* name :
                   {"/in/HDR_E1P6N1.INF", "/in/HDR_E1P7N1.INF", "/in/HDR_E1P8N1.INF"}) {
                s.incomplete_files.push_back({name, "out", 0, {}, {{"f", "No space"}}, {}});
              }
              // Set apart from the lists of names below. The box prints this number as it is, and
              // names the summary file and the two tables on a separate line. The three incomplete
              // captures still add their operations, hence 72/72 for 8 files with 9 operations.
              s.failed_writes = 113;
              s.summary_write_failure = WriteFailure{"/b/batch_summary.txt", "No space"};
              s.write_failures = {{"/b/batch_aggregated_metrics.txt", "No space"},
                                  {"/b/batch_aggregated_agg_batch_numerical.txt", "No space"}};
            }),
       9, "warning", "Batch Completed with Errors",
       "Batch processing completed with errors\n\nStatistics:\n  Files: 5/8 successful\n  Lost "
       "files: 3 captures (HDR_E1P6N1.INF, HDR_E1P7N1.INF, HDR_E1P8N1.INF)\n  Operations: 72/72 "
       "successful\n  Failed writes: 113\n  Not written: batch_summary.txt and 2 aggregated "
       "tables\n\nCheck batch results folder and logs for error details"},
      {"no capture has all of its results",
       with(summary_of(2, 0),
            [](Summary& s) {
              s.incomplete_files = {{"/in/HDR_a.INF", "out", 0, {}, {{"f", "No space"}}, {}},
                                    {"/in/HDR_b.INF", "out", 0, {}, {{"g", "No space"}}, {}}};
              s.failed_writes = 2;
            }),
       3, "critical", "Batch Failed",
       "Batch processing failed: the results of no capture could all be written\n\nStatistics:"
       "\n  Files: 0/2 successful\n  Lost files: 2 captures (HDR_a.INF, HDR_b.INF)\n  "
       "Operations: 6/6 successful\n  Failed writes: 2\n\nCheck that the output folder can be "
       "written (free space, permissions), and the logs for error details"},
      {"five captures could not be read",
       with(summary_of(5, 0),
            [](Summary& s) {
              // Causes are listed for three files and the rest is counted: five failures give
              // three lines and "and 2 more". The next case has only two, both are shown, and the
              // advice to check the logs is dropped.
              for (const char* name : {"a", "b", "c", "d", "e"}) {
                const std::string file = std::string("/in/HDR_") + name + ".INF";
                s.failed_files.push_back({file, "Failed to load capture from: " + file, "short"});
              }
            }),
       2, "critical", "Batch Failed",
       "Batch processing failed\n\nStatistics:\n  Files: 0/5 successful\n  Failed to load: 5\n"
       "    HDR_a.INF: short\n    HDR_b.INF: short\n    HDR_c.INF: short\n    and 2 more\n  "
       "Operations: 0/10 successful\n\nCheck logs for error details"},
      {"every capture could not be read, each cause shown",
       with(summary_of(2, 0),
            [](Summary& s) {
              for (const char* name : {"a", "b"}) {
                const std::string file = std::string("/in/HDR_") + name + ".INF";
                s.failed_files.push_back({file, "Failed to load capture from: " + file, "short"});
              }
            }),
       2, "critical", "Batch Failed",
       "Batch processing failed\n\nStatistics:\n  Files: 0/2 successful\n  Failed to load: 2\n"
       "    HDR_a.INF: short\n    HDR_b.INF: short\n  Operations: 0/4 successful"},
      {"cancelled before the third file",
       with(summary_of(3, 1, 1),
            [](Summary& s) {
              // A cancellation decides the kind of box even when a file has failed as well: the
              // failure is only a line in the text, and the title stays neutral.
              s.cancelled = true;
              s.not_processed = 1;
            }),
       4, "information", "Batch Cancelled",
       "Batch processing cancelled by user\n\nStatistics:\n  Files: 1/3 successful\n  Not "
       "processed: 1\n  Failed: 1\n\nCheck the batch results folder for the files processed "
       "before the cancellation"},
  };
  for (const Case& c : cases) {
    const BatchModeWidget::SummaryBox box = BatchModeWidget::summary_box(c.record, c.ops);
    EXPECT_EQ(box.kind, c.kind) << c.what;
    EXPECT_EQ(box.title.toStdString(), c.title) << c.what;
    EXPECT_EQ(box.text.toStdString(), c.text) << c.what;
  }
}

TEST_F(BatchPanelTest, TheRunEndsWithItsBoxAndARedrawnPage) {
  ready_to_run(3, 4);
  test::LogCapture log;
  panel->batch_runner = [&](const std::vector<fs::path>&, const fs::path&,
                            Controller::BatchProgressCallback, ProgressCallback,
                            const CancelToken*) {
    controller.state.show(StatusNote::success("Batch completed with errors: 2/3 successful"));
    return summary_of(3, 2, 1);
  };
  // Taken after the set-up, whose own refreshes must not count as the run's.
  const int refreshes = status.refreshes;
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  EXPECT_TRUE(log.has("INFO", "Starting batch processing of 3 files..."));
  EXPECT_TRUE(log.has("INFO", "Output folder: " + path_text(dir / "out")));
  EXPECT_TRUE(log.has("WARNING", "Batch processing completed with issues: 2/3 files successful"));
  EXPECT_GT(status.refreshes, refreshes);
  ASSERT_EQ(prompter.kinds(), Strings{"warning"});
  EXPECT_EQ(prompter.calls[0].title, "Batch Completed with Errors");
  EXPECT_NE(prompter.calls[0].text.find("Operations: 8/12 successful"), std::string::npos);
  EXPECT_TRUE(panel->batch_generate_btn->isEnabled());

  // A cancelled run says so.
  prompter.calls.clear();
  panel->batch_runner = [&](const std::vector<fs::path>&, const fs::path&,
                            Controller::BatchProgressCallback, ProgressCallback,
                            const CancelToken* cancel) {
    EXPECT_TRUE(cancel->is_set());
    Summary s = summary_of(3, 0);
    s.cancelled = true;
    s.not_processed = 3;
    return s;
  };
  // Set just before the click, as the synchronous panel reads it when the run starts.
  panel->cancel_before_start = true;
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  EXPECT_TRUE(log.has("INFO", "Batch processing cancelled by user - 0/3 files processed"));
  ASSERT_EQ(prompter.kinds(), Strings{"information"});
  EXPECT_EQ(prompter.calls[0].title, "Batch Cancelled");
  EXPECT_NE(prompter.calls[0].text.find("Not processed: 3"), std::string::npos);
}

// A cancellation is told by its error type, not by a word in a message.
TEST_F(BatchPanelTest, CancellationIsRecognisedByItsErrorType) {
  ready_to_run();
  test::LogCapture log;
  // Throws instead of returning a cancelled summary, the other way in which a run can report a
  // cancellation. Both end in the same box.
  panel->batch_runner = [](const std::vector<fs::path>&, const fs::path&,
                           Controller::BatchProgressCallback, ProgressCallback,
                           const CancelToken*) -> Summary { throw CancelledError(); };
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  EXPECT_TRUE(log.has("INFO", "Batch processing cancelled by user"));
  ASSERT_EQ(prompter.kinds(), Strings{"information"});
  EXPECT_EQ(prompter.calls[0].title, "Batch Cancelled");

  prompter.calls.clear();
  panel->batch_runner = [](const std::vector<fs::path>&, const fs::path&,
                           Controller::BatchProgressCallback, ProgressCallback,
                           const CancelToken*) -> Summary {
    // An ordinary error whose message contains the word "cancelled" as part of a path. Searching
    // the text would take it for a cancellation; the type makes it an error box.
    throw RuntimeError("Cannot create folder /data/cancelled_runs");
  };
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  ASSERT_EQ(prompter.kinds(), Strings{"critical"});
  EXPECT_EQ(prompter.calls[0].title, "Batch Processing Error");
  EXPECT_EQ(prompter.calls[0].text,
            "Batch processing failed with an error!\n\nError details:\nCannot create folder "
            "/data/cancelled_runs\n\nPlease check the application logs for more information.");
  EXPECT_TRUE(panel->batch_generate_btn->isEnabled());
}

TEST_F(BatchPanelTest, EachRunHasOneProgressConnectionAndASecondRunIsRefused) {
  ready_to_run(2, 1);
  test::LogCapture log;
  std::vector<int> status_refreshes;
  panel->batch_runner = [&](const std::vector<fs::path>& files, const fs::path&,
                            Controller::BatchProgressCallback progress, ProgressCallback,
                            const CancelToken*) {
    // A second press while the first run goes on.
    if (status_refreshes.empty()) panel->_batch_generate_results();
    controller.state.set_batch_running(true);  // as the controller's run does
    // Counted around a single progress step. A connection left over from the first run would make
    // this 2 in the second one.
    const int before = status.refreshes;
    progress(1, 2, "HDR_E1P1N1.INF");
    QCoreApplication::processEvents();
    status_refreshes.push_back(status.refreshes - before);
    controller.state.set_batch_running(false);
    return summary_of(static_cast<int64_t>(files.size()), static_cast<int64_t>(files.size()));
  };
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  // Two clicks, two runs: the press made during the first run was refused and has left no entry.
  EXPECT_EQ(panel->runs.size(), 2u);
  EXPECT_EQ(panel->connections(), 1);
  EXPECT_EQ(status_refreshes, (std::vector<int>{1, 1}));
  EXPECT_TRUE(log.has("WARNING", "A batch run is under way; a second one is not started"));
  EXPECT_EQ(prompter.kinds(), (Strings{"information", "information"}));

  // A delivery after the run has ended leaves the run's final status.
  controller.state.show(StatusNote::success("Batch completed: 2/2 successful"));
  // Imitates an update that was queued during the run and arrives late. As no batch is running any
  // more, it must not replace the final message.
  emit panel->progress_update(2, 2, "HDR_E1P2N1.INF");
  QCoreApplication::processEvents();
  EXPECT_EQ(controller.state.message(), "Batch completed: 2/2 successful");
}

// A run that ends before its queued per-file updates reach the interface
// (a batch of one file that cannot be read): the status line ends with the
// run's own last word, and the badge shows its outcome.
TEST_F(BatchPanelTest, TheStatusLineEndsWithTheLastWordOfAShortRun) {
  // A plain panel, so the run is on a worker thread and its updates travel through the event
  // queue. It stands beside the fixture's panel on the same controller and needs its own files
  // ticked.
  std::unique_ptr<BatchModeWidget> real(make_panel<BatchModeWidget>(&controller, nullptr));
  choose_folder(numbered(1));  // an empty header: it cannot be read
  QTest::mouseClick(real->batch_select_all_checkbox, Qt::LeftButton);
  load_workflow(1);
  choose_output();
  std::atomic<bool> returned{false};
  // A copy of the runner the panel came with, so the real run can be wrapped and its return
  // observed.
  const BatchModeWidget::BatchRunner controllers_run = real->batch_runner;
  real->batch_runner = [&](const std::vector<fs::path>& files, const fs::path& out,
                           Controller::BatchProgressCallback progress, ProgressCallback overlay,
                           const CancelToken* cancel) {
    Summary s = controllers_run(files, out, std::move(progress), std::move(overlay), cancel);
    returned = true;
    return s;
  };
  QTest::mouseClick(real->batch_generate_btn, Qt::LeftButton);
  // Nothing reaches the interface thread until the run has returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Sleeps without processing events. The per-file updates therefore pile up in the queue and are
  // delivered only after the run has set its final status, which is the order under test.
  while (!returned && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(returned);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker's end, queued too
  // From here on events are processed. Both conditions are awaited, because the box may be
  // recorded before the worker is reported as finished, and the worker uses local variables of
  // this test.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !prompter.calls.empty() && !real->background_run_active(); }, 10000));
  EXPECT_EQ(prompter.calls[0].title, "Batch Failed");
  const AppStateFields f = controller.state.snapshot();
  EXPECT_EQ(f.status.message(), "Batch failed: 1/1 files failed");
  const StatusView view = status_view(f);
  EXPECT_NE(view.status_text.find(" | Batch failed: 1/1 files failed | "), std::string::npos)
      << view.status_text;
  EXPECT_EQ(view.badge_text, "ERROR");
}

// A run that fails before its first file: its box, and the status line
// ends with the failure with a badge to match.
TEST_F(BatchPanelTest, ARunThatCannotStartEndsTheStatusLineWithItsFailure) {
  ready_to_run(2, 1);
  // Put in place after the output folder was chosen, so the page accepts the run and the failure
  // comes only when the controller tries to use the folder.
  test::write_file(dir / "out", "the output folder was replaced by a file\n");
  const int refreshes = status.refreshes;
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  ASSERT_EQ(prompter.kinds(), Strings{"critical"});
  EXPECT_EQ(prompter.calls[0].title, "Batch Processing Error");
  EXPECT_GT(status.refreshes, refreshes);
  const StatusView view = status_view(controller.state.snapshot());
  EXPECT_EQ(view.badge_text, "ERROR");
  EXPECT_TRUE(view.status_text.starts_with("\u274C ERROR: Batch processing failed: "))
      << view.status_text;
  // The line carries both texts: the cause at the start and the outcome of the batch further on,
  // counted as 0 of 2 because no file was reached.
  EXPECT_NE(view.status_text.find(" | Batch failed: 0/2 files processed | "), std::string::npos)
      << view.status_text;
  EXPECT_TRUE(panel->batch_generate_btn->isEnabled());
}

// While the run goes on, a file that fails to load is a step of its
// progress beside RUNNING, not a red error; the file's own status update
// arriving later keeps that word.
TEST_F(BatchPanelTest, AFileThatFailsToLoadIsShownAsPartOfTheProgress) {
  ready_to_run(2, 1);  // empty headers: neither can be read
  const BatchModeWidget::BatchRunner controllers_run = panel->batch_runner;
  std::vector<StatusView> seen;
  panel->batch_runner = [&](const std::vector<fs::path>& files, const fs::path& out,
                            Controller::BatchProgressCallback progress, ProgressCallback overlay,
                            const CancelToken* cancel) {
    // Steps in between the controller's run and the panel. When the second file is announced, the
    // first has already failed and its queued update has just been delivered, so the state seen
    // there is what a user would read between the two files.
    const auto looked = [&, progress](int64_t current, int64_t total, const std::string& name) {
      QCoreApplication::processEvents();  // the earlier file's queued update
      if (current == 2) seen.push_back(status_view(controller.state.snapshot()));
      progress(current, total, name);
    };
    return controllers_run(files, out, looked, std::move(overlay), cancel);
  };
  QTest::mouseClick(panel->batch_generate_btn, Qt::LeftButton);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].badge_text, "RUNNING");
  EXPECT_TRUE(seen[0].status_text.starts_with("Batch: 1/2 - HDR_E1P1N1.INF failed to load | "))
      << seen[0].status_text;
}

// The run on its worker thread, as the status row draws it: the file count
// only moves forward; a file that failed to load is still said while the
// next file runs, and the box and batch_summary.txt say why it failed.
TEST_F(BatchPanelTest, TheDrawnProgressMovesForwardAndKeepsAFileThatFailedToLoad) {
  // The row is created before the recorder, so it is registered first and has its new text when
  // the recorder reads the label.
  std::unique_ptr<BatchModeWidget> real(make_panel<BatchModeWidget>(&controller, nullptr));
  std::unique_ptr<StatusBarPanel> row(make_panel<StatusBarPanel>(&controller, nullptr));
  // Each text the row draws, in order: refreshed right after the row.
  struct Recorder : IPanel {
    Recorder(Controller& c, const StatusBarPanel& r) : controller(c), row(r) {
      controller.register_panel(this);
    }
    ~Recorder() override { controller.unregister_panel(this); }
    std::string panel_class_name() const override { return "StatusBarPanel"; }
    std::string panel_module_path() const override { return "verdexa.ui.status_line"; }
    void set_panel_enabled(bool) override {}
    void refresh() override {
      // Texts are added on the interface thread while the worker looks through them in drawn(), so
      // both take the lock.
      const std::lock_guard lock(mutex);
      const std::string text = row.status_label->text().toStdString();
      // Repeated refreshes with the same text are stored once, so the list holds the changes and
      // not the number of redraws.
      if (texts.empty() || texts.back() != text) texts.push_back(text);
    }
    bool drawn(const std::string& part) {
      const std::lock_guard lock(mutex);
      return std::any_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    Controller& controller;
    const StatusBarPanel& row;
    std::mutex mutex;
    Strings texts;
  } recorder(controller, *row);

  const Strings names = numbered(6);
  const fs::path folder = choose_folder(names);
  QTest::mouseClick(real->batch_select_all_checkbox, Qt::LeftButton);
  load_workflow(0);
  choose_output();
  // On the worker: the second file cannot be read; the second to the fourth
  // are read once the row has drawn their start.
  controller.capture_reader = [&](const fs::path& file) -> std::shared_ptr<CaptureSet> {
    const std::string name = path_text(file.filename());
    const auto drawn = [&](const std::string& part) {
      // The worker waits for the interface here, but for ten seconds at most. If the text never
      // appears the run goes on, and the test fails at its checks instead of hanging.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!recorder.drawn(part) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    if (name == names[1]) {
      // Waiting before the failure makes sure that the start of file 2 is really drawn. Otherwise
      // fast reads could put several updates into one redraw, and the order of the texts would
      // show nothing.
      drawn("Batch: 2/6 - ");
      throw RuntimeError("bad frame file");
    }
    if (name == names[2]) drawn("Batch: 3/6 - ");
    if (name == names[3]) drawn("Batch: 4/6 - ");
    return test::plant_capture({"PSD"});
  };
  QTest::mouseClick(real->batch_generate_btn, Qt::LeftButton);
  // Processes events while it waits, which lets the row draw and so releases the worker from its
  // waits.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !real->background_run_active(); }, 60000));

  // Read without the lock, as the run has ended and the worker no longer looks at the list.
  const Strings texts = recorder.texts;
  int last = 0;
  for (const std::string& t : texts) {
    if (!t.starts_with("Batch: ")) continue;
    // "Batch: " has seven characters, and stoi stops at the slash, so "Batch: 3/6 - ..." gives 3.
    const int count = std::stoi(t.substr(7));
    EXPECT_GE(count, last) << t;
    last = count;
    // The failure of file 2 is repeated while file 3 runs and is gone from file 4 on.
    if (count >= 4) {
      EXPECT_EQ(t.find("failed to load"), std::string::npos) << t;
    }
  }
  // Files 5 and 6 are read without waiting for the row, so 4 is the highest count that is certain
  // to have been drawn.
  EXPECT_GE(last, 4);
  const std::string kept =
      "Batch: 3/6 - " + names[2] + "; 2/6 - " + names[1] + " failed to load | ";
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.starts_with(kept);
  })) << text::join(texts, "\n");

  ASSERT_EQ(prompter.kinds(), Strings{"warning"});
  EXPECT_EQ(prompter.calls[0].title, "Batch Completed with Errors");
  EXPECT_NE(
      prompter.calls[0].text.find("\n  Failed to load: 1\n    " + names[1] + ": bad frame file\n"),
      std::string::npos)
      << prompter.calls[0].text;
  fs::path batch;
  // The run makes its own folder inside the output folder. This is the first run into it, so the
  // entry found is that of the run.
  for (const auto& entry : fs::directory_iterator(dir / "out")) batch = entry.path();
  const std::string summary = test::read_file(batch / "batch_summary.txt");
  EXPECT_NE(summary.find("\nFailed files:\n" + names[1] + " - Failed to load capture from: " +
                         path_text(folder / names[1]) + ": bad frame file\n"),
            std::string::npos)
      << summary;
}

// Calls the slot directly, since the button is disabled in these states. The conditions are
// checked in the order files, workflow, output folder, and each call gets one step further than
// the last. A refusal is only logged: no run starts and no box appears.
TEST_F(BatchPanelTest, MissingPreconditionsOnlyWarn) {
  test::LogCapture log;
  panel->_batch_generate_results();
  EXPECT_TRUE(log.has("WARNING", "No files selected for batch processing"));
  choose_folder(numbered(1));
  tick(0);
  panel->_batch_generate_results();
  EXPECT_TRUE(log.has("WARNING", "No workflow loaded for batch processing"));
  load_workflow(1);
  panel->_batch_generate_results();
  EXPECT_TRUE(log.has("WARNING", "No output folder selected for batch processing"));
  EXPECT_TRUE(panel->runs.empty());
  EXPECT_TRUE(prompter.calls.empty());
}

// Quitting during a run sets its cancel flag and waits for the worker.
TEST_F(BatchPanelTest, QuitDuringARunCancelsItAndWaits) {
  std::unique_ptr<BatchModeWidget> real(make_panel<BatchModeWidget>(&controller, nullptr));
  choose_folder(numbered(2));
  QTest::mouseClick(real->batch_select_all_checkbox, Qt::LeftButton);
  load_workflow(1);
  choose_output();
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_cancel{false};
  real->batch_runner = [&](const std::vector<fs::path>& files, const fs::path&,
                           Controller::BatchProgressCallback, ProgressCallback,
                           const CancelToken* cancel) {
    started = true;
    // The loop ends on its own after 20 seconds, so a cancellation that never arrives shows up as
    // a failed check and not as a test that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cancel->is_set() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    saw_cancel = cancel->is_set();
    Summary s = summary_of(static_cast<int64_t>(files.size()), 0);
    s.cancelled = true;
    s.not_processed = s.total_files;
    ended = true;
    return s;
  };
  // This counter is not part of the fixture, so it is compared with its value before the run and
  // not with zero.
  const int left_before = background_runs_left_running();
  QTest::mouseClick(real->batch_generate_btn, Qt::LeftButton);
  // The worker has to be inside the runner before the stop. Otherwise the cancellation could come
  // before the run had begun, and nothing would be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 5000));
  real->stop_background_runs(BaseQtfacePanel::kQuitWaitMs);
  EXPECT_TRUE(saw_cancel);
  // Set as the runner's last step before it returns, so a true value right after
  // stop_background_runs means that the call waited for the worker and did not just set the flag.
  EXPECT_TRUE(ended);
  EXPECT_EQ(background_runs_left_running(), left_before);
}

}  // namespace
}  // namespace vx
