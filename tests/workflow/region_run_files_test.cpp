// A region run's files read back: a tray of plants, each one a region, with
// the object analysis and an induction parameter map (pictures and
// histogram figures of many PNG strips, masked frames as TIFFs). Every
// picture of the results folder decodes whole and is one the run said it
// saved, whichever threads ran the regions and encoded their pictures, and
// the files are the same on every kind of thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "core/parallel_loops.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "sample_capture.h"
#include "support/log_capture.h"
#include "support/picture_files.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"

#ifndef VX_REGION_WORKFLOW
#error "VX_REGION_WORKFLOW names the region workflow file"
#endif

namespace vx {
namespace {

namespace fs = std::filesystem;

constexpr int kPlants = 4;

// The threads of one run.
struct Threads {
  const char* name;
  // Processors the region stage is told of (none: the machine's).
  std::optional<unsigned> processors;
  // No thread can be made from the start of the run: the regions run one
  // after the other on the calling thread, and so does every encoding.
  bool none = false;
  // No thread can be made once the region threads are there: each region's
  // thread encodes its own pictures, within its serial scope.
  bool no_picture_threads = false;
};

// Restores what a run changed for its threads.
struct ThreadsScope {
  explicit ThreadsScope(const Threads& t) {
    if (t.none) limit_threads_for_testing(0);
    if (t.processors || t.no_picture_threads) {
      RegionRunHooks hooks{.worker = {}, .processor_count = t.processors};
      if (t.no_picture_threads) {
        hooks.worker = [](const RegionTask& task) {
          limit_threads_for_testing(0);
          return _region_worker(task);
        };
      }
      set_region_run_hooks_for_testing(hooks);
    }
  }
  ~ThreadsScope() {
    limit_threads_for_testing(std::nullopt);
    set_region_run_hooks_for_testing(std::nullopt);
  }
  ThreadsScope(const ThreadsScope&) = delete;
  ThreadsScope& operator=(const ThreadsScope&) = delete;
};

// The files of `dir` with one of `extensions`, relative to it.
std::set<fs::path> files_under(const fs::path& dir, const std::set<std::string>& extensions) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && extensions.count(e.path().extension().string())) {
      out.insert(e.path().lexically_relative(dir));
    }
  }
  return out;
}

// The names of the files in `dir`.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The pictures the run logged as saved, relative to its folder.
std::set<fs::path> saved_pictures(const test::LogCapture& log, const fs::path& folder) {
  std::set<fs::path> out;
  for (const std::string& record : log.records()) {
    for (const std::string head :
         {"DEBUG: Executor: Saved figure to ", "DEBUG: Executor: Saved image array to "}) {
      if (record.rfind(head, 0) == 0) {
        out.insert(fs::path(record.substr(head.size())).lexically_relative(folder));
      }
    }
  }
  return out;
}

// The lines of `text` but those that give the time it was written
// ("Generated: <time>", "# Generated: <time>").
std::string without_times(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Generated: ", 0) == 0 || line.rfind("# Generated: ", 0) == 0) continue;
    out += line + '\n';
  }
  return out;
}

class RegionRunFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_mask_operation_modules_for_testing(std::nullopt);
    set_result_operation_modules_for_testing(std::nullopt);
    install_program_measurements();
    dir_ = new test::TempDir();
    const sample::SampleCapture gen(
        {.rows = 240, .cols = 320, .frames = 20, .seed = 3, .plants = kPlants});
    capture_ = load_capture_from_inf(gen.write(dir_->path() / "capture"));
  }
  static void TearDownTestSuite() {
    capture_.reset();
    delete dir_;
  }

  static test::TempDir* dir_;
  static std::shared_ptr<CaptureSet> capture_;
};

test::TempDir* RegionRunFiles::dir_ = nullptr;
std::shared_ptr<CaptureSet> RegionRunFiles::capture_;

TEST_F(RegionRunFiles, EveryPictureDecodesAndIsOneTheRunSaved) {
  Workflow wf = Workflow::from_dict(load_yaml(VX_REGION_WORKFLOW));
  wf.result_operations.push_back(result_op("photosynthesis.vj"));
  const Threads runs[] = {
      {"threads as the system gives them", std::nullopt},
      {"pictures encoded on the region threads", 2u, false, true},
      {"one region thread", 1u},
      {"no threads", 2u, true},
  };
  // Relative path -> bytes, from the first run.
  std::map<fs::path, std::string> first;
  for (const Threads& threads : runs) {
    SCOPED_TRACE(threads.name);
    test::TempDir out;
    test::LogCapture log;
    const RunAndSaveResult r = [&] {
      const ThreadsScope scope(threads);
      return Executor().run_and_save(*capture_, wf, out.path());
    }();
    const fs::path& folder = r.output_folder;
    EXPECT_EQ(r.regions, static_cast<size_t>(kPlants));
    EXPECT_TRUE(r.write_failures.empty());
    EXPECT_TRUE(r.bundle.results.empty());  // no operation failed

    // Every PNG is one the run said it saved, and each of those is there:
    // per region the object picture, the map and its histogram.
    const std::set<fs::path> pngs = files_under(folder, {".png"});
    EXPECT_EQ(pngs, saved_pictures(log, folder));
    EXPECT_EQ(pngs.size(), 3u * kPlants);
    // Each region's masked frames are the capture's frames.
    const std::set<std::string> frames = names_in(folder / "raw_images/PSD_1");
    EXPECT_EQ(frames.size(), capture_->measurements().begin()->second->images().size());
    for (int i = 1; i <= kPlants; ++i) {
      const fs::path region = folder / "results" / ("roi_" + std::to_string(i));
      EXPECT_EQ(names_in(region / "masked_measurements/PSD_1"), frames) << region;
    }
    for (const fs::path& file : files_under(folder, {".png", ".tiff"})) {
      EXPECT_EQ(test::decode_picture_file(folder / file).error, "") << file;
    }

    // The same files as the first run, byte for byte but for the times
    // they were written; a PNG pixel for pixel (the compressor may code the
    // same rows in other bytes when its strips run side by side).
    std::set<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const fs::path file = e.path().lexically_relative(folder);
      files.insert(file);
      std::string bytes = test::read_file(e.path());
      if (file.extension() == ".txt") bytes = without_times(bytes);
      if (file.extension() == ".png") {
        const test::DecodedPicture p = test::decode_picture_file(e.path());
        bytes = std::to_string(p.width) + "x" + std::to_string(p.height) + ":" +
                std::string(p.samples.begin(), p.samples.end());
      }
      const auto [at, inserted] = first.emplace(file, bytes);
      if (!inserted) {
        EXPECT_TRUE(at->second == bytes) << file << " differs";
      }
    }
    EXPECT_EQ(files.size(), first.size());
  }
}

}  // namespace
}  // namespace vx
