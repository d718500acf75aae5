/*
 * These tests drive a real MeasurementsImagesPanel that is bound to a real Controller. A test
 * makes a capture and a workflow current, then calls the panel or sends a signal on the
 * controller's event bus, and reads back the tabs, the close buttons and the thumbnail highlights.
 * A recorder on the same bus collects the selections the panel announces, and the controller's
 * state shows what was saved and which steps remain. Old tabs go by deferred deletion, so a test
 * that checks that something was freed has to deliver those deletions first.
 */
#include "ui/panels/browse/image_tabs_panel.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browse_fixtures.h"
#include "support/log_capture.h"
#include "ui/keyboard_walk.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/shell/shell_fakes.h"

namespace vx {
namespace {

using test::BusRecorder;
using test::LogCapture;
using Strings = std::vector<std::string>;

// The keys come out in the map's own iteration order, so an expected list has to be written in
// that order.
template <class Map>
Strings keys(const Map& map) {
  Strings out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Delivers the pending deleteLater() calls of all objects at once. The tests do not return to an
// event loop between steps, so without this a QPointer or weak_ptr check could still find an old
// tab alive.
void process_deletions() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class ImagesPanelTest : public ::testing::Test {
 protected:
  // The prompter is in place before the panel is built. The recorder joins the bus last and starts
  // out empty for each test.
  ImagesPanelTest() : controller(test::no_reader), scoped(prompter) {
    panel.reset(make_panel<MeasurementsImagesPanel>(&controller, nullptr));
    recorder = std::make_unique<BusRecorder>(controller.events);
  }

  // Makes the capture and a workflow with these steps current.
  std::shared_ptr<const Workflow> load(std::shared_ptr<CaptureSet> capture,
                                       std::vector<MaskOperationConfig> steps = {}) {
    // Nothing here refreshes the panel directly: a test follows up with refresh() or with a signal
    // such as capture_loaded.
    controller.state.set_current_capture(std::move(capture));
    auto wf = std::make_shared<Workflow>(new_workflow("wf"));
    // The steps go in before the controller gets the workflow. Later changes go through
    // controller._edit_workflow, because the state hands out workflows as const.
    wf->mask_operations = std::move(steps);
    controller.set_workflow(wf);
    return controller.state.current_workflow();
  }

  QTabWidget& tabs() const { return *panel->main_tab_widget; }
  Strings titles() const {
    Strings out;
    for (int i = 0; i < tabs().count(); ++i) out.push_back(tabs().tabText(i).toStdString());
    return out;
  }
  // Positions of the tabs with a close button.
  std::vector<int> closable() const {
    // A button on either side of the tab counts. With the raw tab and three steps that all have
    // results, the answer is {3}.
    std::vector<int> out;
    for (int i = 0; i < tabs().count(); ++i) {
      if (tabs().tabBar()->tabButton(i, QTabBar::RightSide) ||
          tabs().tabBar()->tabButton(i, QTabBar::LeftSide)) {
        out.push_back(i);
      }
    }
    return out;
  }
  // at() throws for an unknown tab or type, so a wrong name fails the test instead of giving back
  // a null page.
  MeasurementImagesTabWidget* page(const std::string& main, const std::string& code) const {
    return panel->main_tabs.at(main)->measurement_tabs.at(code);
  }
  // "main > code > image" of every selected thumbnail in the panel.
  Strings highlighted() const {
    // Walks all pages, not just the visible one. A highlight left behind on another tab therefore
    // shows up as an extra entry and breaks the comparison with a single expected string.
    Strings out;
    for (const auto& [main, tab] : panel->main_tabs) {
      for (const auto& [code, p] : tab->measurement_tabs) {
        for (QListWidgetItem* item : p->thumbnail_list->selectedItems()) {
          out.push_back(main + " > " + code + " > " + item->text().toStdString());
        }
      }
    }
    return out;
  }
  std::string current_title() const { return tabs().tabText(tabs().currentIndex()).toStdString(); }
  std::vector<std::pair<std::string, std::string>> selections() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : recorder->selections) out.emplace_back(s.context, s.name);
    return out;
  }
  // Context first, then image name. An empty optional means that part has not been saved.
  std::pair<std::optional<std::string>, std::optional<std::string>> saved() const {
    return {controller.state.selected_image_context(), controller.state.selected_image_name()};
  }

