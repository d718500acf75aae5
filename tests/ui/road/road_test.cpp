// One analysis from the window, as a user makes it: the real main window
// with its panels, the controller and the executor. A folder holding a
// small dark- and light-adapted induction capture is chosen in the data
// browser and the capture loaded, an automatic threshold mask is previewed
// and added in the mask panel, the ten induction operations are ticked from
// the keyboard, and the results are generated into a temporary folder.
// Dialogs are answered by the fake prompter; background runs are made
// synchronous (thumbnails still come from the thread pool and are waited
// for).
#include <gtest/gtest.h>

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "measurements/measurement_registrations.h"
#include "support/induction_builders.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "ui/focus_frame.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/result_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/road/road_window.h"
#include "ui/shell/app_window.h"
#include "ui/shell/focus_ring.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/shell_fakes.h"
#include "ui/shell/status_line.h"
#include "ui/viewer/image_canvas.h"
#include "workflow/induction_results.h"
#include "workflow/workflow.h"

// The capture loader needs the program's measurement types.
VX_TEST_SETUP_HOOK(install_road_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::road::is_plant;
using test::road::kCols;
using test::road::kRows;

// The automatic mask: the plant less the one-pixel rim the clean-up erodes
// (a 2 x 2 erosion takes the top row and the left column).
bool in_mask(int r, int c) {
  return is_plant(r, c) && is_plant(r - 1, c) && is_plant(r, c - 1) && is_plant(r - 1, c - 1);
}

uint16_t dark_pixel(int f, int r, int c) { return test::road::dark_pixel(f, r, c); }

// Light-adapted induction: Fs' (frame 1) and Fm' (frame 4) of the header.
uint16_t light_pixel(int f, int r, int c) {
  if (f == 0) return 30;
  if (!is_plant(r, c)) return 20;
  const double fs = 700 + 3 * r;
  const double fm = 1300 + 5 * c;
  const double rise[] = {0.0, 0.2, 0.6, 0.9, 1.0, 0.95};
  return static_cast<uint16_t>(fs + (fm - fs) * rise[f - 1]);
}

const Strings kInductionKeys = {"photosynthesis.vj",
                                "photosynthesis.vi",
                                "photosynthesis.delta_ro_param",
                                "photosynthesis.perf_index_abs",
                                "photosynthesis.perf_index_total",
                                "photosynthesis.inv_f0_fi",
                                "photosynthesis.inv_f0_fj",
                                "photosynthesis.inv_fi_fm",
                                "photosynthesis.ojip_dark_measurements_numerical_results",
                                "photosynthesis.ojip_light_measurements_numerical_results"};

bool is_the_automatic_mask(const Image& mask) {
  if (mask.rows() != kRows || mask.cols() != kCols) return false;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if ((mask.at(r, c) != 0) != in_mask(r, c)) return false;
    }
  }
  return true;
}

