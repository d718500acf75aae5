/*
 * Lets the user pick a folder of captures or photographs, lists its files, loads the one chosen
 * and shows its metadata in tabs. A browse button or a click on the placeholder leads to browse,
 * which reads the folder behind the spinner, stores it in the controller and emits
 * folder_selected; the panel's own handler for that event then fills the list. Choosing a row goes
 * through load_file, which sets the current file, runs the controller's load and emits
 * capture_loaded, on which the metadata tabs are rebuilt. The controller's state is the source of
 * truth for folder, file and capture. The finished listing passes from browse to the list code in
 * prepared_listing_, which is set only while folder_selected is being emitted.
 */
#include "ui/panels/browse/capture_panel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "capture/capture_reader.h"
#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/ui_widgets_kit.h"
#include "ui/widgets/waiting_spinner.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Reads the bytes as UTF-8, as QString::fromStdString does.
QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string hex(const BrenlowColor& c) { return c.hex(); }

const QString kMeasurementPrefix = QString::fromUtf8("\U0001F4C4 ");
const QString kImagePrefix = QString::fromUtf8("\U0001F5BC\uFE0F ");

// A tool tip that shows `text` literally, also when it looks like markup.
QString plain_tooltip(const QString& text) {
  // Qt guesses whether a tool tip is markup, so a folder named "a<b>c" could lose part of its
  // name. Such text is escaped and wrapped in a paragraph of its own; white-space:pre keeps runs
  // of spaces and stops line wrapping.
  if (!Qt::mightBeRichText(text)) return text;
  return "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>";
}

// A label that shows a text too long for it shortened in the middle, so a
// long folder path never widens or clips the panel; text() stays whole.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // A plain QLabel asks for the width of its whole text. With 40 pixels as the minimum the layout
  // may squeeze the label far below that, and paintEvent shortens what is drawn.
  QSize minimumSizeHint() const override { return QSize(40, QLabel::minimumSizeHint().height()); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QString full = text();
    const QRect area = contentsRect();
    // Elided on every paint against the width inside the margins, so the shortened form follows a
    // resize without being stored. A path that fits comes back unchanged and is left to QLabel.
    const QString shown = fontMetrics().elidedText(full, Qt::ElideMiddle, area.width());
    if (shown == full) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    // Drawing without QLabel means that text colour and alignment have to be taken from the widget
    // by hand.
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, static_cast<int>(alignment()), shown);
  }
};

// A path as a list entry keeps it: in the platform's own form, so that a
// file name that is not valid UTF-8 still reaches the reader unchanged.
QVariant path_data(const fs::path& p) {
#ifdef _WIN32
  // Windows paths are wide strings, which a QString holds directly; elsewhere a path is plain
  // bytes and goes into a QByteArray, with no decoding that could alter it.
  return QString::fromStdWString(p.native());
#else
  return QByteArray(p.native().data(), static_cast<qsizetype>(p.native().size()));
#endif
}

// The inverse of path_data. The two must change together, since a row's stored value is turned
// back into the path to load here.
fs::path data_path(const QVariant& data) {
#ifdef _WIN32
  return fs::path(data.toString().toStdWString());
#else
  const QByteArray bytes = data.toByteArray();
  return fs::path(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
#endif
}

// Regular files (or links to them) among `paths`.
std::vector<fs::path> files_only(std::vector<fs::path> paths) {
  // Only directories are dropped. is_directory follows links, so a link to a folder goes too, and
  // with the error_code form an entry whose status cannot be read counts as no directory and stays
  // instead of throwing.
  std::erase_if(paths, [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  });
  return paths;
}

// A browse button's sheet in its three colours.
QString browse_button_sheet(const BrenlowColor& bg, const BrenlowColor& border,
                            const BrenlowColor& hover) {
  // The placeholders end in a percent sign, so replacing %HOVER% cannot touch %HOVER_TEXT%. Normal
  // and hover text colours are worked out separately because each has to be readable on its own
  // background.
  QString s =
      qs("QPushButton { background-color: %BG%; color: %TEXT%; border: 1px solid %BORDER%; "
         "padding: 8px 16px; border-radius: 4px; font-weight: bold; font-size: 14px; }"
         " QPushButton:hover { background-color: %HOVER%; color: %HOVER_TEXT%; }");
  s.replace("%BG%", qs(bg.hex())).replace("%BORDER%", qs(border.hex()));
  s.replace("%TEXT%", qs(readable_text(kWhite, {bg})));
  s.replace("%HOVER_TEXT%", qs(readable_text(kWhite, {hover})));
  return s.replace("%HOVER%", qs(hover.hex()));
}

}  // namespace

