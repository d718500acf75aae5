#pragma once
// Operation parameters: the parameter kinds, the parameter descriptor, the
// pick-interaction record, the typed measurement requirement, default and
// validated parameter maps, and checked readers of raw parameter values.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.h"

namespace vx {

// Parameter values travel as raw Values (from controls, workflow files and
// code); forms and the controller hold them through validate_params(), an
// operation reads them through a ParamReader.
using ParamMap = ValueMap;

enum class ParameterType {
  INT,
  FLOAT,
  BOOL,
  STRING,
  CHOICE,
  RANGE,
  FLOAT_RANGE,
  INFO_LABEL,
  RECTS_LIST,
  COLOR,
  CHANNEL_CHOICE,
  IMAGE_PIXEL_RANGE,
};

// "int", "float", ..., "image_pixel_range".
std::string_view parameter_type_value(ParameterType t);

// One parameter descriptor. Mutable after construction: the panels adjust
// `choices`, `default_value` and `max_value` of their own copies.
struct OperationParameter {
  // Fields by name, for designated initialisers:
  //   OperationParameter({.name = "min_object_size", .param_type = ParameterType::INT,
  //                       .default_value = 100, .min_value = 1, .max_value = 100000,
  //                       .description = "Minimum object size"})
  struct Fields {
    std::string name{};
    ParameterType param_type = ParameterType::INT;
    Value default_value{};
    Value min_value{};  // null, whole or real number; kept as given
    Value max_value{};
    Value step{};
    Value choices{};  // null, list of texts, or map group title -> list of texts
    std::optional<std::array<int64_t, 3>> color{};
    std::string description{};
  };

  std::string name;
  ParameterType param_type;
  Value default_value;
  Value min_value;
  Value max_value;
  Value step;
  Value choices;
  std::optional<std::array<int64_t, 3>> color;
  std::string description;

  // Both constructors run the consistency check: ValueError for a CHOICE
  // without choices, or a RANGE / FLOAT_RANGE without bounds or default.
  OperationParameter(std::string name, ParameterType param_type, Value default_value,
                     Value min_value = {}, Value max_value = {}, Value step = {},
                     Value choices = {}, std::optional<std::array<int64_t, 3>> color = {},
                     std::string description = {});
  explicit OperationParameter(Fields f);

  bool operator==(const OperationParameter&) const = default;

 private:
  void check() const;
};

// The parameter list a result-operation class keeps at class level: one
// object per class, shared by every caller (the class object, the registry's
// record, validation, the operation's own reading). Descriptors changed in
// place through update() are seen by every later get(). Mask and region
// operations build a new list on every get_parameters() call instead.
class ClassParameters {
 public:
  explicit ClassParameters(std::vector<OperationParameter> parameters)
      : parameters_(std::move(parameters)) {}
  ClassParameters(const ClassParameters&) = delete;
  ClassParameters& operator=(const ClassParameters&) = delete;

