# Segmentation mask operations: the shared template, manual and Otsu
# threshold, HSV colour, LAB K-means and GrabCut.
vx_sources(
  model/mask_operations/segmentation_template.cpp
  model/mask_operations/threshold_mask.cpp
  model/mask_operations/auto_mask.cpp
  model/mask_operations/hsv_mask.cpp
  model/mask_operations/lab_kmeans_mask.cpp
  model/mask_operations/grabcut_mask.cpp)

vx_test_sources(
  model/mask_operations/segmentation_template_test.cpp
  model/mask_operations/threshold_mask_test.cpp
  model/mask_operations/auto_mask_test.cpp
  model/mask_operations/hsv_mask_test.cpp
  model/mask_operations/lab_kmeans_mask_test.cpp
  model/mask_operations/grabcut_mask_test.cpp)
vx_test_link(vx_test_capture)
