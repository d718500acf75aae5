// Runs one workflow on one capture the way the program does (capture
// loader, program measurements, Executor::run_and_save into a new results
// folder) and prints a table of its stages with wall time, processor time
// and peak resident memory:
//
//   run_analysis --workflow FILE --out DIR [--runs N] [--quiet] CAPTURE
//
// CAPTURE is a capture header ("HDR_*.INF"), a folder holding one, or a
// colour photograph. With --runs N the analysis runs N times, each in a fresh process,
// and the table shows the median times (and the largest peak memory). With
// --quiet the console shows warnings and errors only (the log file keeps
// everything).
//
// The exit code is 0 when every mask step and operation ran and every file
// was written, 1 when a step, an operation or a write failed (each is
// listed) or the run failed, 2 for unusable arguments.
//
// How the stages are timed: the executor's own log lines and progress
// messages mark where its stages begin and where each file has been
// written; each result operation's run() is timed by a thin wrapper around
// the registered operation classes (the registry is filled with the
// program's own modules, each class wrapped). Every interval between two
// marks is charged to one stage: to the operation while its run() is busy,
// to image or table writing when it ends with the executor saying that it
// saved a picture or a table, to the stage a progress message opened
// otherwise. Peak memory is getrusage()'s maximum resident set size when the
// stage last ended; processor time is user plus system time of all threads,
// so processor / wall is the number of cores kept busy.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "child_process.h"
#include "core/errors.h"
#include "core/file_write.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/serialisation.h"
#include "core/text_form.h"
#include "measurements/imaging/photo_decode.h"
#include "measurements/measurement_registrations.h"
#include "operations/framework/op_core.h"
#include "operations/result/op_scan.h"
#include "workflow/executor.h"
#include "workflow/workflow.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------- Timeline

enum class Mark {
  RunStart,
  RunEnd,
  Progress,     // a progress message of the executor
  ExecuteOps,   // "Executor: Executing N ... analysis operations"
  RawDone,      // raw images written
  MultiRegion,  // region workflow detected
  RegionsDone,
  OpStart,
  OpEnd,
  SavedPicture,  // an image array
  SavedFigure,   // a figure, rendered while it is saved
  SavedTable,
};

struct Event {
  Clock::time_point t;
  long rss_kb = 0;  // peak so far
  long now_kb = 0;  // resident now
  double cpu_s = 0;
  Mark mark{};
  std::string text;  // progress text or operation key
};

struct Usage {
  long rss_kb;
  long now_kb;
  double cpu_s;
};

// Resident set size now (the peak never comes down, so it alone does not
// show what a stage leaves behind).
long resident_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  return {ru.ru_maxrss, resident_kb(), cpu};
}

class Timeline {
 public:
  void add(Mark mark, std::string text = {}) {
    const Usage u = usage_now();
    const Clock::time_point t = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({t, u.rss_kb, u.now_kb, u.cpu_s, mark, std::move(text)});
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

Timeline& timeline() {
  static Timeline t;
  return t;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Turns the executor's log lines into marks; every other line is ignored.
class MarkSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view m(msg.payload.data(), msg.payload.size());
    if (starts_with(m, "Executor: Saved image array to ")) {
      timeline().add(Mark::SavedPicture);
    } else if (starts_with(m, "Executor: Saved figure to ")) {
      timeline().add(Mark::SavedFigure);
    } else if (starts_with(m, "Executor: Saved tab-delimited data to ") ||
               starts_with(m, "Executor: Saved aggregated numerical results to ") ||
               (starts_with(m, "Executor: Saved ") && has(m, " numerical metrics to ")) ||
               starts_with(m, "Executor: Workflow saved to ") ||
               starts_with(m, "Executor: Saved result summary to ")) {
      timeline().add(Mark::SavedTable);
    } else if (starts_with(m, "Executor: Executing ") && has(m, " analysis operations")) {
      timeline().add(Mark::ExecuteOps);
    } else if (starts_with(m, "Executor: Raw images saved to ") ||
               starts_with(m, "Executor: No raw images were saved")) {
      timeline().add(Mark::RawDone);
    } else if (starts_with(m, "Multi-region workflow detected")) {
      timeline().add(Mark::MultiRegion);
    } else if (starts_with(m, "Multi-region processing completed")) {
      timeline().add(Mark::RegionsDone);
    }
  }
  void flush_() override {}
};

// --------------------------------------------- Timed result operations

// A registered result operation whose run() reports its start and end.
class TimedOperation final : public vx::ResultOperation {
 public:
  TimedOperation(std::unique_ptr<vx::ResultOperation> inner, const vx::OperationClass& cls,
                 std::string key)
      : inner_(std::move(inner)), cls_(cls), key_(std::move(key)) {}
  std::string_view class_name() const override { return inner_->class_name(); }
  const vx::OperationClass& operation_class() const override { return cls_; }

