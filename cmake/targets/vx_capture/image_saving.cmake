# Image file writer and the saving of a measurement's images.
vx_sources(
  model/entities/capture_objects/measurements/image_writer.cpp
  model/entities/capture_objects/measurements/measurement_saving.cpp)

vx_test_sources(
  model/entities/capture_objects/measurements/image_writer_test.cpp
  model/entities/capture_objects/measurements/measurement_saving_test.cpp)