class AnalysisRoad : public test::road::RoadWindowTest {
 protected:
  AnalysisRoad() {
    test::PsdCaptureLayout dark;
    dark.rows = kRows;
    dark.cols = kCols;
    dark.time_points_us = {20, 50, 300, 2000, 30000, 100000, 300000, 1000000};
    dark.pixel = dark_pixel;
    psd = test::psd_capture(dark);
    test::PslCaptureLayout light;
    light.rows = kRows;
    light.cols = kCols;
    light.time_points_us = {100, 1000, 10000, 100000, 300000, 600000};
    light.pixel = light_pixel;
    psl = test::psl_capture(light);
    // One capture, one header with both sections.
    fs::create_directories(capture_folder);
    fs::create_directories(results_folder);
    psl.write(capture_folder);
    test::InductionCapture both = psd;
    for (const auto& [key, value] : psl.header) {
      if (std::none_of(both.header.begin(), both.header.end(),
                       [&](const auto& kv) { return kv.first == key; })) {
        both.set(key, value);
      }
    }
    both.write(capture_folder);
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_window());
    tabs = qobject_cast<PipelineTabsPanel*>(window->pipeline_panel);
    images = qobject_cast<MeasurementsImagesPanel*>(window->measurements_images_panel);
    viewer_panel = qobject_cast<ResultsBrowserPanel*>(window->result_panel_panel);
    ASSERT_TRUE(tabs && images && viewer_panel);
    data = tabs->data_panel;
    masks = qobject_cast<MasksBrowserPanel*>(tabs->masks_panel);
    ASSERT_TRUE(data && masks);
    ops = qobject_cast<OperationsBrowserPanel*>(masks->operations_panel);
    ASSERT_TRUE(ops);
  }

  // ---- The user's steps

  // The capture (with `photographs`, the photograph) in `folder`.
  void load_the_capture(bool photographs = false, const fs::path& folder = {}) {
    const fs::path chosen = folder.empty() ? capture_folder : folder;
    prompter.folders.push_back(QString::fromStdString(chosen.string()));
    QTest::mouseClick(photographs ? data->browse_image_button : data->browse_button,
                      Qt::LeftButton);
    ASSERT_EQ(data->file_list->count(), 1);
    QListWidget* list = data->file_list;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    ASSERT_TRUE(controller.state.current_capture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::road::thumbnails_drawn(*images); }, 60000));
  }

  void preview_the_automatic_mask() {
    QTabBar* bar = tabs->tab_widget->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    ASSERT_EQ(tabs->tab_widget->currentIndex(), 1);
    QComboBox* chooser = masks->mask_operation_combobox;
    const int row = chooser->findData(QString("auto_mask"));
    ASSERT_GT(row, 0);
    chooser->setCurrentIndex(row);  // the choice previews at once
  }

  void add_the_mask() { QTest::mouseClick(masks->add_mask_to_workflow_button, Qt::LeftButton); }

  // Every available row ends as the ten want it, ticked or unticked with
  // the space bar.
  void tick_the_induction_operations() {
    QTreeWidget* tree = ops->operations_tree;
    const std::set<std::string> wanted(kInductionKeys.begin(), kInductionKeys.end());
    tree->setFocus();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* category = tree->topLevelItem(i);
      for (int j = 0; j < category->childCount(); ++j) {
        QTreeWidgetItem* item = category->child(j);
        if (!(item->flags() & Qt::ItemIsEnabled)) continue;
        const bool want = wanted.count(item->data(0, Qt::UserRole).toString().toStdString()) > 0;
        if ((item->checkState(0) == Qt::Checked) == want) continue;
        tree->setCurrentItem(item);
        QTest::keyClick(tree, Qt::Key_Space);
      }
    }
  }

  void generate_the_results() {
    prompter.folders.push_back(QString::fromStdString(results_folder.string()));
    QTest::mouseClick(ops->browse_folder_btn, Qt::LeftButton);
    QTest::mouseClick(ops->generate_results_btn, Qt::LeftButton);
  }

  void walk_the_road() {
    ASSERT_NO_FATAL_FAILURE(load_the_capture());
    ASSERT_NO_FATAL_FAILURE(preview_the_automatic_mask());
    add_the_mask();
    tick_the_induction_operations();
    generate_the_results();
  }

  // ---- What the panels show

  Strings thumbnail_names(const std::string& main_tab, const std::string& code) const {
    Strings names;
    const MeasurementImagesTabWidget* page =
        images->main_tabs.at(main_tab)->measurement_tabs.at(code);
    for (int i = 0; i < page->thumbnail_list->count(); ++i) {
      names.push_back(page->thumbnail_list->item(i)->text().toStdString());
    }
    return names;
  }
  Strings main_tab_titles() const {
    Strings titles;
    for (int i = 0; i < images->main_tab_widget->count(); ++i) {
      titles.push_back(images->main_tab_widget->tabText(i).toStdString());
    }
    return titles;
  }
  std::string status_text() const {
    return window->status_panel->status_label->text().toStdString();
  }
  std::string viewer_info() const { return viewer_panel->info_label->text().toStdString(); }
  bool viewer_shows_a_mask_preview() const {
    return viewer_panel->image_viewer_widget->image_layers().count("mask_preview") > 0;
  }
  // The controls a screen reader would announce without a name: every
  // visible button, chooser, slider, text field, spin box and list of the
  // window. A button's text is its name; the parts Qt builds inside a
  // chooser, a spin box or a scroll area and a view's headers are not
  // counted.
  Strings unnamed_controls() const {
    Strings unnamed;
    for (QWidget* w : window->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(window.get()) || !w->accessibleName().isEmpty()) continue;
      if (qobject_cast<QScrollBar*>(w) || qobject_cast<QHeaderView*>(w)) continue;
      bool inner = false;
      for (QWidget* p = w->parentWidget(); p && !inner; p = p->parentWidget()) {
        inner = qobject_cast<QComboBox*>(p) || qobject_cast<QAbstractSpinBox*>(p);
      }
      if (inner) continue;
      if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        if (!b->text().remove('&').trimmed().isEmpty()) continue;
      } else if (!qobject_cast<QComboBox*>(w) && !qobject_cast<QAbstractSlider*>(w) &&
                 !qobject_cast<QLineEdit*>(w) && !qobject_cast<QAbstractSpinBox*>(w) &&
                 !qobject_cast<QAbstractItemView*>(w)) {
        continue;
      }
      std::string where = w->metaObject()->className();
      if (!w->objectName().isEmpty()) where += " " + w->objectName().toStdString();
      for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (!p->accessibleName().isEmpty()) {
          where += " in '" + p->accessibleName().toStdString() + "'";
          break;
        }
      }
      unnamed.push_back(where);
    }
    return unnamed;
  }
  // The folder the run wrote: the only one in the results folder.
  fs::path written_folder() const {
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(results_folder)) folders.push_back(e.path());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? fs::path() : folders.front();
  }

  const fs::path capture_folder = dir.path() / "plants";
  const fs::path results_folder = dir.path() / "analysis";
  test::InductionCapture psd, psl;
  PipelineTabsPanel* tabs = nullptr;
  MeasurementsImagesPanel* images = nullptr;
  ResultsBrowserPanel* viewer_panel = nullptr;
  DataBrowserPanel* data = nullptr;
  MasksBrowserPanel* masks = nullptr;
  OperationsBrowserPanel* ops = nullptr;
};

