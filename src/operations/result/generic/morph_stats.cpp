/*
 * Measures the shape of the objects in a capture and returns a table with a row per object and a
 * picture of their outlines. do_run() takes the objects from stored analysis data when there is
 * any, else finds them as connected components of the mask. measure() then cuts each object out of
 * the label map and computes its record in parallel, keeping the candidate order. Table and
 * picture are built from the same records, so row numbers and drawn numbers agree. An object that
 * cannot be measured is left out, while an error outside the single object's calculation fails the
 * whole run.
 */
#include "operations/result/generic/morph_stats.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>
#include <numbers>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/text_form.h"
#include "operations/framework/colormap.h"
#include "operations/mask/regions/region_kit.h"
#include "operations/result/generic/label_kit.h"
#include "operations/result/index_operation.h"

namespace vx {
namespace {

constexpr const char* kNeedAnalysis =
    "Morphological Statistics requires 'Morphological Object Analysis' mask operation in "
    "workflow.";
constexpr const char* kPrefix = "Morphological Statistics: ";

// Shape colours, red first as the picture stores them.
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kYellow(255, 255, 0);
const cv::Scalar kBlue(0, 0, 255);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kLegendText(200, 200, 200);
constexpr int kShapeThickness = 2;
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// A legend line's colour and wording. The colours are the constants draw_object() draws with, so a
// changed constant alters the shape and its legend together.
struct LegendEntry {
  cv::Scalar colour;
  const char* label;
};
const std::array<LegendEntry, 5> kLegend = {{{kWhite, "Contour"},
                                             {kYellow, "Convex hull"},
                                             {kBlue, "Min circle"},
                                             {kGreen, "Bounding box"},
                                             {kMagenta, "Rotated rect"}}};

// One table column: its header, the record key it shows and its rounding
// (decimals; -1: a whole number as stored).
struct Column {
  const char* name;
  // Must be one of ObjectMorphology::keys(); with any other text get() throws KeyError and the run
  // fails.
  const char* key;
  int decimals;
};
// A boolean parameter together with the table columns it turns on.
struct Switch {
  const char* name;
  const char* description;
  std::vector<Column> columns;
};

const std::vector<Switch>& switches() {
  // The order here is the order of the parameters and of the table columns. The table is static
  // because switches_on() hands out pointers into it.
  static const std::vector<Switch> table = {
      {"include_area", "Area (Area_px)", {{"Area_px", "area", 2}}},
      {"include_perimeter",
       "Perimeter & total edge length (Perimeter_px, Total_Edge_Length_px)",
       {{"Perimeter_px", "perimeter", 2}, {"Total_Edge_Length_px", "total_edge_length", 2}}},
      {"include_dimensions",
       "Bounding box dimensions (Width_px, Height_px)",
       {{"Width_px", "width", -1}, {"Height_px", "height", -1}}},
      {"include_center_of_mass",
       "Center of mass position (Center_of_Mass_X, Center_of_Mass_Y)",
       {{"Center_of_Mass_X", "center_of_mass_x", 2}, {"Center_of_Mass_Y", "center_of_mass_y", 2}}},
      {"include_bbox_position",
       "Bounding box top-left corner (BBox_X, BBox_Y)",
       {{"BBox_X", "bbox_x", -1}, {"BBox_Y", "bbox_y", -1}}},
      {"include_circularity",
       "Circularity (Circularity, 0-1 where 1 = perfect circle)",
       {{"Circularity", "circularity", 4}}},
      {"include_solidity",
       "Solidity - area / convex hull area (Solidity)",
       {{"Solidity", "solidity", 4}}},
      {"include_extent", "Extent - area / bounding box area (Extent)", {{"Extent", "extent", 4}}},
      {"include_aspect_ratio",
       "Aspect ratio - bounding box width / height (Aspect_Ratio)",
       {{"Aspect_Ratio", "aspect_ratio", 4}}},
      {"include_equivalent_diameter",
       "Equivalent diameter - diameter of circle with same area (Equivalent_Diameter_px)",
       {{"Equivalent_Diameter_px", "equivalent_diameter", 2}}},
      {"include_longest_path",
       "Longest path / Feret diameter - max distance between hull points (Longest_Path_px)",
       {{"Longest_Path_px", "longest_path", 2}}},
      {"include_convex_hull",
       "Convex hull (Convex_Hull_Area_px, Convex_Hull_Vertices)",
       {{"Convex_Hull_Area_px", "convex_hull_area", 2},
        {"Convex_Hull_Vertices", "convex_hull_vertices", -1}}},
      {"include_rotated_rect",
       "Min-area rotated rect (RotRect_Center_X/Y, Width_px, Height_px, Angle_deg)",
       {{"RotRect_Center_X", "rot_rect_center_x", 2},
        {"RotRect_Center_Y", "rot_rect_center_y", 2},
        {"RotRect_Width_px", "rot_rect_width", 2},
        {"RotRect_Height_px", "rot_rect_height", 2},
        {"RotRect_Angle_deg", "rot_rect_angle", 2}}},
      {"include_min_circle",
       "Min enclosing circle (Min_Circle_Center_X/Y, Radius_px, Diameter_px)",
       {{"Min_Circle_Center_X", "min_enclosing_circle_center_x", 2},
        {"Min_Circle_Center_Y", "min_enclosing_circle_center_y", 2},
        {"Min_Circle_Radius_px", "min_enclosing_circle_radius", 2},
        {"Min_Circle_Diameter_px", "min_enclosing_circle_diameter", 2}}},
  };
  return table;
}

// The switches that are on, in table order whatever the order of the parameters; do_run() uses the
// list for both header and rows, which keeps them aligned.
std::vector<const Switch*> switches_on(const ParamReader& args) {
  std::vector<const Switch*> on;
  for (const Switch& s : switches()) {
    if (args.flag(s.name)) on.push_back(&s);
  }
  return on;
}

// The label of an object as a whole number: a number (or a truth value)
// truncated toward zero; TypeError naming the argument otherwise.
int64_t label_number(const Value& label_id) {
  if (!(label_id.is_number() || label_id.is_bool())) {
    throw TypeError(std::string("label_id must be a number, got ") + label_id.kind_phrase());
  }
  // An integer is taken as it is, since a detour through floating point could change a large one;
  // 7.9 becomes 7.
  return label_id.is_int() ? label_id.as_int() : text::trunc_int(label_id.as_number());
}

// The label-map value that a label equals, if any: a fractional or
// non-finite label matches no pixel.
std::optional<int64_t> pixel_label(const Value& label) {
  if (label.is_int()) return label.as_int();
  if (label.is_bool()) return label.as_bool() ? 1 : 0;
  const double v = label.as_number();
  // The range is tested before the cast, which is undefined for values that do not fit. 3.0 passes
  // and gives 3; 3.5 and NaN fail the first test, infinity the second.
  if (std::trunc(v) != v || !(v >= -text::kWholeNumberLimit && v < text::kWholeNumberLimit))
    return std::nullopt;
  return static_cast<int64_t>(v);
}

// A missing key becomes a KeyError, which do_run() turns into a failed result. The reference
// returned lives as long as the map.
const Value& entry(const ValueMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw KeyError(key);
  return it->second;
}

const ValueMap& mapping(const Value& v, const std::string& what) {
  if (!v.is_map()) throw TypeError(what + " must be a mapping, got " + v.kind_phrase());
  return v.as_map();
}

int trunc_coord(double v) {
  // Limited to half the int range, so the cast cannot overflow and the sum of two such coordinates
  // still fits an int.
  return static_cast<int>(std::clamp<int64_t>(text::trunc_int(v), INT_MIN / 2, INT_MAX / 2));
}

// One object to measure: its label as given, the label-map value it
// stands for and the box of its pixels (empty: it has none).
struct Candidate {
  Value label;
  std::optional<int64_t> value;
  cv::Rect box;
};

// The label map and the objects to measure in it; the boxes are in the map's coordinates.
struct Objects {
  Image label_map;
  std::vector<Candidate> candidates;
};

// 8-bit working mask: mask x 255 converted as astype does.
Image working_mask(const Image& mask) {
  if (mask.dtype() == DType::Bool) {
    cv::Mat out;
    // The comparison itself writes 255 for set pixels and 0 for the others, so no scaling is
    // needed.
    cv::compare(mask.mat(), 0, out, cv::CMP_NE);
    return Image(out, DType::UInt8);
  }
  const Image d = arr::astype(mask, DType::Float64);
  // Multiplied in Float64 because OpenCV would saturate the product in a narrower type; what
  // becomes of values above 255 is left to arr::astype().
  const cv::Mat scaled = d.mat() * 255.0;
  return arr::astype(Image(scaled, DType::Float64), DType::UInt8);
}

// Builds the candidates from the "valid_objects" and "labels" entries of a stored analysis. The
// label map is tallied over all its pixels for the boxes and, for a region run, once more inside
// the region to decide which objects stay.
Objects stored_objects(const ValueMap& data, const CaptureSet& capture) {
  Objects out;
  const ValueList& valid = entry(data, "valid_objects").as_list();
  out.label_map = entry(data, "labels").as_image();
  if (out.label_map.channels() != 1) {
    throw ValueError("Label map must have two dimensions, got shape " + out.label_map.shape_text());
  }
  logger.info(std::string(kPrefix) + "Using cached detection (" + std::to_string(valid.size()) +
              " objects, skipping re-detection)");
  // The crop of a region run marks the cut label map; objects that have no
  // pixel in the region's mask (neighbouring regions' objects inside the
  // box) are then left out. The others are measured whole, with the pixels
  // the analysis' closing bridged, which the region's mask lacks.
  std::optional<Image> region;
  const auto roi = data.find("is_roi_context");
  if (roi != data.end() && truth(roi->second) && capture.mask()) {
    region = Image(labels::set_pixels(*capture.mask(), out.label_map), DType::UInt8);
  }
  std::vector<int64_t> values;
  for (const Value& obj : valid) {
    Candidate c;
    c.label = entry(mapping(obj, "valid_objects entry"), "label");
    // Called for its check only: a label that is not a number stops the run here, before
    // pixel_label() reads it as one.
    label_number(c.label);
    c.value = pixel_label(c.label);
    // Labels that match no pixel value are not tallied, so the tallies can be fewer than the
    // candidates.
    if (c.value) values.push_back(*c.value);
    out.candidates.push_back(std::move(c));
  }
  // Tallied without the region, so that an object reaching beyond it keeps its full box.
  const labels::LabelTallies tallies = labels::tally_labels(out.label_map, values, std::nullopt);
  std::optional<labels::LabelTallies> inside;
  if (region) inside = labels::tally_labels(out.label_map, values, region);
  // Steps through the tallies, moving on only for candidates with a value. With labels 4, 2.5 and
  // 9 the tallies 0 and 1 belong to candidates 0 and 2.
  size_t k = 0;
  for (Candidate& c : out.candidates) {
    if (!c.value) continue;
    // A candidate without a pixel in the region keeps its empty box, which makes measure() pass
    // over it.
    if (!inside || inside->tallies[k].count > 0) c.box = tallies.tallies[k].box();
    ++k;
  }
  return out;
}

// Finds the objects anew in the mask: closing when `merge` is above 0, then labelling, then the
// area limits. The component numbers serve as labels, so labels have gaps where the limits removed
// a component.
Objects fresh_objects(const Image& mask, const Value& min_area, const Value& max_area,
                      const Value& merge) {
  Image work = working_mask(mask);
  if (merge.as_number() > 0) {
    const int k = static_cast<int>(text::trunc_int(merge.as_number()));
    cv::Mat closed;
    // Closing dilates and then erodes, which joins pieces with small gaps between them; a merge
    // distance of 5.8 gives a 5 x 5 ellipse.
    cv::morphologyEx(work.mat(), closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k)));
    work = Image(closed, DType::UInt8);
  }
  cv::Mat label_mat, stats, centroids;
  // With 8-connectivity, pixels that touch only at a corner belong to one object. The count
  // includes the background as component 0, hence n - 1 in the log and a loop that starts at 1.
  const int n =
      cv::connectedComponentsWithStats(work.mat(), label_mat, stats, centroids, 8, CV_32S);
  logger.debug(std::string(kPrefix) + "Found " + std::to_string(n - 1) + " connected components");
  Objects out;
  out.label_map = Image(label_mat, DType::Int32);
  const double lo = min_area.as_number();
  const double hi = max_area.as_number();
  for (int i = 1; i < n; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    // Both limits are inclusive. The area here is a pixel count, unlike the contour area that the
    // record reports.
    if (area < lo || area > hi) continue;
    out.candidates.push_back(
        {Value(i), i,
         cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                  stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT))});
  }
  return out;
}

