// The region stage of a run: tasks, the worker pool, merging, failures and
// cancellation. The region worker is replaced by test workers here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"
#include "workflow/executor_access.h"
#include "workflow/executor_fakes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::box;
using test::box_mask;
using test::kCols;
using test::kRows;
using test::make_capture;
using Strings = std::vector<std::string>;

// Events a worker waits for, with a bound so that a fault cannot hang the
// tests.
class Signals {
 public:
  void raise(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(m_);
      raised_.insert(name);
    }
    cv_.notify_all();
  }
  bool wait(const std::string& name) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return raised_.count(name) > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> raised_;
};

RoiRegions regions_of(std::vector<Image> masks, Strings labels = {}) {
  RoiRegions out;
  for (size_t i = 0; i < masks.size(); ++i) {
    out.push_back({masks[i], labels.empty() ? std::to_string(i + 1) : labels[i]});
  }
  return out;
}

// The same strip region n times: column i.
RoiRegions columns(int n) {
  std::vector<Image> masks;
  for (int i = 0; i < n; ++i) masks.push_back(box_mask(i % kCols, 0, 1, kRows));
  return regions_of(masks);
}

struct Stage {
  RoiRegions regions;
  std::optional<Image> global_mask;
  bool reset = false;
  fs::path folder = "/tmp/out";
  ProgressCallback progress;
  const CancelToken* cancel = nullptr;

  RegionRunResult run(const CaptureSet& capture) const {
    return ExecutorTestAccess()._run_roi_regions_parallel(
        regions, capture, new_workflow("wf"), MaskChainResult{global_mask, {}, {}}, reset,
        {"Run A", folder}, {"E1P1N1", "20260131", "120000"},
        {.progress_cb = progress, .cancel_event = cancel});
  }
};

class RegionStage : public test::ExecutorTest {
 protected:
  // Installs `worker` with a processor count.
  void use_worker(std::function<RegionResult(const RegionTask&)> worker,
                  std::optional<unsigned> processors = std::nullopt) {
    set_region_run_hooks_for_testing(RegionRunHooks{std::move(worker), processors});
  }
};

TEST_F(RegionStage, EachTaskCarriesItsOwnCutCaptureAndMask) {
  std::mutex m;
  std::map<int64_t, RegionTask> tasks;
  use_worker([&](const RegionTask& t) {
    std::lock_guard<std::mutex> lock(m);
    tasks[t.region_num] = t;
    return RegionResult{};
  });
  const auto capture = make_capture();
  Stage stage;
  // Region 1 half inside the global mask, region 2 wholly outside it,
  // region 3 empty.
  stage.regions = regions_of({box_mask(1, 1, 4, 3), box_mask(6, 5, 3, 2), box_mask(0, 0, 0, 0)});
  stage.global_mask = box_mask(0, 0, 3, 8);
  stage.run(*capture);

  ASSERT_EQ(tasks.size(), 3u);
  const RegionTask& t1 = tasks[1];
  EXPECT_EQ(t1.capture_name, "Run A");
  EXPECT_EQ(t1.output_dir, fs::path("/tmp/out") / "results" / "roi_1");
  EXPECT_EQ(t1.total_regions, 3);
  EXPECT_EQ(t1.region_label, "1");
  EXPECT_EQ(t1.identity.filename, "E1P1N1");
  EXPECT_EQ(t1.identity.date, "20260131");
  EXPECT_EQ(t1.identity.time, "120000");
  EXPECT_EQ(t1.wf->title, "wf");
  EXPECT_EQ(tasks[2].wf.get(), t1.wf.get());  // one copy, read by every region
  ASSERT_TRUE(t1.capture);
  EXPECT_EQ(t1.capture->name(), "E1P1N1_cropped");
  const Image f0 = t1.capture->get_band("F0");
  ASSERT_EQ(f0.shape_text(), "(3, 4)");
  EXPECT_EQ(f0.at(0, 0), 11);
  // Region AND global mask, cut to the region's own box.
  EXPECT_TRUE(t1.cropped_mask.equals(box_mask(0, 0, 2, 3, 3, 4)));
  // Outside the global mask: an all-false mask of the region's box.
  EXPECT_TRUE(tasks[2].cropped_mask.equals(Image::zeros(2, 3, DType::Bool)));
  EXPECT_EQ(tasks[2].capture->get_band("F0").at(0, 0), 56);
  // An empty region gets the whole image.
  EXPECT_EQ(tasks[3].capture->get_band("F0").shape_text(), "(8, 10)");
  EXPECT_TRUE(tasks[3].cropped_mask.equals(Image::zeros(kRows, kCols, DType::Bool)));

  // Resetting the chain, or no global mask: the region mask alone.
  tasks.clear();
  stage.reset = true;
  stage.run(*capture);
  EXPECT_TRUE(tasks[1].cropped_mask.equals(box_mask(0, 0, 4, 3, 3, 4)));
  tasks.clear();
  stage.reset = false;
  stage.global_mask.reset();
  stage.run(*capture);
  EXPECT_TRUE(tasks[1].cropped_mask.equals(box_mask(0, 0, 4, 3, 3, 4)));
}

