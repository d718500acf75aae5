#pragma once
// Operation classes: the class-attribute protocol, the class-level hooks,
// and the bases of mask, region and multi-rectangle pick operations.
//
// An operation is a C++ class derived from MaskOperation, RoiOperation or
// ResultOperation (result.h). Its class attributes are one
// OperationAttributes, returned by its static attributes(); its class-level
// hooks are static member functions that hide the base's defaults, so a
// subclass inherits whatever it does not redeclare. The registries and panels hold `const
// OperationClass&` (see op_core.h: operation_class_of<Op>()), which answers those without making an
// instance; an instance is made only to apply or run the operation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/image.h"
#include "core/pick_shapes.h"
#include "core/value.h"
#include "operations/framework/params.h"

namespace vx {

class CaptureSet;
class OperationClass;
class MaskStepOperation;
class MaskOperation;
class RoiOperation;
class ResultOperation;

// A finished pick as the viewer hands it over.
using PickGeometry =
    std::variant<PickPoint, PickRect, PickCircle, PickPolygon, PickPoints, PickRects>;
// One item gathered from picks: a rectangle, a point, or the channel values
// of one sampled pixel.
using PickItem = std::variant<PickRect, PickPoint, std::vector<double>>;
using PickItems = std::vector<PickItem>;

// One region of a region operation and its label ("1", "2", ... or "A1",
// "B2"). It keeps the bounding box of its pixels in the capture's frame and
// a bool mask of that box only; the full-frame mask is made when asked for.
class RoiRegion {
 public:
  RoiRegion() = default;
  // The set (non-zero) pixels of a one-channel mask of the frame's size.
  // ValueError for a mask of more channels.
  RoiRegion(const Image& frame_mask, std::string label);

  // The set pixels of `box_mask` (one channel, the size of `box`) placed at
  // `box` in a frame of `frame` (columns x rows); what lies outside the
  // frame is dropped.
  static RoiRegion in_box(cv::Size frame, const cv::Rect& box, const Image& box_mask,
                          std::string label);
  // Every pixel of `box` that lies inside the frame.
  static RoiRegion whole_box(cv::Size frame, const cv::Rect& box, std::string label);

  std::string label;

  // Columns x rows of the capture's frames.
  cv::Size frame_size() const { return frame_; }
  // The bounding box of the set pixels; empty when there is none.
  const cv::Rect& box() const { return box_; }
  // Bool, of box() size (0 x 0 for a region without pixels).
  const Image& box_mask() const { return box_mask_; }
  bool empty() const { return box_.empty(); }
  // The bool mask of the whole frame, made anew on every call.
  Image mask() const;

 private:
  cv::Size frame_;
  cv::Rect box_;
  Image box_mask_ = Image::zeros(0, 0, DType::Bool);
};
using RoiRegions = std::vector<RoiRegion>;

// The longest label a region's results take as it is: "roi_" and the table
// names made from a label stay within the 255 bytes every file system allows
// for one name.
inline constexpr size_t kMaxRegionLabelBytes = 64;
// Whether `label` names a region's results folder as it is: not empty, no
// longer than kMaxRegionLabelBytes and a safe path component.
bool region_label_usable(const std::string& label);

// The class attributes of an operation class. A field left unset is not
// declared. Designated initialisers name the fields in this order, so a
// misspelt or misplaced one fails to compile.
struct OperationAttributes {
  std::optional<std::string> _operation_key = std::nullopt;
  std::optional<std::string> _display_name = std::nullopt;
  std::optional<std::string> _description = std::nullopt;
  std::optional<std::string> _category = std::nullopt;
  std::optional<RequiredMeasurements> _required_measurements = std::nullopt;
  std::optional<std::vector<std::string>> _required_operations = std::nullopt;
  std::optional<std::vector<std::string>> _optional_operations = std::nullopt;
  std::optional<std::vector<std::string>> _requires_mask_operation = std::nullopt;
  std::optional<std::pair<double, double>> _value_range = std::nullopt;
  std::optional<std::vector<PickInteraction>> _pick_interactions = std::nullopt;
  std::optional<bool> _is_roi_operation = std::nullopt;
  std::optional<bool> _requires_accumulated_mask = std::nullopt;
  std::optional<bool> _preview_unconstrained = std::nullopt;
  std::optional<bool> _requires_pick_before_preview = std::nullopt;

