// The engine's stages on one capture, each against a memory copy of the
// bytes it reads: how far a stage is from the speed of simply moving its
// input through memory.
//
//   compare_engine --workflow FILE [--runs N] [--out DIR] CAPTURE_HEADER
//
// Every stage runs N times (5 by default) in this one process; the table
// shows the median wall time, its ratio to the median of a parallel memory
// copy of the stage's input bytes into memory that was touched before, the
// cores kept busy (processor time / wall time) and the stage's own peak
// resident memory (the kernel's high-water mark, reset before the stage) and
// how far that lies above the resident memory at the stage's start.
// The stages are those of Executor::run_and_save on a workflow without a
// region operation: the capture load, the mask chain (both of its passes),
// the masked capture, each result operation, the pictures and figures of
// the records, the raw and masked TIFF images, and then run_and_save and
// the whole run (load and run_and_save) as they are.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "core/logger.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "operations/result/op_scan.h"
#include "workflow/executor.h"
#include "workflow/executor_access.h"
#include "workflow/workflow.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The high-water mark of the resident set, reset (Linux: clear_refs 5).
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
  }
  return 0.0;
}
double peak_mb() { return status_mb("VmHWM:"); }
double resident_mb() { return status_mb("VmRSS:"); }

struct Sample {
  double wall = 0, cpu = 0, peak = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Row {
  std::string name;
  double wall_ms = 0, cpu_ms = 0, peak_mb = 0;
  double added_mb = 0;  // peak above the resident memory at the stage's start
  double input_mb = 0;  // bytes the stage reads
  double copy_ms = 0;   // a parallel copy of them
  bool is_copy = false;
};

// Runs `prepare` (untimed) then `body` (timed) `runs` times.
Row measure(const std::string& name, int runs, double input_bytes,
            const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> wall, cpu;
  double peak = 0;
  double added = 0;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    reset_peak();
    const double before = resident_mb();
    const double c0 = cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    body();
    const Clock::time_point t1 = Clock::now();
    const double c1 = cpu_seconds();
    wall.push_back(std::chrono::duration<double>(t1 - t0).count());
    cpu.push_back(c1 - c0);
    peak = std::max(peak, peak_mb());
    added = std::max(added, peak_mb() - before);
  }
  Row r;
  r.name = name;
  r.wall_ms = median(wall) * 1e3;
  r.cpu_ms = median(cpu) * 1e3;
  r.peak_mb = peak;
  r.added_mb = added;
  r.input_mb = input_bytes / 1048576.0;
  return r;
}

