/*
 * Drives the operations browser panel through its widgets and the controller's event bus, and
 * checks that tree, workflow, texts and message boxes agree. A test builds the panel first, then
 * puts a capture and a workflow into the controller state and emits the signal that makes the
 * panel read them. Ticks travel from the tree into the workflow, and workflow signals travel back
 * into the tree. SyncOpsPanel finishes a run inside the click and the fake prompter records the
 * boxes, so a result can be checked on the next line. Two tests use the real panel in a shown
 * window, one for the worker and one for the keyboard focus.
 */
#include "ui/panels/ops/ops_panel.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/dialogs/op_param_dialog.h"
#include "ui/keyboard_walk.h"
#include "ui/panels/ops/ops_fakes.h"
#include "ui/shell/busy_overlay.h"
#include "ui/shell/shell_fakes.h"
#include "ui/shell/status_line.h"
#include "workflow/workflow.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The controller wants a reader when it is made. This one throws, so a test that tried to open a
// file would fail visibly; captures enter through the state instead.
std::shared_ptr<CaptureSet> no_reader(const fs::path&) {
  throw RuntimeError("no captures in these tests");
}

// Runs a generation on the calling thread, as the panel base would: the
// handler gets the result, or the error's text.
class SyncOpsPanel : public OperationsBrowserPanel {
 public:
  using OperationsBrowserPanel::OperationsBrowserPanel;

  // What the panel asked of one run: the first status text, the number of steps for the overlay,
  // and the progress messages in the order they came.
  struct Run {
    QString status;
    int steps = 0;
    std::vector<std::string> progress;
  };
  std::vector<Run> runs;
  // Stays set until the test clears it, so later runs of the same panel are cancelled too.
  bool cancel_before_start = false;

 protected:
  // Replaces the start of the worker. The handlers have run by the time this returns, so a click
  // on the generate button is complete when click() comes back.
  bool _start_generation_run(CancellableOperation operation, OnFinished on_finished,
                             OnError on_error, const QString& initial_status,
                             int total_steps) override {
    // The record has to exist before the operation starts, because the progress callback writes to
    // runs.back().
    runs.push_back({initial_status, total_steps, {}});
    CancelToken cancel;
    // Setting the token before the operation starts gives a cancelled run without any dependence
    // on timing.
    if (cancel_before_start) cancel.set();
    // The try covers the operation alone. An exception from on_finished leaves this method instead
    // of being reported as a failed run.
    try {
      operation([this](const std::string& m) { runs.back().progress.push_back(m); }, cancel);
    } catch (const std::exception& e) {
      on_error(QString::fromStdString(e.what()));
      // A failed operation still counts as a started run, so the answer is true here as well.
      return true;
    }
    on_finished();
    return true;
  }
};

// Joins the fake registry with a controller, a recording prompter and a temporary folder. The
// panel is not made here: a test calls build() or shown_in() when its configuration is ready.
class OpsPanelTest : public test::OpsRegistryTest {
 protected:
  // Members are built in the order they are declared, so `prompter` exists by the time `scoped`
  // takes it.
  OpsPanelTest() : controller(no_reader), scoped(prompter) {}

  void SetUp() override {
    // The base goes first, because a panel built before the fakes are registered would not list
    // them.
    test::OpsRegistryTest::SetUp();
    // Points the save location into the temporary folder, so runs that keep the prefilled value do
    // not write into the home folder.
    config_set("default_results_folder", Value(path_text(dir.path() / "results")));
  }
  void TearDown() override {
    // The panel goes first, while the fake operations and the controller it was built on are still
    // there.
    panel.reset();
    // The stored path lies in a folder that goes away with the fixture, so it must not be left for
    // the next test.
    config_delete("default_results_folder");
    test::OpsRegistryTest::TearDown();
  }

  SyncOpsPanel& build() {
    // The new panel is made before the old one is deleted, since the argument is evaluated first.
    // A test that needs the old one gone before that resets `panel` itself.
    panel.reset(make_panel<SyncOpsPanel>(&controller, nullptr));
    return *panel;
  }
  // A real panel, the central widget of `window`, shown.
  OperationsBrowserPanel* shown_in(QMainWindow& window) {
    // A shown window of a fixed size lets focus, Tab and the overlay work as they do for a user.
    window.resize(1000, 700);
    auto* real = make_panel<OperationsBrowserPanel>(&controller, &window);
    window.setCentralWidget(real);
    window.show();
    return real;
  }

  // The controller takes the capture (creating a workflow and adding what
  // it allows), then the data browser announces it.
  void load(std::shared_ptr<CaptureSet> capture) {
    // This path lets the controller add the operations the capture allows, which set_up() avoids.
    controller._on_capture_load_success({std::move(capture), "/data/HDR_plant.INF"});
    emit controller.events.capture_loaded();
  }
  // A capture and a workflow of our own, without the controller's additions.
  std::shared_ptr<const Workflow> set_up(std::shared_ptr<CaptureSet> capture,
                                         std::vector<std::string> result_ops = {},
                                         std::vector<std::string> mask_ops = {}) {
    // Capture and workflow are both in the state before the signal goes out, because the panel
    // reads the state when it hears it.
    controller.state.set_current_capture(std::move(capture));
    auto wf = std::make_shared<Workflow>(new_workflow("plant"));
    // Keys are taken as given, without a check against the registry, so a test can list operations
    // the capture cannot run.
    for (const auto& m : mask_ops) wf->mask_operations.push_back(mask_op(m));
    // The entries start without parameters; the registry defaults are added by a tick, not by this
    // helper.
    for (const auto& r : result_ops) wf->result_operations.push_back(result_op(r));
    controller.state.set_current_workflow(wf);
    emit controller.events.capture_loaded();
    return wf;
  }

  // The helpers below use the result without a null check, so a key passed to them needs a row in
  // the tree.
  QTreeWidgetItem* item(const std::string& key) const { return panel->operation_item(key); }
  // What the tree's accessible cell of the operation says beside its name,
  // and whether it reads as unavailable; nothing when the cell is not found.
  struct Announced {
    std::string description;
    bool unavailable = false;
    // Lets EXPECT_EQ compare text and state in one step.
    bool operator==(const Announced&) const = default;
  };
  // Asks the accessibility interface instead of the item, so the test sees what assistive
  // technology is told.
  std::optional<Announced> announced(const std::string& key) const {
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(panel->operations_tree);
    // Cells are matched by display name and the first match wins, which works because the fakes'
    // display names differ from one another.
    const QString name = item(key)->text(0);
    // A missing interface skips the loop and ends in nullopt instead of a crash.
    for (int i = 0; tree && i < tree->childCount(); ++i) {
      QAccessibleInterface* cell = tree->child(i);
      if (cell && cell->text(QAccessible::Name) == name) {
        return Announced{cell->text(QAccessible::Description).toStdString(),
                         static_cast<bool>(cell->state().disabled)};
      }
    }
    return std::nullopt;
  }
  // What a screen reader reads of the count line beside its fixed name.
  std::string count_line_read() const {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(panel->selected_ops_label);
    // A wrong or missing name comes back as a text of its own, so the failed comparison shows the
    // cause.
    if (!a || a->text(QAccessible::Name) != "Selected operations") return "(misnamed)";
    return a->text(QAccessible::Description).toStdString();
  }
  // Looks for the shown name, such as "Generic", not for the stored key "category_Generic". Gives
  // nullptr when there is no such category.
  QTreeWidgetItem* category(const std::string& name) const {
    for (int i = 0; i < panel->operations_tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* c = panel->operations_tree->topLevelItem(i);
      if (c->text(0).toStdString() == name) return c;
    }
    return nullptr;
  }
  // A tick as the user makes it (the item reports the change).
  void tick(const std::string& key, bool on = true) {
    // The item reports a change only when its state differs, so ticking a ticked row does nothing.
    // This also works on a disabled row, which a user could not tick.
    item(key)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
  }
  // Reads the state afresh on each call. No workflow and a workflow without result operations both
  // give an empty list.
  std::vector<std::string> workflow_keys() const {
    std::vector<std::string> keys;
    if (auto wf = controller.state.current_workflow()) {
      for (const auto& e : wf->result_operations) keys.push_back(e.op);
    }
    return keys;
  }
  // The pointer leads into the workflow held by the state and is good until that workflow is
  // edited or replaced, so it has to be fetched again after a tick.
  const ResultOperationConfig* entry(const std::string& key) const {
    auto wf = controller.state.current_workflow();
    if (!wf) return nullptr;
    for (const auto& e : wf->result_operations) {
      if (e.op == key) return &e;
    }
    return nullptr;
  }
  std::string tip(const std::string& key) const { return item(key)->toolTip(0).toStdString(); }
  // Looks at the row's own flag. A disabled tree does not change it, so a row can be enabled here
  // while the tree is greyed.
  bool enabled(const std::string& key) const {
    return (item(key)->flags() & Qt::ItemIsEnabled) != 0;
  }
  bool ticked(const std::string& key) const { return item(key)->checkState(0) == Qt::Checked; }

  // Declared first and therefore destroyed last, after the controller and the panel that may use
  // paths inside it.
  test::TempDir dir;
  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  // Empty until build() is called; the tests that use shown_in() leave it empty, so item(), tick()
  // and the like cannot be used there.
  std::unique_ptr<SyncOpsPanel> panel;
};

using Keys = std::vector<std::string>;

// ------------------------------------------------------------ Construction

