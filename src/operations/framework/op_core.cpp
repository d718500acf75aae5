/*
 * Carries the shared, non-template behaviour of operations. The public apply, preview and run
 * refuse parameters that clash with their own arguments and then pass control to the virtual do_
 * methods of the concrete class. OperationClass creates an instance and narrows it to the kind the
 * caller asked for. Regions store just the tight box around their set pixels and paint it into a
 * full frame on demand. Picked rectangles pass through three forms: fractions of the image, stored
 * percents and pixel boxes.
 */
#include "operations/framework/op_core.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/file_write.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "core/tiff_codec.h"

namespace vx {

namespace {

// A named value that the call itself passes is an argument given twice.
void check_not_given(std::string_view cls, const char* method, const ParamMap& params,
                     std::initializer_list<const char*> names) {
  // Presence alone counts, whatever the value, and the first clash in the order of `names` is the
  // one reported.
  for (const char* n : names) {
    if (params.count(n)) {
      throw TypeError(std::string(cls) + "." + method + ": '" + n +
                      "' is passed by the call itself and cannot be a parameter");
    }
  }
}

}  // namespace

// ---- BaseOperation ----

ParamMap BaseOperation::validate_params(const ParamMap& params) const {
  // Goes through the class object, so the concrete class's own declaration is used and not the
  // static get_parameters() of this base, which throws.
  return operation_class().validate_params(params);
}

ParamReader BaseOperation::read_params(const ParamMap& params, ParamMap call_defaults) const {
  return ParamReader(params, operation_class().get_parameters(), std::move(call_defaults));
}

// Static, so a class hides it rather than overrides it. The class object of a mask or region
// operation calls Op::get_parameters(), which lands here when the class declares none.
std::vector<OperationParameter> BaseOperation::get_parameters() {
  throw NotImplementedError("get_parameters() is not implemented by this operation class");
}

std::string BaseOperation::get_display_name() {
  throw NotImplementedError("get_display_name() is not implemented by this operation class");
}

// This and the four pick hooks after it are neutral defaults: no image, no parameters, no items. A
// class hides just the ones it supports.
std::optional<Image> BaseOperation::get_image_data_for_pick(const CaptureSet&,
                                                            const PickInteraction&) {
  return std::nullopt;
}

ParamMap BaseOperation::params_from_pick(const PickInteraction&, const PickGeometry&,
                                         const std::optional<Image>&) {
  return {};
}

std::optional<PickItems> BaseOperation::sample_pick_items(const PickGeometry&,
                                                          const std::optional<Image>&) {
  return std::nullopt;
}

ParamMap BaseOperation::fit_from_items(const PickItems&) { return {}; }

std::optional<PickItems> BaseOperation::items_from_params(const ParamMap&) { return std::nullopt; }

// ---- Mask-chain steps ----

std::optional<Image> MaskStepOperation::apply(const CaptureSet& image_stack,
                                              const std::optional<Image>& current_mask,
                                              const ParamMap& params) {
  // Checked before the state is cleared, so a refused call leaves the failure and findings of the
  // previous run in place.
  check_not_given(class_name(), "apply", params, {"image_stack", "current_mask"});
  // Cleared ahead of do_apply, so that whatever is recorded afterwards belongs to this run, even
  // when do_apply throws.
  step_failure_.reset();
  findings_.clear();
  return do_apply(image_stack, current_mask, params);
}

std::optional<Image> MaskStepOperation::preview(const CaptureSet& image_stack,
                                                const std::optional<Image>& current_mask,
                                                const ParamMap& params) {
  check_not_given(class_name(), "preview", params, {"image_stack", "current_mask"});
  // Unlike apply, this does not reset step_failure_ and findings_, so what the last apply recorded
  // is not wiped here.
  return do_preview(image_stack, current_mask, params);
}

Value MaskStepOperation::get_parameter_value(const std::string&) const { return Value(); }

// Overriding this is also what makes has_preview() true: the class object compares the type of
// &Op::do_preview with a pointer to this base's member.
std::optional<Image> MaskStepOperation::do_preview(const CaptureSet&, const std::optional<Image>&,
                                                   const ParamMap&) {
  throw NotImplementedError(std::string(class_name()) + " has no preview");
}

// ---- Regions ----

RoiRegion::RoiRegion(const Image& frame_mask, std::string label_text) {
  if (frame_mask.channels() > 1) {
    throw ValueError("A region mask must have one channel, got shape " + frame_mask.shape_text());
  }
  // The box is the whole frame here, so in_box does nothing but shrink it to the set pixels.
  const cv::Size frame(frame_mask.cols(), frame_mask.rows());
  *this = in_box(frame, cv::Rect(cv::Point(0, 0), frame), frame_mask, std::move(label_text));
}

// `box` is in frame coordinates and may overhang the frame; `box_mask` has its origin at the box's
// corner and must cover the part of the box inside the frame.
RoiRegion RoiRegion::in_box(cv::Size frame, const cv::Rect& box, const Image& box_mask,
                            std::string label_text) {
  RoiRegion r;
  r.label = std::move(label_text);
  r.frame_ = frame;
  const cv::Rect inside = box & cv::Rect(cv::Point(0, 0), frame);
  // An empty region still keeps its label and frame size, so mask() returns an all-zero frame of
  // the right shape.
  if (inside.empty() || box_mask.empty()) return r;
  // Subtracting the box's corner turns frame coordinates into mask coordinates. A box at x = -2, 5
  // wide, leaves x = 0 to 2 inside the frame, which is read from mask column 2 on.
  const Image part(box_mask.mat()(inside - box.tl()), box_mask.dtype());
  const Image set = part.dtype() == DType::Bool ? part : arr::astype(part, DType::Bool);
  const cv::Rect tight = cv::boundingRect(set.mat());
  if (tight.empty()) return r;
  // `tight` is relative to the part inside the frame, so that part's corner is added to get back
  // to frame coordinates.
  r.box_ = tight + inside.tl();
  // clone() gives the region its own pixels; a cut-out of a cv::Mat alone would go on sharing the
  // larger buffer.
  r.box_mask_ = Image(set.mat()(tight).clone(), DType::Bool);
  return r;
}

RoiRegion RoiRegion::whole_box(cv::Size frame, const cv::Rect& box, std::string label_text) {
  RoiRegion r;
  r.label = std::move(label_text);
  r.frame_ = frame;
  // Clipping is enough here: with every pixel set, there is no tighter box to look for.
  r.box_ = box & cv::Rect(cv::Point(0, 0), frame);
  if (r.box_.empty()) {
    r.box_ = cv::Rect();
    return r;
  }
  r.box_mask_ = Image(cv::Mat(r.box_.size(), CV_8UC1, cv::Scalar(1)), DType::Bool);
  return r;
}

Image RoiRegion::mask() const {
  Image full = Image::zeros(frame_.height, frame_.width, DType::Bool);
  // The view of `full` at box_ has the size of box_mask_, so the pixels land in place and
  // everything outside the box stays zero.
  if (!empty()) box_mask_.mat().copyTo(full.mutable_mat()(box_));
  return full;
}

// Both indices count from 0: row 0, column 0 gives "A1" and row 2, column 4 gives "C5". Rows stop
// at 25 because the label has a single letter.
std::string RoiOperation::_get_excel_label(int64_t row, int64_t col) {
  if (row < 0 || row > 25) {
    throw ValueError("Row " + std::to_string(row) + " has no letter label (0 to 25)");
  }
  return std::string(1, static_cast<char>('A' + row)) + std::to_string(col + 1);
}

// ---- Multi-rectangle picks ----

std::optional<PickItems> MultiRectPickMixin::sample_pick_items(const PickGeometry& geometry,
                                                               const std::optional<Image>&) {
  const auto* rects = std::get_if<PickRects>(&geometry);
  // Another kind of geometry gives nullopt, which differs from the empty list that a PickRects
  // without rectangles gives.
  if (!rects) return std::nullopt;
  return PickItems(rects->rects.begin(), rects->rects.end());
}

namespace {

const char* item_kind(const PickItem& item) {
  if (std::holds_alternative<PickPoint>(item)) return "a point";
  if (std::holds_alternative<PickRect>(item)) return "a rectangle";
  return "a list";
}

double pct_number(const Value& v) {
  if (!(v.is_int() || v.is_real() || v.is_bool())) {
    throw TypeError(std::string("A rectangle's values must be numbers, got ") + v.kind_phrase());
  }
  return v.as_number();
}

}  // namespace

// Stores fractions as percents with 4 decimals: a width of 0.123456789 becomes 12.3457.
// items_from_params reads the same "rects" entry back, exact only to those decimals. One item of
// another kind throws, and nothing is returned for the rest.
ParamMap MultiRectPickMixin::fit_from_items(const PickItems& items) {
  ValueList rects;
  for (const auto& item : items) {
    const auto* r = std::get_if<PickRect>(&item);
    if (!r) {
      throw TypeError(std::string("A picked item must be a rectangle, got ") + item_kind(item));
    }
    rects.push_back(
        Value::list({text::round(r->cx_norm * 100.0, 4), text::round(r->cy_norm * 100.0, 4),
                     text::round(r->w_norm * 100.0, 4), text::round(r->h_norm * 100.0, 4)}));
  }
  ParamMap out;
  out["rects"] = Value(std::move(rects));
  return out;
}

std::optional<PickItems> MultiRectPickMixin::items_from_params(const ParamMap& params) {
  auto it = params.find("rects");
  // A value that truth() rejects counts as absent. This comes before the type check, so such a
  // value gives nullopt and not a TypeError.
  if (it == params.end() || !truth(it->second)) return std::nullopt;
  if (!it->second.is_list()) {
    throw TypeError(std::string("'rects' must be a list of rectangles, got ") +
                    it->second.kind_phrase());
  }
  PickItems out;
  for (const Value& r : it->second.as_list()) {
    if (!r.is_list()) {
      throw TypeError(std::string("A stored rectangle must be a list [cx, cy, w, h], got ") +
                      r.kind_phrase());
    }
    const ValueList& e = r.as_list();
    // Entries after the fourth are ignored here, while _rect_pct_to_pixels insists on exactly
    // four.
    if (e.size() < 4) {
      throw IndexError("A stored rectangle needs four numbers [cx, cy, w, h], got " +
                       std::to_string(e.size()));
    }
    out.emplace_back(PickRect{pct_number(e[0]) / 100.0, pct_number(e[1]) / 100.0,
                              pct_number(e[2]) / 100.0, pct_number(e[3]) / 100.0});
  }
  return out;
}

// Turns centre and size in percent into pixel corners, with x2 and y2 exclusive. On a 200 x 100
// image, [50, 50, 10, 10] is 20 x 10 pixels around (100, 50): x1 = 90, y1 = 45, x2 = 110, y2 = 55.
PixelBox MultiRectPickMixin::_rect_pct_to_pixels(const Value& rect_pct, int64_t W, int64_t H) {
  if (!rect_pct.is_list()) {
    throw TypeError(std::string("A rectangle must be a list [cx, cy, w, h], got ") +
                    rect_pct.kind_phrase());
  }
  const ValueList& r = rect_pct.as_list();
  if (r.size() != 4) {
    throw ValueError("A rectangle must hold four numbers [cx, cy, w, h], got " +
                     std::to_string(r.size()));
  }
  const double cx = pct_number(r[0]);
  const double cy = pct_number(r[1]);
  const double w = pct_number(r[2]);
  const double h = pct_number(r[3]);
  // Not a rectangle at all (NaN, or an infinity, which no image side
  // holds): an empty box, which callers skip or refuse.
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h)) {
    return PixelBox{};
  }
  // In doubles throughout: percents from a hand-edited workflow may be far
  // beyond any whole number. A box starting at or past the right (bottom)
  // edge is empty there: x1 == x2 == W.
  const double Wd = static_cast<double>(W);
  const double Hd = static_cast<double>(H);
  // A side never falls below one pixel: 0.1 percent of 200 is 0.2, truncated to 0 and raised to 1.
  const double w_px = std::max(1.0, std::trunc(w / 100.0 * Wd));
  const double h_px = std::max(1.0, std::trunc(h / 100.0 * Hd));
  // At the left and top the box is shifted, not cropped, because the size is added to the clamped
  // corner. With W = 200 and w = 10, cx = 0 gives 0 to 20, but cx = 100 gives 190 to 200.
  const double x1 = std::max(0.0, std::trunc(cx / 100.0 * Wd - w_px / 2.0));
  const double y1 = std::max(0.0, std::trunc(cy / 100.0 * Hd - h_px / 2.0));
  PixelBox box;
  // Limited to the image side before the cast, since converting a double outside the range of
  // int64_t is undefined.
  box.x1 = static_cast<int64_t>(std::min(x1, Wd));
  box.y1 = static_cast<int64_t>(std::min(y1, Hd));
  box.x2 = static_cast<int64_t>(std::min(x1 + w_px, Wd));
  box.y2 = static_cast<int64_t>(std::min(y1 + h_px, Hd));
  return box;
}

