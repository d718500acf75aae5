/*
 * Builds the JIP-test table of one PSD measurement. do_run reads the flags, fetches the four named
 * frames, settles on one mask for them and reduces each frame to a mean, or takes the header's
 * means when these are enabled and the capture has no mask. jip_table then combines the means, the
 * time of Fm and the curve metadata. Some entries are computed from earlier ones read back through
 * Table, so the order of the steps matters. A missing input costs only the entries that need it,
 * while an exception turns the whole run into a failure record.
 */
#include "operations/result/photosynthesis/ojip_dark_numbers.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "measurements/induction/psd_reading.h"
#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {
namespace {

using Opt = std::optional<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kNotAvailable = "n.a.";
const std::string kName = "NumericalResultsForOJIPDarkMeasurements";

void warn(const std::string& text) { logger.warning(kName + ": " + text); }
void inform(const std::string& text) { logger.info(kName + ": " + text); }

// A metadata entry as a number; absent when the key is missing or holds no
// value. Texts are read as reals; other kinds cannot be converted.
Opt metadata_number(const Measurement& psd, const std::string& key) {
  const auto it = psd.metadata().find(key);
  if (it == psd.metadata().end() || it->second.is_null()) return std::nullopt;
  const Value& v = it->second;
  if (v.is_number() || v.is_bool()) return v.as_number();
  if (v.is_text()) {
    double out = 0;
    if (text::parse_real(v.as_text(), out)) return out;
    // A malformed entry is treated differently from a missing one: the exception leaves jip_table,
    // and do_run returns a failure instead of a table with one "n.a.".
    throw ValueError("Metadata '" + key + "' is not a number: " + text::quoted(v.as_text()));
  }
  throw TypeError("Metadata '" + key + "' must be a number, got " + v.kind_phrase());
}

// The capture's mask as booleans when it selects a pixel; otherwise the
// pixels where `reference` is above 0.
Image effective_mask(const std::optional<Image>& mask, const Image& reference) {
  // An empty mask or one with no pixel set counts as no mask, so the run falls back to the
  // reference frame's positive pixels.
  if (mask && !mask->empty()) {
    Image inside = mask->dtype() == DType::Bool ? *mask : arr::astype(*mask, DType::Bool);
    if (arr::count_nonzero(inside) > 0) return inside;
  }
  // This mask keeps the reference's channel count, so samples of one pixel can be selected
  // separately. masked_mean accepts it for frames with the same number of channels.
  Image out = Image::zeros(reference.rows(), reference.cols(), DType::Bool, reference.channels());
  const size_t n =
      static_cast<size_t>(reference.cols()) * static_cast<size_t>(reference.channels());
  arr::visit_dtype(reference.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < reference.rows(); ++r) {
      const T* p = reference.row<T>(r);
      uint8_t* o = out.mutable_row<uint8_t>(r);
      // NaN compares false with 0 and so stays outside the mask.
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<double>(p[i]) > 0 ? 1 : 0;
    }
  });
  return out;
}

