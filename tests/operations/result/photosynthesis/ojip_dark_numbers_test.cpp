/*
 * Checks the table of numerical results computed from a PSD measurement: entry names and order,
 * rounding, "n.a." entries and the log messages that explain them. Tests build a measurement from
 * small frames, set its metadata and Fm time, wrap it in a capture and run the operation through
 * the fixture. Later entries are derived from earlier ones, so many tests remove or spoil one
 * input and check how far the loss spreads. The log is cleared at the start of a run, so log
 * checks refer to the latest run and have to come before the next one.
 */
#include "operations/result/photosynthesis/ojip_dark_numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurements/induction/ojip_frames.h"
#include "operations/result/op_scan.h"
#include "operations/result/photosynthesis/psd_fixture.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::Grid;
using test::PsdFrames;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Prefix of the warnings and infos. The message for a caught exception uses "Error in ..." instead
// and does not start with this.
const std::string kLog = "NumericalResultsForOJIPDarkMeasurements: ";

// Rows 0 and 1 hold the plant; row 2 has no Fm signal, so an unmasked
// capture averages rows 0 and 1 only: F0 100, Fj 250, Fi 400, Fm 600.
PsdFrames plant_frames() {
  PsdFrames f;
  f.f0 = Grid{{100, 100, 100}, {100, 100, 100}, {40, 40, 40}};
  f.fj = Grid{{250, 250, 250}, {250, 250, 250}, {10, 10, 10}};
  f.fi = Grid{{400, 400, 400}, {400, 400, 400}, {20, 20, 20}};
  f.fm = Grid{{600, 600, 600}, {600, 600, 600}, {0, 0, 0}};
  return f;
}

// The tau values carry more digits than the table keeps, so that rounding to four decimals is
// visible: 1.23456 becomes 1.2346. The frame count of 4 is above the minimum of 3 named in the tau
// message.
void set_metadata(Measurement& psd) {
  ValueMap& md = psd.metadata();
  md["m0"] = 0.8;
  md["area"] = 30.0;
  md["tau_ms"] = 1.23456;
  md["tau_r_squared"] = 0.987654321;
  md["tau_fm_from_curve"] = 612.34567;
  md["tau_n_frames"] = 4;
}

// Replaces the whole Fm frame record, which is where the time of maximum fluorescence comes from;
// the time is in microseconds, and an empty one means no timestamp. The 600 stored here does not
// replace the mean of the Fm image: tests with an Fm image of 500 still expect results based on
// 500.
void set_fm_time(PSDMeasurement& psd, std::optional<int64_t> t_us) {
  psd.frames_by_name["Fm"] = make_ojip_record(t_us, 600.0, std::string("Fm"), std::string("P"));
}

class OjipDarkNumbers : public ::testing::Test {
 protected:
  // Each load gets its own numbered directory, so a test that loads several measurements does not
  // write one over the files of another.
  std::shared_ptr<PSDMeasurement> load(const PsdFrames& frames) {
    const auto dir = dir_.path() / std::to_string(++loads_);
    std::filesystem::create_directories(dir);
    return test::load_psd(dir, frames);
  }
  // The plant fixture with full metadata and Fm at 250 ms.
  std::shared_ptr<PSDMeasurement> plant() {
    auto psd = load(plant_frames());
    set_metadata(*psd);
    set_fm_time(*psd, 250000);
    return psd;
  }
  // Clearing the log first limits later log checks to this run and drops messages from loading or
  // masking done before it.
  ResultRecord run(const CaptureSet& capture, const ParamMap& params = {}) {
    logs_.clear();
    NumericalResultsForOJIPDarkMeasurements op;
    ResultRecord r = op.run(capture, nullptr, params);
    return r;
  }
  // For runs that should succeed. Besides the absence of an error it checks that the numerical
  // table is the only kind of output filled in. These are non-fatal checks, so after an error the
  // caller goes on with an empty map.
  ValueMap table(const CaptureSet& capture, const ParamMap& params = {}) {
    ResultRecord r = run(capture, params);
    EXPECT_FALSE(r.error) << r.error.value_or("");
    EXPECT_FALSE(r.metrics || r.images || r.data || r.histogram_csv_data);
    return r.agg_batch_numerical.value_or(ValueMap{});
  }
  // The log records that this operation wrote.
  std::vector<std::string> own_records() const {
    std::vector<std::string> out;
    for (const std::string& r : logs_.records())
      if (r.find("NumericalResultsForOJIPDarkMeasurements") != std::string::npos) out.push_back(r);
    return out;
  }

