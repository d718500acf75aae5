// The mask panel's frame, chooser, parameter form, values, capture-fitted
// choices, pick flow and form state.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "mask_panel_fixture.h"
#include "operations/mask/op_scan.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/labeled_sliders.h"
#include "ui/widgets/parameter_kit.h"

namespace vx::test {
namespace {

using Strings = std::vector<std::string>;

std::string text_of(QComboBox* c, int row) { return c->itemText(row).toStdString(); }

std::vector<QPushButton*> buttons_with(QWidget* root, const QString& text) {
  std::vector<QPushButton*> out;
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->text() == text) out.push_back(b);
  }
  return out;
}

Image frame(int rows = 6, int cols = 8) { return Image::zeros(rows, cols, DType::UInt16); }

// ---- Frame

TEST_F(MaskPanelTest, FreshPanelStartsEmpty) {
  make();
  QComboBox* chooser = panel->mask_operation_combobox;
  ASSERT_EQ(chooser->count(), 1);
  EXPECT_EQ(text_of(chooser, 0), "Select Operation...");
  EXPECT_EQ(panel->current_operation_key(), "");
  EXPECT_TRUE(panel->parameter_form->params_group->isHidden());
  for (QPushButton* b :
       {panel->preview_button, panel->add_mask_to_workflow_button, panel->reset_button}) {
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  }
  EXPECT_TRUE(panel->workflow_steps->load_workflow_btn->isEnabled());
  EXPECT_TRUE(panel->workflow_steps->save_workflow_btn->isEnabled());
  EXPECT_EQ(panel->workflow_steps->workflow_masks_list->count(), 5);
  EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");
  EXPECT_EQ(panel->panel_class_name(), "MasksBrowserPanel");

  // The result operations panel is the third pane; no pane collapses, and
  // the first scrolls its form on its own, below the chooser and buttons.
  auto* splitter = panel->findChild<QSplitter*>();
  ASSERT_NE(splitter, nullptr);
  ASSERT_EQ(splitter->count(), 3);
  EXPECT_EQ(splitter->widget(2), panel->operations_panel);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(splitter->isCollapsible(i)) << i;
  QScrollArea* scroll = nullptr;
  for (QScrollArea* area : splitter->widget(0)->findChildren<QScrollArea*>()) {
    if (area->widget()->isAncestorOf(panel->parameter_form->params_group)) scroll = area;
  }
  ASSERT_NE(scroll, nullptr);
  for (QWidget* w :
       std::initializer_list<QWidget*>{panel->mask_operation_combobox, panel->preview_button,
                                       panel->add_mask_to_workflow_button}) {
    EXPECT_FALSE(scroll->isAncestorOf(w)) << w->accessibleName().toStdString();
  }
}

TEST_F(MaskPanelTest, EveryControlHasAnAccessibleName) {
  make();
  choose("form_op");
  auto check = [&](const char* what) {
    for (QWidget* w : panel->findChildren<QWidget*>()) {
      const bool control =
          qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
          qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QSlider*>(w) ||
          qobject_cast<QListWidget*>(w) ||
          (qobject_cast<QAbstractScrollArea*>(w) && (w->focusPolicy() & Qt::TabFocus));
      if (!control || w->window() != panel->window()) continue;
      EXPECT_FALSE(w->accessibleName().isEmpty())
          << what << ": " << w->metaObject()->className() << " " << w->objectName().toStdString();
      // And a screen reader says that name, not the control's value.
      QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(w);
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), w->accessibleName().toStdString())
          << what << ": " << w->metaObject()->className();
    }
  };
  check("form_op");
  choose("pick_op");
  check("pick_op");
  // The help buttons are icon-only: their names say what they explain.
  choose("thresh_op");
  auto* help = panel->findChild<QToolButton*>();
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->accessibleName(), "Help: Level");
  EXPECT_EQ(help->toolTip(), "Lowest value kept");
}

// ---- Chooser

TEST_F(MaskPanelTest, ChooserListsTheExampleInItsGroupsAndOrder) {
  make(chooser_example_modules());
  load_capture();
  panel->refresh();
  QComboBox* c = panel->mask_operation_combobox;
  const QString rule = QString::fromUtf8("\u2500\u2500");
  struct Row {
    QString text;
    bool selectable;
    std::string key;
  };
  const std::vector<Row> expected{
      {"Select Operation...", true, ""},
      {rule + " Mask Operations " + rule, false, ""},
      {"  " + rule + " Segmentation " + rule, false, ""},
      {"    Automatic Segmentation (Otsu)", true, "d_otsu"},
      {"    " + rule + " Draw " + rule, false, ""},
      {"      GrabCut Segmentation", true, "c_grabcut"},
      {"  " + rule + " Crop " + rule, false, ""},
      {"    Rectangular Crop", true, "a_rect_crop"},
      {"    " + rule + " Draw " + rule, false, ""},
      {"      Multi-Rect Crop (Draw)", true, "b_multi_crop"},
      {"  " + rule + " Analysis " + rule, false, ""},
      {"    Morphological Object Analysis", true, "e_morph"},
      {rule + " ROI Operations " + rule, false, ""},
      {"  " + rule + " Rectangle ROI " + rule, false, ""},
      {"    Rectangle ROI (Matrix)", true, "f_roi_matrix"},
      {"  " + rule + " Draw " + rule, false, ""},
      {"    Multi-Rect ROI (Draw)", true, "g_roi_draw"},
  };
  ASSERT_EQ(c->count(), static_cast<int>(expected.size()));
  auto* model = qobject_cast<QStandardItemModel*>(c->model());
  ASSERT_NE(model, nullptr);
  for (int i = 0; i < c->count(); ++i) {
    const QStandardItem* item = model->item(i);
    EXPECT_EQ(item->text(), expected[i].text) << i;
    EXPECT_EQ(item->isEnabled(), expected[i].selectable) << i;
    EXPECT_EQ(item->data(Qt::UserRole).toString().toStdString(), expected[i].key) << i;
  }
  EXPECT_EQ(model->item(12)->toolTip().left(24), "ROI operations are used ");
  EXPECT_TRUE(model->item(1)->font().bold());
  EXPECT_TRUE(model->item(2)->font().italic());
  EXPECT_EQ(model->item(2)->foreground().color(), QColor(132, 173, 140));
  EXPECT_EQ(c->currentIndex(), 0);
  auto* view = qobject_cast<QTreeView*>(c->view());
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isHeaderHidden());
}

