/*
 * Builds an OJIP measurement from a capture header and a frame stack: a sequence of timed means,
 * up to four named frames, derived values and curve pictures. The constructor loads the stack,
 * then _load_images reads the frame numbers from the header and fills the sequence in one of two
 * layouts chosen by SaveAllFrames. It ends in derive, which needs the finished maps because slope,
 * area, peak time and fits are read from them. Both steps write to a LoadResult, which the
 * constructor then moves into the object. A mask applied later runs the same steps again, and just
 * the pictures are taken over.
 */
#include "measurements/induction/psd_reading.h"

#include <cmath>
#include <tuple>

#include "capture/header_parser.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "measurements/induction/induction_header.h"
#include "measurements/induction/ojip_derived.h"
#include "measurements/induction/ojip_sequence.h"
#include "plot/fonts.h"

namespace vx {
namespace {

using text::fixed;

// A missing number becomes an empty Value, so its metadata key can exist with nothing in it and
// stay distinct from a measured 0.0.
Value opt_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

std::string count_text(size_t n) { return std::to_string(n); }

// Frame number of the induction frame whose header time point lies closest
// to 3000 us, scanning "<prefix>TimePoint<n>" up to the first time above
// 4500 us; none when no time point could be read.
std::optional<std::pair<int64_t, double>> fj_from_time_points(const Header& header,
                                                              const std::string& prefix,
                                                              Logger& log) {
  std::vector<std::pair<int64_t, double>> found;
  for (int64_t n = 0;; ++n) {
    const std::string key = prefix + "TimePoint" + std::to_string(n);
    // Time points must be numbered from 0 without a gap, as the first absent key ends the scan.
    if (!header.has_key(key)) break;
    const std::string value = Header::value_text(header.get_value(key));
    double t = 0.0;
    // The time is the text before the first comma, so "3012.5,845" yields 3012.5; without a comma
    // find returns npos and substr keeps the whole text. A value that does not parse ends the
    // scan, but the time points read before it still take part in the choice.
    if (!text::parse_real(value.substr(0, value.find(',')), t)) {
      log.warning("Unable to parse time point from " + key + ": " + value);
      break;
    }
    found.emplace_back(n, t);
    // The time above the limit is stored before the loop stops, so it can still win: with 1000 and
    // 4600 the distances to 3000 are 2000 and 1600, and 4600 is chosen. Stopping here relies on
    // times that rise with n. A NaN compares false and does not stop the scan.
    if (t > 4500.0) break;
  }
  log.info("PSDMeasurement: Found " + count_text(found.size()) +
           " frames with time points for patching: " + frame_time_map_text(found));

  std::optional<std::pair<int64_t, double>> best;
  for (const auto& [n, t] : found) {
    // A NaN accepted as the first best would stay there, because no later distance compares less
    // than NaN.
    if (std::isnan(t)) continue;
    // The strict comparison lets the earlier frame win a tie: 2900 and 3100 are both 100 us away,
    // and 2900 is kept.
    if (!best || std::fabs(t - 3000.0) < std::fabs(best->second - 3000.0)) best = {{n, t}};
  }
  return best;
}

const char* const kOwner = "PSDMeasurement";

int64_t required_whole(const Header& header, const std::vector<std::string>& keys) {
  return required_header_whole(header, keys, kOwner);
}

}  // namespace

// The switches are set in the initialiser list because derive reads them during construction. The
// frame stack must be in place before _load_images, which throws without it. An exception from
// either step leaves the constructor, so no half-built measurement exists.
PSDMeasurement::PSDMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg,
                               PsdSwitches switches_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg),
      switches(switches_arg) {
  // The curve picture is drawn once the frames are read: its fonts are
  // found meanwhile.
  const plot::FontPreparation fonts;
  all_frames() = _load_frame_stack();
  logger().info("PSDMeasurement: Loaded " + count_text(all_frames()->size()) +
                " raw frames from disk");
  LoadResult r = _load_images();
  set_frame_count({static_cast<int64_t>(all_frames()->size()), r.frames_described});
  set_images(std::make_shared<ImageSet>(std::move(r.images)));
  metadata() = std::move(r.metadata);
  frames_by_idx = std::move(r.frames_by_idx);
  frames_by_name = std::move(r.frames_by_name);
  named_frame_means_from_header = r.named_frame_means_from_header;
  logger().info("PSDMeasurement initialized with type: " + type().value_or("None"));
}

