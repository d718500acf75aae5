#pragma once
// The executor with its private stages in reach, for the tests and the
// engine benchmark: the same calls, on an Executor.
#include "workflow/executor.h"

namespace vx {

struct ExecutorTestAccess : Executor {
  using Executor::_build_mask_excluding_rois;
  using Executor::_crop_capture_for_region;
  using Executor::_detect_roi_operations;
  using Executor::_execute_and_save_operations;
  using Executor::_extract_aggregated_csv;
  using Executor::_extract_batch_tables;
  using Executor::_extract_roi_regions;
  using Executor::_get_filename_and_date_time;
  using Executor::_get_mask_bounding_box;
  using Executor::_queue_operation_image;
  using Executor::_region_path_label;
  using Executor::_run_roi_regions_parallel;
  using Executor::_save_agg_batch_numerical;
  using Executor::_save_analysis_results;
  using Executor::_save_cancelled_summary;
  using Executor::_save_masked_measurements;
  using Executor::_save_numerical_results;
  using Executor::_save_operation_csv;
  using Executor::_save_operation_image;
  using Executor::_save_raw_images;
  using Executor::_save_region_analysis;
  using Executor::_save_result_summary;
  using Executor::_save_workflow_file;
  using Executor::_sort_operations_by_dependencies;
};

}  // namespace vx