  // These attributes with every field `own` declares in place of this one's:
  // how a subclass declares its attributes over its base's.
  OperationAttributes with(const OperationAttributes& own) const;
};

class BaseOperation {
 public:
  virtual ~BaseOperation() = default;

  // Name of the concrete class and its class object (VX_OPERATION_CLASS).
  virtual std::string_view class_name() const = 0;
  virtual const OperationClass& operation_class() const = 0;

  // validate_params of the class (params.h).
  ParamMap validate_params(const ParamMap& params) const;
  // The reader of raw `params` against the class's declared parameters:
  // how do_apply / do_run read them (ParamReader, params.h).
  ParamReader read_params(const ParamMap& params, ParamMap call_defaults = {}) const;

  // Class attributes: none declared. A class declares its own with
  // designated initialisers, over its base's when it has any:
  //   static OperationAttributes attributes() {
  //     return RoiOperation::attributes().with({._preview_unconstrained = true});
  //   }
  static OperationAttributes attributes() { return {}; }

  // Class-level hooks.
  static std::vector<OperationParameter> get_parameters();  // NotImplementedError
  static std::string get_display_name();                    // NotImplementedError
  // The image the pick converter needs; base: none.
  static std::optional<Image> get_image_data_for_pick(const CaptureSet& capture,
                                                      const PickInteraction& interaction);
  // One finished pick to parameter values; base: empty map.
  static ParamMap params_from_pick(const PickInteraction& interaction, const PickGeometry& geometry,
                                   const std::optional<Image>& image_data = std::nullopt);
  // The raw items of one pick for accumulation; base: none (the panel then
  // calls params_from_pick).
  static std::optional<PickItems> sample_pick_items(
      const PickGeometry& geometry, const std::optional<Image>& image_data = std::nullopt);
  // Accumulated items to parameter values; base: empty map.
  static ParamMap fit_from_items(const PickItems& items);
  // Items rebuilt from stored parameters to seed a new pick; base: none.
  static std::optional<PickItems> items_from_params(const ParamMap& params);
};

// Common base of the two kinds of mask-chain step: mask operations and region
// operations. The public calls check the parameter names and then call the
// protected hooks that the concrete classes implement.
class MaskStepOperation : public BaseOperation {
 public:
  // `params` are the step's stored (raw) parameters; undeclared names are
  // ignored by the implementations. A name "image_stack" or "current_mask"
  // in `params` is a TypeError, as an argument given twice.
  std::optional<Image> apply(const CaptureSet& image_stack,
                             const std::optional<Image>& current_mask, const ParamMap& params);
  // Only for classes that implement do_preview (OperationClass::has_preview);
  // NotImplementedError otherwise. The result is a bool or 0/255 mask.
  std::optional<Image> preview(const CaptureSet& image_stack,
                               const std::optional<Image>& current_mask, const ParamMap& params);

  // What apply drew for the viewer (region and object operations): 8-bit
  // RGB of the capture's size, black where nothing is drawn; none when the
  // operation draws nothing. The controller carries it onto the step's
  // masked capture.
  std::optional<Image> viz_overlay{};
  // False when the caller has no use for viz_overlay (the executor's mask
  // chain): an operation whose drawing is costly may then leave it unset.
  bool overlay_wanted = true;
  // A value the instance kept from its last run ("info_label": the status
  // text the mask panel shows after a preview); null when it keeps none.
  virtual Value get_parameter_value(const std::string& param_name) const;
  // Why the last apply gave the empty mask without doing its work (a channel
  // it cannot read), or none: the run goes on with that mask and counts the
  // step as failed.
  const std::optional<std::string>& step_failure() const { return step_failure_; }

