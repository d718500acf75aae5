#pragma once
// Widget helpers shared by the panels and dialogs.
#include <string>

class QComboBox;
class QLabel;
class QString;
class QWidget;

namespace vx {

// Makes a left click on the slider's groove set the value at the clicked
// position at once (no page step, no drag); a press on the handle drags as
// usual and other buttons behave as on any slider. `labeled_slider` is a
// labelled slider composite (its inner QSlider is patched) or a QSlider
// itself; a widget without a slider is left alone. Patching again changes
// nothing.
void patch_slider_click_to_position(QWidget* labeled_slider);

// Shows `text` in a label that names a changing state, and makes it the
// label's accessible description too, so that a screen reader reading the
// label's fixed name reads the state with it.
void set_state_text(QLabel* label, const QString& text);

// The grey of hints and muted texts ("#rrggbb"), made readable on the dark
// background.
std::string hint_text_colour();

// Names a combo box for assistive technology. Qt on Linux gives a combo
// box its current text as its name; here the name is `name`, the current
// text its value, and its items (the rows of its model) are list items a
// reader hears as selected, or unavailable for rows that cannot be chosen
// (section headers).
void set_combo_box_name(QComboBox* box, const QString& name);

// Tab bars as assistive technology reads them from here on: each tab a
// page tab that says whether it is the selected one.
void install_tab_bar_accessibility();

}  // namespace vx