TEST_F(MaskPanelTest, ChooserShowsWhatTheCaptureSupports) {
  make();
  // Without a capture the refill is skipped and the chooser stays empty.
  panel->refresh();
  EXPECT_EQ(panel->mask_operation_combobox->count(), 1);
  EXPECT_FALSE(panel->mask_operation_combobox->isEnabled());
  EXPECT_TRUE(log.has("INFO",
                      "MasksBrowserPanel.populate_mask_operations: No current capture available, "
                      "skipping population"));

  load_capture(plant_capture({"PSD"}));
  panel->refresh();
  EXPECT_EQ(row_of("clr_op"), -1);
  EXPECT_GT(row_of("thresh_op"), 0);
  load_capture(plant_capture({"PSD", "CLR"}));
  panel->refresh();
  EXPECT_GT(row_of("clr_op"), 0);

  // Any one listed type is enough; none or an empty list asks for nothing.
  MaskOperationInfo info;
  const std::set<std::string> psd{"PSD"};
  EXPECT_TRUE(MasksBrowserPanel::_is_operation_available(info, psd));
  info.required_measurements = RequiredMeasurements::all({});
  EXPECT_TRUE(MasksBrowserPanel::_is_operation_available(info, psd));
  info.required_measurements = RequiredMeasurements::all({"CLR", "PSD"});
  EXPECT_TRUE(MasksBrowserPanel::_is_operation_available(info, psd));
  info.required_measurements = RequiredMeasurements::all({"CLR"});
  EXPECT_FALSE(MasksBrowserPanel::_is_operation_available(info, psd));
  info.required_measurements =
      RequiredMeasurements::any({std::string("SPC"), std::vector<std::string>{"PSD"}});
  EXPECT_TRUE(MasksBrowserPanel::_is_operation_available(info, psd));
}

TEST(MaskPanelGroups, GroupAndSortRules) {
  struct Case {
    const char* name;
    bool roi;
    bool draw;
    int order;
    const char* label;
  } cases[] = {
      {"Crop by analysis", false, false, 1, "Crop"},
      {"SEGMENTATION of leaves", false, false, 0, "Segmentation"},
      {"Blob Analysis", false, true, 2, "Analysis"},
      {"Threshold", false, false, 3, "Other"},
      {"Leaf Tracer", true, true, 1, "Draw"},
      {"Leaf Tracer", true, false, 2, "Tracer"},
      {"Grid of boxes", true, false, 0, "Rectangle ROI"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_op_group(c.name, c.roi, c.draw), std::make_pair(c.order, std::string(c.label)))
        << c.name;
  }
  EXPECT_EQ(_op_sort_key("Multi-Rect Crop (Draw)"), "Multi-Rect Crop");
  EXPECT_EQ(_op_sort_key("A (Draw) B (Draw)"), "A B");
  EXPECT_EQ(_op_sort_key("(draw)"), "(draw)");
}

// ---- Form

