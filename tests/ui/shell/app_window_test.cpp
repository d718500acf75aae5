/*
 * Drives real main windows through their menus, tab bar, dialogs and close requests, and checks
 * what the user is shown, what is logged and what the controller's state holds afterwards. The
 * fixture plugs in panels that append their names to one shared list, so a test can read which
 * panels were refreshed and in what order. Questions and modal runs go to a prompter that records
 * the calls and replies with what the test put in answers or on_exec. A test therefore sets the
 * reply first, triggers the action next and reads the records last. The moc include at the end is
 * needed because classes with Q_OBJECT are defined in this source file.
 */
#include "ui/shell/app_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmapCache>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/logger.h"
#include "services/update_probe.h"
#include "shell_fakes.h"
#include "support/fake_http_client.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "ui/dialogs/log_dialog.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/status_line.h"
#include "ui/shell/update_flow.h"
#include "workflow/workflow.h"

namespace vx {
namespace {

// Each test process gets a configuration store of its own, so parallel
// runs never see each other's values.
VX_TEST_SETUP_HOOK(private_configuration_store) {
  // Static, so the folder outlives the hook and the variable names an existing directory while the
  // tests run. The last argument of setenv makes it replace a value inherited from the caller's
  // environment.
  static test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
}

// Fails loudly if a test reaches for capture data. The capture paths used below are only put into
// the state, so they need not exist on disk.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("no captures in these tests");
}

// A panel that counts its refreshes, standing in for the real ones.
class CountingPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  // The module is given in its short form, which is also what lands in the log list. The path the
  // controller reports carries a package prefix in front of it, as
  // ConstructionBuildsTheLayoutInOrder expects.
  CountingPanel(Controller* c, QWidget* parent, std::string module, std::vector<std::string>* log)
      : BaseQtfacePanel(c, parent), log_(log) {
    set_panel_module(module);
    name_ = module;
  }
  // Appends the name instead of raising a number, so both the order of the refreshes and any
  // repeat stay visible to the test.
  void refresh() override { log_->push_back(name_); }

 private:
  // Borrowed, not owned: it points at the fixture's refreshes. The windows are locals of the test
  // bodies, so their panels are gone before the fixture's members are destroyed.
  std::vector<std::string>* log_;
  std::string name_;
};

// A configuration dialog that emits config_changed when accepted.
class FakeConfigDialog : public QDialog {
  Q_OBJECT

 public:
  using QDialog::QDialog;
  // The signal comes before accept(), so the window has applied the new settings by the time the
  // dialog's run ends. PluggedDialogsAreRunAndTheirResultLogged relies on this order of log lines.
  void accept_with_save() {
    emit config_changed();
    accept();
  }

 signals:
  // The factory hands the window a plain QDialog pointer, and QDialog has no such signal. The
  // window can only find it on the object at run time, so renaming it here breaks the connection
  // without a compile error.
  void config_changed();
};

class MainWindowTest : public ::testing::Test {
 protected:
  // The store is shared by the tests of one process, so folders left by an earlier test would
  // change what the next window loads at start-up. Both keys are removed before the test and again
  // after it.
  MainWindowTest() : controller(no_reader), scoped(prompter) {
    config_delete("default_input_folder");
    config_delete("default_results_folder");
  }
  // Runs even when an ASSERT ends the test body early, so values set by
  // StartupConfigurationFromTheStore do not reach later tests.
  ~MainWindowTest() override {
    config_delete("default_input_folder");
    config_delete("default_results_folder");
  }

  // A fresh set of options for each call. A test that needs a variant changes its own copy and
  // must do so before it builds the window from it.
  MainWindowOptions options() {
    MainWindowOptions o;
    // A fixed home folder keeps the expected start-up folders independent of the account that runs
    // the tests.
    o.home_folder = [] { return std::string("/home/plantlab"); };
    // Makes a panel factory for one module. The inner lambda keeps the bare module pointer, which
    // is fine for the string literals passed below but would dangle for a temporary string.
    const auto panel = [this](const char* module) {
      return [this, module](Controller& c, QWidget* parent) -> QWidget* {
        return make_panel<CountingPanel>(&c, parent, module, &refreshes);
      };
    };
    o.plugins.pipeline_tabs = panel("analysis_mode.panels.step_tabs");
    o.plugins.measurements_images = panel("analysis_mode.panels.image_tabs_panel");
    o.plugins.results_browser = panel("analysis_mode.panels.viewer_panel");
    o.plugins.batch_mode = panel("batchprocessing_mode.batch_panel");
    // The update check of a build without a service: nothing leaves the test.
    UpdateFlowOptions u;
    UpdateProbeOptions no_service;
    no_service.endpoint = "";
    no_service.http = std::make_shared<test::FakeHttpClient>();
    u.checker = std::make_shared<UpdateChecker>(no_service);
    // Both plug-ins capture the same shared pointer, so the menu entry and the background check
    // work on one flow, which lives as long as either callback does.
    auto updates = std::make_shared<UpdateFlow>(u);
    o.plugins.check_for_updates = [updates](MainWindow& w) { updates->check_for_updates(w); };
    o.plugins.start_background_update_check = [updates](MainWindow& w) {
      updates->start_background_check(w);
    };
    return o;
  }

  // Refreshes made while the window is being built are dropped, so a test sees only those it
  // causes itself. Tests that construct MainWindow directly do not get this clearing.
  std::unique_ptr<MainWindow> make_window() {
    auto w = std::make_unique<MainWindow>(controller, options());
    refreshes.clear();
    return w;
  }