TEST_F(AnalysisRoad, EachStageShowsTheCaptureTheMaskAndTheTicks) {
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  EXPECT_EQ(data->status_label->text().toStdString(), "Found 1 HDR_*.INF files:");
  EXPECT_EQ(data->file_list->item(0)->text().toStdString(), "\U0001F4C4 HDR_E1P1N1.INF");
  EXPECT_EQ(main_tab_titles(), Strings{"Raw Images"});
  EXPECT_EQ(thumbnail_names("Raw Images", "PSD"),
            (Strings{"FBase", "F0", "Fj", "Fi", "Fm", "OJIP all-frames log visualisation"}));
  EXPECT_EQ(thumbnail_names("Raw Images", "PSL"),
            (Strings{"FBase", "Fs_prime", "Fm_prime", "OJIP Curve visualisation"}));
  for (const auto& [code, page] : images->main_tabs.at("Raw Images")->measurement_tabs) {
    for (int i = 0; i < page->thumbnail_list->count(); ++i) {
      EXPECT_FALSE(page->thumbnail_list->item(i)->icon().isNull()) << code << " " << i;
    }
  }
  // The last frame of the dark-adapted induction is on the viewer, not its
  // curve picture: a mask preview can be laid over it.
  EXPECT_EQ(viewer_info(), "PSD - Fm | Shape: (24, 32) | Type: uint16 | From: Raw Images");
  ASSERT_TRUE(viewer_panel->image_viewer_widget->image_array());

  ASSERT_NO_FATAL_FAILURE(preview_the_automatic_mask());
  const std::optional<Image> preview = controller.state.preview_mask();
  ASSERT_TRUE(preview);
  EXPECT_TRUE(is_the_automatic_mask(*preview));
  EXPECT_TRUE(viewer_shows_a_mask_preview());
  auto* info =
      qobject_cast<QLabel*>(masks->parameter_form->param_widgets.at("info_label").widget.data());
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->text().startsWith("Otsu threshold: ")) << info->text().toStdString();

  add_the_mask();
  const std::shared_ptr<const Workflow> wf = controller.state.current_workflow();
  ASSERT_TRUE(wf);
  ASSERT_EQ(wf->mask_operations.size(), 1u);
  EXPECT_EQ(wf->mask_operations[0].op, "auto_mask");
  EXPECT_EQ(main_tab_titles(), (Strings{"Raw Images", "Mask 1: auto_mask"}));
  EXPECT_EQ(viewer_info(), "PSD - Fm | Shape: (24, 32) | Type: uint16 | From: Mask 1: auto_mask");
  EXPECT_FALSE(viewer_shows_a_mask_preview());  // the preview ended with the add
  EXPECT_TRUE(status_text().starts_with(
      "Applied 'Automatic Segmentation (Otsu)' mask to workflow, ready for next operation | "))
      << status_text();
  const std::shared_ptr<const CaptureSet> masked = controller.get_mask_result(0);
  ASSERT_TRUE(masked && masked->mask());
  EXPECT_TRUE(is_the_automatic_mask(*masked->mask()));

  tick_the_induction_operations();
  const Strings ticked = ops->get_checked_operations();
  EXPECT_EQ(ticked.size(), kInductionKeys.size());
  EXPECT_EQ(std::set<std::string>(ticked.begin(), ticked.end()),
            std::set<std::string>(kInductionKeys.begin(), kInductionKeys.end()));
  Strings in_workflow;
  for (const ResultOperationConfig& entry :
       controller.state.current_workflow()->result_operations) {
    in_workflow.push_back(entry.op);
  }
  EXPECT_EQ(in_workflow, ticked);  // tree order
  EXPECT_EQ(ops->selected_ops_label->text().toStdString(), "Selected: 10 operation(s)");
}

