#pragma once
// The user's settings that outlive a run (default folders, dialog choice, log
// level filter, configuration password), one text value per key: in the
// current user's registry key "SOFTWARE\Verdexa\Config" on Windows, in an
// INI file in the user's configuration folder elsewhere.
//
// Mappings and lists are stored as JSON text, everything else as its plain
// text ("True", "42", a bare folder path; a non-finite real as "NaN",
// "Infinity", "-Infinity"). A read decodes the stored text as JSON when it is
// valid JSON and gives the text itself otherwise, so "True" comes back as
// text and "42" as a number; every number, list and mapping written reads
// back equal.
//
// Nothing here throws: a failure prints one line on standard output (never
// the value) and gives the caller's default, false or an empty list. Every
// operation opens the store, acts and closes it again, so writes of another
// running instance are seen by the next read. An INI store is opened only
// when it is a regular file (nothing waits on a FIFO or reads a device);
// anything else there is refused, and said once. Nor is one larger than
// kMaxIniTextBytes read: the user's own is set aside with a warning in the
// log and the store starts empty (OversizedStore).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/platform/config_backend.h"
#include "core/value.h"

class QSettings;

namespace vx {

// The storage operations the manager needs.
class ConfigBackend {
 public:
  virtual ~ConfigBackend() = default;
  // Writes `value` under `key`, replacing an earlier value.
  virtual bool store(const std::string& key, const std::string& value) = 0;
  // The stored text, or nullopt when there is none (or it cannot be read).
  virtual std::optional<std::string> retrieve(const std::string& key) = 0;
  // True when a value was removed.
  virtual bool delete_(const std::string& key) = 0;
  virtual std::vector<std::string> list_keys() = 0;
  // Removes the whole store.
  virtual bool clear_all() = 0;
  // The text stored under `key` exactly as it was written into the store by
  // hand; nullopt when there is none. A store that keeps every text as
  // given (the registry) reads it as retrieve() does. `failure`, when
  // given, is set to why the store could not be read ("cannot be read:
  // Permission denied", "is larger than 1 MB"), else cleared.
  virtual std::optional<std::string> retrieve_as_written(const std::string& key,
                                                         std::string* failure = nullptr) {
    if (failure) failure->clear();
    return retrieve(key);
  }
};

// What becomes of an INI store larger than kMaxIniTextBytes, which QSettings
// would read whole at each operation: the user's own is set aside (renamed,
// never over an earlier one) and starts empty; one that is only read (the
// installation's) is refused as it is.
enum class OversizedStore { SetAside, Refuse };

// The store on the platform's settings (QSettings): the registry key on
// Windows, an INI file elsewhere.
class WindowsRegistrySimpleBackend : public ConfigBackend {
 public:
  // The platform's location for `app_name`.
  explicit WindowsRegistrySimpleBackend(std::string app_name);
  // An explicit location (tests use an INI file in a temporary folder).
  WindowsRegistrySimpleBackend(std::string app_name, platform::SettingsLocation location,
                               OversizedStore oversized = OversizedStore::SetAside);
  ~WindowsRegistrySimpleBackend() override;

  bool store(const std::string& key, const std::string& value) override;
  std::optional<std::string> retrieve(const std::string& key) override;
  bool delete_(const std::string& key) override;
  std::vector<std::string> list_keys() override;
  bool clear_all() override;
  // An INI file's line "key=text" as written (ini_text_as_written): an
  // administrator's value keeps its commas, semicolons, backslashes, quotes
  // and blanks, which QSettings would read as lists, comments and escapes.
  std::optional<std::string> retrieve_as_written(const std::string& key,
                                                 std::string* failure = nullptr) override;

  // The store opened for one operation; null when it does not exist and
  // `create` is false. Throws on other failures.
  std::unique_ptr<QSettings> _get_registry_key(bool create = false, bool write = false);

  const std::string app_name;
  const std::string registry_path;  // "SOFTWARE\<app_name>\Config"
  const platform::SettingsLocation location;
  const OversizedStore oversized;

 private:
  // Prints a failure of an operation; a store that is not a regular file
  // only the first time.
  void print_error(const char* prefix, const std::exception& e);

  std::atomic<bool> told_not_regular_{false};
};

// The most bytes of an INI store read, as written or by QSettings: a larger
// file is refused (or set aside) unread.
inline constexpr std::size_t kMaxIniTextBytes = std::size_t{1} << 20;

// The value of `key` in the [General] section of an INI text (or before any
// section) as its line holds it: everything after the first "=" up to the
// line's end (LF, CR LF or CR), no quoting, escape, list or comment read
// into it. Keys are compared without the blanks around them; the last line
// of the key counts. Nullopt when no line gives the key.
std::optional<std::string> ini_text_as_written(std::string_view ini, std::string_view key);

class SimpleConfigManager {
 public:
  explicit SimpleConfigManager(std::string app_name = "Verdexa");
  SimpleConfigManager(std::string app_name, std::unique_ptr<ConfigBackend> backend);

  bool set(const std::string& key, const Value& value);
  Value get(const std::string& key, const Value& dflt = Value());
  // The stored text itself, not decoded; nullopt when nothing is stored (or
  // it cannot be read).
  std::optional<std::string> get_text(const std::string& key);
  // The stored text as it was written by hand (ConfigBackend::
  // retrieve_as_written); nullopt as for get_text, with why it could not be
  // read in `failure` when given.
  std::optional<std::string> get_text_as_written(const std::string& key,
                                                 std::string* failure = nullptr);
  bool delete_(const std::string& key);

  ConfigBackend& backend() { return *_backend; }

  const std::string app_name;

 private:
  std::unique_ptr<ConfigBackend> _backend;
};

// The process-wide store, created on the first call with that call's
// application name; later calls return it and ignore their argument.
SimpleConfigManager& get_config(const std::string& app_name = "Verdexa");

// The installation's store that an administrator fills for every user
// (platform::system_config_settings_location), created like get_config.
// The program reads it and never writes it.
SimpleConfigManager& get_system_config(const std::string& app_name = "Verdexa");

Value config_get(const std::string& key, const Value& dflt = Value());
bool config_set(const std::string& key, const Value& value);
bool config_delete(const std::string& key);

// The text a value is stored as: JSON for mappings and lists, else its plain
// text form. TypeError / ValueError when it cannot be stored.
std::string config_stored_text(const Value& value);

}  // namespace vx
