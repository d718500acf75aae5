// Loading a capture into the state, showing images and inspecting what the
// workflow produces between its steps.
#include <QString>
#include <algorithm>
#include <exception>

#include "controller/controller.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Totals the masks stacked on each measurement, so three measurements with two masks apiece give
// 6. Empty measurement pointers are skipped. The loading code uses it only to decide whether to
// warn that masks are about to be lost.
int64_t mask_count(const CaptureSet& capture) {
  int64_t total = 0;
  for (const auto& [code, m] : capture.measurements()) {
    if (m) total += static_cast<int64_t>(m->masks().size());
  }
  return total;
}

// Goes by the file name alone and never opens the file. The extension keeps its dot and is
// lowercased first, so "LEAF.PNG" is looked up as ".png"; entries in the extension list must
// therefore be lowercase with a leading dot to match.
bool is_photograph(const fs::path& path) {
  const std::string ext = text::lower(path_text(path.extension()));
  const std::vector<std::string>& exts = photograph_extensions();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// "MASK DEBUG: PSD.F0 AFTER masking - Mean: 31.46, Zero pixels: 100/400 (25.0%)".
void log_masked_image_stats(const std::string& code, const std::string& name, const Image& image) {
  // Flattening to one channel makes each channel value count as a "pixel" in the log: a 10x10
  // image with 4 channels becomes 10 rows of 40 values, a total of 400. Converting to double first
  // lets one loop serve every source type.
  const cv::Mat values = arr::astype(image, DType::Float64).mat().reshape(1);
  const int64_t total = static_cast<int64_t>(values.total());
  // Also keeps the two divisions below from dividing by zero.
  if (total == 0) return;  // nothing to describe
  double sum = 0.0;
  int64_t zero = 0;
  for (int r = 0; r < values.rows; ++r) {
    const double* row = values.ptr<double>(r);
    for (int c = 0; c < values.cols; ++c) {
      sum += row[c];
      // Counts exact zeros, whether the mask produced them or the image already held them, so the
      // percentage is an upper hint of masked area and not a measure of it. With 100 zeros in 400
      // values it comes to 25.0.
      if (row[c] == 0.0) ++zero;
    }
  }
  const double mean = sum / static_cast<double>(total);
  const double percent = static_cast<double>(zero) / static_cast<double>(total) * 100.0;
  logger.info("MASK DEBUG: " + code + "." + name + " AFTER masking - Mean: " +
              text::fixed(mean, 2) + ", Zero pixels: " + std::to_string(zero) + "/" +
              std::to_string(total) + " (" + text::fixed(percent, 1) + "%)");
}

}  // namespace

// --------------------------------------------------------- Capture loading

Controller::CaptureLoadResult Controller::_do_load_capture(const fs::path& file_path) const {
  // Reads the capture without touching the state; publishing it is left to
  // _on_capture_load_success. Whatever goes wrong in either reader leaves here as one RuntimeError
  // that names the path, so the caller has a single kind of failure to handle.
  const std::string path = path_text(file_path);
  try {
    std::shared_ptr<const CaptureSet> capture;
    if (is_photograph(file_path)) {
      logger.info("Loading as image file: " + path);
      capture = load_capture_from_image(file_path);
    } else {
      logger.info("Loading using standard capture loader: " + path);
      capture = capture_reader(file_path);
    }
    // A reader may return null instead of throwing. Throwing inside the try sends that case
    // through the catch below, so it gets the same path prefix as other failures.
    if (!capture) throw RuntimeError("no capture was read");
    return CaptureLoadResult{std::move(capture), file_path};
  } catch (const std::exception& e) {
    throw RuntimeError("Failed to load capture from " + path + ": " + e.what());
  }
}

// Makes a loaded capture the current one. The order matters: the capture is set first, then cached
// mask results are dropped, then the workflow is made if needed, and the phase is derived last
// from the finished state. An exception at any step goes to _on_capture_load_error, which leaves
// no current capture; the previous one is not restored.
void Controller::_on_capture_load_success(const CaptureLoadResult& result) {
  try {
    const std::shared_ptr<const CaptureSet>& capture = result.capture_group;
    if (!capture) throw ValueError("The load result holds no capture");
    // Must run before set_current_capture, while the state still holds the old capture. It only
    // warns; the replacement goes ahead.
    if (const std::shared_ptr<const CaptureSet> old = state.current_capture()) {
      if (const int64_t n = mask_count(*old); n > 0) {
        logger.warning("MASK LOSS WARNING: _on_capture_load_success() replacing capture with " +
                       std::to_string(n) + " masks! Old: " + old->name() +
                       ", New: " + capture->name());
      }
    }
    state.set_current_capture(capture);
    // Cached mask results were computed for the previous capture and must not be served for the
    // new one.
    clear_mask_result_cache();
    // Read once so that both tests below act on the same mode. An unset mode compares unequal to
    // both strings and so is treated like an interactive session.
    const std::optional<std::string> mode = state.processing_mode();
    state.update([&](AppStateFields& f) {
      f.show(StatusNote::success("Loaded capture: " + capture->name() + " with " +
                                 std::to_string(capture->get_measurement_types().size()) +
                                 " measurements"));
      // An existing workflow survives the loading of another capture; a new one, named after the
      // capture, is made only when there is none. Batch and watcher modes get neither a new
      // workflow here nor the dependency handling below.
      if (mode != "batch" && mode != "watcher" && !f.current_workflow) {
        f.current_workflow = std::make_shared<Workflow>(new_workflow(capture->name()));
      }
    });
    if (mode != "batch" && mode != "watcher") handle_mask_dependencies();
    state.derive_phase();
  } catch (const std::exception& e) {
    logger.error(std::string("Error in capture load success handler: ") + e.what());
    _on_capture_load_error(std::string("Error processing loaded capture: ") + e.what());
  }
}

