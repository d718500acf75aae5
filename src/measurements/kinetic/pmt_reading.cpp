/*
 * Cuts one frame file of a PAM quenching run into pulse objects and derives flat images and
 * metadata from them. The constructor sets the order: _load_images() reads the counts, checks them
 * against the number of frames and builds the pulses, then the flat images are stored and
 * _compute_metadata() takes its means from those. The counts are read twice, strictly for the
 * cutting and tolerantly for the metadata, so a header that yields no pulses still yields its
 * settings. Cropping swaps the pulses for cut clones, and saving writes the pulses before the flat
 * images.
 */
#include "measurements/kinetic/pmt_reading.h"

#include <filesystem>
#include <span>

#include "capture/header_parser.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "measurements/kinetic/kinetic_header.h"
#include "measurements/kinetic/kinetic_means.h"
#include "measurements/kinetic/pmd_reading.h"
#include "measurements/kinetic/pml_reading.h"

namespace vx {
namespace {

constexpr const char* kFqfm = "TmPamMeasFqfm";
constexpr const char* kFvfm = "TmPamMeasFvfm";

// The protocol counts as the header gives them: L and D.
struct Counts {
  Value light;
  Value dark;
};

// Throws with the reason when a count is missing or TmPamMeasFvfm is no number.
Counts read_counts(const Header* header) {
  if (!header) throw ValueError("no header");
  if (!header->has_key(kFqfm)) throw KeyError(std::string("header has no key '") + kFqfm + "'");
  const Value light = header->get_value(kFqfm);
  if (!header->has_key(kFvfm)) throw KeyError(std::string("header has no key '") + kFvfm + "'");
  const Value dark = header->get_value(kFvfm);
  // Only the dark count is tested here, because recovery_text() subtracts from it. A real number
  // passes, is logged, and is refused later by list_size().
  if (!dark.is_int() && !dark.is_real()) {
    throw TypeError(std::string(kFvfm) + " is not a number: " + text::repr(dark));
  }
  return {light, dark};
}

// R = D - 1 as text, also for the smallest D.
std::string recovery_text(const Value& dark) {
  if (dark.is_real()) return text::real(dark.as_real() - 1.0);
  int64_t r = 0;
  // Subtracting 1 from the smallest int64 overflows, so that one result, which no int64 can hold,
  // is written out as text.
  if (__builtin_sub_overflow(dark.as_int(), 1, &r)) return "-9223372036854775809";
  return std::to_string(r);
}

// A count that sizes a pulse list.
int64_t list_size(const Value& count, const char* key) {
  // Runs outside the try block of _load_images(), so this error reaches the constructor's caller
  // instead of being logged.
  if (!count.is_int()) {
    throw TypeError(std::string("PMTMeasurement: ") + key + " must be a whole number, got " +
                    text::repr(count));
  }
  return count.as_int();
}

// Names the class of the first pulse the file cannot fill, or null when all fit. Dividing the
// frames rather than multiplying the counts keeps huge counts from overflowing. With light 2 and
// recovery 2, 10 frames give (10 - 4) / 4 = 1, below 2, so a light pulse is short; 16 give 3, and
// 3 - 2 = 1 is below 2, so a recovery pulse is short; 20 give 4 and null. Expects counts that are
// not negative.
const char* short_pulse_class(size_t n_frames, int64_t light, int64_t recovery) {
  const int64_t n = static_cast<int64_t>(n_frames);
  if (n < 4) return "PMDMeasurement";
  const int64_t after_first = (n - 4) / 4;  // whole pulses after the first
  if (after_first < light) return "PMLMeasurement";
  if (after_first - light < recovery) return "PMDMeasurement";
  return nullptr;
}

// What the counts ask of the file and what it holds: "the header's
// TmPamMeasFvfm=3 and TmPamMeasFqfm=2 call for 5 pulses of 4 frames (20
// frames), PMT_E1P1N1.DAT holds 10".
std::string too_few_frames_text(int64_t dark, int64_t light, size_t frames,
                                const std::optional<std::string>& filepath) {
  int64_t pulses = 0;
  int64_t needed = 0;
  // The dark count already includes the first pulse, so the plain sum is the total. The product is
  // tried only when the sum fits.
  const bool fits =
      !__builtin_add_overflow(dark, light, &pulses) && !__builtin_mul_overflow(pulses, 4, &needed);
  const std::string file =
      filepath ? path_text(std::filesystem::path(*filepath).filename()) : "the frame file";
  return std::string("the header's ") + kFvfm + "=" + std::to_string(dark) + " and " + kFqfm + "=" +
         std::to_string(light) + " call for " +
         (fits ? std::to_string(pulses) + (pulses == 1 ? " pulse" : " pulses") + " of 4 frames (" +
                     std::to_string(needed) + " frames)"
               : "more frames than any file holds") +
         ", " + file + " holds " + std::to_string(frames);
}

// The group prefix keeps equal keys apart: the F0 of the first and of the last dark pulse become
// DarkAdapted_F0 and DarkRecovery_F0.
void add_flat(ImageSet& flat, const std::string& group, const Measurement& pulse) {
  for (const auto& [key, image] : pulse.images()) flat[group + key] = image;
}

}  // namespace

PMTMeasurement::PMTMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, pulses] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  measurements_ = std::move(pulses);
  // The local images was moved from above and hides the method of that name, hence the call
  // through this.
  metadata() = _compute_metadata(this->images());
  logger().info("PMTMeasurement initialized with type: " + type().value_or(text::none()));
}

