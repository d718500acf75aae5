// The viewer's display, overlays, highlight, zoom, read-out, keys and tool
// switching, on the offscreen platform.
#include <gtest/gtest.h>

#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/errors.h"
#include "support/deferred_image.h"
#include "support/log_capture.h"
#include "ui/viewer/image_canvas.h"
#include "ui/viewer/pan_zoom_tool.h"
#include "ui/viewer/point_sampler_tool.h"
#include "viewer_harness.h"

namespace vx {
namespace {

using test::grey_image;
using test::LogCapture;
using test::ViewerHarness;

// Both assertions are checked at compile time, so making the base class instantiable or changing
// the cross size stops the build before a test runs.
static_assert(std::is_abstract_v<ImageTool>);
static_assert(PointSamplerTool::CROSS_HALF == 6);

// Reads back what is on screen, not the stored array. The conversion gives the pixel checks one
// fixed, non-premultiplied layout whatever format the platform keeps its pixmaps in. The item is
// dereferenced unchecked, so an image must be shown first.
QImage picture(const InteractiveImageViewer& v) {
  return v.image_item()->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
}

// Takes x before y, the reverse of set_rgb: a pixel set at row 1, column 2 is read back here as
// (2, 1). Alpha is dropped, so translucency has to be checked separately.
std::tuple<int, int, int> rgb_at(const QImage& img, int x, int y) {
  const QColor c = img.pixelColor(x, y);
  return {c.red(), c.green(), c.blue()};
}

// A new overlay is all zeros, and zero pixels do not paste, so it leaves the picture as it is
// until set_rgb marks some pixels.
Image rgb_overlay(int rows, int cols) { return Image::zeros(rows, cols, DType::UInt8, 3); }

// Channels are interleaved, so column 2 starts at byte 6 of its row. Neither the indices nor the
// format is checked: the image must be UInt8 with three channels.
void set_rgb(Image& img, int row, int col, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = img.mutable_row<uint8_t>(row) + 3 * col;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

// Sends a wheel turn to the centre of the viewport. The delta goes in as the angle, where 120 is
// one notch, and the pixel delta stays null. sendEvent delivers before it returns, so callers can
// check the result on the next line.
void wheel(InteractiveImageViewer& v, QPoint delta, Qt::KeyboardModifiers mods) {
  const QPointF at(v.viewport()->width() / 2.0, v.viewport()->height() / 2.0);
  QWheelEvent ev(at, v.viewport()->mapToGlobal(at), QPoint(), delta, Qt::NoButton, mods,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(v.viewport(), &ev);
}

// Pins the state of a viewer that has never had an image; clear_image is later expected to bring
// back much of it, such as the name "Image" and the null item.
TEST(ViewerConstruction, StartsWithPanZoomAndNothingShown) {
  InteractiveImageViewer v;
  ASSERT_NE(v.current_tool(), nullptr);
  EXPECT_EQ(v.current_tool(), v.tool(ToolType::PAN_ZOOM));
  EXPECT_TRUE(v.current_tool()->active());
  EXPECT_TRUE(v.current_tool()->propagate_events());
  EXPECT_EQ(v.dragMode(), QGraphicsView::RubberBandDrag);
  EXPECT_TRUE(v.renderHints().testFlag(QPainter::Antialiasing));
  EXPECT_TRUE(v.renderHints().testFlag(QPainter::SmoothPixmapTransform));
  // Without mouse tracking Qt reports moves only while a button is held, and the pixel read-out
  // has to follow a bare pointer.
  EXPECT_TRUE(v.viewport()->hasMouseTracking());
  EXPECT_FALSE(v.accessibleName().isEmpty());
  EXPECT_FALSE(v.image_array());
  EXPECT_EQ(v.image_item(), nullptr);
  EXPECT_TRUE(v.image_layers().empty());
  EXPECT_TRUE(v.rois().empty());
  // Region ids count from 1, and clearing does not start them again, as
  // NewImageAndClearingSwitchTheHighlightOffOnce checks.
  EXPECT_EQ(v.next_roi_id(), 1);
  EXPECT_EQ(v.current_image_name(), "Image");

  // Seven tools, none for the last four members; every member's text maps back.
  for (ToolType t :
       {ToolType::PAN_ZOOM, ToolType::RECTANGLE_ROI, ToolType::ELLIPSE_ROI, ToolType::POLYGON_ROI,
        ToolType::FREEHAND_ROI, ToolType::POINT_SAMPLER, ToolType::RECT_SAMPLER}) {
    EXPECT_NE(v.tool(t), nullptr) << tool_type_text(t);
    // The first operand is false for pan/zoom, which is thereby exempt: it propagates events to
    // the view, while the six other tools must keep them.
    EXPECT_FALSE(t != ToolType::PAN_ZOOM && v.tool(t)->propagate_events());
  }
  for (ToolType t :
       {ToolType::ROI_SELECT, ToolType::BRUSH, ToolType::MEASURE, ToolType::ZOOM_RECT}) {
    // These members have a text but no tool object, so callers of tool() must be ready for null.
    EXPECT_EQ(v.tool(t), nullptr) << tool_type_text(t);
    EXPECT_EQ(tool_type_from_text(tool_type_text(t)), t);
  }
  EXPECT_EQ(tool_type_from_text("rect_sampler"), ToolType::RECT_SAMPLER);
  EXPECT_EQ(tool_type_repr(ToolType::RECT_SAMPLER), "ToolType.RECT_SAMPLER");
  // "points" is a mode text for set_active_tool, not the text of a tool type, so the lookup comes
  // back empty.
  EXPECT_FALSE(tool_type_from_text("points"));
  EXPECT_EQ(roi_type_text(ROIType::FREEHAND), "freehand");
}

TEST(ViewerDisplay, GreyShownAsEqualChannelsAndFitted) {
  ViewerHarness h;
  Image img = grey_image(3, 4, 0);
  // Row 1, column 2 is the one non-zero pixel, which shows up any mix-up of rows and columns when
  // it is read back at (2, 1).
  img.mutable_row<uint8_t>(1)[2] = 77;
  h.viewer->set_image(img, "Fo");
  ASSERT_NE(h.viewer->image_item(), nullptr);
  const QImage pic = picture(*h.viewer);
  EXPECT_EQ(pic.size(), QSize(4, 3));
  EXPECT_EQ(rgb_at(pic, 2, 1), std::make_tuple(77, 77, 77));
  EXPECT_EQ(h.viewer->viewer_scene().sceneRect(), QRectF(0, 0, 4, 3));
  EXPECT_EQ(h.viewer->image_item()->pos(), QPointF(0, 0));
  // Sharing the buffer means that set_image does not copy the pixels; a later write by the caller
  // would reach the viewer's array too.
  EXPECT_TRUE(h.viewer->image_array()->shares_buffer_with(img));
  // No copy of its own: the picture is the one the viewer makes.
  EXPECT_TRUE(h.viewer->original_image_array()->shares_buffer_with(img));
  EXPECT_EQ(h.viewer->current_image_name(), "Fo");
  // Fitted: the whole picture fills the view at one scale.
  EXPECT_GT(h.viewer->transform().m11(), 10.0);
  // Equal horizontal and vertical scales mean that the fit keeps the aspect ratio.
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), h.viewer->transform().m22());

  // A 16-bit frame is shown grey too, and a new image discards the zoom.
  Image u16 = Image::zeros(2, 2, DType::UInt16);
  u16.mutable_row<uint16_t>(0)[1] = 65535;
  // The zoom is disturbed by a different factor before each of the two calls. Equal scales
  // afterwards show that the fit starts afresh and does not build on the old transform.
  h.viewer->scale(3, 3);
  const double fitted = [&] {
    h.viewer->set_image(u16, "Fm");
    return h.viewer->transform().m11();
  }();
  h.viewer->scale(2, 2);
  h.viewer->set_image(u16, "Fm");
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), fitted);
  // The top of the 16-bit range, 65535, comes out as 255 in the 8-bit picture.
  EXPECT_EQ(rgb_at(picture(*h.viewer), 1, 0), std::make_tuple(255, 255, 255));
}

