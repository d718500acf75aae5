/*
 * Builds the Qt style sheet text for group boxes and buttons out of palette colours. A look goes
 * through mask_button_sheet into the button that make_mask_button returns, and mask_disabled_look
 * gives text meant for the look's `disabled` field. The fields are pasted in as they come, so each
 * must be valid style sheet text.
 */
#include "ui/panels/mask/mask_panel_style.h"

#include <QPushButton>
#include <QString>

#include "core/ui_kit.h"

namespace vx {

namespace {
std::string hex(const BrenlowColor& c) { return c.hex(); }
}  // namespace

std::string mask_group_box_sheet(const char* spacing) {
  return "QGroupBox { font-weight: bold; border: 2px solid " + hex(BrenlowColors::MID_GREEN) +
         "; border-radius: 5px; margin-top: " + spacing + "; padding-top: " + spacing +
         "; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; color: " + hex(BrenlowColors::SILVER) +
         "; } QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px 0 5px; "
         "color: " +
         hex(BrenlowColors::MID_GREEN) + "; }";
}

std::string mask_button_sheet(const MaskButtonLook& b) {
  std::string s = "QPushButton { background-color: " + b.background + "; color: " + b.color +
                  "; border: 1px solid " + b.border + "; padding: " + b.padding +
                  "; border-radius: 4px; font-weight: bold;" +
                  (b.min_height.empty() ? "" : " min-height: " + b.min_height + ";") +
                  " } QPushButton:hover { " + b.hover + " }";
  // Of rules that match with equal weight the later one wins, so the disabled rule stands after
  // the hover rule.
  if (!b.disabled.empty()) s += " QPushButton:disabled { " + b.disabled + " }";
  return s;
}

std::string mask_disabled_look() {
  return "background-color: " + hex(BrenlowColors::LIGHT_GRAY) + "; color: " +
         readable_text(BrenlowColors::GRAY, {BrenlowColors::LIGHT_GRAY}, kDisabledTextContrast) +
         ";";
}

// `parent` may be null; whoever adds the button to a layout then gives it its owner.
QPushButton* make_mask_button(const char* text, const MaskButtonLook& look, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(QString::fromStdString(mask_button_sheet(look)));
  b->setAccessibleName(text);
  return b;
}

}  // namespace vx