TEST_F(MaskPanelTest, EachParameterKindGetsItsWidget) {
  make();
  choose("form_op");
  EXPECT_FALSE(panel->parameter_form->params_group->isHidden());

  auto* count = widget<QSpinBox>("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->minimum(), -999999);
  EXPECT_EQ(count->maximum(), 999999);
  EXPECT_EQ(count->value(), 7);

  auto* gain = widget<QDoubleSpinBox>("gain");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->decimals(), 3);
  EXPECT_DOUBLE_EQ(gain->value(), 0.457);
  EXPECT_DOUBLE_EQ(gain->minimum(), 0.005);  // a bound of three decimals is kept
  EXPECT_DOUBLE_EQ(gain->singleStep(), 0.1);

  ASSERT_NE(widget<QCheckBox>("flag"), nullptr);
  EXPECT_FALSE(widget<QCheckBox>("flag")->isChecked());

  auto* mode = widget<QComboBox>("mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->currentText(), "alpha");  // "gamma" is no choice
  auto* empty = widget<QComboBox>("empty_choice");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count(), 0);
  EXPECT_TRUE(empty->isEnabled());

  // Categories become header rows that cannot be chosen.
  auto* palette = widget<QComboBox>("palette");
  ASSERT_NE(palette, nullptr);
  const QString rule = QString::fromUtf8("\u2500\u2500");
  const QStringList rows{rule + " Leaf Colour " + rule, "    Red", "    Green",
                         rule + " Ndvi Maps " + rule, "    A"};
  ASSERT_EQ(palette->count(), rows.size());
  for (int i = 0; i < palette->count(); ++i) EXPECT_EQ(palette->itemText(i), rows[i]) << i;
  EXPECT_EQ(palette->currentIndex(), 2);  // " Green " matches without its blanks
  auto* pm = qobject_cast<QStandardItemModel*>(palette->model());
  EXPECT_FALSE(pm->item(0)->flags() & (Qt::ItemIsSelectable | Qt::ItemIsEnabled));
  // Neither the keys nor the wheel reach a header.
  palette->setCurrentIndex(1);
  QTest::keyClick(palette, Qt::Key_Up);
  EXPECT_EQ(panel->collect_parameter_values().at("palette"), Value("Red"));
  EXPECT_EQ(pm->item(3)->data(Qt::UserRole).toString(), "");
  EXPECT_EQ(pm->item(4)->data(Qt::UserRole).toString(), "A");

  auto* tint = widget<ColorButton>("tint");
  ASSERT_NE(tint, nullptr);
  EXPECT_EQ(tint->currentColor(), QColor(12, 34, 56));
  EXPECT_EQ(tint->text(), "RGB(12, 34, 56)");

  auto* hue = widget<LabeledRangeSlider>("hue_range");
  ASSERT_NE(hue, nullptr);
  EXPECT_EQ(hue->minimum(), 0);
  EXPECT_EQ(hue->maximum(), 255);
  EXPECT_EQ(hue->value(), std::make_pair(10, 200));
  EXPECT_FALSE(hue->barMovesAllHandles());
  auto* level = widget<LabeledSlider>("level");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->value(), 30);  // 50 held to the range 0..30

  EXPECT_EQ(panel->parameter_form->param_widgets.count("note"),
            0u);  // text parameters get no widget

  // The pixel range runs up to the capture's pixel count.
  auto* area = widget<LabeledRangeSlider>("area");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->maximum(), 48);
  EXPECT_EQ(area->value(), std::make_pair(1, 24));

  auto* fraction = widget<LabeledDoubleRangeSlider>("fraction");
  ASSERT_NE(fraction, nullptr);
  EXPECT_EQ(fraction->decimals(), 2);  // from the step 0.05
  EXPECT_EQ(fraction->value(), std::make_pair(0.2, 0.8));
  EXPECT_DOUBLE_EQ(fraction->pageStep(), 0.05);
  auto* opacity = widget<LabeledDoubleSlider>("opacity");
  ASSERT_NE(opacity, nullptr);
  EXPECT_EQ(opacity->decimals(), 2);  // no step: 0.01
  EXPECT_EQ(opacity->value(), 1.0);

  auto* rects = widget<RectListWidget>("rects");
  ASSERT_NE(rects, nullptr);
  EXPECT_EQ(rects->text(), "0 rectangles selected");
  auto* info = widget<QLabel>("info_label");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->text(), "Ready");
  EXPECT_TRUE(info->wordWrap());

  // Channels are the capture's images, the preference matched against them.
  auto* channel = widget<QComboBox>("channel");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->count(), 2);
  EXPECT_EQ(channel->currentText(), "PSD/Fm");
  // The state keeps the class's own defaults, not the fitted ones.
  EXPECT_EQ(controller.state.current_mask_operation(), "form_op");
  EXPECT_EQ(controller.state.mask_operation_params().at("channel"), Value("CHL/Chlfl"));
  for (QPushButton* b :
       {panel->preview_button, panel->add_mask_to_workflow_button, panel->reset_button}) {
    EXPECT_TRUE(b->isEnabled());
  }
}

// In a narrow panel an information text that wraps onto more lines than
// the box was made for still shows every line.
TEST_F(MaskPanelTest, InformationBoxGrowsWithItsWrappedText) {
  make();
  choose("form_op");
  auto* info = widget<QLabel>("info_label");
  ASSERT_NE(info, nullptr);
  info->setText(
      "Otsu threshold: 52.792 | Channel: PSD/Fm | Objects kept: 6 of 9 | "
      "Holes filled: 0 | Pixels in mask: 123456");
  panel->resize(380, 700);
  panel->show();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  ASSERT_GT(info->width(), 0);
  EXPECT_GE(info->height(), info->heightForWidth(info->width()));
  EXPECT_GT(info->heightForWidth(info->width()), 2 * info->fontMetrics().lineSpacing() + 18);
}

