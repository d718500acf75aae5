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
  check();
}

OperationParameter::OperationParameter(Fields f)
    : OperationParameter(std::move(f.name), f.param_type, std::move(f.default_value),
                         std::move(f.min_value), std::move(f.max_value), std::move(f.step),
                         std::move(f.choices), f.color, std::move(f.description)) {}

void OperationParameter::check() const {
  if (param_type == ParameterType::CHOICE && choices.is_null()) {
    throw ValueError("Parameter '" + name +
                     "': CHOICE parameters must have choices defined (can be empty list for "
                     "dynamic choices)");
  }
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
  return dflt.kind() == v.kind();
}

// UTF-8 text split into its characters.
ValueList characters(const std::string& s) {
  ValueList out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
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
      if (v.is_real()) {
        const double x = v.as_real();
        if (std::isnan(x)) return std::nullopt;
        return Value(text::trunc_int(x));
      }
      if (v.is_text()) {
        int64_t n = 0;
        if (text::parse_int(v.as_text(), n)) return Value(n);
      }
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
      return Value(truth(v));
    case Value::Kind::Text: return Value(text::str(v));
    case Value::Kind::List: {
      if (v.is_text()) return Value(characters(v.as_text()));
      if (v.is_map()) {
        ValueList keys;
        for (const auto& [k, _] : v.as_map()) keys.emplace_back(k);
        return Value(std::move(keys));
      }
      return std::nullopt;
    }
    case Value::Kind::Null:
    case Value::Kind::Map:
    case Value::Kind::Image: return std::nullopt;
  }
  return std::nullopt;
}

bool is_numeric(const Value& v) { return v.is_int() || v.is_real() || v.is_bool(); }

long double numeric(const Value& v) {
  if (v.is_int()) return static_cast<long double>(v.as_int());
  return static_cast<long double>(v.as_number());
}

// a > b for numbers; TypeError when either is not a number.
bool greater(const Value& a, const Value& b) {
  if (!is_numeric(a) || !is_numeric(b)) {
    throw TypeError(std::string("'>' not supported between instances of '") + a.kind_name() +
                    "' and '" + b.kind_name() + "'");
  }
  return numeric(a) > numeric(b);
}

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
  return p.default_value;
}

Value clamp_plain(const OperationParameter& p, Value value) {
  if (!is_numeric(value)) return value;
  if (!p.min_value.is_null() && greater(p.min_value, value)) value = p.min_value;
  if (!p.max_value.is_null() && greater(value, p.max_value)) value = p.max_value;
  return value;
}

// The descriptors by name, in first-appearance order, later ones winning.
OrderedMap<std::string, const OperationParameter*> by_name(
    const std::vector<OperationParameter>& parameters) {
  OrderedMap<std::string, const OperationParameter*> out;
  for (const auto& p : parameters) out[p.name] = &p;
  return out;
}

}  // namespace

ParamMap default_params(const std::vector<OperationParameter>& parameters) {
  ParamMap out;
  for (const auto& p : parameters) {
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
    Value value = given != params.end() ? given->second : p.default_value;

    if (p.param_type == ParameterType::CHOICE || p.param_type == ParameterType::CHANNEL_CHOICE) {
      if (value.is_list()) {
        const ValueList items = value.as_list();
        value = items.empty() ? Value("") : items.front();
      } else if (!value.is_text()) {
        value = Value(text::str(value));
      }
    } else if (p.default_value.is_bool() && value.is_text()) {
      // "false" in quotes is no switch value: no control or saved file gives one.
      throw TypeError("Parameter '" + name + "': expected bool, got str");
    } else if (!same_kind(p.default_value, value)) {
      auto converted = convert_like(p.default_value, value);
      value = converted ? std::move(*converted) : p.default_value;
    }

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

[[noreturn]] void reader_error(const std::string& name, const char* expected, const Value& v) {
  throw TypeError("Parameter '" + name + "': expected " + expected + ", got " + v.kind_name());
}

}  // namespace

const Value& param_value(const ParamMap& params, const std::string& name, const Value& dflt) {
  auto it = params.find(name);
  return it == params.end() ? dflt : it->second;
}

int64_t param_int(const ParamMap& params, const std::string& name, int64_t dflt) {
  auto it = params.find(name);
  if (it == params.end()) return dflt;
  const Value& v = it->second;
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_real()) return text::trunc_int(v.as_real());
  if (v.is_text()) {
    int64_t n = 0;
    if (text::parse_int(v.as_text(), n)) return n;
    throw ValueError("Parameter '" + name + "': invalid whole number " + text::quoted(v.as_text()));
  }
  reader_error(name, "int", v);
}

double param_real(const ParamMap& params, const std::string& name, double dflt) {
  auto it = params.find(name);
  if (it == params.end()) return dflt;
  const Value& v = it->second;
  if (v.is_int() || v.is_real() || v.is_bool()) return v.as_number();
  if (v.is_text()) {
    double x = 0;
    if (text::parse_real(v.as_text(), x)) return x;
    throw ValueError("Parameter '" + name + "': invalid number " + text::quoted(v.as_text()));
  }
  reader_error(name, "float", v);
}

bool param_bool(const ParamMap& params, const std::string& name, bool dflt) {
  auto it = params.find(name);
  if (it == params.end()) return dflt;
  if (it->second.is_text()) reader_error(name, "bool", it->second);
  return truth(it->second);
}

std::string param_text(const ParamMap& params, const std::string& name, std::string dflt) {
  auto it = params.find(name);
  if (it == params.end()) return dflt;
  if (!it->second.is_text()) reader_error(name, "str", it->second);
  return it->second.as_text();
}

ValueList param_list(const ParamMap& params, const std::string& name, ValueList dflt) {
  auto it = params.find(name);
  if (it == params.end()) return dflt;
  if (!it->second.is_list()) reader_error(name, "list", it->second);
  return it->second.as_list();
}

// ---- ParamReader ----

ParamReader::ParamReader(const ParamMap& params, std::vector<OperationParameter> declared)
    : params_(params), declared_(std::move(declared)) {}

int64_t ParamReader::size(const std::string& name, int64_t dflt) const {
  const OperationParameter* declared_param = nullptr;
  for (const auto& p : declared_) {
    if (p.name == name) declared_param = &p;  // a repeated name: the later descriptor
  }
  if (!declared_param) throw RuntimeError("Parameter '" + name + "' is read but not declared");
  auto it = params_.find(name);
  if (it == params_.end()) return dflt;
  const Value& v = it->second;
  int64_t n = 0;
  if (v.is_int()) {
    n = v.as_int();
  } else if (v.is_bool()) {
    n = v.as_bool() ? 1 : 0;
  } else if (v.is_real()) {
    const double x = v.as_real();
    if (std::isnan(x)) throw ValueError("Parameter '" + name + "': value is NaN");
    if (!(std::fabs(x) < 9.2233720368547758e18)) {
      throw OverflowError("Parameter '" + name + "': value " + text::real(x) + " is out of range");
    }
    n = text::trunc_int(x);
  } else {
    reader_error(name, "int", v);
  }
  const auto value = static_cast<long double>(n);
  if (is_numeric(declared_param->min_value) && value < numeric(declared_param->min_value)) {
    throw ValueError("Parameter '" + name + "': value " + std::to_string(n) + " is below minimum " +
                     text::str(declared_param->min_value));
  }
  if (is_numeric(declared_param->max_value) && value > numeric(declared_param->max_value)) {
    throw ValueError("Parameter '" + name + "': value " + std::to_string(n) + " is above maximum " +
                     text::str(declared_param->max_value));
  }
  return n;
}

}  // namespace vx
