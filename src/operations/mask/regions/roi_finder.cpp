/*
 * Finds the separate objects of an incoming mask and turns them into regions of interest, either
 * as one step of a mask chain or as a list of region masks. do_apply detects, keeps the result in
 * the instance's fields and returns the union of the padded boxes; get_roi_regions builds its list
 * from those fields and goes through apply first when they are unset. do_preview detects for
 * itself and leaves the fields alone. With the lock flag on and saved records in the parameters,
 * apply and get_roi_regions rebuild boxes from the records instead, and get_roi_regions is also
 * where the records are written or removed.
 */
#include "operations/mask/regions/roi_finder.h"

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <set>
#include <tuple>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

using regions::Box;

constexpr const char* kNeedMask =
    "Auto ROI requires a mask from previous operations. Please add segmentation operations "
    "(e.g., Otsu, Color Range) before Auto ROI.";
// Missing "area_pixels": a larger maximum than the declared default.
constexpr int64_t kFallbackMaxArea = 1000000;

// The detection parameters after parsing, all in whole pixels. Apply and preview fill it through
// the same reader, so equal parameters lead both to the same objects.
struct Settings {
  int64_t min_area = 0;
  int64_t max_area = 0;
  int64_t padding = 0;
  int64_t merge_distance = 0;
};

Settings read_detection_settings(const ParamReader& args) {
  Settings s;
  std::tie(s.min_area, s.max_area) = regions::area_limits(args, kFallbackMaxArea);
  s.padding = regions::pixel_size(args, "padding");
  s.merge_distance = regions::pixel_size(args, "merge_distance", true);
  return s;
}

std::string detecting_text(const Settings& s) {
  return "Detecting objects (area: " + std::to_string(s.min_area) + "-" +
         std::to_string(s.max_area) + "px, padding=" + std::to_string(s.padding) +
         "px, merge_distance=" + std::to_string(s.merge_distance) + "px)";
}

// One coordinate of a saved box, as a number; TypeError for any other kind.
double box_number(const Value& record, const char* key) {
  // Integers above 2^53 lose their last digits as doubles. That does no harm here, since a
  // coordinate of that size fails the later comparison with the image size anyway.
  const Value& v = record.at(key);
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_real()) return v.as_real();
  throw TypeError(std::string("Saved region value '") + key + "' must be a number, got " +
                  v.kind_phrase());
}

// A saved box read from a workflow file, and whether it is a pixel box
// (finite whole numbers, none negative) lying inside a rows x cols image.
struct SavedBox {
  // Kept as doubles so that a fractional, negative or infinite value survives to be tested;
  // converting to integers on reading would turn 10.5 into 10 unnoticed.
  double x = 0, y = 0, width = 0, height = 0;
  bool whole() const {
    for (double v : {x, y, width, height}) {
      // Infinity equals its own floor and is not negative, so only the isfinite test turns it
      // away. A value such as 12.0 passes, 12.5 does not.
      if (!std::isfinite(v) || v < 0 || std::floor(v) != v) return false;
    }
    return true;
  }
  // The edges may touch the border: in an image 100 columns wide, x=90 with width=10 passes and
  // width=11 fails. A width or height of zero passes too, so a caller that needs a real area has
  // to test for it separately.
  bool whole_and_inside(int rows, int cols) const {
    return whole() && x + width <= cols && y + height <= rows;
  }
  // Call it only after whole_and_inside has returned true: converting a double that is out of
  // range or not finite to an integer is undefined. The far corner is the start plus the size, so
  // x=10 with width=5 gives x1=10 and x2=15.
  Box box() const {
    const auto i = [](double v) { return static_cast<int64_t>(v); };
    return {i(x), i(y), i(x) + i(width), i(y) + i(height)};
  }
};

// A record of the wrong kind throws and so ends the whole run, whereas numbers that merely do not
// fit the image are left for the callers to skip with a warning.
SavedBox read_saved_box(const Value& record) {
  if (!record.is_map()) {
    throw TypeError(std::string("A saved region must be a mapping, got ") + record.kind_phrase());
  }
  return {box_number(record, "x"), box_number(record, "y"), box_number(record, "width"),
          box_number(record, "height")};
}

