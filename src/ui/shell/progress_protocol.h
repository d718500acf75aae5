#pragma once
// The progress messages a long operation sends to the progress overlay.
// A message that begins with one of these prefixes is a command:
//   "SET_FILE_INFO:<text>"    the file line shown above later status texts
//   "SET_RANGE:<start>:<end>" percentages the following steps move between
//   "SET_TOTAL_STEPS:<n>"     a new step count
//   "STATUS_ONLY:<text>"      a status text that counts no step
// Anything else, including a range or count whose numbers cannot be read
// (or are not finite), is a status text that counts one step.
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

struct ProgressMessage {
  enum class Kind { FileInfo, Range, TotalSteps, StatusOnly, Step };
  Kind kind = Kind::Step;
  std::string text;         // file line, or the status text to show
  double range_start = 0;   // Range
  double range_end = 0;     // Range
  int64_t total_steps = 0;  // TotalSteps, as given (below 1 is taken as 1 by the overlay)
};

ProgressMessage parse_progress_message(std::string_view message);

// A percentage with one decimal and "%": the exact binary value rounded to
// the nearest tenth, ties to even ("10.2%" for 10.25).
std::string percent_text(double percent);

}  // namespace vx