// Tab from the operation chooser walks the form's controls, in their rows,
// before it reaches "Preview Mask", for every form the chooser builds.
TEST_F(MaskPanelTest, TabWalksTheFormBetweenTheChooserAndPreview) {
  make();
  for (const std::string key : {"form_op", "pick_op", "thresh_op"}) {
    choose(key);
    panel->show();
    QCoreApplication::processEvents();  // a shown panel shows new children later
    std::vector<QWidget*> walked;
    QWidget* w = panel->mask_operation_combobox;
    for (int guard = 0; guard < 200; ++guard) {
      w = w->nextInFocusChain();
      if (w == panel->preview_button) break;
      if (w->isVisibleTo(panel) && (w->focusPolicy() & Qt::TabFocus)) walked.push_back(w);
    }
    ASSERT_EQ(w, panel->preview_button) << key;
    int row = -1;
    for (QWidget* v : walked) {
      int at = -1;
      for (int r = 0; r < panel->parameter_form->params_grid_layout->rowCount() && at < 0; ++r) {
        for (int c = 0; c < 2; ++c) {
          QLayoutItem* item = panel->parameter_form->params_grid_layout->itemAtPosition(r, c);
          if (item && item->widget() && (item->widget() == v || item->widget()->isAncestorOf(v))) {
            at = r;
          }
        }
      }
      EXPECT_GE(at, row) << key << ": " << v->accessibleName().toStdString();
      row = std::max(row, at);
    }
    for (const auto& [name, made] : panel->parameter_form->param_widgets) {
      QWidget* pw = made.widget.data();
      if (!(pw->focusPolicy() & Qt::TabFocus) && !pw->focusProxy()) continue;
      const bool reached = std::any_of(walked.begin(), walked.end(), [&](QWidget* v) {
        return v == pw || pw->isAncestorOf(v) || pw->focusProxy() == v;
      });
      EXPECT_TRUE(reached) << key << ": " << name;
    }
    for (QPushButton* b : panel->parameter_form->params_group->findChildren<QPushButton*>()) {
      if (!b->isVisibleTo(panel) || !(b->focusPolicy() & Qt::TabFocus)) continue;
      EXPECT_NE(std::find(walked.begin(), walked.end(), b), walked.end())
          << key << ": " << b->text().toStdString();
    }
  }
}

TEST_F(MaskPanelTest, GridRowsLabelsAndPickButtons) {
  make();
  choose("form_op");
  QGridLayout* grid = panel->parameter_form->params_grid_layout;
  auto caption_at = [&](int row) -> std::string {
    QLayoutItem* item = grid->itemAtPosition(row, 0);
    if (!item || !item->widget()) return "";
    auto* label = item->widget()->findChild<QLabel*>();
    return label ? label->text().toStdString() : "";
  };
  EXPECT_EQ(caption_at(0), "Count:");
  EXPECT_EQ(caption_at(1), "  Gain:");  // after its help button
  EXPECT_NE(grid->itemAtPosition(1, 0)->widget()->findChild<QToolButton*>(), nullptr);
  EXPECT_EQ(grid->itemAtPosition(0, 1)->widget(), widget<QSpinBox>("count"));
  EXPECT_EQ(grid->itemAtPosition(9, 0), nullptr);  // "note" has no widget: its row stays empty
  EXPECT_EQ(caption_at(10), "Area:");
  EXPECT_EQ(caption_at(13), "Rects:");

  // Two pick interactions: the separator on row N, then one button each.
  choose("pick_op");
  EXPECT_EQ(caption_at(0), "Rects:");
  auto* separator = qobject_cast<QFrame*>(grid->itemAtPosition(2, 0)->widget());
  ASSERT_NE(separator, nullptr);
  EXPECT_EQ(separator->frameShape(), QFrame::HLine);
  auto* first = qobject_cast<QPushButton*>(grid->itemAtPosition(3, 0)->widget());
  auto* second = qobject_cast<QPushButton*>(grid->itemAtPosition(4, 1)->widget());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->text(), "Draw rectangles");
  EXPECT_EQ(first->toolTip(), "Draw rectangles around the plants");
  EXPECT_EQ(panel->_pick_btn, second);
  EXPECT_EQ(panel->parameter_form->param_widgets.size(), 2u);

  // A key the registry does not hold: the box, and an empty form.
  prompter.clear();
  panel->on_operation_changed("x");
  EXPECT_EQ(prompter.boxes(),
            Strings{"warning: Error: Failed to setup mask operation: Unknown mask operation: x"});
  EXPECT_TRUE(panel->parameter_form->param_widgets.empty());
  EXPECT_TRUE(panel->preview_button->isEnabled());  // the buttons keep their state
}

TEST_F(MaskPanelTest, EveryValueChangeAsksForOnePreview) {
  make();
  choose("form_op");
  ASSERT_EQ(runs, 1);  // the first preview of the choice
  struct Change {
    const char* what;
    std::function<void()> make_change;
    int previews;
  } changes[] = {
      {"spin box", [&] { widget<QSpinBox>("count")->setValue(3); }, 1},
      {"real spin box", [&] { widget<QDoubleSpinBox>("gain")->setValue(2.5); }, 1},
      {"check box", [&] { widget<QCheckBox>("flag")->setChecked(true); }, 1},
      {"combo box", [&] { widget<QComboBox>("mode")->setCurrentIndex(1); }, 1},
      {"category combo", [&] { widget<QComboBox>("palette")->setCurrentIndex(4); }, 1},
      {"range slider", [&] { widget<LabeledRangeSlider>("hue_range")->setValue(20, 90); }, 1},
      {"slider", [&] { widget<LabeledSlider>("level")->setValue(12); }, 1},
      {"real range", [&] { widget<LabeledDoubleRangeSlider>("fraction")->setValue(0.1, 0.5); }, 1},
      {"real slider", [&] { widget<LabeledDoubleSlider>("opacity")->setValue(0.25); }, 1},
      {"colour", [&] { widget<ColorButton>("tint")->setCurrentColor(Qt::red); }, 0},
      {"rectangles", [&] { widget<RectListWidget>("rects")->setValue(Value::list({})); }, 0},
      {"info label", [&] { widget<QLabel>("info_label")->setText("x"); }, 0},
      {"written value", [&] { panel->_set_param_value("count", 9); }, 0},
  };
  for (const Change& c : changes) {
    const int before = runs;
    c.make_change();
    EXPECT_EQ(runs - before, c.previews) << c.what;
  }
  EXPECT_EQ(form().at("count"), Value(9));
  EXPECT_EQ(form().at("palette"), Value("A"));
  EXPECT_EQ(form().at("tint"), Value::list({255, 0, 0}));
  EXPECT_EQ(form().at("opacity"), Value(0.25));
  EXPECT_EQ(form().at("fraction"), Value::list({0.1, 0.5}));
}

