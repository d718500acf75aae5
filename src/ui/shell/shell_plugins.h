#pragma once
// The panels and dialogs the main window builds, one entry each. The panels
// of the analysis and batch pages, the three dialogs and the update check
// are plugged in here (shell_plugins.cpp) as they are built; until then an
// entry gives a page that says what is missing, or fails so the launcher
// reports it.
#include <QString>
#include <functional>
#include <string>

class QDialog;
class QWidget;

namespace vx {

class Controller;
class MainWindow;

struct ShellPlugins {
  using PanelFactory = std::function<QWidget*(Controller& controller, QWidget* parent)>;
  using DialogFactory = std::function<QDialog*(QWidget* parent)>;

  PanelFactory pipeline_tabs;        // left of the analysis page
  PanelFactory measurements_images;  // upper right of the analysis page
  PanelFactory results_browser;      // lower right of the analysis page (the viewer)
  PanelFactory batch_mode;           // the batch page (built without a parent)

  DialogFactory log_viewer;         // not modal
  DialogFactory configuration;      // modal; declares the signal config_changed()
  DialogFactory product_catalogue;  // modal

  // The update check of the build profile's service (update_flow.h).
  std::function<void(MainWindow&)> check_for_updates;
  std::function<void(MainWindow&)> start_background_update_check;
};

// The program's panels and dialogs.
ShellPlugins default_shell_plugins();

// A page standing in for a panel that is not part of this build.
QWidget* make_missing_panel_page(const QString& what, QWidget* parent);

}  // namespace vx
