#pragma once
// Workflow documents as YAML files: one plain mapping per file.
//
// Writing: block style, keys sorted at every level, sequences at the column
// of their key, two-space indentation, ASCII only (other characters escaped
// in double quotes), width 80, texts that would read back as another type
// quoted ('1.0', 'true', 'null', ''), reals as 1.0e-05 / .nan / .inf.
// Reading: a regular file of at most 16 MiB, plain scalars typed by the YAML
// 1.1 rules (null, bool, int, float), standard tags only, at most 200 levels
// of nesting, 1,000,000 nodes and, with its aliases expanded, 32 MiB once
// read (each node a Value and its text). Kinds without a
// Value of their own: a timestamp stays its text, !!binary gives the decoded
// bytes as text, !!set a mapping to null, !!omap / !!pairs a list of [key,
// value] lists; mapping keys are texts (a key such as 1 or true keeps the
// text it is written with).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/value.h"

namespace vx {

// A document that cannot be read or a value that cannot be written.
class YamlError : public Error {
 public:
  explicit YamlError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "YAMLError"; }
};

inline constexpr int kYamlMaxDepth = 200;
inline constexpr size_t kYamlMaxNodes = 1000000;
inline constexpr size_t kYamlMaxFileBytes = size_t{16} << 20;
// The size of a document once read, its aliases expanded: every node counts
// the Value it becomes (112 bytes) and its text. A few anchors in a small
// file cannot make a workflow whose every copy (the run's, the results
// folder's workflow.yaml) takes a hundred megabytes; 20,000 locked regions
// fit.
inline constexpr size_t kYamlMaxExpandedBytes = size_t{32} << 20;

// The mapping the file's single document holds, or null for a file without
// a document. FileNotFoundError (or RuntimeError for other file failures,
// a file that is not a regular file or holds more than kYamlMaxFileBytes),
// YamlError for a malformed document, TypeError when the top level is not a
// mapping.
Value load_yaml(const std::filesystem::path& path);

// Writes `data` (a mapping) as one document, replacing the file's content.
// TypeError naming `data` when it is not a mapping, YamlError for a value
// that cannot be written (an image), FileNotFoundError / RuntimeError when
// the file cannot be written; the file is left alone on the first two.
// Creates no folder.
void save_yaml(const std::filesystem::path& path, const Value& data);

// The same two steps on text in memory. `source` names the text in messages.
Value parse_yaml(std::string_view text, const std::string& source = "<string>");
std::string yaml_text(const Value& data);

}  // namespace vx