TEST_F(RegionStage, MaskedCapturesAreCutWithTheirMasks) {
  // A capture masked before the run, with an extra band: each region's
  // capture holds only arrays of its box and no mask stack, so the region's
  // own mask is applied to it.
  ImageSet bands;
  bands["NDVI"] = Image::zeros(kRows, kCols, DType::Float32);
  const auto masked = make_capture("E1P1N1", bands)->apply_mask(box_mask(0, 0, 10, 4));
  std::mutex m;
  std::map<int64_t, RegionTask> tasks;
  use_worker([&](const RegionTask& t) {
    std::lock_guard<std::mutex> lock(m);
    tasks[t.region_num] = t;
    // What the region analysis does with the task.
    ExecutorTestAccess()._save_masked_measurements(*t.capture, t.cropped_mask, t.output_dir);
    t.capture->apply_mask(t.cropped_mask, "unknown", std::nullopt, true);
    return RegionResult{};
  });
  test::TempDir dir;
  Stage stage;
  stage.folder = dir.path();
  stage.regions = regions_of({box_mask(2, 2, 4, 4)});
  test::LogCapture log;
  stage.run(*masked);
  ASSERT_EQ(tasks.size(), 1u);
  const CaptureSet& cut = *tasks[1].capture;
  for (const auto& [code, measurement] : cut.measurements()) {
    EXPECT_TRUE(measurement->masks().empty()) << code;
    for (const auto& [name, img] : measurement->images()) EXPECT_EQ(img.shape_text(), "(4, 4)");
  }
  EXPECT_EQ(cut._bands().at("NDVI").shape_text(), "(4, 4)");
  EXPECT_FALSE(log.contains("Capture already has masks applied"));
  EXPECT_FALSE(log.contains("raised an exception"));
  const cv::Mat f0 = cv::imread((dir / "results/roi_1/masked_measurements/AAA_1/F0.tiff").string(),
                                cv::IMREAD_UNCHANGED);
  ASSERT_EQ(f0.rows, 4);
  EXPECT_EQ(f0.at<uint16_t>(1, 0), 32);
  EXPECT_EQ(f0.at<uint16_t>(2, 0), 0);  // row 4: outside the earlier mask
}

TEST_F(RegionStage, PoolKeepsAtMostMaxWorkersInFlight) {
  // The first four regions wait until all four run at once.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  Strings events;
  std::set<const FileWriterThreads*> writers;
  std::set<bool> serial;
  std::set<size_t> writer_threads;
  use_worker(
      [&](const RegionTask& t) {
        {
          std::unique_lock<std::mutex> lock(m);
          events.push_back("start " + t.region_label);
          writers.insert(t.writers);
          serial.insert(loops_run_serially());
          writer_threads.insert(t.writers ? t.writers->size() : 0);
          most = std::max(most, ++running);
          cv.notify_all();
          if (t.region_num <= 4) {
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= 4; }));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(m);
        events.push_back("end " + t.region_label);
        --running;
        RegionResult r;
        r.aggregated_csv["op.count"] = TableRows{{"Area"}, {t.region_num}};
        return r;
      },
      4u);
  Stage stage;
  stage.regions = columns(10);
  test::LogCapture log;
  const RegionRunResult r = stage.run(*make_capture());
  EXPECT_TRUE(log.has("INFO", "Starting parallel region processing: 10 regions, 4 workers"));
  EXPECT_EQ(most, 4);
  // Region 5 is submitted only after an earlier region has finished.
  const auto first_end = std::find_if(events.begin(), events.end(),
                                      [](const std::string& e) { return e.rfind("end ", 0) == 0; });
  EXPECT_LT(first_end - events.begin(),
            std::find(events.begin(), events.end(), "start 5") - events.begin());
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("start ", 0) == 0; }),
            10);
  EXPECT_EQ(r.all_region_metrics.size(), 10u);
  EXPECT_EQ(r.combined_aggregated_csv.at("op.count").size(), 11u);
  EXPECT_FALSE(r.cancelled);
  // Every region's pass encodes its pictures on the stage's one set of
  // threads, one per processor: not on threads of its own.
  EXPECT_EQ(writers.size(), 1u);
  EXPECT_NE(*writers.begin(), nullptr);
  EXPECT_EQ(writer_threads, std::set<size_t>{4});
  // The workers keep the processors busy: a region's own loops run on its
  // thread, not on the pool of every core.
  EXPECT_EQ(serial, std::set<bool>{true});
  EXPECT_FALSE(loops_run_serially());

  // One region: one worker, whose pass has the processors to itself.
  test::LogCapture log1;
  writer_threads.clear();
  stage.regions = columns(1);
  stage.run(*make_capture());
  EXPECT_TRUE(log1.has("INFO", "Starting parallel region processing: 1 regions, 1 workers"));
  EXPECT_EQ(writer_threads, std::set<size_t>{4});
  // A processor count that is not reported counts as four.
  use_worker([](const RegionTask&) { return RegionResult{}; }, 0u);
  test::LogCapture log0;
  stage.regions = columns(6);
  stage.run(*make_capture());
  EXPECT_TRUE(log0.has("INFO", "Starting parallel region processing: 6 regions, 4 workers"));
}

