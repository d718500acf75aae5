/*
 * Checks the status line at two levels. First status_view is called on hand-built state and its
 * texts and style sheets are compared with tables of exact strings. Then a StatusBarPanel is built
 * on a Controller; the tests change controller.state, refresh the panel and read its widgets, as a
 * state change is followed by a refresh before the widgets are looked at. Message boxes go to the
 * FakePrompter, and opening a folder goes either to a replaced folder_opener or to xdg-open under
 * a ScriptedDesktop.
 */
#include "ui/shell/status_line.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "controller/controller.h"
#include "shell_fakes.h"
#include "support/temp_dir.h"
#include "ui/platform/scripted_desktop.h"
#include "ui/shell/sheet_contrast.h"
#include "workflow/workflow.h"

namespace vx {
namespace {

// The Controller takes a capture reader. This one throws, so a test that tried to load a capture
// would not go on quietly with an empty one.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("no captures in these tests");
}

TEST(StatusView, StatusTextTable) {
  auto wf = std::make_shared<Workflow>(new_workflow("Default Workflow"));
  struct Case {
    const char* name;
    AppStateFields state;
    const char* text;
  };
  // Parts are joined by " | " in a fixed order: error, message, tab, workflow, file or folder,
  // mode. "Ready" stands in for a missing or empty message, even behind an error. Steps 0 and 1
  // have a tab name, while 3 and -1 appear as bare numbers. A file hides the folder, and of a path
  // just the last component is shown.
  const Case cases[] = {
      {"fresh", {}, "Ready | Analysis Mode"},
      {"message",
       {.status = StatusNote::success("File set: a.INF")},
       "File set: a.INF | Analysis Mode"},
      {"empty message", {.status = StatusNote::success("")}, "Ready | Analysis Mode"},
      {"everything",
       {.processing_mode = "batch",
        .current_workflow = wf,
        .current_file = "/data/exp1/HDR_E1P1N1.INF",
        .pipeline_step = 1},
       "Ready | Tab: Masks (1) | Workflow: Default Workflow | File: HDR_E1P1N1.INF | Batch Mode"},
      {"tab 0", {.pipeline_step = 0}, "Ready | Tab: Data (0) | Analysis Mode"},
      {"tab 3", {.pipeline_step = 3}, "Ready | Tab: 3 | Analysis Mode"},
      {"tab -1", {.pipeline_step = -1}, "Ready | Tab: -1 | Analysis Mode"},
      {"file over folder",
       {.current_folder = "/data/exp1", .current_file = "/data/exp1/a.png"},
       "Ready | File: a.png | Analysis Mode"},
      {"folder", {.current_folder = "/data/exp1/"}, "Ready | Folder: exp1 | Analysis Mode"},
      {"watcher enabled", {.processing_mode = "watcher"}, "Ready | File Watcher: Enabled"},
      {"watcher running",
       {.processing_mode = "watcher", .watcher_running = true},
       "Ready | File Watcher: Running"},
      {"error", {.status = StatusNote::failure("E")}, "\u274C ERROR: E | Ready | Analysis Mode"},
      {"error with its message",
       {.status = StatusNote::failure("Bad file", "Loading")},
       "\u274C ERROR: Bad file | Loading | Analysis Mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_view(c.state).status_text, c.text);
  }
  EXPECT_EQ(status_view({}).status_style,
            "padding: 2px; color: #c4d7b2; font-weight: normal; font-size: 14px;");
  // The error style replaces the normal one as a whole, so it carries no font size.
  EXPECT_EQ(status_view({.status = StatusNote::failure("E")}).status_style,
            "padding: 2px; color: #ff4d4d; font-weight: bold;");
}

TEST(StatusView, BadgeTable) {
  const char* head = "font-weight: bold; padding: 2px 6px; border-radius: 3px; background-color: ";
  struct Case {
    Phase phase;
    const char* text;
    std::string style;
  };
  const Case cases[] = {
      {Phase::IDLE, "IDLE", std::string(head) + "#3e3e42; color: #a1abab;"},
      {Phase::READY, "READY", std::string(head) + "#3b5c3f; color: #b6cfbb;"},
      {Phase::RUNNING, "RUNNING", std::string(head) + "#3e3e42; color: #ffbf00;"},
      {Phase::WATCHING, "WATCHING", std::string(head) + "#3b5c3f; color: #c4d7b2;"},
      {Phase::ERROR, "ERROR", std::string(head) + "#c0392b; color: white;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StatusView v = status_view({.phase = c.phase});
    EXPECT_EQ(v.badge_text, c.text);
    EXPECT_EQ(v.badge_style, c.style);
    // Every badge reads on its own background.
    const auto rule = test::sheet_rules(QString::fromStdString(v.badge_style)).at(0);
    // Exactly one colour of each kind must be found, since the ratio below reads element 0 of both
    // lists. ASSERT ends the test before an empty list could be indexed.
    ASSERT_EQ(rule.text.size(), 1u);
    ASSERT_EQ(rule.background.size(), 1u);
    EXPECT_GE(test::contrast_ratio(rule.text[0], rule.background[0]), 4.5);
  }
}

TEST(StatusView, ResultsButtonNamesTheLastTwoComponents) {
  struct Case {
    std::optional<std::string> folder;
    std::optional<std::string> text;
  };
  // An absent or empty folder gives no button text. Two or more components show the last two
  // behind ".../", and a single one stands alone. The root counts as a component: "/Results"
  // splits into "/" and "Results", which joined by a slash give "//Results" after the ".../". A
  // "." component and a trailing slash are dropped.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"/home/u/Results/Batch", "Last Saved: .../Results/Batch"},
      {"/home/u/Results/Batch/", "Last Saved: .../Results/Batch"},
      {"/Results",
       "Last Saved: .../"
       "//Results"},
      {"Results", "Last Saved: Results"},
      {"./Results", "Last Saved: Results"},
      {"/", "Last Saved: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(none)"));
    const StatusView v = status_view({.last_saved_results_folder = c.folder});
    EXPECT_EQ(v.button_text, c.text);
    // The tooltip is compared just for cases with a button text. Those cases have a folder, so
    // reading it is valid; it must appear as it was set, with any trailing slash kept.
    if (c.text) {
      EXPECT_EQ(v.button_tooltip, "Click to open folder:\n" + *c.folder);
    }
  }
}

TEST(StatusView, WindowsPathRules) {
  using V = std::vector<std::string>;
  // The flag selects the Windows rules, so they can be tested on another platform too. The drive
  // and its slash form one component, "D:/" is rewritten to "D:\", and doubled separators and "."
  // vanish. Without the flag a backslash is an ordinary character, so "a\b" stays one name.
  EXPECT_EQ(path_components("C:\\Users\\u\\Results\\Batch", true),
            (V{"C:\\", "Users", "u", "Results", "Batch"}));
  EXPECT_EQ(path_components("C:\\Results", true), (V{"C:\\", "Results"}));
  EXPECT_EQ(path_components("D:/a//b/./c", true), (V{"D:\\", "a", "b", "c"}));
  EXPECT_EQ(path_components("/a\\b", false), (V{"/", "a\\b"}));
}

// The panel is given a pointer to the controller. It is declared last and so destroyed first,
// while the controller and the prompter still exist.
class StatusPanelTest : public ::testing::Test {
 protected:
  StatusPanelTest() : controller(no_reader), scoped(prompter) {
    panel.reset(make_panel<StatusBarPanel>(&controller, nullptr));
  }
  // Points std::cout at a local buffer while f runs and returns what was printed. The old buffer
  // goes back before the local one is destroyed, because std::cout would otherwise keep a dangling
  // pointer.
  std::string captured_stdout(const std::function<void()>& f) {
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    f();
    std::cout.rdbuf(old);
    return out.str();
  }
  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  std::unique_ptr<StatusBarPanel> panel;
};

TEST_F(StatusPanelTest, BuiltStateAndRefreshFromTheState) {
  EXPECT_EQ(panel->phase_label->text(), "IDLE");
  // Before the first refresh the label holds just "Ready"; the mode is added once the state has
  // been read.
  EXPECT_EQ(panel->status_label->text(), "Ready");
  // The panel is not shown in this test, so isVisible() would be false for every child. isHidden()
  // tells whether the button itself was hidden.
  EXPECT_TRUE(panel->results_folder_button->isHidden());
  EXPECT_EQ(Controller::get_panel_mode(*panel), "all");

  controller.state.update([](AppStateFields& s) {
    s.last_saved_results_folder = "/tmp/out/20260101_120000_x";
    // Showing a failure also moves the phase: the badge below reads ERROR although no phase is set
    // here.
    s.show(StatusNote::failure("Bad file"));
  });
  // This refresh goes through the controller, the later one straight to the panel; both must bring
  // the widgets up to date.
  controller.refresh_only_status();
  EXPECT_EQ(panel->phase_label->text(), "ERROR");
  EXPECT_EQ(panel->status_label->text(), "\u274C ERROR: Bad file | Ready | Analysis Mode");
  EXPECT_FALSE(panel->results_folder_button->isHidden());
  EXPECT_EQ(panel->results_folder_button->text(), "Last Saved: .../out/20260101_120000_x");

  controller.state.set_last_saved_results_folder(std::nullopt);
  panel->refresh();
  EXPECT_TRUE(panel->results_folder_button->isHidden());
}

// Texts wider than the row: the status text is cut at its end, the
// button's path in the middle, and nothing is clipped at the window's edge.
TEST_F(StatusPanelTest, LongTextsAreCutWithAnEllipsisNotClipped) {
  // The parent name has 78 characters and the run name 118, so the whole path has 203 and cannot
  // fit a row 900 pixels wide.
  const std::string parent = "greenhouse_trials_" + std::string(60, 'g');
  const std::string name = "20260101_120000_" + std::string(90, 'x') + "_E1P1N1_last";
  const std::string folder = "/data/" + parent + "/" + name;
  ASSERT_GE(folder.size(), 190u);
  controller.state.update([&](AppStateFields& s) {
    s.status = StatusNote::success("Results saved to: " + folder);
    s.last_saved_results_folder = folder;
  });
  panel->resize(900, 40);
  panel->show();
  controller.refresh_only_status();
  // Runs the layout at once. The cut depends on the final widths, which would otherwise be settled
  // later by the event loop.
  panel->layout()->activate();
  const QChar ellipsis(0x2026);

  const QString status = panel->status_label->shown_text();
  EXPECT_TRUE(status.endsWith(ellipsis)) << status.toStdString();
  EXPECT_TRUE(status.startsWith("Results saved to: /data/")) << status.toStdString();
  // text() keeps the full string, while shown_text() gives the version cut to the width.
  EXPECT_TRUE(panel->status_label->text().endsWith("Analysis Mode"));

  PathButton* button = panel->results_folder_button;
  const QString shown = button->shown_text();
  // Counts the single character U+2026. The "..." at the start of the path is three ordinary dots
  // and does not count.
  EXPECT_EQ(shown.count(ellipsis), 1) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("Last Saved: ...")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("_E1P1N1_last")) << shown.toStdString();
  EXPECT_EQ(button->text().toStdString(), "Last Saved: .../" + parent + "/" + name);
  EXPECT_EQ(button->toolTip().toStdString(), "Click to open folder:\n" + folder);
  EXPECT_EQ(button->accessibleDescription().toStdString(), folder);
  EXPECT_LE(button->geometry().right(), panel->width());
  EXPECT_GT(button->width(), 0);