// "x+width" of a saved record as the warning prints it.
std::string sum_text(const Value& a, const Value& b) {
  int64_t sum = 0;
  // The builtin returns true on overflow, and the sum is then made again in floating point below.
  // Two ordinary integers print exactly: 90 and 20 give "110".
  if (a.is_int() && b.is_int() && !__builtin_add_overflow(a.as_int(), b.as_int(), &sum)) {
    return std::to_string(sum);
  }
  const auto number = [](const Value& v) { return v.is_real() ? v.as_real() : v.as_number(); };
  return text::real(number(a) + number(b));
}

// The label a restored region may carry: the saved text (or number) when
// it can name a folder of its own.
std::optional<std::string> usable_label(const Value& label) {
  // An integer label 7 becomes the text "7". Booleans, reals, nulls and containers have no text
  // form here and give nullopt, just as a text refused by region_label_usable does.
  std::string text;
  if (label.is_text()) {
    text = label.as_text();
  } else if (label.is_int()) {
    text = std::to_string(label.as_int());
  } else {
    return std::nullopt;
  }
  if (!region_label_usable(text)) return std::nullopt;
  return text;
}

}  // namespace

// The "_saved_regions" entry that the lock depends on is not declared here. It travels in the
// parameter map beside these, and get_roi_regions maintains it.
std::vector<OperationParameter> AutoRoi::get_parameters() {
  return {
      OperationParameter(
          {.name = "area_pixels",
           .param_type = ParameterType::IMAGE_PIXEL_RANGE,
           .default_value = Value::list({100, 100000}),
           .min_value = 1,
           .max_value = 10000000,
           .description =
               "Object area filter [min, max] in pixels. Max auto-scales to image size."}),
      OperationParameter({.name = "padding",
                          .param_type = ParameterType::RANGE,
                          .default_value = 5,
                          .min_value = 0,
                          .max_value = 200,
                          .description =
                              "Extra pixels to add around each detected object's bounding box "
                              "(margin)"}),
      OperationParameter({.name = "merge_distance",
                          .param_type = ParameterType::RANGE,
                          .default_value = 0,
                          .min_value = 0,
                          .max_value = 100,
                          .description = "Merge nearby objects (pixels). Closes gaps between "
                                         "fragments to treat clusters as single objects. "
                                         "0=disabled, 5-20=typical for plants"}),
      OperationParameter({.name = "reset_mask_chain",
                          .param_type = ParameterType::BOOL,
                          .default_value = false,
                          .description = "Start a new mask chain. If checked, this ROI will "
                                         "ignore previous masks and define a new area for "
                                         "subsequent operations."}),
      OperationParameter({.name = "lock_regions",
                          .param_type = ParameterType::BOOL,
                          .default_value = false,
                          .description = "Lock detected regions for reuse in batch mode (saves "
                                         "exact region coordinates to workflow)"}),
      OperationParameter({.name = "info_label",
                          .param_type = ParameterType::INFO_LABEL,
                          .default_value = "Click Preview to detect regions",
                          .description = "Status"}),
  };
}

std::vector<DetectedRegion> AutoRoi::_sort_regions_left_to_right_top_to_bottom(
    const std::vector<DetectedRegion>& regions) const {
  return regions::sort_regions(regions, regions::DetectionStyle::AutoRoi);
}

// The one way into detection for both do_apply and do_preview. The returned regions and the label
// image belong together: a region's label is the value its pixels have in that image.
std::pair<std::vector<DetectedRegion>, Image> AutoRoi::_find_connected_regions(
    const Image& current_mask, int64_t min_area, int64_t max_area, int64_t merge_distance) const {
  regions::Detection d = regions::find_connected_regions(
      current_mask, min_area, max_area, merge_distance, regions::DetectionStyle::AutoRoi);
  return {std::move(d.regions), std::move(d.labels)};
}

// ---- apply and preview ----

