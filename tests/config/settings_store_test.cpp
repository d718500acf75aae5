/*
 * Checks the settings store from values down to the bytes of its ini file. A SimpleConfigManager
 * turns values into text and back, and a WindowsRegistrySimpleBackend keeps those texts in a file
 * that the tests also write, resize or replace directly. Failures are expected as neutral results
 * plus a line on standard output, so many checks run inside printed() and compare what came out.
 * Fixture tests each have a folder of their own, while the process-wide store is directed to a
 * temporary folder before the tests run.
 */
#include "config/settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/password_digest.h"
#include "core/text_form.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The process-wide store of this test binary lives in a temporary folder.
TempDir& user_config_home() {
  // Created on first use, whether by the setup hook or by a test, and kept until the process ends,
  // as the process-wide store needs it that long.
  static TempDir dir;
  return dir;
}

VX_TEST_SETUP_HOOK(use_temporary_config_home) {
  // Has to happen before the first get_config(), or the store would be looked for in the real
  // user's folder. The final 1 replaces a value inherited from the environment.
  setenv("XDG_CONFIG_HOME", user_config_home().path().c_str(), 1);
}

// Inserts the items in the order given, which matters where a test compares the stored text of a
// mapping.
Value map_of(std::initializer_list<std::pair<const char*, Value>> items) {
  ValueMap m;
  for (const auto& [k, v] : items) m[k] = v;
  return Value(std::move(m));
}

