/*
 * Drives the panel base class through ProbePanel, a small subclass that writes its setup and
 * refresh calls into a log owned by the fixture. Panels come from make_panel, and message boxes go
 * to a fake prompter that ScopedPrompter puts in place. The first tests cover registration, window
 * lookup, event subscriptions, tab buttons and mask removal. The later ones start work with
 * run_with_spinner or run_with_cancellable_progress and turn the event loop until a handler has
 * run or the panel reports no active run. Flags that an operation and the test poll at the same
 * time are atomics.
 */
#include "ui/shell/panel_core.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "shell_fakes.h"
#include "support/log_capture.h"
#include "support/no_threads.h"
#include "ui/shell/busy_overlay.h"
#include "ui/widgets/waiting_spinner.h"
#include "workflow/workflow.h"

namespace vx {
namespace {

// Throws instead of returning null, so loading a capture raises an error rather than handing on an
// empty pointer.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("no captures in these tests");
}

// A panel that records its construction and refreshes.
class ProbePanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  // The log is borrowed and must outlive the panel. The fixture's member does, because panels are
  // locals of a test body or children of a window that is one.
  ProbePanel(Controller* c, QWidget* parent, std::vector<std::string>* log)
      : BaseQtfacePanel(c, parent), log_(log) {
    // The first test expects get_panel_mode to answer "analysis" for a panel with this module
    // name.
    set_panel_module("analysis_mode.panels.probe");
  }
  // Notes whether the spinner already exists, which pins the order of construction: the base makes
  // the spinner first, then calls this.
  void setup_ui() override {
    log_->push_back(std::string("setup_ui spinner=") + (spinner ? "yes" : "no"));
  }
  void refresh() override { log_->push_back("refresh"); }
  // Returns a copy of a public table, empty at first, so a test can change the subscriptions
  // between two calls of _subscribe_to_events.
  std::vector<std::pair<std::string, std::string>> SUBSCRIBED_EVENTS() const override {
    return table;
  }
  std::vector<std::pair<std::string, std::string>> table;
  int resets = 0;

 public slots:
  // Has to be a slot, so that the meta-object knows it by name: the table refers to it only as the
  // string "on_reset".
  void on_reset() { ++resets; }

 private:
  std::vector<std::string>* log_;
};

// GoogleTest builds a new fixture object for each test, so no registration, recorded box or log
// entry carries over in these members.
class PanelTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order and destroyed in reverse. The prompter therefore
  // exists before scoped takes it and is still there when scoped goes.
  PanelTest() : controller(no_reader), scoped(prompter) {}

  // Runs the event loop until `done` holds (bounded).
  static void wait_for(const std::function<bool()>& done) {
    // At most 500 waits of 10 ms, about 5 seconds. The condition is tested before each wait, so
    // one that already holds costs nothing. A timeout returns silently, and the expectations after
    // the call have to catch it. qWait processes events, which lets results queued by a worker
    // arrive.
    for (int i = 0; i < 500 && !done(); ++i) QTest::qWait(10);
  }

  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  std::vector<std::string> log;
};

TEST_F(PanelTest, ConstructionRegistersThenBuildsAndDestructionUnregisters) {
  {
    // make_panel returns a plain pointer. Without a parent the test owns the panel, hence the
    // unique_ptr; with a window as parent Qt deletes it.
    std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
    // Comparing the whole log also shows that building a panel does not refresh it.
    EXPECT_EQ(log, std::vector<std::string>{"setup_ui spinner=yes"});
    ASSERT_EQ(controller.registered_panels().size(), 1u);
    EXPECT_EQ(controller.registered_panels()[0]->panel_class_name(), "ProbePanel");
    EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");
    controller.refresh_all_panels();
    EXPECT_EQ(log.back(), "refresh");
  }
  EXPECT_TRUE(controller.registered_panels().empty());
}

TEST_F(PanelTest, WithoutControllerThePanelIsBuiltButNotRegistered) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(nullptr, nullptr, &log));
  // The single entry is the one from setup_ui, so the interface is built even with a null
  // controller.
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(controller.registered_panels().empty());
}