  // Finds a menu entry by its exact texts, ampersands included: "&File" and "E&xit" match, "File"
  // and "Exit" do not. The result is null when nothing matches, and most callers trigger it
  // unchecked, so a renamed entry must be renamed here in the tests too.
  static QAction* action(QMainWindow& w, const QString& menu, const QString& text) {
    for (QAction* m : w.menuBar()->actions()) {
      if (m->text() != menu) continue;
      for (QAction* a : m->menu()->actions()) {
        if (a->text() == text) return a;
      }
    }
    return nullptr;
  }

  Controller controller;
  test::FakePrompter prompter;
  // Declared after prompter because it refers to it. Members are destroyed in reverse order, so
  // the redirection ends while the prompter still exists.
  ScopedPrompter scoped;
  // Filled by the counting panels through a raw pointer, so it must not be replaced by a
  // shorter-lived list while a window is alive.
  std::vector<std::string> refreshes;
};

// An empty client and "generic" both leave the client out, and "stable" leaves the channel out.
// Other values are shown, the client first and the channel in brackets: "Leaf Lab" with "beta"
// puts "Leaf Lab [beta]" before the dash and the version.
TEST(MainWindowTitle, ClientAndChannelParts) {
  struct Case {
    const char* client;
    const char* channel;
    const char* title;
  };
  const Case cases[] = {
      {"generic", "stable", "Verdexa - v1.8.33"},
      {"", "stable", "Verdexa - v1.8.33"},
      {"Leaf Lab", "stable", "Verdexa Leaf Lab - v1.8.33"},
      {"generic", "beta", "Verdexa [beta] - v1.8.33"},
      {"Leaf Lab", "beta", "Verdexa Leaf Lab [beta] - v1.8.33"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window_title(c.client, c.channel), c.title);
}

TEST_F(MainWindowTest, ConstructionBuildsTheLayoutInOrder) {
  // Starts before the window is built, because the check on "Main tab changed" below is about
  // lines logged during construction.
  test::LogCapture logs;
  auto w = make_window();
  EXPECT_EQ(w->windowTitle(), "Verdexa - v1.8.33");
  EXPECT_EQ(w->minimumSize(), QSize(1200, 800));
  ASSERT_EQ(w->main_tab_widget->count(), 2);
  EXPECT_EQ(w->main_tab_widget->tabText(0), "Analysis Mode");
  EXPECT_EQ(w->main_tab_widget->tabText(1), "Batch Mode");
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 0);
  EXPECT_EQ(controller.state.processing_mode(), "analysis");
  // QTabWidget emits currentChanged when its first page is added. That must not be handled as a
  // mode change made by the user.
  EXPECT_FALSE(logs.contains("Main tab changed"));

  std::vector<std::string> order;
  // Panels are listed in the order they were registered. The status row comes last, after the
  // panels of both modes.
  for (IPanel* p : controller.registered_panels()) order.push_back(p->panel_module_path());
  EXPECT_EQ(order, (std::vector<std::string>{"verdexa.ui.analysis_mode.panels.step_tabs",
                                             "verdexa.ui.analysis_mode.panels.image_tabs_panel",
                                             "verdexa.ui.analysis_mode.panels.viewer_panel",
                                             "verdexa.ui.batchprocessing_mode.batch_panel",
                                             "verdexa.ui.status_line"}));

  auto* corner = qobject_cast<QLabel*>(w->main_tab_widget->cornerWidget(Qt::TopRightCorner));
  ASSERT_NE(corner, nullptr);
  // The corner picture is kept 4 pixels lower than the tab bar's hint, so a bar of 34 pixels gets
  // a picture of 30.
  EXPECT_EQ(corner->pixmap().height(), w->main_tab_widget->tabBar()->sizeHint().height() - 4);
  EXPECT_FALSE(corner->accessibleName().isEmpty());

  // findChildren lists a widget before its own descendants, so an outer splitter precedes one
  // nested inside it.
  const auto splitters = w->findChildren<QSplitter*>();
  ASSERT_EQ(splitters.size(), 2);
  EXPECT_EQ(splitters[0]->orientation(), Qt::Horizontal);
  EXPECT_EQ(splitters[1]->orientation(), Qt::Vertical);

  // The row joins three parts: the controller's last message, the title of the workflow and the
  // name of the page.
  EXPECT_EQ(w->status_panel->status_label->text(),
            "Processing mode set: analysis | Workflow: New Workflow | Analysis Mode");
}

// One controller serves all the windows of this test, so its state carries over from one block to
// the next.
TEST_F(MainWindowTest, DefaultWorkflowIsMadeOnlyWhenNoneExists) {
  {
    auto w = make_window();
    ASSERT_TRUE(controller.state.current_workflow());
    EXPECT_EQ(controller.state.current_workflow()->title, "New Workflow");
    EXPECT_TRUE(controller.state.current_workflow()->mask_operations.empty());
  }
  {
    // With the program's own panels (whose refresh makes an empty workflow
    // after every reset) the start-up workflow has the same one name.
    MainWindowOptions real;
    real.home_folder = [] { return std::string("/home/plantlab"); };
    MainWindow w(controller, real);
    ASSERT_TRUE(controller.state.current_workflow());
    EXPECT_EQ(controller.state.current_workflow()->title, "New Workflow");
    // Sets the mode and refreshes once more, so the title is also checked after the panels have
    // had the chance to make a workflow themselves.
    controller.set_processing_mode("analysis");
    controller.refresh_all_panels();
    ASSERT_TRUE(controller.state.current_workflow());
    EXPECT_EQ(controller.state.current_workflow()->title, "New Workflow");
  }
  auto w = make_window();
  auto mine = std::make_shared<Workflow>(new_workflow("Mine"));
  controller.state.set_current_workflow(mine);
  w->initialize_default_workflow();
  // The pointers are compared, so the very same workflow object must still be current; a new one
  // with an equal title would fail.
  EXPECT_EQ(controller.state.current_workflow(), mine);
}

