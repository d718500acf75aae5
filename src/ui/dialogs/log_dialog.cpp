/*
 * Shows a log file as a filterable, sortable table. The constructor builds the widgets and then
 * calls refresh_logs, which reads the file into all_entries; _filter_logs picks the matching
 * records as pointers into that vector, and _update_table hands the pointers to the model. The
 * window, filtered_entries and the model thus share one set of records, so the pointers must be
 * dropped before all_entries changes, as refresh_logs and the destructor do. Changing the level or
 * the search text only filters again, without reading the file. Helpers at the top shorten
 * messages for the cells and tool tips, which the model builds on request.
 */
#include "ui/dialogs/log_dialog.h"

#include <QBrush>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "config/settings_store.h"
#include "core/log_write_failure.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Except for "ALL", each item is also a key of LOG_LEVELS, where _filter_logs looks up its rank.
// "ALL" has no rank and switches the level filter off.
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
  // The weights add up to 1, so luma runs from 0 to 255 like the channels. For example (200, 150,
  // 0) gives 59.8 + 88.05 = 147.85 and gets black text, while (0, 128, 0) gives about 75 and gets
  // white.
  const double luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  return luma > 140.0 ? QColor(Qt::black) : QColor(Qt::white);
}

const QChar kEllipsis(0x2026);

// At most `characters` characters of the UTF-8 text `s`, not split inside
// a character; `cut` tells whether anything was left out.
QString leading_characters(std::string_view s, qsizetype characters, bool& cut) {
  // A UTF-8 character takes at most four bytes, so this prefix is long enough for the limit, and a
  // huge message is never converted whole. With a limit of 1000, at most 4000 bytes are decoded.
  // The loop below then steps back over continuation bytes (10xxxxxx) to the start of the
  // character that the prefix would split.
  std::size_t n = std::min(s.size(), static_cast<std::size_t>(characters) * 4);
  while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  QString text = QString::fromUtf8(s.data(), static_cast<qsizetype>(n));
  cut = n < s.size();
  // The limit counts UTF-16 units, so the decoded prefix can still be too long: 5000 ASCII bytes
  // give 4000 units here, cut to 1000. A character outside the basic plane takes two units, and if
  // the cut leaves only its first half, that half goes too.
  if (text.size() > characters) {
    text.truncate(characters);
    if (text.back().isHighSurrogate()) text.chop(1);
    cut = true;
  }
  return text;
}

// A tool tip Qt would read as rich text, as plain text.
QString plain_tool_tip(const QString& text) {
  // Escaping keeps markup in a message visible as typed, and the pre style keeps its line breaks
  // and spaces, which rich text would otherwise fold together.
  if (!Qt::mightBeRichText(text)) return text;
  return "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>";
}

}  // namespace

QString LogViewerWindow::cell_text(const std::string& message) {
  const std::size_t line_end = message.find('\n');
  bool cut = false;
  // Without a line break line_end is npos, and substr then takes the whole message. "a\nb" becomes
  // "a…": the mark stands for dropped lines as well as for a shortened first line.
  QString text =
      leading_characters(std::string_view(message).substr(0, line_end), CELL_CHARACTERS, cut);
  if (cut || line_end != std::string::npos) text += kEllipsis;
  return text;
}

