// The run sequence every fluorescence index operation shares: class
// attributes as the registry reads them, the switches, the bins bounds, the
// argument kinds, the statistics over the mask and each operation's failure
// form.
#include "operations/result/photosynthesis/fluorescence_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/text_form.h"
#include "operations/result/op_scan.h"
#include "operations/result/photosynthesis/fluorescence_fixture.h"
#include "operations/result/photosynthesis/qi.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;

// One expected row per operation of the family: how it is registered, how it names its outputs and
// how it reports a failure. Several tests below walk the whole table, so a row added here is
// checked for attributes, record and failure form at once.
struct Member {
  std::string key;
  std::string stem;
  std::string colormap;
  // Low and high end of the registered value range; the low end is also where the first histogram
  // bin must start.
  std::pair<double, double> range;
  // Whether the record carries the computed map under its own key in data; etr and chlfl return
  // none.
  bool keeps_data;
  std::string failure_prefix;             // of the record
  // With nullopt the failure must leave no ERROR record in the log; otherwise there must be
  // exactly one, starting with this text.
  std::optional<std::string> log_record;  // of the failure, before its text
};

// Built once on the first call and handed out by reference. The log text and the record text are
// worded independently, as npqt_index shows, so each is spelled out in full.
const std::vector<Member>& members() {
  static const std::vector<Member> m = {
      {"photosynthesis.fv_fm",
       "fvfm_yield",
       "Fv/fm Brenlow",
       {0.0, 1.0},
       true,
       "Failed to calculate Fv/Fm ratio: ",
       std::nullopt},
      {"photosynthesis.fqfm_yield",
       "fqfm_yield",
       "Fv/fm Brenlow",
       {0.0, 1.0},
       true,
       "Failed to calculate Fq'/Fm' ratio: ",
       std::nullopt},
      {"photosynthesis.f0p_estimate",
       "f0_prime",
       "Gray",
       {0.0, 65535.0},
       true,
       "Failed to calculate F0': ",
       std::nullopt},
      {"photosynthesis.etr",
       "etr",
       "ETR & NPQ",
       {0.0, 130.0},
       false,
       "Failed to calculate ETR: ",
       std::nullopt},
      {"photosynthesis.chlfl",
       "chlfl_mean",
       "CHL",
       {0.0, 65535.0},
       false,
       "Failed to calculate average chlorophyll fluorescence: ",
       std::nullopt},
      {"photosynthesis.qp", "qp", "Gray", {0.0, 2.0}, true, "", "ERROR: Error in qP calculation: "},
      {"photosynthesis.qn", "qn", "Gray", {0.0, 2.0}, true, "", "ERROR: Error in qN calculation: "},
      {"photosynthesis.ql", "ql", "Gray", {0.0, 2.0}, true, "", "ERROR: Error in qL calculation: "},
      {"photosynthesis.npqt_index",
       "npqt_index",
       "Gray",
       {0.0, 2.0},
       true,
       "Exception during NPQT_INDEX calculation: ",
       "ERROR: Error in NPQT_INDEX operation: "},
      {"photosynthesis.yield_no",
       "yield_no",
       "Gray",
       {0.0, 2.0},
       true,
       "",
       "ERROR: Error in YIELD_NO operation: "},
      {"photosynthesis.yield_npq",
       "yield_npq",
       "Gray",
       {0.0, 2.0},
       true,
       "Exception during PhiNPQ calculation: ",
       "ERROR: Error occurred during PhiNPQ calculation:\n"},
      {"photosynthesis.qe", "qe", "Gray", {0.0, 2.0}, true, "", "ERROR: Error in qE calculation: "},
      {"photosynthesis.qi", "qi", "Gray", {0.0, 2.0}, true, "", "ERROR: Error in qI calculation: "},
      {"photosynthesis.npq",
       "npq",
       "ETR & NPQ",
       {0.0, 5.0},
       true,
       "Error retrieving images: ",
       std::nullopt},
  };
  return m;
}

