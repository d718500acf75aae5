// The sweep of earlier runs where its effect is seen: a run that another
// machine's or container's program is writing loses nothing to it.
#include "workflow/run_sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "sample_capture.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The plants of a seedling tray, each a region of its own, with their
// pictures and tables.
constexpr const char* kRegionWorkflow = R"(title: Seedling tray by region
mask_operations:
- op: auto_mask
  params:
    input_channel: PSD/Fm
    threshold_bias: 10
- op: blob_analysis
  params:
    area_pixels: [20, 100000]
- op: roi_finder
  params:
    area_pixels: [20, 100000]
result_operations:
- op: generic.morph_stats
  params: {}
- op: generic.plant_size
  params: {}
)";

bool is_temporary_name(const std::string& name) {
  return name.starts_with('.') && name.find(".part") != std::string::npos;
}

// A region run in another pid namespace (a container on this machine)
// writes into the folder that this process's runs sweep, sweeping all the
// while: every file it writes is there, whole, and it says so.
TEST(RunSweep, ARegionRunInAnotherPidNamespaceLosesNothingToSweeps) {
  test::TempDir dir;
  constexpr int kPlants = 48;
  const sample::SampleCapture capture(
      {.rows = 360, .cols = 480, .frames = 12, .seed = 3, .plants = kPlants});
  capture.write(dir / "capture");
  test::write_file(dir / "regions.yaml", kRegionWorkflow);
  const fs::path out = dir / "results";
  fs::create_directory(out);

  std::string why;
  std::optional<test::PeerProcess> run = test::PeerProcess::start(
      {VX_RUN_ANALYSIS, "--quiet", "--workflow", (dir / "regions.yaml").string(), "--out",
       out.string(), (dir / "capture").string()},
      test::PeerProcess::Place::OwnNamespace, why,
      {"LSAN_OPTIONS=suppressions=" VX_LSAN_SUPPRESSIONS});
  if (!run) GTEST_SKIP() << why;
  std::atomic<bool> done{false};
  std::thread sweeps([&] {
    while (!done) sweep_earlier_runs(out);
  });
  std::vector<std::string> said;
  while (const std::optional<std::string> line = run->read_line()) said.push_back(*line);
  const int code = run->wait();
  done = true;
  sweeps.join();
  if (code == 125) GTEST_SKIP() << "the pid namespace's next pid cannot be chosen here";

  EXPECT_EQ(code, 0);
  ASSERT_FALSE(said.empty());
  const std::string first = said.front();
  ASSERT_TRUE(first.starts_with("results  ")) << first;
  for (const std::string& line : said) EXPECT_FALSE(line.starts_with("not written")) << line;
  const fs::path folder = first.substr(9);
  EXPECT_NE(test::read_file(folder / "result_summary.txt")
                .find("All operations completed successfully.\n"),
            std::string::npos);
  size_t regions = 0;
  size_t pictures = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = path_text(e.path().filename());
    EXPECT_FALSE(is_temporary_name(name)) << e.path();
    if (e.is_directory() && name.starts_with("roi_")) {
      ++regions;
      EXPECT_NE(test::read_file(e.path() / "result_summary.txt")
                    .find("All operations completed successfully.\n"),
                std::string::npos)
          << e.path();
    }
    if (e.is_regular_file() && (name.ends_with(".png") || name.ends_with(".tiff"))) {
      ++pictures;
      EXPECT_FALSE(cv::imread(e.path().string(), cv::IMREAD_UNCHANGED).empty()) << e.path();
    }
  }
  EXPECT_EQ(regions, static_cast<size_t>(kPlants));
  EXPECT_GT(pictures, regions);
}

}  // namespace
}  // namespace vx
