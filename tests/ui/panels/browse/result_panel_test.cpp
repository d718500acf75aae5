/*
 * Exercises the results panel from outside: a test emits signals of the controller or the viewer,
 * or operates the real buttons and check boxes, and then reads the labels, the viewer and the
 * controller's state. A selection travels from controller.events into the panel, which holds the
 * image and hands it to the viewer; the check boxes draw that held image again. A refresh starts
 * from the fields of controller.state instead. Regions reported by the viewer pass through the
 * panel to the pick callback kept in the state. Googletest builds a new fixture object for each
 * test, so nothing carries over.
 */
#include "ui/panels/browse/result_panel.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRectF>
#include <QScrollBar>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browse_fixtures.h"
#include "operations/framework/params.h"
#include "support/log_capture.h"
#include "ui/viewer/image_canvas.h"

namespace vx {
namespace {

using test::LogCapture;

// Members are destroyed in reverse order, so controller has to stay declared before panel: the
// panel is built on it and must go first. viewer is a borrowed pointer taken from the panel and is
// valid no longer than the panel is.
class ViewerPanelTest : public ::testing::Test {
 protected:
  ViewerPanelTest() : controller(test::no_reader) {
    panel.reset(make_panel<ResultsBrowserPanel>(&controller, nullptr));
    viewer = panel->image_viewer_widget;
  }

  // The checks follow the emit with no event loop in between, so the panel has to handle the
  // signal before emit returns. With a queued connection the tests would read the state from
  // before the selection.
  void select(const std::string& context, const std::string& name, const Image& image,
              const std::optional<Image>& overlay = std::nullopt) {
    emit controller.events.image_selected(QString::fromStdString(context),
                                          QString::fromStdString(name), image, overlay);
  }
  std::string info() const { return panel->info_label->text().toStdString(); }
  // The preview is one named layer of the viewer, so its presence is read from the layer map and
  // not from pixels.
  bool has_preview() const { return viewer->image_layers().count("mask_preview") > 0; }