// A photograph's images are made when an operation reads them: its
// thumbnails and the viewer's picture come from the decoded picture's rows.
TEST_F(AnalysisRoad, AShownPhotographMakesNoneOfItsImages) {
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(photos);
  cv::Mat picture(90, 120, CV_8UC3);
  cv::randu(picture, 0, 256);
  ASSERT_TRUE(cv::imwrite((photos / "leaf.jpg").string(), picture));
  ASSERT_NO_FATAL_FAILURE(load_the_capture(true, photos));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return viewer_panel->image_viewer_widget->image_item(); }, 10000));
  const std::shared_ptr<const CaptureSet> capture = controller.state.current_capture();
  ASSERT_TRUE(capture);
  size_t images_seen = 0;
  for (const std::string& code : capture->get_measurement_types()) {
    const ImageSet* set = capture->get_measurement_images(code);
    ASSERT_TRUE(set);
    for (const auto& [name, image] : *set) {
      ++images_seen;
      EXPECT_FALSE(image.holds_pixels()) << code << " " << name;
    }
  }
  EXPECT_GE(images_seen, 10u);
  EXPECT_FALSE(main_tab_titles().empty());
  EXPECT_TRUE(viewer_info().find("Shape: (90, 120") != std::string::npos) << viewer_info();
}