namespace {

// At most TOOL_TIP_LINES lines of TOOL_TIP_LINE_CHARACTERS of `message`, "…"
// after them when more is left; empty when the cell shows the message whole.
QString leading_lines(std::string_view message) {
  constexpr qsizetype kLines = LogViewerWindow::TOOL_TIP_LINES;
  constexpr qsizetype kWidth = LogViewerWindow::TOOL_TIP_LINE_CHARACTERS;
  // Only a message of one line can fit its cell whole. Up to 1000 bytes that is certain without
  // decoding; above that the characters decide: 600 two-byte letters are 1200 bytes, but still fit
  // and need no tool tip.
  if (message.find('\n') == std::string_view::npos) {
    // A character takes a byte at least.
    if (message.size() <= static_cast<std::size_t>(LogViewerWindow::CELL_CHARACTERS)) return {};
    bool cut = false;
    leading_characters(message, LogViewerWindow::CELL_CHARACTERS, cut);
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
    // No line needs more than the whole tool tip can hold, 50 * 160 = 8000 characters, so the rest
    // of a longer line is not even decoded.
    const QString text = leading_characters(line, kLines * kWidth, line_cut);
    qsizetype from = 0;
    // The body runs at least once, so an empty line still gives an empty row. A line of 400
    // characters becomes pieces of 160, 160 and 80.
    do {
      // Tested before a piece is added, so "more" is set only when something is really left over;
      // a message that fills exactly 50 rows gets no "…".
      if (lines.size() == kLines) {
        more = true;
        break;
      }
      qsizetype n = std::min(kWidth, text.size() - from);
      // A piece must not end between the two halves of a surrogate pair, so the first half moves
      // to the next piece. This happens only to a full piece of 160, which shrinks to 159, so the
      // loop still advances.
      if (from + n < text.size() && text[from + n - 1].isHighSurrogate()) --n;
      lines.push_back(text.mid(from, n));
      from += n;
    } while (from < text.size());
    if (line_cut) more = true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (more) lines.push_back(kEllipsis);
  return lines.join('\n');
}

}  // namespace

QString LogViewerWindow::tool_tip(const std::string& message, bool cut) {
  // Only a cut record has a note to split off, and it is whatever follows the last line break. A
  // cut record with no line break is treated like an ordinary one.
  const std::size_t note_start = cut ? message.rfind('\n') : std::string::npos;
  if (note_start == std::string::npos) return plain_tool_tip(leading_lines(message));
  // A cut record: the note the parser put last ("[not shown: …]") ends the
  // tool tip, however much of the message above it the tool tip holds.
  const std::string_view body = std::string_view(message).substr(0, note_start);
  const std::string_view note = std::string_view(message).substr(note_start + 1);
  QString head = leading_lines(body);
  // leading_lines returns nothing for a body that fits the cell, but here the note follows it, so
  // the short body is put in whole.
  if (head.isEmpty()) head = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
  return plain_tool_tip(head + '\n' +
                        QString::fromUtf8(note.data(), static_cast<qsizetype>(note.size())));
}

// ---- The table's model

namespace {

const QStringList kColumns = {"Timestamp", "File", "Level", "Message"};

// The column numbers follow the order of kColumns; keep the two in step. The result refers to the
// record's own string, so sorting by it copies no text.
const std::string& field(const LogEntry& e, int column) {
  switch (column) {
    case 0: return e.timestamp;
    case 1: return e.filename;
    case 2: return e.level;
    default: return e.message;
  }
}

}  // namespace

LogTableModel::LogTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// Copies pointers, not records, in reverse: file order has the newest record last, the table wants
// it first. The reset makes the views drop every index they hold, so a selection does not survive
// it.
void LogTableModel::set_entries(const std::vector<const LogEntry*>& entries) {
  beginResetModel();
  rows_.assign(entries.rbegin(), entries.rend());
  rows_.shrink_to_fit();
  endResetModel();
}

const LogEntry* LogTableModel::entry(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)]
                                                          : nullptr;
}

int LogTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children in a flat table; the same holds for
  // columnCount.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kColumns.size());
}

QVariant LogTableModel::data(const QModelIndex& index, int role) const {
  const LogEntry* e = index.isValid() ? entry(index.row()) : nullptr;
  if (!e) return {};
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      // Bidirectional controls shown escaped, as they would reorder the cell.
      const QString text =
          column == 3 ? LogViewerWindow::cell_text(e->message) : q(field(*e, column));
      return q(escape_bidi_controls(text.toStdString()));
    }
    case Qt::ToolTipRole:
      // What the cell leaves out of a message, as far as a tool tip can
      // hold it.
      if (column == 3) {
        if (QString tip = LogViewerWindow::tool_tip(e->message, e->cut); !tip.isEmpty()) {
          return q(escape_bidi_controls(tip.toStdString()));
        }
      }
      // An empty value means no tool tip: the column is not Message, or the cell already shows the
      // message whole.
      return {};
    case Qt::BackgroundRole:
    case Qt::ForegroundRole:
      // Only the Level cell is coloured. Both roles start from the same colour, so the text always
      // matches its background; a level without a colour leaves both to the view.
      if (column == 2) {
        if (const auto colour = level_colour(e->level)) {
          if (role == Qt::BackgroundRole) return QBrush(QColor(q(colour->hex())));
          return QBrush(text_on(colour->rgb()));
        }
      }
      return {};
    default: return {};
  }
}