  test::TempDir dir_;
  test::LogCapture logs_;
  int loads_ = 0;
};

// The order matters: names_of walks the table from front to back and is compared with this list
// element by element. A new entry needs its name here and its number at the same position in the
// expected values of the full-table test.
const std::vector<std::string> kEntryNames = {
    "Average F0",
    "Average Fj",
    "Average Fi",
    "Average Fm",
    "Time to Maximum Fluorescence (s)",
    "Average 1-F0/Fm",
    "Average 1-Fj/Fm",
    "Average 1-Fi/Fm",
    "Average Vi",
    "Average Vj",
    "PsiE0",
    "PhiE0",
    "PhiR0",
    "PhiD0",
    "Average 1 - F0/Fj",
    "Average 1 - F0/Fi",
    "DeltaR0",
    "Average Fv/F0",
    "M0",
    "Area",
    "AreaFv",
    "Sm",
    "PIabs",
    "AbsRc",
    "Tr0Rc",
    "Et0Rc",
    "DiRc",
    "Nto",
    "Bav",
    "Tau TR (ms)",
    "Tau Fit R2",
    "Fm from curve",
    "RC/ABS",
    "ABS/RC",
    "REo/RC",
    "VIP",
    "perf_index_total",
};

std::vector<std::string> names_of(const ValueMap& t) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t) out.push_back(k);
  return out;
}

// Entries holding "n.a.".
std::vector<std::string> not_available(const ValueMap& t) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t)
    if (v.is_text() && v.as_text() == "n.a.") out.push_back(k);
  return out;
}

// The class itself declares no category, yet the registry lookup by key reports "Photosynthesis".
// The switches are checked in declaration order, and params[4] relies on that order.
TEST_F(OjipDarkNumbers, ClassAttributesAndParameters) {
  const OperationClass& cls = operation_class_of<NumericalResultsForOJIPDarkMeasurements>();
  EXPECT_EQ(cls.attributes()._operation_key,
            "photosynthesis.ojip_dark_measurements_numerical_results");
  EXPECT_EQ(cls.attributes()._display_name, "Numerical Results for OJIP Dark Measurements");
  EXPECT_EQ(cls.attributes()._description,
            "Calculate numerical results for OJIP dark measurements (PSD)");
  EXPECT_EQ(cls.attributes()._required_measurements, RequiredMeasurements::all({"PSD"}));
  EXPECT_FALSE(cls.attributes()._category);
  EXPECT_FALSE(cls.attributes()._required_operations);
  const auto params = cls.get_parameters();
  std::vector<std::string> names;
  for (const auto& p : params) {
    names.push_back(p.name);
    EXPECT_EQ(p.param_type, ParameterType::BOOL);
    EXPECT_EQ(p.default_value, Value(true));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"averaged_f0", "averaged_fj", "averaged_fi", "averaged_fm",
                                      "time_to_maximum_fluorescence", "fvfm_yield"}));
  EXPECT_EQ(params[4].description, "Calculate the time to maximum fluorescence (requires Fm band)");
  EXPECT_EQ(get_result_operation_info("photosynthesis.ojip_dark_measurements_numerical_results")
                ->category,
            "Photosynthesis");
}

