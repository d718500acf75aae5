/*
 * Checks the values derived from an induction sequence: initial slope, frame rate, area before the
 * peak and the time of the peak. Short record lists are turned into an index map and a name map
 * that share the same records, and these feed the dark-adapted (psd) and light-adapted (psl)
 * functions. Expected numbers are small enough to work out by hand, and a result that can't be
 * computed is an empty optional instead of a zero.
 */
#include "measurements/induction/ojip_derived.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx {
namespace {

struct Rec {
  int64_t idx;
  std::optional<int64_t> t;
  std::optional<double> mean;
  std::optional<std::string> name;
};

struct Seq {
  OjipFrameMap frames;
  OjipNameMap names;
};

Seq seq(const std::vector<Rec>& recs) {
  Seq s;
  for (const Rec& r : recs) {
    auto rec = make_ojip_record(r.t, r.mean, r.name);
    s.frames[r.idx] = rec;
    // Stores the same record object in both maps, not an equal copy; area_before_peak finds the
    // peak by identity and would return nothing otherwise. A repeated name keeps the last record.
    if (r.name) s.names[*r.name] = rec;
  }
  return s;
}

// Stamps are in microseconds, slopes per millisecond. Raw: (520 - 500) / 0.04 ms = 500, and m0
// divides that by Fv = 2500 - 500, giving 0.25. Normalised: (1500 - 500) / 2000 = 0.5 over 2 ms,
// giving 0.25 for both. Without Fm there is no m0.
TEST(InitialSlope, DarkAdaptedExamples) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::optional<double> slope;
    std::optional<double> m0;
    const char* kind;
  } cases[] = {
      {"normalised, Fj second",
       {{0, 20, 500.0, "F0"}, {1, 2020, 1500.0, "Fj"}, {9, 900000, 2500.0, "Fm"}},
       0.25,
       0.25,
       "normalized (Fj=2nd frame)"},
      {"raw",
       {{0, 10, 500.0, "F0"}, {1, 50, 520.0, {}}, {9, 900000, 2500.0, "Fm"}},
       500.0,
       0.25,
       "raw"},
      {"raw without Fm", {{0, 10, 500.0, "F0"}, {1, 50, 520.0, {}}}, 500.0, {}, "raw"},
      {"first stamp missing counts as 0",
       {{0, {}, 500.0, {}}, {1, 40, 520.0, {}}},
       500.0,
       {},
       "raw"},
      {"second not after first: dt is the second stamp",
       {{0, 100, 500.0, {}}, {1, 40, 520.0, {}}},
       500.0,
       {},
       "raw"},
      {"Fj second but no Fv: raw", {{0, 10, 500.0, "F0"}, {1, 50, 520.0, "Fj"}}, 500.0, {}, "raw"},
      {"second stamp 0", {{0, 0, 500.0, {}}, {1, 0, 520.0, {}}}, {}, {}, ""},
      {"second stamp none", {{0, 0, 500.0, {}}, {1, {}, 520.0, {}}}, {}, {}, ""},
      {"second mean none", {{0, 0, 500.0, {}}, {1, 40, {}, {}}}, {}, {}, ""},
      {"one record", {{0, 10, 500.0, {}}}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seq s = seq(c.recs);
    const auto r = psd_initial_slope(s.frames, s.names);
    ASSERT_EQ(r.has_value(), c.slope.has_value());
    // Cases without a slope stop here, so their empty `kind` is never compared.
    if (!r) continue;
    EXPECT_DOUBLE_EQ(r->slope_per_ms, *c.slope);
    EXPECT_EQ(r->m0.has_value(), c.m0.has_value());
    if (r->m0 && c.m0) {
      EXPECT_DOUBLE_EQ(*r->m0, *c.m0);
    }
    EXPECT_EQ(r->kind, c.kind);
  }
}

TEST(InitialSlope, UsesTheTwoSmallestIndicesWhateverTheirOrder) {
  // Index 30 is listed first but must not count. Indices 0 and 2 give 20 / 0.04 ms = 500, so the
  // two records need not have adjacent indices.
  const Seq s = seq({{30, 3000, 900.0, {}}, {2, 50, 520.0, {}}, {0, 10, 500.0, {}}});
  const auto r = psd_initial_slope(s.frames, s.names);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_index, 0);
  EXPECT_EQ(r->second_index, 2);
  EXPECT_DOUBLE_EQ(r->slope_per_ms, 500.0);
}