 protected:
  // Records why this apply returns the empty mask (after its error line).
  void record_step_failure(std::string why) { step_failure_ = std::move(why); }

  virtual std::optional<Image> do_apply(const CaptureSet& image_stack,
                                        const std::optional<Image>& current_mask,
                                        const ParamMap& params) = 0;
  virtual std::optional<Image> do_preview(const CaptureSet& image_stack,
                                          const std::optional<Image>& current_mask,
                                          const ParamMap& params);

 private:
  std::optional<std::string> step_failure_;
};

// Base of the mask operations, with the shared mask clean-up toolkit. The
// clean-up calls take a bool mask or an 8-bit mask and return a new 0/255
// 8-bit mask; log lines start with the concrete class name.
class MaskOperation : public MaskStepOperation {
 public:
  // Keeps the 8-connected objects larger than `min_size` pixels. On any
  // failure: one error line, and `mask` itself is returned.
  Image remove_small_objects(const Image& mask, int64_t min_size = 100) const;
  // Erosion by a `kernel_size` square, `iterations` times. Failures as above.
  Image remove_one_pixels(const Image& mask, int64_t kernel_size = 2, int64_t iterations = 1) const;
  // Closing with a `max_hole_size` square. Failures reach the caller.
  Image fill_small_holes(const Image& mask, int64_t max_hole_size = 5) const;
  // Splits touching objects of a 0/255 mask by distance transform and
  // watershed. Failures reach the caller.
  Image _apply_watershed_separation(const Image& mask_uint8) const;
};

// Base of the region operations (not a MaskOperation: no clean-up toolkit).
class RoiOperation : public MaskStepOperation {
 public:
  static OperationAttributes attributes() {
    return {._is_roi_operation = true, ._requires_accumulated_mask = false};
  }

  // "A1" for row 0, column 0; rows 0 to 25 (ValueError otherwise).
  static std::string _get_excel_label(int64_t row, int64_t col);

  // The regions, labelled in list order. `params_dict` is the step's own
  // parameter map, by reference: entries written into it stay in the
  // workflow; during the executor's call it holds "current_mask".
  virtual RoiRegions get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) = 0;
};

// A mask-chain step that keeps the parameters of its last run, and the
// status text it computed under "info_label", for the mask panel to read.
template <class Base>
class KeepsLastParameters : public Base {
 public:
  // Stores the status text under "info_label" of current_parameters.
  void update_info_label(const std::string& info_text) {
    current_parameters["info_label"] = info_text;
  }
  // The value stored in current_parameters, or null.
  Value get_parameter_value(const std::string& param_name) const override {
    auto it = current_parameters.find(param_name);
    return it == current_parameters.end() ? Value() : it->second;
  }

  // The parameters of the last apply or preview (and "info_label" once
  // computed).
  ParamMap current_parameters;
};

// First column, row and end column, row (ends exclusive) of a pixel box.
struct PixelBox {
  int64_t x1 = 0;
  int64_t y1 = 0;
  int64_t x2 = 0;
  int64_t y2 = 0;
  bool operator==(const PixelBox&) const = default;
};

// Pick hooks of the operations that keep drawn rectangles in the parameter
// "rects" as [cx, cy, w, h] in percent of the image width and height.
class MultiRectPickMixin {
 public:
  // The rectangles of a PickRects, in order; none for any other geometry.
  static std::optional<PickItems> sample_pick_items(
      const PickGeometry& geometry, const std::optional<Image>& image_data = std::nullopt);
  // {"rects": [[cx, cy, w, h], ...]}: each field x 100.0 rounded to 4
  // decimals. A non-rectangle item is a TypeError.
  static ParamMap fit_from_items(const PickItems& items);
  // The stored rectangles as PickRects (field / 100.0); none when "rects" is
  // absent or empty. IndexError for fewer than four elements, TypeError for
  // a non-number.
  static std::optional<PickItems> items_from_params(const ParamMap& params);
  // Pixel box of one stored rectangle on a W x H image, computed in doubles
  // and held to 0..W, 0..H; a box past the right or bottom edge, or with a
  // NaN or infinite element, is empty (x2 <= x1 or y2 <= y1). ValueError
  // unless it holds exactly four elements, TypeError for a non-number.
  static PixelBox _rect_pct_to_pixels(const Value& rect_pct, int64_t W, int64_t H);
};