TEST_F(OpsPanelTest, TheTreeListsEveryOperationByCategoryGreyedUntilACaptureIsLoaded) {
  build();
  QTreeWidget* tree = panel->operations_tree;
  // The greying has two layers: the tree as a whole is disabled, and the rows below lack the
  // enabled flag as well.
  EXPECT_FALSE(tree->isEnabled());
  EXPECT_EQ(tree->columnCount(), 2);
  EXPECT_EQ(tree->headerItem()->text(0), "Operations (Auto-enabled based on measurements)");
  EXPECT_EQ(tree->header()->sectionResizeMode(0), QHeaderView::Stretch);
  EXPECT_EQ(tree->header()->sectionResizeMode(1), QHeaderView::Fixed);

  // The tree is flattened into texts, with two blanks before an operation, so one comparison
  // covers order, nesting, names and keys.
  std::vector<std::string> layout;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* cat = tree->topLevelItem(i);
    layout.push_back(cat->text(0).toStdString() + "=" +
                     cat->data(0, Qt::UserRole).toString().toStdString());
    // A category keeps its enabled flag even when none of its operations can run.
    EXPECT_EQ(cat->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    EXPECT_TRUE(cat->isExpanded());
    for (int j = 0; j < cat->childCount(); ++j) {
      QTreeWidgetItem* op = cat->child(j);
      layout.push_back("  " + op->text(0).toStdString() + "=" +
                       op->data(0, Qt::UserRole).toString().toStdString());
      // Nothing can run without a capture.
      EXPECT_EQ(op->flags(), Qt::ItemIsUserCheckable);
      EXPECT_EQ(op->checkState(0), Qt::Unchecked);
      EXPECT_EQ(op->foreground(0).color(), QColor("#7f8c8d"));
      // The description and the requirement come earlier in the tip, so the shared warning is
      // checked at its end.
      EXPECT_TRUE(op->toolTip(0).endsWith("\n\nWARNING: No measurement data loaded"));
    }
  }
  EXPECT_EQ(layout, (Keys{"Generic=category_Generic", "  Broken=generic.broken",
                          "  Plain=generic.plain", "  With blob=generic.with_blob",
                          "  With mask=generic.with_mask", "Photosynthesis=category_Photosynthesis",
                          "  Failing=photosynthesis.failing", "  Fv/Fm=photosynthesis.fv_fm",
                          "  Light=photosynthesis.light", "  Pixels=photosynthesis.pixels",
                          "Spectral=category_Spectral", "  NDVI=spectral.ndvi"}));
  // A tip has up to three parts with a blank line between them: description, requirement, warning.
  // An operation without a requirement leaves out the middle part, as generic.plain shows.
  EXPECT_EQ(tip("photosynthesis.fv_fm"),
            "Maximum quantum yield.\n\nRequires PSD measurements\n\nWARNING: No measurement data "
            "loaded");
  EXPECT_EQ(tip("generic.plain"), "Counts pixels.\n\nWARNING: No measurement data loaded");

  // Edit buttons only for operations with parameters, disabled at first.
  for (const auto& [key, has] :
       std::vector<std::pair<std::string, bool>>{{"generic.plain", false},
                                                 {"generic.with_mask", true},
                                                 {"photosynthesis.fv_fm", true},
                                                 {"photosynthesis.pixels", true},
                                                 {"spectral.ndvi", false}}) {
    SCOPED_TRACE(key);
    QToolButton* button = OperationsBrowserPanel::edit_button_of(item(key));
    // Stops here on a mismatch, because the checks below use the button.
    ASSERT_EQ(button != nullptr, has);
    if (!button) {
      // A row without parameters has no widget in the second column, not merely a hidden button.
      EXPECT_EQ(tree->itemWidget(item(key), 1), nullptr);
      continue;
    }
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), "Edit operation parameters");
    EXPECT_FALSE(button->accessibleName().isEmpty());
  }

  // The same text has to reach the visible label and the screen reader.
  EXPECT_EQ(panel->selected_ops_label->text(), "Load measurement data to see available operations");
  EXPECT_EQ(count_line_read(), "Load measurement data to see available operations");
  EXPECT_EQ(panel->status_info_label->text(),
            "Load measurement data first, then select save location to enable results "
            "generation.");
  EXPECT_FALSE(panel->generate_results_btn->isEnabled());
  EXPECT_EQ(panel->generate_results_btn->text(), "Save All Results");
  EXPECT_EQ(panel->browse_folder_btn->text(), "Browse");
  // Filling the tree ticked nothing through the tick handler: it would
  // have made a workflow.
  EXPECT_FALSE(controller.state.current_workflow());
  EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");
  // Walks the whole panel, so a tree, button or line edit added later without an accessible name
  // fails here too.
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    if (qobject_cast<QTreeWidget*>(w) || qobject_cast<QAbstractButton*>(w) ||
        qobject_cast<QLineEdit*>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
  }
}

// The panel reads the setting while it is being built, so each case stores its value first and
// then builds a new panel.
TEST_F(OpsPanelTest, TheSaveLocationIsPrefilledFromTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<Value> stored;  // nullopt: nothing stored
    // nullopt means the panel holds no folder at all, and the field then shows its placeholder.
    std::optional<std::string> folder;
    QString shown;
  };
  const std::string home = QDir::homePath().toStdString();
  // A stored folder need not exist, but it has to be an absolute path in text form: 42 and
  // "results" are turned down, "/no/such/folder" is kept.
  const std::vector<Case> cases = {
      {"stored folder, missing on disk", Value("/no/such/folder"), "/no/such/folder",
       "/no/such/folder"},
      {"nothing stored: the home folder", std::nullopt, home, QString::fromStdString(home)},
      {"not a text", Value(42), std::nullopt, ""},
      {"a relative folder, as an earlier version kept a typed one", Value("results"), std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the value of SetUp or of the case before, without which the "nothing stored" case
    // would find one.
    config_delete("default_results_folder");
    if (c.stored) {
      ASSERT_TRUE(config_set("default_results_folder", *c.stored));
    }
    // The capture of the log has to start before build(), because the messages are written during
    // construction.
    test::LogCapture logs;
    build();
    EXPECT_EQ(panel->results_save_folder, c.folder);
    EXPECT_EQ(panel->results_folder_line_edit->text(), c.shown);
    if (c.folder) {
      EXPECT_TRUE(logs.has("INFO", "Pre-filled results folder from config: " + *c.folder));
    } else {
      // Only the start of the message is compared, since the reason after it differs between the
      // two refused values.
      EXPECT_TRUE(logs.contains("Could not load default results folder from config: "));
      EXPECT_EQ(panel->results_folder_line_edit->placeholderText(),
                "Select folder to save analysis results...");
    }
  }
}

// ---------------------------------------------------------- Availability

