// The executor's region stage: finding the region operation and its
// regions, the mask chain without it, and the parallel runs of the regions
// on a pool of their own, each on its cut of the capture.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "operations/mask/op_scan.h"
#include "workflow/executor.h"
#include "workflow/executor_steps.h"

namespace vx {

namespace fs = std::filesystem;
using namespace executor_steps;

namespace {

Image as_bool(const Image& mask) {
  return mask.dtype() == DType::Bool ? mask : arr::astype(mask, DType::Bool);
}

// Rows [y, y + h) and columns [x, x + w) of `img`, clipped to it, as an
// independent copy (the same cut as CaptureSet::crop makes).
Image cut_to_box(const Image& img, const ValueMap& bbox) {
  auto range = [](int64_t start, int64_t length, int size) {
    const int64_t lo = std::clamp<int64_t>(start, 0, size);
    const int64_t end = length > std::numeric_limits<int64_t>::max() - start
                            ? std::numeric_limits<int64_t>::max()
                            : start + length;
    const int64_t hi = std::clamp<int64_t>(end, lo, size);
    return cv::Range(static_cast<int>(lo), static_cast<int>(hi));
  };
  const cv::Range rows = range(bbox.at("y").as_int(), bbox.at("height").as_int(), img.rows());
  const cv::Range cols = range(bbox.at("x").as_int(), bbox.at("width").as_int(), img.cols());
  if (rows.empty() || cols.empty()) {
    return Image(cv::Mat(rows.size(), cols.size(), img.mat().type()), img.dtype());
  }
  return Image(img.mat()(rows, cols).clone(), img.dtype());
}

// ---- Region pool ----

// A fixed set of threads running region jobs: as many as asked for or as
// the system could make; with none, the thread that waits runs the jobs one
// after the other. Jobs start in submission order; finished jobs are
// reported in the order they finished. Closing (also on destruction) runs
// what is still queued and joins the threads. The regions already keep
// every processor busy: a job's own parallel loops and side tasks run on
// its thread.
class RegionPool {
 public:
  using Job = std::function<RegionResult()>;

  explicit RegionPool(size_t workers) {
    std::string failure;
    threads_ = start_threads(
        workers, [this] { work(); }, &failure);
    if (threads_.size() < workers) {
      logger.warning("Executor: " + std::to_string(threads_.size()) + " of " +
                     std::to_string(workers) + " region threads could be started (" + failure +
                     ")" + (threads_.empty() ? "; the regions run one after the other" : ""));
    }
  }

  // The threads that run the jobs (0: the waiting thread runs them).
  size_t threads() const { return threads_.size(); }
  ~RegionPool() { close(); }
  RegionPool(const RegionPool&) = delete;
  RegionPool& operator=(const RegionPool&) = delete;

  size_t submit(Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t id = next_id_++;
    queue_.push_back({id, std::move(job)});
    work_cv_.notify_one();
    return id;
  }

  // Blocks until at least one of `ids` has finished; returns those that
  // have, in the order they finished.
  std::vector<size_t> wait_any(const std::vector<size_t>& ids) {
    if (threads_.empty()) run_next();
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<size_t> done;
    done_cv_.wait(lock, [&] {
      done.clear();
      for (size_t id : ids) {
        if (finished_.count(id)) done.push_back(id);
      }
      return !done.empty();
    });
    std::sort(done.begin(), done.end(),
              [&](size_t a, size_t b) { return finished_[a].seq < finished_[b].seq; });
    return done;
  }

  // The job's result; its failure is raised here.
  RegionResult result(size_t id) {
    Finished f;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = finished_.find(id);
      if (it == finished_.end()) throw RuntimeError("Region task has not finished");
      f = std::move(it->second);
      finished_.erase(it);
    }
    if (f.error) std::rethrow_exception(f.error);
    return std::move(f.result);
  }

  // Drops the jobs that have not started; returns their ids.
  std::vector<size_t> cancel_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<size_t> dropped;
    for (const Queued& q : queue_) dropped.push_back(q.id);
    queue_.clear();
    return dropped;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    if (threads_.empty()) {
      while (run_next()) {
      }
    }
  }

