/*
 * Turns the raw values of an operation's parameters into values of the declared kind, by two
 * separate routes. validate_params() is the lenient one: it walks the descriptors, takes the given
 * value or the default, converts it to the default's kind and clamps it, so most odd input ends as
 * something usable. ParamReader is the strict one: it looks a name up in the caller's map, falls
 * back to defaults built by default_params(), and throws on a wrong kind or, for whole numbers, a
 * broken bound. Where a name is declared twice, both routes let the later descriptor win.
 */
#include "operations/framework/params.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

std::string_view parameter_type_value(ParameterType t) {
  switch (t) {
    case ParameterType::INT: return "int";
    case ParameterType::FLOAT: return "float";
    case ParameterType::BOOL: return "bool";
    case ParameterType::STRING: return "string";
    case ParameterType::CHOICE: return "choice";
    case ParameterType::RANGE: return "range";
    case ParameterType::FLOAT_RANGE: return "float_range";
    case ParameterType::INFO_LABEL: return "info_label";
    case ParameterType::RECTS_LIST: return "rects_list";
    case ParameterType::COLOR: return "color";
    case ParameterType::CHANNEL_CHOICE: return "channel_choice";
    case ParameterType::IMAGE_PIXEL_RANGE: return "image_pixel_range";
  }
  // Reached only by a number cast to the enum from outside its enumerators, as each enumerator
  // returns above.
  return "?";
}

OperationParameter::OperationParameter(std::string name_, ParameterType param_type_,
                                       Value default_value_, Value min_value_, Value max_value_,
                                       Value step_, Value choices_,
                                       std::optional<std::array<int64_t, 3>> color_,
                                       std::string description_)
    : name(std::move(name_)),
      param_type(param_type_),
      default_value(std::move(default_value_)),
      min_value(std::move(min_value_)),
      max_value(std::move(max_value_)),
      step(std::move(step_)),
      choices(std::move(choices_)),
      color(color_),
      description(std::move(description_)) {
  // Must run on the finished members: the arguments were moved from in the initialiser list. A
  // throw here means that no object comes into being.
  check();
}

// Delegates to the long constructor, so check() runs here too, and just once.
OperationParameter::OperationParameter(Fields f)
    : OperationParameter(std::move(f.name), f.param_type, std::move(f.default_value),
                         std::move(f.min_value), std::move(f.max_value), std::move(f.step),
                         std::move(f.choices), f.color, std::move(f.description)) {}

void OperationParameter::check() const {
  // Only a null is refused; an empty list is a defined value and passes.
  if (param_type == ParameterType::CHOICE && choices.is_null()) {
    throw ValueError("Parameter '" + name +
                     "': CHOICE parameters must have choices defined (can be empty list for "
                     "dynamic choices)");
  }
  // IMAGE_PIXEL_RANGE is not held to this, which is why clamp_range() tests each bound for null
  // before it compares.
  if ((param_type == ParameterType::RANGE || param_type == ParameterType::FLOAT_RANGE) &&
      (min_value.is_null() || max_value.is_null() || default_value.is_null())) {
    throw ValueError("Parameter '" + name +
                     "': RANGE parameters must have min_value, max_value, and default_value "
                     "defined");
  }
}