TEST_F(RegionStage, ResultsMergeInRegionOrderWhateverOrderTheyFinishIn) {
  // Three regions run at once; region 3 waits until region 2 has finished and
  // region 1 until region 3 has: they finish as 2, 3, 1, and are merged as
  // 1, 2, 3, so tables and first-wins keys do not depend on thread timing.
  Signals merged;
  use_worker(
      [&](const RegionTask& t) {
        const std::string label = t.region_label;
        if (label == "1") {
          EXPECT_TRUE(merged.wait("3"));
        } else if (label == "3") {
          EXPECT_TRUE(merged.wait("2"));
        }
        RegionResult r;
        r.operation_errors["op.a"] = "failed in " + label;
        if (label != "2") r.global_rows["op.rows"] = ValueList{"global " + label};
        r.batch_tables["op.rows"] = BatchTable{"metrics", {{"n"}, {t.region_num}}, std::nullopt};
        // Each region's header differs; only the first region's is kept.
        r.aggregated_csv["op.rows"] = TableRows{{"Area " + label}, {10 * t.region_num, 0.5}};
        if (label == "3") r.aggregated_csv["op.rows"].push_back({31});
        r.aggregated_csv["op.header_only"] = TableRows{{"H" + label}};
        r.aggregated_csv["op.empty"] = TableRows{};
        return r;
      },
      3u);
  Strings completed;
  Stage stage;
  stage.regions = columns(3);
  stage.progress = [&](const std::string& m) {
    if (m.rfind("Completed region ", 0) != 0) return;
    completed.push_back(m);
    merged.raise(m.substr(m.size() - 2, 1));
  };
  const RegionRunResult r = stage.run(*make_capture());

  EXPECT_EQ(completed, (Strings{"Completed region 2/3 (2)", "Completed region 3/3 (3)",
                                "Completed region 1/3 (1)"}));
  EXPECT_EQ(r.all_operation_errors.size(), 1u);
  EXPECT_EQ(r.all_operation_errors.at("op.a"), "failed in 1");
  EXPECT_EQ(r.combined_global_rows.at("op.rows"), ValueList{"global 1"});
  Strings labels;
  for (const auto& [label, tables] : r.all_region_metrics) labels.push_back(label);
  EXPECT_EQ(labels, (Strings{"1", "2", "3"}));
  EXPECT_EQ(r.all_region_metrics.at("3").at("op.rows").table, (TableRows{{"n"}, {3}}));

  const TableRows expected = {
      {"Filename", "Date", "Time", "ROI", "Area 1"},
      {"E1P1N1", "20260131", "120000", "1", 10, 0.5},
      {"E1P1N1", "20260131", "120000", "2", 20, 0.5},
      {"E1P1N1", "20260131", "120000", "3", 30, 0.5},
      {"E1P1N1", "20260131", "120000", "3", 31},
  };
  EXPECT_EQ(r.combined_aggregated_csv.at("op.rows"), expected);
  EXPECT_EQ(r.combined_aggregated_csv.at("op.header_only"),
            (TableRows{{"Filename", "Date", "Time", "ROI", "H1"}}));
  EXPECT_FALSE(r.combined_aggregated_csv.count("op.empty"));
}

// A region that fails as a whole takes its place among the errors in
// region order, however the regions finish: here region 2 fails first and
// region 1 ends last (two threads; region 3 starts once region 2 is done).
TEST_F(RegionStage, ErrorsAreListedInRegionOrderWhicheverRegionEndsFirst) {
  Signals signals;
  use_worker(
      [&](const RegionTask& t) -> RegionResult {
        if (t.region_num == 2) throw RuntimeError("boom");
        if (t.region_num == 1) {
          EXPECT_TRUE(signals.wait("region 3 completed"));
        }
        RegionResult r;
        r.operation_errors["op." + std::to_string(t.region_num)] = "op failed";
        return r;
      },
      2u);
  Stage stage;
  stage.regions = columns(3);
  stage.progress = [&](const std::string& m) {
    if (m == "Completed region 3/3 (3)") signals.raise("region 3 completed");
  };
  test::LogCapture log;
  const RegionRunResult r = stage.run(*make_capture());
  Strings keys;
  for (const auto& [key, error] : r.all_operation_errors) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"op.1", "roi_2", "op.3"}));
}

