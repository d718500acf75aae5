/*
 * Presents a StateTreeWidget to assistive technology as a table: the header's cells first, then
 * the cells of the rows now shown. The factory, installed with the first tree, hands Qt a
 * TreeAccessible, which numbers its children and fetches each from the widget's cell_interface or
 * header_interface. These create a cell on first request, register it with Qt and keep its id, so
 * a later request for the same cell yields the same object. Cells hold just an index or a column
 * and read the live tree at each call. Row numbers come from shown_rows, so they shift as rows
 * expand, collapse or hide.
 */
#include "ui/widgets/state_tree.h"

#include <QAccessibleWidget>
#include <QHeaderView>
#include <QPointer>
#include <QWindow>
#include <algorithm>

namespace vx {

namespace {

// What the tree's cells have in common: no object or children of their own,
// the tree as parent, text that cannot be set.
class TreePart : public QAccessibleInterface {
 public:
  explicit TreePart(StateTreeWidget* tree) : tree_(tree) {}
  // Without an object Qt cannot tie the interface's life to a QObject, so the widget has to free
  // its cells itself, in forget_removed_cells and in its destructor.
  QObject* object() const override { return nullptr; }
  // The window handle is null until the top-level widget has a native window, so null can be
  // returned for a living tree too.
  QWindow* window() const override { return tree_ ? tree_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override {
    return tree_ ? QAccessible::queryAccessibleInterface(tree_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  void setText(QAccessible::Text, const QString&) override {}

 protected:
  // Turns null once the tree is destroyed. The subclasses test it in isValid(), and their other
  // methods pass that test before they touch the tree.
  QPointer<StateTreeWidget> tree_;
};

// The accessible side of a row's cell, for as long as its index lives.
class TreeCell : public TreePart,
                 public QAccessibleTableCellInterface,
                 public QAccessibleActionInterface {
 public:
  TreeCell(StateTreeWidget* tree, const QModelIndex& index) : TreePart(tree), index_(index) {}

  bool isValid() const override { return tree_ && index_.isValid(); }

  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) {
      // An item's accessible text wins over its displayed text, so a row can be announced in other
      // words than it shows; an empty one falls back to the display.
      const QString named = index_.data(Qt::AccessibleTextRole).toString();
      return named.isEmpty() ? index_.data(Qt::DisplayRole).toString() : named;
    }
    if (t == QAccessible::Description) return index_.data(Qt::AccessibleDescriptionRole).toString();
    return {};
  }

  QRect rect() const override {
    if (!isValid()) return {};
    // visualRect() answers in viewport coordinates while accessibility clients expect screen
    // coordinates, hence the shift by the viewport's global origin.
    QRect r = tree_->visualRect(index_);
    r.translate(tree_->viewport()->mapToGlobal(QPoint(0, 0)));
    return r;
  }
  QAccessible::Role role() const override { return QAccessible::TreeItem; }

  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) {
      st.invalid = true;
      return st;
    }
    const QModelIndex index = index_;
    const Qt::ItemFlags flags = index.flags();
    // What Qt's cells leave out: a row that cannot be used says so.
    st.disabled = !(flags & Qt::ItemIsEnabled) || !tree_->isEnabled();
    // The visual rectangle is empty for a row in a collapsed branch and lies outside the viewport
    // for one scrolled away. Both are reported as invisible, though the cell stays valid.
    if (!tree_->viewport()->rect().intersects(tree_->visualRect(index))) st.invisible = true;
    // A cell without a check box has no value in this role. One with a value but without the
    // user-checkable flag still reports checked or mixed, but not checkable, so actionNames()
    // offers no toggle for it.
    const QVariant check = index.data(Qt::CheckStateRole);
    if ((flags & Qt::ItemIsUserCheckable) && check.isValid()) st.checkable = true;
    if (check.isValid()) {
      st.checked = check.toInt() == Qt::Checked;
      st.checkStateMixed = check.toInt() == Qt::PartiallyChecked;
    }
    if (flags & Qt::ItemIsSelectable) {
      st.selectable = true;
      st.focusable = true;
      st.multiSelectable = tree_->selectionMode() == QAbstractItemView::MultiSelection;
      st.extSelectable = tree_->selectionMode() == QAbstractItemView::ExtendedSelection;
    }
    if (tree_->selectionModel() && tree_->selectionModel()->isSelected(index)) st.selected = true;
    if (tree_->currentIndex() == index) st.focused = true;
    // Only the first column reports expansion, so a row of three cells announces it once.
    if (index.column() == 0 && tree_->model()->hasChildren(index)) {
      st.expandable = true;
      st.expanded = tree_->isExpanded(index);
      st.collapsed = !st.expanded;
    }
    return st;
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    // Each interface is a separate base subobject with its own address, and the caller gets an
    // untyped pointer. Without the cast it would be handed the wrong address.
    if (t == QAccessible::TableCellInterface)
      return static_cast<QAccessibleTableCellInterface*>(this);
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  // Ticking, for a row that can be ticked and used.
  QStringList actionNames() const override {
    const QAccessible::State st = state();
    if (st.checkable && !st.disabled) return {QAccessibleActionInterface::toggleAction()};
    return {};
  }
  void doAction(const QString& name) override {
    // This test also stops dead cells and disabled rows: state() is then not checkable or is
    // disabled, so the list of actions is empty.
    if (!actionNames().contains(name)) return;
    const bool checked = index_.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    // A partly ticked row counts as not checked and becomes checked; only a fully ticked one is
    // cleared. The change goes through the model, so views and listeners learn of it.
    tree_->model()->setData(index_, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  bool isSelected() const override { return state().selected; }
  QList<QAccessibleInterface*> columnHeaderCells() const override {
    if (!isValid()) return {};
    return {tree_->header_interface(index_.column())};
  }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return isValid() ? index_.column() : -1; }
  int rowIndex() const override {
    if (!isValid()) return -1;
    const std::vector<QModelIndex> rows = tree_->shown_rows();
    // shown_rows() holds first-column indexes, so a cell of another column is mapped to its row's
    // first one before the search. A row that is hidden or in a collapsed branch is not found and
    // gives -1.
    const QModelIndex first = QModelIndex(index_).siblingAtColumn(0);
    const auto at = std::find(rows.begin(), rows.end(), first);
    return at == rows.end() ? -1 : static_cast<int>(at - rows.begin());
  }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

  const QPersistentModelIndex& index() const { return index_; }

 private:
  // Persistent, so it follows its row when others are inserted or removed around it, and turns
  // invalid when its own row goes. A plain index could not be kept between calls.
  QPersistentModelIndex index_;
};

// Bound to a column number, so it turns invalid while the tree has too few columns and valid again
// when they return. With the header hidden it remains a valid child, invisible and without a
// rectangle, so the numbering of the row cells does not change.
class HeaderCell : public TreePart {
 public:
  HeaderCell(StateTreeWidget* tree, int column) : TreePart(tree), column_(column) {}

