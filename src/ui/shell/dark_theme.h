#pragma once
// The program's look: the Fusion style and the dark palette.
#include <QPalette>

class QApplication;

namespace vx {

// The dark palette: window, base, buttons in DARK_GRAY, text in SILVER,
// selection in DARK_GREEN with white text, MID_GRAY for Mid, and GRAY text
// for disabled widgets. Roles not named keep Qt's defaults.
QPalette dark_palette();

// Fusion style and the dark palette on `app`.
void apply_dark_theme(QApplication& app);

}  // namespace vx
