/*
 * Gives panels their shared machinery: registration with the controller, event subscriptions by
 * name, and background runs with a spinner or a cancellable overlay. A run stores its two
 * handlers, sets run_active_ and moves a worker to a new thread; the worker's finished or error
 * signal is queued back to the panel, which clears that state and then calls the matching handler.
 * If synchronous runs are on or no thread can be started, the same kind of worker runs on the
 * calling thread. One panel has at most one active run. _complete_construction() has to follow the
 * constructor, and destruction or application quit cancels and waits for the threads.
 */
#include "ui/shell/panel_core.h"

#include <malloc.h>

#include <QMetaMethod>
#include <atomic>
#include <exception>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/shell/busy_overlay.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/waiting_spinner.h"

namespace vx {

namespace {

// Rethrows the exception to reach its type, so a catch-all handler can still log a useful text.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

// A plain bool, unlike the counter below, so scopes and run starts belong on one thread.
bool synchronous_runs = false;

std::atomic<int> left_running{0};

}  // namespace

int background_runs_left_running() { return left_running.load(); }
void note_background_run_left_running() { ++left_running; }

// Saves the earlier value, so the end of a nested scope leaves the outer one in force.
ScopedSynchronousRuns::ScopedSynchronousRuns() : previous_(synchronous_runs) {
  synchronous_runs = true;
}
ScopedSynchronousRuns::~ScopedSynchronousRuns() { synchronous_runs = previous_; }
bool ScopedSynchronousRuns::active() { return synchronous_runs; }

// ---- Workers

void SpinnerWorker::run() {
  // No exception may leave run(), as one escaping on a worker thread would end the process. A run
  // ends in either error() or finished(), never both, and the panel relies on that to clear its
  // state.
  try {
    operation();
  } catch (const std::exception& e) {
    logger.error("SpinnerWorker: Exception in worker thread: " + error_text(e), e);
    emit error(QString::fromStdString(error_text(e)));
    return;
  } catch (...) {
    logger.error("SpinnerWorker: Exception in worker thread: unknown error");
    emit error("unknown error");
    return;
  }
  // Emitted outside the try, so an exception from a directly connected slot is not reported as a
  // failure of the operation.
  emit finished();
}

// The token is merely handed to the operation. One that returns early after a cancel still ends in
// finished(), so a handler that cares has to find out for itself.
void CancellableProgressWorker::run(const CancelToken& cancel_event) {
  logger.info("CancellableProgressWorker.run: Starting operation in background thread");
  // Called on the thread the operation runs on; emitting a signal lets the connection decide where
  // the text is handled.
  const ProgressCallback progress_cb = [this](const std::string& text) {
    emit progress(QString::fromStdString(text));
  };
  try {
    // The check affects the log alone, as both branches make the same call.
    if (operation.takes_arguments()) {
      operation(progress_cb, cancel_event);
      logger.debug("CancellableProgressWorker.run: Operation completed successfully");
    } else {
      logger.warning(
          "CancellableProgressWorker.run: Operation doesn't accept (progress_cb, cancel_event), "
          "trying no-arg: the operation takes no arguments");
      operation(progress_cb, cancel_event);
      logger.debug("CancellableProgressWorker.run: No-arg operation completed");
    }
  } catch (const std::exception& e) {
    logger.error("CancellableProgressWorker: Exception in worker thread: " + error_text(e), e);
    emit error(QString::fromStdString(error_text(e)));
    return;
  } catch (...) {
    logger.error("CancellableProgressWorker: Exception in worker thread: unknown error");
    emit error("unknown error");
    return;
  }
  logger.info("CancellableProgressWorker.run: Emitting finished signal");
  emit finished();
}

// ---- Construction

BaseQtfacePanel::BaseQtfacePanel(Controller* controller_, QWidget* parent)
    : QWidget(parent), controller(controller_) {}

// Runs are ended first, while the panel's members still exist for an operation that uses them.
BaseQtfacePanel::~BaseQtfacePanel() {
  stop_background_runs(kQuitWaitMs);
  // registered_ is false if _complete_construction() never got as far as registering, and there is
  // then nothing to undo.
  if (registered_ && controller) controller->unregister_panel(this);
}

// Does the set-up the constructor leaves out. setup_ui() comes last, so it can already use the
// spinner and the controller registration.
void BaseQtfacePanel::_complete_construction() {
  spinner = _create_standard_spinner_with_parent(get_app_window());
  if (controller) {
    controller->register_panel(this);
    registered_ = true;
  }
  if (auto* app = QCoreApplication::instance()) {
    // With the panel as context, the connection disappears along with it.
    connect(app, &QCoreApplication::aboutToQuit, this,
            [this] { stop_background_runs(kQuitWaitMs); });
  }
  setup_ui();
}

// Drops the namespace from the meta-object's name: "vx::SomePanel" gives "SomePanel".
std::string BaseQtfacePanel::panel_class_name() const {
  std::string name = metaObject()->className();
  if (const auto at = name.rfind("::"); at != std::string::npos) name = name.substr(at + 2);
  return name;
}

// Keeps exceptions from a slot's body out of Qt's event loop. They are logged and dropped, so the
// caller cannot tell that the body failed.
void BaseQtfacePanel::guarded_slot(const char* slot, const std::function<void()>& body) const {
  try {
    body();
  } catch (const std::exception& e) {
    logger.error(panel_class_name() + "." + slot + ": Error - " + e.what(), e);
  } catch (...) {
    logger.error(panel_class_name() + "." + slot + ": Error - unknown failure");
  }
}

std::string BaseQtfacePanel::panel_module_path() const { return "verdexa.ui." + module_name_; }

// Looks at the panel's own window, then its ancestors, then any top-level main window, which
// serves panels not yet placed in one. Returns null if there is none, so callers need a fallback.
QMainWindow* BaseQtfacePanel::get_app_window() const {
  if (auto* w = qobject_cast<QMainWindow*>(window())) return w;
  for (QWidget* p = parentWidget(); p; p = p->parentWidget()) {
    if (auto* w = qobject_cast<QMainWindow*>(p)) return w;
  }
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* w = qobject_cast<QMainWindow*>(top)) return w;
  }
  return nullptr;
}

