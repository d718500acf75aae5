#pragma once
// The operation framework: parameters (params.h), operation classes
// and their bases (base.h), result operations and the result record
// (result.h), and here the class objects and operation modules.
//
// Declaring an operation:
//
//   class BinarySegmentation : public MaskOperation {
//     VX_OPERATION_CLASS(BinarySegmentation, "Threshold segmentation of one channel.")
//     // Class attributes: one OperationAttributes (base.h for its fields).
//     static OperationAttributes attributes() {
//       return {._required_measurements = RequiredMeasurements::all({"CHL"})};
//     }
//     // Class-level hooks: static functions that hide the base's (see
//     // BaseOperation for their signatures).
//     static std::string get_display_name() { return "Threshold"; }
//     static std::vector<OperationParameter> get_parameters();
//
//    protected:
//     std::optional<Image> do_apply(const CaptureSet& image_stack,
//                                   const std::optional<Image>& current_mask,
//                                   const ParamMap& params) override;
//     // do_preview too, when the operation offers a preview.
//   };
//
// do_apply (do_run, get_roi_regions) reads its raw parameters through
// read_params(params), which takes defaults and bounds from the parameters
// the class declares (ParamReader in params.h).
//
// A region operation derives from RoiOperation and also implements
// get_roi_regions; a result operation derives from ResultOperation, declares
// `_operation_key`, `_display_name` ... in its attributes and `_parameters`,
// and implements do_run.
// Mixins that replace pick hooks wrap the base: WithMultiRectPick<RoiOperation>.
//
// Registering it: its module has one function returning the module's entry,
//
//   OperationModule threshold_mask_module() {
//     return mask_operation_module<BinarySegmentation>("threshold_mask");
//   }
//   OperationModule ndvi_module() {
//     return result_operation_module<NdviOperation>();  // key "spectral.ndvi"
//   }
//
// (a result module named otherwise than its key gives its category folder
// and name: result_operation_module<FvFmRatio>("photosynthesis", "fvfm_yield")),
// and that function is appended to the table in
// src/operations/mask/mask_registrations.cpp (or
// src/operations/result/result_registrations.cpp).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/source_location.h"
#include "operations/framework/base.h"
#include "operations/framework/params.h"
#include "operations/framework/result.h"

namespace vx {

template <class Op>
class OperationClassOf;

// The one class object of `Op`.
template <class Op>
const OperationClass& operation_class_of() {
  static const OperationClassOf<Op> cls{};
  return cls;
}

// Names the class for the framework: its class name, its own documentation
// text (first line used as description), its class object. Put it first in
// the class body; it leaves the access at public.
#define VX_OPERATION_CLASS(Name, Doc)                                     \
 public:                                                                  \
  static constexpr std::string_view vx_class_name_ = #Name;               \
  static constexpr std::string_view vx_class_doc_ = Doc;                  \
  std::string_view class_name() const override { return vx_class_name_; } \
  const ::vx::OperationClass& operation_class() const override {          \
    return ::vx::operation_class_of<Name>();                              \
  }                                                                       \
  void vx_operation_class_tag_(Name*) const {}                            \
  friend class ::vx::OperationClassOf<Name>;                              \
                                                                          \
 public:

namespace detail {

template <class Op>
constexpr OperationKind operation_kind() {
  if constexpr (std::is_base_of_v<ResultOperation, Op>) {
    return OperationKind::Result;
  } else if constexpr (std::is_base_of_v<RoiOperation, Op>) {
    return OperationKind::Region;
  } else {
    return OperationKind::Mask;
  }
}

using PreviewHook = std::optional<Image> (MaskStepOperation::*)(const CaptureSet&,
                                                                const std::optional<Image>&,
                                                                const ParamMap&);

}  // namespace detail

template <class Op>
class OperationClassOf final : public OperationClass {
  static_assert(std::is_base_of_v<MaskOperation, Op> + std::is_base_of_v<RoiOperation, Op> +
                        std::is_base_of_v<ResultOperation, Op> ==
                    1,
                "an operation derives from one of MaskOperation, RoiOperation, ResultOperation");
  static_assert(std::is_same_v<decltype(&Op::vx_operation_class_tag_), void (Op::*)(Op*) const>,
                "the operation class must declare VX_OPERATION_CLASS(Name, doc) itself");
  static constexpr OperationKind kKind = detail::operation_kind<Op>();

