/*
 * Tests the log viewer window on log files that the tests write themselves. The helpers stamp and
 * record build entries with known times and levels; the fixture writes them to a file, opens a
 * window on it and clears the stored level filter around each test. Results are read through the
 * table's model, whose columns 0 to 3 are time stamp, file, level and message, and whose rows
 * follow the current sort and filter. Typing in the search box takes effect after a delay, so a
 * test calls settle before it looks at the rows.
 */
#include "ui/dialogs/log_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/keyboard_walk.h"
#include "ui/shell/app_window.h"
#include "ui/shell/shell_fakes.h"

namespace vx {
namespace {

// The time stamp of the i-th millisecond of a run.
std::string stamp(int i) {
  char buf[32];
  // For i = 61002 this gives "2024-03-05 10:01:01,002". The fields have a fixed width, so for runs
  // of less than an hour the order of the texts is the order of the times.
  std::snprintf(buf, sizeof buf, "2024-03-05 10:%02d:%02d,%03d", i / 60000, (i / 1000) % 60,
                i % 1000);
  return buf;
}

std::string record(int i, const std::string& level, const std::string& message,
                   const std::string& file = "reader.cpp") {
  // A message may hold line breaks: its further lines then stand in the log without a header of
  // their own, as a stack trace does.
  return stamp(i) + " - " + file + " - " + level + " - " + message + "\n";
}

// Counts what passes the filter; the entries that were read are in the window's all_entries.
int rows(QTableView* t) { return t->model()->rowCount(); }

QVariant cell(QTableView* t, int row, int col, int role = Qt::DisplayRole) {
  return t->model()->index(row, col).data(role);
}

std::string column(QTableView* t, int row, int col) {
  const QVariant text = cell(t, row, col);
  // Tells a cell without any text value from one that holds an empty string.
  return text.isValid() ? text.toString().toStdString() : "<none>";
}

QString tool_tip(QTableView* t, int row, int col) {
  return cell(t, row, col, Qt::ToolTipRole).toString();
}

QBrush brush(QTableView* t, int row, int col, int role) {
  // A cell without a brush for the role yields a default QBrush, whose style is Qt::NoBrush; the
  // tests read that as "not coloured".
  return qvariant_cast<QBrush>(cell(t, row, col, role));
}

std::vector<std::string> messages(QTableView* t) {
  std::vector<std::string> out;
  // From the top row down, so comparing the result also checks the sort order.
  for (int r = 0; r < rows(t); ++r) out.push_back(column(t, r, 3));
  return out;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A multiset compares how often each level is shown and leaves the order of the rows aside.
std::multiset<std::string> levels(QTableView* t) {
  std::multiset<std::string> out;
  for (int r = 0; r < rows(t); ++r) out.insert(column(t, r, 2));
  return out;
}

class LogViewerTest : public ::testing::Test {
 protected:
  // The level filter is stored in the settings, beyond the life of a window, so it is removed
  // before and after each test to keep tests independent of one another.
  LogViewerTest() { config_delete("log_level_filter"); }
  ~LogViewerTest() override { config_delete("log_level_filter"); }

  std::filesystem::path write_log(const std::string& text) {
    // Each call replaces the same file, so a path returned earlier then leads to the new text.
    test::write_file(dir / "run.log", text);
    return dir / "run.log";
  }
  LogViewerWindow& open(const std::filesystem::path& path) {
    // Replaces the window of an earlier call, which is destroyed here; references to that one must
    // no longer be used.
    window = std::make_unique<LogViewerWindow>(nullptr, path);
    return *window;
  }
  // Waits for the delayed search to run.
  static void settle(LogViewerWindow& w) {
    // Runs the event loop until the timer is no longer active, for at most 5 seconds, and returns
    // at once when no search is pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.search_timer->isActive(); }, 5000));
  }

  test::TempDir dir;
  // Declared after dir, so the window is gone before the folder with its log file is removed.
  std::unique_ptr<LogViewerWindow> window;
};

TEST_F(LogViewerTest, OpensWithItsLayoutAndTheNewestRecordsFirst) {
  // The lines of the trace have no header, so they must join the ERROR record before them and add
  // no rows.
  const std::string trace = "Traceback (most recent call last):\n  File \"x.cpp\", line 3, in f";
  LogViewerWindow& w =
      open(write_log(record(1, "INFO", "first") + record(2, "WARNING", "second") +
                     record(3, "ERROR", "third\n" + trace) + record(4, "CRITICAL", "fourth") +
                     record(4, "INFO", "fifth, in the same millisecond")));
  EXPECT_EQ(w.windowTitle(), "Application Logs");
  EXPECT_FALSE(w.isModal());
  EXPECT_EQ(w.size(), QSize(1000, 700));
  QStringList items;
  for (int i = 0; i < w.level_combo->count(); ++i) items << w.level_combo->itemText(i);
  EXPECT_EQ(items, QStringList({"ALL", "DEBUG", "INFO", "WARNING", "ERROR"}));
  // The default level, as the fixture's constructor removed any stored one.
  EXPECT_EQ(w.level_combo->currentText(), "INFO");
  EXPECT_EQ(w.search_box->placeholderText(), "Filter logs by message...");
  EXPECT_EQ(w.search_box->toolTip(), "Search in log messages only (optimized for performance)");
  QStringList headers;
  for (int c = 0; c < w.table->model()->columnCount(); ++c)
    headers << w.table->model()->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(headers, QStringList({"Timestamp", "File", "Level", "Message"}));
  EXPECT_EQ(w.table->horizontalHeader()->sectionResizeMode(3), QHeaderView::Stretch);
  EXPECT_TRUE(w.table->isSortingEnabled());
  EXPECT_EQ(w.refresh_button->text(), "Refresh");
  EXPECT_EQ(w.close_button->text(), "Close");
  for (QWidget* c : std::vector<QWidget*>{w.search_box, w.level_combo, w.table})
    EXPECT_FALSE(c->accessibleName().isEmpty());
  EXPECT_TRUE(w.note_label->isHidden());

  // A message on several lines: its first line in the cell, all of it in
  // the tool tip.
  EXPECT_EQ(messages(w.table), (std::vector<std::string>{"fifth, in the same millisecond", "fourth",
                                                         "third\u2026", "second", "first"}));
  // Two records share this time stamp, and the one later in the file stands above the other.
  EXPECT_EQ(column(w.table, 0, 0), stamp(4));
  EXPECT_EQ(column(w.table, 0, 1), "reader.cpp");
  EXPECT_EQ(tool_tip(w.table, 2, 3).toStdString(), "third\n" + trace);
  // A message of one short line is fully visible in its cell and needs no tool tip.
  EXPECT_TRUE(tool_tip(w.table, 0, 3).isEmpty());
  // Only the Level cell is coloured, with readable text on it.
  struct Colour {
    int row;
    const char* background;
    QColor text;
  };
  // Rows count from the newest: 0 is an INFO record, 2 the ERROR and 3 the WARNING.
  for (const Colour c : {Colour{0, "#3b5c3f", Qt::white}, Colour{2, "#c0392b", Qt::white},
                         Colour{3, "#ffbf00", Qt::black}}) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(brush(w.table, c.row, 2, Qt::BackgroundRole).color(), QColor(c.background));
    EXPECT_EQ(brush(w.table, c.row, 2, Qt::ForegroundRole).color(), c.text);
    EXPECT_EQ(brush(w.table, c.row, 3, Qt::BackgroundRole).style(), Qt::NoBrush);
  }
  EXPECT_EQ(brush(w.table, 1, 2, Qt::BackgroundRole).style(), Qt::NoBrush);  // CRITICAL

  w.show();
  w.close_button->click();
  EXPECT_FALSE(w.isVisible());
}

// The table is one stop of the window's Tab chain: Tab and Shift+Tab leave
// it, the arrows move between its rows and cells.
TEST_F(LogViewerTest, TabLeavesTheTableAndTheArrowsMoveInside) {
  LogViewerWindow& w = open(write_log(record(1, "INFO", "first") + record(2, "INFO", "second") +
                                      record(3, "INFO", "third")));
  w.show();
  // Key presses and focus need an active window, so the test stops here if it does not become
  // active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QAbstractItemModel* model = w.table->model();
  ASSERT_EQ(model->rowCount(), 3);
  // Each direction starts from the table's first cell again, because the pass before it moved the
  // focus elsewhere.
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "Shift+Tab" : "Tab");
    w.table->setFocus();
    w.table->setCurrentIndex(model->index(0, 0));
    ASSERT_TRUE(test::focus_in(w.table));
    ASSERT_TRUE(test::press(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier));
    EXPECT_FALSE(test::focus_in(w.table));
    EXPECT_EQ(w.table->currentIndex().column(), 0);  // Tab moved no cell
  }
  w.table->setFocus();
  w.table->setCurrentIndex(model->index(0, 0));
  ASSERT_TRUE(test::press(Qt::Key_Down));
  ASSERT_TRUE(test::press(Qt::Key_Right));
  // Down and then Right lead from cell (0, 0) to (1, 1).
  EXPECT_EQ(w.table->currentIndex().row(), 1);
  EXPECT_EQ(w.table->currentIndex().column(), 1);
  EXPECT_TRUE(test::focus_in(w.table));
}