// Runs `f` and returns what it printed on standard output.
template <class F>
std::string printed(F&& f) {
  // Captures cannot be nested, so `f` must not call printed() itself. A failing ASSERT_ inside `f`
  // leaves `f` alone: the capture is still ended and the calling test goes on.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Gives each test a fresh folder and a manager whose file does not exist yet. The tests reach the
// same file through ini(), so that path and the one handed to the backend have to stay equal.
class SettingsStore : public testing::Test {
 protected:
  fs::path ini() const { return dir_ / "Verdexa" / "Config.ini"; }
  WindowsRegistrySimpleBackend& backend() {
    // The cast is unchecked and holds because the fixture itself builds manager_ with this backend
    // type.
    return static_cast<WindowsRegistrySimpleBackend&>(manager_.backend());
  }

  // Declared before manager_, whose initialiser uses the path; in the reverse order of destruction
  // the folder also outlives the manager.
  TempDir dir_;
  SimpleConfigManager manager_{
      "Verdexa", std::make_unique<WindowsRegistrySimpleBackend>(
                     "Verdexa", platform::SettingsLocation{
                                    (dir_ / "Verdexa" / "Config.ini").string(), false})};
};

// One round trip: the value given to set, the text the backend then holds, and the value get
// returns. The last may differ from the first because the type is not stored.
struct ReadRule {
  Value written;
  const char* stored;
  Value read;
};

TEST_F(SettingsStore, ReadRules) {
  // Reading tries the text as JSON and keeps it as text if that fails. So the text "42" returns as
  // a number and "\"quoted\"" loses its quotes, while "007" is no JSON number and stays as it is.
  // A lone boolean is written "True", which JSON does not know, and returns as text; inside a list
  // it is written as JSON true and stays a boolean.
  const ReadRule rules[] = {
      {"/home/user/plants", "/home/user/plants", "/home/user/plants"},
      {"C:\\Users\\Ana\\Results", "C:\\Users\\Ana\\Results", "C:\\Users\\Ana\\Results"},
      {"42", "42", 42},
      {"1.5", "1.5", 1.5},
      {"true", "true", true},
      {"false", "false", false},
      {"null", "null", Value()},
      {"\"quoted\"", "\"quoted\"", "quoted"},
      {"007", "007", "007"},
      {"INFO", "INFO", "INFO"},
      {"", "", ""},
      {true, "True", "True"},
      {false, "False", "False"},
      {42, "42", 42},
      {-3, "-3", -3},
      {2.5, "2.5", 2.5},
      {1e-05, "1e-05", 1e-05},
      {Value(), "None", "None"},
      {Value::list({"a", 1, true, Value()}), "[\"a\", 1, true, null]",
       Value::list({"a", 1, true, Value()})},
      {Value::list(), "[]", Value::list()},
      {map_of({{"b", 1}, {"a", Value::list({2.5})}, {"c", "caf\xC3\xA9"}}),
       "{\"b\": 1, \"a\": [2.5], \"c\": \"caf\\u00e9\"}",
       map_of({{"b", 1}, {"a", Value::list({2.5})}, {"c", "caf\xC3\xA9"}})},
  };
  const std::string out = printed([&] {
    for (const auto& r : rules) {
      SCOPED_TRACE(text::repr(r.written));
      ASSERT_TRUE(manager_.set("key", r.written));
      // Looks at the stored text before it is decoded, so an error in writing cannot be hidden by
      // a matching one in reading.
      EXPECT_EQ(backend().retrieve("key"), std::string(r.stored));
      const Value back = manager_.get("key", "default");
      EXPECT_EQ(back, r.read);
      // The kind is compared as well, so a whole number that came back as an equal real would be
      // noticed.
      EXPECT_EQ(back.kind(), r.read.kind());
    }
  });
  // Text that is no JSON, such as INFO, is an ordinary case and must not be reported as an error.
  EXPECT_EQ(out, "");
  // Mapping keys keep their order.
  manager_.set("key", map_of({{"z", 1}, {"a", 2}}));
  EXPECT_EQ(manager_.get("key").as_map().begin()->first, "z");
  // Booleans are compared as lower-cased text by their readers.
  manager_.set("use_native_dialogs", true);
  EXPECT_EQ(text::lower(manager_.get("use_native_dialogs", "True").as_text()), "true");
}

TEST_F(SettingsStore, NumbersListsAndMappingsReadBackEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Covers the edges of both number kinds. 12345678901234567890 is above the int64 maximum of
  // 9223372036854775807, and -9223372036854775809 is one below the minimum. A single such number
  // inside a list keeps the whole list as text. The quoted "NaN" in the mapping has to stay a text
  // beside the real infinities.
  const ReadRule rules[] = {
      {nan, "NaN", nan},
      {inf, "Infinity", inf},
      {-inf, "-Infinity", -inf},
      {Value::list({nan, 1.5}), "[NaN, 1.5]", Value::list({nan, 1.5})},
      {map_of({{"low", -inf}, {"high", inf}, {"name", "NaN"}}),
       "{\"low\": -Infinity, \"high\": Infinity, \"name\": \"NaN\"}",
       map_of({{"low", -inf}, {"high", inf}, {"name", "NaN"}})},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807",
       std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808",
       std::numeric_limits<int64_t>::min()},
      {-0.0, "-0.0", -0.0},
      {5e-324, "5e-324", 5e-324},
      {1.7976931348623157e308, "1.7976931348623157e+308", 1.7976931348623157e308},
      // A whole number no value can hold comes back as the text written,
      // not rounded to a real.
      {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
      {"[1, 99999999999999999999]", "[1, 99999999999999999999]", "[1, 99999999999999999999]"},
      {"-9223372036854775809", "-9223372036854775809", "-9223372036854775809"},
  };
  const std::string out = printed([&] {
    for (const auto& r : rules) {
      SCOPED_TRACE(text::repr(r.written));
      ASSERT_TRUE(manager_.set("key", r.written));
      EXPECT_EQ(backend().retrieve("key"), std::string(r.stored));
      const Value back = manager_.get("key", "default");
      // repr tells NaN from NaN-free values and -0.0 from 0.0.
      EXPECT_EQ(text::repr(back), text::repr(r.read));
      EXPECT_EQ(back.kind(), r.read.kind());
    }
  });
  EXPECT_EQ(out, "");
}

TEST_F(SettingsStore, MissingValuesGiveTheDefaultSilently) {
  const std::string out = printed([&] {
    // No store yet: reading, listing and deleting create nothing.
    EXPECT_EQ(manager_.get("default_input_folder", "/home/u"), Value("/home/u"));
    EXPECT_TRUE(manager_.get("default_input_folder").is_null());
    EXPECT_FALSE(manager_.delete_("default_input_folder"));
    EXPECT_TRUE(backend().list_keys().empty());
    // Building the manager and asking it for values must leave the disk untouched, down to the
    // folder that would hold the file.
    EXPECT_FALSE(fs::exists(ini()));
    EXPECT_FALSE(fs::exists(ini().parent_path()));

    // The first write creates the store; other keys stay missing.
    ASSERT_TRUE(manager_.set("log_level_filter", "DEBUG"));
    EXPECT_TRUE(fs::exists(ini()));
    EXPECT_EQ(manager_.get("log_level_filter", "INFO"), Value("DEBUG"));
    EXPECT_EQ(manager_.get("default_results_folder", ""), Value(""));
    EXPECT_FALSE(manager_.delete_("default_results_folder"));
    // An empty key is quietly missing when read, although writing under it is an error, as
    // WriteFailuresArePrintedWithoutTheValue shows.
    EXPECT_EQ(manager_.get("", "dflt"), Value("dflt"));
  });
  EXPECT_EQ(out, "");
}

TEST_F(SettingsStore, StoredTextReadsUndecoded) {
  // Decoding turns "1.50" into the number 1.5 and loses the final zero. A password has to be
  // compared as typed, so get_text hands out the stored text itself.
  ASSERT_TRUE(manager_.set("config_password", "1.50"));
  ASSERT_TRUE(manager_.set("flag", "true"));
  EXPECT_EQ(manager_.get("config_password"), Value(1.5));
  EXPECT_EQ(manager_.get_text("config_password"), "1.50");
  EXPECT_EQ(manager_.get("flag"), Value(true));
  EXPECT_EQ(manager_.get_text("flag"), "true");
  const std::string out = printed([&] { EXPECT_EQ(manager_.get_text("missing"), std::nullopt); });
  EXPECT_EQ(out, "");
}

TEST_F(SettingsStore, DeleteRemovesOneValue) {
  manager_.set("a", 1);
  manager_.set("b", 2);
  EXPECT_TRUE(manager_.delete_("a"));
  EXPECT_EQ(manager_.get("a", "gone"), Value("gone"));
  EXPECT_EQ(manager_.get("b"), Value(2));
  // The result tells whether a value was removed, so deleting the same key again gives false.
  EXPECT_FALSE(manager_.delete_("a"));
}

TEST_F(SettingsStore, TextsSurviveTheFileUnchanged) {
  // Texts that carry a meaning in QSettings' ini syntax, such as commas for lists, a leading "@"
  // for typed values, ";" for comments, outer blanks and backslashes, along with non-ASCII text
  // and a digest. The backend is called directly so that JSON decoding cannot change the outcome.
  const std::string texts[] = {
      "a, b",
      "\"a, b\"",
      "@ByteArray(x)",
      "@@",
      "semi; colon # hash = equals",
      "line\nbreak\ttab",
      "  padded  ",
      "back\\slash\\\\",
      "[unclosed",
      "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
      "C:\\Program Files (x86)\\Verdexa",
      make_password_digest("pw", 1000),
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(backend().store("k", t));
    EXPECT_EQ(backend().retrieve("k"), t);
  }
  // Keys with characters outside letters and digits round-trip too.
  ASSERT_TRUE(backend().store("odd key=;#\xC3\xA9", "v"));
  EXPECT_EQ(backend().retrieve("odd key=;#\xC3\xA9"), std::string("v"));
}

TEST_F(SettingsStore, WritesOfAnotherInstanceAreSeen) {
  // A second backend on the same file plays the part of another process: neither object is told of
  // the other's writes, so both have to find them in the file.
  WindowsRegistrySimpleBackend other("Verdexa", backend().location);
  ASSERT_TRUE(other.store("default_input_folder", "/data/one"));
  EXPECT_EQ(manager_.get("default_input_folder"), Value("/data/one"));
  // Another process rewrites the file.
  write_file(ini(), "[General]\ndefault_input_folder=/data/another/folder\n");
  EXPECT_EQ(manager_.get("default_input_folder"), Value("/data/another/folder"));
  ASSERT_TRUE(manager_.set("log_level_filter", "ERROR"));
  EXPECT_EQ(other.retrieve("log_level_filter"), std::string("ERROR"));
  // Writing one key must keep what others put into the file since: the folder came from the
  // outside rewrite, not from manager_.
  EXPECT_EQ(other.retrieve("default_input_folder"), std::string("/data/another/folder"));
}

TEST_F(SettingsStore, ListAndClear) {
  EXPECT_EQ(backend().registry_path, "SOFTWARE\\Verdexa\\Config");
  manager_.set("x", 1);
  manager_.set("y", "two");
  manager_.set("x", 3);
  auto keys = backend().list_keys();
  // Sorted first, so the test does not depend on the order in which keys are listed. "x" was
  // written twice and must appear once.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(backend().clear_all());
  // Clearing removes the file itself, not just its values. A second call then finds nothing to
  // remove and reports that, unlike get and delete_, which stay silent about a missing store.
  EXPECT_FALSE(fs::exists(ini()));
  EXPECT_TRUE(backend().list_keys().empty());
  const std::string out = printed([&] { EXPECT_FALSE(backend().clear_all()); });
  EXPECT_EQ(out.rfind("WindowsRegistrySimpleBackend.clear_all error: ", 0), 0u) << out;
}

// Each failure prints exactly one line with its prefix and never the value.
void expect_one_line(const std::string& out, const std::string& prefix, const std::string& secret) {
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  // The prefix and its line end alone would be exactly one character longer than the prefix, so
  // this asks for some reason between them.
  EXPECT_GT(out.size(), prefix.size() + 1) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.back(), '\n');
  // Callers pass a part of the value, such as "s3cret" for "s3cret-pass", so a shortened quote is
  // caught too.
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

TEST_F(SettingsStore, WriteFailuresArePrintedWithoutTheValue) {
  // The store's folder cannot be made: a file is in the way.
  TempDir other;
  // A plain file where the folder should be stops the store even when the tests run as root, which
  // missing permissions would not.
  write_file(other / "blocked", "");
  SimpleConfigManager blocked(
      "Verdexa", std::make_unique<WindowsRegistrySimpleBackend>(
                     "Verdexa", platform::SettingsLocation{
                                    (other / "blocked" / "Config.ini").string(), false}));
  std::string out = printed([&] { EXPECT_FALSE(blocked.set("config_password", "s3cret-pass")); });
  expect_one_line(out, "WindowsRegistrySimpleBackend.store error: ", "s3cret");

  // The byte 0xFF does not occur in UTF-8, so the text could not come back unchanged and is
  // refused instead of being altered.
  out = printed([&] { EXPECT_FALSE(manager_.set("config_password", "s3cret\xff")); });
  expect_one_line(out, "WindowsRegistrySimpleBackend.store error: ", "s3cret");

  out = printed([&] { EXPECT_FALSE(manager_.set("", "s3cret")); });
  expect_one_line(out, "WindowsRegistrySimpleBackend.store error: ", "s3cret");

  // An image has no text form, so this fails in the manager before the backend is asked, hence the
  // other prefix. The secret beside it shows that the message does not quote the rest of the
  // mapping.
  const Value with_image =
      map_of({{"pw", "s3cret"}, {"img", Value(Image::zeros(1, 1, DType::UInt8))}});
  out = printed([&] { EXPECT_FALSE(manager_.set("config_password", with_image)); });
  expect_one_line(out, "SimpleConfigManager.set error: ", "s3cret");
  out =
      printed([&] { EXPECT_FALSE(manager_.set("img", Value(Image::zeros(1, 1, DType::UInt8)))); });
  expect_one_line(out, "SimpleConfigManager.set error: ", "s3cret");

  // The refused writes to this manager must leave nothing behind, not even part of a value.
  EXPECT_EQ(manager_.get("config_password", "none"), Value("none"));
}

TEST_F(SettingsStore, ValuesOfAnotherTypeArePrintedWithoutTheValue) {
  // Written as raw lines because the backend's own store would quote or escape such texts.
  // QSettings reads the unquoted comma as a list and the "@" forms as bytes or another typed
  // value, none of which is a text.
  write_file(ini(),
             "[General]\n"
             "config_password=s3cret, more\n"
             "bytes=@ByteArray(s3cret)\n"
             "number=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
  std::string out;
  out = printed([&] { EXPECT_EQ(manager_.get("config_password", "dflt"), Value("dflt")); });
  expect_one_line(out, "WindowsRegistrySimpleBackend.retrieve error: ", "s3cret");
  // The message gives the kind of value found, which helps to correct the file without showing
  // what the value is.
  EXPECT_NE(out.find("holds a list, not a text"), std::string::npos) << out;
  out = printed([&] { EXPECT_EQ(manager_.get("bytes", "dflt"), Value("dflt")); });
  expect_one_line(out, "WindowsRegistrySimpleBackend.retrieve error: ", "s3cret");
  EXPECT_NE(out.find("holds bytes, not a text"), std::string::npos) << out;
  out = printed([&] { EXPECT_EQ(manager_.get("number", "dflt"), Value("dflt")); });
  expect_one_line(out, "WindowsRegistrySimpleBackend.retrieve error: ", "s3cret");
}

// A value an administrator writes by hand reads as its line holds it, where
// QSettings would take commas for lists, ";" for comments, "\" for escapes
// and drop quotes and blanks.
TEST(SettingsIniText, ValuesReadAsWritten) {
  struct Case {
    const char* what;
    std::string ini;
    std::optional<std::string> value;
  };
  // The value is what follows the first "=" up to the line end: "  config_password\t= x" gives "
  // x", with blanks dropped around the key but kept in the value. Lines before any section belong
  // to General, a repeated key takes its last line, and LF, CR LF and a lone CR all end a line. An
  // empty value is an empty text, while a key that is not found gives nullopt.
  const Case cases[] = {
      {"commas", "[General]\nconfig_password=Adm1n,Init\n", "Adm1n,Init"},
      {"a semicolon", "[General]\nconfig_password=a;b\n", "a;b"},
      {"backslashes", "[General]\nconfig_password=back\\slash\\\n", "back\\slash\\"},
      {"quotes", "[General]\nconfig_password=\"quoted, \\\"more\\\"\"\n",
       "\"quoted, \\\"more\\\"\""},
      {"blanks around the value", "[General]\nconfig_password=  two  blanks \t\n",
       "  two  blanks \t"},
      {"blanks around the key", "[General]\n  config_password\t= x\n", " x"},
      {"an equals sign in the value", "[General]\nconfig_password=a=b==\n", "a=b=="},
      {"non-ASCII",
       "[General]\nconfig_password=Gr\xC3\xBC\xC3\x9F"
       "e \xE5\xAF\x86\xE7\xA0\x81\n",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE5\xAF\x86\xE7\xA0\x81"},
      {"CR LF line ends", "[General]\r\nconfig_password=pw\r\nother=1\r\n", "pw"},
      {"lone CR line ends", "[General]\rconfig_password=pw\rother=1\r", "pw"},
      {"no line end at the end", "[General]\nconfig_password=last", "last"},
      {"a byte-order mark", "\xEF\xBB\xBF[General]\nconfig_password=pw\n", "pw"},
      {"before any section", "config_password=top\n[Other]\nconfig_password=no\n", "top"},
      {"the last line counts", "[General]\nconfig_password=one\nconfig_password=two\n", "two"},
      {"General again after another section",
       "[General]\nconfig_password=one\n[Other]\nconfig_password=no\n[General]\n"
       "config_password=two\n",
       "two"},
      {"an empty value", "[General]\nconfig_password=\n", ""},
      {"only in another section", "[Other]\nconfig_password=x\n", std::nullopt},
      {"another key", "[General]\nconfig_password_old=x\n", std::nullopt},
      {"a comment", "[General]\n;config_password=x\n", std::nullopt},
      {"no equals sign", "[General]\nconfig_password\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ini_text_as_written(c.ini, "config_password"), c.value);
  }
}

TEST_F(SettingsStore, TextAsWrittenIsReadFromTheFile) {
  const std::string out = printed([&] {
    EXPECT_EQ(manager_.get_text_as_written("config_password"), std::nullopt);  // no file
    write_file(ini(), "[General]\nconfig_password=a;b,c\n");
    EXPECT_EQ(manager_.get_text_as_written("config_password"), "a;b,c");
    EXPECT_EQ(manager_.get_text_as_written("other"), std::nullopt);
    // QSettings writes a text with "=" (a digest's base64) in quotes, which
    // a line read as written keeps.
    const std::string digest = make_password_digest("pw", 1000);
    ASSERT_TRUE(backend().store("config_password", digest));
    // The quotes are part of the result here, whereas retrieve gives the same digest without them,
    // so the two readers are not interchangeable for values the program wrote.
    EXPECT_EQ(manager_.get_text_as_written("config_password"), "\"" + digest + "\"");
    // A key that names no value.
    EXPECT_EQ(manager_.get_text_as_written(""), std::nullopt);
  });
  EXPECT_EQ(out, "");
}

// A store read as written is read up to kMaxIniTextBytes; a larger one (a
// sparse file of gigabytes) is refused unread, and said.
TEST_F(SettingsStore, TextAsWrittenIsReadUpToItsBound) {
  struct Case {
    std::uintmax_t size;
    std::optional<std::string> value;
  };
  // The bound itself is still accepted and one byte more is not. The last case is 512 MB, far more
  // than should be read for one setting.
  for (const Case& c : {Case{kMaxIniTextBytes, "pw"}, Case{kMaxIniTextBytes + 1, std::nullopt},
                        Case{std::uintmax_t{512} << 20, std::nullopt}}) {
    SCOPED_TRACE(c.size);
    // Written anew for each size, because the previous round left the file stretched.
    write_file(ini(), "[General]\nconfig_password=pw\n");
    // Growing a file this way adds zero bytes without writing them out. They follow the line end,
    // so at the bound the value is still "pw".
    fs::resize_file(ini(), c.size);
    const std::string out =
        printed([&] { EXPECT_EQ(manager_.get_text_as_written("config_password"), c.value); });
    EXPECT_EQ(out, c.value ? ""
                           : "WindowsRegistrySimpleBackend.retrieve error: the settings "
                             "file is larger than 1 MB: " +
                                 ini().string() + "\n");
  }
}

// QSettings would read a store of any size whole at every operation: one
// larger than kMaxIniTextBytes (a sparse file of gigabytes) is set aside
// unread, under a name no earlier aside file has, and the settings start
// from their defaults; the log says where it went.
TEST_F(SettingsStore, AnOversizedStoreIsSetAsideAndTheSettingsStartFromTheirDefaults) {
  const std::string head = "[General]\ndefault_input_folder=/kept\n";
  struct Case {
    const char* what;
    std::uintmax_t size;
    std::vector<std::string> taken;  // earlier aside files
    const char* aside;               // nullptr: read as usual
  };
  // The new name is the first one free: with "Config.ini.bad" and "Config.ini.2.bad" taken, the
  // third is used. In the 3 GB case the number is widened before the shift, since 3 << 30 is
  // 3221225472 and does not fit a 32-bit int.
  const Case cases[] = {
      {"at the bound", kMaxIniTextBytes, {}, nullptr},
      {"one byte over", kMaxIniTextBytes + 1, {}, "Config.ini.bad"},
      {"3 GB sparse", std::uintmax_t{3} << 30, {}, "Config.ini.bad"},
      {"earlier asides kept",
       kMaxIniTextBytes + 1,
       {"Config.ini.bad", "Config.ini.2.bad"},
       "Config.ini.3.bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Aside files of the previous case would change which name is free, so every case starts
    // without the folder.
    fs::remove_all(ini().parent_path());
    for (const std::string& name : c.taken)
      write_file(ini().parent_path() / name, "earlier " + name);
    // Blank lines fill the file at the bound, a sparse tail the larger ones.
    write_file(ini(), c.aside ? head : head + std::string(c.size - head.size(), '\n'));
    fs::resize_file(ini(), c.size);
    // Files under 8 MB are compared byte by byte; the 3 GB one would have to be read into memory
    // for that and is checked by inode and size instead.
    const bool small = c.size < (std::uintmax_t{8} << 20);
    const std::string original = small ? read_file(ini()) : std::string();
    struct stat before {};
    // The inode is noted because a rename keeps it and a copy does not, so the comparison below
    // proves that the file was moved.
    ASSERT_EQ(stat(ini().c_str(), &before), 0);

    test::LogCapture logs;
    const std::string out = printed([&] {
      // An ordinary read is enough to set the file aside; no separate opening step is needed.
      EXPECT_EQ(manager_.get("default_input_folder", Value("default")),
                Value(c.aside ? "default" : "/kept"));
    });
    // Setting a file aside goes to the log and not to standard output, where failed operations are
    // reported.
    EXPECT_EQ(out, "");
    if (!c.aside) {
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    const fs::path aside = ini().parent_path() / c.aside;
    EXPECT_TRUE(logs.has("WARNING", "The settings file " + ini().string() +
                                        " is larger than 1 MB; set aside as " + aside.string() +
                                        ", the settings start from their defaults"));
    EXPECT_FALSE(fs::exists(ini()));
    // The user's bytes, whole, under the new name.
    struct stat after {};
    ASSERT_EQ(stat(aside.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(static_cast<std::uintmax_t>(after.st_size), c.size);
    if (small) {
      EXPECT_EQ(read_file(aside), original);
    }
    for (const std::string& name : c.taken) {
      // Each earlier file holds its own name, so one that was overwritten or swapped would show
      // here.
      EXPECT_EQ(read_file(ini().parent_path() / name), "earlier " + name);
    }

    // The store goes on from empty.
    EXPECT_TRUE(manager_.set("default_input_folder", Value("/new")));
    EXPECT_EQ(manager_.get("default_input_folder"), Value("/new"));
    // A file this short holds the new value and nothing carried over from the oversized one.
    EXPECT_LT(fs::file_size(ini()), 100u);
  }
}

// The installation's store, which the program only reads, is refused as it
// is, never moved.
TEST(SettingsStoreFile, AnOversizedStoreThatIsOnlyReadIsRefusedInPlace) {
  TempDir dir;
  const fs::path site = dir / "Config.ini";
  write_file(site, "[General]\nconfig_password=pw\n");
  fs::resize_file(site, kMaxIniTextBytes + 1);
  // Built with OversizedStore::Refuse, unlike the fixture's manager, whose default is to move the
  // file away.
  SimpleConfigManager system(
      "Verdexa",
      std::make_unique<WindowsRegistrySimpleBackend>(
          "Verdexa", platform::SettingsLocation{site.string(), false}, OversizedStore::Refuse));
  const std::string out =
      printed([&] { EXPECT_EQ(system.get_text("config_password"), std::nullopt); });
  EXPECT_EQ(out,
            "WindowsRegistrySimpleBackend.retrieve error: the settings file is larger than 1 "
            "MB: " +
                site.string() + "\n");
  // The size must be unchanged, and the single folder entry checked next shows that no aside or
  // temporary file was made.
  EXPECT_EQ(fs::file_size(site), kMaxIniTextBytes + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A FIFO or a folder where the store's file belongs (or a link to one) is
// neither opened nor waited on: every operation gives its neutral result,
// and one line says why. (No device node: a store that wrote through a
// link to one would replace the system's node.)
TEST(SettingsStoreFile, OnlyARegularFileIsOpened) {
  TempDir dir;
  const fs::path fifo = dir / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.ini");
  // The link leads to the FIFO, so looking at the link itself is not enough to see what would be
  // opened.
  fs::create_symlink(fifo, dir / "link_to_fifo.ini");
  for (const char* name : {"fifo.ini", "folder.ini", "link_to_fifo.ini"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    SimpleConfigManager m("Verdexa",
                          std::make_unique<WindowsRegistrySimpleBackend>(
                              "Verdexa", platform::SettingsLocation{path.string(), false}));
    // Should anything wait for the FIFO's writer, it is given one (and an
    // empty file) so the test ends.
    std::atomic<bool> done{false};
    std::atomic<bool> waited{false};
    // Opening a FIFO for writing with O_NONBLOCK fails while nobody has it open for reading.
    // Success therefore means that an operation was waiting in it, and closing the descriptor
    // gives that reader its end of file.
    std::thread writer([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          waited = true;
          close(fd);
        }
      }
    });
    const std::string out = printed([&] {
      EXPECT_EQ(m.get("default_input_folder", "/home/u"), Value("/home/u"));
      EXPECT_EQ(m.get_text("config_password"), std::nullopt);
      EXPECT_EQ(m.get_text_as_written("config_password"), std::nullopt);
      EXPECT_FALSE(m.set("log_level_filter", "INFO"));
      EXPECT_FALSE(m.delete_("log_level_filter"));
      EXPECT_TRUE(m.backend().list_keys().empty());
      EXPECT_FALSE(m.backend().clear_all());
      EXPECT_EQ(m.get("log_level_filter", "INFO"), Value("INFO"));
    });
    // The thread has to be stopped and joined before it goes out of scope, since destroying a
    // running std::thread ends the program. The checks before this point are EXPECTs, which do not
    // return early.
    done = true;
    writer.join();
    EXPECT_FALSE(waited) << "an operation waited for the FIFO";
    // Eight operations print one line between them: the first get reports the reason and the
    // others stay silent. The message names the path as configured, so for the link it is the
    // link's path.
    EXPECT_EQ(out, "WindowsRegistrySimpleBackend.retrieve error: " + path.string() +
                       " is not a regular file; no settings are read from it or written to it\n");
    EXPECT_FALSE(fs::is_regular_file(path));
    // Asks about the entry itself without following links, so a link that set had replaced or
    // clear_all had removed would be noticed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
}

// A backend whose every operation fails unexpectedly.
class BrokenBackend : public ConfigBackend {
 public:
  bool store(const std::string&, const std::string&) override { throw std::runtime_error("boom"); }
  std::optional<std::string> retrieve(const std::string&) override {
    throw std::runtime_error("boom");
  }
  bool delete_(const std::string&) override { throw std::runtime_error("boom"); }
  // These two return empty results instead of throwing; the test below goes through get, set and
  // delete_ alone.
  std::vector<std::string> list_keys() override { return {}; }
  bool clear_all() override { return false; }
};

TEST(SettingsManager, UnexpectedFailuresBecomeNeutralResults) {
  SimpleConfigManager m("Verdexa", std::make_unique<BrokenBackend>());
  std::string out = printed([&] { EXPECT_EQ(m.get("k", 7), Value(7)); });
  // The whole output is compared, so an exception from the backend must give exactly one line,
  // with the failing method and the exception's text but not the value.
  EXPECT_EQ(out, "SimpleConfigManager.get error: boom\n");
  out = printed([&] { EXPECT_FALSE(m.set("k", "s3cret")); });
  EXPECT_EQ(out, "SimpleConfigManager.set error: boom\n");
  out = printed([&] { EXPECT_FALSE(m.delete_("k")); });
  EXPECT_EQ(out, "SimpleConfigManager.delete error: boom\n");
}

TEST(SettingsManager, StoredTextDeepJsonFallsBackToTheDefault) {
  // A hand-edited value nested beyond what is decoded.
  TempDir dir;
  const fs::path ini = dir / "Config.ini";
  SimpleConfigManager m("Verdexa", std::make_unique<WindowsRegistrySimpleBackend>(
                                       "Verdexa", platform::SettingsLocation{ini.string(), false}));
  // A thousand nested lists are well-formed JSON, just too deep. Text that is no JSON at all
  // returns as itself without a word, while this gives the default and an error line.
  ASSERT_TRUE(m.backend().store("deep", std::string(1000, '[') + std::string(1000, ']')));
  const std::string out = printed([&] { EXPECT_EQ(m.get("deep", "dflt"), Value("dflt")); });
  EXPECT_EQ(out.rfind("SimpleConfigManager.get error: ", 0), 0u) << out;
}

TEST(SettingsProcessStore, OneManagerForTheProcess) {
  SimpleConfigManager& first = get_config();
  // The name counts when the manager is first made; later calls return the same object, whatever
  // name they pass.
  SimpleConfigManager& second = get_config("SomethingElse");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.app_name, "Verdexa");

  const auto loc = platform::config_settings_location("Verdexa");
  EXPECT_FALSE(loc.native);
  // This is the folder chosen by the setup hook, which shows that the process-wide store stays
  // away from the real user's settings.
  EXPECT_EQ(fs::path(loc.path), user_config_home().path() / "Verdexa" / "Config.ini");

  ASSERT_TRUE(config_set("default_results_folder", "/results"));
  EXPECT_TRUE(fs::exists(loc.path));
  EXPECT_EQ(config_get("default_results_folder", "/home"), Value("/results"));
  // The key is removed again because this store is shared by the whole binary, unlike the
  // fixture's.
  EXPECT_TRUE(config_delete("default_results_folder"));
  EXPECT_EQ(config_get("default_results_folder", "/home"), Value("/home"));
  EXPECT_FALSE(config_delete("default_results_folder"));
}

// The administrator's store: the first system configuration folder.
TEST(SettingsProcessStore, InstallationStoreIsInTheSystemFolder) {
  TempDir site;
  const char* saved = std::getenv("XDG_CONFIG_DIRS");
  // Copied before the variable is changed, because setenv may invalidate the pointer from getenv.
  // Afterwards `saved` tells only whether there was a value.
  const std::string old = saved ? saved : "";
  // The variable is a list separated by colons, and its first folder must be chosen, here the
  // temporary one before /etc/xdg. It is set before get_system_config() is called, which is to
  // find the file written below.
  setenv("XDG_CONFIG_DIRS", (site.path().string() + ":/etc/xdg").c_str(), 1);
  const auto loc = platform::system_config_settings_location("Verdexa");
  EXPECT_FALSE(loc.native);
  EXPECT_EQ(fs::path(loc.path), site.path() / "Verdexa" / "Config.ini");
  write_file(loc.path, "[General]\nconfig_password=1.50\n");
  SimpleConfigManager& system = get_system_config();
  EXPECT_NE(&system, &get_config());
  EXPECT_EQ(system.get_text("config_password"), "1.50");
  // The two managers do not fall back on each other: a password in the installation's store stays
  // unseen through config_get.
  EXPECT_EQ(config_get("config_password", "none"), Value("none"));

  unsetenv("XDG_CONFIG_DIRS");
  // Without the variable the XDG default of /etc/xdg applies.
  EXPECT_EQ(platform::system_config_settings_location("Verdexa").path,
            "/etc/xdg/Verdexa/Config.ini");
  // If the variable was not set at the start, it stays unset, as it was.
  if (saved) setenv("XDG_CONFIG_DIRS", old.c_str(), 1);
}

}  // namespace
}  // namespace vx