WaitingSpinnerWidget* BaseQtfacePanel::_create_standard_spinner_with_parent(QWidget* parent) {
  auto* s = new WaitingSpinnerWidget(parent ? parent : this, true, true);
  s->setWindowModality(Qt::ApplicationModal);
  s->set_roundness(100.0);
  s->set_trail_fade_percentage(55.0);
  s->set_number_of_lines(117);
  s->set_line_length(35);
  s->set_line_width(6);
  s->set_inner_radius(35);
  s->set_revolutions_per_second(1);
  const Rgb c = BrenlowColors::MID_GREEN.rgb();
  s->set_color(QColor(c.r, c.g, c.b));
  return s;
}

// Resolves signal and handler names through the meta-objects at run time, so a misspelt name shows
// up in the log, not at compile time. Each row is handled on its own: one that fails does not stop
// the rest.
void BaseQtfacePanel::_subscribe_to_events() {
  const std::string name = panel_class_name();
  const auto table = SUBSCRIBED_EVENTS();
  if (table.empty()) {
    logger.debug(name + ": No event subscriptions declared");
    return;
  }
  for (const auto& [event, handler] : table) {
    try {
      // Thrown inside the loop, so a missing controller is logged once for each declared event.
      if (!controller) throw RuntimeError("no controller");
      const QMetaObject* bus = controller->events.metaObject();
      QMetaMethod signal;
      for (int i = 0; i < bus->methodCount(); ++i) {
        const QMetaMethod m = bus->method(i);
        // The first signal of that name is taken, so overloads cannot be told apart here.
        if (m.methodType() == QMetaMethod::Signal && m.name().toStdString() == event) {
          signal = m;
          break;
        }
      }
      if (!signal.isValid()) {
        logger.warning(name + ": Event '" + event + "' not found in controller.events");
        continue;
      }
      QMetaMethod slot;
      const QMetaObject* mine = metaObject();
      for (int i = 0; i < mine->methodCount(); ++i) {
        const QMetaMethod m = mine->method(i);
        // The handler must be a slot or an invokable method, or the meta-object does not list it.
        if (m.methodType() != QMetaMethod::Signal && m.name().toStdString() == handler) {
          slot = m;
          break;
        }
      }
      if (!slot.isValid()) {
        logger.error(name + ": Handler '" + handler + "' not found for event '" + event + "'");
        continue;
      }
      // connect() fails when the argument lists do not match; throwing sends that case to the same
      // log line as other failures.
      if (!connect(&controller->events, signal, this, slot)) {
        throw RuntimeError("the handler does not take the signal's arguments");
      }
      logger.debug(name + ": Subscribed '" + event + "' -> '" + handler + "'");
    } catch (const std::exception& e) {
      logger.error(name + ": Error subscribing to '" + event + "': " + e.what(), e);
    }
  }
}