DataBrowserPanel::DataBrowserPanel(Controller* controller_, QWidget* parent)
    : BaseQtfacePanel(controller_, parent) {
  set_panel_module("analysis_mode.panels.capture_panel");
}

// ------------------------------------------------------------ Layout

void DataBrowserPanel::setup_ui() {
  // Connected once here; a second call would connect the handlers again and run them twice for
  // each event.
  connect_event_bus();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);

  auto* title_label = new QLabel("Data Browser", this);
  title_label->setStyleSheet("font-weight: bold; font-size: 14px;");
  layout->addWidget(title_label);
  add_folder_rows(layout);
  status_label = new QLabel("No folder selected", this);
  status_label->setTextFormat(Qt::PlainText);
  status_label->setAccessibleDescription("Folder status");
  status_label->setStyleSheet(qs("color: " + hint_text_colour() + "; font-style: italic;"));
  layout->addWidget(status_label);

  // File list and metadata have equal stretch, so they share the height left over by the rows
  // above.
  layout->addWidget(make_file_list(), 1);
  layout->addWidget(make_metadata_group(), 1);
}

void DataBrowserPanel::connect_event_bus() {
  UIEventBus& bus = controller->events;
  // Passing the panel as context object makes Qt drop the connection when the panel is destroyed,
  // so the lambda is not called with a dangling pointer.
  connect(&bus, &UIEventBus::folder_selected, this,
          [this](const QString& folder, const QString& mode) {
            guarded_slot("_on_folder_selected", [&] { _on_folder_selected(folder, mode); });
          });
  connect(&bus, &UIEventBus::capture_loaded, this,
          [this] { guarded_slot("_on_capture_loaded", [&] { _on_capture_loaded(); }); });
  connect(&bus, &UIEventBus::system_reset, this,
          [this] { guarded_slot("_on_system_reset", [&] { _on_system_reset(); }); });
}

// The two browse buttons, and the chosen folder on a row of its own.
void DataBrowserPanel::add_folder_rows(QVBoxLayout* layout) {
  auto* folder_row = new QHBoxLayout();
  browse_button = new QPushButton("Browse Brenlow Data Folder", this);
  browse_button->setAccessibleName("Browse Brenlow Data Folder");
  browse_button->setStyleSheet(browse_button_sheet(
      BrenlowColors::DARK_GREEN, BrenlowColors::MID_GREEN, BrenlowColors::MID_GREEN));
  connect(browse_button, &QPushButton::clicked, this,
          [this] { guarded_slot("_browse_folder", [&] { _browse_folder(); }); });
  browse_image_button = new QPushButton("Browse Image Folder", this);
  browse_image_button->setAccessibleName("Browse Image Folder");
  browse_image_button->setStyleSheet(browse_button_sheet(BrenlowColors::BLUE_BACKGROUND,
                                                         BrenlowColors::BLUE_FOREGROUND,
                                                         BrenlowColors::BLUE_FOREGROUND));
  connect(browse_image_button, &QPushButton::clicked, this,
          [this] { guarded_slot("_browse_image_folder", [&] { _browse_image_folder(); }); });
  auto* folder_caption = new QLabel("Folder:", this);
  folder_caption->setContentsMargins(0, 0, 8, 0);
  folder_caption->setStyleSheet("font-size: 14px;");
  // Long paths are shortened by this label when painted; the whole path stays in text() and in the
  // tool tip set by _on_folder_selected.
  folder_label = new ElidedLabel("None", this);
  folder_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  folder_label->setTextFormat(Qt::PlainText);
  // Labels whose text changes are read by their text.
  folder_label->setAccessibleDescription("Folder");
  folder_label->setStyleSheet(
      qs("color: " + hex(BrenlowColors::MID_GREEN) + "; font-weight: bold; font-size: 14px;"));
  folder_caption->setBuddy(folder_label);
  // The folder has a row of its own: beside the two buttons a path is
  // left with too little room in the panel's usual width.
  folder_row->addWidget(browse_button);
  // The same 20 pixels are counted in fit_browse_row; change both together.
  folder_row->addSpacing(20);
  folder_row->addWidget(browse_image_button);
  folder_row->addStretch(2);
  layout->addLayout(folder_row);
  // Kept so that fit_browse_row can turn the row; it is null until this point of setup_ui.
  browse_row_ = folder_row;
  auto* folder_path_row = new QHBoxLayout();
  folder_path_row->addWidget(folder_caption);
  folder_path_row->addWidget(folder_label, 1);
  layout->addLayout(folder_path_row);
}

