// The current workflow: making it current, editing its mask chain, and
// keeping its result operations in line with the capture and the chain.
#include <exception>
#include <set>
#include <unordered_map>

#include "controller/controller.h"
#include "controller/op_availability.h"
#include "core/errors.h"
#include "core/logger.h"

namespace vx {

// Never returns null, so callers can use the result without a test. The shared pointer keeps this
// workflow alive even if another becomes current.
std::shared_ptr<const Workflow> Controller::_wf() const {
  std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!wf) throw RuntimeError("No workflow loaded");
  return wf;
}

// The counterpart of _wf for the capture. _get_available_op_keys catches the exception and answers
// nullopt, while _run_results reports it and passes it on.
std::shared_ptr<const CaptureSet> Controller::_cap() const {
  std::shared_ptr<const CaptureSet> capture = state.current_capture();
  if (!capture) throw RuntimeError("No capture loaded");
  return capture;
}

// ------------------------------------------------------ Workflow editing

std::shared_ptr<const Workflow> Controller::new_empty_workflow(const std::string& title) {
  set_workflow(std::make_shared<const Workflow>(new_workflow(title)));
  return _wf();
}

// Stores a copy, so filling in the record below does not alter the caller's workflow. A null
// pointer throws before anything is changed.
void Controller::set_workflow(const std::shared_ptr<const Workflow>& workflow) {
  if (!workflow) throw TypeError("Controller.set_workflow: no workflow given");
  auto current = std::make_shared<Workflow>(*workflow);
  clear_mask_result_cache();
  // Records what is available now, so that handle_mask_dependencies does not take operations the
  // workflow leaves out for new ones and add them. Without a capture the record that came with the
  // workflow stays.
  if (state.current_capture()) {
    if (std::optional<std::vector<std::string>> keys = _get_available_op_keys(*current)) {
      current->enabled_operations_cache = std::move(*keys);
    }
  }
  state.update([&](AppStateFields& f) {
    f.current_workflow = std::move(current);
    // Runs after the workflow has been put in place, so the phase is derived from the new one.
    f.derive_phase();
  });
}

void Controller::add_mask_op(const std::string& op_name, ParamMap params) {
  // Called only for its exception: without a workflow, _edit_workflow would just return false.
  _wf();
  _edit_workflow(
      [&](Workflow& wf) { wf.mask_operations.push_back(mask_op(op_name, std::move(params))); });
}

void Controller::update_mask_param(int64_t index, const std::string& key, Value value) {
  _wf();
  // Filled inside the edit and read after it, so that the error and the cache step use the length
  // and position found there.
  bool in_chain = false;
  int64_t at = 0;
  int64_t n = 0;
  _edit_workflow([&](Workflow& wf) {
    std::vector<MaskOperationConfig>& steps = wf.mask_operations;
    n = static_cast<int64_t>(steps.size());
    // A negative index counts from the end: with three steps -1 becomes 2, while -4 becomes -1 and
    // is rejected.
    at = index < 0 ? index + n : index;
    in_chain = at >= 0 && at < n;
    if (in_chain) steps[static_cast<size_t>(at)].params[key] = std::move(value);
  });
  if (!in_chain) {
    throw IndexError("No mask step " + std::to_string(index) + " in a workflow of " +
                     std::to_string(n));
  }
  // The changed step and every later one are computed afresh.
  keep_cached_steps_below(at);
}

// ------------------------------------------------------------ Availability

bool Controller::_check_measurement_requirements(
    const ResultOperationInfo& op_info, const std::vector<std::string>& current_measurements) {
  return check_measurement_requirements(op_info, current_measurements);
}

bool Controller::_check_mask_requirements(const ResultOperationInfo& op_info,
                                          const std::vector<std::string>& workflow_mask_keys) {
  return check_mask_requirements(op_info, workflow_mask_keys);
}

// nullopt means the measurements could not be read, which differs from an empty list, where
// nothing is available. On nullopt both callers leave the existing record alone.
std::optional<std::vector<std::string>> Controller::_get_available_op_keys(
    const Workflow& workflow) const {
  std::vector<std::string> measurements;
  try {
    measurements = _cap()->get_measurement_types();
  } catch (const std::exception& e) {
    logger.error(std::string("_get_available_op_keys: Error getting measurements - ") + e.what());
    return std::nullopt;
  }
  std::vector<std::string> mask_keys;
  for (const MaskOperationConfig& step : workflow.mask_operations) mask_keys.push_back(step.op);
  return available_result_operation_keys(get_result_operations_by_category(), measurements,
                                         mask_keys);
}

