#include "ui/dialogs/log_dialog.h"

#include <exception>
#include <optional>
#include <utility>

#include "config/settings_store.h"
#include "core/logger.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"

namespace vx {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

const QStringList kLevelItems = {"ALL", "DEBUG", "INFO", "WARNING", "ERROR"};

// The Level cell's colour; none for other level names.
std::optional<BrenlowColor> level_colour(const std::string& level) {
  if (level == "ERROR") return BrenlowColors::DEEP_RED;
  if (level == "WARNING") return BrenlowColors::AMBER;
  if (level == "INFO") return BrenlowColors::DARK_GREEN;
  if (level == "DEBUG") return BrenlowColors::MID_GREEN;
  return std::nullopt;
}

// Dark text on the light cell colours, light text on the dark ones.
QColor text_on(const Rgb& c) {
  const double luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  return luma > 140.0 ? QColor(Qt::black) : QColor(Qt::white);
}

}  // namespace

LogViewerWindow::LogViewerWindow(QWidget* parent) : LogViewerWindow(parent, log_file_path()) {}

LogViewerWindow::LogViewerWindow(QWidget* parent, std::filesystem::path log_path)
    : QDialog(parent), log_path_(std::move(log_path)) {
  setWindowTitle("Application Logs");
  setModal(false);
  resize(1000, 700);
  search_timer = new QTimer(this);
  search_timer->setSingleShot(true);
  connect(search_timer, &QTimer::timeout, this, &LogViewerWindow::_perform_search);
  _setup_ui();
  _load_initial_data();
}

int LogViewerWindow::level_rank(const std::string& level) {
  const auto it = LOG_LEVELS.find(level);
  return it == LOG_LEVELS.end() ? 0 : it->second;
}

void LogViewerWindow::_setup_ui() {
  auto* layout = new QVBoxLayout(this);

  auto* filter_layout = new QHBoxLayout();
  auto* search_label = new QLabel("Search:", this);
  search_box = new QLineEdit(this);
  search_box->setPlaceholderText("Filter logs by message...");
  search_box->setToolTip("Search in log messages only (optimized for performance)");
  search_box->setAccessibleName("Search log messages");
  search_label->setBuddy(search_box);
  connect(search_box, &QLineEdit::textChanged, this, &LogViewerWindow::_on_search_text_changed);
  auto* level_label = new QLabel("Level:", this);
  level_combo = new QComboBox(this);
  level_combo->setAccessibleName("Minimum log level");
  level_label->setBuddy(level_combo);
  level_combo->addItems(kLevelItems);
  const Value stored = config_get("log_level_filter", Value("INFO"));
  const QString level = stored.is_text() ? q(stored.as_text()) : QString();
  level_combo->setCurrentText(level != "ALL" && kLevelItems.contains(level) ? level : "INFO");
  // Connected only now, so opening the window never writes the setting.
  connect(level_combo, &QComboBox::currentTextChanged, this, &LogViewerWindow::_on_level_changed);
  filter_layout->addWidget(search_label);
  filter_layout->addWidget(search_box);
  filter_layout->addWidget(level_label);
  filter_layout->addWidget(level_combo);
  layout->addLayout(filter_layout);

  problem_label = new QLabel(this);
  problem_label->setTextFormat(Qt::PlainText);
  problem_label->setWordWrap(true);
  problem_label->setAccessibleName("Log file problem");
  problem_label->hide();
  layout->addWidget(problem_label);

  table = new QTableWidget(this);
  table->setAccessibleName("Log entries");
  table->setColumnCount(4);
  table->setHorizontalHeaderLabels({"Timestamp", "File", "Level", "Message"});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setAlternatingRowColors(true);
  table->setSortingEnabled(true);
  QHeaderView* header = table->horizontalHeader();
  for (int c = 0; c < 3; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(3, QHeaderView::Stretch);
  table->sortItems(0, Qt::DescendingOrder);
  layout->addWidget(table);

  auto* button_layout = new QHBoxLayout();
  refresh_button = new QPushButton("Refresh", this);
  close_button = new QPushButton("Close", this);
  // Enter in the search box neither re-reads the file nor closes the window.
  refresh_button->setAutoDefault(false);
  close_button->setAutoDefault(false);
  connect(refresh_button, &QPushButton::clicked, this, &LogViewerWindow::refresh_logs);
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);
  button_layout->addWidget(refresh_button);
  button_layout->addStretch();
  button_layout->addWidget(close_button);
  layout->addLayout(button_layout);
}

