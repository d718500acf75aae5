#pragma once
// The looks the mask panel's sections share: the group boxes and the
// buttons, in the colours of the palette.
#include <string>

class QPushButton;
class QWidget;

namespace vx {

// A green-framed group box whose title sits in its frame; `spacing` is its
// margin and padding at the top ("5px", "10px").
std::string mask_group_box_sheet(const char* spacing);

// The rules of a button's sheet; empty `min_height` and `disabled` leave
// theirs out.
struct MaskButtonLook {
  std::string background, color, border, padding, min_height, hover, disabled;
};
std::string mask_button_sheet(const MaskButtonLook& b);

// What every button of the panel looks like while disabled (a disabled "Add
// to Workflow" must not look like one to press).
std::string mask_disabled_look();

// A button with that look, named for assistive technology by its text.
QPushButton* make_mask_button(const char* text, const MaskButtonLook& look, QWidget* parent);

}  // namespace vx