// The captures of the folder, or the invitation to browse for one.
QWidget* DataBrowserPanel::make_file_list() {
  // Holds placeholder and list in one spot of the layout. One of the two is on show at a time:
  // _on_folder_selected swaps in the list, _on_system_reset the placeholder.
  file_list_container_ = new QWidget(this);
  auto* file_list_container_layout = new QVBoxLayout(file_list_container_);
  file_list_container_layout->setContentsMargins(0, 0, 0, 0);
  file_list_container_->setCursor(Qt::PointingHandCursor);
  file_list_container_->installEventFilter(this);

  file_list = new QListWidget(file_list_container_);
  // Ignored makes the layout disregard the list's own width hint, so long file names do not widen
  // the panel.
  file_list->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  file_list->setAccessibleName("Capture files");
  // The filter catches Return and Enter, which load the current row.
  file_list->installEventFilter(this);
  // Loading hangs on the click, not on a change of the current row: moving with the arrow keys
  // loads nothing, and _update_file_list_by_mode can select a row without starting a load.
  connect(file_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    guarded_slot("_on_file_selected", [&] { _on_file_selected(item); });
  });
  file_list->setStyleSheet(
      qs("QListWidget { border: 1px solid " + hex(BrenlowColors::MID_GRAY) +
         "; border-radius: 4px; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; color: " + hex(BrenlowColors::SILVER) +
         "; font-size: 13px; font-weight: 500; }"
         " QListWidget::item { padding: 8px 12px; border-bottom: 1px solid " +
         hex(BrenlowColors::CHARCOAL) + "; min-height: 20px; background-color: transparent; }" +
         " QListWidget::item:hover { background-color: " + hex(BrenlowColors::LIGHT_GREEN) +
         "; color: #000000; }" + " QListWidget::item:selected { background-color: " +
         hex(BrenlowColors::DARK_GREEN) + "; color: white; font-weight: bold; }"));

  file_list_placeholder =
      new QLabel("Click here to browse for measurement data folder", file_list_container_);
  file_list_placeholder->setAlignment(Qt::AlignCenter);
  // Narrower than its text (a window not maximised), it wraps the text
  // rather than cut it at both ends.
  file_list_placeholder->setWordWrap(true);
  file_list_placeholder->setCursor(Qt::PointingHandCursor);
  file_list_placeholder->setAccessibleName("Browse for a measurement data folder");
  file_list_placeholder->installEventFilter(this);
  file_list_placeholder->setStyleSheet(
      qs("QLabel { color: " + hex(BrenlowColors::SILVER) +
         "; font-size: 14px; font-style: italic; padding: 40px 20px; background-color: " +
         hex(BrenlowColors::DARK_GRAY) + "; border: 2px dashed " + hex(BrenlowColors::MID_GRAY) +
         "; border-radius: 4px; }" +
         " QLabel:hover { background-color: " + hex(BrenlowColors::CHARCOAL) +
         "; color: " + readable_text(BrenlowColors::MID_GREEN, {BrenlowColors::CHARCOAL}) +
         "; border-color: " + hex(BrenlowColors::MID_GREEN) + "; }"));
  file_list_container_layout->addWidget(file_list_placeholder);
  file_list_container_layout->addWidget(file_list);
  file_list->hide();
  return file_list_container_;
}

