// The analysis tool under real process limits, set in a child process as
// prlimit, ulimit or a container sets them: a photograph the limit leaves no
// room for is refused in plain words before it is read, naming the limit
// and a need larger than what is left; one it leaves room for is analysed
// to the end; memory that runs out elsewhere is said as such.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

#if !defined(VX_TEST_ASAN)

struct Ran {
  int status = 0;
  std::string err;
};

using Limits = std::vector<std::pair<int, rlim_t>>;  // resource, bytes

// run_analysis on `photo` with `workflow`, under `limits`.
Ran run_limited(const fs::path& dir, const fs::path& photo, const fs::path& workflow,
                const Limits& limits) {
  const fs::path out = dir / "out", err_file = dir / "stderr.txt";
  fs::create_directories(out);
  const std::vector<std::string> args = {VX_RUN_ANALYSIS,   "--quiet", "--workflow",
                                         workflow.string(), "--out",   out.string(),
                                         photo.string()};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string err = err_file.string(), work = dir.string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = ::open("/dev/null", O_WRONLY);
    if (e < 0 || n < 0 || dup2(n, 1) < 0 || dup2(e, 2) < 0 || chdir(work.c_str()) != 0) _exit(127);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const auto& [resource, bytes] : limits) {
      const rlimit limit{bytes, bytes};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ran r;
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  r.err = test::read_file(err_file);
  return r;
}

// A photograph of green leaves on soil, `cols` x `rows`.
fs::path write_photo(const fs::path& dir, int cols, int rows) {
  cv::Mat photo(rows, cols, CV_8UC3, cv::Scalar(40, 70, 110));
  cv::RNG rng(7);
  for (int i = 0; i < 40; ++i) {
    const cv::Point c(rng.uniform(cols / 20, cols - cols / 20),
                      rng.uniform(rows / 15, rows - rows / 15));
    cv::circle(photo, c, rng.uniform(cols / 66, cols / 20), cv::Scalar(50, 170 + i, 60),
               cv::FILLED);
  }
  cv::Mat noise(photo.size(), photo.type());
  rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
  photo += noise;
  const fs::path file = dir / ("leaves_" + std::to_string(cols) + ".jpg");
  cv::imwrite(file.string(), photo, {cv::IMWRITE_JPEG_QUALITY, 90});
  return file;
}

const char* const kColourWorkflow =
    "title: colour\n"
    "mask_operations:\n"
    "- op: auto_mask\n"
    "  params:\n"
    "    input_channel: CLR/Green\n"
    "result_operations:\n"
    "- op: color.red_stats\n"
    "  params: {}\n"
    "- op: color.hue\n"
    "  params: {}\n"
    "- op: color.gli_idx\n"
    "  params: {}\n";

#endif

TEST(MemoryLimits, PhotographIsRefusedOrAnalysedAsTheLimitAllows) {
#if defined(VX_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves the address space and data";
#else
  test::TempDir dir;
  const fs::path large = write_photo(dir.path(), 4000, 3000);
  const fs::path small = write_photo(dir.path(), 1300, 1000);
  const fs::path workflow = dir / "colour.yaml";
  test::write_file(workflow, kColourWorkflow);
  constexpr rlim_t kGB = 1'000'000'000;
  struct Row {
    const char* name;
    const fs::path& photo;
    Limits limits;
    const char* refused_by;  // null: analysed
  } rows[] = {
      // The threads' stacks and allocator heaps take most of these.
      {"address space of 1 GB", large, {{RLIMIT_AS, kGB}}, "address-space limit"},
      {"address space of 1.5 GB", large, {{RLIMIT_AS, 3 * kGB / 2}}, "address-space limit"},
      {"address space of 4 GB", large, {{RLIMIT_AS, 4 * kGB}}, nullptr},
      {"data of 2 GB", large, {{RLIMIT_DATA, 2 * kGB}}, nullptr},
      // The tool takes about 25 bytes a pixel of a photograph, less than the
      // window.
      {"data of 0.6 GB", large, {{RLIMIT_DATA, 6 * kGB / 10}}, nullptr},
      {"data of 0.35 GB", large, {{RLIMIT_DATA, 35 * kGB / 100}}, "data limit"},
      // Stacks of 2 GB for the threads made with the default; the loop
      // pool's workers make theirs of their own size.
      {"stacks of 2 GB in an address space of 32 GB",
       small,
       {{RLIMIT_STACK, 2'048'000'000}, {RLIMIT_AS, 32 * kGB}},
       nullptr},
  };
  // "... needs about 0.41 GB, more than the 0.38 GB this process may still
  // use within its data limit".
  const std::regex amounts(R"(needs about (\d+\.(\d+)) GB, more than the (\d+\.(\d+)) GB )"
                           R"(this process may still use within its ([a-z -]+)\n)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path sub = dir / std::to_string(&row - rows);
    fs::create_directories(sub);
    const Ran r = run_limited(sub, row.photo, workflow, row.limits);
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
    const int code = WEXITSTATUS(r.status);
    for (const char* bare : {"bad_alloc", "terminate called"}) {
      EXPECT_EQ(r.err.find(bare), std::string::npos) << bare << "\n" << r.err;
    }
    if (row.refused_by) {
      EXPECT_EQ(code, 1) << r.err;
      const std::string size = &row.photo == &large ? "4000 \u00d7 3000 pixels (12.0 megapixels)"
                                                    : "1300 \u00d7 1000 pixels (1.3 megapixels)";
      EXPECT_NE(r.err.find("run_analysis: Image too large: " + row.photo.string() + " is " + size +
                           "; analysing it needs about "),
                std::string::npos)
          << r.err;
      std::smatch m;
      if (!std::regex_search(r.err, m, amounts)) {
        ADD_FAILURE() << "no need and limit said\n" << r.err;
        continue;
      }
      EXPECT_EQ(m[5].str(), row.refused_by);
      EXPECT_GT(std::stod(m[1].str()), std::stod(m[3].str())) << m[0];
      EXPECT_EQ(m[2].length(), m[4].length()) << m[0];
    } else {
      EXPECT_EQ(code, 0) << r.err;
      EXPECT_EQ(r.err.find("Image too large"), std::string::npos) << r.err;
    }
  }
#endif
}

// Memory that runs out outside the analysis's operations (here reading a
// workflow file of millions of entries) is said as such, not as the
// allocator's exception.
TEST(MemoryLimits, MemoryRunningOutElsewhereIsSaidAsOutOfMemory) {
#if defined(VX_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves the address space and data";
#else
  test::TempDir dir;
  const fs::path photo = write_photo(dir.path(), 130, 100);
  const fs::path workflow = dir / "entries.yaml";
  std::string text = "title: entries\nmask_operations: [";
  for (int i = 0; i < 4'000'000; ++i) text += "1, ";
  test::write_file(workflow, text + "1]\n");
  const Ran r = run_limited(dir.path(), photo, workflow, {{RLIMIT_DATA, 60'000'000}});
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
  EXPECT_NE(r.err.find("run_analysis: cannot read the workflow file " + workflow.string() +
                       ": out of memory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
#endif
}

}  // namespace
}  // namespace vx
