/*
 * Reads, changes and compares dynamically typed values. kind() is the index of the variant's
 * active type, so Kind and the variant must list their entries in the same order. The accessors
 * check the kind first and leave through type_error() on a mismatch; mapping access, comparison
 * and truth() build on them, and nested lists and mappings are compared by recursion.
 */
#include "core/value.h"

#include "core/errors.h"
#include "core/text_form.h"

namespace vx {

const char* Value::kind_name() const {
  switch (kind()) {
    case Kind::Null: return "None";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Real: return "float";
    case Kind::Text: return "str";
    case Kind::List: return "list";
    case Kind::Map: return "dict";
    case Kind::Image: return "ndarray";
  }
  // Reached when the index matches no Kind, as for a variant left without a value by an exception.
  return "?";
}

const char* Value::kind_phrase() const {
  switch (kind()) {
    case Kind::Null: return "nothing";
    case Kind::Bool: return "a truth value";
    case Kind::Int: return "a whole number";
    case Kind::Real: return "a real number";
    case Kind::Text: return "a text";
    case Kind::List: return "a list";
    case Kind::Map: return "a mapping";
    case Kind::Image: return "an image";
  }
  return "a value of unknown kind";
}

// Never returns, so accessors can go straight on to std::get after the check.
void Value::type_error(const char* expected) const {
  throw TypeError(std::string("expected ") + expected + ", got " + kind_phrase());
}

bool Value::as_bool() const {
  if (!is_bool()) type_error("a truth value");
  return std::get<bool>(v_);
}

int64_t Value::as_int() const {
  if (!is_int()) type_error("a whole number");
  return std::get<int64_t>(v_);
}

double Value::as_real() const {
  // Whole numbers beyond 2 to the 53rd may be rounded here.
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (!is_real()) type_error("a number");
  return std::get<double>(v_);
}

double Value::as_number() const {
  if (is_bool()) return std::get<bool>(v_) ? 1.0 : 0.0;
  return as_real();
}

const std::string& Value::as_text() const {
  if (!is_text()) type_error("a text");
  return std::get<std::string>(v_);
}

const ValueList& Value::as_list() const {
  if (!is_list()) type_error("a list");
  return std::get<Box<ValueList>>(v_).get();
}

ValueList& Value::as_list() {
  if (!is_list()) type_error("a list");
  // The reference points into this value's own box, so assigning a new value to it leaves the
  // reference dangling.
  return std::get<Box<ValueList>>(v_).get();
}

const ValueMap& Value::as_map() const {
  if (!is_map()) type_error("a mapping");
  return std::get<Box<ValueMap>>(v_).get();
}

ValueMap& Value::as_map() {
  if (!is_map()) type_error("a mapping");
  return std::get<Box<ValueMap>>(v_).get();
}

const Image& Value::as_image() const {
  if (!is_image()) type_error("an image");
  return std::get<Image>(v_);
}

bool Value::contains(const std::string& key) const { return is_map() && as_map().count(key) > 0; }

const Value& Value::at(const std::string& key) const {
  const auto& m = as_map();
  auto it = m.find(key);
  if (it == m.end()) throw KeyError(text::quoted(key));
  return it->second;
}

// Returns a copy, deep for lists and mappings, so changing those in the result leaves this value
// as it was.
Value Value::get(const std::string& key, const Value& dflt) const {
  if (!is_map()) return dflt;
  const auto& m = as_map();
  auto it = m.find(key);
  return it == m.end() ? dflt : it->second;
}

Value& Value::operator[](const std::string& key) {
  // Only null is converted; other kinds that are not mappings get the TypeError of as_map().
  if (is_null()) *this = Value(ValueMap{});
  return as_map()[key];
}

bool Value::operator==(const Value& o) const {
  // Int 1 and Real 1.0 therefore differ, as do true and 1.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::Int: return as_int() == o.as_int();
    // NaN is unequal even to itself, so a list holding one does not equal its own copy.
    case Kind::Real: return std::get<double>(v_) == std::get<double>(o.v_);
    case Kind::Text: return as_text() == o.as_text();
    case Kind::List: return as_list() == o.as_list();
    case Kind::Map: {
      const auto& a = as_map();
      const auto& b = o.as_map();
      if (a.size() != b.size()) return false;
      // Entries are looked up by key, so the insertion order does not count.
      for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || !(it->second == v)) return false;
      }
      return true;
    }
    case Kind::Image: return as_image().equals(o.as_image());
  }
  return false;
}

bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::Real: return v.as_real() != 0.0;  // NaN is true
    // Only emptiness counts: the texts "0" and "false" are true.
    case Value::Kind::Text: return !v.as_text().empty();
    case Value::Kind::List: return !v.as_list().empty();
    case Value::Kind::Map: return !v.as_map().empty();
    case Value::Kind::Image: return !v.as_image().empty();
  }
  return false;
}

}  // namespace vx
