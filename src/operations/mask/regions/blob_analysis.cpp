/*
 * Finds the connected objects of an existing mask, filtered by area and optionally merged, and
 * reports them without changing the mask. Applying and previewing share the same start: read the
 * settings, insist on a mask, detect. Applying then records the objects, the label image and the
 * settings as metadata, draws a shape overlay if one is wanted, and hands the input mask back.
 * Previewing records no metadata and returns an image of numbered boxes instead.
 */
#include "operations/mask/regions/blob_analysis.h"

#include <opencv2/imgproc.hpp>
#include <tuple>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

constexpr const char* kNeedMask =
    "Morphological Object Analysis requires a mask from previous operations. Please add "
    "segmentation operations before this operation.";
// The same number as the upper default of "area_pixels" in get_parameters(); keep the two in step.
constexpr int64_t kFallbackMaxArea = 100000;

struct Settings {
  int64_t min_area = 0;
  int64_t max_area = 0;
  int64_t merge_distance = 0;
};

Settings read_settings(const ParamReader& args) {
  Settings s;
  std::tie(s.min_area, s.max_area) = regions::area_limits(args, kFallbackMaxArea);
  s.merge_distance = regions::pixel_size(args, "merge_distance", true);
  return s;
}

std::string detecting_text(const Settings& s) {
  return "Detecting objects (area: " + std::to_string(s.min_area) + "-" +
         std::to_string(s.max_area) + "px, merge=" + std::to_string(s.merge_distance) + "px)";
}

// Shape colours, red first as the overlay stores them.
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kYellow(255, 255, 0);
const cv::Scalar kBlue(0, 0, 255);
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kBlack(0, 0, 0);

int trunc_coord(double v) { return static_cast<int>(text::trunc_int(v)); }

// Everything one object leaves in the overlay: its outer outlines and the
// shapes of the largest one, its bounding box and its number. The outlines
// are found inside the object's bounding box only.
void draw_object(cv::Mat& overlay, const Image& labels, const DetectedRegion& obj, int number,
                 int t) {
  // The box must lie inside the label image, because it is used below to cut out a part of it and
  // OpenCV throws for a region that reaches outside.
  const cv::Rect box(obj.x, obj.y, obj.width, obj.height);
  cv::Mat isolated;
  // Gives 255 where the pixel carries this object's label and 0 elsewhere, so a neighbour that
  // reaches into the same bounding box is not outlined with it.
  cv::compare(labels.mat()(box), static_cast<double>(obj.label), isolated, cv::CMP_EQ);
  std::vector<std::vector<cv::Point>> contours;
  // The outlines are found in coordinates of the cut-out; the offset moves them back to the whole
  // image, where they are drawn. With an object at x = 40, a point in column 3 of the cut-out
  // becomes x = 43. RETR_EXTERNAL leaves out the edges of holes.
  cv::findContours(isolated, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                   cv::Point(obj.x, obj.y));
  if (!contours.empty()) {
    cv::drawContours(overlay, contours, -1, kWhite, t);
    // Starting from the first outline keeps `main` valid even when every area is 0, as for a
    // single pixel, whose outline encloses nothing. The strict comparison keeps the earlier of two
    // equal areas.
    size_t main = 0;
    double main_area = cv::contourArea(contours[0]);
    for (size_t i = 1; i < contours.size(); ++i) {
      const double a = cv::contourArea(contours[i]);
      if (a > main_area) {
        main = i;
        main_area = a;
      }
    }
    const std::vector<cv::Point>& outline = contours[main];
    std::vector<cv::Point> hull;
    cv::convexHull(outline, hull);
    // From here on each shape is painted over the previous ones, so where the hull runs along the
    // outline the yellow line hides the white one. Hull, circle and rotated rectangle describe the
    // largest outline only, while the white lines show all of them.
    cv::drawContours(overlay, std::vector<std::vector<cv::Point>>{hull}, -1, kYellow, t);
    cv::Point2f centre;
    float radius = 0.0f;
    cv::minEnclosingCircle(outline, centre, radius);
    cv::circle(overlay, cv::Point(trunc_coord(centre.x), trunc_coord(centre.y)),
               trunc_coord(radius), kBlue, t);
    cv::Point2f corners[4];
    cv::minAreaRect(outline).points(corners);
    std::vector<cv::Point> rect;
    // Corners of the rotated rectangle can fall outside the image, even at negative coordinates;
    // OpenCV clips the lines when drawing.
    for (const cv::Point2f& p : corners) rect.emplace_back(trunc_coord(p.x), trunc_coord(p.y));
    cv::polylines(overlay, std::vector<std::vector<cv::Point>>{rect}, true, kMagenta, t);
  }
  cv::rectangle(overlay, cv::Point(obj.x, obj.y), cv::Point(obj.x + obj.width, obj.y + obj.height),
                kGreen, t);

  // The shorter side picks the number style, so a long thin object is judged by its width across.
  const regions::NumberStyle style = regions::overlay_number_style(std::min(obj.width, obj.height));
  const std::string text = std::to_string(number);
  int baseline = 0;
  const cv::Size size =
      cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, style.font_scale, style.thickness, &baseline);
  // putText() takes the left end of the baseline as origin, so the number normally sits just above
  // the box. Near the top edge it is pushed down to stay visible: with a text height of 10 and a
  // baseline of 4, an object at y = 50 gets max(14, 44) = 44, and one at y = 5 gets max(14, -1) =
  // 14.
  const cv::Point origin(obj.x, std::max(size.height + baseline, obj.y - baseline - 2));
  // The black text goes first and is 2 pixels thicker, which leaves a dark rim around the white
  // text and keeps it readable on any shape colour.
  cv::putText(overlay, text, origin, cv::FONT_HERSHEY_SIMPLEX, style.font_scale, kBlack,
              style.thickness + 2, cv::LINE_AA);
  cv::putText(overlay, text, origin, cv::FONT_HERSHEY_SIMPLEX, style.font_scale, kWhite,
              style.thickness, cv::LINE_AA);
}

}  // namespace

