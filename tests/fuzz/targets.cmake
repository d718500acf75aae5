# The parsers of files that come from users' disks.
vx_fuzz_target(fuzz_header fuzz_header.cpp vx_capture)
vx_fuzz_target(fuzz_frame_file fuzz_frame_file.cpp vx_capture)
# The workflow model is plain data on vx_core: built in directly, the target
# does not wait for the operations and the executor of vx_workflow.
vx_fuzz_target(fuzz_workflow_yaml fuzz_workflow_yaml.cpp vx_core)
target_sources(fuzz_workflow_yaml PRIVATE ${PROJECT_SOURCE_DIR}/src/workflow/workflow.cpp)
vx_fuzz_target(fuzz_config_value fuzz_config_value.cpp vx_config)