 protected:
  vx::ResultRecord do_run(const vx::CaptureSet& capture, const vx::ResultMap* previous,
                          const vx::ParamMap& params) override {
    struct End {
      const std::string& key;
      ~End() { timeline().add(Mark::OpEnd, key); }
    };
    timeline().add(Mark::OpStart, key_);
    End end{key_};
    return inner_->run(capture, previous, params);
  }

 private:
  std::unique_ptr<vx::ResultOperation> inner_;
  const vx::OperationClass& cls_;
  std::string key_;
};

// The class object of a wrapped operation: everything as the original,
// instances wrapped.
class TimedClass final : public vx::OperationClass {
 public:
  explicit TimedClass(const vx::OperationClass& inner) : in_(inner) {}

  std::string_view name() const override { return in_.name(); }
  std::string_view doc() const override { return in_.doc(); }
  vx::OperationKind kind() const override { return in_.kind(); }
  vx::OperationAttributes attributes() const override { return in_.attributes(); }
  std::optional<std::vector<vx::OperationParameter>> _parameters() const override {
    return in_._parameters();
  }
  vx::ClassParameters* class_parameters() const override { return in_.class_parameters(); }
  std::vector<vx::OperationParameter> get_parameters() const override {
    return in_.get_parameters();
  }
  std::string get_display_name() const override { return in_.get_display_name(); }
  std::optional<vx::Image> get_image_data_for_pick(
      const vx::CaptureSet& capture, const vx::PickInteraction& interaction) const override {
    return in_.get_image_data_for_pick(capture, interaction);
  }
  vx::ParamMap params_from_pick(const vx::PickInteraction& interaction,
                                const vx::PickGeometry& geometry,
                                const std::optional<vx::Image>& image_data) const override {
    return in_.params_from_pick(interaction, geometry, image_data);
  }
  std::optional<vx::PickItems> sample_pick_items(
      const vx::PickGeometry& geometry, const std::optional<vx::Image>& image_data) const override {
    return in_.sample_pick_items(geometry, image_data);
  }
  vx::ParamMap fit_from_items(const vx::PickItems& items) const override {
    return in_.fit_from_items(items);
  }
  std::optional<vx::PickItems> items_from_params(const vx::ParamMap& params) const override {
    return in_.items_from_params(params);
  }
  bool has_preview() const override { return in_.has_preview(); }

  std::unique_ptr<vx::BaseOperation> create() const override {
    return std::make_unique<TimedOperation>(
        in_.create_result_operation(), *this,
        in_.attributes()._operation_key.value_or(std::string(name())));
  }

 private:
  const vx::OperationClass& in_;
};

// The program's result-operation modules with every class wrapped.
void install_timed_result_operations() {
  static std::mutex mutex;
  static std::deque<TimedClass> wrapped;  // live as long as the process
  static std::map<const vx::OperationClass*, const TimedClass*> by_inner;
  std::vector<vx::OperationModule> modules = vx::result_operation_modules();
  for (vx::OperationModule& m : modules) {
    m.classes = [inner = m.classes] {
      std::vector<const vx::OperationClass*> out;
      std::lock_guard<std::mutex> lock(mutex);
      for (const vx::OperationClass* cls : inner()) {
        auto it = by_inner.find(cls);
        if (it == by_inner.end()) {
          wrapped.emplace_back(*cls);
          it = by_inner.emplace(cls, &wrapped.back()).first;
        }
        out.push_back(it->second);
      }
      return out;
    };
  }
  vx::set_result_operation_modules_for_testing(std::move(modules));
}

// ---------------------------------------------------------------- Stages

struct Stage {
  std::string name;
  double wall_s = 0;
  double cpu_s = 0;
  long rss_kb = 0;       // peak resident set size when the stage last ended
  long now_kb = 0;       // resident set size then
  bool partial = false;  // summed over workers: not a part of the total
};

class Stages {
 public:
  void add(const std::string& name, double wall, double cpu, long rss, long now,
           bool partial = false) {
    auto it =
        std::find_if(rows_.begin(), rows_.end(), [&](const Stage& s) { return s.name == name; });
    if (it == rows_.end()) {
      rows_.push_back({name, 0, 0, 0, 0, partial});
      it = rows_.end() - 1;
    }
    it->wall_s += wall;
    it->cpu_s += cpu;
    it->rss_kb = std::max(it->rss_kb, rss);
    it->now_kb = now;
  }
  std::vector<Stage>& rows() { return rows_; }