std::vector<OperationParameter> MorphologicalObjectAnalysis::get_parameters() {
  return {
      OperationParameter(
          {.name = "area_pixels",
           .param_type = ParameterType::IMAGE_PIXEL_RANGE,
           .default_value = Value::list({100, 100000}),
           .min_value = 1,
           .max_value = 10000000,
           .description =
               "Object area filter [min, max] in pixels. Max auto-scales to image size."}),
      OperationParameter({.name = "merge_distance",
                          .param_type = ParameterType::RANGE,
                          .default_value = 0,
                          .min_value = 0,
                          .max_value = 100,
                          .description = "Merge nearby objects (pixels). Closes gaps between "
                                         "fragments. 0=disabled, 5-20=typical"}),
      OperationParameter({.name = "info_label",
                          .param_type = ParameterType::INFO_LABEL,
                          .default_value = "Click Preview to detect objects",
                          .description = "Status"}),
  };
}

std::vector<DetectedRegion> MorphologicalObjectAnalysis::_sort_regions_left_to_right_top_to_bottom(
    const std::vector<DetectedRegion>& regions) const {
  return regions::sort_regions(regions, regions::DetectionStyle::Morphology);
}

// The regions and the label image belong together: draw_object() finds an object's pixels by
// comparing the image with the region's `label`, so the two must come from the same detection.
std::pair<std::vector<DetectedRegion>, Image> MorphologicalObjectAnalysis::_find_connected_regions(
    const Image& current_mask, int64_t min_area, int64_t max_area, int64_t merge_distance) const {
  regions::Detection d = regions::find_connected_regions(
      current_mask, min_area, max_area, merge_distance, regions::DetectionStyle::Morphology);
  return {std::move(d.regions), std::move(d.labels)};
}