std::optional<Image> AutoRoi::do_apply(const CaptureSet& image_stack,
                                       const std::optional<Image>& current_mask,
                                       const ParamMap& params) {
  // Stored before anything is read or checked, so the field already holds these parameters if a
  // later line throws.
  current_parameters = params;
  const ParamReader args = read_params(params);
  const bool reset_mask_chain = args.flag("reset_mask_chain");
  const bool lock_regions = args.flag("lock_regions");
  const Settings s = read_detection_settings(args);

  // A lock without records is normal on a first run: a missing entry, a null or an empty list all
  // fall through to detection. Any other kind that is not a list throws.
  if (lock_regions) {
    auto saved = params.find("_saved_regions");
    if (saved != params.end() && !saved->second.is_null()) {
      if (!saved->second.is_list()) {
        throw TypeError(std::string("'_saved_regions' must be a list, got ") +
                        saved->second.kind_phrase());
      }
      if (!saved->second.as_list().empty()) {
        return apply_locked(image_stack, current_mask, saved->second.as_list(), reset_mask_chain);
      }
    }
  }

  // Only detection needs a mask. The locked branch above has already returned by now, and it works
  // without one.
  if (!current_mask) throw ValueError(kNeedMask);
  logger.info("Auto ROI: " + detecting_text(s));
  auto [found, labels] =
      _find_connected_regions(*current_mask, s.min_area, s.max_area, s.merge_distance);
  const size_t n = found.size();
  logger.info("Auto ROI: Detected " + std::to_string(n) + " valid objects");
  const std::string status = "Detected " + std::to_string(n) + " regions";
  update_info_label(status);
  logger.info("Auto ROI: Updated info_label with: " + status);
  logger.debug("Auto ROI: current_parameters: " + text::repr(Value(current_parameters)));

  const int rows = current_mask->rows();
  const int cols = current_mask->cols();
  // These five fields describe one detection and must be set together: get_roi_regions tests only
  // _detected_regions and then dereferences _image_shape and _labels. They are filled after
  // detection has succeeded, so an exception from it leaves the previous set whole.
  _detected_regions = std::move(found);
  _labels = std::move(labels);
  _padding = s.padding;
  _image_shape = std::make_pair(rows, cols);
  _reset_mask_chain = reset_mask_chain;

  Image overlay = regions::black_overlay(rows, cols);
  const int t = regions::line_thickness(rows);
  Image combined = Image::zeros(rows, cols, DType::Bool);
  // The same padded box is drawn on the overlay and filled into the mask, so the picture and the
  // result agree. cv::rectangle clips at the image edge, so a far corner lying on the last row or
  // column boundary needs no care.
  for (const DetectedRegion& r : *_detected_regions) {
    const Box b = regions::padded_box(r, s.padding, rows, cols);
    cv::rectangle(overlay.mutable_mat(), cv::Point(static_cast<int>(b.x1), static_cast<int>(b.y1)),
                  cv::Point(static_cast<int>(b.x2), static_cast<int>(b.y2)), cv::Scalar(0, 255, 0),
                  t);
    // Filling one shared mask makes a union: a pixel covered by two overlapping boxes is simply
    // set, and it counts once in the total logged below.
    regions::fill_box(combined, b);
  }
  viz_overlay = std::move(overlay);
  logger.info("Auto ROI: Created combined ROI mask covering " +
              std::to_string(cv::countNonZero(combined.mat())) + " pixels");

  // The two results differ in what they keep inside a box. A 30-pixel plant in a 10 x 10 box gives
  // 100 pixels with the reset and only pixels of the incoming mask without it.
  if (reset_mask_chain) {
    logger.info(
        "Auto ROI: reset_mask_chain=True - returning full rectangular masks (includes "
        "background)");
    return combined;
  }
  // The intersection is with the whole incoming mask, not with the accepted objects. Pixels of an
  // object that failed the area filter therefore stay when they lie inside the box of another one.
  Image intersected = regions::and_masks(*current_mask, combined);
  logger.info("Auto ROI: reset_mask_chain=False - returning intersection (plant shapes only, " +
              std::to_string(cv::countNonZero(intersected.mat())) + " pixels)");
  return intersected;
}