// Worked from F0 100, Fj 250, Fi 400, Fm 600: Vj = 150 / 500 = 0.3 and Vi = 300 / 500 = 0.6. Tr0Rc
// is M0 / Vj = 0.8 / 0.3 = 2.6667, RC/ABS is 0.8333 / 2.6667 = 0.3125, and PIabs is 0.3125 x 5 x
// 0.7 / 0.3 = 3.6458.
TEST_F(OjipDarkNumbers, AllEntriesInOrderWithTheirRounding) {
  const auto capture = test::capture_of(plant());
  // The parameter is not one the operation declares; passing it must neither fail nor change the
  // table.
  const ValueMap t = table(*capture, {{"previous_results_like", 1}});
  // Fatal on purpose: a table of another length would make the loop below index past the expected
  // values.
  ASSERT_EQ(names_of(t), kEntryNames);
  // The last number shows that DeltaR0 enters the total index already rounded: 3.6458 x 0.5714 /
  // (1 - 0.5714) = 4.8605, while an unrounded DeltaR0 would give 4.8611.
  const std::vector<double> expected = {
      100.0,  250.0,    400.0,  600.0,  0.25,   0.8333, 0.5833, 0.3333, 0.6,  0.3,
      0.7,    0.5833,   0.3333, 0.1667, 0.6,    0.75,   0.5714, 5.0,    0.8,  30.0,
      60.0,   0.06,     3.6458, 3.2,    2.6667, 1.8667, 0.5333, 160.0,  0.76, 1.2346,
      0.9877, 612.3457, 0.3125, 3.2,    1.0667, 0.4,    4.8605};
  size_t i = 0;
  for (const auto& [name, value] : t) {
    ASSERT_TRUE(value.is_real()) << name;
    EXPECT_EQ(value.as_real(), expected[i]) << name;
    ++i;
  }
  // "REo/RC" is RE0/RC = TR0/RC x (1 - VI), not a second ET0/RC.
  EXPECT_NE(t.at("REo/RC"), t.at("Et0Rc"));
  EXPECT_TRUE(own_records().empty());
}

// A time of 312 us would shrink to 0.0003 s at the four decimals used elsewhere. Bav is 1 - Sm /
// time, with Sm = 30 / 500 = 0.06, so 1 - 0.06 / 0.000312 = -191.3077; a time of 0.0003 would give
// -199 instead.
TEST_F(OjipDarkNumbers, TimeOfFmKeepsSixDecimalsAndFeedsBav) {
  auto psd = plant();
  set_fm_time(*psd, 312);
  const ValueMap t = table(*test::capture_of(psd));
  EXPECT_EQ(t.at("Time to Maximum Fluorescence (s)").as_real(), 0.000312);
  EXPECT_EQ(t.at("Bav").as_real(), -191.3077);

  // Without a timestamp only the time and Bav are lost, and the single warning names the time, not
  // Bav.
  set_fm_time(*psd, std::nullopt);
  const ValueMap u = table(*test::capture_of(psd));
  EXPECT_EQ(not_available(u),
            (std::vector<std::string>{"Time to Maximum Fluorescence (s)", "Bav"}));
  EXPECT_EQ(own_records(),
            (std::vector<std::string>{"WARNING: " + kLog +
                                      "Cannot determine Tfm - PSD metadata frames_by_name[Fm] "
                                      "timestamp not available."}));
}