// With neither a current file nor a batch folder there is nothing to lose, so the click goes
// through unasked. The status row is not a counting panel, which is why its refreshes are missing
// from the expected list.
TEST_F(MainWindowTest, ModeSwitchWithoutWorkSwitchesAtOnce) {
  auto w = make_window();
  test::LogCapture logs;
  // A real press and release in the middle of the second tab, so the change takes the same way
  // through the tab bar as a user's click.
  QTest::mouseClick(w->main_tab_widget->tabBar(), Qt::LeftButton, {},
                    w->main_tab_widget->tabBar()->tabRect(1).center());
  EXPECT_TRUE(prompter.calls.empty());
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 1);
  EXPECT_EQ(controller.state.processing_mode(), "batch");
  EXPECT_EQ(controller.state.message(), "Processing mode set: batch");
  EXPECT_TRUE(logs.has("INFO", "Main tab changed to index 1"));
  // Old mode's panels, the status row, then the new mode's panels and the status row.
  EXPECT_EQ(refreshes,
            (std::vector<std::string>{
                "analysis_mode.panels.step_tabs", "analysis_mode.panels.image_tabs_panel",
                "analysis_mode.panels.viewer_panel", "batchprocessing_mode.batch_panel"}));
}

TEST_F(MainWindowTest, ModeSwitchWithWorkAsksAndNoKeepsEverything) {
  auto w = make_window();
  // A current file is what counts as unsaved work on the analysis page. Only the path is stored;
  // nothing opens it.
  controller.state.set_current_file(std::filesystem::path("/data/HDR_E1P1N1.INF"));
  prompter.answers = {QMessageBox::No};
  test::LogCapture logs;
  QTest::mouseClick(w->main_tab_widget->tabBar(), Qt::LeftButton, {},
                    w->main_tab_widget->tabBar()->tabRect(1).center());
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Confirm Mode Change");
  EXPECT_EQ(prompter.calls[0].text,
            "Changing the mode will clear all unsaved work. Do you want to continue?");
  EXPECT_EQ(prompter.calls[0].default_button, QMessageBox::No);
  EXPECT_TRUE(logs.has("INFO", "User cancelled tab change to index 1"));
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 0);
  EXPECT_EQ(controller.state.processing_mode(), "analysis");
  EXPECT_TRUE(controller.state.current_file());
  EXPECT_TRUE(refreshes.empty());
  // The flag must be back at its resting value after a refusal.
  // PressesThatDoNotChangeThePageAskNothing checks the same after presses that do nothing.
  EXPECT_TRUE(w->_allow_tab_change);
}

TEST_F(MainWindowTest, ModeSwitchWithWorkAndYesClearsIt) {
  auto w = make_window();
  controller.state.set_current_file(std::filesystem::path("/data/HDR_E1P1N1.INF"));
  prompter.answers = {QMessageBox::Yes};
  QTest::mouseClick(w->main_tab_widget->tabBar(), Qt::LeftButton, {},
                    w->main_tab_widget->tabBar()->tabRect(1).center());
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 1);
  EXPECT_EQ(controller.state.processing_mode(), "batch");

  // From the batch page, a chosen input folder is work too.
  controller.state.set_batch_input_folder(std::filesystem::path("/data/batch"));
  prompter.answers = {QMessageBox::No};
  QTest::mouseClick(w->main_tab_widget->tabBar(), Qt::LeftButton, {},
                    w->main_tab_widget->tabBar()->tabRect(0).center());
  // The calls are not cleared between the two clicks, so 2 means one question for each of them.
  EXPECT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 1);
}

// A key changes the tab without any press on it, so asking cannot depend on the press alone. After
// No the first page must be the current one again.
TEST_F(MainWindowTest, KeyboardModeChangeAsksToo) {
  auto w = make_window();
  w->show();
  w->main_tab_widget->tabBar()->setFocus();
  controller.state.set_current_file(std::filesystem::path("/data/HDR_E1P1N1.INF"));
  prompter.answers = {QMessageBox::No};
  QTest::keyClick(w->main_tab_widget->tabBar(), Qt::Key_Right);
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Confirm Mode Change");
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 0);
  EXPECT_TRUE(controller.state.current_file());

  // The same key again: the earlier No must not be remembered, so the question comes a second
  // time, and Yes now clears the file as well as changing the mode.
  prompter.answers = {QMessageBox::Yes};
  QTest::keyClick(w->main_tab_widget->tabBar(), Qt::Key_Right);
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 1);
  EXPECT_EQ(controller.state.processing_mode(), "batch");
  EXPECT_FALSE(controller.state.current_file());

  // Without work nothing is asked.
  QTest::keyClick(w->main_tab_widget->tabBar(), Qt::Key_Left);
  EXPECT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(controller.state.processing_mode(), "analysis");
}

