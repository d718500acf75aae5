#include "ui/panels/browse/step_tabs.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "browse_fixtures.h"
#include "support/log_capture.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/panels/mask/mask_panel.h"

namespace vx {
namespace {

using test::LogCapture;
using Strings = std::vector<std::string>;

// Stands in for the status bar; can fail when refreshed.
class StatusStandIn : public IPanel {
 public:
  std::string panel_class_name() const override { return "StatusBarPanel"; }
  std::string panel_module_path() const override { return "verdexa.ui.status_line"; }
  void refresh() override {
    // Counted before the throw, so a failed refresh is counted too.
    ++refreshes;
    if (fail) throw RuntimeError("status bar broke");
  }
  void set_panel_enabled(bool) override {}
  bool fail = false;
  int refreshes = 0;
};

class PipelineTabsTest : public ::testing::Test {
 protected:
  PipelineTabsTest() : controller(test::no_reader) {
    controller.register_panel(&status);
    ::testing::internal::CaptureStdout();
    // Output is captured around the construction alone and ended here, because googletest allows
    // one capture of stdout at a time and the tests start their own.
    panel.reset(make_panel<PipelineTabsPanel>(&controller, nullptr));
    built_output = ::testing::internal::GetCapturedStdout();
  }
  ~PipelineTabsTest() override { controller.unregister_panel(&status); }

  QTabWidget& tabs() const { return *panel->tab_widget; }

