// The mask operation being set up and its plain preview, the mask chain's
// accumulated mask, step-aware preview and step cache, and adding and
// removing mask steps.
#include <exception>
#include <opencv2/core.hpp>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

// The caller owns the step object, so what apply leaves on it, such as findings and viz_overlay,
// can be read after the run and goes when the object does.
std::unique_ptr<MaskStepOperation> new_instance(const std::string& key) {
  return get_mask_operation(key).create_mask_step();
}

// Elements greater than zero.
int64_t count_positive(const Image& mask) {
  if (mask.empty()) return 0;
  // countNonZero takes one channel only, so reshape(1) lays the channels side by side as columns.
  // Channels are counted one by one: a three-channel pixel with two positive channels adds 2.
  cv::Mat above = mask.mat().reshape(1) > 0;
  return cv::countNonZero(above);
}

// 2500000 -> "2,500,000".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left, this one included, are a multiple of three: for
    // 2500000 at i = 1 (six left) and i = 4 (three left). The i > 0 test keeps 250000 from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Any non-zero element counts as true. The comparisons turn both sides into 8-bit 0/255 matrices,
// so the element types may differ, but size and channel count must match or OpenCV throws.
Image logical_and(const Image& a, const Image& b) {
  cv::Mat both;
  cv::bitwise_and(a.mat() != 0, b.mat() != 0, both);
  // The comparisons yield 255 for true; dividing brings that to the 0/1 values stored under
  // DType::Bool.
  return Image(both / 255, DType::Bool);
}

// `base` with every pixel where `drawn` has a non-zero channel taken from
// `drawn`; `drawn` itself when the two cannot be laid over each other.
Image merge_overlay(const Image& base, const Image& drawn) {
  if (!base.same_size(drawn) || base.mat().type() != drawn.mat().type()) return drawn;
  // Changing the row count with reshape needs continuous memory, so a matrix with gaps between its
  // rows is cloned first.
  const cv::Mat pixels = drawn.mat().isContinuous() ? drawn.mat() : drawn.mat().clone();
  // One row per pixel and one column per channel: a 4 x 5 image with three channels becomes 20 x
  // 3.
  cv::Mat any = pixels.reshape(1, drawn.rows() * drawn.cols()) != 0;
  cv::Mat where;
  // The maximum over a row is 255 as soon as one channel is set: (0, 0, 7) compares to (0, 0, 255)
  // and reduces to 255. Reshaped back to the image's rows, this is the mask copyTo needs.
  cv::reduce(any, where, 1, cv::REDUCE_MAX);
  where = where.reshape(1, drawn.rows());
  // Copying a cv::Mat shares its pixels, so without the clone copyTo would draw into base itself.
  cv::Mat out = base.mat().clone();
  drawn.mat().copyTo(out, where);
  return Image(out, base.dtype());
}

// The address only tells objects apart in the log while they are alive; a later object may get the
// same one.
std::string capture_id(const std::shared_ptr<const CaptureSet>& capture) {
  if (!capture) return "None";
  return std::to_string(reinterpret_cast<uintptr_t>(capture.get()));
}

}  // namespace

// -------------------------------------------- Step cache (guarded map)

std::shared_ptr<const CaptureSet> Controller::cached_step(int64_t index) const {
  // The pointer is copied under the lock, so the capture stays alive for the caller even if
  // another thread erases the entry right afterwards.
  std::lock_guard lock(cache_mutex_);
  auto it = _mask_result_cache.find(index);
  return it == _mask_result_cache.end() ? nullptr : it->second;
}

void Controller::cache_step(int64_t index, std::shared_ptr<const CaptureSet> capture) {
  std::lock_guard lock(cache_mutex_);
  _mask_result_cache[index] = std::move(capture);
}

// Removes this one entry and leaves later ones in place, which suits the last step of a chain. An
// index that is not cached is ignored.
void Controller::erase_cached_step(int64_t index) {
  std::lock_guard lock(cache_mutex_);
  _mask_result_cache.erase(index);
}

// Each step is computed from the one before it, so a change at index makes that result and all
// higher ones stale. With 0 to 3 cached, index 2 keeps 0 and 1, and index 0 empties the map.
void Controller::keep_cached_steps_below(int64_t index) {
  std::lock_guard lock(cache_mutex_);
  _mask_result_cache.erase(_mask_result_cache.lower_bound(index), _mask_result_cache.end());
}

void Controller::clear_intermediate_results_cache() { clear_mask_result_cache(); }

// -------------------------------- Mask-operation selection and preview

