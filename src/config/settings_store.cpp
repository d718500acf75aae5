#include "config/settings_store.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/errors.h"
#include "core/json_text.h"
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

QString checked_key(const std::string& key) {
  if (!names_a_value(key)) throw ValueError("invalid key name: the key is empty");
  return to_qstring(key, "the key");
}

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

}  // namespace

WindowsRegistrySimpleBackend::WindowsRegistrySimpleBackend(std::string app_name_)
    : WindowsRegistrySimpleBackend(app_name_, platform::config_settings_location(app_name_)) {}

WindowsRegistrySimpleBackend::WindowsRegistrySimpleBackend(std::string app_name_,
                                                           platform::SettingsLocation location_)
    : app_name(std::move(app_name_)),
      registry_path(registry_path_for(app_name)),
      location(std::move(location_)) {}

WindowsRegistrySimpleBackend::~WindowsRegistrySimpleBackend() = default;

std::unique_ptr<QSettings> WindowsRegistrySimpleBackend::_get_registry_key(bool create,
                                                                           bool /*write*/) {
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
    s->sync();
    check_status(*s, location.path);
    return true;
  } catch (const std::exception& e) {
    print_failure("WindowsRegistrySimpleBackend.store error: ", e.what());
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
    if (v.typeId() != QMetaType::QString) {
      throw TypeError("the value '" + key + "' holds " + (v.typeName() ? v.typeName() : "?") +
                      ", not text");
    }
    return v.toString().toStdString();
  } catch (const std::exception& e) {
    print_failure("WindowsRegistrySimpleBackend.retrieve error: ", e.what());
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
    if (!s || !s->contains(k)) return false;
    s->remove(k);
    s->sync();
    check_status(*s, location.path);
    return true;
  } catch (const std::exception& e) {
    print_failure("WindowsRegistrySimpleBackend.delete error: ", e.what());
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.delete error: ", "unknown failure");
  }
  return false;
}

std::vector<std::string> WindowsRegistrySimpleBackend::list_keys() {
  try {
    std::vector<std::string> keys;
    auto s = _get_registry_key();
    if (!s) return keys;
    for (const QString& k : s->allKeys()) keys.push_back(k.toStdString());
    return keys;
  } catch (const std::exception& e) {
    print_failure("WindowsRegistrySimpleBackend.list_keys error: ", e.what());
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
    const QString path = QString::fromStdString(location.path);
    if (!QFileInfo::exists(path)) throw FileNotFoundError("no settings at " + location.path);
    QFile file(path);
    if (!file.remove()) throw RuntimeError(file.errorString().toStdString() + ": " + location.path);
    return true;
  } catch (const std::exception& e) {
    print_failure("WindowsRegistrySimpleBackend.clear_all error: ", e.what());
  } catch (...) {
    print_failure("WindowsRegistrySimpleBackend.clear_all error: ", "unknown failure");
  }
  return false;
}

std::string config_stored_text(const Value& value) {
  if (value.is_list() || value.is_map()) return json_text(value);
  // "NaN", "Infinity", "-Infinity": the forms a read decodes back to reals.
  if (value.is_real() && !std::isfinite(value.as_real())) return json_text(value);
  if (value.is_image()) throw TypeError("a value of type ndarray cannot be stored");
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

SimpleConfigManager& get_config(const std::string& app_name) {
  static SimpleConfigManager manager(app_name);
  return manager;
}

SimpleConfigManager& get_system_config(const std::string& app_name) {
  static SimpleConfigManager manager(
      app_name, std::make_unique<WindowsRegistrySimpleBackend>(
                    app_name, platform::system_config_settings_location(app_name)));
  return manager;
}

Value config_get(const std::string& key, const Value& dflt) { return get_config().get(key, dflt); }

bool config_set(const std::string& key, const Value& value) { return get_config().set(key, value); }

bool config_delete(const std::string& key) { return get_config().delete_(key); }

}  // namespace vx