// Each candidate measured on its own box (widened by one pixel), in
// parallel; the records come back in candidate order.
std::vector<ObjectMorphology> measure(const Objects& objects) {
  const int H = objects.label_map.rows();
  const int W = objects.label_map.cols();
  const std::vector<int64_t> shape{H, W};
  const cv::Rect frame(0, 0, W, H);
  // Each candidate has a slot of its own, so the threads write without a lock and the order
  // survives. A slot stays empty for an object that is skipped or gives no record.
  std::vector<std::optional<ObjectMorphology>> measured(objects.candidates.size());
  // An exception must not leave the loop body on a worker thread. The first one is kept and thrown
  // again on the calling thread once the loop is done.
  std::exception_ptr failure;
  std::mutex failure_mutex;
  parallel_loop(
      cv::Range(0, static_cast<int>(objects.candidates.size())), static_cast<int64_t>(H) * W,
      [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
          try {
            const Candidate& c = objects.candidates[static_cast<size_t>(i)];
            if (!c.value || c.box.empty()) continue;
            // The extra pixel puts a rim of background around the object, except at the edge of
            // the image: a box at (0, 5) of 10 x 4 widens to (-1, 4) of 12 x 6 and is cut to (0,
            // 4) of 11 x 6.
            const cv::Rect box(c.box.x - 1, c.box.y - 1, c.box.width + 2, c.box.height + 2);
            const cv::Rect cut = box & frame;
            // Pixels of other labels within the box become 0, so neighbours do not disturb the
            // outline.
            const cv::Mat crop = labels::object_mask(objects.label_map, *c.value, cut, nullptr);
            // The corner of the cut is passed as offset, which moves the contour points from crop
            // to image coordinates.
            measured[static_cast<size_t>(i)] =
                MorphologicalStatistics::_calculate_object_morphology(Image(crop, DType::UInt8),
                                                                      c.label, shape, cut.tl());
          } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
          }
        }
      });
  if (failure) std::rethrow_exception(failure);
  std::vector<ObjectMorphology> records;
  for (std::optional<ObjectMorphology>& m : measured) {
    // Empty slots are dropped here, so a record's index can differ from its candidate's.
    if (m) records.push_back(std::move(*m));
  }
  return records;
}