TEST_F(AnalysisRoad, GenerationWritesTheResultsFolderAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(walk_the_road());

  // The summary box.
  ASSERT_FALSE(prompter.calls.empty());
  const test::FakePrompter::Call& box = prompter.calls.back();
  EXPECT_EQ(box.kind, "information");
  EXPECT_EQ(box.title, "Generation Complete");
  EXPECT_EQ(box.text,
            "\u2713  Execution completed successfully\n\nStatistics:\n  Total operations: 10\n"
            "  Successful: 10\n\nResults folder:\n  " +
                controller.state.last_saved_results_folder().value_or("") +
                "\n\nCheck the timestamped folder for:\n  result_summary.txt - "
                "Operation summary\n  raw_images/ - Original images (TIFF format)\n  results/ - "
                "Analysis results");
  for (const auto& call : prompter.calls) {
    EXPECT_NE(call.kind, "warning") << call.title << ": " << call.text;
    EXPECT_NE(call.kind, "critical") << call.title << ": " << call.text;
  }

  // The folder: named by the run time and the capture, holding every file.
  const fs::path out = written_folder();
  EXPECT_TRUE(QRegularExpression("^\\d{8}_\\d{6}_E1P1N1$")
                  .match(QString::fromStdString(out.filename().string()))
                  .hasMatch())
      << out;
  EXPECT_EQ(controller.state.last_saved_results_folder(), std::optional<std::string>(out.string()));
  std::set<std::string> expected = {"workflow.yaml", "result_summary.txt"};
  int number = 0;
  for (const auto& [code, measurement] : controller.state.current_capture()->measurements()) {
    const std::string folder = code + "_" + std::to_string(++number) + "/";
    for (const auto& [image, pixels] : measurement->images()) {
      expected.insert("raw_images/" + folder + image + ".tiff");
      expected.insert("masked_measurements/" + folder + image + ".tiff");
    }
  }
  test::add_induction_outputs(expected, "E1P1N1", true);
  test::expect_exactly_these_files(out, expected);
  // The folders the box names are there, named as it names them.
  EXPECT_TRUE(fs::is_directory(out / "raw_images"));
  EXPECT_TRUE(fs::is_directory(out / "results"));

  const std::string summary = test::read_file(out / "result_summary.txt");
  EXPECT_NE(summary.find("Capture: E1P1N1\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  Total operations: 10\n  Successful: 10\n  Failed: 0\n"),
            std::string::npos)
      << summary;
  const std::string workflow = test::read_file(out / "workflow.yaml");
  EXPECT_NE(workflow.find("auto_mask"), std::string::npos) << workflow;

  // VJ over the mask, from the frames the capture holds.
  const cv::Mat f0 = psd.frame(0 + 1), fj = psd.frame(2 + 1), fm = psd.frame(6 + 1);
  double sum = 0;
  int n = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (!in_mask(r, c)) continue;
      const float o = f0.at<uint16_t>(r, c), j = fj.at<uint16_t>(r, c), m = fm.at<uint16_t>(r, c);
      sum += (j - o) / (m - o);
      ++n;
    }
  }
  const std::string numbers =
      test::read_file(out / "results" / "masked_results" / "E1P1N1_numerical_results.txt");
  const std::string vj_line = "    vj\n        average=";
  const size_t at = numbers.find(vj_line);
  ASSERT_NE(at, std::string::npos) << numbers;
  EXPECT_NEAR(std::stod(numbers.substr(at + vj_line.size())), sum / n, 0.0006) << numbers;

  // The light-adapted table: the means of Fs' and Fm' over the mask.
  const cv::Mat fs_frame = psl.frame(1 + 1), fm_frame = psl.frame(4 + 1);
  double sum_fs = 0, sum_fm = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (!in_mask(r, c)) continue;
      sum_fs += fs_frame.at<uint16_t>(r, c);
      sum_fm += fm_frame.at<uint16_t>(r, c);
    }
  }
  const double fq_fm = text::round((sum_fm / n - sum_fs / n) / (sum_fm / n), 4);
  EXPECT_EQ(test::read_file(out / "results" / "masked_results" /
                            "E1P1N1_photosynthesis.ojip_light_measurements_numerical_results.txt"),
            "Average Fq'/Fm': " + text::real(fq_fm) + "\n");

  // The status row names the folder and offers to open it.
  EXPECT_TRUE(status_text().starts_with("Results saved to: " + out.string() + " | "))
      << status_text();
  EXPECT_EQ(window->status_panel->results_folder_button->text().toStdString(),
            "Last Saved: .../analysis/" + out.filename().string());
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

// Wholly on the screen: nothing of it clipped by a scroll area, a pane or
// the window.
bool whole_in_sight(QWidget* w) {
  return w->isVisible() && w->visibleRegion() == QRegion(w->rect());
}

// The left column as a user sees it with the longest form of the mask
// operations the capture offers: in a 1600 x 1000 screen's window the
// whole form, the result operations and "Save All Results"; in a 1200 x
// 800 window the form scrolls on its own while the chooser, its buttons and
// the rest stay in sight.
// The drop area's invitation in the window's least size, as drawn: the
// label draws within its contents (inside the border and the padding), so
// a text cut at an end has ink on that edge of them; a whole one has none.
TEST_F(AnalysisRoad, TheDropAreaTextIsWholeInTheLeastWindow) {
  window->showNormal();
  window->resize(window->minimumSize());
  QLabel* area = data->file_list_placeholder;
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == window->minimumSize(); }, 5000));
  QCoreApplication::processEvents();
  ASSERT_TRUE(area->isVisible());
  EXPECT_EQ(area->text(), "Click here to browse for measurement data folder");
  const QImage picture = area->grab().toImage();
  const QColor back(QString::fromStdString(BrenlowColors::DARK_GRAY.hex()));
  const QRect inside = area->contentsRect();
  QRect ink;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      const int far = std::abs(c.red() - back.red()) + std::abs(c.green() - back.green()) +
                      std::abs(c.blue() - back.blue());
      if (far > 60) ink |= QRect(x, y, 1, 1);
    }
  }
  ASSERT_FALSE(ink.isEmpty());
  EXPECT_GT(ink.left(), inside.left());
  EXPECT_LT(ink.right(), inside.right());
  EXPECT_GT(ink.top(), inside.top());
  EXPECT_LT(ink.bottom(), inside.bottom());
}