// The header entries of the loaded capture, a tab per measurement.
QGroupBox* DataBrowserPanel::make_metadata_group() {
  auto* metadata_group = new QGroupBox("Raw Measurement Metadata", this);
  metadata_group->setToolTip(
      "Displays raw metadata extracted from measurement files. Not recomputed for masked data");
  auto* metadata_group_layout = new QVBoxLayout(metadata_group);
  metadata_group_layout->setContentsMargins(4, 8, 4, 4);
  // Stays empty until _on_capture_loaded adds its pages.
  metadata_tabs = new QTabWidget(metadata_group);
  metadata_tabs->setAccessibleName("Raw measurement metadata");
  metadata_group_layout->addWidget(metadata_tabs);
  metadata_group->setStyleSheet(qs(
      "QGroupBox { font-weight: bold; border: 2px solid " + hex(BrenlowColors::MID_GREEN) +
      "; border-radius: 5px; margin-top: 10px; padding-top: 10px; background-color: " +
      hex(BrenlowColors::DARK_GRAY) + "; color: " + hex(BrenlowColors::SILVER) + "; }" +
      " QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px 0 5px; color: " +
      hex(BrenlowColors::MID_GREEN) + "; }"));
  metadata_tabs->setStyleSheet(
      qs("QTabWidget::pane { border: 1px solid " + hex(BrenlowColors::MID_GRAY) +
         "; background-color: " + hex(BrenlowColors::DARK_GRAY) + "; }" +
         " QTabBar::tab { background-color: " + hex(BrenlowColors::CHARCOAL) +
         "; color: " + hex(BrenlowColors::SILVER) + "; padding: 4px 10px; border: 1px solid " +
         hex(BrenlowColors::MID_GRAY) + "; border-bottom: none; }" +
         " QTabBar::tab:selected { background-color: " + hex(BrenlowColors::DARK_GREEN) +
         "; color: white; font-weight: bold; }" +
         " QTabBar::tab:hover { background-color: " + hex(BrenlowColors::MID_GREEN) +
         "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + "; }"));
  return metadata_group;
}

void DataBrowserPanel::resizeEvent(QResizeEvent* event) {
  BaseQtfacePanel::resizeEvent(event);
  fit_browse_row();
}

// Puts the browse buttons one above the other when they do not fit side by side. With margins of 8
// and buttons 220 and 170 wide, 8 + 220 + 20 + 170 + 8 = 426 pixels are needed: a panel of 425
// stacks them, one of 426 keeps them in a row.
void DataBrowserPanel::fit_browse_row() {
  // A resize event can arrive before setup_ui has built the row and the layout.
  if (!browse_row_ || !layout()) return;
  const QMargins m = layout()->contentsMargins();
  const int needed = m.left() + browse_button->sizeHint().width() + 20 +
                     browse_image_button->sizeHint().width() + m.right();
  const auto direction = width() < needed ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
  // The direction is set only when it differs, so that an ordinary resize does not invalidate the
  // layout again.
  if (browse_row_->direction() != direction) browse_row_->setDirection(direction);
}

bool DataBrowserPanel::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == file_list_placeholder || watched == file_list_container_) &&
      event->type() == QEvent::MouseButtonPress) {
    // Returning true consumes the press. Passed on, a press on the placeholder would reach the
    // container, which is watched as well, and open the folder dialog a second time.
    guarded_slot("_browse_folder", [&] { _browse_folder(); });
    return true;
  }
  if (watched == file_list && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Without a current row the key is not consumed and takes the list's normal course.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && file_list->currentItem()) {
      guarded_slot("_on_file_selected", [&] { _on_file_selected(file_list->currentItem()); });
      return true;
    }
  }
  return BaseQtfacePanel::eventFilter(watched, event);
}

// ------------------------------------------------------------ Folder browsing

void DataBrowserPanel::_browse_folder() { browse("measurement"); }

void DataBrowserPanel::_browse_image_folder() { browse("image"); }

