// The mask page as the left column of the window shows it: with the result
// operations panel below the workflow, at the column's size in a 1600 x 1000
// and in a 1200 x 800 window.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QSplitter>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "mask_panel_fixture.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/qt_bindings.h"

namespace vx::test {
namespace {

QRect rect_in(const QWidget* w, const QWidget* ancestor) {
  return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// Rows of the tree whose whole height is in its viewport.
int whole_rows(QTreeWidget* tree) {
  const QRect viewport = tree->viewport()->rect();
  int n = 0;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    const QRect r = tree->visualItemRect(*it);
    if (r.isValid() && viewport.contains(r)) ++n;
  }
  return n;
}

TEST_F(MaskPanelTest, EveryGroupHasItsPlaceInTheColumn) {
  set_mask_operation_modules_for_testing(panel_test_modules());
  panel = make_panel<MasksBrowserPanel>(&controller, nullptr,
                                        [](Controller& c, QWidget* parent) -> QWidget* {
                                          return make_panel<OperationsBrowserPanel>(&c, parent);
                                        });
  auto* ops = qobject_cast<OperationsBrowserPanel*>(panel->operations_panel);
  ASSERT_NE(ops, nullptr);
  controller.state.set_current_capture(plant_capture({"PSD"}, 30, 40));
  emit controller.events.capture_loaded();
  panel->refresh();
  // The longest form of the test operations.
  panel->mask_operation_combobox->setCurrentIndex(row_of("form_op"));
  ASSERT_FALSE(panel->parameter_form->param_widgets.empty());

  for (const QSize size : {QSize(520, 760), QSize(380, 590)}) {
    SCOPED_TRACE(size.height());
    panel->resize(size);
    panel->show();
    QCoreApplication::processEvents();
    EXPECT_LE(panel->minimumSizeHint().height(), size.height());
    const QRect page = panel->rect();
    // "Save All Results" whole and in sight.
    EXPECT_TRUE(page.contains(rect_in(ops->generate_results_btn, panel)));
    EXPECT_TRUE(ops->generate_results_btn->isVisible());
    // Five rows of operations at the least, none under the count line
    // below the tree.
    EXPECT_GE(whole_rows(ops->operations_tree), 5);
    EXPECT_FALSE(
        rect_in(ops->operations_tree, panel).intersects(rect_in(ops->selected_ops_label, panel)));
    EXPECT_TRUE(page.contains(rect_in(ops->selected_ops_label, panel)));
    // The chooser, its buttons and the workflow buttons in sight too.
    const QRect chooser = rect_in(panel->mask_operation_combobox, panel);
    EXPECT_TRUE(page.contains(chooser));
    EXPECT_FALSE(panel->mask_operation_combobox->visibleRegion().isEmpty());
    EXPECT_EQ(panel->preview_button->visibleRegion(), QRegion(panel->preview_button->rect()));
    EXPECT_TRUE(page.contains(rect_in(panel->workflow_steps->save_workflow_btn, panel)));
    EXPECT_GE(panel->workflow_steps->workflow_masks_list->viewport()->height(), 2 * 20);
  }
  // No pane can be dragged out of sight.
  auto* splitter = panel->findChild<QSplitter*>();
  ASSERT_NE(splitter, nullptr);
  for (int i = 0; i < splitter->count(); ++i) EXPECT_FALSE(splitter->isCollapsible(i)) << i;
}

}  // namespace
}  // namespace vx::test