// A photograph's deferred image is made for its picture and not kept: the
// picture is the one copy of it; the read-out takes the row under the
// pointer; the blue highlight and the overlay still work from it.
TEST(ViewerDisplay, ADeferredImageIsShownWithoutKeepingItsPixels) {
  ViewerHarness h;
  Image colour = Image::zeros(30, 40, DType::UInt8, 3);
  // Row 7, column 9, so it is read back below as x 9, y 7. The overlay mark at row 1, column 2
  // lies elsewhere, and the two can be checked apart.
  set_rgb(colour, 7, 9, 200, 100, 50);
  const Image deferred = test::deferred_copy(colour);
  Image overlay = rgb_overlay(30, 40);
  set_rgb(overlay, 1, 2, 0, 255, 0);
  h.viewer->set_image(deferred, "RGB", overlay);
  ASSERT_NE(h.viewer->image_item(), nullptr);
  EXPECT_EQ(rgb_at(picture(*h.viewer), 9, 7), std::make_tuple(200, 100, 50));
  EXPECT_EQ(rgb_at(picture(*h.viewer), 2, 1), std::make_tuple(0, 255, 0));
  // The expected value comes from the ordinary image, so reading through the deferred copy must
  // give exactly the same result.
  EXPECT_EQ(h.viewer->get_pixel_value(9, 7), pixel_value_at(colour, 9, 7));
  // Columns run from 0 to 39, so x 40 is the first one outside and yields no value.
  EXPECT_EQ(h.viewer->get_pixel_value(40, 7), std::nullopt);
  // Checked after both the picture and a read-out were made, since either could have left the
  // pixels held in memory.
  EXPECT_FALSE(deferred.holds_pixels());
  // Switching on and off again makes the picture anew each time; the original colour must come
  // back although no pixels were kept.
  h.viewer->set_blue_mask_highlight(true);
  h.viewer->set_blue_mask_highlight(false);
  EXPECT_EQ(rgb_at(picture(*h.viewer), 9, 7), std::make_tuple(200, 100, 50));
}

TEST(ViewerDisplay, NaNPixelsShowBlackAndTheRestStaysVisible) {
  ViewerHarness h;
  Image map = Image::zeros(1, 3, DType::Float32);
  // One NaN must not upset the range used for scaling: the largest real value, 50, still comes out
  // as full white, and the NaN itself as black.
  map.mutable_row<float>(0)[0] = std::numeric_limits<float>::quiet_NaN();
  map.mutable_row<float>(0)[1] = 25.0f;
  map.mutable_row<float>(0)[2] = 50.0f;
  h.viewer->set_image(map, "NDVI");
  const QImage pic = picture(*h.viewer);
  EXPECT_EQ(rgb_at(pic, 0, 0), std::make_tuple(0, 0, 0));
  EXPECT_EQ(rgb_at(pic, 2, 0), std::make_tuple(255, 255, 255));
}