  Controller controller;
  std::unique_ptr<ResultsBrowserPanel> panel;
  InteractiveImageViewer* viewer = nullptr;
};

TEST_F(ViewerPanelTest, StartsEmptyAndIsTheControllersViewer) {
  EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");
  EXPECT_EQ(panel->info_label->text(), "No image selected");
  EXPECT_EQ(panel->pixel_value_label->text(), "Hover over image");
  EXPECT_FALSE(panel->stretch_checkbox->isChecked());
  EXPECT_FALSE(panel->blue_highlight_checkbox->isChecked());
  EXPECT_FALSE(panel->_current_image);
  // The lookup gives an optional, hence the ASSERT before it is dereferenced. Both pointers are
  // compared as IImageViewer, the type that the controller hands out.
  const std::optional<IImageViewer*> found = controller._get_image_viewer();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, static_cast<IImageViewer*>(viewer));
  // The button texts are symbols, so the accessible name is what gives a screen reader words to
  // speak; both are pinned, along with the width limit of each button.
  struct Button {
    QPushButton* button;
    QString text, name;
    int max_width;
  };
  for (const Button& b : std::vector<Button>{
           {panel->zoom_out_btn, QString::fromUtf8("\U0001F50D-"), "Zoom out", 30},
           {panel->zoom_fit_btn, QString::fromUtf8("\u2922"), "Fit to window", 30},
           {panel->zoom_fit_contents_btn, QString::fromUtf8("[\u2922]"), "Fit to contents", 36},
           {panel->zoom_in_btn, QString::fromUtf8("\U0001F50D+"), "Zoom in", 30}}) {
    EXPECT_EQ(b.button->text(), b.text);
    EXPECT_EQ(b.button->accessibleName(), b.name);
    EXPECT_EQ(b.button->maximumWidth(), b.max_width);
  }
  EXPECT_FALSE(viewer->accessibleName().isEmpty());
}

// The context is split at " > ": the last part names the measurement and the first part becomes
// the source after "From:", while parts in between are dropped. "Mask 1: roi > extra > PSD" thus
// gives "PSD - Fm" and "From: Mask 1: roi". A context without a separator, such as "plain", is the
// source itself, and the measurement reads "Unknown".
TEST_F(ViewerPanelTest, ASelectionIsShownWithItsInfoLine) {
  struct Case {
    std::string context, name;
    Image image;
    std::string info, display;
  };
  // The shape is written as rows, columns and, for colour, channels: rgb8(4, 6) reads (4, 6, 3),
  // while the one-channel ramp reads (6, 8).
  const std::vector<Case> cases = {
      {"Raw Images > CLR", "RGB", test::rgb8(4, 6),
       "CLR - RGB | Shape: (4, 6, 3) | Type: uint8 | From: Raw Images", "CLR/RGB"},
      {"plain", "F0", test::ramp16(), "Unknown - F0 | Shape: (6, 8) | Type: uint16 | From: plain",
       "Unknown/F0"},
      {"Mask 1: roi > extra > PSD", "Fm", test::ramp16(),
       "PSD - Fm | Shape: (6, 8) | Type: uint16 | From: Mask 1: roi", "PSD/Fm"},
  };
  for (const Case& c : cases) {
    select(c.context, c.name, c.image);
    EXPECT_EQ(info(), c.info);
    EXPECT_EQ(viewer->current_image_name().toStdString(), c.display);
    ASSERT_TRUE(panel->_current_image);
    // The panel keeps a handle on the selected pixels and not a copy, so holding the current image
    // costs no second buffer.
    EXPECT_TRUE(panel->_current_image->shares_buffer_with(c.image));
    EXPECT_EQ(panel->_current_display_name, std::optional<std::string>(c.display));
  }
  // Plain text makes the label show names as they are written; with automatic format detection a
  // name holding tags could be rendered as markup.
  EXPECT_EQ(panel->info_label->textFormat(), Qt::PlainText);

  // The overlay comes along into the viewer.
  const Image overlay = test::rgb8(6, 8);
  // The overlay has the 6 by 8 size of the image it goes with.
  select("Mask 1: roi > PSD", "F0", test::ramp16(), overlay);
  ASSERT_TRUE(panel->_current_viz_overlay);
  EXPECT_TRUE(panel->_current_viz_overlay->shares_buffer_with(overlay));

  // No image: the empty state, the boxes as they were.
  panel->stretch_checkbox->setChecked(true);
  // An empty image leaves the stretch box checked, whereas a selection with pixels unchecks both
  // boxes, as the next test shows.
  select("Raw Images > PSD", "F0", Image());
  EXPECT_EQ(info(), "No image selected");
  EXPECT_EQ(panel->pixel_value_label->text(), "Hover over image");
  EXPECT_FALSE(viewer->image_array());
  EXPECT_TRUE(panel->stretch_checkbox->isChecked());

  // A record without an image at the display step is an error.
  panel->_display_image(ResultsBrowserPanel::ImageRecord{});
  // The record is passed in directly because an empty selection ends in the "No image selected"
  // state above and not in this message.
  EXPECT_EQ(info(), "Error: Invalid image data format");

  // The label takes the signal's finished text unchanged, tab included; the empty QVariant shows
  // that the text is not built from the value argument.
  emit viewer->pixel_value_changed(1, 2, QVariant(), "XY: (1, 2)\tValue: 5 (uint16)");
  EXPECT_EQ(panel->pixel_value_label->text(), "XY: (1, 2)\tValue: 5 (uint16)");
}

// Follows the two boxes and the two viewer states side by side, as they can differ: a box may be
// checked while the viewer has nothing to apply it to. Once an image is there, switching one on
// has to uncheck the other and also end its effect in the viewer.
TEST_F(ViewerPanelTest, StretchAndBlueHighlightExcludeEachOther) {
  // Without an image only the boxes change.
  panel->blue_highlight_checkbox->click();
  EXPECT_TRUE(panel->blue_highlight_checkbox->isChecked());
  EXPECT_FALSE(viewer->is_blue_mask_highlight_enabled());

  // The highlight box was left checked above on purpose, so that this first selection has
  // something to undo.
  select("Raw Images > PSD", "F0", test::ramp16());
  EXPECT_FALSE(panel->blue_highlight_checkbox->isChecked());  // a selection unchecks both

  panel->stretch_checkbox->click();
  EXPECT_TRUE(viewer->stretch());
  // Stretch is still on here, so this one click must cause four changes: stretch box and stretch
  // off, highlight box and highlight on.
  panel->blue_highlight_checkbox->click();
  EXPECT_FALSE(panel->stretch_checkbox->isChecked());
  EXPECT_FALSE(viewer->stretch());
  EXPECT_TRUE(viewer->is_blue_mask_highlight_enabled());
  EXPECT_TRUE(panel->blue_highlight_checkbox->isChecked());

  panel->stretch_checkbox->click();
  EXPECT_FALSE(panel->blue_highlight_checkbox->isChecked());
  EXPECT_FALSE(viewer->is_blue_mask_highlight_enabled());
  EXPECT_TRUE(viewer->stretch());
  // Unchecking the last active box leaves the plain picture; it does not bring the other mode
  // back.
  panel->stretch_checkbox->click();
  EXPECT_FALSE(viewer->stretch());

  // A new image ends the highlight, and the box follows the viewer.
  panel->blue_highlight_checkbox->click();
  ASSERT_TRUE(viewer->is_blue_mask_highlight_enabled());
  // The image has the same size and content as before and differs in name, so it is the selection
  // itself that ends the highlight.
  select("Raw Images > PSD", "F1", test::ramp16());
  EXPECT_FALSE(viewer->is_blue_mask_highlight_enabled());
  EXPECT_FALSE(panel->blue_highlight_checkbox->isChecked());
}

// The boxes re-render however they are changed: by a click, from the
// keyboard or through assistive technology.
TEST_F(ViewerPanelTest, TogglesRenderHoweverTheBoxesAreChanged) {
  select("Raw Images > PSD", "F0", test::ramp16());
  panel->show();
  // Goes through Qt's accessibility interface, the way a screen reader would. ASSERT_TRUE needs a
  // function that returns void and leaves just this lambda, so a missing interface also shows up
  // in the expectations that follow.
  const auto accessible_toggle = [](QCheckBox* box) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(a && a->actionInterface());
    a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  };
  // The box needs the focus for a space key to toggle it as it would for a user, which is why the
  // panel is shown first.
  const auto space = [](QCheckBox* box) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
  };
  // A round goes highlight on, stretch on (which ends the highlight), stretch off. It finishes
  // with both boxes unchecked, so the second way of toggling starts from the same state as the
  // first.
  for (const auto& toggle : {std::function<void(QCheckBox*)>(accessible_toggle),
                             std::function<void(QCheckBox*)>(space)}) {
    toggle(panel->blue_highlight_checkbox);
    EXPECT_TRUE(panel->blue_highlight_checkbox->isChecked());
    EXPECT_TRUE(viewer->is_blue_mask_highlight_enabled());
    toggle(panel->stretch_checkbox);
    EXPECT_TRUE(viewer->stretch());
    EXPECT_FALSE(viewer->is_blue_mask_highlight_enabled());
    EXPECT_FALSE(panel->blue_highlight_checkbox->isChecked());
    toggle(panel->stretch_checkbox);
    EXPECT_FALSE(viewer->stretch());
  }
  // Labels whose text changes are read by that text.
  for (QLabel* label : {panel->info_label, panel->pixel_value_label}) {
    // The accessible name has to be the current text, so that a screen reader speaks the new
    // value; what the label is for goes into the description, which therefore may not be empty.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), label->text());
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
  }
}

