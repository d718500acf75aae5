/*
 * Keeps settings as texts under keys in an INI file or the Windows registry, through QSettings.
 * SimpleConfigManager turns a Value into text for its backend and decodes it again on reading;
 * WindowsRegistrySimpleBackend checks the store file before it hands the path to QSettings, which
 * would read whatever it is given. retrieve_as_written bypasses QSettings for an INI file and
 * takes the raw text. Helpers throw, while the operations of both classes catch, print a line and
 * return false, an empty result or the default. get_config and get_system_config hold one shared
 * manager each.
 */
#include "config/settings_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <utility>

#include "core/errors.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/regular_file.h"
#include "core/text_form.h"

namespace vx {
namespace {

// One line on standard output: the prefix and the failure's message. The
// messages built here never hold a stored value.
void print_failure(const char* prefix, const char* message) {
  std::string line = std::string(prefix) + message;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Converts UTF-8 text, refusing bytes that are not UTF-8 rather than
// storing replacement characters.
QString to_qstring(const std::string& s, const char* what) {
  // fromUtf8 replaces invalid bytes, so encoding the result again shows the damage: a lone byte
  // 0xFF comes back as the three bytes EF BF BD and the text is refused.
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  const QByteArray back = q.toUtf8();
  if (back.size() != static_cast<qsizetype>(s.size()) ||
      std::string_view(back.constData(), back.size()) != s) {
    throw ValueError(std::string(what) + " is not valid UTF-8 text");
  }
  return q;
}

// QSettings treats "/" and "\" as group separators; a key made only of
// them (or empty) names no value.
bool names_a_value(const std::string& key) {
  return key.find_first_not_of("/\\") != std::string::npos;
}

// Throws for a key that names no value; retrieve and delete_ test names_a_value first and so
// answer such a key without printing an error, while store reports it.
QString checked_key(const std::string& key) {
  if (!names_a_value(key)) throw ValueError("invalid key name: the key is empty");
  return to_qstring(key, "the key");
}

// QSettings throws nothing and keeps its failures in status(), so this turns them into exceptions.
void check_status(const QSettings& s, const std::string& where) {
  switch (s.status()) {
    case QSettings::NoError: return;
    case QSettings::AccessError: throw RuntimeError("access denied: " + where);
    case QSettings::FormatError: throw RuntimeError("the settings are malformed: " + where);
  }
}

std::string registry_path_for(const std::string& app_name) {
  return "SOFTWARE\\" + app_name + "\\Config";
}

// A type of its own lets print_error report this failure once and retrieve_as_written give it its
// own cause.
class NotARegularFile : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An INI store that exists must be a regular file (a link to one will do):
// QSettings would wait forever for a FIFO's writer and read a device
// without end.
void check_regular_file(const platform::SettingsLocation& location) {
  if (location.native) return;
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::status(location.path, ec).type();
  // Missing, or not to be looked at: the operation itself tells.
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none)
    return;
  if (type != std::filesystem::file_type::regular) {
    throw NotARegularFile(location.path +
                          " is not a regular file; no settings are read from it or written to it");
  }
}

// Renames `from` to `to` unless `to` exists; errno as rename's (EEXIST when
// `to` is taken).
bool rename_without_replacing(const std::string& from, const std::string& to) {
  // The kernel tests and renames in one step, so a file created at `to` in the meantime is not
  // overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean the flag or the call is not supported; other errors are final. link()
  // also fails with EEXIST when the name is taken, which keeps the promise not to replace.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename so: a second name, then the first goes.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// QSettings reads the whole file at each operation: an INI store larger than
// any this program writes is not given to it. The user's own is moved aside
// unread, under the first free name of "<name>.bad", "<name>.2.bad", ...,
// and the store starts empty. RuntimeError when it is refused or cannot be
// moved.
void set_aside_if_oversized(const platform::SettingsLocation& location, OversizedStore oversized) {
  if (location.native) return;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(location.path, ec);
  // A file that is missing or cannot be measured is left to the operation itself, and one of
  // exactly the limit still passes.
  if (ec || size <= kMaxIniTextBytes) return;
  const std::string bound = std::to_string(kMaxIniTextBytes >> 20) + " MB";
  if (oversized == OversizedStore::Refuse)
    throw RuntimeError("the settings file is larger than " + bound + ": " + location.path);
  // Starting from EEXIST lets the loop begin; it goes on only while names are taken, up to 1000 of
  // them. For Config.ini the names tried are Config.ini.bad, Config.ini.2.bad, Config.ini.3.bad
  // and so on; another error ends the search at once.
  int why = EEXIST;
  for (int n = 1; n <= 1000 && why == EEXIST; ++n) {
    const std::string aside =
        location.path + (n == 1 ? std::string() : "." + std::to_string(n)) + ".bad";
    if (rename_without_replacing(location.path, aside)) {
      logger.warning("The settings file " + location.path + " is larger than " + bound +
                     "; set aside as " + aside + ", the settings start from their defaults");
      return;
    }
    why = errno;
  }
  if (why == ENOENT) return;  // set aside by another instance meanwhile
  throw RuntimeError("the settings file is larger than " + bound + " and cannot be set aside (" +
                     std::strerror(why) + "): " + location.path);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// What a stored value that is not a text holds, in plain words.
const char* stored_kind(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList: return "a list";
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return "a whole number";
    case QMetaType::Double: return "a real number";
    case QMetaType::Bool: return "a truth value";
    case QMetaType::QByteArray: return "bytes";
    default: return "a value of another kind";
  }
}

}  // namespace

// Scans the file text itself, so quotes, escapes and commas come back as they stand, where
// QSettings would interpret them. Keys are compared as written, case included, and when a key
// occurs twice in [General] the later line wins.
std::optional<std::string> ini_text_as_written(std::string_view ini, std::string_view key) {
  if (ini.substr(0, 3) == "\xEF\xBB\xBF") ini.remove_prefix(3);
  std::optional<std::string> found;
  bool general = true;  // keys before any section are the [General] ones
  while (!ini.empty()) {
    const std::size_t end = ini.find_first_of("\r\n");
    const std::string_view line = ini.substr(0, end);
    ini.remove_prefix(end == std::string_view::npos ? ini.size() : end + 1);
    // `line` still points into the original text, so the character after its end is the line break
    // just removed; "\r\n" counts as one break.
    if (end != std::string_view::npos && line.data()[end] == '\r' && !ini.empty() &&
        ini.front() == '\n') {
      ini.remove_prefix(1);
    }
    const std::string_view bare = trimmed(line);
    if (!bare.empty() && bare.front() == '[') {
      // The section name is compared up to and including ']', so text after it is ignored. Without
      // a ']', npos + 1 is 0, the name is empty and the section is not [General].
      general = bare.substr(0, bare.find(']') + 1) == "[General]";
      continue;
    }
    // The first '=' splits the line, and only the key is trimmed: for the key k, the line "k =
    // a=b" gives " a=b" with its leading space.
    const std::size_t equals = line.find('=');
    if (general && equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key)
      found = std::string(line.substr(equals + 1));
  }
  return found;
}

WindowsRegistrySimpleBackend::WindowsRegistrySimpleBackend(std::string app_name_)
    : WindowsRegistrySimpleBackend(app_name_, platform::config_settings_location(app_name_)) {}

// registry_path is built from the member app_name because app_name_ has been moved from by then;
// app_name must therefore stay declared before registry_path in the class.
WindowsRegistrySimpleBackend::WindowsRegistrySimpleBackend(std::string app_name_,
                                                           platform::SettingsLocation location_,
                                                           OversizedStore oversized_)
    : app_name(std::move(app_name_)),
      registry_path(registry_path_for(app_name)),
      location(std::move(location_)),
      oversized(oversized_) {}

WindowsRegistrySimpleBackend::~WindowsRegistrySimpleBackend() = default;

// exchange(true) returns the former value, so the first not-regular failure is printed and later
// ones are silent; other failures are printed each time.
void WindowsRegistrySimpleBackend::print_error(const char* prefix, const std::exception& e) {
  if (dynamic_cast<const NotARegularFile*>(&e) && told_not_regular_.exchange(true)) return;
  print_failure(prefix, e.what());
}

// Both file checks run before QSettings is built, because it would already read the file. The
// result is null only for an INI file that does not exist when create is false, so readers do not
// go on to open an absent store.
std::unique_ptr<QSettings> WindowsRegistrySimpleBackend::_get_registry_key(bool create,
                                                                           bool /*write*/) {
  check_regular_file(location);
  set_aside_if_oversized(location, oversized);
  const QString path = QString::fromStdString(location.path);
  if (!location.native && !create && !QFileInfo::exists(path)) return nullptr;
  auto s = std::make_unique<QSettings>(
      path, location.native ? QSettings::NativeFormat : QSettings::IniFormat);
  check_status(*s, location.path);
  return s;
}

bool WindowsRegistrySimpleBackend::store(const std::string& key, const std::string& value) {
  try {
    const QString k = checked_key(key);
    const QString v = to_qstring(value, "the value");
    auto s = _get_registry_key(/*create=*/true, /*write=*/true);
    if (!s) return false;
    s->setValue(k, v);
    // For an INI file setValue changes only the copy in memory; sync() writes it out, and a write
    // failure shows in the status only then.
    s->sync();
    check_status(*s, location.path);
    return true;
  } catch (const std::exception& e) {
    print_error("WindowsRegistrySimpleBackend.store error: ", e);
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.store error: ", "unknown failure");
  }
  return false;
}

std::optional<std::string> WindowsRegistrySimpleBackend::retrieve(const std::string& key) {
  try {
    if (!names_a_value(key)) return std::nullopt;
    const QString k = checked_key(key);
    auto s = _get_registry_key();
    if (!s) return std::nullopt;
    const QVariant v = s->value(k);
    if (!v.isValid()) return std::nullopt;
    // QSettings reads an unquoted INI value with commas as a list, so a file edited by hand can
    // hold something other than a text; this is reported rather than joined.
    if (v.typeId() != QMetaType::QString) {
      throw TypeError("the value '" + key + "' holds " + stored_kind(v) + ", not a text");
    }
    return v.toString().toStdString();
  } catch (const std::exception& e) {
    print_error("WindowsRegistrySimpleBackend.retrieve error: ", e);
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.retrieve error: ", "unknown failure");
  }
  return std::nullopt;
}

bool WindowsRegistrySimpleBackend::delete_(const std::string& key) {
  try {
    if (!names_a_value(key)) return false;
    const QString k = checked_key(key);
    auto s = _get_registry_key(/*create=*/false, /*write=*/true);
    // The test makes true mean that the key was there. remove() also drops keys below it: removing
    // "a" takes "a/b" with it.
    if (!s || !s->contains(k)) return false;
    s->remove(k);
    s->sync();
    check_status(*s, location.path);
    return true;
  } catch (const std::exception& e) {
    print_error("WindowsRegistrySimpleBackend.delete error: ", e);
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.delete error: ", "unknown failure");
  }
  return false;
}

// Keys in groups come with their path, as "group/key". An empty list can mean an empty store, a
// missing one or a failure, which is printed.
std::vector<std::string> WindowsRegistrySimpleBackend::list_keys() {
  try {
    std::vector<std::string> keys;
    auto s = _get_registry_key();
    if (!s) return keys;
    for (const QString& k : s->allKeys()) keys.push_back(k.toStdString());
    return keys;
  } catch (const std::exception& e) {
    print_error("WindowsRegistrySimpleBackend.list_keys error: ", e);
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.list_keys error: ", "unknown failure");
  }
  return {};
}

bool WindowsRegistrySimpleBackend::clear_all() {
  try {
    if (location.native) {
      QSettings s(QString::fromStdString(location.path), QSettings::NativeFormat);
      s.clear();
      s.sync();
      check_status(s, location.path);
      return true;
    }
    // The file is removed rather than emptied, and without the size check, so an oversized store
    // is deleted instead of set aside. A missing file counts as a failure and gives false.
    check_regular_file(location);
    const QString path = QString::fromStdString(location.path);
    if (!QFileInfo::exists(path)) throw FileNotFoundError("no settings at " + location.path);
    QFile file(path);
    if (!file.remove()) throw RuntimeError(file.errorString().toStdString() + ": " + location.path);
    return true;
  } catch (const std::exception& e) {
    print_error("WindowsRegistrySimpleBackend.clear_all error: ", e);
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.clear_all error: ", "unknown failure");
  }
  return false;
}

// Reads an INI store without QSettings and without moving an oversized file. For such a store, an
// empty result with an empty `failure` means there is no such value, and a filled `failure` says
// why the file could not be read.
std::optional<std::string> WindowsRegistrySimpleBackend::retrieve_as_written(const std::string& key,
                                                                             std::string* failure) {
  if (failure) failure->clear();
  if (location.native) return retrieve(key);
  // Why the file cannot be read, for the caller and the printed line.
  const auto refuse = [&](const std::string& cause) {
    if (failure) *failure = cause;
    print_failure("WindowsRegistrySimpleBackend.retrieve error: ",
                  ("the settings file " + cause + ": " + location.path).c_str());
    return std::nullopt;
  };
  try {
    if (!names_a_value(key)) return std::nullopt;
    check_regular_file(location);
    const RegularFileBytes file = read_regular_file(location.path, kMaxIniTextBytes);
    if (file.missing) return std::nullopt;
    if (file.too_large) {
      return refuse("is larger than " + std::to_string(kMaxIniTextBytes >> 20) + " MB");
    }
    if (!file.ok) return refuse("cannot be read: " + file.reason);
    return ini_text_as_written(file.bytes, key);
  } catch (const NotARegularFile& e) {
    if (failure) *failure = "is not a regular file";
    print_error("WindowsRegistrySimpleBackend.retrieve error: ", e);
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
    print_error("WindowsRegistrySimpleBackend.retrieve error: ", e);
  } catch (...) {
    if (failure) *failure = "cannot be read";
    print_failure("WindowsRegistrySimpleBackend.retrieve error: ", "unknown failure");
  }
  return std::nullopt;
}

std::string config_stored_text(const Value& value) {
  if (value.is_list() || value.is_map()) return json_text(value);
  // "NaN", "Infinity", "-Infinity": the forms a read decodes back to reals.
  if (value.is_real() && !std::isfinite(value.as_real())) return json_text(value);
  if (value.is_image()) throw TypeError("an image cannot be stored");
  return text::str(value);
}

SimpleConfigManager::SimpleConfigManager(std::string app_name_)
    : app_name(std::move(app_name_)),
      _backend(std::make_unique<WindowsRegistrySimpleBackend>(app_name)) {}

SimpleConfigManager::SimpleConfigManager(std::string app_name_,
                                         std::unique_ptr<ConfigBackend> backend)
    : app_name(std::move(app_name_)), _backend(std::move(backend)) {}

bool SimpleConfigManager::set(const std::string& key, const Value& value) {
  try {
    return _backend->store(key, config_stored_text(value));
  } catch (const std::exception& e) {
    print_failure("SimpleConfigManager.set error: ", e.what());
  } catch (...) {
    print_failure("SimpleConfigManager.set error: ", "unknown failure");
  }
  return false;
}

Value SimpleConfigManager::get(const std::string& key, const Value& dflt) {
  try {
    const std::optional<std::string> text = _backend->retrieve(key);
    if (!text) return dflt;
    // A stored text that is valid JSON comes back decoded, so the text 12 is returned as a number;
    // anything else is returned as the text itself. Callers that need the stored characters use
    // get_text.
    if (std::optional<Value> decoded = parse_json_text(*text)) return std::move(*decoded);
    return Value(*text);
  } catch (const std::exception& e) {
    print_failure("SimpleConfigManager.get error: ", e.what());
  } catch (...) {
    print_failure("SimpleConfigManager.get error: ", "unknown failure");
  }
  return dflt;
}

std::optional<std::string> SimpleConfigManager::get_text(const std::string& key) {
  try {
    return _backend->retrieve(key);
  } catch (const std::exception& e) {
    print_failure("SimpleConfigManager.get error: ", e.what());
  } catch (...) {
    print_failure("SimpleConfigManager.get error: ", "unknown failure");
  }
  return std::nullopt;
}

// A ConfigBackend that throws is covered as well: the handlers fill `failure`, so the caller still
// learns the cause.
std::optional<std::string> SimpleConfigManager::get_text_as_written(const std::string& key,
                                                                    std::string* failure) {
  try {
    return _backend->retrieve_as_written(key, failure);
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
    print_failure("SimpleConfigManager.get error: ", e.what());
  } catch (...) {
    if (failure) *failure = "cannot be read";
    print_failure("SimpleConfigManager.get error: ", "unknown failure");
  }
  return std::nullopt;
}

bool SimpleConfigManager::delete_(const std::string& key) {
  try {
    return _backend->delete_(key);
  } catch (const std::exception& e) {
    print_failure("SimpleConfigManager.delete error: ", e.what());
  } catch (...) {
    print_failure("SimpleConfigManager.delete error: ", "unknown failure");
  }
  return false;
}

// The static manager is built by the first call, whose app_name decides the store; later calls
// return the same one whatever name they pass.
SimpleConfigManager& get_config(const std::string& app_name) {
  static SimpleConfigManager manager(app_name);
  return manager;
}

// Refuse makes an oversized installation store an error instead of renaming it, as this file
// serves every user.
SimpleConfigManager& get_system_config(const std::string& app_name) {
  static SimpleConfigManager manager(
      app_name,
      std::make_unique<WindowsRegistrySimpleBackend>(
          app_name, platform::system_config_settings_location(app_name), OversizedStore::Refuse));
  return manager;
}

Value config_get(const std::string& key, const Value& dflt) { return get_config().get(key, dflt); }

bool config_set(const std::string& key, const Value& value) { return get_config().set(key, value); }

bool config_delete(const std::string& key) { return get_config().delete_(key); }

}  // namespace vx
