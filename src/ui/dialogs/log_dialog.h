#pragma once
// The log viewer: this run's log file as a table, newest first, filtered by
// a minimum level (remembered in the setting "log_level_filter") and by a
// search in the messages that runs 300 ms after the last keystroke. Not
// modal. It reads the file when it opens and on "Refresh", and only the
// newest MAX_DISPLAYED_ENTRIES records, from the end of the file, so a
// large log opens as fast as a small one. A missing or unreadable file, and
// which limit left older records out, are said in the window's note line.
//
// A message cell shows the first line of its message (at most
// CELL_CHARACTERS), its tool tip at most TOOL_TIP_LINES lines of
// TOOL_TIP_LINE_CHARACTERS, so no record, however large, makes the table
// slow to paint. The table's model makes a cell's text and tool tip when
// the view asks for them; the window keeps one copy of each message, the
// records' own.
#include <QAbstractTableModel>
#include <QDialog>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log_parser.h"
#include "core/ordered_map.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace vx {

// The log table's rows: records of the window, in the order shown (newest
// first unless the user sorted by another column). Columns "Timestamp",
// "File", "Level", "Message".
class LogTableModel : public QAbstractTableModel {
 public:
  explicit LogTableModel(QObject* parent = nullptr);

  // The rows, newest (last in `entries`) first; the records stay the
  // caller's and must outlive the rows.
  void set_entries(const std::vector<const LogEntry*>& entries);
  const LogEntry* entry(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  // Stable: rows of equal texts keep their order.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  std::vector<const LogEntry*> rows_;
};

class LogViewerWindow : public QDialog {
  Q_OBJECT

 public:
  // Rank of each level name for the filter; names not listed rank 0.
  static inline const OrderedMap<std::string, int> LOG_LEVELS{
      {"DEBUG", 0}, {"INFO", 1}, {"WARNING", 2}, {"ERROR", 3}, {"CRITICAL", 4}};
  static constexpr std::size_t MAX_DISPLAYED_ENTRIES = 5000;
  static constexpr int SEARCH_DELAY_MS = 300;
  static constexpr qsizetype CELL_CHARACTERS = 1000;
  static constexpr qsizetype TOOL_TIP_LINES = 50;
  static constexpr qsizetype TOOL_TIP_LINE_CHARACTERS = 160;

  // Shows this run's log file.
  explicit LogViewerWindow(QWidget* parent = nullptr);
  // Shows `log_path` (empty: no log file is written).
  LogViewerWindow(QWidget* parent, std::filesystem::path log_path);
  // The table lets go of the records before they go.
  ~LogViewerWindow() override;

  static int level_rank(const std::string& level);
  // What the Message cell of `message` shows, and its tool tip (empty for a
  // message the cell shows whole). The tool tip of a record the parser cut
  // (`cut`) ends with the parser's note on what was left out.
  static QString cell_text(const std::string& message);
  static QString tool_tip(const std::string& message, bool cut = false);

 public slots:
  // Reads the file again and rebuilds the records, the filter and the table.
  void refresh_logs();

 public:
  void _setup_ui();
  void _load_initial_data();
  void _on_level_changed();
  void _on_search_text_changed();
  void _perform_search();
  // Recomputes filtered_entries and fills the table.
  void _filter_logs();
  void _update_table();

  std::vector<LogEntry> all_entries;              // the last refresh's records, file order
  std::vector<const LogEntry*> filtered_entries;  // of all_entries: what the table shows
  QTimer* search_timer = nullptr;
  QLineEdit* search_box = nullptr;
  QComboBox* level_combo = nullptr;
  QLabel* note_label = nullptr;  // why records could not be read, or what left some out
  QTableView* table = nullptr;
  LogTableModel* model = nullptr;
  QPushButton* refresh_button = nullptr;
  QPushButton* close_button = nullptr;

 private:
  void show_note(const QString& text);

  std::filesystem::path log_path_;
  QString read_note_;  // why records could not be read, or what left some out
};

}  // namespace vx
