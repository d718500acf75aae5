// The log viewer opening a 200 MB log file (about 1.9 million records, an
// error with a stack trace now and then): the window reads the newest 5000
// records from the end of the file and fills its table. Also the reading
// alone, and the parsing of 5000 records' text.
//
// Hostile logs: one record of a million continuation lines, one line of
// 15 MB, 16 million blank lines. An opening is timed until the window has
// painted and its event queue is empty; the tool tip of the large record's
// cell is timed on its own, and an opening with assistive technology
// reading the cells in sight. "peak_MB" is how far the resident set grew
// above what it was before the step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QPushButton>
#include <QTableView>
#include <QToolTip>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/log_parser.h"
#include "ui/dialogs/log_dialog.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLogBytes = std::uintmax_t{200} << 20;

// The widget application of the run, made by main (offscreen unless
// chosen): it ends before the statics of Qt Gui do.
QApplication* the_app = nullptr;
QApplication& app() { return *the_app; }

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

// A log file in the temporary folder, written by `write` once, removed at
// exit.
struct TempLog {
  TempLog(const char* name, const std::function<void(std::ofstream&)>& write)
      : path(fs::temp_directory_path() /
             ("vx_log_viewer_bench_" + std::to_string(getpid()) + "_" + name + ".log")) {
    std::ofstream out(path, std::ios::binary);
    write(out);
    out.flush();
    if (!out) {
      std::fprintf(stderr, "log_viewer_bench: cannot write %s\n", path.c_str());
      std::exit(1);
    }
  }
  ~TempLog() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  fs::path path;
};

// kLogBytes of the program's kind of log.
const fs::path& big_log() {
  static const TempLog file("200MB", [](std::ofstream& out) {
    std::uintmax_t written = 0;
    for (long i = 0; written < kLogBytes && out; i += 100000) {
      const std::string text = log_text(i, 100000);
      out << text;
      written += text.size();
    }
  });
  return file.path;
}

// A few records, then an error whose message goes on for a million lines
// (a dump written into the log), then one record more.
const fs::path& million_line_record_log() {
  static const TempLog file("million_lines", [](std::ofstream& out) {
    out << log_text(0, 50);
    out << "2024-03-05 10:00:01,000 - executor.cpp - ERROR - Executor: dump of the frame sums\n";
    std::string lines;
    for (long k = 0; k < 1000000; ++k) lines += "  " + std::to_string(k * 37 % 100003) + "\n";
    out << lines;
    out << "2024-03-05 10:00:02,000 - executor.cpp - INFO - Executor: done\n";
  });
  return file.path;
}

// A record whose message is one line of 15 MB.
const fs::path& long_line_log() {
  static const TempLog file("15MB_line", [](std::ofstream& out) {
    out << log_text(0, 50);
    out << "2024-03-05 10:00:01,000 - executor.cpp - ERROR - Executor: "
        << std::string(15 << 20, 'x') << "\n";
  });
  return file.path;
}

// A record followed by 16 million blank lines, one continuation line and a
// record: all within a 16 MB tail window.
const fs::path& blank_lines_log() {
  static const TempLog file("blank_lines", [](std::ofstream& out) {
    out << "2024-03-05 10:00:00,000 - executor.cpp - INFO - Executor: before the blank lines\n";
    out << std::string((std::size_t{16} << 20) - 256, '\n');
    out << "  after the blank lines\n";
    out << "2024-03-05 10:00:01,000 - executor.cpp - INFO - Executor: done\n";
  });
  return file.path;
}

// 5200 records of one 3.3 KB line each: more than the 16 MB the viewer
// reads from the end of a file, so it holds about 5000 of them.
const fs::path& wide_records_log() {
  static const TempLog file("wide_records", [](std::ofstream& out) {
    const std::string words = "frame sums of E1P1N1 region 7, ";
    std::string wide;
    while (wide.size() < 3300) wide += words;
    for (long i = 0; i < 5200; ++i) {
      const long ms = i * 7;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "2024-03-05 %02ld:%02ld:%02ld,%03ld", (ms / 3600000) % 24,
                    (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
      out << stamp << " - executor.cpp - INFO - Executor: record " << i << ": " << wide << "\n";
    }
  });
  return file.path;
}

// The resident set's growth above its level at construction (Linux).
class PeakMemory {
 public:
  PeakMemory() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    base_ = status_mb("VmRSS:");
  }
  double grown_mb() const { return status_mb("VmHWM:") - base_; }

 private:
  static double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line)) {
      if (line.compare(0, n, key) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
    }
    return 0.0;
  }
  double base_ = 0.0;
};

// What assistive technology reads of a table: the text of every cell in
// sight.
void read_cells_as_a_screen_reader(QTableView* table) {
  QAccessibleInterface* view = QAccessible::queryAccessibleInterface(table);
  QAccessibleTableInterface* cells = view ? view->tableInterface() : nullptr;
  if (!cells) return;
  const int first = table->rowAt(0);
  const int last = table->rowAt(table->viewport()->height() - 1);
  const int rows = table->model()->rowCount();
  const int columns = table->model()->columnCount();
  for (int r = std::max(first, 0); r <= (last < 0 ? rows - 1 : last); ++r) {
    for (int c = 0; c < columns; ++c) {
      if (QAccessibleInterface* cell = cells->cellAt(r, c))
        benchmark::DoNotOptimize(cell->text(QAccessible::Name).size());
    }
  }
}

