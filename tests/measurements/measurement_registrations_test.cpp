// The program's measurement types as the rest of the program meets them.
#include "measurements/measurement_registrations.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <typeinfo>

#include "capture/capture_group.h"
#include "capture/header_parser.h"
#include "measurements/induction/psd_reading.h"
#include "measurements/induction/psl_reading.h"
#include "support/induction_builders.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

// A type that forgot clone() does not compile: masking and cropping would
// otherwise cut its copies down to the base.
static_assert(std::is_abstract_v<Measurement>);

// Takes each registered induction type through a mask, a crop and a clone, and compares dynamic
// types, so that a copy reduced to another class is noticed.
TEST(MeasurementTypes, MaskedAndCroppedCopiesKeepTheirType) {
  struct Case {
    const char* code;
    test::InductionCapture capture;
    // Returns the base pointer, so one table can hold loaders for different classes.
    std::function<std::shared_ptr<Measurement>(const std::string&, std::shared_ptr<const Header>)>
        load;
  };
  const Case cases[] = {
      {"PSD", test::psd_capture({}),
       [](const std::string& path, std::shared_ptr<const Header> h) {
         return std::make_shared<PSDMeasurement>(path, h, &logger);
       }},
      {"PSL", test::psl_capture({}),
       [](const std::string& path, std::shared_ptr<const Header> h) {
         return std::make_shared<PSLMeasurement>(path, h, &logger);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh folder for each case keeps the two captures' files apart.
    test::TempDir dir;
    // The capture has to be on disk before the loader below opens its frame file.
    auto header = std::make_shared<const Header>(c.capture.write(dir.path()));
    CaptureSet::Measurements ms;
    ms[c.code] = c.load(c.capture.frame_path(dir.path()).string(), header);
    const CaptureSet capture("E1P1N1", header, ms);
    const Measurement& original = *capture.get_measurement(c.code);

    Image mask = Image::zeros(c.capture.rows, c.capture.cols, DType::Bool);
    // Every pixel is inside the mask, so the masked copy is made without removing anything.
    mask.mutable_mat().setTo(1);
    const auto masked = capture.apply_mask(mask, "test", std::nullopt, true);
    const auto cropped = capture.crop({{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}});
    // The pointers are dereferenced because typeid of a polymorphic object gives its dynamic type,
    // whereas typeid of a pointer gives only the declared one.
    EXPECT_EQ(typeid(*masked->get_measurement(c.code)), typeid(original));
    EXPECT_EQ(typeid(*cropped->get_measurement(c.code)), typeid(original));
    EXPECT_EQ(typeid(*original.clone()), typeid(original));
  }
}

}  // namespace
}  // namespace vx
