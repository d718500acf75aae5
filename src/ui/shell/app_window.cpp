/*
 * Builds the main window and handles what spans its panels: menus, mode tabs, the status row,
 * keyboard order, dialogs, welcome and exit. The constructor creates the pages through the
 * factories in the options, sets the first mode, then loads the configured folders and sees to it
 * that a workflow exists. A tab change runs from the press on the tab bar through the question
 * about unsaved work to the controller, whose state holds the mode; a refused change is undone
 * from that mode. Messages and modal dialogs go through the prompter, and the launchers turn
 * exceptions into log records and a warning or a simpler view.
 */
#include "ui/shell/app_window.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStringDecoder>
#include <QThreadPool>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/log_write_failure.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/process_memory.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "core/version_info.h"
#include "ui/qt_bindings.h"
#include "ui/shell/focus_ring.h"
#include "ui/shell/prompter.h"
#include "ui/shell/status_line.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString qs(std::string_view s) {
  // The length is passed along, so a view without a terminator of its own converts correctly.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString resource(const char* path) { return QString::fromStdString(get_resource_path(path)); }

// Indexed by tab: 0 is analysis, 1 batch, 2 watcher. Tab indexes are turned into modes and back
// through this table, so its order has to follow the order in which the pages are added.
const char* const kModes[] = {"analysis", "batch", "watcher"};

// Threads of the window's besides its thumbnails' pool at the most: the
// panels' workers and their busy overlays, a file dialog's reader and
// watcher, the display connection's, the accessibility bus's and the update
// check's.
constexpr int kWindowThreads = 8;

// A configuration value as the text it holds.
std::string value_text(const Value& v) { return v.is_text() ? v.as_text() : text::str(v); }

// Refuses every close request that reaches `window` while it lives.
class CloseRequestsRefused : public QObject {
 public:
  explicit CloseRequestsRefused(QObject* window) : window_(window) {
    // A null window is accepted and leaves the object without effect, which matters because a
    // widget has no window handle before its native window exists.
    if (window_) window_->installEventFilter(this);
  }
  ~CloseRequestsRefused() override {
    if (window_) window_->removeEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    event->ignore();
    // Returning true ends the delivery, so the window's own handler does not see the request;
    // ignoring the event tells the sender that the close was turned down.
    return true;
  }

 private:
  // Turns null when the window is destroyed first, so the destructor does not touch a dead object.
  QPointer<QObject> window_;
};

QFrame* styled_frame(QWidget* parent = nullptr) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(4, 4, 4, 4);
  return frame;
}

// The About box's names and addresses, from resources/about.json (a build
// setting); each is empty when unset, blank or not text.
struct AboutLinks {
  QString product_url, maker_name, maker_url, support_email;
};

AboutLinks about_links() {
  AboutLinks links;
  QFile f(resource("resources/about.json"));
  if (!f.open(QIODevice::ReadOnly)) {
    logger.warning("MainWindow.show_about: cannot read " + f.fileName().toStdString());
    return links;
  }
  // Content that is not a JSON object parses to an empty object, and a missing or non-text value
  // to an empty string, so a faulty file ends in empty fields rather than an error.
  const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
  const auto text = [&](const char* key) { return o.value(key).toString().trimmed(); };
  links.product_url = text("product_url");
  links.maker_name = text("maker_name");
  links.maker_url = text("maker_url");
  links.support_email = text("support_email");
  return links;
}

// A link to a web address, or the label alone when the address is not a
// plain http(s) address.
QString web_link(const QString& url, const QString& label) {
  const QUrl u(url, QUrl::StrictMode);
  if (url.isEmpty() || !u.isValid() || (u.scheme() != "https" && u.scheme() != "http")) {
    return label.toHtmlEscaped();
  }
  return "<a href=\"" + u.toString(QUrl::FullyEncoded).toHtmlEscaped() + "\">" +
         label.toHtmlEscaped() + "</a>";
}

QString mail_link(const QString& address) {
  // A "?" or "&" in a mailto address would start or separate header fields, and spaces, quotes or
  // angle brackets do not belong in a plain address. Such text, or text without "@", is shown
  // escaped but not as a link.
  if (address.isEmpty() || address.contains(QRegularExpression("[\\s<>\"?&]")) ||
      !address.contains('@')) {
    return address.toHtmlEscaped();
  }
  return "<a href=\"mailto:" + address.toHtmlEscaped() + "\">" + address.toHtmlEscaped() + "</a>";
}

}  // namespace

std::string main_window_title(const std::string& client_name, const std::string& update_channel) {
  // The client "generic" and the channel "stable" are the ordinary case and stay out of the title.
  // Client "north" on channel "beta" adds " north [beta]" between the program title and the
  // version.
  const std::string client =
      !client_name.empty() && client_name != "generic" ? " " + client_name : "";
  const std::string channel = update_channel != "stable" ? " [" + update_channel + "]" : "";
  return std::string(PROGRAM_TITLE) + client + channel + " - v" + std::string(PROGRAM_VERSION);
}