// What is done once the viewer is open, before it paints.
enum class Then { paint, read_cells, refresh };

// Opens the viewer on `path` and waits until it has painted and nothing is
// left in the event queue (with `read_cells`, until its cells in sight were
// read as assistive technology reads them; with `refresh`, after "Refresh"
// was pressed and the records of the second read replaced those of the
// first).
void open_until_idle(const fs::path& path, benchmark::State& state, Then then = Then::paint) {
  const bool accessible = then == Then::read_cells;
  QAccessible::setActive(accessible);
  double peak = 0.0;
  for (auto _ : state) {
    const PeakMemory memory;
    vx::LogViewerWindow window(nullptr, path);
    window.show();
    QApplication::processEvents();
    if (then == Then::refresh) window.refresh_button->click();
    window.table->viewport()->repaint();
    QApplication::processEvents();
    if (accessible) read_cells_as_a_screen_reader(window.table);
    benchmark::DoNotOptimize(window.table->model()->rowCount());
    peak = std::max(peak, memory.grown_mb());
  }
  QAccessible::setActive(false);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.counters["peak_MB"] = peak;
}

// The tool tip of the table's row `row`, message column.
void tool_tip_of_row(const fs::path& path, int row, benchmark::State& state) {
  vx::LogViewerWindow window(nullptr, path);
  window.show();
  QApplication::processEvents();
  QTableView* table = window.table;
  const QModelIndex cell = table->model()->index(row, 3);
  for (auto _ : state) {
    table->scrollTo(cell);
    const QPoint at = table->visualRect(cell).center();
    QHelpEvent help(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
    QApplication::sendEvent(table->viewport(), &help);
    QApplication::processEvents();
    benchmark::DoNotOptimize(QToolTip::text().size());
    QToolTip::hideText();
    QApplication::processEvents();
  }
}

// The table's row whose message starts with `start`.
int row_of(const fs::path& path, const QString& start) {
  vx::LogViewerWindow window(nullptr, path);
  const QAbstractItemModel* model = window.table->model();
  for (int r = 0; r < model->rowCount(); ++r) {
    if (model->index(r, 3).data().toString().startsWith(start)) return r;
  }
  return 0;
}

void BM_OpenLogViewer(benchmark::State& state) {
  app();
  open_until_idle(big_log(), state);
}
BENCHMARK(BM_OpenLogViewer)->Unit(benchmark::kMillisecond);

void BM_OpenLogViewerOnAMillionLineRecord(benchmark::State& state) {
  app();
  open_until_idle(million_line_record_log(), state);
}
BENCHMARK(BM_OpenLogViewerOnAMillionLineRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLogViewerOnAMillionLineRecordAccessibly(benchmark::State& state) {
  app();
  open_until_idle(million_line_record_log(), state, Then::read_cells);
}
BENCHMARK(BM_OpenLogViewerOnAMillionLineRecordAccessibly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ToolTipOfAMillionLineRecord(benchmark::State& state) {
  app();
  const fs::path& path = million_line_record_log();
  tool_tip_of_row(path, row_of(path, "Executor: dump"), state);
}
BENCHMARK(BM_ToolTipOfAMillionLineRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLogViewerOnA15MBLine(benchmark::State& state) {
  app();
  open_until_idle(long_line_log(), state);
}
BENCHMARK(BM_OpenLogViewerOnA15MBLine)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLogViewerOnWideRecords(benchmark::State& state) {
  app();
  open_until_idle(wide_records_log(), state);
}
BENCHMARK(BM_OpenLogViewerOnWideRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opened, then "Refresh" pressed: the records of the second read replace
// those of the first.
void BM_RefreshLogViewerOnWideRecords(benchmark::State& state) {
  app();
  open_until_idle(wide_records_log(), state, Then::refresh);
}
BENCHMARK(BM_RefreshLogViewerOnWideRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLogViewerOnBlankLines(benchmark::State& state) {
  app();
  open_until_idle(blank_lines_log(), state);
}
BENCHMARK(BM_OpenLogViewerOnBlankLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLogTail(benchmark::State& state) {
  const fs::path& path = big_log();
  for (auto _ : state) {
    const vx::LogRead r = vx::LogParser::read_log_tail(path, 5000);
    benchmark::DoNotOptimize(r.entries.data());
  }
}
BENCHMARK(BM_ReadLogTail)->Unit(benchmark::kMillisecond);

void BM_ReadLogTailOfBlankLines(benchmark::State& state) {
  const fs::path& path = blank_lines_log();
  double peak = 0.0;
  for (auto _ : state) {
    const PeakMemory memory;
    const vx::LogRead r = vx::LogParser::read_log_tail(path, 5000);
    benchmark::DoNotOptimize(r.entries.data());
    peak = std::max(peak, memory.grown_mb());
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_ReadLogTailOfBlankLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseLogText(benchmark::State& state) {
  const std::string text = log_text(0, 5000);
  for (auto _ : state) benchmark::DoNotOptimize(vx::LogParser::parse_log_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLogText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  char name[] = "log_viewer_bench";
  char* qt_argv[] = {name, nullptr};
  QApplication application(qt_argc, qt_argv);
  the_app = &application;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_app = nullptr;
  return 0;
}
