# Helpers of result operations: index statistics, channel analysis and NDVI;
# histograms; custom colour tables, colour maps, colour-bar legend and
# caption strip. The colour-table file KLRcolorTable.txt lives beside them in
# src/model/.
vx_sources(
  model/op_core_colormap.cpp
  model/op_core_histogram.cpp
  model/op_core_stats.cpp)

vx_test_sources(
  model/op_core_colormap_test.cpp
  model/op_core_histogram_test.cpp
  model/op_core_stats_test.cpp)
vx_test_link(vx_test_capture)