TEST_F(MaskPanelTest, ValidatedReadErrorTexts) {
  make();
  load_capture();
  panel->refresh();
  // Nothing chosen: one text, no log line of the reader.
  log.clear();
  auto [none, none_errors] = panel->get_current_parameters();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_errors, Strings{"No operation selected"});
  EXPECT_FALSE(log.contains("get_current_parameters"));

  // A whole-number parameter declared from 0.5 gets a spin box from 0.
  choose("bounds_op");
  EXPECT_EQ(widget<QSpinBox>("lo")->minimum(), 0);
  auto [values, errors] = panel->get_current_parameters();
  EXPECT_EQ(values.at("lo"), Value(0));
  EXPECT_EQ(errors, (Strings{"lo: value 0 is below minimum 0.5",
                             "single: value 0 is below allowed minimum 0.5"}));
  panel->_set_param_value("lo", 9);  // at the maximum: passes
  panel->_set_param_value("single", 9);
  EXPECT_TRUE(panel->get_current_parameters().second.empty());

  // Bounds that moved since the form was built: both range checks, lower
  // first.
  set_bounds_op_range(3, 5);
  EXPECT_EQ(panel->get_current_parameters().second,
            (Strings{"span: minimum value 2 is below allowed minimum 3",
                     "span: maximum value 6 is above allowed maximum 5"}));

  // A pixel range above its declared maximum is no error: its maximum is
  // the image's.
  choose("form_op");
  EXPECT_GT(widget<LabeledRangeSlider>("area")->value().second, 10);
  EXPECT_TRUE(panel->get_current_parameters().second.empty());

  // An unregistered key is one error text.
  panel->mask_operation_combobox->setItemData(row_of("form_op"), "gone", Qt::UserRole);
  EXPECT_EQ(panel->get_current_parameters().second,
            Strings{"Error collecting parameters: Unknown mask operation: gone"});
}

TEST_F(MaskPanelTest, WritingValuesByWidgetKind) {
  make();
  choose("form_op");
  struct Case {
    const char* name;
    Value value;
    Value expected;  // the form's value afterwards
  } cases[] = {
      {"count", "7", 7},
      {"count", 7.9, 7},
      {"count", true, 1},
      {"count", "seven", 1},  // not a number: unchanged
      {"gain", "2.5", 2.5},
      {"flag", Value::list({}), false},
      {"flag", "x", true},
      {"mode", "beta", "beta"},
      {"mode", "Beta", "beta"},  // no item of that text: unchanged
      {"palette", "Red", "Red"},
      {"hue_range", Value::list({10, 20}), Value::list({10, 20})},
      {"hue_range", 5, Value::list({10, 20})},
      {"hue_range", Value::list({1, 2, 3}), Value::list({10, 20})},
      {"level", 12.7, 12},
      {"tint", Value::list({1, 2, 3}), Value::list({1, 2, 3})},
      {"unknown", 5, Value()},
  };
  for (const Case& c : cases) {
    panel->_set_param_value(c.name, c.value);
    const ParamMap now = form();
    EXPECT_EQ(now.count(c.name) ? now.at(c.name) : Value(), c.expected) << c.name;
  }
  EXPECT_TRUE(log.has(
      "WARNING", "MasksBrowserPanel._set_param_value: count = seven: not a whole number: 'seven'"));
  EXPECT_FALSE(widget<QSpinBox>("count")->signalsBlocked());

  const Value two = Value::list({Value::list({10.0, 20.0, 5.0, 5.0}), Value::list({1, 2, 3, 4})});
  panel->_set_param_value("rects", two);
  auto* rects = widget<RectListWidget>("rects");
  EXPECT_EQ(rects->text(), "2 rectangles selected");
  EXPECT_EQ(Value(rects->value()), two);
  EXPECT_EQ(&rects->value(), &rects->value());  // the list held, not a copy

  // The unvalidated snapshot reads the same values; labels give none.
  const ParamMap snapshot = panel->collect_parameter_values();
  EXPECT_EQ(snapshot.at("palette"), Value("Red"));
  EXPECT_EQ(snapshot.count("info_label"), 0u);
  EXPECT_EQ(snapshot.at("rects"), two);
}

TEST_F(MaskPanelTest, ClearingTheFormRemovesEveryWidget) {
  make();
  choose("pick_op");
  ASSERT_GT(panel->parameter_form->params_grid_layout->count(), 0);
  panel->clear_param_widgets();
  EXPECT_EQ(panel->parameter_form->params_grid_layout->count(), 0);
  EXPECT_TRUE(panel->parameter_form->param_widgets.empty());
  log.clear();
  panel->clear_param_widgets();  // an empty form clears without complaint
  EXPECT_TRUE(log.has("DEBUG",
                      "MasksBrowserPanel._clear_param_widgets_impl: Parameter widgets cleared "
                      "successfully"));
}