void LogViewerWindow::_load_initial_data() { refresh_logs(); }

void LogViewerWindow::show_problem(const QString& text) {
  problem_label->setText(text);
  problem_label->setVisible(!text.isEmpty());
}

void LogViewerWindow::refresh_logs() {
  try {
    filtered_entries.clear();
    LogRead read;
    if (!log_path_.empty()) read = LogParser::read_log_tail(log_path_, MAX_DISPLAYED_ENTRIES);
    if (read.limited) {
      logger.info("LogViewerWindow: Limited to " + std::to_string(MAX_DISPLAYED_ENTRIES) +
                  " most recent entries");
    }
    all_entries = std::move(read.entries);
    lowered_messages_.clear();
    lowered_messages_.reserve(all_entries.size());
    for (const LogEntry& e : all_entries) lowered_messages_.push_back(q(e.message).toLower());
    const QString path = QString::fromStdString(log_path_.string());
    if (log_path_.empty()) {
      show_problem("No log file is written in this run.");
    } else if (read.missing) {
      show_problem("No log file found at " + path);
    } else if (read.error) {
      show_problem("Could not read the log file " + path + " - " + q(*read.error));
    } else {
      show_problem({});
    }
    _filter_logs();
    logger.debug("LogViewerWindow.refresh_logs: Loaded " + std::to_string(all_entries.size()) +
                 " log entries");
  } catch (const std::exception& e) {
    logger.error(std::string("LogViewerWindow.refresh_logs: Error refreshing logs - ") + e.what());
    show_problem(QString("Could not refresh the logs - ") + q(e.what()));
  }
}

void LogViewerWindow::_on_level_changed() {
  const QString level = level_combo->currentText();
  if (level != "ALL") config_set("log_level_filter", Value(level.toStdString()));
  _filter_logs();
}

void LogViewerWindow::_on_search_text_changed() {
  search_timer->stop();
  search_timer->start(SEARCH_DELAY_MS);
}

void LogViewerWindow::_perform_search() { _filter_logs(); }

void LogViewerWindow::_filter_logs() {
  const QString needle = search_box->text().toLower().trimmed();
  const std::string selected = level_combo->currentText().toStdString();
  const auto level = LOG_LEVELS.find(selected);
  const int threshold = selected != "ALL" && level != LOG_LEVELS.end() ? level->second : -1;
  filtered_entries.clear();
  for (std::size_t i = 0; i < all_entries.size(); ++i) {
    const LogEntry& e = all_entries[i];
    if (threshold >= 0 && level_rank(e.level) < threshold) continue;
    if (!needle.isEmpty() && !lowered_messages_[i].contains(needle)) continue;
    filtered_entries.push_back(&e);
  }
  _update_table();
}

void LogViewerWindow::_update_table() {
  table->setSortingEnabled(false);
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(filtered_entries.size()));
  // Newest in row 0: the stable sort below keeps records of one
  // millisecond newest first too.
  int row = static_cast<int>(filtered_entries.size());
  for (const LogEntry* e : filtered_entries) {
    --row;
    int column = 0;
    for (const auto& [name, value] : e->to_dict()) {
      auto* item = new QTableWidgetItem(q(value));
      if (name == "Level") {
        if (const auto colour = level_colour(e->level)) {
          item->setBackground(QColor(q(colour->hex())));
          item->setForeground(text_on(colour->rgb()));
        }
      } else if (name == "Message" && value.find('\n') != std::string::npos) {
        // A message on several lines: its first line in the row, all of it
        // in the tool tip.
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
        item->setToolTip(item->text());
      }
      table->setItem(row, column++, item);
    }
  }
  // Sorting on again sorts once, by the indicator: time stamp, newest first.
  table->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
  table->setSortingEnabled(true);
  if (!filtered_entries.empty()) table->scrollToTop();
}

}  // namespace vx