MainWindow::MainWindow(Controller& controller_, MainWindowOptions options)
    : QMainWindow(nullptr), controller(controller_), options_(std::move(options)) {
  // Fills in the default before anything is built, since load_startup_configuration calls this
  // function without testing it.
  if (!options_.home_folder) options_.home_folder = user_home_folder;
  // The window's own threads, beside the engine's, in every memory bound of
  // the process: the thumbnails' pool and the few of its own.
  set_program_threads(QThreadPool::globalInstance()->maxThreadCount() + kWindowThreads);
  install_tab_bar_accessibility();
  setWindowTitle(
      QString::fromStdString(main_window_title(options_.client_name, options_.update_channel)));
  setAccessibleName("Verdexa main window");
  setMinimumSize(1200, 800);
  const QString icon = resource("resources/verdExa_Logo_v2.ico");
  if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));

  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* main_layout = new QVBoxLayout(central);
  main_layout->setContentsMargins(8, 8, 8, 8);
  main_layout->setSpacing(8);

  setup_menubar();
  setup_app_window_with_tabs(main_layout);
  setup_status_line(main_layout);
  // The stretch factors go by position: 0 is the tab widget, 1 the status frame, so the two setup
  // calls above must keep their order. Spare height is shared 19 to 1, which is 95% for the tabs.
  main_layout->setStretch(0, 19);
  main_layout->setStretch(1, 1);
  load_startup_configuration();
  initialize_default_workflow();
  FocusRing::install();
  // The status row was built after the mode was set: show the state now
  // rather than its unrefreshed look.
  status_panel->refresh();
  // Told on the thread that logged, shown on the window's.
  on_log_write_failure([self = QPointer<MainWindow>(this)](const std::string& reason) {
    QMetaObject::invokeMethod(
        self.data(), [self, reason] { self->_show_log_write_failure(reason); },
        Qt::QueuedConnection);
  });
}

// Withdraws the handler that the constructor registered, so that a log failure reported later does
// not reach for a window that is gone.
MainWindow::~MainWindow() { on_log_write_failure(nullptr); }

void MainWindow::_show_log_write_failure(const std::string& reason) {
  const QString said = "The log file could not be written:\n" + qs(log_file_path()) + "\n" +
                       qs(reason) +
                       "\n\nThe records that cannot be written there are missing from it and "
                       "from Show Logs; they still go to the standard error stream.";
  // The row has room for the reason alone; the tooltip and the accessible description carry the
  // path and the consequences. A later failure overwrites the text, and nothing here hides the
  // label again.
  log_failure_label->setText("\u26A0 Log file not written: " + qs(reason));
  log_failure_label->setToolTip(said);
  log_failure_label->setAccessibleDescription(said);
  log_failure_label->show();
}

// ---- Layout

void MainWindow::setup_menubar() {
  QMenuBar* bar = menuBar();
  bar->setAccessibleName("Menu bar");
  // One menu line. A null shortcut means that the action has none, and separator_after draws a
  // line below it.
  struct Entry {
    const char* text;
    const char* shortcut;
    std::function<void()> run;
    bool separator_after;
  };
  const auto add_menu = [&](const char* title, const std::vector<Entry>& entries) {
    QMenu* menu = bar->addMenu(title);
    // The "&" marks the mnemonic letter in the visible title and would be noise in the accessible
    // name.
    menu->setAccessibleName(QString(title).remove('&'));
    for (const Entry& e : entries) {
      auto* action = new QAction(e.text, this);
      if (e.shortcut) action->setShortcut(QKeySequence(e.shortcut));
      // The function is copied into the connection because the entries are a temporary list that
      // ends with the add_menu call, while the action lives as long as the window.
      connect(action, &QAction::triggered, this, [run = e.run] { run(); });
      menu->addAction(action);
      if (e.separator_after) menu->addSeparator();
    }
  };
  add_menu("&File", {{"&Configuration...", "Ctrl+,", [this] { show_configuration(); }, true},
                     {"&Product Catalogue", nullptr, [this] { show_product_catalogue(); }, true},
                     {"E&xit", "Ctrl+Q", [this] { close(); }, false}});
  add_menu("&Help", {{"Show &Logs", "Ctrl+L", [this] { show_logs(); }, true},
                     {"Check for &Updates...", nullptr, [this] { check_for_updates(); }, true},
                     {"&About", nullptr, [this] { show_about(); }, false}});

  // The update button: shown once an update check announces a version.
  _update_menu_btn = new QPushButton(bar);
  _update_menu_btn->setAccessibleName("Install the available update");
  _update_menu_btn->hide();
  _update_menu_btn->setStyleSheet(
      qs("QPushButton { background: " + BrenlowColors::DEEP_RED.hex() + ";border: 1px solid " +
         BrenlowColors::RED.hex() +
         "; border-radius: 3px; color: #fff; font-size: 14px; font-weight: bold; padding: 2px "
         "16px; }QPushButton:hover { background: " +
         BrenlowColors::AMBER.hex() + "; color: " + readable_text(kWhite, {BrenlowColors::AMBER}) +
         "; }"));
  // Leads to the same check as the menu entry, so both ways to an update share one path.
  connect(_update_menu_btn, &QPushButton::clicked, this, [this] { check_for_updates(); });
  bar->setCornerWidget(_update_menu_btn, Qt::TopRightCorner);
  connect(&controller.events, &UIEventBus::update_available, this,
          &MainWindow::_on_update_available);
}