OrderedMap<std::string, const OperationClass*> Controller::get_available_mask_operations() const {
  // The vx:: prefix picks the free function; the bare name would call this method again without
  // end.
  return vx::get_available_mask_operations();
}

ResultOperationInfos Controller::get_available_result_operations() const {
  return vx::get_available_result_operations();
}

// The new parameters start from the operation's defaults, unlike update_mask_operation_params,
// which builds on those already stored. An unknown name throws before the state is touched.
void Controller::set_mask_operation(const std::string& operation_name,
                                    const std::optional<ParamMap>& params) {
  if (!vx::get_available_mask_operations().count(operation_name)) {
    throw ValueError("Unknown mask operation: " + operation_name);
  }
  state.set_current_mask_operation(operation_name);
  const OperationClass& cls = get_mask_operation(operation_name);
  ParamMap merged = cls.get_default_params();
  if (params) {
    // Given values win over defaults: {a: 1, b: 2} with {b: 5} becomes {a: 1, b: 5}.
    for (const auto& [name, value] : *params) merged[name] = value;
  }
  state.set_mask_operation_params(cls.create_mask_step()->validate_params(merged));
  // The preview reads the operation and its parameters back from the state, so both must be stored
  // by now.
  update_mask_preview();
  refresh_all_panels();
}

// Takes a partial change: parameters not named keep their stored values. Without a selected
// operation the call has no effect.
void Controller::update_mask_operation_params(const ParamMap& params) {
  const std::optional<std::string> key = state.current_mask_operation();
  if (!key || key->empty()) return;
  const std::unique_ptr<MaskStepOperation> op = new_instance(*key);
  ParamMap merged = state.mask_operation_params();
  for (const auto& [name, value] : params) merged[name] = value;
  // Validation runs before the store, so if it throws the former parameters stay.
  state.set_mask_operation_params(op->validate_params(merged));
  update_mask_preview();
  refresh_all_panels();
}

// Capture, operation and parameters come from one snapshot and so belong together even if the
// state changes during the run. A std::exception from the operation ends as a status note and a
// cleared preview, not in the caller.
void Controller::update_mask_preview() {
  const AppStateFields f = state.snapshot();
  if (!f.current_mask_operation || f.current_mask_operation->empty() || !f.current_capture) {
    state.update([](AppStateFields& s) {
      s.preview_mask.reset();
      s.preview_mask_images.reset();
    });
    return;
  }
  try {
    const OperationClass& cls = get_mask_operation(*f.current_mask_operation);
    const CaptureSet::Reading input(f.current_capture->image_stack());
    // No current mask is passed, so the steps of the workflow have no influence here;
    // run_mask_preview is the variant that takes them into account.
    const std::optional<Image> mask =
        cls.create_mask_step()->apply(input.capture(), std::nullopt, f.mask_operation_params);
    state.set_preview_mask(mask);
    const ValueMap images = mask ? _generate_mask_preview_images(*mask, *f.current_mask_operation,
                                                                 f.mask_operation_params)
                                 : ValueMap{};
    state.set_preview_mask_images(images);
    const std::string name = cls.get_display_name();
    // Three outcomes are told apart: no mask at all, a mask without a positive element, which gets
    // a warning, and a mask with a count, for example "(2,500 pixels)".
    if (!mask) {
      show_success("Mask preview updated: " + name);
    } else if (const int64_t count = count_positive(*mask); count == 0) {
      show_success(
          "Warning: Generated mask is empty - no regions detected with current parameters");
      logger.warning("Controller.update_mask_preview: Empty mask generated for " + name);
    } else {
      show_success("Mask preview updated: " + name + " (" + grouped(count) + " pixels)");
    }
  } catch (const std::exception& e) {
    logger.error(std::string("Controller.generate_mask_preview: Error generating mask preview - ") +
                 e.what());
    // The mask may already have been stored when the error came, so both preview fields are
    // cleared, in the same update that shows the error.
    state.update([&](AppStateFields& s) {
      s.preview_mask.reset();
      s.preview_mask_images.reset();
      s.show(StatusNote::failure(std::string("Mask preview error: ") + e.what()));
    });
  }
}