// Only a left press on another tab changes the page, so only it asks; a
// press that changes nothing leaves no mark on the next keyboard change.
TEST_F(MainWindowTest, PressesThatDoNotChangeThePageAskNothing) {
  auto w = make_window();
  w->show();
  QTabBar* bar = w->main_tab_widget->tabBar();
  controller.state.set_current_file(std::filesystem::path("/data/HDR_E1P1N1.INF"));
  for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    SCOPED_TRACE(static_cast<int>(button));
    QTest::mouseClick(bar, button, {}, bar->tabRect(1).center());
    // Lets anything the press may have queued run first, so a late question or page change would
    // be caught by the checks below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompter.calls.empty());
    EXPECT_EQ(w->main_tab_widget->currentIndex(), 0);
    // A mark left here would make the next keyboard change look like one that a click had already
    // settled.
    EXPECT_FALSE(w->_tab_pressed);
    EXPECT_TRUE(w->_allow_tab_change);
  }
  // The next change from the keyboard asks; No keeps everything.
  prompter.answers = {QMessageBox::No};
  // Ctrl+Tab moves a QTabWidget to its next page, a second keyboard route beside the arrow keys.
  QTest::keyClick(bar, Qt::Key_Tab, Qt::ControlModifier);
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Confirm Mode Change");
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 0);
  EXPECT_EQ(controller.state.processing_mode(), "analysis");
  EXPECT_TRUE(controller.state.current_file());

  // A right press answered nothing, so a later Yes from the keyboard holds.
  QTest::mouseClick(bar, Qt::RightButton, {}, bar->tabRect(1).center());
  prompter.answers = {QMessageBox::Yes};
  QTest::keyClick(bar, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(w->main_tab_widget->currentIndex(), 1);
  EXPECT_EQ(controller.state.processing_mode(), "batch");
}

// Calls the handlers directly, since no click can produce index 5 in a window with two pages. The
// unknown index must end in a warning, with the mode unchanged and no panel refreshed.
TEST_F(MainWindowTest, ClickOnTheCurrentTabAndUnknownIndex) {
  auto w = make_window();
  test::LogCapture logs;
  w->_on_tab_clicked(0);
  EXPECT_TRUE(prompter.calls.empty());
  w->_apply_tab_change(5);
  EXPECT_TRUE(logs.has("WARNING", "Unknown tab index selected: 5"));
  EXPECT_EQ(controller.state.processing_mode(), "analysis");
  EXPECT_TRUE(refreshes.empty());
}

TEST_F(MainWindowTest, MenuEntriesAndShortcuts) {
  auto w = make_window();
  struct Entry {
    const char* menu;
    const char* text;
    const char* shortcut;
  };
  const Entry entries[] = {{"&File", "&Configuration...", "Ctrl+,"},
                           {"&File", "&Product Catalogue", ""},
                           {"&File", "E&xit", "Ctrl+Q"},
                           {"&Help", "Show &Logs", "Ctrl+L"},
                           {"&Help", "Check for &Updates...", ""},
                           {"&Help", "&About", ""}};
  for (const auto& e : entries) {
    SCOPED_TRACE(e.text);
    QAction* a = action(*w, e.menu, e.text);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->shortcut(), QKeySequence(e.shortcut));
  }
  // One number for each menu. Comparing the whole list with {2, 2} also proves that the bar holds
  // exactly two menus.
  std::vector<int> separators;
  for (QAction* m : w->menuBar()->actions()) {
    int n = 0;
    // isSeparator gives a bool, which adds 1 for a separator and 0 for an entry.
    for (QAction* a : m->menu()->actions()) n += a->isSeparator();
    separators.push_back(n);
    EXPECT_FALSE(m->menu()->actions().back()->isSeparator());
  }
  EXPECT_EQ(separators, (std::vector<int>{2, 2}));
  // The window is never shown here, so isVisible would be false for every child. isHidden tells
  // whether the button itself has been hidden.
  EXPECT_TRUE(w->_update_menu_btn->isHidden());
  EXPECT_FALSE(w->_update_menu_btn->accessibleName().isEmpty());
}

// The factories throw while the menu action runs. The launcher must catch this itself, as Qt does
// not support exceptions passing through its signal delivery, and turn it into one warning box and
// one log line for each dialog.
TEST_F(MainWindowTest, LaunchersOfFailingDialogsReportTheFailure) {
  auto o = options();
  o.plugins.configuration = [](QWidget*) -> QDialog* {
    throw RuntimeError("the configuration dialog is not part of this build");
  };
  o.plugins.product_catalogue = [](QWidget*) -> QDialog* {
    throw RuntimeError("the product catalogue is not part of this build");
  };
  auto w = std::make_unique<MainWindow>(controller, o);
  test::LogCapture logs;
  action(*w, "&File", "&Configuration...")->trigger();
  action(*w, "&File", "&Product Catalogue")->trigger();
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[0].kind, "warning");
  EXPECT_EQ(prompter.calls[0].title, "Error");
  EXPECT_EQ(prompter.calls[0].text,
            "Failed to open configuration dialog: the configuration dialog is not part of this "
            "build");
  EXPECT_EQ(prompter.calls[1].text,
            "Failed to open product catalogue dialog: the product catalogue is not part of this "
            "build");
  EXPECT_TRUE(logs.contains(
      "MainWindow.show_configuration: Error opening configuration dialog - the configuration"));
  EXPECT_TRUE(
      logs.contains("MainWindow.show_product_catalogue: Error opening product catalogue "
                    "dialog - the product catalogue"));
}