// ---- OperationAttributes ----

namespace {

template <class T>
void declare_over(std::optional<T>& field, const std::optional<T>& own) {
  // Having a value is what counts: an own `false` or empty list replaces the inherited one, and
  // only an unset field inherits.
  if (own) field = own;
}

}  // namespace

// Works on a copy, so the inherited attributes stay as they were. A field added to
// OperationAttributes needs its line here, or a class's own value for it would be dropped without
// notice.
OperationAttributes OperationAttributes::with(const OperationAttributes& own) const {
  OperationAttributes out = *this;
  declare_over(out._operation_key, own._operation_key);
  declare_over(out._display_name, own._display_name);
  declare_over(out._description, own._description);
  declare_over(out._category, own._category);
  declare_over(out._required_measurements, own._required_measurements);
  declare_over(out._required_operations, own._required_operations);
  declare_over(out._optional_operations, own._optional_operations);
  declare_over(out._requires_mask_operation, own._requires_mask_operation);
  declare_over(out._value_range, own._value_range);
  declare_over(out._pick_interactions, own._pick_interactions);
  declare_over(out._is_roi_operation, own._is_roi_operation);
  declare_over(out._requires_accumulated_mask, own._requires_accumulated_mask);
  declare_over(out._preview_unconstrained, own._preview_unconstrained);
  declare_over(out._requires_pick_before_preview, own._requires_pick_before_preview);
  return out;
}