  bool isValid() const override { return tree_ && column_ < tree_->columnCount(); }
  QString text(QAccessible::Text t) const override {
    if (!isValid() || t != QAccessible::Name) return {};
    QAbstractItemModel* m = tree_->model();
    const QString named = m->headerData(column_, Qt::Horizontal, Qt::AccessibleTextRole).toString();
    return named.isEmpty() ? m->headerData(column_, Qt::Horizontal, Qt::DisplayRole).toString()
                           : named;
  }
  QRect rect() const override {
    if (!isValid() || tree_->header()->isHidden()) return {};
    const QHeaderView* h = tree_->header();
    // The section position already takes horizontal scrolling into account; the global shift then
    // uses the header's own viewport, not the tree's.
    QRect r(h->sectionViewportPosition(column_), 0, h->sectionSize(column_), h->height());
    r.translate(h->viewport()->mapToGlobal(QPoint(0, 0)));
    return r;
  }
  QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) {
      st.invalid = true;
    } else if (tree_->header()->isHidden()) {
      st.invisible = true;
    }
    return st;
  }

 private:
  int column_;
};

// The tree itself: its header's cells, then the cells of the shown rows.
class TreeAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit TreeAccessible(StateTreeWidget* tree) : QAccessibleWidget(tree, QAccessible::Tree) {}