  // The order of these members matters. They are destroyed from the bottom up, so the recorder
  // goes first, then the panel, and the controller that both were built on goes last.
  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  std::unique_ptr<MeasurementsImagesPanel> panel;
  std::unique_ptr<BusRecorder> recorder;
};

const std::string kMask = "threshold_mask";
// The number in a title counts from 1 while step indices count from 0: mask(1) is "Mask 1:
// threshold_mask" and belongs to step index 0.
std::string mask(int n) { return "Mask " + std::to_string(n) + ": " + kMask; }

TEST_F(ImagesPanelTest, WithoutCaptureOneNoDataTab) {
  // Building the panel creates no tabs; the first refresh does, even if it only has the
  // placeholder to show.
  EXPECT_EQ(tabs().count(), 0);
  EXPECT_EQ(panel->panel_class_name(), "MeasurementsImagesPanel");
  EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");
  panel->refresh();
  EXPECT_EQ(titles(), Strings{"No Data"});
  EXPECT_TRUE(closable().empty());
  const auto* label = tabs().widget(0)->findChild<QLabel*>();
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "No measurement data loaded");
  // The placeholder is a tab of the widget but has no entry in the panel's own maps, so code that
  // walks main_tabs does not meet it.
  EXPECT_TRUE(panel->main_tabs.empty());
  EXPECT_TRUE(panel->mask_tab_indices.empty());

  // A workflow loaded without a capture selects nothing.
  emit controller.events.workflow_loaded();
  EXPECT_EQ(titles(), Strings{"No Data"});
  EXPECT_TRUE(recorder->selections.empty());
}

TEST_F(ImagesPanelTest, RefreshBuildsRawAndMaskTabsWithACloseButtonOnTheLastOnly) {
  struct Case {
    const char* what;
    std::vector<MaskOperationConfig> steps;
    Strings titles;
    std::vector<int> closable;
    // Tab position to step index. The raw tab takes position 0, so each step sits one further
    // right than its index: {3, 2} means that tab 3 shows step 2.
    std::map<int, int> indices;
  };
  const auto ok = test::keep_all_step;
  const auto bad = test::failing_step;  // its step and every later one have no result
  // The last case is the subtle one. "Mask 1" is the last tab, but its step is not the last in the
  // workflow, since the failing step after it got no tab. It therefore has no close button, and
  // closable is empty.
  const std::vector<Case> cases = {
      {"no steps", {}, {"Raw Images"}, {}, {}},
      {"three steps",
       {ok(), ok(), ok()},
       {"Raw Images", mask(1), mask(2), mask(3)},
       {3},
       {{1, 0}, {2, 1}, {3, 2}}},
      {"a last step without result", {ok(), bad()}, {"Raw Images", mask(1)}, {}, {{1, 0}}},
  };
  // The cases share one panel, so each refresh also has to clear away the tabs of the case before
  // it.
  for (const Case& c : cases) {
    load(test::capture_with({"PSD", "CHL"}), c.steps);
    panel->refresh();
    EXPECT_EQ(titles(), c.titles) << c.what;
    EXPECT_EQ(closable(), c.closable) << c.what;
    EXPECT_EQ(panel->mask_tab_indices, c.indices) << c.what;
    // Looked up again in each round, because a refresh replaces the tab that owns this widget.
    QTabWidget* inner = panel->main_tabs.at("Raw Images")->measurements_tab_widget;
    ASSERT_EQ(inner->count(), 2) << c.what;
    EXPECT_EQ(inner->tabText(0), "PSD");
    EXPECT_EQ(inner->tabText(1), "CHL");
    // If the flag stayed set after a refresh, the next one would be dropped.
    EXPECT_FALSE(panel->_refresh_in_progress);
  }

  // A masked capture without one of the capture's types has no page for it.
  std::shared_ptr<CaptureSet> partial = test::capture_with({"CHL", "GFP"});
  panel->_add_mask_tab("Mask 9: x", partial, {"PSD", "CHL"}, 8, false);
  // Only types found in both the list and the masked capture get a page: PSD is missing from the
  // capture and GFP from the list, which leaves CHL.
  EXPECT_EQ(keys(panel->main_tabs.at("Mask 9: x")->measurement_tabs), Strings{"CHL"});
}