// Runs an operation by its registry key, with inputs that suffice for each row of members(). The
// capture and the earlier results are static and shared by all calls; a test that needs other
// pixels builds its own capture, as the statistics test does.
ResultRecord run(const std::string& key, const ParamMap& params = {}) {
  static const std::shared_ptr<CaptureSet> cap = fx::full_capture();
  static const ResultMap previous = fx::full_results();
  return get_result_operation(key).create_result_operation()->run(*cap, &previous, params);
}

// Keeps the map's iteration order, on which the checks of the first, second and last metric
// depend.
std::vector<std::string> keys_of(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(FluorescenceIndex, ClassAttributesAsTheRegistryReadsThem) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    const ResultOperationInfoPtr info = get_result_operation_info(m.key);
    EXPECT_EQ(info->category, "Photosynthesis");
    EXPECT_EQ(info->value_range, m.range);
    const std::vector<OperationParameter> params = info->parameters->get();
    std::vector<std::string> names;
    for (const OperationParameter& p : params) names.push_back(p.name);
    std::vector<std::string> common = {"include_histogram", "bins", "include_csv", "colormap_name",
                                       "stretch"};
    // etr puts three parameters of its own before the common ones, which is why the lookups below
    // count from the end of the list.
    if (m.key == "photosynthesis.etr") {
      common.insert(common.begin(), {"alpha_constant", "psii_ratio", "actinic_light"});
    }
    EXPECT_EQ(names, common);
    // colormap_name is second from the end: index 3 of the 5 common parameters, index 6 of the 8
    // of etr. In the same way bins, fourth from the end, is at index 1 or 4.
    const OperationParameter& cmap = params[names.size() - 2];
    EXPECT_EQ(cmap.default_value, Value(m.colormap));
    // The choices are the custom colour tables, the default among them.
    ASSERT_TRUE(cmap.choices.is_list());
    bool listed = false;
    for (const Value& c : cmap.choices.as_list()) listed = listed || c == Value(m.colormap);
    EXPECT_TRUE(listed);
    const OperationParameter& bins = params[names.size() - 4];
    EXPECT_EQ(bins.min_value, Value(10));
    EXPECT_EQ(bins.max_value, Value(1000));
  }
}

TEST(FluorescenceIndex, DependenciesAsDeclared) {
  using Keys = std::optional<std::vector<std::string>>;
  // nullopt (nothing declared) and an empty list are different values here: qe must register an
  // empty list of required operations, fv_fm none at all. The lists are compared in order, so ql
  // must name qp before f0p_estimate.
  const struct {
    std::string key;
    Keys required, optional;
  } cases[] = {
      {"photosynthesis.fv_fm", std::nullopt, std::nullopt},
      {"photosynthesis.f0p_estimate", Keys{{"photosynthesis.fv_fm"}}, std::nullopt},
      {"photosynthesis.etr", Keys{{"photosynthesis.fqfm_yield"}}, Keys{{"spectral.alpha"}}},
      {"photosynthesis.qp", Keys{{"photosynthesis.f0p_estimate"}}, std::nullopt},
      {"photosynthesis.qn", std::nullopt, Keys{{"photosynthesis.f0p_estimate"}}},
      {"photosynthesis.ql", Keys{{"photosynthesis.qp", "photosynthesis.f0p_estimate"}},
       std::nullopt},
      {"photosynthesis.npqt_index", std::nullopt, Keys{{"photosynthesis.f0p_estimate"}}},
      {"photosynthesis.yield_no", Keys{{"photosynthesis.ql", "photosynthesis.npq"}}, std::nullopt},
      {"photosynthesis.yield_npq", Keys{{"photosynthesis.yield_no", "photosynthesis.fqfm_yield"}},
       std::nullopt},
      {"photosynthesis.qe", Keys{std::vector<std::string>{}}, std::nullopt},
      {"photosynthesis.npq", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ResultOperationInfoPtr info = get_result_operation_info(c.key);
    EXPECT_EQ(info->required_operations, c.required);
    EXPECT_EQ(info->optional_operations, c.optional);
  }
}

// Runs each member on complete inputs and checks the parts of the record that are addressed by
// name. Ten bins are asked for so that the table has a known length.
TEST(FluorescenceIndex, EveryMemberGivesItsRecord) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    const ResultRecord r = run(m.key, {{"bins", 10}});
    ASSERT_FALSE(r.error) << *r.error;
    const std::vector<std::string> metric_keys = keys_of(*r.metrics);
    // Only the first two keys and the last are fixed; a member may put further metrics between
    // them.
    ASSERT_GE(metric_keys.size(), 3u);
    EXPECT_EQ(metric_keys.front(), m.key + ".average");
    EXPECT_EQ(metric_keys[1], m.key + ".std");
    EXPECT_EQ(metric_keys.back(), m.key + ".histogram.bins");
    EXPECT_EQ(r.metrics->at(m.key + ".histogram.bins"), Value(10));
    EXPECT_EQ(r.data.has_value(), m.keeps_data);
    if (m.keeps_data) {
      EXPECT_EQ(r.data->size(), 1u);
      EXPECT_EQ(r.data->begin()->first, m.key);
    }
    ASSERT_EQ(r.images->size(), 2u);
    EXPECT_EQ(r.images->begin()->first, m.stem + "_colormap");
    EXPECT_TRUE(std::holds_alternative<Image>(r.images->begin()->second));
    EXPECT_EQ(std::next(r.images->begin())->first, m.stem + "_histogram");
    const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
    // One header row and ten bins.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], (ValueList{"Bin_Start", "Bin_End", "Bin_Center", "Count"}));
    // Cells hold text, so the low end is put through text::real before the comparison.
    EXPECT_EQ(rows[1][0], Value(text::real(m.range.first)));
  }
}

