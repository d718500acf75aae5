/*
 * Runs a loaded workflow over the files the user ticks and reports how the batch went. Folders,
 * file list and workflow live in the controller's state, and refresh() redraws the panel from it;
 * the ticks are kept apart in _selected_file_paths, so they survive the rebuilding of the list by
 * a search. A run starts in _batch_generate_results(), which hands batch_operation() to the
 * cancellable progress display. While it runs, progress travels as text commands to that display
 * and as status notes in the shared state. The end arrives in _on_batch_finished() or
 * _show_batch_error_dialog(), and both clear batch_running_ so that another run can start.
 * setup_ui() has to come before the other widget methods.
 */
#include "ui/panels/batch/batch_panel.h"

#include <algorithm>
#include <exception>
#include <map>

#include "capture/capture_reader.h"
#include "config/settings_store.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/ui_widgets_kit.h"
#include "workflow/workflow.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString qpath(const fs::path& p) { return q(path_text(p)); }
QString num(int64_t n) { return QString::number(n); }
std::string hex(const BrenlowColor& c) { return c.hex(); }

// Two semicolons separate the filters in Qt's file dialogs.
const char* const kWorkflowFilter = "Workflow files (*.yml *.yaml);;All files (*.*)";

// A configuration value as the folder text it holds.
QString stored_folder(const char* key) {
  // Falls back to the home folder when nothing is stored. The callers in this panel catch
  // exceptions from here and open their dialog with an empty starting path instead.
  const Value v = config_get(key, Value(QDir::homePath().toStdString()));
  return q(v.is_text() ? v.as_text() : text::str(v));
}

// The checkable flag tells file rows from the message row, such as "No folder selected", which has
// no flags. Loops that count or tick rows need this test, or the message would pass for a file.
bool is_file_row(const QListWidgetItem* item) {
  return item && (item->flags() & Qt::ItemIsUserCheckable);
}

// The row's text shows just the file name and its types; the full path is kept under UserRole. A
// row without one gives an empty string.
QString row_path(const QListWidgetItem* item) { return item->data(Qt::UserRole).toString(); }

// Blocks a widget's signals while it lives, also when a step fails.
class SignalsBlocked {
 public:
  // blockSignals returns the earlier setting, which the destructor puts back, so a guard inside
  // another one does not unblock too soon.
  explicit SignalsBlocked(QObject* o) : o_(o), was_(o->blockSignals(true)) {}
  ~SignalsBlocked() { o_->blockSignals(was_); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  // Not owned; the object has to outlive the guard.
  QObject* o_;
  bool was_;
};

// ---- Style sheets

std::string group_style() {
  // The top margin makes the strip where the title sits: the title's origin is the margin box, so
  // it is placed in that strip and not inside the frame.
  return "QGroupBox { font-weight: bold; border: 2px solid " + hex(BrenlowColors::MID_GREEN) +
         "; border-radius: 5px; margin-top: 10px; padding-top: 10px; }"
         "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px 0 5px; color: " +
         hex(BrenlowColors::MID_GREEN) + "; }";
}

// `accent` serves as the border and as the hover background. The text colour is worked out once
// for each background, since a colour readable on one may not be on the other.
std::string coloured_button(const BrenlowColor& background, const BrenlowColor& accent) {
  return "QPushButton { background-color: " + hex(background) +
         "; color: " + readable_text(kWhite, {background}) + "; border: 1px solid " + hex(accent) +
         "; padding: 8px 16px; border-radius: 4px; font-weight: bold; font-size: 14px; }"
         "QPushButton:hover { background-color: " +
         hex(accent) + "; color: " + readable_text(kWhite, {accent}) + "; }";
}

// The text takes the palette's colour: a sheet's text colour would also
// make the placeholder, at half opacity, too faint to read.
std::string search_style() {
  return "QLineEdit { border: 1px solid " + hex(BrenlowColors::GRAY) +
         "; border-radius: 4px; padding: 6px; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; font-size: 14px; }"
         "QLineEdit:focus { border: 1px solid " +
         hex(BrenlowColors::MID_GREEN) + "; }";
}

std::string count_style() {
  return "QLabel { color: " + hex(BrenlowColors::SILVER) +
         "; font-size: 13px; padding-left: 12px; }";
}

// The sheet gives a ticked box its fill and border; the tick mark itself is drawn by
// FileRowDelegate.
std::string file_list_style() {
  return "QListWidget { border: 1px solid " + hex(BrenlowColors::GRAY) +
         "; border-radius: 4px; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; color: " + hex(BrenlowColors::SILVER) +
         "; }"
         "QListWidget::item { padding: 8px; border-bottom: 1px solid " +
         hex(BrenlowColors::DARK_GREEN) +
         "; }"
         "QListWidget::item:selected { background-color: " +
         hex(BrenlowColors::DARK_GREEN) +
         "; color: white; }"
         "QListWidget::item:hover { background-color: " +
         hex(BrenlowColors::MID_GREEN) +
         "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) +
         "; }"
         "QListWidget::indicator { width: 18px; height: 18px; border: 2px solid " +
         hex(BrenlowColors::GRAY) +
         "; border-radius: 3px; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; }"
         "QListWidget::indicator:hover { border: 2px solid " +
         hex(BrenlowColors::MID_GREEN) +
         "; }"
         "QListWidget::indicator:checked { background-color: " +
         hex(BrenlowColors::MID_GREEN) + "; border: 2px solid " + hex(BrenlowColors::DARK_GREEN) +
         "; }";
}

std::string workflow_button_style() {
  return "QPushButton { background-color: " + hex(BrenlowColors::LIGHT_GREEN) +
         "; color: #000000; border: 1px solid " + hex(BrenlowColors::MID_GREEN) +
         "; padding: 6px 12px; border-radius: 4px; font-weight: bold; }";
}

std::string workflow_list_style() {
  return "QListWidget { border: 1px solid " + hex(BrenlowColors::MID_GRAY) +
         "; border-radius: 3px; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; color: " + hex(BrenlowColors::SILVER) +
         "; }"
         "QListWidget::item { padding: 8px; border-bottom: 1px solid " +
         hex(BrenlowColors::CHARCOAL) + "; }";
}

// Disabled text is held to a contrast target of its own, kDisabledTextContrast, so the button can
// look inactive and still be read.
std::string generate_style() {
  return "QPushButton { background-color: " + hex(BrenlowColors::MID_GREEN) +
         "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + "; border: 1px solid " +
         hex(BrenlowColors::DARK_GREEN) +
         "; padding: 12px 24px; border-radius: 6px; font-weight: bold; font-size: 13px; }"
         "QPushButton:disabled { background-color: " +
         hex(BrenlowColors::LIGHT_GRAY) + "; color: " +
         readable_text(BrenlowColors::GRAY, {BrenlowColors::LIGHT_GRAY}, kDisabledTextContrast) +
         "; }";
}

std::string folder_label_style(bool set, bool with_size) {
  std::string s = set ? "color: " + hex(BrenlowColors::MID_GREEN) + "; font-weight: bold;"
                      : "color: " + hint_text_colour() + "; font-weight: normal;";
  if (with_size) s += " font-size: 14px;";
  return s;
}

QLabel* folder_caption(QWidget* parent) {
  auto* label = new QLabel("Folder:", parent);
  label->setContentsMargins(12, 0, 8, 0);
  label->setStyleSheet("font-size: 14px;");
  return label;
}

// A folder path: cut in the middle when the row is short of room; its tip
// and its accessible description hold it whole.
QLabel* folder_value(QWidget* parent, const QString& name) {
  auto* label = new ElidedLabel("None", parent);
  label->setStyleSheet(q(folder_label_style(true, true)));
  label->setAccessibleName(name);
  set_state_text(label, "None");
  return label;
}

// An empty path counts as no folder. The word "None" is also read back:
// _batch_browse_results_folder() takes it to mean that nothing is chosen, so the two places must
// change together.
void show_folder(QLabel* label, const std::optional<fs::path>& folder, bool with_size) {
  const bool set = folder && !folder->empty();
  set_state_text(label, set ? qpath(*folder) : QString("None"));
  label->setToolTip(set ? label->text() : QString());
  label->setStyleSheet(q(folder_label_style(set, with_size)));
}

QColor colour(const BrenlowColor& c) {
  const Rgb rgb = c.rgb();
  return {rgb.r, rgb.g, rgb.b};
}

// Draws a file row as the list's style sheet does, then a tick inside a
// ticked box (its fill alone is lost on the hovered row's colour) and an
// outline around the row of the keyboard focus in place of the faint one.
class FileRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    const bool focused = opt.state & QStyle::State_HasFocus;
    // With the focus state removed, the base class draws no focus mark of its own; `focused`
    // remembers it for the outline below.
    opt.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, opt, index);
    // The base paint fills in a copy of its own, so `opt` still lacks the check state and the
    // features. They are needed here to find the box and to see whether it is ticked.
    initStyleOption(&opt, index);
    const QWidget* view = opt.widget;
    const QStyle* style = view ? view->style() : QApplication::style();
    // The view goes on to use the same painter for other rows, so pen, brush and render hint are
    // put back by restore() at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if ((opt.features & QStyleOptionViewItem::HasCheckIndicator) && opt.checkState == Qt::Checked) {
      const QRectF box =
          QRectF(style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, view));
      // The tick's corners are fractions of the box, so it scales with it. In a box of 18 by 18 it
      // runs from about (4, 9.4) through (7.6, 13) to (14, 5.4), with a pen 18 / 7, about 2.6,
      // wide; small boxes get at least 2.
      const double w = box.width();
      const double h = box.height();
      QPainterPath tick;
      tick.moveTo(box.left() + 0.22 * w, box.top() + 0.52 * h);
      tick.lineTo(box.left() + 0.42 * w, box.top() + 0.72 * h);
      tick.lineTo(box.left() + 0.78 * w, box.top() + 0.30 * h);
      QPen pen(colour(BrenlowColors::DARK_GRAY), std::max(2.0, w / 7.0), Qt::SolidLine,
               Qt::RoundCap, Qt::RoundJoin);
      painter->setPen(pen);
      painter->setBrush(Qt::NoBrush);
      painter->drawPath(tick);
    }
    if (focused) {
      painter->setPen(QPen(colour(BrenlowColors::LIGHT_GREEN), 2));
      painter->setBrush(Qt::NoBrush);
      // A pen 2 wide reaches 1 to either side of its line, so moving the rectangle in by 1 keeps
      // the outline within the row.
      painter->drawRect(QRectF(opt.rect).adjusted(1, 1, -1, -1));
    }
    painter->restore();
  }
};

