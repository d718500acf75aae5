#pragma once
// The log viewer: this run's log file as a table, newest first, filtered by
// a minimum level (remembered in the setting "log_level_filter") and by a
// search in the messages that runs 300 ms after the last keystroke. Not
// modal. It reads the file when it opens and on "Refresh", and only the
// newest MAX_DISPLAYED_ENTRIES records, from the end of the file, so a
// large log opens as fast as a small one. A missing or unreadable file is
// said in the window.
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
class QTableWidget;
class QTimer;

namespace vx {

class LogViewerWindow : public QDialog {
  Q_OBJECT

 public:
  // Rank of each level name for the filter; names not listed rank 0.
  static inline const OrderedMap<std::string, int> LOG_LEVELS{
      {"DEBUG", 0}, {"INFO", 1}, {"WARNING", 2}, {"ERROR", 3}, {"CRITICAL", 4}};
  static constexpr std::size_t MAX_DISPLAYED_ENTRIES = 5000;
  static constexpr int SEARCH_DELAY_MS = 300;

  // Shows this run's log file.
  explicit LogViewerWindow(QWidget* parent = nullptr);
  // Shows `log_path` (empty: no log file is written).
  LogViewerWindow(QWidget* parent, std::filesystem::path log_path);

  static int level_rank(const std::string& level);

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
  QLabel* problem_label = nullptr;  // why no records could be read; hidden otherwise
  QTableWidget* table = nullptr;
  QPushButton* refresh_button = nullptr;
  QPushButton* close_button = nullptr;

 private:
  void show_problem(const QString& text);

  std::filesystem::path log_path_;
  std::vector<QString> lowered_messages_;  // of all_entries, for the search
};

}  // namespace vx
