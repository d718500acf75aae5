/*
 * Turns workflow recipes into generic Value mappings and back, compares them, and carries
 * parameter changes from one copy of a workflow to another. Reading checks the shape of the
 * document entry by entry and fails with a text that names the list and position, while the
 * operation keys themselves go through unchecked. The mask and result lists share one pair of
 * templates, since both config types have the same two fields. step_param_writes and
 * apply_step_param_writes belong together: the first takes the difference of two parameter maps,
 * the second replays it on the matching step.
 */
#include "workflow/workflow.h"

#include "core/errors.h"
#include "core/text_form.h"

namespace vx {
namespace {

// Parameters are compared by Value's own equality, the same rule step_param_writes applies to each
// single entry.
bool same_params(const ParamMap& a, const ParamMap& b) { return Value(a) == Value(b); }

template <class Config>
Value entries_to_list(const std::vector<Config>& entries) {
  ValueList out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    ValueMap m;
    m["op"] = e.op;
    m["params"] = Value(e.params);
    out.emplace_back(std::move(m));
  }
  return Value(std::move(out));
}

template <class Config>
std::vector<Config> entries_from(const Value& form, const std::string& key) {
  std::vector<Config> out;
  // Read in place: a copy of a large document's lists would be made per step.
  if (!form.contains(key)) return out;
  const Value& list = form.at(key);
  if (list.is_null()) return out;
  if (!list.is_list()) {
    throw TypeError("Workflow: '" + key + "' must be a list, got " + list.kind_phrase());
  }
  size_t index = 0;
  for (const Value& entry : list.as_list()) {
    // The index moves on before any check, so it counts every entry from zero: a fault in the
    // third mask step is reported at "Workflow: mask_operations[2]".
    const std::string where = "Workflow: " + key + "[" + std::to_string(index++) + "]";
    if (!entry.is_map()) throw TypeError(where + " must be a mapping, got " + entry.kind_phrase());
    if (!entry.contains("op")) throw ValueError(where + " has no 'op'");
    const Value& op = entry.at("op");
    if (!op.is_text()) throw TypeError(where + ": 'op' must be text, got " + op.kind_phrase());
    Config c{op.as_text(), {}};
    // A missing and a null 'params' both leave the empty map set above; a list or a text there is
    // an error.
    if (entry.contains("params")) {
      const Value& params = entry.at("params");
      if (params.is_map()) {
        c.params = params.as_map();
      } else if (!params.is_null()) {
        throw TypeError(where + ": 'params' must be a mapping, got " + params.kind_phrase());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

bool MaskOperationConfig::operator==(const MaskOperationConfig& o) const {
  return op == o.op && same_params(params, o.params);
}

bool ResultOperationConfig::operator==(const ResultOperationConfig& o) const {
  return op == o.op && same_params(params, o.params);
}

// enabled_operations_cache is not written, so a round trip through from_dict returns it empty.
Value Workflow::to_dict() const {
  ValueMap m;
  m["title"] = title;
  m["mask_operations"] = entries_to_list(mask_operations);
  m["result_operations"] = entries_to_list(result_operations);
  return Value(std::move(m));
}

Workflow Workflow::from_dict(const Value& mapping) {
  if (!mapping.is_map()) {
    throw TypeError(std::string("Workflow: expected a mapping, got ") + mapping.kind_phrase());
  }
  // A mapping of other keys is some other document, not an empty workflow.
  if (!mapping.contains("title") && !mapping.contains("mask_operations") &&
      !mapping.contains("result_operations")) {
    throw ValueError(
        "Workflow: the mapping holds none of 'title', 'mask_operations' and "
        "'result_operations'");
  }
  Workflow wf;
  // A null title passes all three branches below and leaves the title empty.
  const Value title = mapping.get("title");
  if (title.is_text()) {
    wf.title = title.as_text();
  } else if (title.is_number() || title.is_bool()) {
    wf.title = text::str(title);  // a hand-written "title: 2024"
  } else if (!title.is_null()) {
    throw TypeError(std::string("Workflow: 'title' must be text, got ") + title.kind_phrase());
  }
  wf.mask_operations = entries_from<MaskOperationConfig>(mapping, "mask_operations");
  wf.result_operations = entries_from<ResultOperationConfig>(mapping, "result_operations");
  return wf;
}

bool Workflow::operator==(const Workflow& o) const {
  return title == o.title && mask_operations == o.mask_operations &&
         result_operations == o.result_operations;
}

Workflow new_workflow(const std::string& title) {
  Workflow wf;
  wf.title = title;
  return wf;
}

MaskOperationConfig mask_op(const std::string& op_name, ParamMap params) {
  return MaskOperationConfig{op_name, std::move(params)};
}

ResultOperationConfig result_op(const std::string& op_key, ParamMap params) {
  return ResultOperationConfig{op_key, std::move(params)};
}

// From {a:1, b:2} to {b:3, c:4} the result is set {b:3, c:4} and erased [a]; an entry with an
// equal value appears in neither.
StepParamWrites step_param_writes(const std::string& op, const ParamMap& before,
                                  const ParamMap& after) {
  StepParamWrites writes{op, {}, {}};
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || !(it->second == value)) writes.set[key] = value;
  }
  for (const auto& [key, value] : before) {
    if (after.find(key) == after.end()) writes.erased.push_back(key);
  }
  return writes;
}

// Stops after the first match, so a later step with the same key keeps its parameters. Erasing a
// key the step does not hold changes nothing.
bool apply_step_param_writes(Workflow& wf, const StepParamWrites& writes) {
  for (MaskOperationConfig& step : wf.mask_operations) {
    if (step.op != writes.op) continue;
    for (const auto& [key, value] : writes.set) step.params[key] = value;
    for (const std::string& key : writes.erased) step.params.erase(key);
    return true;
  }
  return false;
}

}  // namespace vx