QGroupBox* group(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  box->setStyleSheet(q(group_style()));
  box->setAccessibleName(title);
  return box;
}

QPushButton* button(const QString& text, const std::string& style, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(q(style));
  b->setAccessibleName(text);
  return b;
}

// Ignores case, so "A.INF" counts as well. The file list treats files that fail this test as
// photographs.
bool is_header_file(const fs::path& p) { return text::lower(path_text(p.extension())) == ".inf"; }

}  // namespace

BatchModeWidget::BatchModeWidget(Controller* controller_, QWidget* parent)
    : BaseQtfacePanel(controller_, parent) {
  set_panel_module("batchprocessing_mode.batch_panel");
  setObjectName("BatchModeWidget");
  setAccessibleName("Batch Mode");
  // Runs go through this callable and do not address the controller directly. The controller is
  // looked up at the time of the call, and a missing one ends in an exception.
  batch_runner = [this](const std::vector<fs::path>& files, const fs::path& output_folder,
                        Controller::BatchProgressCallback progress_callback,
                        ProgressCallback overlay_progress_cb, const CancelToken* cancel_event) {
    if (!controller) throw RuntimeError("No controller");
    return controller->run_batch_processing(files, output_folder, std::move(progress_callback),
                                            std::move(overlay_progress_cb), cancel_event);
  };
}

// ------------------------------------------------------------ Construction

void BatchModeWidget::setup_ui() {
  _current_search_filter.clear();
  _filtered_file_list.clear();
  search_timer = new QTimer(this);
  // Single-shot, so a pause in typing leads to one search and not to a repeating one.
  search_timer->setSingleShot(true);
  connect(search_timer, &QTimer::timeout, this, &BatchModeWidget::_perform_search);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(8);

  // Input and output folders side by side.
  auto* paths_layout = new QHBoxLayout();
  paths_layout->addWidget(make_input_group());
  paths_layout->addWidget(make_output_group());
  layout->addLayout(paths_layout);
  layout->addWidget(make_files_group());
  layout->addWidget(make_workflow_group());

  batch_generate_btn = button("Generate All Results", generate_style(), this);
  // Stays disabled until _update_generate_button_state() finds a ticked file, a workflow and an
  // output folder.
  batch_generate_btn->setEnabled(false);
  connect(batch_generate_btn, &QPushButton::clicked, this, [this] { _batch_generate_results(); });
  layout->addWidget(batch_generate_btn);
}

// The two browse buttons and the input folder.
QGroupBox* BatchModeWidget::make_input_group() {
  // Both browse buttons set the same input folder; they differ in the controller method called,
  // one for capture data and one for images. The label shows the result of either.
  QGroupBox* input_group = group("Input Folder", this);
  auto* input_layout = new QVBoxLayout(input_group);
  auto* input_folder_row = new QHBoxLayout();
  input_folder_row->addStretch(1);
  batch_browse_button =
      button("Browse Brenlow Data folder",
             coloured_button(BrenlowColors::DARK_GREEN, BrenlowColors::MID_GREEN), input_group);
  connect(batch_browse_button, &QPushButton::clicked, this, [this] { _batch_browse_folder(); });
  input_folder_row->addWidget(batch_browse_button);
  input_folder_row->addSpacing(20);
  browse_image_folder_button = button(
      "Browse Image Folder",
      coloured_button(BrenlowColors::BLUE_BACKGROUND, BrenlowColors::BLUE_FOREGROUND), input_group);
  connect(browse_image_folder_button, &QPushButton::clicked, this,
          [this] { _batch_browse_image_folder(); });
  input_folder_row->addWidget(browse_image_folder_button);
  input_folder_row->addWidget(folder_caption(input_group));
  batch_folder_label = folder_value(input_group, "Input folder");
  input_folder_row->addWidget(batch_folder_label);
  input_folder_row->addStretch(1);
  input_layout->addLayout(input_folder_row);
  return input_group;
}