std::pair<ImageSet, PMTMeasurement::Pulses> PMTMeasurement::_load_images() const {
  const Frames frames = _load_dat_file();
  Logger& log = logger();
  log.info("PMTMeasurement Loaded images: " + std::to_string(frames.size()) +
           " images found in the file.");

  Counts counts;
  try {
    counts = read_counts(header().get());
    log.info(std::string("PMTMeasurement Header values: ") + kFqfm + "=" +
             text::str(header()->get_value(kFqfm)) + ", " + kFvfm + "=" +
             text::str(header()->get_value(kFvfm)));
    log.info("PMTMeasurement Number of PML measurements: " + text::str(counts.light) +
             ", Number of PMD measurements: " + recovery_text(counts.dark));
  } catch (const std::exception& e) {
    log.error(std::string("Unable to read TmPamMeasFqfm or TmPamMeasFvfm from header: ") +
              e.what());
    log.error("Only supports PAM Quenching measurements, this looks like a PAM Time measurement.");
    // Returning two empty maps instead of throwing lets the constructor go on and fill the
    // metadata.
    return {};
  }

  // Sizes are checked before any pulse exists, and without overflow.
  const int64_t dark_count = list_size(counts.dark, kFvfm);
  const int64_t light = list_size(counts.light, kFqfm);
  if (dark_count < 1) {
    throw ValueError(std::string("PMTMeasurement: ") + kFvfm + " must be at least 1, got " +
                     std::to_string(dark_count));
  }
  // D = 3 leaves 2 recovery pulses after the dark-adapted one; the check above keeps this from
  // going below 0.
  const int64_t recovery = dark_count - 1;
  if (light < 0) {
    throw ValueError(std::string("PMTMeasurement: ") + kFqfm + " cannot be negative, got " +
                     std::to_string(light));
  }
  // Once this passes, 4 * (1 + light + recovery) is at most the number of frames, so the loops,
  // casts and subspans below can neither overflow nor run past the end.
  if (const char* short_class = short_pulse_class(frames.size(), light, recovery)) {
    throw ValueError(std::string(short_class) + ".set_images() requires 4 images: " +
                     too_few_frames_text(dark_count, light, frames.size(), filepath()));
  }

  const std::span<const Image> all(frames);
  std::vector<std::shared_ptr<PMDMeasurement>> dark;
  std::vector<std::shared_ptr<PMLMeasurement>> lit;
  // The <= makes recovery + 1 dark pulses, with index 0 for the dark-adapted one.
  for (int64_t i = 0; i <= recovery; ++i)
    dark.push_back(std::make_shared<PMDMeasurement>(std::nullopt, header()));
  for (int64_t i = 0; i < light; ++i)
    lit.push_back(std::make_shared<PMLMeasurement>(std::nullopt, header()));

  // With light 2 and recovery 2, dark[0] takes frames 0 to 3, lit[0] 4 to 7, lit[1] 8 to 11,
  // dark[1] 12 to 15 and dark[2] 16 to 19. The header is present here, so each call also computes
  // that pulse's metadata.
  dark[0]->set_images(all.subspan(0, 4));
  for (int64_t i = 0; i < light; ++i)
    lit[static_cast<size_t>(i)]->set_images(all.subspan(static_cast<size_t>(4 + 4 * i), 4));
  for (int64_t j = 0; j < recovery; ++j)
    dark[static_cast<size_t>(j + 1)]->set_images(
        all.subspan(static_cast<size_t>(4 + 4 * light + 4 * j), 4));

  Pulses pulses;
  // From here on the pulses are held as pointers to const, so a later change has to replace the
  // object.
  pulses["PMD"] = PulseList(dark.begin(), dark.end());
  pulses["PML"] = PulseList(lit.begin(), lit.end());

  ImageSet flat;
  const size_t used = static_cast<size_t>(4 * (1 + light + recovery));
  // For 5 pulses used is 20, so a 21st frame is F0'. With 23 frames it is still the last one,
  // index 22, and frames 20 and 21 go unused.
  if (frames.size() > used) {
    flat["F0_prime"] = frames.back();
  } else {
    // The last frame belongs to the last pulse: there is no measured F0'.
    log.warning("PMTMeasurement: No F0' frame after the last pulse (" +
                std::to_string(frames.size()) + " frames for " +
                std::to_string(1 + light + recovery) + " pulses) - F0_prime left out");
  }
  add_flat(flat, "DarkAdapted_", *dark.front());
  // With no light pulse the list is empty and back() would be undefined.
  if (light > 0) add_flat(flat, "LightAdapted_", *lit.back());
  // With no recovery pulse back() is the dark-adapted pulse itself, whose frames would otherwise
  // appear a second time as recovery.
  if (recovery > 0) add_flat(flat, "DarkRecovery_", *dark.back());

  std::vector<std::string> keys;
  for (const auto& [key, image] : flat) keys.push_back(key);
  log.info("Loaded images for PMTMeasurement: " + text::text_list(keys));
  return {std::move(flat), std::move(pulses)};
}