TEST_F(PanelTest, SpinnerParentAndMainWindowLookup) {
  {
    // Runs in a scope of its own, before any main window exists: the lookup gives null and the
    // spinner falls back to the panel as its parent.
    std::unique_ptr<ProbePanel> alone(make_panel<ProbePanel>(&controller, nullptr, &log));
    EXPECT_EQ(alone->get_app_window(), nullptr);
    EXPECT_EQ(alone->spinner->parentWidget(), alone.get());
  }
  QMainWindow window;
  std::unique_ptr<ProbePanel> outside(make_panel<ProbePanel>(&controller, nullptr, &log));
  // This panel has no parent, yet it finds the window, so the lookup reaches beyond the chain of
  // parents.
  EXPECT_EQ(outside->get_app_window(), &window);
  EXPECT_EQ(outside->spinner->parentWidget(), &window);
  auto* inside = make_panel<ProbePanel>(&controller, &window, &log);
  window.setCentralWidget(inside);
  EXPECT_EQ(inside->get_app_window(), &window);

  const WaitingSpinnerWidget& s = *inside->spinner;
  EXPECT_EQ(s.number_of_lines(), 117);
  EXPECT_EQ(s.line_length(), 35);
  EXPECT_EQ(s.line_width(), 6);
  EXPECT_EQ(s.inner_radius(), 35);
  EXPECT_EQ(s.roundness(), 100.0);
  EXPECT_EQ(s.trail_fade_percentage(), 55.0);
  EXPECT_EQ(s.revolutions_per_second(), 1.0);
  EXPECT_EQ(s.color(), QColor(132, 173, 140));
  EXPECT_TRUE(s.centers_on_parent());
  EXPECT_TRUE(s.disables_parent_when_spinning());
  EXPECT_EQ(s.windowModality(), Qt::ApplicationModal);
  // Building the panel must leave the spinner at rest, as it is application-modal and disables its
  // parent while it turns.
  EXPECT_FALSE(s.is_spinning());
  EXPECT_FALSE(s.accessibleName().isEmpty());
}

TEST_F(PanelTest, SubscriptionTableConnectsKnownSignalsAndReportsTheRest) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  test::LogCapture logs;
  panel->_subscribe_to_events();
  // The table is still empty here, so the call only leaves a debug line.
  EXPECT_TRUE(logs.has("DEBUG", "ProbePanel: No event subscriptions declared"));
  // The two bad rows stand before the good one, which shows that an unknown signal or handler is
  // reported and skipped without ending the pass.
  panel->table = {
      {"no_such_signal", "on_reset"}, {"system_reset", "on_missing"}, {"system_reset", "on_reset"}};
  panel->_subscribe_to_events();
  EXPECT_TRUE(
      logs.has("WARNING", "ProbePanel: Event 'no_such_signal' not found in controller.events"));
  EXPECT_TRUE(
      logs.has("ERROR", "ProbePanel: Handler 'on_missing' not found for event 'system_reset'"));
  EXPECT_TRUE(logs.has("DEBUG", "ProbePanel: Subscribed 'system_reset' -> 'on_reset'"));
  emit controller.events.system_reset();
  // No event loop runs between the emit and this check, so the slot is called within the emit. A
  // count of 1 also rules out a double connection.
  EXPECT_EQ(panel->resets, 1);
}

TEST_F(PanelTest, TabCloseButtonsAreRemovedOnBothSides) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  QTabWidget tabs;
  tabs.setTabsClosable(true);
  tabs.addTab(new QWidget, "Raw Images");
  tabs.addTab(new QWidget, "Mask 1");
  // setTabsClosable puts its button on one side, chosen by the style. This fills the left side of
  // tab 0 so that both sides have something to remove.
  tabs.tabBar()->setTabButton(0, QTabBar::LeftSide, new QWidget);
  // A QPointer turns null when its widget is deleted. No events are processed before the checks
  // below, so deleteLater would not be enough.
  const QPointer<QWidget> right = tabs.tabBar()->tabButton(0, QTabBar::RightSide);
  const QPointer<QWidget> left = tabs.tabBar()->tabButton(0, QTabBar::LeftSide);
  ASSERT_TRUE(right && left);
  panel->disable_tab_close_button(&tabs, 0);
  EXPECT_EQ(tabs.tabBar()->tabButton(0, QTabBar::RightSide), nullptr);
  EXPECT_EQ(tabs.tabBar()->tabButton(0, QTabBar::LeftSide), nullptr);
  EXPECT_NE(tabs.tabBar()->tabButton(1, QTabBar::RightSide), nullptr);
  // The buttons taken off are gone, not kept hidden by the bar (one a load).
  EXPECT_FALSE(right);
  EXPECT_FALSE(left);
}

