/*
 * Computes the phase from the rest of the record and clears the record for a fresh start. Neither
 * method locks, so on the shared record they must run under AppState's mutex.
 */
#include "controller/state.h"

namespace vx {

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::IDLE: return "IDLE";
    case Phase::READY: return "READY";
    case Phase::RUNNING: return "RUNNING";
    case Phase::WATCHING: return "WATCHING";
    case Phase::ERROR: return "ERROR";
  }
  return "IDLE";
}

void AppStateFields::derive_phase() {
  if (batch_running) {
    phase = Phase::RUNNING;
  } else if (status.error() && !status.error()->empty()) {
    // Tested before the watcher, so an error hides a running watcher until a note without error
    // text replaces it.
    phase = Phase::ERROR;
  } else if (watcher_running) {
    phase = Phase::WATCHING;
  } else if (current_file && !current_file->empty() && current_workflow) {
    phase = Phase::READY;
  } else {
    phase = Phase::IDLE;
  }
}

void AppStateFields::reset_system_state() {
  current_workflow.reset();
  current_folder.reset();
  current_file.reset();
  current_capture.reset();
  pipeline_step.reset();
  preview_step_index.reset();
  last_mask.reset();
  last_results.reset();
  last_saved_results_folder.reset();
  selected_image_context.reset();
  selected_image_name.reset();
  batch_file_list.reset();
  batch_input_folder.reset();
  batch_output_folder.reset();
  current_mask_operation.reset();
  mask_operation_params = ValueMap{};
  preview_mask.reset();
  preview_mask_images.reset();
  show_mask_preview = false;
  // Drops any earlier error text, yet a phase of ERROR stays until the caller derives it again.
  status = StatusNote::success("System state has been reset.");
}

}  // namespace vx