  StateTreeWidget* tree() const { return static_cast<StateTreeWidget*>(widget()); }
  int columns() const { return tree()->model()->columnCount(); }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  int childCount() const override {
    const int c = columns();
    // The header counts as one more row: 3 columns and 4 shown rows make 3 * (1 + 4) = 15
    // children.
    return c == 0 ? 0 : c * (1 + static_cast<int>(tree()->shown_rows().size()));
  }
  QAccessibleInterface* child(int i) const override {
    const int c = columns();
    if (i < 0 || c == 0) return nullptr;
    if (i < c) return tree()->header_interface(i);
    // Undoes the header's extra row: with 3 columns, child 7 is row 7 / 3 - 1 = 1, column 7 % 3 =
    // 1. indexOfChild() must stay the exact inverse: (1 + 1) * 3 + 1 = 7.
    return cellAt(i / c - 1, i % c);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const int c = columns();
    if (!child || c == 0) return -1;
    if (const auto* cell = dynamic_cast<const TreeCell*>(child)) {
      const int row = cell->rowIndex();
      // A cell whose row is not shown at present, or which belongs to another tree, has no number
      // here.
      return row < 0 || cell->table() != this ? -1 : (row + 1) * c + cell->columnIndex();
    }
    for (int column = 0; column < c; ++column) {
      // Comparing pointers works because header_interface() returns the same object for a column
      // each time.
      if (tree()->header_interface(column) == child) return column;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint at(x, y);
    const QHeaderView* h = tree()->header();
    const QPoint on_header = h->viewport()->mapFromGlobal(at);
    if (!h->isHidden() && h->viewport()->rect().contains(on_header)) {
      const int column = h->logicalIndexAt(on_header);
      return column < 0 ? nullptr : tree()->header_interface(column);
    }
    const QPoint on_rows = tree()->viewport()->mapFromGlobal(at);
    if (!tree()->viewport()->rect().contains(on_rows)) return nullptr;
    // Empty space below the last row gives an invalid index, which cell_interface() answers with
    // null.
    return tree()->cell_interface(tree()->indexAt(on_rows));
  }
  QAccessibleInterface* focusChild() const override {
    return tree()->cell_interface(tree()->currentIndex());
  }

  // ---- Table
  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    const std::vector<QModelIndex> rows = tree()->shown_rows();
    if (row < 0 || row >= static_cast<int>(rows.size()) || column < 0 || column >= columns()) {
      return nullptr;
    }
    return tree()->cell_interface(rows[static_cast<size_t>(row)].siblingAtColumn(column));
  }
  int selectedCellCount() const override {
    return tree()->selectionModel()
               ? static_cast<int>(tree()->selectionModel()->selectedIndexes().size())
               : 0;
  }
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> cells;
    if (!tree()->selectionModel()) return cells;
    for (const QModelIndex& i : tree()->selectionModel()->selectedIndexes()) {
      if (QAccessibleInterface* cell = tree()->cell_interface(i)) cells.push_back(cell);
    }
    return cells;
  }
  QString columnDescription(int column) const override {
    return tree()->model()->headerData(column, Qt::Horizontal).toString();
  }
  QString rowDescription(int) const override { return {}; }
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
  int columnCount() const override { return columns(); }
  int rowCount() const override { return static_cast<int>(tree()->shown_rows().size()); }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override {
    QList<int> selected;
    const std::vector<QModelIndex> rows = tree()->shown_rows();
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      if (isRowSelected(r)) selected.push_back(r);
    }
    return selected;
  }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int row) const override {
    const std::vector<QModelIndex> rows = tree()->shown_rows();
    if (row < 0 || row >= static_cast<int>(rows.size()) || !tree()->selectionModel()) return false;
    const QModelIndex i = rows[static_cast<size_t>(row)];
    // The selection model wants the position under the parent, not the shown row. With the first
    // top-level row expanded, its second child is shown row 2 but row 1 of its parent.
    return tree()->selectionModel()->isRowSelected(i.row(), i.parent());
  }
  bool selectRow(int row) override { return select(row, true); }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int row) override { return select(row, false); }
  bool unselectColumn(int) override { return false; }
  // Cells of removed rows are dropped when the next cell is asked for.
  void modelChange(QAccessibleTableModelChangeEvent*) override {}

 private:
  // Both selectRow() and unselectRow() end here. True means the request reached the selection
  // model, even if the row was already in that state.
  bool select(int row, bool on) {
    const std::vector<QModelIndex> rows = tree()->shown_rows();
    QItemSelectionModel* model = tree()->selectionModel();
    if (row < 0 || row >= static_cast<int>(rows.size()) || !model ||
        tree()->selectionMode() == QAbstractItemView::NoSelection) {
      return false;
    }
    QItemSelectionModel::SelectionFlags how = QItemSelectionModel::Rows;
    if (!on) {
      how |= QItemSelectionModel::Deselect;
    } else if (tree()->selectionMode() == QAbstractItemView::SingleSelection) {
      // The selection model does not enforce the view's selection mode itself, so in single
      // selection the earlier row must be cleared along with the new choice.
      how |= QItemSelectionModel::ClearAndSelect;
    } else {
      how |= QItemSelectionModel::Select;
    }
    model->select(rows[static_cast<size_t>(row)], how);
    return true;
  }
};