// "Browse" and the output folder.
QGroupBox* BatchModeWidget::make_output_group() {
  QGroupBox* output_group = group("Output Folder", this);
  auto* output_layout = new QVBoxLayout(output_group);
  auto* output_folder_row = new QHBoxLayout();
  output_folder_row->addStretch(1);
  batch_browse_results_btn = button(
      "Browse", coloured_button(BrenlowColors::DARK_GREEN, BrenlowColors::MID_GREEN), output_group);
  // Replaces the name taken from the caption, because "Browse" alone does not tell a screen reader
  // which folder is meant.
  batch_browse_results_btn->setAccessibleName("Browse for the output folder");
  connect(batch_browse_results_btn, &QPushButton::clicked, this,
          [this] { _batch_browse_results_folder(); });
  output_folder_row->addWidget(batch_browse_results_btn);
  output_folder_row->addWidget(folder_caption(output_group));
  batch_results_folder_label = folder_value(output_group, "Output folder");
  output_folder_row->addWidget(batch_results_folder_label);
  output_folder_row->addStretch(1);
  output_layout->addLayout(output_folder_row);
  return output_group;
}

// The files, their search and the select-all box.
QGroupBox* BatchModeWidget::make_files_group() {
  QGroupBox* files_group = group("Select Files for Batch Processing", this);
  auto* files_layout = new QVBoxLayout(files_group);
  auto* select_all_row = new QHBoxLayout();
  batch_search_box = new QLineEdit(files_group);
  batch_search_box->setPlaceholderText("Search files...");
  batch_search_box->setFixedWidth(200);
  batch_search_box->setStyleSheet(q(search_style()));
  batch_search_box->setAccessibleName("Search files");
  // Fires for changes made by code too, which is why _update_batch_file_list() blocks the box's
  // signals when it clears it.
  connect(batch_search_box, &QLineEdit::textChanged, this, [this] { _on_search_text_changed(); });
  select_all_row->addWidget(batch_search_box);
  select_all_row->addSpacing(12);
  batch_select_all_checkbox = new QCheckBox("Select All Visible", files_group);
  // Two states only: when some of the visible files are ticked but not all, the box shows
  // unticked.
  batch_select_all_checkbox->setTristate(false);
  batch_select_all_checkbox->setAccessibleName("Select All Visible");
  // clicked comes from the user, not from setChecked(). _update_select_all_checkbox() can
  // therefore adjust the box without ticking or clearing the whole list.
  connect(batch_select_all_checkbox, &QCheckBox::clicked, this,
          [this] { _batch_select_all_clicked(); });
  select_all_row->addWidget(batch_select_all_checkbox);
  batch_selection_count_label = new QLabel("", files_group);
  batch_selection_count_label->setTextFormat(Qt::PlainText);
  batch_selection_count_label->setStyleSheet(q(count_style()));
  select_all_row->addWidget(batch_selection_count_label);
  select_all_row->addStretch();
  files_layout->addLayout(select_all_row);
  batch_file_list = new QListWidget(files_group);
  batch_file_list->setStyleSheet(q(file_list_style()));
  // A view does not take ownership of its delegate, so the list is made its parent as well.
  batch_file_list->setItemDelegate(new FileRowDelegate(batch_file_list));
  batch_file_list->setAccessibleName("Files for batch processing");
  // itemChanged also follows a setCheckState() made in code; bulk changes have to block the list's
  // signals around it.
  connect(batch_file_list, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { _on_file_check_changed(item); });
  files_layout->addWidget(batch_file_list);
  _selected_file_paths.clear();
  return files_group;
}

// The workflow, listed read-only.
QGroupBox* BatchModeWidget::make_workflow_group() {
  QGroupBox* workflow_group = group("Workflow Configuration", this);
  auto* workflow_layout = new QVBoxLayout(workflow_group);
  auto* workflow_buttons_row = new QHBoxLayout();
  batch_load_workflow_btn = button("Load Workflow", workflow_button_style(), workflow_group);
  connect(batch_load_workflow_btn, &QPushButton::clicked, this, [this] { _batch_load_workflow(); });
  workflow_buttons_row->addWidget(batch_load_workflow_btn);
  workflow_buttons_row->addStretch();
  workflow_layout->addLayout(workflow_buttons_row);
  batch_workflow_list = new QListWidget(workflow_group);
  batch_workflow_list->setSelectionMode(QAbstractItemView::NoSelection);
  batch_workflow_list->setStyleSheet(q(workflow_list_style()));
  batch_workflow_list->setAccessibleName("Loaded workflow");
  workflow_layout->addWidget(batch_workflow_list);
  return workflow_group;
}

// ------------------------------------------------------------ State display

void BatchModeWidget::refresh() {
  // Read before the list is rebuilt, since rebuilding an empty list can clear the search box.
  const QString search_text = batch_search_box ? batch_search_box->text() : QString();
  // Must come before the rebuild, which deletes the rows and then sets the new ticks from
  // _selected_file_paths.
  _save_current_selections();

  // One snapshot supplies both folder labels, so they belong to the same moment even if the state
  // changes meanwhile.
  const AppStateFields s = controller->state.snapshot();
  show_folder(batch_folder_label, s.batch_input_folder, false);

  // With a search text the filter has to be run again: _filtered_file_list may still hold files of
  // the previous folder.
  if (!search_text.isEmpty()) {
    _perform_search();
  } else {
    _update_batch_file_list();
  }
  _update_workflow_display();

  show_folder(batch_results_folder_label, s.batch_output_folder, true);
  // Comes last because it reads the ticks from the rebuilt rows.
  _update_generate_button_state();
}

void BatchModeWidget::_update_generate_button_state() {
  // Considers the listed rows, so a tick on a file that the search hides does not enable the
  // button. _batch_generate_results() takes its files from the same method.
  const bool has_files = !_get_selected_files().empty();
  const bool has_workflow = controller && controller->state.current_workflow() != nullptr;
  const bool has_output_folder = controller && controller->state.batch_output_folder().has_value();
  batch_generate_btn->setEnabled(has_files && has_workflow && has_output_folder);
}

// ------------------------------------------------------------ File list

std::vector<fs::path> BatchModeWidget::source_files() const {
  // A missing controller and a state without a list both give an empty vector, so callers have
  // just one case to handle.
  if (!controller) return {};
  return controller->state.batch_file_list().value_or(std::vector<fs::path>{});
}

