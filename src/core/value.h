#pragma once
// A dynamically typed value: None, bool, int, real, text, list, mapping or
// image. Used for parameters, metadata, YAML documents and stored settings.
// int and real stay distinct; mappings keep insertion order.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/image.h"
#include "core/ordered_map.h"

namespace vx {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = OrderedMap<std::string, Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Real, Text, List, Map, Image };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ValueList l) : v_(Box<ValueList>(std::move(l))) {}
  Value(ValueMap m) : v_(Box<ValueMap>(std::move(m))) {}
  Value(Image img) : v_(std::move(img)) {}

  static Value list(std::initializer_list<Value> items = {}) { return Value(ValueList(items)); }
  static Value map() { return Value(ValueMap{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The kind in plain words, as failures name it: "nothing", "a truth value",
  // "a whole number", "a real number", "a text", "a list", "a mapping",
  // "an image".
  const char* kind_phrase() const;
  // The short type name the parameter log lines show: "None", "int", "str", ...
  const char* kind_name() const;

  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_number() const { return is_int() || is_real(); }  // bool is not a number here
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_image() const { return kind() == Kind::Image; }

  // Checked accessors: a TypeError names the expected and the actual kind
  // in plain words ("expected a text, got a whole number").
  bool as_bool() const;
  int64_t as_int() const;
  double as_real() const;    // int or real (bool refused)
  double as_number() const;  // int, real or bool
  const std::string& as_text() const;
  const ValueList& as_list() const;
  ValueList& as_list();
  const ValueMap& as_map() const;
  ValueMap& as_map();
  const Image& as_image() const;

  // Mapping access. get() returns the default when the key is absent.
  bool contains(const std::string& key) const;
  const Value& at(const std::string& key) const;  // KeyError when absent
  Value get(const std::string& key, const Value& dflt = Value()) const;
  Value& operator[](const std::string& key);  // null becomes a mapping

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  // Deep-copying box so that the variant can hold recursive containers.
  template <class T>
  class Box {
   public:
    explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
      if (this != &o) p_ = std::make_unique<T>(*o.p_);
      return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    T& get() { return *p_; }
    const T& get() const { return *p_; }

   private:
    std::unique_ptr<T> p_;
  };

  [[noreturn]] void type_error(const char* expected) const;

  std::variant<std::monostate, bool, int64_t, double, std::string, Box<ValueList>, Box<ValueMap>,
               Image>
      v_;
};

// Truth of a value as a condition reads it: null, false, 0, 0.0 and empty
// texts, lists, mappings and images are false; everything else (NaN too) is
// true. The one rule for stored switches, header values and parameters.
bool truth(const Value& v);

}  // namespace vx