 private:
  struct Queued {
    size_t id;
    Job job;
  };
  struct Finished {
    size_t seq = 0;
    RegionResult result;
    std::exception_ptr error;
  };

  void work() {
    const SerialLoops serial;
    for (;;) {
      Queued q;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        q = std::move(queue_.front());
        queue_.pop_front();
      }
      run(std::move(q));
    }
  }

  // Without threads: the next queued job on the calling thread; false when
  // there is none.
  bool run_next() {
    Queued q;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    run(std::move(q));
    return true;
  }

  void run(Queued q) {
    Finished f;
    try {
      f.result = q.job();
    } catch (...) {
      f.error = std::current_exception();
    }
    q.job = nullptr;  // the task's copies go before the result is reported
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f.seq = next_seq_++;
      finished_[q.id] = std::move(f);
    }
    done_cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Queued> queue_;
  std::unordered_map<size_t, Finished> finished_;
  std::vector<std::thread> threads_;
  size_t next_id_ = 0;
  size_t next_seq_ = 0;
  bool stopping_ = false;
};

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::optional<RegionRunHooks>& hooks_slot() {
  static std::optional<RegionRunHooks> hooks;
  return hooks;
}

std::optional<RegionRunHooks> current_hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  return hooks_slot();
}

}  // namespace