 private:
  std::vector<Stage> rows_;
};

const char* const kPictureWriting = "image writing: pictures (PNG)";
const char* const kFigureWriting = "image writing: figures (render + PNG)";
const char* const kTableWriting = "table writing";
const char* const kOther = "executor bookkeeping";

std::string op_row(const std::string& key) { return "  " + key; }

// Charges every interval of the timeline of one whole-capture run.
void whole_capture_stages(const std::vector<Event>& ev, Stages& out) {
  std::string stage = "mask chain (global pass)";
  bool free = false;  // between operations: writes are charged by their kind
  std::vector<std::string> ops;
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    const Event& a = ev[i];
    const Event& b = ev[i + 1];
    const double wall = std::chrono::duration<double>(b.t - a.t).count();
    const double cpu = b.cpu_s - a.cpu_s;
    std::string charged = free ? std::string(kOther) : stage;
    if (free && b.mark == Mark::SavedPicture) charged = kPictureWriting;
    if (free && b.mark == Mark::SavedFigure) charged = kFigureWriting;
    if (free && b.mark == Mark::SavedTable) charged = kTableWriting;
    out.add(charged, wall, cpu, b.rss_kb, b.now_kb);
    switch (b.mark) {
      case Mark::Progress:
        if (b.text == "Building mask...") stage = "mask chain", free = false;
        if (b.text == "Saving raw images...") stage = "raw image writing (TIFF)", free = false;
        if (b.text == "Saving masked measurements...") {
          stage = "masked image writing (TIFF)", free = false;
        }
        break;
      case Mark::ExecuteOps:
        stage = "masked copy and ordering";
        free = false;
        break;
      case Mark::OpStart:
        stage = op_row(b.text);
        free = false;
        break;
      case Mark::OpEnd: free = true; break;
      default: break;
    }
  }
}

// Region runs: the stages before and after the pool, the pool as one
// stage, and each operation's run() summed over the regions.
void region_stages(const std::vector<Event>& ev, Stages& out) {
  std::string stage = "mask chain and regions";
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    const Event& a = ev[i];
    const Event& b = ev[i + 1];
    out.add(stage, std::chrono::duration<double>(b.t - a.t).count(), b.cpu_s - a.cpu_s, b.rss_kb,
            b.now_kb);
    if (b.mark == Mark::Progress && b.text == "Saving raw images...") {
      stage = "raw image writing (TIFF)";
    } else if (b.mark == Mark::RawDone) {
      stage = "regions (thread pool)";
    } else if (b.mark == Mark::RegionsDone) {
      stage = "combined tables and workflow";
    }
  }
  // Per operation: the runs of all regions added up (they overlap in time).
  std::map<std::string, std::vector<Clock::time_point>> open;
  for (const Event& e : ev) {
    if (e.mark == Mark::OpStart) open[e.text].push_back(e.t);
    if (e.mark == Mark::OpEnd && !open[e.text].empty()) {
      // Starts and ends of one key pair up in order within each thread;
      // across threads the sum of durations is the same either way.
      const Clock::time_point s = open[e.text].front();
      open[e.text].erase(open[e.text].begin());
      out.add(op_row(e.text) + " (summed over regions)",
              std::chrono::duration<double>(e.t - s).count(), 0, e.rss_kb, e.now_kb, true);
    }
  }
}

// ------------------------------------------------------------------ Run

// Set when an operation or a write of the run failed: the exit code says so.
bool& run_failed() {
  static bool failed = false;
  return failed;
}

struct Options {
  fs::path workflow;
  fs::path out;
  fs::path capture;
  int runs = 1;
  bool quiet = false;
};

// The capture header a CAPTURE argument names: the file itself, or the one
// "HDR_*.INF" directly in a folder.
fs::path capture_file(const fs::path& given) {
  if (!fs::is_directory(given)) return given;
  std::vector<fs::path> headers;
  for (const fs::directory_entry& e : fs::directory_iterator(given)) {
    const std::string name = e.path().filename().string();
    std::error_code ec;
    if (e.is_regular_file(ec) && name.rfind("HDR_", 0) == 0 &&
        vx::text::lower(e.path().extension().string()) == ".inf") {
      headers.push_back(e.path());
    }
  }
  std::sort(headers.begin(), headers.end());
  if (headers.empty()) {
    throw std::runtime_error("no capture header (HDR_*.INF) in " + given.string());
  }
  if (headers.size() > 1) {
    std::string names;
    for (const fs::path& h : headers) names += "\n  " + h.string();
    throw std::runtime_error(given.string() + " holds " + std::to_string(headers.size()) +
                             " capture headers; give one of them:" + names);
  }
  return headers.front();
}