TEST(FluorescenceIndex, SwitchesChooseFigureAndTable) {
  // The figure follows include_histogram and the rows follow include_csv, while the bins metric
  // appears if either is on. With csv off the table is still present but empty, so std::get works
  // in all four cases.
  const struct {
    bool histogram, csv;
    bool bins_metric, figure, rows;
  } cases[] = {
      {true, true, true, true, true},
      {true, false, true, true, false},
      {false, true, true, false, true},
      {false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.histogram) + std::to_string(c.csv));
    const ResultRecord r =
        run("photosynthesis.qi", {{"include_histogram", c.histogram}, {"include_csv", c.csv}});
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.metrics->count("photosynthesis.qi.histogram.bins") == 1, c.bins_metric);
    EXPECT_EQ(r.images->count("qi_histogram") == 1, c.figure);
    EXPECT_EQ(r.images->count("qi_colormap"), 1u);
    EXPECT_EQ(std::get<TableRows>(*r.histogram_csv_data).empty(), !c.rows);
  }
}

// A bins value out of bounds becomes a failure record with the member's prefix, not an exception.
// With both switches off the same 5000 or 2 is accepted, because no histogram needs it.
TEST(FluorescenceIndex, BinsAreHeldToTheirBoundsOnlyWhenAHistogramIsMade) {
  for (const auto& [bins, message] :
       {std::pair{Value(5000), "Parameter 'bins': value 5000 is above maximum 1000"},
        std::pair{Value(2), "Parameter 'bins': value 2 is below minimum 10"}}) {
    const ResultRecord r = run("photosynthesis.fv_fm", {{"bins", bins}});
    EXPECT_EQ(r.error, std::string("Failed to calculate Fv/Fm ratio: ") + message);
    const ResultRecord unused =
        run("photosynthesis.fv_fm",
            {{"bins", bins}, {"include_histogram", false}, {"include_csv", false}});
    EXPECT_FALSE(unused.error);
  }
}

