#include "ui/shell/dark_theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QStyleFactory>
#include <QTreeWidget>
#include <algorithm>
#include <memory>
#include <vector>

#include "ui/shell/sheet_contrast.h"

namespace vx {
namespace {

TEST(DarkTheme, PaletteRolesInEveryGroupAndDisabledText) {
  const QPalette p = dark_palette();
  struct Role {
    QPalette::ColorRole role;
    const char* colour;
  };
  const Role all_groups[] = {
      {QPalette::Window, "#272829"},        {QPalette::Base, "#272829"},
      {QPalette::AlternateBase, "#272829"}, {QPalette::Button, "#272829"},
      {QPalette::Highlight, "#3b5c3f"},     {QPalette::HighlightedText, "#ffffff"},
      {QPalette::Mid, "#555555"},
  };
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const auto& r : all_groups) {
      EXPECT_EQ(p.color(group, r.role).name().toStdString(), r.colour) << r.role;
    }
  }
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    EXPECT_EQ(p.color(QPalette::Active, role).name().toStdString(), "#cccccc");
    EXPECT_EQ(p.color(QPalette::Inactive, role).name().toStdString(), "#cccccc");
    EXPECT_EQ(p.color(QPalette::Disabled, role).name().toStdString(), "#7f8c8d");
  }
}

// Every text role of the palette reads on the background it is drawn on;
// the placeholder too (Qt's own is half-transparent black, 1.25:1).
TEST(DarkTheme, PaletteTextsReachTheirContrast) {
  const QPalette p = dark_palette();
  struct Pair {
    QPalette::ColorGroup group;
    QPalette::ColorRole text;
    QPalette::ColorRole background;
    double floor;
  };
  std::vector<Pair> pairs;
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    pairs.push_back({group, QPalette::WindowText, QPalette::Window, 4.5});
    pairs.push_back({group, QPalette::Text, QPalette::Base, 4.5});
    pairs.push_back({group, QPalette::ButtonText, QPalette::Button, 4.5});
    pairs.push_back({group, QPalette::HighlightedText, QPalette::Highlight, 4.5});
    pairs.push_back({group, QPalette::PlaceholderText, QPalette::Base, 4.5});
  }
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    pairs.push_back({QPalette::Disabled, role, QPalette::Window, 3.0});
  }
  for (const auto& pair : pairs) {
    const QColor text = p.color(pair.group, pair.text);
    const QColor background = p.color(pair.group, pair.background);
    EXPECT_EQ(text.alpha(), 255) << pair.text;
    EXPECT_GE(test::contrast_ratio(text, background), pair.floor)
        << pair.group << " " << pair.text << ": " << text.name().toStdString() << " on "
        << background.name().toStdString();
  }
}

// The largest grey-level distance of any pixel of `w` from the dark window
// colour: how visible the lightest thing drawn is.
int contrast_with_window(QWidget& w) {
  const QImage image = w.grab().toImage();
  const int background = qGray(dark_palette().color(QPalette::Window).rgb());
  int most = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      most = std::max(most, std::abs(qGray(image.pixel(x, y)) - background));
    }
  }
  return most;
}

// Unticked boxes without text, drawn by `style`: a plain check box, and the
// check indicator of a tree row under a style sheet (as the operations tree).
std::pair<int, int> unticked_box_contrast(QStyle* style) {
  // Widgets under a style sheet take the application's palette.
  struct PaletteGuard {
    QPalette saved = QApplication::palette();
    PaletteGuard() { QApplication::setPalette(dark_palette()); }
    ~PaletteGuard() { QApplication::setPalette(saved); }
  } guard;
  QCheckBox box;
  box.setStyle(style);
  box.setPalette(dark_palette());
  box.resize(24, 24);

  QTreeWidget tree;
  tree.setStyle(style);
  tree.setPalette(dark_palette());
  tree.setStyleSheet("QTreeWidget { border: none; } QTreeWidget::item { padding: 2px; }");
  tree.setHeaderHidden(true);
  tree.setRootIsDecorated(false);
  tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* item = new QTreeWidgetItem(&tree);
  item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
  item->setCheckState(0, Qt::Unchecked);
  tree.resize(60, 30);
  return {contrast_with_window(box), contrast_with_window(tree)};
}

TEST(DarkTheme, UntickedBoxesStandOutFromTheDarkBackground) {
  // Plain Fusion on the dark palette: the boxes all but vanish.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  const auto [plain_box, plain_row] = unticked_box_contrast(fusion.get());
  EXPECT_LT(plain_box, 40);
  EXPECT_LT(plain_row, 40);

  DarkThemeStyle style;
  const auto [box, row] = unticked_box_contrast(&style);
  EXPECT_GT(box, 100);
  EXPECT_GT(row, 100);
  EXPECT_EQ(style.baseStyle()->name().toLower(), "fusion");
}

}  // namespace
}  // namespace vx
