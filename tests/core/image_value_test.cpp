#include <gtest/gtest.h>

#include <limits>

#include "core/errors.h"
#include "core/image.h"
#include "core/text_form.h"
#include "core/value.h"

namespace vx {
namespace {

TEST(Value, KindsStayDistinct) {
  EXPECT_TRUE(Value(256).is_int());
  EXPECT_TRUE(Value(256.0).is_real());
  EXPECT_NE(Value(256), Value(256.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(Value("3").as_text(), "3");
  EXPECT_EQ(Value(3).as_real(), 3.0);
  EXPECT_THROW(Value("x").as_int(), TypeError);
  EXPECT_THROW(Value(true).as_real(), TypeError);
  EXPECT_EQ(Value(true).as_number(), 1.0);
}

TEST(Value, MappingsKeepInsertionOrder) {
  Value m;
  m["z"] = 1;
  m["a"] = 2;
  m["z"] = 3;  // re-assignment keeps the first position
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(m.at("z"), Value(3));
  EXPECT_THROW(m.at("q"), KeyError);
  EXPECT_EQ(m.get("q", 7), Value(7));
  Value copy = m;
  copy["a"] = 9;
  EXPECT_EQ(m.at("a"), Value(2));  // deep copy
}

TEST(Image, BoolIsDistinctFromUInt8AndCopiesShareBuffers) {
  Image b = Image::zeros(2, 3, DType::Bool);
  Image u = Image::zeros(2, 3, DType::UInt8);
  EXPECT_EQ(b.dtype(), DType::Bool);
  EXPECT_FALSE(b.equals(u));
  Image shared = b;
  EXPECT_TRUE(shared.shares_buffer_with(b));
  EXPECT_FALSE(b.clone().shares_buffer_with(b));
  EXPECT_EQ(Image::zeros(480, 640, DType::UInt8, 3).shape_text(), "(480, 640, 3)");
  EXPECT_THROW(Image(cv::Mat(2, 2, CV_16U), DType::Float32), TypeError);
}

TEST(ValueTruth, OneRuleForEveryKind) {
  const std::pair<Value, bool> cases[] = {
      {Value(), false},        {Value(false), false},
      {Value(true), true},     {Value(0), false},
      {Value(-1), true},       {Value(0.0), false},
      {Value(-0.0), false},    {Value(std::numeric_limits<double>::quiet_NaN()), true},
      {Value(""), false},      {Value("false"), true},
      {Value::list(), false},  {Value::list({Value()}), true},
      {Value::map(), false},   {Value(ValueMap{{"k", Value()}}), true},
      {Value(Image()), false}, {Value(Image::zeros(1, 1, DType::UInt8)), true},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(truth(v), expected) << text::repr(v);
}

}  // namespace
}  // namespace vx