TEST_F(ImagesPanelTest, RebuildKeepsTheCurrentTabsAndDeletesTheOldOnes) {
  load(test::capture_with({"PSD", "CHL"}), {test::keep_all_step(), test::keep_all_step()});
  panel->refresh();
  // Both levels are moved off their first tab, so a rebuild that simply started at 0 would fail
  // the checks below.
  tabs().setCurrentIndex(1);
  panel->main_tabs.at(mask(1))->measurements_tab_widget->setCurrentIndex(1);
  // A QPointer turns null when its object is destroyed, so it can tell a deleted tab from one that
  // was only taken out of the widget.
  const QPointer<MainTabWidget> old_tab(panel->main_tabs.at(mask(1)));

  panel->refresh();
  EXPECT_EQ(tabs().currentIndex(), 1);
  EXPECT_EQ(panel->main_tabs.at(mask(1))->measurements_tab_widget->currentIndex(), 1);
  process_deletions();
  EXPECT_TRUE(old_tab.isNull());

  // A remembered position that no longer exists is not applied.
  tabs().setCurrentIndex(2);
  // Two steps give positions 0 to 2. Without the last step only 0 and 1 remain, so the remembered
  // 2 does not fit and the first tab becomes current.
  controller._edit_workflow([](Workflow& w) { w.mask_operations.pop_back(); });
  panel->refresh();
  EXPECT_EQ(tabs().count(), 2);
  EXPECT_EQ(tabs().currentIndex(), 0);
}

TEST_F(ImagesPanelTest, PriorityImageAfterALoad) {
  struct Case {
    Strings codes;
    std::string context;
  };
  // The winning type is second in the first two lists and first in the third, so neither "take the
  // first" nor "take the last" would pass all three.
  for (const Case& c : std::vector<Case>{{{"SPC", "PSD"}, "Raw Images > PSD"},
                                         {{"CHL", "CLR"}, "Raw Images > CLR"},
                                         {{"PMT", "ADP"}, "Raw Images > PMT"}}) {
    recorder->selections.clear();
    load(test::capture_with(c.codes));
    emit controller.events.capture_loaded();
    ASSERT_EQ(recorder->selections.size(), 1u) << c.context;
    const test::Selection& s = recorder->selections[0];
    EXPECT_EQ(s.context, c.context);
    EXPECT_EQ(s.name, "F1");  // the last image of the grid
    // The type codes used here have three letters, so the end of the context is the code: "Raw
    // Images > PSD" has 16 characters, and from position 13 on it reads "PSD".
    const std::string code = c.context.substr(c.context.size() - 3);
    // The announced image has to use the same pixel buffer as the capture's own image, not a copy
    // of it.
    EXPECT_TRUE(s.image.shares_buffer_with(
        controller.state.current_capture()->get_measurement(code)->images().at("F1")));
    EXPECT_FALSE(s.overlay);
    EXPECT_EQ(saved(), std::make_pair(std::optional<std::string>(c.context),
                                      std::optional<std::string>("F1")));
    EXPECT_EQ(highlighted(), Strings{c.context + " > F1"});
    QTabWidget* inner = panel->main_tabs.at("Raw Images")->measurements_tab_widget;
    EXPECT_EQ(inner->tabText(inner->currentIndex()).toStdString(), code);
  }

  // A curve picture after the frames: the last frame is shown, since a
  // mask preview cannot be laid over a picture; only pictures: the last.
  const std::string curve = "OJIP all-frames log visualisation";
  // In the second set Fm is present but holds an empty Image, so it is passed over and F0 is
  // chosen.
  for (const auto& [images, expected] : std::vector<std::pair<ImageSet, std::string>>{
           {ImageSet{{"F0", test::ramp16()}, {"Fm", test::ramp16()}, {curve, test::rgb8()}}, "Fm"},
           {ImageSet{{"F0", test::ramp16()}, {"Fm", Image()}, {curve, test::rgb8()}}, "F0"},
           {ImageSet{{"OJIP Curve visualisation", test::rgb8()}, {curve, test::rgb8()}}, curve}}) {
    recorder->selections.clear();
    load(test::capture_of({{"PSD", images}}));
    emit controller.events.capture_loaded();
    ASSERT_EQ(recorder->selections.size(), 1u) << expected;
    EXPECT_EQ(recorder->selections[0].name, expected);
    EXPECT_EQ(highlighted(), Strings{"Raw Images > PSD > " + expected});
  }

  // The chosen type has no images: a warning, nothing emitted, the saved
  // selection unchanged.
  recorder->selections.clear();
  LogCapture log;
  // PMT is chosen over ADP although it is empty: the panel does not move on to the next type that
  // has images. The pair saved below points at ADP, so a change to it would be noticed.
  load(test::capture_of({{"PMT", ImageSet{}}, {"ADP", ImageSet{{"A", test::ramp16()}}}}));
  controller.state.set_selected_image_context(std::string("Raw Images > ADP"));
  controller.state.set_selected_image_name(std::string("A"));
  emit controller.events.capture_loaded();
  EXPECT_TRUE(recorder->selections.empty());
  EXPECT_TRUE(
      log.has("WARNING", "MeasurementsImagesPanel._auto_select_priority_image: No images in PMT"));
  EXPECT_EQ(saved().first, std::optional<std::string>("Raw Images > ADP"));
  // The refresh put the saved highlight back.
  EXPECT_EQ(highlighted(), Strings{"Raw Images > ADP > A"});
}