TEST_F(MaskPanelTest, CaptureFittedParameters) {
  make();
  load_capture(plant_capture({"PSD"}, 3, 5));
  std::vector<OperationParameter> params{
      OperationParameter({.name = "area",
                          .param_type = ParameterType::IMAGE_PIXEL_RANGE,
                          .default_value = Value::list({10, 100}),
                          .min_value = 0,
                          .max_value = 1000}),
      OperationParameter({.name = "channel",
                          .param_type = ParameterType::CHANNEL_CHOICE,
                          .default_value = Value::list({"CHL/Chlfl", "Fm"})}),
  };
  panel->_update_dynamic_parameters(params);
  EXPECT_EQ(params[0].max_value, Value(15));
  EXPECT_EQ(params[0].default_value, Value::list({10, 7}));  // the lower end is not touched
  EXPECT_EQ(params[1].choices, Value::list({"PSD/F0", "PSD/Fm"}));
  EXPECT_EQ(params[1].default_value, Value("PSD/Fm"));

  // A channel default that is not text ends the pass with a log line.
  params[1].default_value = Value::list({5});
  panel->_update_dynamic_parameters(params);
  EXPECT_TRUE(log.contains("MasksBrowserPanel._update_dynamic_parameters: Error - "));

  // Without a capture nothing changes.
  controller.state.set_current_capture(nullptr);
  std::vector<OperationParameter> kept = params;
  panel->_update_dynamic_parameters(kept);
  EXPECT_EQ(kept, params);
}

// A capture change fits the form's channel lists and pixel ranges to the
// new capture; values that still fit stay, the others take the new
// defaults. The form itself is not rebuilt and no preview starts.
TEST_F(MaskPanelTest, ACaptureChangeRefitsTheFormKeepingWhatStillFits) {
  make();
  load_capture(plant_capture({"PSD"}, 6, 8));
  choose("form_op");
  auto* channel = widget<QComboBox>("channel");
  auto* area = widget<LabeledRangeSlider>("area");
  ASSERT_TRUE(channel && area);
  auto items = [&] {
    Strings out;
    for (int i = 0; i < channel->count(); ++i) out.push_back(text_of(channel, i));
    return out;
  };
  EXPECT_EQ(items(), (Strings{"PSD/F0", "PSD/Fm"}));
  EXPECT_EQ(area->maximum(), 48);
  panel->_set_param_value("channel", "PSD/F0");
  panel->_set_param_value("area", Value::list({2, 30}));
  const int previews = runs;

  // Larger, with PSD among others: new lists, the user's values kept.
  load_capture(plant_capture({"CHL", "PSD"}, 10, 10));
  panel->refresh();
  EXPECT_EQ(widget<QComboBox>("channel"), channel);
  EXPECT_EQ(items(), (Strings{"CHL/Chlfl", "PSD/F0", "PSD/Fm"}));
  EXPECT_EQ(channel->currentText(), "PSD/F0");
  EXPECT_EQ(area->maximum(), 100);
  EXPECT_EQ(area->value(), std::make_pair(2, 30));

  // Without PSD and too small for the range: the fitted defaults.
  load_capture(plant_capture({"CHL"}, 4, 5));
  panel->refresh();
  EXPECT_EQ(items(), Strings{"CHL/Chlfl"});
  EXPECT_EQ(channel->currentText(), "CHL/Chlfl");
  EXPECT_EQ(area->maximum(), 20);
  EXPECT_EQ(area->value(), std::make_pair(1, 10));
  EXPECT_EQ(form().at("channel"), Value("CHL/Chlfl"));
  EXPECT_EQ(runs, previews);

  // The real automatic segmentation after a CHL capture, on a PSD one.
  choose("auto_mask");
  EXPECT_EQ(widget<QComboBox>("input_channel")->currentText(), "CHL/Chlfl");
  load_capture(plant_capture({"PSD"}, 6, 8));
  panel->refresh();
  EXPECT_EQ(widget<QComboBox>("input_channel")->currentText(), "PSD/Fm");
  EXPECT_EQ(form().at("input_channel"), Value("PSD/Fm"));

  // An operation the new capture does not offer leaves no form behind.
  choose("form_op");
  controller.state.set_current_mask_operation(std::nullopt);
  auto only_colour = plant_capture({"CLR"});
  load_capture(only_colour);
  set_mask_operation_modules_for_testing(std::vector<OperationModule>{});
  panel->refresh();
  EXPECT_EQ(panel->current_operation_key(), "");
  EXPECT_TRUE(panel->parameter_form->param_widgets.empty());
  EXPECT_TRUE(panel->parameter_form->params_group->isHidden());
}

// ---- Choosing a row