// Mean of the image's values at the mask's pixels, in double; NaN when the
// mask selects none.
double masked_mean(const Image& image, const Image& mask) {
  // A single-channel mask applies to all channels of a pixel; otherwise the channel counts must
  // agree, because the loops index mask and image with the same offset.
  if (!image.same_size(mask) || (mask.channels() != 1 && mask.channels() != image.channels())) {
    throw ValueError("Mask shape " + mask.shape_text() + " does not match the frame shape " +
                     image.shape_text());
  }
  const int ch = image.channels();
  const bool per_pixel = mask.channels() == 1;
  double sum = 0.0;
  int64_t count = 0;
  // Samples of up to 16 bits: every partial sum in double is a whole number
  // below 2^53, so an exact integer sum, taken in parallel, is the same.
  const size_t elements = image.total() * static_cast<size_t>(std::max(ch, 1));
  // The bound keeps the sum exact: fewer than 2^36 samples, each below 2^16, add up to less than
  // 2^52, which a double holds without rounding.
  const bool exact = (image.dtype() == DType::UInt16 || image.dtype() == DType::UInt8 ||
                      image.dtype() == DType::Bool) &&
                     elements < (size_t{1} << 36);
  if (exact) {
    std::mutex mutex;
    uint64_t total = 0;
    arr::visit_dtype(image.dtype(), [&](auto tag) {
      using T = decltype(tag);
      // The visitor is compiled for each sample type, so this test drops the integer loop for
      // types it does not suit. At run time only the types admitted by `exact` get here.
      if constexpr (std::is_unsigned_v<T> && sizeof(T) <= 2) {
        arr::for_rows(
            image.rows(),
            [&](int r0, int r1) {
              // Each block of rows adds into its own locals and takes the lock once at the end, so
              // the threads do not contend per pixel. Integer addition gives the same total in
              // whatever order the blocks finish.
              uint64_t s = 0;
              int64_t n = 0;
              for (int r = r0; r < r1; ++r) {
                const T* p = image.row<T>(r);
                const uint8_t* m = mask.row<uint8_t>(r);
                for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
                  for (int k = 0; k < ch; ++k) {
                    const bool on = (per_pixel ? m[c] : m[c * ch + k]) != 0;
                    // Adding 0 for an unselected sample keeps the inner loop free of a skip; `n`
                    // grows by 1 only where the mask is on.
                    s += on ? p[c * ch + k] : 0u;
                    n += on;
                  }
                }
              }
              std::lock_guard<std::mutex> lock(mutex);
              total += s;
              count += n;
            },
            static_cast<int64_t>(image.cols()) * ch);
      }
    });
    return count > 0 ? static_cast<double>(total) / static_cast<double>(count) : kNaN;
  }
  // Other sample types are added one after another in row order, because a floating-point sum can
  // depend on the order. A NaN at a selected pixel makes the mean NaN.
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < image.rows(); ++r) {
      const T* p = image.row<T>(r);
      const uint8_t* m = mask.row<uint8_t>(r);
      for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
        for (int k = 0; k < ch; ++k) {
          if (!(per_pixel ? m[c] : m[c * ch + k])) continue;
          sum += static_cast<double>(p[c * ch + k]);
          ++count;
        }
      }
    }
  });
  return count > 0 ? sum / static_cast<double>(count) : kNaN;
}

// The table being built: each entry stored rounded, or "n.a.".
class Table {
 public:
  void put(const char* name, double value, int decimals = 4) {
    // Rounding happens on storing, so a value read back through stored() is the rounded one, not
    // the working value.
    entries_[name] = text::round(value, decimals);
  }
  void na(const char* name) { entries_[name] = kNotAvailable; }
  // Stores the working value, or "n.a." when it is absent.
  void put_or_na(const char* name, const Opt& value) {
    if (value) {
      put(name, *value);
    } else {
      na(name);
    }
  }
  // The stored entry when it is a number.
  Opt stored(const char* name) const {
    // An "n.a." entry is text and comes back as absent, just like a name that was never put. A
    // step that reads an entry must therefore come after the step that stores it.
    const auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.is_real()) return std::nullopt;
    return it->second.as_real();
  }
  // Moves the entries out, so it has to be the last call on the table.
  ValueMap take() { return std::move(entries_); }

 private:
  ValueMap entries_;
};

// An absent member means that no mean could be obtained. That differs from a NaN member, which
// comes from a mask that selects no pixel or from NaN samples.
struct Means {
  Opt f0, fj, fi, fm;
};