  // The list as it is now (a copy).
  std::vector<OperationParameter> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
  }
  // Changes the list in place, under the lock:
  //   cls.class_parameters()->update([](auto& list) { list[1].max_value = 500; });
  void update(const std::function<void(std::vector<OperationParameter>&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(parameters_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OperationParameter> parameters_;
};

// One pick-from-image interaction a mask operation offers.
struct PickInteraction {
  std::string mode;  // the viewer's tool: "rects", "rect", "point", "points"
  std::string group;
  std::string description;
  std::optional<std::string> required_measurement;
  bool accumulate = true;

  PickInteraction(std::string mode, std::string group, std::string description,
                  std::optional<std::string> required_measurement = std::nullopt,
                  bool accumulate = true)
      : mode(std::move(mode)),
        group(std::move(group)),
        description(std::move(description)),
        required_measurement(std::move(required_measurement)),
        accumulate(accumulate) {}

  bool operator==(const PickInteraction&) const = default;
};

// The measurement types an operation needs. Either an all-of list of type
// codes (an empty list is a declared but empty requirement), or an any-of
// group: a group in first place of the declared list, whose members are a
// type code or an all-of list of codes (only that first group counts).
struct RequiredMeasurements {
  using Member = std::variant<std::string, std::vector<std::string>>;

  std::vector<std::string> all_of;  // form AllOf
  std::vector<Member> any_of;       // form AnyOf
  bool is_any_of = false;

  static RequiredMeasurements all(std::vector<std::string> codes) {
    RequiredMeasurements r;
    r.all_of = std::move(codes);
    return r;
  }
  static RequiredMeasurements any(std::vector<Member> members) {
    RequiredMeasurements r;
    r.any_of = std::move(members);
    r.is_any_of = true;
    return r;
  }
  bool operator==(const RequiredMeasurements&) const = default;
};

// Defaults of a parameter list, in list order: a CHANNEL_CHOICE list default
// gives its first element ("" when empty); every other default as declared.
// A repeated name keeps its first place and takes the later value.
ParamMap default_params(const std::vector<OperationParameter>& parameters);

// The validated map of `params` against `parameters` (a new map, in list
// order; undeclared names dropped; missing names take their default). Kind
// conversion to the kind of the default (rejections fall back to the
// default), then clamping to the bounds. Writes two debug lines per
// parameter. Raises OverflowError for an infinite value of a whole-number
// parameter, TypeError for a range element that cannot be compared and
// TypeError naming the parameter for a text given to a switch.
ParamMap validate_params(const std::vector<OperationParameter>& parameters, const ParamMap& params);

// How an operation reads its raw parameters (in do_apply, do_run,
// get_roi_regions): through a reader that knows the parameters the
// operation declares, and takes their defaults and bounds from there.
//
//   const ParamReader args = read_params(params);  // BaseOperation member
//   const int64_t bins = args.integer("bins");
//   const bool invert = args.flag("invert");
//
// Every read names a declared parameter: reading one the operation does not
// declare is a RuntimeError (a fault of the operation, not of the workflow).
// An absent name gives the declared default (the first element of a
// CHANNEL_CHOICE list), unless the reader was given call defaults for it.
// Given values are checked; a wrong kind is a TypeError naming the
// parameter ("Parameter 'x': expected int, got list"), a whole number
// outside the declared min_value and max_value a ValueError ("Parameter
// 'max_hole_size': value 100000 is above maximum 1000"), so that a
// hand-edited workflow cannot ask for a 10 GB kernel. Defaults are not
// checked.
class ParamReader {
 public:
  // `call_defaults` replaces declared defaults where a call that omits a
  // name must get something else than the form offers; a name it adds is a
  // keyword of the call that no form shows (no bounds).
  ParamReader(const ParamMap& params, std::vector<OperationParameter> declared,
              ParamMap call_defaults = {});
  // The reader keeps a reference to `params`.
  ParamReader(ParamMap&&, std::vector<OperationParameter>, ParamMap = {}) = delete;

  const ParamMap& params() const { return params_; }
  bool declares(const std::string& name) const { return find(name) != nullptr; }
  // The descriptor of a declared name (the later one of a repeated name).
  const OperationParameter& declared(const std::string& name) const;
  // What an absent name gives.
  const Value& default_of(const std::string& name) const;
  // Whether the call gives a value for a known name.
  bool given(const std::string& name) const;

  // The given value, else the default; unchecked.
  const Value& value(const std::string& name) const;
  // A switch: the truth of any value (null false, numbers non-zero, lists
  // and maps non-empty), but a text is a TypeError ("false" in quotes is no
  // switch value).
  bool flag(const std::string& name) const;
  // A whole number: an int or a truth value as given, a real truncated
  // toward zero (NaN ValueError, infinity or beyond int64 OverflowError);
  // any other kind, texts included, is a TypeError. Held to the bounds.
  int64_t integer(const std::string& name) const;
  // A real number: whole, real or truth value; any other kind is a
  // TypeError. Not held to the bounds: a bias beyond its slider's range is
  // the caller's to limit.
  double real(const std::string& name) const;
  // Text only.
  std::string text(const std::string& name) const;
  // List only.
  ValueList list(const std::string& name) const;
  // Text or list that may be null: absent and null give nullopt.
  std::optional<std::string> optional_text(const std::string& name) const;
  std::optional<ValueList> optional_list(const std::string& name) const;
  // Text the call must give: TypeError "<method>: parameter '<name>' is
  // required" when absent.
  std::string required_text(const std::string& name, const std::string& method) const;

 private:
  const OperationParameter* find(const std::string& name) const;
  void check_bounds(const std::string& name, long double value, const std::string& shown) const;

  const ParamMap& params_;
  std::vector<OperationParameter> declared_;
  ParamMap defaults_;
};

}  // namespace vx