void BaseQtfacePanel::disable_tab_close_button(QTabWidget* tab_widget, int tab_index) {
  QTabBar* bar = tab_widget->tabBar();
  // The style decides which side holds the close button, so both are cleared. A side without one
  // gives null, which delete accepts.
  for (const auto side : {QTabBar::RightSide, QTabBar::LeftSide}) {
    // The bar only hides a button taken off; it would keep it until it goes.
    QWidget* button = bar->tabButton(tab_index, side);
    bar->setTabButton(tab_index, side, nullptr);
    delete button;
  }
}

// Returns false without a controller, when nothing was removed, or on an exception. The success
// message and the status refresh follow an actual removal alone.
bool BaseQtfacePanel::remove_mask_from_workflow(int mask_index, const std::string& operation_name) {
  try {
    if (!controller) return false;
    const bool removed = controller->remove_mask_from_workflow(mask_index);
    if (!removed) return removed;
    controller->show_success(operation_name.empty() ? "Mask operation removed from workflow"
                                                    : "Removed mask operation: " + operation_name);
    controller->refresh_only_status();
    logger.info("BaseQtfacePanel.remove_mask_from_workflow: Successfully removed mask at index " +
                std::to_string(mask_index));
    return true;
  } catch (const std::exception& e) {
    logger.error(std::string("BaseQtfacePanel.remove_mask_from_workflow: Error removing mask - ") +
                 e.what());
    return false;
  }
}

// ---- Background runs

namespace {

// Starts `thread`; false when the system cannot make it (too little memory
// for its stack, a process limit): neither it nor its worker ever ran.
bool start_worker_thread(QThread* thread) {
  // start() reports no result, so isRunning() is what reveals a failure.
  thread->start();
  // A started thread runs until its worker's end is handled on this thread.
  if (thread->isRunning()) return true;
  logger.warning(
      "Panel: a worker thread could not be started; the work runs on the interface thread");
  return false;
}

}  // namespace

bool BaseQtfacePanel::refuse_second_run(const char* operation) {
  // Checked before anything is stored; otherwise a second run would overwrite the handlers of the
  // first.
  if (!run_active_) return false;
  logger.warning(panel_class_name() + "." + operation +
                 ": a background run of this panel is still under way; the new one is not "
                 "started");
  return true;
}

// Returns false just when another run is active. True means the run was accepted, not that it
// succeeded; when it ran on this thread, its handler has already been called by then.
bool BaseQtfacePanel::run_with_spinner(SpinnerOperation operation, OnFinished on_finished,
                                       OnError on_error) {
  if (refuse_second_run("run_with_spinner")) return false;
  run_active_ = true;
  _current_on_finished = std::move(on_finished);
  _current_on_error = std::move(on_error);
  if (spinner) spinner->start();

  if (!synchronous_runs) {
    auto* thread = new QThread();
    // No parent is given, because an object with a parent cannot be moved to another thread.
    auto* worker = new SpinnerWorker(std::move(operation));
    worker->moveToThread(thread);
    _spinner_thread = thread;
    _spinner_worker = worker;
    connect(thread, &QThread::started, worker, &SpinnerWorker::run);
    // Queued, so the handlers run on the panel's thread, where they may touch widgets.
    connect(worker, &SpinnerWorker::finished, this, &BaseQtfacePanel::_handle_worker_finished,
            Qt::QueuedConnection);
    connect(worker, &SpinnerWorker::error, this, &BaseQtfacePanel::_handle_worker_error,
            Qt::QueuedConnection);
    // The QThread object lives on this thread, so the quit is queued here too. Even an instant
    // operation therefore leaves the thread running when start_worker_thread() checks it.
    connect(worker, &SpinnerWorker::finished, thread, &QThread::quit);
    connect(worker, &SpinnerWorker::error, thread, &QThread::quit);
    // Both objects free themselves after the thread has ended, so neither may be deleted by hand
    // once it has started.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (start_worker_thread(thread)) return true;
    // Without a thread, here, as the tests' synchronous runs.
    operation = std::move(worker->operation);
    // Deleted directly, since a thread that never ran sends no finished signal to trigger the
    // deferred deletion.
    delete worker;
    delete thread;
  }
  // Worker and panel share a thread here, so the connections are direct and the handler has
  // returned before run() does. The interface is blocked meanwhile.
  SpinnerWorker worker(std::move(operation));
  connect(&worker, &SpinnerWorker::finished, this, &BaseQtfacePanel::_handle_worker_finished);
  connect(&worker, &SpinnerWorker::error, this, &BaseQtfacePanel::_handle_worker_error);
  worker.run();
  return true;
}