namespace {

// Whether `v` already is of the kind of `dflt` (a truth value counts as a
// whole number, as it does for the program's integer parameters).
bool same_kind(const Value& dflt, const Value& v) {
  if (dflt.is_int()) return v.is_int() || v.is_bool();
  // Other kinds must match exactly: a whole 2 for the real default 0.5 is not the same kind, and
  // convert_like() makes it 2.0.
  return dflt.kind() == v.kind();
}

// UTF-8 text split into its characters.
ValueList characters(const std::string& s) {
  ValueList out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte or an invalid lead counts as one, so the loop always moves on.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text yields the bytes that are left, and i then lands
    // exactly on s.size().
    if (i + n > s.size()) n = s.size() - i;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Conversion to the kind of `dflt`; nullopt when the conversion rejects the
// value. An infinite real for a whole-number default raises OverflowError.
std::optional<Value> convert_like(const Value& dflt, const Value& v) {
  switch (dflt.kind()) {
    case Value::Kind::Int: {
      if (!v.is_real() && !v.is_text()) return std::nullopt;
      // NaN has to leave before the throw below, so that it falls back to the default instead of
      // raising a range error.
      if (v.is_real() && std::isnan(v.as_real())) return std::nullopt;
      if (auto n = text::whole_number(v)) return Value(*n);
      // A real that is not NaN but has no whole number is a range error and stops the validation;
      // a text that does not convert is merely rejected.
      if (v.is_real()) throw OverflowError(text::whole_number_range_error(v.as_real()));
      return std::nullopt;
    }
    case Value::Kind::Real: {
      if (v.is_int() || v.is_bool()) return Value(v.as_number());
      if (v.is_text()) {
        double x = 0;
        if (text::parse_real(v.as_text(), x)) return Value(x);
      }
      return std::nullopt;
    }
    case Value::Kind::Bool:
      if (v.is_image()) return std::nullopt;
      // validate_params() throws on a text for a truth-value default before it converts, so no
      // text arrives here from there.
      return Value(truth(v));
    case Value::Kind::Text: return Value(text::str(v));
    case Value::Kind::List: {
      // A text becomes a list of its characters, "ab" giving "a" and "b"; a map below gives its
      // keys in map order.
      if (v.is_text()) return Value(characters(v.as_text()));
      if (v.is_map()) {
        ValueList keys;
        for (const auto& [k, _] : v.as_map()) keys.emplace_back(k);
        return Value(std::move(keys));
      }
      return std::nullopt;
    }
    // Nothing converts to these kinds, so a value of another kind is replaced by the default.
    // Outside the two choice types, a parameter with a null default therefore stays null.
    case Value::Kind::Null:
    case Value::Kind::Map:
    case Value::Kind::Image: return std::nullopt;
  }
  return std::nullopt;
}

bool is_numeric(const Value& v) { return v.is_int() || v.is_real() || v.is_bool(); }

long double numeric(const Value& v) {
  // Whole numbers go straight to long double, since a double rounds above 2^53 (9007199254740993
  // would become 9007199254740992). Where long double has a 64-bit mantissa, each int64 compares
  // exactly.
  if (v.is_int()) return static_cast<long double>(v.as_int());
  return static_cast<long double>(v.as_number());
}

// a > b for numbers; TypeError when either is not a number.
bool greater(const Value& a, const Value& b) {
  // Null is no number either, so callers test a bound for null before they pass it in.
  if (!is_numeric(a) || !is_numeric(b)) {
    throw TypeError(std::string("Cannot compare ") + a.kind_phrase() + " with " + b.kind_phrase() +
                    ": a bound and the value it holds must be numbers");
  }
  return numeric(a) > numeric(b);
}

// Clamps a pair end by end, or a single number. With bounds 0 and 255 the pair [-5, 300] becomes
// [0, 255] for RANGE but [0, 300] for IMAGE_PIXEL_RANGE, whose pairs are held to the minimum only.
// The ends are not sorted, and a replaced end takes the kind of the bound.
Value clamp_range(const OperationParameter& p, Value value) {
  const bool is_range = p.param_type == ParameterType::RANGE;
  if (value.is_list() && value.as_list().size() == 2) {
    ValueList ends = value.as_list();
    for (auto& e : ends) {
      if (!p.min_value.is_null() && greater(p.min_value, e)) e = p.min_value;
    }
    if (is_range && !p.max_value.is_null()) {
      for (auto& e : ends) {
        if (greater(e, p.max_value)) e = p.max_value;
      }
    }
    return Value(std::move(ends));
  }
  if (is_numeric(value)) {
    if (!p.min_value.is_null() && greater(p.min_value, value)) value = p.min_value;
    if (!p.max_value.is_null() && greater(value, p.max_value)) value = p.max_value;
    return value;
  }
  // Neither a pair nor a number, such as a list of three: the default is returned as declared,
  // without clamping.
  return p.default_value;
}

Value clamp_plain(const OperationParameter& p, Value value) {
  if (!is_numeric(value)) return value;
  // The minimum comes first, so with bounds that cross the maximum has the last word.
  if (!p.min_value.is_null() && greater(p.min_value, value)) value = p.min_value;
  if (!p.max_value.is_null() && greater(value, p.max_value)) value = p.max_value;
  return value;
}

// The descriptors by name, in first-appearance order, later ones winning.
OrderedMap<std::string, const OperationParameter*> by_name(
    const std::vector<OperationParameter>& parameters) {
  OrderedMap<std::string, const OperationParameter*> out;
  // The map points into `parameters`, so that vector must outlive it and must not be resized
  // meanwhile.
  for (const auto& p : parameters) out[p.name] = &p;
  return out;
}

}  // namespace

ParamMap default_params(const std::vector<OperationParameter>& parameters) {
  ParamMap out;
  for (const auto& p : parameters) {
    // A CHANNEL_CHOICE whose default is a text takes the other branch and keeps it as it is.
    if (p.param_type == ParameterType::CHANNEL_CHOICE && p.default_value.is_list()) {
      const auto& l = p.default_value.as_list();
      out[p.name] = l.empty() ? Value("") : l.front();
    } else {
      out[p.name] = p.default_value;
    }
  }
  return out;
}

ParamMap validate_params(const std::vector<OperationParameter>& parameters,
                         const ParamMap& params) {
  ParamMap out;
  for (const auto& [name, param] : by_name(parameters)) {
    const OperationParameter& p = *param;
    auto given = params.find(name);
    // A default taken here goes through the same steps as a given value, so one outside its bounds
    // is clamped too: default 100 with maximum 50 gives 50.
    Value value = given != params.end() ? given->second : p.default_value;

    // The value is made a text but not looked up in `choices`; a name that is not offered passes.
    // A list gives its first element and a number its text form, 3 becoming "3".
    if (p.param_type == ParameterType::CHOICE || p.param_type == ParameterType::CHANNEL_CHOICE) {
      if (value.is_list()) {
        // A copy is needed, because the assignment to `value` would destroy the list that is being
        // read.
        const ValueList items = value.as_list();
        value = items.empty() ? Value("") : items.front();
      } else if (!value.is_text()) {
        value = Value(text::str(value));
      }
    } else if (p.default_value.is_bool() && value.is_text()) {
      // "false" in quotes is no switch value: no control or saved file gives one.
      throw TypeError("Parameter '" + name + "': expected a truth value, got a text");
    } else if (!same_kind(p.default_value, value)) {
      // For a whole-number default with minimum 1, a given 0.4 is truncated to 0 here and raised
      // to 1 by the clamp below.
      auto converted = convert_like(p.default_value, value);
      value = converted ? std::move(*converted) : p.default_value;
    }

    // Logged after conversion and before clamping, so the text can show a value outside the bounds
    // logged next to it.
    logger.debug("Validating parameter '" + name + "' with value: " + text::str(value));
    logger.debug("Parameter spec: min_value=" + text::str(p.min_value) +
                 ", max_value=" + text::str(p.max_value));

    if (p.param_type == ParameterType::RANGE || p.param_type == ParameterType::IMAGE_PIXEL_RANGE) {
      value = clamp_range(p, std::move(value));
    } else {
      value = clamp_plain(p, std::move(value));
    }
    out[name] = std::move(value);
  }
  return out;
}

namespace {

// Being noreturn, it lets the readers go on after the call as if the kind had been proved.
[[noreturn]] void reader_error(const std::string& name, const char* expected, const Value& v) {
  throw TypeError("Parameter '" + name + "': expected " + expected + ", got " + v.kind_phrase());
}

}  // namespace

// defaults_ is built from the member declared_, as the argument has been moved from by then;
// declared_ must therefore stay declared before defaults_ in the class.
ParamReader::ParamReader(const ParamMap& params, std::vector<OperationParameter> declared,
                         ParamMap call_defaults)
    : params_(params), declared_(std::move(declared)), defaults_(default_params(declared_)) {
  // Replaces a declared default or adds a new name. An added name has no descriptor, so find()
  // does not see it.
  for (auto& [name, value] : call_defaults) defaults_[name] = std::move(value);
}

const OperationParameter* ParamReader::find(const std::string& name) const {
  const OperationParameter* found = nullptr;
  // Runs to the end on purpose of the later descriptor, which matches the default that
  // default_params() keeps for a repeated name.
  for (const auto& p : declared_) {
    if (p.name == name) found = &p;  // a repeated name: the later descriptor
  }
  return found;
}

const OperationParameter& ParamReader::declared(const std::string& name) const {
  const OperationParameter* p = find(name);
  // A name known only from the call defaults fails here, although value() can read it.
  if (!p) throw RuntimeError("Parameter '" + name + "' is read but not declared");
  return *p;
}

const Value& ParamReader::default_of(const std::string& name) const {
  auto d = defaults_.find(name);
  if (d == defaults_.end()) throw RuntimeError("Parameter '" + name + "' is read but not declared");
  return d->second;
}

bool ParamReader::given(const std::string& name) const {
  // Called only for its throw on an unknown name; the result is dropped.
  default_of(name);
  return params_.find(name) != params_.end();
}

const Value& ParamReader::value(const std::string& name) const {
  // Looked up even when the caller gives a value, so an unknown name throws although params_ may
  // hold it. The returned reference points into the caller's map or into defaults_ and lives no
  // longer than they do.
  const Value& dflt = default_of(name);
  auto it = params_.find(name);
  return it != params_.end() ? it->second : dflt;
}

void ParamReader::check_bounds(const std::string& name, long double value,
                               const std::string& shown) const {
  const OperationParameter* p = find(name);
  if (!p) return;  // a keyword of the call only
  // Both bounds are inclusive, and a null bound is not numeric and so sets no limit.
  if (is_numeric(p->min_value) && value < numeric(p->min_value)) {
    throw ValueError("Parameter '" + name + "': value " + shown + " is below minimum " +
                     text::str(p->min_value));
  }
  if (is_numeric(p->max_value) && value > numeric(p->max_value)) {
    throw ValueError("Parameter '" + name + "': value " + shown + " is above maximum " +
                     text::str(p->max_value));
  }
}

bool ParamReader::flag(const std::string& name) const {
  const Value& v = value(name);
  if (v.is_text()) reader_error(name, "a truth value", v);
  return truth(v);
}

int64_t ParamReader::integer(const std::string& name) const {
  const Value& v = value(name);
  // Texts must be stopped here, as text::whole_number() takes them too when convert_like() calls
  // it.
  if (!is_numeric(v)) reader_error(name, "a whole number", v);
  const std::optional<int64_t> n = text::whole_number(v);
  if (!n) {
    if (std::isnan(v.as_real())) throw ValueError("Parameter '" + name + "': value is NaN");
    throw OverflowError("Parameter '" + name + "': value " + text::real(v.as_real()) +
                        " is out of range");
  }
  // The truncated number is what gets checked: with maximum 10 a given 10.7 passes as 10, and with
  // minimum 1 a given 0.9 fails as 0. Defaults skip the check.
  if (given(name)) check_bounds(name, static_cast<long double>(*n), std::to_string(*n));
  return *n;
}

double ParamReader::real(const std::string& name) const {
  const Value& v = value(name);
  if (!is_numeric(v)) reader_error(name, "a number", v);
  return v.as_number();
}

std::string ParamReader::text(const std::string& name) const {
  const Value& v = value(name);
  if (!v.is_text()) reader_error(name, "a text", v);
  return v.as_text();
}

ValueList ParamReader::list(const std::string& name) const {
  const Value& v = value(name);
  if (!v.is_list()) reader_error(name, "a list", v);
  return v.as_list();
}

std::optional<std::string> ParamReader::optional_text(const std::string& name) const {
  const Value& v = value(name);
  // An absent name gives nullopt even where a default is declared, unlike text(). The read above
  // has already thrown for an unknown name.
  if (!given(name) || v.is_null()) return std::nullopt;
  if (!v.is_text()) reader_error(name, "a text or nothing", v);
  return v.as_text();
}

std::optional<ValueList> ParamReader::optional_list(const std::string& name) const {
  const Value& v = value(name);
  if (!given(name) || v.is_null()) return std::nullopt;
  if (!v.is_list()) reader_error(name, "a list or nothing", v);
  return v.as_list();
}

std::string ParamReader::required_text(const std::string& name, const std::string& method) const {
  // A declared default does not count as given. A given null passes this test and is then refused
  // by text() as a wrong kind.
  if (!given(name)) throw TypeError(method + ": parameter '" + name + "' is required");
  return text(name);
}

}  // namespace vx
