#include "ui/widgets/ui_widgets_kit.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <memory>
#include <vector>

namespace vx {
namespace {

// A value label beside a slider, as the parameter widgets compose them.
class LabeledSlider : public QWidget {
 public:
  LabeledSlider() {
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(new QLabel("50", this));
    slider = new QSlider(Qt::Horizontal, this);
    layout->addWidget(slider);
  }
  QSlider* slider;
};

std::unique_ptr<QSlider> shown_slider(Qt::Orientation o, int value) {
  auto s = std::make_unique<QSlider>(o);
  s->setRange(0, 100);
  s->setPageStep(10);
  s->setValue(value);
  if (o == Qt::Horizontal)
    s->resize(220, 24);
  else
    s->resize(24, 220);
  s->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(s.get()));
  return s;
}

QRect handle_rect(QSlider* s) {
  struct Access : QSlider {
    using QSlider::initStyleOption;
  };
  QStyleOptionSlider opt;
  void (QSlider::*init)(QStyleOptionSlider*) const = &Access::initStyleOption;
  (s->*init)(&opt);
  return s->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, s);
}

TEST(PatchSliderClick, GrooveJumpHandleDragAndOtherButtons) {
  // A left click on the groove left of the handle jumps there and starts no drag.
  auto s = shown_slider(Qt::Horizontal, 80);
  patch_slider_click_to_position(s.get());
  patch_slider_click_to_position(s.get());  // a second patch changes nothing
  QSignalSpy pressed(s.get(), &QSlider::sliderPressed);
  const int y = s->height() / 2;
  QTest::mousePress(s.get(), Qt::LeftButton, {}, QPoint(s->width() / 4, y));
  EXPECT_FALSE(s->isSliderDown());
  EXPECT_GE(s->value(), 20);
  EXPECT_LE(s->value(), 26);
  QTest::mouseRelease(s.get(), Qt::LeftButton, {}, QPoint(s->width() / 4, y));
  EXPECT_EQ(pressed.count(), 0);
  QTest::mouseClick(s.get(), Qt::LeftButton, {}, QPoint(1, y));
  EXPECT_EQ(s->value(), 0);
  QTest::mouseClick(s.get(), Qt::LeftButton, {}, QPoint(s->width() - 2, y));
  EXPECT_EQ(s->value(), 100);

  // A press on the handle drags as usual.
  s->setValue(50);
  const QPoint grip = handle_rect(s.get()).center();
  QTest::mousePress(s.get(), Qt::LeftButton, {}, grip);
  EXPECT_TRUE(s->isSliderDown());
  EXPECT_EQ(s->value(), 50);
  EXPECT_EQ(pressed.count(), 1);
  QTest::mouseMove(s.get(), grip + QPoint(40, 0));
  QTest::mouseRelease(s.get(), Qt::LeftButton, {}, grip + QPoint(40, 0));
  EXPECT_FALSE(s->isSliderDown());
  EXPECT_GT(s->value(), 60);

  // Other buttons behave as on an unpatched slider.
  auto plain = shown_slider(Qt::Horizontal, 80);
  s->setValue(80);
  for (Qt::MouseButton b : {Qt::RightButton, Qt::MiddleButton}) {
    QTest::mouseClick(s.get(), b, {}, QPoint(s->width() / 4, y));
    QTest::mouseClick(plain.get(), b, {}, QPoint(plain->width() / 4, y));
    EXPECT_EQ(s->value(), plain->value()) << b;
  }
}

TEST(PatchSliderClick, FindsTheInnerSliderAndFollowsTheDrawnDirection) {
  LabeledSlider composite;
  composite.slider->setRange(0, 100);
  composite.slider->setValue(90);
  composite.resize(300, 30);
  composite.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&composite));
  patch_slider_click_to_position(&composite);
  QTest::mouseClick(composite.slider, Qt::LeftButton, {},
                    QPoint(1, composite.slider->height() / 2));
  EXPECT_EQ(composite.slider->value(), 0);

  // A vertical slider has its maximum at the top: a click there moves up.
  auto v = shown_slider(Qt::Vertical, 0);
  patch_slider_click_to_position(v.get());
  QTest::mouseClick(v.get(), Qt::LeftButton, {}, QPoint(v->width() / 2, 1));
  EXPECT_EQ(v->value(), 100);
  QTest::mouseClick(v.get(), Qt::LeftButton, {}, QPoint(v->width() / 2, v->height() / 4));
  EXPECT_GE(v->value(), 70);
  EXPECT_LE(v->value(), 80);

  // A widget without a slider is left alone.
  QLabel label("no slider");
  patch_slider_click_to_position(&label);
  patch_slider_click_to_position(nullptr);
}

