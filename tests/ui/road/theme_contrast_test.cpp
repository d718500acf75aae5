// The contrast of every text the main window's style sheets colour, read
// from the sheets the widgets carry: 4.5:1 for text, 3:1 for the text of
// disabled controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/road/road_window.h"
#include "ui/shell/dark_theme.h"
#include "ui/shell/sheet_contrast.h"

namespace vx {
namespace {

using test::contrast_ratio;
using test::sheet_rules;

// The background a rule without one draws on: for a rule on a part inside
// the widget ("QComboBox QAbstractItemView::item"), that of the part's own
// rule; else the first plain rule with a background in the widget's own
// sheet or an ancestor's, else the window.
std::vector<QColor> inherited_background(const QWidget* w, const QString& selector) {
  const int inside = selector.lastIndexOf(' ');
  if (inside > 0) {
    const QString part = selector.left(
        selector.indexOf(':', inside) < 0 ? selector.size() : selector.indexOf(':', inside));
    for (const auto& rule : sheet_rules(w->styleSheet())) {
      if (rule.selector == part && !rule.background.empty()) return rule.background;
    }
  }
  for (; w; w = w->parentWidget()) {
    for (const auto& rule : sheet_rules(w->styleSheet())) {
      if (!rule.background.empty() && !rule.selector.contains(':')) return rule.background;
    }
  }
  return {dark_palette().color(QPalette::Window)};
}

// The text colour a rule without one draws in: that of the sheet's first
// plain rule giving one, else the palette's.
std::vector<QColor> inherited_text(const QWidget* w) {
  for (const auto& rule : sheet_rules(w->styleSheet())) {
    if (!rule.text.empty() && !rule.selector.contains(':')) return rule.text;
  }
  return {w->palette().color(w->foregroundRole())};
}

// The window in the program's palette, as the program starts it.
class ThemeContrastTest : public test::road::RoadWindowTest {
 protected:
  struct ProgramPalette {
    const QPalette before = QApplication::palette();
    ProgramPalette() { QApplication::setPalette(dark_palette()); }
    ~ProgramPalette() { QApplication::setPalette(before); }
  } program_palette;
};

TEST_F(ThemeContrastTest, EveryColouredTextOfTheWindowIsReadable) {
  open_window();
  std::vector<std::string> faults;
  auto widgets = window->findChildren<QWidget*>();
  widgets.prepend(window.get());
  for (const QWidget* w : widgets) {
    // Buttons showing only an icon have no text to read.
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    if (button && button->text().isEmpty()) continue;
    const auto* label = qobject_cast<const QLabel*>(w);
    if (label && label->text().isEmpty() && label->pixmap().isNull()) continue;
    for (const auto& rule : sheet_rules(w->styleSheet())) {
      if (rule.text.empty() && rule.background.empty()) continue;
      // Indicators, arrows and grooves hold no text.
      if (rule.selector.contains("::indicator") || rule.selector.contains("::drop-down") ||
          rule.selector.contains("::chunk") || rule.selector.contains("::groove") ||
          rule.selector.contains("::handle") || rule.selector.contains("::pane"))
        continue;
      const bool disabled = rule.selector.contains(":disabled");
      const double floor = disabled ? 3.0 : 4.5;
      const auto backgrounds =
          rule.background.empty() ? inherited_background(w, rule.selector) : rule.background;
      const auto texts = rule.text.empty() ? inherited_text(w) : rule.text;
      for (const QColor& text : texts) {
        for (const QColor& background : backgrounds) {
          const double ratio = contrast_ratio(text, background);
          if (ratio < floor) {
            faults.push_back(
                w->metaObject()->className() + std::string(" '") + w->objectName().toStdString() +
                "' " + w->accessibleName().toStdString() +
                (label ? " \"" + label->text().left(40).toStdString() + "\"" : "") + " [" +
                rule.selector.toStdString() + "] " + text.name().toStdString() + " on " +
                background.name().toStdString() + ": " + std::to_string(ratio) + " {" +
                w->styleSheet().left(80).toStdString() + "}");
          }
        }
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    return all;
  }();
}

// The placeholder of every empty field as Qt draws it in the program's
// palette: the palette the field ends with once its sheet is applied (a
// sheet's text colour gives the placeholder that colour at half opacity),
// laid over the field's own fill.
TEST_F(ThemeContrastTest, EveryPlaceholderOfTheWindowIsReadable) {
  open_window();
  std::vector<std::string> faults;
  int fields = 0;
  for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
    if (edit->placeholderText().isEmpty()) continue;
    ++fields;
    edit->ensurePolished();
    const QColor placeholder = edit->palette().color(QPalette::Active, QPalette::PlaceholderText);
    std::vector<QColor> fill{edit->palette().color(QPalette::Active, QPalette::Base)};
    for (const auto& rule : sheet_rules(edit->styleSheet())) {
      if (!rule.background.empty() && !rule.selector.contains(':')) fill = rule.background;
    }
    for (const QColor& background : fill) {
      const double a = placeholder.alphaF();
      const QColor drawn = QColor::fromRgbF(
          static_cast<float>(a * placeholder.redF() + (1 - a) * background.redF()),
          static_cast<float>(a * placeholder.greenF() + (1 - a) * background.greenF()),
          static_cast<float>(a * placeholder.blueF() + (1 - a) * background.blueF()));
      const double ratio = contrast_ratio(drawn, background);
      if (ratio < 4.5) {
        faults.push_back(edit->accessibleName().toStdString() + " \"" +
                         edit->placeholderText().toStdString() + "\" " +
                         drawn.name().toStdString() + " on " + background.name().toStdString() +
                         ": " + std::to_string(ratio));
      }
    }
  }
  EXPECT_GE(fields, 2);
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace vx