TEST_F(OpsPanelTest, VerdictsAndTextsForEveryRequirementForm) {
  build();
  using RM = RequiredMeasurements;
  // generic.plain has no mask requirement, so a copy with other measurements changes the verdict
  // through the measurements alone.
  const ResultOperationInfo plain = *get_result_operation_info("generic.plain");
  auto with = [&](std::optional<RM> r) {
    ResultOperationInfo info = plain;
    info.required_measurements = std::move(r);
    return info;
  };
  struct Case {
    const char* name;
    std::optional<RM> required;
    std::vector<std::string> types;  // of the loaded capture
    // The description depends on the requirement and not on the capture; the verdict depends on
    // both.
    std::string text;
    OperationVerdict verdict;
  };
  // A nested list is a group that has to be present as a whole. With (PMD + PML) or NPQ required,
  // PMD alone fails, while PML with PMD passes in either order.
  const std::vector<Case> cases = {
      {"none", std::nullopt, {"PSD"}, "Works with any measurements", {true, ""}},
      {"empty list", RM::all({}), {"PSD"}, "No requirements", {true, ""}},
      {"any of, one present",
       RM::any({"PSD", "PSL"}),
       {"PSL"},
       "Requires any of: PSD, PSL",
       {true, ""}},
      {"any of a group, part present",
       RM::any({std::vector<std::string>{"PMD", "PML"}, "NPQ"}),
       {"PMD"},
       "Requires any of: (PMD + PML), NPQ",
       {false, "Requires measurements: Requires any of: (PMD + PML), NPQ"}},
      {"any of a group, all present",
       RM::any({std::vector<std::string>{"PMD", "PML"}, "NPQ"}),
       {"PML", "PMD"},
       "Requires any of: (PMD + PML), NPQ",
       {true, ""}},
      {"a group alone",
       RM::any({std::vector<std::string>{"PMD", "PML"}}),
       {"PMD", "PML"},
       "Requires (PMD + PML) measurements",
       {true, ""}},
      {"one code, missing",
       RM::all({"PSD"}),
       {"CLR"},
       "Requires PSD measurements",
       {false, "Requires measurements: Requires PSD measurements"}},
      {"all of, one missing",
       RM::all({"PMD", "PML"}),
       {"PMD"},
       "Requires all: PMD, PML",
       {false, "Requires measurements: Requires all: PMD, PML"}},
      {"all of, both present",
       RM::all({"PMD", "PML"}),
       {"PML", "PMD"},
       "Requires all: PMD, PML",
       {true, ""}},
      {"codes compare exactly",
       RM::all({"PSD"}),
       {"psd"},
       "Requires PSD measurements",
       {false, "Requires measurements: Requires PSD measurements"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No signal is sent: the verdict is worked out from the state at the time of the call, so
    // setting the capture is enough.
    controller.state.set_current_capture(test::plant_capture(c.types));
    const ResultOperationInfo info = with(c.required);
    EXPECT_EQ(OperationsBrowserPanel::get_requirements_description(c.required), c.text);
    // The reason repeats the description after "Requires measurements: ", so a change to the
    // wording shows up in both columns of the table.
    EXPECT_EQ(panel->_is_operation_enabled(info), c.verdict);
    EXPECT_EQ(panel->is_operation_available(info), c.verdict.enabled);
  }
  // No capture: nothing can run, not even an operation without requirements.
  controller.state.set_current_capture(nullptr);
  EXPECT_EQ(panel->_is_operation_enabled(with(std::nullopt)),
            (OperationVerdict{false, "No measurement data loaded"}));
  // Shows that the missing capture is judged before the requirements, since this operation has
  // none.
  EXPECT_FALSE(panel->is_operation_available(with(std::nullopt)));
}

// Judges the mask requirement against the mask steps of the current workflow, without looking at
// the tree.
TEST_F(OpsPanelTest, MaskRequirementsAskTheWorkflowsChain) {
  build();
  struct Case {
    const char* name;
    std::string key;
    // An empty chain is a workflow without steps and nullopt is no workflow; both give the same
    // refusal for "any mask".
    std::optional<std::vector<std::string>> chain;  // nullopt: no workflow
    std::vector<std::string> types;
    OperationVerdict verdict;
  };
  // The texts tell two refusals apart: with no steps it reads "mask operation in workflow:", and
  // with steps that do not match it reads "mask operation:".
  const std::vector<Case> cases = {
      {"any mask, no workflow",
       "generic.with_mask",
       std::nullopt,
       {"PSD"},
       {false, "Requires at least one mask operation in workflow"}},
      {"any mask, empty chain",
       "generic.with_mask",
       Keys{},
       {"PSD"},
       {false, "Requires at least one mask operation in workflow"}},
      {"any mask, one step", "generic.with_mask", Keys{"hsv_mask"}, {"PSD"}, {true, ""}},
      {"patterns, no steps",
       "generic.with_blob",
       Keys{},
       {"PSD"},
       {false, "Requires mask operation in workflow: BLOB_*, thr?"}},
      {"patterns, no step matches",
       "generic.with_blob",
       Keys{"hsv_mask"},
       {"PSD"},
       {false, "Requires mask operation: BLOB_*, thr?"}},
      {"pattern matches ignoring case",
       "generic.with_blob",
       Keys{"hsv_mask", "blob_detect"},
       {"PSD"},
       {true, ""}},
      {"one-character wildcard", "generic.with_blob", Keys{"thr1"}, {"PSD"}, {true, ""}},
      {"measurement reason first",
       "spectral.ndvi",
       Keys{},
       {"PSD"},
       {false, "Requires measurements: Requires all: SPC, CLR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.state.set_current_capture(test::plant_capture(c.types));
    // Stays null when the case has no chain, which also removes the workflow of the case before.
    std::shared_ptr<Workflow> wf;
    if (c.chain) {
      wf = std::make_shared<Workflow>(new_workflow("w"));
      for (const auto& k : *c.chain) wf->mask_operations.push_back(mask_op(k));
    }
    controller.state.set_current_workflow(wf);
    EXPECT_EQ(panel->_is_operation_enabled(*get_result_operation_info(c.key)), c.verdict);
  }
}

// Follows one tree through three captures. Availability changes the look and the ticks of the
// rows, while the workflow keeps its two entries from start to end.
TEST_F(OpsPanelTest, TheDisplayGreysStrikesAndUnticksWhatCannotRun) {
  build();
  // fv_fm and ndvi are in the workflow; ndvi cannot run on a PSD capture.
  const auto wf = set_up(test::plant_capture({"PSD"}), {"photosynthesis.fv_fm", "spectral.ndvi"});
  EXPECT_TRUE(panel->operations_tree->isEnabled());

  EXPECT_TRUE(enabled("photosynthesis.fv_fm"));
  EXPECT_TRUE(ticked("photosynthesis.fv_fm"));
  // The colour pair is the visible sign: #cccccc for a row that can run, #7f8c8d for one that
  // cannot.
  EXPECT_EQ(item("photosynthesis.fv_fm")->foreground(0).color(), QColor("#cccccc"));
  EXPECT_FALSE(item("photosynthesis.fv_fm")->font(0).strikeOut());
  // Without a warning the tip ends after the requirement, and for generic.plain after the
  // description.
  EXPECT_EQ(tip("photosynthesis.fv_fm"), "Maximum quantum yield.\n\nRequires PSD measurements");
  EXPECT_EQ(tip("generic.plain"), "Counts pixels.");

  EXPECT_FALSE(enabled("spectral.ndvi"));
  // Unticked although the workflow lists it: a tick means the operation is chosen and can run.
  EXPECT_FALSE(ticked("spectral.ndvi"));
  // Assistive technology hears which rows cannot run.
  EXPECT_EQ(announced("spectral.ndvi"),
            (Announced{"Unavailable: Requires measurements: Requires all: SPC, CLR", true}));
  EXPECT_EQ(announced("photosynthesis.fv_fm"), (Announced{"", false}));
  EXPECT_EQ(item("spectral.ndvi")->foreground(0).color(), QColor("#7f8c8d"));
  EXPECT_TRUE(item("spectral.ndvi")->font(0).strikeOut());
  EXPECT_TRUE(item("spectral.ndvi")->font(0).italic());
  EXPECT_EQ(tip("spectral.ndvi"),
            "Vegetation index.\n\nWARNING: Requires measurements: Requires all: SPC, CLR");
  // The display leaves the workflow alone.
  EXPECT_EQ(workflow_keys(), (Keys{"photosynthesis.fv_fm", "spectral.ndvi"}));

  // A category whose operations all cannot run stays checkable, unticked.
  EXPECT_EQ(category("Spectral")->checkState(0), Qt::Unchecked);
  // The category stays enabled here, although its one operation cannot run.
  EXPECT_EQ(category("Spectral")->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);

  // Available again: the normal look, but the tick is the user's to give.
  controller.state.set_current_capture(test::plant_capture({"PSD", "SPC", "CLR"}));
  // Just the availability pass runs here. It unlocks the row but does not give the tick back, even
  // though the workflow still names ndvi.
  panel->update_operation_availability();
  EXPECT_TRUE(enabled("spectral.ndvi"));
  EXPECT_FALSE(ticked("spectral.ndvi"));
  EXPECT_EQ(announced("spectral.ndvi"), (Announced{"", false}));
  EXPECT_FALSE(item("spectral.ndvi")->font(0).strikeOut());
  EXPECT_EQ(tip("spectral.ndvi"), "Vegetation index.\n\nRequires all: SPC, CLR");

  // No measurements: the tree is disabled and unticked; looks and workflow stay.
  controller.state.set_current_capture(test::plant_capture({}));
  panel->update_operation_availability();
  // With no measurements the whole tree is switched off, while the rows keep the flags of the last
  // pass: fv_fm is unticked yet still enabled.
  EXPECT_FALSE(panel->operations_tree->isEnabled());
  EXPECT_FALSE(ticked("photosynthesis.fv_fm"));
  EXPECT_TRUE(enabled("photosynthesis.fv_fm"));
  EXPECT_EQ(workflow_keys(), (Keys{"photosynthesis.fv_fm", "spectral.ndvi"}));
  // The flag has to be down again after the pass, or later ticks by the user would be ignored.
  EXPECT_FALSE(panel->_updating_availability);
}

// A category's box compares its ticked rows with those that can run, so rows that cannot run count
// on neither side.
TEST_F(OpsPanelTest, CategoryStatesCountOnlyOperationsThatCanRun) {
  build();
  // Generic on a PSD capture without mask steps: broken and plain can run,
  // with_blob and with_mask cannot.
  set_up(test::plant_capture({"PSD"}));
  QTreeWidgetItem* generic = category("Generic");
  EXPECT_EQ(generic->checkState(0), Qt::Unchecked);
  tick("generic.plain");
  // One of the two rows that can run is ticked, hence partial.
  EXPECT_EQ(generic->checkState(0), Qt::PartiallyChecked);
  tick("generic.broken");
  // Two of two, so the category is checked although it has four rows.
  EXPECT_EQ(generic->checkState(0), Qt::Checked);

  // A ticked row that cannot run does not make the category checked.
  item("generic.with_mask")->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
  // Blocking the signals keeps the tick handler out, which would otherwise write the workflow and
  // recompute the category while the state is being arranged by hand.
  panel->operations_tree->blockSignals(true);
  item("generic.with_mask")->setCheckState(0, Qt::Checked);
  item("generic.with_mask")->setFlags(Qt::ItemIsUserCheckable);
  // Leaves plain ticked, broken unticked, and with_mask ticked but disabled. Counting every ticked
  // row would give two against two and a full check; counting rows that can run gives one of two.
  tick("generic.broken", false);
  panel->operations_tree->blockSignals(false);
  // Called directly, because the blocked signals have updated nothing.
  panel->_update_parent_checkbox(generic);
  EXPECT_EQ(generic->checkState(0), Qt::PartiallyChecked);

  // A category without children.
  auto* empty = new QTreeWidgetItem(panel->operations_tree);
  empty->setData(0, Qt::UserRole, "category_Empty");
  empty->setCheckState(0, Qt::Checked);
  panel->_update_parent_checkbox(empty);
  // Nothing out of nothing counts as unchecked, and the tick set by hand is taken away.
  EXPECT_EQ(empty->checkState(0), Qt::Unchecked);
}

// One row that the registry does not know must not end the pass over the others.
TEST_F(OpsPanelTest, AnUnknownRowIsLoggedAndTheOthersAreStillRefreshed) {
  build();
  controller.state.set_current_capture(test::plant_capture({"PSD"}));
  auto* stray = new QTreeWidgetItem(category("Generic"));
  // The row carries a key alone, and the pass looks operations up by that key.
  stray->setData(0, Qt::UserRole, "generic.gone");
  test::LogCapture logs;
  panel->update_operation_availability();
  EXPECT_TRUE(logs.has("ERROR",
                       "Error updating availability for operation generic.gone: Unknown result "
                       "operation: generic.gone"));
  // fv_fm was disabled when the panel was built and its category comes after Generic, so its being
  // enabled proves that the pass went on beyond the stray row.
  EXPECT_TRUE(enabled("photosynthesis.fv_fm"));
  EXPECT_FALSE(enabled("spectral.ndvi"));
}

// --------------------------------------------------------- Ticks and workflow

TEST_F(OpsPanelTest, TicksAreWrittenInTreeOrderAndUntickingDropsParameters) {
  build();
  set_up(test::plant_capture({"PSD"}));
  tick("photosynthesis.fv_fm");
  tick("generic.plain");
  // fv_fm was ticked first but is written second: the list follows the tree from top to bottom,
  // not the order of the clicks.
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain", "photosynthesis.fv_fm"}));
  EXPECT_EQ(panel->get_checked_operations(), workflow_keys());
  EXPECT_EQ(panel->selected_ops_label->text(), "Selected: 2 operation(s)");
  EXPECT_EQ(count_line_read(), "Selected: 2 operation(s)");
  // The edit button follows the tick; without an entry in the workflow there would be nothing to
  // edit.
  EXPECT_TRUE(OperationsBrowserPanel::edit_button_of(item("photosynthesis.fv_fm"))->isEnabled());

  // A new tick gets the registry defaults; edited values stay while ticked.
  ASSERT_TRUE(entry("photosynthesis.fv_fm"));
  EXPECT_EQ(entry("photosynthesis.fv_fm")->params, (ParamMap{{"low", 0.5}, {"label", "x"}}));
  // Index 1 is fv_fm, after generic.plain. The edit goes to the workflow directly, as if the
  // values had come from somewhere other than a tick.
  controller._edit_workflow([](Workflow& w) { w.result_operations[1].params = {{"low", 0.9}}; });
  tick("generic.broken");
  // The list was rewritten by the tick on broken, and the entry kept its values as they were: low
  // stays 0.9 and the absent label is not filled in from the defaults.
  EXPECT_EQ(entry("photosynthesis.fv_fm")->params, (ParamMap{{"low", 0.9}}));

  // Unticking drops the entry and its values; a new tick starts from the defaults.
  tick("photosynthesis.fv_fm", false);
  EXPECT_EQ(workflow_keys(), (Keys{"generic.broken", "generic.plain"}));
  EXPECT_FALSE(OperationsBrowserPanel::edit_button_of(item("photosynthesis.fv_fm"))->isEnabled());
  tick("photosynthesis.fv_fm");
  // Back at 0.5 and "x", so the 0.9 was not remembered while the row was unticked.
  EXPECT_EQ(entry("photosynthesis.fv_fm")->params, (ParamMap{{"low", 0.5}, {"label", "x"}}));

  // Unticking everything empties the list; the restore then leaves the tree as it is.
  test::LogCapture logs;
  // The loop removes the rows one at a time, so the list shrinks to nothing through ordinary
  // ticks.
  for (const auto& k : Keys{"generic.broken", "generic.plain", "photosynthesis.fv_fm"}) {
    tick(k, false);
  }
  EXPECT_TRUE(workflow_keys().empty());
  EXPECT_TRUE(logs.has("INFO", "No workflow or no result operations to restore"));
  EXPECT_TRUE(panel->get_checked_operations().empty());
  EXPECT_EQ(panel->selected_ops_label->text(), "No operations selected");
  EXPECT_EQ(count_line_read(), "No operations selected");
}

// A tick on a category is passed down to its rows, and the workflow then gets the whole selection
// in tree order.
TEST_F(OpsPanelTest, ACategoryTickTicksItsOperationsThatCanRun) {
  build();
  set_up(test::plant_capture({"PSD"}));
  QTreeWidgetItem* photo = category("Photosynthesis");
  photo->setCheckState(0, Qt::Checked);
  // light needs PSL or PMT and stays unticked.
  EXPECT_EQ(workflow_keys(),
            (Keys{"photosynthesis.failing", "photosynthesis.fv_fm", "photosynthesis.pixels"}));
  EXPECT_FALSE(ticked("photosynthesis.light"));
  // Three of the three rows that can run are ticked, so the unticked light does not hold the
  // category at partial.
  EXPECT_EQ(photo->checkState(0), Qt::Checked);
  EXPECT_TRUE(OperationsBrowserPanel::edit_button_of(item("photosynthesis.pixels"))->isEnabled());

  // The way back works the same: the rows lose their ticks and the workflow its entries.
  photo->setCheckState(0, Qt::Unchecked);
  EXPECT_TRUE(workflow_keys().empty());
  EXPECT_FALSE(ticked("photosynthesis.fv_fm"));
  // Nothing is left to restore, yet no edit button stays on an unticked row.
  EXPECT_FALSE(OperationsBrowserPanel::edit_button_of(item("photosynthesis.pixels"))->isEnabled());
}

// Sends real key presses to the tree, so it covers the path from key to tick that setCheckState
// leaves out.
TEST_F(OpsPanelTest, SpaceTicksTheCurrentRowFromTheKeyboard) {
  build();
  set_up(test::plant_capture({"PSD"}));
  QTreeWidget* tree = panel->operations_tree;
  // The tree takes the focus first, and the current row decides which box Space changes.
  tree->setFocus();
  tree->setCurrentItem(item("generic.plain"));
  QTest::keyClick(tree, Qt::Key_Space);
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain"}));
  tree->setCurrentItem(category("Photosynthesis"));
  // Space on a category has the effect of a click on its box: the rows that can run join the
  // workflow and light is left out.
  QTest::keyClick(tree, Qt::Key_Space);
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain", "photosynthesis.failing",
                                   "photosynthesis.fv_fm", "photosynthesis.pixels"}));
  // Enter on a ticked row with parameters opens its editor.
  tree->setCurrentItem(item("photosynthesis.fv_fm"));
  QTest::keyClick(tree, Qt::Key_Return);
  // Stops the test when no dialog came, since the next line reads the first call.
  ASSERT_EQ(prompter.kinds(), (Keys{"exec"}));
  EXPECT_EQ(prompter.calls[0].title, "Edit Parameters: Fv/Fm");
}

// A tick has to have a workflow to go into, so the panel makes one when the state holds none.
TEST_F(OpsPanelTest, TickingWithoutAWorkflowMakesOne) {
  build();
  controller.state.set_current_capture(test::plant_capture({"PSD"}));
  // Setting the capture does not announce it here, so the pass is called by hand to unlock the
  // rows.
  panel->update_operation_availability();
  test::LogCapture logs;
  tick("generic.plain");
  // The lines below use the workflow, so a missing one ends the test here.
  ASSERT_TRUE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.current_workflow()->title, "Auto-Generated Workflow");
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain"}));
  EXPECT_TRUE(logs.has("INFO", "Created new workflow for result operations"));
}