TEST_F(PanelTest, MaskRemovalReportsInTheStatusText) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  auto wf = std::make_shared<Workflow>(new_workflow("w"));
  wf->mask_operations = {mask_op("threshold_mask"), mask_op("hsv_mask"), mask_op("auto_mask")};
  controller.state.set_current_workflow(wf);
  test::LogCapture logs;
  // Of threshold, hsv and auto, removing index 2 leaves threshold and hsv; removing index 0 after
  // that leaves hsv alone. The optional name only changes the status text.
  EXPECT_TRUE(panel->remove_mask_from_workflow(2, "Auto Mask"));
  EXPECT_EQ(controller.state.message(), "Removed mask operation: Auto Mask");
  EXPECT_TRUE(logs.has(
      "INFO", "BaseQtfacePanel.remove_mask_from_workflow: Successfully removed mask at index 2"));
  EXPECT_TRUE(panel->remove_mask_from_workflow(0));
  EXPECT_EQ(controller.state.message(), "Mask operation removed from workflow");
  ASSERT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
  EXPECT_EQ(controller.state.current_workflow()->mask_operations[0].op, "hsv_mask");

  // Nothing to remove: false, status untouched, nothing logged by the panel.
  logs.clear();
  // One operation is left, so index 5 is out of range.
  EXPECT_FALSE(panel->remove_mask_from_workflow(5, "X"));
  EXPECT_EQ(controller.state.message(), "Mask operation removed from workflow");
  EXPECT_FALSE(logs.contains("BaseQtfacePanel"));
}

// ---- Background runs

// A handler takes what its operation returns, or nothing; any other pair
// does not compile.
template <class F, class G>
concept SpinnerRunAccepts = requires(BaseQtfacePanel& p, F f, G g) {
  // A requires-expression checks the call without running it. A bad pair has to be refused by the
  // signature or constraints of the function, since an error inside its body would not make the
  // concept false.
  p.run_with_spinner(f, g);
};
template <class F, class G>
concept CancellableRunAccepts = requires(BaseQtfacePanel& p, F f, G g) {
  p.run_with_cancellable_progress(f, g);
};
using GivesInt = int (*)();
using GivesNothing = void (*)();
using ProgressGivesInt = int (*)(const ProgressCallback&, const CancelToken&);
using TakesInt = void (*)(int);
using TakesText = void (*)(const std::string&);
using TakesNothing = void (*)();
static_assert(SpinnerRunAccepts<GivesInt, TakesInt>);
// A handler without parameters is accepted for any result, which is then dropped.
static_assert(SpinnerRunAccepts<GivesInt, TakesNothing>);
static_assert(SpinnerRunAccepts<GivesNothing, TakesNothing>);
// An int does not convert to std::string, and an operation returning void has nothing to give a
// handler that wants an int.
static_assert(!SpinnerRunAccepts<GivesInt, TakesText>);
static_assert(!SpinnerRunAccepts<GivesNothing, TakesInt>);
static_assert(CancellableRunAccepts<ProgressGivesInt, TakesInt>);
// The cancellable run also takes an operation without parameters; what happens to it at run time
// is tested further down.
static_assert(CancellableRunAccepts<GivesInt, TakesInt>);
static_assert(CancellableRunAccepts<ProgressGivesInt, TakesNothing>);
static_assert(!CancellableRunAccepts<ProgressGivesInt, TakesText>);
static_assert(!CancellableRunAccepts<GivesNothing, TakesInt>);

TEST_F(PanelTest, HandlersReceiveTheResultOrNothing) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  // The same cases run on a worker and then synchronously, so both ways must hand over results
  // alike.
  for (const bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "on a worker");
    std::optional<ScopedSynchronousRuns> sync;
    // Held in an optional so that it exists in the second pass only, and until the end of that
    // pass.
    if (synchronous) sync.emplace();

    int calls = 0;
    ASSERT_TRUE(panel->run_with_spinner([] { return 42; }, [&] { ++calls; }));
    wait_for([&] { return calls == 1; });

    int seen = 0;
    ASSERT_TRUE(panel->run_with_spinner([] { return 42; }, [&](int r) { seen = r; }));
    // Zero stands for "not called yet", which works because the operation returns 42.
    wait_for([&] { return seen != 0; });
    EXPECT_EQ(seen, 42);

    // A result that cannot be copied is moved to the handler.
    std::unique_ptr<int> taken;
    ASSERT_TRUE(panel->run_with_spinner([] { return std::make_unique<int>(7); },
                                        [&](std::unique_ptr<int> r) { taken = std::move(r); }));
    wait_for([&] { return taken != nullptr; });
    EXPECT_EQ(*taken, 7);

    // Once the handler is done the run keeps nothing of the result.
    std::weak_ptr<int> kept;
    bool handled = false;
    ASSERT_TRUE(panel->run_with_cancellable_progress(
        [](const ProgressCallback&, const CancelToken&) { return std::make_shared<int>(5); },
        [&](const std::shared_ptr<int>& r) {
          kept = r;
          handled = true;
        }));
    wait_for([&] { return handled; });
    EXPECT_TRUE(kept.expired());
    EXPECT_FALSE(panel->background_run_active());
  }
}

