# Operation framework and registries, mask operations, result operations.
vx_library(vx_ops LINK vx_capture vx_plot)