std::vector<Stage> run_once(const Options& opt) {
  auto sink = std::make_shared<MarkSink>();
  vx::logger.console_warnings_only(opt.quiet);
  vx::logger.add_sink(sink);
  // In the process that runs the analysis (each run's own with --runs).
  vx::fit_threads_to_process_limits();
  vx::install_program_measurements();
  install_timed_result_operations();

  vx::Workflow wf;
  try {
    wf = vx::Workflow::from_dict(vx::load_yaml(opt.workflow));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the workflow file " + opt.workflow.string() + ": " +
                             vx::error_text(e));
  }
  fs::create_directories(opt.out);

  Stages stages;
  const Clock::time_point t0 = Clock::now();
  const Usage u0 = usage_now();
  std::shared_ptr<vx::CaptureSet> capture;
  const fs::path file = capture_file(opt.capture);
  const std::string ext = vx::text::lower(file.extension().string());
  if (ext == ".inf") {
    capture = vx::load_capture_from_inf(file);
  } else {
    capture = vx::load_capture_from_image(file);
  }
  const Clock::time_point t1 = Clock::now();
  const Usage u1 = usage_now();
  stages.add("load", std::chrono::duration<double>(t1 - t0).count(), u1.cpu_s - u0.cpu_s, u1.rss_kb,
             u1.now_kb);

  const vx::Executor executor;
  timeline().add(Mark::RunStart);
  const vx::RunAndSaveResult result = executor.run_and_save(
      *capture, wf, opt.out,
      {.progress_cb = [](const std::string& m) { timeline().add(Mark::Progress, m); }});
  timeline().add(Mark::RunEnd);
  const Clock::time_point t2 = Clock::now();
  const Usage u2 = usage_now();
  vx::logger.remove_sink(sink);

  const std::vector<Event> ev = timeline().events();
  const bool regions =
      std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.mark == Mark::MultiRegion; });
  if (regions) {
    region_stages(ev, stages);
  } else {
    whole_capture_stages(ev, stages);
  }
  // Writing and bookkeeping after the operations, whatever their order.
  std::vector<Stage>& rows = stages.rows();
  std::stable_partition(rows.begin(), rows.end(), [](const Stage& s) {
    return s.name != kPictureWriting && s.name != kFigureWriting && s.name != kTableWriting &&
           s.name != kOther;
  });
  stages.add("run_and_save", std::chrono::duration<double>(t2 - t1).count(), u2.cpu_s - u1.cpu_s,
             u2.rss_kb, u2.now_kb);
  stages.add("total", std::chrono::duration<double>(t2 - t0).count(), u2.cpu_s - u0.cpu_s,
             u2.rss_kb, u2.now_kb);

  // Names and errors hold text from outside: written as the log writes it.
  const auto line = [](const std::string& t) { return vx::log_line_text(t); };
  std::printf("results  %s\n", line(result.output_folder.string()).c_str());
  for (const auto& [key, record] : result.bundle.results) {
    (void)record;  // only failed operations leave a record here
    std::printf("failed   %s\n", line(key).c_str());
  }
  for (const vx::MaskStepFailure& f : result.failed_mask_steps) {
    std::printf("failed   mask step %zu %s: %s\n", f.step, line(f.op).c_str(),
                line(f.error).c_str());
  }
  for (const vx::WriteFailure& f : result.write_failures) {
    std::printf("not written  %s: %s\n", line(f.file).c_str(), line(f.reason).c_str());
  }
  run_failed() = !result.bundle.results.empty() || !result.write_failures.empty() ||
                 !result.failed_mask_steps.empty();
  std::fflush(stdout);
  return stages.rows();
}

void print_table(const std::vector<Stage>& rows, const std::string& title) {
  std::printf("\n%s\n", title.c_str());
  std::printf("%-62s %10s %10s %6s %12s %8s\n", "stage", "wall ms", "cpu ms", "cores",
              "peak RSS MB", "RSS MB");
  for (const Stage& s : rows) {
    const double cores = s.wall_s > 0 && !s.partial ? s.cpu_s / s.wall_s : 0.0;
    char cpu[32] = "-";
    char core[32] = "-";
    if (!s.partial) {
      std::snprintf(cpu, sizeof cpu, "%.1f", s.cpu_s * 1e3);
      std::snprintf(core, sizeof core, "%.2f", cores);
    }
    std::printf("%-62s %10.1f %10s %6s %12.1f %8.1f\n", s.name.c_str(), s.wall_s * 1e3, cpu, core,
                static_cast<double>(s.rss_kb) / 1024.0, static_cast<double>(s.now_kb) / 1024.0);
  }
}