TEST_F(AnalysisRoad, TheLeftColumnShowsTheLongestMaskForm) {
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  QTabBar* bar = tabs->tab_widget->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
  QComboBox* chooser = masks->mask_operation_combobox;
  int longest = -1;
  int tallest = 0;
  for (int i = 1; i < chooser->count(); ++i) {
    if (chooser->itemData(i).toString().isEmpty()) continue;
    chooser->setCurrentIndex(i);
    if (masks->parameter_form->params_group->sizeHint().height() > tallest) {
      tallest = masks->parameter_form->params_group->sizeHint().height();
      longest = i;
    }
  }
  ASSERT_GT(longest, 0);
  chooser->setCurrentIndex(longest);
  SCOPED_TRACE(chooser->itemData(longest).toString().toStdString());
  std::vector<QWidget*> rows;
  for (int i = 0; i < masks->parameter_form->params_grid_layout->count(); ++i) {
    if (QWidget* w = masks->parameter_form->params_grid_layout->itemAt(i)->widget())
      rows.push_back(w);
  }
  ASSERT_GE(rows.size(), 9u);
  QScrollArea* form = nullptr;
  for (QScrollArea* area : masks->findChildren<QScrollArea*>()) {
    if (area->isAncestorOf(rows.front())) form = area;
  }
  ASSERT_NE(form, nullptr);
  const auto rows_in_sight = [&] {
    return std::count_if(rows.begin(), rows.end(), whole_in_sight);
  };

  // A maximised window less its title bar, and the window's least size.
  for (const QSize size : {QSize(1600, 975), QSize(1200, 800)}) {
    SCOPED_TRACE(size.width());
    window->resize(size);
    QTest::qWait(50);  // the panes are shared out once the layout has settled
    for (QWidget* w : std::initializer_list<QWidget*>{
             chooser, masks->preview_button, masks->add_mask_to_workflow_button,
             masks->reset_button, masks->workflow_steps->load_workflow_btn,
             masks->workflow_steps->save_workflow_btn, ops->selected_ops_label,
             ops->generate_results_btn}) {
      EXPECT_TRUE(whole_in_sight(w)) << w->accessibleName().toStdString();
    }
    int tree_rows = 0;
    for (QTreeWidgetItemIterator it(ops->operations_tree); *it; ++it) {
      const QRect r = ops->operations_tree->visualItemRect(*it);
      if (r.isValid() && ops->operations_tree->viewport()->rect().contains(r)) ++tree_rows;
    }
    EXPECT_GE(tree_rows, 5);
    if (size.width() == 1600) {
      // Once the form's scroll bar has gone (a moment after the panes moved).
      const bool whole =
          QTest::qWaitFor([&] { return rows_in_sight() == static_cast<long>(rows.size()); }, 2000);
      EXPECT_TRUE(whole) << rows_in_sight() << " of " << rows.size() << " rows in sight";
      EXPECT_EQ(form->verticalScrollBar()->maximum(), 0);
    } else {
      EXPECT_GT(form->verticalScrollBar()->maximum(), 0);
      EXPECT_GE(rows_in_sight(), 2);
      // Scrolled to its end, the form shows its last row; the buttons stay.
      form->ensureWidgetVisible(rows.back(), 0, 0);
      QCoreApplication::processEvents();
      EXPECT_TRUE(whole_in_sight(rows.back()));
      EXPECT_TRUE(whole_in_sight(masks->preview_button));
      EXPECT_TRUE(whole_in_sight(chooser));
    }
  }
}

