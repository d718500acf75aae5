#include "core/result_pack.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vx {
namespace {

Value error_record(const std::string& text) {
  ValueMap m;
  m["error"] = text;
  return Value(std::move(m));
}

TEST(ResultBundle, BothFieldsAreRequired) {
  static_assert(!std::is_default_constructible_v<ResultBundle>);
  static_assert(!std::is_constructible_v<ResultBundle, std::optional<Image>>);
  static_assert(std::is_constructible_v<ResultBundle, std::optional<Image>, BundleResults>);
  const ResultBundle empty(std::nullopt, {});
  EXPECT_FALSE(empty.mask);
  EXPECT_TRUE(empty.results.empty());
}

TEST(ResultBundle, HoldsMaskAndResultsByKey) {
  Image mask = Image::zeros(3, 4, DType::Bool);
  BundleResults results;
  ValueMap metrics;
  metrics["spectral.ndvi.mean"] = 0.42;
  ValueMap record;
  record["metrics"] = Value(metrics);
  results["spectral.ndvi"] = Value(record);
  results["generic.area"] = error_record("division by zero");
  const ResultBundle bundle(mask, results);
  ASSERT_TRUE(bundle.mask);
  EXPECT_TRUE(bundle.mask->shares_buffer_with(mask));
  EXPECT_EQ(bundle.results.at("generic.area"), error_record("division by zero"));
  EXPECT_EQ(bundle.results.begin()->first, "spectral.ndvi");
}

TEST(ResultBundle, ComparesFieldByField) {
  Image mask = Image::zeros(2, 2, DType::Bool);
  BundleResults r1;
  r1["a.x"] = error_record("e");
  r1["b.y"] = Value::map();
  BundleResults r2;
  r2["b.y"] = Value::map();
  r2["a.x"] = error_record("e");
  EXPECT_EQ(ResultBundle(mask, r1), ResultBundle(mask.clone(), r2));
  EXPECT_NE(ResultBundle(mask, r1), ResultBundle(std::nullopt, r1));
  Image other = Image::zeros(2, 2, DType::Bool);
  other.mutable_mat().at<uint8_t>(0, 0) = 1;
  EXPECT_NE(ResultBundle(mask, r1), ResultBundle(other, r1));
  r2["a.x"] = error_record("f");
  EXPECT_NE(ResultBundle(mask, r1), ResultBundle(mask, r2));
}

}  // namespace
}  // namespace vx