// The tick handler hears every item change, so it has to tell user ticks from changes to the
// second column and from changes the panel makes itself.
TEST_F(OpsPanelTest, ChangesOutsideColumnZeroAndDuringTheDisplayAreIgnored) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  // Calls the handler directly with column 1; the next line gets there through the item's own
  // change signal.
  panel->on_operation_checked(item("photosynthesis.fv_fm"), 1);
  item("photosynthesis.fv_fm")->setText(1, "x");
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain"}));
  // Raised by hand to act as if a display pass were under way. The row does get its tick, but
  // nothing is written to the workflow.
  panel->_updating_availability = true;
  tick("photosynthesis.fv_fm");
  panel->_updating_availability = false;
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain"}));
}

// Now the workflow leads and the tree follows. Each step puts a workflow into the state first and
// emits the signal after it.
TEST_F(OpsPanelTest, TheTreeIsRestoredFromALoadedOrChangedWorkflow) {
  build();
  const auto wf = set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  tick("photosynthesis.fv_fm");

  // A changed workflow that names a key without a row: the key stays until
  // the next write, which keeps the ticked rows only.
  auto changed = std::make_shared<Workflow>(new_workflow("changed"));
  changed->result_operations = {result_op("photosynthesis.pixels"), result_op("x.unknown")};
  controller.state.set_current_workflow(changed);
  emit controller.events.workflow_result_operations_changed();
  // The ticks of the earlier workflow, plain and fv_fm, are gone: the tree is set to the new
  // workflow, not added to.
  EXPECT_EQ(panel->get_checked_operations(), (Keys{"photosynthesis.pixels"}));
  // pixels is one of three rows that can run on a PSD capture, hence partial.
  EXPECT_EQ(category("Photosynthesis")->checkState(0), Qt::PartiallyChecked);
  EXPECT_EQ(panel->selected_ops_label->text(), "Selected: 1 operation(s)");
  EXPECT_EQ(workflow_keys(), (Keys{"photosynthesis.pixels", "x.unknown"}));
  // A save asks the panel to write its ticks first, and that write is what drops x.unknown.
  emit controller.events.workflow_save_requested();
  EXPECT_EQ(workflow_keys(), (Keys{"photosynthesis.pixels"}));

  // A workflow without result operations: nothing stays ticked, so a run
  // or a save holds none either.
  auto empty = std::make_shared<Workflow>(new_workflow("empty"));
  controller.state.set_current_workflow(empty);
  emit controller.events.workflow_loaded();
  EXPECT_TRUE(panel->get_checked_operations().empty());
  // The button has to go back as well, or an unticked row could still open its editor.
  EXPECT_FALSE(OperationsBrowserPanel::edit_button_of(item("photosynthesis.pixels"))->isEnabled());
  EXPECT_EQ(category("Photosynthesis")->checkState(0), Qt::Unchecked);
  EXPECT_EQ(panel->selected_ops_label->text(), "No operations selected");
  // The write before a save must not bring back operations from the workflow that was shown
  // earlier.
  emit controller.events.workflow_save_requested();
  EXPECT_TRUE(workflow_keys().empty());
}

// After a workflow file is loaded, what the capture cannot feed (and keys
// no operation has) leaves the workflow at once, so the tree and the
// workflow list agree, and the status row says what was set aside.
TEST_F(OpsPanelTest, ALoadedWorkflowKeepsOnlyWhatTheCaptureCanRun) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  auto loaded = std::make_shared<Workflow>(new_workflow("from file"));
  // One entry the capture cannot feed, one it can with values of its own, and one key without an
  // operation.
  loaded->result_operations = {result_op("spectral.ndvi"),
                               result_op("photosynthesis.pixels", {{"size", Value::list({3, 9})}}),
                               result_op("x.unknown")};
  controller.state.set_current_workflow(loaded);
  // The message is in place before the signal, because the panel adds its remark to the text it
  // finds there.
  controller.state.show(StatusNote::success("Workflow loaded from plan.yaml"));
  // The spy is made before the signal, so it sees the announcement the panel makes while handling
  // it.
  QSignalSpy changed(&controller.events, &UIEventBus::workflow_result_operations_changed);
  emit controller.events.workflow_loaded();
  EXPECT_EQ(panel->get_checked_operations(), (Keys{"photosynthesis.pixels"}));
  EXPECT_EQ(workflow_keys(), (Keys{"photosynthesis.pixels"}));
  ASSERT_TRUE(entry("photosynthesis.pixels"));
  // Dropping the neighbours must not reset what stays: the size from the file is kept, not
  // replaced by the default 10 to 500.
  EXPECT_EQ(entry("photosynthesis.pixels")->params.at("size"), Value::list({3, 9}));
  EXPECT_EQ(changed.count(), 1);  // the workflow list redraws
  // A known operation is given by its display name, NDVI, and an unknown key as it stands.
  EXPECT_EQ(controller.state.message(),
            "Workflow loaded from plan.yaml; set aside (this capture cannot run them): NDVI, "
            "x.unknown");

  // Nothing to set aside: the workflow and the message stay as they are.
  auto fine = std::make_shared<Workflow>(new_workflow("fine"));
  fine->result_operations = {result_op("generic.plain")};
  controller.state.set_current_workflow(fine);
  controller.state.show(StatusNote::success("Workflow loaded from fine.yaml"));
  emit controller.events.workflow_loaded();
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain"}));
  // No remark is added when the list did not change.
  EXPECT_EQ(controller.state.message(), "Workflow loaded from fine.yaml");

  // Without measurements nothing can be judged: nothing is set aside.
  controller.state.set_current_capture(nullptr);
  // Nothing was set aside before, so the state still holds this same workflow object and the new
  // list is seen without setting it again.
  fine->result_operations = {result_op("generic.plain"), result_op("spectral.ndvi")};
  emit controller.events.workflow_loaded();
  EXPECT_EQ(workflow_keys(), (Keys{"generic.plain", "spectral.ndvi"}));
}