TEST_F(RegionStage, FailingRegionIsLoggedAndListedWhileTheOthersGoOn) {
  // Region 4 runs out of memory: said as such.
  use_worker([](const RegionTask& t) {
    if (t.region_num == 2) throw RuntimeError("boom");
    if (t.region_num == 4) throw std::bad_alloc();
    RegionResult r;
    r.operation_errors["op.b"] = "op failed";
    r.aggregated_csv["op.rows"] = TableRows{{"A"}, {t.region_num}};
    return r;
  });
  Strings messages;
  Stage stage;
  stage.regions = columns(4);
  stage.progress = [&](const std::string& m) { messages.push_back(m); };
  test::LogCapture log;
  const RegionRunResult r = stage.run(*make_capture());
  EXPECT_TRUE(log.contains("Executor: Region 2 (2) raised an exception: boom"));
  EXPECT_EQ(r.all_operation_errors.at("roi_2"), "Region 2 (2) raised an exception: boom");
  EXPECT_TRUE(log.contains("Executor: Region 4 (4) raised an exception: out of memory"));
  EXPECT_EQ(r.all_operation_errors.at("roi_4"), "Region 4 (4) raised an exception: out of memory");
  EXPECT_EQ(r.all_operation_errors.at("op.b"), "op failed");
  EXPECT_EQ(r.all_region_metrics.size(), 2u);
  EXPECT_FALSE(r.all_region_metrics.count("2"));
  EXPECT_FALSE(r.all_region_metrics.count("4"));
  EXPECT_EQ(r.combined_aggregated_csv.at("op.rows").size(), 3u);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Completed region 2/4 (2)"), 0);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Completed region 3/4 (3)"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Completed region 4/4 (4)"), 0);
  EXPECT_FALSE(r.cancelled);
}

// A measurement whose cut fails for a box of `refused_width` columns.
class RefusingCut : public test::FakeMeasurement {
 public:
  RefusingCut(ImageSet images, int refused_width)
      : FakeMeasurement("AAA", std::move(images)), refused_width_(refused_width) {}
  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<RefusingCut>(*this);
  }
  void _on_cropped(const ImageCutter& cut) override {
    if (cut(Image::zeros(kRows, kCols, DType::UInt8)).cols() == refused_width_) {
      throw RuntimeError("no memory for the cut");
    }
  }

 private:
  int refused_width_;
};

TEST_F(RegionStage, ACutThatFailsIsTheFailureOfItsRegion) {
  // The capture is cut on the region's own thread: a failing cut ends that
  // region, as a failing analysis does, and the other regions go on.
  std::atomic<int> analysed{0};
  use_worker([&](const RegionTask& t) {
    EXPECT_EQ(t.capture->name(), "E1P1N1_cropped");
    ++analysed;
    return RegionResult{};
  });
  CaptureSet::Measurements ms;
  ms["AAA"] = std::make_shared<RefusingCut>(make_capture()->get_measurement("AAA")->images(), 3);
  const CaptureSet capture("E1P1N1", nullptr, std::move(ms));
  Stage stage;
  stage.regions = regions_of({box_mask(0, 0, 2, 2), box_mask(4, 0, 3, 2), box_mask(0, 4, 4, 4)});
  test::LogCapture log;
  const RegionRunResult r = stage.run(capture);
  EXPECT_EQ(analysed.load(), 2);
  EXPECT_TRUE(log.contains("Executor: Region 2 (2) raised an exception: no memory for the cut"));
  EXPECT_EQ(r.all_operation_errors.at("roi_2"),
            "Region 2 (2) raised an exception: no memory for the cut");
  EXPECT_EQ(r.all_region_metrics.size(), 2u);
  EXPECT_FALSE(r.cancelled);
}

TEST_F(RegionStage, PreparationFailureEndsTheStageAfterRunningRegions) {
  std::atomic<int> finished{0};
  use_worker(
      [&](const RegionTask&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
        return RegionResult{};
      },
      1u);
  Stage stage;
  // The second region's mask does not fit the global mask.
  stage.regions = regions_of({box_mask(0, 0, 2, 2), box_mask(0, 0, 2, 2, 4, 4)});
  stage.global_mask = box_mask(0, 0, 10, 8);
  EXPECT_THROW(stage.run(*make_capture()), ValueError);
  EXPECT_EQ(finished.load(), 1);  // the running region ended before the call returned
}