// Ends a failed load with no current capture, an empty mask result cache and a message for the
// user. Its own try block matters because it is called from catch blocks, where a second exception
// would otherwise escape to the caller.
void Controller::_on_capture_load_error(const std::string& error_message) {
  try {
    logger.error("Capture loading failed: " + error_message);
    state.set_current_capture(nullptr);
    clear_mask_result_cache();
    show_failure("Failed to load capture: " + error_message);
  } catch (const std::exception& e) {
    logger.error(std::string("Error in capture load error handler: ") + e.what());
  }
}

void Controller::load_capture_from_file(const std::optional<fs::path>& file_path) {
  logger.info("Controller.load_capture_from_file: Loading capture from " +
              (file_path ? path_text(*file_path) : std::string("None")));
  // No path or an empty one counts as a deselection, not an error: the capture is cleared, a
  // success note is shown and the current workflow stays as it is.
  if (!file_path || file_path->empty()) {
    state.update([](AppStateFields& f) {
      f.current_capture.reset();
      f.show(StatusNote::success("No file selected"));
    });
    return;
  }
  if (const std::shared_ptr<const CaptureSet> current = state.current_capture()) {
    if (const int64_t n = mask_count(*current); n > 0) {
      logger.warning("MASK LOSS WARNING: load_capture_from_file() called while " +
                     std::to_string(n) + " masks are applied! Current: " + current->name() +
                     ", Loading: " + path_text(*file_path));
    }
  }
  // Declared outside the try so that only the reading is guarded here. The success handler deals
  // with its own errors, and calling it inside this try could report one failure twice.
  CaptureLoadResult result;
  try {
    result = _do_load_capture(*file_path);
  } catch (const std::exception& e) {
    _on_capture_load_error(e.what());
    return;
  }
  _on_capture_load_success(result);
}

// The whole search runs inside the callback given to on_interface_thread, since it calls into
// panels. The first registered panel that offers auto-selection gets the call and the search stops
// there.
void Controller::_trigger_auto_selection() {
  on_interface_thread("_trigger_auto_selection", [this] {
    try {
      logger.info("Controller._trigger_auto_selection: Looking for measurements panel");
      for (IPanel* panel : registered_panels()) {
        // Registration is checked before the panel is used, so the pointer is not followed once
        // the panel has been unregistered. The order of the two tests must stay.
        if (!is_registered(panel) || !panel->offers_auto_select_default_image()) continue;
        logger.info(
            "Controller._trigger_auto_selection: Found measurements panel, triggering "
            "auto-selection");
        panel->auto_select_default_image();
        return;
      }
      logger.warning("Controller._trigger_auto_selection: No measurements panel found");
    } catch (const std::exception& e) {
      logger.error(std::string("Controller._trigger_auto_selection: Error - ") + e.what());
    }
  });
}

// ------------------------------------------- Image display and inspection

void Controller::show_image_in_viewer(const Image& image_data, const std::string& context_info,
                                      const std::string& /*measurement_type*/,
                                      const std::string& image_key) {
  try {
    // Said before the viewer draws: a picture it cannot make is said after.
    show_success("Displaying: " + context_info);
    emit events.image_selected(QString::fromStdString(context_info),
                               QString::fromStdString(image_key), image_data, std::nullopt);
  } catch (const std::exception& e) {
    show_failure(std::string("Failed to display image: ") + e.what());
  }
}

void Controller::show_image_in_viewer_without_refresh(const Image& image_data,
                                                      const std::string& context_info,
                                                      const std::string& measurement_type,
                                                      const std::string& image_key) {
  show_image_in_viewer(image_data, context_info, measurement_type, image_key);
}