// Puts the mixin's pick hooks in place of the operation base's:
//   class MultiRectRoiDraw : public WithMultiRectPick<RoiOperation> { ... };
template <class Base>
class WithMultiRectPick : public MultiRectPickMixin, public Base {
 public:
  using MultiRectPickMixin::fit_from_items;
  using MultiRectPickMixin::items_from_params;
  using MultiRectPickMixin::sample_pick_items;
};

enum class OperationKind { Mask, Region, Result };

// The class object of one operation class: its attributes and class-level
// hooks, answered without an instance, and its factory. One per class, made
// by operation_class_of<Op>() (op_core.h); it lives as long as the program.
class OperationClass {
 public:
  virtual ~OperationClass() = default;

  virtual std::string_view name() const = 0;
  // The class's own documentation text ("" when it has none).
  virtual std::string_view doc() const = 0;
  virtual OperationKind kind() const = 0;

  // Class attributes as the class (or its nearest base) declares them,
  // read anew on each call.
  virtual OperationAttributes attributes() const = 0;
  virtual std::optional<std::vector<OperationParameter>> _parameters() const = 0;

  // The class-level parameter list of a result operation, shared by every
  // caller (built from the class's `_parameters` on first use); nullptr for
  // mask and region operations, whose get_parameters builds a new list.
  virtual ClassParameters* class_parameters() const = 0;

  // Class-level hooks (BaseOperation for their meaning). get_parameters of a
  // result operation is its class-level list as it is now.
  virtual std::vector<OperationParameter> get_parameters() const = 0;
  virtual std::string get_display_name() const = 0;
  virtual std::optional<Image> get_image_data_for_pick(
      const CaptureSet& capture, const PickInteraction& interaction) const = 0;
  virtual ParamMap params_from_pick(
      const PickInteraction& interaction, const PickGeometry& geometry,
      const std::optional<Image>& image_data = std::nullopt) const = 0;
  virtual std::optional<PickItems> sample_pick_items(
      const PickGeometry& geometry,
      const std::optional<Image>& image_data = std::nullopt) const = 0;
  virtual ParamMap fit_from_items(const PickItems& items) const = 0;
  virtual std::optional<PickItems> items_from_params(const ParamMap& params) const = 0;
  // Whether the class implements preview (mask-chain steps only).
  virtual bool has_preview() const = 0;

  // `_pick_interactions`, or an empty list.
  std::vector<PickInteraction> get_pick_interactions() const;
  ParamMap get_default_params() const;
  ParamMap validate_params(const ParamMap& params) const;
  // `_is_roi_operation` is declared true.
  bool is_roi_operation() const { return attributes()._is_roi_operation.value_or(false); }
  // `_requires_accumulated_mask`, absent meaning true for a non-region
  // operation and false for a region operation.
  bool requires_accumulated_mask() const {
    const OperationAttributes a = attributes();
    return a._requires_accumulated_mask.value_or(!a._is_roi_operation.value_or(false));
  }

  // A new instance; TypeError for an abstract class or another kind.
  virtual std::unique_ptr<BaseOperation> create() const = 0;
  std::unique_ptr<MaskStepOperation> create_mask_step() const;  // mask or region
  std::unique_ptr<MaskOperation> create_mask_operation() const;
  std::unique_ptr<RoiOperation> create_roi_operation() const;
  std::unique_ptr<ResultOperation> create_result_operation() const;
};

}  // namespace vx
