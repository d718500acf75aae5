// The first whole analysis: a small synthetic sample capture (leaf-shaped
// plants with known induction kinetics) read by the program's loader, masked
// by the automatic threshold and analysed by every induction result
// operation through Executor::run_and_save. The numbers in the results
// folder are checked against values computed here from the known frames.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "core/serialisation.h"
#include "measurements/induction/psd_reading.h"
#include "measurements/measurement_registrations.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "sample_capture.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"
#include "workflow/induction_results.h"

#ifndef VX_SAMPLE_WORKFLOW
#error "VX_SAMPLE_WORKFLOW names the sample workflow file"
#endif

namespace vx {
namespace {

namespace fs = std::filesystem;
using sample::SampleCapture;

using test::kDarkTable;
using test::kImageStems;
using test::kLightTable;

// "<group>\n    <name>=<value>" lines back to dotted key -> value text.
std::map<std::string, std::string> parse_numerical_results(const std::string& text) {
  // Four spaces of indent make one level, and `path` holds the groups that enclose the current
  // line. The lines "a", "    b" and "        c=1" give the key "a.b.c" with the text "1". Values
  // stay text, so the tests compare exactly what was printed.
  std::map<std::string, std::string> out;
  std::vector<std::string> path;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t indent = line.find_first_not_of(' ');
    const size_t level = indent / 4;
    const std::string item = line.substr(indent);
    // Coming back to a shallower line drops the deeper groups: after "a.b.c=1" a group "d" at one
    // level of indent cuts the path to "a", and the keys below it start with "a.d.".
    path.resize(level);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      path.push_back(item);
      continue;
    }
    std::string key;
    for (const std::string& part : path) key += part + ".";
    // Only the first '=' splits, so a value may hold more of them. A key that occurs twice keeps
    // its last value.
    out[key + item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// "<name>: <value>" lines.
std::map<std::string, std::string> parse_table(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The last ": " splits the line, so a name may hold that pair itself but a value may not.
    // Lines without it, such as headings, are passed over.
    const size_t sep = line.rfind(": ");
    if (sep != std::string::npos) out[line.substr(0, sep)] = line.substr(sep + 2);
  }
  return out;
}

std::string fixed(double v, int decimals) {
  // Room for 63 characters; snprintf cuts longer text rather than writing past the end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The value rounded to `decimals` places, written in the shortest form that
// reads back as the same double, with at least one decimal.
std::string rounded_text(double v, int decimals) {
  // Printing and reading back does the rounding in decimal: 0.123456 at 4 places becomes "0.1235",
  // then the double nearest to that, which to_chars writes as "0.1235" again. Trailing zeros
  // vanish this way, as 0.5000 becomes "0.5".
  const double r = std::strtod(fixed(v, decimals).c_str(), nullptr);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, r);
  std::string s(buf, res.ptr);
  // A whole number comes out of to_chars without a point, so 812 becomes "812.0". The 'e' keeps
  // exponent forms as they are, and the 'n' does so for "nan" and "inf".
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// Mean and population standard deviation of the non-NaN values.
struct Stats {
  double mean = 0;
  double std = 0;
};
// Two passes, the mean first and then the squared distances from it, both summed in double.
// Dividing by n rather than n - 1 gives the population form: {1, 3, NaN} has mean 2 and deviation
// 1. Without a single usable value n is 0 and both results are NaN.
Stats stats_of(const std::vector<float>& values) {
  double sum = 0;
  size_t n = 0;
  for (float v : values) {
    if (!std::isnan(v)) sum += v, ++n;
  }
  const double mean = sum / static_cast<double>(n);
  double sq = 0;
  for (float v : values) {
    if (!std::isnan(v)) sq += (v - mean) * (v - mean);
  }
  return {mean, std::sqrt(sq / static_cast<double>(n))};
}

// One capture is generated, loaded and analysed for the whole suite, and the tests only read what
// that run left in memory and on disk. A test that changed the shared state would change what the
// others see.
class SampleEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_mask_operation_modules_for_testing(std::nullopt);
    set_result_operation_modules_for_testing(std::nullopt);
    install_program_measurements();

    dir_ = new test::TempDir();
    gen_ = new SampleCapture({.rows = 120, .cols = 160, .frames = 20, .seed = 7});
    // The loader gets the header path that write() returns, so the analysis starts from files on
    // disk and not from the generator's memory.
    header_ = gen_->write(dir_->path() / "capture");
    capture_ = load_capture_from_inf(header_);

    workflow_ = Workflow::from_dict(load_yaml(VX_SAMPLE_WORKFLOW));
    result_ = new RunAndSaveResult(
        Executor().run_and_save(*capture_, workflow_, dir_->path() / "results"));
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: the directory that holds the capture and the results goes
    // last.
    delete result_;
    capture_.reset();
    delete gen_;
    delete dir_;
  }