void set_region_run_hooks_for_testing(std::optional<RegionRunHooks> hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

// ------------------------------------------------------- Region operation

std::vector<MaskOperationConfig> Executor::_detect_roi_operations(const Workflow& wf) const {
  const MaskOps ops = MASK_OPS();
  std::vector<MaskOperationConfig> found;
  for (const MaskOperationConfig& step : wf.mask_operations) {
    if (is_region_step(ops, step)) found.push_back(step);
  }
  return found;
}

std::optional<RoiRegions> Executor::_extract_roi_regions(
    const CaptureSet& capture, Workflow& wf, const std::optional<Image>& current_mask) const {
  const MaskOps ops = MASK_OPS();
  std::vector<MaskOperationConfig*> steps;
  for (MaskOperationConfig& step : wf.mask_operations) {
    if (is_region_step(ops, step)) steps.push_back(&step);
  }
  if (steps.empty()) return std::nullopt;
  if (steps.size() > 1) {
    std::vector<std::string> keys;
    for (const MaskOperationConfig* s : steps) keys.push_back(s->op);
    const std::string message =
        "Multiple ROI operations detected (" + std::to_string(steps.size()) +
        "). Only one ROI operation is supported per workflow. Found: " + text::text_list(keys);
    logger.error(message);
    throw ValueError(message);
  }

  MaskOperationConfig& step = *steps.front();
  const OperationClass& cls = lookup_step_class(ops, step.op);
  std::unique_ptr<MaskStepOperation> instance = cls.create_mask_step();

  // The region operation reads the mask so far from its own parameter map;
  // the entry never outlives the call.
  ParamMap& params = step.params;
  params["current_mask"] = current_mask ? Value(*current_mask) : Value(nullptr);
  struct EraseCurrentMask {
    ParamMap& params;
    ~EraseCurrentMask() { params.erase("current_mask"); }
  } erase_after{params};

  auto* roi = dynamic_cast<RoiOperation*>(instance.get());
  if (roi == nullptr) {
    const std::string message =
        "ROI operation " + step.op + " must implement get_roi_regions() method";
    logger.error(message);
    throw ValueError(message);
  }
  RoiRegions regions = roi->get_roi_regions(capture, params);
  logger.info("ROI operation detected: " + step.op + " with " + std::to_string(regions.size()) +
              " regions");
  return regions;
}

MaskChainResult Executor::_build_mask_excluding_rois(const CaptureSet& capture,
                                                     const Workflow& wf) const {
  const MaskOps ops = MASK_OPS();
  MaskChainResult chain;
  for (size_t i = 0; i < wf.mask_operations.size(); ++i) {
    const MaskOperationConfig& step = wf.mask_operations[i];
    const OperationClass& cls = lookup_step_class(ops, step.op);
    if (cls.is_roi_operation()) {
      logger.debug("Skipping ROI operation during global mask build: " + step.op);
      continue;
    }
    StepOutcome outcome = run_mask_step(ops, step, capture, chain.mask);
    chain.mask = std::move(outcome.mask);
    add_findings(chain.findings, outcome.findings);
    if (outcome.failure) chain.failures.push_back({i + 1, step.op, *outcome.failure});
  }
  return chain;
}

ValueMap Executor::_get_mask_bounding_box(const Image& mask) const {
  cv::Mat inside;
  if (mask.dtype() == DType::Int64) {
    inside = cv::Mat::zeros(mask.rows(), mask.cols(), CV_8U);
    for (int r = 0; r < mask.rows(); ++r) {
      const int64_t* src = mask.row<int64_t>(r);
      uint8_t* dst = inside.ptr<uint8_t>(r);
      for (int c = 0, c_end = mask.cols(); c < c_end; ++c) dst[c] = src[c] > 0 ? 1 : 0;
    }
  } else if (!mask.empty()) {
    inside = mask.mat() > 0;
  }
  std::vector<cv::Point> points;
  if (!inside.empty()) cv::findNonZero(inside, points);
  ValueMap box;
  if (points.empty()) {
    logger.warning("Empty mask detected, using full image bounds");
    box["x"] = 0;
    box["y"] = 0;
    box["width"] = mask.cols();
    box["height"] = mask.rows();
    return box;
  }
  const cv::Rect r = cv::boundingRect(points);
  box["x"] = r.x;
  box["y"] = r.y;
  box["width"] = r.width;
  box["height"] = r.height;
  return box;
}

// ------------------------------------------------------- Parallel region runs

std::shared_ptr<const CaptureSet> Executor::_crop_capture_for_region(const CaptureSet& capture,
                                                                     const ValueMap& bbox) const {
  std::shared_ptr<const CaptureSet> cut = capture.crop(bbox);
  const bool stacks = any_measurement_masked(*cut);
  if (!stacks && capture._bands().empty()) return cut;

  // The crop keeps full-size mask stacks and bands; a region must meet
  // nothing of another shape. Its images already are the cut (masked)
  // ones; the region's own mask is applied to them later.
  CaptureSet::Measurements measurements;
  for (const auto& [code, m] : cut->measurements()) {
    if (m->masks().empty()) {
      measurements[code] = m;
      continue;
    }
    std::unique_ptr<Measurement> copy = m->clone();
    copy->clear_masks();
    measurements[code] = std::move(copy);
  }
  ImageSet bands;
  for (const auto& [name, band] : capture._bands()) {
    bands[name] = band.empty() ? band : cut_to_box(band, bbox);
  }
  auto region = std::make_shared<CaptureSet>(cut->name(), cut->header(), std::move(measurements),
                                             std::move(bands));
  region->operation_metadata() = cut->operation_metadata();
  return region;
}

namespace {

std::string region_path_label(const std::string& region_label, int64_t region_num) {
  if (region_label_usable(region_label)) return region_label;
  return std::to_string(region_num);
}

}  // namespace

std::string Executor::_region_path_label(const std::string& region_label, int64_t region_num) {
  return region_path_label(region_label, region_num);
}

namespace {

// The folder of each region: "roi_" and its path label; never two regions
// in one folder.
std::vector<std::string> region_folder_names(const RoiRegions& regions) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (size_t i = 0; i < regions.size(); ++i) {
    const int64_t num = static_cast<int64_t>(i) + 1;
    std::string name = "roi_" + region_path_label(regions[i].label, num);
    while (!used.insert(text::lower(name)).second) name += "_" + std::to_string(num);
    names.push_back(std::move(name));
  }
  return names;
}

// The box a region's capture is cut to and its effective mask in that box.
struct RegionCut {
  ValueMap bbox;
  Image mask;
};

// The box of the region's own pixels (the whole frame for a region without
// any); the mask is the region's, combined with `global` when given.
RegionCut cut_region(const RoiRegion& region, const std::optional<Image>& global) {
  const cv::Size frame = region.frame_size();
  cv::Rect box = region.box();
  Image effective = region.box_mask();
  if (region.empty()) {
    logger.warning("Empty mask detected, using full image bounds");
    box = cv::Rect(cv::Point(0, 0), frame);
    effective = Image::zeros(frame.height, frame.width, DType::Bool);
  }
  if (global) {
    if (global->rows() != frame.height || global->cols() != frame.width) {
      throw ValueError("Region " + region.label + " mask (" + std::to_string(frame.height) + ", " +
                       std::to_string(frame.width) + ") does not match the global mask " +
                       global->shape_text());
    }
    cv::Mat both;
    cv::bitwise_and(effective.mat(), global->mat()(box), both);
    effective = Image(both, DType::Bool);
  }
  RegionCut cut;
  cut.bbox["x"] = box.x;
  cut.bbox["y"] = box.y;
  cut.bbox["width"] = box.width;
  cut.bbox["height"] = box.height;
  cut.mask = std::move(effective);
  return cut;
}

// A region that failed as a whole: its error's key ("roi_<path label>") and
// message.
using RegionFailure = std::pair<std::string, std::string>;

// Takes the regions' results as they finish, in any order, and merges them
// into the stage's in region order, so combined tables, first-wins keys and
// the order of the errors do not depend on thread timing. A region that
// failed is merged as its failure, if it has one, and nothing else.
class RegionMerger {
 public:
  RegionMerger(RegionRunResult& out, const CaptureIdentity& identity, WriteReport* report)
      : out_(out), identity_(identity), report_(report) {}

  void add(int64_t region_num, std::optional<RegionResult> result, const std::string& label,
           std::optional<RegionFailure> failure = std::nullopt) {
    held_[region_num] = Held{std::move(result), label, std::move(failure)};
    merge_ready(false);
  }
  // After a cancellation the regions that did finish are still merged.
  void finish() { merge_ready(true); }

 private:
  struct Held {
    std::optional<RegionResult> result;  // none: the region failed
    std::string label;
    std::optional<RegionFailure> failure;
  };

  void merge_ready(bool all) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (!all && it->first != next_to_merge_) break;
      Held& held = it->second;
      if (held.result) merge(*held.result, held.label);
      if (held.failure && !out_.all_operation_errors.count(held.failure->first)) {
        out_.all_operation_errors[held.failure->first] = held.failure->second;
      }
      next_to_merge_ = it->first + 1;
      it = held_.erase(it);
    }
  }

  void merge(RegionResult& r, const std::string& label) {
    for (const auto& [key, error] : r.operation_errors) {
      if (!out_.all_operation_errors.count(key)) out_.all_operation_errors[key] = error;
    }
    if (report_) report_->add_all(r.write_failures);
    out_.all_region_metrics[label] = std::move(r.batch_tables);
    for (const auto& [key, row] : r.global_rows) {
      if (!out_.combined_global_rows.count(key)) out_.combined_global_rows[key] = row;
    }
    for (const auto& [key, table] : r.aggregated_csv) {
      if (!table.empty()) add_tagged_rows(key, table, label);
    }
  }

  void add_tagged_rows(const std::string& key, const TableRows& table, const std::string& label) {
    TableRows tagged;
    for (size_t i = 1; i < table.size(); ++i) {
      ValueList row{identity_.filename, identity_.date, identity_.time, label};
      row.insert(row.end(), table[i].begin(), table[i].end());
      tagged.push_back(std::move(row));
    }
    auto it = out_.combined_aggregated_csv.find(key);
    if (it == out_.combined_aggregated_csv.end()) {
      ValueList header{"Filename", "Date", "Time", "ROI"};
      header.insert(header.end(), table.front().begin(), table.front().end());
      TableRows combined{std::move(header)};
      combined.insert(combined.end(), std::make_move_iterator(tagged.begin()),
                      std::make_move_iterator(tagged.end()));
      out_.combined_aggregated_csv[key] = std::move(combined);
    } else {
      TableRows& combined = it.value();
      combined.insert(combined.end(), std::make_move_iterator(tagged.begin()),
                      std::make_move_iterator(tagged.end()));
    }
  }

  RegionRunResult& out_;
  const CaptureIdentity& identity_;
  WriteReport* report_;
  std::map<int64_t, Held> held_;
  int64_t next_to_merge_ = 1;
};