// A zero in all three channels means "no overlay here"; one non-zero channel, even a blue of 1, is
// enough to replace the pixel. The name decides whether pasting happens at all.
TEST(ViewerDisplay, OverlayPastesUnlessTheNameSaysVisualisation) {
  Image overlay = rgb_overlay(2, 3);
  set_rgb(overlay, 0, 0, 0, 0, 1);    // pastes
  set_rgb(overlay, 0, 1, 0, 0, 0);    // does not
  set_rgb(overlay, 1, 2, 255, 0, 0);  // pastes
  struct Case {
    const char* name;
    bool pasted;
  };
  // Only the spelling with "s" suppresses the overlay, in upper or lower case; the spelling with
  // "z" pastes like an ordinary name.
  for (const Case& c : {Case{"Objects Visualization", true}, Case{"Objects Visualisation", false},
                        Case{"OBJECTS VISUALISATION", false}, Case{"Fv/Fm", true}}) {
    // A fresh viewer for each name keeps one case's picture and overlay out of the next.
    ViewerHarness h;
    h.viewer->set_image(grey_image(2, 3, 90), c.name, overlay);
    const QImage pic = picture(*h.viewer);
    EXPECT_EQ(rgb_at(pic, 0, 0), c.pasted ? std::make_tuple(0, 0, 1) : std::make_tuple(90, 90, 90))
        << c.name;
    // The overlay is black at row 0, column 1, so the grey 90 shows through whether or not the
    // name allows pasting.
    EXPECT_EQ(rgb_at(pic, 1, 0), std::make_tuple(90, 90, 90)) << c.name;
    EXPECT_EQ(rgb_at(pic, 2, 1),
              c.pasted ? std::make_tuple(255, 0, 0) : std::make_tuple(90, 90, 90))
        << c.name;
    ASSERT_TRUE(h.viewer->visualization_metadata()) << c.name;  // kept either way
  }
}

TEST(ViewerDisplay, CallersColourImageStaysUntouched) {
  ViewerHarness h;
  Image rgb = Image::zeros(2, 2, DType::UInt8, 3);
  rgb.mutable_mat().setTo(cv::Scalar(10, 20, 30));
  // A deep copy is needed for the comparison: a plain copy could share the buffer and change along
  // with it.
  const Image before = rgb.clone();
  Image overlay = rgb_overlay(2, 2);
  set_rgb(overlay, 1, 1, 200, 200, 200);
  h.viewer->set_image(rgb, "RGB", overlay);
  EXPECT_TRUE(rgb.equals(before));
  // The viewer holds the caller's own buffer, so the overlay has to be pasted into a separate
  // picture. Pasting in place would write the 200s into the caller's image.
  EXPECT_TRUE(h.viewer->image_array()->shares_buffer_with(rgb));
  EXPECT_EQ(rgb_at(picture(*h.viewer), 1, 1), std::make_tuple(200, 200, 200));
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(10, 20, 30));
}

// set_image reports a picture it cannot make through its return value, an error text or nullopt on
// success, and throws only for an overlay of the wrong size. In both cases the item, the name and
// the rest of the state must stay as they were.
TEST(ViewerDisplay, FailedPictureKeepsThePreviousImageAndState) {
  ViewerHarness h;
  const Image first = grey_image(2, 2, 50);
  h.viewer->set_image(first, "First");
  QGraphicsPixmapItem* item = h.viewer->image_item();
  // The highlight is on beforehand because a successful set_image switches it off; finding it
  // still on shows that the failed call stopped before that step.
  h.viewer->set_blue_mask_highlight(true);
  // The spy is connected after the highlight was switched on, so a count of zero speaks for the
  // failed call alone.
  QSignalSpy toggled(h.viewer.get(), &InteractiveImageViewer::blue_mask_highlight_toggled);

  LogCapture log;
  EXPECT_EQ(h.viewer->set_image(Image::zeros(2, 3, DType::UInt8, 4), "Four channels"),
            "unsupported image format (2, 3, 4)");
  EXPECT_TRUE(log.has("WARNING",
                      "InteractiveImageViewer._array_to_pixmap: Unsupported image format - shape: "
                      "(2, 3, 4)"));
  EXPECT_TRUE(log.contains("InteractiveImageViewer.set_image: FAILED - pixmap is"));
  EXPECT_TRUE(log.contains(" for 'Four channels'"));
  EXPECT_EQ(h.viewer->image_item(), item);
  EXPECT_EQ(h.viewer->current_image_name(), "First");
  EXPECT_TRUE(h.viewer->original_image_array()->equals(first));
  EXPECT_TRUE(h.viewer->is_blue_mask_highlight_enabled());
  EXPECT_EQ(toggled.count(), 0);

  // Pixels whose memory cannot be had, stretched or not.
  const Image unmade = Image::deferred(2, 2, DType::UInt16, 1,
                                       [](const cv::Range&, cv::Mat&) { throw std::bad_alloc(); });
  for (const bool stretch : {false, true}) {
    // The bad_alloc thrown while the pixels are made must not escape set_image; it is turned into
    // this text on both the plain and the stretched path.
    EXPECT_EQ(h.viewer->set_image(unmade, "Unmade", std::nullopt, stretch), "out of memory");
    EXPECT_EQ(h.viewer->image_item(), item);
    EXPECT_EQ(h.viewer->current_image_name(), "First");
  }
  EXPECT_EQ(h.viewer->set_image(first, "First"), std::nullopt);
  // Taken again after the successful call, because the pointer check below must compare with the
  // item shown now.
  item = h.viewer->image_item();

  // An overlay that does not fit is the caller's error; nothing changes.
  EXPECT_THROW(h.viewer->set_image(grey_image(3, 3), "Misfit", rgb_overlay(2, 2)), ValueError);
  EXPECT_EQ(h.viewer->current_image_name(), "First");
  EXPECT_EQ(h.viewer->image_item(), item);
}