QString BatchModeWidget::file_row_text(const fs::path& file, const std::vector<std::string>& types,
                                       bool photograph) {
  const QString name = qpath(file.filename());
  // Tested before the types, because a photograph arrives with an empty list and would otherwise
  // be labelled as having no frame files. A header "a.inf" with types X and Y becomes "a.inf   (X,
  // Y)".
  if (photograph) return name + "   (CLR)";
  if (types.empty()) return name + "   (no frame files)";
  QStringList codes;
  for (const std::string& t : types) codes << q(t);
  return name + "   (" + codes.join(", ") + ")";
}

void BatchModeWidget::_update_batch_file_list() {
  // An empty filter means the whole folder. With a filter the search result is used even when it
  // is empty, so _perform_search() has to fill _filtered_file_list before calling here.
  const std::vector<fs::path> source =
      _current_search_filter.isEmpty() ? source_files() : _filtered_file_list;
  {
    // Holds back the list's signals while its rows are replaced, so no handler works on a
    // half-filled list. The guard ends with this block, before the check box and the count are
    // brought up to date.
    SignalsBlocked blocked(batch_file_list);
    batch_file_list->clear();
    if (!source.empty()) {
      // The frame files of the folder's captures are looked up once per list.
      const std::vector<fs::path> all = source_files();
      // The list of paths is the cache's key: searching within one folder reuses the types found
      // earlier, and a different list causes a new lookup.
      if (all != typed_files_) {
        std::vector<fs::path> headers;
        for (const fs::path& f : all) {
          if (is_header_file(f)) headers.push_back(f);
        }
        const std::vector<std::vector<std::string>> types = frame_file_types(headers);
        file_types_.clear();
        // Pairs the results by position: entry i of `types` belongs to entry i of `headers`.
        for (size_t i = 0; i < headers.size(); ++i) file_types_.emplace(headers[i], types[i]);
        // Recorded after the lookup has succeeded; if it throws, the old key stays and the next
        // call tries again.
        typed_files_ = all;
      }
      for (const fs::path& file : source) {
        // Photographs are not in the map, so a missing entry is normal and stands for no types.
        const auto found = file_types_.find(file);
        auto* item = new QListWidgetItem(file_row_text(
            file, found == file_types_.end() ? std::vector<std::string>{} : found->second,
            !is_header_file(file)));
        const QString path = qpath(file);
        item->setData(Qt::UserRole, path);
        // Leaves out the selectable flag: a file is chosen by its tick, not by highlighting its
        // row.
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        // Brings back the tick from before the rebuild, including one made before a search hid the
        // file.
        item->setCheckState(_selected_file_paths.count(path) ? Qt::Checked : Qt::Unchecked);
        batch_file_list->addItem(item);
      }
    } else {
      // The message depends on why the list is empty: a search without matches comes first, then a
      // chosen folder without usable files, then no folder.
      QString text = "No folder selected";
      if (!_current_search_filter.isEmpty()) {
        text = "No matching files found";
      } else if (controller) {
        const std::optional<fs::path> folder = controller->state.batch_input_folder();
        if (folder && !folder->empty()) text = "No relevant files found in selected folder";
      }
      auto* item = new QListWidgetItem(text);
      // No flags at all, so the row cannot be ticked and is_file_row() rejects it.
      item->setFlags(Qt::NoItemFlags);
      item->setForeground(QBrush(Qt::gray));
      batch_file_list->addItem(item);
    }
  }
  if (!source.empty()) {
    batch_search_box->setEnabled(true);
    _update_select_all_checkbox();
    return;
  }
  batch_select_all_checkbox->setChecked(false);
  batch_select_all_checkbox->setEnabled(false);
  // When a search found nothing, this part is skipped: the search box must stay usable so that the
  // user can change the text.
  if (_current_search_filter.isEmpty()) {
    // Nothing to search or count.
    search_timer->stop();
    {
      // Clearing the box would otherwise send textChanged and start the timer that was stopped
      // just above.
      SignalsBlocked blocked(batch_search_box);
      batch_search_box->clear();
    }
    batch_search_box->setEnabled(false);
    batch_selection_count_label->clear();
  }
}

// The selected number comes from the stored ticks and so includes files hidden by a search. With
// 10 files, 4 ticked and 3 matching, the text is "Showing 3 files | 4/10 selected"; without a
// search it is "4/10 files selected".
QString BatchModeWidget::selection_count_text() const {
  int64_t shown = 0;
  for (int i = 0; i < batch_file_list->count(); ++i) {
    if (is_file_row(batch_file_list->item(i))) ++shown;
  }
  const QString selected = num(static_cast<int64_t>(_selected_file_paths.size()));
  const QString total = num(static_cast<int64_t>(source_files().size()));
  if (!_current_search_filter.isEmpty()) {
    return "Showing " + q(text::counted(shown, "file")) + " | " + selected + "/" + total +
           " selected";
  }
  return selected + "/" + total + " files selected";
}

void BatchModeWidget::_update_select_all_checkbox() {
  int shown = 0;
  int checked = 0;
  for (int i = 0; i < batch_file_list->count(); ++i) {
    const QListWidgetItem* item = batch_file_list->item(i);
    if (!is_file_row(item)) continue;
    ++shown;
    if (item->checkState() == Qt::Checked) ++checked;
  }
  // Without this case an empty list would show a ticked box, because 0 ticked of 0 shown compares
  // equal.
  if (shown == 0) {
    batch_select_all_checkbox->setChecked(false);
    batch_select_all_checkbox->setEnabled(false);
  } else {
    // Ticked when no visible file is left out: 3 of 3 ticks it, 2 of 3 does not. Files hidden by
    // the search have no say.
    batch_select_all_checkbox->setChecked(checked == shown);
    batch_select_all_checkbox->setEnabled(true);
  }
  batch_selection_count_label->setText(selection_count_text());
}

// Returns the ticked files in the order of the rows, which is also the order in which they are
// handed to the run. Files hidden by a search are not among them.
std::vector<fs::path> BatchModeWidget::_get_selected_files() const {
  std::vector<fs::path> files;
  for (int i = 0; i < batch_file_list->count(); ++i) {
    const QListWidgetItem* item = batch_file_list->item(i);
    if (!is_file_row(item) || item->checkState() != Qt::Checked) continue;
    const QString path = row_path(item);
    if (!path.isEmpty()) files.emplace_back(path.toStdString());
  }
  return files;
}

// The set is changed first, because the count text computed below is taken from it.
void BatchModeWidget::_on_file_check_changed(QListWidgetItem* item) {
  if (item && !row_path(item).isEmpty()) {
    if (item->checkState() == Qt::Checked) {
      _selected_file_paths.insert(row_path(item));
    } else {
      _selected_file_paths.erase(row_path(item));
    }
  }
  _update_select_all_checkbox();
  _update_generate_button_state();
}

