#pragma once
// The program's look: the Fusion style and the dark palette.
#include <QPalette>
#include <QProxyStyle>

class QApplication;

namespace vx {

// The dark palette: window, base, buttons in DARK_GRAY, text in SILVER,
// selection in DARK_GREEN with white text, MID_GRAY for Mid, and GRAY text
// for disabled widgets. Roles not named keep Qt's defaults.
QPalette dark_palette();

// Fusion with visible check boxes and radio buttons on the dark palette:
// Fusion outlines an indicator a shade darker than the window colour and
// fills it with the base colour, both the dark background here, so the
// indicators (also those of item views) are drawn with a light outline on
// a charcoal fill.
class DarkThemeStyle : public QProxyStyle {
 public:
  DarkThemeStyle();
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  // The palette an indicator is drawn with.
  static QPalette indicator_palette(QPalette palette);
};

// DarkThemeStyle and the dark palette on `app`.
void apply_dark_theme(QApplication& app);

}  // namespace vx
