#include "controller/op_availability.h"

#include <algorithm>

#include "core/paths.h"

namespace vx {

namespace {

bool holds(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool holds_all(const std::vector<std::string>& codes, const std::vector<std::string>& needed) {
  return std::all_of(needed.begin(), needed.end(),
                     [&](const std::string& c) { return holds(codes, c); });
}

}  // namespace

bool check_measurement_requirements(const std::optional<RequiredMeasurements>& required,
                                    const std::vector<std::string>& current_measurements) {
  if (!required) return true;
  if (required->is_any_of ? required->any_of.empty() : required->all_of.empty()) return true;
  if (current_measurements.empty()) return false;
  if (required->is_any_of) {
    return std::any_of(required->any_of.begin(), required->any_of.end(),
                       [&](const RequiredMeasurements::Member& m) {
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
  if (!op_info.operation_class) return true;
  return check_mask_requirements(op_info.operation_class->_requires_mask_operation(),
                                 workflow_mask_keys);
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