void BatchModeWidget::_batch_select_all_clicked() {
  {
    // Without the block every setCheckState() that changes a row would call
    // _on_file_check_changed(), which walks the list again: 500 rows would mean 500 recounts.
    SignalsBlocked blocked(batch_file_list);
    // By the time clicked is sent the box has its new state, so this is what the user asked for.
    const bool ticked = batch_select_all_checkbox->isChecked();
    for (int i = 0; i < batch_file_list->count(); ++i) {
      QListWidgetItem* item = batch_file_list->item(i);
      // Visits visible rows only; ticks on files that a search hides stay as they are.
      if (!is_file_row(item)) continue;
      item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
      const QString path = row_path(item);
      if (path.isEmpty()) continue;
      if (ticked) {
        _selected_file_paths.insert(path);
      } else {
        _selected_file_paths.erase(path);
      }
    }
  }
  batch_selection_count_label->setText(selection_count_text());
  _update_generate_button_state();
}

// Works in two steps: the visible rows are copied into the set, then paths outside the current
// file list are dropped. After a change of folder the rows are still the old ones, so their ticks
// go in first and are removed by the second step.
void BatchModeWidget::_save_current_selections() {
  for (int i = 0; i < batch_file_list->count(); ++i) {
    const QListWidgetItem* item = batch_file_list->item(i);
    if (!is_file_row(item) || row_path(item).isEmpty()) continue;
    if (item->checkState() == Qt::Checked) {
      _selected_file_paths.insert(row_path(item));
    } else {
      _selected_file_paths.erase(row_path(item));
    }
  }
  // Only files of the current folder stay ticked.
  std::set<QString> current;
  // Built with the same path conversion as the rows' UserRole data; a different spelling would
  // make the comparison drop valid ticks.
  for (const fs::path& f : source_files()) current.insert(qpath(f));
  std::erase_if(_selected_file_paths, [&](const QString& p) { return !current.count(p); });
}

void BatchModeWidget::_on_search_text_changed() {
  search_timer->stop();
  // Each keystroke starts the wait of 300 ms afresh. Three keys 100 ms apart cause one search, 300
  // ms after the last.
  search_timer->start(300);
}

void BatchModeWidget::_perform_search() {
  // Trimmed and in lower case, so " IMG " searches for "img". Blanks alone count as no filter and
  // bring the whole list back.
  _current_search_filter = batch_search_box->text().toLower().trimmed();
  _filtered_file_list.clear();
  if (!_current_search_filter.isEmpty()) {
    for (const fs::path& file : source_files()) {
      // Compares with the file name, not the folder, which would match for all files below it.
      if (qpath(file.filename()).toLower().contains(_current_search_filter)) {
        _filtered_file_list.push_back(file);
      }
    }
  }
  _update_batch_file_list();
  _update_select_all_checkbox();
  _update_generate_button_state();
}

// ------------------------------------------------------------ Folders and workflow

void BatchModeWidget::_update_workflow_display() {
  batch_workflow_list->clear();
  // The shared pointer keeps this workflow alive while its rows are written, even if another one
  // is loaded meanwhile.
  const std::shared_ptr<const Workflow> wf =
      controller ? controller->state.current_workflow() : nullptr;
  // Adds a row that can be neither selected nor ticked and returns it, so the caller can colour
  // it.
  const auto add = [this](const QString& text) {
    auto* item = new QListWidgetItem(text);
    item->setFlags(Qt::NoItemFlags);
    batch_workflow_list->addItem(item);
    return item;
  };
  if (!wf) {
    add("No workflow loaded - click 'Load Workflow' to select one")
        ->setForeground(QBrush(Qt::gray));
    return;
  }
  const Rgb green = BrenlowColors::MID_GREEN.rgb();
  add("Workflow: " + q(wf->title))->setForeground(QBrush(QColor(green.r, green.g, green.b)));
  // An empty section gets no heading. The numbers start at 1 in both sections.
  if (!wf->mask_operations.empty()) {
    add("Mask Operations:");
    int n = 0;
    for (const MaskOperationConfig& entry : wf->mask_operations) {
      add("  " + QString::number(++n) + ". " + q(entry.op));
    }
  }
  if (!wf->result_operations.empty()) {
    add("Result Operations:");
    int n = 0;
    for (const ResultOperationConfig& entry : wf->result_operations) {
      add("  " + QString::number(++n) + ". " + q(entry.op));
    }
  }
}

// Called after the controller has taken the folder, so a failure here affects only where the next
// dialog starts, which is what the warning says.
void BatchModeWidget::remember_folder(const char* key, const QString& folder) {
  if (config_set(key, Value(folder.toStdString()))) {
    logger.info(std::string("Updated ") + key + " in config to: " + folder.toStdString());
    return;
  }
  logger.error(std::string("Error updating ") + key +
               " in config: the configuration store did not keep the folder");
  prompter().warning(this, "Folder Not Remembered",
                     "The folder " + folder +
                         " is used now, but it could not be saved as the starting folder for "
                         "the next time: the settings store did not accept it.");
}

void BatchModeWidget::browse_input_folder(const QString& caption, const std::string& logged,
                                          bool images) {
  QString start;
  const AppStateFields s = controller->state.snapshot();
  // The starting folder is the current batch folder if there is one, else the folder open in the
  // application, else the stored default. If reading that one throws, the dialog still opens, with
  // an empty path.
  if (s.batch_input_folder && !s.batch_input_folder->empty()) {
    start = qpath(*s.batch_input_folder);
  } else if (s.current_folder && !s.current_folder->empty()) {
    start = qpath(*s.current_folder);
  } else {
    try {
      start = stored_folder("default_input_folder");
    } catch (const std::exception& e) {
      logger.error(std::string("Error getting default input folder from config: ") + e.what());
      start.clear();
    }
  }
  const QString answer = prompter().get_existing_directory(this, caption, start, true);
  logger.info(logged + answer.toStdString());
  // An empty answer means that the user cancelled; state and configuration stay as they were,
  // although the line above has logged the empty path.
  if (answer.isEmpty()) return;
  const fs::path folder(answer.toStdString());
  // The two calls differ in the kind of files they are meant for. The label and the list are not
  // touched here; refresh() redraws them from the state.
  if (images) {
    controller->set_batch_input_image_folder(folder);
  } else {
    controller->set_batch_input_folder(folder);
  }
  // Data folders and image folders share this key, so either choice becomes the default for both.
  remember_folder("default_input_folder", answer);
}

void BatchModeWidget::_batch_browse_folder() {
  browse_input_folder("Select Folder for Batch Processing", "Selected batch folder path: ", false);
}

void BatchModeWidget::_batch_browse_image_folder() {
  browse_input_folder("Select Image Folder for Batch Analysis",
                      "Selected image folder path: ", true);
}

void BatchModeWidget::_batch_browse_results_folder() {
  QString start = batch_results_folder_label->text().trimmed();
  // The label doubles as the record of the current choice; "None" is the text show_folder() writes
  // when there is none.
  if (start.isEmpty() || start == "None") {
    try {
      start = stored_folder("default_results_folder");
    } catch (const std::exception&) {
      start.clear();
    }
  }
  const QString answer = prompter().get_existing_directory(
      this, "Select Batch Results Destination Folder", start, true);
  if (answer.isEmpty()) return;
  controller->set_batch_output_folder(fs::path(answer.toStdString()));
  remember_folder("default_results_folder", answer);
}