TEST_F(MaskPanelTest, ChoosingARowBuildsTheFormAndPreviews) {
  make();
  load_capture();
  panel->refresh();
  // An operation that needs a pick first gets no preview.
  panel->mask_operation_combobox->setCurrentIndex(row_of("grab_op"));
  EXPECT_EQ(controller.state.current_mask_operation(), "grab_op");
  EXPECT_EQ(runs, 0);
  panel->mask_operation_combobox->setCurrentIndex(row_of("thresh_op"));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(controller.state.show_mask_preview());
  // The placeholder hides the form (its widgets stay) and previews nothing.
  panel->mask_operation_combobox->setCurrentIndex(0);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(panel->parameter_form->params_group->isHidden());
  EXPECT_FALSE(panel->preview_button->isEnabled());
  EXPECT_EQ(panel->parameter_form->param_widgets.size(), 2u);
  EXPECT_EQ(controller.state.current_mask_operation(), "thresh_op");
  EXPECT_FALSE(controller.state.show_mask_preview());

  // Without a capture a change of row only warns.
  controller.state.set_current_capture(nullptr);
  log.clear();
  panel->mask_operation_combobox->setCurrentIndex(row_of("thresh_op"));
  EXPECT_TRUE(log.has("WARNING",
                      "MasksBrowserPanel.on_operation_changed: No current capture available, "
                      "cannot setup operation parameters"));
  EXPECT_TRUE(panel->parameter_form->params_group->isHidden());
}

// ---- Picks

class MaskPanelPickTest : public MaskPanelTest {
 protected:
  void SetUp() override {
    make();
    viewer.set_image(frame(), "F0");
    viewer_panel.viewer = &viewer;
    load_capture();
  }
  void TearDown() override { viewer_panel.viewer = nullptr; }

  // Two rectangles of the 8 x 6 frame, in viewer pixels.
  static std::vector<ViewerRect> rects(int n) {
    std::vector<ViewerRect> out;
    for (int i = 0; i < n; ++i) out.push_back({1.0 + i, 1.0, 2.0, 2.0});
    return out;
  }

  InteractiveImageViewer viewer;
};

TEST_F(MaskPanelPickTest, ButtonTextsFollowThePickAndPicksAccumulate) {
  choose("pick_op");
  const std::vector<QPushButton*> picks = buttons_with(panel, "Draw rectangles");
  ASSERT_EQ(picks.size(), 2u);
  const QString own_style = picks[0]->styleSheet();
  const int previews = runs;

  // The clicked button (the first) shows the pick, the other keeps its look.
  picks[0]->click();
  EXPECT_TRUE(controller.state.pick_mode().active);
  EXPECT_FALSE(panel->isEnabled());
  EXPECT_EQ(picks[0]->text().toStdString(), "Drawing rects \u2014 right-click or Esc to cancel");
  EXPECT_TRUE(picks[0]->styleSheet().contains("#c0392b"));
  EXPECT_EQ(picks[1]->text(), "Draw rectangles");
  emit viewer.pick_count_changed(1);
  EXPECT_EQ(picks[0]->text().toStdString(), "1 rect \u2014 right-click to finish");
  emit viewer.pick_count_changed(2);
  EXPECT_EQ(picks[0]->text().toStdString(), "2 rects \u2014 right-click to finish");
  // The viewer dropped the shapes drawn (a cleared image tells 0): the
  // button says so, as at the start of the pick.
  emit viewer.pick_count_changed(0);
  EXPECT_EQ(picks[0]->text().toStdString(), "Drawing rects \u2014 right-click or Esc to cancel");
  emit viewer.pick_count_changed(2);

  controller.exit_pick_mode(ViewerGeometry(rects(2)));
  EXPECT_TRUE(panel->isEnabled());
  EXPECT_EQ(picks[0]->text(), "Draw rectangles");
  EXPECT_EQ(picks[0]->styleSheet(), own_style);
  EXPECT_EQ(widget<RectListWidget>("rects")->text(), "2 rectangles selected");
  EXPECT_EQ(panel->_pick_accumulator.at("pick_op").geom_count, 2);
  EXPECT_EQ(runs, previews + 1);  // one preview for the pick
  EXPECT_EQ(form().at("rects").as_list()[0], Value::list({25.0, 33.3333, 25.0, 33.3333}));

  // The next pick starts from the two shapes already held.
  picks[1]->click();
  EXPECT_EQ(picks[1]->text().toStdString(), "2 rects \u2014 right-click to finish");
  emit viewer.pick_count_changed(1);
  EXPECT_EQ(picks[1]->text().toStdString(), "3 rects \u2014 right-click to finish");
  // Back to none drawn in this pick: the two held are still counted.
  emit viewer.pick_count_changed(0);
  EXPECT_EQ(picks[1]->text().toStdString(), "2 rects \u2014 right-click to finish");
  emit viewer.pick_count_changed(1);
  controller.exit_pick_mode(ViewerGeometry(rects(1)));
  EXPECT_EQ(widget<RectListWidget>("rects")->text(), "3 rectangles selected");
  EXPECT_EQ(panel->_pick_accumulator.at("pick_op").geom_count, 3);

  // Escape: the button comes back, nothing is called back or kept anew.
  picks[0]->click();
  const int before = runs;
  controller.exit_pick_mode();
  EXPECT_EQ(picks[0]->text(), "Draw rectangles");
  EXPECT_EQ(runs, before);
  EXPECT_EQ(panel->_pick_accumulator.at("pick_op").geom_count, 3);

  // Another operation drops everything picked.
  choose("thresh_op");
  EXPECT_TRUE(panel->_pick_accumulator.empty());
}

