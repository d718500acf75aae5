// A workflow file as the program opens one: the YAML loader, then the
// workflow's mapping form. A workflow that was read is saved and read back:
// the second reading must give the same file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/serialisation.h"
#include "fuzz_support.h"
#include "workflow/workflow.h"

using vx::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vx::fuzz::scratch_dir() / "workflow.yaml";
  vx::fuzz::write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));

  std::optional<vx::Workflow> wf;
  try {
    wf = vx::Workflow::from_dict(vx::load_yaml(file));
  } catch (const vx::Error&) {
    // Not YAML, not a mapping, or not a workflow's form.
    return 0;
  }

  std::string saved;
  try {
    saved = vx::yaml_text(wf->to_dict());
  } catch (const vx::YamlError&) {
    // Text that is not UTF-8 (a !!binary value) cannot be written.
    return 0;
  }
  std::optional<vx::Workflow> again;
  try {
    again = vx::Workflow::from_dict(vx::parse_yaml(saved));
  } catch (const vx::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    require(false, "a saved workflow reads back");
  }
  require(vx::yaml_text(again->to_dict()) == saved, "a saved workflow reads back unchanged");
  return 0;
}