// A mask step changes which operations can run, so adding or removing one has to refresh
// availability and ticks together.
TEST_F(OpsPanelTest, MaskStepSignalsRunTheSameResynchronisation) {
  build();
  const auto wf = set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  // with_mask starts locked, as the chain is empty.
  EXPECT_FALSE(enabled("generic.with_mask"));
  controller._edit_workflow(
      [](Workflow& w) { w.mask_operations.push_back(mask_op("threshold_mask")); });
  controller._edit_workflow(
      [](Workflow& w) { w.result_operations.push_back(result_op("generic.with_mask")); });
  test::LogCapture logs;
  // The arguments are an index and a null pointer: what the panel needs it takes from the workflow
  // in the state, so the edits above have to come first.
  emit controller.events.mask_operation_added(0, nullptr);
  EXPECT_TRUE(enabled("generic.with_mask"));
  EXPECT_TRUE(ticked("generic.with_mask"));
  EXPECT_FALSE(enabled("generic.with_blob"));  // "thr?" is four characters
  // The edit by itself does not refresh the panel; the signal on the next line does.
  controller._edit_workflow([](Workflow& w) { w.mask_operations.clear(); });
  emit controller.events.mask_operation_removed(0);
  EXPECT_FALSE(enabled("generic.with_mask"));
  EXPECT_FALSE(ticked("generic.with_mask"));
  const auto lines = logs.records();
  // Exactly two lines, one for each of the two signals. More would mean that the edits or the
  // display started passes of their own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO: OperationsBrowserPanel: Workflow result operations changed, "
                       "syncing UI"),
            2);
}

// Loads through the controller, which fills the workflow itself, and checks that the tree takes
// over its choice.
TEST_F(OpsPanelTest, ACaptureLoadTicksWhatTheControllerEnabled) {
  build();
  load(test::plant_capture({"PSD"}));
  EXPECT_EQ(panel->get_checked_operations(),
            (Keys{"generic.broken", "generic.plain", "photosynthesis.failing",
                  "photosynthesis.fv_fm", "photosynthesis.pixels"}));
  // The same keys in the same order, so the tree and the workflow agree without a tick by the
  // user.
  EXPECT_EQ(panel->get_checked_operations(), workflow_keys());
  // A refresh of all panels leaves this one alone.
  tick("generic.plain", false);
  // A refresh that ticked rows again from the capture would undo the user's choice here.
  controller.refresh_all_panels();
  EXPECT_FALSE(ticked("generic.plain"));
}

// Compares two ways to empty the selection: clearing drops the ticks, while a reset also locks the
// rows.
TEST_F(OpsPanelTest, ClearingAndResettingEmptyTheWorkflowAndLockTheRows) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain", "photosynthesis.fv_fm"});
  // Clearing goes through to the workflow and does not stop at the display.
  panel->clear_all_selections();
  EXPECT_TRUE(workflow_keys().empty());
  EXPECT_TRUE(panel->get_checked_operations().empty());

  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  panel->reset_panel_state();
  EXPECT_TRUE(workflow_keys().empty());
  // Locked although the capture would allow it; the reset does not ask for the requirements.
  EXPECT_FALSE(enabled("generic.plain"));
  EXPECT_EQ(category("Generic")->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
  // Just the operation rows are locked. The tree and the categories stay enabled.
  EXPECT_TRUE(panel->operations_tree->isEnabled());
  // The next availability pass unlocks them again.
  emit controller.events.capture_loaded();
  // Shows that the lock is a matter of row flags and does not outlast the next announced capture.
  EXPECT_TRUE(enabled("generic.plain"));
}

// ------------------------------------------------- Button and status line

TEST_F(OpsPanelTest, TheGenerateButtonAndStatusLineFollowCaptureFolderAndTicks) {
  // The folder is given to the panel directly, so a case can hold an empty text, which counts as
  // no folder.
  struct Case {
    const char* name;
    std::vector<std::string> types;  // empty: no capture
    std::optional<std::string> folder;
    bool tick_one;
    bool enabled;
    QString status;
  };
  // The missing capture is reported first, then the missing folder. Ticks do not decide whether
  // the button works, only which ready text is shown, because raw images can be saved without any
  // operation.
  const std::vector<Case> cases = {
      {"no capture",
       {},
       "/out",
       true,
       false,
       "Load measurement data first, then select save location to enable results generation."},
      {"folder and ticks",
       {"PSD"},
       "/out",
       true,
       true,
       "Ready to generate results and save raw images!"},
      {"folder, no ticks",
       {"PSD"},
       "/out",
       false,
       true,
       "Ready to save raw images! (Select operations for analysis results)"},
      {"an empty folder text is no save location",
       {"PSD"},
       "",
       false,
       false,
       "Set save location to enable raw image saving and results generation."},
      {"no folder",
       {"PSD"},
       std::nullopt,
       true,
       false,
       "Set save location to enable raw image saving and results generation."},
  };
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel is shared by the cases, so the ticks of the case before are taken away first.
    panel->clear_all_selections();
    set_up(c.types.empty() ? nullptr : test::plant_capture(c.types),
           c.tick_one ? Keys{"generic.plain"} : Keys{});
    if (c.types.empty()) {
      controller.state.set_current_capture(nullptr);
      emit controller.events.capture_loaded();
    }
    panel->results_save_folder = c.folder;
    // Writing the field directly tells nobody, so button and status line are brought up to date by
    // hand.
    panel->update_generate_button_state();
    EXPECT_EQ(panel->generate_results_btn->isEnabled(), c.enabled);
    EXPECT_EQ(panel->status_info_label->text().toStdString(), c.status.toStdString());
    // Read out with the label's name, the state follows the text.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(panel->status_info_label);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Generation status");
    // The description has to change along with the text, and a value set once at construction
    // would fail from the second status on.
    EXPECT_EQ(a->text(QAccessible::Description).toStdString(), c.status.toStdString());
  }
  // A capture whose type list is empty counts as no measurements.
  set_up(test::plant_capture({}), {"generic.plain"});
  panel->results_save_folder = "/out";
  panel->update_generate_button_state();
  // The capture object exists and a folder is set, yet with no measurements in it the button stays
  // off.
  EXPECT_FALSE(panel->generate_results_btn->isEnabled());
}

// The chosen folder has to reach four places: the panel, the field, the configuration and the
// status line.
TEST_F(OpsPanelTest, BrowsingChoosesAndRemembersTheFolder) {
  build();
  set_up(test::plant_capture({"PSD"}));
  // A copy of the folder prefilled from SetUp, for comparison after the cancelled dialog.
  const std::string first = *panel->results_save_folder;

  // Cancelled: nothing changes.
  panel->browse_folder_btn->click();
  // No folder was queued in the prompter, and it then answers as a cancelled dialog.
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "folder");
  EXPECT_EQ(prompter.calls[0].title, "Select Results Save Location");
  // The dialog opens at the folder in use, so the user does not start from the top.
  EXPECT_EQ(prompter.calls[0].text, first);
  EXPECT_EQ(panel->results_save_folder, first);

  const std::string chosen = path_text(dir.path() / "chosen");
  // The queued path is the answer to the next folder dialog. The folder is not created on disk.
  prompter.folders.push_back(QString::fromStdString(chosen));
  test::LogCapture logs;
  panel->browse_folder_btn->click();
  EXPECT_EQ(panel->results_save_folder, chosen);
  EXPECT_EQ(panel->results_folder_line_edit->text().toStdString(), chosen);
  // Stored at once and not only at exit, which is what lets the next panel start there.
  EXPECT_EQ(config_get("default_results_folder"), Value(chosen));
  EXPECT_TRUE(logs.has("INFO", "Results save folder set to: " + chosen));
  EXPECT_TRUE(logs.has("INFO", "Updated default_results_folder in config to: " + chosen));
  EXPECT_EQ(panel->status_info_label->text(),
            "Ready to save raw images! (Select operations for analysis results)");

  // Without a folder the configured one is offered; the next panel starts there.
  panel->results_save_folder.reset();
  panel->browse_folder_btn->click();
  // Just the starting point is of interest here: with no folder in the panel it comes from the
  // configuration.
  EXPECT_EQ(prompter.calls.back().text, chosen);
  // The old panel has to be gone before build(), so that the new one can get the folder from
  // nowhere but the configuration.
  panel.reset();
  build();
  EXPECT_EQ(panel->results_save_folder, chosen);
}

