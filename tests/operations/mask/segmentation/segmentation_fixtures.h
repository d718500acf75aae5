#pragma once
// Small captures and helpers for the segmentation operation tests.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/image.h"
#include "core/text_form.h"
#include "operations/framework/op_core.h"
#include "support/fake_measurements.h"

namespace vx::test {

// A capture holding one in-memory measurement per (type code, images) pair.
inline std::shared_ptr<CaptureSet> capture_of(
    std::vector<std::pair<std::string, ImageSet>> measurements) {
  CaptureSet::Measurements ms;
  for (auto& [code, images] : measurements) {
    ms[code] = std::make_shared<FakeMeasurement>(code, std::move(images));
  }
  return std::make_shared<CaptureSet>("A1", nullptr, std::move(ms));
}

// A single-channel image of element type `t`, every pixel `fill`.
inline Image filled(int rows, int cols, DType t, double fill = 0.0, int channels = 1) {
  Image img = Image::zeros(rows, cols, t, channels);
  img.mutable_mat().setTo(cv::Scalar::all(fill));
  return img;
}

// Sets the box of rows [r0, r1) and columns [c0, c1) to `v` (all channels).
inline void paint(Image& img, int r0, int r1, int c0, int c1, cv::Scalar v) {
  img.mutable_mat()(cv::Range(r0, r1), cv::Range(c0, c1)).setTo(v);
}

inline Image bool_box(int rows, int cols, int r0, int r1, int c0, int c1) {
  Image m = Image::zeros(rows, cols, DType::Bool);
  paint(m, r0, r1, c0, c1, cv::Scalar(1));
  return m;
}

inline int64_t true_pixels(const Image& mask) { return cv::countNonZero(mask.mat()); }

// Whether the bool mask is true exactly inside rows [r0, r1), columns [c0, c1).
inline bool is_box(const Image& mask, int r0, int r1, int c0, int c1) {
  return mask.dtype() == DType::Bool &&
         true_pixels(mask) == static_cast<int64_t>(r1 - r0) * (c1 - c0) &&
         cv::countNonZero(mask.mat()(cv::Range(r0, r1), cv::Range(c0, c1))) ==
             (r1 - r0) * (c1 - c0);
}

// Text and kind of the failure nested in `e` ("" when none).
inline std::pair<std::string, std::string> cause_of(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return {error_kind(cause), cause.what()};
  }
  return {"", ""};
}

// Runs `call`, expecting the wrapped runtime error `message` whose cause is
// of `cause_kind` and contains `cause_part`.
inline void expect_wrapped(const std::function<void()>& call, const std::string& message,
                           const std::string& cause_kind, const std::string& cause_part = "") {
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), message);
    const auto [kind, text] = cause_of(e);
    EXPECT_EQ(kind, cause_kind);
    EXPECT_NE(text.find(cause_part), std::string::npos) << text;
  }
}

// Runs `call`, expecting a ValueError with exactly `message` and no cause.
inline void expect_value_error(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(cause_of(e).first, "");
  }
}

}  // namespace vx::test