// Builds the mask from saved boxes alone. It leaves the detection fields and viz_overlay
// untouched, and the boxes get no padding here because they are used exactly as saved.
std::optional<Image> AutoRoi::apply_locked(const CaptureSet& image_stack,
                                           const std::optional<Image>& current_mask,
                                           const ValueList& saved, bool reset_mask_chain) {
  logger.info("Auto ROI: Using " + std::to_string(saved.size()) +
              " locked regions from workflow (UI preview)");
  // The size comes from the capture because current_mask may be absent on this path.
  const auto shape = image_stack.get_shape();
  if (!shape) throw ValueError("Cannot determine image shape from capture set");
  const auto [rows, cols] = *shape;
  Image mask = Image::zeros(rows, cols, DType::Bool);
  for (const Value& record : saved) {
    const SavedBox sb = read_saved_box(record);
    // One record that does not fit, for example after the image size changed, costs only its own
    // box; the others are still used.
    if (!sb.whole_and_inside(rows, cols)) {
      logger.warning("Auto ROI: Saved region " + text::str(record.get("index")) +
                     " out of bounds, skipping");
      continue;
    }
    regions::fill_box(mask, sb.box());
  }
  // saved.size() counts the records handed in, including those skipped above.
  const std::string status = "Using " + std::to_string(saved.size()) + " locked regions";
  update_info_label(status);
  logger.info("Auto ROI (apply): " + status);
  // Without an incoming mask there is nothing to cut the boxes back to, so they are returned
  // whole, as with the reset.
  if (reset_mask_chain || !current_mask) return mask;
  return regions::and_masks(*current_mask, mask);
}

// Detects afresh even when the lock is on, and stores nothing in the detection fields, so a
// preview does not stand in for the apply that get_roi_regions relies on.
std::optional<Image> AutoRoi::do_preview(const CaptureSet&,
                                         const std::optional<Image>& current_mask,
                                         const ParamMap& params) {
  current_parameters = params;
  const Settings s = read_detection_settings(read_params(params));
  if (!current_mask) throw ValueError(kNeedMask);
  logger.info("Auto ROI Preview: " + detecting_text(s));
  const auto [found, labels] =
      _find_connected_regions(*current_mask, s.min_area, s.max_area, s.merge_distance);
  const size_t n = found.size();
  logger.info("Auto ROI Preview: Detected " + std::to_string(n) + " valid objects");
  const std::string status = "Detected " + std::to_string(n) + " regions";
  update_info_label(status);
  logger.info("Auto ROI Preview: Updated info_label with: " + status);
  logger.debug("Auto ROI Preview: current_parameters: " + text::repr(Value(current_parameters)));

  const int rows = current_mask->rows();
  const int cols = current_mask->cols();
  std::vector<Box> boxes;
  boxes.reserve(n);
  // The boxes keep the order of `found`, the same order from which get_roi_regions counts its
  // labels.
  for (const DetectedRegion& r : found)
    boxes.push_back(regions::padded_box(r, s.padding, rows, cols));
  Image preview = regions::numbered_boxes_preview(boxes, rows, cols);
  logger.info("Auto ROI Preview: Returning mask with " + std::to_string(n) +
              " numbered regions (numbers as holes)");
  return preview;
}

// ---- Regions and region lock ----