TEST_F(PanelTest, DefaultHandlersRefreshAllPanelsOrShowTheError) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  // Drops the setup_ui entry, so that the log below holds only what the default finished handler
  // causes.
  log.clear();
  panel->run_with_spinner([] { return 1; });
  // With no handler of its own to set a flag, the test waits for the panel to report that the run
  // is over.
  wait_for([&] { return !panel->background_run_active(); });
  EXPECT_EQ(log, std::vector<std::string>{"refresh"});

  test::LogCapture logs;
  panel->run_with_spinner([]() -> int { throw ValueError("Bad threshold"); });
  wait_for([&] { return !panel->background_run_active(); });
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "critical");
  EXPECT_EQ(prompter.calls[0].title, "Error");
  EXPECT_EQ(prompter.calls[0].text, "Bad threshold");
  EXPECT_TRUE(logs.contains("SpinnerWorker: Exception in worker thread: Bad threshold"));
  EXPECT_FALSE(panel->spinner->is_spinning());

  // Memory running out is said as such, not as the allocator's class name.
  panel->run_with_spinner([]() -> int { throw std::bad_alloc(); });
  wait_for([&] { return !panel->background_run_active(); });
  panel->run_with_cancellable_progress(
      [](const ProgressCallback&, const CancelToken&) -> int { throw std::bad_alloc(); });
  wait_for([&] { return !panel->background_run_active(); });
  // The fake keeps earlier calls: one box from the ValueError and one from each of the two runs
  // that threw bad_alloc.
  ASSERT_EQ(prompter.calls.size(), 3u);
  EXPECT_EQ(prompter.calls[1].text, "out of memory");
  EXPECT_EQ(prompter.calls[2].text, "out of memory");
}

TEST_F(PanelTest, SpinnerTurnsDuringTheFinishedHandlerAndStopsBeforeTheErrorHandler) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  std::vector<bool> spinning;
  panel->run_with_spinner([] {}, [&] { spinning.push_back(panel->spinner->is_spinning()); });
  wait_for([&] { return !spinning.empty(); });
  panel->run_with_spinner(
      [] { throw RuntimeError("x"); }, {},
      [&](const QString&) { spinning.push_back(panel->spinner->is_spinning()); });
  wait_for([&] { return spinning.size() == 2; });
  // The first entry comes from the finished handler, the second from the error handler. The empty
  // braces in the second run leave its finished handler at the default.
  EXPECT_EQ(spinning, (std::vector<bool>{true, false}));
  EXPECT_FALSE(panel->spinner->is_spinning());
}

TEST_F(PanelTest, AFailingHandlerStillClearsTheRun) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  test::LogCapture logs;
  // The handler runs from the event loop, which Qt does not let exceptions pass through, so the
  // panel has to catch and log this one itself.
  panel->run_with_spinner([] {}, [] { throw RuntimeError("handler broke"); });
  wait_for([&] { return !panel->background_run_active(); });
  EXPECT_TRUE(logs.contains("finished handler failed - handler broke"));
  EXPECT_FALSE(panel->spinner->is_spinning());
  // A run left marked as active would make this call return false, as the next test shows.
  EXPECT_TRUE(panel->run_with_spinner([] {}));
  wait_for([&] { return !panel->background_run_active(); });
}