TEST(ViewerDisplay, NewImageAndClearingSwitchTheHighlightOffOnce) {
  ViewerHarness h;
  QSignalSpy toggled(h.viewer.get(), &InteractiveImageViewer::blue_mask_highlight_toggled);
  h.viewer->set_image(grey_image(2, 2, 5), "A");
  h.viewer->set_blue_mask_highlight(true);
  ASSERT_EQ(toggled.count(), 1);
  // Same size and value as the first image, so the pixels cannot tell the two apart; the shared
  // buffer does.
  const Image next = grey_image(2, 2, 5);
  h.viewer->set_image(next, "B");
  // One signal for switching on and one for the new image switching off. Listeners such as a
  // toggle button can rely on hearing of the change they did not ask for.
  ASSERT_EQ(toggled.count(), 2);
  EXPECT_FALSE(toggled.at(1).at(0).toBool());
  EXPECT_FALSE(h.viewer->is_blue_mask_highlight_enabled());
  EXPECT_TRUE(h.viewer->image_array()->shares_buffer_with(next));
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(5, 5, 5));

  // This region takes id 1. Clearing removes it but leaves the counter at 2, so an id is not given
  // out twice by the same viewer.
  h.viewer->add_roi("rectangle", QRectF(0, 0, 1, 1));
  // Moves the transform away from identity, so that the identity check after clearing has
  // something to prove.
  h.viewer->scale(2, 2);
  h.viewer->clear_image();  // highlight already off: no signal
  EXPECT_EQ(toggled.count(), 2);
  EXPECT_EQ(h.viewer->current_image_name(), "Image");
  EXPECT_FALSE(h.viewer->image_array());
  EXPECT_FALSE(h.viewer->original_image_array());
  EXPECT_EQ(h.viewer->image_item(), nullptr);
  EXPECT_TRUE(h.viewer->viewer_scene().items().isEmpty());
  EXPECT_TRUE(h.viewer->rois().empty());
  EXPECT_TRUE(h.viewer->transform().isIdentity());
  EXPECT_EQ(h.viewer->next_roi_id(), 2);
  EXPECT_TRUE(h.viewer->viewer_scene().sceneRect().isEmpty());

  // A picture larger than the view scrolls; once cleared, nothing is left
  // to scroll (the view is back at 1:1).
  h.viewer->set_image(grey_image(900, 1200, 5), "Big");
  // The new picture has just been fitted, so it is the extra factor of 4 that makes it overflow
  // the view.
  h.viewer->zoom_by(4.0);
  // Pending layout events have to run before the scroll bars' ranges and visibility can be read;
  // the same holds after clearing.
  QApplication::processEvents();
  EXPECT_GT(h.viewer->horizontalScrollBar()->maximum(), 0);
  EXPECT_TRUE(h.viewer->verticalScrollBar()->isVisible());
  h.viewer->clear_image();
  QApplication::processEvents();
  EXPECT_EQ(h.viewer->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(h.viewer->verticalScrollBar()->maximum(), 0);
  EXPECT_FALSE(h.viewer->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(h.viewer->verticalScrollBar()->isVisible());

  h.viewer->set_image(grey_image(2, 2, 5), "C");
  h.viewer->set_blue_mask_highlight(true);
  h.viewer->clear_image();
  // Two signals from before, one for switching on and one from clear_image switching off make
  // four.
  EXPECT_EQ(toggled.count(), 4);
  EXPECT_FALSE(toggled.last().at(0).toBool());
}

TEST(BlueMaskHighlight, PaintsNearBlackBlueAndRestoresWithoutLosingTheZoom) {
  ViewerHarness h;
  QSignalSpy toggled(h.viewer.get(), &InteractiveImageViewer::blue_mask_highlight_toggled);
  h.viewer->set_blue_mask_highlight(true);  // no image: nothing at all
  EXPECT_EQ(toggled.count(), 0);
  EXPECT_FALSE(h.viewer->is_blue_mask_highlight_enabled());

  // Puts the two sides of the limit next to each other: 10 is still painted blue, 11 keeps its
  // grey.
  Image img = grey_image(2, 2, 10);
  img.mutable_row<uint8_t>(1)[1] = 11;
  h.viewer->set_image(img, "Fv/Fm");
  // An extra zoom on top of the fit. If the toggle fitted the picture again, the transform would
  // no longer equal the one saved here.
  h.viewer->scale(1.5, 1.5);
  const QTransform zoom = h.viewer->transform();
  QGraphicsPixmapItem* item = h.viewer->image_item();

  h.viewer->set_blue_mask_highlight(true);
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_TRUE(toggled.at(0).at(0).toBool());
  // Blue cannot be held in a single grey channel, so the highlighted array has three; switching
  // off brings back the one-channel array.
  EXPECT_EQ(h.viewer->image_array()->channels(), 3);
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(0, 100, 255));
  EXPECT_EQ(rgb_at(picture(*h.viewer), 1, 1), std::make_tuple(11, 11, 11));
  // The toggle swaps the pixmap inside the same item, so pointers to the item stay valid across
  // it.
  EXPECT_EQ(h.viewer->image_item(), item);
  EXPECT_EQ(h.viewer->transform(), zoom);

  h.viewer->set_blue_mask_highlight(false);
  ASSERT_EQ(toggled.count(), 2);
  EXPECT_FALSE(toggled.at(1).at(0).toBool());
  EXPECT_EQ(h.viewer->image_array()->channels(), 1);
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(10, 10, 10));
  EXPECT_EQ(h.viewer->transform(), zoom);

  // A stored overlay is pasted again over the highlighted picture.
  Image overlay = rgb_overlay(2, 2);
  set_rgb(overlay, 0, 0, 0, 255, 0);
  // Showing a new image has left the highlight off, so the next call really switches it on with
  // the overlay already stored.
  h.viewer->set_image(img, "Mask", overlay);
  h.viewer->set_blue_mask_highlight(true);
  // The overlay goes on last: where it has a colour, green wins over the blue, and where it is
  // black, as at (1, 0), the blue stays.
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(0, 255, 0));
  EXPECT_EQ(rgb_at(picture(*h.viewer), 1, 0), std::make_tuple(0, 100, 255));
}