// The switches hide the reported means but not the values derived from them, so PIabs is
// unchanged. Turning fvfm_yield off does not blank its entry either: "Average 1-F0/Fm" is absent
// from the list below.
TEST_F(OjipDarkNumbers, FlagsTurnOnlyTheirMeansOff) {
  const auto capture = test::capture_of(plant());
  const ValueMap t = table(*capture, {{"averaged_f0", false},
                                      {"averaged_fj", false},
                                      {"averaged_fi", false},
                                      {"averaged_fm", false},
                                      {"fvfm_yield", false}});
  EXPECT_EQ(not_available(t),
            (std::vector<std::string>{"Average F0", "Average Fj", "Average Fi", "Average Fm"}));
  EXPECT_EQ(t.at("PIabs").as_real(), 3.6458);
  EXPECT_TRUE(own_records().empty());

  // The run above still had time_to_maximum_fluorescence on by default, which was enough to
  // produce a table. Here the integer 0 counts as false, no switch is left on, and the run fails
  // without a table.
  const ResultRecord none = run(*capture, {{"averaged_f0", false},
                                           {"averaged_fj", false},
                                           {"averaged_fi", false},
                                           {"averaged_fm", false},
                                           {"time_to_maximum_fluorescence", 0},
                                           {"fvfm_yield", false}});
  EXPECT_EQ(none.error,
            "NumericalResultsForOJIPDarkMeasurements: No numerical results selected for "
            "calculation.");
  EXPECT_FALSE(none.agg_batch_numerical);
  EXPECT_EQ(own_records(), (std::vector<std::string>{"INFO: " + kLog +
                                                     "No numerical results selected for "
                                                     "calculation."}));
}

// Numbers are accepted as switches, but text is rejected whatever it says, so "false" is not
// silently read as a set switch. fvfm_yield is checked as strictly as the switches that blank an
// entry.
TEST_F(OjipDarkNumbers, ASwitchGivenAsTextIsAFailureNamingIt) {
  const auto capture = test::capture_of(plant());
  for (const char* name : {"averaged_f0", "fvfm_yield"}) {
    const ResultRecord r = run(*capture, {{name, "false"}});
    EXPECT_EQ(r.error, "An error occurred during calculation: Parameter '" + std::string(name) +
                           "': expected a truth value, got a text");
    EXPECT_FALSE(r.agg_batch_numerical);
  }
}

// Both failures are returned as an error text. The second capture does hold a PSD measurement, but
// Fj and Fi alone are not enough to start; neither a warning nor an info is logged for it.
TEST_F(OjipDarkNumbers, EarlyExits) {
  EXPECT_EQ(run(*test::empty_capture()).error, "PSD measurement not found in source capture.");
  // A PSD measurement with neither F0 nor Fm.
  PsdFrames f;
  f.fj = test::filled(250);
  f.fi = test::filled(400);
  const ResultRecord r = run(*test::capture_of(load(f)));
  EXPECT_EQ(r.error, "Required bands (F0, Fm) not found.");
  EXPECT_TRUE(own_records().empty());
}