// One click scales by 1.25 and one back divides by the same factor, so in and out return to
// exactly 1.0. Two clicks in give 1.25 * 1.25 = 1.5625. The first clicks happen without an image,
// so zooming may not depend on one.
TEST_F(ViewerPanelTest, ZoomButtonsCompoundAndCancelOut) {
  panel->zoom_in_btn->click();
  EXPECT_DOUBLE_EQ(viewer->transform().m11(), 1.25);
  panel->zoom_out_btn->click();
  EXPECT_DOUBLE_EQ(viewer->transform().m11(), 1.0);
  EXPECT_DOUBLE_EQ(viewer->transform().m22(), 1.0);
  panel->zoom_in_btn->click();
  panel->zoom_in_btn->click();
  EXPECT_DOUBLE_EQ(viewer->transform().m11(), 1.5625);
  select("Raw Images > PSD", "F0", test::ramp16());
  panel->zoom_fit_btn->click();
  panel->zoom_fit_contents_btn->click();
  // The fitted scale depends on the size of the widget, so a positive scale is all that is asked
  // for here.
  EXPECT_GT(viewer->transform().m11(), 0.0);
  // The buttons keep to the viewer's zoom bounds.
  select("Raw Images > PSD", "F0", test::ramp16(300, 400));
  // Without a bound, 100 steps would multiply the fitted scale by 1.25 to the 100th, about 4.9
  // billion. The zoom has to end exactly on the limit, not one step short of it.
  for (int i = 0; i < 100; ++i) panel->zoom_in_btn->click();
  EXPECT_DOUBLE_EQ(viewer->transform().m11(), InteractiveImageViewer::kLargestPixelScale);
}