// The parameter form's scroll area and the operations' edit buttons show
// the focus frame when they take the focus, and only then; a focused edit
// button is scrolled into the tree's sight.
TEST_F(AnalysisRoad, TheFormAndTheEditButtonsAreFramedInSightWhenFocused) {
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  ASSERT_NO_FATAL_FAILURE(preview_the_automatic_mask());
  QWidget* elsewhere = masks->mask_operation_combobox;
  const auto focus = [](QWidget* w) {
    w->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
  };
  const auto check = [&](QWidget* w) {
    SCOPED_TRACE(w->accessibleName().toStdString());
    focus(w);
    ASSERT_EQ(QApplication::focusWidget(), w);
    EXPECT_EQ(test::framed_share(window.get(), w), 1.0);
    focus(elsewhere);
    EXPECT_LT(test::framed_share(window.get(), w), 0.5);
  };
  ASSERT_EQ(masks->parameter_form->accessibleName(), "Operation parameters");
  ASSERT_TRUE(masks->parameter_form->focusPolicy() & Qt::TabFocus);
  check(masks->parameter_form);

  add_the_mask();
  tick_the_induction_operations();
  QTreeWidget* tree = ops->operations_tree;
  tree->scrollToTop();
  QCoreApplication::processEvents();
  const auto in_sight = [&](const QWidget* b) {
    return tree->viewport()->rect().contains(
        QRect(b->mapTo(tree->viewport(), QPoint(0, 0)), b->size()));
  };
  int buttons = 0, out_of_sight = 0;
  for (QToolButton* b : tree->findChildren<QToolButton*>()) {
    if (!b->isEnabled() || !b->accessibleName().startsWith("Edit parameters of ")) continue;
    ++buttons;
    if (!in_sight(b)) ++out_of_sight;
    focus(b);
    EXPECT_TRUE(in_sight(b)) << b->accessibleName().toStdString();
    ASSERT_NO_FATAL_FAILURE(check(b));
  }
  EXPECT_GE(buttons, 3);
  EXPECT_GE(out_of_sight, 1);
}

// A picture the viewer cannot make (its memory cannot be had) is said in
// the status row, and the caption stays that of what the viewer shows:
// nothing at first, then the image on show. The next picture made takes
// the error away.
TEST_F(AnalysisRoad, APictureThatCannotBeMadeIsSaidInTheStatusRow) {
  const Image unmade = Image::deferred(kRows, kCols, DType::UInt8, 1,
                                       [](const cv::Range&, cv::Mat&) { throw std::bad_alloc(); });
  const auto select = [&](const Image& image) {
    emit controller.events.image_selected("Dark-adapted > PSD", "Fm", image, std::nullopt);
  };
  const std::string error = "\u274C ERROR: Could not show PSD/Fm: out of memory | ";
  InteractiveImageViewer* viewer = viewer_panel->image_viewer_widget;

  select(unmade);
  EXPECT_EQ(status_text().rfind(error, 0), 0u) << status_text();
  EXPECT_EQ(window->status_panel->phase_label->text().toStdString(), "ERROR");
  EXPECT_EQ(viewer_info(), "No image selected");
  EXPECT_EQ(viewer->image_item(), nullptr);

  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  ASSERT_NE(viewer->image_item(), nullptr);
  const std::string shown = viewer_info();
  const QGraphicsPixmapItem* picture = viewer->image_item();
  select(unmade);
  EXPECT_EQ(status_text().rfind(error, 0), 0u) << status_text();
  EXPECT_EQ(viewer_info(), shown);
  EXPECT_EQ(viewer->image_item(), picture);

  select(Image::zeros(kRows, kCols, DType::Float32));
  EXPECT_EQ(status_text().find("ERROR"), std::string::npos) << status_text();
  EXPECT_EQ(window->status_panel->phase_label->text().toStdString(), "READY");
  EXPECT_EQ(viewer_info().rfind("PSD - Fm | Shape: ", 0), 0u) << viewer_info();
}

// At each stage of the road every control the user can reach has a name.
TEST_F(AnalysisRoad, EveryControlOnTheRoadHasAnAccessibleName) {
  EXPECT_EQ(unnamed_controls(), Strings{}) << "before a load";
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  EXPECT_EQ(unnamed_controls(), Strings{}) << "capture loaded";
  ASSERT_NO_FATAL_FAILURE(preview_the_automatic_mask());
  EXPECT_EQ(unnamed_controls(), Strings{}) << "mask previewed";
  add_the_mask();
  tick_the_induction_operations();
  EXPECT_EQ(unnamed_controls(), Strings{}) << "operations ticked";
}