// A failed region is logged, and listed in the errors under
// "roi_<path label>"; the others go on.
RegionFailure region_failure(int64_t region_num, const std::string& label, const std::string& what,
                             const std::exception* e) {
  const std::string message =
      "Region " + std::to_string(region_num) + " (" + label + ") raised an exception: " + what;
  if (e) {
    logger.error("Executor: " + message, *e);
  } else {
    logger.error("Executor: " + message);
  }
  return {"roi_" + region_path_label(label, region_num), message};
}

// The regions on the pool: as many at a time as it has threads, the next
// one submitted as one finishes, each result merged in region order. The
// stage stops submitting once the run is cancelled.
class RegionStage {
 public:
  using Worker = std::function<RegionResult(const RegionTask&)>;
  using Cut = std::function<std::shared_ptr<const CaptureSet>(const ValueMap& bbox)>;

  // `common`: the fields every region's task shares; its output_dir is the
  // folder that holds the regions' folders.
  RegionStage(const RoiRegions& regions, RegionTask common, std::optional<Image> global,
              size_t max_workers, Worker worker, Cut cut, const RunContext& run,
              RegionRunResult& out)
      : regions_(regions),
        common_(std::move(common)),
        global_(std::move(global)),
        max_workers_(max_workers),
        worker_(std::move(worker)),
        cut_(std::move(cut)),
        run_(run),
        out_(out),
        folder_names_(region_folder_names(regions)),
        merger_(out, common_.identity, run.report),
        pool_(max_workers) {}