  static const SampleCapture& gen() { return *gen_; }
  static const fs::path& out() { return result_->output_folder; }
  static fs::path masked_results() { return out() / "results" / "masked_results"; }

  // The frame of a named step, as the generator wrote it.
  static cv::Mat step_frame(int header_frame) { return gen().frame(header_frame + 1); }

  // f(F0, Fj, Fi, Fm) of every plant pixel, in float32 as the maps compute.
  template <class F>
  static std::vector<float> per_plant_pixel(F f) {
    // The step numbers count from 0 while the generator's frames count from 1; step_frame adds the
    // 1, so the numbers from gen() go in unchanged.
    const cv::Mat f0 = step_frame(gen().f0_frame()), fj = step_frame(gen().fj_frame());
    const cv::Mat fi = step_frame(gen().fi_frame()), fm = step_frame(gen().fm_frame());
    std::vector<float> out;
    for (int r = 0; r < gen().rows(); ++r) {
      for (int c = 0; c < gen().cols(); ++c) {
        if (!gen().is_plant(r, c)) continue;
        // Undefined pixels arrive here as NaN and are kept; stats_of leaves them out of both the
        // sums and the count.
        out.push_back(f(f0.at<uint16_t>(r, c), fj.at<uint16_t>(r, c), fi.at<uint16_t>(r, c),
                        fm.at<uint16_t>(r, c)));
      }
    }
    return out;
  }
  // Mean of a step frame over the plant pixels.
  static double plant_mean(int header_frame) {
    // The sum is kept in double, where adding 16-bit pixel values of a frame this size is exact;
    // the division is the one step that rounds. This mean is taken before any ratio, unlike the
    // values of per_plant_pixel.
    const cv::Mat f = step_frame(header_frame);
    double sum = 0;
    int64_t n = 0;
    for (int r = 0; r < gen().rows(); ++r) {
      for (int c = 0; c < gen().cols(); ++c) {
        if (gen().is_plant(r, c)) sum += f.at<uint16_t>(r, c), ++n;
      }
    }
    return sum / static_cast<double>(n);
  }

