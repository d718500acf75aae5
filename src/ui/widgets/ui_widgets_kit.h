#pragma once
// Widget helpers shared by the panels and dialogs.
class QWidget;

namespace vx {

// Makes a left click on the slider's groove set the value at the clicked
// position at once (no page step, no drag); a press on the handle drags as
// usual and other buttons behave as on any slider. `labeled_slider` is a
// labelled slider composite (its inner QSlider is patched) or a QSlider
// itself; a widget without a slider is left alone. Patching again changes
// nothing.
void patch_slider_click_to_position(QWidget* labeled_slider);

}  // namespace vx