// Previews a single mask step: builds the mask for that index, applies it to the current capture
// and returns the mask, the masked images and the step's settings. An index out of range gives
// nullopt silently; an exception also gives nullopt but is logged.
std::optional<Controller::MaskIntermediateResult> Controller::generate_mask_intermediate_results(
    int64_t mask_index) {
  try {
    const std::shared_ptr<const CaptureSet> capture = _cap();
    const std::shared_ptr<const Workflow> wf = _wf();
    if (mask_index < 0 || mask_index >= static_cast<int64_t>(wf->mask_operations.size())) {
      return std::nullopt;
    }
    MaskIntermediateResult out;
    // Passed to build_mask to be filled and then on to apply_mask, so the mask has to be built
    // first.
    ValueMap findings;
    out.mask = executor.build_mask(*capture, *wf, mask_index, &findings);
    const std::shared_ptr<CaptureSet> masked =
        capture->apply_mask(out.mask, "unknown", std::nullopt, false, findings);
    for (const auto& [code, m] : masked->measurements()) {
      // Measurements without images get no entry, so callers can't expect each measurement code in
      // masked_images.
      if (!m->images().empty()) out.masked_images[code] = m->images();
    }
    out.mask_operation = wf->mask_operations[static_cast<size_t>(mask_index)];
    return out;
  } catch (const std::exception& e) {
    logger.error(std::string("Controller.generate_mask_intermediate_results: Error generating mask "
                             "intermediate results - ") +
                 e.what());
    return std::nullopt;
  }
}

// Previews one result operation on the masked capture. Unlike the mask preview, it passes no index
// to build_mask, so the mask is not tied to a single step. Earlier result operations are not run
// first.
std::optional<Controller::OperationIntermediateResult>
Controller::generate_operation_intermediate_results(int64_t operation_index) {
  try {
    const std::shared_ptr<const CaptureSet> capture = _cap();
    const std::shared_ptr<const Workflow> wf = _wf();
    if (operation_index < 0 ||
        operation_index >= static_cast<int64_t>(wf->result_operations.size())) {
      return std::nullopt;
    }
    ValueMap findings;
    const Image mask = executor.build_mask(*capture, *wf, std::nullopt, &findings);
    const std::shared_ptr<const CaptureSet> masked =
        capture->apply_mask(mask, "unknown", std::nullopt, false, findings);
    const ResultOperationConfig entry = wf->result_operations[static_cast<size_t>(operation_index)];
    const std::unique_ptr<ResultOperation> op =
        get_result_operation(entry.op).create_result_operation();
    OperationIntermediateResult out{op->run(*masked, nullptr, entry.params), entry, masked};
    return out;
  } catch (const std::exception& e) {
    logger.error(std::string("Controller.generate_operation_intermediate_results: Error generating "
                             "operation intermediate results - ") +
                 e.what());
    return std::nullopt;
  }
}

// Builds a new capture whose images are masked with one entry of each measurement's mask stack.
// The source capture is left unchanged.
std::shared_ptr<CaptureSet> Controller::_create_masked_capture_for_index(const CaptureSet& capture,
                                                                         int64_t mask_index) const {
  const std::string index = std::to_string(mask_index);
  logger.info("Creating masked capture for mask index " + index);
  CaptureSet::Measurements measurements;
  for (const auto& [code, m] : capture.measurements()) {
    const int64_t stack = static_cast<int64_t>(m->masks().size());
    // With a stack of 3, indexes 0 to 2 pass; 3 or a negative index falls to the else branch. The
    // test is made per measurement, so one result can mix masked and original measurements.
    if (stack > 0 && mask_index >= 0 && mask_index < stack) {
      logger.info("MASK DEBUG: Processing measurement " + code + " with " + std::to_string(stack) +
                  " masks for index " + index);
      // Cloned because the measurement is shared with the source capture; set_images below must
      // change only the copy.
      std::unique_ptr<Measurement> copy = m->clone();
      const std::shared_ptr<const ImageSet> masked = copy->get_masked_images(mask_index);
      if (masked && !masked->empty()) {
        copy->set_images(std::make_shared<ImageSet>(*masked));
        logger.info("MASK DEBUG: Replaced images in " + code + " with masked versions from index " +
                    index);
        for (const auto& [name, image] : copy->images()) {
          if (!image.empty()) log_masked_image_stats(code, name, image);
        }
      } else {
        logger.warning("MASK DEBUG: Failed to get masked images for " + code + " at index " +
                       index);
      }
      // Stored even when no masked images came back; the clone then still carries its original
      // images, so the measurement is not dropped from the result.
      measurements[code] = std::shared_ptr<const Measurement>(std::move(copy));
    } else {
      logger.warning("MASK DEBUG: Measurement " + code + " has no mask at index " + index +
                     ", using original");
      // Shares the original measurement instead of copying it, which is fine as long as nobody
      // modifies it through the new capture.
      measurements[code] = m;
    }
  }
  // The index goes into the name, so "plot" with index 2 becomes "plot_mask_2". Header and bands
  // are carried over from the source.
  auto out = std::make_shared<CaptureSet>(capture.name() + "_mask_" + index, capture.header(),
                                          std::move(measurements), capture._bands());
  logger.info("Created masked capture with " + std::to_string(out->measurements().size()) +
              " measurements with updated images");
  return out;
}

}  // namespace vx