 public:
  std::string_view name() const override { return Op::vx_class_name_; }
  std::string_view doc() const override { return Op::vx_class_doc_; }
  OperationKind kind() const override { return kKind; }

  OperationAttributes attributes() const override { return Op::attributes(); }
  std::optional<std::vector<OperationParameter>> _parameters() const override {
    if constexpr (kKind == OperationKind::Result) {
      return class_parameters()->get();
    } else {
      return std::nullopt;
    }
  }

  ClassParameters* class_parameters() const override {
    if constexpr (kKind == OperationKind::Result) {
      // Built once; a declaration that throws is tried again on the next call.
      static ClassParameters shared(Op::_parameters());
      return &shared;
    } else {
      return nullptr;
    }
  }
  std::vector<OperationParameter> get_parameters() const override {
    if constexpr (kKind == OperationKind::Result) {
      return class_parameters()->get();
    } else {
      return Op::get_parameters();
    }
  }
  std::string get_display_name() const override { return Op::get_display_name(); }
  std::optional<Image> get_image_data_for_pick(const CaptureSet& capture,
                                               const PickInteraction& interaction) const override {
    return Op::get_image_data_for_pick(capture, interaction);
  }
  ParamMap params_from_pick(const PickInteraction& interaction, const PickGeometry& geometry,
                            const std::optional<Image>& image_data) const override {
    return Op::params_from_pick(interaction, geometry, image_data);
  }
  std::optional<PickItems> sample_pick_items(
      const PickGeometry& geometry, const std::optional<Image>& image_data) const override {
    return Op::sample_pick_items(geometry, image_data);
  }
  ParamMap fit_from_items(const PickItems& items) const override {
    return Op::fit_from_items(items);
  }
  std::optional<PickItems> items_from_params(const ParamMap& params) const override {
    return Op::items_from_params(params);
  }
  bool has_preview() const override {
    if constexpr (kKind == OperationKind::Result) {
      return false;
    } else {
      return !std::is_same_v<decltype(&Op::do_preview), detail::PreviewHook>;
    }
  }

  std::unique_ptr<BaseOperation> create() const override {
    if constexpr (std::is_abstract_v<Op>) {
      throw TypeError("Can't instantiate abstract class " + std::string(name()));
    } else {
      return std::make_unique<Op>();
    }
  }
};

// One operation module: the classes one source module defines. `name` is
// the module name (a mask operation's key); `category` the category folder
// of a result operation ("" for mask operations); `location` where the
// module lives, for messages. `classes` may fail: the registry then logs a
// warning naming `location` and goes on with the next module.
struct OperationModule {
  std::string category;
  std::string name;
  std::string location;
  std::function<std::vector<const OperationClass*>()> classes;
};

template <class... Ops>
OperationModule mask_operation_module(std::string name,
                                      vx::SourceLocation loc = vx::SourceLocation::current()) {
  return {"", std::move(name), loc.file_name(),
          [] { return std::vector<const OperationClass*>{&operation_class_of<Ops>()...}; }};
}

template <class... Ops>
OperationModule result_operation_module(std::string category, std::string name,
                                        vx::SourceLocation loc = vx::SourceLocation::current()) {
  return {std::move(category), std::move(name), loc.file_name(),
          [] { return std::vector<const OperationClass*>{&operation_class_of<Ops>()...}; }};
}

// The module of one result operation named after its key: the key
// "<category>.<module>" gives the category folder and the module name
// (a key without a dot, no category).
template <class Op>
OperationModule result_operation_module(vx::SourceLocation loc = vx::SourceLocation::current()) {
  const std::string key = Op::attributes()._operation_key.value_or("");
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return result_operation_module<Op>("", key, loc);
  return result_operation_module<Op>(key.substr(0, dot), key.substr(dot + 1), loc);
}

}  // namespace vx

// Helpers result operations compose: statistics, channel analysis and NDVI;
// histograms; colour tables, colour maps, colour-bar legend and caption.
#include "operations/framework/colormap.h"
#include "operations/framework/histogram.h"
#include "operations/framework/stats.h"
