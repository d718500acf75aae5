#pragma once
// The start-up routine: Qt application, the program's measurement types and
// a check of the colour-table file, the Fusion style and the dark palette,
// dark title bars, splash, Qt message filter, controller,
// telemetry session, then the application object runs the program. Any
// failure on the way is logged as "Fatal startup error:", reported on the
// console and gives exit code 1.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace vx {

class Controller;
class QtfaceApp;
class TelemetryService;

// The steps tests replace; empty members take the program's own.
struct StartupSteps {
  std::function<std::unique_ptr<Controller>()> make_controller;
  std::function<std::unique_ptr<TelemetryService>()> make_telemetry;
  std::function<std::string()> machine_id;
  std::function<int(QtfaceApp&)> run_app;
  std::function<void(const std::string&)> log_critical;
  std::ostream* console = nullptr;
};

// The console line of a failed start-up.
inline constexpr const char* kStartupFailedPrefix =
    "Failed to start the Qt interface application: ";

// Returns the event loop's exit code, or 1 after a failed start-up.
int run(int& argc, char** argv, StartupSteps steps = {});

// Why the windowing platform Qt is to use (the "-platform" argument, else
// QT_QPA_PLATFORM, else the X11 and Wayland defaults) has no display to
// show a window on, when that is plain from the environment; nothing when
// the platform needs no display or one may be there. `env` reads a
// variable (nullptr when unset).
std::optional<std::string> missing_display(int argc, char** argv,
                                           const std::function<const char*(const char*)>& env);

}  // namespace vx