// A named combo box as a screen reader reads it: its name, its current
// text as the value, its rows as items, a section header not choosable.
TEST(ComboBoxName, NameValueAndItemsAsAReaderHearsThem) {
  QComboBox plain;
  plain.addItems({"INFO", "DEBUG"});
  plain.setAccessibleName("Unnamed by us");
  QComboBox box;
  auto* model = new QStandardItemModel(&box);
  const char* rows[] = {"Select Operation...", "\u2500\u2500 Mask Operations \u2500\u2500",
                        "Threshold", "Otsu"};
  for (const char* text : rows) model->appendRow(new QStandardItem(QString::fromUtf8(text)));
  model->item(1)->setEnabled(false);
  box.setModel(model);
  set_combo_box_name(&box, "Mask operation");
  box.setCurrentIndex(2);

  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&box);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::ComboBox);
  EXPECT_EQ(a->text(QAccessible::Name), "Mask operation");
  EXPECT_EQ(a->text(QAccessible::Value), "Threshold");
  ASSERT_EQ(a->childCount(), 4);
  struct Row {
    const char* name;
    bool disabled;
    bool selected;
  };
  const Row expected[] = {{"Select Operation...", false, false},
                          {"\u2500\u2500 Mask Operations \u2500\u2500", true, false},
                          {"Threshold", false, true},
                          {"Otsu", false, false}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    QAccessibleInterface* item = a->child(i);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(a->indexOfChild(item), i);
    EXPECT_EQ(item->parent(), a);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(item->text(QAccessible::Name).toStdString(), expected[i].name);
    EXPECT_EQ(item->state().disabled, expected[i].disabled);
    EXPECT_EQ(item->state().selectable, !expected[i].disabled);
    EXPECT_EQ(item->state().selected, expected[i].selected);
  }
  // Choosing an item by its action; a header cannot be chosen.
  auto* otsu = a->child(3)->actionInterface();
  ASSERT_NE(otsu, nullptr);
  otsu->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(box.currentIndex(), 3);
  EXPECT_EQ(a->text(QAccessible::Value), "Otsu");
  EXPECT_TRUE(a->child(1)->actionInterface()->actionNames().isEmpty());
  // The name stays when the choice changes.
  box.setCurrentIndex(0);
  EXPECT_EQ(a->text(QAccessible::Name), "Mask operation");
  // Fewer rows: the items past the end are gone.
  model->removeRows(2, 2);
  EXPECT_EQ(a->childCount(), 2);

  // A combo box not named this way keeps Qt's own interface.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&plain)->role(), QAccessible::ComboBox);
}

// Page tabs as a reader reads them: each a page tab by its text, the
// current one selected; the bar of a tab widget named as the tab widget.
TEST(TabBarAccessibility, TabsSayWhichIsSelected) {
  install_tab_bar_accessibility();
  QTabWidget tabs;
  tabs.setAccessibleName("Pipeline steps");
  tabs.addTab(new QWidget, "Data");
  tabs.addTab(new QWidget, "Masks and &Operations");
  tabs.addTab(new QWidget, "Off");
  tabs.setTabEnabled(2, false);
  tabs.show();
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(tabs.tabBar());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::PageTabList);
  EXPECT_EQ(bar->text(QAccessible::Name), "Pipeline steps");
  ASSERT_EQ(bar->childCount(), 3);
  const auto selected = [&] {
    std::vector<bool> out;
    for (int i = 0; i < bar->childCount(); ++i) out.push_back(bar->child(i)->state().selected);
    return out;
  };
  EXPECT_EQ(bar->child(1)->role(), QAccessible::PageTab);
  EXPECT_EQ(bar->child(1)->text(QAccessible::Name), "Masks and Operations");
  EXPECT_EQ(bar->indexOfChild(bar->child(2)), 2);
  EXPECT_EQ(selected(), (std::vector<bool>{true, false, false}));
  tabs.setCurrentIndex(1);
  EXPECT_EQ(selected(), (std::vector<bool>{false, true, false}));
  // Pressing a tab chooses it; a disabled tab cannot be chosen.
  EXPECT_TRUE(bar->child(2)->state().disabled);
  EXPECT_TRUE(bar->child(2)->actionInterface()->actionNames().isEmpty());
  bar->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(tabs.currentIndex(), 0);
  EXPECT_EQ(selected(), (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace vx
