#pragma once
// The analysis recipe: a title, the ordered mask chain (which may hold one
// region operation) and the result operations, each naming its operation by
// registry key with its own parameter map. Plain data; it checks nothing
// about the keys, which the executor resolves when it runs.
#include <string>
#include <vector>

#include "core/value.h"

namespace vx {

using ParamMap = ValueMap;

struct MaskOperationConfig {
  std::string op;
  ParamMap params;
  bool operator==(const MaskOperationConfig& o) const;
};

struct ResultOperationConfig {
  std::string op;
  ParamMap params;
  bool operator==(const ResultOperationConfig& o) const;
};

struct Workflow {
  std::string title;
  std::vector<MaskOperationConfig> mask_operations;
  std::vector<ResultOperationConfig> result_operations;
  // Keys the controller last found available; runtime state only.
  std::vector<std::string> enabled_operations_cache;

  // {"title": ..., "mask_operations": [{"op", "params"}...], "result_operations": [...]}
  Value to_dict() const;
  // Reads the mapping form. A form that is not a mapping, a list that is not
  // a list, or an entry without a text "op" fails with a ValueError/TypeError
  // naming the place. Missing keys give an empty title or empty lists.
  static Workflow from_dict(const Value& mapping);

  // Equal title, chains and parameters (the cache is not compared).
  bool operator==(const Workflow& o) const;
};

// What a run wrote into one mask step's parameters (a region operation
// keeps its regions there): the step's key, the entries set or changed and
// the entries removed. Runs work on their own copy of the workflow and hand
// this back for the workflow's owner to merge.
struct StepParamWrites {
  std::string op;
  ParamMap set;
  std::vector<std::string> erased;
  bool empty() const { return set.empty() && erased.empty(); }
  bool operator==(const StepParamWrites&) const = default;
};

// The writes that turn `before` into `after`.
StepParamWrites step_param_writes(const std::string& op, const ParamMap& before,
                                  const ParamMap& after);
// Applies `writes` to the first mask step of `wf` with the same key; false
// when there is none.
bool apply_step_param_writes(Workflow& wf, const StepParamWrites& writes);

Workflow new_workflow(const std::string& title);
MaskOperationConfig mask_op(const std::string& op_name, ParamMap params = {});
ResultOperationConfig result_op(const std::string& op_key, ParamMap params = {});

}  // namespace vx