// The result maps each measurement code to its masked images, overlays and mask preview. On a
// std::exception an empty map comes back instead of a partial one, and update_mask_preview still
// keeps and reports the mask.
ValueMap Controller::_generate_mask_preview_images(const Image& mask_array,
                                                   const std::string& operation_name,
                                                   const ParamMap& operation_params) const {
  try {
    ValueMap result;
    const std::shared_ptr<const CaptureSet> capture = state.current_capture();
    if (!capture || capture->measurements().empty()) return result;
    const MaskInfo info(operation_name, operation_params, mask_array, 0);
    for (const auto& [code, measurement] : capture->measurements()) {
      ValueMap masked;
      ValueMap overlays;
      for (const auto& [name, image] : measurement->images()) {
        // Empty images are left out, but their measurement still gets an entry, possibly with
        // empty image maps.
        if (image.empty()) continue;
        masked[name] = info.apply_to_image(image);
        // A deferred image is made for its overlay alone.
        overlays[name] = info.get_mask_overlay_image(image.read_once());
      }
      ValueMap entry;
      entry["masked_images"] = std::move(masked);
      entry["overlay_images"] = std::move(overlays);
      entry["mask_preview"] = info.get_mask_preview_image();
      result[code] = std::move(entry);
    }
    logger.debug("Generated mask preview images for " + std::to_string(result.size()) +
                 " measurements");
    return result;
  } catch (const std::exception& e) {
    logger.error(
        std::string(
            "Controller._generate_mask_preview_images: Error generating preview images - ") +
        e.what());
    return ValueMap{};
  }
}

// Changes the display flag only; the stored preview mask and images are neither computed nor
// dropped.
void Controller::toggle_mask_preview(bool show) {
  state.update([&](AppStateFields& f) {
    f.show_mask_preview = show;
    f.show(StatusNote::success(std::string("Mask preview ") + (show ? "enabled" : "disabled")));
  });
  refresh_all_panels();
}

std::optional<ValueMap> Controller::get_mask_preview_images() const {
  return state.preview_mask_images();
}

// ------------------------------------------------------------ Mask chain

std::optional<Image> Controller::build_accumulated_mask(
    const std::optional<std::string>& up_to_but_not_including) const {
  // Runs the chain from its first step without using the step cache, handing each step the mask
  // reached so far. The result is nullopt without a capture, a workflow or steps, and also when
  // the first step is the one to stop at.
  const std::shared_ptr<const CaptureSet> capture = state.current_capture();
  const std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!capture || !wf || wf->mask_operations.empty()) return std::nullopt;
  std::optional<Image> accumulated;
  const CaptureSet::Reading input(capture->image_stack());
  for (const MaskOperationConfig& step : wf->mask_operations) {
    // The walk stops at the first step with this name: in a chain A, B, A, "B" runs only the first
    // A and "A" runs nothing. An unset or empty name runs the whole chain.
    if (up_to_but_not_including && !up_to_but_not_including->empty() &&
        *up_to_but_not_including == step.op) {
      break;
    }
    try {
      std::optional<Image> mask =
          new_instance(step.op)->apply(input.capture(), accumulated, step.params);
      // A step that yields no mask leaves the accumulated one as it was for the next step;
      // _compute_mask_step treats the same case as an error.
      if (mask) accumulated = std::move(mask);
    } catch (const std::exception& e) {
      // The failure is only logged, and the caller gets the mask of the steps before it.
      logger.error("Controller.build_accumulated_mask: Failed on " + step.op + " - " + e.what());
      break;
    }
  }
  return accumulated;
}

// Shows an operation as it would act after the steps ahead of it in the chain. Errors reach the
// caller, unlike in update_mask_preview, and the operation object is returned with the mask so
// that what the run left on it can be read.
Controller::MaskPreview Controller::run_mask_preview(const std::string& operation_name,
                                                     const ParamMap& params) const {
  const std::shared_ptr<const CaptureSet> capture = state.current_capture();
  if (!capture) throw RuntimeError("No capture data available for preview");
  const OperationClass& cls = get_mask_operation(operation_name);
  MaskPreview out;
  out.operation = cls.create_mask_step();
  const bool use_accumulated = cls.requires_accumulated_mask();
  const std::optional<Image> accumulated = build_accumulated_mask(operation_name);
  // An operation that does not ask for the accumulated mask gets none, even when the chain has
  // produced one.
  const std::optional<Image> current = use_accumulated ? accumulated : std::nullopt;
  const CaptureSet::Reading input(capture->image_stack());
  out.mask = cls.has_preview() ? out.operation->preview(input.capture(), current, params)
                               : out.operation->apply(input.capture(), current, params);
  // An operation that does not set this attribute counts as constrained.
  const bool unconstrained = cls.attributes()._preview_unconstrained.value_or(false);
  // Confines the preview to what the chain has kept: accumulated 0110 and preview 0011 give 0010.
  if (accumulated && out.mask && use_accumulated && !unconstrained) {
    out.mask = logical_and(*accumulated, *out.mask);
  }
  return out;
}

