#include "ui/dialogs/log_dialog.h"

#include <QStringList>
#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "config/settings_store.h"
#include "core/logger.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/ui_widgets_kit.h"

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

const QChar kEllipsis(0x2026);

// At most `characters` characters of the UTF-8 text `s`, not split inside
// a character; `cut` tells whether anything was left out.
QString leading_characters(std::string_view s, qsizetype characters, bool& cut) {
  std::size_t n = std::min(s.size(), static_cast<std::size_t>(characters) * 4);
  while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  QString text = QString::fromUtf8(s.data(), static_cast<qsizetype>(n));
  cut = n < s.size();
  if (text.size() > characters) {
    text.truncate(characters);
    if (text.back().isHighSurrogate()) text.chop(1);
    cut = true;
  }
  return text;
}

// A tool tip Qt would read as rich text, as plain text.
QString plain_tool_tip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>";
}

}  // namespace

QString LogViewerWindow::cell_text(const std::string& message) {
  const std::size_t line_end = message.find('\n');
  bool cut = false;
  QString text =
      leading_characters(std::string_view(message).substr(0, line_end), CELL_CHARACTERS, cut);
  if (cut || line_end != std::string::npos) text += kEllipsis;
  return text;
}

QString LogViewerWindow::tool_tip(const std::string& message) {
  if (message.find('\n') == std::string::npos) {
    // A character takes a byte at least.
    if (message.size() <= static_cast<std::size_t>(CELL_CHARACTERS)) return {};
    bool cut = false;
    leading_characters(message, CELL_CHARACTERS, cut);
    if (!cut) return {};
  }
  // Long lines are broken into pieces; what does not fit becomes "…".
  QStringList lines;
  bool more = false;
  std::string_view rest(message);
  while (!more) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    bool line_cut = false;
    const QString text =
        leading_characters(line, TOOL_TIP_LINES * TOOL_TIP_LINE_CHARACTERS, line_cut);
    qsizetype from = 0;
    do {
      if (lines.size() == TOOL_TIP_LINES) {
        more = true;
        break;
      }
      qsizetype n = std::min(TOOL_TIP_LINE_CHARACTERS, text.size() - from);
      if (from + n < text.size() && text[from + n - 1].isHighSurrogate()) --n;
      lines.push_back(text.mid(from, n));
      from += n;
    } while (from < text.size());
    if (line_cut) more = true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (more) lines.push_back(kEllipsis);
  return plain_tool_tip(lines.join('\n'));
}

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
  set_combo_box_name(level_combo, "Minimum log level");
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

  note_label = new QLabel(this);
  note_label->setTextFormat(Qt::PlainText);
  note_label->setWordWrap(true);
  note_label->setAccessibleName("Log file note");
  note_label->hide();
  layout->addWidget(note_label);

  table = new QTableWidget(this);
  table->setAccessibleName("Log entries");
  table->setColumnCount(4);
  table->setHorizontalHeaderLabels({"Timestamp", "File", "Level", "Message"});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the table; the arrows move between its cells.
  table->setTabKeyNavigation(false);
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

void LogViewerWindow::show_note(const QString& text) {
  note_label->setText(text);
  note_label->setVisible(!text.isEmpty());
}

void LogViewerWindow::refresh_logs() {
  try {
    filtered_entries.clear();
    LogRead read;
    if (!log_path_.empty()) read = LogParser::read_log_tail(log_path_, MAX_DISPLAYED_ENTRIES);
    const std::string tail_mb = std::to_string(LogParser::kTailBytes >> 20) + " MB";
    const std::string count = std::to_string(read.entries.size());
    QString limit_note;
    if (read.limit == LogLimit::records) {
      logger.info("LogViewerWindow: Limited to " + std::to_string(MAX_DISPLAYED_ENTRIES) +
                  " most recent entries");
      limit_note = "Limited to the " + QString::number(MAX_DISPLAYED_ENTRIES) +
                   " most recent entries; older entries are not shown.";
    } else if (read.limit == LogLimit::bytes) {
      logger.info("LogViewerWindow: Limited to the last " + tail_mb + " of the log file (" + count +
                  " entries)");
      limit_note = q("Limited to the last " + tail_mb + " of the log file (" + count +
                     " entries); older entries are not shown.");
    }
    all_entries = std::move(read.entries);
    lowered_messages_.clear();
    lowered_messages_.reserve(all_entries.size());
    for (const LogEntry& e : all_entries) lowered_messages_.push_back(q(e.message).toLower());
    const QString path = QString::fromStdString(log_path_.string());
    if (log_path_.empty()) {
      show_note("No log file is written in this run.");
    } else if (read.missing) {
      show_note("No log file found at " + path);
    } else if (read.error) {
      show_note("Could not read the log file " + path + " - " + q(*read.error));
    } else {
      show_note(limit_note);
    }
    _filter_logs();
    logger.debug("LogViewerWindow.refresh_logs: Loaded " + std::to_string(all_entries.size()) +
                 " log entries");
  } catch (const std::exception& e) {
    logger.error(std::string("LogViewerWindow.refresh_logs: Error refreshing logs - ") + e.what());
    show_note(QString("Could not refresh the logs - ") + q(e.what()));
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
      const bool message = name == "Message";
      auto* item = new QTableWidgetItem(message ? cell_text(value) : q(value));
      if (name == "Level") {
        if (const auto colour = level_colour(e->level)) {
          item->setBackground(QColor(q(colour->hex())));
          item->setForeground(text_on(colour->rgb()));
        }
      } else if (message) {
        // What the cell leaves out of a message, as far as a tool tip can
        // hold it.
        if (const QString tip = tool_tip(value); !tip.isEmpty()) item->setToolTip(tip);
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
