#include "support/fake_measurements.h"

#include <fcntl.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"

namespace vx::test {

FakeMeasurement::FakeMeasurement(std::string type, ImageSet images, ValueMap metadata)
    : Measurement(std::move(type), std::nullopt, nullptr, nullptr) {
  // The parameters hide the accessors of the same names, so this-> is needed to reach the
  // measurement's own images and metadata.
  this->images() = std::move(images);
  this->metadata() = std::move(metadata);
}

FakeMeasurement::FakeMeasurement(std::string type, const std::string& filepath,
                                 std::shared_ptr<const Header> header, Logger& log,
                                 bool keep_frames)
    : Measurement(std::move(type), filepath, std::move(header), &log) {
  Frames frames = _load_dat_file();
  if (frames.empty()) throw ValueError("No frames in " + filepath);
  for (size_t i = 0; i < frames.size(); ++i) images()["F" + std::to_string(i)] = frames[i];
  metadata()["Frames"] = static_cast<int64_t>(frames.size());
  // Has to come last: the move empties the local frames, from which the images and the count above
  // are taken. A file of five frames gives F0 to F4 and Frames = 5.
  if (keep_frames) all_frames() = std::move(frames);
}

FrameStack frame_file_stack(const std::vector<Image>& frames, const std::filesystem::path& path) {
  // The first frame sets the shape for the whole file, so the list must not be empty and the
  // others must match it.
  const int rows = frames.front().rows();
  const int cols = frames.front().cols();
  std::string bytes;
  for (const Image& f : frames) {
    for (int c = 0; c < cols; ++c) {
      for (int r = 0; r < rows; ++r) {
        const uint16_t v = f.row<uint16_t>(r)[c];
        bytes += static_cast<char>(v & 0xff);
        bytes += static_cast<char>(v >> 8);
      }
    }
  }
  write_file(path, bytes);
  // Opened only after the file is written, since O_RDONLY does not create it. O_CLOEXEC keeps the
  // descriptor out of programs the test process may start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RuntimeError("Cannot open " + path.string());
  return FrameStack::of_file(fd, path.string(), rows, cols, frames.size());
}

void FakeMeasurement::_on_mask_applied(const Image& mask, bool skip_visualization) {
  // Recorded before the skip flag is looked at, so a test sees every call of the hook, including
  // those that redraw nothing.
  hook_calls.push_back(HookCall{mask, skip_visualization});
  if (redraw_with && !skip_visualization) images()["Curve visualisation"] = *redraw_with;
}

namespace {

MeasurementClass fake_class(std::string class_name, std::optional<std::string> code,
                            std::vector<std::string> prefixes, bool keep_frames) {
  MeasurementClass cls;
  cls.name = std::move(class_name);
  cls.measurement_type = code;
  cls.header_keys = std::move(prefixes);
  // A class without a code keeps nullopt in measurement_type, while its measurements get an empty
  // type string. The factory captures this copy by value because it is called after this function
  // has returned.
  const std::string type = code.value_or("");
  cls.factory = [type, keep_frames](const std::string& filepath,
                                    std::shared_ptr<const Header> header, Logger& log) {
    return std::unique_ptr<Measurement>(
        std::make_unique<FakeMeasurement>(type, filepath, std::move(header), log, keep_frames));
  };
  return cls;
}

}  // namespace

void register_fake_measurements(MeasurementModules& modules) {
  struct Row {
    const char* module;
    const char* cls;
    const char* code;
    std::vector<std::string> prefixes;
    bool keep_frames;
  };
  const std::vector<Row> rows = {
      {"psd_reading", "PSDMeasurement", "PSD", {"DkOjip", "FvFm"}, true},
      {"psl_reading", "PSLMeasurement", "PSL", {"LtOjip", "FqFm"}, true},
      {"clr_reading", "CLRMeasurement", "CLR", {"Clr"}, false},
      {"spc_reading", "SPCMeasurement", "SPC", {"Spc"}, false},
      {"gfp_reading", "GFPMeasurement", "GFP", {"Gfp"}, false},
      {"rfp_reading", "RFPMeasurement", "RFP", {"Rfp"}, false},
      {"chl_reading", "CHLMeasurement", "CHL", {"Chl"}, false},
      {"pmt_reading", "PMTMeasurement", "PMT", {"TmPam"}, false},
      {"pmd_reading", "PMDMeasurement", "PMD", {"DkPam"}, false},
      {"pml_reading", "PMLMeasurement", "PML", {"LtPam"}, false},
      {"npq_reading", "NPQMeasurement", "NPQ", {"NpqOjip", "Npq"}, false},
      {"adp_reading", "ADPMeasurement", "ADP", {}, true},
  };
  for (const Row& r : rows) {
    MeasurementClass cls = fake_class(r.cls, r.code, r.prefixes, r.keep_frames);
    // Captures cls by value, as both it and the rows are gone once registration returns; each call
    // then hands out a fresh one-element list.
    modules.add(r.module, [cls] { return std::vector<MeasurementClass>{cls}; });
  }
  modules.add("rgb_image_reading", [] {
    return std::vector<MeasurementClass>{
        fake_class("ColorImageMeasurement", std::nullopt, {}, false)};
  });
}

std::unique_ptr<Measurement> fake_color_image_measurement(const std::string& filepath, Logger&) {
  cv::Mat bgr = cv::imread(filepath, cv::IMREAD_COLOR);
  // imread reports a missing or undecodable file by returning an empty matrix, not by throwing, so
  // the failure is raised here.
  if (bgr.empty()) throw ValueError("Failed to load image from " + filepath);
  cv::Mat rgb;
  // OpenCV decodes to blue, green, red order; without the swap a pure red pixel, read as (0, 0,
  // 255), would appear as blue in the "RGB" image.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  ImageSet images;
  images["RGB"] = Image(rgb, DType::UInt8);
  return std::make_unique<FakeMeasurement>("CLR", std::move(images));
}

std::shared_ptr<const Header> make_header(const std::filesystem::path& dir,
                                          std::vector<std::pair<std::string, std::string>> lines,
                                          const std::string& name) {
  SyntheticCapture capture;
  capture.name = name;
  bool has_time = false;
  // All lines are searched before any is added, because set does not replace: adding the default
  // regardless would leave two TimeStamp lines when the caller gives one.
  for (const auto& [k, v] : lines) has_time = has_time || k == "TimeStamp";
  if (!has_time) capture.set("TimeStamp", "45292.5");
  for (const auto& [k, v] : lines) capture.set(k, v);
  return std::make_shared<const Header>(capture.write(dir));
}

Image bool_image(std::initializer_list<std::initializer_list<int>> rows) {
  const int r = static_cast<int>(rows.size());
  // The first row sets the width, so no later row may be longer. An empty list gives a 0 x 0
  // image, without touching rows.begin().
  const int c = r ? static_cast<int>(rows.begin()->size()) : 0;
  Image img = Image::zeros(r, c, DType::Bool);
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    // Any non-zero value is stored as 1, so a row {2, 0} becomes 1, 0.
    for (int v : row) img.mutable_mat().at<uint8_t>(i, j++) = v ? 1 : 0;
    ++i;
  }
  return img;
}

}  // namespace vx::test
