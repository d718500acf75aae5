/*
 * Decides which result operations may run by testing their declared measurement codes and mask
 * patterns against what the capture and the workflow hold. The checks on optional requirements
 * carry the rules, and the overloads on a registry entry unwrap it and delegate to them. The
 * verdict and the key list both go through these checks, so a key is listed exactly when the
 * verdict for the same inputs is enabled. Nothing is stored between calls.
 */
#include "controller/op_availability.h"

#include <algorithm>

#include "core/paths.h"
#include "core/text_form.h"

namespace vx {

namespace {

bool holds(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// True for an empty `needed`, so an empty group inside an any-of list is met by any capture that
// has at least one code.
bool holds_all(const std::vector<std::string>& codes, const std::vector<std::string>& needed) {
  return std::all_of(needed.begin(), needed.end(),
                     [&](const std::string& c) { return holds(codes, c); });
}

}  // namespace

bool check_measurement_requirements(const std::optional<RequiredMeasurements>& required,
                                    const std::vector<std::string>& current_measurements) {
  if (!required) return true;
  // The flag picks the list that counts and the other is ignored. This test must come before the
  // next one, or an operation with an empty list would be refused for a capture without codes.
  if (required->is_any_of ? required->any_of.empty() : required->all_of.empty()) return true;
  if (current_measurements.empty()) return false;
  if (required->is_any_of) {
    return std::any_of(required->any_of.begin(), required->any_of.end(),
                       [&](const RequiredMeasurements::Member& m) {
                         // With the members (PMD + PML) and NPQ and a capture holding PMD and NPQ,
                         // the group fails for want of PML, then NPQ is found and the result is
                         // true.
                         if (const auto* code = std::get_if<std::string>(&m)) {
                           return holds(current_measurements, *code);
                         }
                         return holds_all(current_measurements,
                                          std::get<std::vector<std::string>>(m));
                       });
  }
  return holds_all(current_measurements, required->all_of);
}

bool check_mask_requirements(const std::optional<std::vector<std::string>>& patterns,
                             const std::vector<std::string>& workflow_mask_keys) {
  if (!patterns || patterns->empty()) return true;
  if (workflow_mask_keys.empty()) return false;
  for (const std::string& pattern : *patterns) {
    for (const std::string& key : workflow_mask_keys) {
      // One hit by one pattern is enough. The exact comparison lets a key containing wildcard
      // characters match itself: read as a wildcard, "m[1]" matches "m1" but not "m[1]".
      if (key == pattern || wildcard_match(pattern, key)) return true;
    }
  }
  return false;
}

bool check_measurement_requirements(const ResultOperationInfo& op_info,
                                    const std::vector<std::string>& current_measurements) {
  return check_measurement_requirements(op_info.required_measurements, current_measurements);
}

bool check_mask_requirements(const ResultOperationInfo& op_info,
                             const std::vector<std::string>& workflow_mask_keys) {
  // An entry without a class has no attributes to read, so the mask rule cannot refuse it.
  if (!op_info.operation_class) return true;
  return check_mask_requirements(op_info.operation_class->attributes()._requires_mask_operation,
                                 workflow_mask_keys);
}

std::string requirements_description(const std::optional<RequiredMeasurements>& required) {
  if (!required) return "Works with any measurements";
  if (required->is_any_of) {
    std::vector<std::string> parts;
    for (const RequiredMeasurements::Member& m : required->any_of) {
      if (const auto* code = std::get_if<std::string>(&m)) {
        parts.push_back(*code);
      } else {
        parts.push_back("(" + text::join(std::get<std::vector<std::string>>(m), " + ") + ")");
      }
    }
    if (parts.size() == 1) return "Requires " + parts[0] + " measurements";
    return "Requires any of: " + text::join(parts, ", ");
  }
  if (required->all_of.empty()) return "No requirements";
  if (required->all_of.size() == 1) return "Requires " + required->all_of[0] + " measurements";
  return "Requires all: " + text::join(required->all_of, ", ");
}

bool has_measurement_requirement(const std::optional<RequiredMeasurements>& required) {
  return required && (required->is_any_of || !required->all_of.empty());
}

OperationVerdict result_operation_verdict(
    const ResultOperationInfo& op_info,
    const std::optional<std::vector<std::string>>& capture_measurements,
    const std::vector<std::string>& workflow_mask_keys) {
  // No capture refuses even an operation without requirements, whereas a loaded capture with an
  // empty list goes on to the rules and can still pass.
  if (!capture_measurements) return {false, "No measurement data loaded"};
  if (!check_measurement_requirements(op_info, *capture_measurements)) {
    return {false,
            "Requires measurements: " + requirements_description(op_info.required_measurements)};
  }
  if (!op_info.operation_class) return {true, ""};
  const std::optional<std::vector<std::string>> patterns =
      op_info.operation_class->attributes()._requires_mask_operation;
  if (!patterns || patterns->empty()) return {true, ""};
  if (workflow_mask_keys.empty()) {
    // Only a list of exactly one "*" gets the general wording; "*" beside another pattern is
    // spelled out like the rest.
    if (*patterns == std::vector<std::string>{"*"}) {
      return {false, "Requires at least one mask operation in workflow"};
    }
    return {false, "Requires mask operation in workflow: " + text::join(*patterns, ", ")};
  }
  // The chain has at least one key here, so a refusal means that no key matched.
  if (check_mask_requirements(patterns, workflow_mask_keys)) return {true, ""};
  return {false, "Requires mask operation: " + text::join(*patterns, ", ")};
}

std::vector<std::string> available_result_operation_keys(
    const OrderedMap<std::string, std::vector<ResultOperationInfoPtr>>& by_category,
    const std::vector<std::string>& current_measurements,
    const std::vector<std::string>& workflow_mask_keys) {
  std::vector<std::string> keys;
  for (const auto& [category, infos] : by_category) {
    for (const ResultOperationInfoPtr& info : infos) {
      if (check_measurement_requirements(*info, current_measurements) &&
          check_mask_requirements(*info, workflow_mask_keys)) {
        keys.push_back(info->key);
      }
    }
  }
  return keys;
}

}  // namespace vx