// The boxes draw the same picture anew: where the user zoomed and scrolled
// to stays in sight.
TEST_F(ViewerPanelTest, TogglesKeepTheZoomAndThePlace) {
  // Scroll positions need a laid-out window, so the size is fixed and the window exposed before
  // anything is measured.
  panel->resize(500, 400);
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  select("Raw Images > PSD", "F0", test::ramp16(300, 400));
  for (int i = 0; i < 6; ++i) panel->zoom_in_btn->click();
  // Six steps enlarge the fitted picture about 3.8 times. The events are processed before the
  // maxima are read, so that the scroll bars have their new ranges.
  QApplication::processEvents();
  // A third of the way across is off centre, so a redraw that centres the picture again would be
  // noticed.
  viewer->horizontalScrollBar()->setValue(viewer->horizontalScrollBar()->maximum() / 3);
  viewer->verticalScrollBar()->setValue(viewer->verticalScrollBar()->maximum() / 2);
  // Scale and both scroll positions are compared as one value, so a change in any of them fails
  // the check.
  const auto view = [&] {
    return std::make_tuple(viewer->transform().m11(), viewer->horizontalScrollBar()->value(),
                           viewer->verticalScrollBar()->value());
  };
  const auto zoomed = view();
  // Guards the test itself: if the picture did not overflow the view, the position would be 0
  // before and after, and the comparison would prove nothing.
  ASSERT_GT(std::get<1>(zoomed), 0);
  // The clicks mean stretch on, stretch off, highlight on, and stretch on in place of the
  // highlight. That covers the direct change from one mode to the other and explains why stretch
  // is on after the loop.
  for (QCheckBox* box : {panel->stretch_checkbox, panel->stretch_checkbox,
                         panel->blue_highlight_checkbox, panel->stretch_checkbox}) {
    box->click();
    EXPECT_EQ(view(), zoomed) << box->text().toStdString();
  }
  EXPECT_TRUE(viewer->stretch());
  // A new selection is fitted whole, as always.
  select("Raw Images > PSD", "Fm", test::ramp16(300, 400));
  EXPECT_LT(viewer->transform().m11(), std::get<0>(zoomed));
}

// The panel decides from four state fields: the file and the capture say whether the image may
// stay, the flag and the mask whether the preview may. Losing the image also takes the preview
// away, but losing the preview leaves the image.
TEST_F(ViewerPanelTest, RefreshLaysThePreviewOverTheImageOrRemovesIt) {
  const Image mask = test::bool_image({{1, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 0, 0, 0, 0, 0, 0, 1}});
  // None is an optional without a value, while Empty is an optional that does hold an Image, one
  // without pixels. The two have different outcomes in the table.
  enum class Preview { None, Empty, Mask };
  struct Case {
    const char* what;
    bool file;
    bool capture;
    bool show;
    Preview preview;
    bool preview_after;
    bool image_after;
  };
  // The last two columns are what must be left after the refresh, first the preview and then the
  // image. An empty Image counts as a value, so the layer already there stays; with no value at
  // all it is removed.
  const std::vector<Case> cases = {
      {"no current file", false, false, true, Preview::Mask, false, false},
      {"shown preview", true, true, true, Preview::Mask, true, true},
      {"flag without mask", true, true, true, Preview::None, false, true},
      {"mask without flag", true, true, false, Preview::Mask, false, true},
      {"flag with a value that is no image", true, true, true, Preview::Empty, true, true},
      // The load of the current file failed: the image was the old capture's.
      {"file without capture", true, false, true, Preview::Mask, false, false},
  };
  const std::shared_ptr<CaptureSet> capture = test::capture_with({"PSD"});
  for (const Case& c : cases) {
    // A case may remove the image, the preview or both, so each round puts both back before it
    // sets the state.
    select("Raw Images > PSD", "F0", test::ramp16());
    viewer->set_mask_overlay(mask, true);
    ASSERT_TRUE(has_preview());
    // The four fields are set in one update, so the refresh finds a complete combination and not
    // one left half over from the previous case.
    controller.state.update([&](AppStateFields& f) {
      f.current_capture = c.capture ? capture : nullptr;
      f.current_file = c.file ? std::optional<std::filesystem::path>("HDR_a.INF") : std::nullopt;
      f.show_mask_preview = c.show;
      f.preview_mask = c.preview == Preview::None    ? std::nullopt
                       : c.preview == Preview::Empty ? std::optional<Image>(Image())
                                                     : std::optional<Image>(mask);
    });
    controller.refresh_all_panels();
    EXPECT_EQ(has_preview(), c.preview_after) << c.what;
    EXPECT_EQ(viewer->image_array().has_value(), c.image_after) << c.what;
  }
  // The empty state forgot the held image: a toggle shows nothing old.
  controller.state.set_current_file(std::nullopt);
  panel->refresh();
  EXPECT_EQ(info(), "No image selected");
  panel->stretch_checkbox->click();
  EXPECT_FALSE(viewer->image_array());
}

