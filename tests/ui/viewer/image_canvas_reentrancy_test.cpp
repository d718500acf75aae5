// Receivers of the viewer's signals run inside the emission and may switch
// tools, clear the regions or clear the whole image while the emitting tool
// is still in its handler. Every pairing must leave the viewer sound (run it
// under the sanitizer build).
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <stdexcept>

#include "support/log_capture.h"
#include "ui/viewer/image_canvas.h"
#include "viewer_harness.h"

namespace vx {
namespace {

using test::grey_image;
using test::ViewerHarness;

using Points = QList<QPointF>;
using Rects = QList<QRectF>;

// One way to make a tool finish a shape. The test selects mode first and then runs act, which has
// to cause exactly one roi_completed carrying geometry. It is run twice on the same viewer, so act
// must not rely on anything left over from an earlier run.
struct Emitter {
  const char* name;
  const char* mode;
  bool drawing_tool;  // stores a region and announces roi_selected
  QVariant geometry;  // what it delivers
  std::function<void(ViewerHarness&)> act;
};

const Emitter kEmitters[] = {
    {"rectangle", "rectangle", true, QVariant::fromValue(QRectF(2, 3, 8, 5)),
     [](ViewerHarness& h) {
       // The drag from (2, 3) to (10, 8) gives a width of 10 - 2 = 8 and a height of 8 - 3 = 5.
       h.press({2, 3});
       h.move({10, 8});
       h.release({10, 8});
     }},
    {"ellipse", "ellipse", true, QVariant::fromValue(QRectF(2, 3, 8, 5)),
     [](ViewerHarness& h) {
       // Dragged from the lower right to the upper left, yet the same rectangle is expected: the
       // corners have to be put in order, or width and height would be -8 and -5.
       h.press({10, 8});
       h.move({2, 3});
       h.release({2, 3});
     }},
    {"polygon right click", "polygon", true, QVariant::fromValue(Points{{1, 1}, {9, 1}, {9, 9}}),
     [](ViewerHarness& h) {
       h.click({1, 1});
       h.click({9, 1});
       h.click({9, 9});
       // Neither this hover position nor that of the closing right click may become a vertex; the
       // expected polygon has just the three left clicks.
       h.move({4, 6});
       h.click({4, 6}, Qt::RightButton);
     }},
    {"polygon finished by a switch", "polygon", true,
     QVariant::fromValue(Points{{1, 1}, {9, 1}, {9, 9}}),
     [](ViewerHarness& h) {
       h.click({1, 1});
       h.click({9, 1});
       h.click({9, 9});
       // Leaving the tool completes the polygon instead of dropping it. The signal is therefore
       // emitted from within set_active_tool, and a reaction that selects a tool calls that method
       // again before the outer call has returned.
       h.viewer->set_active_tool("ellipse");
     }},
    {"freehand", "freehand", true, QVariant::fromValue(Points{{1, 1}, {2, 2}, {3, 4}}),
     [](ViewerHarness& h) {
       h.press({1, 1});
       h.move({2, 2});
       h.move({3, 4});
       // The release is at the position of the last move and must not add (3, 4) a second time.
       h.release({3, 4});
     }},
    {"point sampler", "points", false, QVariant::fromValue(Points{{1, 1}, {5, 6}}),
     [](ViewerHarness& h) {
       h.click({1, 1});
       h.click({5, 6});
       // The right click ends the pick, and its own position is not sampled.
       h.click({7, 7}, Qt::RightButton);
     }},
    {"multi-rectangle sampler", "rects", false,
     QVariant::fromValue(Rects{{1, 1, 4, 4}, {6, 6, 8, 3}}),
     [](ViewerHarness& h) {
       // The corners (1, 1) and (5, 5) give the first 4 x 4 rectangle; the second measures 14 - 6
       // = 8 by 9 - 6 = 3. The closing right click lies inside the second one and must not alter
       // it.
       h.drag({1, 1}, {5, 5});
       h.press({6, 6});
       h.move({14, 9});
       h.release({14, 9});
       h.click({7, 7}, Qt::RightButton);
     }},
};

// What a receiver does to the viewer while the emitting tool is still on the call stack.
struct Reaction {
  const char* name;
  std::function<void(InteractiveImageViewer&)> run;
};

const Reaction kReactions[] = {
    {"controller ends the pick",
     [](InteractiveImageViewer& v) {
       // Regions, tool and cursor are all reset in one go, so the emitting tool is deactivated
       // before its handler resumes.
       v.clear_all_rois();
       v.set_active_tool("pan_zoom");
       v.restore_cursor();
     }},
    {"clear all regions", [](InteractiveImageViewer& v) { v.clear_all_rois(); }},
    {"clear the image", [](InteractiveImageViewer& v) { v.clear_image(); }},
    {"show another image", [](InteractiveImageViewer& v) { v.set_image(grey_image(12, 12, 3)); }},
    {"select another drawing tool",
     [](InteractiveImageViewer& v) { v.set_active_tool("freehand"); }},
    {"select the sampler again", [](InteractiveImageViewer& v) { v.set_active_tool("rects"); }},
};

// Only the current tool is active.
void expect_one_active_tool(const InteractiveImageViewer& v, const std::string& what) {
  // Comparing the flag with the identity of the current tool catches both an old tool left active
  // and a current one never activated. The list is written out by hand, so a new ToolType has to
  // be added here to be covered.
  for (ToolType t :
       {ToolType::PAN_ZOOM, ToolType::RECTANGLE_ROI, ToolType::ELLIPSE_ROI, ToolType::POLYGON_ROI,
        ToolType::FREEHAND_ROI, ToolType::POINT_SAMPLER, ToolType::RECT_SAMPLER}) {
    EXPECT_EQ(v.tool(t)->active(), v.tool(t) == v.current_tool())
        << what << ": " << tool_type_text(t);
  }
}

// Runs the 7 emitters against the 6 reactions, 42 pairs, each with a fresh harness so that no pair
// inherits state from another.
TEST(ViewerReentrancy, RoiCompletedReceiversThatChangeTheViewer) {
  for (const Emitter& e : kEmitters) {
    for (const Reaction& r : kReactions) {
      const std::string what = std::string(e.name) + " / " + r.name;
      ViewerHarness h;
      h.show(grey_image(20, 20), 4.0);
      h.viewer->set_pick_cursor();
      h.viewer->set_active_tool(e.mode);
      // Directly connected receivers run in the order of connection. The spies are connected
      // before the reaction, so they record the arguments before the viewer is changed.
      QSignalSpy completed(h.viewer.get(), &InteractiveImageViewer::roi_completed);
      QSignalSpy selected(h.viewer.get(), &InteractiveImageViewer::roi_selected);
      int reacted = 0;
      QVariant seen;
      const auto connection =
          QObject::connect(h.viewer.get(), &InteractiveImageViewer::roi_completed,
                           [&](const QString&, const QVariant& geometry, const QVariantMap&) {
                             ++reacted;
                             // The geometry arrives by reference and is read only after the
                             // reaction. If the tool passed a reference to its own points,
                             // clearing them here would show up as a difference in seen.
                             r.run(*h.viewer);
                             seen = geometry;  // still intact after the receiver's changes
                           });

      e.act(h);
      // The reaction is wanted once only; the second round below has to run undisturbed.
      QObject::disconnect(connection);
      // These counts must hold before at(0) is used, which needs a recorded signal.
      ASSERT_EQ(reacted, 1) << what;
      ASSERT_EQ(completed.count(), 1) << what;
      EXPECT_EQ(completed.at(0).at(1), e.geometry) << what;
      EXPECT_EQ(seen, e.geometry) << what;
      // The samplers store no region, so roi_selected is expected from the drawing tools alone.
      if (e.drawing_tool) {
        ASSERT_EQ(selected.count(), 1) << what;
        EXPECT_EQ(selected.at(0).at(1), e.geometry) << what;
      }
      expect_one_active_tool(*h.viewer, what);

      // The viewer goes on working: the same tool again, then a clean-up.
      h.show(grey_image(20, 20), 4.0);
      // The image and the tool are set again because the reaction, or the gesture itself, may have
      // cleared the one and switched the other.
      h.viewer->set_active_tool(e.mode);
      e.act(h);
      EXPECT_EQ(completed.count(), 2) << what;
      h.viewer->clear_all_rois();
      h.viewer->set_active_tool("pan_zoom");
      // No region is stored and no drawing tool is active any more, so an item still counted here
      // was left behind by one of the two rounds.
      EXPECT_EQ(h.loose_items(), 0) << what;
      h.viewer->clear_image();
    }
  }
}

TEST(ViewerReentrancy, ClearingTheImageWhileToolsHoldItems) {
  // Each tool mid-way (a preview, markers or frames on the scene), then the
  // image is cleared and the user carries on.
  struct Case {
    const char* mode;
    // Stops in the middle of a gesture; carry_on supplies the rest of it, which arrives once
    // without an image and once in the normal way.
    std::function<void(ViewerHarness&)> start;
    std::function<void(ViewerHarness&)> carry_on;
  };
  const Case cases[] = {
      {"rectangle",
       [](ViewerHarness& h) {
         h.press({1, 1});
         h.move({5, 5});
       },
       [](ViewerHarness& h) {
         // After the clearing, this move and release reach a tool whose press belonged to the
         // previous image.
         h.move({6, 6});
         h.release({6, 6});
       }},
      {"ellipse",
       [](ViewerHarness& h) {
         h.press({1, 1});
         h.move({5, 5});
       },
       [](ViewerHarness& h) {
         h.move({6, 6});
         h.release({6, 6});
       }},
      {"polygon",
       [](ViewerHarness& h) {
         h.click({1, 1});
         h.click({5, 1});
         h.click({5, 5});
       },
       [](ViewerHarness& h) {
         h.move({3, 3});
         h.click({3, 3}, Qt::RightButton);
       }},
      {"freehand",
       [](ViewerHarness& h) {
         h.press({1, 1});
         h.move({2, 2});
         h.move({3, 3});
       },
       [](ViewerHarness& h) {
         h.move({4, 4});
         h.release({4, 4});
       }},
      {"points",
       [](ViewerHarness& h) {
         h.click({1, 1});
         h.click({2, 2});
       },
       [](ViewerHarness& h) {
         h.click({3, 3});
         h.click({3, 3}, Qt::RightButton);
       }},
      {"rects",
       [](ViewerHarness& h) {
         // Holds two kinds of item at once: a finished rectangle and one still being dragged.
         h.drag({1, 1}, {6, 6});
         h.press({7, 7});
         h.move({12, 12});
       },
       [](ViewerHarness& h) {
         h.move({13, 13});
         h.release({13, 13});
         h.click({1, 1}, Qt::RightButton);
       }},
  };
  for (const Case& c : cases) {
    ViewerHarness h;
    h.show(grey_image(20, 20), 4.0);
    h.viewer->set_active_tool(c.mode);
    c.start(h);
    // The case proves something only if the tool really has items on the scene when the image is
    // cleared.
    ASSERT_GT(h.loose_items(), 0) << c.mode;
    // Created after start, so the count changes caused by adding points or rectangles are not
    // recorded, only the one caused by clearing.
    QSignalSpy counted(h.viewer.get(), &InteractiveImageViewer::pick_count_changed);
    h.viewer->clear_image();
    EXPECT_TRUE(h.viewer->viewer_scene().items().isEmpty()) << c.mode;
    // The points and rectangles of a pick went with the scene: so did their count.
    const bool picking = std::string(c.mode) == "points" || std::string(c.mode) == "rects";
    ASSERT_EQ(counted.count(), picking ? 1 : 0) << c.mode;
    if (picking) {
      EXPECT_EQ(counted.last().at(0).toInt(), 0) << c.mode;
    }
    c.carry_on(h);  // nothing held before the clearing is touched
    h.show(grey_image(20, 20), 4.0);
    // The whole gesture is repeated on a new image to show that the tool can still be used after
    // the interruption.
    c.start(h);
    c.carry_on(h);
    h.viewer->set_active_tool("pan_zoom");  // deactivation removes only live items
    h.viewer->clear_all_rois();
    EXPECT_EQ(h.loose_items(), 0) << c.mode;
  }
}

// Three places where the image disappears in the middle of a viewer call: before the tool sees a
// move, just after a sampler has added a point, and inside set_image. The receivers capture the
// harness by reference and are disconnected as soon as their step is over, or later steps would
// clear the image again.
TEST(ViewerReentrancy, OtherSignalsWhoseReceiversClearTheImage) {
  ViewerHarness h;
  h.show(grey_image(20, 20), 4.0);

  // A read-out receiver clears the image before the move reaches the tool.
  h.viewer->set_active_tool("rects");
  h.press({1, 1});
  auto c1 = QObject::connect(h.viewer.get(), &InteractiveImageViewer::pixel_value_changed,
                             [&] { h.viewer->clear_image(); });
  // The read-out signal comes first, so by the time the move gets to the sampler the rectangle
  // begun by the press has lost its scene.
  h.move({8, 8});
  QObject::disconnect(c1);
  h.release({8, 8});
  EXPECT_TRUE(h.viewer->viewer_scene().items().isEmpty());

  // A count receiver clears the image right after a point is added.
  h.show(grey_image(20, 20), 4.0);
  h.viewer->set_active_tool("points");
  // Clearing a pick announces a count as well, as the previous test shows, so this receiver can be
  // entered again from within its own clear_image call.
  auto c2 = QObject::connect(h.viewer.get(), &InteractiveImageViewer::pick_count_changed,
                             [&] { h.viewer->clear_image(); });
  h.click({2, 2});
  QObject::disconnect(c2);
  QSignalSpy cancelled(h.viewer.get(), &InteractiveImageViewer::pick_cancelled);
  h.click({2, 2}, Qt::RightButton);  // its crosses are gone, and so is the point
  // With no point left, the right click counts as a cancelled pick rather than a completed one.
  EXPECT_EQ(cancelled.count(), 1);

  // The highlight receiver clears or replaces the image inside set_image.
  for (bool replace : {false, true}) {
    h.show(grey_image(20, 20, 1), 1.0);
    h.viewer->set_blue_mask_highlight(true);
    auto c3 = QObject::connect(h.viewer.get(), &InteractiveImageViewer::blue_mask_highlight_toggled,
                               [&, replace](bool on) {
                                 // Only switching off is of interest: set_image turns the
                                 // highlight off for the new image and emits this signal while it
                                 // is still at work.
                                 if (on) return;
                                 if (replace) {
                                   h.viewer->set_image(grey_image(5, 5), "Inner");
                                 } else {
                                   h.viewer->clear_image();
                                 }
                               });
    // The receiver's change is the more recent one and has to win: once the signal returns, the
    // outer call must not put the 8 x 8 image over the inner result.
    h.viewer->set_image(grey_image(8, 8), "Outer");
    QObject::disconnect(c3);
    if (replace) {
      ASSERT_NE(h.viewer->image_item(), nullptr);
      EXPECT_EQ(h.viewer->current_image_name(), "Inner");
      EXPECT_EQ(h.viewer->image_array()->rows(), 5);
      // A single item means that the outer call did not add a second image beside the inner one.
      EXPECT_EQ(h.viewer->viewer_scene().items().size(), 1);
    } else {
      EXPECT_EQ(h.viewer->image_item(), nullptr);
      EXPECT_FALSE(h.viewer->image_array());
      EXPECT_TRUE(h.viewer->viewer_scene().items().isEmpty());
    }
  }
}

TEST(ViewerReentrancy, RegionRecordsHeldOutsideOutliveTheirItems) {
  ViewerHarness h;
  h.show(grey_image(20, 20), 1.0);
  h.viewer->add_roi("rectangle", QRectF(1, 1, 3, 3));
  // The returned references keep the records alive after the viewer has dropped them, so their
  // item pointers must be reset when the items are deleted.
  const OrderedMap<int, RoiRef> held = h.viewer->get_all_rois();
  h.viewer->clear_image();
  EXPECT_EQ(held.at(1)->graphics_item, nullptr);
  h.viewer->add_roi("rectangle", QRectF(1, 1, 3, 3));
  // Ids are not reused: the first region had id 1, and the one added after the clearing gets 2.
  const RoiRef second = h.viewer->get_roi_data(2);
  h.viewer->remove_roi(2);
  EXPECT_EQ(second->graphics_item, nullptr);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

// Qt does not support exceptions thrown through its event delivery, so the viewer's event handlers
// have to catch them and log the message.
TEST(ViewerReentrancy, AFailingReceiverEndsTheEventNotTheProgram) {
  test::ViewerHarness h;
  h.show(test::grey_image(20, 20), 4.0);
  h.viewer->set_active_tool("points");
  const auto fail = [] { throw std::runtime_error("receiver failed"); };
  QObject::connect(h.viewer.get(), &InteractiveImageViewer::roi_completed, fail);
  QObject::connect(h.viewer.get(), &InteractiveImageViewer::pick_cancelled, fail);
  test::LogCapture log;
  h.click({2, 2});
  // Completes the pick on the button release, which is why the expected log entry names
  // mouseReleaseEvent.
  h.click({2, 2}, Qt::RightButton);
  EXPECT_TRUE(log.has("ERROR",
                      "InteractiveImageViewer.mouseReleaseEvent: Error handling event - receiver "
                      "failed"));
  EXPECT_EQ(h.loose_items(), 0);  // the sampler had cleaned up before it emitted
  // The sampler is still active but holds no points, so Escape cancels the pick. The second
  // receiver then throws from the key handler, and the method name tells the two log entries
  // apart.
  QTest::keyClick(h.viewer.get(), Qt::Key_Escape);
  EXPECT_TRUE(log.has(
      "ERROR", "InteractiveImageViewer.keyPressEvent: Error handling event - receiver failed"));
}

}  // namespace
}  // namespace vx
