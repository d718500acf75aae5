#pragma once
// Small in-memory captures for the fluorescence index operations (names of
// their own namespace, beside the other fixtures of the test binary): each
// measurement holds the named images given, as 1 x n rows of values (float32
// or uint16), so a table of cases fits in one image per band.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "core/image.h"
#include "operations/framework/result.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"

namespace vx::test::fluorescence {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// A one-row float32 image.
inline Image f32(std::initializer_list<float> values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_32FC1);
  int c = 0;
  for (float v : values) m.at<float>(0, c++) = v;
  return Image(m, DType::Float32);
}

// A one-row uint16 image.
inline Image u16(std::initializer_list<int> values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_16UC1);
  int c = 0;
  for (int v : values) m.at<uint16_t>(0, c++) = static_cast<uint16_t>(v);
  return Image(m, DType::UInt16);
}

// A uint16 image of one value.
inline Image u16_filled(int value, int cols = 3) {
  return Image(cv::Mat(1, cols, CV_16UC1, cv::Scalar(value)), DType::UInt16);
}

// The elements of an image as floats, row by row.
inline std::vector<float> values_of(const Image& image) {
  std::vector<float> out;
  for (int r = 0; r < image.rows(); ++r)
    for (int c = 0; c < image.cols(); ++c) out.push_back(static_cast<float>(image.at(r, c)));
  return out;
}

struct Named {
  std::string type;
  ImageSet images;
};

// A capture of in-memory measurements, in the order given.
inline std::shared_ptr<CaptureSet> capture_of(std::vector<Named> measurements,
                                              const std::string& name = "E1P1N1") {
  CaptureSet::Measurements ms;
  for (Named& m : measurements) {
    ms[m.type] = std::make_shared<test::FakeMeasurement>(m.type, std::move(m.images));
  }
  return std::make_shared<CaptureSet>(name, nullptr, std::move(ms));
}

// A record holding only `image` under "data" -> `key`, as an operation
// leaves it.
inline ResultRecord map_record(const std::string& key, const Image& image) {
  ResultRecord r;
  r.data = OrderedMap<std::string, Image>{};
  (*r.data)[key] = image;
  return r;
}

// Previous results from (key, record) pairs.
inline ResultMap results_of(std::vector<std::pair<std::string, ResultRecord>> records) {
  ResultMap out;
  for (auto& [key, record] : records) out[key] = std::move(record);
  return out;
}

// A capture holding every input any fluorescence index member reads,
// present and usable.
inline std::shared_ptr<CaptureSet> full_capture() {
  const Image dark_f0 = u16({400, 500, 600});
  const Image dark_fm = u16({2000, 2100, 2200});
  return capture_of({
      {"PMT",
       {{"F0_prime", u16({300, 350, 400})},
        {"DarkAdapted_F0", dark_f0},
        {"DarkAdapted_Fm", dark_fm},
        {"LightAdapted_Fs_prime", u16({700, 800, 900})},
        {"LightAdapted_Fm_prime", u16({1500, 1600, 1700})},
        {"DarkRecovery_Fm", u16({1900, 2000, 2100})}}},
      {"CHL", {{"FBase", u16_filled(10)}, {"Chlfl", u16({1000, 2000, 3000})}}},
  });
}

// The maps the members read from earlier operations of the pass.
inline ResultMap full_results() {
  const Image m = f32({0.5f, 0.6f, 0.7f});
  return results_of({{"photosynthesis.fv_fm", map_record("photosynthesis.fv_fm", m)},
                     {"photosynthesis.fqfm_yield", map_record("photosynthesis.fqfm_yield", m)},
                     {"photosynthesis.qp", map_record("photosynthesis.qp", m)},
                     {"photosynthesis.ql", map_record("photosynthesis.ql", m)},
                     {"photosynthesis.npq", map_record("photosynthesis.npq", m)},
                     {"photosynthesis.yield_no", map_record("photosynthesis.yield_no", m)}});
}

// The map of a successful record under "data" -> `key`.
inline std::vector<float> map_values(const ResultRecord& record, const std::string& key) {
  return values_of(record.data->at(key));
}

// The records of `logs` at warning level and above.
inline std::vector<std::string> warnings_and_errors(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& r : logs.records())
    if (r.rfind("DEBUG: ", 0) != 0 && r.rfind("INFO: ", 0) != 0) out.push_back(r);
  return out;
}

}  // namespace vx::test::fluorescence