RoiRegions AutoRoi::get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) {
  // Three sources are tried in order: saved records under the lock, the detection kept from an
  // earlier apply, and a detection run now. params_dict is changed on the way out, which is why it
  // is not const.
  const bool lock = read_params(params_dict).flag("lock_regions");
  auto saved = params_dict.find("_saved_regions");
  // Here the mere presence of the entry decides. An empty list counts as saved and gives no
  // regions, and a null throws because it is not a list.
  if (lock && saved != params_dict.end()) {
    if (!saved->second.is_list()) {
      throw TypeError(std::string("'_saved_regions' must be a list, got ") +
                      saved->second.kind_phrase());
    }
    logger.info("Auto ROI: Using " + std::to_string(saved->second.as_list().size()) +
                " locked regions from workflow");
    return _restore_regions_from_saved(saved->second, image_stack);
  }

  // A detection that is already there is used as it stands, with the padding and reset flag it was
  // made with, not those now in params_dict.
  if (!_detected_regions) {
    logger.info("Auto ROI: get_roi_regions() called before apply(), running detection now.");
    const std::optional<Image> current_mask = regions::current_mask_entry(params_dict);
    // Works on a copy so that the caller's map keeps its "current_mask" entry, while apply
    // receives the mask as an argument and not a second time among the parameters. With the lock
    // on, this point is reached only when no saved entry exists, so do_apply has no records to use
    // and must detect.
    ParamMap rest = params_dict;
    rest.erase("current_mask");
    apply(image_stack, current_mask, rest);
  }

  const bool reset = _reset_mask_chain.value_or(false);
  const int64_t p = _padding.value_or(0);
  const auto [rows, cols] = *_image_shape;
  RoiRegions out;
  out.reserve(_detected_regions->size());
  for (size_t i = 0; i < _detected_regions->size(); ++i) {
    const DetectedRegion& r = (*_detected_regions)[i];
    std::string label = std::to_string(i + 1);
    const regions::Box padded = regions::padded_box(r, p, rows, cols);
    // A region takes the object's own outline only with zero padding and no reset; with padding,
    // its surroundings are wanted too, so the full box is used. An empty box also goes this way,
    // since there would be no pixels to compare below.
    if (reset || p > 0 || padded.empty()) {
      out.push_back(regions::box_region(padded, rows, cols, std::move(label)));
      continue;
    }
    // The object's own pixels, looked for inside its bounding box only.
    const regions::Box& b = padded;
    const cv::Rect rect(static_cast<int>(b.x1), static_cast<int>(b.y1), static_cast<int>(b.width()),
                        static_cast<int>(b.height()));
    cv::Mat object;
    // Comparing with the object's own label leaves out neighbours that reach into the same
    // bounding box. Taking the part of the label image requires the rectangle to lie inside it,
    // which is why the box is computed with rows and cols.
    cv::compare(_labels->mat()(rect), static_cast<double>(r.label), object, cv::CMP_EQ);
    // cv::compare writes 255 for a match; the AND turns that into 1, so the Bool image holds just
    // 0 and 1.
    object &= 1;
    out.push_back(RoiRegion::in_box(cv::Size(cols, rows), rect, Image(object, DType::Bool),
                                    std::move(label)));
  }

  const std::string n = std::to_string(out.size());
  if (lock) {
    // The records are taken from the finished regions, so the saved boxes already include the
    // padding and must not be padded again when they are restored.
    params_dict["_saved_regions"] = Value(_serialize_regions(out));
    logger.info("Auto ROI: Detected and locked " + n + " regions for reuse");
    // With the lock off, old records are dropped from the caller's map, so switching the lock on
    // again later cannot bring back boxes from an earlier session.
    update_info_label("Detected and locked " + n + " regions");
  } else if (params_dict.erase("_saved_regions") > 0) {
    logger.info("Auto ROI: Removed saved regions (lock disabled)");
  }
  logger.info("Auto ROI: Returning " + n + " individual region masks");
  return out;
}

ValueList AutoRoi::_serialize_regions(const RoiRegions& regions) const {
  ValueList records;
  for (size_t i = 0; i < regions.size(); ++i) {
    const cv::Rect& box = regions[i].box();  // the bounding box of its pixels
    // A region without pixels is left out, but the index still counts it: if the second of three
    // is empty, the records carry the indices 1 and 3.
    if (box.empty()) continue;
    ValueMap record;
    record["index"] = static_cast<int64_t>(i + 1);
    record["label"] = regions[i].label;
    record["x"] = box.x;
    record["y"] = box.y;
    record["width"] = box.width;
    record["height"] = box.height;
    records.emplace_back(std::move(record));
  }
  return records;
}