void BatchModeWidget::_batch_load_workflow() {
  QString start;
  try {
    // Looks for workflows in the default results folder, the same key that choosing an output
    // folder updates.
    start = stored_folder("default_results_folder");
  } catch (const std::exception&) {
    start.clear();
  }
  const QString file =
      prompter().open_file_name(this, "Load Workflow File", start, kWorkflowFilter);
  if (file.isEmpty()) return;
  if (controller->load_workflow_from_file(fs::path(file.toStdString()))) {
    logger.info("Successfully loaded workflow from: " + file.toStdString());
    // Redraws the workflow list and checks the generate button again, which a new workflow may
    // enable.
    refresh();
    // The status line names the file loaded.
    controller->refresh_only_status();
  } else {
    logger.error("Failed to load workflow from: " + file.toStdString());
  }
}

// ------------------------------------------------------------ The run

std::string BatchModeWidget::first_range_command(int64_t total) {
  // Gives the bar the first file's share before a file has been reported: with 4 files the range
  // is 0 to 25. `total` must be above zero, which holds because a run is not started without
  // files.
  return "SET_RANGE:0:" + text::real(100.0 / static_cast<double>(total));
}

std::string BatchModeWidget::file_range_command(int64_t current, int64_t total) {
  // `current` counts from 1. File 2 of 4 gets 25 to 50; file 3 of 3 starts near 66.67 and ends at
  // exactly 100.
  const double per_file = 100.0 / static_cast<double>(total);
  const double start = static_cast<double>(current - 1) * per_file;
  // The last file ends the bar, whatever the rounding of the share.
  const double end = current == total ? 100.0 : static_cast<double>(current) * per_file;
  return "SET_RANGE:" + text::real(start) + ":" + text::real(end);
}

std::string BatchModeWidget::progress_text(int64_t current, int64_t total,
                                           const std::string& filename,
                                           const std::string& previous_filename,
                                           const std::optional<std::string>& before) {
  const auto position = [total](int64_t n) {
    return std::to_string(n) + "/" + std::to_string(total) + " - ";
  };
  std::string text = "Batch: " + position(current) + filename;
  // The file before that failed to load stays said until this one ends.
  const std::string failed = position(current - 1) + previous_filename + " failed to load";
  // The note is recognised by its exact wording, so the text must agree with the one stored when a
  // file fails. If the status was "Batch: 2/5 - b.inf failed to load", file 3 shows "Batch: 3/5 -
  // c.inf; 2/5 - b.inf failed to load". At file 4 the comparison is with file 3, so the note about
  // file 2 goes.
  if (current > 1 && before == "Batch: " + failed) text += "; " + failed;
  return text;
}

void BatchModeWidget::_batch_generate_results() {
  // Covers two cases: a batch started by this panel, and another background run that is already
  // active.
  if (batch_running_ || background_run_active()) {
    logger.warning("A batch run is under way; a second one is not started");
    return;
  }
  // Taken once, at the start. The run holds copies, so ticking files or choosing another folder
  // meanwhile does not change what it processes.
  const std::vector<fs::path> selected_files = _get_selected_files();
  const std::optional<fs::path> output_folder = controller->state.batch_output_folder();
  if (selected_files.empty()) {
    logger.warning("No files selected for batch processing");
    return;
  }
  const std::shared_ptr<const Workflow> wf = controller->state.current_workflow();
  if (!wf) {
    logger.warning("No workflow loaded for batch processing");
    return;
  }
  if (!output_folder) {
    logger.warning("No output folder selected for batch processing");
    return;
  }
  const std::string count = std::to_string(selected_files.size());
  logger.info("Starting batch processing of " + count + " files...");
  logger.info("Output folder: " + path_text(*output_folder));

  // One connection per run, however many runs came before.
  disconnect(this, &BatchModeWidget::progress_update, nullptr, nullptr);
  // Queued, so the slot runs from the panel's own event loop and not inside the code that emits
  // the signal.
  connect(this, &BatchModeWidget::progress_update, this, &BatchModeWidget::_update_progress_status,
          Qt::QueuedConnection);

  const fs::path folder = *output_folder;
  // The messages of one file's analysis: building the mask, the raw and the
  // masked images, then one per result operation.
  const auto steps_per_file = static_cast<int64_t>(wf->result_operations.size()) + 3;
  // Ties the operation to the handler for its result: what batch_operation() returns is what
  // _on_batch_finished() receives.
  CancellableRun run = cancellable_run_with_result(
      [this, selected_files, folder, steps_per_file](const ProgressCallback& progress_cb,
                                                     const CancelToken& cancel_event) {
        return batch_operation(selected_files, folder, steps_per_file, progress_cb, cancel_event);
      },
      [this](const BatchRunOutcome& outcome) { _on_batch_finished(outcome); });
  QApplication::processEvents();
  if (batch_running_) return;  // a click handled just now started one
  // Set before the start, so that a handler called while the run is being started can clear it and
  // is not overwritten afterwards. If the start is refused, the flag is taken back below.
  batch_running_ = true;
  if (!_start_batch_run(
          std::move(run.operation), std::move(run.on_finished),
          [this](const QString& message) { _show_batch_error_dialog(message); },
          q("Starting batch processing of " +
            text::counted(static_cast<int64_t>(selected_files.size()), "file") + "..."))) {
    batch_running_ = false;
    logger.warning("A batch run is under way; a second one is not started");
  }
}

bool BatchModeWidget::_start_batch_run(CancellableOperation operation, OnFinished on_finished,
                                       OnError on_error, const QString& initial_status) {
  return run_with_cancellable_progress(std::move(operation), std::move(on_finished),
                                       std::move(on_error), initial_status, 0);
}