  // Static because SetUpTestSuite is static and runs once, while gtest builds a new fixture object
  // for each test.
  static test::TempDir* dir_;
  static SampleCapture* gen_;
  static fs::path header_;
  static std::shared_ptr<CaptureSet> capture_;
  static Workflow workflow_;
  static RunAndSaveResult* result_;
};

test::TempDir* SampleEndToEnd::dir_ = nullptr;
SampleCapture* SampleEndToEnd::gen_ = nullptr;
fs::path SampleEndToEnd::header_;
std::shared_ptr<CaptureSet> SampleEndToEnd::capture_;
Workflow SampleEndToEnd::workflow_;
RunAndSaveResult* SampleEndToEnd::result_ = nullptr;

// 1 - a/b clipped to [0, 1] where b > a, as the complement maps define it.
float one_minus(uint16_t a, uint16_t b) {
  // Equal values count as undefined too, and b = 0 never reaches the division because no unsigned
  // a lies below it. With a = 200 and b = 800 the result is 0.75.
  if (!(b > a)) return std::numeric_limits<float>::quiet_NaN();
  const float v = 1.0f - static_cast<float>(a) / static_cast<float>(b);
  return std::min(1.0f, std::max(0.0f, v));
}
// (Fx - F0) / (Fm - F0) clipped to [0, 1] where F0 < Fx < Fm.
float relative(uint16_t f0, uint16_t fx, uint16_t fm) {
  // Both comparisons are strict, so Fx equal to F0 or to Fm gives NaN, not 0 or 1. Together they
  // also imply F0 < Fm, which keeps the divisor above zero. For 200, 500 and 800 the result is 300
  // / 600 = 0.5.
  if (!(f0 < fx && fx < fm)) return std::numeric_limits<float>::quiet_NaN();
  const float v = (static_cast<float>(fx) - static_cast<float>(f0)) /
                  (static_cast<float>(fm) - static_cast<float>(f0));
  return std::min(1.0f, std::max(0.0f, v));
}

// The generator itself: what the end-to-end numbers rest on.
TEST(SampleCaptureGenerator, NoiseFreeFramesHoldTheKineticLevelsAtTheNamedSteps) {
  // With the noise off, a sample may differ from its kinetic level only by rounding to a whole
  // number, which is where the tolerance of 0.5 below comes from.
  const SampleCapture s({.rows = 40, .cols = 60, .frames = 12, .seed = 3, .noise = 0.0});
  ASSERT_LT(s.f0_frame(), s.fj_frame());
  ASSERT_LT(s.fj_frame(), s.fi_frame());
  ASSERT_LT(s.fi_frame(), s.fm_frame());
  int plant_pixels = 0;
  for (int r = 0; r < s.rows(); ++r) {
    for (int c = 0; c < s.cols(); ++c) {
      const sample::Kinetics k = s.kinetics(r, c);
      // Takes a step counted from 0, as f0_frame() and the others give it; sample() counts frames
      // from 1.
      auto level = [&](int step) { return static_cast<double>(s.sample(step + 1, r, c)); };
      EXPECT_NEAR(level(s.f0_frame()), k.f0, 0.5);
      EXPECT_NEAR(level(s.fj_frame()), k.fj, 0.5);
      EXPECT_NEAR(level(s.fi_frame()), k.fi, 0.5);
      EXPECT_NEAR(level(s.fm_frame()), k.fm, 0.5);
      // The four levels above are checked for the background as well; the shape of the curve and
      // Fv/Fm are checked for plants only.
      if (!s.is_plant(r, c)) continue;
      ++plant_pixels;
      // The curve rises to P and falls after it.
      for (int n = 1; n < s.options().frames; ++n) {
        // The step of Fm itself is the last one of the rise. Equal neighbours pass on both sides,
        // since rounding can flatten a slow part of the curve.
        if (n <= s.fm_frame()) {
          EXPECT_GE(level(n), level(n - 1)) << n;
        } else {
          EXPECT_LE(level(n), level(n - 1)) << n;
        }
      }
      const double fv_fm = (k.fm - k.f0) / k.fm;
      EXPECT_GT(fv_fm, 0.6);
      EXPECT_LT(fv_fm, 0.9);
    }
  }
  // Without a plant pixel the checks of the curve would be skipped and the test would pass having
  // shown nothing.
  EXPECT_GT(plant_pixels, 0);
}

TEST(SampleCaptureGenerator, SeedChoosesLayoutAndNoise) {
  const SampleCapture a({.rows = 30, .cols = 40, .frames = 6, .seed = 1});
  const SampleCapture b({.rows = 30, .cols = 40, .frames = 6, .seed = 1});
  const SampleCapture c({.rows = 30, .cols = 40, .frames = 6, .seed = 2});
  // NORM_INF is the largest difference of any pixel, so 0 means identical frames.
  EXPECT_EQ(cv::norm(a.frame(3), b.frame(3), cv::NORM_INF), 0.0);
  // Comparing two matrices gives a mask that is nonzero where they differ; counting it counts the
  // differing pixels.
  EXPECT_EQ(cv::countNonZero(a.plant_labels() != b.plant_labels()), 0);
  EXPECT_GT(cv::countNonZero(a.plant_labels() != c.plant_labels()), 0);
}

TEST(SampleCaptureGenerator, RefusesUnusableOptions) {
  // Each entry spoils one field and leaves the others at their defaults, so a refusal can be
  // traced to that field.
  const std::vector<sample::SampleOptions> bad = {{.rows = 4},     {.cols = 20001}, {.frames = 3},
                                                  {.noise = -1.0}, {.name = "a/b"}, {.name = ""}};
  for (const sample::SampleOptions& o : bad) {
    // The braces matter: `SampleCapture(o);` as a statement would declare a new variable `o`
    // instead of building a capture from these options.
    EXPECT_THROW(SampleCapture{o}, std::invalid_argument) << o.rows << "x" << o.cols;
  }
}

TEST_F(SampleEndToEnd, LoaderReadsTheSampleAsADarkInductionCapture) {
  // The cast gives null when the measurement is of another type, and the assertion below stops the
  // test before `psd` is used.
  const auto* psd = dynamic_cast<const PSDMeasurement*>(capture_->get_measurement("PSD"));
  ASSERT_NE(psd, nullptr);
  EXPECT_EQ(capture_->name(), "E1P1N1");
  const std::vector<std::pair<std::string, int>> steps = {{"F0", gen().f0_frame()},
                                                          {"Fj", gen().fj_frame()},
                                                          {"Fi", gen().fi_frame()},
                                                          {"Fm", gen().fm_frame()}};
  for (const auto& [name, number] : steps) {
    SCOPED_TRACE(name);
    const std::optional<Image> image = capture_->get_image("PSD", name);
    ASSERT_TRUE(image);
    // The whole frame is compared, background included, so the loader must hand over the stored
    // pixels unaltered.
    EXPECT_EQ(cv::norm(image->mat(), step_frame(number), cv::NORM_INF), 0.0);
    ASSERT_TRUE(psd->frames_by_name.count(name));
    // times_us() is indexed from 0, so the step number is used here without the 1 that step_frame
    // adds.
    EXPECT_EQ(psd->frames_by_name.at(name)->timestamp_us,
              gen().times_us()[static_cast<size_t>(number)]);
  }
  EXPECT_EQ(psd->frames_by_idx.size(), static_cast<size_t>(gen().options().frames));
}

TEST_F(SampleEndToEnd, AutomaticThresholdFindsExactlyThePlants) {
  ASSERT_TRUE(result_->bundle.mask);
  // Both sides become 0 or 255 by the comparison with 0, so neither the plants' label numbers nor
  // the value the mask uses for "inside" matters. Missed plant pixels and wrongly included
  // background both count as differences.
  const cv::Mat plants = gen().plant_labels() != 0;
  const cv::Mat found = result_->bundle.mask->mat() != 0;
  EXPECT_EQ(cv::countNonZero(plants != found), 0);
  // Two empty masks would agree as well, so the plants must be there.
  EXPECT_GT(cv::countNonZero(plants), 0);
}

TEST_F(SampleEndToEnd, ResultsFolderHoldsEveryExpectedFile) {
  std::set<std::string> expected = {"workflow.yaml", "result_summary.txt"};
  const std::vector<std::string> measurement_images = {
      "FBase", "F0", "Fj", "Fi", "Fm", "OJIP all-frames log visualisation"};
  for (const std::string& image : measurement_images) {
    // Each image is expected twice, as the raw frame and as its masked counterpart, under the same
    // name.
    expected.insert("raw_images/PSD_1/" + image + ".tiff");
    expected.insert("masked_measurements/PSD_1/" + image + ".tiff");
  }
  test::add_induction_outputs(expected, "E1P1N1", false);
  test::expect_exactly_these_files(out(), expected);
}

TEST_F(SampleEndToEnd, EveryOperationOfTheSampleWorkflowSucceeds) {
  // The sample workflow holds only what a dark-adapted capture can compute,
  // so its results folder is complete.
  EXPECT_TRUE(result_->bundle.results.empty());
  for (const auto& entry : workflow_.result_operations) EXPECT_NE(entry.op, kLightTable);
  const std::string summary = test::read_file(out() / "result_summary.txt");
  // The three lines are matched as one piece of text, so adding an operation to the sample
  // workflow or removing one means changing both nines here.
  EXPECT_NE(summary.find("  Total operations: 9\n  Successful: 9\n  Failed: 0\n"),
            std::string::npos)
      << summary;
}

TEST_F(SampleEndToEnd, ParameterMapStatisticsMatchTheKnownFrames) {
  const auto metrics =
      parse_numerical_results(test::read_file(masked_results() / "E1P1N1_numerical_results.txt"));
  struct Case {
    std::string key;
    std::vector<float> values;
  };
  // The values come from the generator's plant pixels, while the file's statistics come from the
  // pixels the mask kept. They can agree only because the threshold finds exactly the plants, so a
  // failure there is likely to show up here too.
  const std::vector<Case> cases = {
      {"photosynthesis.vj",
       per_plant_pixel([](auto f0, auto fj, auto, auto fm) { return relative(f0, fj, fm); })},
      {"photosynthesis.vi",
       per_plant_pixel([](auto f0, auto, auto fi, auto fm) { return relative(f0, fi, fm); })},
      {"photosynthesis.inv_f0_fi",
       per_plant_pixel([](auto f0, auto, auto fi, auto) { return one_minus(f0, fi); })},
      {"photosynthesis.inv_f0_fj",
       per_plant_pixel([](auto f0, auto fj, auto, auto) { return one_minus(f0, fj); })},
      {"photosynthesis.inv_fi_fm",
       per_plant_pixel([](auto, auto, auto fi, auto fm) { return one_minus(fi, fm); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Stats s = stats_of(c.values);
    ASSERT_TRUE(metrics.count(c.key + ".average"));
    // Compared as text with three decimals, so a mean of 0.61849 has to appear as "0.618".
    EXPECT_EQ(metrics.at(c.key + ".average"), fixed(s.mean, 3));
    EXPECT_EQ(metrics.at(c.key + ".std"), fixed(s.std, 3));
    EXPECT_EQ(metrics.at(c.key + ".histogram.bins"), "256");
  }
  // Every image operation reported its statistics.
  for (const std::string& stem : kImageStems) {
    // The maps without a case above are checked only for having reported an average, not for its
    // value.
    EXPECT_TRUE(metrics.count("photosynthesis." + stem + ".average")) << stem;
  }
}

TEST_F(SampleEndToEnd, JipTestTableMatchesTheKnownFrameMeans) {
  const auto table =
      parse_table(test::read_file(masked_results() / ("E1P1N1_" + kDarkTable + ".txt")));
  // The table is built from ratios of means, not from means of per-pixel ratios, and the two
  // differ. For pixels with F0 and Fm of 100, 400 and 300, 600 the means give 1 - 200/500 = 0.6,
  // while averaging 0.75 and 0.5 gives 0.625.
  const double f0 = plant_mean(gen().f0_frame()), fj = plant_mean(gen().fj_frame());
  const double fi = plant_mean(gen().fi_frame()), fm = plant_mean(gen().fm_frame());
  // With F0 = 200, Fj = 500, Fi = 650 and Fm = 1000, fv_fm is 0.8, vj is 300/800 = 0.375 and vi is
  // 450/800 = 0.5625. From these PhiE0 is 0.8 * 0.625 = 0.5, DeltaR0 is 0.4375 / 0.625 = 0.7, and
  // VIP is 350/800 = 0.4375, the same as 1 - vi.
  const double fv_fm = (fm - f0) / fm;
  const double vj = (fj - f0) / (fm - f0);
  const double vi = (fi - f0) / (fm - f0);
  // In microseconds, and divided by 1e6 below for the table's seconds. It is the time of the Fm
  // step itself, so no pixel value enters it.
  const double t_fm = static_cast<double>(gen().times_us()[static_cast<size_t>(gen().fm_frame())]);
  // Every entry is computed from the unrounded means and rounded once at the end; building one
  // from already rounded entries could change its last digit.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Average F0", rounded_text(f0, 4)},
      {"Average Fj", rounded_text(fj, 4)},
      {"Average Fi", rounded_text(fi, 4)},
      {"Average Fm", rounded_text(fm, 4)},
      {"Time to Maximum Fluorescence (s)", rounded_text(t_fm / 1e6, 6)},
      {"Average 1-F0/Fm", rounded_text(fv_fm, 4)},
      {"Average 1-Fj/Fm", rounded_text((fm - fj) / fm, 4)},
      {"Average 1-Fi/Fm", rounded_text((fm - fi) / fm, 4)},
      {"Average Vi", rounded_text(vi, 4)},
      {"Average Vj", rounded_text(vj, 4)},
      {"PsiE0", rounded_text(1 - vj, 4)},
      {"PhiE0", rounded_text(fv_fm * (1 - vj), 4)},
      {"PhiR0", rounded_text(fv_fm * (1 - vi), 4)},
      {"PhiD0", rounded_text(1 - fv_fm, 4)},
      {"Average 1 - F0/Fj", rounded_text(1.0 - f0 / fj, 4)},
      {"Average 1 - F0/Fi", rounded_text(1.0 - f0 / fi, 4)},
      {"DeltaR0", rounded_text((1 - vi) / (1 - vj), 4)},
      {"Average Fv/F0", rounded_text((fm - f0) / f0, 4)},
      {"VIP", rounded_text((fm - fi) / (fm - f0), 4)},
  };
  for (const auto& [name, value] : expected) {
    // Asserted before the lookup, because at() would throw on a missing name and the message would
    // not say which one.
    ASSERT_TRUE(table.count(name)) << name;
    EXPECT_EQ(table.at(name), value) << name;
  }
  // A plausible dark-adapted sample: Fv/Fm of healthy to mildly stressed leaves.
  EXPECT_GT(fv_fm, 0.70);
  EXPECT_LT(fv_fm, 0.85);
}

}  // namespace
}  // namespace vx