// Settles the named frames first, then builds the sequence, then calls derive. Results collect in
// a local LoadResult, so an exception at any step leaves the measurement's maps, images and
// metadata as they were.
PSDMeasurement::LoadResult PSDMeasurement::_load_images(const std::optional<Image>& mask) const {
  if (!header()) throw ValueError("PSDMeasurement: no header");
  if (!all_frames()) throw ValueError("PSDMeasurement: no frames loaded");
  const Header& h = *header();
  const FrameStack& frames = *all_frames();
  const size_t n_frames = frames.size();
  Logger& log = logger();

  log.info("PSDMeasurement: Processing " + count_text(n_frames) + " frames" +
           (mask ? " with mask" : ""));

  const std::optional<int64_t> layout_value = header_whole(h, "SaveAllFrames");
  if (!layout_value) throw KeyError("PSDMeasurement: header has no usable SaveAllFrames");
  const int64_t layout = *layout_value;
  // The value 1 alone selects the layout that takes every induction frame from the file; any other
  // number, not just 0, leads to the named-frames branch.
  const bool all_frames_layout = layout == 1;

  const auto f0_found = header_whole_first(h, {"DkOjipFrameF0", "FvFmFrameF0"});
  if (!f0_found)
    throw KeyError("PSDMeasurement: header has no usable DkOjipFrameF0 or FvFmFrameF0");
  // The position of the matching key picks the family: 0 means that DkOjipFrameF0 supplied the
  // number, otherwise FvFmFrameF0 did. The prefix then selects the time point keys, both for the
  // Fj patch and for the header means.
  const std::string prefix = f0_found->second == 0 ? "DkOjip" : "FvFm";
  const int64_t f0_number = f0_found->first;
  int64_t fj_number = required_whole(h, {"DkOjipFrameFj", "FvFmFrameFj"});
  const int64_t fi_header = required_whole(h, {"DkOjipFrameFi", "FvFmFrameFi"});
  const int64_t fm_header = required_whole(h, {"DkOjipFrameFm", "FvFmFrameFm"});
  const int64_t frame_count = required_whole(h, {"DkOjipFrames", "FvFmFrames"});

  log.info("PSDMeasurement Header values: SaveAllFrames=" + std::to_string(layout) +
           ", DkOjipFrameF0=" + std::to_string(f0_number) + ", DkOjipFrameFj=" +
           std::to_string(fj_number) + ", DkOjipFrameFi=" + std::to_string(fi_header) +
           ", DkOjipFrameFm=" + std::to_string(fm_header) +
           ", DkOjipFrames=" + std::to_string(frame_count));

  // An Fj number of -1 means that the header leaves the frame open. If no patch is found,
  // fj_number stays -1 and the filter on negative numbers below drops Fj, so the rest of the
  // measurement goes on.
  if (fj_number == -1) {
    if (!all_frames_layout) {
      log.warning(
          "PSDMeasurement: Cannot patch missing Fj frame number because SaveAllFrames is not "
          "set.");
    } else {
      log.info(
          "PSDMeasurement: Attempting to patch missing Fj frame number using timestamp "
          "heuristics.");
      if (const auto patched = fj_from_time_points(h, prefix, log)) {
        fj_number = patched->first;
        log.warning("PSDMeasurement: Patched Fj frame number as " + std::to_string(fj_number) +
                    " based on timestamp " + text::real(patched->second) + " us.");
      } else {
        // Without time points there is nothing to patch from: the
        // measurement goes on without Fj.
        log.warning(
            "PSDMeasurement: Cannot patch missing Fj frame number: no time points in header. "
            "Fj is left out.");
      }
    }
  }

  std::optional<int64_t> fi_number = fi_header;
  std::optional<int64_t> fm_number = fm_header;
  // Fm is compared while fi_number still holds its header value, which matters when all three
  // agree. With Fj, Fi and Fm all 5, Fm goes first, then Fi, and Fj alone keeps frame 5. With the
  // two lines swapped, Fi would already be empty and Fm would stay on the same frame as Fj.
  if (fm_number == fi_number) fm_number.reset();
  // fj_number may be the patched one by now, so a patch that lands on the Fi frame removes Fi.
  if (fi_number == std::optional<int64_t>(fj_number)) fi_number.reset();

  std::vector<NamedFrame> named;
  const std::tuple<std::optional<int64_t>, const char*, const char*> configs[] = {
      {f0_number, "F0", "O"},
      {fj_number, "Fj", "J"},
      {fi_number, "Fi", "I"},
      {fm_number, "Fm", "P"}};
  // Entries with a negative or cleared number are left out. The order F0, Fj, Fi, Fm must hold,
  // because an entry's place in this list is used later to find its image.
  for (const auto& [number, name, marker] : configs)
    if (number && *number >= 0) named.push_back({*number, name, marker});

  const std::optional<std::vector<Header::TimePoint>> timestamps_and_means =
      h.get_mean_values_for_ojip_frames(prefix);
  const size_t tm_len = timestamps_and_means ? timestamps_and_means->size() : 0;

  const NamedFrameLookup named_lookup = named_frame_lookup(named);
  // Name and marker come from one entry, so a frame gets both or neither.
  auto lookup =
      [&](int64_t idx) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
    auto it = named_lookup.find(idx);
    if (it == named_lookup.end()) return {std::nullopt, std::nullopt};
    return {it->second->name, it->second->marker};
  };

  // This check has to come before frame_shape(0) and before n_frames - 1 further down, which is
  // unsigned and would wrap around at zero.
  if (n_frames == 0) throw ValueError("PSDMeasurement: the frame file holds no frame");
  const auto [frame_rows, frame_cols] = frames.frame_shape(0);
  if (mask && (mask->rows() != frame_rows || mask->cols() != frame_cols || mask->channels() != 1))
    throw ValueError("PSDMeasurement: mask shape " + mask->shape_text() +
                     " does not match frame shape (" + std::to_string(frame_rows) + ", " +
                     std::to_string(frame_cols) + ")");

  // Only the frames that become images are read into images.
  const PickedFrames picked(frames, image_positions(named, all_frames_layout));
  LoadResult out;
  // Image 0 is the base frame. It is kept as a picture but gets no record in the sequence.
  out.images["FBase"] = *picked.find(0);
  out.frames_described = described_frame_count(all_frames_layout, frame_count, named.size());
  const Image* mask_ptr = mask ? &*mask : nullptr;

  if (!all_frames_layout) {
    bool from_header = false;
    if (tm_len > 0) {
      log.info("PSDMeasurement: SaveAllFrames=0, building OJIP curve from " + count_text(tm_len) +
               " header TimePoint entries.");
      // A time point's place in the header list serves as its frame number: entry 12 becomes frame
      // 12 and takes a name if a named frame has that number. The same record then goes into both
      // maps.
      for (size_t p = 0; p < tm_len; ++p) {
        const Header::TimePoint& tp = (*timestamps_and_means)[p];
        const auto [name, marker] = lookup(static_cast<int64_t>(p));
        OjipRecord rec = make_ojip_record(tp.time, tp.mean, name, marker);
        out.frames_by_idx[static_cast<int64_t>(p)] = rec;
        if (name) out.frames_by_name[*name] = rec;
      }
      from_header = true;
    } else {
      log.info(
          "PSDMeasurement: SaveAllFrames=0, no header TimePoints found - loading named frames "
          "only.");
    }
    // Image k belongs to named[k - 1], since 0 is the base frame. If Fi was dropped, the list is
    // F0, Fj, Fm, and Fm looks for image 3.
    for (size_t k = 1; k <= named.size(); ++k) {
      const NamedFrame& e = named[k - 1];
      const Image* image = picked.find(k);
      if (image) out.images[e.name] = *image;
      auto image_mean = [&]() -> std::optional<double> {
        if (!image) return std::nullopt;
        return mask_ptr ? masked_frame_mean(*image, *mask_ptr) : frame_mean(*image);
      };
      auto it = out.frames_by_idx.find(e.number);
      const OjipRecord existing = it == out.frames_by_idx.end() ? nullptr : it->second;
      OjipRecord rec;
      // A header record that has a mean is kept, and rec stays empty. One with a time but no mean
      // takes the mean of its image and keeps its time. A frame number outside the header list
      // gets a new record without a time, and without a mean too if it has no image.
      if (existing && !existing->mean && image) {
        rec = make_ojip_record(existing->timestamp_us, image_mean(), e.name, e.marker);
      } else if (!existing) {
        rec = make_ojip_record(std::nullopt, image_mean(), e.name, e.marker);
      }
      if (rec) {
        out.frames_by_idx[e.number] = rec;
        out.frames_by_name[e.name] = rec;
        // One filled-in or added record is enough to clear the flag, so it stays true just when
        // the header list was used and no named frame needed a record from here.
        from_header = false;
      }
    }
    out.named_frame_means_from_header = from_header;
  } else {
    log.info("PSDMeasurement: SaveAllFrames is set, loading all frames.");
    // The base frame does not count, so a file of 101 frames holds 100 induction frames. A header
    // that disagrees brings a warning, and the means are still taken from the frames in the file.
    const size_t n_induction = n_frames - 1;
    if (frame_count != static_cast<int64_t>(n_induction))
      warn_frame_count_mismatch(log, kOwner, frame_count, static_cast<int64_t>(n_induction));
    if (mask_ptr)
      log.info("PSDMeasurement: Computing masked means for " + count_text(n_induction) +
               " frames (" + std::to_string(mask_pixel_count(*mask_ptr)) + " pixels)");
    // Without a mask the sums taken while the file was read give the means.
    const std::vector<double> image_means = frame_means(frames, 1, mask_ptr);
    log.info("PSDMeasurement: SaveAllFrames=1 - building OJIP sequence with " +
             count_text(image_means.size()) + " frames.");
    add_all_frames_records(image_means, timestamps_and_means, named_lookup, out.frames_by_idx,
                           out.frames_by_name);
    add_all_frames_named_images(named, picked, out.images);
    log_frame_summary(log, kOwner, out.frames_by_idx, tm_len);
    out.named_frame_means_from_header = false;
  }

  derive(out, plottable_count(out.frames_by_idx));
  return out;
}