bool BaseQtfacePanel::run_with_cancellable_progress(CancellableOperation operation,
                                                    OnFinished on_finished, OnError on_error,
                                                    const QString& initial_status,
                                                    int total_steps) {
  if (refuse_second_run("run_with_cancellable_progress")) return false;
  run_active_ = true;
  _current_on_finished = std::move(on_finished);
  _current_on_error = std::move(on_error);
  // A fresh token for each run, as one set by an earlier cancel would stop the new operation at
  // once.
  cancel_event_ = CancelToken();
  // The run keeps its own copy, so a late cancel does not hit a later run. The code relies on
  // copies sharing one flag: stop_background_runs() sets the member while the worker holds a copy.
  const CancelToken cancel_event = cancel_event_;

  QWidget* cover = get_app_window();
  if (!cover) {
    logger.warning(
        "run_with_cancellable_progress: Could not find main window, using panel as parent");
    cover = this;
  }
  auto* overlay = new CancellableProgressOverlay(cover, initial_status);
  _cancellable_overlay = overlay;
  // With a total of zero or less, the bar waits for the operation to announce its steps in a
  // message.
  if (total_steps > 0) overlay->set_total_steps(total_steps);
  overlay->start();

  if (!synchronous_runs) {
    // The operation is passed by reference, so a failed start hands it back for the run below.
    if (start_cancellable_worker(operation, overlay, cancel_event)) return true;
  }
  // Without a thread, here, as the tests' synchronous runs.
  CancellableProgressWorker worker(std::move(operation));
  // A direct connection: the overlay's labels change inside the operation's own progress call.
  connect(&worker, &CancellableProgressWorker::progress, overlay,
          &CancellableProgressOverlay::set_status);
  connect(&worker, &CancellableProgressWorker::finished, this, [this] {
    _stop_cancellable_overlay();
    _handle_worker_finished();
  });
  connect(&worker, &CancellableProgressWorker::error, this, [this](const QString& msg) {
    _stop_cancellable_overlay();
    _handle_worker_error(msg);
  });
  worker.run(cancel_event);
  return true;
}

// Takes the operation out of the caller's variable and puts it back if the thread cannot start.
// After a return of true the caller's variable must not be used again.
bool BaseQtfacePanel::start_cancellable_worker(CancellableOperation& operation,
                                               CancellableProgressOverlay* overlay,
                                               const CancelToken& cancel_event) {
  logger.info("run_with_cancellable_progress: Creating worker thread");
  auto* thread = new QThread();
  auto* worker = new CancellableProgressWorker(std::move(operation));
  worker->moveToThread(thread);
  _cancellable_progress_thread = thread;
  _cancellable_progress_worker = worker;

  // The worker as context makes the lambda run on the worker's thread, which is why moveToThread()
  // has to come first.
  connect(thread, &QThread::started, worker, [worker, cancel_event] { worker->run(cancel_event); });
  logger.debug("run_with_cancellable_progress: Wiring up signals");
  // set_status() changes widgets, so it is queued to the interface thread. Messages still waiting
  // when the overlay is deleted are dropped with it.
  connect(worker, &CancellableProgressWorker::progress, overlay,
          &CancellableProgressOverlay::set_status, Qt::QueuedConnection);
  // The overlay goes before the handler runs, in one queued call.
  connect(
      worker, &CancellableProgressWorker::finished, this,
      [this] {
        _stop_cancellable_overlay();
        _handle_worker_finished();
      },
      Qt::QueuedConnection);
  connect(
      worker, &CancellableProgressWorker::error, this,
      [this](const QString& msg) {
        _stop_cancellable_overlay();
        _handle_worker_error(msg);
      },
      Qt::QueuedConnection);
  connect(worker, &CancellableProgressWorker::finished, thread, &QThread::quit);
  connect(worker, &CancellableProgressWorker::error, thread, &QThread::quit);
  connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  // This merely sets the flag. The operation has to check it, and the overlay stays up until the
  // worker reports its end.
  connect(overlay, &CancellableProgressOverlay::cancel_requested, this,
          [cancel_event] { cancel_event.set(); });

  logger.info("run_with_cancellable_progress: Starting thread");
  if (!start_worker_thread(thread)) {
    operation = std::move(worker->operation);  // it never ran
    delete worker;
    delete thread;
    return false;
  }
  logger.info("run_with_cancellable_progress: Thread started, returning control to event loop");
  return true;
}