// Asks for a folder, reads it behind the spinner and then announces it. The mode, "measurement" or
// "image", selects the texts, the search used and the way the folder_selected handlers list the
// files.
void DataBrowserPanel::browse(const std::string& mode) {
  const bool image_mode = mode == "image";
  const std::string label = image_mode ? "Image folder" : "Folder";

  QString start_folder;
  try {
    // The dialog starts in the current folder, else in the stored default, else in the home
    // directory. A failure while finding it out only leaves the start folder blank and does not
    // stop the browsing.
    if (const std::optional<fs::path> current = controller->state.current_folder()) {
      start_folder = qs(path_text(*current));
    } else {
      const Value stored =
          config_get("default_input_folder", Value(QDir::homePath().toStdString()));
      start_folder = qs(stored.is_text() ? stored.as_text() : text::str(stored));
    }
  } catch (...) {
    start_folder.clear();
  }
  // Compared as lower-case text, so "True" and "true" both ask for the native dialog and any other
  // value does not.
  const bool native =
      text::lower(text::str(config_get("use_native_dialogs", Value("True")))) == "true";
  const QString caption = image_mode ? "Select Image Folder (contains jpg, png, tif, etc.)"
                                     : "Select Data Folder (contains HDR_*.INF files)";
  const QString folder_path =
      prompter().get_existing_directory(this, caption, start_folder, native);
  logger.info(label + " selected: " + folder_path.toStdString());
  // An empty answer means that no folder was chosen; state, list and stored default stay as they
  // are.
  if (folder_path.isEmpty()) return;
  logger.info("Setting current folder to: " + folder_path.toStdString());

  const fs::path folder(folder_path.toStdString());
  // Captures copies and not the panel, so it touches no widget while the spinner runs.
  const auto load_folder_operation = [folder, mode, label] {
    // The search functions return an empty list when reading fails, so folder_problem is asked as
    // well; its answer is what tells an unreadable folder from an empty one.
    Listing listing{folder, mode,
                    mode == "image" ? _find_image_files(folder) : _find_hdr_inf_files(folder),
                    folder_problem(folder)};
    logger.info(label + " loaded successfully");
    return listing;
  };
  const auto on_load_folder_finished = [this, folder, folder_path, mode](Listing listing) {
    if (!controller) return;
    // The state gets the folder before the event goes out, because the panel's handler ends in a
    // refresh of all panels and these draw from the state.
    controller->set_current_folder(folder);
    // Left for _update_file_list_by_mode, which the emit below reaches through _on_folder_selected
    // before it returns. This saves reading the folder a second time. The reset after the emit
    // discards a listing nobody took, so it cannot turn up stale later.
    prepared_listing_ = std::move(listing);
    emit controller->events.folder_selected(folder_path, qs(mode));
    prepared_listing_.reset();
    try {
      // Storing the default comes last and its failure is only logged: the folder is already
      // selected and listed by then.
      if (!config_set("default_input_folder", Value(folder_path.toStdString()))) {
        throw RuntimeError("the setting was not stored");
      }
      logger.info("Updated default_input_folder in config to: " + folder_path.toStdString());
    } catch (const std::exception& e) {
      logger.error(std::string("Error updating default_input_folder in config: ") + e.what());
    }
  };
  const auto on_load_folder_error = [this, image_mode](const QString& error_message) {
    logger.error(
        std::string(image_mode ? "Error loading image folder: " : "Error loading folder: ") +
        error_message.toStdString());
    if (QMainWindow* window = get_app_window()) {
      prompter().warning(window, "Folder Load Error", "Failed to load folder:\n" + error_message);
    }
  };
  run_with_spinner(load_folder_operation, on_load_folder_finished, on_load_folder_error);
}

// ------------------------------------------------------------ File list

void DataBrowserPanel::_on_folder_selected(const QString& folder, const QString& browse_mode) {
  // Runs for each folder_selected event. For one that does not come from browse there is no
  // prepared listing, and the folder is read here and now.
  logger.info("DataBrowserPanel._on_folder_selected: Folder=" + folder.toStdString() +
              ", Mode=" + browse_mode.toStdString());
  // The tabs belong to the capture shown before the folder changed.
  clear_metadata_tabs();
  folder_label->setText(folder);
  folder_label->setToolTip(plain_tooltip(folder));
  file_list_placeholder->hide();
  file_list->show();
  _update_file_list_by_mode(fs::path(folder.toStdString()), browse_mode.toStdString());
  controller->refresh_all_panels();
}

void DataBrowserPanel::_update_file_list(const fs::path& folder) {
  _update_file_list_by_mode(folder, "measurement");
}