TEST_F(RegionStage, CancellationStopsSubmittingAndKeepsWhatWasMerged) {
  std::atomic<int> calls{0};
  {
    // Set before the call: nothing runs, nothing is logged.
    use_worker([&](const RegionTask&) {
      ++calls;
      return RegionResult{};
    });
    CancelToken cancel;
    cancel.set();
    Stage stage;
    stage.regions = columns(3);
    stage.cancel = &cancel;
    test::LogCapture log;
    const RegionRunResult r = stage.run(*make_capture());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.all_region_metrics.empty());
    EXPECT_FALSE(log.contains("Cancelled during region processing"));
  }
  {
    // Set while region 1 is merged, with the refill submitted in the same
    // turn (region 2) running: no later region is submitted, and region 2,
    // which ends after the cancellation, is merged all the same.
    CancelToken cancel;
    Signals signals;
    std::mutex m;
    Strings started;
    use_worker(
        [&](const RegionTask& t) {
          {
            std::lock_guard<std::mutex> lock(m);
            started.push_back(t.region_label);
          }
          if (t.region_num == 2) {
            signals.raise("2 started");
            for (int i = 0; i < 2000 && !cancel.is_set(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          }
          RegionResult r;
          r.aggregated_csv["op.rows"] = TableRows{{"A"}, {t.region_num}};
          return r;
        },
        1u);
    Stage stage;
    stage.regions = columns(5);
    stage.cancel = &cancel;
    stage.progress = [&](const std::string& msg) {
      if (msg != "Completed region 1/5 (1)") return;
      EXPECT_TRUE(signals.wait("2 started"));
      cancel.set();
    };
    test::LogCapture log;
    const RegionRunResult r = stage.run(*make_capture());
    EXPECT_TRUE(r.cancelled);
    ASSERT_EQ(r.all_region_metrics.size(), 2u);
    EXPECT_TRUE(r.all_region_metrics.count("1"));
    EXPECT_TRUE(r.all_region_metrics.count("2"));
    EXPECT_EQ(r.combined_aggregated_csv.at("op.rows"),
              (TableRows{{"Filename", "Date", "Time", "ROI", "A"},
                         {"E1P1N1", "20260131", "120000", "1", 1},
                         {"E1P1N1", "20260131", "120000", "2", 2}}));
    const auto lines = log.records();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO: Executor: Cancelled during region processing"),
              1);
    EXPECT_TRUE(log.has("INFO", "Submitted region 2/5 (label: 2)"));
    EXPECT_FALSE(log.contains("Submitted region 3/5"));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(started, (Strings{"1", "2"}));
  }
}