// Asks running work to end and waits up to timeout_ms for each of the two threads. A spinner
// operation gets no token, so it can just be waited for.
void BaseQtfacePanel::stop_background_runs(int timeout_ms) {
  cancel_event_.set();
  for (QPointer<QThread>* t : {&_spinner_thread, &_cancellable_progress_thread}) {
    QThread* thread = t->data();
    if (!thread || !thread->isRunning()) continue;
    // Needed although the worker's signals are connected to quit(): those calls are queued to this
    // thread, which is about to block in wait(). It takes effect once the operation returns.
    thread->quit();
    if (!thread->wait(timeout_ms)) {
      // Never destroy a running thread: leave it to the end of the process.
      disconnect(thread, &QThread::finished, thread, &QObject::deleteLater);
      thread->setParent(nullptr);
      logger.error(panel_class_name() +
                   ".stop_background_runs: a worker thread did not end in time and is left "
                   "running");
      // Counted for background_runs_left_running(). The pointer is then cleared, so a second call,
      // such as the destructor's after aboutToQuit, does not wait for the same thread again.
      note_background_run_left_running();
      *t = nullptr;
    }
  }
}

void BaseQtfacePanel::_stop_cancellable_overlay() {
  if (CancellableProgressOverlay* overlay = _cancellable_overlay.data()) {
    // Stopping first removes the event filter and restores the focus before the handler runs,
    // while the deletion itself waits for the event loop.
    overlay->stop();
    overlay->deleteLater();
    _cancellable_overlay = nullptr;
  }
}

void BaseQtfacePanel::_handle_worker_finished() {
  // The handler is moved to a local and the run state cleared before the call, so it can start
  // another run. Clearing afterwards would wipe the new run's handlers, and run_active_ would have
  // refused it.
  const OnFinished handler = std::move(_current_on_finished);
  _current_on_finished = {};
  _current_on_error = {};
  run_active_ = false;
  try {
    if (handler) {
      handler();
    } else {
      _on_spinner_finished();
    }
  } catch (...) {
    // A failing handler is logged here, and the spinner is still stopped below.
    logger.error(panel_class_name() + "._handle_worker_finished: finished handler failed - " +
                 what_of(std::current_exception()));
  }
  // A handler that started the next run keeps the spinner for it.
  if (spinner && !run_active_) spinner->stop();
  // A load or a generation frees hundreds of megabytes of frames and
  // pictures in pieces that the allocator keeps for itself; they go back to
  // the system here, or the window grows with every run.
  malloc_trim(0);
}

void BaseQtfacePanel::_handle_worker_error(const QString& msg) {
  const OnError handler = std::move(_current_on_error);
  _current_on_finished = {};
  _current_on_error = {};
  run_active_ = false;
  try {
    // Stopped before the handler, unlike on success, because the handler may open an error dialog.
    // If it starts a new run, that run starts the spinner again.
    if (spinner) spinner->stop();
    if (handler) {
      handler(msg);
    } else {
      _on_spinner_error(msg);
    }
  } catch (...) {
    logger.error(panel_class_name() + "._handle_worker_error: error handler failed - " +
                 what_of(std::current_exception()));
  }
}

// The default when a run was given no finished handler: the panels are refreshed, as the operation
// may have changed what they show.
void BaseQtfacePanel::_on_spinner_finished() {
  if (controller) controller->refresh_all_panels();
}

// The default when a run was given no error handler.
void BaseQtfacePanel::_on_spinner_error(const QString& msg) {
  prompter().critical(this, "Error", msg);
}

}  // namespace vx