// The program's own dialogs from the File menu: the configuration dialog
// closed with OK while still locked is no saved configuration.
TEST_F(MainWindowTest, FileMenuOpensTheConfigurationAndTheCatalogue) {
  auto w = make_window();
  test::LogCapture logs;
  std::vector<std::string> opened;
  // Stands in for the modal run: presses OK if the dialog has a button box, then returns whatever
  // result the dialog holds. A dialog that the click did not accept reports 0, which the window
  // logs as cancelled or as result 0.
  prompter.on_exec = [&](QDialog& d) {
    opened.push_back(d.metaObject()->className());
    if (auto* box = d.findChild<QDialogButtonBox*>()) box->button(QDialogButtonBox::Ok)->click();
    return d.result();
  };
  action(*w, "&File", "&Configuration...")->trigger();
  action(*w, "&File", "&Product Catalogue")->trigger();
  EXPECT_EQ(opened,
            (std::vector<std::string>{"vx::SimpleConfigDialog", "vx::ProductCatalogueDialog"}));
  EXPECT_TRUE(logs.has("INFO", "Configuration dialog cancelled"));
  EXPECT_FALSE(logs.contains("settings saved"));
  EXPECT_TRUE(logs.has("INFO", "Product catalogue dialog closed with result: 0"));
}

TEST_F(MainWindowTest, LogViewerFailureOpensTheFallbackWithTheLogText) {
  auto o = options();
  o.plugins.log_viewer = [](QWidget*) -> QDialog* { throw RuntimeError("no log viewer here"); };
  auto w = std::make_unique<MainWindow>(controller, o);
  // Logged before the viewer is opened, so the text it loads must contain this line.
  logger.info("a line for the fallback viewer");
  test::LogCapture logs;
  action(*w, "&Help", "Show &Logs")->trigger();
  EXPECT_TRUE(logs.contains("MainWindow.show_logs: Error opening logs viewer - "));
  EXPECT_TRUE(logs.has("INFO", "Opened fallback simple logs viewer"));
  // The fallback is not modal, so it is still open when trigger() returns and can be found among
  // the window's children by its title.
  QDialog* fallback = nullptr;
  for (QDialog* d : w->findChildren<QDialog*>()) {
    if (d->windowTitle() == "Application Logs (Simple View)") fallback = d;
  }
  ASSERT_NE(fallback, nullptr);
  EXPECT_TRUE(fallback->isVisible());
  EXPECT_FALSE(fallback->isModal());
  EXPECT_EQ(fallback->size(), QSize(800, 600));
  auto* text = fallback->findChild<QTextEdit*>();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_TRUE(text->toPlainText().contains("a line for the fallback viewer"));
  // With the cursor at the end, the viewer opens on the newest records.
  EXPECT_TRUE(text->textCursor().atEnd());
  auto* close = fallback->findChild<QPushButton*>();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "Close");
  close->click();
  EXPECT_FALSE(fallback->isVisible());
}

// A log file that stops taking records (here at the process's file size
// limit, as on a full disk) is said in the status row, once, with no box
// that would stop the start; the log viewer says so too.
TEST_F(MainWindowTest, AFailedLogWriteIsSaidInTheStatusRowAndTheLogViewer) {
  const std::string path = log_file_path();
  // Without a path the size lookup below would throw, so the test stops here if logging to a file
  // is off.
  ASSERT_FALSE(path.empty());
  auto w = make_window();
  // Forgets what the window may have asked while starting, so the last check on the calls covers
  // only the failed writes.
  prompter.calls.clear();
  QLabel* said = nullptr;
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (l->accessibleName() == "Log file problem") said = l;
  }
  ASSERT_NE(said, nullptr);
  EXPECT_TRUE(said->isHidden());
  // Two failing writes in a row: the second must leave the same single notice in the row and still
  // open no box.
  for (int i = 0; i < 2; ++i) {
    // The size is read anew in each pass and used as the limit. The file is then exactly full, so
    // the next record cannot be added and the write fails with the system's "File too large".
    test::with_file_size_limit(std::filesystem::file_size(path), [] {
      logger.info("MainWindow test: a record the log file has no room for");
    });
    // Gives a notice delivered through the event loop the chance to reach the status row before it
    // is read.
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(said->isHidden());
  EXPECT_EQ(said->text().toStdString(), "\u26A0 Log file not written: File too large");
  // The row has space only for the short reason. The path and the consequences go into the
  // tooltip, and into the accessible description for screen readers.
  const std::string whole = "The log file could not be written:\n" + path +
                            "\nFile too large\n\nThe records that cannot be written there are "
                            "missing from it and from Show Logs; they still go to the standard "
                            "error stream.";
  EXPECT_EQ(said->toolTip().toStdString(), whole);
  EXPECT_EQ(said->accessibleDescription().toStdString(), whole);
  EXPECT_TRUE(prompter.calls.empty());

  // Built after the failure, so the viewer has to learn of it from what was kept, not from the
  // moment it happened.
  LogViewerWindow viewer(w.get());
  EXPECT_FALSE(viewer.note_label->isHidden());
  // section('\n', 0, 0) takes the first line only; the wording of any further lines is left open.
  EXPECT_EQ(viewer.note_label->text().section('\n', 0, 0).toStdString(),
            "The log file could not be written (File too large): records of this run are "
            "missing from it.");
}