std::optional<Image> MorphologicalObjectAnalysis::do_apply(const CaptureSet& /*image_stack*/,
                                                           const std::optional<Image>& current_mask,
                                                           const ParamMap& params) {
  current_parameters = params;
  const Settings s = read_settings(read_params(params));
  if (!current_mask) throw ValueError(kNeedMask);
  logger.info("Morphological Analysis: " + detecting_text(s));
  const auto [objects, labels] =
      _find_connected_regions(*current_mask, s.min_area, s.max_area, s.merge_distance);
  const size_t n = objects.size();
  logger.info("Morphological Analysis: Detected " + std::to_string(n) +
              " valid objects (sorted left->right, top->bottom)");

  ValueMap parameters;
  parameters["min_area_pixels"] = s.min_area;
  parameters["max_area_pixels"] = s.max_area;
  parameters["merge_distance"] = s.merge_distance;
  ValueList valid_objects;
  valid_objects.reserve(n);
  for (const DetectedRegion& obj : objects) valid_objects.push_back(detected_region_value(obj));
  ValueMap data;
  // Copied here, not moved, because the same settings are recorded once more on their own below.
  data["parameters"] = parameters;
  data["valid_objects"] = std::move(valid_objects);
  data["labels"] = labels;
  record_operation_metadata("morphology_data", Value(std::move(data)));
  record_operation_metadata("morphology_parameters", Value(std::move(parameters)));
  logger.debug("Morphological Analysis: Stored detection data for " + std::to_string(n) +
               " objects in operation_metadata");
  update_info_label("Detected " + std::to_string(n) + " objects");
  // The metadata and the info label are complete by now, so leaving early skips nothing but the
  // drawing.
  if (!overlay_wanted) return current_mask;

  viz_overlay = regions::black_overlay(labels.rows(), labels.cols());
  // A reference into viz_overlay, so the shapes are drawn straight into the stored image.
  cv::Mat& overlay = viz_overlay->mutable_mat();
  const int t = regions::line_thickness(labels.rows());
  // Numbers start at 1 and follow the order of "valid_objects": the object drawn as 3 is the
  // element at index 2.
  for (size_t k = 0; k < n; ++k)
    draw_object(overlay, labels, objects[k], static_cast<int>(k + 1), t);
  logger.info("Morphological Analysis: Generated shape overlay for " + std::to_string(n) +
              " objects");
  return current_mask;
}

// Uses the same settings and detection as do_apply(), so both find the same objects for the same
// mask and parameters.
std::optional<Image> MorphologicalObjectAnalysis::do_preview(
    const CaptureSet&, const std::optional<Image>& current_mask, const ParamMap& params) {
  current_parameters = params;
  const Settings s = read_settings(read_params(params));
  if (!current_mask) throw ValueError(kNeedMask);
  logger.info("Morphological Analysis Preview: " + detecting_text(s));
  const auto [objects, labels] =
      _find_connected_regions(*current_mask, s.min_area, s.max_area, s.merge_distance);
  const std::string n = std::to_string(objects.size());
  logger.info("Morphological Analysis Preview: Detected " + n +
              " valid objects (sorted left->right, top->bottom)");
  update_info_label("Detected " + n + " objects");
  logger.info("Morphological Analysis Preview: Detected " + n + " objects");

  std::vector<regions::Box> boxes;
  boxes.reserve(objects.size());
  for (const DetectedRegion& obj : objects) boxes.push_back(regions::bounding_box(obj));
  Image preview =
      regions::numbered_boxes_preview(boxes, current_mask->rows(), current_mask->cols());
  logger.info("Morphological Analysis Preview: Returning mask with " + n +
              " numbered regions (numbers as holes)");
  return preview;
}

// The name given here is the key under which the registry files the class, so
// get_mask_operation("blob_analysis") depends on it.
OperationModule blob_analysis_module() {
  return mask_operation_module<MorphologicalObjectAnalysis>("blob_analysis");
}

}  // namespace vx