// Draws one record's shapes and its number in image coordinates. Later shapes cover earlier ones,
// and the number comes last so that it stays on top.
void draw_object(cv::Mat& canvas, const ObjectMorphology& rec, int number) {
  cv::drawContours(canvas, std::vector<std::vector<cv::Point>>{rec._contour}, -1, kWhite,
                   kShapeThickness);
  cv::drawContours(canvas, std::vector<std::vector<cv::Point>>{rec._hull}, -1, kYellow,
                   kShapeThickness);
  cv::circle(canvas,
             cv::Point(trunc_coord(rec.min_enclosing_circle_center_x),
                       trunc_coord(rec.min_enclosing_circle_center_y)),
             trunc_coord(rec.min_enclosing_circle_radius), kBlue, kShapeThickness);
  const int x = static_cast<int>(rec.bbox_x);
  const int y = static_cast<int>(rec.bbox_y);
  cv::rectangle(canvas, cv::Point(x, y),
                cv::Point(x + static_cast<int>(rec.width), y + static_cast<int>(rec.height)),
                kGreen, kShapeThickness);
  cv::Point2f corners[4];
  // The corners come from the rectangle as OpenCV gave it; the rot_rect_* numbers may have sides
  // swapped and the angle turned.
  rec._rot_rect.points(corners);
  std::vector<cv::Point> box;
  for (const cv::Point2f& p : corners) box.emplace_back(trunc_coord(p.x), trunc_coord(p.y));
  cv::polylines(canvas, std::vector<std::vector<cv::Point>>{box}, true, kMagenta, kShapeThickness);

  const ObjectNumberStyle style =
      MorphologicalStatistics::object_number_style(rec.width, rec.height);
  const std::string text = std::to_string(number);
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, kFont, style.font_scale, style.thickness, &baseline);
  // The number sits above the box, but never so high that it leaves the picture. With text height
  // 10 and baseline 4, a box at y 50 puts the origin at 44, and one at y 3 at 14 instead of -3.
  const cv::Point origin(x, std::max(size.height + baseline, y - baseline - 2));
  // The thicker black text goes first; the white text over it leaves a dark rim that keeps the
  // number readable on any shape.
  cv::putText(canvas, text, origin, kFont, style.font_scale, kBlack, style.rim_thickness,
              cv::LINE_AA);
  cv::putText(canvas, text, origin, kFont, style.font_scale, kWhite, style.thickness, cv::LINE_AA);
}

}  // namespace