// Does the work of one run and returns its outcome. An outcome without a summary means cancelled;
// exceptions other than CancelledError pass through to the caller. `steps_per_file` is the number
// of result operations plus 3, so 4 operations give 7.
BatchModeWidget::BatchRunOutcome BatchModeWidget::batch_operation(
    const std::vector<fs::path>& selected_files, const fs::path& output_folder,
    int64_t steps_per_file, const ProgressCallback& progress_cb, const CancelToken& cancel_event) {
  const auto num_files = static_cast<int64_t>(selected_files.size());
  progress_cb(first_range_command(num_files));
  std::string previous_filename;
  // Holds references to local variables, `previous_filename` among them, which carries the name
  // from one call to the next. It must not be used once this function has returned.
  const auto range_aware_progress = [this, &progress_cb, steps_per_file, &previous_filename](
                                        int64_t current, int64_t total,
                                        const std::string& filename) {
    // The range goes out first, so that the steps announced below are spread over this file's
    // share of the bar and not over the last one's.
    progress_cb(file_range_command(current, total));
    progress_cb("SET_FILE_INFO:Processing file " + std::to_string(current) + "/" +
                std::to_string(total) + ": " + filename);
    // The file's own steps then move the bar across its range.
    progress_cb("SET_TOTAL_STEPS:" + std::to_string(steps_per_file));
    // Written here, in the run's own order, so the status row never goes
    // back to an earlier file; the update only redraws it.
    controller->state.update([&](AppStateFields& f) {
      // Writes a progress note only while the state still counts a batch as running, so a late
      // report cannot replace the final message.
      if (f.batch_running) {
        // The earlier message is read within the same update that replaces it, so no other change
        // can come between the two.
        f.show(StatusNote::progress(
            progress_text(current, total, filename, previous_filename, f.status.message())));
      }
    });
    // Changed after the status text is built, because progress_text() needs the name of the file
    // before this one.
    previous_filename = filename;
    emit progress_update(static_cast<int>(current), static_cast<int>(total), q(filename));
  };
  BatchRunOutcome outcome;
  try {
    // Passes two callbacks: the first is called per file and sets the range, the second carries
    // the steps within a file.
    outcome.summary = batch_runner(selected_files, output_folder, range_aware_progress, progress_cb,
                                   &cancel_event);
  } catch (const CancelledError&) {
    // Leaves `summary` empty. A cancelled run can also end with a summary whose `cancelled` flag
    // is set; the completion dialog handles that one.
    return outcome;
  }
  const size_t ok = outcome.summary->successful_files.size();
  const std::string of_total =
      std::to_string(ok) + "/" + std::to_string(outcome.summary->total_files);
  // Compares fully successful files with the total, so a batch with files in other groups is
  // logged as a failure or as completed with issues.
  if (static_cast<int64_t>(ok) == outcome.summary->total_files) {
    logger.info("Batch processing completed successfully: " + of_total + " files processed");
  } else if (ok == 0) {
    logger.error("Batch processing failed: " + of_total + " files processed successfully");
  } else {
    logger.warning("Batch processing completed with issues: " + of_total + " files successful");
  }
  return outcome;
}

void BatchModeWidget::_update_progress_status(int, int, const QString&) {
  // The run wrote its progress; a delivery after it stored its outcome (a
  // short run ends before its updates arrive) shows that outcome.
  controller->refresh_only_status();
}

void BatchModeWidget::_on_batch_finished(const BatchRunOutcome& outcome) {
  // Cleared before any message box opens, so the end of the run is recorded even while the box
  // waits for an answer.
  batch_running_ = false;
  if (outcome.summary) {
    // Merged before the dialog method runs, since that method refreshes the panels and they should
    // show the merged state.
    controller->_merge_results_run(
        Controller::ResultsRun{.region_step_writes = outcome.summary->region_step_writes});
    _show_batch_completion_dialog(*outcome.summary);
    return;
  }
  // Cancelled before the controller finished its record.
  controller->refresh_all_panels();
  // The panel is brought up to date before the box opens, so what lies behind it is already
  // current.
  batch_generate_btn->setText("Generate All Results");
  _update_generate_button_state();
  logger.info("Batch processing cancelled by user");
  prompter().information(this, "Batch Cancelled", "Batch processing cancelled by user");
}

namespace {

// The box's lines of what failed besides whole files: the captures that
// lost files, the failed mask steps by name, the failed writes and the
// batch folder's own files not written.
struct SummaryDetails {
  // Each of these texts is either empty or starts with a line break, so the box can join them
  // without testing which ones are present.
  QString loads;
  QString lost;
  QString mask_steps;
  QString writes;
  // Every failed file failed to load and its cause is among the lines shown.
  bool every_load_cause_shown = false;
};

// Shared by first_lines() and the test for every_load_cause_shown; with separate numbers the box
// could claim to show causes it had cut off.
constexpr size_t kLinesShown = 3;

// The first three of `lines`, each on an indented row, then "and N more".
QString first_lines(const std::vector<std::string>& lines) {
  QString text;
  // Five lines give three rows and "and 2 more"; three give three rows and no tail; none give an
  // empty text.
  const size_t shown = std::min<size_t>(lines.size(), kLinesShown);
  for (size_t i = 0; i < shown; ++i) text += "\n    " + q(lines[i]);
  if (lines.size() > shown) {
    text += "\n    and " + num(static_cast<int64_t>(lines.size() - shown)) + " more";
  }
  return text;
}

SummaryDetails summary_details(const Controller::BatchSummary& r) {
  SummaryDetails d;
  // The captures that could not be read, each with its cause.
  std::vector<std::string> loads;
  for (const Controller::BatchFailedFile& f : r.failed_files) {
    // Failed files without a load cause are left out here, so the number printed can be smaller
    // than that of failed files.
    if (!f.load_cause.empty()) {
      loads.push_back(path_text(fs::path(f.file).filename()) + ": " + f.load_cause);
    }
  }
  if (!loads.empty()) {
    d.loads = "\n  Failed to load: " + num(static_cast<int64_t>(loads.size())) + first_lines(loads);
  }
  // Two failed files that both have a cause make this true. Four make it false, as one is cut off,
  // and so does a failed file without a cause.
  d.every_load_cause_shown =
      !loads.empty() && loads.size() == r.failed_files.size() && loads.size() <= kLinesShown;
  if (!r.incomplete_files.empty()) {
    std::vector<std::string> names;
    for (const Controller::BatchSuccessfulFile& f : r.incomplete_files) {
      names.push_back(path_text(fs::path(f.file).filename()));
    }
    d.lost = "\n  Lost files: " + q(text::counted(static_cast<int64_t>(names.size()), "capture") +
                                    " (" + Controller::first_names(names, 5) + ")");
  }
  if (r.failed_mask_steps > 0) {
    std::vector<std::string> steps;
    // Incomplete files were analysed too, so their mask steps are gathered along with those of the
    // successful ones.
    for (const auto* list : {&r.successful_files, &r.incomplete_files}) {
      for (const Controller::BatchSuccessfulFile& f : *list) {
        for (const Controller::BatchFailedOperation& step : f.failed_mask_steps) {
          const std::string line = step.operation + ": " + step.error;
          // Equal lines are listed once. A step that fails with the same error on 20 files takes
          // one row, while the number in front comes from the summary's own count.
          if (std::find(steps.begin(), steps.end(), line) == steps.end()) steps.push_back(line);
        }
      }
    }
    d.mask_steps = "\n  Failed mask steps: " + num(r.failed_mask_steps) + first_lines(steps);
  }
  if (r.failed_writes > 0) d.writes = "\n  Failed writes: " + num(r.failed_writes);
  std::vector<std::string> batch_files;
  if (r.summary_write_failure) batch_files.emplace_back("batch_summary.txt");
  if (!r.write_failures.empty()) {
    batch_files.push_back(
        text::counted(static_cast<int64_t>(r.write_failures.size()), "aggregated table"));
  }
  if (!batch_files.empty()) d.writes += "\n  Not written: " + q(text::join(batch_files, " and "));
  return d;
}

}  // namespace

