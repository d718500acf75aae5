#pragma once
// The capture header "HDR_*.INF": one "Key=Value" pair per line, values typed
// as whole numbers, reals or text, keys kept in file order (a repeated key
// keeps its first place and its last value; one warning says how many lines
// repeat a key).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ordered_map.h"
#include "core/value.h"

namespace vx {

class Header {
 public:
  // Reads and parses the file; fails when it cannot be read or decoded, or
  // when its "TimeStamp" is missing or unusable.
  explicit Header(const std::filesystem::path& file_path);

  // The key's value, or `dflt` when the file held no such key.
  Value get_value(const std::string& key, const Value& dflt = Value()) const;
  bool has_key(const std::string& key) const;
  // Every key in file order, once each.
  std::vector<std::string> get_keys() const;
  size_t key_count() const { return values_.size(); }
  // The 13 display entries ("Device" ... "AllCompletedMeasurements").
  const ValueMap& metadata() const { return metadata_; }

  // Type codes of the sections marked done ("<Prefix>MeasDone" = 1), in key order.
  std::vector<std::string> get_completed_measurements() const;
  // Times in seconds of "<field><n>" keys, ordered by item number.
  std::vector<double> get_monitor_times(
      const std::string& monitor_time_field = "TmPamMonitorTime") const;
  // ("%Y%m%d", "%H%M%S") of the capture time.
  std::pair<std::string, std::string> get_capture_name_and_time() const;
  // Time (as stored, microseconds) of the frame named "...Frame<band_name>".
  double get_ojip_band_measurement_time(const std::string& band_name) const;

  struct TimePoint {
    int64_t time = 0;            // microseconds
    std::optional<double> mean;  // absent when the entry holds only the time
    bool operator==(const TimePoint&) const = default;
  };
  // Time points of a section's frames; absent when "<header_key>Frames" is missing.
  std::optional<std::vector<TimePoint>> get_mean_values_for_ojip_frames(
      const std::string& header_key) const;

  // Whole number, real (the text holds ".") or the text itself.
  static Value _parse_value(std::string_view value);
  // Text form of a header value: text as it is, numbers in the program's form.
  static std::string value_text(const Value& v);

 private:
  // A value as it is kept (a Value is made when one is asked for): a large
  // header costs its keys and numbers, not a Value's room for an image each.
  using Stored = std::variant<int64_t, double, std::string>;
  static Stored stored(const Value& v);
  static Value value_of(const Stored& s);

  // Keys in the order of their first line, each with the value of its last.
  OrderedMap<std::string, Stored> values_;
  ValueMap metadata_;
};

}  // namespace vx