TEST_F(RegionStage, UnsafeLabelsFallBackToTheRegionNumber) {
  struct Case {
    std::string label;
    int64_t num;
    std::string expected;
  };
  const Case cases[] = {
      {"1", 1, "1"}, {"A3", 4, "A3"}, {"a/b", 2, "2"}, {"..", 3, "3"},
      {"", 5, "5"},  {"x:y", 6, "6"}, {"C:", 7, "7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExecutorTestAccess::_region_path_label(c.label, c.num), c.expected) << c.label;
  }

  std::mutex m;
  std::map<int64_t, RegionTask> tasks;
  use_worker([&](const RegionTask& t) {
    std::lock_guard<std::mutex> lock(m);
    tasks[t.region_num] = t;
    return RegionResult{};
  });
  Stage stage;
  // Region 2's fallback "2" is region 1's label already.
  stage.regions = regions_of({box_mask(0, 0, 2, 2), box_mask(2, 2, 2, 2), box_mask(4, 4, 2, 2)},
                             {"2", "../up", "B1"});
  stage.run(*make_capture());
  EXPECT_EQ(tasks[1].output_dir.filename(), "roi_2");
  EXPECT_EQ(tasks[2].output_dir.filename(), "roi_2_2");
  EXPECT_EQ(tasks[3].output_dir.filename(), "roi_B1");
  EXPECT_EQ(tasks[2].region_label, "../up");  // the label itself stays for the tables
}

// ------------------------------------------------ The region branch of a run

class RegionRun : public RegionStage {};

RegionResult per_region_tables(const RegionTask& t) {
  fs::create_directories(t.output_dir);
  RegionResult r;
  r.aggregated_csv["count.objects"] = TableRows{{"Area", "Mean"}, {t.region_num * 10, 0.1}};
  r.global_rows["count.objects"] = ValueList{30, 1e-05};
  r.aggregated_csv["plain.rows"] = TableRows{{"X"}, {true}};
  r.batch_tables["count.objects"] = BatchTable{"agg_roi_batch", {{"Area"}}, std::nullopt};
  return r;
}

Workflow region_workflow(int n) {
  ValueList boxes;
  for (int i = 0; i < n; ++i) boxes.push_back(box(2 * i, 0, 2, 8));
  Workflow wf = new_workflow("regions");
  wf.mask_operations = {mask_op("threshold_mask", {{"level", 4}}),
                        mask_op("box_roi", {{"boxes", Value(boxes)}, {"lock_regions", true}})};
  return wf;
}

TEST_F(RegionRun, WritesRegionFoldersCombinedTablesAndTheWorkflow) {
  std::mutex m;
  std::map<int64_t, RegionTask> tasks;
  use_worker([&](const RegionTask& t) {
    {
      std::lock_guard<std::mutex> lock(m);
      tasks[t.region_num] = t;
    }
    return per_region_tables(t);
  });
  test::TempDir dir;
  Workflow wf = region_workflow(3);
  Strings messages;
  test::LogCapture log;
  const auto capture = make_capture();
  const RunAndSaveResult r = Executor().run_and_save(
      *capture, wf, dir.path(),
      {.progress_cb = [&](const std::string& msg) { messages.push_back(msg); }});

  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(Strings(messages.begin(), messages.begin() + 3),
            (Strings{"SET_TOTAL_STEPS:5", "Processing multi-region workflow...",
                     "Saving raw images..."}));
  EXPECT_EQ(messages.size(), 3u + 3u + 3u);  // preparing and completed per region
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& s) { return s.rfind("Completed region ", 0) == 0; }),
      3);

  // Raw images of the whole capture, once; no masked measurements for the
  // whole capture. The run's summary beside the regions' folders.
  const cv::Mat raw =
      cv::imread((r.output_folder / "raw_images/AAA_1/F0.tiff").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(raw.rows, kRows);
  EXPECT_FALSE(fs::exists(r.output_folder / "masked_measurements"));
  const std::string summary = test::read_file(r.output_folder / "result_summary.txt");
  EXPECT_NE(summary.find("\nCapture: E1P1N1\nWorkflow: regions\n\nStatistics:\n"
                         "  Total operations: 0\n  Successful: 0\n  Failed: 0\n\n"
                         "All operations completed successfully.\n"),
            std::string::npos)
      << summary;
  for (const char* roi : {"roi_1", "roi_2", "roi_3"}) {
    EXPECT_TRUE(fs::is_directory(r.output_folder / "results" / roi)) << roi;
  }
  // Tasks: the global mask (threshold) and the region, cut to the region.
  EXPECT_EQ(tasks[1].cropped_mask.shape_text(), "(8, 2)");
  EXPECT_EQ(tasks[1].cropped_mask.at(0, 0), 0);  // F0 = 0, not above 4
  EXPECT_EQ(tasks[1].cropped_mask.at(1, 0), 1);
  EXPECT_EQ(tasks[1].capture_name, "E1P1N1");

  // The combined table: header, the ALL row, then the region rows.
  const std::string combined =
      test::read_file(r.output_folder / "results/E1P1N1_count.objects_all_regions.txt");
  std::string expected =
      "\xEF\xBB\xBF"
      "Filename\tDate\tTime\tROI\tArea\tMean\n"
      "E1P1N1\t\t\tALL\t30\t1e-05\n";
  for (const char* label : {"1", "2", "3"}) {
    if (combined.find(std::string("\t\t") + label + "\t") == std::string::npos) {
      ADD_FAILURE() << "no row for region " << label;
    }
  }
  EXPECT_EQ(combined.substr(0, expected.size()), expected);
  EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), 5);
  // Without a global row the table is written as combined.
  const std::string plain =
      test::read_file(r.output_folder / "results/E1P1N1_plain.rows_all_regions.txt");
  const std::string plain_head =
      "\xEF\xBB\xBF"
      "Filename\tDate\tTime\tROI\tX\nE1P1N1\t";
  EXPECT_EQ(plain.substr(0, plain_head.size()), plain_head);
  EXPECT_NE(plain.find("\t1\tTrue\n"), std::string::npos);

  // The workflow copy keeps what the region operation stored.
  const std::string yaml = test::read_file(r.output_folder / "workflow.yaml");
  EXPECT_NE(yaml.find("_saved_regions"), std::string::npos);
  EXPECT_EQ(yaml.find("current_mask"), std::string::npos);

  Strings keys;
  for (const auto& [label, tables] : r.batch_tables) keys.push_back(label);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Strings{"1", "2", "3"}));
  ASSERT_TRUE(r.bundle.mask);  // the global mask
  EXPECT_EQ(r.bundle.mask->at(0, 0), 0);
  EXPECT_TRUE(r.bundle.results.empty());
  EXPECT_TRUE(log.has("INFO", "Multi-region workflow detected: 3 regions"));
  EXPECT_TRUE(log.has("INFO", "Multi-region processing completed: 3 regions"));
  EXPECT_TRUE(log.has(
      "INFO", "Executor: Saved combined region CSV to " +
                  path_text(r.output_folder / "results/E1P1N1_count.objects_all_regions.txt")));
}

