// A stored configuration value as the store reads it back: JSON when the
// text is JSON, the text itself otherwise. A list or mapping that was read
// is stored again and must read back the same. The same bytes as an INI
// file an administrator wrote: a value read as written is the rest of one
// of its lines.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_store.h"
#include "core/json_text.h"
#include "fuzz_support.h"

namespace {

using vx::fuzz::require;

// The store as a map in memory.
class MemoryBackend : public vx::ConfigBackend {
 public:
  explicit MemoryBackend(std::map<std::string, std::string>& values) : values_(values) {}
  bool store(const std::string& key, const std::string& value) override {
    values_[key] = value;
    return true;
  }
  std::optional<std::string> retrieve(const std::string& key) override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool delete_(const std::string& key) override { return values_.erase(key) != 0; }
  std::vector<std::string> list_keys() override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : values_) keys.push_back(k);
    return keys;
  }
  bool clear_all() override {
    values_.clear();
    return true;
  }

 private:
  std::map<std::string, std::string>& values_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto written = vx::ini_text_as_written(bytes, "config_password")) {
    require(written->find_first_of("\r\n") == std::string::npos, "a value as written is one line");
    require(bytes.find("=" + *written) != std::string_view::npos,
            "a value as written follows an equals sign");
  }

  std::map<std::string, std::string> values;
  values["last_folder"] = std::string(bytes);
  vx::SimpleConfigManager config("Verdexa", std::make_unique<MemoryBackend>(values));

  // Text nested too deeply to decode gives the default.
  const vx::Value v = config.get("last_folder");
  if (!v.is_list() && !v.is_map()) return 0;

  const std::string first = vx::json_text(v);
  require(config.set("copy", v), "a value read back can be stored");
  require(values["copy"] == first, "lists and mappings are stored as JSON");
  const vx::Value again = config.get("copy");
  require(vx::json_text(again) == first, "a stored list or mapping reads back unchanged");
  return 0;
}