// Works in two passes. The first keeps every region that fits, in saved order, and gives it its
// own label if that is usable and free; the second finds numbers for the rest. Only then does
// every returned region have a distinct label.
RoiRegions AutoRoi::_restore_regions_from_saved(const Value& saved_regions,
                                                const CaptureSet& image_stack) {
  if (!saved_regions.is_list()) {
    throw TypeError(std::string("'_saved_regions' must be a list, got ") +
                    saved_regions.kind_phrase());
  }
  // The frames' size: a curve picture that comes first has a size of its own.
  const auto shape = image_stack.get_shape();
  if (!shape) throw ValueError("Cannot restore saved regions: the capture holds no image");
  const auto [rows, cols] = *shape;

  // Labels are compared as the folders they name: letter case aside.
  RoiRegions out;
  std::set<std::string> used;
  struct Pending {
    // The position in `out`. The region is put there at once with an empty label, so the order
    // stays that of the records and only the label is filled in later.
    size_t at;
    std::string index_text;
    Value saved_label;
    bool duplicate;
    int64_t number;  // the first number tried for its label
  };
  std::vector<Pending> pending;
  for (const Value& record : saved_regions.as_list()) {
    const SavedBox sb = read_saved_box(record);
    const Value& index = record.at("index");
    const std::string index_text = text::str(index);
    // Tested before the bounds because a box of zero width inside the image would pass them. The
    // whole() part leaves negative and fractional sizes to the next test, which rejects them.
    if (sb.whole() && (sb.width < 1 || sb.height < 1)) {
      logger.warning("Saved region " + index_text + " has an empty box (width " +
                     text::str(record.at("width")) + ", height " + text::str(record.at("height")) +
                     "), skipping");
      continue;
    }
    if (!sb.whole_and_inside(rows, cols)) {
      logger.warning("Saved region " + index_text + " exceeds image bounds (region: " +
                     text::str(record.at("x")) + "+" + text::str(record.at("width")) + "=" +
                     sum_text(record.at("x"), record.at("width")) + " vs image width " +
                     std::to_string(cols) + "), skipping");
      continue;
    }
    // The saved label, else the index; either only when it can name a
    // folder and no earlier region has it.
    const Value& saved_label = record.contains("label") ? record.at("label") : index;
    const std::optional<std::string> usable = usable_label(saved_label);
    RoiRegion region = regions::box_region(sb.box(), rows, cols, std::string());
    // The insertion both asks and reserves: it fails when the label is taken. After "Leaf", a
    // second record labelled "leaf" fails here and goes to the pending list.
    if (usable && used.insert(text::lower(*usable)).second) {
      region.label = *usable;
      out.push_back(std::move(region));
      continue;
    }
    // An index that is not a positive integer cannot start the search, so the region's place among
    // the kept ones is used, counted from 1.
    const int64_t number = index.is_int() && index.as_int() > 0
                               ? index.as_int()
                               : static_cast<int64_t>(out.size() + 1);
    // Must come before the push_back below: out.size() is at this moment the position the region
    // is about to get. A usable label that still arrives here was refused by the set, so
    // has_value() means duplicate.
    pending.push_back({out.size(), index_text, saved_label, usable.has_value(), number});
    out.push_back(std::move(region));
  }
  // Replacements after every usable label is taken: the first free number
  // from the region's index on.
  for (const Pending& p : pending) {
    // With "2" and "3" taken, a region of index 2 ends up as "4". Waiting for the second pass
    // matters: a nameless record of index 1 must not take "1" from a later record that is saved
    // under that label.
    int64_t n = p.number;
    while (!used.insert(std::to_string(n)).second) {
      // Wraps to 1 at the largest value, since adding one there would overflow, which is undefined
      // for signed integers. The set is finite, so a free number is found.
      n = n == std::numeric_limits<int64_t>::max() ? 1 : n + 1;
    }
    const std::string label = std::to_string(n);
    out[p.at].label = label;
    logger.warning("Auto ROI: Saved region " + p.index_text + " has the label " +
                   text::repr(p.saved_label) +
                   (p.duplicate ? ", which another region has; using "
                                : ", which cannot name a results folder; using ") +
                   text::quoted(label));
  }
  const std::string status = "Using " + std::to_string(out.size()) + " locked regions";
  update_info_label(status);
  logger.info("Auto ROI: Restored " + std::to_string(out.size()) +
              " regions from saved coordinates");
  return out;
}

OperationModule roi_finder_module() { return mask_operation_module<AutoRoi>("roi_finder"); }

}  // namespace vx