void MainWindow::_on_update_available(const QString& version) {
  // Each announcement replaces the text, so the button names the version announced last.
  _update_menu_btn->setText("Update " + version + " available");
  _update_menu_btn->show();
}

void MainWindow::setup_app_window_with_tabs(QVBoxLayout* parent_layout) {
  main_tab_widget = new QTabWidget();
  main_tab_widget->setAccessibleName("Processing mode");
  main_tab_widget->setStyleSheet(QString::fromStdString(
      tab_stylesheet({.font_size = 14, .padding = "8px 16px", .theme = "dark", .radius = 4})));
  // Remembers the note from before the pages exist. An error is shown again below when it differs
  // from this one, so an older error is not mistaken for something the pages reported.
  const StatusNote before_pages = controller.state.status();
  main_tab_widget->addTab(create_analysis_mode_tab(), "Analysis Mode");
  main_tab_widget->addTab(create_batch_mode_tab(), "Batch Mode");
  main_tab_widget->setCurrentIndex(0);
  // A failure the pages said while they were built (a stored setting they
  // cannot use) stays in the status row after the mode's own note.
  const StatusNote said_while_built = controller.state.status();
  controller.set_processing_mode("analysis");
  if (said_while_built.error() && !(said_while_built == before_pages)) {
    controller.state.show(said_while_built);
  }
  // The handlers are connected after the pages were added and the first one selected. Adding the
  // first page already emits currentChanged, which would otherwise run the mode change while the
  // window is half built.
  _allow_tab_change = true;
  connect(main_tab_widget, &QTabWidget::tabBarClicked, this, &MainWindow::_on_tab_clicked);
  connect(main_tab_widget, &QTabWidget::currentChanged, this, &MainWindow::_on_tab_changed);
  // Which button a press on the tab bar is: only the left one changes the page.
  main_tab_widget->tabBar()->installEventFilter(this);
  parent_layout->addWidget(main_tab_widget);

  const QPixmap logo(resource("resources/brenlow_logo_white_noBackground.png"));
  // Without a readable logo the tab bar just has no corner picture; the tabs themselves are
  // complete by now.
  if (logo.isNull()) return;
  const int height = main_tab_widget->tabBar()->sizeHint().height();
  auto* label = new QLabel();
  label->setAccessibleName("Brenlow logo");
  label->setPixmap(logo.scaledToHeight(height - 4, Qt::SmoothTransformation));
  main_tab_widget->setCornerWidget(label, Qt::TopRightCorner);
}

QWidget* MainWindow::create_analysis_mode_tab() {
  auto* page = new QWidget();
  // Kept for the keyboard order: focus_chain takes the page's top edge as the border between what
  // lies above and below, and focusNextPrevChild tests whether the page is visible.
  analysis_page_ = page;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  setup_analysis_content(layout);
  return page;
}

QWidget* MainWindow::create_batch_mode_tab() {
  // Created without a parent; the tab widget takes the page over when it is added.
  batch_mode_widget = options_.plugins.batch_mode(controller, nullptr);
  return batch_mode_widget;
}

QWidget* MainWindow::create_file_watcher_mode_tab() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(20, 20, 20, 20);
  const QString gray = qs(hint_text_colour());
  layout->addStretch();
  const auto add = [&](const QString& text, const QString& style) {
    auto* label = new QLabel(text, page);
    label->setStyleSheet(style);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  };
  add("File Watcher Mode", "font-size: 24px; font-weight: bold; color: " + gray + ";");
  add("Coming Soon!", "font-size: 16px; color: " + gray + "; margin-top: 10px;");
  add("This mode will allow automatic processing of files\nas they are added to watched "
      "directories.",
      "font-size: 12px; color: " + gray + "; margin-top: 20px;");
  layout->addStretch();
  return page;
}