TEST_F(RegionRun, RegionWorkersAnalyseTheirOwnCutOut) {
  // The program's own region worker and analysis, with fake operations.
  test::TempDir dir;
  Workflow wf = region_workflow(3);
  wf.result_operations = {result_op("count.objects"), result_op("broken.op")};
  const RunAndSaveResult r = Executor().run_and_save(*make_capture(), wf, dir.path());
  const fs::path& out = r.output_folder;

  for (const char* p : {"raw_images/AAA_1/F0.tiff", "raw_images/BBB_2/G.tiff", "workflow.yaml",
                        "results/roi_1/masked_results", "results/roi_2/masked_measurements/BBB_2",
                        "results/roi_3/result_summary.txt"}) {
    EXPECT_TRUE(fs::exists(out / p)) << p;
  }
  EXPECT_FALSE(fs::exists(out / "masked_measurements"));
  const std::string summary = test::read_file(out / "result_summary.txt");
  EXPECT_NE(summary.find("  Total operations: 2\n  Successful: 1\n  Failed: 1\n\n"
                         "Failed Operations:\n  - broken.op\n    Error: nothing to measure\n\n"),
            std::string::npos)
      << summary;
  // The whole capture once; each region's masked images cut to its box.
  EXPECT_EQ(cv::imread((out / "raw_images/AAA_1/F0.tiff").string(), cv::IMREAD_UNCHANGED).cols,
            kCols);
  const cv::Mat region3 = cv::imread(
      (out / "results/roi_3/masked_measurements/AAA_1/F0.tiff").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(region3.cols, 2);
  EXPECT_EQ(region3.at<uint16_t>(0, 0), 0);  // F0 = 4, not above the threshold
  EXPECT_EQ(region3.at<uint16_t>(0, 1), 5);

  // Header, the ALL row, one row per region (region 3 has one pixel more).
  const std::string combined =
      test::read_file(out / "results/E1P1N1_count.objects_all_regions.txt");
  const std::string head =
      "\xEF\xBB\xBF"
      "Filename\tDate\tTime\tROI\tObject\tPixels\n"
      "E1P1N1\t\t\tALL\tall\t-1\n";
  EXPECT_EQ(combined.substr(0, head.size()), head);
  for (const char* row :
       {"E1P1N1\t\t\t1\t1\t14\n", "E1P1N1\t\t\t2\t1\t14\n", "E1P1N1\t\t\t3\t1\t15\n"}) {
    EXPECT_NE(combined.find(row), std::string::npos) << row;
  }
  EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), 5);

  ASSERT_EQ(r.bundle.results.size(), 1u);
  EXPECT_EQ(r.bundle.results.at("broken.op").at("error"), Value("nothing to measure"));
  Strings keys;
  for (const auto& [label, tables] : r.batch_tables) keys.push_back(label);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Strings{"1", "2", "3"}));
  EXPECT_EQ(r.batch_tables.at("3").at("count.objects").table,
            (TableRows{{"Object", "Pixels"}, {1, 15}}));
}

TEST_F(RegionRun, OnlyTheRegionStepGivesNoGlobalMask) {
  use_worker([](const RegionTask& t) {
    EXPECT_EQ(t.cropped_mask.at(0, 0), 1);
    return RegionResult{};
  });
  test::TempDir dir;
  Workflow wf = new_workflow("only regions");
  wf.mask_operations = {mask_op("box_roi", {{"boxes", Value::list({box(0, 0, 3, 3)})}})};
  const RunAndSaveResult r = Executor().run_and_save(*make_capture(), wf, dir.path());
  EXPECT_FALSE(r.bundle.mask);
  EXPECT_EQ(test::calls().take(), Strings{"box_roi.get_roi_regions(current_mask=None)"});
}

TEST_F(RegionRun, ResetMaskChainIsASwitchAndNoText) {
  use_worker([](const RegionTask&) { return RegionResult{}; });
  for (const Value& flag : {Value(true), Value(0), Value()}) {
    test::TempDir dir;
    Workflow wf = region_workflow(1);
    wf.mask_operations[1].params["reset_mask_chain"] = flag;
    EXPECT_NO_THROW(Executor().run_and_save(*make_capture(), wf, dir.path())) << text::repr(flag);
  }
  test::TempDir dir;
  Workflow wf = region_workflow(1);
  wf.mask_operations[1].params["reset_mask_chain"] = "false";
  test::LogCapture log;
  try {
    Executor().run_and_save(*make_capture(), wf, dir.path());
    ADD_FAILURE() << "no failure";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'reset_mask_chain': expected a truth value, got a text");
  }
}

TEST_F(RegionRun, FailedRegionsAndOperationsReachTheBundle) {
  use_worker([](const RegionTask& t) {
    if (t.region_num == 2) throw RuntimeError("worker died");
    RegionResult r;
    r.operation_errors["count.objects"] = "no objects";
    return r;
  });
  test::TempDir dir;
  Workflow wf = region_workflow(3);
  wf.result_operations = {result_op("count.objects")};
  test::LogCapture log;
  const RunAndSaveResult r = Executor().run_and_save(*make_capture(), wf, dir.path());
  EXPECT_EQ(r.bundle.results.size(), 2u);
  EXPECT_EQ(r.bundle.results.at("count.objects").at("error"), Value("no objects"));
  EXPECT_EQ(r.bundle.results.at("roi_2").at("error"),
            Value("Region 2 (2) raised an exception: worker died"));
  EXPECT_TRUE(log.has("WARNING", "Executor: 2 operation(s) failed across all regions"));
  EXPECT_EQ(r.batch_tables.size(), 2u);
  // The run's summary counts the operation once and lists the region that
  // failed as a whole with it.
  const std::string summary = test::read_file(r.output_folder / "result_summary.txt");
  EXPECT_NE(summary.find("  Total operations: 1\n  Successful: 0\n  Failed: 1\n\n"
                         "Failed Operations:\n  - count.objects\n    Error: no objects\n\n"
                         "  - roi_2\n    Error: Region 2 (2) raised an exception: worker died\n\n"),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("All operations completed successfully."), std::string::npos);
}

