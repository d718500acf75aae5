#pragma once
// The panels and dialogs the main window builds, one entry each: the panels
// of the analysis and batch pages, the three dialogs and the update check,
// plugged in at one place (shell_plugins.cpp); tests plug in their own. A
// panel entry left empty fails when the window is built, so the launcher
// reports it; a dialog that cannot be made is a failure its menu entry
// shows; without an update check the menu entry says so.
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

}  // namespace vx