// ---- Object record ----

const std::array<std::string_view, 30>& ObjectMorphology::keys() {
  // The position of a key is the case number in get(), so the two must change together.
  static const std::array<std::string_view, 30> k = {
      "label",
      "area",
      "perimeter",
      "total_edge_length",
      "width",
      "height",
      "center_of_mass_x",
      "center_of_mass_y",
      "bbox_x",
      "bbox_y",
      "circularity",
      "solidity",
      "extent",
      "aspect_ratio",
      "equivalent_diameter",
      "longest_path",
      "convex_hull_area",
      "convex_hull_vertices",
      "rot_rect_center_x",
      "rot_rect_center_y",
      "rot_rect_width",
      "rot_rect_height",
      "rot_rect_angle",
      "min_enclosing_circle_center_x",
      "min_enclosing_circle_center_y",
      "min_enclosing_circle_radius",
      "min_enclosing_circle_diameter",
      "_contour",
      "_hull",
      "_rot_rect",
  };
  return k;
}

namespace {
// The points as a list of [x, y] pairs.
Value points_value(const std::vector<cv::Point>& points) {
  ValueList out;
  out.reserve(points.size());
  for (const cv::Point& p : points) out.push_back(Value::list({p.x, p.y}));
  return Value(std::move(out));
}
}  // namespace

