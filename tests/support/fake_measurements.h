#pragma once
// Test doubles for the capture model: a measurement type built in memory or
// from a frame file, the registration of stand-ins for the instrument's
// measurement types, and a parsed header from a few lines.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_reader.h"
#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "capture/registry.h"

namespace vx::test {

// A measurement type for tests.
class FakeMeasurement : public Measurement {
 public:
  // In memory: the images and metadata given.
  explicit FakeMeasurement(std::string type, ImageSet images = {}, ValueMap metadata = {});
  // Like an instrument type: reads its frames through the base reader and
  // names them "F0", "F1", ... (and keeps them in all_frames when
  // `keep_frames`); a file without a whole frame fails.
  FakeMeasurement(std::string type, const std::string& filepath,
                  std::shared_ptr<const Header> header, Logger& log, bool keep_frames = false);

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<FakeMeasurement>(*this);
  }

  using Measurement::_load_dat_file;
  using Measurement::_on_mask_applied;
  using Measurement::set_frame_count;

  struct HookCall {
    Image mask;
    bool skip_visualization;
  };
  std::vector<HookCall> hook_calls;
  // When set, the hook writes this picture under "Curve visualisation" unless
  // told to skip, as the induction types redraw their curves.
  std::optional<Image> redraw_with;

 protected:
  void _on_mask_applied(const Image& mask, bool skip_visualization) override;
};

// The frames written into the frame file `path` (each column after column,
// as an instrument writes them) and held there by a stack; the frames are
// uint16 images of one shape.
FrameStack frame_file_stack(const std::vector<Image>& frames, const std::filesystem::path& path);

// The instrument's twelve types as in the program ("psd_reading" /
// "PSDMeasurement" / "PSD" / {"DkOjip", "FvFm"}, ...), each a FakeMeasurement
// reading its frame file (PSD, PSL and ADP keep their frames), plus
// "rgb_image_reading" with the untyped "ColorImageMeasurement".
void register_fake_measurements(MeasurementModules& modules);

// Builds a colour photograph measurement ("CLR", image "RGB") with OpenCV;
// "Failed to load image from <path>" when the file cannot be read.
std::unique_ptr<Measurement> fake_color_image_measurement(const std::string& filepath, Logger& log);

// Writes "HDR_<name>.INF" with the lines ("Key", "Value") into `dir` (a
// "TimeStamp" is added first unless given) and parses it.
std::shared_ptr<const Header> make_header(const std::filesystem::path& dir,
                                          std::vector<std::pair<std::string, std::string>> lines,
                                          const std::string& name = "E1P1N1");

// A bool image from rows of 0/1.
Image bool_image(std::initializer_list<std::initializer_list<int>> rows);

}  // namespace vx::test