// An argument of the wrong kind leaves run() as a TypeError, unlike the out-of-bounds bins above,
// which end in a record. Text is not converted: "10" is no stretch and "false" is no switch.
TEST(FluorescenceIndex, WrongArgumentKindsAreRaised) {
  for (const ParamMap& params :
       {ParamMap{{"colormap_name", 3}}, ParamMap{{"colormap_name", Value()}},
        ParamMap{{"stretch", Value::list({})}}, ParamMap{{"stretch", "10"}},
        ParamMap{{"include_histogram", "false"}}}) {
    EXPECT_THROW(run("photosynthesis.qp", params), TypeError);
  }
  // A fractional stretch is truncated; other operations' keywords change nothing.
  const ResultRecord a = run("photosynthesis.qp", {{"stretch", 12.9}, {"alpha_constant", 0.1}});
  // 12.9 must act as 12, so the picture and the metrics of both runs agree; alpha_constant belongs
  // to etr and has no effect on qp.
  const ResultRecord b = run("photosynthesis.qp", {{"stretch", 12}});
  ASSERT_FALSE(a.error) << *a.error;
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_TRUE(std::get<Image>(a.images->at("qp_colormap"))
                  .equals(std::get<Image>(b.images->at("qp_colormap"))));
  EXPECT_EQ(a.metrics, b.metrics);
}

// An unknown colour map serves as a common trigger: every member takes colormap_name, and the
// shared inputs are complete, so a missing input cannot fail first.
TEST(FluorescenceIndex, EachMemberFailsInItsOwnForm) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    test::LogCapture logs;
    const ResultRecord r = run(m.key, {{"colormap_name", "no such map"}});
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.metrics || r.images || r.data);
    const std::string failure = "'no such map'";
    // rfind with position 0 tests for a leading text; what follows the quoted name is left open.
    EXPECT_EQ(r.error->rfind(m.failure_prefix + failure, 0), 0u) << *r.error;
    std::vector<std::string> errors;
    for (const std::string& record : logs.records())
      if (record.rfind("ERROR: ", 0) == 0) errors.push_back(record);
    if (m.log_record) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind(*m.log_record, 0), 0u) << errors[0];
      EXPECT_NE(errors[0].find(failure), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST(FluorescenceIndex, StatisticsAndHistogramOverTheMask) {
  const auto cap = fx::capture_of({{"PMT",
                                    {{"DarkAdapted_Fm", f32({3000, 3000, 3000, 3000})},
                                     {"DarkRecovery_Fm", f32({2500, 2000, 1500, 0})}}}});
  QI op;
  // qI: 0.2, 0.5, 1.0 and 0.0 for Fm'' = 0.
  ResultRecord r = op.run(*cap, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error) << *r.error;
  // The values are (Fm - Fm'') / Fm'', for example (3000 - 2500) / 2500 = 0.2. Their mean is 1.7 /
  // 4 = 0.425. The squared deviations sum to 0.5675, and the root of 0.5675 / 4 is 0.3767, given
  // to three decimals as 0.377.
  EXPECT_EQ(r.metrics->at("photosynthesis.qi.average"), Value(0.425));
  EXPECT_EQ(r.metrics->at("photosynthesis.qi.std"), Value(0.377));

  const auto masked = cap->apply_mask(test::bool_image({{0, 1, 1, 0}}), "m", {}, true);
  r = op.run(*masked, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error) << *r.error;
  // Outside the mask both images are 0: qI 0.0 there, left out of the numbers.
  EXPECT_EQ(r.metrics->at("photosynthesis.qi.average"), Value(0.75));
  // The two values left, 0.5 and 1.0, each lie 0.25 from the mean. The divisor is the count;
  // dividing by n - 1 would give 0.354.
  EXPECT_EQ(r.metrics->at("photosynthesis.qi.std"), Value(0.25));
  const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
  // Adds up the Count column from row 1 on, as row 0 is the header. A sum of 2 shows that the
  // pixels outside the mask are not counted as zeros in the first bin.
  int64_t counted = 0;
  for (size_t i = 1; i < rows.size(); ++i) counted += std::stoll(rows[i][3].as_text());
  EXPECT_EQ(counted, 2);
}

}  // namespace
}  // namespace vx