TEST_F(MainWindowTest, PluggedDialogsAreRunAndTheirResultLogged) {
  auto o = options();
  o.plugins.configuration = [](QWidget* parent) -> QDialog* {
    return new FakeConfigDialog(parent);
  };
  o.plugins.product_catalogue = [](QWidget* parent) -> QDialog* { return new QDialog(parent); };
  o.plugins.log_viewer = [](QWidget* parent) -> QDialog* {
    auto* d = new QDialog(parent);
    d->setWindowTitle("Application Logs");
    return d;
  };
  MainWindow w(controller, o);
  test::LogCapture logs;

  prompter.on_exec = [](QDialog& d) {
    // The cast holds only because the configuration factory above returns a FakeConfigDialog. The
    // hook is replaced before the plain dialogs are run.
    static_cast<FakeConfigDialog&>(d).accept_with_save();
    return static_cast<int>(QDialog::Accepted);
  };
  w.show_configuration();
  const auto records = logs.records();
  // Gives the position of the first record equal to r, or records.size() when there is none. The
  // four comparisons chain the positions upwards and end below the size, so they prove that every
  // line was logged as well as the order. If the reload line were missing, its position would be
  // the size and the comparison with the accepted line would fail.
  const auto at = [&](const std::string& r) {
    return std::find(records.begin(), records.end(), r) - records.begin();
  };
  EXPECT_LT(at("INFO: Configuration changed - applying new settings"),
            at("INFO: Loaded startup configuration:"));
  EXPECT_LT(at("INFO: Loaded startup configuration:"),
            at("INFO: Configuration reloaded after changes"));
  EXPECT_LT(at("INFO: Configuration reloaded after changes"),
            at("INFO: Configuration dialog accepted - settings saved"));
  EXPECT_LT(at("INFO: Configuration dialog accepted - settings saved"),
            static_cast<long>(records.size()));

  // From here on every dialog is dismissed. QDialog::Rejected is 0, which is the number the
  // catalogue's log line shows.
  prompter.on_exec = [](QDialog&) { return static_cast<int>(QDialog::Rejected); };
  w.show_configuration();
  EXPECT_TRUE(logs.has("INFO", "Configuration dialog cancelled"));
  w.show_product_catalogue();
  EXPECT_TRUE(logs.has("INFO", "Product catalogue dialog closed with result: 0"));
  w.show_logs();
  EXPECT_TRUE(logs.has("INFO", "Opened advanced logs viewer dialog"));
}

TEST_F(MainWindowTest, AboutAndUpdateCheck) {
  auto w = make_window();
  action(*w, "&Help", "&About")->trigger();
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "about");
  EXPECT_EQ(prompter.calls[0].title, "About");
  // The shipped settings: a line whose value is unset is not shown empty.
  const std::string& text = prompter.calls[0].text;
  // rfind with start position 0 can match only at the very beginning, so this tests what the text
  // starts with.
  EXPECT_EQ(text.rfind("<h3>Verdexa</h3><p>Version 1.8.33</p>", 0), 0u) << text;
  EXPECT_EQ(text.find("about ::"), std::string::npos) << text;
  EXPECT_EQ(text.find(":: </p>"), std::string::npos) << text;
  EXPECT_EQ(text.find(": </p>"), std::string::npos) << text;
  action(*w, "&Help", "Check for &Updates...")->trigger();
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[1].kind, "information");
  EXPECT_EQ(prompter.calls[1].title, "Check for Updates");
  EXPECT_EQ(prompter.calls[1].text, "This build has no update service.");

  // A window given no update check at all says so.
  auto o = options();
  // Removes the plug-in, so the window has to check for it before calling and answer with a
  // message of its own.
  o.plugins.check_for_updates = nullptr;
  MainWindow bare(controller, o);
  bare.check_for_updates();
  ASSERT_EQ(prompter.calls.size(), 3u);
  EXPECT_EQ(prompter.calls[2].text, "Checking for updates is not available in this build.");
}

TEST_F(MainWindowTest, StartupConfigurationFromTheStore) {
  {
    test::LogCapture logs;
    auto w = make_window();
    EXPECT_EQ(w->default_input_folder, "/home/plantlab");
    EXPECT_EQ(w->default_results_folder, "/home/plantlab");
    // The members hold the folder in use, which falls back to the home folder, while the getters
    // return an empty text when nothing is stored. A caller can thus tell a chosen folder from the
    // fallback.
    EXPECT_EQ(w->get_default_input_folder(), "");
    EXPECT_EQ(w->get_default_results_folder(), "");
    EXPECT_TRUE(logs.has("INFO", "  Default input folder: /home/plantlab"));
    EXPECT_TRUE(logs.has("INFO", "  Default results folder: /home/plantlab"));
  }
  // Stored before the second window is built, because the folders are loaded during construction.
  ASSERT_TRUE(config_set("default_input_folder", Value(std::string("/data/in"))));
  ASSERT_TRUE(config_set("default_results_folder", Value(std::string("/data/out"))));
  auto w = make_window();
  EXPECT_EQ(w->default_input_folder, "/data/in");
  EXPECT_EQ(w->default_results_folder, "/data/out");
  EXPECT_EQ(w->get_default_input_folder(), "/data/in");
  EXPECT_EQ(w->get_default_results_folder(), "/data/out");
}

// A failing home lookup must not stop the window from being built. It becomes a warning, and both
// folders stay unset instead of holding an empty path.
TEST_F(MainWindowTest, StartupConfigurationWithoutHomeFolder) {
  auto o = options();
  o.home_folder = []() -> std::string {
    throw RuntimeError("Could not determine home directory.");
  };
  test::LogCapture logs;
  MainWindow w(controller, o);
  EXPECT_TRUE(logs.has(
      "WARNING", "Failed to load startup configuration: Could not determine home directory."));
  EXPECT_FALSE(w.default_input_folder);
  EXPECT_FALSE(w.default_results_folder);
}

// A prompter that runs `during` while its question is open.
class QuestionHook : public test::FakePrompter {
 public:
  QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton default_button) override {
    // The callback is taken out before it runs, so it fires once and a second question raised from
    // inside it cannot start it again without end. The question is recorded and answered only
    // afterwards, which makes the request arrive while the question is still open.
    if (auto f = std::exchange(during, nullptr)) f();
    return FakePrompter::question(parent, title, text, buttons, default_button);
  }
  // Used up by the next question, so it has to be set again for each case.
  std::function<void()> during;
};

