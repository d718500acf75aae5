/*
 * Shows one image at a time in an interactive viewer, with a caption, a pixel read-out, two
 * display boxes and zoom buttons. An image arrives through the event bus, is packed into a record
 * and drawn; only after the viewer accepts it does the panel hold a copy, which the boxes later
 * redraw from. Drawing failures go to the controller's status and are taken back after the next
 * picture that succeeds. A refresh looks only at the state: it empties the panel when the capture
 * is gone, otherwise it updates the mask preview. Regions drawn in the viewer are passed to the
 * controller while a pick is active. setup_ui has to run first, since the other methods use the
 * widgets it creates.
 */
#include "ui/panels/browse/result_panel.h"

#include <exception>
#include <utility>
#include <vector>

#include "controller/controller.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "operations/framework/params.h"
#include "ui/qt_bindings.h"
#include "ui/viewer/image_canvas.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Cuts the text at each " > ": "A > B > C" gives "A", "B", "C". Text without a separator comes
// back whole, and an empty text gives one empty part, so the result has at least one element and
// front() and back() are valid on it.
std::vector<std::string> split_context(const std::string& context) {
  std::vector<std::string> parts;
  const std::string sep = " > ";
  size_t start = 0;
  for (size_t at = context.find(sep); at != std::string::npos; at = context.find(sep, start)) {
    parts.push_back(context.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(context.substr(start));
  return parts;
}

// Puts back the earlier blocking state rather than plain false, so a caller that had already
// blocked the box's signals keeps them blocked.
void set_checked_quietly(QCheckBox* box, bool checked) {
  const bool blocked = box->blockSignals(true);
  box->setChecked(checked);
  box->blockSignals(blocked);
}

}  // namespace

ResultsBrowserPanel::ResultsBrowserPanel(Controller* controller_, QWidget* parent)
    : BaseQtfacePanel(controller_, parent) {
  set_panel_module("analysis_mode.panels.result_panel");
}

std::optional<IImageViewer*> ResultsBrowserPanel::image_viewer() const {
  return static_cast<IImageViewer*>(image_viewer_widget);
}

// Translates a pick mode into the region name the viewer reports, so the two can be compared:
// "rect" becomes "rectangle", any other mode passes through as it is.
std::string ResultsBrowserPanel::_mode_to_roi(const std::string& mode) {
  if (mode == "rect") return "rectangle";
  return mode;
}

// The order matters: the two rows create the boxes, buttons and labels, then the viewer is made,
// and only then are the signals connected, because connect_controls uses all of those pointers.
void ResultsBrowserPanel::setup_ui() {
  _current_image.reset();
  _current_viz_overlay.reset();
  _current_display_name.reset();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  layout->addLayout(make_title_row());
  layout->addLayout(make_info_row());

  // Created without a parent; adding it to the panel's layout below makes the panel its parent,
  // and so its owner.
  image_viewer_widget = new InteractiveImageViewer();
  image_viewer_widget->setMinimumSize(200, 200);
  image_viewer_widget->setAccessibleName("Image viewer");
  connect_controls();
  layout->addWidget(image_viewer_widget, 1);
}

// "Image Viewer", the two display boxes and the zoom buttons.
QLayout* ResultsBrowserPanel::make_title_row() {
  auto* title_row = new QHBoxLayout();
  auto* title = new QLabel("Image Viewer", this);
  title->setStyleSheet("font-weight: bold; font-size: 12px;");
  title_row->addWidget(title);
  title_row->addStretch();

  stretch_checkbox = new QCheckBox("Stretch", this);
  stretch_checkbox->setToolTip(
      "Stretch: ON = percentile stretch for visual contrast\n"
      "Stretch: OFF (default) = raw physical range, brightness reflects signal level");
  stretch_checkbox->setChecked(false);
  stretch_checkbox->setStyleSheet(
      qs("color: " + BrenlowColors::MID_GREEN.hex() + "; font-weight: bold;"));
  stretch_checkbox->setAccessibleName("Stretch");
  title_row->addWidget(stretch_checkbox);

  blue_highlight_checkbox = new QCheckBox("Blue Mask Highlight", this);
  blue_highlight_checkbox->setToolTip("Highlight black/masked areas in blue");
  blue_highlight_checkbox->setStyleSheet(
      qs("color: " + BrenlowColors::BLUE_BACKGROUND.hex() + "; font-weight: bold;"));
  blue_highlight_checkbox->setAccessibleName("Blue Mask Highlight");
  title_row->addWidget(blue_highlight_checkbox);

  // The buttons show only symbols, so each gets an accessible name for screen readers. An empty
  // tip leaves the button without a tooltip.
  const auto zoom_button = [&](const QString& text, const QString& name, const QString& tip,
                               int max_width) {
    auto* button = new QPushButton(text, this);
    button->setMaximumWidth(max_width);
    button->setAccessibleName(name);
    if (!tip.isEmpty()) button->setToolTip(tip);
    title_row->addWidget(button);
    return button;
  };
  zoom_out_btn = zoom_button(QString::fromUtf8("\U0001F50D-"), "Zoom out", "", 30);
  zoom_fit_btn = zoom_button(QString::fromUtf8("\u2922"), "Fit to window", "Fit to window", 30);
  zoom_fit_contents_btn = zoom_button(QString::fromUtf8("[\u2922]"), "Fit to contents",
                                      "Fit to contents (zoom to non-empty area)", 36);
  zoom_in_btn = zoom_button(QString::fromUtf8("\U0001F50D+"), "Zoom in", "", 30);
  return title_row;
}

// The image's name and size, and the read-out of the pixel under the mouse.
QLayout* ResultsBrowserPanel::make_info_row() {
  auto* info_row = new QHBoxLayout();
  info_label = new QLabel("No image selected", this);
  info_label->setTextFormat(Qt::PlainText);
  info_label->setStyleSheet(qs("color: " + hint_text_colour() + "; font-size: 10px;"));
  // Labels whose text changes are read by their text.
  info_label->setAccessibleDescription("Image information");
  info_row->addWidget(info_label);
  info_row->addStretch();
  pixel_value_label = new QLabel("Hover over image", this);
  pixel_value_label->setTextFormat(Qt::PlainText);
  pixel_value_label->setStyleSheet(
      qs("color: " + hint_text_colour() + "; font-size: 14px; font-weight: bold;"));
  pixel_value_label->setAlignment(Qt::AlignCenter | Qt::AlignTop);
  pixel_value_label->setAccessibleDescription("Pixel value");
  info_row->addWidget(pixel_value_label);
  return info_row;
}

// To be run once per set of widgets: a second run would connect each signal again and the handlers
// would fire twice.
void ResultsBrowserPanel::connect_controls() {
  // Toggled, not clicked: the keyboard and assistive technology change the
  // boxes too. The panel's own changes are made with the signals blocked.
  connect(stretch_checkbox, &QCheckBox::toggled, this,
          [this] { guarded_slot("_toggle_stretch", [this] { _toggle_stretch(); }); });
  connect(blue_highlight_checkbox, &QCheckBox::toggled, this,
          [this] { guarded_slot("_toggle_blue_highlight", [this] { _toggle_blue_highlight(); }); });
  connect(zoom_out_btn, &QPushButton::clicked, this, [this] { _zoom_out(); });
  connect(zoom_fit_btn, &QPushButton::clicked, this, [this] { _zoom_fit(); });
  connect(zoom_fit_contents_btn, &QPushButton::clicked, this, [this] { _zoom_fit_contents(); });
  connect(zoom_in_btn, &QPushButton::clicked, this, [this] { _zoom_in(); });
  connect(image_viewer_widget, &InteractiveImageViewer::pixel_value_changed, this,
          &ResultsBrowserPanel::_update_pixel_value_display);
  // The highlight can also change from the viewer's side; this keeps the box in step with it.
  connect(image_viewer_widget, &InteractiveImageViewer::blue_mask_highlight_toggled, this,
          &ResultsBrowserPanel::_on_blue_highlight_toggled);
  connect(image_viewer_widget, &InteractiveImageViewer::roi_completed, this,
          &ResultsBrowserPanel::_on_viewer_roi_completed);
  connect(image_viewer_widget, &InteractiveImageViewer::pick_cancelled, this,
          &ResultsBrowserPanel::_on_pick_cancelled);
  // With the panel as receiver, Qt drops this connection when the panel is destroyed, so the event
  // bus may outlive it.
  connect(&controller->events, &UIEventBus::image_selected, this,
          &ResultsBrowserPanel::_on_image_selected_from_event);
}

// The picture itself is not redrawn here; a new one comes only through the image_selected event.
void ResultsBrowserPanel::refresh() { _update_mask_overlay(); }

// ------------------------------------------------------------ Selection

void ResultsBrowserPanel::_on_image_selected_from_event(
    const QString& context, const QString& image_name, const vx::Image& image_data,
    const std::optional<vx::Image>& viz_overlay) {
  // Turns the event into an ImageRecord and hands it to _display_image. An empty image counts as
  // "nothing selected" and clears the panel instead.
  guarded_slot("_on_image_selected_from_event", [&] {
    const std::string at = "ResultsBrowserPanel._on_image_selected_from_event: ";
    const std::string ctx = context.toStdString();
    logger.info(at + "Displaying image '" + image_name.toStdString() + "' from context '" + ctx +
                "'");
    const bool is_array = !image_data.empty();
    logger.debug(at + "Image shape: " + (is_array ? image_data.shape_text() : "N/A") +
                 ", dtype: " + (is_array ? dtype_name(image_data.dtype()) : "N/A"));
    logger.debug(at + "viz_overlay: " + text::boolean(viz_overlay.has_value()));
    if (!is_array) {
      _show_empty_state();
      return;
    }
    if (viz_overlay) logger.info(at + "Using viz_overlay");
    // Each new image starts with both boxes off. This has to come before _display_image, which
    // reads the stretch box, and it is done quietly because the toggle handlers would redraw the
    // image held from before.
    set_checked_quietly(stretch_checkbox, false);
    set_checked_quietly(blue_highlight_checkbox, false);

    const std::vector<std::string> parts = split_context(ctx);
    ImageRecord record;
    // The last part of the context is the type and the first is the capture: "A > B > C" gives
    // type "C" and capture "A". With a single part, "A", the capture is "A" and the type
    // "Unknown".
    record.measurement_type = parts.size() >= 2 ? parts.back() : "Unknown";
    record.image_key = image_name.toStdString();
    record.image_data = image_data;
    record.capture_name = parts.front();
    record.context = ctx;
    record.visualization_overlay = viz_overlay;
    _display_image(record);
  });
}

// Draws the record and, on success, makes it the held image. Standard exceptions are caught here,
// so they end up in the log and the caption rather than reaching the caller.
void ResultsBrowserPanel::_display_image(const ImageRecord& image_info) {
  const std::string at = "ResultsBrowserPanel._display_image: ";
  try {
    const std::string& type = image_info.measurement_type;
    const std::string& key = image_info.image_key;
    const std::string& capture = image_info.capture_name;
    const Image& image = image_info.image_data;
    const bool is_array = !image.empty();
    logger.debug(at + "measurement_type=" + type + ", image_key=" + key +
                 ", capture_name=" + capture);
    logger.debug(at + "image_data type=" + (is_array ? "Image" : "None") +
                 ", is array=" + text::boolean(is_array));
    // The shape and data type are put in the caption only when there is pixel data to describe.
    const std::string info = is_array ? type + " - " + key + " | Shape: " + image.shape_text() +
                                            " | Type: " + dtype_name(image.dtype()) +
                                            " | From: " + capture
                                      : type + " - " + key + " | From: " + capture;
    if (!is_array) {
      info_label->setText(qs(info));
      logger.warning(at + "image_data is not an array, showing an error");
      _show_error("Invalid image data format");
      return;
    }
    const std::string display_name = type + "/" + key;
    logger.info(at + "Calling image_viewer.set_image() with display_name='" + display_name +
                "', viz_overlay=" + text::boolean(image_info.visualization_overlay.has_value()));
    // The result is empty on success and otherwise holds the reason for the failure, which
    // say_whether_shown turns into the status message.
    const std::optional<std::string> failed = image_viewer_widget->set_image(
        image, qs(display_name), image_info.visualization_overlay, stretch_checkbox->isChecked());
    // A picture not made leaves the viewer, its caption and the held image
    // as they were.
    say_whether_shown(display_name, failed);
    if (failed) return;
    // Stored only now, so that the toggles redraw the picture that is really on show, together
    // with its own overlay and name.
    _current_image = image;
    _current_viz_overlay = image_info.visualization_overlay;
    _current_display_name = display_name;
    info_label->setText(qs(info));
    logger.debug(at + "Updated info label: " + info);
    logger.info(at + "Successfully called set_image()");
  } catch (const std::exception& e) {
    logger.error(at + "Exception occurred - " + e.what(), e);
    _show_error(std::string("Error displaying image: ") + e.what());
  }
}

// The viewer supplies the text ready for display, so the position and raw value are not needed.
void ResultsBrowserPanel::_update_pixel_value_display(int /*x*/, int /*y*/,
                                                      const QVariant& /*pixel_value*/,
                                                      const QString& formatted_text) {
  pixel_value_label->setText(formatted_text);
}

// ------------------------------------------------------------ Toggles

void ResultsBrowserPanel::show_held_image(bool stretch) {
  // With no image held, before the first selection or after a clear, toggling a box redraws
  // nothing.
  if (!_current_image) return;
  const QString name = _current_display_name && !_current_display_name->empty()
                           ? qs(*_current_display_name)
                           : QStringLiteral("Image");
  say_whether_shown(name.toStdString(), image_viewer_widget->redraw_image(
                                            *_current_image, name, _current_viz_overlay, stretch));
}

// Three cases: a failure is logged, reported and remembered; a success after a remembered failure
// withdraws that message; a success with nothing remembered returns early and leaves the status
// alone. Without a controller there is nowhere to report, so nothing happens.
void ResultsBrowserPanel::say_whether_shown(const std::string& display_name,
                                            const std::optional<std::string>& failed) {
  if (!controller) return;
  if (failed) {
    const std::string error = "Could not show " + display_name + ": " + *failed;
    logger.error("ResultsBrowserPanel: " + error);
    controller->show_failure(error);
    // The exact text is kept because it is later compared with the status to tell whether the
    // message on show is still this one.
    _picture_error = error;
  } else if (_picture_error) {
    // The failure said here goes once a picture is made; any other note stays.
    controller->state.update([&](AppStateFields& f) {
      if (f.status.error() == _picture_error) f.show(StatusNote{});
    });
    // Forgotten even when another note had taken its place, so later successes do not touch the
    // status again.
    _picture_error.reset();
  } else {
    return;
  }
  // Reached only when a failure was reported or withdrawn, so an ordinary successful draw causes
  // no status refresh.
  controller->refresh_only_status();
}

// Turning stretch on switches the blue highlight off. The box is changed quietly, so its handler
// does not run and the viewer has to be told separately. The held image is then redrawn in either
// direction, stretched or raw.
void ResultsBrowserPanel::_toggle_stretch() {
  if (stretch_checkbox->isChecked()) {
    set_checked_quietly(blue_highlight_checkbox, false);
    image_viewer_widget->set_blue_mask_highlight(false);
  }
  show_held_image(stretch_checkbox->isChecked());
}

// Turning the highlight on first drops stretch and redraws the held image in its raw range, then
// applies the highlight. Turning it off needs no redraw from here, only the call to the viewer.
void ResultsBrowserPanel::_toggle_blue_highlight() {
  if (blue_highlight_checkbox->isChecked()) {
    set_checked_quietly(stretch_checkbox, false);
    show_held_image(false);
  }
  image_viewer_widget->set_blue_mask_highlight(blue_highlight_checkbox->isChecked());
}

// Set quietly, since the viewer already has this state and the box's own handler would send it
// back and redraw the image.
void ResultsBrowserPanel::_on_blue_highlight_toggled(bool enabled) {
  set_checked_quietly(blue_highlight_checkbox, enabled);
}

// ------------------------------------------------------------ Mask preview

void ResultsBrowserPanel::_update_mask_overlay() {
  if (!controller) return;
  // Copies the four values out in one read, so the widgets are touched only after the read has
  // returned.
  const auto [has_file, has_capture, show, preview] =
      controller->state.read([](const AppStateFields& s) {
        return std::make_tuple(s.current_file.has_value(), s.current_capture != nullptr,
                               s.show_mask_preview, s.preview_mask);
      });
  // Without a capture (none chosen, or the last load failed) an image on
  // show would be one of a capture that is gone.
  if (!has_file || !has_capture) {
    _show_empty_state();
    return;
  }
  if (show && preview) {
    // An empty preview image is not passed on; the overlay already in the viewer then stays as it
    // is.
    if (!preview->empty()) image_viewer_widget->set_mask_overlay(*preview, true);
    return;
  }
  // Reached when the preview is switched off or none is held, so that an overlay from an earlier
  // preview does not linger.
  image_viewer_widget->set_mask_overlay(std::nullopt, false);
}

// ------------------------------------------------------------ Zoom

void ResultsBrowserPanel::_zoom_in() { image_viewer_widget->zoom_by(1.25); }
// The factor is the inverse of the one for zooming in: 1.25 x 0.8 = 1, so a step out cancels a
// step in.
void ResultsBrowserPanel::_zoom_out() { image_viewer_widget->zoom_by(0.8); }
void ResultsBrowserPanel::_zoom_fit() { image_viewer_widget->zoom_to_fit(); }
void ResultsBrowserPanel::_zoom_fit_contents() { image_viewer_widget->zoom_to_fit_contents(); }

// ------------------------------------------------------------ Pick hand-off

void ResultsBrowserPanel::_on_viewer_roi_completed(const QString& roi_type,
                                                   const QVariant& geometry,
                                                   const QVariantMap& /*metadata*/) {
  // Ends the active pick with the region the user drew. Regions finished while no pick is active
  // are ignored.
  guarded_slot("_on_viewer_roi_completed", [&] {
    const PickModeState pick = controller->state.pick_mode();
    if (!pick.active) return;
    const std::optional<std::string> mode =
        pick.interaction ? std::optional<std::string>(pick.interaction->mode) : std::nullopt;
    // A region of another kind is ignored and the pick goes on: mode "rect" accepts only
    // "rectangle". When the pick names no interaction, any kind of region is accepted.
    if (mode && roi_type.toStdString() != _mode_to_roi(*mode)) return;
    const std::optional<ViewerGeometry> shape = to_viewer_geometry(geometry);
    if (!shape) {
      logger.warning("ResultsBrowserPanel._on_viewer_roi_completed: the viewer reported a " +
                     roi_type.toStdString() + " region without a usable geometry");
    }
    // Also reached when the geometry could not be converted; the pick then ends with no shape,
    // just as a cancelled one does.
    controller->exit_pick_mode(shape);
  });
}

void ResultsBrowserPanel::_on_pick_cancelled() {
  guarded_slot("_on_pick_cancelled", [&] {
    // Pick mode is left only if it is active, so a cancel signal arriving outside a pick changes
    // nothing.
    if (controller->state.pick_mode().active) controller->exit_pick_mode(std::nullopt);
  });
}

// ------------------------------------------------------------ States

void ResultsBrowserPanel::_show_empty_state() {
  // Drops the held image along with the display, so that a later toggle cannot bring a cleared
  // picture back. The two boxes keep their state; reset_panel_state is the one that also unticks
  // them.
  info_label->setText("No image selected");
  pixel_value_label->setText("Hover over image");
  _current_image.reset();
  _current_viz_overlay.reset();
  _current_display_name.reset();
  if (image_viewer_widget) image_viewer_widget->clear_image();
}

// Changes only the caption; the picture in the viewer and the held image stay.
void ResultsBrowserPanel::_show_error(const std::string& error_message) {
  info_label->setText(qs("Error: " + error_message));
}

void ResultsBrowserPanel::reset_panel_state() {
  try {
    logger.debug("ResultsBrowserPanel.reset_panel_state: Resetting panel state");
    // Quiet, because the toggle handlers would redraw the image that is about to be dropped.
    set_checked_quietly(stretch_checkbox, false);
    set_checked_quietly(blue_highlight_checkbox, false);
    _current_image.reset();
    _current_viz_overlay.reset();
    _current_display_name.reset();
    _show_empty_state();
    logger.debug("ResultsBrowserPanel.reset_panel_state: Panel state reset completed");
  } catch (const std::exception& e) {
    logger.error(
        std::string("ResultsBrowserPanel.reset_panel_state: Error resetting panel state - ") +
        e.what());
  }
}

}  // namespace vx