std::string serialise(const std::vector<Stage>& rows) {
  std::ostringstream o;
  o.precision(17);
  for (const Stage& s : rows) {
    o << s.name << '\t' << s.wall_s << '\t' << s.cpu_s << '\t' << s.rss_kb << '\t' << s.now_kb
      << '\t' << s.partial << '\n';
  }
  return o.str();
}

std::vector<Stage> parse(const std::string& text) {
  std::vector<Stage> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Stage s;
    std::string wall, cpu, rss, now, partial;
    if (std::getline(l, s.name, '\t') && std::getline(l, wall, '\t') &&
        std::getline(l, cpu, '\t') && std::getline(l, rss, '\t') && std::getline(l, now, '\t') &&
        std::getline(l, partial)) {
      s.wall_s = std::stod(wall);
      s.cpu_s = std::stod(cpu);
      s.rss_kb = std::stol(rss);
      s.now_kb = std::stol(now);
      s.partial = partial == "1";
      rows.push_back(s);
    }
  }
  return rows;
}

// One run in a child process; its rows come back through a pipe.
std::optional<std::vector<Stage>> run_in_child(const Options& opt) {
  const std::optional<vx::bench::ChildResult> child = vx::bench::run_in_child(
      "run_analysis", [&] { return serialise(run_once(opt)); }, [] { return run_failed() ? 3 : 0; },
      false);
  if (!child) return std::nullopt;
  if (child->exit_code == 3) run_failed() = true;  // ran, with failures
  if (child->exit_code != 0 && child->exit_code != 3) return std::nullopt;
  return parse(child->text);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

[[noreturn]] void usage(const std::string& message, int code = 2) {
  const std::string head =
      message.empty() ? "" : "run_analysis: " + vx::log_line_text(message) + "\n";
  std::fprintf(code == 0 ? stdout : stderr,
               "%s"
               "usage: run_analysis --workflow FILE --out DIR [--runs N] [--quiet] CAPTURE\n"
               "  CAPTURE   a capture header (HDR_*.INF), a folder holding one, or a\n"
               "            colour photograph\n"
               "  --runs N  N runs, each in a fresh process; the table shows the medians\n"
               "  --quiet   warnings and errors only on the console\n",
               head.c_str());
  std::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  vx::ignore_file_size_signal();
  // A photograph is bounded by what the engine alone takes of it.
  vx::photo::set_photo_bytes_per_pixel(vx::photo::kAnalysisToolPhotoBytesPerPixel);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage("", 0);
    } else if (arg == "--workflow") {
      opt.workflow = next();
    } else if (arg == "--out") {
      opt.out = next();
    } else if (arg == "--quiet") {
      opt.quiet = true;
    } else if (arg == "--runs") {
      const std::string v = next();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 1000) usage("--runs needs 1 to 1000");
      opt.runs = static_cast<int>(n);
    } else if (!arg.empty() && arg[0] == '-') {
      usage("unknown option " + arg);
    } else if (opt.capture.empty()) {
      opt.capture = arg;
    } else {
      usage("only one capture may be given");
    }
  }
  if (opt.workflow.empty() || opt.out.empty() || opt.capture.empty()) {
    usage("--workflow, --out and a capture are required");
  }

  try {
    if (opt.runs == 1) {
      print_table(run_once(opt), "stages of one run");
      return run_failed() ? 1 : 0;
    }
    std::vector<std::vector<Stage>> all;
    for (int r = 0; r < opt.runs; ++r) {
      std::optional<std::vector<Stage>> rows = run_in_child(opt);
      if (!rows) {
        std::fprintf(stderr, "run_analysis: run %d failed\n", r + 1);
        return 1;
      }
      all.push_back(std::move(*rows));
    }
    std::vector<Stage> table = all.front();
    for (Stage& s : table) {
      std::vector<double> wall, cpu;
      for (const auto& rows : all) {
        for (const Stage& x : rows) {
          if (x.name != s.name) continue;
          wall.push_back(x.wall_s);
          cpu.push_back(x.cpu_s);
          s.rss_kb = std::max(s.rss_kb, x.rss_kb);
          s.now_kb = std::max(s.now_kb, x.now_kb);
        }
      }
      s.wall_s = median(wall);
      s.cpu_s = median(cpu);
    }
    print_table(
        table, "median of " + std::to_string(opt.runs) + " runs (memory: the largest of the runs)");
    if (run_failed()) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run_analysis: %s\n", vx::log_line_text(vx::error_text(e)).c_str());
    return 1;
  }
  return 0;
}