// A parallel copy of `bytes` bytes, into memory touched before (`fresh`:
// into newly mapped memory, page faults included).
double copy_ms(size_t bytes, bool fresh, int runs) {
  if (bytes == 0) return 0;
  std::vector<char> src(bytes, 1);
  std::vector<char> touched(fresh ? 0 : bytes, 2);
  std::vector<double> wall;
  for (int i = 0; i < runs; ++i) {
    std::unique_ptr<char[]> fresh_dst(fresh ? new char[bytes] : nullptr);
    char* dst = fresh ? fresh_dst.get() : touched.data();
    const Clock::time_point t0 = Clock::now();
    const int parts = std::max(1, cv::getNumThreads()) * 4;
    cv::parallel_for_(cv::Range(0, parts), [&](const cv::Range& r) {
      for (int p = r.start; p < r.end; ++p) {
        const size_t a = bytes * static_cast<size_t>(p) / static_cast<size_t>(parts);
        const size_t b = bytes * static_cast<size_t>(p + 1) / static_cast<size_t>(parts);
        std::memcpy(dst + a, src.data() + a, b - a);
      }
    });
    wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return median(wall) * 1e3;
}

size_t image_bytes(const vx::Image& img) {
  return img.empty() ? 0 : img.total() * img.mat().elemSize();
}

// The images an operation reads: frames of the PSD measurement and images
// of earlier records.
const std::map<std::string, std::vector<std::string>>& operation_inputs() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"photosynthesis.vj", {"F0", "Fj", "Fm"}},
      {"photosynthesis.vi", {"F0", "Fi", "Fm"}},
      {"photosynthesis.delta_ro_param", {"photosynthesis.vi", "photosynthesis.vj", "Fi", "Fj"}},
      {"photosynthesis.perf_index_abs", {"photosynthesis.vj", "F0", "Fm"}},
      {"photosynthesis.perf_index_total",
       {"photosynthesis.perf_index_abs", "photosynthesis.delta_ro_param"}},
      {"photosynthesis.inv_f0_fi", {"F0", "Fi"}},
      {"photosynthesis.inv_f0_fj", {"F0", "Fj"}},
      {"photosynthesis.inv_fi_fm", {"Fi", "Fm"}},
      {"photosynthesis.ojip_dark_measurements_numerical_results", {"F0", "Fj", "Fi", "Fm"}},
  };
  return m;
}

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "compare_engine: %s\n"
               "usage: compare_engine --workflow FILE [--runs N] [--out DIR] CAPTURE_HEADER\n",
               message.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path workflow_file, capture_file, out_dir;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--workflow") {
      workflow_file = next();
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--out") {
      out_dir = next();
    } else if (!arg.empty() && arg[0] == '-') {
      usage("unknown option " + arg);
    } else {
      capture_file = arg;
    }
  }
  if (workflow_file.empty() || capture_file.empty()) usage("--workflow and a capture are required");
  if (out_dir.empty())
    out_dir = fs::temp_directory_path() / ("compare_engine_" + std::to_string(getpid()));
  fs::create_directories(out_dir);

  vx::install_program_measurements();
  const vx::Workflow workflow = vx::Workflow::from_dict(vx::load_yaml(workflow_file));
  const vx::ExecutorTestAccess executor;

  std::vector<Row> rows;
  // The frame files' bytes.
  size_t frame_bytes = 0;
  {
    const auto probe = vx::load_capture_from_inf(capture_file);
    for (const auto& [code, m] : probe->measurements()) {
      if (m->filepath()) frame_bytes += fs::file_size(*m->filepath());
    }
  }
  const double copy_frames_ms = copy_ms(frame_bytes, false, runs);
  auto copy_row = [&](const std::string& name, double ms) {
    Row r;
    r.name = name;
    r.wall_ms = ms;
    r.input_mb = frame_bytes / 1048576.0;
    r.copy_ms = copy_frames_ms;
    r.is_copy = true;
    return r;
  };
  rows.push_back(
      copy_row("memory copy of the frame bytes (parallel, touched memory)", copy_frames_ms));
  rows.push_back(copy_row("memory copy of the frame bytes (parallel, fresh memory)",
                          copy_ms(frame_bytes, true, runs)));

  // Load.
  std::shared_ptr<vx::CaptureSet> capture;
  rows.push_back(measure(
      "load", runs, static_cast<double>(frame_bytes), [&] { capture.reset(); },
      [&] { capture = vx::load_capture_from_inf(capture_file); }));

  // Mask chain, both passes.
  std::optional<vx::Image> mask;
  double chain_bytes = 0;
  for (const vx::MaskOperationConfig& step : workflow.mask_operations) {
    (void)step;
    const vx::Measurement* psd = capture->get_measurement("PSD");
    if (psd && psd->images().count("Fm")) chain_bytes += image_bytes(psd->images().at("Fm"));
  }
  rows.push_back(measure("mask chain (both passes)", runs, 2 * chain_bytes, nullptr, [&] {
    (void)executor._build_mask_excluding_rois(*capture, workflow);
    mask = executor.run(*capture, workflow).mask;
  }));

  // The masked capture.
  double all_image_bytes = 0;
  for (const auto& [code, m] : capture->measurements()) {
    for (const auto& [name, img] : m->images()) all_image_bytes += image_bytes(img);
  }
  std::shared_ptr<vx::CaptureSet> masked;
  rows.push_back(measure(
      "masked capture", runs, all_image_bytes, [&] { masked.reset(); },
      [&] { masked = capture->apply_mask(*mask, "unknown", std::nullopt, true); }));

  // Result operations, in dependency order, each on the masked capture.
  const vx::SortedOperations sorted =
      executor._sort_operations_by_dependencies(workflow.result_operations);
  vx::ResultMap previous;
  for (const vx::ResultOperationConfig& entry : sorted.runnable) {
    double in = 0;
    auto inputs = operation_inputs().find(entry.op);
    if (inputs != operation_inputs().end()) {
      for (const std::string& name : inputs->second) {
        const vx::Measurement* psd = masked->get_measurement("PSD");
        if (psd && psd->images().count(name)) {
          in += image_bytes(psd->images().at(name));
        } else if (previous.count(name) && previous.at(name).data) {
          in += image_bytes(previous.at(name).data->at(name));
        }
      }
    }
    vx::ResultRecord record;
    rows.push_back(measure("  " + entry.op, runs, in, nullptr, [&] {
      auto op = vx::get_result_operation(entry.op).create_result_operation();
      record = op->run(*masked, &previous, entry.params);
    }));
    previous[entry.op] = std::move(record);
  }

  // Pictures and figures of the records.
  double picture_bytes = 0;
  size_t pictures = 0;
  for (const auto& [key, record] : previous) {
    if (!record.images) continue;
    for (const auto& [name, image] : *record.images) {
      ++pictures;
      if (const vx::Image* img = std::get_if<vx::Image>(&image)) picture_bytes += image_bytes(*img);
    }
  }
  const fs::path picture_dir = out_dir / "pictures";
  fs::create_directories(picture_dir);
  rows.push_back(measure(
      "pictures and figures (" + std::to_string(pictures) + ")", runs, picture_bytes, nullptr, [&] {
        vx::FileWriterPool writer;
        for (const auto& [key, record] : previous) {
          if (!record.images) continue;
          for (const auto& [name, image] : *record.images) {
            executor._queue_operation_image(writer, image, picture_dir, "E1P1N1_" + name);
          }
        }
        writer.wait();
      }));

  // Raw and masked TIFF images.
  rows.push_back(measure("raw and masked TIFF images", runs, 2 * all_image_bytes, nullptr, [&] {
    const fs::path dir = out_dir / "tiff";
    fs::create_directories(dir);
    executor._save_raw_images(*capture, dir);
    executor._save_masked_measurements(*capture, *mask, dir, masked);
  }));

  // The whole of it.
  previous.clear();
  masked.reset();
  rows.push_back(measure("run_and_save", runs, static_cast<double>(frame_bytes), nullptr, [&] {
    vx::Workflow wf = workflow;
    executor.run_and_save(*capture, wf, out_dir / "runs");
  }));
  rows.push_back(measure(
      "whole run (load + run_and_save)", runs, static_cast<double>(frame_bytes),
      [&] { capture.reset(); },
      [&] {
        capture = vx::load_capture_from_inf(capture_file);
        vx::Workflow wf = workflow;
        executor.run_and_save(*capture, wf, out_dir / "runs");
      }));

  std::printf("capture %s: %.1f MB of frames; %d runs per stage (median); %d processors\n",
              capture_file.string().c_str(), frame_bytes / 1048576.0, runs, cv::getNumberOfCPUs());
  std::printf("%-62s %9s %9s %8s %9s %6s %9s %9s\n", "stage", "wall ms", "input MB", "copy ms",
              "x copy", "cores", "peak MB", "added MB");
  for (Row& r : rows) {
    if (!r.is_copy) r.copy_ms = copy_ms(static_cast<size_t>(r.input_mb * 1048576.0), false, runs);
    const double ratio = r.copy_ms > 0 ? r.wall_ms / r.copy_ms : 0;
    const double cores = r.wall_ms > 0 ? r.cpu_ms / r.wall_ms : 0;
    if (r.is_copy) {
      std::printf("%-62s %9.1f %9.1f %8s %9s %6s %9s\n", r.name.c_str(), r.wall_ms, r.input_mb, "-",
                  "-", "-", "-");
    } else {
      std::printf("%-62s %9.1f %9.1f %8.2f %9.1f %6.2f %9.1f %9.1f\n", r.name.c_str(), r.wall_ms,
                  r.input_mb, r.copy_ms, ratio, cores, r.peak_mb, r.added_mb);
    }
  }
  std::error_code ec;
  fs::remove_all(out_dir / "runs", ec);
  fs::remove_all(out_dir / "pictures", ec);
  fs::remove_all(out_dir / "tiff", ec);
  return 0;
}
