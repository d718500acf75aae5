/*
 * Builds the window's status row from the application state. refresh() takes a snapshot of the
 * state, status_view() turns it into texts and style sheets without touching a widget, and
 * refresh() copies these into the two labels and the folder button. path_components() supplies the
 * folder names for the button's short text. A click on the button reads the folder from the state
 * again, checks that it exists and passes it to folder_opener, whose outcome comes back through a
 * callback.
 */
#include "ui/shell/status_line.h"

#include <QPointer>
#include <filesystem>
#include <iostream>

#include "controller/controller.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/ui_kit.h"
#include "ui/platform/open_folder.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/elided_label.h"
#include "workflow/workflow.h"

namespace vx {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string hex(const BrenlowColor& c) { return c.hex(); }

// What the results folder button says before the folder's last names.
constexpr char kLastSavedHead[] = "Last Saved: ";

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A path that ends in a separator has an empty filename: for "out/run1/" the parent is "out/run1"
// and the result "run1". A bare root gives the empty text.
std::string last_component(const std::filesystem::path& p) {
  return path_text(p.filename().empty() ? p.parent_path().filename() : p.filename());
}

}  // namespace

const std::vector<std::string> StatusBarPanel::tab_names{"Data", "Masks", "Operations"};

// Splits by hand instead of through std::filesystem, whose rules are those of the running
// platform. A root or drive comes first as a component of its own: C:\data\run1 gives "C:\",
// "data" and "run1" under Windows rules, and /srv/out/ gives "/", "srv" and "out". No component is
// empty, and ".." is kept as it stands.
std::vector<std::string> path_components(const std::string& path, bool windows_rules) {
  const auto is_sep = [&](char c) { return c == '/' || (windows_rules && c == '\\'); };
  std::vector<std::string> out;
  size_t i = 0;
  if (windows_rules && path.size() >= 2 && path[1] == ':') {
    std::string drive = path.substr(0, 2);
    i = 2;
    // Only a separator right after the colon makes this a drive root: C:\data starts with "C:\",
    // while C:data starts with "C:" alone.
    if (i < path.size() && is_sep(path[i])) {
      drive += '\\';
      ++i;
    }
    out.push_back(drive);
  } else if (!path.empty() && is_sep(path[0])) {
    out.push_back(windows_rules ? "\\" : "/");
    i = 1;
  }
  std::string cur;
  // Runs one step past the last character, so the last name is stored too. Repeated and trailing
  // separators find cur empty and add nothing.
  for (; i <= path.size(); ++i) {
    if (i == path.size() || is_sep(path[i])) {
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  return out;
}

StatusView status_view(const AppStateFields& s) {
  StatusView v;
  v.badge_text = phase_name(s.phase);
  const char* head = "font-weight: bold; padding: 2px 6px; border-radius: 3px; background-color: ";
  switch (s.phase) {
    case Phase::ERROR:
      v.badge_style = head + hex(BrenlowColors::DEEP_RED) + "; color: white;";
      break;
    case Phase::WATCHING:
      v.badge_style = head + hex(BrenlowColors::DARK_GREEN) +
                      "; color: " + hex(BrenlowColors::LIGHT_GREEN) + ";";
      break;
    case Phase::READY:
      v.badge_style = head + hex(BrenlowColors::DARK_GREEN) + "; color: " +
                      readable_text(BrenlowColors::MID_GREEN, {BrenlowColors::DARK_GREEN}) + ";";
      break;
    case Phase::RUNNING:
      v.badge_style =
          head + hex(BrenlowColors::CHARCOAL) + "; color: " + hex(BrenlowColors::AMBER) + ";";
      break;
    default:
      v.badge_style = head + hex(BrenlowColors::CHARCOAL) +
                      "; color: " + readable_text(BrenlowColors::GRAY, {BrenlowColors::CHARCOAL}) +
                      ";";
  }

  // The parts keep a fixed order: message, step, workflow, file or folder, mode. Absent ones are
  // left out, except that the message falls back to "Ready" and a mode is always named.
  std::vector<std::string> parts;
  const std::optional<std::string>& message = s.status.message();
  const std::optional<std::string>& error = s.status.error();
  parts.push_back(non_empty(message) ? *message : "Ready");
  if (s.pipeline_step) {
    const int step = *s.pipeline_step;
    // Step 1 reads "Tab: Masks (1)"; a step outside the names, such as 7, reads "Tab: 7" and never
    // indexes the list.
    if (step >= 0 && step < static_cast<int>(StatusBarPanel::tab_names.size())) {
      parts.push_back("Tab: " + StatusBarPanel::tab_names[static_cast<size_t>(step)] + " (" +
                      std::to_string(step) + ")");
    } else {
      parts.push_back("Tab: " + std::to_string(step));
    }
  }
  if (s.current_workflow) parts.push_back("Workflow: " + s.current_workflow->title);
  // An open file takes precedence; the folder is named only without one.
  if (s.current_file) {
    parts.push_back("File: " + last_component(*s.current_file));
  } else if (s.current_folder) {
    parts.push_back("Folder: " + last_component(*s.current_folder));
  }
  if (s.processing_mode == "watcher") {
    parts.push_back(std::string("File Watcher: ") + (s.watcher_running ? "Running" : "Enabled"));
  } else if (s.processing_mode == "batch") {
    parts.push_back("Batch Mode");
  } else {
    parts.push_back("Analysis Mode");
  }
  std::string full;
  for (size_t i = 0; i < parts.size(); ++i) full += (i ? " | " : "") + parts[i];

  // The error goes in front, because the label cuts a long text at its end. For "disk full" with
  // nothing else set, the text ends in "ERROR: disk full | Ready | Analysis Mode".
  if (non_empty(error)) {
    v.status_text = "\u274C ERROR: " + *error + " | " + full;
    v.status_style =
        "padding: 2px; color: " + readable_text(BrenlowColors::RED, {BrenlowColors::DARK_GRAY}) +
        "; font-weight: bold;";
  } else {
    v.status_text = full;
    v.status_style = "padding: 2px; color: " + hex(BrenlowColors::LIGHT_GREEN) +
                     "; font-weight: normal; font-size: 14px;";
  }

  // Without a folder button_text stays unset, which makes refresh() hide the button.
  if (non_empty(s.last_saved_results_folder)) {
    const std::string& folder = *s.last_saved_results_folder;
    const auto comps = path_components(folder, kWindows);
    // /srv/out/run1 becomes ".../out/run1", while a lone name such as run1 is shown as it is.
    if (comps.size() < 2) {
      // A bare root has no name.
      const bool root =
          !comps.empty() && (comps.back().back() == '/' || comps.back().back() == '\\');
      v.button_text = kLastSavedHead + (comps.empty() || root ? std::string() : comps.back());
    } else {
      v.button_text = kLastSavedHead + (".../" + comps[comps.size() - 2] + "/" + comps.back());
    }
    v.button_tooltip = "Click to open folder:\n" + folder;
    v.last_saved_folder = folder;
  }
  return v;
}

StatusBarPanel::StatusBarPanel(Controller* controller, QWidget* parent)
    : BaseQtfacePanel(controller, parent) {
  set_panel_module("status_line");
}

// refresh() uses these widgets without a null check, so this must have run before it. The texts
// and styles set here last until then.
void StatusBarPanel::setup_ui() {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);

  phase_label = new QLabel("IDLE", this);
  phase_label->setMinimumWidth(80);
  // Labels whose text changes carry no fixed name: assistive technology
  // reads their text, the description says what it is.
  phase_label->setAccessibleDescription("Phase");
  phase_label->setStyleSheet(
      QString::fromStdString("font-weight: bold; padding: 2px 6px; border-radius: 3px; color: " +
                             readable_text(BrenlowColors::LIGHT_GRAY, {BrenlowColors::MID_GREEN}) +
                             "; background-color: " + hex(BrenlowColors::MID_GREEN) + ";"));
  layout->addWidget(phase_label);

  // A status text wider than the row is cut at its end, with an ellipsis.
  status_label = new ElidedLabel("Ready", this, Qt::ElideRight);
  status_label->setAccessibleDescription("Status");
  status_label->setTextFormat(Qt::PlainText);
  status_label->setStyleSheet(QString::fromStdString(
      "padding: 2px; color: " +
      readable_text(BrenlowColors::DARK_GREEN, {BrenlowColors::DARK_GRAY}) + ";"));
  layout->addWidget(status_label, 1);

  // A long path is cut in the middle; the whole one is in the tool tip and
  // the accessible description.
  results_folder_button = new PathButton(this);
  results_folder_button->hide();
  results_folder_button->setAccessibleName("Open the last results folder");
  results_folder_button->setStyleSheet(QString::fromStdString(
      "QPushButton {    color: " +
      readable_text(BrenlowColors::DARK_GREEN, {BrenlowColors::LIGHT_GRAY, BrenlowColors::SILVER}) +
      "; font-weight: bold; padding: 2px 6px;     border-radius: 3px; background-color: " +
      hex(BrenlowColors::LIGHT_GRAY) + "; font-size: 11px;     border: 6px solid " +
      hex(BrenlowColors::LIGHT_GRAY) +
      "; text-align: left;}QPushButton:hover {    background-color: " + hex(BrenlowColors::SILVER) +
      "; border-color: " + hex(BrenlowColors::GRAY) +
      ";}QPushButton:pressed {    background-color: " + hex(BrenlowColors::LIGHT_GRAY) + ";}"));
  results_folder_button->setMaximumWidth(400);
  connect(results_folder_button, &QPushButton::clicked, this, [this] { open_results_folder(); });
  layout->addWidget(results_folder_button);

  // The indexes follow the order of the addWidget calls: phase, status, button. A reordered row
  // needs these changed too; the second call replaces the stretch of 1 given above.
  layout->setStretch(0, 1);
  layout->setStretch(1, 10);
  layout->setStretch(2, 6);
}

void StatusBarPanel::refresh() {
  if (!controller) return;
  // One snapshot feeds all three widgets, so they show the same state.
  const StatusView v = status_view(controller->state.snapshot());
  phase_label->setText(QString::fromStdString(v.badge_text));
  phase_label->setStyleSheet(QString::fromStdString(v.badge_style));
  status_label->setText(QString::fromStdString(v.status_text));
  status_label->setStyleSheet(QString::fromStdString(v.status_style));
  if (v.button_text) {
    const QString head = QString::fromLatin1(kLastSavedHead);
    // The button takes head and path separately. status_view() starts each button text with this
    // same head, so cutting off its length leaves the path.
    results_folder_button->set_head_and_path(
        head, QString::fromStdString(*v.button_text).mid(head.size()));
    results_folder_button->setToolTip(QString::fromStdString(v.button_tooltip));
    results_folder_button->setAccessibleDescription(QString::fromStdString(v.last_saved_folder));
    results_folder_button->show();
  } else {
    results_folder_button->hide();
  }
}

void StatusBarPanel::open_results_folder() {
  // A click that opens nothing says so, naming the folder.
  const auto tell = [](QWidget* parent, const std::string& text) {
    prompter().warning(parent, "Open Results Folder", QString::fromStdString(text));
  };
  // Declared outside the try so that the handler below can name the folder.
  std::optional<std::string> folder;
  try {
    folder = controller ? controller->state.last_saved_results_folder() : std::nullopt;
    std::error_code ec;
    // The error code overload keeps a failed lookup from throwing. With no folder saved there is
    // nothing to name, so only the console line appears.
    if (!non_empty(folder) || !std::filesystem::exists(std::filesystem::u8path(*folder), ec)) {
      std::cout << "Results folder not found or doesn't exist" << std::endl;
      if (non_empty(folder)) tell(this, "The results folder does not exist:\n" + *folder);
      return;
    }
    const std::string path = normalise_path_text(*folder, kWindows);
    // The opener may run as long as the file manager it starts: the window
    // goes on meanwhile, and a failure is told when it ends.
    folder_opener(path, [tell, panel = QPointer<StatusBarPanel>(this),
                         shown = *folder](const std::optional<std::string>& failure) {
      if (!failure) return;
      // This may run after open_results_folder() has returned, when its own catch no longer
      // applies.
      try {
        std::cout << "Failed to open folder: " << *failure << std::endl;
        // The panel may be gone by then; the QPointer is null in that case and the warning gets no
        // parent. The folder text was copied into the callback for the same reason.
        tell(panel, "The results folder could not be opened:\n" + shown + "\n\n" + *failure);
      } catch (const std::exception& e) {
        logger.error(std::string("StatusBarPanel.open_results_folder: Error - ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    std::cout << "Failed to open folder: " << e.what() << std::endl;
    tell(this,
         "The results folder could not be opened:\n" + folder.value_or("") + "\n\n" + e.what());
  }
}

}  // namespace vx
