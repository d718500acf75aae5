#pragma once
// Small in-memory captures and a recorder of the event-bus traffic for the
// analysis panels' tests.
#include <QObject>
#include <QString>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/image.h"
#include "support/fake_measurements.h"
#include "workflow/workflow.h"

namespace vx::test {

// A rows x cols uint16 image with value r * cols + c + offset.
inline Image ramp16(int rows = 6, int cols = 8, int offset = 0) {
  cv::Mat m(rows, cols, CV_16U);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c)
      m.at<uint16_t>(r, c) = static_cast<uint16_t>(r * cols + c + offset);
  }
  return Image(m, DType::UInt16);
}

// A rows x cols x 3 uint8 image.
inline Image rgb8(int rows = 4, int cols = 6) {
  cv::Mat m(rows, cols, CV_8UC3, cv::Scalar(10, 120, 230));
  return Image(m, DType::UInt8);
}

// Type code -> its images; each becomes a FakeMeasurement.
using MeasurementSpec = std::vector<std::pair<std::string, ImageSet>>;

inline std::shared_ptr<CaptureSet> capture_of(const MeasurementSpec& spec,
                                              const std::string& name = "plant",
                                              std::shared_ptr<const Header> header = nullptr,
                                              const std::vector<ValueMap>& metadata = {}) {
  CaptureSet::Measurements measurements;
  for (size_t i = 0; i < spec.size(); ++i) {
    const ValueMap meta = i < metadata.size() ? metadata[i] : ValueMap{};
    measurements[spec[i].first] =
        std::make_shared<FakeMeasurement>(spec[i].first, spec[i].second, meta);
  }
  return std::make_shared<CaptureSet>(name, std::move(header), std::move(measurements));
}

// One image named "F0" ... per code.
inline std::shared_ptr<CaptureSet> capture_with(const std::vector<std::string>& codes,
                                                const std::string& name = "plant") {
  MeasurementSpec spec;
  for (const std::string& code : codes) {
    spec.push_back({code, ImageSet{{"F0", ramp16()}, {"F1", ramp16(6, 8, 100)}}});
  }
  return capture_of(spec, name);
}

// A threshold step that always gives a mask (the whole frame range).
inline MaskOperationConfig keep_all_step() {
  return MaskOperationConfig{"threshold_mask", ParamMap{{"input_channel", "PSD/F0"},
                                                        {"threshold", Value::list({0, 65535})}}};
}

// A step whose operation does not exist: its masked capture cannot be had.
inline MaskOperationConfig failing_step() { return MaskOperationConfig{"no_such_operation", {}}; }

struct Selection {
  std::string context;
  std::string name;
  Image image;
  std::optional<Image> overlay;
};

// Records what the panels announce on the bus, in order.
class BusRecorder : public QObject {
 public:
  explicit BusRecorder(UIEventBus& bus) {
    connect(&bus, &UIEventBus::image_selected, this,
            [this](const QString& c, const QString& n, const Image& image,
                   const std::optional<Image>& overlay) {
              selections.push_back({c.toStdString(), n.toStdString(), image, overlay});
              events.push_back("image_selected " + c.toStdString() + " | " + n.toStdString());
            });
    connect(&bus, &UIEventBus::capture_loaded, this,
            [this] { events.push_back("capture_loaded"); });
    connect(&bus, &UIEventBus::folder_selected, this, [this](const QString& f, const QString& m) {
      events.push_back("folder_selected " + f.toStdString() + " " + m.toStdString());
    });
    connect(&bus, &UIEventBus::system_reset, this, [this] { events.push_back("system_reset"); });
  }
  std::vector<Selection> selections;
  std::vector<std::string> events;
};

inline std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("no captures in these tests");
}

}  // namespace vx::test