ValueMap PMTMeasurement::_compute_metadata(const ImageSet& image_dict,
                                           const std::optional<Image>& mask) const {
  const Header* h = header().get();
  const std::string prefix = header_keys.front();
  std::optional<MaskPixels> pixels;
  if (mask) pixels.emplace(*mask);
  auto mean_of = [&](const char* key) -> Value {
    auto it = image_dict.find(key);
    // A missing image gives a null entry, unlike the KeyError of a single pulse, because the flat
    // set can lack the light or recovery group, or be empty.
    if (it == image_dict.end()) return Value();
    return pixels ? masked_mean(it->second, *pixels) : plain_mean(it->second);
  };
  // The order matters: means[0] to means[5] are read by position below.
  const char* mean_keys[] = {"DarkAdapted_F0",        "DarkAdapted_Fm",  "LightAdapted_Fs_prime",
                             "LightAdapted_Fm_prime", "DarkRecovery_F0", "DarkRecovery_Fm"};
  std::vector<Value> means;
  for (const char* key : mean_keys) means.push_back(mean_of(key));

  int64_t light = 0;
  int64_t recovery = 0;
  {
    // A missing key, or no header, counts as L = 0 and D = 1, which gives 0 light and 0 recovery
    // pulses.
    const std::optional<int64_t> l = h && h->has_key(kFqfm)
                                         ? text::whole_number(h->get_value(kFqfm))
                                         : std::optional<int64_t>(0);
    const std::optional<int64_t> d = h && h->has_key(kFvfm)
                                         ? text::whole_number(h->get_value(kFvfm))
                                         : std::optional<int64_t>(1);
    // A dark count with no count below it reads like one that fails.
    if (l && d && !__builtin_sub_overflow(*d, 1, &recovery)) {
      light = *l;
    } else {
      // The builtin stores the wrapped difference even when it reports an overflow, so the value
      // has to be cleared; light is still 0.
      recovery = 0;
    }
  }

  ValueMap md;
  md["Shutter"] = header_value_else(h, prefix + "Shutter", prefix + "ShutterFrames");
  md["Gain"] = header_value_else(h, prefix + "Gain", prefix + "GainFrames");
  md["Measurement Power"] = header_value_else(h, prefix + "MeasPower", prefix + "MeasPowerFrames");
  md["Saturation Power"] = header_value(h, prefix + "SatPower");
  md["Saturation Delay"] = header_value(h, prefix + "SatDelay");
  md["Mask Level"] = header_value(h, prefix + "MaskLevel");
  md["Actinic Period (s)"] = header_value(h, prefix + "ActinicPeriod");
  md["Dark Adapt Period (s)"] = header_value(h, prefix + "DarkAdaptPeriod");
  md["Far Red Period (s)"] = header_value(h, prefix + "FarRedPeriod");
  md["Dark Period (s)"] = header_value(h, prefix + "DarkPeriod");
  // Leaves out the dark-adapted pulse: D = 3 gives 2 here, while the "PMD" list holds 3.
  md["Num PMD Measurements"] = recovery;
  md["Num PML Measurements"] = light;
  md["Dark Adapted F0 Mean"] = means[0];
  md["Dark Adapted Fm Mean"] = means[1];
  md["Light Adapted Fs' Mean"] = means[2];
  md["Light Adapted Fm' Mean"] = means[3];
  md["Dark Recovery F0 Mean"] = means[4];
  md["Dark Recovery Fm Mean"] = means[5];
  return md;
}

