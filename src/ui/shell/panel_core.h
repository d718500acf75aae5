#pragma once
// The base of every panel: it keeps the controller, registers itself so the
// controller's refreshes reach it, builds its widgets once in setup_ui and
// redraws them in refresh, and runs long work on a worker thread behind its
// waiting spinner or behind the cancellable progress overlay.
//
// Panels are made with make_panel<P>(controller, parent, ...): the object is
// constructed first, then the main window is looked up, the spinner made,
// the panel registered and its setup_ui called (a base constructor cannot
// reach the derived setup_ui). A panel gives its own fields their initial
// values in its constructor.
//
// Background runs: at most one per panel. The operation runs on a new
// QThread; its end or error text comes back by a queued call, which for
// a cancellable run first stops and drops the overlay and then calls the
// handler. When the system cannot make the thread (a process limit), the
// operation runs on the calling thread before the call returns, as in
// ScopedSynchronousRuns. Nothing waits for a worker, except at quit: the
// cancel flags are set and the threads are waited for a bounded time.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "controller/panel_interface.h"
#include "core/cancel.h"

class QMainWindow;
class QTabWidget;
class QThread;

namespace vx {

class Controller;
class CancellableProgressOverlay;
class WaitingSpinnerWidget;

// The carriers of a run hand back no result: a run whose operation returns
// one goes through the typed forms below, which keep the result in a slot of
// their own and give it to the handler.

// The operation of a spinner run.
using SpinnerOperation = std::function<void()>;

// The operation of a cancellable run: takes the progress callback and the
// cancel flag, or nothing.
class CancellableOperation {
 public:
  CancellableOperation() = default;
  template <class F>
  requires std::invocable<F&, const ProgressCallback&, const CancelToken&> || std::invocable<F&>
  CancellableOperation(F f) {  // NOLINT: implicit from any callable
    if constexpr (std::invocable<F&, const ProgressCallback&, const CancelToken&>) {
      takes_arguments_ = true;
      fn_ = [f = std::move(f)](const ProgressCallback& cb, const CancelToken& cancel) mutable {
        f(cb, cancel);
      };
    } else {
      fn_ = [f = std::move(f)](const ProgressCallback&, const CancelToken&) mutable { f(); };
    }
  }
  bool takes_arguments() const { return takes_arguments_; }
  void operator()(const ProgressCallback& cb, const CancelToken& cancel) const { fn_(cb, cancel); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(const ProgressCallback&, const CancelToken&)> fn_;
  bool takes_arguments_ = false;
};

// A finished handler of a run without a result.
using OnFinished = std::function<void()>;
using OnError = std::function<void(const QString&)>;

// The result type of a cancellable operation, taking the progress callback
// and the cancel flag or nothing.
template <class F>
struct cancellable_result {};
template <class F>
requires std::invocable<F&, const ProgressCallback&, const CancelToken&>
struct cancellable_result<F> {
  using type = std::invoke_result_t<F&, const ProgressCallback&, const CancelToken&>;
};
template <class F>
requires(!std::invocable<F&, const ProgressCallback&, const CancelToken&>) &&
    std::invocable<F&> struct cancellable_result<F> {
  using type = std::invoke_result_t<F&>;
};

// A finished handler that takes the result R of its operation.
template <class G, class R>
concept ResultHandler = !std::is_void_v<R> && std::invocable<G&, std::remove_cvref_t<R>&&>;

// A run with a result as result-free carriers: the operation fills a slot on
// the worker, and the handler, called on the interface thread after the
// queued finished call, takes the result out of it.
struct SpinnerRun {
  SpinnerOperation operation;
  OnFinished on_finished;
};
struct CancellableRun {
  CancellableOperation operation;
  OnFinished on_finished;
};

namespace detail {

template <class R>
using ResultSlot = std::shared_ptr<std::optional<R>>;

template <class R, class G>
OnFinished take_result(ResultSlot<R> slot, G on_finished) {
  return [slot = std::move(slot), on_finished = std::move(on_finished)]() mutable {
    R result = std::move(slot->value());
    on_finished(std::move(result));
  };
}

}  // namespace detail

template <class F, class G>
requires std::invocable<F&> && ResultHandler<G, std::invoke_result_t<F&>> SpinnerRun
spinner_run_with_result(F operation, G on_finished) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  auto slot = std::make_shared<std::optional<R>>();
  return {[slot, operation = std::move(operation)]() mutable { slot->emplace(operation()); },
          detail::take_result<R>(slot, std::move(on_finished))};
}

template <class F, class G>
requires ResultHandler<G, typename cancellable_result<F>::type> CancellableRun
cancellable_run_with_result(F operation, G on_finished) {
  using R = std::remove_cvref_t<typename cancellable_result<F>::type>;
  auto slot = std::make_shared<std::optional<R>>();
  CancellableOperation fill;
  if constexpr (std::invocable<F&, const ProgressCallback&, const CancelToken&>) {
    fill = [slot, operation = std::move(operation)](const ProgressCallback& cb,
                                                    const CancelToken& cancel) mutable {
      slot->emplace(operation(cb, cancel));
    };
  } else {
    fill = [slot, operation = std::move(operation)]() mutable { slot->emplace(operation()); };
  }
  return {std::move(fill), detail::take_result<R>(slot, std::move(on_finished))};
}

class SpinnerWorker : public QObject {
  Q_OBJECT

 public:
  explicit SpinnerWorker(SpinnerOperation op) : operation(std::move(op)) {}
  void run();
  SpinnerOperation operation;

 signals:
  void finished();
  void error(const QString& message);
};

class CancellableProgressWorker : public QObject {
  Q_OBJECT

 public:
  explicit CancellableProgressWorker(CancellableOperation op) : operation(std::move(op)) {}
  void run(const CancelToken& cancel_event = CancelToken());
  CancellableOperation operation;