// The order follows the dependencies: the frame rate feeds the area, the Fm record feeds the area,
// the peak time and the fits, and the fits feed the pictures. It expects complete frame maps in
// out and adds metadata and curve images to it.
void PSDMeasurement::derive(LoadResult& out, int64_t n_plottable) const {
  Logger& log = logger();
  const PsdSwitches& sw = switches;
  const OjipFrameMap& seq = out.frames_by_idx;
  const OjipNameMap& names = out.frames_by_name;
  ValueMap& md = out.metadata;

  // Initial slope and M0.
  const std::optional<InitialSlope> slope = psd_initial_slope(seq, names);
  md["ojip_slope_per_ms"] = slope ? Value(slope->slope_per_ms) : Value();
  md["m0"] = slope ? opt_value(slope->m0) : Value();
  if (slope)
    log.info("PSDMeasurement ojip_slope_per_ms=" + fixed(slope->slope_per_ms, 6) + " [" +
             slope->kind + "], m0=" + (slope->m0 ? fixed(*slope->m0, 6) : std::string("n/a")) +
             " (frame[" + std::to_string(slope->first_index) + "] -> frame[" +
             std::to_string(slope->second_index) + "])");

  // Named means.
  for (const auto& [name, key] : {std::pair<const char*, const char*>{"F0", "f0_mean"},
                                  {"Fj", "fj_mean"},
                                  {"Fi", "fi_mean"},
                                  {"Fm", "fm_mean"}}) {
    const OjipRecord rec = record_named(names, name);
    // A missing named mean leaves its key out of the metadata, whereas the other results here
    // store an empty Value. Readers have to test for the key itself.
    if (rec && rec->mean) md[key] = *rec->mean;
  }

  // Frame rate.
  std::optional<double> fps = header_real(*header(), "FrameRate", /*text_allowed=*/true);
  // The estimate from the sequence steps in when the header gives no usable rate. This must be
  // settled before the area is computed, as area_before_peak receives the result.
  if (!fps) fps = psd_estimated_fps(seq);
  md["fps"] = opt_value(fps);
  if (fps) log.info("PSDMeasurement fps=" + fixed(*fps, 2));

  // Area before Fm.
  const OjipRecord fm_rec = record_named(names, "Fm");
  const std::optional<AreaResult> area = area_before_peak(seq, fm_rec, fps);
  if (area)
    log.info("PSDMeasurement area=" + fixed(area->area, 4) +
             " (fmNo=" + std::to_string(area->peak_index) + ", fps=" + fixed(*fps, 2) + ")");
  md["area"] = area ? Value(area->area) : Value();

  // Time of Fm, labelled and from the curve.
  const std::optional<double> tfm = timestamp_ms(fm_rec);
  md["TFm"] = opt_value(tfm);
  std::optional<double> tfm_calculated_t_us;
  std::optional<double> tfm_calculated;
  // This needs both the switch and an Fm record, although the peak is searched for in the whole
  // sequence. A highest mean at 250000 us gives 250.0 ms. The microsecond value is kept as well,
  // because the curve pictures take it in that unit.
  if (sw.CALC_TFM_FROM_CURVE && fm_rec) {
    if (const std::optional<TimedMean> peak = highest_mean(seq)) {
      tfm_calculated_t_us = static_cast<double>(peak->timestamp_us);
      tfm_calculated = *tfm_calculated_t_us / 1000.0;
      log.info("PSDMeasurement TFm_calculated=" + fixed(*tfm_calculated, 3) +
               " ms (peak_mean=" + fixed(peak->mean, 1) +
               ", labeled TFm=" + (tfm ? text::real(*tfm) : std::string("None")) + ")");
    }
  }
  md["TFm_calculated"] = opt_value(tfm_calculated);

  // Fits and pictures.
  const OjipRecord f0_entry = record_named(names, "F0");
  const OjipRecord fm_entry = fm_rec;
  OjipCurveArgs common;
  common.f0_val = f0_entry ? f0_entry->mean : std::nullopt;
  common.fm_measured = fm_entry ? fm_entry->mean : std::nullopt;
  common.tfm_calculated_t_us = tfm_calculated_t_us;
  std::optional<double> fm_t_us;
  if (fm_entry && fm_entry->timestamp_us) fm_t_us = static_cast<double>(*fm_entry->timestamp_us);
  TauResult stored;

  if (n_plottable > 0) {
    // Outside DEV_MODE one plain log curve is drawn and no fit runs, so the tau entries end up
    // empty. A drawing error is logged, and the values derived so far are kept.
    if (!sw.DEV_MODE) {
      try {
        OjipCurveArgs args = common;
        args.title = "OJIP Curve";
        out.images["OJIP Curve visualisation"] = _generate_ojip_curve_image_log(seq, args);
      } catch (const std::exception& e) {
        log.error(std::string("Failed to generate OJIP curve visualisation: ") + e.what());
      }
    } else {
      // A fit runs when fits are enabled and at least one of its pictures is wanted. With the
      // default switches that is just the unweighted fit over all frames, for the log picture.
      const bool need_all_uw = sw.TAU_ENABLED && (sw.PLOT_ALL_LOG || sw.PLOT_ALL_LINEAR);
      const bool need_all_w = sw.TAU_ENABLED && (sw.PLOT_WGT_LOG || sw.PLOT_WGT_LINEAR);
      const bool need_prefm = sw.TAU_ENABLED && (sw.PLOT_PREFM_LOG || sw.PLOT_PREFM_LINEAR);
      std::optional<std::vector<TimedMean>> pairs;
      // The pairs are sorted once and shared by up to three fits. cached points into pairs, so
      // pairs has to stay alive and unchanged until the last fit is done.
      if (sw.TAU_ENABLED && (need_all_uw || need_all_w || need_prefm))
        pairs = sorted_valid_pairs(seq);
      const std::vector<TimedMean>* cached = pairs ? &*pairs : nullptr;

      // An unneeded fit and a failed one both give a default TauResult, so the pictures that use
      // it are still attempted.
      auto fit = [&](bool needed, bool pre_fm_only, bool weighted, const char* failure) {
        if (!needed) return TauResult{};
        try {
          return _compute_tau(seq, f0_entry, fm_entry, n_plottable, pre_fm_only, weighted, cached);
        } catch (const std::exception& e) {
          log.error(std::string(failure) + e.what());
          return TauResult{};
        }
      };
      const TauResult all_uw =
          fit(need_all_uw, false, false, "Failed to compute tau (all frames, unweighted): ");
      const TauResult all_w =
          fit(need_all_w, false, true, "Failed to compute tau (all frames, weighted): ");
      const TauResult prefm = fit(need_prefm, true, false, "Failed to compute tau (pre-Fm): ");
      // The pre-Fm fit takes precedence in the metadata whenever it was asked for, even if it
      // failed. The weighted fit reaches its pictures but not the metadata: with the weighted
      // plots alone switched on, the stored result stays at its default.
      stored = need_prefm ? prefm : all_uw;

      // Each row describes one picture. Its fit member points at a local result above, so all
      // three fits must be finished before the drawing loop reads the rows, and the rows must not
      // outlive this block.
      struct Variant {
        bool on;
        bool log_axis;
        const char* title;
        const TauResult* fit;
        bool clip;
        const char* key;
        const char* failure;
      };
      const Variant variants[] = {
          {sw.PLOT_ALL_LOG, true, "OJIP (all frames, log)", &all_uw, false,
           "OJIP all-frames log visualisation", "Failed to generate OJIP all-frames log curve: "},
          {sw.PLOT_ALL_LINEAR, false, "OJIP (all frames, linear)", &all_uw, false,
           "OJIP all-frames linear visualisation",
           "Failed to generate OJIP all-frames linear curve: "},
          {sw.PLOT_WGT_LOG, true, "OJIP (weighted, log)", &all_w, false,
           "OJIP weighted log visualisation", "Failed to generate OJIP weighted log curve: "},
          {sw.PLOT_WGT_LINEAR, false, "OJIP (weighted, linear)", &all_w, false,
           "OJIP weighted linear visualisation", "Failed to generate OJIP weighted linear curve: "},
          {sw.PLOT_PREFM_LOG, true, "OJIP (pre-Fm, log)", &prefm, true,
           "OJIP pre-Fm log visualisation", "Failed to generate OJIP pre-Fm log curve: "},
          {sw.PLOT_PREFM_LINEAR, false, "OJIP (pre-Fm, linear)", &prefm, true,
           "OJIP pre-Fm linear visualisation", "Failed to generate OJIP pre-Fm linear curve: "},
      };
      for (const Variant& v : variants) {
        if (!v.on) continue;
        try {
          // Starting from a fresh copy of common keeps the fit values or clip limit of one variant
          // out of the next. The try sits inside the loop, so a picture that fails is logged and
          // the following ones are still drawn.
          OjipCurveArgs args = common;
          args.title = v.title;
          args.tau_ms = v.fit->tau_ms;
          args.tau_r_squared = v.fit->tau_r_squared;
          args.tau_fm_from_curve = v.fit->tau_fm_from_curve;
          // The pre-Fm variants alone pass the Fm time as a limit. It is empty when Fm has no
          // record or no time.
          if (v.clip) args.clip_to_fm_t_us = fm_t_us;
          out.images[v.key] = v.log_axis ? _generate_ojip_curve_image_log(seq, args)
                                         : _generate_ojip_curve_image_linear(seq, args);
        } catch (const std::exception& e) {
          log.error(std::string(v.failure) + e.what());
        }
      }
    }
  }

  md["tau_ms"] = opt_value(stored.tau_ms);
  md["tau_r_squared"] = opt_value(stored.tau_r_squared);
  md["tau_fm_from_curve"] = opt_value(stored.tau_fm_from_curve);
  // The plottable count is stored whenever fits are enabled in DEV_MODE, even if no fit ran or one
  // failed, so its presence does not prove that tau_ms has a value.
  md["tau_n_frames"] = sw.DEV_MODE && sw.TAU_ENABLED ? Value(n_plottable) : Value();
}