void MainWindow::setup_analysis_content(QVBoxLayout* parent_layout) {
  auto* horizontal = new QSplitter(Qt::Horizontal);
  horizontal->setAccessibleName("Analysis panels");
  QFrame* left = styled_frame();
  left_pane_ = left;
  // Ignoring the width hints, here and on the panel inside, lets the splitter give the pane its
  // share of the width instead of what the panel's content would ask for.
  left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  pipeline_panel = options_.plugins.pipeline_tabs(controller, left);
  pipeline_panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  left->layout()->addWidget(pipeline_panel);

  auto* vertical = new QSplitter(Qt::Vertical);
  vertical->setAccessibleName("Image panels");
  QFrame* top = styled_frame();
  right_top_pane_ = top;
  measurements_images_panel = options_.plugins.measurements_images(controller, top);
  top->layout()->addWidget(measurements_images_panel);
  QFrame* bottom = styled_frame();
  right_bottom_pane_ = bottom;
  result_panel_panel = options_.plugins.results_browser(controller, bottom);
  bottom->layout()->addWidget(result_panel_panel);
  vertical->addWidget(top);
  vertical->addWidget(bottom);
  vertical->setSizes({300, 700});

  horizontal->addWidget(left);
  horizontal->addWidget(vertical);
  // Relative weights rather than fixed pixels: the splitter spreads its real width in proportion,
  // so the left pane starts with about 35%.
  horizontal->setSizes({350, 650});
  parent_layout->addWidget(horizontal);
}

void MainWindow::setup_status_line(QVBoxLayout* parent_layout) {
  QFrame* frame = styled_frame();
  // Built after the tabs, so notes given while the pages were created come before this panel
  // exists; the constructor refreshes it once at the end for that reason.
  status_panel = make_panel<StatusBarPanel>(&controller, frame);
  frame->layout()->addWidget(status_panel);
  // Shown once the log file could not be written.
  log_failure_label = new QLabel(frame);
  log_failure_label->setTextFormat(Qt::PlainText);
  log_failure_label->setAccessibleName("Log file problem");
  log_failure_label->setStyleSheet(
      qs("padding: 2px 8px; font-weight: bold; color: " +
         readable_text(BrenlowColors::RED, {BrenlowColors::DARK_GRAY}) + ";"));
  log_failure_label->hide();
  frame->layout()->addWidget(log_failure_label);
  parent_layout->addWidget(frame);
}

// ---- Keyboard

namespace {

// `stops` in reading order within `container` (nullptr: the window): rows
// top to bottom, left to right within a row. What a scroll area (a list, a
// tree, a scrolled form) holds is ordered inside it and keeps its place,
// the area first; `rank` puts whole regions before others.
std::vector<QWidget*> reading_order(const std::vector<QWidget*>& stops, QWidget* container,
                                    QWidget* window,
                                    const std::function<int(const QWidget*)>& rank) {
  // A unit that is sorted as a whole: a single widget, or a scroll area together with the ordered
  // stops it holds. The anchor's corner, in window coordinates, decides the place, so scrolled
  // content cannot slip between widgets outside its area.
  struct Node {
    QWidget* anchor;
    int rank;
    QPoint at;
    std::vector<QWidget*> widgets;
  };
  std::vector<Node> nodes;
  std::vector<std::pair<QAbstractScrollArea*, std::vector<QWidget*>>> areas;
  for (QWidget* w : stops) {
    // The outermost scroll area inside the container that holds w.
    QAbstractScrollArea* area = nullptr;
    // The walk goes on to the container and keeps the last area it met, which is the outermost.
    // Inner areas are dealt with when the recursion below reaches them.
    for (QWidget* p = w->parentWidget(); p && p != container; p = p->parentWidget()) {
      if (auto* a = qobject_cast<QAbstractScrollArea*>(p)) area = a;
    }
    // Else a scroll area of its own is one too.
    if (!area) area = qobject_cast<QAbstractScrollArea*>(w);
    if (!area) {
      nodes.push_back({w, rank(w), w->mapTo(window, QPoint(0, 0)), {w}});
      continue;
    }
    auto it =
        std::find_if(areas.begin(), areas.end(), [&](const auto& a) { return a.first == area; });
    if (it == areas.end()) {
      areas.push_back({area, {}});
      it = areas.end() - 1;
    }
    // The area itself stays out of its own list; left in, it would come back as a stop in each
    // deeper call and the recursion would not end.
    if (w != area) it->second.push_back(w);
  }
  for (auto& [area, inside] : areas) {
    Node node{area, rank(area), area->mapTo(window, QPoint(0, 0)), {}};
    // An area that cannot take the focus itself still gives its place to its content, but does not
    // become a stop.
    if (std::find(stops.begin(), stops.end(), area) != stops.end()) node.widgets.push_back(area);
    for (QWidget* w : reading_order(inside, area, window, rank)) node.widgets.push_back(w);
    nodes.push_back(std::move(node));
  }
  // Sorts by region and then by top edge alone. Left-to-right order follows in a second pass,
  // because tops in one visual row may differ by a few pixels.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.at.y() < b.at.y();
  });
  // Nodes whose tops lie within a few pixels of a row's first make one row.
  constexpr int kRowSlack = 8;
  for (size_t start = 0; start < nodes.size();) {
    size_t end = start + 1;
    // The distance is measured from the row's first node, not from the previous one, so a row
    // cannot creep downwards. With tops at 100, 106 and 110, the first two share a row (6 is
    // within 8) and 110 starts the next (10 is not).
    while (end < nodes.size() && nodes[end].rank == nodes[start].rank &&
           nodes[end].at.y() - nodes[start].at.y() <= kRowSlack)
      ++end;
    std::stable_sort(nodes.begin() + static_cast<std::ptrdiff_t>(start),
                     nodes.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Node& a, const Node& b) { return a.at.x() < b.at.x(); });
    start = end;
  }
  std::vector<QWidget*> out;
  for (const Node& n : nodes) out.insert(out.end(), n.widgets.begin(), n.widgets.end());
  return out;
}

}  // namespace

