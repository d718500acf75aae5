/*
 * Builds an OJIP measurement around two named frames, Fs_prime and Fm_prime, from a capture header
 * and a frame stack. The constructor loads the stack and calls _load_images, which produces images
 * and metadata in one pass, including slope, fq_fm, area and the curve picture. The frame maps are
 * flattened into plain Values inside the metadata, and frame_maps rebuilds them from there on
 * request. A mask applied later runs the same builder and overwrites metadata as well as pictures,
 * so frame_maps then reflects that run.
 */
#include "measurements/induction/psl_reading.h"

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

const char* const kOwner = "PSLMeasurement";

// This serves whole numbers, reals and texts alike. An empty optional becomes an empty Value,
// which record_of reads back as none.
template <class T>
Value opt_value(const std::optional<T>& v) {
  Value out;
  if (v) out = Value(*v);
  return out;
}

std::string count_text(size_t n) { return std::to_string(n); }

// The order time, mean, name, marker is a storage format: record_of reads the entries by position
// and insists on four. A null record becomes an empty Value, which record_of turns back into null.
Value record_value(const OjipRecord& rec) {
  if (!rec) return Value();
  ValueList l;
  l.push_back(opt_value(rec->timestamp_us));
  l.push_back(opt_value(rec->mean));
  l.push_back(opt_value(rec->name));
  l.push_back(opt_value(rec->ojip_marker));
  return Value(std::move(l));
}

// A key's value, falling back to a second key when the first is absent,
// zero or empty.
Value first_set(const Header& h, const std::string& key, const std::string& fallback) {
  const Value v = h.get_value(key);
  if (truth(v)) return v;
  // The fallback is returned untested, so a zero or an empty value found there is passed on.
  return h.get_value(fallback);
}

int64_t required_whole(const Header& header, const std::vector<std::string>& keys) {
  return required_header_whole(header, keys, kOwner);
}

}  // namespace

// Frame numbers become decimal text to serve as map keys: frame 12 is stored under "12", and
// frame_maps parses it back.
Value ojip_frames_value(const OjipFrameMap& frames) {
  ValueMap m;
  for (const auto& [idx, rec] : frames) m[std::to_string(idx)] = record_value(rec);
  return Value(std::move(m));
}

namespace {

// A value that is not a list of four gives null. Inside the list an entry of the wrong kind
// becomes none while the others are kept. The time has to be an integer Value, whereas the mean
// may be any number.
OjipRecord record_of(const Value& v) {
  if (!v.is_list() || v.as_list().size() != 4) return nullptr;
  const ValueList& l = v.as_list();
  auto opt_int = [](const Value& x) -> std::optional<int64_t> {
    if (x.is_int()) return x.as_int();
    return std::nullopt;
  };
  auto opt_real = [](const Value& x) -> std::optional<double> {
    if (x.is_number()) return x.as_number();
    return std::nullopt;
  };
  auto opt_text = [](const Value& x) -> std::optional<std::string> {
    if (x.is_text()) return x.as_text();
    return std::nullopt;
  };
  return make_ojip_record(opt_int(l[0]), opt_real(l[1]), opt_text(l[2]), opt_text(l[3]));
}

}  // namespace

// Each call rebuilds the maps from the metadata, so changes to the returned maps do not reach the
// measurement. The sequence comes first because the named records are then looked up in it. An
// entry that is missing or not a map leaves its result empty.
PSLMeasurement::FrameMaps PSLMeasurement::frame_maps() const {
  FrameMaps out;
  auto idx = metadata().find("frames_by_idx");
  if (idx != metadata().end() && idx->second.is_map()) {
    for (const auto& [key, v] : idx->second.as_map()) {
      int64_t n = 0;
      // A key that is not a whole number is skipped without a message. An unreadable value under a
      // good key still gets its frame number, with a null record.
      if (text::parse_int(key, n)) out.frames_by_idx[n] = record_of(v);
    }
  }
  auto names = metadata().find("frames_by_name");
  if (names != metadata().end() && names->second.is_map()) {
    for (const auto& [name, v] : names->second.as_map()) {
      // The named record is the sequence's record of that name.
      OjipRecord rec;
      // The loop runs to the end, so if a name occurs twice in the sequence, the last match wins.
      for (const auto& [n, r] : out.frames_by_idx) {
        if (r && r->name == name) rec = r;
      }
      // The separately stored copy is needed when no frame in the sequence carries the name. In
      // the named-frames layout, if both frame numbers are 7, Fm_prime replaces Fs_prime at index
      // 7, while the name map still holds both.
      out.frames_by_name[name] = rec ? rec : record_of(v);
    }
  }
  return out;
}

