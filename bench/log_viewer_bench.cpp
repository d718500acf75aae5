// The log viewer opening a 200 MB log file (about 1.9 million records, an
// error with a stack trace now and then): the window reads the newest 5000
// records from the end of the file and fills its table. Also the reading
// alone, and the parsing of 5000 records' text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QTableWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log_parser.h"
#include "ui/dialogs/log_dialog.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLogBytes = std::uintmax_t{200} << 20;

// One widget application for the whole run (offscreen unless chosen).
QApplication& app() {
  static int argc = 1;
  static char name[] = "log_viewer_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication a(argc, argv);
  return a;
}

// Log text of the program's kind: `records` records from record `first` on.
std::string log_text(long first, long records) {
  static const char* const kFiles[] = {"capture_reader.cpp", "controller_run.cpp", "executor.cpp",
                                       "mask_panel.cpp", "image_writer.cpp"};
  static const char* const kLevels[] = {"DEBUG", "INFO", "INFO", "INFO", "WARNING"};
  std::string text;
  char line[256];
  for (long i = first; i < first + records; ++i) {
    const long ms = i * 7;
    const bool error = i % 97 == 0;
    std::snprintf(line, sizeof line,
                  "2024-03-05 %02ld:%02ld:%02ld,%03ld - %s - %s - Step %ld of the run: %.*s\n",
                  (ms / 3600000) % 24, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000,
                  kFiles[i % 5], error ? "ERROR" : kLevels[i % 5], i, static_cast<int>(i % 60),
                  "frames read, masks applied, results written for E1P1N1 and E1P2N1");
    text += line;
    if (error) {
      text +=
          "Traceback (most recent call last):\n"
          "  File \"params.cpp\", line 340, in size\n"
          "  File \"executor.cpp\", line 512, in run_operation\n"
          "ValueError: the size is out of range\n";
    }
  }
  return text;
}

// A log file of kLogBytes in the temporary folder, made once, removed at exit.
const fs::path& big_log() {
  struct File {
    fs::path path =
        fs::temp_directory_path() / ("vx_log_viewer_bench_" + std::to_string(getpid()) + ".log");
    File() {
      std::ofstream out(path, std::ios::binary);
      for (long i = 0; fs::file_size(path) < kLogBytes && out; i += 100000) {
        out << log_text(i, 100000);
        out.flush();
      }
      if (!out) {
        std::fprintf(stderr, "log_viewer_bench: cannot write %s\n", path.c_str());
        std::exit(1);
      }
    }
    ~File() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  static const File file;
  return file.path;
}

void BM_OpenLogViewer(benchmark::State& state) {
  app();
  const fs::path& path = big_log();
  for (auto _ : state) {
    vx::LogViewerWindow window(nullptr, path);
    window.show();
    QApplication::processEvents();
    benchmark::DoNotOptimize(window.table->rowCount());
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
}
BENCHMARK(BM_OpenLogViewer)->Unit(benchmark::kMillisecond);

void BM_ReadLogTail(benchmark::State& state) {
  const fs::path& path = big_log();
  for (auto _ : state) {
    const vx::LogRead r = vx::LogParser::read_log_tail(path, 5000);
    benchmark::DoNotOptimize(r.entries.data());
  }
}
BENCHMARK(BM_ReadLogTail)->Unit(benchmark::kMillisecond);

void BM_ParseLogText(benchmark::State& state) {
  const std::string text = log_text(0, 5000);
  for (auto _ : state) benchmark::DoNotOptimize(vx::LogParser::parse_log_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLogText)->Unit(benchmark::kMillisecond);

}  // namespace
