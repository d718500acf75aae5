// The analysis tool under a real process limit, as `ulimit -u` or a
// container's pids limit sets it: past the limit no thread starts
// (pthread_create fails with EAGAIN, in the thread pool's library as in the
// program). Whatever the limit leaves, from no thread to a few, the run ends
// as it does without one, with the same files holding the same numbers and
// pictures.
#include "support/process_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sample_capture.h"
#include "support/temp_dir.h"

#ifndef VX_SAMPLE_WORKFLOW
#error "VX_SAMPLE_WORKFLOW names the sample workflow file"
#endif

namespace vx {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

// run_analysis on `capture` with `workflow` into `out`; with `more`, in a
// process that may start that many threads.
Ran run_analysis(const fs::path& capture, const fs::path& workflow, const fs::path& out,
                 std::optional<size_t> more) {
  const std::vector<std::string> args = {VX_RUN_ANALYSIS,   "--quiet", "--workflow",
                                         workflow.string(), "--out",   out.string(),
                                         capture.string()};
  // The environment, with the leaks of the libraries' own (fontconfig's)
  // left out under the leak checker. Under a limit the checker is off: it
  // needs a task of its own at exit, which the limit may not leave.
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = v + ":";
    } else if (v.rfind("LSAN_OPTIONS=", 0) != 0) {
      env.push_back(v);
    }
  }
  env.push_back("LSAN_OPTIONS=suppressions=" VX_LSAN_SUPPRESSIONS);
  env.push_back(asan + (more ? "detect_leaks=0" : "detect_leaks=1"));
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out_file = (out.string() + ".out"), err_file = (out.string() + ".err");
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (more && !test::limit_tasks_to(*more, 1)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Ran r;
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  r.out = test::read_file(out_file);
  r.err = test::read_file(err_file);
  return r;
}

// The one run folder a run wrote into `out`.
fs::path run_folder(const fs::path& out) {
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  return folders.size() == 1 ? folders.front() : fs::path();
}

// Every file below `root`, by its path from there.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A text file without the lines that name when it was written.
std::string without_times(const std::string& text) {
  std::istringstream in(text);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.find("Generated: ") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

// Why the file `name` differs in the two folders; empty when it does not:
// pictures by their pixels, other files by their bytes.
std::string difference(const fs::path& a, const fs::path& b, const fs::path& name) {
  const std::string ext = name.extension().string();
  if (ext == ".png" || ext == ".tiff") {
    const cv::Mat pa = cv::imread((a / name).string(), cv::IMREAD_UNCHANGED);
    const cv::Mat pb = cv::imread((b / name).string(), cv::IMREAD_UNCHANGED);
    if (pa.empty() || pb.empty()) return "a picture that does not decode";
    if (pa.size() != pb.size() || pa.type() != pb.type()) return "pictures of other sizes";
    return cv::norm(pa, pb, cv::NORM_INF) == 0 ? "" : "other pixels";
  }
  return without_times(test::read_file(a / name)) == without_times(test::read_file(b / name))
             ? ""
             : "other contents";
}

// Seedlings, each plant a region of its own: the region threads, the
// picture writers and the regions' loops.
const char* const kRegionWorkflow =
    "title: Tray by region\n"
    "mask_operations:\n"
    "- op: auto_mask\n"
    "  params:\n"
    "    input_channel: PSD/Fm\n"
    "    threshold_bias: 10\n"
    "- op: roi_finder\n"
    "  params:\n"
    "    area_pixels: [20, 100000]\n"
    "result_operations:\n"
    "- op: generic.plant_size\n"
    "  params: {}\n";

TEST(ProcessLimit, TheAnalysisEndsAsWithoutALimit) {
  if (const std::string why = test::why_no_process_limit(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  // Frames large enough for the loops to be split over threads.
  const fs::path rosettes = dir / "rosettes";
  sample::SampleCapture(sample::SampleOptions{.rows = 400, .cols = 500, .frames = 20})
      .write(rosettes);
  const fs::path tray = dir / "tray";
  sample::SampleCapture(sample::SampleOptions{.rows = 400, .cols = 500, .frames = 20, .plants = 6})
      .write(tray);
  const fs::path regions = dir / "regions.yaml";
  test::write_file(regions, kRegionWorkflow);
  struct Run {
    const char* name;
    fs::path capture, workflow;
  };
  for (const Run& run :
       {Run{"whole capture", rosettes, VX_SAMPLE_WORKFLOW}, Run{"regions", tray, regions}}) {
    SCOPED_TRACE(run.name);
    const fs::path base = dir / (std::string(run.name) == "regions" ? "r" : "w");
    fs::create_directories(base);
    const Ran free_run = run_analysis(run.capture, run.workflow, base / "free", std::nullopt);
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    const fs::path expected = run_folder(base / "free");
    const std::vector<fs::path> files = files_below(expected);
    ASSERT_GT(files.size(), 10u);
    for (const size_t more : {size_t{0}, size_t{1}, size_t{3}, size_t{6}, size_t{13}}) {
      SCOPED_TRACE("threads left to start: " + std::to_string(more));
      const fs::path out = base / std::to_string(more);
      const Ran r = run_analysis(run.capture, run.workflow, out, more);
      ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      const std::string said =
          "Threads: this process may start " +
          (more == 0 ? std::string("no more threads") : std::to_string(more) + " more thread") +
          (more > 1 ? "s" : "") + " (the user's process limit); parallel loops run on ";
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(said + "the calling thread"), std::string::npos);
      if (more == 0) {
        // The pools ran on the threads that add their work.
        const bool regions = std::string(run.name) == "regions";
        EXPECT_NE(r.err.find(regions ? " region threads could be started (Resource temporarily "
                                       "unavailable); the regions run one after the other"
                                     : " file writing threads could be started (Resource "
                                       "temporarily unavailable); the files are encoded on the "
                                       "threads that add them"),
                  std::string::npos)
            << r.err;
      }
      const fs::path got = run_folder(out);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(files_below(got), files);
      for (const fs::path& f : files) {
        if (!fs::exists(got / f)) continue;
        EXPECT_EQ(difference(expected, got, f), "") << f;
      }
    }
  }
}

}  // namespace
}  // namespace vx