TEST_F(LogViewerTest, TheStoredLevelChoosesTheFilterAndOpeningNeverWritesIt) {
  const auto path = write_log(record(1, "DEBUG", "d") + record(2, "INFO", "i") +
                              record(3, "WARNING", "w") + record(4, "ERROR", "e"));
  struct Case {
    const char* stored;  // nullptr: nothing stored
    const char* selected;
    std::multiset<std::string> shown;
  };
  // "ALL", an unknown word and an empty text all fall back to INFO when stored. The check after
  // opening shows that the fallback is not written back: the settings still hold the unusable
  // value.
  const Case cases[] = {
      {nullptr, "INFO", {"INFO", "WARNING", "ERROR"}},
      {"WARNING", "WARNING", {"WARNING", "ERROR"}},
      {"DEBUG", "DEBUG", {"DEBUG", "INFO", "WARNING", "ERROR"}},
      {"ALL", "INFO", {"INFO", "WARNING", "ERROR"}},
      {"verbose", "INFO", {"INFO", "WARNING", "ERROR"}},
      {"", "INFO", {"INFO", "WARNING", "ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    config_delete("log_level_filter");
    if (c.stored) {
      ASSERT_TRUE(config_set("log_level_filter", Value(c.stored)));
    }
    LogViewerWindow& w = open(path);
    EXPECT_EQ(w.level_combo->currentText(), c.selected);
    EXPECT_EQ(levels(w.table), c.shown);
    EXPECT_EQ(config_get("log_level_filter"), c.stored ? Value(c.stored) : Value());
  }
}

TEST_F(LogViewerTest, LevelFilterRanksCriticalAboveError) {
  LogViewerWindow& w =
      open(write_log(record(1, "DEBUG", "d") + record(2, "INFO", "i") + record(3, "WARNING", "w") +
                     record(4, "ERROR", "e") + record(5, "CRITICAL", "c") +
                     record(6, "NOTICE", "n") + record(7, "INFO", "placeholder", "my-file.cpp")));
  // The hyphen in "my-file.cpp" keeps the last line from being read as a record. It is held as a
  // placeholder instead, with the file "unknown" and the level DEBUG, which is why DEBUG occurs
  // twice in the list of all levels below.
  ASSERT_EQ(w.all_entries.size(), 7u);
  EXPECT_EQ(w.all_entries.back().filename, "unknown");
  const std::multiset<std::string> all = {"DEBUG",    "INFO",   "WARNING", "ERROR",
                                          "CRITICAL", "NOTICE", "DEBUG"};
  struct Case {
    const char* choice;
    std::multiset<std::string> shown;
    Value stored_after;
  };
  // The order matters: "ALL" follows "ERROR" to show that choosing it leaves the stored level as
  // it was. Each choice also differs from the one before it, so the combo box really changes every
  // time.
  const Case cases[] = {
      {"ERROR", {"ERROR", "CRITICAL"}, Value("ERROR")},
      {"ALL", all, Value("ERROR")},
      {"WARNING", {"WARNING", "ERROR", "CRITICAL"}, Value("WARNING")},
      {"DEBUG", all, Value("DEBUG")},
      {"INFO", {"INFO", "WARNING", "ERROR", "CRITICAL"}, Value("INFO")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    w.level_combo->setCurrentText(c.choice);
    EXPECT_EQ(levels(w.table), c.shown);
    EXPECT_EQ(config_get("log_level_filter"), c.stored_after);
  }
  EXPECT_EQ(LogViewerWindow::level_rank("CRITICAL"), 4);
  // A level the viewer does not know ranks lowest, so NOTICE appears under ALL and DEBUG and is
  // hidden from INFO upwards.
  EXPECT_EQ(LogViewerWindow::level_rank("NOTICE"), 0);
}

TEST_F(LogViewerTest, SearchRunsOnceAfterTheDelayAndLooksAtMessagesOnly) {
  // DEBUG lets every record through, so the search alone decides what is shown.
  ASSERT_TRUE(config_set("log_level_filter", Value("DEBUG")));
  LogViewerWindow& w = open(write_log(record(1, "INFO", "Loading ERROR in frame 3") +
                                      record(2, "INFO", "an error: bad size") +
                                      record(3, "INFO", "all fine", "error_report.cpp") +
                                      record(4, "INFO", "Grüße") + record(5, "INFO", "ÉCLAIR")));
  ASSERT_EQ(rows(w.table), 5);
  // Counts how often the table is filled, since filling it resets the model.
  QSignalSpy fills(w.table->model(), &QAbstractItemModel::modelReset);

  // Eight key presses must end in one search. The blanks around the word are dropped and case is
  // ignored: with its two leading blanks the text would match neither message.
  QTest::keyClicks(w.search_box, "  Error ");
  EXPECT_TRUE(w.search_timer->isActive());
  EXPECT_EQ(w.search_timer->interval(), 300);
  EXPECT_EQ(rows(w.table), 5);  // not yet
  settle(w);
  EXPECT_EQ(fills.count(), 1);
  EXPECT_EQ(messages(w.table),
            (std::vector<std::string>{"an error: bad size", "Loading ERROR in frame 3"}));

  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  // A text of blanks counts as no search and brings back all rows. Case is also ignored beyond
  // ASCII, so "GRÜ" finds "Grüße", but "ß" is not taken as "SS", so "GRÜSSE" finds nothing.
  const Case cases[] = {
      {"error_report", {}},  // the file column is not searched
      {stamp(1), {}},        // nor the time stamp
      {"   ", {"ÉCLAIR", "Grüße", "all fine", "an error: bad size", "Loading ERROR in frame 3"}},
      {"GRÜSSE", {}},
      {"GRÜ", {"Grüße"}},
      {"éclair", {"ÉCLAIR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    w.search_box->setText(QString::fromStdString(c.text));
    settle(w);
    EXPECT_EQ(messages(w.table), c.found);
    // An empty table says why.
    EXPECT_EQ(w.note_label->isHidden(), !c.found.empty());
    if (c.found.empty()) {
      EXPECT_EQ(w.note_label->text().toStdString(),
                "None of the 5 entries read has \"" + c.text + "\" in its message.");
    }
  }
}

TEST_F(LogViewerTest, AFilterChangeSortsByTimeAgainAndScrollsToTheTop) {
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += record(i, i % 2 ? "WARNING" : "ERROR", "line " + std::to_string(i));
  // With the 300 records this makes the 301 entries named in the notes below.
  text += "2024-03-05 10:00:00,000  - no record\n";  // a placeholder: no time stamp
  ASSERT_TRUE(config_set("log_level_filter", Value("DEBUG")));
  LogViewerWindow& w = open(write_log(text));
  w.show();
  EXPECT_EQ(column(w.table, 0, 3), "line 299");
  EXPECT_EQ(column(w.table, rows(w.table) - 1, 1), "unknown");  // below every dated row

  // Moves the table away from both defaults, so that the checks after the search show that sorting
  // and scrolling were really reset. The placeholder, of level DEBUG, comes first in this order.
  w.table->sortByColumn(2, Qt::AscendingOrder);
  w.table->scrollToBottom();
  ASSERT_EQ(column(w.table, 0, 2), "DEBUG");
  w.search_box->setText("line");
  settle(w);
  EXPECT_EQ(w.table->horizontalHeader()->sortIndicatorSection(), 0);
  EXPECT_EQ(w.table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
  EXPECT_EQ(column(w.table, 0, 3), "line 299");
  EXPECT_EQ(w.table->verticalScrollBar()->value(), 0);

  w.search_box->setText("nothing like this");
  settle(w);
  EXPECT_EQ(rows(w.table), 0);
  EXPECT_EQ(w.note_label->text(),
            "None of the 301 entries read has \"nothing like this\" in its "
            "message.");
  // The level and the search together; the note goes with the rows' return.
  w.level_combo->setCurrentText("ERROR");
  w.search_box->setText("line 299");
  settle(w);
  EXPECT_EQ(w.note_label->text(),
            "None of the 301 entries read is at level ERROR or above and has \"line 299\" in its "
            "message.");
  w.search_box->clear();
  settle(w);
  EXPECT_GT(rows(w.table), 0);
  EXPECT_TRUE(w.note_label->isHidden());
}

TEST_F(LogViewerTest, HoldsTheNewest5000Records) {
  // The limit itself and one above it: 5000 records are shown without a remark, and 5001 lose the
  // oldest.
  for (int lines : {5000, 5001}) {
    SCOPED_TRACE(lines);
    std::string text;
    for (int i = 1; i <= lines; ++i) text += record(i, "INFO", "entry " + std::to_string(i));
    const auto path = write_log(text);
    // Created before the window, because the messages looked for are logged while it loads.
    test::LogCapture logs;
    LogViewerWindow& w = open(path);
    ASSERT_EQ(w.all_entries.size(), 5000u);
    EXPECT_EQ(rows(w.table), 5000);
    // all_entries runs from the oldest to the newest, unlike the table. With 5001 lines the first
    // one kept is "entry 2".
    EXPECT_EQ(w.all_entries.front().message, "entry " + std::to_string(lines - 4999));
    EXPECT_EQ(w.all_entries.back().message, "entry " + std::to_string(lines));
    int limited = 0;
    for (const std::string& r : logs.records())
      limited += r == "INFO: LogViewerWindow: Limited to 5000 most recent entries";
    EXPECT_EQ(limited, lines > 5000 ? 1 : 0);
    EXPECT_TRUE(logs.has("DEBUG", "LogViewerWindow.refresh_logs: Loaded 5000 log entries"));
    EXPECT_EQ(w.note_label->isHidden(), lines == 5000);
    if (lines > 5000) {
      EXPECT_EQ(w.note_label->text(),
                "Limited to the 5000 most recent entries; older entries are not shown.");
    }
  }
}

// A log longer than the most the viewer reads from its end, with fewer
// records there than it holds: the byte limit is named, not the record one.
TEST_F(LogViewerTest, TheNoteSaysWhenOnlyTheFilesLengthCutTheTable) {
  // The header of the dump stands at the start of 17 MB of text, so it lies outside the 16 MB read
  // from the end. What is read begins with lines that belong to no record.
  std::string dump = record(0, "ERROR", "a dump");
  const std::string dump_line = "  " + std::string(98, 'd') + "\n";
  while (dump.size() < (std::size_t{17} << 20)) dump += dump_line;
  ASSERT_TRUE(config_set("log_level_filter", Value("DEBUG")));
  struct Case {
    int after;          // records after the dump
    const char* count;  // of what was read
  };
  // The case without later records also checks the singular, "1 entry".
  for (const Case c : {Case{3, "4 entries"}, Case{0, "1 entry"}}) {
    SCOPED_TRACE(c.count);
    std::string text = dump;
    for (int i = 1; i <= c.after; ++i) text += record(i, "INFO", "after " + std::to_string(i));
    test::LogCapture logs;
    // One entry stands for all of the dump's lines that were read, and each later record adds one.
    LogViewerWindow& w = open(write_log(text));
    // The dump's lines within the last 16 MB, then the records after it.
    ASSERT_EQ(w.all_entries.size(), static_cast<std::size_t>(c.after) + 1);
    // The rest of the dump has lost its header, so it is held as a placeholder without a known
    // file.
    EXPECT_EQ(w.all_entries.front().filename, "unknown");
    EXPECT_FALSE(logs.contains("most recent entries"));
    EXPECT_TRUE(logs.has("INFO", "LogViewerWindow: Limited to the last 16 MB of the log file (" +
                                     std::string(c.count) + ")"));
    EXPECT_FALSE(w.note_label->isHidden());
    const QString note = "Limited to the last 16 MB of the log file (" + QString(c.count) +
                         "); older entries are not shown.";
    EXPECT_EQ(w.note_label->text(), note);
    // A screen reader hears the note itself, not only the label's name.
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(w.note_label);
    ASSERT_NE(heard, nullptr);
    // The description carries the note's text, as the label's accessible name need not.
    EXPECT_EQ(heard->text(QAccessible::Description), note);
  }
}

// However large a record, its cell shows its first line (or the start of
// it) with an ellipsis, and its tool tip at most 50 lines of 160
// characters; Qt's rich text is never read into it.
TEST_F(LogViewerTest, LargeRecordsShowTheirStartInTheCellAndToolTip) {
  std::string dump;
  for (int k = 0; k < 2000; ++k) dump += "\n  sum " + std::to_string(k);
  const std::string long_line(20000, 'x');
  const std::string many_short = "a\nb";
  const std::string rich = "<b>bold</b> & <i>more</i>\nsecond line";
  ASSERT_TRUE(config_set("log_level_filter", Value("DEBUG")));
  // The newest record is on top, so the record made with number i is in row 5 - i.
  LogViewerWindow& w = open(write_log(
      record(0, "ERROR", "Executor: dump" + dump) + record(1, "INFO", std::string(70000, 'z')) +
      record(2, "INFO", long_line) + record(3, "INFO", many_short) + record(4, "INFO", rich) +
      record(5, "INFO", "y" + repeated("\xf0\x9f\x98\x80", 1000))));
  ASSERT_EQ(rows(w.table), 6);
  const auto tip = [&](int row) { return tool_tip(w.table, row, 3); };
  const auto tip_lines = [&](int row) { return tip(row).split('\n'); };

  // A record the parser cut: its note on what was left out ends the tool
  // tip, below what the tool tip holds of the rest.
  EXPECT_EQ(column(w.table, 5, 3), "Executor: dump\u2026");
  QStringList dump_tip = tip_lines(5);
  // 50 lines of the message, an ellipsis line and the parser's note. The first line is "Executor:
  // dump", so the line at index 49 is "sum 48". The message has 2001 lines in all; with 1001 of
  // them reported as not shown, the parser kept 1000.
  ASSERT_EQ(dump_tip.size(), 52);
  EXPECT_EQ(dump_tip[0], "Executor: dump");
  EXPECT_EQ(dump_tip[49], "  sum 48");
  EXPECT_EQ(dump_tip[50], QString(QChar(0x2026)));
  EXPECT_TRUE(dump_tip[51].startsWith("[not shown: 1001 more lines, "))
      << dump_tip[51].toStdString();
  EXPECT_EQ(dump_tip[51].toStdString(),
            w.all_entries[0].message.substr(w.all_entries[0].message.rfind('\n') + 1));
  // A line cut by the parser: its cell shows there is more, its tool tip
  // ends with the note.
  EXPECT_EQ(column(w.table, 4, 3), std::string(1000, 'z') + "\u2026");
  const QStringList cut_line_tip = tip_lines(4);
  // One long line is broken every 160 characters, so the 50 lines hold its first 8000 characters;
  // the ellipsis and the parser's note follow.
  ASSERT_EQ(cut_line_tip.size(), 52);
  EXPECT_EQ(cut_line_tip[49], QString(160, 'z'));
  EXPECT_EQ(cut_line_tip[50], QString(QChar(0x2026)));
  EXPECT_EQ(cut_line_tip[51], "[not shown: the rest of the line, 4.4 KB]");

  EXPECT_EQ(column(w.table, 3, 3), std::string(1000, 'x') + "\u2026");
  const QStringList long_tip = tip_lines(3);
  // 20000 characters are too many for the tool tip but were not cut by the parser, so the ellipsis
  // ends it and no note follows: 51 lines instead of 52.
  ASSERT_EQ(long_tip.size(), 51);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(long_tip[i], QString(160, 'x')) << i;
  EXPECT_EQ(long_tip[50], QString(QChar(0x2026)));

  // The ellipsis here stands for the second line, not for a shortened first one.
  EXPECT_EQ(column(w.table, 2, 3), "a\u2026");
  EXPECT_EQ(tip(2), "a\nb");

  // Shown as written, markup and all.
  EXPECT_EQ(column(w.table, 1, 3), "<b>bold</b> & <i>more</i>\u2026");
  // The tool tip is rendered as Qt would show it and its plain text is compared, so the test
  // checks what a reader sees and not how the markup was escaped.
  QTextDocument shown;
  shown.setHtml(tip(1));
  EXPECT_EQ(shown.toPlainText().toStdString(), rich);

  // No character is split at the cell's end (1000 UTF-16 units).
  EXPECT_EQ(column(w.table, 0, 3), "y" + repeated("\xf0\x9f\x98\x80", 499) + "\u2026");
}

TEST_F(LogViewerTest, BidirectionalControlsInACellAreShownEscaped) {
  // "\u202e" + "desrever" reads "reversed" on screen; file names come from
  // outside too.
  LogViewerWindow& w =
      open(write_log(record(1, "INFO", "\u202edesrever \u2067x\u2069 \u202f.", "a\u202ab.cpp")));
  ASSERT_EQ(rows(w.table), 1);
  // Each control appears as its UTF-8 bytes in hexadecimal, U+202E as e2 80 ae. U+202F is a narrow
  // space without any effect on direction, so it stays as it is.
  EXPECT_EQ(column(w.table, 0, 3),
            "\\xe2\\x80\\xaedesrever \\xe2\\x81\\xa7x\\xe2\\x81\\xa9 \u202f.");
  EXPECT_EQ(column(w.table, 0, 1), "a\\xe2\\x80\\xaab.cpp");
  // A screen reader must get the same escaped text as the screen shows.
  EXPECT_EQ(cell(w.table, 0, 3, Qt::AccessibleTextRole).toString().toStdString(),
            column(w.table, 0, 3));
}

TEST_F(LogViewerTest, BidirectionalControlsInAToolTipAreShownEscaped) {
  // The control stands in the second line, which the cell leaves out, so the tool tip is the one
  // place where it could appear.
  LogViewerWindow& w = open(write_log(record(1, "INFO", "first line\n\u202edesrever", "a.cpp")));
  ASSERT_EQ(rows(w.table), 1);
  const std::string tip = cell(w.table, 0, 3, Qt::ToolTipRole).toString().toStdString();
  EXPECT_NE(tip.find("\\xe2\\x80\\xaedesrever"), std::string::npos) << tip;
  EXPECT_EQ(tip.find("\u202e"), std::string::npos) << tip;
}

TEST_F(LogViewerTest, AMissingOrUnreadableFileIsSaidInTheWindow) {
  const auto missing = dir / "later.log";
  struct Case {
    std::filesystem::path path;
    std::string said;
  };
  // In turn: a path where nothing exists, a folder in place of a file, an empty path, and a file
  // without any content.
  const Case cases[] = {
      {missing, "No log file found at " + missing.string()},
      {dir.path(), "Could not read the log file " + dir.path().string() + " - not a regular file"},
      {{}, "No log file is written in this run."},
      {write_log(""), "The log file holds no entries yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    LogViewerWindow& w = open(c.path);
    EXPECT_FALSE(w.note_label->isHidden());
    EXPECT_EQ(w.note_label->text().toStdString(), c.said);
    // The note contains a path, which may hold characters that rich text would take for markup.
    EXPECT_EQ(w.note_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(rows(w.table), 0);
  }
  // Once the file is there, Refresh shows it and the note goes.
  LogViewerWindow& w = open(missing);
  // Written after the window has opened, so the refresh has to look for the file again.
  test::write_file(missing, record(1, "INFO", "now there"));
  QTest::mouseClick(w.refresh_button, Qt::LeftButton);
  EXPECT_TRUE(w.note_label->isHidden());
  EXPECT_EQ(messages(w.table), std::vector<std::string>{"now there"});
}

TEST_F(LogViewerTest, RefreshShowsTheLinesTheViewerItselfWrote) {
  // The test needs a run that writes a log file, as the window below is opened without a path and
  // reads that one.
  ASSERT_FALSE(log_file_path().empty());
  // The line looked for is itself a DEBUG message, and at this level the number of rows equals the
  // number of entries loaded.
  ASSERT_TRUE(config_set("log_level_filter", Value("DEBUG")));
  window = std::make_unique<LogViewerWindow>();
  // Test processes started in the same second share one log file, so look for
  // the line of this load by its count rather than counting such lines.
  const int shown = rows(window->table);
  // At 5000 entries the table would be cut, and its row count would no longer identify this load.
  ASSERT_LT(shown, 5000);
  const std::string said =
      "LogViewerWindow.refresh_logs: Loaded " + std::to_string(shown) + " log entries";
  const auto has_said = [&] {
    for (int r = 0; r < rows(window->table); ++r) {
      // The file column is compared too, so the line must have been read as a proper record of the
      // viewer's own source.
      if (column(window->table, r, 3) == said && column(window->table, r, 1) == "log_dialog.cpp")
        return true;
    }
    return false;
  };
  // The first load logs its count after it has read the file, so that line can appear only from
  // the next load on.
  window->refresh_button->click();
  EXPECT_TRUE(has_said());
}

// The Help menu of the main window opens a new viewer for every request.
TEST(LogViewerMenu, ShowLogsOpensAViewerEachTime) {
  test::FakePrompter prompter;
  ScopedPrompter scoped(prompter);
  Controller controller;
  MainWindowOptions o;
  o.home_folder = [] { return std::string("/home/plantlab"); };
  const auto blank = [](Controller&, QWidget* parent) -> QWidget* { return new QWidget(parent); };
  // Empty widgets take the place of the four tabs, as the test needs just the menu bar.
  o.plugins.pipeline_tabs = o.plugins.measurements_images = o.plugins.results_browser =
      o.plugins.batch_mode = blank;
  MainWindow main(controller, o);
  QAction* show_logs = nullptr;
  for (QAction* m : main.menuBar()->actions()) {
    // The action is found by its visible text, ampersands included, so renaming either entry ends
    // the test at the ASSERT_NE below.
    if (m->text() != "&Help") continue;
    for (QAction* a : m->menu()->actions())
      if (a->text() == "Show &Logs") show_logs = a;
  }
  ASSERT_NE(show_logs, nullptr);
  test::LogCapture logs;
  // Triggered twice without closing the first viewer: the second request must neither reuse nor
  // replace it.
  show_logs->trigger();
  show_logs->trigger();
  const auto viewers = main.findChildren<LogViewerWindow*>();
  ASSERT_EQ(viewers.size(), 2);
  for (LogViewerWindow* v : viewers) {
    EXPECT_TRUE(v->isVisible());
    EXPECT_FALSE(v->isModal());
    EXPECT_TRUE(v->testAttribute(Qt::WA_DeleteOnClose));
  }
  EXPECT_TRUE(logs.has("INFO", "Opened advanced logs viewer dialog"));
  EXPECT_FALSE(logs.contains("Error opening logs viewer"));
  // A QPointer turns null when its object is deleted, so it can be checked safely after the viewer
  // is gone.
  QPointer<LogViewerWindow> first = viewers[0];
  first->close_button->click();
  // Closing merely posts the deletion, and no event loop is running here, so the posted deletions
  // are carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(main.findChildren<LogViewerWindow*>().size(), 1);
}

}  // namespace
}  // namespace vx