 signals:
  void finished();
  void error(const QString& message);
  void progress(const QString& message);
};

// Worker threads that did not end when asked (at quit, or when their panel
// went), in this process. The program then ends without tearing down the
// objects such a thread may still use.
int background_runs_left_running();
void note_background_run_left_running();

class BaseQtfacePanel : public QWidget, public IPanel {
  Q_OBJECT

 public:
  // Steps 1 and 2 of the construction; make_panel runs the others.
  explicit BaseQtfacePanel(Controller* controller, QWidget* parent = nullptr);
  ~BaseQtfacePanel() override;

  // Finds the main window, makes the spinner, registers the panel and calls
  // setup_ui. Called once, by make_panel.
  void _complete_construction();

  // ---- IPanel
  std::string panel_class_name() const override;
  // "verdexa.ui.<module>": the module decides the processing mode.
  std::string panel_module_path() const override;
  void refresh() override {}
  void set_panel_enabled(bool enabled) override { setEnabled(enabled); }
  void set_panel_focus() override { setFocus(); }

  // ---- Panel operations
  virtual void setup_ui() {}
  // Event-bus signal name -> name of the panel slot that handles it; empty
  // here. A panel with a table calls _subscribe_to_events in its setup_ui.
  virtual std::vector<std::pair<std::string, std::string>> SUBSCRIBED_EVENTS() const { return {}; }
  void _subscribe_to_events();
  QMainWindow* get_app_window() const;
  WaitingSpinnerWidget* _create_standard_spinner_with_parent(QWidget* parent);
  void disable_tab_close_button(QTabWidget* tab_widget, int tab_index);
  bool remove_mask_from_workflow(int mask_index, const std::string& operation_name = "");

  // ---- Background runs (false: refused, a run of this panel is under way)
  bool run_with_spinner(SpinnerOperation operation, OnFinished on_finished = {},
                        OnError on_error = {});
  bool run_with_cancellable_progress(CancellableOperation operation, OnFinished on_finished = {},
                                     OnError on_error = {},
                                     const QString& initial_status = "Running...",
                                     int total_steps = 0);
  // The typed forms: the handler takes what the operation returns.
  template <class F, class G>
  requires std::invocable<F&> && ResultHandler<G, std::invoke_result_t<F&>>
  bool run_with_spinner(F operation, G on_finished, OnError on_error = {}) {
    SpinnerRun run = spinner_run_with_result(std::move(operation), std::move(on_finished));
    return run_with_spinner(std::move(run.operation), std::move(run.on_finished),
                            std::move(on_error));
  }
  template <class F, class G>
  requires ResultHandler<G, typename cancellable_result<F>::type>
  bool run_with_cancellable_progress(F operation, G on_finished, OnError on_error = {},
                                     const QString& initial_status = "Running...",
                                     int total_steps = 0) {
    CancellableRun run = cancellable_run_with_result(std::move(operation), std::move(on_finished));
    return run_with_cancellable_progress(std::move(run.operation), std::move(run.on_finished),
                                         std::move(on_error), initial_status, total_steps);
  }
  bool background_run_active() const { return run_active_; }
  // Sets the cancel flag of a cancellable run and waits at most `timeout_ms`
  // for the worker threads; a thread still running then is left alive.
  void stop_background_runs(int timeout_ms);

  void _stop_cancellable_overlay();
  void _handle_worker_finished();
  void _handle_worker_error(const QString& msg);
  virtual void _on_spinner_finished();
  virtual void _on_spinner_error(const QString& msg);

  Controller* controller;
  WaitingSpinnerWidget* spinner = nullptr;

  OnFinished _current_on_finished;
  OnError _current_on_error;
  QPointer<QThread> _spinner_thread;
  QPointer<SpinnerWorker> _spinner_worker;
  QPointer<CancellableProgressOverlay> _cancellable_overlay;
  QPointer<QThread> _cancellable_progress_thread;
  QPointer<CancellableProgressWorker> _cancellable_progress_worker;

  // How long quit waits for a worker thread.
  static constexpr int kQuitWaitMs = 5000;

 private:
  bool refuse_second_run(const char* operation);
  // The cancellable run's worker on a thread of its own; false, with the
  // operation given back, when no thread can be had.
  bool start_cancellable_worker(CancellableOperation& operation,
                                CancellableProgressOverlay* overlay,
                                const CancelToken& cancel_event);
  std::string module_name_ = "panel_core";
  bool run_active_ = false;
  bool registered_ = false;
  CancelToken cancel_event_;

 protected:
  // The module name in panel_module_path ("status_line", "analysis_mode.panels.x").
  void set_panel_module(std::string module) { module_name_ = std::move(module); }
  // Runs a slot's body: a failure ends the slot and is logged as
  // "<panel class>.<slot>: Error - <what>".
  void guarded_slot(const char* slot, const std::function<void()>& body) const;
};

// While one lives, the background runs of every panel run on the calling
// thread: run_with_spinner and run_with_cancellable_progress call the
// operation and then its handler before they return (tests use it, so that
// nothing waits for a worker).
class ScopedSynchronousRuns {
 public:
  ScopedSynchronousRuns();
  ~ScopedSynchronousRuns();
  ScopedSynchronousRuns(const ScopedSynchronousRuns&) = delete;
  ScopedSynchronousRuns& operator=(const ScopedSynchronousRuns&) = delete;
  static bool active();

 private:
  bool previous_;
};

// Constructs a panel and completes its construction (see above).
template <class P, class... A>
P* make_panel(A&&... args) {
  auto* panel = new P(std::forward<A>(args)...);
  panel->_complete_construction();
  return panel;
}

}  // namespace vx