// The highlight pastes the stored overlay by the rule of set_image (never
// on a visualisation), and an overlay that does not fit never makes the
// toggle fail half-way.
TEST(BlueMaskHighlight, FollowsTheOverlayRuleOfSetImageAndNeverThrows) {
  ViewerHarness h;
  QSignalSpy toggled(h.viewer.get(), &InteractiveImageViewer::blue_mask_highlight_toggled);
  const Image img = grey_image(2, 2, 10);
  Image overlay = rgb_overlay(2, 2);
  set_rgb(overlay, 0, 0, 0, 255, 0);
  // Under this name the overlay is stored but not pasted, so (0, 0) shows grey 10 first and then
  // the highlight's blue, and not the overlay's green.
  h.viewer->set_image(img, "PSD/OJIP visualisation", overlay);
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(10, 10, 10));
  h.viewer->set_blue_mask_highlight(true);
  EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0), std::make_tuple(0, 100, 255));

  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    // A 3 by 5 overlay on a 2 by 2 image is accepted here because nothing is pasted under this
    // name. The call also switches off the highlight left on by the first pass, so both passes
    // start from off.
    h.viewer->set_image(img, "PSD/OJIP visualisation", rgb_overlay(3, 5));
    EXPECT_NO_THROW(h.viewer->set_blue_mask_highlight(on));
    EXPECT_EQ(h.viewer->is_blue_mask_highlight_enabled(), on);
    EXPECT_EQ(toggled.last().at(0).toBool(), on);
    // The array's channel count has to agree with the flag and the last signal; a toggle that
    // stopped half-way would leave them apart.
    EXPECT_EQ(h.viewer->image_array()->channels(), on ? 3 : 1);
    EXPECT_EQ(rgb_at(picture(*h.viewer), 0, 0),
              on ? std::make_tuple(0, 100, 255) : std::make_tuple(10, 10, 10));
  }
}

TEST(OverlayLayers, ReplaceRemoveAndClear) {
  ViewerHarness h;
  h.viewer->set_image(grey_image(4, 4), "A");
  // No delete is needed for these items: once a layer is added, its item belongs to the scene,
  // which destroys what it still holds.
  auto* first = new QGraphicsRectItem(0, 0, 1, 1);
  auto* second = new QGraphicsRectItem(0, 0, 2, 2);
  h.viewer->add_overlay_layer("outline", first);
  h.viewer->add_overlay_layer("outline", second);
  ASSERT_EQ(h.viewer->image_layers().size(), 1u);
  // A name holds one item at a time, so the second add under "outline" takes the first item out of
  // the scene.
  EXPECT_EQ(h.viewer->image_layers().at("outline"), second);
  EXPECT_EQ(h.viewer->viewer_scene().items().size(), 2);  // the image and the second item
  h.viewer->add_overlay_layer("outline", second);         // the same item again stays
  // Replacing a layer normally drops the old item. When old and new are the same pointer that step
  // must be skipped, or the item would leave the scene.
  EXPECT_EQ(second->scene(), &h.viewer->viewer_scene());

  h.viewer->add_overlay_layer("other", new QGraphicsRectItem(0, 0, 3, 3));
  // Removing a name that was never added is a quiet no-op.
  h.viewer->remove_overlay_layer("missing");
  h.viewer->remove_overlay_layer("outline");
  EXPECT_EQ(h.viewer->image_layers().size(), 1u);
  h.viewer->clear_overlays();
  EXPECT_TRUE(h.viewer->image_layers().empty());
  // Clearing the layers spares the picture, which is the one item left.
  EXPECT_EQ(h.viewer->viewer_scene().items().size(), 1);
}

TEST(MaskOverlay, PreviewLayerFollowsMaskShowAndImage) {
  ViewerHarness h;
  Image mask = Image::zeros(10, 12, DType::Bool);
  // The rectangle is x, y, width, height, so the mask covers columns 1 to 9 and rows 1 to 7. Hence
  // (1, 1) is on the border, (5, 4) inside and (11, 9) outside.
  mask.mutable_mat()(cv::Rect(1, 1, 9, 7)).setTo(1);

  h.viewer->set_mask_overlay(mask);  // no image: nothing
  EXPECT_TRUE(h.viewer->image_layers().empty());

  h.viewer->set_image(grey_image(10, 12), "A");
  h.viewer->set_mask_overlay(mask);
  ASSERT_EQ(h.viewer->image_layers().count("mask_preview"), 1u);
  // Layers are stored as plain graphics items; the cast also proves that the preview is a pixmap.
  auto* item = dynamic_cast<QGraphicsPixmapItem*>(h.viewer->image_layers().at("mask_preview"));
  ASSERT_NE(item, nullptr);
  // This format holds colour not multiplied by alpha, so the translucent inside still reads as red
  // 255; a premultiplied one would give about 100.
  const QImage pic = item->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
  EXPECT_EQ(pic.size(), QSize(12, 10));
  EXPECT_EQ(qAlpha(pic.pixel(11, 9)), 0);
  EXPECT_EQ(qAlpha(pic.pixel(1, 1)), 255);  // border
  EXPECT_EQ(pic.pixelColor(5, 4).red(), 255);
  EXPECT_EQ(qAlpha(pic.pixel(5, 4)), 100);  // translucent inside
  // The preview lines up with the picture only if both share one position in the scene.
  EXPECT_EQ(item->pos(), h.viewer->image_item()->pos());

  h.viewer->set_mask_overlay(mask);  // replaced, never doubled
  EXPECT_EQ(h.viewer->image_layers().size(), 1u);
  h.viewer->set_mask_overlay(mask, false);
  EXPECT_TRUE(h.viewer->image_layers().empty());

  LogCapture log;
  // A mask must have one channel. Three make the item fail to build, which is logged and leaves no
  // layer instead of throwing.
  h.viewer->set_mask_overlay(Image::zeros(10, 12, DType::Bool, 3));
  EXPECT_TRUE(
      log.contains("InteractiveImageViewer._create_mask_graphics_item: Error creating mask "
                   "graphics item - "));
  EXPECT_TRUE(h.viewer->image_layers().empty());
  h.viewer->set_mask_overlay(std::nullopt);
  EXPECT_TRUE(h.viewer->image_layers().empty());
}

