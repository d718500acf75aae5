#pragma once
// The start-up picture with "Loading..." while the program is being built.
class QApplication;
class QSplashScreen;

namespace vx {

// Height limit of the splash picture for a screen's available height.
int splash_height_limit(int available_height);

// Shows the splash picture, scaled down (never up) to 0.4 of the available
// height of the screen under the mouse pointer (the primary screen when the
// pointer is on none), with "Loading..." at the bottom, and lets the
// application paint it. Null when the picture file does not exist. The
// caller owns the window and closes it.
QSplashScreen* show_splash(QApplication& app);

}  // namespace vx