// Looks the key up in keys() and returns the field for its position: "perimeter" is at 2 and so
// reaches case 2. An unknown key yields position 30, which falls to the default and throws
// KeyError.
Value ObjectMorphology::get(std::string_view key) const {
  const auto& k = keys();
  const auto it = std::find(k.begin(), k.end(), key);
  switch (it - k.begin()) {
    case 0: return label;
    case 1: return area;
    case 2: return perimeter;
    case 3: return total_edge_length;
    case 4: return width;
    case 5: return height;
    case 6: return center_of_mass_x;
    case 7: return center_of_mass_y;
    case 8: return bbox_x;
    case 9: return bbox_y;
    case 10: return circularity;
    case 11: return solidity;
    case 12: return extent;
    case 13: return aspect_ratio;
    case 14: return equivalent_diameter;
    case 15: return longest_path;
    case 16: return convex_hull_area;
    case 17: return convex_hull_vertices;
    case 18: return rot_rect_center_x;
    case 19: return rot_rect_center_y;
    case 20: return rot_rect_width;
    case 21: return rot_rect_height;
    case 22: return rot_rect_angle;
    case 23: return min_enclosing_circle_center_x;
    case 24: return min_enclosing_circle_center_y;
    case 25: return min_enclosing_circle_radius;
    case 26: return min_enclosing_circle_diameter;
    case 27: return points_value(_contour);
    case 28: return points_value(_hull);
    case 29:
      // Nested as [[centre x, centre y], [width, height], angle], with the values before the
      // longer side is made the width.
      return Value::list({Value::list({_rot_rect.center.x, _rot_rect.center.y}),
                          Value::list({_rot_rect.size.width, _rot_rect.size.height}),
                          _rot_rect.angle});
    default: throw KeyError(std::string(key));
  }
}

// ---- Class ----

std::vector<OperationParameter> MorphologicalStatistics::_parameters() {
  // One boolean parameter per switch, on by default, under the name that switches_on() later asks
  // for.
  std::vector<OperationParameter> out;
  for (const Switch& s : switches()) {
    out.emplace_back(OperationParameter::Fields{.name = s.name,
                                                .param_type = ParameterType::BOOL,
                                                .default_value = true,
                                                .description = s.description});
  }
  return out;
}

