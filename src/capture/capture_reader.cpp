/*
 * Turns a header file or a photograph into a capture. From the header's file name it takes a
 * common part, looks in the same folder for frame files that carry it, checks them against the
 * measurements the header lists as completed, and lets the registered factory of each type code
 * build its measurement. A missing frame file normally stops the load, while a measurement that
 * fails to build is logged and left out as long as another one loads. Type codes for many headers
 * are listed by indexing each folder once. Photographs need a factory registered beforehand.
 */
#include "capture/capture_reader.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <string_view>

#include "capture/registry.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Group 1 is the common part without the sections after it: "ABC_E12P3N45_left.INF" gives
// "E12P3N45". Kept static because compiling a std::regex is costly.
const std::regex& header_pattern() {
  static const std::regex re(R"(^[A-Z]+_(E\d+P\d+N\d+)(?:_[^_]+)*\.(INF|inf)$)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

// For names of any other shape: group 1 is everything between the first underscore and the
// extension, so "ABC_PLANT_7.INF" gives "PLANT_7".
const std::regex& fallback_header_pattern() {
  static const std::regex re(R"(^[A-Z]+_(.+)\.(INF|inf)$)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

// The common part comes from a file name and may hold characters with a meaning in patterns;
// unescaped, the dot in "A.1" would also match "AB1".
std::string regex_escape(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// After the common part only "_" sections or the extension may follow, so "E1P2N3" finds
// "PSD_E1P2N3_1.DAT" but not "PSD_E1P2N34.DAT". A change here has to be made in
// frame_file_common_parts as well.
std::regex frame_file_pattern(const std::string& common_part) {
  return std::regex("^([A-Z0-9]+)_" + regex_escape(common_part) + R"((?:_[^_]+)*\.DAT$)",
                    std::regex::ECMAScript | std::regex::icase);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void remove_all(std::vector<std::string>& v, const std::string& s) {
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
}

std::vector<std::string> file_names(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  for (const fs::path& f : files) names.push_back(path_text(f.filename()));
  return names;
}

std::mutex& color_mutex() {
  static std::mutex m;
  return m;
}

// Hold color_mutex while using the returned reference. Being function-local, both statics exist on
// first use, even when a factory is registered from another file's static initialiser.
ColorImageFactory& color_factory() {
  static ColorImageFactory f;
  return f;
}

}  // namespace

void set_color_image_measurement_factory(ColorImageFactory factory) {
  std::lock_guard<std::mutex> lock(color_mutex());
  color_factory() = std::move(factory);
}

const std::vector<std::string>& photograph_extensions() {
  static const std::vector<std::string> exts = {".jpg",  ".jpeg", ".png", ".tif",
                                                ".tiff", ".bmp",  ".gif"};
  return exts;
}

std::optional<std::string> _extract_common_part(const std::string& header_filename) {
  logger.debug("Extracting common part from header filename: " + header_filename);
  std::smatch m;
  // The strict pattern has to be tried first: the fallback matches such names too, but for
  // "ABC_E1P2N3_left.INF" it would return "E1P2N3_left" and miss frame files without that section.
  if (std::regex_match(header_filename, m, header_pattern()) ||
      std::regex_match(header_filename, m, fallback_header_pattern())) {
    logger.debug("Extracted common part: " + m[1].str());
    return m[1].str();
  }
  return std::nullopt;
}

std::vector<fs::path> _find_related_dat_files(const fs::path& base_path,
                                              const std::string& common_part) {
  const std::regex pattern = frame_file_pattern(common_part);
  std::vector<fs::path> related;
  // Sorted by name (case-insensitively), so which file wins and the order of
  // the measurements do not depend on the file system.
  for (const fs::path& entry : list_dir(base_path)) {
    std::error_code ec;
    if (!fs::is_regular_file(entry, ec)) continue;
    const std::string name = path_text(entry.filename());
    if (std::regex_match(name, pattern)) related.push_back(entry);
  }
  return related;
}

// "psd_E1P2N3.DAT" gives "PSD"; the upper case makes files that differ only in case share one
// code.
std::optional<std::string> _extract_measurement_type_from_dat_filename(
    const std::string& dat_filename) {
  const size_t underscore = dat_filename.find('_');
  if (underscore == std::string::npos) return std::nullopt;
  return text::upper(dat_filename.substr(0, underscore));
}

// Returns (missing, extra), each without repeats and in the order of its source list. Completed
// PSD and NPQ with files for PSD and CLR give missing NPQ and extra CLR. File codes are
// upper-cased, header codes are compared as they come.
std::pair<std::vector<std::string>, std::vector<std::string>> _validate_measurements_availability(
    const std::vector<std::string>& completed_measurements,
    const std::vector<fs::path>& available_dat_files) {
  std::vector<std::string> available;
  for (const fs::path& f : available_dat_files) {
    if (auto code = _extract_measurement_type_from_dat_filename(path_text(f.filename()))) {
      if (!contains(available, *code)) available.push_back(*code);
    }
  }
  std::vector<std::string> missing, extra;
  for (const std::string& code : completed_measurements) {
    if (!contains(available, code) && !contains(missing, code)) missing.push_back(code);
  }
  for (const std::string& code : available) {
    if (!contains(completed_measurements, code)) extra.push_back(code);
  }
  return {missing, extra};
}

namespace {

// The common part the loader takes from a header's file name.
std::string common_part_of(const fs::path& header_file) {
  const std::string name = path_text(header_file.filename());
  std::smatch m;
  if (std::regex_match(name, m, header_pattern()) ||
      std::regex_match(name, m, fallback_header_pattern())) {
    return m[1].str();
  }
  return path_text(header_file.stem());
}

bool is_type_code(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Every common part a frame file name "<TYPE>_<common>(_<part>)*.DAT" can
// stand for (lower-cased), with its type code; nothing for other names.
// The same names frame_file_pattern matches, without one pattern per header.
std::pair<std::string, std::vector<std::string>> frame_file_common_parts(const std::string& name) {
  const size_t underscore = name.find('_');
  // Guarantees room for four characters after the underscore, so the length computed for rest
  // cannot wrap below zero: "PSD_.DAT" gives 8 - 4 - 3 - 1 = 0.
  if (underscore == std::string::npos || name.size() < underscore + 1 + 4) return {};
  const std::string type = name.substr(0, underscore);
  const std::string suffix = text::lower(name.substr(name.size() - 4));
  if (!is_type_code(type) || suffix != ".dat") return {};
  std::string rest = text::lower(name.substr(underscore + 1, name.size() - 4 - underscore - 1));
  // For "PSD_E1P2N3_A_1.DAT" the list becomes "e1p2n3_a_1", "e1p2n3_a", "e1p2n3", longest first.
  // The loop stops at a trailing underscore, since the part after it would be empty.
  std::vector<std::string> parts{rest};
  // Each trailing "_<part>" (a part holds no "_" and is not empty) can be
  // left out.
  for (size_t cut = rest.rfind('_'); cut != std::string::npos && cut + 1 < rest.size();
       cut = rest.rfind('_')) {
    rest.resize(cut);
    parts.push_back(rest);
  }
  return {text::upper(type), parts};
}

}  // namespace

// The result runs parallel to header_files; a header without frame files keeps an empty list.
// Unlike the loader this reads no header, so it tells which files are there, not which
// measurements are completed.
std::vector<std::vector<std::string>> frame_file_types(const std::vector<fs::path>& header_files) {
  std::vector<std::vector<std::string>> types(header_files.size());
  // Folder -> (lower-cased common part -> type codes in listing order).
  std::map<fs::path, std::map<std::string, std::vector<std::string>>> folders;
  for (size_t i = 0; i < header_files.size(); ++i) {
    const fs::path folder =
        header_files[i].has_parent_path() ? header_files[i].parent_path() : fs::path(".");
    // added is true just for the first header of a folder, so a folder shared by many headers is
    // listed once and the later ones use the index already built.
    auto [at, added] = folders.try_emplace(folder);
    if (added) {
      for (const fs::path& entry : list_dir(folder)) {
        auto [type, parts] = frame_file_common_parts(path_text(entry.filename()));
        if (type.empty()) continue;
        std::error_code ec;
        if (!fs::is_regular_file(entry, ec)) continue;
        for (const std::string& part : parts) {
          std::vector<std::string>& codes = at->second[part];
          if (!contains(codes, type)) codes.push_back(type);
        }
      }
    }
    // Both sides are lower-cased, which agrees with the case-insensitive search of the loader.
    const auto found = at->second.find(text::lower(common_part_of(header_files[i])));
    if (found != at->second.end()) types[i] = found->second;
  }
  return types;
}

std::string replaced_frame_file_text(const std::string& capture_name,
                                     const ReplacedFrameFile& file) {
  return "Two " + file.type_code + " frame files match the capture " + capture_name + ": " +
         path_text(file.kept.filename()) + " replaces " + path_text(file.replaced.filename()) +
         " (the file listed last is loaded)";
}

// Fails with an exception when the file is absent, has another extension, cannot be read as a
// header, lacks a required frame file or yields no measurement; it never returns null.
std::shared_ptr<CaptureSet> load_capture_group(const fs::path& file_path) {
  const std::string path = path_text(file_path);
  logger.info("Loading capture set from: " + path);
  std::error_code ec;
  if (!fs::exists(file_path, ec)) throw FileNotFoundError("INF file not found: " + path);
  const std::string ext = path_text(file_path.extension());
  if (text::upper(ext) != ".INF") throw ValueError("Expected .INF file, got: " + ext);

  std::shared_ptr<const Header> header;
  try {
    header = std::make_shared<const Header>(file_path);
    logger.debug("Loaded header with " + std::to_string(header->key_count()) + " keys");
  } catch (const std::exception& e) {
    logger.error("Failed to load header from " + path + ": " + e.what());
    throw;
  }

  std::vector<std::string> completed = header->get_completed_measurements();
  logger.info("Found completed measurements: " + text::text_list(completed));
  if (completed.empty()) logger.warning("No completed measurements found in " + path);

  const std::string file_name = path_text(file_path.filename());
  std::string common_part;
  if (auto part = _extract_common_part(file_name)) {
    common_part = *part;
    logger.info("Extracted common part: " + common_part);
  } else {
    // Here the whole stem serves as the common part: "plant7.INF" looks for names such as
    // "PSD_plant7.DAT".
    logger.warning("Could not extract common part from filename: " + file_name);
    logger.info("Falling back to simple filename pattern matching");
    common_part = path_text(file_path.stem());
  }

  const fs::path folder = file_path.has_parent_path() ? file_path.parent_path() : fs::path(".");
  const std::vector<fs::path> related = _find_related_dat_files(folder, common_part);
  logger.info("Found " + std::to_string(related.size()) +
              " related DAT files: " + text::text_list(file_names(related)));

  auto [missing, extra] = _validate_measurements_availability(completed, related);

  // The codes leave completed as well as missing; otherwise they would be reported as failed after
  // loading and counted in the totals. All three conditions must hold, so one of the two missing
  // alone is still an error.
  if (contains(missing, "PSD") && contains(missing, "PSL") && contains(completed, "NPQ")) {
    logger.warning(
        "PSD and PSL are marked as missing but NPQ is available - this may be expected. "
        "Removing PSD and PSL from missing measurements.");
    for (const char* code : {"PSD", "PSL"}) {
      remove_all(missing, code);
      remove_all(completed, code);
    }
  }

  // A listed measurement without a file ends the load before a factory is called, whereas a file
  // that is there but fails to load costs only its own measurement.
  if (!missing.empty()) {
    std::vector<std::string> expected;
    for (const std::string& code : missing) expected.push_back(code + "_" + common_part + "*.DAT");
    const std::string msg = "Missing DAT files for measurements: " + text::text_list(missing) +
                            ". Expected files like: " + text::text_list(expected) +
                            " in directory: " + path_text(folder);
    logger.error(msg);
    throw FileNotFoundError(msg);
  }

  if (!extra.empty()) {
    logger.warning("Found extra DAT files not mentioned in header: " + text::text_list(extra));
    if (contains(extra, "ADP")) {
      logger.info("ADP measurement found in DAT files but not in header - this may be expected.");
    }
  }
  logger.info("Validation passed: All " + std::to_string(completed.size()) +
              " required measurements have corresponding DAT files");

  CaptureSet::Measurements measurements;
  // The file each loaded type code was read from: a later file of the same
  // code replaces it, which is said, naming both.
  std::map<std::string, fs::path> loaded_from;
  std::vector<ReplacedFrameFile> replaced;
  // Why each type failed, for the message of a load that keeps none.
  std::vector<std::string> causes;
  for (const fs::path& file : related) {
    const std::string code =
        _extract_measurement_type_from_dat_filename(path_text(file.filename())).value_or("");
    // ADP is let through even when the header does not list it; other extra files are skipped
    // here.
    if (code != "ADP" && !contains(completed, code)) {
      logger.debug("Skipping " + code + " as it's not in completed measurements");
      continue;
    }
    const MeasurementRegistry& registry = get_measurement_registry();
    auto cls = registry.find(code);
    if (cls == registry.end()) {
      logger.warning("No implementation available for measurement type: " + code);
      continue;
    }
    // The try block covers one file, so a bad one does not stop the others. The map is assigned
    // only after the factory has returned, so if a second file of a code fails, the first
    // measurement and its loaded_from entry stay.
    try {
      const std::string file_text = path_text(file);
      logger.debug("Loading " + code + " measurement from " + file_text);
      std::unique_ptr<Measurement> m = cls->second.factory(file_text, header, logger);
      if (!m) throw RuntimeError(cls->second.name + " built no measurement");
      measurements[code] = std::move(m);
      logger.info("Successfully loaded " + code + " measurement");
      if (const auto earlier = loaded_from.find(code); earlier != loaded_from.end()) {
        // Recorded before loaded_from is updated, while earlier still names the previous file.
        // Three files a, b, c of one code give the pairs a to b and b to c.
        replaced.push_back({code, earlier->second, file});
        logger.warning(replaced_frame_file_text(common_part, replaced.back()));
      }
      loaded_from[code] = file;
    } catch (const std::exception& e) {
      logger.error("Failed to load " + code + " measurement: " + e.what(), e);
      causes.push_back(code + ": " + e.what());
    }
  }

  const std::string& name = common_part;
  // Reached when each file was skipped, had no implementation or failed; only failures leave a
  // cause, so the message may carry none.
  if (measurements.empty()) {
    std::string msg = "No measurements could be loaded from " + path;
    if (!causes.empty()) msg += " (" + text::join(causes, "; ") + ")";
    logger.error(msg);
    throw ValueError(msg);
  }

  std::vector<std::string> failed;
  // Covers codes whose factory failed and codes with no registered implementation. This is only a
  // warning, as at least one measurement did load.
  for (const std::string& code : completed) {
    if (!measurements.count(code) && !contains(failed, code)) failed.push_back(code);
  }
  if (!failed.empty())
    logger.warning("Failed to load some measurements: " + text::text_list(failed));

  auto capture = std::make_shared<CaptureSet>(name, header, std::move(measurements));
  capture->set_replaced_frame_files(std::move(replaced));
  logger.info("Successfully created capture set '" + name + "' with " +
              std::to_string(capture->measurements().size()) + "/" +
              std::to_string(completed.size()) +
              " measurements: " + text::text_list(capture->get_measurement_types()));
  return capture;
}

CaptureReader create_capture_reader() { return CaptureReader(&load_capture_group); }

CaptureReader get_default_capture_reader() { return create_capture_reader(); }

std::shared_ptr<CaptureSet> load_capture_from_inf(const fs::path& file_path) {
  static const CaptureReader default_capture_reader = get_default_capture_reader();
  return default_capture_reader(file_path);
}

// Builds a capture with no header and a single measurement, under "CLR". The whole stem becomes
// its name, without the common-part search used for headers.
std::shared_ptr<CaptureSet> load_capture_from_image(const fs::path& file_path) {
  const std::string path = path_text(file_path);
  logger.info("Loading capture from image file: " + path);
  std::error_code ec;
  if (!fs::exists(file_path, ec)) throw FileNotFoundError("Image file not found: " + path);
  const std::string ext = path_text(file_path.extension());
  if (!contains(photograph_extensions(), text::lower(ext))) {
    std::string set;
    for (const std::string& e : photograph_extensions()) {
      set += (set.empty() ? "" : ", ") + text::quoted(e);
    }
    // A name that starts with its only dot (".jpg") is all stem.
    const std::string what = ext.empty()
                                 ? path + " has no file extension (\"" +
                                       path_text(file_path.filename()) + "\" is the whole name)"
                                 : ext + " (" + path + ")";
    throw ValueError("Unsupported image format: " + what + ". Supported: {" + set + "}");
  }
  try {
    // The factory is copied under the lock and called after it is released, so a slow image load
    // does not block others and a factory that calls the registration function does not deadlock.
    ColorImageFactory factory;
    {
      std::lock_guard<std::mutex> lock(color_mutex());
      factory = color_factory();
    }
    // Empty until set_color_image_measurement_factory has been called, so registration has to come
    // before the first photograph.
    if (!factory) throw RuntimeError("ColorImageMeasurement class not available");
    std::unique_ptr<Measurement> m = factory(path, logger);
    if (!m) throw RuntimeError("ColorImageMeasurement built no measurement");
    logger.info("Successfully loaded ColorImageMeasurement from " + path);
    CaptureSet::Measurements measurements;
    measurements["CLR"] = std::move(m);
    const std::string stem = path_text(file_path.stem());
    auto capture = std::make_shared<CaptureSet>(stem, nullptr, std::move(measurements));
    logger.info("Successfully created capture set '" + stem + "' from image file");
    return capture;
  } catch (const std::exception& e) {
    logger.error("Failed to load capture from image " + path + ": " + e.what());
    throw;
  }
}

}  // namespace vx