// Qt takes a close request that arrives while the window is already
// closing (the exit question is open) as granted, which ended the program
// with exit code 0 behind the user's back.
TEST_F(MainWindowTest, CloseRequestsWhileTheExitQuestionIsOpenAreRefused) {
  auto w = make_window();
  w->show();
  // The native window must exist, since the first case sends its event to windowHandle().
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QuestionHook hook;
  // Takes the place of the fixture's prompter until the test ends. It is declared after hook, so
  // it is gone before the prompter it refers to.
  ScopedPrompter scoped_hook(hook);
  int last_window_closed = 0;
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, w.get(),
                   [&] { ++last_window_closed; });
  struct Case {
    const char* name;
    std::function<void()> request;
  };
  const Case cases[] = {
      {"window manager",
       [&] {
         // A close request from the window system arrives at the QWindow, not at the widget, so
         // the event is sent there. Its accepted flag is the reply the window system would get.
         QCloseEvent e;
         QCoreApplication::sendEvent(w->windowHandle(), &e);
         EXPECT_FALSE(e.isAccepted());
       }},
      {"Exit again", [&] { w->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool requested = false;
    hook.calls.clear();
    hook.during = [&] {
      c.request();
      requested = true;
    };
    hook.answers = {QMessageBox::No};
    // This outer call opens the question, the request is made inside it, and then the question is
    // answered No. So both the nested request and this one must be refused.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(requested);
    // The nested request must not open a second question on top of the first.
    EXPECT_EQ(hook.calls.size(), 1u);
    EXPECT_TRUE(w->isVisible());
    ASSERT_NE(w->windowHandle(), nullptr);
    // A platform handle that still exists shows that the native window was not destroyed behind a
    // widget that merely claims to be visible.
    EXPECT_NE(w->windowHandle()->handle(), nullptr);
    // By default lastWindowClosed ends the application, so it must not be emitted while the window
    // stays open.
    EXPECT_EQ(last_window_closed, 0);
  }
  // Once the question is answered the window closes as ever.
  hook.answers = {QMessageBox::Yes};
  EXPECT_TRUE(w->close());
}

TEST_F(MainWindowTest, ExitAsksUnlessForced) {
  auto w = make_window();
  w->show();
  prompter.answers = {QMessageBox::No};
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->isVisible());
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Confirm Exit");
  EXPECT_EQ(prompter.calls[0].text, "Are you sure you want to exit?");
  EXPECT_EQ(prompter.calls[0].default_button, QMessageBox::Yes);
  prompter.answers = {QMessageBox::Yes};
  EXPECT_TRUE(w->close());

  auto forced = make_window();
  forced->show();
  forced->_force_quit = true;
  EXPECT_TRUE(forced->close());
  // Still the two questions of the first window: the forced close asked nothing.
  EXPECT_EQ(prompter.calls.size(), 2u);
}

TEST_F(MainWindowTest, WelcomeChainRunsOnceAndStartsTheUpdateCheck) {
  auto o = options();
  // Short delays keep the chain quick: the welcome opens after 10 ms, closes itself after 60 ms,
  // and the update check follows 30 ms later.
  o.welcome_delay_ms = 10;
  o.welcome_close_ms = 60;
  o.update_check_delay_ms = 30;
  // Declared before the window, whose callback holds a reference to it, so it outlives that
  // callback.
  int checks = 0;
  o.plugins.start_background_update_check = [&](MainWindow&) { ++checks; };
  MainWindow w(controller, o);
  // The real modal run: the dialog closes by its own timer.
  prompter.on_exec = [](QDialog& d) { return d.exec(); };
  // Two show events. The welcome chain belongs to the first one alone, so the second must not
  // bring another dialog or another check.
  w.show();
  w.hide();
  w.show();
  // Ends as soon as the check has run and gives up after 200 waits of 10 ms, about two seconds.
  for (int i = 0; i < 200 && checks == 0; ++i) QTest::qWait(10);
  EXPECT_EQ(checks, 1);
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Welcome to Verdexa");
  QDialog* welcome = nullptr;
  for (QDialog* d : w.findChildren<QDialog*>()) {
    if (d->windowTitle() == "Welcome to Verdexa") welcome = d;
  }
  ASSERT_NE(welcome, nullptr);
  EXPECT_FALSE(welcome->isVisible());
  // The window type is a group of bits inside the flags, so it is masked out before the
  // comparison.
  EXPECT_EQ(welcome->windowFlags() & Qt::WindowType_Mask, Qt::Popup);
  // Longer than the 30 ms delay of the update check, so a second check set off by the same closing
  // would have been counted by now.
  QTest::qWait(50);
  EXPECT_EQ(checks, 1);
}

TEST_F(MainWindowTest, WelcomeOkClosesAtOnce) {
  auto o = options();
  // The dialog's own timer is a minute away and the loop below waits only about a second, so the
  // check can start in time only through the OK button.
  o.welcome_close_ms = 60000;
  o.update_check_delay_ms = 0;
  int checks = 0;
  o.plugins.start_background_update_check = [&](MainWindow&) { ++checks; };
  MainWindow w(controller, o);
  prompter.on_exec = [](QDialog& d) {
    // Has to be set before exec(), which blocks; the timer then fires inside the dialog's own
    // event loop. With the dialog as its context it is dropped if the dialog goes first.
    QTimer::singleShot(10, &d, [&d] {
      for (QPushButton* b : d.findChildren<QPushButton*>()) {
        if (b->text() == "OK") b->click();
      }
    });
    return d.exec();
  };
  w._show_welcome_message();
  for (int i = 0; i < 100 && checks == 0; ++i) QTest::qWait(10);
  EXPECT_EQ(checks, 1);
}