TEST_F(RegionRun, CancelledRegionStageWritesWhatFinishedThenRaises) {
  CancelToken cancel;
  use_worker(per_region_tables, 1u);
  test::TempDir dir;
  Workflow wf = region_workflow(4);
  test::LogCapture log;
  auto cancel_after_first = [&](const std::string& msg) {
    if (msg == "Completed region 1/4 (1)") cancel.set();
  };
  try {
    Executor().run_and_save(*make_capture(), wf, dir.path(),
                            {.progress_cb = cancel_after_first, .cancel_event = &cancel});
    ADD_FAILURE() << "no error";
  } catch (const CancelledError& e) {
    EXPECT_EQ(std::string(e.what()), "Operation cancelled by user");
  }
  EXPECT_TRUE(log.has("ERROR", "Executor: run_and_save failed: Operation cancelled by user"));
  EXPECT_FALSE(log.contains("Multi-region processing completed"));
  const Strings folders = [&] {
    Strings names;
    for (const fs::path& p : list_dir(dir.path())) names.push_back(p.filename().string());
    return names;
  }();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path out = dir / folders[0];
  EXPECT_TRUE(fs::exists(out / "workflow.yaml"));
  const std::string combined =
      test::read_file(out / "results/E1P1N1_count.objects_all_regions.txt");
  // Header, ALL, region 1, and region 2 when it ran: the region submitted
  // before the cancellation is in the tables if it is in the folder.
  const bool second_ran = fs::exists(out / "results/roi_2");
  EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), second_ran ? 4 : 3);
  EXPECT_FALSE(fs::exists(out / "results/roi_3"));
}

// Bounds the threads the system lets a test make while it lives.
struct ThreadLimit {
  explicit ThreadLimit(size_t n) { limit_threads_for_testing(n); }
  ~ThreadLimit() { limit_threads_for_testing(std::nullopt); }
};

// Region threads the system cannot make (large stacks under an
// address-space limit) end nothing: the regions run on the threads there
// are, or one after the other on the calling thread, and the run is whole.
TEST_F(RegionRun, RegionsRunOnTheThreadsThatCouldBeMade) {
  Workflow wf = region_workflow(5);
  wf.result_operations = {result_op("count.objects")};
  for (const size_t allowed : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(allowed);
    set_region_run_hooks_for_testing(RegionRunHooks{{}, 4u});
    test::TempDir dir;
    test::LogCapture log;
    const RunAndSaveResult r = [&] {
      const ThreadLimit limit(allowed);
      return Executor().run_and_save(*make_capture(), wf, dir.path());
    }();
    EXPECT_EQ(r.regions, 5u);
    EXPECT_TRUE(r.bundle.results.empty());
    EXPECT_TRUE(r.write_failures.empty());
    for (int i = 1; i <= 5; ++i) {
      const fs::path region = r.output_folder / "results" / ("roi_" + std::to_string(i));
      EXPECT_TRUE(fs::is_regular_file(region / "result_summary.txt")) << region;
    }
    const std::string combined =
        test::read_file(r.output_folder / "results/E1P1N1_count.objects_all_regions.txt");
    EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), 7);  // header, ALL, 5 regions
    if (allowed == 0) {
      EXPECT_TRUE(log.has("WARNING",
                          "Executor: 0 of 4 region threads could be started (Resource temporarily "
                          "unavailable); the regions run one after the other"));
    } else {
      EXPECT_TRUE(
          log.contains(" of 4 region threads could be started (Resource temporarily unavailable)"));
    }
  }
}

// The regions running when the run is cancelled stop at their next
// operation instead of running every one; what such a region could not
// write is in the cancelled run's summary.
TEST_F(RegionRun, ACancelledRunStopsItsRegionsAtTheirNextOperation) {
  CancelToken cancel;
  use_worker(
      [&](const RegionTask& t) {
        fs::create_directories(t.output_dir);
        test::write_file(t.output_dir / "masked_measurements", "x");
        cancel.set();  // while the region runs
        return _region_worker(t);
      },
      1u);
  Workflow wf = region_workflow(3);
  wf.result_operations = {result_op("count.objects")};
  test::TempDir dir;
  test::LogCapture log;
  EXPECT_THROW(Executor().run_and_save(*make_capture(), wf, dir.path(), {.cancel_event = &cancel}),
               CancelledError);
  const std::vector<fs::path> folders = list_dir(dir.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path region = folders[0] / "results/roi_1";
  EXPECT_TRUE(fs::is_directory(region));
  EXPECT_FALSE(fs::exists(region / "masked_results/E1P1N1_numerical_results.txt"));
  EXPECT_FALSE(fs::exists(region / "result_summary.txt"));
  EXPECT_FALSE(fs::exists(folders[0] / "results/roi_2"));
  EXPECT_TRUE(log.has("INFO", "Executor: Region 1 (1) stopped by the cancellation"));
  EXPECT_FALSE(log.contains("raised an exception"));
  const std::string summary = test::read_file(folders[0] / "result_summary.txt");
  EXPECT_NE(summary.find("Cancelled: "), std::string::npos) << summary;
  EXPECT_NE(summary.find("Failed Writes:\n  - results/roi_1/masked_measurements/AAA_1/F0.tiff\n"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace vx