// Measures the largest outer contour of the mask; `offset` is added to its points, so positions
// come out in image coordinates. The result is empty when there is no contour, when it has too few
// points or no area, and after an exception, which is logged. Only a label that is not a number
// throws to the caller, because it is converted ahead of the try block for use in the error
// message. Of `image_shape` only the number of values is checked.
std::optional<ObjectMorphology> MorphologicalStatistics::_calculate_object_morphology(
    const Image& label_mask, const Value& label_id, const std::vector<int64_t>& image_shape,
    cv::Point offset) {
  const int64_t label = label_number(label_id);
  try {
    if (image_shape.size() != 2) {
      throw ValueError("image_shape must be (rows, cols), got " +
                       std::to_string(image_shape.size()) + " values");
    }
    const bool bytes = label_mask.dtype() == DType::Bool || label_mask.dtype() == DType::UInt8;
    const Image mask8 = bytes ? label_mask : arr::astype(label_mask, DType::UInt8);

    std::vector<std::vector<cv::Point>> all;
    std::vector<std::vector<cv::Point>> outer;
    // Two searches: this list includes the edges of holes and feeds total_edge_length, while the
    // outer contours below supply the shape to measure.
    cv::findContours(mask8.mat(), all, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE, offset);
    cv::findContours(mask8.mat(), outer, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, offset);
    if (outer.empty()) return std::nullopt;

    // A label may consist of separate pieces; the one with the largest contour area stands for the
    // object, the first one on a tie.
    size_t main = 0;
    double main_area = cv::contourArea(outer[0]);
    for (size_t i = 1; i < outer.size(); ++i) {
      const double a = cv::contourArea(outer[i]);
      if (a > main_area) {
        main = i;
        main_area = a;
      }
    }
    ObjectMorphology r;
    r._contour = std::move(outer[main]);
    const std::vector<cv::Point>& contour = r._contour;
    // CHAIN_APPROX_SIMPLE keeps only the end points of straight runs, so this counts corner
    // points, not border pixels.
    if (contour.size() < 5) return std::nullopt;

    r.label = label;
    // The contour runs through the centres of the border pixels, so the area is smaller than the
    // pixel count: a side of 10 pixels is 9 long. Holes are not subtracted.
    r.area = cv::contourArea(contour);
    r.perimeter = cv::arcLength(contour, true);
    // A line one pixel wide is traced there and back, encloses nothing and ends here. The
    // divisions below rely on both values being nonzero.
    if (r.area == 0.0 || r.perimeter == 0.0) return std::nullopt;
    // Sums the main outline, the outlines of other pieces and the edges of holes, whereas the
    // perimeter covers the main outline alone.
    for (const auto& c : all) r.total_edge_length += cv::arcLength(c, true);

    // The box counts pixels with both ends included: columns 10 to 14 give a width of 5.
    const cv::Rect box = cv::boundingRect(contour);
    r.bbox_x = box.x;
    r.bbox_y = box.y;
    r.width = box.width;
    r.height = box.height;

    const cv::Moments m = cv::moments(contour);
    // The moments are those of the filled outline, so holes do not shift the centre. Without area
    // the centre of the box is used.
    if (m.m00 != 0.0) {
      r.center_of_mass_x = m.m10 / m.m00;
      r.center_of_mass_y = m.m01 / m.m00;
    } else {
      r.center_of_mass_x = static_cast<double>(r.bbox_x) + static_cast<double>(r.width) / 2.0;
      r.center_of_mass_y = static_cast<double>(r.bbox_y) + static_cast<double>(r.height) / 2.0;
    }

    cv::convexHull(contour, r._hull);
    r.convex_hull_area = cv::contourArea(r._hull);
    r.convex_hull_vertices = static_cast<int64_t>(r._hull.size());
    r.solidity = r.convex_hull_area > 0 ? r.area / r.convex_hull_area : 0.0;
    // A circle of radius 10 has area 314.16 and perimeter 62.83, which gives 1; a square of side
    // 10 gives 4 x pi x 100 / 1600 = 0.785.
    r.circularity =
        r.perimeter > 0 ? (4.0 * std::numbers::pi * r.area) / (r.perimeter * r.perimeter) : 0.0;
    const int64_t box_area = r.width * r.height;
    r.extent = box_area > 0 ? r.area / static_cast<double>(box_area) : 0.0;
    r.aspect_ratio =
        r.height > 0 ? static_cast<double>(r.width) / static_cast<double>(r.height) : 0.0;
    // Area = pi x d x d / 4 solved for d: an area of 314.16 gives 20.
    r.equivalent_diameter = std::sqrt((4.0 * r.area) / std::numbers::pi);

    cv::Point2f centre;
    float radius = 0.0f;
    cv::minEnclosingCircle(contour, centre, radius);
    r.min_enclosing_circle_center_x = centre.x;
    r.min_enclosing_circle_center_y = centre.y;
    r.min_enclosing_circle_radius = radius;
    r.min_enclosing_circle_diameter = 2.0 * static_cast<double>(radius);

    r._rot_rect = cv::minAreaRect(contour);
    r.rot_rect_center_x = r._rot_rect.center.x;
    r.rot_rect_center_y = r._rot_rect.center.y;
    double w = r._rot_rect.size.width;
    double h = r._rot_rect.size.height;
    double angle = r._rot_rect.angle;
    // Makes the width the longer side. Swapping the sides turns the rectangle's axis by 90
    // degrees, and the modulo keeps the angle from 0 up to but not including 180: 10 x 30 at 20
    // degrees becomes 30 x 10 at 110. Without a swap the angle stays as OpenCV gave it.
    if (w < h) {
      std::swap(w, h);
      angle = text::floor_mod(angle + 90.0, 180.0);
    }
    r.rot_rect_width = w;
    r.rot_rect_height = h;
    r.rot_rect_angle = angle;

    // The two points farthest apart are always corners of the convex hull, so comparing the hull's
    // pairs is enough. The work grows with the square of its vertices: 20 make 190 pairs.
    double best = 0.0;
    for (size_t i = 0; i < r._hull.size(); ++i) {
      for (size_t j = i + 1; j < r._hull.size(); ++j) {
        const double dx = static_cast<double>(r._hull[i].x) - r._hull[j].x;
        const double dy = static_cast<double>(r._hull[i].y) - r._hull[j].y;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d > best) best = d;
      }
    }
    r.longest_path = best;
    return r;
  } catch (const std::exception& e) {
    logger.error(std::string(kPrefix) + "Failed to calculate properties for object " +
                 std::to_string(label) + " - " + IndexOperation::failure_text(e));
    // An empty result rather than a rethrow, so one bad object does not stop the others.
    return std::nullopt;
  }
}