// Gives the capture after steps 0 to mask_index, computing and caching only what is missing. With
// 0 and 1 cached and 3 asked for, from goes down to 2, step 1 is the input, and 2 and 3 are
// computed. Null means no capture or workflow, an index out of range or a failed step.
std::shared_ptr<const CaptureSet> Controller::get_mask_result(int64_t mask_index) {
  const std::shared_ptr<const CaptureSet> loaded = state.current_capture();
  const std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!loaded || !wf || mask_index < 0 ||
      mask_index >= static_cast<int64_t>(wf->mask_operations.size())) {
    return nullptr;
  }
  if (std::shared_ptr<const CaptureSet> hit = cached_step(mask_index)) return hit;

  // Start after the highest cached step below the one asked for.
  int64_t from = mask_index;
  // Stays the input when no lower step is cached; from then reaches 0 and the whole chain is run.
  std::shared_ptr<const CaptureSet> input = loaded;
  while (from > 0) {
    if (std::shared_ptr<const CaptureSet> cached = cached_step(from - 1)) {
      input = cached;
      break;
    }
    --from;
  }
  for (int64_t i = from; i <= mask_index; ++i) {
    const MaskOperationConfig step = wf->mask_operations[static_cast<size_t>(i)];
    try {
      input = _compute_mask_step(i, *input, step);
    } catch (const std::exception& e) {
      logger.error("Controller.get_mask_result: Failed to compute mask result at index " +
                       std::to_string(i) + " for " + step.op + " - " + e.what(),
                   e);
      return nullptr;
    }
    // Stored as soon as it is done, so if a later step fails the next call resumes from here.
    cache_step(i, input);
  }
  return input;
}

// Runs one step on the result of the step before it and returns a new capture; caching is left to
// the callers. input_capture must live through the call, which holds in get_mask_result because it
// overwrites its pointer only after the return.
std::shared_ptr<const CaptureSet> Controller::_compute_mask_step(
    int64_t mask_index, const CaptureSet& input_capture,
    const MaskOperationConfig& mask_op_config) const {
  const std::unique_ptr<MaskStepOperation> op = new_instance(mask_op_config.op);
  const std::optional<Image>& current_mask = input_capture.mask();
  logger.debug("Controller._compute_mask_step: Running " + mask_op_config.op + " at index " +
               std::to_string(mask_index) +
               " (has current_mask: " + text::boolean(current_mask.has_value()) + ")");
  // The temporary Reading lives until the end of this whole statement, and so through apply.
  const std::optional<Image> new_mask =
      op->apply(CaptureSet::Reading(input_capture).capture(), current_mask, mask_op_config.params);
  if (!new_mask) throw ValueError("Mask operation '" + mask_op_config.op + "' returned no mask");

  const bool reset_chain = truth(mask_op_config.params.count("reset_mask_chain")
                                     ? mask_op_config.params.at("reset_mask_chain")
                                     : Value(false));
  const std::shared_ptr<const CaptureSet> loaded = state.current_capture();
  // With reset_mask_chain the new mask goes onto the capture as loaded, dropping the masking of
  // earlier steps, although the operation itself has still worked from input_capture and its mask.
  const CaptureSet& base = reset_chain && loaded ? *loaded : input_capture;
  std::shared_ptr<CaptureSet> masked =
      base.apply_mask(*new_mask, mask_op_config.op, mask_op_config.params, false, op->findings());
  // Overlays add up along the chain: this step's drawing is laid over the one input_capture
  // carries, also after a reset.
  if (op->viz_overlay) {
    masked->set_viz_overlay(input_capture.viz_overlay()
                                ? merge_overlay(*input_capture.viz_overlay(), *op->viz_overlay)
                                : *op->viz_overlay);
  }
  return masked;
}

// ---------------------------------------------------- Mask-chain editing