TEST_F(PanelTest, ASecondRunIsRefusedWhileOneIsUnderWay) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  // Keeps the first operation busy until the test lets it go, so the second request surely meets a
  // run under way.
  std::atomic<bool> release{false};
  int first = 0, second = 0;
  ASSERT_TRUE(panel->run_with_spinner(
      [&] {
        while (!release) QThread::msleep(1);
      },
      [&] { ++first; }));
  test::LogCapture logs;
  // Operation and handler both count into second, so a zero at the end proves that neither was
  // called.
  EXPECT_FALSE(panel->run_with_cancellable_progress([&] { ++second; }, [&] { ++second; }));
  EXPECT_TRUE(logs.contains("a background run of this panel is still under way"));
  release = true;
  wait_for([&] { return first == 1; });
  // Gives a run started by mistake, or a repeated handler call, time to show up in the counts.
  QTest::qWait(20);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST_F(PanelTest, CancellableRunShowsProgressAndTheOverlayIsGoneBeforeTheHandler) {
  QMainWindow window;
  window.resize(1200, 800);
  auto* panel = make_panel<ProbePanel>(&controller, &window, &log);
  window.setCentralWidget(panel);
  window.show();
  std::vector<std::string> events;
  QPointer<CancellableProgressOverlay> overlay;
  // Holds the operation back until the overlay's first text and step count have been checked and
  // its destroyed signal is connected.
  std::atomic<bool> go{false};
  panel->run_with_cancellable_progress(
      [&](const ProgressCallback& cb, const CancelToken&) {
        while (!go) QThread::msleep(1);
        // Under the progress protocol this is a command setting the total to 2, while the two
        // messages after it are plain steps.
        cb("SET_TOTAL_STEPS:2");
        cb("step 1");
        cb("step 2");
        return std::string("done");
      },
      [&](const std::string& r) {
        // Either sign counts as still shown: a visible overlay, or a panel that has not cleared
        // its pointer to it.
        const bool shown = (overlay && overlay->isVisible()) || panel->_cancellable_overlay;
        events.push_back("finished " + r + (shown ? " overlay" : " no overlay"));
      },
      {}, "Generating results...", 5);
  overlay = panel->_cancellable_overlay;
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->parentWidget(), &window);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->status->text(), "Generating results...");
  EXPECT_EQ(overlay->total_steps, 5);
  QObject::connect(overlay, &QWidget::destroyed, [&] { events.push_back("overlay deleted"); });
  go = true;
  wait_for([&] { return events.size() >= 2; });
  // The order matters: the overlay is hidden and let go by the panel, then the handler runs, and
  // the object itself is deleted only afterwards.
  EXPECT_EQ(events, (std::vector<std::string>{"finished done no overlay", "overlay deleted"}));
}

TEST_F(PanelTest, CancelSetsTheFlagOnlyAndTheOperationDecides) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  QString error;
  std::atomic<bool> waiting{false};
  test::LogCapture logs;
  panel->run_with_cancellable_progress(
      [&](const ProgressCallback&, const CancelToken& cancel) {
        // Tells the test that the operation is running, so the click below reaches work in
        // progress and not a run yet to start.
        waiting = true;
        while (!cancel.is_set()) QThread::msleep(1);
        // The button only sets the flag. The run ends because the operation looks at it and
        // throws, and the error handler receives the text for this exception.
        throw CancelledError();
      },
      {}, [&](const QString& msg) { error = msg; });
  EXPECT_TRUE(logs.contains(
      "run_with_cancellable_progress: Could not find main window, using panel as parent"));
  auto overlay = panel->_cancellable_overlay;
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->parentWidget(), panel.get());
  wait_for([&] { return waiting.load(); });
  QSignalSpy cancelled(overlay.data(), &CancellableProgressOverlay::cancel_requested);
  overlay->cancel_btn->click();
  EXPECT_EQ(cancelled.count(), 1);
  wait_for([&] { return !error.isEmpty(); });
  EXPECT_EQ(error, "Operation cancelled by user");
  EXPECT_FALSE(panel->_cancellable_overlay);
}