// Other requests, such as the row numbers of the vertical header, go to the base class.
QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < kColumns.size()) {
    return kColumns[section];
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

// Sorts row numbers first and moves the pointers afterwards, because the old-to-new mapping is
// needed for the persistent indexes. The texts are compared as plain strings, so the Level column
// sorts by name, not by rank: DEBUG, ERROR, INFO, WARNING.
void LogTableModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  // Must come before any row moves: views save their selection and current cell as persistent
  // indexes in answer to it, and those are remapped below.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<std::size_t> order_of(rows_.size());
  for (std::size_t i = 0; i < order_of.size(); ++i) order_of[i] = i;
  const auto text = [&](std::size_t i) -> const std::string& { return field(*rows_[i], column); };
  std::stable_sort(order_of.begin(), order_of.end(), [&](std::size_t a, std::size_t b) {
    // Descending order swaps the operands instead of reversing the result, which would turn rows
    // of equal text around.
    return order == Qt::AscendingOrder ? text(a) < text(b) : text(b) < text(a);
  });
  // order_of gives the old row for each new one, new_row the reverse. Texts c, a, b sorted
  // ascending give order_of = {1, 2, 0} and new_row = {2, 0, 1}: old row 0 ends up in row 2.
  std::vector<const LogEntry*> sorted(rows_.size());
  std::vector<int> new_row(rows_.size());
  for (std::size_t r = 0; r < order_of.size(); ++r) {
    sorted[r] = rows_[order_of[r]];
    new_row[order_of[r]] = static_cast<int>(r);
  }
  rows_ = std::move(sorted);
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& i : before) {
    after.push_back(index(new_row[static_cast<std::size_t>(i.row())], i.column()));
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// ---- The window

LogViewerWindow::LogViewerWindow(QWidget* parent) : LogViewerWindow(parent, log_file_path()) {}

// The order matters: the search timer exists before the box that starts it, and the first read
// comes last because it uses the combo box, the table model and the note label.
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

LogViewerWindow::~LogViewerWindow() {
  // The dialog's base hides the table after the records are gone.
  if (model) model->set_entries({});
}

// Unlisted names share rank 0 with DEBUG, so they show under "ALL" and "DEBUG" and vanish from
// "INFO" upwards.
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
  // A stored value that is not text, names no item or is "ALL" falls back to INFO, so the window
  // never opens unfiltered.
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

  table = new QTableView(this);
  model = new LogTableModel(table);
  table->setModel(model);
  table->setAccessibleName("Log entries");
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the table; the arrows move between its cells.
  table->setTabKeyNavigation(false);
  table->setAlternatingRowColors(true);
  table->setSortingEnabled(true);
  QHeaderView* header = table->horizontalHeader();
  for (int c = 0; c < 3; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(3, QHeaderView::Stretch);
  table->sortByColumn(0, Qt::DescendingOrder);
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
  // A screen reader hears the note, not only the label's name.
  note_label->setAccessibleDescription(text);
  note_label->setVisible(!text.isEmpty());
}

// Reads the file, works out the note and then filters. The steps that release the old records run
// from the pointers to their targets: filtered_entries, the model, then all_entries.
void LogViewerWindow::refresh_logs() {
  try {
    // The records of the last read go before the next is read: the two are
    // never held at once.
    filtered_entries.clear();
    model->set_entries(filtered_entries);
    // Swapping with an empty vector gives the memory back before the read, whereas clear() would
    // keep the capacity.
    std::vector<LogEntry>().swap(all_entries);
    LogRead read;
    // With an empty path nothing is read, and the default LogRead leaves the table empty.
    if (!log_path_.empty()) {
      read = LogParser::read_log_tail(log_path_, MAX_DISPLAYED_ENTRIES, LogParser::kTailBytes,
                                      LogLines::not_kept);
    }
    const std::string tail_mb = std::to_string(LogParser::kTailBytes >> 20) + " MB";
    const std::string count =
        text::counted(static_cast<int64_t>(read.entries.size()), "entry", "entries");
    QString limit_note;
    if (read.limit == LogLimit::records) {
      logger.info("LogViewerWindow: Limited to " + std::to_string(MAX_DISPLAYED_ENTRIES) +
                  " most recent entries");
      limit_note = "Limited to the " + QString::number(MAX_DISPLAYED_ENTRIES) +
                   " most recent entries; older entries are not shown.";
    } else if (read.limit == LogLimit::bytes) {
      logger.info("LogViewerWindow: Limited to the last " + tail_mb + " of the log file (" + count +
                  ")");
      limit_note = q("Limited to the last " + tail_mb + " of the log file (" + count +
                     "); older entries are not shown.");
    }
    // The entry count above had to be taken first, as this move empties read.entries. The pointers
    // for the table are made only after it, in _filter_logs.
    all_entries = std::move(read.entries);
    const QString path = QString::fromStdString(log_path_.string());
    // Only the first case that applies gives the note, so a limit is mentioned only when the file
    // was found and read without an error.
    if (log_path_.empty()) {
      read_note_ = "No log file is written in this run.";
    } else if (read.missing) {
      read_note_ = "No log file found at " + path;
    } else if (read.error) {
      read_note_ = "Could not read the log file " + path + " - " + q(*read.error);
    } else {
      read_note_ = limit_note;
    }
    // A write failure concerns this run's own log, so it is not reported when the window shows
    // another file. It goes above the read note rather than replacing it.
    if (const std::string failed = log_write_failure();
        !failed.empty() && !log_path_.empty() && log_path_ == log_file_path()) {
      const QString lost = "The log file could not be written (" + q(failed) +
                           "): records of this run are missing from it.";
      read_note_ = read_note_.isEmpty() ? lost : lost + "\n" + read_note_;
    }
    _filter_logs();
    logger.debug("LogViewerWindow.refresh_logs: Loaded " + std::to_string(all_entries.size()) +
                 " log entries");
  } catch (const std::exception& e) {
    logger.error(std::string("LogViewerWindow.refresh_logs: Error refreshing logs - ") + e.what());
    // Cleared so that a note from an earlier read cannot return with the next filter run.
    read_note_.clear();
    show_note(QString("Could not refresh the logs - ") + q(e.what()));
  }
}

void LogViewerWindow::_on_level_changed() {
  const QString level = level_combo->currentText();
  // "ALL" is not saved, so it lasts only as long as this window; the next one opens with the level
  // stored last.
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
  // -1 stands for no level filter. WARNING gives 2 and keeps WARNING, ERROR and CRITICAL; DEBUG
  // gives 0, which every rank reaches.
  const int threshold = selected != "ALL" && level != LOG_LEVELS.end() ? level->second : -1;
  filtered_entries.clear();
  QString message;
  for (const LogEntry& e : all_entries) {
    if (threshold >= 0 && level_rank(e.level) < threshold) continue;
    if (!needle.isEmpty()) {
      // Each message lowered only while it is searched.
      message = q(e.message).toLower();
      if (!message.contains(needle)) continue;
    }
    // Points into all_entries, so that vector must not grow or be replaced while the table shows
    // these rows.
    filtered_entries.push_back(&e);
  }
  _update_table();
  // An empty table says why: the file's own note, or what the filter left.
  QString empty_note;
  if (filtered_entries.empty()) {
    if (all_entries.empty()) {
      if (read_note_.isEmpty()) empty_note = "The log file holds no entries yet.";
    } else {
      QStringList unmet;
      // DEBUG leaves no record out, so it is not named as a reason. With ERROR and a search for
      // "disk" the reasons read: is at level ERROR or above and has "disk" in its message. At
      // least one is present here, since records exist but none passed.
      if (threshold > 0) unmet << "is at level " + q(selected) + " or above";
      if (!needle.isEmpty()) unmet << "has \"" + search_box->text().trimmed() + "\" in its message";
      empty_note = "None of the " +
                   q(text::counted(static_cast<int64_t>(all_entries.size()), "entry", "entries")) +
                   " read " + unmet.join(" and ") + ".";
    }
  }
  QStringList notes;
  for (const QString& n : {read_note_, empty_note}) {
    if (!n.isEmpty()) notes << n;
  }
  show_note(notes.join('\n'));
}

// Each filter run returns to the time stamp order and the top row, whatever column the user had
// sorted by.
void LogViewerWindow::_update_table() {
  model->set_entries(filtered_entries);
  // Sorted by the indicator again: time stamp, newest first; the stable sort
  // keeps records of one millisecond newest first too.
  table->sortByColumn(0, Qt::DescendingOrder);
  if (!filtered_entries.empty()) table->scrollToTop();
}

}  // namespace vx