TEST_F(ImagesPanelTest, AClickIsSavedHighlightedOnceAndAnnouncedWithItsStepsOverlay) {
  load(test::capture_with({"PSD"}));
  panel->refresh();
  std::shared_ptr<CaptureSet> masked = test::capture_with({"PSD"}, "plant_masked");
  // The overlay is set on the masked capture only. That is why the click on the raw page has to
  // announce none and the click on the step's page has to announce this very buffer.
  const Image drawing = test::rgb8(6, 8);
  masked->set_viz_overlay(drawing);
  // Added by hand, with no matching step in the workflow, so the refresh further down does not
  // bring this tab back.
  panel->_add_mask_tab("Mask 1: roi", masked, {"PSD"}, 0, true);

  MeasurementImagesTabWidget* raw = page("Raw Images", "PSD");
  // Row 0 is F0 and row 1 is F1. The first click leaves a highlight on the raw page, which the
  // second click on another page has to remove.
  raw->_on_thumbnail_clicked(raw->thumbnail_list->item(0));
  MeasurementImagesTabWidget* step = page("Mask 1: roi", "PSD");
  step->_on_thumbnail_clicked(step->thumbnail_list->item(1));

  ASSERT_EQ(recorder->selections.size(), 2u);
  EXPECT_EQ(recorder->selections[0].context, "Raw Images > PSD");
  EXPECT_EQ(recorder->selections[0].name, "F0");
  EXPECT_FALSE(recorder->selections[0].overlay);
  EXPECT_EQ(recorder->selections[1].context, "Mask 1: roi > PSD");
  ASSERT_TRUE(recorder->selections[1].overlay);
  EXPECT_TRUE(recorder->selections[1].overlay->shares_buffer_with(drawing));
  EXPECT_TRUE(recorder->selections[1].image.shares_buffer_with(step->images_data.at("F1")));
  EXPECT_EQ(saved(), std::make_pair(std::optional<std::string>("Mask 1: roi > PSD"),
                                    std::optional<std::string>("F1")));
  EXPECT_EQ(highlighted(), Strings{"Mask 1: roi > PSD > F1"});
  EXPECT_EQ(current_title(), "Mask 1: roi");

  // A refresh loses the highlight and puts it back from the saved pair; a
  // saved tab that is gone leaves nothing highlighted.
  panel->refresh();
  EXPECT_TRUE(highlighted().empty());  // the step tab was not rebuilt (no workflow step)
  // The third part of this context is ignored: the tab and the type are enough to find the page,
  // and the name comes from its own field.
  controller.state.set_selected_image_context(std::string("Raw Images > PSD > extra"));
  controller.state.set_selected_image_name(std::string("F1"));
  panel->refresh();
  EXPECT_EQ(highlighted(), Strings{"Raw Images > PSD > F1"});
}