  // A path that fits is shown whole.
  controller.state.set_last_saved_results_folder("/tmp/out/run");
  controller.refresh_only_status();
  panel->layout()->activate();
  EXPECT_EQ(panel->results_folder_button->shown_text(), "Last Saved: .../out/run");
}

TEST_F(StatusPanelTest, OpeningTheResultsFolder) {
  test::TempDir dir;
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  // Records the path and reports back at once. The failure is captured by reference, so setting it
  // later in the test changes the outcome of the next opening.
  panel->folder_opener = [&](const std::string& p, FolderOpened done) {
    opened.push_back(p);
    done(failure);
  };
  EXPECT_EQ(captured_stdout([&] { panel->open_results_folder(); }),
            "Results folder not found or doesn't exist\n");
  EXPECT_TRUE(prompter.calls.empty());  // no folder: no button to click either
  const std::string gone = (dir.path() / "gone").string();
  controller.state.set_last_saved_results_folder(gone);
  EXPECT_EQ(captured_stdout([&] { panel->open_results_folder(); }),
            "Results folder not found or doesn't exist\n");
  // A folder that is gone is noticed before the opener is called, so the opener has recorded
  // nothing.
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "warning");
  EXPECT_EQ(prompter.calls[0].title, "Open Results Folder");
  EXPECT_EQ(prompter.calls[0].text, "The results folder does not exist:\n" + gone);

  // The opener gets the path with the "//./" tidied away, while the box further down names the
  // folder as it was stored.
  const std::string here = dir.path().string() + "//./";
  controller.state.set_last_saved_results_folder(here);
  EXPECT_EQ(captured_stdout([&] { panel->open_results_folder(); }), "");
  EXPECT_EQ(opened, std::vector<std::string>{dir.path().string()});
  EXPECT_EQ(prompter.calls.size(), 1u);

  // No file manager: the click says so, naming the folder.
  failure = "Command 'xdg-open' returned non-zero exit status 4.";
  EXPECT_EQ(captured_stdout([&] { panel->results_folder_button->click(); }),
            "Failed to open folder: Command 'xdg-open' returned non-zero exit status 4.\n");
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[1].kind, "warning");
  EXPECT_EQ(prompter.calls[1].text, "The results folder could not be opened:\n" + here +
                                        "\n\nCommand 'xdg-open' returned non-zero exit status 4.");
}