// Works out the legend's measures for a picture width. The font scale comes first, since the
// widest label in that font decides the entry width, and this in turn the entries per row, the
// rows and the height. _build_legend_strip() draws by the same numbers.
LegendStripLayout MorphologicalStatistics::legend_strip_layout(int64_t image_width) {
  if (image_width < 0) throw ValueError("negative dimensions are not allowed");
  // Keeps the conversions of the width to int below within range.
  if (image_width > INT_MAX / 2) throw ValueError("Legend width too large");
  const double w = static_cast<double>(image_width);
  LegendStripLayout l;
  // Proportional to the width between two limits: 700 gives 0.5, anything below 392 gives 0.28 and
  // anything above 910 gives 0.65.
  l.font_scale = std::max(0.28, std::min(0.65, w / 1400.0));
  l.thickness = 1;
  // Truncated, with a lower limit for narrow pictures: a width of 1100 gives padding 13 and line
  // length 30, a width of 200 gives 4 and 18.
  l.padding = std::max(static_cast<int>(w * 0.012), 4);
  l.line_len = std::max(static_cast<int>(w * 0.028), 18);
  l.line_th = std::max(static_cast<int>(l.font_scale * 3), 2);
  for (const LegendEntry& e : kLegend) {
    int baseline = 0;
    const cv::Size s = cv::getTextSize(e.label, kFont, l.font_scale, l.thickness, &baseline);
    l.max_text_w = std::max(l.max_text_w, s.width);
    l.max_text_h = std::max(l.max_text_h, s.height);
  }
  l.entry_w = l.padding + l.line_len + l.padding + l.max_text_w + l.padding;
  l.row_h = l.max_text_h + 2 * l.padding;
  // At least one entry per row even if it does not fit, which also keeps the divisor below from
  // being zero.
  l.entries_per_row = std::max(static_cast<int>(image_width) / l.entry_w, 1);
  const int n = static_cast<int>(kLegend.size());
  // Rounded up, so that a part-filled last row counts: 5 entries at 2 per row need 3 rows.
  l.n_rows = (n + l.entries_per_row - 1) / l.entries_per_row;
  l.strip_h = l.n_rows * l.row_h + l.padding;
  return l;
}

Image MorphologicalStatistics::_build_legend_strip(int64_t image_width) {
  const LegendStripLayout l = legend_strip_layout(image_width);
  const int width = static_cast<int>(image_width);
  cv::Mat strip = cv::Mat::zeros(l.strip_h, width, CV_8UC3);
  // With no columns there is nothing to draw on; the strip still has its height.
  if (width == 0) return Image(strip, DType::UInt8);
  const int n = static_cast<int>(kLegend.size());
  for (int r = 0; r < l.n_rows; ++r) {
    const int first = r * l.entries_per_row;
    const int last = std::min(first + l.entries_per_row, n);
    // The padding after the row's last entry is left out, so the visible part is centred.
    const int row_total_w = (last - first) * l.entry_w - l.padding;
    // Negative when the row is wider than the picture: width 100 and row 105 give -3, and the row
    // is cut off on both sides.
    const int x_offset = static_cast<int>(text::floor_div(int64_t{width} - row_total_w, 2));
    // The middle of row r: with row height 20 and padding 5, row 1 is centred at 20 + 5 + 10 = 35.
    const int y_mid = r * l.row_h + l.padding + l.row_h / 2;
    for (int i = first; i < last; ++i) {
      const LegendEntry& e = kLegend[static_cast<size_t>(i)];
      const int x = x_offset + (i - first) * l.entry_w;
      cv::line(strip, cv::Point(x, y_mid), cv::Point(x + l.line_len, y_mid), e.colour, l.line_th);
      int baseline = 0;
      const int th = cv::getTextSize(e.label, kFont, l.font_scale, l.thickness, &baseline).height;
      // putText() takes the baseline, so half the text height is added to centre the label on its
      // line.
      cv::putText(strip, e.label, cv::Point(x + l.line_len + l.padding, y_mid + th / 2), kFont,
                  l.font_scale, kLegendText, l.thickness, cv::LINE_AA);
    }
  }
  return Image(strip, DType::UInt8);
}

ObjectNumberStyle MorphologicalStatistics::object_number_style(int64_t width, int64_t height) {
  // The shorter side sets the size, so a long thin object does not get a number too large for it.
  const regions::NumberStyle s = regions::overlay_number_style(std::min(width, height));
  // The rim is two pixels thicker than the text, which leaves about one pixel of black on either
  // side.
  return {s.font_scale, s.thickness, s.thickness + 2};
}