std::shared_ptr<const CaptureSet> Controller::apply_mask_to_workflow(
    const std::string& operation_name, const ParamMap& params) {
  // The step is validated and computed against the existing chain before the workflow is edited,
  // so one that fails to compute never enters it. Without a capture the step is added uncomputed
  // and null is returned.
  logger.info("Applying mask operation to workflow: " + operation_name);
  const std::shared_ptr<const CaptureSet> capture = state.current_capture();
  logger.info("CAPTURE DEBUG: During mask application - Capture object ID: " + capture_id(capture));
  // These keep null and -1 until the step has been appended, which tells the handler below whether
  // there is something to take back.
  std::shared_ptr<const Workflow> appended_to;
  int64_t appended_at = -1;
  try {
    logger.debug("Controller.apply_mask_to_workflow: Applying " + operation_name + " with params " +
                 text::repr(Value(params)));
    const OperationClass& cls = get_mask_operation(operation_name);
    const std::string display_name = cls.get_display_name();
    const ParamMap validated = cls.create_mask_step()->validate_params(params);

    std::shared_ptr<const CaptureSet> new_capture;
    if (capture) {
      const std::shared_ptr<const Workflow> current = state.current_workflow();
      // The count of existing steps is the new step's index: with two steps the base is result 1
      // and the new one is computed as index 2. With none, the base is the loaded capture.
      const int64_t existing = current ? static_cast<int64_t>(current->mask_operations.size()) : 0;
      const std::shared_ptr<const CaptureSet> base =
          existing > 0 ? get_mask_result(existing - 1) : capture;
      if (!base) {
        throw RuntimeError("Could not resolve the existing mask chain (index " +
                           std::to_string(existing - 1) + ") before adding '" + operation_name +
                           "'");
      }
      new_capture = _compute_mask_step(existing, *base, mask_op(operation_name, validated));
    }

    // Must be read before the workflow is created, as the status text depends on it. Creation also
    // empties the step cache through set_workflow, so it has to come before cache_step.
    const bool created = !state.current_workflow();
    if (created) {
      logger.debug("Controller.apply_mask_to_workflow: Creating new workflow");
      new_empty_workflow("Auto-Generated Workflow");
    }
    add_mask_op(operation_name, validated);
    appended_to = _wf();
    appended_at = static_cast<int64_t>(appended_to->mask_operations.size()) - 1;
    // Saves get_mask_result from computing this step a second time.
    if (new_capture) cache_step(appended_at, new_capture);

    const std::string status = created
                                   ? "Created new workflow and added '" + display_name + "' mask"
                                   : "Added '" + display_name + "' mask to workflow";
    show_success(status);
    logger.info(status);
    handle_mask_dependencies();
    return new_capture;
  } catch (const std::exception& e) {
    // Nothing half-done stays: the appended step and its cache entry go.
    if (appended_to && appended_at >= 0 &&
        appended_at < static_cast<int64_t>(appended_to->mask_operations.size())) {
      // The index is tested again inside the edit because the workflow current by now may be
      // shorter than the one appended to.
      _edit_workflow([&](Workflow& wf) {
        if (appended_at < static_cast<int64_t>(wf.mask_operations.size())) {
          wf.mask_operations.erase(wf.mask_operations.begin() + appended_at);
        }
      });
      erase_cached_step(appended_at);
    }
    logger.error(
        std::string("Controller.apply_mask_to_workflow: Failed to add mask to workflow - ") +
        e.what());
    show_failure(std::string("Failed to add mask to workflow: ") + e.what());
    throw;
  }
}

// Problems are logged and answered with false, not thrown: no workflow, an index out of range, or
// a std::exception on the way.
bool Controller::remove_mask_from_workflow(int64_t mask_index) {
  try {
    const std::shared_ptr<const Workflow> wf = state.current_workflow();
    if (!wf) {
      logger.warning("Controller.remove_mask_from_workflow: No workflow available");
      return false;
    }
    if (mask_index < 0 || mask_index >= static_cast<int64_t>(wf->mask_operations.size())) {
      logger.error("Controller.remove_mask_from_workflow: Invalid mask index " +
                   std::to_string(mask_index));
      return false;
    }
    const std::string op = wf->mask_operations[static_cast<size_t>(mask_index)].op;
    _edit_workflow([&](Workflow& edited) {
      edited.mask_operations.erase(edited.mask_operations.begin() + mask_index);
    });
    logger.info("Controller.remove_mask_from_workflow: Removed mask '" + op + "' at index " +
                std::to_string(mask_index));
    // Later results were built on the removed step, and their steps have moved down by one.
    // Removing step 1 of four keeps only result 0.
    keep_cached_steps_below(mask_index);
    handle_mask_dependencies();
    // Sent last, so that listeners find the chain, the cache and the result operations already
    // brought up to date.
    emit events.mask_operation_removed(static_cast<int>(mask_index));
    return true;
  } catch (const std::exception& e) {
    logger.error(std::string("Controller.remove_mask_from_workflow: Error removing mask - ") +
                 e.what());
    return false;
  }
}

}  // namespace vx
