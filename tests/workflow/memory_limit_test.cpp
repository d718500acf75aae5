// The analysis tool under real process limits, set in a child process as
// prlimit or a container sets them: a photograph the limit leaves no room
// for is refused in plain words before it is read; one it leaves room for
// is analysed to the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = 0;
  std::string err;
};

// run_analysis on `photo` with `workflow`, its `resource` limited to `bytes`.
Ran run_limited(const fs::path& dir, const fs::path& photo, const fs::path& workflow, int resource,
                rlim_t bytes) {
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
    const rlimit limit{bytes, bytes};
    if (setrlimit(resource, &limit) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ran r;
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  r.err = test::read_file(err_file);
  return r;
}

// A 4000 x 3000 photograph of green leaves on soil.
fs::path write_photo(const fs::path& dir) {
  cv::Mat photo(3000, 4000, CV_8UC3, cv::Scalar(40, 70, 110));
  cv::RNG rng(7);
  for (int i = 0; i < 40; ++i) {
    const cv::Point c(rng.uniform(200, 3800), rng.uniform(200, 2800));
    cv::circle(photo, c, rng.uniform(60, 200), cv::Scalar(50, 170 + i, 60), cv::FILLED);
  }
  cv::Mat noise(photo.size(), photo.type());
  rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
  photo += noise;
  const fs::path file = dir / "leaves.jpg";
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

TEST(MemoryLimits, PhotographIsRefusedOrAnalysedAsTheLimitAllows) {
#if defined(VX_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves the address space and data";
#else
  test::TempDir dir;
  const fs::path photo = write_photo(dir.path());
  const fs::path workflow = dir / "colour.yaml";
  test::write_file(workflow, kColourWorkflow);
  struct Row {
    const char* name;
    int resource;
    rlim_t bytes;
    bool refused;
  } rows[] = {
      // The threads' stacks and allocator heaps take most of these.
      {"address space of 1 GB", RLIMIT_AS, 1'000'000'000, true},
      {"address space of 1.5 GB", RLIMIT_AS, 1'500'000'000, true},
      {"address space of 4 GB", RLIMIT_AS, 4'000'000'000, false},
      {"data of 2 GB", RLIMIT_DATA, 2'000'000'000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path sub = dir / std::to_string(&row - rows);
    fs::create_directories(sub);
    const Ran r = run_limited(sub, photo, workflow, row.resource, row.bytes);
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
    const int code = WEXITSTATUS(r.status);
    for (const char* bare : {"bad_alloc", "terminate called"}) {
      EXPECT_EQ(r.err.find(bare), std::string::npos) << bare << "\n" << r.err;
    }
    if (row.refused) {
      EXPECT_EQ(code, 1) << r.err;
      EXPECT_NE(r.err.find("Image too large: " + photo.string() +
                           " is 4000 \u00d7 3000 pixels (12.0 megapixels); analysing it needs "
                           "about "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(" this process may still use"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(code, 0) << r.err;
      EXPECT_EQ(r.err.find("Image too large"), std::string::npos) << r.err;
    }
  }
#endif
}

}  // namespace
}  // namespace vx