// The save location says it is editable and is: a typed folder confirmed
// with Enter is taken as a browsed one; a path that is no folder is
// refused with a warning.
TEST_F(OpsPanelTest, ATypedSaveLocationIsCheckedAndTakenOnEnter) {
  build();
  set_up(test::plant_capture({"PSD"}));
  QLineEdit* field = panel->results_folder_line_edit;
  // Asks the accessibility interface, since that is where the field tells a screen reader that it
  // can be edited.
  const QAccessible::State state = QAccessible::queryAccessibleInterface(field)->state();
  EXPECT_TRUE(state.editable);
  EXPECT_FALSE(state.readOnly);
  const std::string before = *panel->results_save_folder;

  const fs::path typed_folder = dir.path() / "typed";
  // A typed folder has to exist, unlike a prefilled one, so it is created first.
  fs::create_directories(typed_folder);
  const fs::path not_a_folder = dir.path() / "file.txt";
  test::write_file(not_a_folder, "x");
  struct Case {
    std::string typed;
    std::optional<std::string> taken;  // nothing: refused
  };
  // Blanks around a path are cut off, and a text of blanks alone is refused. The one accepted case
  // has to stay last, because the refused ones compare the configuration with `before`.
  const Case cases[] = {
      {path_text(dir.path() / "missing"), std::nullopt},
      {path_text(not_a_folder), std::nullopt},
      {"   ", std::nullopt},
      {"  " + path_text(typed_folder) + "  ", path_text(typed_folder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Counts the boxes so far, so each case can ask for exactly one more or none.
    const size_t calls = prompter.calls.size();
    const std::string in_use = *panel->results_save_folder;
    field->setFocus();
    // The typed text replaces the selected one; without the selection it would be added to the
    // path already there.
    field->selectAll();
    QTest::keyClicks(field, QString::fromStdString(c.typed));
    QTest::keyClick(field, Qt::Key_Return);
    if (c.taken) {
      EXPECT_EQ(prompter.calls.size(), calls);
      EXPECT_EQ(panel->results_save_folder, c.taken);
      EXPECT_EQ(field->text().toStdString(), *c.taken);
      EXPECT_EQ(config_get("default_results_folder"), Value(*c.taken));
    } else {
      ASSERT_EQ(prompter.calls.size(), calls + 1);
      EXPECT_EQ(prompter.calls.back().kind, "warning");
      EXPECT_EQ(prompter.calls.back().title, "Folder Not Found");
      // A refusal changes neither the folder in use nor the field, which goes back to showing it.
      EXPECT_EQ(panel->results_save_folder, in_use);
      EXPECT_EQ(field->text().toStdString(), in_use);
      EXPECT_EQ(config_get("default_results_folder"), Value(before));
    }
  }
}

// The folder a run writes into is the one the field shows: a typed folder
// is taken when the field is left or when Save All Results is pressed with
// the text still in it; a folder that cannot be used is refused on the
// spot and the field shows the folder in use again.
TEST_F(OpsPanelTest, TheFolderWrittenIsTheFolderTheFieldShows) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  const std::string a = path_text(dir.path() / "A");
  const std::string b = path_text(dir.path() / "B");
  const std::string c = path_text(dir.path() / "C");
  // The three folders are made first, because a typed path that does not exist would be refused.
  for (const std::string& f : {a, b, c}) fs::create_directories(fs::u8path(f));
  panel->use_results_folder(a);
  panel->show();
  panel->activateWindow();
  // Focus moves only in an active window, and the cases below depend on the field losing its
  // focus.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  QLineEdit* field = panel->results_folder_line_edit;
  // Leaves the text unconfirmed in the field, so the case itself decides how it is left.
  const auto type = [&](const std::string& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, QString::fromStdString(text));
  };
  // The folder the last run made its timestamped folder in.
  const auto written_into = [&] {
    const std::optional<std::string> run = controller.state.last_saved_results_folder();
    // A run makes a folder of its own inside the save location, so the parent of the reported path
    // is the folder to compare. "(none)" shows up in a failure when no run has saved.
    return run ? path_text(fs::u8path(*run).parent_path()) : std::string("(none)");
  };
  const auto save_all = [&] {
    // Emptied first, so the list afterwards holds the boxes of this run alone; one information box
    // means a run without errors or refusals.
    prompter.calls.clear();
    QTest::mouseClick(panel->generate_results_btn, Qt::LeftButton);
    EXPECT_EQ(prompter.kinds(), (Keys{"information"}));
  };

  // Typed, then left with Tab.
  type(b);
  QTest::keyClick(field, Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), field);
  // The field is handled through the event loop after the focus has moved, so the configuration is
  // right only after the events are worked off.
  QCoreApplication::processEvents();
  EXPECT_EQ(config_get("default_results_folder"), Value(b));
  save_all();
  EXPECT_EQ(field->text().toStdString(), b);
  EXPECT_EQ(written_into(), b);
  EXPECT_EQ(config_get("default_results_folder"), Value(b));

  // Typed, and Save All Results pressed while the text is still in the field.
  type(c);
  prompter.calls.clear();
  // click() does not move the focus, so the field sends no sign of being left. The run itself has
  // to take the text that is still in it.
  panel->generate_results_btn->click();
  EXPECT_EQ(prompter.kinds(), (Keys{"information"}));
  EXPECT_EQ(field->text().toStdString(), c);
  EXPECT_EQ(written_into(), c);

  // Refused when the field is left or confirmed: the field shows the folder
  // in use again, and that folder is the one written.
  struct Case {
    std::string typed;
    Qt::Key key;
    std::string said;
  };
  // A relative path is refused with its own reason, and by both ways out of the field.
  const Case cases[] = {
      {path_text(dir.path() / "missing"), Qt::Key_Tab, "must be an existing folder"},
      {"results", Qt::Key_Return, "not a relative one"},
      {"results", Qt::Key_Tab, "not a relative one"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    prompter.calls.clear();
    type(k.typed);
    QTest::keyClick(field, k.key);
    QCoreApplication::processEvents();  // the field is taken once the focus moved
    // One box and not two: giving the focus to the warning must not count as leaving the field
    // once more.
    ASSERT_EQ(prompter.kinds(), (Keys{"warning"}));
    // The focus is back in the field, where the user can correct the path.
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(prompter.calls[0].title, "Folder Not Found");
    EXPECT_NE(prompter.calls[0].text.find(k.said), std::string::npos) << prompter.calls[0].text;
    EXPECT_EQ(field->text().toStdString(), c);
    EXPECT_EQ(config_get("default_results_folder"), Value(c));
    // The run proves that the refused text is not kept anywhere: it still writes into the folder
    // the field shows.
    save_all();
    EXPECT_EQ(written_into(), c);
  }
}

// ------------------------------------------------------------- Generation

TEST_F(OpsPanelTest, TheOverlayGetsOneStepPerOperationPlusThree) {
  build();
  set_up(test::plant_capture({"PSD"}));
  panel->generate_results_btn->click();  // no ticks: raw images only
  // Five rows that can run on a PSD capture; the two that fail during the run still count as
  // steps.
  for (const auto& k : Keys{"generic.plain", "generic.broken", "photosynthesis.fv_fm",
                            "photosynthesis.pixels", "photosynthesis.failing"}) {
    tick(k);
  }
  prompter.calls.clear();
  panel->generate_results_btn->click();
  // Both clicks led to a run, the first without a single tick.
  ASSERT_EQ(panel->runs.size(), 2u);
  EXPECT_EQ(panel->runs[0].status, "Saving raw images...");
  // With no operations just the fixed part remains, 0 + 3.
  EXPECT_EQ(panel->runs[0].steps, 3);
  EXPECT_EQ(panel->runs[1].status, "Generating analysis results...");
  // Five operations and the fixed three, 5 + 3 = 8.
  EXPECT_EQ(panel->runs[1].steps, 8);
  EXPECT_FALSE(panel->runs[1].progress.empty());
}

// Runs the same panel twice, first without operations and then with two that fail, and compares
// the whole text of the box.
TEST_F(OpsPanelTest, ARunReportsItsFailuresInTheSummary) {
  build();
  set_up(test::plant_capture({"PSD"}));
  panel->generate_results_btn->click();
  ASSERT_EQ(prompter.calls.size(), 1u);
  // Saving raw images alone is a complete run and not an error, with both counts at 0.
  EXPECT_EQ(prompter.calls[0].kind, "information");
  EXPECT_EQ(prompter.calls[0].title, "Generation Complete");
  ASSERT_TRUE(controller.state.last_saved_results_folder());
  // The folder name is made during the run, so it is read from the state and set into the expected
  // text.
  const std::string written = *controller.state.last_saved_results_folder();
  EXPECT_EQ(prompter.calls[0].text,
            "\u2713  Execution completed successfully\n\nStatistics:\n  Total operations: 0\n  "
            "Successful: 0\n\nResults folder:\n  " +
                written +
                "\n\nCheck the timestamped folder for:\n  result_summary.txt - Operation "
                "summary\n  raw_images/ - Original images (TIFF format)\n  results/ - Analysis "
                "results");
  EXPECT_TRUE(fs::is_directory(*controller.state.last_saved_results_folder()));
  EXPECT_EQ(controller.state.message(),
            "Results saved to: " + *controller.state.last_saved_results_folder());

  // Five ticked operations, two of which fail.
  for (const auto& k : Keys{"generic.plain", "generic.broken", "photosynthesis.fv_fm",
                            "photosynthesis.pixels", "photosynthesis.failing"}) {
    tick(k);
  }
  prompter.calls.clear();
  panel->generate_results_btn->click();
  // Two failures still give a single box, since they are gathered in the summary instead of being
  // shown one by one.
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "warning");
  EXPECT_EQ(prompter.calls[0].title, "Completed with Errors");
  // broken and failing are the two that fail, so 5 - 2 = 3 are successful. The Failed line and the
  // pointer to detailed error information belong to this form of the text.
  EXPECT_EQ(prompter.calls[0].text,
            "\u26a0\ufe0f  Execution completed with 2 error(s)\n\nStatistics:\n  Total "
            "operations: 5\n  Successful: 3\n  Failed: 2\n\nResults folder:\n  " +
                *controller.state.last_saved_results_folder() +
                "\n\nCheck the timestamped folder for:\n  result_summary.txt - Detailed error "
                "information\n  raw_images/ - Original images\n  results/ - Successful operation "
                "outputs");
}