// Choosing another image, or re-rendering it (stretch, highlight), keeps a
// shown preview and drawn regions visible over the new picture.
TEST(MaskOverlay, PreviewAndRegionsStayOverANewPicture) {
  ViewerHarness h;
  Image mask = Image::zeros(10, 12, DType::Bool);
  mask.mutable_mat()(cv::Rect(1, 1, 9, 7)).setTo(1);
  h.viewer->set_image(grey_image(10, 12), "A");
  h.viewer->set_mask_overlay(mask);
  QGraphicsItem* preview = h.viewer->image_layers().at("mask_preview");
  // Added straight to the scene, so it is neither a viewer region nor a layer, and set_image must
  // still leave it alone.
  auto* region = h.viewer->viewer_scene().addRect(QRectF(2, 2, 3, 3));

  h.viewer->set_image(grey_image(10, 12), "B");
  // Qt lists items from the topmost down. The point (3.5, 3.5) lies in the mask and in the region,
  // which spans 2 to 5, so front must be one of those and back the picture.
  const QList<QGraphicsItem*> at = h.viewer->viewer_scene().items(QPointF(3.5, 3.5));
  ASSERT_FALSE(at.isEmpty());
  EXPECT_NE(at.front(), h.viewer->image_item());
  EXPECT_EQ(at.back(), h.viewer->image_item());
  EXPECT_TRUE(at.contains(preview));
  EXPECT_TRUE(at.contains(region));
  h.viewer->set_blue_mask_highlight(true);
  // The highlight changes the picture too, and must not lift it above the items drawn over it.
  EXPECT_EQ(h.viewer->viewer_scene().items(QPointF(3.5, 3.5)).back(), h.viewer->image_item());
}

// The preview follows the overlay rule of set_image: kept, but not drawn
// over a curve visualisation, whichever comes first.
TEST(MaskOverlay, PreviewIsNotDrawnOverACurveVisualisation) {
  ViewerHarness h;
  Image mask = Image::zeros(10, 12, DType::Bool);
  mask.mutable_mat()(cv::Rect(1, 1, 9, 7)).setTo(1);
  // Drawn means that the layer exists and is visible; the counts further on tell a hidden preview
  // from a removed one.
  const auto preview_drawn = [&] {
    const auto it = h.viewer->image_layers().find("mask_preview");
    return it != h.viewer->image_layers().end() && it->second->isVisible();
  };
  h.viewer->set_image(grey_image(10, 12), "PSD/Fm");
  h.viewer->set_mask_overlay(mask);
  EXPECT_TRUE(preview_drawn());
  h.viewer->set_image(grey_image(40, 60), "PSD/OJIP all-frames log Visualisation");
  EXPECT_EQ(h.viewer->image_layers().count("mask_preview"), 1u);
  EXPECT_FALSE(preview_drawn());
  // A refresh of the preview while the curve is shown adds it unseen.
  h.viewer->set_mask_overlay(mask);
  EXPECT_EQ(h.viewer->image_layers().count("mask_preview"), 1u);
  EXPECT_FALSE(preview_drawn());
  // Back on a frame, the preview is seen again.
  h.viewer->set_image(grey_image(10, 12), "PSD/Fi");
  EXPECT_TRUE(preview_drawn());
}

TEST(ViewerZoom, CtrlWheelStepsAndPlainWheel) {
  ViewerHarness h;
  h.viewer->set_image(grey_image(20, 20), "A");
  // Starts from a scale of exactly 1, so the expected value is a plain product of 1.15s. The spy
  // is connected afterwards and counts wheel steps alone.
  h.viewer->zoom_to_actual_size();
  ASSERT_TRUE(h.viewer->transform().isIdentity());
  QSignalSpy zoomed(h.viewer.get(), &InteractiveImageViewer::zoom_changed);
  double expected = 1.0;
  for (int i = 0; i < 10; ++i) {
    wheel(*h.viewer, QPoint(0, 120), Qt::ControlModifier);
    expected *= 1.15;
    ASSERT_EQ(zoomed.count(), i + 1);
    // The signal carries the resulting scale, not the factor of the step.
    EXPECT_DOUBLE_EQ(zoomed.last().at(0).toDouble(), expected);
  }
  // Ten multiplications and one pow round differently, hence a tolerance here and not in the loop,
  // which repeats the viewer's own arithmetic.
  EXPECT_NEAR(h.viewer->transform().m11(), std::pow(1.15, 10), 1e-12);

  // Other modifiers may be held too; a purely horizontal delta turns no
  // step; without Ctrl the wheel scrolls.
  wheel(*h.viewer, QPoint(0, -120), Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), expected / 1.15);
  wheel(*h.viewer, QPoint(120, 0), Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), expected / 1.15);
  wheel(*h.viewer, QPoint(0, 120), Qt::NoModifier);
  // Ten steps in and one out make eleven; neither the horizontal turn nor the plain wheel emits
  // the signal.
  EXPECT_EQ(zoomed.count(), 11);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), expected / 1.15);
}