void PSDMeasurement::generate_curve_visualizations(const std::optional<Image>& mask) {
  if (!all_frames()) {
    logger().warning("PSDMeasurement: Cannot regenerate - all_frames not available");
    return;
  }
  logger().info(std::string("PSDMeasurement: Regenerating curves with ") +
                (mask ? "mask" : "default") + " mean computation");
  // The builder finishes before the first picture is replaced, so an exception from it leaves the
  // old set untouched. A curve that is absent from the new result keeps its earlier picture.
  LoadResult r = _load_images(mask);
  int64_t n_curves = 0;
  for (const auto& [name, picture] : r.images) {
    if (!is_visualisation(name)) continue;
    images()[name] = picture;
    ++n_curves;
  }
  logger().info("PSDMeasurement: Regenerated " + std::to_string(n_curves) +
                " curve visualizations");
}

void PSDMeasurement::_check_frame_count(int64_t frames_in_file) const {
  // Without a header there is no count to compare with, and the check is skipped.
  if (header()) {
    check_induction_frame_count(*header(), {"DkOjipFrames", "FvFmFrames"}, kOwner, frames_in_file,
                                logger());
  }
}

// The mask is handed on as an argument and not stored here. With skip_visualization set, the
// pictures stay as they are.
void PSDMeasurement::_on_mask_applied(const Image& mask, bool skip_visualization) {
  if (skip_visualization) return;
  generate_curve_visualizations(mask);
}

void register_psd_reading(MeasurementModules& modules) {
  modules.add("psd_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<PSDMeasurement>("PSDMeasurement")};
  });
}

}  // namespace vx