  void run() {
    // As many regions at a time as there are threads to run them.
    in_flight_ = std::clamp<size_t>(pool_.threads(), 1, max_workers_);
    while (next_ < regions_.size() && active_.size() < in_flight_ &&
           !is_cancelled(run_.cancel_event)) {
      submit_next();
    }
    bool cancel_seen = false;
    while (!active_.empty()) {
      if (!cancel_seen && is_cancelled(run_.cancel_event)) {
        logger.info("Executor: Cancelled during region processing");
        cancel_seen = true;
        // The regions not started are dropped; those running stop at their
        // next operation, and what one of them finished whole is merged.
        for (size_t id : pool_.cancel_pending()) active_.erase(id);
        continue;
      }
      std::vector<size_t> ids;
      for (const auto& [id, idx] : active_) ids.push_back(id);
      for (size_t id : pool_.wait_any(ids)) collect(id);
    }
    // Regions left out or stopped by the cancellation.
    if (cancel_seen || stopped_ || next_ < regions_.size()) out_.cancelled = true;
    merger_.finish();
    pool_.close();
  }

 private:
  void submit_next() {
    const size_t idx = next_++;
    const RoiRegion& region = regions_[idx];
    const int64_t region_num = static_cast<int64_t>(idx) + 1;
    const std::string of_total = "/" + std::to_string(regions_.size());
    send(run_.progress_cb, "STATUS_ONLY:Preparing region " + std::to_string(region_num) + of_total +
                               " (" + region.label + ")...");
    RegionCut cut = cut_region(region, global_);
    auto task = std::make_shared<RegionTask>(common_);
    task->cropped_mask = std::move(cut.mask);
    task->output_dir = common_.output_dir / folder_names_[idx];
    task->region_num = region_num;
    task->region_label = region.label;
    // The capture is cut on the region's own thread: the cut of every frame
    // is most of a region's preparation, and the calling thread would do
    // them one after the other. A failure of the cut is the region's.
    const size_t id =
        pool_.submit([cut_capture = cut_, bbox = std::move(cut.bbox), task, worker = worker_]() {
          task->capture = cut_capture(bbox);
          return worker(*task);
        });
    active_[id] = idx;
    logger.info("Submitted region " + std::to_string(region_num) + of_total +
                " (label: " + region.label + ")");
  }

