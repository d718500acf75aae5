#pragma once
// Which result operations a capture and a mask chain allow. Pure functions
// over the operations' declarations, shared by the controller (which keeps
// a workflow's result operations in step with them) and the result
// operations panel (which greys out what they refuse), so both always agree.
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "operations/framework/params.h"
#include "operations/result/op_scan.h"

namespace vx {

// Measurement rule. No requirement (or an empty list): allowed for any
// capture. Otherwise nothing is allowed for a capture without measurement
// types; an any-of group needs one of its members (a member that is a list
// needs all of its codes); an all-of list needs every code. Codes compare as
// exact text.
bool check_measurement_requirements(const std::optional<RequiredMeasurements>& required,
                                    const std::vector<std::string>& current_measurements);

// Mask rule. No pattern list (or an empty one): allowed. Otherwise the chain
// must hold a mask-operation key matching one of the file-name wildcard
// patterns ("*", "?", "[...]", "[!...]"; letter case ignored) or equal to
// one.
bool check_mask_requirements(const std::optional<std::vector<std::string>>& patterns,
                             const std::vector<std::string>& workflow_mask_keys);

// The two rules on a registry entry (the mask patterns are the class's
// `_requires_mask_operation`).
bool check_measurement_requirements(const ResultOperationInfo& op_info,
                                    const std::vector<std::string>& current_measurements);
bool check_mask_requirements(const ResultOperationInfo& op_info,
                             const std::vector<std::string>& workflow_mask_keys);

// The short text of a measurement requirement, for tool tips and reasons:
// "Works with any measurements" (none), "No requirements" (empty list),
// "Requires PSD measurements" (one code or one group member), "Requires
// all: PMD, PML", "Requires any of: (PMD + PML), NPQ".
std::string requirements_description(const std::optional<RequiredMeasurements>& required);

// Whether a requirement declares anything (an empty all-of list does not).
bool has_measurement_requirement(const std::optional<RequiredMeasurements>& required);

// What the result-operations list shows for one operation: whether it can
// run on the capture and the mask chain and, when not, why.
struct OperationVerdict {
  bool enabled = false;
  std::string reason;  // empty when enabled
  bool operator==(const OperationVerdict&) const = default;
};

// `capture_measurements` is nullopt when no capture is loaded; the mask
// rule is asked only when the measurement rule holds. Reasons:
//   "No measurement data loaded"
//   "Requires measurements: <requirements_description>"
//   "Requires at least one mask operation in workflow"   (pattern "*", no steps)
//   "Requires mask operation in workflow: <patterns>"    (other patterns, no steps)
//   "Requires mask operation: <patterns>"                (no step matches)
// Failures of the operation's declarations reach the caller.
OperationVerdict result_operation_verdict(
    const ResultOperationInfo& op_info,
    const std::optional<std::vector<std::string>>& capture_measurements,
    const std::vector<std::string>& workflow_mask_keys);

// The keys of the operations both rules allow, categories in the given
// order and operations in list order within each (the mask rule is asked
// only of operations the measurement rule allows).
std::vector<std::string> available_result_operation_keys(
    const OrderedMap<std::string, std::vector<ResultOperationInfoPtr>>& by_category,
    const std::vector<std::string>& current_measurements,
    const std::vector<std::string>& workflow_mask_keys);

}  // namespace vx
