#pragma once
// The sweep of the temporary files that killed runs left in their results
// folders.
#include <filesystem>

namespace vx {

// Removes the leftovers (core/file_write.h's remove_leftovers_under) of the
// runs in `output_base_dir` that did not end: each run writes a folder of
// its own ("20240501_101500_<name>"), which no later write visits again,
// and a batch one ("batch_results_20240501101500") holding its runs'
// folders. A folder whose run or batch ended (its summary, the last
// write, is there) is not walked, so a sweep costs what the unfinished
// folders hold, however many runs the folder has seen.
void sweep_earlier_runs(const std::filesystem::path& output_base_dir);

}  // namespace vx
