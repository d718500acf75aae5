#pragma once
// Result operations and the result record they hand to the executor.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/image.h"
#include "core/ordered_map.h"
#include "core/value.h"
#include "operations/framework/base.h"
#include "plot/figure.h"

namespace vx {

// A figure kept as data; the executor renders it when it saves the record.
using FigurePtr = std::shared_ptr<const plot::Figure>;
// A picture (8-bit RGB for rendered pictures; 3 channels are read as RGB) or
// a figure.
using ResultImage = std::variant<Image, FigurePtr>;
// Table rows, header row first; the cells are turned into text when written.
using TableRows = std::vector<ValueList>;
// "histogram_csv_data": one table, or file-name suffix -> table.
using HistogramCsvData = std::variant<TableRows, OrderedMap<std::string, TableRows>>;

// What one run of a result operation returns. Every key is optional: an
// absent key (nullopt) differs from a present but empty one.
struct ResultRecord {
  // Metric key ("<operation key>.<name>") -> number or text; ints, reals,
  // texts and bools keep their kinds (the numerical table skips bools).
  std::optional<ValueMap> metrics;
  // Image name -> picture or figure, saved as <capture>_<name>.png.
  std::optional<OrderedMap<std::string, ResultImage>> images;
  // Operation key -> per-pixel result image, read by later operations.
  std::optional<OrderedMap<std::string, Image>> data;
  std::optional<HistogramCsvData> histogram_csv_data;
  std::optional<TableRows> agg_batch_table;
  std::optional<ValueMap> agg_batch_numerical;
  // One row per detected object, header first.
  std::optional<TableRows> agg_roi_batch;
  std::optional<ValueList> aggregated_global_row;
  std::optional<FigurePtr> plot_figure;
  std::optional<std::string> error;
  // Further keys, for later operations of the same pass to read.
  ValueMap extra;

  static ResultRecord failure(std::string message) {
    ResultRecord r;
    r.error = std::move(message);
    return r;
  }
  bool has_error() const { return error.has_value(); }
};

// The records of one pass, in the order the operations ran.
using ResultMap = OrderedMap<std::string, ResultRecord>;

class ResultOperation : public BaseOperation {
 public:
  static std::vector<OperationParameter> _parameters() { return {}; }

  // Runs the operation on `source_capture` (its `mask` is the applied mask).
  // `previous_results` are the records of the operations already run in this
  // pass (nullptr: none given). `params` is the workflow entry's raw map;
  // implementations read their parameters with their declared defaults and
  // ignore unknown names. Expected failures come back as an "error" record.
  // A name "source_capture" or "previous_results" in `params` is a
  // TypeError, as an argument given twice.
  ResultRecord run(const CaptureSet& source_capture, const ResultMap* previous_results,
                   const ParamMap& params);

  // Float32/64: x * 65535 clipped to 0..65535, truncated (NaN gives 0);
  // uint8: x * 256; uint16: `image` itself. ValueError "Unsupported image
  // dtype: <type>" for any other element type.
  static Image _convert_image_to_uint16(const Image& image);
  // Writes the 16-bit conversion to output_dir/filename (format from the
  // extension; the folder is not created). False on any failure.
  static bool _save_image_as_tiff(const Image& image, const std::string& output_dir,
                                  const std::string& filename);

 protected:
  virtual ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                              const ParamMap& params) = 0;
};

}  // namespace vx
