/*
 * Turns masks into ordered regions and percent parameters into pixel boxes, and combines and draws
 * the results. Detection is one chain: find_connected_regions builds an 8-bit working mask, closes
 * gaps on request, labels and filters the components, and hands the survivors to sort_regions.
 * Boxes are half-open and held in int64_t, so they may reach off the image until fill_box,
 * box_region or draw_coord clamps them. The parameter readers sit on top of ParamReader and settle
 * special cases, such as zero meaning off, before the declared bounds apply.
 */
#include "operations/mask/regions/region_kit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <opencv2/imgproc.hpp>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

Value detected_region_value(const DetectedRegion& region) {
  ValueMap m;
  m["label"] = region.label;
  m["area"] = region.area;
  m["x"] = region.x;
  m["y"] = region.y;
  m["width"] = region.width;
  m["height"] = region.height;
  m["centroid"] = Value::list({region.centroid.first, region.centroid.second});
  return Value(std::move(m));
}

namespace regions {

namespace {

// Starts the log lines and also the ValueError text of a failed detection, so changing it changes
// what callers catch.
const char* prefix(DetectionStyle style) {
  return style == DetectionStyle::AutoRoi ? "Auto ROI: " : "Morphological Analysis: ";
}

// The loops in mark step one element per column, which matches a pixel only while there is a
// single channel.
void check_single_channel(const Image& mask) {
  if (mask.channels() > 1) {
    throw ValueError("A mask must be a 2-D array, got shape " + mask.shape_text());
  }
}

// 255 where `keep(value)`, else 0, for one element type.
template <class T, class Keep>
void mark(const Image& mask, cv::Mat& out, Keep keep) {
  for (int r = 0; r < mask.rows(); ++r) {
    const T* src = mask.row<T>(r);
    uint8_t* dst = out.ptr<uint8_t>(r);
    for (int c = 0, c_end = mask.cols(); c < c_end; ++c) dst[c] = keep(src[c]) ? 255 : 0;
  }
}

// Foreground where the mask is greater than 0 (true counts as 1).
cv::Mat positive_u8(const Image& mask) {
  // Negative values and NaN fail the comparison and become background. This differs from
  // scaled_u8, where an Int8 value of -1 is foreground.
  check_single_channel(mask);
  cv::Mat out(mask.rows(), mask.cols(), CV_8U);
  if (mask.empty()) return out;
  // Int64 takes the typed loop instead of cv::compare, here as in scaled_u8 and set_u8.
  if (mask.dtype() == DType::Int64) {
    mark<int64_t>(mask, out, [](int64_t v) { return v > 0; });
  } else {
    cv::compare(mask.mat(), 0, out, cv::CMP_GT);
  }
  return out;
}

// Foreground where mask x 255, cast to 8 bits as the program casts
// (truncation and wrap-around; non-finite values become 0), is not 0. For
// whole-number types that is where the value is not a multiple of 256.
cv::Mat scaled_u8(const Image& mask) {
  check_single_channel(mask);
  cv::Mat out(mask.rows(), mask.cols(), CV_8U);
  if (mask.empty()) return out;
  // 255 is -1 modulo 256, so v x 255 wraps to 0 exactly when v is a multiple of 256: 1 gives 255
  // (set), 256 gives 65280 = 255 x 256 (not set). The bit test also holds for negative values, as
  // -256 & 255 is 0.
  auto not_multiple_of_256 = [](auto v) { return (static_cast<int64_t>(v) & 255) != 0; };
  switch (mask.dtype()) {
    case DType::Bool:
    // No value from 1 to 255 is a multiple of 256, so a plain comparison with 0 gives the same
    // answer.
    case DType::UInt8: cv::compare(mask.mat(), 0, out, cv::CMP_NE); break;
    case DType::Int8: mark<int8_t>(mask, out, not_multiple_of_256); break;
    case DType::UInt16: mark<uint16_t>(mask, out, not_multiple_of_256); break;
    case DType::Int16: mark<int16_t>(mask, out, not_multiple_of_256); break;
    case DType::Int32: mark<int32_t>(mask, out, not_multiple_of_256); break;
    case DType::Int64: mark<int64_t>(mask, out, not_multiple_of_256); break;
    case DType::Float32:
    case DType::Float64: {
      cv::Mat product;
      // The product keeps the floating type so that the cast below does the truncation. Small
      // fractions are lost there: 0.003 x 255 = 0.765 becomes 0 (background), while 0.004 x 255 =
      // 1.02 becomes 1 (foreground).
      mask.mat().convertTo(product, mask.mat().type(), 255.0);
      const Image cast = arr::astype(Image(product, mask.dtype()), DType::UInt8);
      cv::compare(cast.mat(), 0, out, cv::CMP_NE);
      break;
    }
  }
  return out;
}

}  // namespace

Detection find_connected_regions(const Image& current_mask, int64_t min_area, int64_t max_area,
                                 int64_t merge_distance, DetectionStyle style) {
  const std::string p = prefix(style);
  cv::Mat work =
      style == DetectionStyle::AutoRoi ? positive_u8(current_mask) : scaled_u8(current_mask);

  // Closing dilates and then erodes, which bridges narrow gaps so that neighbouring pieces get one
  // label. It runs before labelling, so bridged pixels count towards the areas, boxes and
  // centroids below.
  if (merge_distance > 0) {
    const int k = static_cast<int>(merge_distance);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
    cv::Mat closed;
    cv::morphologyEx(work, closed, cv::MORPH_CLOSE, kernel);
    work = closed;
    const std::string size = std::to_string(k) + "x" + std::to_string(k);
    logger.debug(p +
                 (style == DetectionStyle::AutoRoi
                      ? "Applied morphological closing with kernel size "
                      : "Applied closing with kernel size ") +
                 size);
  }

  cv::Mat labels, stats, centroids;
  // The count includes the background as label 0, so 1 means no components. An empty mask keeps
  // that value, skips the loop below and ends in the "No objects detected" error.
  int n = 1;
  if (work.empty()) {
    labels = cv::Mat::zeros(work.rows, work.cols, CV_32S);
  } else {
    n = cv::connectedComponentsWithStats(work, labels, stats, centroids, 8, CV_32S);
  }
  if (style == DetectionStyle::Morphology) {
    logger.debug(p + "Found " + std::to_string(n - 1) + " connected components");
  }

  const std::string range = std::to_string(min_area) + ", " + std::to_string(max_area);
  std::vector<DetectedRegion> accepted;
  int64_t rejected = 0;
  // Label 0 is the background and is not a candidate.
  for (int i = 1; i < n; ++i) {
    const int32_t area = stats.at<int32_t>(i, cv::CC_STAT_AREA);
    // Both limits are inclusive: with 100 and 500, areas 100 and 500 pass and 99 is rejected.
    if (area < min_area || area > max_area) {
      ++rejected;
      if (style == DetectionStyle::AutoRoi) {
        logger.debug(p + "Rejected object " + std::to_string(i) + " - area " +
                     std::to_string(area) + "px outside range [" + range + "]");
      }
      continue;
    }
    DetectedRegion r;
    // The label stays the component's number in the label image, not its place in the result. If
    // component 2 is rejected, the accepted labels run 1, 3 and so on, and the pixels of 2 remain
    // in the label image.
    r.label = i;
    r.area = area;
    r.x = stats.at<int32_t>(i, cv::CC_STAT_LEFT);
    r.y = stats.at<int32_t>(i, cv::CC_STAT_TOP);
    r.width = stats.at<int32_t>(i, cv::CC_STAT_WIDTH);
    r.height = stats.at<int32_t>(i, cv::CC_STAT_HEIGHT);
    r.centroid = {centroids.at<double>(i, 0), centroids.at<double>(i, 1)};
    accepted.push_back(r);
  }
  if (style == DetectionStyle::Morphology && rejected > 0) {
    logger.debug(p + "Rejected " + std::to_string(rejected) + " objects outside size range [" +
                 range + "]px");
  }
  // Throwing here is what keeps Detection::regions from ever being empty.
  if (accepted.empty()) {
    const std::string message =
        p + "No objects detected (area constraints: " + std::to_string(min_area) + "-" +
        std::to_string(max_area) + "px)";
    logger.error(message);
    throw ValueError(message);
  }
  return {sort_regions(accepted, style), Image(labels, DType::Int32)};
}

std::vector<DetectedRegion> sort_regions(const std::vector<DetectedRegion>& regions,
                                         DetectionStyle style) {
  // Without this return the mean height would divide by zero and front() would read from an empty
  // vector.
  if (regions.empty()) return regions;
  double height_sum = 0.0;
  for (const DetectedRegion& r : regions) height_sum += r.height;
  // Heights 20, 30 and 40 have a mean of 30 and so give a tolerance of 15 pixels.
  const double row_tolerance = 0.5 * (height_sum / static_cast<double>(regions.size()));

  // Grouping below compares a region with the current row only, so the regions must arrive in
  // order of centroid y.
  std::vector<DetectedRegion> by_y = regions;
  std::stable_sort(by_y.begin(), by_y.end(), [](const DetectedRegion& a, const DetectedRegion& b) {
    return a.centroid.second < b.centroid.second;
  });

  std::vector<std::vector<DetectedRegion>> rows;
  std::vector<DetectedRegion> current{by_y.front()};
  double y_sum = by_y.front().centroid.second;
  // Orders a finished row by centroid x. The row is moved in, and the caller refills or drops its
  // own vector before reading it again.
  auto close_row = [&rows](std::vector<DetectedRegion> row) {
    std::stable_sort(row.begin(), row.end(), [](const DetectedRegion& a, const DetectedRegion& b) {
      return a.centroid.first < b.centroid.first;
    });
    rows.push_back(std::move(row));
  };
  for (size_t i = 1; i < by_y.size(); ++i) {
    const DetectedRegion& r = by_y[i];
    // The mean follows the row as it grows. With tolerance 15 and centroids at y 10, 22, 30 and
    // 40, 22 joins (12 from 10), 30 joins (14 from the mean 16), and 40 starts a new row (about
    // 19.3 from the mean 20.7). The row is never empty here, so the division holds.
    const double row_mean = y_sum / static_cast<double>(current.size());
    if (std::abs(r.centroid.second - row_mean) <= row_tolerance) {
      current.push_back(r);
      y_sum += r.centroid.second;
    } else {
      close_row(std::move(current));
      current = {r};
      y_sum = r.centroid.second;
    }
  }
  // The loop closes a row only when the next one starts, so the last row is still open.
  close_row(std::move(current));

  std::vector<DetectedRegion> out;
  out.reserve(regions.size());
  for (auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  logger.debug(std::string(prefix(style)) + "Sorted " + std::to_string(regions.size()) +
               " regions into " + std::to_string(rows.size()) + " rows (left->right, top->bottom)");
  return out;
}

// Widening to int64_t comes before the sums, so they are not formed in 32 bits. With x 5, width
// 10, padding 8 and 20 columns, the left edge -3 becomes 0 and the right edge 23 becomes 20.
Box padded_box(const DetectedRegion& region, int64_t padding, int rows, int cols) {
  Box b;
  b.x1 = std::max<int64_t>(0, int64_t{region.x} - padding);
  b.y1 = std::max<int64_t>(0, int64_t{region.y} - padding);
  b.x2 = std::min<int64_t>(int64_t{region.x} + region.width + padding, cols);
  b.y2 = std::min<int64_t>(int64_t{region.y} + region.height + padding, rows);
  return b;
}

Box bounding_box(const DetectedRegion& region) {
  return {region.x, region.y, int64_t{region.x} + region.width, int64_t{region.y} + region.height};
}

void fill_box(Image& mask, const Box& box, double value) {
  const int64_t x1 = std::clamp<int64_t>(box.x1, 0, mask.cols());
  // The lower limit is x1 and not 0, so a reversed or off-image box collapses to zero width
  // instead of giving a reversed range. In 100 columns, 120 to 150 becomes 100 to 100 and nothing
  // is set.
  const int64_t x2 = std::clamp<int64_t>(box.x2, x1, mask.cols());
  const int64_t y1 = std::clamp<int64_t>(box.y1, 0, mask.rows());
  const int64_t y2 = std::clamp<int64_t>(box.y2, y1, mask.rows());
  if (x2 <= x1 || y2 <= y1) return;
  mask.mutable_mat()(cv::Range(static_cast<int>(y1), static_cast<int>(y2)),
                     cv::Range(static_cast<int>(x1), static_cast<int>(x2)))
      .setTo(cv::Scalar::all(value));
}

// The fraction is dropped toward zero on both sides: 12.5 percent of 250 is 31.25 and gives 31, -1
// percent is -2.5 and gives -2.
int64_t percent_to_pixels(double v, int size) {
  return text::trunc_int(v * static_cast<double>(size) / 100.0);
}

PercentRect percent_rect(double x, double y, double w, double h, double spacing_x, double spacing_y,
                         int W, int H) {
  PercentRect r;
  r.w_abs = percent_to_pixels(w, W);
  r.h_abs = percent_to_pixels(h, H);
  // The size is truncated first and that whole number is halved. For W = 101, x = 50 and w = 50,
  // the centre is 50, the width 50 and the left edge 25. The corner can be negative when the
  // centre is near the edge; clipping is left to the caller.
  r.x_abs = percent_to_pixels(x, W) - text::floor_div(r.w_abs, int64_t{2});
  r.y_abs = percent_to_pixels(y, H) - text::floor_div(r.h_abs, int64_t{2});
  r.spacing_x_abs = percent_to_pixels(spacing_x, W);
  r.spacing_y_abs = percent_to_pixels(spacing_y, H);
  return r;
}

// Moves the rectangle in rather than cutting off its near side. In 100 columns, x = -10 with w =
// 30 gives 0 to 30, where fill_box alone would leave 0 to 20. With x = 120 it gives the last
// column, 99 to 100. A size of zero or less also yields one pixel.
Box clamped_rect(int64_t x, int64_t y, int64_t w, int64_t h, int W, int H) {
  const int64_t left = std::max<int64_t>(0, std::min<int64_t>(x, W - 1));
  const int64_t top = std::max<int64_t>(0, std::min<int64_t>(y, H - 1));
  const int64_t right = std::max<int64_t>(left + 1, std::min<int64_t>(left + w, W));
  const int64_t bottom = std::max<int64_t>(top + 1, std::min<int64_t>(top + h, H));
  return {left, top, right, bottom};
}

void fill_clamped_rect(Image& mask, int64_t x, int64_t y, int64_t w, int64_t h) {
  // On a mask without rows or columns clamped_rect still returns a one-pixel box, which fill_box
  // then clamps to nothing.
  fill_box(mask, clamped_rect(x, y, w, h, mask.cols(), mask.rows()));
}

// Clamps as fill_box does, so a region and a filled mask of one box cover the same pixels. A box
// off the image gives a rectangle of zero size; drawn_box refuses such boxes before they get here.
RoiRegion box_region(const Box& box, int rows, int cols, std::string label) {
  const int64_t x1 = std::clamp<int64_t>(box.x1, 0, cols);
  const int64_t x2 = std::clamp<int64_t>(box.x2, x1, cols);
  const int64_t y1 = std::clamp<int64_t>(box.y1, 0, rows);
  const int64_t y2 = std::clamp<int64_t>(box.y2, y1, rows);
  const cv::Rect rect(static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2 - x1),
                      static_cast<int>(y2 - y1));
  return RoiRegion::whole_box(cv::Size(cols, rows), rect, std::move(label));
}

// Integer division: 1080 rows give 2, and 300 rows give 0, raised to 1 because a line needs a
// positive thickness.
int line_thickness(int rows) { return std::max(1, rows / 400); }

// Clamping in int64_t must precede the cast, since a far-off value may not fit an int. For size
// 1000 and thickness 2 the margin is 4, so values end up between -4 and 1004.
int draw_coord(int64_t v, int size, int thickness) {
  const int64_t margin = int64_t{thickness} + 2;
  return static_cast<int>(std::clamp<int64_t>(v, -margin, int64_t{size} + margin));
}

// A smaller box side of 160 gives scale 2.0 and stroke 5. A side of 40 gives 0.5, raised to 0.8,
// and stroke 2. The stroke follows the limited scale, not the raw one.
NumberStyle preview_number_style(int64_t min_dim) {
  double scale = static_cast<double>(min_dim) / 80.0;
  scale = std::max(std::min(scale, 12.0), 0.8);
  return {scale, std::max(2, static_cast<int>(text::trunc_int(scale * 2.5)))};
}

// Finer than the preview style: a side of 160 gives scale 2.0 and stroke 4, a side of 40 gives
// scale 0.5 and stroke 1.
NumberStyle overlay_number_style(int64_t min_dim) {
  double scale = static_cast<double>(min_dim) / 80.0;
  scale = std::max(std::min(scale, 8.0), 0.5);
  return {scale, std::max(1, static_cast<int>(text::trunc_int(scale * 2.0)))};
}

Image numbered_boxes_preview(const std::vector<Box>& boxes, int rows, int cols) {
  Image mask = Image::zeros(rows, cols, DType::UInt8);
  for (const Box& b : boxes) fill_box(mask, b, 255.0);
  // Numbers need a second pass, because filling a later box that overlaps an earlier one would
  // paint over its number.
  for (size_t k = 0; k < boxes.size(); ++k) {
    const Box& b = boxes[k];
    const NumberStyle style = preview_number_style(std::min(b.width(), b.height()));
    const std::string number = std::to_string(k + 1);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(number, cv::FONT_HERSHEY_SIMPLEX, style.font_scale,
                                          style.thickness, &baseline);
    // A number wider than its box gives a negative difference and starts left of the box, still
    // centred.
    const int64_t text_x = b.x1 + text::floor_div(b.width() - size.width, int64_t{2});
    // cv::putText takes the bottom-left corner of the text, hence the plus sign: in a box 100 high
    // from y 0, text 20 high gets y 60 and spans about 40 to 60.
    const int64_t text_y = b.y1 + text::floor_div(b.height() + size.height, int64_t{2});
    cv::putText(
        mask.mutable_mat(), number, cv::Point(static_cast<int>(text_x), static_cast<int>(text_y)),
        cv::FONT_HERSHEY_SIMPLEX, style.font_scale, cv::Scalar(0), style.thickness, cv::LINE_AA);
  }
  return mask;
}

Image black_overlay(int rows, int cols) { return Image::zeros(rows, cols, DType::UInt8, 3); }

namespace {

// 0/1 of `mask != 0` (NaN is set), single channel.
cv::Mat set_u8(const Image& mask) {
  check_single_channel(mask);
  cv::Mat out(mask.rows(), mask.cols(), CV_8U);
  if (mask.empty()) return out;
  // Copying a cv::Mat shares its pixels, so the callers must only read the result. This path also
  // counts on Bool masks holding 0 or 1, as it skips the reduction below.
  if (mask.dtype() == DType::Bool) return mask.mat();
  if (mask.dtype() == DType::Int64) {
    mark<int64_t>(mask, out, [](int64_t v) { return v != 0; });
  } else if (dtype_is_float(mask.dtype())) {
    // NaN compares unequal to 0, as a truth value it is set.
    cv::Mat zero;
    cv::compare(mask.mat(), 0, zero, cv::CMP_EQ);
    cv::bitwise_not(zero, out);
  } else {
    cv::compare(mask.mat(), 0, out, cv::CMP_NE);
  }
  // cv::compare and mark write 255 for set pixels; this brings them to the 1 that Bool masks use.
  out &= 1;
  return out;
}

}  // namespace

Image and_masks(const Image& current, const Image& mask) {
  if (!current.same_size(mask)) {
    throw ValueError(shape_mismatch("the current mask", current, "the step's mask", mask));
  }
  cv::Mat out;
  // Both sides are reduced to 0/1 first, because a bitwise AND of raw values can lose set pixels:
  // 2 & 1 is 0 although both are non-zero.
  cv::bitwise_and(set_u8(current), set_u8(mask), out);
  return Image(out, DType::Bool);
}

Image not_mask(const Image& mask) {
  cv::Mat out;
  // With no pixels to compare, the result is a separate empty mask marked Bool.
  if (mask.empty()) return Image(mask.mat().clone(), DType::Bool);
  cv::compare(set_u8(mask), 0, out, cv::CMP_EQ);
  out &= 1;
  return Image(out, DType::Bool);
}

// ---- Drawn rectangles ----

const char* const kNoRectanglesDrawn =
    "No rectangles drawn. Draw at least one rectangle on the image before adding to workflow.";

std::optional<ValueList> drawn_rects(const ParamReader& args) {
  // The value is read only once it is known to be given. An empty list also ends as nullopt, so
  // callers have a single case for nothing drawn.
  if (!args.given("rects") || !truth(args.value("rects"))) return std::nullopt;
  return args.list("rects");
}

ParamMap rects_from_pick(const PickGeometry& geometry) {
  const std::optional<PickItems> items = MultiRectPickMixin::sample_pick_items(geometry);
  // Another kind of geometry and a pick without rectangles both give a map without the "rects"
  // key, which drawn_rects then treats as not given.
  if (!items || items->empty()) return {};
  return MultiRectPickMixin::fit_from_items(*items);
}

Box drawn_box(const Value& rect_pct, int W, int H) {
  // Refused like a NaN percent of the matrix form: an empty box would make
  // an empty region, which is analysed as the whole image.
  const auto refuse = [&](const char* why) {
    throw ValueError("Parameter 'rects': rectangle " + text::repr(rect_pct) + " " + why);
  };
  // NaN and infinity are refused before any conversion to whole pixels. Entries that are not
  // reals, and values that are not lists, pass through to the conversion.
  if (rect_pct.is_list()) {
    for (const Value& v : rect_pct.as_list()) {
      if (!v.is_real()) continue;
      if (std::isnan(v.as_real())) refuse("holds a value that is not a number");
      if (std::isinf(v.as_real())) refuse("holds an infinite value");
    }
  }
  const PixelBox b = MultiRectPickMixin::_rect_pct_to_pixels(rect_pct, W, H);
  // The conversion above makes a box of at least one pixel and moves one
  // left of or above the image in: such rectangles hold no pixel of it.
  const ValueList& r = rect_pct.as_list();
  const double cx = r[0].as_number(), cy = r[1].as_number();
  const double w = r[2].as_number(), h = r[3].as_number();
  // Written as a negation so that NaN would be refused as well.
  if (!(w > 0.0)) refuse("has a width that is not a positive number");
  if (!(h > 0.0)) refuse("has a height that is not a positive number");
  // Where the box ends before it is moved in, as the conversion places it;
  // in long double, where percents near the largest double stay finite.
  const auto far_edge = [](double centre, double size, int side) {
    const long double px = std::max(1.0L, std::trunc(size / 100.0L * side));
    return std::trunc(centre / 100.0L * side - px / 2.0L) + px;
  };
  const Box box{b.x1, b.y1, b.x2, b.y2};
  // The tests cover opposite sides: an empty box means right of or below the image, a far edge of
  // 0 or less means left of or above it.
  if (box.empty() || !(far_edge(cx, w, W) > 0.0L) || !(far_edge(cy, h, H) > 0.0L)) {
    refuse("lies wholly outside the image");
  }
  return box;
}

// ---- Parameter readers ----

int64_t pixel_size(const ParamReader& args, const std::string& name, bool zero_or_less_is_off) {
  const Value& v = args.value(name);
  // Checked before args.integer so that a real is refused even when it is whole, such as 3.0.
  if (!v.is_int() && !v.is_bool()) {
    throw TypeError("Parameter '" + name + "': expected a whole number of pixels, got " +
                    v.kind_phrase() + " " + text::repr(v));
  }
  const int64_t n = v.is_int() ? v.as_int() : (v.as_bool() ? 1 : 0);
  // Returned ahead of the bounds check, so a declared minimum above zero does not block switching
  // the step off. The caller has to test for values above 0, as find_connected_regions does with
  // merge_distance.
  if (zero_or_less_is_off && n <= 0) return n;
  return args.integer(name);
}

int64_t cell_count(const ParamReader& args, const std::string& name) {
  const Value& v = args.value(name);
  if (!(v.is_number() || v.is_bool())) return args.integer(name);  // the kind error
  const std::optional<int64_t> n = text::whole_number(v);
  // A real of 0.7 truncates to 0 and means no cells, where the minimum of 1 from count_parameter
  // would otherwise refuse it.
  if (n && *n <= 0) return *n;
  return args.integer(name);
}

double percent(const ParamReader& args, const std::string& name) {
  const double v = args.real(name);
  const OperationParameter& decl = args.declared(name);
  const bool low = !decl.min_value.is_null() && v < decl.min_value.as_number();
  const bool high = !decl.max_value.is_null() && v > decl.max_value.as_number();
  // NaN compares false with both bounds, so it needs the finiteness test. A null bound is not
  // checked, and the bounds themselves are allowed values.
  if (!std::isfinite(v) || low || high) {
    throw ValueError("Parameter '" + name + "': value " + text::real(v) + " is outside " +
                     text::str(decl.min_value) + " to " + text::str(decl.max_value));
  }
  return v;
}

double required_percent(const ParamReader& args, const std::string& name,
                        const std::string& method) {
  // Tested before percent reads the value, so that absence is reported under the method's name.
  if (!args.given(name)) throw TypeError(method + ": parameter '" + name + "' is required");
  return percent(args, name);
}

// [50, 900] gives 50 and 900, a single 900 gives 100 and 900, and an absent entry gives 100 and
// fallback_max. List elements after the second are ignored.
std::pair<int64_t, int64_t> area_limits(const ParamReader& args, int64_t fallback_max) {
  if (!args.given("area_pixels")) return {100, fallback_max};
  const Value& v = args.value("area_pixels");
  // Truth values count as 0 or 1; a real is a TypeError even when it is whole.
  auto whole = [](const Value& e) -> int64_t {
    if (e.is_int()) return e.as_int();
    if (e.is_bool()) return e.as_bool() ? 1 : 0;
    throw TypeError(std::string("Parameter 'area_pixels': expected whole numbers, got ") +
                    e.kind_phrase() + " " + text::repr(e));
  };
  if (v.is_list()) {
    const ValueList& l = v.as_list();
    if (l.size() < 2) {
      throw IndexError("Parameter 'area_pixels': expected [min, max], got " +
                       std::to_string(l.size()) + " values");
    }
    return {whole(l[0]), whole(l[1])};
  }
  return {100, whole(v)};
}

std::optional<Image> current_mask_entry(const ParamMap& params_dict) {
  auto it = params_dict.find("current_mask");
  if (it == params_dict.end() || it->second.is_null()) return std::nullopt;
  if (!it->second.is_image()) {
    throw TypeError(std::string("'current_mask' must be a mask, got ") + it->second.kind_phrase());
  }
  return it->second.as_image();
}

// The bounds set here are the ones percent() enforces.
OperationParameter percent_parameter(const char* name, int64_t dflt, const char* description) {
  return OperationParameter({.name = name,
                             .param_type = ParameterType::RANGE,
                             .default_value = dflt,
                             .min_value = 0,
                             .max_value = 100,
                             .description = description});
}

// cell_count lets 0 or less past the minimum of 1; the maximum of 20 still applies.
OperationParameter count_parameter(const char* name, const char* description) {
  return OperationParameter({.name = name,
                             .param_type = ParameterType::INT,
                             .default_value = 1,
                             .min_value = 1,
                             .max_value = 20,
                             .description = description});
}

}  // namespace regions
}  // namespace vx