  StatusStandIn status;
  Controller controller;
  std::unique_ptr<PipelineTabsPanel> panel;
  std::string built_output;
};

TEST_F(PipelineTabsTest, BuiltOnTheDataPageWithStepZero) {
  ASSERT_EQ(tabs().count(), 2);
  EXPECT_EQ(tabs().tabText(0), "Data");
  EXPECT_EQ(tabs().tabText(1), "Masks and Operations");
  EXPECT_EQ(tabs().currentIndex(), 0);
  EXPECT_EQ(tabs().widget(0), panel->data_panel);
  EXPECT_EQ(tabs().widget(1), panel->masks_panel);
  EXPECT_TRUE(tabs().tabBar()->expanding());
  EXPECT_EQ(controller.state.pipeline_step(), std::optional<int>(0));
  // Setting step 0 during construction has refreshed the panels once; later counts start from this
  // 1.
  EXPECT_EQ(status.refreshes, 1);
  EXPECT_EQ(built_output, "");  // the handler did not run

  // Registered before its pages (the mask page's panels follow the data browser).
  Strings registered;
  // The first four entries are compared in order and the rest is left open. The size check has to
  // be an ASSERT, since begin() + 4 is not valid on a shorter list.
  for (IPanel* p : controller.registered_panels()) registered.push_back(p->panel_class_name());
  // The mask page registers next; the result operations panel inside it after.
  ASSERT_GE(registered.size(), 4u);
  EXPECT_EQ(
      Strings(registered.begin(), registered.begin() + 4),
      (Strings{"StatusBarPanel", "PipelineTabsPanel", "DataBrowserPanel", "MasksBrowserPanel"}));
  EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");

  // The mask panel is the second page and shows the result operations panel.
  auto* masks = qobject_cast<MasksBrowserPanel*>(panel->masks_panel);
  // The cast gives null if the page is of another type, so this also pins the type of the default
  // mask page.
  ASSERT_NE(masks, nullptr);
  ASSERT_NE(masks->operations_panel, nullptr);
  EXPECT_TRUE(masks->isAncestorOf(masks->operations_panel));
}

// Covers a change made in code, one made from the keyboard and one that fails in the controller.
// Every change goes to a page that is not current, since QTabWidget reports nothing when the index
// stays the same.
TEST_F(PipelineTabsTest, SwitchingPagesSetsTheStep) {
  LogCapture log;
  ::testing::internal::CaptureStdout();
  tabs().setCurrentIndex(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tab changed to index: 1\n");
  EXPECT_TRUE(log.has("INFO", "PipelineTabsPanel._on_tab_changed: Tab changed to index 1"));
  EXPECT_TRUE(log.has("INFO", "Starting pipeline step change to 1..."));
  EXPECT_TRUE(log.has("INFO", "Pipeline step change to 1 completed successfully"));
  EXPECT_EQ(controller.state.pipeline_step(), std::optional<int>(1));
  // One refresh from construction and one from this change; a second notification for the same
  // switch would make it 3.
  EXPECT_EQ(status.refreshes, 2);

  // From the keyboard: an arrow on the focused tab bar.
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  // The bar is on page 1 and needs the focus for the arrow key, which then leads back to page 0.
  // The output of that switch is captured just to keep it out of the test log.
  tabs().tabBar()->setFocus();
  ::testing::internal::CaptureStdout();
  QTest::keyClick(tabs().tabBar(), Qt::Key_Left);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(controller.state.pipeline_step(), std::optional<int>(0));

  // A failure of the controller is caught: the page stays, the panel works.
  status.fail = true;
  ::testing::internal::CaptureStdout();
  tabs().setCurrentIndex(1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Tab changed to index: 1\nError changing tab: status bar broke\n");
  EXPECT_TRUE(log.has("ERROR", "Error during pipeline step change to 1: status bar broke"));
  EXPECT_EQ(tabs().currentIndex(), 1);
  // The step was stored before the refresh failed and is not rolled back, so page and step still
  // agree after the error.
  EXPECT_EQ(controller.state.pipeline_step(), std::optional<int>(1));
  status.fail = false;
}

// No step and -1 lead to page 0, and 2 leads to the last page. Just the page is limited: the step
// in the state has to keep its value, even if it is out of range.
TEST_F(PipelineTabsTest, RefreshShowsTheStatesStepWithoutCallingBack) {
  struct Case {
    std::optional<int> step;
    int start_page;
    int page;
  };
  for (const Case& c :
       std::vector<Case>{{std::nullopt, 1, 0}, {1, 0, 1}, {2, 1, 1}, {-1, 0, 0}, {0, 1, 0}}) {
    // The signals are blocked while the start page is set, since the handler would otherwise run
    // and write its own step into the state. The other page, 1 - start_page, is disabled so that
    // the refresh has something to enable again.
    tabs().blockSignals(true);
    tabs().setCurrentIndex(c.start_page);
    tabs().setTabEnabled(1 - c.start_page, false);
    tabs().blockSignals(false);
    controller.state.set_pipeline_step(c.step);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    controller.refresh_all_panels();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tabs().currentIndex(), c.page);
    EXPECT_EQ(controller.state.pipeline_step(), c.step);
    EXPECT_TRUE(tabs().isTabEnabled(0) && tabs().isTabEnabled(1));
    EXPECT_FALSE(log.contains("Tab changed"));
  }
  // The handler is connected again after a refresh.
  ::testing::internal::CaptureStdout();
  // The last case ended on page 0, so moving to page 1 is a real change and must reach the
  // handler.
  tabs().setCurrentIndex(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tab changed to index: 1\n");
}

TEST(PipelinePagesTest, TheMaskPageComesFromItsFactoryWithTheOperationsFactory) {
  Controller controller(test::no_reader);
  QWidget* made = nullptr;
  bool got_operations = false;
  PipelinePages pages;
  // The mask factory below looks at whether it was given this factory but does not call it, so the
  // label is never made here.
  pages.operations_panel = [](Controller&, QWidget* parent) { return new QLabel("ops", parent); };
  pages.masks_panel = [&](Controller&, QWidget* parent, const PipelinePages::Factory& ops) {
    // An empty std::function converts to false, so this records whether a usable factory was
    // passed on.
    got_operations = static_cast<bool>(ops);
    made = new QWidget(parent);
    return made;
  };
  // Declared after the controller and so destroyed before it; the page made above goes with its
  // parent.
  std::unique_ptr<PipelineTabsPanel> panel(
      make_panel<PipelineTabsPanel>(&controller, nullptr, pages));
  EXPECT_EQ(panel->masks_panel, made);
  EXPECT_EQ(panel->tab_widget->widget(1), made);
  EXPECT_TRUE(got_operations);
}

}  // namespace
}  // namespace vx