// Brings the result operations in line after a change of the chain. With a, b and c available, a
// in the workflow and a and b on record, a stays with its parameters, b counts as removed by the
// user and stays out, and c is added with its defaults.
void Controller::handle_mask_dependencies() {
  const std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!wf || !state.current_capture()) {
    logger.debug("handle_mask_dependencies: No workflow or capture, skipping");
    return;
  }
  const std::optional<std::vector<std::string>> available = _get_available_op_keys(*wf);
  if (!available) return;

  const std::set<std::string> now(available->begin(), available->end());
  const std::set<std::string> before(wf->enabled_operations_cache.begin(),
                                     wf->enabled_operations_cache.end());
  // The pointers lead into the workflow held by wf, which keeps them valid to the end. If an
  // operation is listed twice, the last entry is the one kept.
  std::unordered_map<std::string, const ResultOperationConfig*> index;
  for (const ResultOperationConfig& entry : wf->result_operations) index[entry.op] = &entry;

  std::vector<ResultOperationConfig> rebuilt;
  // Only available keys are visited, which is how operations that are no longer available drop
  // out.
  for (const std::string& key : *available) {
    if (auto it = index.find(key); it != index.end()) {
      rebuilt.push_back(*it->second);
    } else if (!before.count(key)) {
      try {
        const ParamMap defaults = default_params(get_result_operation_info(key)->parameters->get());
        if (defaults.empty()) {
          logger.debug("Auto-added newly available operation " + key + " with no parameters");
        } else {
          logger.debug("Auto-added newly available operation " + key + " with " +
                       std::to_string(defaults.size()) + " default parameters");
        }
        // If the defaults cannot be had, the handler below still adds the operation, just without
        // parameters.
        rebuilt.push_back(result_op(key, defaults));
      } catch (const std::exception& e) {
        logger.warning("Could not get default parameters for " + key + ": " + e.what());
        rebuilt.push_back(result_op(key));
      }
    }
    // Available before and left out of the workflow: the user removed it.
  }

  // The record holds what is available now and what the user removed: a
  // removed operation that is unavailable for a while does not come back as
  // newly available.
  std::vector<std::string> record = *available;
  // An operation that was in the workflow and is now unavailable is kept off the record on
  // purpose: once available again, it counts as new and is added back.
  for (const std::string& key : wf->enabled_operations_cache) {
    if (!now.count(key) && !index.count(key)) record.push_back(key);
  }

  std::set<std::string> old_keys;
  for (const auto& [key, entry] : index) old_keys.insert(key);
  std::set<std::string> new_keys;
  for (const ResultOperationConfig& entry : rebuilt) new_keys.insert(entry.op);
  // Compares sets of names, so a different order alone leaves the list as it is. The record is
  // stored either way.
  const bool changed = old_keys != new_keys;
  _edit_workflow([&](Workflow& edited) {
    edited.enabled_operations_cache = std::move(record);
    if (changed) edited.result_operations = std::move(rebuilt);
  });
  if (changed) {
    logger.info("Updated workflow result operations: " + std::to_string(available->size()) +
                " enabled (was " + std::to_string(old_keys.size()) + ")");
    emit events.workflow_result_operations_changed();
  } else {
    logger.debug("No change in workflow result operations (" + std::to_string(available->size()) +
                 " enabled)");
  }
}

// Makes the result operations exactly the given keys in the given order, keeping the parameters of
// those already there. The availability record is not touched, so a recorded operation dropped
// here counts as removed by the user in handle_mask_dependencies.
void Controller::sync_result_operations_to_workflow(
    const std::vector<std::string>& operation_keys) {
  try {
    const std::shared_ptr<const Workflow> wf = _wf();
    std::unordered_map<std::string, ParamMap> kept;
    for (const ResultOperationConfig& entry : wf->result_operations) kept[entry.op] = entry.params;
    std::vector<ResultOperationConfig> synced;
    for (const std::string& key : operation_keys) {
      if (auto it = kept.find(key); it != kept.end()) {
        // The parameters are copied and not moved, so a key given twice gets them both times.
        synced.push_back(result_op(key, it->second));
        continue;
      }
      try {
        synced.push_back(
            result_op(key, default_params(get_result_operation_info(key)->parameters->get())));
      } catch (const std::exception& e) {
        logger.warning("Could not get default parameters for " + key + ": " + e.what());
        synced.push_back(result_op(key));
      }
    }
    // The list is complete before the edit, so an error while building it leaves the workflow
    // unchanged.
    _edit_workflow([&](Workflow& edited) { edited.result_operations = std::move(synced); });
    logger.info("Synced " + std::to_string(operation_keys.size()) +
                " result operations to workflow");
    emit events.workflow_result_operations_changed();
  } catch (const std::exception& e) {
    logger.error(std::string("Error syncing result operations to workflow: ") + e.what());
  }
}

}  // namespace vx