// Fills the list and the status line from the prepared listing or from the disk. Three outcomes:
// rows with a count, an amber note when nothing was found, or a red error with an empty list.
void DataBrowserPanel::_update_file_list_by_mode(const fs::path& folder,
                                                 const std::string& browse_mode) {
  file_list->clear();
  try {
    const bool image_mode = browse_mode == "image";
    if (!image_mode && browse_mode != "measurement") {
      logger.warning("Unknown browse mode: " + browse_mode + ", defaulting to measurement");
    }
    // An unknown mode is listed as measurement. The comparison with the prepared listing uses this
    // settled name, not the one passed in.
    const std::string listed_mode = image_mode ? "image" : "measurement";
    std::vector<fs::path> files;
    std::optional<std::string> problem;
    // Folder and mode must both match, as a listing of photographs is no answer to a search for
    // headers in the same folder. The listing is taken once; a later update reads the disk again.
    if (prepared_listing_ && prepared_listing_->folder == folder &&
        prepared_listing_->mode == listed_mode) {
      files = std::move(prepared_listing_->files);
      problem = std::move(prepared_listing_->problem);
      prepared_listing_.reset();
    } else {
      files = image_mode ? _find_image_files(folder) : _find_hdr_inf_files(folder);
      problem = folder_problem(folder);
    }
    // A folder that cannot be read is not an empty one.
    if (problem) throw RuntimeError(*problem);
    const std::string count = std::to_string(files.size());
    const std::string status =
        image_mode ? "Found " + count + " image files:" : "Found " + count + " HDR_*.INF files:";
    const QString prefix = image_mode ? kImagePrefix : kMeasurementPrefix;
    if (files.empty()) {
      std::string text = "No files found in " + browse_mode + " mode";
      if (!image_mode) {
        // Points out the likely wrong button. A folder with 3 photographs and no header gives "No
        // files found in measurement mode (the folder holds 3 image files: use Browse Image
        // Folder)".
        const size_t photographs = _find_image_files(folder).size();
        if (photographs > 0) {
          text += " (the folder holds " + std::to_string(photographs) +
                  " image files: use Browse Image Folder)";
        }
      }
      status_label->setText(qs(text));
      status_label->setStyleSheet(
          qs("color: " + hex(BrenlowColors::AMBER) + "; font-style: italic;"));
      return;
    }
    status_label->setText(qs(status));
    status_label->setStyleSheet(qs("color: " + hint_text_colour() + "; font-style: italic;"));
    // Used to mark the loaded file's row again after the list is rebuilt.
    const std::optional<fs::path> current_file = controller->state.current_file();
    for (const fs::path& file : files) {
      const QString name = qs(path_text(file.filename()));
      auto* item = new QListWidgetItem(prefix + name);
      // The picture in front is for the eye; a reader says the name alone.
      item->setData(Qt::AccessibleTextRole, name);
      // The full path travels with the row; _on_file_selected loads from it and not from the text
      // shown, which carries a prefix and is decoded for display.
      item->setData(Qt::UserRole, path_data(file));
      file_list->addItem(item);
      if (current_file && *current_file == file) {
        file_list->setCurrentItem(item);
        item->setSelected(true);
      }
    }
  } catch (const std::exception& e) {
    status_label->setText(qs(std::string("Error reading folder: ") + e.what()));
    status_label->setStyleSheet(qs("color: " + hex(BrenlowColors::RED) + ";"));
  }
}

std::optional<std::string> DataBrowserPanel::folder_problem(const fs::path& folder) {
  std::error_code ec;
  // Opening the directory is the whole test: an empty folder opens without error and gives no
  // problem, while a missing or forbidden one sets the error code.
  const fs::directory_iterator it(folder, ec);
  if (!ec) return std::nullopt;
  return "the folder cannot be read (" + ec.message() + ")";
}

std::vector<fs::path> DataBrowserPanel::_find_hdr_inf_files(const fs::path& folder) {
  try {
    return files_only(list_dir(folder, "HDR_*.INF"));
  } catch (...) {
    // A failure looks like an empty folder here, so callers that must tell the two apart also ask
    // folder_problem.
    return {};
  }
}

std::vector<fs::path> DataBrowserPanel::_find_image_files(const fs::path& folder) {
  try {
    std::vector<fs::path> out;
    const std::vector<std::string>& extensions = photograph_extensions();
    for (const fs::path& p : files_only(list_dir(folder, "*"))) {
      const std::string name = path_text(p.filename());
      if (name.empty() || name.front() == '.') continue;  // hidden files
      // Lower-cased so that "IMG_1.JPG" is found under ".jpg"; the extension includes its dot.
      const std::string ext = text::lower(path_text(p.extension()));
      if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
        out.push_back(p);
      }
    }
    return out;
  } catch (...) {
    return {};
  }
}

// ------------------------------------------------------------ Loading

void DataBrowserPanel::_on_file_selected(QListWidgetItem* item) {
  if (!item) return;
  const QVariant data = item->data(Qt::UserRole);
  // Rows without a stored path are ignored. The byte conversion works for both forms path_data can
  // store.
  if (!data.isValid() || data.toByteArray().isEmpty()) return;
  const fs::path path = data_path(data);
  logger.info("File selected: " + path_text(path));
  load_file(path);
}