TEST(InitialSlope, LightAdapted) {
  // The first record's time stamp is not used.
  for (std::optional<int64_t> t0 :
       {std::optional<int64_t>(0), std::optional<int64_t>(70), std::optional<int64_t>()}) {
    const Seq s = seq({{0, t0, 100.0, {}}, {1, 100, 102.0, {}}});
    ASSERT_TRUE(psl_initial_slope(s.frames));
    // This slope is per microsecond, unlike the dark-adapted one: (102 - 100) / 100 us = 0.02.
    // Subtracting a first stamp of 70 would give about 0.067 instead.
    EXPECT_DOUBLE_EQ(*psl_initial_slope(s.frames), 0.02);
  }
  EXPECT_FALSE(psl_initial_slope(seq({{0, 0, 100.0, {}}, {1, 0, 102.0, {}}}).frames));
  EXPECT_FALSE(psl_initial_slope(seq({{0, 0, 100.0, {}}}).frames));
}

TEST(FrameRate, EstimatedFromTimeStamps) {
  // The stamps are out of order and one is missing. Sorted, they are 0, 100 and 200 us, so the
  // interval is 100 us and the rate 1000000 / 100 = 10000 per second.
  const Seq s = seq({{0, 200, 1.0, {}}, {1, 0, 1.0, {}}, {2, 100, 1.0, {}}, {3, {}, 1.0, {}}});
  EXPECT_EQ(psd_estimated_fps(s.frames), 10000.0);
  EXPECT_EQ(psl_estimated_fps(s.frames), 10000.0);
  const Seq one = seq({{0, 200, 1.0, {}}, {1, {}, 1.0, {}}});
  EXPECT_FALSE(psd_estimated_fps(one.frames));
  EXPECT_FALSE(psl_estimated_fps(one.frames));
  // Equal stamps give a zero interval, which must yield no rate instead of a division by zero.
  const Seq flat = seq({{0, 50, 1.0, {}}, {1, 50, 1.0, {}}});
  EXPECT_FALSE(psd_estimated_fps(flat.frames));
  EXPECT_FALSE(psl_estimated_fps(flat.frames));
}

TEST(AreaBeforePeak, Examples) {
  Seq s = seq({{0, 0, 10.0, {}}, {1, 1, 20.0, {}}, {2, 2, 30.0, {}}, {3, 3, 50.0, "Fm"}});
  const OjipRecord fm = s.names.at("Fm");
  auto r = area_before_peak(s.frames, fm, 10.0);
  ASSERT_TRUE(r);
  // Sums the distance to the peak over the earlier records, then divides by F0: (40 + 30 + 20) /
  // 10 = 9.
  EXPECT_DOUBLE_EQ(r->area, 9.0);
  EXPECT_EQ(r->peak_index, 3);

  EXPECT_FALSE(area_before_peak(s.frames, fm, std::nullopt));
  EXPECT_FALSE(area_before_peak(s.frames, fm, 0.0));
  // An equal copy is not the record itself.
  EXPECT_FALSE(area_before_peak(s.frames, make_ojip_record(3, 50.0, "Fm"), 10.0));

  // Peak at index 0: none. Gaps and missing means are skipped; the sum over
  // nothing is 0.
  const Seq at0 = seq({{0, 0, 50.0, "Fm"}, {1, 1, 20.0, {}}});
  EXPECT_FALSE(area_before_peak(at0.frames, at0.names.at("Fm"), 10.0));
  const Seq gaps = seq({{120, 9, 50.0, "Fm"}, {5, 1, 20.0, {}}, {7, 2, std::nullopt, {}}});
  // Only index 5 contributes: (50 - 20) / 10 = 3. The time between records does not weight the
  // sum.
  EXPECT_DOUBLE_EQ(area_before_peak(gaps.frames, gaps.names.at("Fm"), 10.0)->area, 3.0);
  // "Before" goes by index, not by time: record 120 has the earlier stamp but the higher index, so
  // it is left out.
  const Seq above = seq({{5, 9, 50.0, "Fm"}, {120, 1, 20.0, {}}});
  EXPECT_DOUBLE_EQ(area_before_peak(above.frames, above.names.at("Fm"), 10.0)->area, 0.0);
}

TEST(TimesOfFm, LabelledAndHighest) {
  EXPECT_EQ(timestamp_ms(make_ojip_record(300000, 1.0, "Fm")), 300.0);
  EXPECT_FALSE(timestamp_ms(make_ojip_record(std::nullopt, 1.0, "Fm")));
  EXPECT_FALSE(timestamp_ms(nullptr));

  const Seq s = seq({{0, 10, 5.0, {}}, {1, 20, 9.0, {}}, {2, 30, 9.0, {}}, {3, {}, 99.0, {}}});
  const auto peak = highest_mean(s.frames);
  ASSERT_TRUE(peak);
  // Of two equal means the earlier one wins, and the 99.0 is passed over because it has no time
  // stamp. The time stays in microseconds here, while timestamp_ms converts 300000 to 300.
  EXPECT_EQ(*peak, (TimedMean{20, 9.0}));
  EXPECT_FALSE(highest_mean(OjipFrameMap{}));
}

}  // namespace
}  // namespace vx
