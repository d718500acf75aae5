// The real main window for walks through the program: the controller, the
// fake prompter answering every dialog, background runs made synchronous,
// and the plant of the small synthetic captures they load.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <cstdint>
#include <memory>
#include <string>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "support/induction_builders.h"
#include "support/temp_dir.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/shell/app_window.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/prompter.h"
#include "ui/shell/shell_fakes.h"

namespace vx::test::road {

// A 24 x 32 frame with one plant of 12 x 16 pixels; the background stays
// dark.
constexpr int kRows = 24;
constexpr int kCols = 32;
inline bool is_plant(int r, int c) { return r >= 6 && r < 18 && c >= 8 && c < 24; }

// Dark-adapted induction: file frame 0 is the base frame, frames 1 to 8
// the induction; F0, Fj, Fi and Fm are induction frames 0, 2, 4 and 6.
// Across the plant F0 and Fm vary, and Fj's place between them too, so
// the VJ map is not one number; `gain` scales the plant.
inline uint16_t dark_pixel(int f, int r, int c, double gain = 1.0) {
  if (f == 0) return 40;
  if (!is_plant(r, c)) return 25;
  const double f0 = (400 + 4 * c) * gain;
  const double fm = (1900 + 10 * r) * gain;
  const double rise[] = {0.0, 0.15, 0.30 + 0.01 * c, 0.65, 0.85, 0.95, 1.0, 0.97};
  return static_cast<uint16_t>(f0 + (fm - f0) * rise[f - 1]);
}

// A dark-adapted induction named `name` whose plant is `gain` times as
// bright.
inline InductionCapture dark_capture(const std::string& name, double gain = 1.0) {
  PsdCaptureLayout layout;
  layout.rows = kRows;
  layout.cols = kCols;
  layout.time_points_us = {20, 50, 300, 2000, 30000, 100000, 300000, 1000000};
  layout.pixel = [gain](int f, int r, int c) { return dark_pixel(f, r, c, gain); };
  InductionCapture cap = psd_capture(layout);
  cap.name = name;
  return cap;
}

// Whether every thumbnail of every main tab of `images` is drawn.
inline bool thumbnails_drawn(const MeasurementsImagesPanel& images) {
  for (const auto& [name, tab] : images.main_tabs) {
    for (const auto& [code, page] : tab->measurement_tabs) {
      if (page->pending_thumbnails() > 0) return false;
    }
  }
  return true;
}

class RoadWindowTest : public ::testing::Test {
 protected:
  RoadWindowTest() : scoped_prompter(prompter) {}
  ~RoadWindowTest() override {
    window.reset();
    config_delete("default_input_folder");
    config_delete("default_results_folder");
  }

  // The program's main window with its own panels, on show.
  void open_window() {
    MainWindowOptions options;
    options.home_folder = [this] { return dir.path().string(); };
    options.plugins.start_background_update_check = nullptr;  // nothing leaves the machine
    window = std::make_unique<MainWindow>(controller, options);
    window->resize(1400, 900);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  TempDir dir;
  FakePrompter prompter;
  ScopedPrompter scoped_prompter;
  ScopedSynchronousRuns synchronous_runs;
  Controller controller;
  std::unique_ptr<MainWindow> window;
};

}  // namespace vx::test::road