TEST_F(ImagesPanelTest, LocatingReportsWhatItCannotFind) {
  load(test::capture_with({"PSD", "CHL"}));
  panel->refresh();
  struct Case {
    std::string context, name, warning;
    Strings highlighted;
  };
  const std::string at = "MeasurementsImagesPanel._set_selection: ";
  // Each case gets one level further before it fails: no separator, unknown main tab, unknown
  // type, unknown image. The warnings list what was available at that level.
  const std::vector<Case> cases = {
      {"Raw Images", "F0", at + "Invalid context format: Raw Images", {}},
      {"Mask 7: x > PSD",
       "F0",
       at + "Main tab 'Mask 7: x' not found. Available: ['Raw Images']",
       {}},
      {"Raw Images > GFP",
       "F0",
       at + "Measurement tab 'GFP' not found in main tab 'Raw Images'. Available: ['PSD', 'CHL']",
       {}},
      {"Raw Images > CHL",
       "Fm",
       at + "Could not find image 'Fm' in available items: ['F0', 'F1']",
       {}},
  };
  for (const Case& c : cases) {
    // Puts a highlight on the page first, so the empty result also shows that
    // _clear_all_selections removed it and the failed search set no new one.
    page("Raw Images", "PSD")->thumbnail_list->setCurrentRow(0);
    LogCapture log;
    panel->_clear_all_selections();
    panel->_set_selection(c.context, c.name);
    EXPECT_TRUE(log.has("WARNING", c.warning)) << c.context;
    EXPECT_EQ(highlighted(), c.highlighted) << c.context;
  }
  // The missing image still switched both tab levels.
  QTabWidget* inner = panel->main_tabs.at("Raw Images")->measurements_tab_widget;
  // CHL is at position 1. The search switches tabs as it goes down, before it looks for the image,
  // and does not switch back when the image is missing.
  EXPECT_EQ(inner->currentIndex(), 1);
}

TEST_F(ImagesPanelTest, AnAddedStepAppendsItsTabAndSelectsInIt) {
  std::shared_ptr<const Workflow> wf = load(test::capture_with({"PSD"}), {test::keep_all_step()});
  panel->refresh();
  EXPECT_EQ(closable(), std::vector<int>{1});

  // The step is in the workflow; the bus brings its masked capture.
  controller._edit_workflow(
      [](Workflow& w) { w.mask_operations.push_back(test::keep_all_step()); });
  std::shared_ptr<CaptureSet> masked = test::capture_with({"PSD"}, "plant_masked_masked");
  masked->set_viz_overlay(test::rgb8(6, 8));
  // The index on the bus counts from 0, so 1 is the second step and its tab is mask(2). The tab
  // before it loses its close button, since it is no longer the last.
  emit controller.events.mask_operation_added(1, masked);
  EXPECT_EQ(titles(), (Strings{"Raw Images", mask(1), mask(2)}));
  EXPECT_EQ(closable(), std::vector<int>{2});
  EXPECT_EQ(current_title(), mask(2));
  ASSERT_EQ(recorder->selections.size(), 1u);
  EXPECT_EQ(recorder->selections[0].context, mask(2) + " > PSD");
  EXPECT_EQ(recorder->selections[0].name, "F1");
  EXPECT_TRUE(recorder->selections[0].overlay);
  // The panel keeps the very capture that came over the bus under the tab's title; it does not
  // compute its own.
  EXPECT_EQ(panel->masked_captures.at(mask(2)), masked);

  // An index beyond the chain changes nothing.
  LogCapture log;
  // The workflow has two steps at this point, so the valid indices are 0 and 1.
  emit controller.events.mask_operation_added(2, masked);
  EXPECT_EQ(titles().size(), 3u);
  EXPECT_TRUE(log.has(
      "WARNING", "MeasurementsImagesPanel._on_mask_added: Invalid mask_index 2 or no workflow"));

  // No capture came and none can be had: a full refresh, no selection.
  controller._edit_workflow([](Workflow& w) { w.mask_operations.push_back(test::failing_step()); });
  emit controller.events.mask_operation_added(2, nullptr);
  EXPECT_TRUE(log.has("ERROR",
                      "MeasurementsImagesPanel._on_mask_added: Failed to generate mask result, "
                      "falling back to full refresh"));
  EXPECT_EQ(titles(), (Strings{"Raw Images", mask(1), mask(2)}));
  // Still the one selection from the first added step; the full refresh announces nothing.
  EXPECT_EQ(recorder->selections.size(), 1u);
}

