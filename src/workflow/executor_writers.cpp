// The executor's results-folder writers: pictures, tables, aggregated
// numbers, the workflow copy, the result summary and the numerical results;
// and the batch tables and capture identity distilled from a pass's records.
//
// The writers are end points: they catch, log and swallow their own
// failures, and a file counts as written only when every byte reached it.
// Text files are UTF-8 (tables with a byte-order mark) with '\n' written in
// text mode, so each line ends with the platform's line end.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/png_codec.h"
#include "core/serialisation.h"
#include "core/text_form.h"
#include "plot/figure.h"
#include "workflow/executor.h"
#include "workflow/executor_steps.h"

#ifndef VX_VERSION_TEXT
#define VX_VERSION_TEXT "1.8.33"
#endif

namespace vx {

namespace fs = std::filesystem;

namespace {

std::string type_code(const Measurement& m) { return m.type().value_or("None"); }

// What save_each_measurement put in place: measurements and images, the
// images there were, and the files that could not be written.
struct SavedMeasurements {
  size_t measurements = 0;
  size_t images = 0;
  size_t total_images = 0;
  std::vector<WriteFailure> failures;
};

// Every measurement's images as TIFF files under `base`/`subfolder`, each
// logged as saved or failed ("<kind> images for measurement N"). `saved_tail`
// ends the line of a saved one.
SavedMeasurements save_each_measurement(const CaptureSet& source, const std::string& base,
                                        const std::string& subfolder, const std::string& kind,
                                        const std::string& saved_tail) {
  int64_t n = 0;
  SavedMeasurements out;
  WriteReport* const outer = current_write_report();
  for (const auto& [code, m] : source.measurements()) {
    ++n;
    const std::string which = kind + " images for measurement " + std::to_string(n);
    out.total_images += m->images().size();
    // The measurement's failed writes, for the summary line; the run's
    // report gets them too.
    WriteReport own;
    const WriteReportScope scope(&own);
    try {
      size_t images = 0;
      const std::optional<std::string> folder =
          m->save_raw_images(base, n, "tiff", true, subfolder, &images);
      out.images += images;
      if (!folder && !m->images().empty()) {  // the measurement logged why
        logger.error("Executor: Failed to save " + which + " (" + code + ")");
      } else {
        ++out.measurements;
        logger.info("Executor: Saved " + which + " (" + type_code(*m) + ")" + saved_tail);
      }
    } catch (const std::exception& e) {
      logger.error("Executor: Failed to save " + which + " (" + code + "): " + e.what());
    }
    const std::vector<WriteFailure> failed = own.failures();
    if (outer) outer->add_all(failed);
    out.failures.insert(out.failures.end(), failed.begin(), failed.end());
  }
  return out;
}

// "Executor: 5 of 6 <kind> images were saved to <folder>; not written:
// <file> (<reason>)".
std::string partly_saved_text(const SavedMeasurements& saved, const std::string& kind,
                              const fs::path& folder) {
  std::string s = "Executor: " + std::to_string(saved.images) + " of " +
                  std::to_string(saved.total_images) + " " + kind + " images were saved to " +
                  path_text(folder) + "; not written: ";
  std::vector<std::string> not_written;
  for (const WriteFailure& f : saved.failures) {
    // A reason that names the file already ("Cannot write '<file>': ...")
    // is said alone.
    not_written.push_back(
        f.reason.find(f.file) != std::string::npos ? f.reason : f.file + " (" + f.reason + ")");
  }
  return s + text::join(not_written, ", ");
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Result pictures: the fastest level, rows unfiltered (colour-mapped pictures
// compress better so than with a filter).
const PngOptions kPicturePng{.level = 1, .rle = false, .filter = PngFilter::None};

// `folder`/`name` with the name made one safe path component.
fs::path file_in(const fs::path& folder, const std::string& name) {
  return folder / safe_path_component(name);
}

// Replaces `path` with `content` (written under a temporary name first).
// Raises when not all of it could be written.
void write_text(const fs::path& path, const std::string& content) {
  write_file_atomically(path, content);
}

// One table: each row's cells in their default text form joined by TAB.
// An empty table is an empty file; otherwise the byte-order mark comes first.
std::string table_text(const TableRows& rows) {
  std::string out;
  if (rows.empty()) return out;
  out += kBom;
  for (const ValueList& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += '\t';
      out += text::str(row[i]);
    }
    out += '\n';
  }
  return out;
}

// A result picture as PNG bytes: three channels are R, G, B (the file's
// order); four channels are taken as B, G, R, A, as OpenCV's writer takes them.
std::string picture_png(const Image& image, const fs::path& filepath) {
  const cv::Mat& m = image.mat();
  const int depth = m.depth();
  if ((depth != CV_8U && depth != CV_16U) || image.channels() > 4 || image.channels() == 2) {
    throw RuntimeError("could not write " + std::string(dtype_name(image.dtype())) + " image " +
                       image.shape_text() + " to '" + path_text(filepath) + "'");
  }
  PngRows rows = png_rows(m);
  rows.bgr = m.channels() == 4;
  return encode_png(rows, kPicturePng);
}

// Value form of the numerical results: whole numbers in digits, reals with
// three decimals, texts unchanged.
std::string metric_value_text(const Value& v) {
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_real()) return text::fixed(v.as_real(), 3);
  return v.as_text();
}

std::vector<std::string> split_dots(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// `file` relative to `folder` when it lies inside it, else as it is.
std::string relative_text(const std::string& file, const fs::path& folder) {
  const fs::path p(file);
  const fs::path rel = p.lexically_relative(folder);
  if (!rel.empty() && *rel.begin() != "..") return path_text(rel);
  return file;
}

// The first lines of a results folder's summary: title and time.
std::string summary_head() {
  std::string s;
  s += "Verdexa v" VX_VERSION_TEXT " Results Summary\n";
  s += std::string(26, '=') + '\n';
  s += "Generated: " + text::local_time("%Y-%m-%d %H:%M:%S") + '\n';
  return s;
}

// One failure of a summary's list: what failed, its error, a blank line.
void add_summary_entry(std::string& s, std::string_view what, std::string_view error) {
  s.append("  - ").append(what).append("\n");
  s.append("    Error: ").append(error).append("\n");
  s += '\n';
}

// Names and values of a mapping as two rows.
TableRows two_row_table(const ValueMap& mapping) {
  ValueList names;
  ValueList values;
  for (const auto& [name, value] : mapping) {
    names.emplace_back(name);
    values.push_back(value);
  }
  return {std::move(names), std::move(values)};
}

}  // namespace

void write_table_file(const fs::path& path, const TableRows& rows) {
  write_text(path, table_text(rows));
  logger.debug("Executor: Saved tab-delimited data to " + path_text(path));
}

// ----------------------------------------------------------- Workflow copy

void Executor::_save_workflow_file(const Workflow& workflow, const fs::path& output_folder) const {
  const fs::path workflow_file = output_folder / "workflow.yaml";
  try {
    save_yaml(workflow_file, workflow.to_dict());
    logger.info("Executor: Workflow saved to " + path_text(workflow_file));
  } catch (const std::exception& e) {
    report_write_failure(workflow_file, e);
    logger.error(std::string("Executor: Failed to save workflow file: ") + e.what());
  }
}

// ----------------------------------------------------------------- Pictures

namespace {

const plot::RenderOptions kFigureOptions{.dpi = 150.0, .tight_bbox = true};

// The PNG bytes of one record picture; empty for an absent figure.
std::string operation_image_bytes(const ResultImage& image_data, const fs::path& filepath) {
  if (const FigurePtr* fig = std::get_if<FigurePtr>(&image_data)) {
    return *fig ? plot::png_bytes(**fig, kFigureOptions) : std::string();
  }
  const Image& image = std::get<Image>(image_data);
  if (image.empty()) throw ValueError("empty image array");
  return picture_png(image, filepath);
}

// Writes the bytes of one record picture and logs the outcome.
void finish_operation_image(const ResultImage& image_data, const fs::path& filepath,
                            const std::string& image_filename, const std::string& bytes,
                            const std::exception_ptr& failure) {
  const FigurePtr* fig = std::get_if<FigurePtr>(&image_data);
  if (fig && !*fig) {
    logger.warning("Executor: Unknown image data type for " + image_filename + ": None");
    return;
  }
  try {
    if (failure) std::rethrow_exception(failure);
    write_file_atomically(filepath, bytes);
    logger.debug(
        std::string(fig ? "Executor: Saved figure to " : "Executor: Saved image array to ") +
        path_text(filepath));
  } catch (const std::exception& e) {
    report_write_failure(filepath, e);
    logger.error("Executor: Failed to save image for " + image_filename + ": " + e.what());
  }
}

}  // namespace

void Executor::_save_operation_image(const ResultImage& image_data, const fs::path& output_folder,
                                     const std::string& image_filename) const {
  const fs::path filepath = file_in(output_folder, image_filename + ".png");
  std::string bytes;
  std::exception_ptr failure;
  try {
    bytes = operation_image_bytes(image_data, filepath);
  } catch (...) {
    failure = std::current_exception();
  }
  finish_operation_image(image_data, filepath, image_filename, bytes, failure);
}

void Executor::_queue_operation_image(FileWriterPool& pool, ResultImage image_data,
                                      const fs::path& output_folder,
                                      const std::string& image_filename) const {
  const fs::path filepath = file_in(output_folder, image_filename + ".png");
  auto image = std::make_shared<ResultImage>(std::move(image_data));
  pool.add([image, filepath] { return operation_image_bytes(*image, filepath); },
           [image, filepath, image_filename](std::string bytes, std::exception_ptr failure) {
             finish_operation_image(*image, filepath, image_filename, bytes, failure);
             *image = Image();  // the picture goes as soon as it is written
           });
}

// -------------------------------------------------------- Aggregated numbers

void Executor::_save_agg_batch_numerical(const ValueMap& numerical_data,
                                         const fs::path& output_folder,
                                         const std::string& file_name) const {
  const fs::path filepath = file_in(output_folder, file_name + ".txt");
  try {
    std::string content;
    for (const auto& [metric_name, value] : numerical_data) {
      content += metric_name + ": " + text::str(value) + '\n';
    }
    write_text(filepath, content);
    logger.debug("Executor: Saved aggregated numerical results to " + path_text(filepath));
  } catch (const std::exception& e) {
    report_write_failure(filepath, e);
    logger.error("Executor: Failed to save aggregated numerical results for " + file_name + ": " +
                 e.what());
  }
}

// ------------------------------------------------------------------- Tables

void Executor::_save_operation_csv(const HistogramCsvData& csv_data, const fs::path& output_folder,
                                   const std::string& file_name) const {
  fs::path current = file_in(output_folder, file_name + ".txt");
  const auto* tables = std::get_if<OrderedMap<std::string, TableRows>>(&csv_data);
  size_t done = 0;  // tables written
  try {
    if (tables) {
      // One file per table; a failure leaves the later tables unwritten.
      for (const auto& [suffix, rows] : *tables) {
        current = file_in(output_folder, file_name + "_" + suffix + ".txt");
        write_table_file(current, rows);
        ++done;
      }
    } else {
      write_table_file(current, std::get<TableRows>(csv_data));
    }
  } catch (const std::exception& e) {
    report_write_failure(current, e);
    if (tables) {
      const std::string after = "not written after the failure of " + path_text(current.filename());
      size_t i = 0;
      for (const auto& entry : *tables) {
        if (i++ > done) {
          report_write_failure(file_in(output_folder, file_name + "_" + entry.first + ".txt"),
                               after);
        }
      }
    }
    logger.error("Executor: Failed to save tab-delimited data for " + file_name + ": " + e.what());
  }
}

// ------------------------------------------------------------ Result summary

void Executor::_save_result_summary(const fs::path& output_folder, const Workflow& workflow,
                                    const OperationErrors& operation_errors,
                                    const std::string& capture_name,
                                    const std::vector<WriteFailure>& write_failures,
                                    const MaskStepFailures& failed_mask_steps,
                                    std::optional<int64_t> failed_operations) const {
  const fs::path summary_file = output_folder / "result_summary.txt";
  try {
    const auto total = static_cast<int64_t>(workflow.result_operations.size());
    const int64_t failed =
        failed_operations.value_or(static_cast<int64_t>(operation_errors.size()));
    // Texts from outside (names, titles, errors holding them) are written
    // as the log writes them: one line, control characters escaped.
    const auto line = [](std::string_view t) { return log_line_text(t); };
    std::string s = summary_head();
    s += "Capture: " + line(capture_name) + '\n';
    s += "Workflow: " + line(workflow.title) + '\n';
    s += '\n';
    s += "Statistics:\n";
    s += "  Total operations: " + std::to_string(total) + '\n';
    s += "  Successful: " + std::to_string(total - failed) + '\n';
    s += "  Failed: " + std::to_string(failed) + '\n';
    if (!failed_mask_steps.empty()) {
      s += "  Failed mask steps: " + std::to_string(failed_mask_steps.size()) + '\n';
    }
    if (!write_failures.empty()) {
      s += "  Failed writes: " + std::to_string(write_failures.size()) + '\n';
    }
    s += '\n';
    // A step that could not make its mask: the operations ran on its empty mask.
    if (!failed_mask_steps.empty()) {
      s += "Failed Mask Steps:\n";
      for (const MaskStepFailure& f : failed_mask_steps) {
        add_summary_entry(s, line(f.op) + " (step " + std::to_string(f.step) + ")", line(f.error));
      }
    }
    if (!operation_errors.empty()) {
      s += "Failed Operations:\n";
      for (const auto& [key, error] : operation_errors) {
        add_summary_entry(s, line(key), line(error));
      }
    }
    if (!write_failures.empty()) {
      s += "Failed Writes:\n";
      for (const WriteFailure& f : write_failures) {
        add_summary_entry(s, line(relative_text(f.file, output_folder)), line(f.reason));
      }
    }
    if (operation_errors.empty() && write_failures.empty() && failed_mask_steps.empty()) {
      s += "All operations completed successfully.\n";
    }
    write_text(summary_file, s);
    logger.info("Executor: Saved result summary to " + path_text(summary_file));
  } catch (const std::exception& e) {
    report_write_failure(summary_file, e);
    logger.error(std::string("Executor: Failed to save result summary: ") + e.what());
  }
}

void Executor::_save_cancelled_summary(const fs::path& output_folder,
                                       const std::vector<WriteFailure>& write_failures) const {
  const fs::path summary_file = output_folder / "result_summary.txt";
  try {
    // What is there, in name order; files under a temporary name are no
    // part of the results.
    std::vector<std::string> written;
    for (auto it = fs::recursive_directory_iterator(output_folder);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->path() == summary_file) continue;
      const std::string name = path_text(it->path().filename());
      if (name.starts_with('.') && name.find(".part") != std::string::npos) continue;
      written.push_back(path_text(it->path().lexically_relative(output_folder)));
    }
    std::sort(written.begin(), written.end());
    std::string s = summary_head();
    s += '\n';
    s += "Cancelled: the run was cancelled by the user before it ended; this folder holds only "
         "the files written until then.\n";
    s += '\n';
    s += "Written files: " + std::to_string(written.size()) + '\n';
    // Names and reasons as the log writes them, as in the run's summary.
    for (const std::string& f : written) s += "  - " + log_line_text(f) + '\n';
    if (!write_failures.empty()) {
      s += '\n';
      s += "Failed Writes:\n";
      for (const WriteFailure& f : write_failures) {
        add_summary_entry(s, log_line_text(relative_text(f.file, output_folder)),
                          log_line_text(f.reason));
      }
    }
    write_text(summary_file, s);
    logger.info("Executor: Saved the summary of the cancelled run to " + path_text(summary_file));
  } catch (const std::exception& e) {
    report_write_failure(summary_file, e);
    logger.error(std::string("Executor: Failed to save result summary: ") + e.what());
  }
}

// -------------------------------------------------------- Numerical results

void Executor::_save_numerical_results(const ResultMap& results, const fs::path& output_folder,
                                       const std::string& context,
                                       const std::string& capture_name) const {
  fs::path filepath;  // set once the file is being written
  try {
    // Whole numbers (never truth values), reals and texts of every record
    // that did not fail; a key met again takes the later value.
    OrderedMap<std::string, Value> metrics;
    for (const auto& [key, record] : results) {
      if (record.has_error() || !record.metrics) continue;
      for (const auto& [metric_key, value] : *record.metrics) {
        if (value.is_int() || value.is_real() || value.is_text()) metrics[metric_key] = value;
      }
    }
    if (metrics.empty()) {
      logger.info("Executor: No numerical metrics to save");
      return;
    }

    std::vector<std::pair<std::string, Value>> sorted(metrics.begin(), metrics.end());
    // Ordinal order: std::string compares bytes as unsigned, which for UTF-8
    // is code-point order.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string s;
    s += "# Verdexa Numerical Results\n";
    s += "# Generated: " + text::local_time("%Y-%m-%d %H:%M:%S") + '\n';
    s += "# Context: " + context + '\n';
    s += "#\n";
    auto indent = [](size_t level) { return std::string(4 * level, ' '); };
    std::vector<std::string> previous;
    for (const auto& [metric_key, value] : sorted) {
      const std::vector<std::string> parts = split_dots(metric_key);
      const size_t n = parts.size() - 1;
      // The comparison runs over all of the previous key's parts, its metric
      // name included: a key that prefixes later keys gets no group line.
      for (size_t i = 0; i < n; ++i) {
        if (i >= previous.size() || previous[i] != parts[i]) {
          for (size_t j = i; j < n; ++j) s += indent(j) + parts[j] + '\n';
          break;
        }
      }
      s += indent(n) + parts[n] + "=" + metric_value_text(value) + '\n';
      previous = parts;
    }
    filepath = file_in(output_folder, capture_name + "_numerical_results.txt");
    write_text(filepath, s);
    logger.info("Executor: Saved " + std::to_string(sorted.size()) + " numerical metrics to " +
                path_text(filepath));
  } catch (const std::exception& e) {
    if (!filepath.empty()) report_write_failure(filepath, e);
    logger.error(std::string("Executor: Failed to save numerical results: ") + e.what());
  }
}

// ------------------------------------------------------------- Batch tables

BatchTables Executor::_extract_batch_tables(const ResultMap& results) const {
  BatchTables tables;
  try {
    for (const auto& [key, record] : results) {
      // A failed operation contributes nothing, whatever else its record holds.
      if (record.has_error()) continue;
      if (record.agg_roi_batch) {
        if (!record.agg_roi_batch->empty()) {
          BatchTable t{"agg_roi_batch", *record.agg_roi_batch, record.aggregated_global_row};
          tables[key] = std::move(t);
        }
        continue;
      }
      if (record.agg_batch_table) {
        if (!record.agg_batch_table->empty()) {
          tables[key] = BatchTable{"agg_batch_table", *record.agg_batch_table, std::nullopt};
        }
        continue;
      }
      if (record.metrics) {
        tables[key] = BatchTable{"metrics", two_row_table(*record.metrics), std::nullopt};
        continue;
      }
      if (record.agg_batch_numerical) {
        tables[key] = BatchTable{"agg_batch_numerical", two_row_table(*record.agg_batch_numerical),
                                 std::nullopt};
      }
    }
  } catch (const std::exception& e) {
    logger.warning(std::string("Executor: Could not extract batch aggregation tables: ") +
                   e.what());
  }
  return tables;
}

RowTables Executor::_extract_aggregated_csv(const ResultMap& results) const {
  RowTables tables;
  try {
    for (const auto& [key, record] : results) {
      if (record.has_error()) continue;
      if (record.agg_roi_batch && !record.agg_roi_batch->empty()) {
        tables[key] = *record.agg_roi_batch;
      }
    }
  } catch (const std::exception& e) {
    logger.warning(std::string("Executor: Could not extract aggregated CSV data: ") + e.what());
  }
  return tables;
}

CaptureIdentity Executor::_get_filename_and_date_time(const CaptureSet& capture) const {
  CaptureIdentity identity{capture.name(), "", ""};
  if (capture.header()) {
    try {
      auto [date, time] = capture.header()->get_capture_name_and_time();
      identity.date = std::move(date);
      identity.time = std::move(time);
    } catch (const std::exception&) {
      // A time stamp that cannot be read leaves date and time empty.
      identity.date.clear();
      identity.time.clear();
    }
  }
  return identity;
}

// ------------------------------------------- Raw and masked measurement images

void Executor::_save_raw_images(const CaptureSet& capture, const fs::path& output_folder) const {
  try {
    const SavedMeasurements saved = save_each_measurement(capture, path_text(output_folder),
                                                          "raw_images", "raw", " in TIFF format");
    if (!saved.failures.empty()) {
      logger.warning(partly_saved_text(saved, "raw", output_folder / "raw_images"));
    } else if (saved.measurements > 0) {
      logger.info("Executor: Raw images saved to " + path_text(output_folder / "raw_images"));
    } else {
      logger.warning("Executor: No raw images were saved");
    }
  } catch (const std::exception& e) {
    report_write_failure(output_folder / "raw_images", e);
    logger.error(std::string("Executor: Failed to save raw images: ") + e.what());
  }
}

void Executor::_save_masked_measurements(const CaptureSet& capture, const Image& mask,
                                         const fs::path& output_folder,
                                         std::shared_ptr<const CaptureSet> masked) const {
  try {
    const fs::path folder = output_folder / "masked_measurements";
    // The measurements name their files when the folder cannot be made.
    create_folder_for_files(folder);
    const CaptureSet* source = &capture;
    if (executor_steps::any_measurement_masked(capture)) {
      logger.info("Executor: Capture already has masks applied, using directly");
    } else {
      if (!masked) masked = capture.apply_mask(mask, "unknown", std::nullopt, true);
      source = masked.get();
    }
    const std::string base = path_text(folder);
    const SavedMeasurements saved = save_each_measurement(*source, base, "", "masked", "");
    if (!saved.failures.empty()) {
      logger.warning(partly_saved_text(saved, "masked", folder));
    } else if (saved.measurements > 0) {
      logger.info("Executor: Masked measurements saved to " + base);
    } else {
      logger.warning("Executor: No masked measurements were saved");
    }
  } catch (const std::exception& e) {
    report_write_failure(output_folder / "masked_measurements", e);
    logger.error(std::string("Executor: Failed to save masked measurements: ") + e.what());
  }
}

}  // namespace vx