// A step follows the turn of the wheel (a high-resolution wheel sends a
// notch in parts), and the zoom stays between 1/32 of the whole-picture fit
// and 64 screen pixels per image pixel, where the picture is still seen.
TEST(ViewerZoom, StepsFollowTheWheelsTurnAndStopAtTheBounds) {
  ViewerHarness h;
  h.viewer->set_image(grey_image(200, 300), "A");
  h.viewer->zoom_to_actual_size();
  QSignalSpy zoomed(h.viewer.get(), &InteractiveImageViewer::zoom_changed);
  // Eight parts of 15 add up to one notch of 120. Each scales by 1.15 to the power 1/8, about
  // 1.0176, and together they give 1.15. Each part also emits its own signal.
  for (int i = 0; i < 8; ++i) wheel(*h.viewer, QPoint(0, 15), Qt::ControlModifier);
  EXPECT_NEAR(h.viewer->transform().m11(), 1.15, 1e-12);
  EXPECT_EQ(zoomed.count(), 8);

  // About 29 more notches reach the limit from here, so most of the 200 push against it; the scale
  // must land on it exactly and not drift.
  for (int i = 0; i < 200; ++i) wheel(*h.viewer, QPoint(0, 120), Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), InteractiveImageViewer::kLargestPixelScale);
  EXPECT_DOUBLE_EQ(zoomed.last().at(0).toDouble(), InteractiveImageViewer::kLargestPixelScale);
  // zoom_by obeys the same two limits as the wheel, however extreme the factor.
  h.viewer->zoom_by(1e9);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), InteractiveImageViewer::kLargestPixelScale);

  for (int i = 0; i < 400; ++i) wheel(*h.viewer, QPoint(0, -120), Qt::ControlModifier);
  // The fit as fitInView measures it (a margin of 2), without scroll bars now.
  const QRect port = h.viewer->viewport()->rect().adjusted(2, 2, -2, -2);
  // The picture is 300 wide and 200 high; the smaller ratio is the one at which both sides fit.
  const double fit = std::min(port.width() / 300.0, port.height() / 200.0);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), fit / 32);
  EXPECT_EQ(h.viewer->transform().m11(), h.viewer->transform().m22());
  h.viewer->zoom_by(1e-9);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), fit / 32);
  // Seen still: the picture covers whole screen pixels.
  EXPECT_GE(h.viewer->mapFromScene(QRectF(0, 0, 300, 200)).boundingRect().width(), 9);

  // A tiny picture, fitted far beyond 64 pixels per pixel, zooms out freely
  // but no further in.
  h.viewer->set_image(grey_image(2, 2), "B");
  const double fitted = h.viewer->transform().m11();
  // The test depends on this: with a fit below the limit, the next wheel turn would be an ordinary
  // step.
  ASSERT_GT(fitted, InteractiveImageViewer::kLargestPixelScale);
  wheel(*h.viewer, QPoint(0, 120), Qt::ControlModifier);
  // Zooming in is refused, but the scale is not pulled down to the limit either. The step out that
  // follows starts from the fit itself.
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), fitted);
  wheel(*h.viewer, QPoint(0, -120), Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(h.viewer->transform().m11(), fitted / 1.15);
}

TEST(ViewerZoom, FitContentsFitsTheNonZeroPixels) {
  ViewerHarness h;
  Image img = Image::zeros(20, 30, DType::Float32);
  h.viewer->set_image(img, "Empty");
  // Moves away from the fit first, so that zoom_to_fit_contents has to do something to match
  // zoom_to_fit.
  h.viewer->scale(3, 3);
  h.viewer->zoom_to_fit_contents();  // nothing non-zero: the whole picture
  const QTransform whole = h.viewer->transform();
  h.viewer->zoom_to_fit();
  EXPECT_EQ(h.viewer->transform(), whole);

  // NaN counts as non-zero, and this is the only such pixel: row 5, column 7, whose centre is at
  // (7.5, 5.5) in the scene.
  img.mutable_row<float>(5)[7] = std::numeric_limits<float>::quiet_NaN();
  h.viewer->set_image(img, "One pixel");
  h.viewer->zoom_to_fit_contents();
  const QPointF centre = h.viewer->mapToScene(h.viewer->viewport()->rect().center());
  EXPECT_NEAR(centre.x(), 7.5, 0.05);
  EXPECT_NEAR(centre.y(), 5.5, 0.05);
  // Fitting to one pixel may go past the limit that holds for the wheel and zoom_by.
  EXPECT_GT(h.viewer->transform().m11(), 100.0);

  h.viewer->zoom_to_actual_size();
  EXPECT_TRUE(h.viewer->transform().isIdentity());
  h.viewer->clear_image();
  h.viewer->zoom_to_fit_contents();  // no picture: nothing happens
  h.viewer->zoom_to_fit();
  EXPECT_TRUE(h.viewer->transform().isIdentity());
}

TEST(PixelReadOutEvents, MovesReportCoordinatesValueAndText) {
  ViewerHarness h;
  Image frame = Image::zeros(30, 40, DType::UInt16);
  // The two marked pixels have different values, so the text shows which one was read.
  frame.mutable_row<uint16_t>(20)[10] = 1234;
  frame.mutable_row<uint16_t>(0)[0] = 7;
  h.show(frame, 4.0);
  QSignalSpy spy(h.viewer.get(), &InteractiveImageViewer::pixel_value_changed);

  // Scene positions are cut to whole pixels: 10.5 and 20.25 give column 10, row 20.
  h.move({10.5, 20.25});
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 10);
  EXPECT_EQ(spy.at(0).at(1).toInt(), 20);
  EXPECT_EQ(spy.at(0).at(2).value<PixelValue>(),
            PixelValue::scalar(PixelScalar::element(DType::UInt16, int64_t{1234})));
  EXPECT_EQ(spy.at(0).at(3).toString(), "XY: (10, 20)\tValue: 1234 (uint16)");

  // Less than a pixel left of and above the picture: truncated to column 0, row 0.
  h.move({-0.25, -0.75});
  EXPECT_EQ(spy.last().at(3).toString(), "XY: (0, 0)\tValue: 7 (uint16)");
  // Farther out: no value.
  h.move({-1.25, 3.0});
  // Outside the picture the value argument is an invalid QVariant, which receivers must test
  // before converting it; the coordinates are still reported.
  EXPECT_FALSE(spy.last().at(2).isValid());
  EXPECT_EQ(spy.last().at(3).toString(), "XY: (-1, 3)\tOutside image");
  h.move({40.0, 0.0});
  EXPECT_EQ(spy.last().at(3).toString(), "XY: (40, 0)\tOutside image");

  // While highlighted the read-out gives the painted channels.
  h.viewer->set_blue_mask_highlight(true);
  h.move({1.0, 1.0});
  // The pixel is 0 and so gets painted. In a 16-bit image the blue is written in that depth, as
  // (0, 25000, 65535), and not as the (0, 100, 255) of an 8-bit one.
  EXPECT_EQ(spy.last().at(3).toString(), "XY: (1, 1)\tValues: (0, 25000, 65535)");

  h.viewer->clear_image();
  // With no image a move emits nothing at all, unlike a move outside a shown picture.
  const int before = spy.count();
  h.move({1.0, 1.0});
  EXPECT_EQ(spy.count(), before);
}