// Tab walks the analysis page as it is laid out: the mode tabs, the left
// pane, the right pane's images then results, the status row; the
// operations' edit buttons follow their tree. Each stop shows a focus
// frame, and Enter presses a focused button.
TEST_F(AnalysisRoad, TabFollowsTheLayoutAndEveryStopShowsItsFocus) {
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  ASSERT_NO_FATAL_FAILURE(preview_the_automatic_mask());
  add_the_mask();
  QCoreApplication::processEvents();
  const auto region = [&](const QWidget* w) {
    const std::pair<QWidget*, int> panes[] = {{window->main_tab_widget->tabBar(), 0},
                                              {window->pipeline_panel, 1},
                                              {window->measurements_images_panel, 2},
                                              {window->result_panel_panel, 3}};
    for (const auto& [pane, index] : panes) {
      if (w == pane || pane->isAncestorOf(w)) return index;
    }
    return 4;
  };
  QWidget* start = window->main_tab_widget->tabBar();
  start->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), start);
  std::vector<QWidget*> walked{start};
  for (int press = 0; press < 400; ++press) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr) << "after " << press + 1 << " presses";
    if (now == start) break;
    walked.push_back(now);
  }
  ASSERT_EQ(QApplication::focusWidget(), start) << "Tab never came round";
  std::vector<int> regions;
  for (QWidget* w : walked) regions.push_back(region(w));
  EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end()));
  const std::set<int> reached(regions.begin(), regions.end());
  for (const int pane : {0, 1, 2, 3}) EXPECT_EQ(reached.count(pane), 1u) << pane;

  // The edit buttons come straight after the tree, before the save row.
  const auto place = [&](const QWidget* w) {
    return std::find(walked.begin(), walked.end(), w) - walked.begin();
  };
  const auto tree_at = place(ops->operations_tree);
  const auto save_at = place(ops->results_folder_line_edit);
  ASSERT_LT(tree_at, save_at);
  int edit_buttons = 0;
  for (QWidget* w : walked) {
    if (!w->accessibleName().startsWith("Edit parameters of ")) continue;
    ++edit_buttons;
    EXPECT_GT(place(w), tree_at) << w->accessibleName().toStdString();
    EXPECT_LT(place(w), save_at) << w->accessibleName().toStdString();
  }
  EXPECT_EQ(std::count_if(walked.begin() + tree_at + 1, walked.begin() + save_at,
                          [](QWidget* w) { return w->accessibleName().startsWith("Edit"); }),
            edit_buttons);

  // Every stop, also the canvas, the sliders, the lists and the tab bars,
  // is framed where it is in sight.
  for (QWidget* w : walked) {
    w->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const FocusRing* ring = FocusRing::of(window.get());
    ASSERT_NE(ring, nullptr);
    const QRect seen = w->visibleRegion().boundingRect();
    if (seen.isEmpty()) continue;
    SCOPED_TRACE(w->metaObject()->className() + (" " + w->accessibleName().toStdString()));
    EXPECT_TRUE(ring->isVisible());
    EXPECT_EQ(ring->target(), w);
    EXPECT_TRUE(
        ring->geometry().contains(QRect(w->mapTo(window.get(), seen.topLeft()), seen.size())));
  }
  // The frame is drawn, in its colour, over the canvas' edge.
  auto* canvas = window->findChild<InteractiveImageViewer*>();
  ASSERT_NE(canvas, nullptr);
  canvas->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  const QRect ring = FocusRing::of(window.get())->geometry();
  const QImage shot = window->grab().toImage();
  EXPECT_EQ(shot.pixelColor(ring.center().x(), ring.top()).name(), FocusRing::colour().name());

  // Enter presses a focused button of the window.
  auto* probe = new QPushButton("Probe", window->centralWidget());
  probe->show();
  int pressed = 0;
  QObject::connect(probe, &QPushButton::clicked, [&] { ++pressed; });
  probe->setFocus();
  int expected = 0;
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    QTest::keyClick(probe, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    ++expected;
    EXPECT_TRUE(QTest::qWaitFor([&] { return pressed == expected; }, 2000)) << key;
  }
}

}  // namespace
}  // namespace vx