// F0 alone is enough to run. The table keeps its full set of names, with "n.a." wherever Fm is
// needed, so its layout does not depend on the input.
TEST_F(OjipDarkNumbers, WithoutFmOnlyTheF0Ratios) {
  PsdFrames f = plant_frames();
  f.fm.reset();
  // Row 2 of Fi is set to 0 so that it drops out of the pixel selection. If it counted, F0 would
  // average 80 and Fj 170, and 1 - F0/Fj would be 0.5294 instead of 0.6.
  f.fi = Grid{{400, 400, 400}, {400, 400, 400}, {0, 0, 0}};
  auto psd = load(f);
  set_metadata(*psd);
  // A null entry is treated like a missing one: Area becomes "n.a." with the same warning as after
  // an erase.
  psd->metadata()["area"] = Value();
  const ValueMap t = table(*test::capture_of(psd));
  ASSERT_EQ(names_of(t), kEntryNames);
  // Without Fm the pixels are those where Fi is above 0: rows 0 and 1.
  EXPECT_EQ(t.at("Average 1 - F0/Fj").as_real(), 0.6);
  EXPECT_EQ(t.at("Average 1 - F0/Fi").as_real(), 0.75);
  EXPECT_EQ(t.at("M0").as_real(), 0.8);
  EXPECT_EQ(not_available(t), (std::vector<std::string>{"Average Fm",
                                                        "Time to Maximum Fluorescence (s)",
                                                        "Average 1-F0/Fm",
                                                        "Average 1-Fj/Fm",
                                                        "Average 1-Fi/Fm",
                                                        "Average Vi",
                                                        "Average Vj",
                                                        "PsiE0",
                                                        "PhiE0",
                                                        "PhiR0",
                                                        "PhiD0",
                                                        "DeltaR0",
                                                        "Average Fv/F0",
                                                        "Area",
                                                        "AreaFv",
                                                        "Sm",
                                                        "PIabs",
                                                        "AbsRc",
                                                        "Tr0Rc",
                                                        "Et0Rc",
                                                        "DiRc",
                                                        "Nto",
                                                        "Bav",
                                                        "RC/ABS",
                                                        "ABS/RC",
                                                        "REo/RC",
                                                        "VIP",
                                                        "perf_index_total"}));
  const std::string w = "WARNING: " + kLog;
  // The order is the order in which the values are computed. Some lost entries have no message of
  // their own, among them Average Fm, AreaFv, Sm, Nto, Bav and the per-RC values AbsRc, Tr0Rc,
  // Et0Rc and DiRc.
  EXPECT_EQ(own_records(),
            (std::vector<std::string>{
                w + "Cannot determine Tfm - PSD metadata frames_by_name[Fm] timestamp not "
                    "available.",
                w + "Cannot calculate 1-F0/Fm - F0 or Fm mean not available.",
                w + "Cannot calculate 1-Fj/Fm - Fj or Fm mean not available.",
                w + "Cannot calculate 1-Fi/Fm - Fi or Fm mean not available.",
                w + "Cannot calculate Vi - F0, Fi or Fm mean not available.",
                w + "Cannot calculate Vj - F0, Fj or Fm mean not available.",
                w + "Cannot calculate PsiE0 - Vj not available.",
                w + "Cannot calculate PhiE0 - Fv/Fm or PsiE0 not available.",
                w + "Cannot calculate PhiR0 - Fv/Fm or Vi not available.",
                w + "Cannot calculate PhiD0 - Fv/Fm not available.",
                w + "Cannot calculate DeltaR0 - Vi or Vj not available.",
                w + "Cannot calculate Fv/F0 - Fm or F0 not available.",
                w + "Area not available in PSD metadata (requires Fm frame and fps).",
                w + "Cannot calculate PIabs - requires 1-F0/Fm, Fv/F0, Phi0 (1-Vj), and M0.",
                w + "Cannot calculate RC/ABS - requires Fv/Fm and Tr0Rc.",
                w + "Cannot calculate ABS/RC - requires RC/ABS.",
                w + "Cannot calculate REo/RC - requires Tr0Rc and Vi.",
                w + "Cannot calculate VIP - requires Fm, Fi, and F0.",
                w + "Cannot calculate perf_index_total - requires PIabs and DeltaR0.",
            }));
}