Value ojip_names_value(const OjipNameMap& names) {
  ValueMap m;
  for (const auto& [name, rec] : names) m[name] = record_value(rec);
  return Value(std::move(m));
}

// The stack must be loaded before _load_images, which throws without it. Nothing is caught here,
// so an exception from the builder, drawing included, ends the construction.
PSLMeasurement::PSLMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  // The curve picture is drawn once the frames are read: its fonts are
  // found meanwhile.
  const plot::FontPreparation fonts;
  all_frames() = _load_frame_stack();
  logger().info("PSLMeasurement: Loaded " + count_text(all_frames()->size()) +
                " raw frames from disk");
  LoadResult r = _load_images();
  set_frame_count({static_cast<int64_t>(all_frames()->size()), r.frames_described});
  set_images(std::make_shared<ImageSet>(std::move(r.images)));
  metadata() = std::move(r.metadata);
  logger().info("PSLMeasurement initialized with type: " + type().value_or("None"));
}

PSLMeasurement::LoadResult PSLMeasurement::_load_images(const std::optional<Image>& mask) const {
  if (!header()) throw ValueError("PSLMeasurement: no header");
  if (!all_frames()) throw ValueError("PSLMeasurement: no frames loaded");
  const Header& h = *header();
  const FrameStack& frames = *all_frames();
  const size_t n_frames = frames.size();
  Logger& log = logger();

  log.info("PSLMeasurement Loaded images: " + count_text(n_frames) + " images found in the file." +
           (mask ? " (with mask)" : ""));

  const std::optional<int64_t> layout_value = header_whole(h, "SaveAllFrames");
  if (!layout_value) throw KeyError("PSLMeasurement: header has no usable SaveAllFrames");
  const int64_t layout = *layout_value;
  const auto fsp_found = header_whole_first(h, {"LtOjipFrameFsp", "FqFmFrameFsp"});
  if (!fsp_found)
    throw KeyError("PSLMeasurement: header has no usable LtOjipFrameFsp or FqFmFrameFsp");
  // The key that matched decides the prefix for the header keys built from it later: the time
  // points, MaskLevel, Shutter, Gain and the other settings copied into the metadata.
  const std::string prefix = fsp_found->second == 0 ? "LtOjip" : "FqFm";
  const int64_t fsp = fsp_found->first;
  const int64_t fmp = required_whole(h, {"LtOjipFrameFmp", "FqFmFrameFmp"});
  const int64_t frame_count = required_whole(h, {"LtOjipFrames", "FqFmFrames"});
  log.info("PSLMeasurement Header values: SaveAllFrames=" + std::to_string(layout) + ", " + prefix +
           "FrameFsp=" + std::to_string(fsp) + ", " + prefix + "FrameFmp=" + std::to_string(fmp) +
           ", " + prefix + "Frames=" + std::to_string(frame_count));

  std::vector<NamedFrame> named;
  // A negative number means that there is no such frame, and it gets no entry. With Fsp at -1 and
  // Fmp at 40, Fm_prime is the sole entry and is matched with image 1 in the named-frames layout.
  if (fsp >= 0) named.push_back({fsp, "Fs_prime", "Fs"});
  if (fmp >= 0) named.push_back({fmp, "Fm_prime", "Fm"});

  // The level applies to image means taken without a mask. 3000 stands when the key is absent, but
  // a key that is present without a usable whole number is an error and does not fall back to it.
  double mask_level = 3000.0;
  if (h.has_key(prefix + "MaskLevel")) {
    const auto level = header_whole(h, prefix + "MaskLevel");
    if (!level) throw ValueError("PSLMeasurement: " + prefix + "MaskLevel is not a whole number");
    mask_level = static_cast<double>(*level);
  }

  const std::optional<std::vector<Header::TimePoint>> timestamps_and_means =
      h.get_mean_values_for_ojip_frames(prefix);
  const size_t tm_len = timestamps_and_means ? timestamps_and_means->size() : 0;
  // A frame number indexes the header's list directly. With 100 entries, 99 is the last valid
  // number; negative or larger ones give null. The pointer refers into timestamps_and_means, which
  // must not change while it is in use.
  auto pair_at = [&](int64_t p) -> const Header::TimePoint* {
    if (p < 0 || static_cast<size_t>(p) >= tm_len) return nullptr;
    return &(*timestamps_and_means)[static_cast<size_t>(p)];
  };

  // An empty file has to be ruled out first: the shape and the base image need a frame, and the
  // unsigned n_frames - 1 below would wrap around.
  if (n_frames == 0) throw ValueError("PSLMeasurement: the frame file holds no frame");
  const auto [frame_rows, frame_cols] = frames.frame_shape(0);
  if (mask && (mask->rows() != frame_rows || mask->cols() != frame_cols || mask->channels() != 1))
    throw ValueError("PSLMeasurement: mask shape " + mask->shape_text() +
                     " does not match frame shape (" + std::to_string(frame_rows) + ", " +
                     std::to_string(frame_cols) + ")");
  const Image* mask_ptr = mask ? &*mask : nullptr;

  // Only the frames that become images are read into images.
  const PickedFrames picked(frames, image_positions(named, layout == 1));
  LoadResult out;
  out.images["FBase"] = *picked.find(0);
  out.frames_described = described_frame_count(layout == 1, frame_count, named.size());

  if (layout != 1) {
    log.info("PSLMeasurement: SaveAllFrames is not set, loading only named frames.");
    for (size_t k = 1; k <= named.size(); ++k) {
      const NamedFrame& e = named[k - 1];
      const Image* image = picked.find(k);
      const Header::TimePoint* tp = pair_at(e.number);
      std::optional<int64_t> ts = tp ? std::optional<int64_t>(tp->time) : std::nullopt;
      std::optional<double> mean = tp ? tp->mean : std::nullopt;
      // A mask takes precedence over the header mean, and the header mean over one computed from
      // the image. With a header mean of 812 and no mask, 812 stands; with a mask, the masked mean
      // replaces it. Without an image the header mean is kept even under a mask. The time comes
      // from the header in each case.
      if (mask_ptr && image)
        mean = masked_frame_mean(*image, *mask_ptr);
      else if (!mean && image)
        mean = frame_mean_above(*image, mask_level);
      OjipRecord rec = make_ojip_record(ts, mean, e.name, e.marker);
      out.frames_by_idx[e.number] = rec;
      out.frames_by_name[e.name] = rec;
      if (image) out.images[e.name] = *image;
    }
  } else {
    log.info("PSLMeasurement: SaveAllFrames is set, loading all frames.");
    const size_t n_induction = n_frames - 1;
    if (frame_count != static_cast<int64_t>(n_induction))
      warn_frame_count_mismatch(log, kOwner, frame_count, static_cast<int64_t>(n_induction));
    std::vector<double> image_means;
    // A mask replaces the level test altogether, so mask_level plays no part in masked means. Both
    // calls start at frame 1 to leave out the base frame.
    if (mask_ptr) {
      log.info("PSLMeasurement: Computing masked means for " + count_text(n_induction) +
               " frames (" + std::to_string(mask_pixel_count(*mask_ptr)) + " pixels)");
      image_means = frame_means(frames, 1, mask_ptr);
    } else {
      image_means = frame_means_above(frames, 1, mask_level);
    }
    log.info("PSLMeasurement: SaveAllFrames=1 - building OJIP sequence with " +
             count_text(image_means.size()) + " frames.");
    add_all_frames_records(image_means, timestamps_and_means, named_frame_lookup(named),
                           out.frames_by_idx, out.frames_by_name);
    add_all_frames_named_images(named, picked, out.images);
    log_frame_summary(log, kOwner, out.frames_by_idx, tm_len);
  }

  const OjipFrameMap& seq = out.frames_by_idx;

  std::optional<double> fps = header_real(h, "FrameRate");
  if (!fps) fps = psl_estimated_fps(seq);
  if (fps) log.info("PSLMeasurement fps=" + fixed(*fps, 2));

  const std::optional<double> slope = psl_initial_slope(seq);
  std::optional<double> slope_per_ms;
  if (slope) {
    // The sequence is timed in microseconds, so a slope of 0.0025 per us becomes 2.5 per ms. Both
    // forms go into the metadata.
    slope_per_ms = *slope * 1000.0;
    log.info("PSLMeasurement ojip_slope_per_ms=" + fixed(*slope_per_ms, 4));
  }

  const OjipRecord fs_rec = record_named(out.frames_by_name, "Fs_prime");
  const OjipRecord fm_rec = record_named(out.frames_by_name, "Fm_prime");
  const std::optional<double> fs_prime_mean = fs_rec ? fs_rec->mean : std::nullopt;
  const std::optional<double> fm_prime_mean = fm_rec ? fm_rec->mean : std::nullopt;
  std::optional<double> fq_fm;
  // The test keeps a zero or negative Fm_prime out of the division, and a NaN fails it too. Means
  // of 600 and 1000 give (1000 - 600) / 1000 = 0.4. An Fs_prime above Fm_prime makes the ratio
  // negative.
  if (fs_prime_mean && fm_prime_mean && *fm_prime_mean > 0.0) {
    fq_fm = (*fm_prime_mean - *fs_prime_mean) / *fm_prime_mean;
    log.info("PSLMeasurement fq_fm=" + fixed(*fq_fm, 4));
  }

  const std::optional<AreaResult> area = area_before_peak(seq, fm_rec, fps);
  if (area)
    log.info("PSLMeasurement area=" + fixed(area->area, 4) +
             " (fmpNo=" + std::to_string(area->peak_index) + ", fps=" + fixed(*fps, 2) + ")");

  if (plottable_count(seq) > 0)
    out.images["OJIP Curve visualisation"] = _generate_ojip_curve_image(seq);

  ValueMap& md = out.metadata;
  // frame_maps depends on these two keys and on the layout that record_value writes, so a change
  // here has to be made there too.
  md["frames_by_idx"] = ojip_frames_value(seq);
  md["frames_by_name"] = ojip_names_value(out.frames_by_name);
  md["Shutter"] = first_set(h, prefix + "Shutter", prefix + "ShutterFrames");
  md["Gain"] = first_set(h, prefix + "Gain", prefix + "GainFrames");
  md["Measurement Power"] = h.get_value(prefix + "MeasPower");
  md["Fmp Time (ms)"] = h.get_value(prefix + "FmpTime");
  md["Interval (ms)"] = h.get_value(prefix + "Interval");
  md["Actinic Power Channel 1"] = h.get_value(prefix + "ActPowerChan1");
  // Results that could not be found are stored as empty Values instead of being left out. A masked
  // rerun therefore overwrites each of these keys and leaves no number from the earlier run beside
  // the new ones.
  md["fps"] = opt_value(fps);
  md["fs_prime_mean"] = opt_value(fs_prime_mean);
  md["fm_prime_mean"] = opt_value(fm_prime_mean);
  md["fq_fm"] = opt_value(fq_fm);
  md["ojip_slope"] = opt_value(slope);
  md["ojip_slope_per_ms"] = opt_value(slope_per_ms);
  if (area)
    md["area"] = area->area;
  else
    md["area"] = Value();

  std::vector<std::string> keys;
  for (const auto& [k, v] : out.images) keys.push_back(k);
  log.info("PSLMeasurement Image dictionary created with keys: " + text::text_list(keys));
  return out;
}