TEST_F(ImagesPanelTest, ARemovedStepTakesItsTabsAndTheirSuccessorsAreRebuilt) {
  struct Case {
    const char* what;
    int steps;
    int removed;
    Strings titles;
    std::vector<int> closable;
    std::string selected;
  };
  // All steps are alike, so after a removal the titles differ only in their numbers: taking the
  // first of three leaves two steps, renumbered 1 and 2. The selection goes to the last remaining
  // tab, which is the raw tab once no step is left.
  const std::vector<Case> cases = {
      {"the first of three", 3, 0, {"Raw Images", mask(1), mask(2)}, {2}, mask(2) + " > PSD"},
      {"the last of three", 3, 2, {"Raw Images", mask(1), mask(2)}, {2}, mask(2) + " > PSD"},
      {"the only one", 1, 0, {"Raw Images"}, {}, "Raw Images > PSD"},
  };
  for (const Case& c : cases) {
    load(test::capture_with({"PSD"}),
         std::vector<MaskOperationConfig>(static_cast<size_t>(c.steps), test::keep_all_step()));
    panel->refresh();
    recorder->selections.clear();
    // No refresh() follows: the panel has to react to the removal by itself, and with exactly one
    // announced selection.
    ASSERT_TRUE(controller.remove_mask_from_workflow(c.removed)) << c.what;
    EXPECT_EQ(titles(), c.titles) << c.what;
    EXPECT_EQ(closable(), c.closable) << c.what;
    ASSERT_EQ(recorder->selections.size(), 1u) << c.what;
    EXPECT_EQ(recorder->selections[0].context, c.selected) << c.what;
    // Cuts the context at its first separator: "Mask 2: threshold_mask > PSD" gives the tab title
    // "Mask 2: threshold_mask".
    EXPECT_EQ(current_title(), c.selected.substr(0, c.selected.find(" > "))) << c.what;
  }
}

// A masked capture is a full copy of the capture per step: the panel keeps
// it only as long as the tab that shows it.
TEST_F(ImagesPanelTest, MaskedCapturesGoWithTheirTabs) {
  load(test::capture_with({"PSD"}), {test::keep_all_step(), test::keep_all_step()});
  panel->refresh();
  ASSERT_EQ(keys(panel->masked_captures), (Strings{mask(1), mask(2)}));
  // Weak pointers, since a shared_ptr held by the test would itself keep the captures alive.
  std::weak_ptr<const CaptureSet> second = panel->masked_captures.at(mask(2));
  std::weak_ptr<const CaptureSet> first = panel->masked_captures.at(mask(1));
  ASSERT_TRUE(controller.remove_mask_from_workflow(1));
  EXPECT_EQ(keys(panel->masked_captures), Strings{mask(1)});
  // The deletions are delivered before the check, so a removed tab that is still waiting for its
  // deletion cannot keep the capture alive.
  process_deletions();
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(first.expired());

  // Another capture and a step that gives nothing on it: no mask tab, and
  // nothing left of the old capture's steps.
  load(test::capture_with({"CLR"}), {test::failing_step()});
  emit controller.events.capture_loaded();
  EXPECT_EQ(titles(), Strings{"Raw Images"});
  EXPECT_TRUE(panel->masked_captures.empty());
  process_deletions();
  EXPECT_TRUE(first.expired());
}