// ---- OperationClass ----

std::vector<PickInteraction> OperationClass::get_pick_interactions() const {
  return attributes()._pick_interactions.value_or(std::vector<PickInteraction>{});
}

ParamMap OperationClass::get_default_params() const { return default_params(get_parameters()); }

ParamMap OperationClass::validate_params(const ParamMap& params) const {
  // The vx:: is needed: inside this method the plain name finds the member, which hides the free
  // function.
  return vx::validate_params(get_parameters(), params);
}

namespace {

template <class T>
std::unique_ptr<T> downcast(std::unique_ptr<BaseOperation> op, std::string_view cls,
                            const char* what) {
  // Ownership is released only once the cast has succeeded. On a mismatch `op` still owns the
  // object and destroys it as the exception leaves.
  if (auto* p = dynamic_cast<T*>(op.get())) {
    op.release();
    return std::unique_ptr<T>(p);
  }
  throw TypeError(std::string(cls) + " is not " + what);
}

}  // namespace

// Like the three factories below, makes a new instance per call through create(), which itself
// throws TypeError for an abstract class before any cast is tried.
std::unique_ptr<MaskStepOperation> OperationClass::create_mask_step() const {
  return downcast<MaskStepOperation>(create(), name(), "a mask or region operation");
}

std::unique_ptr<MaskOperation> OperationClass::create_mask_operation() const {
  return downcast<MaskOperation>(create(), name(), "a mask operation");
}

