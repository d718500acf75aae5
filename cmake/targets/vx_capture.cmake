# Capture header, measurement registry, capture record and loader;
# measurement base class, mask stack and image writer.
vx_library(vx_capture LINK vx_core opencv::imgproc opencv::imgcodecs)