// All means exist, but Fm - F0 is negative. Ratios to Fm are still reported, 1 - 600 / 500 = -0.2,
// and so is VIP, (500 - 400) / (500 - 600) = -1. Vi and Vj become "n.a." and take their dependents
// with them.
TEST_F(OjipDarkNumbers, FmNotAboveF0) {
  PsdFrames f;
  f.f0 = test::filled(600);
  f.fj = test::filled(550);
  f.fi = test::filled(400);
  f.fm = test::filled(500);
  auto psd = load(f);
  set_metadata(*psd);
  set_fm_time(*psd, 250000);
  const ValueMap t = table(*test::capture_of(psd));
  EXPECT_EQ(t.at("Average 1-F0/Fm").as_real(), -0.2);
  EXPECT_EQ(t.at("VIP").as_real(), -1.0);
  EXPECT_EQ(not_available(t), (std::vector<std::string>{
                                  "Average Vi", "Average Vj", "PsiE0", "PhiE0", "PhiR0", "DeltaR0",
                                  "AreaFv", "Sm", "PIabs", "AbsRc", "Tr0Rc", "Et0Rc", "DiRc", "Nto",
                                  "Bav", "RC/ABS", "ABS/RC", "REo/RC", "perf_index_total"}));
  const std::string w = "WARNING: " + kLog;
  // Vi and Vj have no message here, since their warnings are for missing means; the first warning
  // comes from PsiE0, which finds no Vj.
  EXPECT_EQ(own_records(),
            (std::vector<std::string>{
                w + "Cannot calculate PsiE0 - Vj not available.",
                w + "Cannot calculate PhiE0 - Fv/Fm or PsiE0 not available.",
                w + "Cannot calculate PhiR0 - Fv/Fm or Vi not available.",
                w + "Cannot calculate DeltaR0 - Vi or Vj not available.",
                w + "Cannot calculate PIabs - requires 1-F0/Fm, Fv/F0, Phi0 (1-Vj), and M0.",
                w + "Cannot calculate RC/ABS - requires Fv/Fm and Tr0Rc.",
                w + "Cannot calculate ABS/RC - requires RC/ABS.",
                w + "Cannot calculate REo/RC - requires Tr0Rc and Vi.",
                w + "Cannot calculate perf_index_total - requires PIabs and DeltaR0.",
            }));

  // Fm equal to F0: VIP too, without a message.
  f.fm = test::filled(600);
  psd = load(f);
  set_metadata(*psd);
  set_fm_time(*psd, 250000);
  const ValueMap u = table(*test::capture_of(psd));
  EXPECT_EQ(u.at("VIP"), Value("n.a."));
  EXPECT_FALSE(logs_.contains("VIP"));
}

// Two zero denominators. The entry that cannot be formed goes to "n.a." silently because its
// inputs are present, and the warning appears at the next value that needs it.
TEST_F(OjipDarkNumbers, UndefinedRatiosAreNotAvailable) {
  // F0 = 0: Fv/F0 cannot be formed, so neither can PIabs nor the total index.
  PsdFrames f;
  f.f0 = test::filled(0);
  f.fj = test::filled(250);
  f.fi = test::filled(400);
  f.fm = test::filled(600);
  auto psd = load(f);
  set_metadata(*psd);
  set_fm_time(*psd, 250000);
  ValueMap t = table(*test::capture_of(psd));
  EXPECT_EQ(t.at("Average Fv/F0"), Value("n.a."));
  EXPECT_EQ(t.at("PIabs"), Value("n.a."));
  EXPECT_EQ(t.at("perf_index_total"), Value("n.a."));
  EXPECT_FALSE(logs_.contains("Fv/F0 - Fm or F0"));
  EXPECT_TRUE(logs_.has("WARNING", kLog + "Cannot calculate PIabs - requires 1-F0/Fm, Fv/F0, "
                                          "Phi0 (1-Vj), and M0."));

  // VJ exactly 1 (Fj = Fm): delta R0 cannot be formed.
  f.f0 = test::filled(100);
  f.fj = test::filled(600);
  psd = load(f);
  set_metadata(*psd);
  set_fm_time(*psd, 250000);
  t = table(*test::capture_of(psd));
  EXPECT_EQ(t.at("Average Vj").as_real(), 1.0);
  EXPECT_EQ(t.at("DeltaR0"), Value("n.a."));
  EXPECT_EQ(t.at("PIabs").as_real(), 0.0);
  EXPECT_EQ(t.at("perf_index_total"), Value("n.a."));
  EXPECT_FALSE(logs_.contains("DeltaR0 - Vi or Vj"));
  EXPECT_TRUE(logs_.has("WARNING", kLog + "Cannot calculate perf_index_total - requires PIabs "
                                          "and DeltaR0."));
}

