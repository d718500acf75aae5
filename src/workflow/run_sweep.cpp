#include "workflow/run_sweep.h"

#include <regex>
#include <string>
#include <system_error>

#include "core/file_write.h"
#include "core/paths.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether the run of `folder` wrote to its end: its summary is its last
// write. A region run of an earlier version wrote none beside its regions'
// folders; it wrote its workflow after all of them.
bool run_ended(const fs::path& folder) {
  if (present(folder / "result_summary.txt")) return true;
  if (!present(folder / "workflow.yaml")) return false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder / "results", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (path_text(it->path().filename()).starts_with("roi_") && !it->is_symlink(status_ec) &&
        it->is_directory(status_ec)) {
      return true;
    }
  }
  return false;
}

// The folders in `base` that match `name`; links are not followed.
template <class F>
void for_each_folder(const fs::path& base, const std::regex& name, F&& f) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code status_ec;
    if (it->is_symlink(status_ec) || !it->is_directory(status_ec)) continue;
    if (std::regex_match(path_text(it->path().filename()), name)) f(it->path());
  }
}

void sweep_runs(const fs::path& base) {
  static const std::regex run_folder(R"(^\d{8}_\d{6}_.*)");
  for_each_folder(base, run_folder, [](const fs::path& run) {
    if (!run_ended(run)) remove_leftovers_under(run);
  });
}

}  // namespace

void sweep_earlier_runs(const fs::path& output_base_dir) {
  sweep_runs(output_base_dir);
  // A batch writes its tables and then its summary beside its runs' folders.
  static const std::regex batch_folder(R"(^batch_results_\d{14}(_\d+)?$)");
  for_each_folder(output_base_dir, batch_folder, [](const fs::path& batch) {
    if (present(batch / "batch_summary.txt")) return;
    remove_leftovers_in(batch);
    sweep_runs(batch);
  });
}

}  // namespace vx
