# The parsers of files that come from users' disks.
vx_fuzz_target(fuzz_header fuzz_header.cpp vx_capture)
vx_fuzz_target(fuzz_frame_file fuzz_frame_file.cpp vx_capture)
# The workflow model is plain data on vx_core: built in directly, the target
# does not wait for the operations and the executor of vx_workflow.
vx_fuzz_target(fuzz_workflow_yaml fuzz_workflow_yaml.cpp vx_core)
target_sources(fuzz_workflow_yaml PRIVATE ${PROJECT_SOURCE_DIR}/src/workflow/workflow.cpp)
vx_fuzz_target(fuzz_config_value fuzz_config_value.cpp vx_config)
# The log files the log viewer reads back.
vx_fuzz_target(fuzz_log_text fuzz_log_text.cpp vx_core)
# Photographs: header sizes, decoding and the measurement's images; their
# EXIF and PNG text chunks without the pixels.
vx_fuzz_target(fuzz_photo fuzz_photo.cpp vx_measurements)
vx_fuzz_target(fuzz_photo_metadata fuzz_photo_metadata.cpp vx_measurements)
# The kinetic headers with their frame counts and their frame files.
vx_fuzz_target(fuzz_kinetic_header fuzz_kinetic_header.cpp vx_measurements)
# The saved boxes and labels of a locked region step.
vx_fuzz_target(fuzz_saved_regions fuzz_saved_regions.cpp vx_ops)
# The telemetry queue file and the update service's answer.
vx_fuzz_target(fuzz_telemetry_queue fuzz_telemetry_queue.cpp vx_services)
vx_fuzz_target(fuzz_update_answer fuzz_update_answer.cpp vx_services)
