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
// QThread; its result or error text comes back by a queued call, which for
// a cancellable run first stops and drops the overlay and then calls the
// handler. Nothing waits for a worker, except at quit: the cancel flags are
// set and the threads are waited for a bounded time.
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <any>
#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "controller/panel_interface.h"
#include "core/cancel.h"

Q_DECLARE_METATYPE(std::any)

class QMainWindow;
class QTabWidget;
class QThread;

namespace vx {

class Controller;
class CancellableProgressOverlay;
class WaitingSpinnerWidget;

// The operation of a spinner run: takes nothing, returns a result or nothing.
class SpinnerOperation {
 public:
  SpinnerOperation() = default;
  template <class F>
  requires std::invocable<F&> SpinnerOperation(F f)  // NOLINT: implicit from any callable
      : fn_([f = std::move(f)]() mutable -> std::any {
          if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return {};
          } else {
            return std::any(f());
          }
        }) {}
  std::any operator()() const { return fn_(); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<std::any()> fn_;
};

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
        if constexpr (std::is_void_v<
                          std::invoke_result_t<F&, const ProgressCallback&, const CancelToken&>>) {
          f(cb, cancel);
          return std::any();
        } else {
          return std::any(f(cb, cancel));
        }
      };
    } else {
      fn_ = [f = std::move(f)](const ProgressCallback&, const CancelToken&) mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          f();
          return std::any();
        } else {
          return std::any(f());
        }
      };
    }
  }
  bool takes_arguments() const { return takes_arguments_; }
  std::any operator()(const ProgressCallback& cb, const CancelToken& cancel) const {
    return fn_(cb, cancel);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<std::any(const ProgressCallback&, const CancelToken&)> fn_;
  bool takes_arguments_ = false;
};

// A finished handler: none, one taking the result, or one taking nothing.
class OnFinished {
 public:
  OnFinished() = default;
  OnFinished(std::nullptr_t) {}  // NOLINT
  template <class F>
  requires(std::invocable<F&, const std::any&> || std::invocable<F&>) &&
      (!std::same_as<std::decay_t<F>, OnFinished>)OnFinished(F f) {  // NOLINT
    if constexpr (std::invocable<F&, const std::any&>) {
      fn_ = std::function<void(const std::any&)>(std::move(f));
    } else {
      fn_ = std::function<void()>(std::move(f));
    }
  }
  explicit operator bool() const { return fn_.index() != 0; }
  bool takes_result() const { return fn_.index() == 2; }
  void operator()(const std::any& result) const {
    if (fn_.index() == 1) std::get<1>(fn_)();
    if (fn_.index() == 2) std::get<2>(fn_)(result);
  }

 private:
  std::variant<std::monostate, std::function<void()>, std::function<void(const std::any&)>> fn_;
};

using OnError = std::function<void(const QString&)>;

class _SpinnerWorker : public QObject {
  Q_OBJECT

 public:
  explicit _SpinnerWorker(SpinnerOperation op) : operation(std::move(op)) {}
  void run();
  SpinnerOperation operation;

 signals:
  void finished(const std::any& result);
  void error(const QString& message);
};

class _CancellableProgressWorker : public QObject {
  Q_OBJECT

 public:
  explicit _CancellableProgressWorker(CancellableOperation op) : operation(std::move(op)) {}
  void run(const CancelToken& cancel_event = CancelToken());
  CancellableOperation operation;

 signals:
  void finished(const std::any& result);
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
  bool background_run_active() const { return run_active_; }
  // Sets the cancel flag of a cancellable run and waits at most `timeout_ms`
  // for the worker threads; a thread still running then is left alive.
  void stop_background_runs(int timeout_ms);

  void _stop_cancellable_overlay();
  void _handle_worker_finished(const std::any& result);
  void _handle_worker_error(const QString& msg);
  virtual void _on_spinner_finished(const std::any& result = {});
  virtual void _on_spinner_error(const QString& msg);

  Controller* controller;
  WaitingSpinnerWidget* spinner = nullptr;

  OnFinished _current_on_finished;
  OnError _current_on_error;
  QPointer<QThread> _spinner_thread;
  QPointer<_SpinnerWorker> _spinner_worker;
  QPointer<CancellableProgressOverlay> _cancellable_overlay;
  QPointer<QThread> _cancellable_progress_thread;
  QPointer<_CancellableProgressWorker> _cancellable_progress_worker;

  // How long quit waits for a worker thread.
  static constexpr int kQuitWaitMs = 5000;

 private:
  bool refuse_second_run(const char* operation);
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