// Makes the path the current file, then loads it behind the spinner. State changes come before the
// run, results and warnings after it, and a failure at either stage ends in on_error.
void DataBrowserPanel::load_file(const fs::path& path) {
  // A choice made during a run is dropped. Taking it would change the current file in the state
  // while another file is still loading.
  if (background_run_active()) return;
  const auto on_error = [this](const QString& error_message) {
    logger.error("Error loading file: " + error_message.toStdString());
    controller->_on_capture_load_error(error_message.toStdString());
    // The state holds no capture now: nothing of the previous one may stay
    // on show as if it were loaded.
    controller->refresh_all_panels();
    _on_capture_loaded();
    _on_spinner_error(error_message);
  };
  try {
    const std::optional<fs::path> current = controller->state.current_file();
    // Only a different file resets the system; choosing the current one again simply loads it
    // anew.
    if (current && *current != path) {
      logger.info("File has changed - resetting system state");
      controller->reset_system_state();
    }
    // File and status note are set in a single update of the state.
    controller->state.update([&](AppStateFields& f) {
      f.current_file = path;
      f.show(StatusNote::success("File set: " + path_text(path.filename())));
    });
  } catch (const std::exception& e) {
    on_error(QString::fromStdString(e.what()));
    return;
  }
  // The operation gets the controller's pointer by itself so that it does not capture the panel.
  Controller* c = controller;
  const auto load_operation = [c, path] { return c->_do_load_capture(path); };
  const auto on_load_finished = [this](const Controller::CaptureLoadResult& result) {
    // The order matters: the state takes the result first, then the panels redraw from it, and
    // only then does capture_loaded go out, whose handlers read the capture from the state.
    controller->_on_capture_load_success(result);
    logger.info("File loading completed successfully");
    controller->refresh_all_panels();
    logger.info("DataBrowserPanel: Emitting capture_loaded event for auto-selection");
    emit controller->events.capture_loaded();
    // Loaded, but not whole: said at once, not left to the log.
    if (const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture()) {
      if (const std::optional<std::string> text = short_frame_files_text(*capture)) {
        logger.warning("DataBrowserPanel: " + *text);
        QWidget* window = get_app_window();
        prompter().warning(window ? window : this, "Incomplete Capture", qs(*text));
      }
      // The loader has logged each replacement.
      if (const std::optional<std::string> text = replaced_frame_files_text(*capture)) {
        QWidget* window = get_app_window();
        prompter().warning(window ? window : this, "Duplicate Frame Files", qs(*text));
      }
    }
  };
  run_with_spinner(load_operation, on_load_finished, on_error);
}

// ------------------------------------------------------------ Metadata

void DataBrowserPanel::clear_metadata_tabs() {
  // Removing tab 0 moves the others down, so the loop ends when none is left. removeTab does not
  // delete the page, hence deleteLater, which waits for the event loop in case the page is still
  // handling an event.
  while (metadata_tabs->count() > 0) {
    QWidget* page = metadata_tabs->widget(0);
    metadata_tabs->removeTab(0);
    if (page) page->deleteLater();
  }
}

// Rebuilds the tabs from the state's capture. It also serves the failed load, where the state
// holds none and a single "--" tab says so.
void DataBrowserPanel::_on_capture_loaded() {
  clear_metadata_tabs();
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  if (!capture) {
    auto* label = new QLabel("No capture loaded");
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(qs("color: " + hint_text_colour() + "; font-style: italic;"));
    metadata_tabs->addTab(label, "--");
    return;
  }
  const auto add = [this](const ValueMap& metadata, const std::string& title) {
    QTableWidget* table = _make_metadata_table(metadata);
    table->setAccessibleName(qs(title + " metadata"));
    // The table is made without a parent; the tab widget takes ownership here.
    metadata_tabs->addTab(table, qs(title));
  };
  // The header's tab comes first, followed by one per measurement titled with its code. Parts
  // without metadata get no tab.
  if (capture->header() && !capture->header()->metadata().empty()) {
    add(capture->header()->metadata(), "Header");
  }
  for (const auto& [code, measurement] : capture->measurements()) {
    if (measurement && !measurement->metadata().empty()) add(measurement->metadata(), code);
  }
}

std::optional<std::string> DataBrowserPanel::short_frame_files_text(const CaptureSet& capture) {
  std::string files;
  for (const auto& [code, measurement] : capture.measurements()) {
    if (!measurement || !measurement->frame_count()) continue;
    const Measurement::FrameCount& count = *measurement->frame_count();
    // Only a shortfall is reported; extra frames pass, and a measurement without a frame count is
    // skipped above. With 180 found and 200 described, a "CLR" measurement adds the line "CLR: 180
    // of 200 frames", followed by its file if known.
    if (count.found >= count.described) continue;
    files += "\n" + code + ": " + std::to_string(count.found) + " of " +
             std::to_string(count.described) + " frames";
    if (measurement->filepath()) files += " in " + *measurement->filepath();
  }
  if (files.empty()) return std::nullopt;
  return "The capture " + capture.name() +
         " was loaded, but its frame files hold fewer frames than its header describes:\n" + files +
         "\n\nThe images and results that need the missing frames are not available.";
}

