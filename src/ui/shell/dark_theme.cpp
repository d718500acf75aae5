/*
 * Sets up the application's appearance from a proxy around Fusion and a palette made of the kit's
 * colours. apply_dark_theme() installs both; from then on drawPrimitive() intercepts check box and
 * radio indicators and paints them with a changed copy of their palette. Other elements go to
 * Fusion untouched.
 */
#include "ui/shell/dark_theme.h"

#include <QApplication>
#include <QColor>
#include <QStyleFactory>
#include <QStyleOption>

#include "core/ui_kit.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {
QColor colour(const BrenlowColor& c) { return QColor(QString::fromStdString(c.hex())); }
}  // namespace

QPalette dark_palette() {
  QPalette p;
  p.setColor(QPalette::Window, colour(BrenlowColors::DARK_GRAY));
  p.setColor(QPalette::Base, colour(BrenlowColors::DARK_GRAY));
  p.setColor(QPalette::AlternateBase, colour(BrenlowColors::DARK_GRAY));
  p.setColor(QPalette::Button, colour(BrenlowColors::DARK_GRAY));
  p.setColor(QPalette::WindowText, colour(BrenlowColors::SILVER));
  p.setColor(QPalette::Text, colour(BrenlowColors::SILVER));
  p.setColor(QPalette::ButtonText, colour(BrenlowColors::SILVER));
  p.setColor(QPalette::Highlight, colour(BrenlowColors::DARK_GREEN));
  p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  p.setColor(QPalette::Mid, colour(BrenlowColors::MID_GRAY));
  // The calls above set a role for every colour group, Disabled included, so these overrides have
  // to follow them.
  p.setColor(QPalette::Disabled, QPalette::WindowText, colour(BrenlowColors::GRAY));
  p.setColor(QPalette::Disabled, QPalette::Text, colour(BrenlowColors::GRAY));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, colour(BrenlowColors::GRAY));
  // Qt's own placeholder is half-transparent black: unreadable on the base.
  p.setColor(QPalette::PlaceholderText, QColor(QString::fromStdString(hint_text_colour())));
  return p;
}

// The proxy takes ownership of the Fusion style it wraps.
DarkThemeStyle::DarkThemeStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

QPalette DarkThemeStyle::indicator_palette(QPalette palette) {
  // Fusion's outline is the window colour darkened; the fill is the base.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // Both roles are set in each group, so disabled and inactive indicators keep a visible outline
    // as well.
    palette.setColor(group, QPalette::Window, colour(BrenlowColors::LIGHT_GRAY));
    palette.setColor(group, QPalette::Base, colour(BrenlowColors::CHARCOAL));
  }
  return palette;
}

void DarkThemeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
  // Item views draw their check boxes through PE_IndicatorCheckBox too.
  if (option && (element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton)) {
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
      // The option is const and belongs to the caller, so a copy carries the new palette and the
      // widget's own colours stay as they are.
      QStyleOptionButton recoloured(*button);
      recoloured.palette = indicator_palette(button->palette);
      QProxyStyle::drawPrimitive(element, &recoloured, painter, widget);
      return;
    }
  }
  // Also reached by indicators whose option is null or not a button option.
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void apply_dark_theme(QApplication& app) {
  // The application takes ownership of the style.
  app.setStyle(new DarkThemeStyle);
  app.setPalette(dark_palette());
}

}  // namespace vx