std::vector<QWidget*> MainWindow::focus_chain() const {
  const auto under = [](const QWidget* w, const QWidget* pane) {
    return pane && (w == pane || pane->isAncestorOf(w));
  };
  // Widgets outside the three panes are placed by this edge: above it they come first (rank 0),
  // otherwise last (rank 4), with the left, upper right and lower right panes as 1, 2 and 3 in
  // between.
  const int page_top = analysis_page_ ? analysis_page_->mapTo(this, QPoint(0, 0)).y() : 0;
  const auto rank = [&](const QWidget* w) {
    if (under(w, left_pane_)) return 1;
    if (under(w, right_top_pane_)) return 2;
    if (under(w, right_bottom_pane_)) return 3;
    return w->mapTo(this, QPoint(0, 0)).y() < page_top ? 0 : 4;
  };
  std::vector<QWidget*> stops;
  for (QWidget* w : findChildren<QWidget*>()) {
    // findChildren also returns the content of dialogs that belong to this window, hence the
    // window test. A widget with a focus proxy hands the focus on, so it would be a stop that
    // cannot hold it.
    if (w->window() != this || !w->isVisible() || !w->isEnabled() || w->focusProxy()) continue;
    // TabFocus is tested as a mask, so widgets that take the focus by click alone are left out.
    if ((w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) continue;
    stops.push_back(w);
  }
  return reading_order(stops, nullptr, const_cast<MainWindow*>(this), rank);
}

bool MainWindow::focusNextPrevChild(bool next) {
  // The reading order is made for the analysis page. While another page is shown, or when no stop
  // is found, Qt's own order applies.
  if (!analysis_page_ || !analysis_page_->isVisible()) return QMainWindow::focusNextPrevChild(next);
  const std::vector<QWidget*> chain = focus_chain();
  if (chain.empty()) return QMainWindow::focusNextPrevChild(next);
  // The stop holding the focus (a composite's inner widget counts as it).
  QWidget* focused = QApplication::focusWidget();
  auto at = chain.end();
  // Climbs from the focused widget to the nearest ancestor that is a stop, and ends with no match
  // when the focus is elsewhere or nowhere.
  for (QWidget* w = focused; w && at == chain.end(); w = w->parentWidget()) {
    at = std::find(chain.begin(), chain.end(), w);
  }
  const auto n = static_cast<std::ptrdiff_t>(chain.size());
  std::ptrdiff_t i = 0;
  if (at == chain.end()) {
    i = next ? 0 : n - 1;
  } else {
    // Adding n before the remainder keeps the index from going negative. In a chain of 5, going
    // back from 0 gives (0 - 1 + 5) % 5 = 4, and going on from 4 gives 10 % 5 = 0, so the order
    // wraps at both ends.
    i = ((at - chain.begin()) + (next ? 1 : -1) + n) % n;
  }
  QWidget* target = chain[static_cast<size_t>(i)];
  target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  // Scroll areas can be nested, so each one around the target is scrolled, from the inside out;
  // otherwise the focus could land on a widget that is out of view.
  for (QWidget* w = target->parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
      if (area->widget() && area->widget()->isAncestorOf(target)) area->ensureWidgetVisible(target);
    }
  }
  return true;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Key events come here after the focused widget has left them unhandled, so text fields that use
  // Enter keep it. The keypad's Enter carries a keypad modifier, which is masked out; with Ctrl,
  // Shift or Alt the key is not taken as a press.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    auto* button = qobject_cast<QAbstractButton*>(focusWidget());
    // Checkable buttons are left out, so Enter does not flip a check box or a toggle. Buttons in
    // other windows are not this handler's concern.
    if (button && button->window() == this && button->isEnabled() && !button->isCheckable()) {
      button->animateClick();
      event->accept();
      return;
    }
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!_welcome_shown) {
    // Set before the timer starts, because a window is shown again after being minimised or hidden
    // and the welcome should come once in a run.
    _welcome_shown = true;
    QTimer::singleShot(options_.welcome_delay_ms, this, [this] { _show_welcome_message(); });
  }
}

// ---- Mode switching