void PSLMeasurement::generate_curve_visualizations(const std::optional<Image>& mask) {
  if (!all_frames()) {
    logger().warning("PSLMeasurement: Cannot regenerate - all_frames not available");
    return;
  }
  logger().info(std::string("PSLMeasurement: Regenerating curves with ") +
                (mask ? "mask" : "default") + " mean computation");
  // The builder finishes before anything is replaced, so an exception from it leaves pictures and
  // metadata as they were. If the new run has no plottable frame, the earlier curve picture stays.
  LoadResult r = _load_images(mask);
  int64_t n_curves = 0;
  for (const auto& [name, picture] : r.images) {
    if (!is_visualisation(name)) continue;
    images()[name] = picture;
    ++n_curves;
  }
  // Copying key by key leaves alone any metadata entry that the builder does not write.
  for (const auto& [key, value] : r.metadata) metadata()[key] = value;
  logger().info("PSLMeasurement: Regenerated " + std::to_string(n_curves) +
                " curve visualizations");
}

void PSLMeasurement::_check_frame_count(int64_t frames_in_file) const {
  if (header()) {
    check_induction_frame_count(*header(), {"LtOjipFrames", "FqFmFrames"}, kOwner, frames_in_file,
                                logger());
  }
}

void PSLMeasurement::_on_mask_applied(const Image& mask, bool skip_visualization) {
  // Skipping leaves the metadata unmasked as well as the pictures, since both are renewed by the
  // same call.
  if (skip_visualization) return;
  generate_curve_visualizations(mask);
}

void register_psl_reading(MeasurementModules& modules) {
  modules.add("psl_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<PSLMeasurement>("PSLMeasurement")};
  });
}

}  // namespace vx