// A worker thread the system cannot make (a process limit, no memory for
// its stack): the work runs on the calling thread, as a synchronous run,
// and ends with its handler.
TEST_F(PanelTest, AWorkerThreadThatCannotBeMadeLeavesTheWorkToTheCallingThread) {
  QMainWindow window;
  // Owned by the window, which outlives both passes of the loop, so one panel goes through a
  // failed and a normal start in each.
  auto* panel = make_panel<ProbePanel>(&controller, &window, &log);
  window.setCentralWidget(panel);
  window.show();
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable ? "cancellable" : "spinner");
    QString error;
    bool finished = false;
    std::thread::id ran_on;
    test::LogCapture logs;
    {
      // Lives in an inner scope, so threads can be made again for the run at the end of the pass.
      test::NoThreadsToBeHad no_threads;
      const auto work = [&] { ran_on = std::this_thread::get_id(); };
      if (cancellable) {
        panel->run_with_cancellable_progress(
            [&](const ProgressCallback& progress, const CancelToken&) {
              // Reporting progress has to work on the calling thread too, with no event loop
              // turning in between.
              progress("halfway");
              work();
            },
            [&] { finished = true; }, [&](const QString& msg) { error = msg; });
      } else {
        panel->run_with_spinner(
            work, [&] { finished = true; }, [&](const QString& msg) { error = msg; });
      }
    }
    // Done before the call returned.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // There is no wait_for before these checks: the handler must have run inside the call itself.
    EXPECT_TRUE(finished);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(logs.has("WARNING",
                         "Panel: a worker thread could not be started; the work runs on the "
                         "interface thread"));
    EXPECT_FALSE(panel->background_run_active());
    EXPECT_FALSE(panel->_cancellable_overlay);
    EXPECT_FALSE(panel->spinner->is_spinning());
    // The next run, with threads to be had, runs on a worker.
    finished = false;
    ASSERT_TRUE(panel->run_with_spinner([&] { ran_on = std::this_thread::get_id(); },
                                        [&] { finished = true; }));
    wait_for([&] { return finished; });
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
}

TEST_F(PanelTest, NoArgumentCancellableOperationRunsOnceWithAWarning) {
  std::unique_ptr<ProbePanel> panel(make_panel<ProbePanel>(&controller, nullptr, &log));
  test::LogCapture logs;
  std::atomic<int> runs{0};
  bool finished = false;
  panel->run_with_cancellable_progress([&] { ++runs; }, [&] { finished = true; });
  wait_for([&] { return finished; });
  // Exactly one run: falling back to the form without arguments must not execute the work twice.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(
      logs.contains("CancellableProgressWorker.run: Operation doesn't accept "
                    "(progress_cb, cancel_event), trying no-arg: "));
}

TEST_F(PanelTest, QuitCancelsAndWaitsForTheWorker) {
  auto panel = std::unique_ptr<ProbePanel>(make_panel<ProbePanel>(&controller, nullptr, &log));
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  panel->run_with_cancellable_progress([&](const ProgressCallback&, const CancelToken& cancel) {
    started = true;
    while (!cancel.is_set()) QThread::msleep(1);
    saw_cancel = true;
  });
  while (!started) QThread::msleep(1);
  // Taken before the stop, because the panel may let go of the thread while stopping.
  QPointer<QThread> thread = panel->_cancellable_progress_thread;
  panel->stop_background_runs(5000);
  // Read right after the call, so stop_background_runs must have set the flag and waited for the
  // worker instead of returning early.
  EXPECT_TRUE(saw_cancel);
  // A thread already deleted is as good as a finished one.
  EXPECT_TRUE(!thread || thread->isFinished());
  panel.reset();  // destroying the panel with a finished run is safe
  // Lets events still queued from the run be delivered after the panel has gone.
  QTest::qWait(20);
}

TEST_F(PanelTest, AWorkerThatOutlastsTheQuitWaitIsCountedAndLeftAlive) {
  auto panel = std::unique_ptr<ProbePanel>(make_panel<ProbePanel>(&controller, nullptr, &log));
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  panel->run_with_cancellable_progress([&](const ProgressCallback&, const CancelToken&) {
    started = true;
    while (!release) QThread::msleep(1);  // deaf to the cancel flag
  });
  while (!started) QThread::msleep(1);
  QPointer<QThread> thread = panel->_cancellable_progress_thread;
  // The counter is shared by the whole process, so the test compares with its value before the
  // stop and not with zero.
  const int before = background_runs_left_running();
  // The worker ignores cancelling and release is still false, so these 20 ms are bound to run out.
  panel->stop_background_runs(20);
  EXPECT_EQ(background_runs_left_running(), before + 1);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->isRunning());
  // The panel has to forget the running thread: destroying a QThread that still runs aborts the
  // program.
  EXPECT_FALSE(panel->_cancellable_progress_thread);
  // The test now ends the thread itself. It must wait, as the operation refers to the two atomics
  // on this stack frame.
  release = true;
  thread->wait();
  delete thread.data();
}

}  // namespace
}  // namespace vx

#include "panel_core_test.moc"
