#include "ui/widgets/state_tree.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <memory>
#include <string>
#include <vector>

namespace vx {
namespace {

// A tree as the result operations show theirs: categories with checkable
// operations, one of which cannot run.
class StateTreeTest : public ::testing::Test {
 protected:
  StateTreeTest() : tree(std::make_unique<StateTreeWidget>()) {
    tree->setAccessibleName("Operations");
    tree->setColumnCount(2);
    tree->setHeaderLabels({"Operation", ""});
    cat = row(nullptr, "Cat", true);
    can = row(cat, "Can", true);
    can->setCheckState(0, Qt::Checked);
    cannot = row(cat, "Cannot", false);
    cannot->setData(0, Qt::AccessibleDescriptionRole, "Unavailable: needs SPC");
    other = row(nullptr, "Other", true);
    plain = row(other, "Plain", true);
    tree->expandAll();
    tree->resize(300, 300);
    tree->show();
  }

  QTreeWidgetItem* row(QTreeWidgetItem* parent, const QString& text, bool enabled) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree.get());
    item->setText(0, text);
    item->setFlags(enabled ? Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable
                           : Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    return item;
  }

  QAccessibleInterface* root() const { return QAccessible::queryAccessibleInterface(tree.get()); }
  // The column 0 cell of each shown row, by its name.
  std::vector<std::string> row_names() const {
    std::vector<std::string> names;
    for (int i = 2; i < root()->childCount(); i += 2) {
      names.push_back(root()->child(i)->text(QAccessible::Name).toStdString());
    }
    return names;
  }
  QAccessibleInterface* cell_named(const QString& name) const {
    for (int i = 0; i < root()->childCount(); ++i) {
      if (root()->child(i)->text(QAccessible::Name) == name) return root()->child(i);
    }
    return nullptr;
  }

  std::unique_ptr<StateTreeWidget> tree;
  QTreeWidgetItem* cat = nullptr;
  QTreeWidgetItem* can = nullptr;
  QTreeWidgetItem* cannot = nullptr;
  QTreeWidgetItem* other = nullptr;
  QTreeWidgetItem* plain = nullptr;
};

TEST_F(StateTreeTest, RowsThatCannotBeUsedReadAsUnavailable) {
  ASSERT_NE(root(), nullptr);
  EXPECT_EQ(root()->role(), QAccessible::Tree);
  EXPECT_EQ(root()->text(QAccessible::Name), "Operations");
  // The header's cells, then two cells for each row as the view shows them.
  ASSERT_EQ(root()->childCount(), 2 * 6);
  EXPECT_EQ(root()->child(0)->role(), QAccessible::ColumnHeader);
  EXPECT_EQ(root()->child(0)->text(QAccessible::Name), "Operation");
  EXPECT_EQ(row_names(), (std::vector<std::string>{"Cat", "Can", "Cannot", "Other", "Plain"}));

  struct Case {
    QString name;
    bool disabled, checkable, checked, expandable;
    QString description;
  } cases[] = {
      {"Cat", false, true, false, true, ""},
      {"Can", false, true, true, false, ""},
      {"Cannot", true, true, false, false, "Unavailable: needs SPC"},
      {"Plain", false, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    QAccessibleInterface* cell = cell_named(c.name);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->role(), QAccessible::TreeItem);
    const QAccessible::State st = cell->state();
    EXPECT_EQ(static_cast<bool>(st.disabled), c.disabled);
    EXPECT_EQ(static_cast<bool>(st.checkable), c.checkable);
    EXPECT_EQ(static_cast<bool>(st.checked), c.checked);
    EXPECT_EQ(static_cast<bool>(st.expandable), c.expandable);
    EXPECT_EQ(cell->text(QAccessible::Description), c.description);
    EXPECT_EQ(cell->parent(), root());
    // Only a row that can be used can be ticked.
    auto* actions = cell->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames().isEmpty(), c.disabled);
  }
  // The whole tree disabled: no row can be used.
  tree->setEnabled(false);
  EXPECT_TRUE(cell_named("Can")->state().disabled);
  EXPECT_TRUE(root()->state().disabled);
}

TEST_F(StateTreeTest, ChildrenAreNumberedAsTheViewShowsItsRows) {
  // One interface per cell, found back at its number.
  for (int i = 0; i < root()->childCount(); ++i) {
    ASSERT_NE(root()->child(i), nullptr) << i;
    EXPECT_EQ(root()->child(i), root()->child(i)) << i;
    EXPECT_EQ(root()->indexOfChild(root()->child(i)), i) << i;
  }
  EXPECT_EQ(root()->child(root()->childCount()), nullptr);
  // The number a tree view gives a cell in its focus events: (shown row +
  // 1) x columns + column.
  EXPECT_EQ(root()->indexOfChild(cell_named("Cannot")), (2 + 1) * 2 + 0);
  QAccessibleTableInterface* table = root()->tableInterface();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->rowCount(), 5);
  EXPECT_EQ(table->columnCount(), 2);
  EXPECT_EQ(table->cellAt(2, 0), cell_named("Cannot"));
  QAccessibleTableCellInterface* cell = cell_named("Cannot")->tableCellInterface();
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->rowIndex(), 2);
  EXPECT_EQ(cell->columnIndex(), 0);
  EXPECT_EQ(cell->table(), root());

  // A collapsed category's rows are not shown, so not counted.
  QAccessibleInterface* plain_cell = cell_named("Plain");
  tree->collapseItem(cat);
  EXPECT_EQ(root()->childCount(), 2 * 4);
  EXPECT_EQ(row_names(), (std::vector<std::string>{"Cat", "Other", "Plain"}));
  EXPECT_FALSE(cell_named("Cat")->state().expanded);
  EXPECT_EQ(cell_named("Plain"), plain_cell);
  EXPECT_EQ(root()->indexOfChild(plain_cell), 2 * 3);

  // The current row is the focused child.
  tree->setCurrentItem(plain);
  EXPECT_EQ(root()->focusChild(), plain_cell);
  EXPECT_TRUE(plain_cell->state().focused);
  // A point on a row finds its cell.
  const QRect on_screen = plain_cell->rect();
  EXPECT_EQ(root()->childAt(on_screen.center().x(), on_screen.center().y()), plain_cell);

  // Removed rows leave no cell behind that claims to be one.
  tree->clear();
  EXPECT_FALSE(plain_cell->isValid() && plain_cell->text(QAccessible::Name) == "Plain");
  EXPECT_EQ(root()->childCount(), 2);
}

TEST_F(StateTreeTest, TickingARowThroughItsAction) {
  QAccessibleActionInterface* ticking = cell_named("Plain")->actionInterface();
  ASSERT_EQ(ticking->actionNames(), QStringList{QAccessibleActionInterface::toggleAction()});
  ticking->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(plain->checkState(0), Qt::Checked);
  EXPECT_TRUE(cell_named("Plain")->state().checked);
  ticking->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(plain->checkState(0), Qt::Unchecked);
  // A row that cannot be used cannot be ticked this way either.
  cell_named("Cannot")->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(cannot->checkState(0), Qt::Unchecked);
}

}  // namespace
}  // namespace vx
