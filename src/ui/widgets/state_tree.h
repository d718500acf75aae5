#pragma once
// A tree widget whose rows tell assistive technology whether they can be
// used. Qt's own accessible tree reports every row as enabled, so a row
// whose item is not enabled would be read as available; here each cell
// reports its item's state (unavailable, checkable, checked, selected,
// focused, expandable, expanded), its text and description as Qt's cells
// do, and offers to tick an enabled checkable row.
//
// The accessible children are numbered as Qt numbers those of a tree view
// (and as the view numbers them in its focus events): the header's cells
// first, then the cells of each row in the order the view shows the rows.
#include <QAccessible>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QTreeWidget>
#include <utility>
#include <vector>

namespace vx {

class StateTreeWidget : public QTreeWidget {
  Q_OBJECT

 public:
  explicit StateTreeWidget(QWidget* parent = nullptr);
  ~StateTreeWidget() override;

  // The rows in the order the view shows them: the first top-level row,
  // then each row below it (the children of expanded rows only).
  std::vector<QModelIndex> shown_rows() const;
  // The accessible cell of `index` (of any column), made on first use and
  // kept while the index lives; nullptr for an invalid index.
  QAccessibleInterface* cell_interface(const QModelIndex& index) const;
  // The accessible cell of the header's `column`.
  QAccessibleInterface* header_interface(int column) const;

 private:
  // Cells whose rows are gone are dropped from the accessibility cache.
  void forget_removed_cells() const;

  mutable std::vector<std::pair<QPersistentModelIndex, QAccessible::Id>> cells_;
  mutable std::vector<std::pair<int, QAccessible::Id>> headers_;
};

}  // namespace vx