std::unique_ptr<RoiOperation> OperationClass::create_roi_operation() const {
  return downcast<RoiOperation>(create(), name(), "a region operation");
}

std::unique_ptr<ResultOperation> OperationClass::create_result_operation() const {
  return downcast<ResultOperation>(create(), name(), "a result operation");
}

// ---- ResultOperation ----

ResultRecord ResultOperation::run(const CaptureSet& source_capture,
                                  const ResultMap* previous_results, const ParamMap& params) {
  check_not_given(class_name(), "run", params, {"source_capture", "previous_results"});
  return do_run(source_capture, previous_results, params);
}

namespace {

template <class T>
void to_uint16(const cv::Mat& src, cv::Mat& dst) {
  // Channels are interleaved, so a row of 10 three-channel pixels is handled as 30 samples.
  const int n = src.cols * src.channels();
  for (int r = 0; r < src.rows; ++r) {
    const T* s = src.ptr<T>(r);
    uint16_t* d = dst.ptr<uint16_t>(r);
    for (int i = 0; i < n; ++i) {
      // Limits come before the cast and the fraction is cut off: 0.5 gives 32767.5 and is stored
      // as 32767, 1.5 is stored as 65535 and -0.2 as 0.
      const T v = s[i] * static_cast<T>(65535);
      // NaN (which no clipping changes) becomes 0.
      d[i] = !(v > 0) ? 0 : v >= 65535 ? 65535 : static_cast<uint16_t>(v);
    }
  }
}

}  // namespace