// An M0 of 0 is reported as "n.a.", with the warning used for a missing one, yet the values
// proportional to it are still computed and come out as 0. RC/ABS divides by Tr0Rc, which is now
// 0, so it and ABS/RC are unavailable.
TEST_F(OjipDarkNumbers, ZeroM0) {
  auto psd = plant();
  psd->metadata()["m0"] = 0.0;
  const ValueMap t = table(*test::capture_of(psd));
  EXPECT_EQ(not_available(t),
            (std::vector<std::string>{"M0", "PIabs", "RC/ABS", "ABS/RC", "perf_index_total"}));
  for (const char* zero : {"AbsRc", "Tr0Rc", "Et0Rc", "DiRc", "REo/RC", "Nto"})
    EXPECT_EQ(t.at(zero).as_real(), 0.0) << zero;
  const std::string w = "WARNING: " + kLog;
  EXPECT_EQ(own_records(),
            (std::vector<std::string>{
                w + "M0 not available in PSD metadata.",
                w + "Cannot calculate PIabs - requires 1-F0/Fm, Fv/F0, Phi0 (1-Vj), and M0.",
                w + "Cannot calculate RC/ABS - requires Fv/Fm and Tr0Rc.",
                w + "Cannot calculate ABS/RC - requires RC/ABS.",
                w + "Cannot calculate perf_index_total - requires PIabs and DeltaR0.",
            }));
}

// Absence is given in both forms, an erased key and a null value, and both must give "n.a.".
// Losing the area also takes AreaFv, Sm, Nto and Bav, though only Area is reported. A missing tau
// fit is logged as INFO, not as a warning.
TEST_F(OjipDarkNumbers, MissingAreaAndFit) {
  auto psd = plant();
  psd->metadata().erase("area");
  psd->metadata()["tau_ms"] = Value();
  psd->metadata()["tau_n_frames"] = 2;
  psd->metadata().erase("tau_r_squared");
  psd->metadata()["tau_fm_from_curve"] = Value();
  const ValueMap t = table(*test::capture_of(psd));
  EXPECT_EQ(not_available(t),
            (std::vector<std::string>{"Area", "AreaFv", "Sm", "Nto", "Bav", "Tau TR (ms)",
                                      "Tau Fit R2", "Fm from curve"}));
  EXPECT_EQ(
      own_records(),
      (std::vector<std::string>{
          "WARNING: " + kLog + "Area not available in PSD metadata (requires Fm frame and fps).",
          "INFO: " + kLog +
              "Tau TR not available (n_plottable=2, need >= 3 frames with valid timestamp "
              "and fluorescence)",
          "INFO: " + kLog + "Tau Fit R2 not available (tau not computed).",
          "INFO: " + kLog + "Fm from curve not available (tau not computed).",
      }));

  // With no frame count in the metadata the message prints None in its place. The returned table
  // is ignored; the call is made for its log.
  psd->metadata().erase("tau_n_frames");
  table(*test::capture_of(psd));
  EXPECT_TRUE(logs_.has("INFO", kLog + "Tau TR not available (n_plottable=None, need >= 3 frames "
                                       "with valid timestamp and fluorescence)"));
}

