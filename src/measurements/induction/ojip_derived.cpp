/*
 * Computes slopes, frame rates, area and peak directly from the frame maps, keeping no state
 * between calls. Both slopes take their records from first_two and pass the same slope_possible
 * gate; both frame rates start from sorted_timestamps. Input that cannot support a value gives an
 * empty optional, not an exception.
 */
#include "measurements/induction/ojip_derived.h"

#include <algorithm>
#include <vector>

namespace vx {
namespace {

// The records at the two smallest indices (null when absent).
std::pair<std::pair<int64_t, OjipRecord>, std::pair<int64_t, OjipRecord>> first_two(
    const OjipFrameMap& frames) {
  std::pair<int64_t, OjipRecord> first{0, nullptr};
  std::pair<int64_t, OjipRecord> second{0, nullptr};
  // The map need not be in index order, so one pass keeps the two smallest. Indices 5, 2, 3 give
  // first=5, then first=2 with second=5, then second=3.
  for (const auto& [idx, rec] : frames) {
    if (!first.second || idx < first.first) {
      second = first;
      first = {idx, rec};
    } else if (!second.second || idx < second.first) {
      second = {idx, rec};
    }
  }
  return {first, second};
}

std::vector<int64_t> sorted_timestamps(const OjipFrameMap& frames) {
  std::vector<int64_t> ts;
  for (const auto& [idx, rec] : frames)
    if (rec && rec->timestamp_us) ts.push_back(*rec->timestamp_us);
  std::sort(ts.begin(), ts.end());
  return ts;
}

bool slope_possible(const OjipRecord& first, const OjipRecord& second) {
  // The first record's time stamp is not required: one slope reads a missing one as 0 and the
  // other does not use it.
  return first && second && first->mean && second->mean && second->timestamp_us &&
         *second->timestamp_us > 0;
}

}  // namespace

std::optional<InitialSlope> psd_initial_slope(const OjipFrameMap& frames,
                                              const OjipNameMap& names) {
  const auto [first, second] = first_two(frames);
  if (!slope_possible(first.second, second.second)) return std::nullopt;
  const OjipFrameRecord& a = *first.second;
  const OjipFrameRecord& b = *second.second;

  const int64_t t0 = a.timestamp_us.value_or(0);
  const int64_t t1 = *b.timestamp_us;
  const double f1 = *a.mean;
  const double f2 = *b.mean;
  // Stamps that do not increase fall back to t1, which slope_possible has shown to be above 0, so
  // the division is never by zero. Stamps 20 and 50 give 30; 50 and 50 give 50.
  const int64_t dt = t1 - t0 > 0 ? t1 - t0 : t1;
  const double dt_ms = static_cast<double>(dt) / 1000.0;

  std::optional<double> fv;
  const OjipRecord fm = record_named(names, "Fm");
  if (fm && fm->mean) fv = *fm->mean - f1;

  InitialSlope out;
  out.first_index = first.first;
  out.second_index = second.first;
  // With f1=100, f2=300, Fm=500 and 2 ms between the frames, this branch gives (200/400)/2 = 0.25
  // per ms; the raw branch gives 100 per ms and an m0 of 100/400 = 0.25.
  if (b.name == std::optional<std::string>("Fj") && fv && *fv > 0.0) {
    out.slope_per_ms = ((f2 - f1) / *fv) / dt_ms;
    out.m0 = out.slope_per_ms;
    out.kind = "normalized (Fj=2nd frame)";
  } else {
    out.slope_per_ms = (f2 - f1) / dt_ms;
    if (fv && *fv > 0.0) out.m0 = out.slope_per_ms / *fv;
    out.kind = "raw";
  }
  return out;
}

std::optional<double> psl_initial_slope(const OjipFrameMap& frames) {
  const auto [first, second] = first_two(frames);
  if (!slope_possible(first.second, second.second)) return std::nullopt;
  return (*second.second->mean - *first.second->mean) /
         static_cast<double>(*second.second->timestamp_us);
}

std::optional<double> psd_estimated_fps(const OjipFrameMap& frames) {
  const std::vector<int64_t> ts = sorted_timestamps(frames);
  if (ts.size() < 2) return std::nullopt;
  const int64_t span = ts.back() - ts.front();
  if (span <= 0) return std::nullopt;
  // Stamps 0, 10000 and 20000 make two intervals over 0.02 s, so 100 frames per second.
  return static_cast<double>(ts.size() - 1) / (static_cast<double>(span) / 1000000.0);
}

std::optional<double> psl_estimated_fps(const OjipFrameMap& frames) {
  const std::vector<int64_t> ts = sorted_timestamps(frames);
  if (ts.size() < 2) return std::nullopt;
  const int64_t span = ts.back() - ts.front();
  const size_t intervals = ts.size() - 1;
  if (span <= 0 || intervals == 0) return std::nullopt;
  return static_cast<double>(intervals) / static_cast<double>(span) * 1000000.0;
}

std::optional<AreaResult> area_before_peak(const OjipFrameMap& frames, const OjipRecord& peak,
                                           std::optional<double> fps) {
  if (!peak || !fps || !(*fps > 0.0)) return std::nullopt;
  // The lookup compares pointers, so an equal copy of the peak record is not found and gives no
  // area.
  const std::optional<int64_t> peak_idx = index_of_record(frames, peak);
  if (!peak_idx || !peak->mean || *peak_idx <= 0) return std::nullopt;

  // Indices below the peak's, summed in ascending order.
  std::vector<std::pair<int64_t, double>> before;
  for (const auto& [idx, rec] : frames)
    if (idx >= 0 && idx < *peak_idx && rec && rec->mean) before.emplace_back(idx, *rec->mean);
  std::sort(before.begin(), before.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  double sum = 0.0;
  // A peak of 500 at index 3 after means 100, 300 and 450 sums to 400+200+50 = 650; at 100 fps the
  // area is 6.5.
  for (const auto& [idx, mean] : before) sum += *peak->mean - mean;
  return AreaResult{sum / *fps, *peak_idx};
}

std::optional<TimedMean> highest_mean(const OjipFrameMap& frames) {
  std::optional<TimedMean> best;
  for (const TimedMean& p : valid_pairs(frames))
    if (!best || p.mean > best->mean) best = p;
  return best;
}

std::optional<double> timestamp_ms(const OjipRecord& record) {
  if (!record || !record->timestamp_us) return std::nullopt;
  return static_cast<double>(*record->timestamp_us) / 1000.0;
}

}  // namespace vx