std::optional<std::string> DataBrowserPanel::replaced_frame_files_text(const CaptureSet& capture) {
  const std::vector<ReplacedFrameFile>& replaced = capture.replaced_frame_files();
  // Also guards the front() below, which needs at least one entry. The message names a single
  // folder, that of the first file kept.
  if (replaced.empty()) return std::nullopt;
  std::string files;
  for (const ReplacedFrameFile& f : replaced) {
    files += "\n" + f.type_code + ": " + path_text(f.kept.filename()) + " replaces " +
             path_text(f.replaced.filename());
  }
  return "The capture " + capture.name() +
         " was loaded, but more than one frame file of a measurement matches it; the file listed "
         "last was loaded:\n" +
         files + "\n\nin " + path_text(replaced.front().kept.parent_path()) +
         "\n\nIf the file loaded is not the capture's own, move it out of the folder and load the "
         "capture again.";
}

// Gives a value the form it has in the table: null as "-", a real number with four decimals, so
// 2.5 becomes "2.5000", and a list as its items joined by commas. Numbers inside a list do not get
// the four decimals.
std::string DataBrowserPanel::metadata_cell_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "-";
    case Value::Kind::Real: return text::fixed(value.as_real(), 4);
    case Value::Kind::List: {
      std::vector<std::string> items;
      for (const Value& item : value.as_list()) items.push_back(text::str(item));
      return text::join(items, ", ");
    }
    default: return text::str(value);
  }
}

// Returns a read-only table without a parent; the caller has to hand it to an owner.
QTableWidget* DataBrowserPanel::_make_metadata_table(const ValueMap& metadata_dict) {
  auto* table = new QTableWidget();
  table->setColumnCount(2);
  table->setHorizontalHeaderLabels({"Key", "Value"});
  table->verticalHeader()->setVisible(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Tab leaves the table; the arrows move between its cells.
  table->setTabKeyNavigation(false);
  table->setAlternatingRowColors(true);
  table->setStyleSheet(
      qs("QTableWidget { background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; color: " + hex(BrenlowColors::SILVER) +
         "; gridline-color: " + hex(BrenlowColors::CHARCOAL) + "; font-size: 12px; }" +
         " QTableWidget::item:alternate { background-color: " + hex(BrenlowColors::CHARCOAL) +
         "; }" + " QHeaderView::section { background-color: " + hex(BrenlowColors::MID_GREEN) +
         "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) +
         "; font-weight: bold; padding: 4px; border: none; }"));
  // The rows must exist before the loop, since setItem does not place an item in a row beyond the
  // count.
  table->setRowCount(static_cast<int>(metadata_dict.size()));
  int row = 0;
  for (const auto& [key, value] : metadata_dict) {
    table->setItem(row, 0, new QTableWidgetItem(qs(key)));
    table->setItem(row, 1, new QTableWidgetItem(qs(metadata_cell_text(value))));
    ++row;
  }
  // The key column is as wide as its longest key and the value column takes the rest.
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  return table;
}

// ------------------------------------------------------------ Resets

void DataBrowserPanel::_on_system_reset() {
  // The reset dropped the folder: the browser looks as at the start, with
  // nothing left of the old listing.
  file_list->clear();
  // Undoes the swap made by _on_folder_selected, so that a click offers the folder dialog again.
  file_list->hide();
  file_list_placeholder->show();
  folder_label->setText("None");
  folder_label->setToolTip(QString());
  status_label->setText("No folder selected");
  status_label->setStyleSheet(qs("color: " + hint_text_colour() + "; font-style: italic;"));
  // The tabs are left empty here, without the "--" page that _on_capture_loaded would add.
  clear_metadata_tabs();
}

void DataBrowserPanel::reset_panel_state() {
  try {
    logger.debug("DataBrowserPanel.reset_panel_state: Resetting panel state");
    // The spinner may not exist yet. It is stopped before the widgets are put back to their
    // starting look.
    if (spinner) spinner->stop();
    _on_system_reset();
    logger.debug("DataBrowserPanel.reset_panel_state: Panel state reset completed");
  } catch (const std::exception& e) {
    // Logged and not passed on, so a caller can go on with its own reset.
    logger.error(std::string("DataBrowserPanel.reset_panel_state: Error resetting panel state - ") +
                 e.what());
  }
}

}  // namespace vx
