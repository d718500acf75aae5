// The region store and the mouse tools, driven with mouse events on the
// offscreen platform.
#include <gtest/gtest.h>

#include <QGraphicsEllipseItem>
#include <QGraphicsLineItem>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QPainterPath>
#include <QSignalSpy>

#include "support/log_capture.h"
#include "ui/viewer/freehand_roi_tool.h"
#include "ui/viewer/image_canvas.h"
#include "ui/viewer/multi_rect_sampler_tool.h"
#include "ui/viewer/point_sampler_tool.h"
#include "ui/viewer/polygon_roi_tool.h"
#include "viewer_harness.h"

namespace vx {
namespace {

using test::grey_image;
using test::LogCapture;
using test::ViewerHarness;

using Points = QList<QPointF>;
using Rects = QList<QRectF>;

// Expected log lines are built as this prefix, then the method name, then the message. One operand
// has to be a std::string, because two C strings cannot be joined with a plus sign.
constexpr const char* kPrefix = "InteractiveImageViewer.";

// The variant holds exactly a QList<QPointF>, the type name the store prints when it rejects a
// geometry. A list passed as QVariantList takes a different route and is tested separately.
QVariant points(std::initializer_list<QPointF> p) { return QVariant::fromValue(Points(p)); }

// A viewer showing a 40 x 30 picture at scale 4 (a quarter pixel per
// viewport pixel), with spies on the signals the tools emit.
struct ToolBench {
  // The body runs after the member initialisers, so the spies are already attached when the
  // picture is shown. grey_image takes the height first: (30, 40) is 40 wide and 30 high.
  ToolBench() { h.show(grey_image(30, 40), 4.0); }
  InteractiveImageViewer& v() { return *h.viewer; }