TEST_F(MaskPanelPickTest, PicksStartFromTheFormAndNonAccumulatingPicksStartFresh) {
  choose("pick_op");
  // Rectangles already in the form (from a workflow) seed the first pick.
  panel->_set_param_value("rects", Value::list({Value::list({50.0, 50.0, 10.0, 10.0})}));
  QPushButton* pick = buttons_with(panel, "Draw rectangles")[0];
  pick->click();
  EXPECT_EQ(pick->text().toStdString(), "1 rect \u2014 right-click to finish");
  controller.exit_pick_mode(ViewerGeometry(rects(1)));
  EXPECT_EQ(widget<RectListWidget>("rects")->text(), "2 rectangles selected");

  // A pick that does not accumulate holds only its own shapes; its
  // operation is previewed only after the pick.
  const int previews = runs;
  choose("grab_op");
  EXPECT_EQ(runs, previews);
  QPushButton* grab = buttons_with(panel, "Draw rectangles")[0];
  for (int n : {2, 1}) {
    grab->click();
    EXPECT_EQ(grab->text().toStdString(), "Drawing rects \u2014 right-click or Esc to cancel");
    controller.exit_pick_mode(ViewerGeometry(rects(n)));
    EXPECT_EQ(panel->_pick_accumulator.at("grab_op").geom_count, n);
    EXPECT_EQ(form().at("rects").as_list().size(), static_cast<size_t>(n));
  }
  EXPECT_EQ(runs, previews + 2);
}

TEST_F(MaskPanelPickTest, PicksNeedACaptureAndADataImage) {
  choose("pick_op");
  QPushButton* pick = buttons_with(panel, "Draw rectangles")[0];
  const QString style = pick->styleSheet();
  controller.state.set_current_capture(nullptr);
  pick->click();
  EXPECT_TRUE(log.has("WARNING",
                      "MasksBrowserPanel._on_pick_requested: no current capture, "
                      "aborting"));
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_EQ(pick->styleSheet(), style);

  load_capture();
  viewer.set_image(frame(), "Curve VISUALISATION");
  pick->click();
  EXPECT_EQ(prompter.boxes(),
            Strings{"information: Drawing not available: Drawing is not available on curve "
                    "visualisation images.\nSwitch to a data image in the viewer and try again."});
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_EQ(pick->text(), "Draw rectangles");
}

TEST(MaskPanelPickLabels, CountTexts) {
  EXPECT_EQ(_pick_count_label("rects", 1), "1 rect \u2014 right-click to finish");
  EXPECT_EQ(_pick_count_label("rects", 3), "3 rects \u2014 right-click to finish");
  EXPECT_EQ(_pick_count_label("points", 1), "1 point \u2014 right-click to finish");
  EXPECT_EQ(_pick_count_label("points", 0), "0 points \u2014 right-click to finish");
  EXPECT_EQ(_pick_count_label("rect", 2), "");
  ASSERT_EQ(PICK_ACTIVE_LABELS.size(), 3u);
  for (const auto& [mode, label] : PICK_ACTIVE_LABELS) {
    EXPECT_NE(label.find("right-click or Esc to cancel"), std::string::npos) << mode;
  }
  EXPECT_EQ(PICK_ACTIVE_LABELS.at("rect"), "Drawing rect \u2014 right-click or Esc to cancel");
  EXPECT_EQ(PICK_ACTIVE_LABELS.count("point"), 0u);
}

// ---- Form state across a refresh

TEST_F(MaskPanelTest, ComboRestoreByDataThenTextThenIndex) {
  make();
  choose("form_op");
  const int previews = runs;
  auto restore = [&](const Value& data, const std::string& text, int index) {
    ValueMap record;
    record["text"] = text;
    record["index"] = index;
    record["data"] = data;
    panel->_saved_parameter_values = {};
    panel->_saved_parameter_values["palette"] = Value(record);
    panel->_saved_operation_selection = "form_op";
    panel->_should_restore_state = true;
    panel->_restore_ui_state();
    return widget<QComboBox>("palette")->currentIndex();
  };
  EXPECT_EQ(restore("Red", "    A", 4), 1);         // by data, whatever the text says
  EXPECT_EQ(restore("nothing", "    A", 0), 4);     // by text
  EXPECT_EQ(restore(Value(), "nothing", 3), 3);     // by index
  EXPECT_EQ(restore(Value(), "", -1), 3);           // unchanged
  EXPECT_EQ(restore("nothing", "nothing", 99), 3);  // unchanged
  EXPECT_EQ(runs, previews);                        // no preview from a restore

  // One save serves one restore.
  panel->_set_param_value("count", 42);
  panel->_save_ui_state();
  panel->_set_param_value("count", 1);
  panel->_restore_ui_state();
  EXPECT_EQ(form().at("count"), Value(42));
  panel->_set_param_value("count", 1);
  panel->_restore_ui_state();
  EXPECT_EQ(form().at("count"), Value(1));
  // Labels keep nothing; rectangle lists keep their list.
  panel->_save_ui_state();
  EXPECT_EQ(panel->_saved_parameter_values.count("info_label"), 0u);
  EXPECT_EQ(panel->_saved_parameter_values.at("rects"), Value(ValueList{}));
  EXPECT_EQ(panel->_saved_parameter_values.at("tint"), Value::list({12, 34, 56}));
}

}  // namespace
}  // namespace vx::test
