#pragma once
// The status row under the mode tabs: the phase badge, the status text
// (message, pipeline tab, workflow, file or folder, mode; the error in
// front) and a button that opens the results folder written last. Every
// refresh rebuilds it from the application state.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/state.h"
#include "ui/platform/open_folder.h"
#include "ui/shell/panel_core.h"
#include "ui/widgets/elided_label.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace vx {

// What the bar shows for one state.
struct StatusView {
  std::string badge_text;
  std::string badge_style;
  std::string status_text;
  std::string status_style;
  std::optional<std::string> button_text;  // nothing: the button is hidden
  std::string button_tooltip;
  std::string last_saved_folder;  // the button's whole path
};

StatusView status_view(const AppStateFields& state);

// Path components by the platform's rules (Windows: both separators, the
// drive with its root first); empty and "." components dropped.
std::vector<std::string> path_components(const std::string& path, bool windows_rules);

class StatusBarPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  explicit StatusBarPanel(Controller* controller, QWidget* parent = nullptr);

  void setup_ui() override;
  void refresh() override;
  void open_results_folder();

  static const std::vector<std::string> tab_names;

  QLabel* phase_label = nullptr;
  ElidedLabel* status_label = nullptr;
  PathButton* results_folder_button = nullptr;
  // Starts the system's folder opener without waiting for it (tests
  // replace it).
  FolderOpener folder_opener = [](const std::string& path, FolderOpened opened) {
    open_folder_in_file_manager(path, std::move(opened));
  };
};

}  // namespace vx