// Chooses the box from the numbers alone and shows nothing itself. The cases are tested in order
// and the first that fits wins, so moving one changes which message appears.
BatchModeWidget::SummaryBox BatchModeWidget::summary_box(const Controller::BatchSummary& r,
                                                         int64_t operations_per_file) {
  const auto success_count = static_cast<int64_t>(r.successful_files.size());
  // Incomplete files were read and analysed but lack some of their output; they count as analysed,
  // not as successful.
  const auto analysed_count = success_count + static_cast<int64_t>(r.incomplete_files.size());
  const int64_t total_count = r.total_files;
  const auto failed_count = static_cast<int64_t>(r.failed_files.size());
  // Result operations only: a failed mask step is counted apart.
  const int64_t total_operations = total_count * operations_per_file;
  // A file that failed loses all of its operations. With 10 files of 4 operations, 1 failed file
  // and 3 single failures, 4 + 3 = 7 of 40 are lost and 33 succeeded.
  const int64_t failed_operations = failed_count * operations_per_file + r.failed_operations;
  // The number per file comes from the caller, not from the summary, so the clamp keeps a mismatch
  // from showing a negative count.
  const int64_t successful_operations = std::max<int64_t>(0, total_operations - failed_operations);
  const QString files = num(success_count) + "/" + num(total_count);
  const QString operations = num(successful_operations) + "/" + num(total_operations);
  const SummaryDetails d = summary_details(r);

  // Tested first because a cancelled run leaves files unprocessed, and the later cases would
  // report those as a failure or as errors.
  if (r.cancelled) {
    QString text = "Batch processing cancelled by user\n\nStatistics:\n  Files: " + files +
                   " successful\n  Not processed: " + num(r.not_processed);
    if (failed_count > 0) text += "\n  Failed: " + num(failed_count);
    if (r.failed_operations > 0) text += "\n  Failed operations: " + num(r.failed_operations);
    text += d.loads + d.lost + d.mask_steps + d.writes +
            "\n\nCheck the batch results folder for the files processed before the "
            "cancellation";
    return {"information", "Batch Cancelled", text};
  }
  // Success needs more than complete files: a failed operation, mask step or write leads on to the
  // later cases.
  if (success_count == total_count && r.failed_operations == 0 && r.failed_mask_steps == 0 &&
      r.failed_writes == 0) {
    return {"information", "Batch Complete",
            "Batch processing completed successfully\n\nStatistics:\n  Files: " + files +
                "\n  Operations: " + operations +
                "\n\nCheck the batch results folder for:\n  raw_images/ - Original images "
                "(TIFF)\n  results/ - Analysis results"};
  }
  // No file was analysed, so the zeros in the text are fixed and mask steps are not mentioned.
  if (analysed_count == 0) {
    // The logs are named when the box leaves out why a file failed.
    return {"critical", "Batch Failed",
            "Batch processing failed\n\nStatistics:\n  Files: 0/" + num(total_count) +
                " successful" + d.loads + "\n  Operations: 0/" + num(total_operations) +
                " successful" + d.writes +
                (d.every_load_cause_shown ? QString() : "\n\nCheck logs for error details")};
  }
  // The files were read, but the workflow computed nothing on them (say,
  // photographs through induction operations).
  if (total_operations > 0 && successful_operations == 0) {
    // Takes the first failed operation found, looking through the successful files before the
    // incomplete ones. Once it is set, the remaining files are passed over.
    QString first_error;
    for (const auto* list : {&r.successful_files, &r.incomplete_files}) {
      for (const Controller::BatchSuccessfulFile& f : *list) {
        if (f.failed_operations.empty() || !first_error.isEmpty()) continue;
        first_error = "\n\nFirst error: " + q(f.failed_operations.front().operation) + ": " +
                      q(f.failed_operations.front().error);
      }
    }
    return {"critical", "Batch Failed",
            "Batch processing failed: no operation of the workflow could run on these "
            "files\n\nStatistics:\n  Files: " +
                num(analysed_count) + "/" + num(total_count) + " processed" + d.loads + d.lost +
                "\n  Operations: 0/" + num(total_operations) + " successful" + d.mask_steps +
                d.writes + first_error +
                "\n\nCheck that the workflow's operations suit these files, and the logs for "
                "error details"};
  }
  // Analysed, but no capture has all of its results.
  if (success_count == 0) {
    return {"critical", "Batch Failed",
            "Batch processing failed: the results of no capture could all be written\n\n"
            "Statistics:\n  Files: " +
                files + " successful" + d.loads + d.lost + "\n  Operations: " + operations +
                " successful" + d.mask_steps + d.writes +
                "\n\nCheck that the output folder can be written (free space, permissions), "
                "and the logs for error details"};
  }
  // What is left: at least one file is complete, but something else went wrong.
  return {"warning", "Batch Completed with Errors",
          "Batch processing completed with errors\n\nStatistics:\n  Files: " + files +
              " successful" + d.loads + d.lost + "\n  Operations: " + operations + " successful" +
              d.mask_steps + d.writes +
              "\n\nCheck batch results folder and logs for error details"};
}

void BatchModeWidget::_show_batch_completion_dialog(const Controller::BatchSummary& batch_results) {
  // Refreshes before the box opens, so the panels already show the end of the run while the user
  // reads it.
  controller->refresh_all_panels();
  batch_generate_btn->setText("Generate All Results");
  _update_generate_button_state();

  const std::shared_ptr<const Workflow> wf = controller->state.current_workflow();
  // The summary does not carry this number, so it comes from the workflow loaded now; without one
  // it is 0 and the box shows 0/0 operations.
  const int64_t operations_per_file = wf ? static_cast<int64_t>(wf->result_operations.size()) : 0;
  if (batch_results.cancelled) {
    logger.info("Batch processing cancelled by user - " +
                std::to_string(batch_results.successful_files.size()) + "/" +
                std::to_string(batch_results.total_files) + " files processed");
  }
  const SummaryBox box = summary_box(batch_results, operations_per_file);
  // The kind names the prompter method to use; other values than these two are shown as
  // information.
  if (box.kind == "critical") {
    prompter().critical(this, box.title, box.text);
  } else if (box.kind == "warning") {
    prompter().warning(this, box.title, box.text);
  } else {
    prompter().information(this, box.title, box.text);
  }
}

// The end of a run that threw. There is no summary to merge, so it frees the panel for another
// run, updates the button and the status line, and then shows the message.
void BatchModeWidget::_show_batch_error_dialog(const QString& error_message) {
  batch_running_ = false;
  batch_generate_btn->setText("Generate All Results");
  _update_generate_button_state();
  // The status line ends with the failure the controller stored.
  controller->refresh_only_status();
  prompter().critical(this, "Batch Processing Error",
                      "Batch processing failed with an error!\n\nError details:\n" + error_message +
                          "\n\nPlease check the application logs for more information.");
}

}  // namespace vx