// A pick is over when the reported shape fits the interaction's mode; "rectangle" answers "rect",
// while "rects" and "points" go by the same word on both sides. A shape that does not fit leaves
// the pick active, so the user can draw again. Without an interaction any region ends the pick,
// and as there is nothing to hand over, the callback is not called.
TEST_F(ViewerPanelTest, FinishedAndCancelledPicksReachTheController) {
  struct Case {
    const char* what;
    bool active;
    std::optional<std::string> mode;  // none: a pick without interaction
    QString reported;
    QVariant geometry;
    bool ends;
    int callbacks;
  };
  const QVariant rect = QVariant::fromValue(QRectF(1, 1, 2, 2));
  const QVariant rects = QVariant::fromValue(QList<QRectF>{QRectF(0, 0, 1, 1)});
  const QVariant points = QVariant::fromValue(QList<QPointF>{QPointF(0.5, 0.5)});
  const std::vector<Case> cases = {
      {"rect pick, rectangle drawn", true, "rect", "rectangle", rect, true, 1},
      {"rects pick, rectangle drawn", true, "rects", "rectangle", rect, false, 0},
      {"rects pick, rects drawn", true, "rects", "rects", rects, true, 1},
      {"points pick, points drawn", true, "points", "points", points, true, 1},
      {"points pick, rects drawn", true, "points", "rects", rects, false, 0},
      {"no interaction, any region", true, std::nullopt, "ellipse", rect, true, 0},
      {"no pick", false, "rect", "rectangle", rect, false, 0},
  };
  for (const Case& c : cases) {
    // The counter and the pick mode are set anew in each round, so a pick left active by a shape
    // that did not fit cannot reach into the next case.
    int calls = 0;
    const PickCallback callback = [&](const std::string&, const PickInteraction&,
                                      const PickGeometry&) { ++calls; };
    controller.state.set_pick_mode(PickModeState{
        .active = c.active,
        .interaction = c.mode ? std::make_shared<PickInteraction>(*c.mode, "g", "d") : nullptr,
        .operation_key = "op",
        .callback = callback});
    emit viewer->roi_completed(c.reported, c.geometry, {});
    // Pick mode has to be off afterwards if the region ended it or if it was never on; the second
    // half covers the "no pick" case.
    EXPECT_EQ(!controller.state.pick_mode().active, c.ends || !c.active) << c.what;
    EXPECT_EQ(calls, c.callbacks) << c.what;
  }

  // Escape: ends an active pick without a result; nothing otherwise.
  int calls = 0;
  controller.state.set_pick_mode(
      PickModeState{.active = true,
                    .interaction = std::make_shared<PickInteraction>("rects", "g", "d"),
                    .operation_key = "op",
                    .callback = [&](const std::string&, const PickInteraction&,
                                    const PickGeometry&) { ++calls; }});
  emit viewer->pick_cancelled();
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_EQ(calls, 0);
  // The second cancel arrives with no pick active and has to change nothing.
  emit viewer->pick_cancelled();
  EXPECT_FALSE(controller.state.pick_mode().active);

  // A failing callback is logged and leaves pick mode ended.
  LogCapture log;
  controller.state.set_pick_mode(
      PickModeState{.active = true,
                    .interaction = std::make_shared<PickInteraction>("rect", "g", "d"),
                    .operation_key = "op",
                    .callback = [](const std::string&, const PickInteraction&,
                                   const PickGeometry&) { throw RuntimeError("picked badly"); }});
  // The rectangle fits the "rect" pick, so the throwing callback is reached. The exception must
  // stop in the panel's handler, or it would come out of this emit and fail the test.
  emit viewer->roi_completed("rectangle", rect, {});
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_TRUE(log.contains("ResultsBrowserPanel._on_viewer_roi_completed: Error - picked badly"));
}

// A reset goes further than an empty selection: it unchecks the stretch box as well and drops the
// held image together with its display name.
TEST_F(ViewerPanelTest, ResetReturnsToTheStartState) {
  select("Raw Images > PSD", "F0", test::ramp16());
  panel->stretch_checkbox->click();
  panel->reset_panel_state();
  EXPECT_FALSE(panel->stretch_checkbox->isChecked());
  EXPECT_FALSE(panel->_current_image);
  EXPECT_FALSE(panel->_current_display_name);
  EXPECT_EQ(info(), "No image selected");
  EXPECT_FALSE(viewer->image_array());
}

}  // namespace
}  // namespace vx