// Results can hold keys from elsewhere, so the summary counts failures by the workflow's list and
// not by the results.
TEST_F(OpsPanelTest, FailuresAreCountedAmongTheWorkflowsOperationsOnly) {
  build();
  const auto wf = set_up(test::plant_capture({"PSD"}), {"generic.plain", "photosynthesis.fv_fm"});
  BundleResults results;
  // The one entry that counts: its key is in the workflow and its value is a record with "error".
  results["photosynthesis.fv_fm"] = Value(ValueMap{{"error", "bad"}});
  results["spectral.ndvi"] = Value(ValueMap{{"error", "not in the workflow"}});
  results["other.one"] = Value(ValueMap{{"error", "nor this"}});
  // A plain text is not a record with an "error" field, so generic.plain counts as successful.
  results["generic.plain"] = Value("an error text, not a record");
  controller.state.set_last_results(results);
  // The handler is called directly with a record of a completed run, so the results can be set by
  // hand without running anything.
  panel->_on_generate_success(OperationsBrowserPanel::GenerationRecord{true, "/out"});
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Completed with Errors");
  EXPECT_NE(prompter.calls[0].text.find("with 1 error(s)"), std::string::npos);
  // Two entries in the workflow and one failure among them give 1 successful; counting the foreign
  // keys would give 3 errors.
  EXPECT_NE(prompter.calls[0].text.find("Total operations: 2\n  Successful: 1\n  Failed: 1"),
            std::string::npos);
}

// A mask step that could not make its mask: the operations ran on an empty
// one, which the box says.
TEST_F(OpsPanelTest, AFailedMaskStepIsAnErrorOfTheSummary) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  controller.state.set_last_results(BundleResults{});
  OperationsBrowserPanel::GenerationRecord record{true, "/out"};
  // The step's error comes with the run's record and not with the results, which are empty here.
  record.run.failed_mask_steps = {{1, "auto_mask", "Image 'Nothing' not found"}};
  panel->_on_generate_success(record);
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "warning");
  EXPECT_EQ(prompter.calls[0].title, "Completed with Errors");
  // Everything from "Check" on is cut off. The step counts as an error in the first line but not
  // as a failed operation, so it reads 1 error, Failed: 0, and gets a line of its own.
  EXPECT_EQ(prompter.calls[0].text.substr(0, prompter.calls[0].text.find("\n\nCheck")),
            "\u26a0\ufe0f  Execution completed with 1 error(s)\n\nStatistics:\n  Total "
            "operations: 1\n  Successful: 1\n  Failed: 0\n  Failed mask steps: 1");
}

// A region run writes its summaries in the regions' folders, a
// whole-capture run one beside them: the box says where to look.
TEST_F(OpsPanelTest, TheBoxSaysWhereTheSummariesAre) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  controller.state.set_last_results(BundleResults{});
  // The number of regions picks the path of the summary, and a failed step picks the wording and
  // the kind of box.
  struct Case {
    size_t regions;
    bool failed_step;
    std::string kind;
    std::string summary;
  };
  // 0 regions stands for a run over the whole capture. The four cases pair both kinds of run with
  // and without a failed step.
  const std::vector<Case> cases{
      {0, false, "information", "  result_summary.txt - Operation summary\n"},
      {3, false, "information",
       "  results/roi_<region>/result_summary.txt - Operation summary of each region\n"},
      {0, true, "warning", "  result_summary.txt - Detailed error information\n"},
      {2, true, "warning",
       "  results/roi_<region>/result_summary.txt - Detailed error information of each "
       "region\n"},
  };
  for (const Case& c : cases) {
    // The prompter keeps its calls between cases, so they are cleared before the count.
    prompter.calls.clear();
    OperationsBrowserPanel::GenerationRecord record{true, "/out"};
    record.run.regions = c.regions;
    if (c.failed_step) record.run.failed_mask_steps = {{1, "auto_mask", "Image 'X' not found"}};
    panel->_on_generate_success(record);
    ASSERT_EQ(prompter.calls.size(), 1u) << c.regions;
    EXPECT_EQ(prompter.calls[0].kind, c.kind) << c.regions;
    const std::string& text = prompter.calls[0].text;
    // The heading is part of the search, so the summary has to be the first entry below it.
    EXPECT_NE(text.find("\n\nCheck the timestamped folder for:\n" + c.summary), std::string::npos)
        << text;
  }
}

// Goes through the ways a run can end without a result and checks for each which box comes and
// what the status row keeps.
TEST_F(OpsPanelTest, FailedCancelledAndRefusedRuns) {
  build();
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});

  // A run that fails: one box, "Generation Failed" with the cause; the
  // status row keeps no message of an earlier success.
  panel->results_save_folder = path_text(dir.path() / "file");
  { std::ofstream(dir.path() / "file") << "x"; }
  test::LogCapture logs;
  // Puts an older success into the status row, so that its disappearance can be seen.
  controller.state.show(StatusNote::success("Results saved to: /earlier"));
  panel->generate_results_btn->click();
  ASSERT_EQ(prompter.kinds(), (Keys{"critical"}));
  EXPECT_EQ(prompter.calls[0].title, "Generation Failed");
  // The cause comes from the file system and may differ between platforms, so the fixed start is
  // compared and the rest is taken from the box itself.
  const std::string head = "Failed to generate results:\n\n";
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with `head`.
  ASSERT_EQ(prompter.calls[0].text.rfind(head, 0), 0u) << prompter.calls[0].text;
  const std::string cause = prompter.calls[0].text.substr(head.size());
  EXPECT_FALSE(cause.empty());
  // The log has to give the same cause as the box.
  EXPECT_TRUE(logs.has("ERROR", "Error during results generation: " + cause));
  EXPECT_EQ(controller.state.message().value_or(""), "");

  // A cancelled run shows no box; the status row says it was cancelled, not
  // where an earlier run saved.
  prompter.calls.clear();
  controller.state.show(StatusNote::success("Results saved to: /earlier"));
  // A usable folder again, so the cancellation is the one thing that stops this run.
  panel->results_save_folder = path_text(dir.path() / "out");
  panel->cancel_before_start = true;
  panel->generate_results_btn->click();
  // The user asked for the cancellation, so no box has to be closed; the log and the status row
  // are enough.
  EXPECT_TRUE(prompter.calls.empty());
  EXPECT_TRUE(logs.has("INFO", "Results generation cancelled by user"));
  EXPECT_EQ(controller.state.message(), "Results generation cancelled by user");
  panel->cancel_before_start = false;

  // A failure whose text speaks of cancelling is still a failure.
  panel->_on_generate_error("Cancel button of the camera jammed");
  // The kind of ending must not be read from the words of the error text, which here contains
  // "Cancel".
  EXPECT_EQ(prompter.kinds(), (Keys{"critical"}));

  // A run the controller did not carry out is no success, and is shown alone.
  prompter.calls.clear();
  // The controller leaves its reason in the status row. The panel moves it into the box and clears
  // the row, so it is not said twice.
  controller.state.show(StatusNote::failure("Results generation failed: disk full"));
  // The record says false: the operation returned without an exception, yet nothing was carried
  // out.
  panel->_on_generate_success(OperationsBrowserPanel::GenerationRecord{false, "/out"});
  EXPECT_EQ(controller.state.message().value_or(""), "");
  ASSERT_EQ(prompter.kinds(), (Keys{"critical"}));
  EXPECT_EQ(prompter.calls[0].title, "Generation Failed");
  EXPECT_EQ(prompter.calls[0].text,
            "Failed to generate results:\n\nResults generation failed: disk full");

  // No folder: a warning and no run.
  prompter.calls.clear();
  // Taken before the refusals, to show that no run was started by them.
  const size_t runs = panel->runs.size();
  for (const std::optional<std::string>& folder :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    panel->results_save_folder = folder;
    // Calls the handler itself, because the button would be disabled without a folder.
    panel->on_generate_results_clicked();
  }
  ASSERT_EQ(prompter.kinds(), (Keys{"warning", "warning"}));
  EXPECT_EQ(prompter.calls[0].title, "No Save Location");
  EXPECT_EQ(prompter.calls[0].text, "Please select a save location first.");
  EXPECT_EQ(panel->runs.size(), runs);
}

// The status row as drawn: after a run into A, a run into B that is
// cancelled says so, not where A's run saved.
TEST_F(OpsPanelTest, ACancelIsSaidInTheDrawnStatusRow) {
  build();
  // A second panel on the same controller, so the test reads the row as it is drawn and not only
  // the message in the state.
  std::unique_ptr<StatusBarPanel> status(make_panel<StatusBarPanel>(&controller, nullptr));
  set_up(test::plant_capture({"PSD"}), {"generic.plain"});
  const std::string a = path_text(dir.path() / "A");
  const std::string b = path_text(dir.path() / "B");
  for (const std::string& f : {a, b}) fs::create_directories(fs::u8path(f));
  // Reads the label anew at each call, as its text changes between the runs.
  const auto shown = [&] { return status->status_label->text().toStdString(); };

  panel->use_results_folder(a);
  panel->generate_results_btn->click();
  // The slash after the folder shows that the run made its own folder inside it.
  ASSERT_TRUE(shown().starts_with("Results saved to: " + a + "/")) << shown();

  prompter.calls.clear();
  panel->use_results_folder(b);
  panel->cancel_before_start = true;
  // The run into B is cancelled before it starts, while the state still knows the folder written
  // in A.
  panel->generate_results_btn->click();
  EXPECT_TRUE(prompter.calls.empty());
  // The message is followed by " | " and further parts of the row, so just the start is compared.
  EXPECT_TRUE(shown().starts_with("Results generation cancelled by user | ")) << shown();
  EXPECT_EQ(shown().find("Results saved to"), std::string::npos) << shown();
  // The cancelled run must not leave the row showing work in progress.
  EXPECT_EQ(status->phase_label->text().toStdString(), "IDLE");
  // The button still opens A's run, the one written last.
  EXPECT_TRUE(status->results_folder_button->toolTip().toStdString().find("\n" + a + "/") !=
              std::string::npos)
      << status->results_folder_button->toolTip().toStdString();
}