TEST(ViewerKeys, EscapeCancelsWhateverTheToolOtherKeysDoNot) {
  ViewerHarness h;
  QSignalSpy cancelled(h.viewer.get(), &InteractiveImageViewer::pick_cancelled);
  QTest::keyClick(h.viewer.get(), Qt::Key_Escape);
  EXPECT_EQ(cancelled.count(), 1);
  h.viewer->set_active_tool("rects");
  // A held modifier must not stop Escape from cancelling, nor may a tool that keeps its events to
  // itself.
  QTest::keyClick(h.viewer.get(), Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_EQ(cancelled.count(), 2);
  QTest::keyClick(h.viewer.get(), Qt::Key_Right);
  QTest::keyClick(h.viewer.get(), Qt::Key_A);
  EXPECT_EQ(cancelled.count(), 2);
  // Cancelling a pick leaves the chosen tool in place; returning to pan/zoom is up to the receiver
  // of the signal.
  EXPECT_EQ(h.viewer->current_tool(), h.viewer->tool(ToolType::RECT_SAMPLER));
  // Key events go to the widget with focus, so the viewer must be reachable by Tab for keyboard
  // users.
  EXPECT_NE(h.viewer->focusPolicy() & Qt::TabFocus, 0);
}

TEST(ToolSwitching, ModeTextsMembersWithoutToolAndCursor) {
  QWidget panel;  // the viewer sits in a panel: its own cursor is unset, not reset
  // The panel owns the viewer and deletes it when it goes out of scope, so there is no delete
  // here.
  InteractiveImageViewer& v = *new InteractiveImageViewer(&panel);
  struct Case {
    const char* mode;
    ToolType expected;
  };
  for (const Case& c :
       {Case{"points", ToolType::POINT_SAMPLER}, Case{"Points", ToolType::POINT_SAMPLER},
        Case{"POINTS", ToolType::POINT_SAMPLER}, Case{"rects", ToolType::RECT_SAMPLER},
        Case{"rectangle", ToolType::RECTANGLE_ROI}, Case{"Ellipse", ToolType::ELLIPSE_ROI},
        Case{"polygon", ToolType::POLYGON_ROI}, Case{"freehand", ToolType::FREEHAND_ROI},
        Case{"point", ToolType::PAN_ZOOM}, Case{"circle", ToolType::PAN_ZOOM},
        Case{"", ToolType::PAN_ZOOM}, Case{"pan_zoom", ToolType::PAN_ZOOM}}) {
    // Mode texts are matched without regard to case, and one that is not known, such as "point",
    // "circle" or the empty text, falls back to pan/zoom. The last case leaves pan/zoom current
    // for the drag mode check after the loop.
    v.set_active_tool(c.mode);
    EXPECT_EQ(v.current_tool(), v.tool(c.expected)) << c.mode;
    EXPECT_TRUE(v.current_tool()->active()) << c.mode;
  }
  EXPECT_EQ(v.dragMode(), QGraphicsView::RubberBandDrag);
  v.set_active_tool("rects");
  EXPECT_EQ(v.dragMode(), QGraphicsView::NoDrag);

  ImageTool* sampler = v.current_tool();
  // A member without a tool leaves no current tool, yet the old one is still deactivated. The old
  // pointer stays usable because the viewer keeps its tools when it switches.
  v.set_tool(ToolType::MEASURE);
  EXPECT_EQ(v.current_tool(), nullptr);
  EXPECT_FALSE(sampler->active());
  v.set_active_tool("pan_zoom");
  EXPECT_TRUE(v.current_tool()->active());
  EXPECT_EQ(v.dragMode(), QGraphicsView::RubberBandDrag);

  v.set_pick_cursor();
  // Qt sets this attribute when a widget has a cursor of its own. Clearing it, rather than setting
  // an arrow, lets the panel's cursor show through again.
  EXPECT_TRUE(v.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(v.cursor().shape(), Qt::CrossCursor);
  v.restore_cursor();
  EXPECT_FALSE(v.testAttribute(Qt::WA_SetCursor));
}

TEST(PanZoomTool, LeftPressPansAnyReleaseRestoresRubberBand) {
  ViewerHarness h;
  h.show(grey_image(20, 20), 1.0);
  // The right button must not start a pan, so the drag mode stays as it was.
  h.press({5, 5}, Qt::RightButton);
  EXPECT_EQ(h.viewer->dragMode(), QGraphicsView::RubberBandDrag);
  h.release({5, 5}, Qt::RightButton);
  h.press({5, 5}, Qt::LeftButton);
  EXPECT_EQ(h.viewer->dragMode(), QGraphicsView::ScrollHandDrag);
  // A second button goes down in mid-pan; its release restores the rubber band although the left
  // button is still held.
  h.press({6, 6}, Qt::RightButton);
  h.release({6, 6}, Qt::RightButton);  // any release ends the pan
  EXPECT_EQ(h.viewer->dragMode(), QGraphicsView::RubberBandDrag);
  h.release({6, 6}, Qt::LeftButton);

  // Selecting the current pan/zoom tool again runs deactivate and activate.
  h.press({5, 5}, Qt::LeftButton);
  // Reselecting the tool while the left button is down ends the pan at once, so the hand-drag mode
  // does not outlast the switch.
  h.viewer->set_active_tool("pan_zoom");
  EXPECT_EQ(h.viewer->dragMode(), QGraphicsView::RubberBandDrag);
  h.release({5, 5}, Qt::LeftButton);
}

}  // namespace
}  // namespace vx