// The real xdg-open where no desktop takes the folder over: it runs the
// file manager (here a script that stays until released) itself, and the
// window goes on answering meanwhile.
TEST_F(StatusPanelTest, TheWindowAnswersWhileTheFolderOpenerRuns) {
  if (!test::ScriptedDesktop::xdg_open_installed()) GTEST_SKIP() << "xdg-open is not installed";
  test::TempDir results;
  test::ScriptedDesktop desktop(true);
  controller.state.set_last_saved_results_folder(results.path().string());
  panel->refresh();
  desktop.start([&] { panel->results_folder_button->click(); });
  // The ticks are counted by the event loop. Waiting for three of them and for the script's start
  // mark shows that the click has returned and the loop turns while the script still runs.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::filesystem::exists(desktop.started()) && ticks >= 3; }, 30000));
  // The click came back and the loop ran while the file manager is open.
  EXPECT_FALSE(std::filesystem::exists(desktop.ended()));
  EXPECT_TRUE(prompter.calls.empty());
  desktop.release();
  // Waits for the script's end, so that it is not still running when the desktop and the results
  // folder are destroyed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(desktop.ended()); }, 30000));
}

// Where xdg-open finds no method (a bare display), its end still brings the
// box, with the folder and the opener's status.
TEST_F(StatusPanelTest, AFailingOpenerStillBringsTheBox) {
  if (!test::ScriptedDesktop::xdg_open_installed()) GTEST_SKIP() << "xdg-open is not installed";
  test::TempDir results;
  test::ScriptedDesktop desktop(false);
  const std::string folder = results.path().string();
  controller.state.set_last_saved_results_folder(folder);
  panel->refresh();
  const std::string printed = captured_stdout([&] {
    desktop.start([&] { panel->results_folder_button->click(); });
    // The failure is reported some time after the click, so the wait belongs inside the capture.
    // An ASSERT in a lambda leaves just the lambda, which still lets captured_stdout restore the
    // stream.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompter.calls.empty(); }, 30000));
  });
  EXPECT_EQ(printed,
            "Failed to open folder: Command 'xdg-open' returned non-zero exit status 3.\n");
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "warning");
  EXPECT_EQ(prompter.calls[0].title, "Open Results Folder");
  EXPECT_EQ(prompter.calls[0].text, "The results folder could not be opened:\n" + folder +
                                        "\n\nCommand 'xdg-open' returned non-zero exit status 3.");
}

// A label whose text changes is read by its text, not by a fixed name.
TEST_F(StatusPanelTest, AssistiveTechnologyReadsTheStatusItself) {
  controller.state.show(StatusNote::success("Loaded capture: E1P1N1 with 1 measurements"));
  panel->refresh();
  // A braced list needs one element type, hence the cast of the status label to its base class.
  for (QLabel* label : {panel->phase_label, static_cast<QLabel*>(panel->status_label)}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), label->text());
    // The name follows the changing text, so the description must be filled separately.
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
  }
}

}  // namespace
}  // namespace vx