ResultRecord MorphologicalStatistics::do_run(const CaptureSet& source_capture, const ResultMap*,
                                             const ParamMap& params) {
  try {
    const ValueMap& metadata = source_capture.operation_metadata();
    const auto stored_parameters = metadata.find("morphology_parameters");
    // The detection parameters are required even when stored objects make them unnecessary for
    // finding anything; their absence is reported as the analysis not having run.
    if (stored_parameters == metadata.end()) return ResultRecord::failure(kNeedAnalysis);
    const ValueMap& detection = mapping(stored_parameters->second, "morphology_parameters");
    const Value min_area = entry(detection, "min_area_pixels");
    const Value max_area = entry(detection, "max_area_pixels");
    const auto merge_it = detection.find("merge_distance");
    // Without a stored merge distance, 0 makes fresh_objects() skip the closing.
    const Value merge = merge_it == detection.end() ? Value(0) : merge_it->second;
    logger.info(std::string(kPrefix) + "Using parameters (area=" + text::str(min_area) + "-" +
                text::str(max_area) + "px, merge=" + text::str(merge) + "px)");

    const std::optional<Image>& mask = source_capture.mask();
    if (!mask) return ResultRecord::failure("No mask found in this region");

    const auto data = metadata.find("morphology_data");
    const Objects objects =
        data != metadata.end() && !data->second.is_null()
            ? stored_objects(mapping(data->second, "morphology_data"), source_capture)
            : fresh_objects(*mask, min_area, max_area, merge);
    // The picture takes the size of the label map, because the records hold coordinates in that
    // map.
    const int H = objects.label_map.rows();
    const int W = objects.label_map.cols();
    const std::vector<ObjectMorphology> records = measure(objects);
    const std::string n = std::to_string(records.size());
    logger.info(std::string(kPrefix) + "Calculated properties for " + n + " objects");

    const std::vector<const Switch*> on = switches_on(read_params(params));
    ValueList header{"Object_ID"};
    for (const Switch* s : on) {
      for (const Column& c : s->columns) header.emplace_back(c.name);
    }
    ResultRecord record;
    record.agg_roi_batch = TableRows{header};
    record.images = OrderedMap<std::string, ResultImage>{};

    // With no objects the table consists of its header alone, and the picture is black, without
    // legend strip or overlay.
    if (records.empty()) {
      logger.info(std::string(kPrefix) +
                  "No objects detected, returning empty CSV and blank visualization");
      (*record.images)["morphology_visualization"] = Image::zeros(H, W, DType::UInt8, 3);
      return record;
    }

    for (size_t k = 0; k < records.size(); ++k) {
      // Object_ID is the position among the records counted from 1, not the label: labels 4 and 9
      // become 1 and 2, the numbers drawn below.
      ValueList row{static_cast<int64_t>(k + 1)};
      for (const Switch* s : on) {
        for (const Column& c : s->columns) {
          const Value v = records[k].get(c.key);
          // Rounding touches only the table; the records keep their full precision for the
          // drawing. Negative decimals pass the value on as stored.
          row.push_back(c.decimals < 0 ? v : Value(text::round(v.as_real(), c.decimals)));
        }
      }
      record.agg_roi_batch->push_back(std::move(row));
    }
    logger.info(std::string(kPrefix) + "Prepared per-object CSV with " + n + " objects (" +
                std::to_string(header.size() - 1) + " data columns)");

    // The canvas is the top of the picture, the colour key below it.
    const Image strip = _build_legend_strip(W);
    cv::Mat picture(H + strip.rows(), W, CV_8UC3);
    // A view into the picture, not a copy: what is drawn on it lands in the picture and is clipped
    // at its lower edge, so no shape runs into the legend.
    cv::Mat canvas = picture(cv::Rect(0, 0, W, H));
    // A new cv::Mat has undefined content. The rows below the canvas need no clearing, as the
    // strip overwrites them all.
    canvas.setTo(cv::Scalar::all(0));
    for (size_t k = 0; k < records.size(); ++k) {
      draw_object(canvas, records[k], static_cast<int>(k + 1));
    }
    logger.info(std::string(kPrefix) + "Generated visualization with " + n +
                " objects (outlines + rotated rect + numbers)");
    // The target has exactly the strip's size and type, so copyTo() writes into the picture
    // instead of allocating a new matrix.
    strip.mat().copyTo(picture(cv::Rect(0, H, W, strip.rows())));
    (*record.images)["morphology_visualization"] = ColormapMixin::_add_metadata_overlay(
        Image(picture, DType::UInt8), "Morphology Results", source_capture.name());
    return record;
  } catch (const std::exception& e) {
    const std::string text = IndexOperation::failure_text(e);
    logger.error(std::string(kPrefix) + "Error - " + text);
    // A table or picture already begun is dropped; the caller gets only the error text.
    return ResultRecord::failure(text);
  }
}

OperationModule morph_stats_module() { return result_operation_module<MorphologicalStatistics>(); }

}  // namespace vx
