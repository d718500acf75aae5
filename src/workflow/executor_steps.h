#pragma once
// Small steps shared by the executor's files: looking up and running one
// mask step and gathering its findings, the cancel flag and the progress
// callback. None of them logs.
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"
#include "workflow/executor.h"

namespace vx::executor_steps {

using MaskOps = OrderedMap<std::string, const OperationClass*>;

inline const OperationClass& lookup_step_class(const MaskOps& ops, const std::string& key) {
  auto it = ops.find(key);
  if (it == ops.end() || it->second == nullptr) throw KeyError("'" + key + "'");
  return *it->second;
}

inline bool is_region_step(const MaskOps& ops, const MaskOperationConfig& step) {
  auto it = ops.find(step.op);
  return it != ops.end() && it->second != nullptr && it->second->is_roi_operation();
}

// What one step of the chain gave: its mask, what it found for the result
// operations, and why it could not do its work (none when it did).
struct StepOutcome {
  std::optional<Image> mask;
  ValueMap findings;
  std::optional<std::string> failure;
};

// One step of the chain: a fresh instance, the mask so far in, its outcome
// out.
inline StepOutcome run_mask_step(const MaskOps& ops, const MaskOperationConfig& step,
                                 const CaptureSet& capture,
                                 const std::optional<Image>& current_mask) {
  const OperationClass& cls = lookup_step_class(ops, step.op);
  std::unique_ptr<MaskStepOperation> instance = cls.create_mask_step();
  instance->overlay_wanted = false;  // the chain's drawings are for the viewer
  StepOutcome out;
  // The images the step makes whole go with it.
  const CaptureSet::Reading reading(capture);
  out.mask = instance->apply(reading.capture(), current_mask, step.params);
  out.findings = instance->findings();
  out.failure = instance->step_failure();
  return out;
}

// Adds one step's findings to those of the steps before it: a later step's
// finding replaces an earlier one of the same key.
inline void add_findings(ValueMap& into, const ValueMap& findings) {
  for (const auto& [key, value] : findings) into[key] = value;
}

inline bool is_cancelled(const CancelToken* cancel_event) {
  return cancel_event != nullptr && cancel_event->is_set();
}

inline void send(const ProgressCallback& progress_cb, const std::string& message) {
  if (progress_cb) progress_cb(message);
}

// True when a measurement of the capture already carries masks.
inline bool any_measurement_masked(const CaptureSet& capture) {
  for (const auto& [code, m] : capture.measurements()) {
    if (m && !m->masks().empty()) return true;
  }
  return false;
}

}  // namespace vx::executor_steps