void PMTMeasurement::save_images(const std::string& path, const std::string& type,
                                 std::optional<int64_t> /*num_measurement*/) const {
  if (path.empty()) {
    throw ValueError("Path cannot be None. Please provide a valid path to save images.");
  }
  const std::string folder_name = type.empty() ? this->type().value_or(text::none()) : type;
  const fs::path target = fs::path(path) / safe_path_component(folder_name);
  const std::string target_text = path_text(target);
  try {
    for (const auto& [code, pulses] : measurements_) {
      for (size_t n = 0; n < pulses.size(); ++n) {
        // The number restarts at 0 for each list, so it matches the pulse's position in
        // measurements().
        pulses[n]->save_images(target_text, "masked", static_cast<int64_t>(n));
      }
    }
  } catch (const std::exception& e) {
    logger().error(std::string("Error saving images: ") + e.what());
    return;
  }
  // The log shows the type as it was passed, so an empty one reads as none although the folder is
  // named after the type code.
  const std::string type_shown = type.empty() ? text::none() : type;
  for (const auto& [key, image] : images()) {
    save_image(target / safe_path_component(key + ".png"), image);
    logger().info("Images saved to " + target_text + " for " + key + " and type " + type_shown);
  }
}

void PMTMeasurement::_on_cropped(const ImageCutter& cut) {
  for (auto it = measurements_.begin(); it != measurements_.end(); ++it) {
    for (std::shared_ptr<const Measurement>& pulse : it.value()) {
      // A copied measurement shares its pulse objects with the source through shared_ptr, so
      // cutting them in place would change the source too. Each pulse is cloned, given its cut
      // images and then put in the old one's list position, which leaves other holders with the
      // uncut pulse.
      std::unique_ptr<Measurement> copy = pulse->clone();
      auto images = std::make_shared<ImageSet>();
      for (const auto& [key, image] : pulse->images()) (*images)[key] = cut(image);
      copy->replace_cut_images(std::move(images));
      pulse = std::move(copy);
    }
  }
}

void register_pmt_reading(MeasurementModules& modules) {
  modules.add("pmt_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<PMTMeasurement>("PMTMeasurement")};
  });
}

}  // namespace vx