// Points the resource lookup at a folder of the test's own while it lives.
class ResourceFolder {
 public:
  ResourceFolder() {
    // The member dir is set up before this body runs, so the folder is there to be filled. The
    // lookup is pointed at the parent of "resources", not at that folder itself.
    std::filesystem::create_directories(dir / "resources");
    setenv("VERDEXA_RESOURCE_DIR", dir.path().c_str(), 1);
  }
  // The body runs before dir is destroyed, so the variable does not outlast the folder it names.
  ~ResourceFolder() { unsetenv("VERDEXA_RESOURCE_DIR"); }
  std::string welcome() const { return (dir / "resources/welcome_screen_2.jpeg").string(); }
  test::TempDir dir;
};

TEST_F(MainWindowTest, WelcomePictureIsScaledDownOrReplacedByText) {
  ResourceFolder rf;
  auto w = make_window();
  QDialog* shown = nullptr;
  prompter.on_exec = [&](QDialog& d) {
    // Kept beyond the run, so the dialog must still exist when _show_welcome_message returns; the
    // checks read its size and label afterwards.
    shown = &d;
    return 0;
  };
  {
    test::LogCapture logs;
    w->_show_welcome_message();
    EXPECT_TRUE(logs.has("WARNING", "Welcome image not found: " + rf.welcome()));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->size(), QSize(400, 200));
    auto* label = shown->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Welcome to Verdexa v1.8.33");
  }
  // The picture may take 55 percent of the usable screen height, with the fraction cut off. At 800
  // pixels the limit is 440, so the loop tries pictures of 420 and 880: the first keeps its height
  // and the second comes out at 440.
  const int limit = static_cast<int>(w->screen()->availableGeometry().height() * 0.55);
  for (int height : {limit - 20, limit * 2}) {
    SCOPED_TRACE(height);
    QImage img(height / 2, height, QImage::Format_RGB32);
    img.fill(Qt::darkGreen);
    ASSERT_TRUE(img.save(QString::fromStdString(rf.welcome()), "JPEG"));
    // Both pictures are written under the same name, so a cached pixmap of the first could
    // otherwise be shown for the second.
    QPixmapCache::clear();
    // Reset, so a run that opens no dialog is noticed instead of the previous dialog being checked
    // again.
    shown = nullptr;
    w->_show_welcome_message();
    ASSERT_NE(shown, nullptr);
    auto* label = shown->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pixmap().height(), std::min(height, limit));
  }
}

TEST_F(MainWindowTest, AboutBoxLeavesOutWhatIsNotSet) {
  ResourceFolder rf;
  auto w = make_window();
  // Opens the box and returns its text. EXPECT_EQ does not leave the lambda, so the case of no
  // recorded call is handled apart instead of reading an element that is not there.
  const auto about_text = [&] {
    prompter.calls.clear();
    w->show_about();
    EXPECT_EQ(prompter.calls.size(), 1u);
    return prompter.calls.empty() ? std::string() : prompter.calls[0].text;
  };
  const std::string head = "<h3>Verdexa</h3><p>Version 1.8.33</p>";
  // The window is not rebuilt between the cases, so show_about must read the file anew each time
  // it is called.
  const auto write = [&](const std::string& json) {
    test::write_file(rf.dir / "resources/about.json", json);
  };
  // No file at all.
  EXPECT_EQ(about_text(), head);
  // All four values are set, which gives three paragraphs after the heading, because the maker's
  // name and address share one.
  write(R"({"product_url": "https://plants.invalid/verdexa", "maker_name": "Leaf Lab",
            "maker_url": "https://plants.invalid", "support_email": "help@plants.invalid"})");
  EXPECT_EQ(about_text(),
            head +
                "<p>More information about VerdExa: <a "
                "href=\"https://plants.invalid/verdexa\">VerdExa Website</a></p>"
                "<p>More information about Leaf Lab:: <a href=\"https://plants.invalid\">Brenlow "
                "Website</a></p>"
                "<p>Contact for any support or bug reports:: <a "
                "href=\"mailto:help@plants.invalid\">help@plants.invalid</a></p>");
  // A maker without an address, blank texts and a value that is no text.
  write(R"({"product_url": "  ", "maker_name": "Leaf Lab", "maker_url": "",
            "support_email": 7})");
  // Each of the three paragraphs drops out for a reason of its own: a product address of blanks
  // only, a maker with a name but no address, and a number where a text is expected. The result
  // equals that of no file at all.
  EXPECT_EQ(about_text(), head);
}

TEST_F(MainWindowTest, FileWatcherPageIsAPlaceholderNeverAdded) {
  auto w = make_window();
  // The page gets no place in the tab widget and so no parent that would delete it; the test has
  // to own it.
  std::unique_ptr<QWidget> page(w->create_file_watcher_mode_tab());
  QStringList texts;
  for (QLabel* l : page->findChildren<QLabel*>()) texts << l->text();
  EXPECT_EQ(texts, (QStringList{"File Watcher Mode", "Coming Soon!",
                                "This mode will allow automatic processing of files\nas they are "
                                "added to watched directories."}));
  // Making the page must not add it: the window still has its two modes.
  EXPECT_EQ(w->main_tab_widget->count(), 2);
}

}  // namespace
}  // namespace vx

#include "app_window_test.moc"