// Steps use the unrounded locals such as `fvfm`, `vj` and `tr0_rc` unless they ask stored() for an
// entry. `averaged` holds the four flags in the order F0, Fj, Fi, Fm. The numbers below trace F0
// 500, Fj 1300, Fi 2000, Fm 2500 and M0 0.8.
ValueMap jip_table(const Measurement& psd, const Means& means, const std::optional<int64_t>& t_fm,
                   const bool averaged[4]) {
  const Opt& F0 = means.f0;
  const Opt& Fj = means.fj;
  const Opt& Fi = means.fi;
  const Opt& Fm = means.fm;
  Table t;

  // 1-4: the means.
  t.put_or_na("Average F0", averaged[0] ? F0 : Opt());
  t.put_or_na("Average Fj", averaged[1] ? Fj : Opt());
  t.put_or_na("Average Fi", averaged[2] ? Fi : Opt());
  t.put_or_na("Average Fm", averaged[3] ? Fm : Opt());

  // 5: time of Fm in seconds.
  if (t_fm) {
    // The timestamp is in microseconds, so 300000 becomes 0.3 s. Six decimals keep single
    // microseconds visible.
    t.put("Time to Maximum Fluorescence (s)", static_cast<double>(*t_fm) / 1000000.0, 6);
  } else {
    t.na("Time to Maximum Fluorescence (s)");
    warn("Cannot determine Tfm - PSD metadata frames_by_name[Fm] timestamp not available.");
  }

  // 6-8: complements over Fm.
  Opt fvfm;
  if (F0 && Fm && *Fm > 0) {
    // With the sample means this is 2000 / 2500 = 0.8. It stays absent unless Fm is above 0, and
    // the entries built on it then become "n.a." too.
    fvfm = (*Fm - *F0) / *Fm;
    t.put("Average 1-F0/Fm", *fvfm);
  } else {
    t.na("Average 1-F0/Fm");
    warn("Cannot calculate 1-F0/Fm - F0 or Fm mean not available.");
  }
  if (Fj && Fm && *Fm > 0) {
    t.put("Average 1-Fj/Fm", (*Fm - *Fj) / *Fm);
  } else {
    t.na("Average 1-Fj/Fm");
    warn("Cannot calculate 1-Fj/Fm - Fj or Fm mean not available.");
  }
  if (Fi && Fm && *Fm > 0) {
    t.put("Average 1-Fi/Fm", (*Fm - *Fi) / *Fm);
  } else {
    t.na("Average 1-Fi/Fm");
    warn("Cannot calculate 1-Fi/Fm - Fi or Fm mean not available.");
  }

  // 9, 10: relative variable fluorescence at I and J.
  Opt vi;
  if (F0 && Fi && Fm) {
    // Fm must lie above F0, or Vi stays absent and its entry reads "n.a." without a warning. The
    // sample means give Vi 1500 / 2000 = 0.75 and, in the next step, Vj 800 / 2000 = 0.4.
    if (*Fm - *F0 > 0) vi = (*Fi - *F0) / (*Fm - *F0);
  } else {
    warn("Cannot calculate Vi - F0, Fi or Fm mean not available.");
  }
  t.put_or_na("Average Vi", vi);
  Opt vj;
  if (F0 && Fj && Fm) {
    if (*Fm - *F0 > 0) vj = (*Fj - *F0) / (*Fm - *F0);
  } else {
    warn("Cannot calculate Vj - F0, Fj or Fm mean not available.");
  }
  t.put_or_na("Average Vj", vj);

  // 11-14: quantum yields.
  Opt psi_e0;
  if (vj) {
    // Vj 0.4 gives PsiE0 0.6, and with 1-F0/Fm at 0.8 the next entries are PhiE0 0.48, PhiR0 0.8 x
    // 0.25 = 0.2 and PhiD0 0.2.
    psi_e0 = 1 - *vj;
    t.put("PsiE0", *psi_e0);
  } else {
    t.na("PsiE0");
    warn("Cannot calculate PsiE0 - Vj not available.");
  }
  if (fvfm && psi_e0) {
    t.put("PhiE0", *fvfm * *psi_e0);
  } else {
    t.na("PhiE0");
    warn("Cannot calculate PhiE0 - Fv/Fm or PsiE0 not available.");
  }
  if (fvfm && vi) {
    t.put("PhiR0", *fvfm * (1 - *vi));
  } else {
    t.na("PhiR0");
    warn("Cannot calculate PhiR0 - Fv/Fm or Vi not available.");
  }
  if (fvfm) {
    t.put("PhiD0", 1 - *fvfm);
  } else {
    t.na("PhiD0");
    warn("Cannot calculate PhiD0 - Fv/Fm not available.");
  }

  // 15, 16: complements over Fj and Fi.
  if (F0 && Fj && *Fj > 0) {
    t.put("Average 1 - F0/Fj", 1.0 - *F0 / *Fj);
  } else {
    t.na("Average 1 - F0/Fj");
    warn("Cannot calculate 1 - F0/Fj - F0 or Fj mean not available.");
  }
  if (F0 && Fi && *Fi > 0) {
    t.put("Average 1 - F0/Fi", 1.0 - *F0 / *Fi);
  } else {
    t.na("Average 1 - F0/Fi");
    warn("Cannot calculate 1 - F0/Fi - F0 or Fi mean not available.");
  }

  // 17, 18: ratios that are undefined when their denominator is 0.
  if (vi && vj) {
    const double one_minus_vj = 1 - *vj;
    // Vj is 1 when Fj equals Fm, which would make the divisor 0. The sample gives 0.25 / 0.6,
    // stored as 0.4167.
    if (one_minus_vj != 0) {
      t.put("DeltaR0", (1 - *vi) / one_minus_vj);
    } else {
      t.na("DeltaR0");
    }
  } else {
    t.na("DeltaR0");
    warn("Cannot calculate DeltaR0 - Vi or Vj not available.");
  }
  if (F0 && Fm) {
    if (*F0 != 0) {
      t.put("Average Fv/F0", (*Fm - *F0) / *F0);
    } else {
      t.na("Average Fv/F0");
    }
  } else {
    t.na("Average Fv/F0");
    warn("Cannot calculate Fv/F0 - Fm or F0 not available.");
  }

  // 19-22: M0 and the area above the curve.
  const Opt m0 = metadata_number(psd, "m0");
  if (m0 && *m0 != 0) {
    t.put("M0", *m0);
  } else {
    t.na("M0");
    warn("M0 not available in PSD metadata.");
  }
  const Opt area = metadata_number(psd, "area");
  if (area) {
    t.put("Area", *area);
  } else {
    t.na("Area");
    warn("Area not available in PSD metadata (requires Fm frame and fps).");
  }
  // Reads the rounded Area back, so AreaFv and Sm follow from the number shown in the table. An
  // Area of 40 over Fm - F0 of 2000 gives AreaFv 20 and Sm 0.02.
  const Opt stored_area = t.stored("Area");
  if (stored_area && F0 && Fm && *Fm - *F0 > 0) {
    const double fv = *Fm - *F0;
    t.put("AreaFv", *stored_area * 1000 / fv);
    t.put("Sm", *stored_area / fv);
  } else {
    t.na("AreaFv");
    t.na("Sm");
  }

  // 23: performance index on absorption basis.
  const Opt stored_fv_f0 = t.stored("Average Fv/F0");
  // Mixes the rounded Fv/F0 with unrounded factors. The sample gives 0.8 x 4 x (0.6 / 0.8) = 2.4;
  // M0 is a divisor here and so must not be 0.
  if (fvfm && stored_fv_f0 && psi_e0 && m0 && *m0 != 0) {
    t.put("PIabs", *fvfm * *stored_fv_f0 * (*psi_e0 / *m0));
  } else {
    t.na("PIabs");
    warn("Cannot calculate PIabs - requires 1-F0/Fm, Fv/F0, Phi0 (1-Vj), and M0.");
  }

  // 24-27: specific energy fluxes per reaction centre.
  Opt tr0_rc;
  // Vj and Fm - F0 are both divisors. The sample gives AbsRc 0.8 x 2.5 x 1.25 = 2.5, Tr0Rc 2,
  // Et0Rc 1.2 and DiRc 0.5. An M0 of 0 passes and makes Tr0Rc 0, so the RC/ABS step tests for that
  // before it divides.
  if (m0 && vj && *vj != 0 && F0 && Fm && *Fm - *F0 != 0) {
    const double fv = *Fm - *F0;
    const double abs_rc = *m0 * (1.0 / *vj) * (*Fm / fv);
    tr0_rc = *m0 / *vj;
    t.put("AbsRc", abs_rc);
    t.put("Tr0Rc", *tr0_rc);
    if (psi_e0) {
      t.put("Et0Rc", *tr0_rc * *psi_e0);
    } else {
      t.na("Et0Rc");
    }
    t.put("DiRc", abs_rc - *tr0_rc);
  } else {
    t.na("AbsRc");
    t.na("Tr0Rc");
    t.na("Et0Rc");
    t.na("DiRc");
  }

  // 28, 29: turnovers and Bav from the normalised area.
  const Opt stored_area_fv = t.stored("AreaFv");
  if (stored_area_fv && m0 && vj && *vj != 0) {
    t.put("Nto", *stored_area_fv * *m0 * (1.0 / *vj));
  } else {
    t.na("Nto");
  }
  // The time is taken in milliseconds here: 300000 microseconds are 300 ms, and AreaFv 20 gives 1
  // - 20 / 300 = 0.9333. A timestamp of 0 would divide by 0 and gives "n.a.".
  if (stored_area_fv && t_fm && static_cast<double>(*t_fm) / 1000.0 != 0) {
    t.put("Bav", 1.0 - *stored_area_fv / (static_cast<double>(*t_fm) / 1000.0));
  } else {
    t.na("Bav");
  }

  // 30-32: the rise-time fit.
  if (const Opt tau = metadata_number(psd, "tau_ms")) {
    t.put("Tau TR (ms)", *tau);
  } else {
    t.na("Tau TR (ms)");
    const auto n = psd.metadata().find("tau_n_frames");
    inform("Tau TR not available (n_plottable=" +
           text::str(n == psd.metadata().end() ? Value() : n->second) +
           ", need >= 3 frames with valid timestamp and fluorescence)");
  }
  if (const Opt r2 = metadata_number(psd, "tau_r_squared")) {
    t.put("Tau Fit R2", *r2);
  } else {
    t.na("Tau Fit R2");
    inform("Tau Fit R2 not available (tau not computed).");
  }
  if (const Opt fm_curve = metadata_number(psd, "tau_fm_from_curve")) {
    t.put("Fm from curve", *fm_curve);
  } else {
    t.na("Fm from curve");
    inform("Fm from curve not available (tau not computed).");
  }

  // 33-35: reaction centres per absorption and reduction of end acceptors.
  Opt rc_abs;
  if (fvfm && tr0_rc && *tr0_rc != 0) {
    // The sample gives 0.8 / 2 = 0.4, and its inverse ABS/RC 2.5 equals AbsRc, reached by another
    // route.
    rc_abs = *fvfm / *tr0_rc;
    t.put("RC/ABS", *rc_abs);
  } else {
    t.na("RC/ABS");
    warn("Cannot calculate RC/ABS - requires Fv/Fm and Tr0Rc.");
  }
  if (rc_abs && *rc_abs != 0) {
    t.put("ABS/RC", 1.0 / *rc_abs);
  } else {
    t.na("ABS/RC");
    warn("Cannot calculate ABS/RC - requires RC/ABS.");
  }
  // RE0/RC = TR0/RC x (1 - VI).
  if (tr0_rc && vi) {
    t.put("REo/RC", *tr0_rc * (1 - *vi));
  } else {
    t.na("REo/RC");
    warn("Cannot calculate REo/RC - requires Tr0Rc and Vi.");
  }

  // 36: relative amplitude of the I-P phase.
  if (F0 && Fi && Fm) {
    // Only a difference of 0 is excluded here, whereas Vi needs a positive one. The sample gives
    // 500 / 2000 = 0.25.
    if (*Fm - *F0 != 0) {
      t.put("VIP", (*Fm - *Fi) / (*Fm - *F0));
    } else {
      t.na("VIP");
    }
  } else {
    t.na("VIP");
    warn("Cannot calculate VIP - requires Fm, Fi, and F0.");
  }

  // 37: performance index on total basis.
  const Opt stored_pi = t.stored("PIabs");
  const Opt stored_dr = t.stored("DeltaR0");
  // The divisor uses the rounded DeltaR0, so the test for 1 is made on that same value. PIabs 2.4
  // and DeltaR0 0.4167 give 1.7145, where an unrounded DeltaR0 would give 1.7143.
  if (stored_pi && stored_dr && *stored_dr != 1) {
    t.put("perf_index_total", *stored_pi * (*stored_dr / (1 - *stored_dr)));
  } else {
    t.na("perf_index_total");
    warn("Cannot calculate perf_index_total - requires PIabs and DeltaR0.");
  }
  return t.take();
}

}  // namespace

