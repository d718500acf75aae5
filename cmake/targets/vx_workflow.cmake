# Workflow model, executor and file watcher.
vx_library(vx_workflow LINK vx_ops)