// Uses the panel's own start of a run, with the worker and the overlay that SyncOpsPanel leaves
// out.
TEST_F(OpsPanelTest, GenerationRunsOnTheWorkerBehindTheOverlay) {
  QMainWindow window;
  OperationsBrowserPanel* real = shown_in(window);
  set_up(test::plant_capture({"PSD"}), {"generic.plain", "photosynthesis.fv_fm"});
  // Brings the ticks in line with the workflow before the run, so both operations are sure to be
  // counted.
  real->sync_operations_from_workflow();
  real->results_save_folder = path_text(dir.path() / "out");
  real->generate_results_btn->click();
  // A QPointer turns null when the overlay is deleted, so it does not dangle after the run.
  QPointer<CancellableProgressOverlay> overlay = real->_cancellable_overlay;
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->status->text(), "Generating analysis results...");
  // Two operations and the fixed three steps.
  EXPECT_EQ(overlay->total_steps, 5);
  // qWait keeps the event loop going, which the worker needs to hand its result back. The loop
  // gives up after 3000 rounds of 10 ms, about 30 seconds, so a stuck run fails instead of
  // hanging.
  for (int i = 0; i < 3000 && real->background_run_active(); ++i) QTest::qWait(10);
  ASSERT_FALSE(real->background_run_active());
  // The overlay is gone by the time the run is reported as over, so it does not stay on top of the
  // panel.
  EXPECT_FALSE(real->_cancellable_overlay);
  ASSERT_EQ(prompter.kinds(), (Keys{"information"}));
  EXPECT_EQ(prompter.calls[0].title, "Generation Complete");
}

// ------------------------------------------------------- Parameter editing

TEST_F(OpsPanelTest, TheEditorOpensFittedToTheCaptureAndStoresAcceptedValues) {
  build();
  set_up(test::plant_capture({"PSD"}, 20, 31), {"photosynthesis.pixels"});
  // Gives the entry a size of its own and a key the operation does not declare, to see what the
  // editor does with each.
  controller._edit_workflow([](Workflow& w) {
    w.result_operations[0].params = {{"size", Value::list({1, 2})}, {"old", 7}};
  });
  std::vector<OperationParameter> seen;
  ParamMap seen_values;
  // Runs in place of the dialog's event loop. The dialog is looked at and copied here, because it
  // need not outlive the click; the cast throws when a different dialog was opened.
  prompter.on_exec = [&](QDialog& d) {
    auto& dialog = dynamic_cast<ResultOperationParameterDialog&>(d);
    seen = dialog.parameters;
    seen_values = dialog.current_values;
    return static_cast<int>(QDialog::Accepted);
  };
  QSignalSpy changed(&controller.events, &UIEventBus::workflow_result_operations_changed);
  OperationsBrowserPanel::edit_button_of(item("photosynthesis.pixels"))->click();
  ASSERT_EQ(prompter.kinds(), (Keys{"exec"}));
  EXPECT_EQ(prompter.calls[0].title, "Edit Parameters: Pixels");
  ASSERT_EQ(seen.size(), 2u);
  // 20 x 31 = 620 pixels in a frame, in place of the declared 1000.
  EXPECT_EQ(seen[0].max_value, Value(620));
  // The upper end of the default is half the frame, 620 / 2 = 310, instead of 500; the lower end
  // stays 10.
  EXPECT_EQ(seen[0].default_value, Value::list({10, 310}));
  // The choices are built as type and image name from the capture, so PSD/Fm joins the declared
  // PSD/F0.
  EXPECT_EQ(seen[1].choices, Value::list({"PSD/F0", "PSD/Fm"}));
  // The declared default "Fm" is turned into the full choice it stands for.
  EXPECT_EQ(seen[1].default_value, Value("PSD/Fm"));
  // Fitting changes the declarations and not the user's values: both arrive in the dialog as they
  // were stored.
  EXPECT_EQ(seen_values, (ParamMap{{"size", Value::list({1, 2})}, {"old", 7}}));
  // The registry keeps its own declarations.
  const auto registry = get_result_operation_info("photosynthesis.pixels")->parameters->get();
  // The fitting has to work on a copy, or the limits of this capture would stay for the next one.
  EXPECT_EQ(registry[0].max_value, Value(1000));
  EXPECT_EQ(registry[0].default_value, Value::list({10, 500}));

  // The dialog's values replace the entry's as a whole.
  ASSERT_TRUE(entry("photosynthesis.pixels"));
  const ParamMap& stored = entry("photosynthesis.pixels")->params;
  // "old" was passed in but is not among the dialog's values, so a merge instead of a replacement
  // would have kept it.
  EXPECT_EQ(stored.count("old"), 0u);
  // The entry had no channel before; the dialog returns a value for it, which is stored too.
  EXPECT_EQ(stored.count("channel"), 1u);
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(ticked("photosynthesis.pixels"));
}

// After the dialog closes, the keyboard should be where it was, so that the user can go on to the
// next row without starting over.
TEST_F(OpsPanelTest, TheKeyboardIsBackOnTheEditButtonAfterTheEditor) {
  QMainWindow window;
  OperationsBrowserPanel* real = shown_in(window);
  window.activateWindow();
  // Without an active window there is no focus widget to compare with.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  set_up(test::plant_capture({"PSD"}), {"photosynthesis.fv_fm", "photosynthesis.pixels"});
  real->sync_operations_from_workflow();
  // Accepting changes the workflow and refreshes the tree while rejecting does not, so both ways
  // back are tried.
  for (const int answer : {QDialog::Accepted, QDialog::Rejected}) {
    prompter.exec_result = answer;
    QToolButton* button =
        OperationsBrowserPanel::edit_button_of(real->operation_item("photosynthesis.pixels"));
    // Reaches the button by Tab alone, so a button outside the tab order fails here.
    ASSERT_TRUE(test::tab_to(button)) << answer;
    ASSERT_TRUE(test::press(Qt::Key_Space)) << answer;
    EXPECT_EQ(prompter.calls.back().title, "Edit Parameters: Pixels");
    // Works off what was left for the event loop, so the focus is read after it has settled.
    QApplication::processEvents();
    QWidget* focused = QApplication::focusWidget();
    // The button is looked up again, so the check holds even if the refresh has given the row a
    // new one.
    EXPECT_EQ(focused,
              OperationsBrowserPanel::edit_button_of(real->operation_item("photosynthesis.pixels")))
        << answer << " " << (focused ? focused->accessibleName().toStdString() : "(none)");
  }
}

// Calls the fitting step alone, with frame sizes picked to show the product and the rounding.
TEST_F(OpsPanelTest, PixelRangesFollowTheFrameSize) {
  build();
  struct Case {
    int rows, cols;
    Value dflt;
    Value max, fitted;
  };
  // The maximum is rows times columns, and the default's upper end is half of it rounded down: 21
  // x 31 = 651 gives 325. A default that is a single number and not a pair stays as it is.
  const std::vector<Case> cases = {
      {20, 31, Value::list({10, 500}), Value(620), Value::list({10, 310})},
      {21, 31, Value::list({10, 500}), Value(651), Value::list({10, 325})},
      {21, 31, Value(5), Value(651), Value(5)},
  };
  for (const Case& c : cases) {
    controller.state.set_current_capture(test::plant_capture({"PSD"}, c.rows, c.cols));
    // Declared without a maximum, so the one found afterwards comes from the frame size.
    std::vector<OperationParameter> params = {OperationParameter(
        {.name = "size", .param_type = ParameterType::IMAGE_PIXEL_RANGE, .default_value = c.dflt})};
    panel->_update_dynamic_parameters(params);
    EXPECT_EQ(params[0].max_value, c.max);
    EXPECT_EQ(params[0].default_value, c.fitted);
  }
  // A capture without images or without channels changes nothing.
  controller.state.set_current_capture(test::plant_capture({"PSD"}, 6, 8, {}));
  auto params = get_result_operation_info("photosynthesis.pixels")->parameters->get();
  const auto before = params;
  // The measurement is there but holds no images, so there is neither a frame size nor a channel
  // to fit to, and the declarations stay whole.
  panel->_update_dynamic_parameters(params);
  EXPECT_EQ(params, before);
}

// Opens the editor by its method and not by the button, so it can be asked for keys whose button
// is missing or disabled.
TEST_F(OpsPanelTest, EditorRefusalsAndCancellation) {
  build();
  set_up(test::plant_capture({"PSD"}), {"photosynthesis.fv_fm"});
  // The spy starts after set_up(), so the counts below belong to the editor alone.
  QSignalSpy changed(&controller.events, &UIEventBus::workflow_result_operations_changed);
  test::LogCapture logs;

  // Cancelled: the workflow stays and nothing is announced.
  panel->_open_parameter_editor("photosynthesis.fv_fm");
  EXPECT_TRUE(logs.has("INFO", "Dialog cancelled by user"));
  // The entry came without parameters and stays that way: the defaults shown in a cancelled dialog
  // must not slip into it.
  EXPECT_TRUE(entry("photosynthesis.fv_fm")->params.empty());
  EXPECT_EQ(changed.count(), 0);

  // No parameters: no dialog.
  prompter.calls.clear();
  panel->_open_parameter_editor("generic.plain");
  EXPECT_TRUE(prompter.calls.empty());
  // Known but without parameters is just logged, while an unknown key brings up a box.
  EXPECT_TRUE(logs.has("WARNING", "No operation info or parameters found for generic.plain"));

  // An unknown key.
  panel->_open_parameter_editor("x.unknown");
  // The lookup fails with an error, which the panel catches and shows instead of passing it on.
  ASSERT_EQ(prompter.kinds(), (Keys{"warning"}));
  EXPECT_EQ(prompter.calls[0].title, "Error");
  EXPECT_EQ(prompter.calls[0].text,
            "Failed to open parameter editor: Unknown result operation: x.unknown");

  // Accepted for a key without an entry: nothing stored, the change is still announced.
  prompter.calls.clear();
  prompter.exec_result = QDialog::Accepted;
  panel->_open_parameter_editor("generic.with_mask");
  // Accepting does not add an operation to the workflow; that is left to the tick.
  EXPECT_EQ(workflow_keys(), (Keys{"photosynthesis.fv_fm"}));
  EXPECT_EQ(changed.count(), 1);

  // No workflow: the dialog opens with the defaults and accepting stores nothing.
  controller.state.set_current_workflow(nullptr);
  panel->_open_parameter_editor("photosynthesis.fv_fm");
  EXPECT_TRUE(logs.has("WARNING", "No workflow found in controller state"));
  // Still 1 from the step before: without a workflow there is no change to announce, even though
  // the dialog was accepted.
  EXPECT_EQ(changed.count(), 1);
}

}  // namespace
}  // namespace vx