std::vector<OperationParameter> NumericalResultsForOJIPDarkMeasurements::_parameters() {
  auto flag = [](const char* name, const char* description) {
    return OperationParameter({.name = name,
                               .param_type = ParameterType::BOOL,
                               .default_value = true,
                               .description = description});
  };
  return {
      flag("averaged_f0", "Calculate the average F0 across the image (requires F0 band)"),
      flag("averaged_fj", "Calculate the average Fj across the image (requires Fj band)"),
      flag("averaged_fi", "Calculate the average Fi across the image (requires Fi band)"),
      flag("averaged_fm", "Calculate the average Fm across the image (requires Fm band)"),
      flag("time_to_maximum_fluorescence",
           "Calculate the time to maximum fluorescence (requires Fm band)"),
      flag("fvfm_yield", "Calculate the Fv/Fm ratio (requires F0 and Fm bands)"),
  };
}

ResultRecord NumericalResultsForOJIPDarkMeasurements::do_run(const CaptureSet& source_capture,
                                                             const ResultMap*,
                                                             const ParamMap& params) {
  try {
    const ParamReader args = read_params(params);
    const bool averaged[4] = {args.flag("averaged_f0"), args.flag("averaged_fj"),
                              args.flag("averaged_fi"), args.flag("averaged_fm")};
    const bool time_to_fm = args.flag("time_to_maximum_fluorescence");
    const bool fvfm_yield = args.flag("fvfm_yield");
    if (!(averaged[0] || averaged[1] || averaged[2] || averaged[3] || time_to_fm || fvfm_yield)) {
      const std::string message = kName + ": No numerical results selected for calculation.";
      logger.info(message);
      return ResultRecord::failure(message);
    }

    const Measurement* psd = source_capture.get_measurement("PSD");
    if (!psd) return ResultRecord::failure("PSD measurement not found in source capture.");

    const char* names[4] = {"F0", "Fj", "Fi", "Fm"};
    std::optional<Image> images[4];
    for (int i = 0; i < 4; ++i) images[i] = InductionImageOperation::fetch_frame(*psd, names[i]);
    // One of F0 and Fm is enough to go on; entries that need the other one become "n.a.". This
    // check also guarantees that the reference chosen below exists.
    if (!images[0] && !images[3])
      return ResultRecord::failure("Required bands (F0, Fm) not found.");

    // The header attributes belong to the induction type; another type
    // counts as having none.
    const auto* induction = dynamic_cast<const PSDMeasurement*>(psd);
    // A named empty map lets the reference bind to an existing object in both cases, so the
    // measurement's map is not copied.
    const OjipNameMap no_frames;
    const OjipNameMap& frames_by_name = induction ? induction->frames_by_name : no_frames;
    // A capture mask, even one without a set pixel, rules the header means out, and the means are
    // then taken from the images.
    const bool use_header_means =
        induction && induction->named_frame_means_from_header && !source_capture.mask();

    // First present of Fm, Fi, Fj, F0.
    const Image& reference = images[3]   ? *images[3]
                             : images[2] ? *images[2]
                             : images[1] ? *images[1]
                                         : *images[0];
    // The same mask serves all four frames, so their means cover the same pixels and can be
    // compared. A frame of another size makes masked_mean throw.
    const Image mask = effective_mask(source_capture.mask(), reference);

    Opt mean_values[4];
    if (use_header_means) {
      logger.info(kName + ": Using hardware means from PSD header metadata.");
      for (int i = 0; i < 4; ++i) {
        const OjipRecord rec = record_named(frames_by_name, names[i]);
        // A frame without a header mean stays absent even if its image was fetched; the two
        // sources are not mixed within a run.
        if (rec && rec->mean) mean_values[i] = *rec->mean;
      }
    } else {
      for (int i = 0; i < 4; ++i) {
        if (images[i]) mean_values[i] = masked_mean(*images[i], mask);
      }
    }

    std::optional<int64_t> t_fm;
    // The time comes from the named-frame records, so another measurement type leaves it absent
    // and the time and Bav entries become "n.a.".
    if (const OjipRecord fm = record_named(frames_by_name, "Fm"); fm && fm->timestamp_us) {
      t_fm = *fm->timestamp_us;
    }

    ResultRecord record;
    record.agg_batch_numerical =
        jip_table(*psd, Means{mean_values[0], mean_values[1], mean_values[2], mean_values[3]}, t_fm,
                  averaged);
    return record;
  } catch (const std::exception& e) {
    logger.error("Error in " + kName + ": " + e.what());
    return ResultRecord::failure(std::string("An error occurred during calculation: ") +
                                 error_text(e));
  }
}

OperationModule ojip_dark_numbers_module() {
  return result_operation_module<NumericalResultsForOJIPDarkMeasurements>("photosynthesis",
                                                                          "ojip_dark_numbers");
}

}  // namespace vx