// The scale depends on the input type: 16-bit data passes unchanged, 8-bit data is multiplied by
// 256, and floats are read as 0 to 1. Other types, Bool among them, throw ValueError.
Image ResultOperation::_convert_image_to_uint16(const Image& image) {
  const cv::Mat& src = image.mat();
  switch (image.dtype()) {
    case DType::UInt16: return image;
    case DType::UInt8: {
      cv::Mat dst(src.rows, src.cols, CV_MAKETYPE(CV_16U, src.channels()));
      const int n = src.cols * src.channels();
      for (int r = 0; r < src.rows; ++r) {
        const uint8_t* s = src.ptr<uint8_t>(r);
        uint16_t* d = dst.ptr<uint16_t>(r);
        // 255 becomes 65280, not 65535, so full white in 8 bits stays a little below full white
        // from a float image.
        for (int i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(s[i] * 256);
      }
      return Image(dst, DType::UInt16);
    }
    case DType::Float32:
    case DType::Float64: {
      cv::Mat dst(src.rows, src.cols, CV_MAKETYPE(CV_16U, src.channels()));
      if (image.dtype() == DType::Float32) {
        to_uint16<float>(src, dst);
      } else {
        to_uint16<double>(src, dst);
      }
      return Image(dst, DType::UInt16);
    }
    default: break;
  }
  throw ValueError(std::string("Unsupported image dtype: ") + dtype_name(image.dtype()));
}

bool ResultOperation::_save_image_as_tiff(const Image& image, const std::string& output_dir,
                                          const std::string& filename) {
  // Conversion, encoding and writing errors derived from std::exception all end as `false`, so the
  // caller learns that saving failed but not why.
  try {
    const Image u16 = _convert_image_to_uint16(image);
    const std::filesystem::path path = std::filesystem::path(output_dir) / filename;
    // The image writer's default TIFF: LZW with the horizontal predictor.
    const std::string ext = text::lower(path.extension().string());
    // Compared in lower case, so "a.TIF" is accepted; another extension returns false before
    // anything is written.
    if (ext != ".tif" && ext != ".tiff") return false;
    write_file_atomically(path, encode_tiff(u16.mat(), TiffCompression::Lzw));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A label passes only if safe_path_component would leave it unchanged, so it can be used in a path
// without being renamed. The length limit counts bytes, so an accented letter in UTF-8 uses up two
// or more.
bool region_label_usable(const std::string& label) {
  return !label.empty() && label.size() <= kMaxRegionLabelBytes &&
         safe_path_component(label) == label;
}

}  // namespace vx