// A load refreshes every panel and then announces the capture: the tabs
// built by the refresh stay; a capture or steps the refresh did not see
// are built anew.
TEST_F(ImagesPanelTest, ALoadBuildsTheTabsOnce) {
  // Looks the tab up again on each call, so it returns the current raw tab, while a QPointer taken
  // earlier still follows the old one.
  const auto raw_page = [this] { return QPointer<QWidget>(panel->main_tabs.at("Raw Images")); };
  struct Case {
    std::string what;
    std::function<void()> between;
    bool rebuilt;
  };
  // The new capture in the second case has the same type as the old one, so the panel has to
  // notice a different capture even where the tabs would look the same. In the last case the data
  // is unchanged, but there are no tabs left to keep.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, false},
      {"another capture",
       [this] { controller.state.set_current_capture(test::capture_with({"PSD"})); }, true},
      {"a step added",
       [this] {
         controller._edit_workflow(
             [](Workflow& w) { w.mask_operations.push_back(test::keep_all_step()); });
       },
       true},
      {"the tabs cleared", [this] { panel->clear_all_main_tabs(); }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh load and refresh, so only the change made by between()
    // separates the refresh from the announcement.
    load(test::capture_with({"PSD"}));
    panel->refresh();
    const QPointer<QWidget> before = raw_page();
    c.between();
    recorder->selections.clear();
    emit controller.events.capture_loaded();
    process_deletions();
    // The old tab is gone exactly when the tabs were rebuilt; the next check makes sure that a raw
    // tab exists in either case.
    EXPECT_EQ(before.isNull(), c.rebuilt) << c.what;
    EXPECT_EQ(raw_page().isNull(), false) << c.what;
    // The priority image is chosen either way.
    ASSERT_EQ(recorder->selections.size(), 1u) << c.what;
    EXPECT_EQ(recorder->selections[0].context, "Raw Images > PSD") << c.what;
    EXPECT_EQ(highlighted(), Strings{"Raw Images > PSD > F1"}) << c.what;
  }
}

// A PAM protocol capture ends each pulse with a background frame: the
// viewer opens on the last frame that shows the plants instead.
TEST_F(ImagesPanelTest, ThePriorityImageIsNotABackgroundFrame) {
  struct Case {
    ImageSet images;
    std::string expected;
  };
  // The FBase mark may stand at the start of a name or after a prefix, as in DarkRecovery_FBase2.
  // In the first set that last frame is passed over and the fifth of six is chosen.
  const std::vector<Case> cases = {
      {ImageSet{{"F0_prime", test::ramp16()},
                {"DarkAdapted_FBase1", test::ramp16()},
                {"DarkAdapted_Fm", test::ramp16()},
                {"DarkRecovery_F0", test::ramp16()},
                {"DarkRecovery_Fm", test::ramp16()},
                {"DarkRecovery_FBase2", test::ramp16()}},
       "DarkRecovery_Fm"},
      {ImageSet{
           {"FBase_1", test::ramp16()}, {"Fm_prime", test::ramp16()}, {"FBase_2", test::ramp16()}},
       "Fm_prime"},
      // Only background frames and a curve: the last background frame.
      {ImageSet{{"FBase1", test::ramp16()},
                {"FBase2", test::ramp16()},
                {"PAM curve visualisation", test::rgb8()}},
       "FBase2"},
  };
  for (const Case& c : cases) {
    recorder->selections.clear();
    load(test::capture_of({{"PMT", c.images}}));
    emit controller.events.capture_loaded();
    ASSERT_EQ(recorder->selections.size(), 1u) << c.expected;
    EXPECT_EQ(recorder->selections[0].name, c.expected);
  }
}

TEST_F(ImagesPanelTest, TheLastMaskTabsCloseButtonRemovesItsStep) {
  load(test::capture_with({"PSD"}), {test::keep_all_step(), test::keep_all_step()});
  panel->refresh();
  panel->resize(500, 300);
  panel->show();
  // The click below is sent to a real button on screen, so the window has to be shown and laid out
  // first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));

  LogCapture log;
  // Position 0 is the raw tab and has no step behind it. The request is refused with a warning and
  // the tabs stay as they are.
  panel->_on_tab_close_requested(0);
  EXPECT_TRUE(
      log.has("WARNING",
              "MeasurementsImagesPanel._on_tab_close_requested: Cannot close tab at index 0 "
              "(not a mask tab)"));
  EXPECT_EQ(titles().size(), 3u);

  auto* close = qobject_cast<QAbstractButton*>(tabs().tabBar()->tabButton(2, QTabBar::RightSide));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->accessibleName().toStdString(), "Remove mask step 2");
  // The click removes the step and its tab, so the close pointer is not used after this line.
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_EQ(titles(), (Strings{"Raw Images", mask(1)}));
  EXPECT_EQ(closable(), std::vector<int>{1});
  EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
  EXPECT_EQ(controller.state.message(),
            std::optional<std::string>("Removed mask operation: " + mask(2)));
}