  // The harness must stay the first member. The spies below dereference h.viewer while they are
  // initialised, and members are built in declaration order and destroyed in reverse, so the
  // viewer outlives the spies.
  ViewerHarness h;
  // The arguments are the type text, the geometry and the metadata, in that order. The tests read
  // them by index.
  QSignalSpy completed{h.viewer.get(), &InteractiveImageViewer::roi_completed};
  QSignalSpy selected{h.viewer.get(), &InteractiveImageViewer::roi_selected};
  QSignalSpy counted{h.viewer.get(), &InteractiveImageViewer::pick_count_changed};
  QSignalSpy cancelled{h.viewer.get(), &InteractiveImageViewer::pick_cancelled};
};

// Closing a path shows up here as the first point repeated at the end, so a closed triangle gives
// four points and an open stroke of three gives three. That is how the tests tell the two apart.
QList<QPointF> path_points(const QGraphicsPathItem* item) {
  QList<QPointF> out;
  const QPainterPath p = item->path();
  for (int i = 0; i < p.elementCount(); ++i) out.push_back(p.elementAt(i));
  return out;
}

// ---------------------------------------------------------------- store

TEST(RoiStore, IdsCountOnAndEveryAddUsesOne) {
  ToolBench b;
  LogCapture log;
  EXPECT_EQ(b.v().add_roi("rectangle", QRectF(1, 2, 3, 4)), 1);
  EXPECT_TRUE(log.has("INFO", std::string(kPrefix) + "add_roi: Added rectangle ROI with ID 1"));
  EXPECT_EQ(b.v().add_roi("ellipse", QRectF(1, 2, 3, 4)), 2);
  // Clearing empties the store but does not reset the counter: ids 1 and 2 are gone, yet the next
  // region gets 3.
  b.v().clear_all_rois();
  EXPECT_EQ(b.v().add_roi("polygon", points({{0, 0}, {1, 0}, {1, 1}})), 3);

  // One rejected add_roi call. The level and message belong to the line that gives the reason;
  // add_roi then logs its own warning in each case.
  struct Failure {
    const char* type;
    QVariant geometry;
    const char* level;
    std::string message;
  };
  // The rows cover a list where a rectangle is needed, a null variant (printed as None), a type in
  // the wrong case, an empty list, a rectangle where points are needed, and a list with an item
  // that is not a point. Only the last is logged as an error.
  const Failure failures[] = {
      {"rectangle", points({{0, 0}}), "WARNING",
       "_create_roi_graphics_item: Expected QRectF for rectangle, got QList<QPointF>"},
      {"ellipse", QVariant(), "WARNING",
       "_create_roi_graphics_item: Expected QRectF for ellipse, got None"},
      {"Rectangle", QRectF(0, 0, 1, 1), "WARNING",
       "_create_roi_graphics_item: Unknown ROI type 'Rectangle'"},
      {"polygon", points({}), "WARNING",
       "_create_roi_graphics_item: Expected non-empty list for polygon, got QList<QPointF>"},
      {"freehand", QRectF(0, 0, 1, 1), "WARNING",
       "_create_roi_graphics_item: Expected non-empty list for freehand, got QRectF"},
      {"polygon", QVariantList{QPointF(0, 0), QString("x")}, "ERROR",
       "_create_roi_graphics_item: Error creating graphics item - A polygon holds an item that "
       "is not a point"},
  };
  // Rejected calls use up ids as well. Three are taken before the loop and the six rows take 4 to
  // 9, so the valid region added afterwards must get 10.
  int used = 3;
  for (const Failure& f : failures) {
    // Without this a line left by an earlier row could satisfy a later one: two rows use the type
    // polygon and expect the same add_roi warning.
    log.clear();
    EXPECT_EQ(b.v().add_roi(f.type, f.geometry), -1) << f.message;
    EXPECT_TRUE(log.has(f.level, kPrefix + f.message)) << f.message;
    EXPECT_TRUE(log.has(
        "WARNING", std::string(kPrefix) + "add_roi: Failed to create graphics item for " + f.type));
    ++used;
  }
  // The three successful calls account for all the signals; a rejected region announces nothing.
  EXPECT_EQ(b.completed.count(), 3);
  // An untyped list may mix QPointF and QPoint. Together with polygon 3 this makes two stored
  // regions, since the first two were cleared.
  EXPECT_EQ(b.v().add_roi("freehand", QVariantList{QPointF(1, 1), QPoint(2, 2)}), used + 1);
  EXPECT_EQ(b.v().rois().size(), 2u);
}

TEST(RoiStore, MetadataIsStoredAndAnnounced) {
  ToolBench b;
  const int plain = b.v().add_roi("rectangle", QRectF(1, 2, 3, 4));
  // An assertion rather than an expectation, because the lines below index into the spy and at(0)
  // on an empty spy is invalid.
  ASSERT_EQ(b.completed.count(), 1);
  EXPECT_EQ(b.completed.at(0).at(0).toString(), "rectangle");
  EXPECT_EQ(b.completed.at(0).at(1).toRectF(), QRectF(1, 2, 3, 4));
  EXPECT_TRUE(b.completed.at(0).at(2).toMap().isEmpty());
  EXPECT_TRUE(b.v().get_roi_data(plain)->metadata.isEmpty());

  const QVariantMap meta{{"label", "leaf 1"}};
  const int labelled = b.v().add_roi("ellipse", QRectF(0, 0, 5, 5), meta);
  EXPECT_EQ(b.completed.at(1).at(2).toMap(), meta);
  EXPECT_EQ(b.v().get_roi_data(labelled)->metadata, meta);
  EXPECT_EQ(b.v().get_roi_data(labelled)->type, "ellipse");
  // An id that was never handed out gives a null pointer, so a caller has to check before reading
  // through the result.
  EXPECT_EQ(b.v().get_roi_data(99), nullptr);
  EXPECT_EQ(b.selected.count(), 0);  // only the drawing tools announce a selection
}

TEST(RoiStore, OutlinesPerTypeOpenAndClosedPaths) {
  ToolBench b;
  // Returns the item the store created, for a cast to its concrete class. The lookup is
  // dereferenced unchecked, so the geometry must be one add_roi accepts; a rejected one would give
  // id -1 and no record.
  const auto outline = [&](const char* type, QVariant geometry) {
    const int id = b.v().add_roi(type, geometry);
    return b.v().get_roi_data(id)->graphics_item;
  };
  auto* rect = dynamic_cast<QGraphicsRectItem*>(outline("rectangle", QRectF(1, 2, 3, 4)));
  ASSERT_NE(rect, nullptr);
  EXPECT_EQ(rect->rect(), QRectF(1, 2, 3, 4));
  EXPECT_EQ(rect->pen().color(), QColor(255, 76, 76));
  EXPECT_EQ(rect->pen().widthF(), 2.0);
  // A pen that is not cosmetic scales with the view: the width of 2 is in scene units and covers 8
  // viewport pixels at scale 4.
  EXPECT_FALSE(rect->pen().isCosmetic());
  EXPECT_EQ(rect->pen().style(), Qt::SolidLine);
  EXPECT_EQ(rect->brush().style(), Qt::NoBrush);
  EXPECT_NE(dynamic_cast<QGraphicsEllipseItem*>(outline("ellipse", QRectF(1, 2, 3, 4))), nullptr);

  const QPointF a(1, 1), c(5, 1), d(5, 4);
  auto* two = dynamic_cast<QGraphicsPathItem*>(outline("polygon", points({a, c})));
  auto* three = dynamic_cast<QGraphicsPathItem*>(outline("polygon", points({a, c, d})));
  auto* stroke = dynamic_cast<QGraphicsPathItem*>(outline("freehand", points({a, c, d})));
  auto* single = dynamic_cast<QGraphicsPathItem*>(outline("polygon", points({a})));
  ASSERT_TRUE(two && three && stroke && single);
  EXPECT_EQ(path_points(two), (Points{a, c}));
  // From three points on a polygon is closed back to its first point. Two points stay an open
  // line, and a freehand stroke stays open whatever its length.
  EXPECT_EQ(path_points(three), (Points{a, c, d, a}));
  EXPECT_EQ(path_points(stroke), (Points{a, c, d}));
  EXPECT_EQ(single->path().length(), 0.0);  // an item with no visible line
  // One rectangle, one ellipse, three polygons and one stroke. The single-point polygon counts
  // although it draws no line.
  EXPECT_EQ(b.h.loose_items(), 6);
}

TEST(RoiStore, RemoveSelectAndClear) {
  ToolBench b;
  LogCapture log;
  const int a = b.v().add_roi("rectangle", QRectF(0, 0, 4, 4));
  const int c = b.v().add_roi("polygon", points({{0, 0}, {4, 0}, {4, 4}}));
  // Looks the region up on each call, so it sees the pen as it is now. The cast goes to the common
  // base class because it must fit both the rectangle item and the path item.
  const auto pen_of = [&](int id) {
    return dynamic_cast<QAbstractGraphicsShapeItem*>(b.v().get_roi_data(id)->graphics_item)->pen();
  };

  EXPECT_TRUE(b.v().select_roi(a));
  // Only one region is selected at a time: choosing the polygon gives the rectangle its plain red
  // pen of width 2 back.
  EXPECT_TRUE(b.v().select_roi(c));
  EXPECT_EQ(b.v().selected_roi_id(), c);
  EXPECT_EQ(pen_of(a).color(), QColor(255, 76, 76));
  EXPECT_EQ(pen_of(a).widthF(), 2.0);
  EXPECT_EQ(pen_of(c).color(), QColor(255, 191, 0));
  EXPECT_EQ(pen_of(c).widthF(), 3.0);
  EXPECT_TRUE(b.v().select_roi(c));  // again: still the selected pen
  EXPECT_EQ(pen_of(c).widthF(), 3.0);
  EXPECT_TRUE(log.has("DEBUG", std::string(kPrefix) + "select_roi: Selected ROI 2"));

  // A failed selection must leave the earlier one alone, so the polygon is still selected
  // afterwards.
  EXPECT_FALSE(b.v().select_roi(7));
  EXPECT_TRUE(log.has("WARNING", std::string(kPrefix) + "select_roi: ROI 7 not found"));
  EXPECT_EQ(b.v().selected_roi_id(), c);
  EXPECT_FALSE(b.v().remove_roi(7));
  EXPECT_TRUE(log.has("WARNING", std::string(kPrefix) + "remove_roi: ROI 7 not found"));

  // Kept from before the removal and compared by address only. It must not be dereferenced
  // afterwards, since the item may no longer exist.
  QGraphicsItem* outline = b.v().get_roi_data(c)->graphics_item;
  EXPECT_TRUE(b.v().remove_roi(c));
  EXPECT_TRUE(log.has("INFO", std::string(kPrefix) + "remove_roi: Removed ROI 2"));
  // Removing the selected region also drops the selection, so no id is left that points to a
  // missing record.
  EXPECT_FALSE(b.v().selected_roi_id());
  EXPECT_FALSE(b.v().viewer_scene().items().contains(outline));
  EXPECT_EQ(b.h.loose_items(), 1);

  b.v().clear_all_rois();
  EXPECT_TRUE(log.has("INFO", std::string(kPrefix) + "clear_all_rois: Cleared 1 ROIs"));
  // Clearing an empty store is allowed and still logs, with a count of 0. The number in the line
  // is how many regions were removed by that call.
  b.v().clear_all_rois();
  EXPECT_TRUE(log.has("INFO", std::string(kPrefix) + "clear_all_rois: Cleared 0 ROIs"));
  EXPECT_EQ(b.h.loose_items(), 0);
}

TEST(RoiStore, ExportAndShallowCopies) {
  ToolBench b;
  const int r = b.v().add_roi("rectangle", QRectF(1.5, 2, 3, 4));
  const int p = b.v().add_roi("freehand", points({{1, 2}, {3.25, 4}}), QVariantMap{{"k", 1}});
  const OrderedMap<int, RoiExport> out = b.v().export_rois_data();
  ASSERT_EQ(out.size(), 2u);
  // The export keeps the order in which the regions were added, so the rectangle comes first.
  EXPECT_EQ(out.begin()->first, r);
  const RoiExport& rect = out.at(r);
  EXPECT_EQ(rect.type, "rectangle");
  EXPECT_TRUE(rect.metadata.isEmpty());
  ValueMap g;
  g["x"] = 1.5;
  g["y"] = 2.0;
  g["width"] = 3.0;
  g["height"] = 4.0;
  EXPECT_EQ(rect.geometry, Value(g));
  // The key order is checked by itself as a list, so the result does not depend on whether
  // comparing two maps takes order into account.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rect.geometry.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "width", "height"}));
  const Value& stroke = out.at(p).geometry;
  ASSERT_TRUE(stroke.is_list());
  ASSERT_EQ(stroke.as_list().size(), 2u);
  // Each point of a stroke is exported as a map with its own x and y, in drawing order; index 1 is
  // the point (3.25, 4).
  EXPECT_EQ(stroke.as_list()[1].at("x"), Value(3.25));
  EXPECT_EQ(out.at(p).metadata.value("k").toInt(), 1);

  // The returned map is a separate container over shared records. Erasing from it leaves the store
  // at two regions, but writing metadata through it changes what the store itself returns.
  OrderedMap<int, RoiRef> copy = b.v().get_all_rois();
  copy.erase(r);
  EXPECT_EQ(b.v().rois().size(), 2u);
  copy.at(p)->metadata["k"] = 2;
  EXPECT_EQ(b.v().get_roi_data(p)->metadata.value("k").toInt(), 2);
  EXPECT_EQ(b.v().get_roi_data(p), copy.at(p));
}

TEST(RoiStore, StartDrawingByTypeText) {
  ToolBench b;
  LogCapture log;
  struct Case {
    const char* type;
    bool ok;
    ToolType tool;
    std::string line;
  };
  // The last row shows that this entry point takes the capitalised text which add_roi rejects. It
  // chooses the rectangle tool, but the log repeats the text as given and ends with the general
  // hint instead of the rectangle one.
  const Case cases[] = {
      {"rectangle", true, ToolType::RECTANGLE_ROI,
       "Started rectangle ROI drawing. Left-click and drag"},
      {"ellipse", true, ToolType::ELLIPSE_ROI, "Started ellipse ROI drawing. Left-click and drag"},
      {"polygon", true, ToolType::POLYGON_ROI,
       "Started polygon ROI drawing. Click points (right-click to finish)"},
      {"freehand", true, ToolType::FREEHAND_ROI,
       "Started freehand ROI drawing. Click and drag to draw"},
      {"Rectangle", true, ToolType::RECTANGLE_ROI,
       "Started Rectangle ROI drawing. Click and drag to draw"},
  };
  for (const Case& c : cases) {
    // Go back to a neutral tool first; otherwise a call that switched nothing could pass on the
    // tool left active by the row before.
    b.v().set_active_tool("pan_zoom");
    EXPECT_EQ(b.v().start_roi_drawing(c.type), c.ok) << c.type;
    EXPECT_EQ(b.v().current_tool(), b.v().tool(c.tool)) << c.type;
    EXPECT_TRUE(log.has("INFO", std::string(kPrefix) + "start_roi_drawing: " + c.line)) << c.type;
  }
  EXPECT_FALSE(b.v().start_roi_drawing("Circle"));
  EXPECT_TRUE(log.has("WARNING", std::string(kPrefix) +
                                     "start_roi_drawing: Unknown ROI type 'Circle'. Valid types: "
                                     "['rectangle', 'ellipse', 'polygon', 'freehand']"));
  // An unknown type leaves the active tool as it was, here the rectangle tool from the last row of
  // the table.
  EXPECT_EQ(b.v().current_tool(), b.v().tool(ToolType::RECTANGLE_ROI));
  b.v().set_active_tool("pan_zoom");
  // Without an argument the rectangle tool is chosen. The switch to pan_zoom just before makes
  // that change visible.
  EXPECT_TRUE(b.v().start_roi_drawing());
  EXPECT_EQ(b.v().current_tool(), b.v().tool(ToolType::RECTANGLE_ROI));
}

// ---------------------------------------------------------------- rectangle, ellipse

struct DragTool {
  const char* mode;
  const char* type;
  QColor colour;
};
const DragTool kDragTools[] = {{"rectangle", "rectangle", QColor(255, 76, 76)},
                               {"ellipse", "ellipse", QColor(132, 173, 140)}};

// Argument 1 of the signal is the geometry. Assert the signal count before calling this, as the
// index is not checked here.
QRectF stored_rect(const QSignalSpy& completed, int i = 0) {
  return completed.at(i).at(1).toRectF();
}

TEST(DragRegionTools, DragStoresTheLastPreviewNormalised) {
  for (const DragTool& t : kDragTools) {
    ToolBench b;
    b.v().set_active_tool(t.mode);
    // Capture starts after the tool switch, so the check for an empty log covers the click alone.
    LogCapture log;
    b.h.click({5, 5});  // no move: nothing
    EXPECT_EQ(b.completed.count(), 0) << t.mode;
    EXPECT_TRUE(log.records().empty()) << t.mode;

    // Up and to the left, past the picture: normalised and not clipped.
    b.h.press({30, 20});
    b.h.move({20, 10});
    EXPECT_EQ(b.h.loose_items(), 1) << t.mode;  // the preview
    // Qt lists scene items from the top of the stack down, so the preview drawn over the picture
    // comes first.
    QList<QGraphicsItem*> items = b.v().viewer_scene().items();
    auto* preview = dynamic_cast<QAbstractGraphicsShapeItem*>(items.front());
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->pen().color(), t.colour);
    EXPECT_EQ(preview->pen().style(), Qt::DashLine);
    EXPECT_EQ(preview->pen().widthF(), 2.0);
    // Against the press at (30, 20), x runs from -2.5 to 30 and y from 20 to 35.25, which gives
    // 32.5 by 15.25. Positions are multiples of a quarter so that each falls on a whole viewport
    // pixel at scale 4 and compares exactly.
    b.h.move({-2.5, 35.25});
    b.h.release({12, 12});  // the region is the last preview's, not the release point's
    ASSERT_EQ(b.completed.count(), 1) << t.mode;
    EXPECT_EQ(b.completed.at(0).at(0).toString(), t.type);
    EXPECT_EQ(stored_rect(b.completed), QRectF(-2.5, 20, 32.5, 15.25)) << t.mode;
    ASSERT_EQ(b.selected.count(), 1);
    EXPECT_EQ(b.selected.at(0).at(1).toRectF(), stored_rect(b.completed));
    EXPECT_EQ(b.v().rois().size(), 1u);
    EXPECT_EQ(b.h.loose_items(), 1) << t.mode;  // the stored outline, no preview
    EXPECT_TRUE(log.contains(" ROI selected with ID 1: QRectF(-2.5, 20.0, 32.5, 15.25)")) << t.mode;

    // A horizontal drag gives a zero-height region, stored like any other.
    b.h.drag({4, 4}, {9, 4});
    ASSERT_EQ(b.completed.count(), 2);
    EXPECT_EQ(stored_rect(b.completed, 1), QRectF(4, 4, 5, 0));
  }
}

TEST(DragRegionTools, OtherButtonsAndToolSwitches) {
  for (const DragTool& t : kDragTools) {
    ToolBench b;
    b.v().set_active_tool(t.mode);
    // Right and middle presses never start a drag; moves with them held do nothing.
    b.h.press({2, 2}, Qt::RightButton);
    b.h.move({10, 10});
    b.h.release({10, 10}, Qt::RightButton);
    b.h.press({2, 2}, Qt::MiddleButton);
    b.h.move({10, 10});
    b.h.release({10, 10}, Qt::MiddleButton);
    EXPECT_EQ(b.h.loose_items(), 0) << t.mode;
    EXPECT_EQ(b.completed.count(), 0) << t.mode;

    // Releasing the right button during a left drag completes it; the rest
    // of the left drag does nothing.
    b.h.press({1, 1});
    b.h.move({6, 7});
    // The extra press neither restarts nor cancels the drag. The region still begins at (1, 1) and
    // measures 5 by 6.
    b.h.press({6, 7}, Qt::RightButton);
    b.h.release({6, 7}, Qt::RightButton);
    ASSERT_EQ(b.completed.count(), 1) << t.mode;
    EXPECT_EQ(stored_rect(b.completed), QRectF(1, 1, 5, 6));
    b.h.move({20, 20});
    b.h.release({20, 20});
    EXPECT_EQ(b.completed.count(), 1) << t.mode;
    EXPECT_EQ(b.h.loose_items(), 1);

    // Switching tools during a drag removes the preview and stores nothing.
    b.h.press({1, 1});
    b.h.move({6, 7});
    b.v().set_active_tool("pan_zoom");
    // The one remaining item is the outline stored earlier in this test; the preview of the
    // interrupted drag is gone.
    EXPECT_EQ(b.h.loose_items(), 1) << t.mode;
    b.h.release({6, 7});
    EXPECT_EQ(b.completed.count(), 1) << t.mode;
  }
}

// ---------------------------------------------------------------- polygon

TEST(PolygonTool, VerticesPreviewAndRightClickFinish) {
  ToolBench b;
  b.v().set_active_tool("polygon");
  // The cast to a reference throws when another tool is active, so a failed switch ends the test
  // here instead of confusing the checks below.
  auto& tool = dynamic_cast<PolygonROITool&>(*b.v().current_tool());
  LogCapture log;

  b.h.click({1, 1}, Qt::RightButton);  // not drawing: nothing
  b.h.click({1, 1});
  b.h.move({5, 1});
  ASSERT_NE(tool.current_polygon(), nullptr);
  // With one vertex set the preview is an open line from that vertex to the cursor.
  EXPECT_EQ(path_points(tool.current_polygon()), (Points{{1, 1}, {5, 1}}));
  EXPECT_EQ(tool.current_polygon()->pen().color(), QColor(139, 178, 216));
  EXPECT_EQ(tool.current_polygon()->pen().style(), Qt::DashLine);
  b.h.press({5, 1});
  b.h.move({9, 9});  // a drag adds only the press position
  b.h.release({9, 9});
  // A polygon needs at least three vertices. Below that a right click is ignored and the vertices
  // collected so far are kept.
  b.h.click({20, 20}, Qt::RightButton);  // two vertices: drawing goes on
  EXPECT_TRUE(tool.is_drawing());
  EXPECT_EQ(b.completed.count(), 0);

  b.h.click({5, 4});
  EXPECT_EQ(path_points(tool.current_polygon()), (Points{{1, 1}, {5, 1}, {5, 4}, {1, 1}}));
  b.h.move({2, 6});  // the closing edge gives way to the segment to the cursor
  EXPECT_EQ(path_points(tool.current_polygon()), (Points{{1, 1}, {5, 1}, {5, 4}, {2, 6}}));
  EXPECT_EQ(b.h.loose_items(), 1);

  // Neither the place of the right click nor the last cursor position (2, 6) becomes a vertex;
  // only the three left presses are stored.
  b.h.click({30, 25}, Qt::RightButton);
  ASSERT_EQ(b.completed.count(), 1);
  EXPECT_EQ(b.completed.at(0).at(0).toString(), "polygon");
  EXPECT_EQ(b.completed.at(0).at(1).value<Points>(), (Points{{1, 1}, {5, 1}, {5, 4}}));
  ASSERT_EQ(b.selected.count(), 1);
  EXPECT_EQ(b.selected.at(0).at(1).value<Points>(), (Points{{1, 1}, {5, 1}, {5, 4}}));
  EXPECT_TRUE(log.has(
      "DEBUG", "PolygonROITool._finish_polygon: Polygon ROI selected with ID 1 and 3 points"));
  EXPECT_FALSE(tool.is_drawing());
  EXPECT_TRUE(tool.points().isEmpty());
  EXPECT_EQ(tool.current_polygon(), nullptr);
  EXPECT_EQ(b.h.loose_items(), 1);  // the stored outline

  // The same spot twice and vertices outside the image are kept as given.
  b.h.click({-3, -3});
  b.h.click({-3, -3});
  b.h.click({45, 2});
  b.h.click({0, 0}, Qt::RightButton);
  ASSERT_EQ(b.completed.count(), 2);
  EXPECT_EQ(b.completed.at(1).at(1).value<Points>(), (Points{{-3, -3}, {-3, -3}, {45, 2}}));
}

TEST(PolygonTool, SwitchingAwayFinishesOrDiscards) {
  ToolBench b;
  b.v().set_active_tool("polygon");
  b.h.click({1, 1});
  b.h.click({5, 1});
  // Leaving the tool follows the same minimum of three vertices: two are thrown away, while the
  // three collected further down are stored as a region.
  b.v().set_active_tool("rectangle");  // two vertices: discarded without a trace
  EXPECT_EQ(b.completed.count(), 0);
  EXPECT_EQ(b.h.loose_items(), 0);

  b.v().set_active_tool("polygon");
  b.h.click({1, 1});
  b.h.click({5, 1});
  b.h.click({5, 5});
  b.v().set_active_tool("polygon");  // selecting it again finishes too
  ASSERT_EQ(b.completed.count(), 1);
  EXPECT_EQ(b.selected.count(), 1);
  EXPECT_EQ(b.completed.at(0).at(1).value<Points>(), (Points{{1, 1}, {5, 1}, {5, 5}}));
  auto& tool = dynamic_cast<PolygonROITool&>(*b.v().current_tool());
  EXPECT_FALSE(tool.is_drawing());
  EXPECT_EQ(b.h.loose_items(), 1);
}

// ---------------------------------------------------------------- freehand

TEST(FreehandTool, StrokeWithTheLeftButtonHeld) {
  ToolBench b;
  b.v().set_active_tool("freehand");
  auto& tool = dynamic_cast<FreehandROITool&>(*b.v().current_tool());
  LogCapture log;

  b.h.move({3, 3});  // no press received: nothing
  b.h.click({2, 2});
  EXPECT_EQ(b.completed.count(), 0);
  EXPECT_TRUE(tool.is_drawing());  // one point stays until the next press

  // This press drops the single point left by the click and starts a new stroke. The stored region
  // therefore has two points, not three.
  b.h.press({2, 2});
  b.h.move({50, 2});  // outside the image, kept
  ASSERT_NE(tool.current_path(), nullptr);
  EXPECT_EQ(tool.current_path()->pen().color(), QColor(255, 191, 0));
  EXPECT_EQ(tool.current_path()->pen().style(), Qt::SolidLine);
  // Releasing where the last move ended adds no second copy of that point.
  b.h.release({50, 2});
  ASSERT_EQ(b.completed.count(), 1);
  EXPECT_EQ(b.completed.at(0).at(0).toString(), "freehand");
  EXPECT_EQ(b.completed.at(0).at(1).value<Points>(), (Points{{2, 2}, {50, 2}}));
  EXPECT_EQ(b.selected.count(), 1);
  EXPECT_TRUE(log.has(
      "DEBUG", "FreehandROITool.mouse_release: Freehand ROI selected with ID 1 and 2 points"));
  EXPECT_EQ(tool.current_path(), nullptr);
  EXPECT_EQ(b.h.loose_items(), 1);  // the stored outline, no amber line

  // A right release while the left is held ends the stroke.
  b.h.press({1, 1});
  b.h.move({2, 1});
  b.h.move({3, 2});
  // The right press adds no point either: the stroke holds the left press and the two moves.
  b.h.press({3, 2}, Qt::RightButton);
  b.h.release({3, 2}, Qt::RightButton);
  ASSERT_EQ(b.completed.count(), 2);
  EXPECT_EQ(b.completed.at(1).at(1).value<Points>(), (Points{{1, 1}, {2, 1}, {3, 2}}));
  // The left button is still down, but the stroke is over. These events must not begin another
  // one.
  b.h.move({9, 9});
  b.h.release({9, 9});
  EXPECT_EQ(b.completed.count(), 2);
  EXPECT_FALSE(tool.is_drawing());
}

// ---------------------------------------------------------------- point sampler

TEST(PointSampler, CollectsInsideTheImageAndCompletesOnRightRelease) {
  ToolBench b;
  b.v().set_active_tool("points");
  auto& tool = dynamic_cast<PointSamplerTool&>(*b.v().current_tool());
  LogCapture log;

  b.h.click({40.25, 10});  // beyond the right border
  b.h.click({10, 30.25});  // beyond the bottom border
  EXPECT_EQ(b.counted.count(), 0);
  // Both borders belong to the image: x = 40 and y = 30 are accepted, while a quarter pixel
  // further, one viewport pixel at this scale, is refused.
  b.h.click({40, 10});  // on the right border
  b.h.click({10, 30});  // on the bottom border
  b.h.click({10, 30});  // the same place again
  // The signal carries the running total, and a repeated position counts again.
  ASSERT_EQ(b.counted.count(), 3);
  EXPECT_EQ(b.counted.at(0).at(0).toInt(), 1);
  EXPECT_EQ(b.counted.at(2).at(0).toInt(), 3);

  // Each point has two markers, first the horizontal line and then the vertical one, so three
  // points give six.
  ASSERT_EQ(tool.markers().size(), 6u);
  QGraphicsLineItem* horizontal = tool.markers()[0];
  // The cross reaches 6 units each way from (40, 10), so x runs from 34 to 46. It is not cut off
  // at the image border.
  EXPECT_EQ(horizontal->line(), QLineF(34, 10, 46, 10));
  EXPECT_EQ(tool.markers()[1]->line(), QLineF(40, 4, 40, 16));
  EXPECT_TRUE(horizontal->pen().isCosmetic());
  EXPECT_EQ(horizontal->pen().color(), QColor(255, 76, 76));
  EXPECT_EQ(b.h.loose_items(), 6);

  // This tool acts when the right button is released. The multi-rectangle sampler already cancels
  // on the press.
  b.h.press({1, 1}, Qt::RightButton);  // a right press alone: nothing
  b.h.move({3, 3});
  b.h.click({5, 5}, Qt::MiddleButton);
  EXPECT_EQ(b.completed.count(), 0);
  b.h.release({1, 1}, Qt::RightButton);
  ASSERT_EQ(b.completed.count(), 1);
  EXPECT_EQ(b.completed.at(0).at(0).toString(), "points");
  EXPECT_EQ(b.completed.at(0).at(1).value<Points>(), (Points{{40, 10}, {10, 30}, {10, 30}}));
  EXPECT_TRUE(b.completed.at(0).at(2).toMap().isEmpty());
  EXPECT_TRUE(log.has("DEBUG", "PointSamplerTool: completed with 3 points"));
  EXPECT_EQ(b.h.loose_items(), 0);
  EXPECT_EQ(b.cancelled.count(), 0);

  b.h.click({1, 1}, Qt::RightButton);  // nothing collected: a cancellation only
  EXPECT_EQ(b.cancelled.count(), 1);
  EXPECT_EQ(b.completed.count(), 1);
}

TEST(PointSampler, NoImageNoPointAndEveryPickStartsAtOne) {
  // A bare harness is used because ToolBench shows a picture at once, and this test needs a viewer
  // without one.
  ViewerHarness h;
  h.set_scale(4.0);
  QSignalSpy counted(h.viewer.get(), &InteractiveImageViewer::pick_count_changed);
  h.viewer->set_active_tool("points");
  h.click({1, 1});  // the scene rectangle is empty
  EXPECT_EQ(counted.count(), 0);

  h.show(grey_image(10, 10), 4.0);
  h.viewer->set_active_tool("points");
  h.click({1, 1});
  h.click({2, 2});
  // Selecting the active tool again discards its points and markers. The signals therefore carry
  // 1, 2 and then 1, three in all.
  h.viewer->set_active_tool("points");  // a new pick
  EXPECT_EQ(h.loose_items(), 0);
  h.click({3, 3});
  ASSERT_EQ(counted.count(), 3);
  EXPECT_EQ(counted.last().at(0).toInt(), 1);
}

// ---------------------------------------------------------------- quick presses

// The second press of two quick clicks arrives as a double click; every
// tool takes it as the press it is.
TEST(QuickPresses, ASecondQuickPressReachesEveryTool) {
  {
    ToolBench b;
    b.v().set_active_tool("points");
    b.h.quick_click({10, 10});
    b.h.quick_click({11, 10});
    EXPECT_EQ(dynamic_cast<PointSamplerTool&>(*b.v().current_tool()).points(),
              (Points{{10, 10}, {11, 10}}));
    ASSERT_EQ(b.counted.count(), 2);
  }
  {
    ToolBench b;
    b.v().set_active_tool("polygon");
    b.h.quick_click({10, 10});
    b.h.quick_click({11, 11});
    b.h.quick_click({30, 20});
    b.h.quick_click({2, 25}, Qt::RightButton);
    ASSERT_EQ(b.completed.count(), 1);
    EXPECT_EQ(b.completed.at(0).at(1).value<Points>(), (Points{{10, 10}, {11, 11}, {30, 20}}));
  }
  for (const DragTool& t : kDragTools) {
    ToolBench b;
    b.v().set_active_tool(t.mode);
    // If the second press were lost there would be no drag at all. Taken as a press, it starts at
    // (6, 6) and ends at (20, 15), which gives 14 by 9.
    b.h.quick_click({5, 5});  // a stray click, then at once a drag
    b.h.quick_press({6, 6});
    b.h.quick_move({20, 15});
    b.h.quick_release({20, 15});
    ASSERT_EQ(b.completed.count(), 1) << t.mode;
    EXPECT_EQ(stored_rect(b.completed), QRectF(6, 6, 14, 9)) << t.mode;
  }
  {
    ToolBench b;
    b.v().set_active_tool("rects");
    // The click itself has no extent and is dropped by the size threshold, so the count changes
    // once, for the 9 by 6 drag that follows.
    b.h.quick_click({2, 2});
    b.h.quick_press({3, 3});
    b.h.quick_move({12, 9});
    b.h.quick_release({12, 9});
    ASSERT_EQ(b.counted.count(), 1);
    EXPECT_EQ(dynamic_cast<MultiRectSamplerTool&>(*b.v().current_tool()).rects(),
              (Rects{QRectF(3, 3, 9, 6)}));
  }
}

// ---------------------------------------------------------------- multi-rectangle sampler

TEST(MultiRectSampler, ClampingThresholdAndCompletion) {
  ToolBench b;
  b.v().set_active_tool("rects");
  auto& tool = dynamic_cast<MultiRectSamplerTool&>(*b.v().current_tool());
  LogCapture log;

  // A drag has to start inside the image; x = 50 lies beyond the width of 40. Moving inside
  // afterwards does not start it late.
  b.h.press({50, 10});  // outside: no drag
  b.h.move({20, 20});
  b.h.release({20, 20});
  EXPECT_EQ(b.h.loose_items(), 0);
  b.h.move({5, 5});  // no drag in progress: nothing

  b.h.press({30, 20});
  // The band exists from the press on, whereas the rectangle and ellipse tools are seen to show
  // their preview after a move.
  ASSERT_NE(tool.rubber_band(), nullptr);
  EXPECT_EQ(tool.rubber_band()->pen().style(), Qt::DashLine);
  EXPECT_TRUE(tool.rubber_band()->pen().isCosmetic());
  // The far corner (55, 45) is held to (40, 30), so the band measures 10 by 10. The region tools,
  // by contrast, keep positions outside the picture.
  b.h.move({55, 45});
  EXPECT_EQ(tool.rubber_band()->rect(), QRectF(30, 20, 10, 10));  // held to the image
  b.h.release({55, 45});
  ASSERT_EQ(b.counted.count(), 1);
  EXPECT_EQ(b.counted.at(0).at(0).toInt(), 1);
  EXPECT_EQ(tool.rects().back(), QRectF(30, 20, 10, 10));  // ends at (width, height)

  b.h.drag({10, 10}, {2, 4.5});  // up and to the left: normalised
  EXPECT_EQ(tool.rects().back(), QRectF(2, 4.5, 8, 5.5));
  EXPECT_EQ(b.counted.count(), 2);
  // Both sides must be larger than 2. A 2 by 5 and a 5 by 2 drag are dropped without a signal,
  // while 2.5 by 3 passes.
  b.h.drag({10, 10}, {12, 15});  // exactly 2 wide: dropped
  b.h.drag({10, 10}, {15, 12});  // exactly 2 high: dropped
  EXPECT_EQ(b.counted.count(), 2);
  b.h.drag({10, 10}, {12.5, 13});  // 2.5 x 3: accepted
  ASSERT_EQ(b.counted.count(), 3);
  EXPECT_EQ(tool.rect_items().size(), 3u);
  EXPECT_EQ(tool.rect_items()[0]->pen().style(), Qt::SolidLine);
  EXPECT_TRUE(log.records().empty());

  b.h.click({1, 1}, Qt::RightButton);
  ASSERT_EQ(b.completed.count(), 1);
  EXPECT_EQ(b.completed.at(0).at(0).toString(), "rects");
  EXPECT_EQ(b.completed.at(0).at(1).value<Rects>(),
            (Rects{{30, 20, 10, 10}, {2, 4.5, 8, 5.5}, {10, 10, 2.5, 3}}));
  EXPECT_TRUE(log.has("DEBUG", "MultiRectSamplerTool: completed with 3 rects"));
  EXPECT_EQ(b.h.loose_items(), 0);
  EXPECT_TRUE(tool.rects().isEmpty());
  EXPECT_EQ(b.cancelled.count(), 0);
}

TEST(MultiRectSampler, RightPressWithNothingCancelsEvenMidDrag) {
  ToolBench b;
  b.v().set_active_tool("rects");
  b.h.press({5, 5});
  b.h.move({15, 15});
  // No rectangle is finished yet, so the right press cancels the pick and removes the band
  // although the left button is still down.
  b.h.press({15, 15}, Qt::RightButton);
  EXPECT_EQ(b.cancelled.count(), 1);
  EXPECT_EQ(b.h.loose_items(), 0);
  b.h.release({15, 15}, Qt::RightButton);
  b.h.release({15, 15});  // the drag is over: nothing
  EXPECT_EQ(b.counted.count(), 0);
  EXPECT_EQ(b.completed.count(), 0);
  EXPECT_EQ(b.cancelled.count(), 1);

  // A finished pick and a switch of tools start the count afresh.
  b.h.drag({5, 5}, {15, 15});
  b.v().set_active_tool("rects");
  EXPECT_EQ(b.h.loose_items(), 0);
  b.h.drag({5, 5}, {15, 15});
  // The count would be 2 here if the rectangle drawn before the tool was selected again had
  // survived.
  EXPECT_EQ(b.counted.last().at(0).toInt(), 1);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

// ---------------------------------------------------------------- the controller's view

TEST(ViewerForTheController, PickThroughTheInterfaceAndGeometryItTakes) {
  QWidget panel;
  panel.resize(420, 320);
  // The panel is the parent and deletes the viewer, so there is no delete here.
  auto* viewer = new InteractiveImageViewer(&panel);
  viewer->resize(420, 320);
  viewer->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  panel.show();
  // The panel has to be on screen before the test goes on, because the viewer is expected to take
  // keyboard focus below.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  viewer->set_image(grey_image(30, 40));
  viewer->resetTransform();
  viewer->scale(4, 4);

  IImageViewer& iv = *viewer;  // what the controller holds
  iv.set_active_tool("rects");
  iv.set_pick_cursor();
  iv.set_viewer_focus();
  EXPECT_EQ(viewer->current_tool(), viewer->tool(ToolType::RECT_SAMPLER));
  EXPECT_EQ(viewer->cursor().shape(), Qt::CrossCursor);
  EXPECT_TRUE(viewer->hasFocus());
  // Gives clear_all_rois something to remove; otherwise the check for an empty store would pass
  // without it.
  viewer->add_roi("rectangle", QRectF(0, 0, 2, 2));
  iv.clear_all_rois();
  iv.set_active_tool("pan_zoom");
  iv.restore_cursor();
  EXPECT_TRUE(viewer->rois().empty());
  EXPECT_EQ(viewer->current_tool(), viewer->tool(ToolType::PAN_ZOOM));
  // Restoring means that the widget's own cursor is unset, not replaced by an arrow. Qt clears
  // this attribute on unsetCursor and would set it on setCursor.
  EXPECT_FALSE(viewer->testAttribute(Qt::WA_SetCursor));

  const auto rects = to_viewer_geometry(QVariant::fromValue(Rects{{1, 2, 3, 4}}));
  ASSERT_TRUE(rects);
  // std::get throws if the value holds another alternative, so this line also checks that a list
  // of rectangles arrives as a vector of ViewerRect.
  const auto& r = std::get<std::vector<ViewerRect>>(*rects);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::make_tuple(r[0].x, r[0].y, r[0].width, r[0].height),
            std::make_tuple(1., 2., 3., 4.));
  const auto pts = to_viewer_geometry(QVariant::fromValue(Points{{1.5, 2}, {3, 4}}));
  ASSERT_TRUE(pts);
  EXPECT_EQ(std::get<std::vector<ViewerPoint>>(*pts)[0].x, 1.5);
  // A single QRectF becomes a plain ViewerRect, not a list with one entry.
  const auto one = to_viewer_geometry(QVariant::fromValue(QRectF(5, 6, 7, 8)));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<ViewerRect>(*one).height, 8.0);
  // A null variant and an unsupported type both give an empty result, so the caller must test it
  // before reading a geometry.
  EXPECT_FALSE(to_viewer_geometry(QVariant()));
  EXPECT_FALSE(to_viewer_geometry(QVariant(QString("rects"))));
}

}  // namespace
}  // namespace vx
