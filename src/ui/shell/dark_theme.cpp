#include "ui/shell/dark_theme.h"

#include <QApplication>
#include <QColor>

#include "core/ui_kit.h"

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
  p.setColor(QPalette::Disabled, QPalette::WindowText, colour(BrenlowColors::GRAY));
  p.setColor(QPalette::Disabled, QPalette::Text, colour(BrenlowColors::GRAY));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, colour(BrenlowColors::GRAY));
  return p;
}

void apply_dark_theme(QApplication& app) {
  app.setStyle("Fusion");
  app.setPalette(dark_palette());
}

}  // namespace vx