bool MainWindow::_confirm_mode_change(int index) {
  // A loaded capture, an open file or a chosen batch folder counts as work that a mode change
  // would clear. With none of them set, the change goes ahead without a question.
  const bool work_in_progress = controller.state.read([](const AppStateFields& s) {
    return s.current_capture || s.current_file || s.batch_input_folder;
  });
  if (!work_in_progress) return true;
  // No is the default button, and any answer other than Yes keeps the current mode.
  const auto answer =
      prompter().question(this, "Confirm Mode Change",
                          "Changing the mode will clear all unsaved work. Do you want to continue?",
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::Yes) return true;
  logger.info("User cancelled tab change to index " + std::to_string(index));
  return false;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // A filter sees the press before the tab bar does, so the button is on record when tabBarClicked
  // arrives; that signal carries just the index. The event itself is passed on.
  if (main_tab_widget && watched == main_tab_widget->tabBar() &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
    _tab_press_button = static_cast<QMouseEvent*>(event)->button();
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_on_tab_clicked(int clicked_index) {
  // Every press starts afresh, so that a press which changed nothing leaves
  // no mark on the next change made from the keyboard.
  _tab_pressed = false;
  _allow_tab_change = true;
  // Taken and cleared in one step, so a recorded button serves one click.
  const Qt::MouseButton button = std::exchange(_tab_press_button, Qt::NoButton);
  // tabBarClicked also comes for other buttons, for the empty part of the bar (index -1) and for
  // the current tab. None of these changes the page, so none may raise the question.
  const bool changes_page = button == Qt::LeftButton && clicked_index >= 0 &&
                            clicked_index < main_tab_widget->count() &&
                            clicked_index != main_tab_widget->currentIndex() &&
                            main_tab_widget->isTabEnabled(clicked_index);
  if (!changes_page) return;
  _tab_pressed = true;
  // The question is asked while the press is still being handled, before the page changes.
  // _on_tab_changed then finds _tab_pressed set and uses this answer instead of asking a second
  // time.
  _allow_tab_change = _confirm_mode_change(clicked_index);
  // The page changes within this press; should it not, the answer must not
  // decide a later change.
  QTimer::singleShot(0, this, [this] {
    _tab_pressed = false;
    _allow_tab_change = true;
  });
}

void MainWindow::_on_tab_changed(int new_index) {
  // A change made from the keyboard asks like a click does.
  if (!_tab_pressed && _allow_tab_change) _allow_tab_change = _confirm_mode_change(new_index);
  _tab_pressed = false;
  if (!_allow_tab_change) {
    // The tab widget has already moved by now, so the page to go back to is looked up from the
    // controller's mode. If the mode is "batch" and the user declined to leave it, i = 1 matches
    // and the batch page is selected again.
    const auto mode = controller.state.processing_mode();
    int page = 0;
    for (int i = 0; i < 3; ++i) {
      if (mode == kModes[i]) page = i;
    }
    // With its signals blocked, the tab widget moves back without calling this handler again,
    // which would ask once more. The previous blocking state is restored rather than simply
    // switched off.
    const bool blocked = main_tab_widget->blockSignals(true);
    main_tab_widget->setCurrentIndex(page);
    main_tab_widget->blockSignals(blocked);
    _allow_tab_change = true;
    return;
  }
  _apply_tab_change(new_index);
}

void MainWindow::_apply_tab_change(int index) {
  // Guards the lookup in kModes, which has entries for 0 to 2.
  if (index < 0 || index > 2) {
    logger.warning("Unknown tab index selected: " + std::to_string(index));
    return;
  }
  controller.set_processing_mode(kModes[index]);
  logger.info("Main tab changed to index " + std::to_string(index));
  // Comes after the mode is set, so that the panels refresh against the new mode.
  controller.refresh_all_panels();
}

void MainWindow::initialize_default_workflow() {
  // The same title the mask panel gives the empty workflow after a reset,
  // so the user meets one name for it.
  if (!controller.state.current_workflow()) {
    controller.new_empty_workflow("New Workflow");
  }
}

// ---- Launchers

void MainWindow::show_configuration() {
  try {
    QDialog* dialog = options_.plugins.configuration(this);
    if (!dialog) throw RuntimeError("no configuration dialog");
    // Connected by name because the factory returns a plain QDialog, whose type does not declare
    // the signal. Such a connection is checked at run time and returns false when the signal is
    // missing, which is reported here before the dialog opens.
    if (!connect(dialog, SIGNAL(config_changed()), this, SLOT(_on_config_changed()))) {
      throw RuntimeError("the configuration dialog has no config_changed signal");
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The result is used for the log alone. New settings are applied through config_changed,
    // whenever the dialog emits it.
    const int result = prompter().exec(*dialog);
    logger.info(result == QDialog::Accepted ? "Configuration dialog accepted - settings saved"
                                            : "Configuration dialog cancelled");
  } catch (const std::exception& e) {
    logger.error(
        std::string("MainWindow.show_configuration: Error opening configuration dialog - ") +
        e.what());
    prompter().warning(this, "Error",
                       QString("Failed to open configuration dialog: ") + qs(e.what()));
  }
}

void MainWindow::_on_config_changed() {
  logger.info("Configuration changed - applying new settings");
  // Reads both folders again, so the window's stored defaults follow the change without a restart.
  load_startup_configuration();
  logger.info("Configuration reloaded after changes");
}

void MainWindow::show_product_catalogue() {
  try {
    QDialog* dialog = options_.plugins.product_catalogue(this);
    if (!dialog) throw RuntimeError("no product catalogue dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const int result = prompter().exec(*dialog);
    logger.info("Product catalogue dialog closed with result: " + std::to_string(result));
  } catch (const std::exception& e) {
    logger.error(
        std::string(
            "MainWindow.show_product_catalogue: Error opening product catalogue dialog - ") +
        e.what());
    prompter().warning(this, "Error",
                       QString("Failed to open product catalogue dialog: ") + qs(e.what()));
  }
}

void MainWindow::show_logs() {
  try {
    QDialog* dialog = options_.plugins.log_viewer(this);
    if (!dialog) throw RuntimeError("no log viewer");
    // This dialog is shown without waiting, so the user can work on beside it; closing it
    // therefore also has to delete it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    logger.info("Opened advanced logs viewer dialog");
  } catch (const std::exception& e) {
    logger.error(std::string("MainWindow.show_logs: Error opening logs viewer - ") + e.what());
    // Any failure of the full viewer, a missing one included, leads to the plain text view, so
    // that the log stays reachable.
    _show_simple_logs_fallback();
  }
}

void MainWindow::_show_simple_logs_fallback() {
  try {
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle("Application Logs (Simple View)");
    dialog->setModal(false);
    dialog->resize(800, 600);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QTextEdit(dialog);
    text->setReadOnly(true);
    text->setAccessibleName("Log text");
    QFont font("Consolas", 9);
    font.setStyleHint(QFont::Monospace);
    text->setFont(font);
    // A log that cannot be read does not stop the dialog: the inner handler puts the reason where
    // the text would be. The outer one covers failures in building the dialog itself.
    try {
      const std::string path = log_file_path();
      if (path.empty()) throw FileNotFoundError("No log file is written in this run");
      QFile f(QString::fromStdString(path));
      if (!f.open(QIODevice::ReadOnly)) {
        throw FileNotFoundError("[Errno 2] No such file or directory: " + text::quoted(path));
      }
      const QByteArray bytes = f.readAll();
      QStringDecoder decode(QStringDecoder::Utf8);
      const QString content = decode(bytes);
      // The decoder replaces invalid bytes and goes on, so the error flag has to be asked for
      // after the text is decoded. Such a file is reported instead of shown with replacement
      // characters.
      if (decode.hasError()) throw ValueError("the log file is not valid UTF-8 text");
      text->setPlainText(content);
      // Starts at the end, where the newest records are.
      text->moveCursor(QTextCursor::End);
    } catch (const std::exception& e) {
      text->setPlainText(QString("Error loading log file: ") + qs(e.what()));
    }
    layout->addWidget(text);
    auto* row = new QHBoxLayout();
    row->addStretch();
    auto* close = new QPushButton("Close", dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    row->addWidget(close);
    layout->addLayout(row);
    dialog->show();
    logger.info("Opened fallback simple logs viewer");
  } catch (const std::exception& e) {
    logger.error(std::string("MainWindow._show_simple_logs_fallback: Even fallback failed - ") +
                 e.what());
    prompter().warning(this, "Error", QString("Failed to open any log viewer: ") + qs(e.what()));
  }
}

void MainWindow::show_about() {
  const AboutLinks links = about_links();
  const QString title = qs(PROGRAM_TITLE).toHtmlEscaped();
  QString text =
      "<h3>" + title + "</h3>" + "<p>Version " + qs(PROGRAM_VERSION).toHtmlEscaped() + "</p>";
  // A line whose address is not set is left out rather than shown empty.
  if (!links.product_url.isEmpty()) {
    text += "<p>More information about VerdExa: " + web_link(links.product_url, "VerdExa Website") +
            "</p>";
  }
  // This line needs both the name and the address, for its text uses the two together.
  if (!links.maker_name.isEmpty() && !links.maker_url.isEmpty()) {
    text += "<p>More information about " + links.maker_name.toHtmlEscaped() +
            ":: " + web_link(links.maker_url, "Brenlow Website") + "</p>";
  }
  if (!links.support_email.isEmpty()) {
    text +=
        "<p>Contact for any support or bug reports:: " + mail_link(links.support_email) + "</p>";
  }
  prompter().about(this, "About", text);
}

void MainWindow::check_for_updates() {
  // The check is an optional plug-in. When it is absent, the user who asked for it is told so in a
  // message, unlike in the background check below.
  if (options_.plugins.check_for_updates) {
    options_.plugins.check_for_updates(*this);
    return;
  }
  logger.warning("MainWindow.check_for_updates: the update check is not part of this build");
  prompter().information(this, "Check for Updates",
                         "Checking for updates is not available in this build.");
}

void MainWindow::_start_background_update_check() {
  if (options_.plugins.start_background_update_check) {
    options_.plugins.start_background_update_check(*this);
    return;
  }
  // Nobody asked for this check, so its absence goes to the debug log and no message interrupts
  // the user.
  logger.debug(
      "MainWindow._start_background_update_check: the update check is not part of this build");
}

// ---- Start-up configuration

void MainWindow::load_startup_configuration() {
  try {
    // The home folder is the fallback for a setting that is not stored.
    const std::string home = options_.home_folder();
    const std::string input = value_text(config_get("default_input_folder", Value(home)));
    const std::string results = value_text(config_get("default_results_folder", Value(home)));
    logger.info("Loaded startup configuration:");
    logger.info("  Default input folder: " + input);
    logger.info("  Default results folder: " + results);
    // Both fields are assigned after both settings were read, so a failure while reading cannot
    // leave a new folder next to an old one; the handler below clears the two together.
    default_input_folder = input;
    default_results_folder = results;
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to load startup configuration: ") + e.what());
    default_input_folder.reset();
    default_results_folder.reset();
  }
}

std::string MainWindow::get_default_input_folder() const {
  // Reads the stored setting at each call, unlike the default_input_folder field, which dates from
  // the last load and falls back to the home folder.
  return value_text(config_get("default_input_folder", Value(std::string())));
}

std::string MainWindow::get_default_results_folder() const {
  return value_text(config_get("default_results_folder", Value(std::string())));
}

// ---- Welcome and exit

void MainWindow::_show_welcome_message() {
  try {
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle("Welcome to Verdexa");
    dialog->setModal(true);
    // Replaces all window flags. As a popup the dialog has no title bar and also closes when the
    // user clicks outside it.
    dialog->setWindowFlags(Qt::Popup);
    dialog->setAccessibleName("Welcome to Verdexa");
    // A popup has no frame of its own: set it off from the window behind.
    dialog->setStyleSheet(QString::fromStdString("QDialog { border: 1px solid " +
                                                 BrenlowColors::MID_GREEN.hex() + "; }"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const QScreen* scr = screen();
    // At most 55% of the usable screen height, so the button row below the picture still fits:
    // 1000 pixels allow 550. Without a known screen the limit is 1048576, which in practice means
    // none.
    const int max_height =
        scr ? static_cast<int>(scr->availableGeometry().height() * 0.55) : 1 << 20;
    const QString path = resource("resources/welcome_screen_2.jpeg");
    if (QFileInfo::exists(path)) {
      QPixmap picture(path);
      // Pictures are scaled down when too tall, keeping their proportions, but not enlarged.
      if (picture.height() > max_height) {
        picture = picture.scaledToHeight(max_height, Qt::SmoothTransformation);
      }
      auto* label = new QLabel(dialog);
      label->setScaledContents(false);
      label->setPixmap(picture);
      label->setAccessibleName("Welcome picture");
      layout->addWidget(label);
      dialog->resize(picture.size());
    } else {
      // A missing picture is no reason to drop the welcome; a text with the version takes its
      // place.
      logger.warning("Welcome image not found: " + path.toStdString());
      auto* label = new QLabel("Welcome to Verdexa v" + qs(PROGRAM_VERSION), dialog);
      label->setAlignment(Qt::AlignCenter);
      label->setStyleSheet("font-size: 16px; padding: 40px;");
      layout->addWidget(label);
      dialog->resize(400, 200);
    }
    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 10, 10, 10);
    row->addStretch();
    auto* ok = new QPushButton("OK", dialog);
    ok->setMinimumWidth(100);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(ok);
    row->addStretch();
    layout->addLayout(row);
    // Closes the welcome by itself after the set time. The dialog is the timer's context, so the
    // call is dropped if the dialog no longer exists.
    QTimer::singleShot(options_.welcome_close_ms, dialog, &QDialog::accept);
    prompter().exec(*dialog);
    // The delay counts from the moment the welcome is closed, since exec returns then; a message
    // from the update check so does not compete with the popup.
    QTimer::singleShot(options_.update_check_delay_ms, this,
                       [this] { _start_background_update_check(); });
  } catch (const std::exception& e) {
    logger.error(std::string("MainWindow._show_welcome_message: Error showing welcome dialog - ") +
                 e.what());
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The question runs its own event loop, so a second close request can arrive while this function
  // is still waiting for the answer. It is refused here, or a second question would open.
  if (_exit_question_open) {
    event->ignore();
    return;
  }
  logger.debug("Close application triggered...");
  // With _force_quit set the window closes without asking.
  if (!_force_quit) {
    // While the question is open, Qt takes a further close request of the
    // window for granted (the window is closing already) and would quit at
    // once: such requests are refused at the window itself.
    _exit_question_open = true;
    // Lives to the end of this block, so requests are refused until the answer has been dealt
    // with. A window without a native handle gives null, which the class accepts.
    const CloseRequestsRefused refused(windowHandle());
    const auto answer = prompter().question(this, "Confirm Exit", "Are you sure you want to exit?",
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    _exit_question_open = false;
    // Yes is the default button here; any other answer leaves the window open, and the next close
    // request asks again.
    if (answer != QMessageBox::Yes) {
      event->ignore();
      return;
    }
  }
  logger.debug("User confirmed exit. Closing application...");
  event->accept();
}

}  // namespace vx