// Header means differ from the image means on purpose, 111 against 100 for F0 and 444 against 600
// for Fm, so the value tells which source was used.
TEST_F(OjipDarkNumbers, HeaderMeansOnlyForAnUnmaskedCapture) {
  PsdFrames f = plant_frames();
  f.time_points_us = {20, 2000, 30000, 250000};
  f.time_point_means = {111.0, 222.0, 333.0, 444.0};
  auto psd = load(f);
  set_metadata(*psd);
  // Guards the premise: if the loader had not marked the means as coming from the header, the
  // checks below would test the wrong path.
  ASSERT_TRUE(psd->named_frame_means_from_header);
  const auto capture = test::capture_of(psd);

  ValueMap t = table(*capture);
  EXPECT_EQ(t.at("Average F0").as_real(), 111.0);
  EXPECT_EQ(t.at("Average Fm").as_real(), 444.0);
  EXPECT_EQ(t.at("Time to Maximum Fluorescence (s)").as_real(), 0.25);
  EXPECT_EQ(own_records(), (std::vector<std::string>{"INFO: " + kLog +
                                                     "Using hardware means from PSD header "
                                                     "metadata."}));

  // A header mean describes the frame without regard to the mask, so a masked capture has to
  // average its own pixels. The Fm time belongs to the frame record and stays 0.25 s.
  const auto masked =
      capture->apply_mask(test::bool_image({{1, 1, 1}, {1, 1, 0}, {0, 0, 0}}), "m", {}, true);
  t = table(*masked);
  EXPECT_EQ(t.at("Average F0").as_real(), 100.0);
  EXPECT_EQ(t.at("Average Fm").as_real(), 600.0);
  EXPECT_EQ(t.at("Time to Maximum Fluorescence (s)").as_real(), 0.25);
  EXPECT_FALSE(logs_.contains("hardware means"));
}

// With no pixel selected the means are NaN and stay numeric in the table. The derived entries
// differ: 1-F0/Fm and Vj become "n.a.", while Fv/F0 carries the NaN on. M0 comes from the metadata
// and is untouched by the mask. isnan is needed because NaN compares unequal to itself.
TEST_F(OjipDarkNumbers, EmptyMaskGivesNaNMeans) {
  const auto capture = test::capture_of(plant());
  const auto masked =
      capture->apply_mask(test::bool_image({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}), "m", {}, true);
  const ValueMap t = table(*masked);
  EXPECT_TRUE(std::isnan(t.at("Average F0").as_real()));
  EXPECT_TRUE(std::isnan(t.at("Average Fm").as_real()));
  EXPECT_EQ(t.at("Average 1-F0/Fm"), Value("n.a."));
  EXPECT_EQ(t.at("Average Vj"), Value("n.a."));
  EXPECT_TRUE(std::isnan(t.at("Average Fv/F0").as_real()));
  EXPECT_EQ(t.at("M0").as_real(), 0.8);
}

// Metadata of the wrong type, unlike missing metadata, fails the whole run: no partial table is
// returned, and the same reason appears in the error and in an ERROR record.
TEST_F(OjipDarkNumbers, UnconvertibleMetadataIsCaught) {
  auto psd = plant();
  psd->metadata()["m0"] = "fast";
  const ResultRecord r = run(*test::capture_of(psd));
  EXPECT_EQ(r.error, "An error occurred during calculation: Metadata 'm0' is not a number: 'fast'");
  EXPECT_FALSE(r.agg_batch_numerical);
  EXPECT_TRUE(logs_.has("ERROR",
                        "Error in NumericalResultsForOJIPDarkMeasurements: Metadata 'm0' is "
                        "not a number: 'fast'"));
}

// The operation finds the measurement by its type name but can read frame records only from a
// PSDMeasurement. The rest still works from the images, 1 - 100 / 500 = 0.8, and only the time is
// checked as "n.a.".
TEST_F(OjipDarkNumbers, AnotherMeasurementTypeHasNoFrameRecords) {
  // A "PSD" of another class: means from the images, no Fm time.
  ImageSet images;
  images["F0"] = Image(cv::Mat(2, 2, CV_16UC1, cv::Scalar(100)), DType::UInt16);
  images["Fm"] = Image(cv::Mat(2, 2, CV_16UC1, cv::Scalar(500)), DType::UInt16);
  auto fake = std::make_shared<test::FakeMeasurement>("PSD", images, ValueMap{{"m0", 0.5}});
  const ValueMap t = table(*test::capture_of(fake));
  EXPECT_EQ(t.at("Average F0").as_real(), 100.0);
  EXPECT_EQ(t.at("Average 1-F0/Fm").as_real(), 0.8);
  EXPECT_EQ(t.at("Time to Maximum Fluorescence (s)"), Value("n.a."));
}

}  // namespace
}  // namespace vx