// The last step leaves by the keyboard too: Delete on the tabs while its
// tab is current, or its x, the next stop after the tabs, pressed with
// Space; the focus stays on the tabs. Delete on any other tab does nothing.
// The x says what it does to a screen reader.
TEST_F(ImagesPanelTest, TheLastStepIsRemovedFromTheKeyboard) {
  struct Case {
    const char* what;
    int current;
    bool by_the_x;
    Strings titles;
  };
  // Delete acts on the current tab, so only the first case removes a step that way. The x belongs
  // to its own tab, so it works in the last case although the raw images are current.
  const std::vector<Case> cases = {
      {"Delete on the last step's tab", 2, false, {"Raw Images", mask(1)}},
      {"Delete on an earlier step's tab", 1, false, {"Raw Images", mask(1), mask(2)}},
      {"Delete on the raw images", 0, false, {"Raw Images", mask(1), mask(2)}},
      {"Tab to the x, Space", 0, true, {"Raw Images", mask(1)}},
  };
  panel->resize(500, 300);
  panel->show();
  // Keyboard focus needs an active window; being visible on screen is not enough.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(test::capture_with({"PSD"}), {test::keep_all_step(), test::keep_all_step()});
    panel->refresh();
    // Clears out widgets left from the previous case, so they cannot take part in the focus order.
    process_deletions();
    QTabBar* bar = tabs().tabBar();
    tabs().setCurrentIndex(c.current);
    bar->setFocus();
    ASSERT_TRUE(test::focus_in(bar));
    if (c.by_the_x) {
      auto* close = qobject_cast<QAbstractButton*>(bar->tabButton(2, QTabBar::RightSide));
      ASSERT_TRUE(close);
      ASSERT_TRUE(test::press(Qt::Key_Tab));
      // One press of Tab has to lead from the tab bar straight to the x, with no other widget in
      // between.
      ASSERT_EQ(QApplication::focusWidget(), close);
      QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(close);
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->role(), QAccessible::Button);
      EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), "Remove mask step 2");
      EXPECT_EQ(reader->text(QAccessible::Description).toStdString(),
                "Removes " + mask(2) + " from the workflow");
      EXPECT_TRUE(reader->state().focusable);
      EXPECT_TRUE(reader->state().focused);
      ASSERT_TRUE(reader->actionInterface());
      EXPECT_TRUE(reader->actionInterface()->actionNames().contains(
          QAccessibleActionInterface::pressAction()));
      ASSERT_TRUE(test::press(Qt::Key_Space));
    } else {
      ASSERT_TRUE(test::press(Qt::Key_Delete));
    }
    process_deletions();
    EXPECT_EQ(titles(), c.titles);
    // One title is the raw tab and each of the others stands for one step, so two titles mean one
    // step left.
    EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), c.titles.size() - 1);
    // When the x is removed together with its tab, the widget that had the focus is gone. The bar
    // has to get the focus back, or keyboard users would lose their place.
    EXPECT_EQ(QApplication::focusWidget(), bar);
  }
}

TEST_F(ImagesPanelTest, ASecondRefreshDuringOneIsDropped) {
  LogCapture log;
  // Set by hand to stand for a refresh that is still running. The dropped call must not even add
  // the "No Data" tab, so the count stays 0.
  panel->_refresh_in_progress = true;
  panel->refresh();
  EXPECT_TRUE(
      log.has("DEBUG", "MeasurementsImagesPanel.refresh: Skipping refresh - already in progress"));
  EXPECT_EQ(tabs().count(), 0);
  panel->_refresh_in_progress = false;
  panel->reset_panel_state();
  EXPECT_TRUE(
      log.has("DEBUG", "MeasurementsImagesPanel.reset_panel_state: Panel state reset completed"));
}

}  // namespace
}  // namespace vx