  void collect(size_t id) {
    const size_t idx = active_.at(id);
    active_.erase(id);
    if (next_ < regions_.size() && !is_cancelled(run_.cancel_event)) submit_next();
    const int64_t region_num = static_cast<int64_t>(idx) + 1;
    const std::string& label = regions_[idx].label;
    std::optional<RegionResult> result;
    std::optional<RegionFailure> failure;
    try {
      RegionResult r = pool_.result(id);
      send(run_.progress_cb, "Completed region " + std::to_string(region_num) + "/" +
                                 std::to_string(regions_.size()) + " (" + label + ")");
      result = std::move(r);
    } catch (const CancelledError&) {
      // Stopped by the run's cancellation: no failure of its own.
      stopped_ = true;
      logger.info("Executor: Region " + std::to_string(region_num) + " (" + label +
                  ") stopped by the cancellation");
    } catch (const std::exception& e) {
      failure = region_failure(region_num, label, error_text(e), &e);
    } catch (...) {
      failure = region_failure(region_num, label, "unknown error", nullptr);
    }
    merger_.add(region_num, std::move(result), label, std::move(failure));
  }

  const RoiRegions& regions_;
  const RegionTask common_;
  const std::optional<Image> global_;
  const size_t max_workers_;
  const Worker worker_;
  const Cut cut_;
  const RunContext& run_;
  RegionRunResult& out_;
  const std::vector<std::string> folder_names_;
  RegionMerger merger_;
  std::map<size_t, size_t> active_;  // pool job id -> region index
  size_t next_ = 0;                  // the next region to submit
  size_t in_flight_ = 1;             // regions submitted at a time
  bool stopped_ = false;             // a region stopped by the cancellation
  RegionPool pool_;                  // last: closed before the rest goes
};

}  // namespace

RegionRunResult Executor::_run_roi_regions_parallel(const RoiRegions& roi_region_masks,
                                                    const CaptureSet& capture, const Workflow& wf,
                                                    const MaskChainResult& global_chain,
                                                    bool reset_mask_chain, const RunFolder& folder,
                                                    const CaptureIdentity& identity,
                                                    const RunContext& run) const {
  const std::optional<RegionRunHooks> hooks = current_hooks();
  const size_t total = roi_region_masks.size();
  unsigned processors = hooks && hooks->processor_count ? *hooks->processor_count
                                                        : std::thread::hardware_concurrency();
  if (processors == 0) processors = 4;
  const size_t max_workers = std::max<size_t>(1, std::min<size_t>(total, processors));
  // One set of picture threads serves every region's pass.
  FileWriterThreads writers(std::clamp<unsigned>(processors, 1, 8));
  logger.info("Starting parallel region processing: " + std::to_string(total) + " regions, " +
              std::to_string(max_workers) + " workers");

  RegionRunResult out;
  if (total == 0) return out;

  std::optional<Image> global;
  if (!reset_mask_chain && global_chain.mask) global = as_bool(*global_chain.mask);
  RegionTask common{.capture_name = folder.capture_name_safe,
                    // One copy of the workflow serves every region; the
                    // regions only read it.
                    .wf = std::make_shared<const Workflow>(wf),
                    .output_dir = folder.path / "results",
                    .total_regions = static_cast<int64_t>(total),
                    .identity = identity,
                    .writers = &writers,
                    .failed_mask_steps = global_chain.failures,
                    .cancel_event = run.cancel_event,
                    .report = run.report};
  RegionStage stage(
      roi_region_masks, std::move(common), std::move(global), max_workers,
      hooks && hooks->worker ? hooks->worker : &_region_worker,
      [this, &capture](const ValueMap& bbox) { return _crop_capture_for_region(capture, bbox); },
      run, out);
  stage.run();
  return out;
}

RegionResult _region_worker(const RegionTask& task) {
  Executor executor;
  return executor._save_region_analysis(
      task, RunContext{.cancel_event = task.cancel_event, .writers = task.writers});
}

}  // namespace vx
