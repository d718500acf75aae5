#pragma once
// Small captures for the spectral, colour and GFP result operations: bands
// given as rows of values in any element type, held by in-memory
// measurements of a type code (or as the capture's extra bands), and
// readers of what a result record holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/image.h"
#include "core/value.h"
#include "operations/framework/result.h"
#include "support/fake_measurements.h"

namespace vx::test {

using Rows = std::vector<std::vector<double>>;

// An image of element type `t` from rows of values (converted as astype).
inline Image image_of(DType t, const Rows& rows) {
  Image d = Image::zeros(static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size()),
                         DType::Float64);
  for (int r = 0; r < d.rows(); ++r)
    for (int c = 0; c < d.cols(); ++c) d.mutable_row<double>(r)[c] = rows[r][c];
  return t == DType::Float64 ? d : arr::astype(d, t);
}
inline Image u16(const Rows& rows) { return image_of(DType::UInt16, rows); }

// One row of values.
inline Image row_u16(std::initializer_list<double> v) { return u16({std::vector<double>(v)}); }

// The elements of an image as doubles, row by row, channels together.
inline std::vector<double> values_of(const Image& image) {
  std::vector<double> out;
  for (int r = 0; r < image.rows(); ++r)
    for (int c = 0; c < image.cols(); ++c)
      for (int k = 0; k < image.channels(); ++k) out.push_back(image.at(r, c, k));
  return out;
}

// Measurement type code -> its named images.
using MeasurementImages = std::vector<std::pair<std::string, ImageSet>>;

inline std::shared_ptr<CaptureSet> band_capture(const MeasurementImages& measurements,
                                                const std::string& name = "Plant7_A",
                                                ImageSet bands = {}) {
  CaptureSet::Measurements m;
  for (const auto& [type, images] : measurements) {
    m[type] = std::make_shared<FakeMeasurement>(type, images);
  }
  return std::make_shared<CaptureSet>(name, nullptr, std::move(m), std::move(bands));
}

// A spectral capture of the three bands.
inline std::shared_ptr<CaptureSet> spc_capture(const Image& anthocyanin, const Image& red_edge,
                                               const Image& nir) {
  return band_capture(
      {{"SPC", {{"Anthocyanin", anthocyanin}, {"RedEdge", red_edge}, {"NIR", nir}}}});
}

inline const ValueMap& metrics_of(const ResultRecord& r) {
  EXPECT_TRUE(r.metrics.has_value());
  static const ValueMap none;
  return r.metrics ? *r.metrics : none;
}

inline double metric(const ResultRecord& r, const std::string& key) {
  const ValueMap& m = metrics_of(r);
  const auto it = m.find(key);
  EXPECT_NE(it, m.end()) << key;
  return it == m.end() ? -12345.0 : it->second.as_number();
}

inline const TableRows& csv_rows(const ResultRecord& r) {
  return std::get<TableRows>(r.histogram_csv_data.value());
}

inline bool has_image(const ResultRecord& r, const std::string& key) {
  return r.images && r.images->find(key) != r.images->end();
}

inline const Image& picture(const ResultRecord& r, const std::string& key) {
  return std::get<Image>(r.images->at(key));
}

// Pixel (r, c) of the source image inside a colour-mapped picture, which
// the colour-bar legend may have widened on both sides.
inline cv::Vec3b pixel_at(const Image& picture, int r, int c, int source_cols) {
  return picture.mat().at<cv::Vec3b>(r, (picture.cols() - source_cols) / 2 + c);
}

// The counts of the table rows (the header row skipped).
inline std::vector<int> counts_of(const TableRows& rows) {
  std::vector<int> out;
  for (size_t i = 1; i < rows.size(); ++i) out.push_back(std::stoi(rows[i][3].as_text()));
  return out;
}

// Points the colour-table file elsewhere while it lives.
class ScopedColorTableFile {
 public:
  explicit ScopedColorTableFile(const std::string& path) {
    if (const char* old = std::getenv(kEnv)) old_ = old;
    setenv(kEnv, path.c_str(), 1);
  }
  ~ScopedColorTableFile() {
    if (old_) {
      setenv(kEnv, old_->c_str(), 1);
    } else {
      unsetenv(kEnv);
    }
  }
  ScopedColorTableFile(const ScopedColorTableFile&) = delete;
  ScopedColorTableFile& operator=(const ScopedColorTableFile&) = delete;

 private:
  static constexpr const char* kEnv = "VERDEXA_COLOR_TABLE_FILE";
  std::optional<std::string> old_;
};

}  // namespace vx::test