// Qt asks with the class name of the object and then of its base classes, so a subclass of the
// tree is served as well. Null leaves other objects to other factories.
QAccessibleInterface* state_tree_factory(const QString& class_name, QObject* object) {
  if (object && object->isWidgetType() &&
      class_name == QLatin1String(StateTreeWidget::staticMetaObject.className())) {
    return new TreeAccessible(static_cast<StateTreeWidget*>(object));
  }
  return nullptr;
}

}  // namespace

StateTreeWidget::StateTreeWidget(QWidget* parent) : QTreeWidget(parent) {
  // The static makes the installation happen once per process, however many trees are created.
  static const bool installed = [] {
    QAccessible::installFactory(&state_tree_factory);
    return true;
  }();
  (void)installed;
}

StateTreeWidget::~StateTreeWidget() {
  for (const auto& [index, id] : cells_) QAccessible::deleteAccessibleInterface(id);
  for (const auto& [column, id] : headers_) QAccessible::deleteAccessibleInterface(id);
}

std::vector<QModelIndex> StateTreeWidget::shown_rows() const {
  std::vector<QModelIndex> rows;
  const QModelIndex root = rootIndex();
  int top = 0;
  while (top < model()->rowCount(root) && isRowHidden(top, root)) ++top;
  // Hidden top-level rows are skipped first because the walk needs a visible start; indexBelow()
  // then passes over hidden rows and collapsed branches. If no top-level row is visible, the start
  // index is invalid and the list stays empty.
  for (QModelIndex i = model()->index(top, 0, root); i.isValid(); i = indexBelow(i)) {
    rows.push_back(i);
  }
  return rows;
}

void StateTreeWidget::forget_removed_cells() const {
  // The predicate also frees the interface, which must happen before its id is erased, as the id
  // is the only handle kept. A pointer to a removed row's cell is therefore dead after this call.
  const auto gone = std::remove_if(cells_.begin(), cells_.end(), [](const auto& cell) {
    if (cell.first.isValid()) return false;
    QAccessible::deleteAccessibleInterface(cell.second);
    return true;
  });
  cells_.erase(gone, cells_.end());
}

QAccessibleInterface* StateTreeWidget::cell_interface(const QModelIndex& index) const {
  // Also rejects indexes of a foreign model, whose rows and columns would mean nothing in this
  // tree.
  if (!index.isValid() || index.model() != model()) return nullptr;
  forget_removed_cells();
  for (const auto& [kept, id] : cells_) {
    if (kept == index) return QAccessible::accessibleInterface(id);
  }
  auto* cell = new TreeCell(const_cast<StateTreeWidget*>(this), index);
  // Registration hands the cell to Qt's accessibility cache; the list keeps only the id, by which
  // it is found again and finally deleted.
  cells_.emplace_back(QPersistentModelIndex(index), QAccessible::registerAccessibleInterface(cell));
  return cell;
}

QAccessibleInterface* StateTreeWidget::header_interface(int column) const {
  if (column < 0 || column >= columnCount()) return nullptr;
  for (const auto& [kept, id] : headers_) {
    if (kept == column) return QAccessible::accessibleInterface(id);
  }
  auto* cell = new HeaderCell(const_cast<StateTreeWidget*>(this), column);
  // Unlike row cells, header cells are not dropped along the way: one per requested column stays
  // until the tree is destroyed.
  headers_.emplace_back(column, QAccessible::registerAccessibleInterface(cell));
  return cell;
}

}  // namespace vx
