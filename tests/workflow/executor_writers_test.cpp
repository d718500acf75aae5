/*
 * Compares, mostly byte for byte, what the executor's save functions leave in a folder with the
 * text or pixels expected. The tests call these functions directly through an access object, with
 * hand-built tables, metrics, pictures and workflows, and then read the files back. Log records
 * are the second thing watched, because a failed write shows up there and not as an exception. The
 * last tests write no result files: they look at which field of a result record becomes its batch
 * table, and at how a capture's name, date and time are found.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <vector>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "core/text_form.h"
#include "plot/figure.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"
#include "workflow/executor_access.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The UTF-8 byte order mark. It is a std::string rather than a literal so that `kBom + "..."` in
// the expectations joins text.
const std::string kBom = "\xEF\xBB\xBF";
// NaN is unequal to itself, so the tests compare its written form, "nan", and not the value.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The file with its "Generated: " time replaced by "<time>", after checking
// the time's form.
std::string without_time(const fs::path& file) {
  // EXPECT and not ASSERT, since googletest's ASSERT macros cannot be used in a function that
  // returns a value. When the pattern is not found the text comes back unchanged, so the caller's
  // comparison fails too.
  const std::string text = read_file(file);
  // In the raw string `\n` reaches the regex engine as an escape for a line break, so the time
  // must end its line. Group 1 keeps the label, which the replacement puts back as `$1`.
  static const std::regex time(R"((Generated: )\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_search(text, time)) << text;
  return std::regex_replace(text, time, "$1<time>\n");
}

// The operations get the ids "op.0", "op.1" and so on. The summary tests use only their number and
// the workflow's name, so the errors passed beside it need not match these ids.
Workflow workflow_with(size_t result_operations) {
  Workflow wf = new_workflow("Leaf check");
  for (size_t i = 0; i < result_operations; ++i) {
    wf.result_operations.push_back(result_op("op." + std::to_string(i)));
  }
  return wf;
}

// googletest builds a new fixture object for each test, so a file or log record that one test
// makes cannot satisfy a check in another.
class Writers : public ::testing::Test {
 protected:
  ExecutorTestAccess executor;
  test::TempDir dir;
  test::LogCapture log;
};

// ---------------------------------------------------------------- Tables

TEST(CellText, DefaultTextFormOfValues) {
  struct Case {
    Value value;
    std::string text;
  };
  // The type of a cell decides its text: 1.0 gives "1.0" but the integer 1 gives "1". Large and
  // small reals change to an exponent, as 1e+16 does while 100000.0 does not. The string rows
  // matter because C++ prefers turning a literal into a bool over turning it into a std::string,
  // and "n.a." must not end up as "True".
  const std::vector<Case> cases = {
      {0.1, "0.1"},           {1.0, "1.0"},     {1e-05, "1e-05"},     {kNan, "nan"},
      {100000.0, "100000.0"}, {1e+16, "1e+16"}, {2.5e-07, "2.5e-07"}, {-0.0, "-0.0"},
      {250.75, "250.75"},     {kInf, "inf"},    {-kInf, "-inf"},      {true, "True"},
      {false, "False"},       {1, "1"},         {-42, "-42"},         {"n.a.", "n.a."},
      {"x y", "x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::str(c.value), c.text) << c.text;
  // Single-precision array elements print at their own precision.
  EXPECT_EQ(text::real32(0.1f), "0.1");
  // Widening 0.1f to double exposes the rounding error of the float, so an array element has to be
  // printed before it is widened to keep its short form.
  EXPECT_EQ(text::real(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Every table of a results folder goes through one writer: the executor's
// own tables (per-region ones included) and the operations' come out alike,
// and an empty table is an empty file wherever it is written.
TEST_F(Writers, OneTableWriterForEveryTable) {
  struct Case {
    std::string name;
    TableRows rows;
    std::string content;
  };
  // The second case mixes an integer and a real in one row, so both writers must also agree on the
  // form of numbers.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one", {{"Object", "Pixels"}, {1, 2.5}}, kBom + "Object\tPixels\n1\t2.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_table_file(dir / (c.name + "_direct.txt"), c.rows);
    // The executor takes a name without extension and adds ".txt" itself, while write_table_file
    // gets the finished path. The two suffixes keep the files apart.
    executor._save_operation_csv(c.rows, dir.path(), c.name + "_operation");
    EXPECT_EQ(read_file(dir / (c.name + "_direct.txt")), c.content);
    EXPECT_EQ(read_file(dir / (c.name + "_operation.txt")), c.content);
  }
}

TEST_F(Writers, TableStartsWithTheBomAndJoinsCellsWithTabs) {
  // The header is simply the first row. Cells of one column may differ in type: Bin_Start holds
  // 0.0, 1 and 0.1, and each is written in its own form.
  const TableRows rows = {{"Bin_Start", "Bin_End", "Bin_Center", "Count"},
                          {0.0, 0.5, 0.25, 3},
                          {1, 2.5, "x", true},
                          {0.1, 1.0, 1e-05, kNan}};
  // The name already contains a dot. ".txt" must be appended and not take the place of ".ndvi", or
  // operations of one group would share a file.
  executor._save_operation_csv(rows, dir.path(), "cap_spectral.ndvi");
  EXPECT_EQ(read_file(dir / "cap_spectral.ndvi.txt"), kBom +
                                                          "Bin_Start\tBin_End\tBin_Center\tCount\n"
                                                          "0.0\t0.5\t0.25\t3\n"
                                                          "1\t2.5\tx\tTrue\n"
                                                          "0.1\t1.0\t1e-05\tnan\n");
  EXPECT_TRUE(log.has("DEBUG", "Executor: Saved tab-delimited data to " +
                                   path_text(dir / "cap_spectral.ndvi.txt")));
}

TEST_F(Writers, TableRowsMayDifferInLengthAndCellsAreNotQuoted) {
  // The row without cells still takes up a line. The tab inside "b\tc" goes out as it is, so the
  // last row, with two cells, shows three tab-separated pieces in the file.
  executor._save_operation_csv(TableRows{{"a"}, {}, {"say \"hi\"", "b\tc"}}, dir.path(), "S");
  EXPECT_EQ(read_file(dir / "S.txt"), kBom + "a\n\nsay \"hi\"\tb\tc\n");
}

TEST_F(Writers, EmptyTableIsAnEmptyFileWithoutBom) {
  // Content left from before shows that an empty table truncates the file and does not just skip
  // the write.
  test::write_file(dir / "S.txt", "old content");
  // The type is spelled out because the same function also accepts a mapping of tables, and a bare
  // `{}` would not say which is meant.
  executor._save_operation_csv(TableRows{}, dir.path(), "S");
  EXPECT_TRUE(fs::exists(dir / "S.txt"));
  EXPECT_EQ(fs::file_size(dir / "S.txt"), 0u);
  EXPECT_TRUE(
      log.has("DEBUG", "Executor: Saved tab-delimited data to " + path_text(dir / "S.txt")));
}

TEST_F(Writers, MappingOfTablesGivesOneFilePerTable) {
  OrderedMap<std::string, TableRows> tables;
  tables["a"] = {{"x"}, {1}};
  tables["b"] = {{"y"}};
  // With a mapping, the key is joined to the name by an underscore: key "a" under "S" gives
  // "S_a.txt".
  executor._save_operation_csv(tables, dir.path(), "S");
  EXPECT_EQ(read_file(dir / "S_a.txt"), kBom + "x\n1\n");
  EXPECT_EQ(read_file(dir / "S_b.txt"), kBom + "y\n");
}

TEST_F(Writers, TableFailureKeepsEarlierFilesAndStopsTheMapping) {
  // A directory cannot be opened as a file for writing, so this makes the second of three tables
  // fail while the folder itself stays writable.
  fs::create_directories(dir / "S_b.txt");  // a folder where the second file goes
  OrderedMap<std::string, TableRows> tables;
  tables["a"] = {{"x"}};
  tables["b"] = {{"y"}};
  tables["c"] = {{"z"}};
  WriteReport report;
  {
    // Failures reach the report while this scope is alive. The inner block ends it before the
    // report is read.
    const WriteReportScope scope(&report);
    executor._save_operation_csv(tables, dir.path(), "S");
  }
  EXPECT_EQ(read_file(dir / "S_a.txt"), kBom + "x\n");
  EXPECT_FALSE(fs::exists(dir / "S_c.txt"));
  // The file that failed and the one not written after it.
  const std::vector<WriteFailure> failures = report.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].file, path_text(dir / "S_b.txt"));
  // The file field holds the full path, but the reason names the failed file by its last part
  // only.
  EXPECT_EQ(failures[1],
            (WriteFailure{path_text(dir / "S_c.txt"), "not written after the failure of S_b.txt"}));
  int errors = 0;
  for (const std::string& r : log.records()) {
    // rfind with position 0 looks at the start of the record only, so this is a prefix test.
    // Counting the matches shows that the mapping logs one error in total, not one for each file
    // left unwritten.
    if (r.rfind("ERROR: Executor: Failed to save tab-delimited data for S: ", 0) == 0) ++errors;
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(Writers, TableIntoMissingFolderIsLoggedNotRaised) {
  // The writer must not create the missing folder. If it did, the write would succeed and the last
  // check would find the folder.
  EXPECT_NO_THROW(executor._save_operation_csv(TableRows{{1}}, dir / "missing", "S"));
  EXPECT_TRUE(log.contains("Executor: Failed to save tab-delimited data for S: "));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// ------------------------------------------------------ Aggregated numbers

TEST_F(Writers, AggregatedNumbersOneLinePerEntry) {
  // "Average Fv/Fm" is added before "Average F0" although it sorts after it. The expected text
  // keeps the order of insertion, so sorting the entries would break this test.
  ValueMap numbers;
  numbers["Average Fv/Fm"] = 0.5;
  numbers["Average F0"] = "n.a.";
  numbers["Count"] = 3;
  numbers["Tiny"] = 1e-05;
  executor._save_agg_batch_numerical(numbers, dir.path(), "cap_ojip.numbers");
  EXPECT_EQ(read_file(dir / "cap_ojip.numbers.txt"),
            "Average Fv/Fm: 0.5\nAverage F0: n.a.\nCount: 3\nTiny: 1e-05\n");
  EXPECT_TRUE(log.has("DEBUG", "Executor: Saved aggregated numerical results to " +
                                   path_text(dir / "cap_ojip.numbers.txt")));
}

TEST_F(Writers, AggregatedNumbersEmptyMappingAndFailure) {
  // An empty mapping still makes a file, and its size of zero also shows that no byte order mark
  // is written here.
  executor._save_agg_batch_numerical(ValueMap{}, dir.path(), "S");
  EXPECT_EQ(fs::file_size(dir / "S.txt"), 0u);
  executor._save_agg_batch_numerical(ValueMap{{"a", 1}}, dir / "missing", "T");
  EXPECT_TRUE(log.contains("Executor: Failed to save aggregated numerical results for T: "));
}

// ----------------------------------------------------------- Result summary

TEST_F(Writers, SummaryWithoutFailures) {
  // No errors are passed, so Successful is 3 - 0 = 3 and a closing sentence stands where the list
  // of failures would be.
  executor._save_result_summary(dir.path(), workflow_with(3), {}, "E1P1N1");
  EXPECT_EQ(without_time(dir / "result_summary.txt"),
            "Verdexa v1.8.33 Results Summary\n"
            "==========================\n"
            "Generated: <time>\n"
            "Capture: E1P1N1\n"
            "Workflow: Leaf check\n"
            "\n"
            "Statistics:\n"
            "  Total operations: 3\n"
            "  Successful: 3\n"
            "  Failed: 0\n"
            "\n"
            "All operations completed successfully.\n");
  EXPECT_TRUE(log.has(
      "INFO", "Executor: Saved result summary to " + path_text(dir / "result_summary.txt")));
}

TEST_F(Writers, SummaryListsFailuresInOrder) {
  // The two ids are added against alphabetical order, so the expected list shows that insertion
  // order is kept. Neither belongs to the workflow, which has only "op.0", yet both count as
  // failed: 1 - 2 = -1 successful.
  OperationErrors errors;
  errors["spectral.ndvi"] = "PSD measurement not found";
  errors["other.not_in_workflow"] = "Dependency error: Missing required operations: x";
  // The older file is there to show that the summary replaces it and does not append to it.
  test::write_file(dir / "result_summary.txt", "an older summary that is longer than the new one");
  executor._save_result_summary(dir.path(), workflow_with(1), errors, "cap");
  // Successful is total minus failed, also when that goes below zero.
  EXPECT_EQ(without_time(dir / "result_summary.txt"),
            "Verdexa v1.8.33 Results Summary\n"
            "==========================\n"
            "Generated: <time>\n"
            "Capture: cap\n"
            "Workflow: Leaf check\n"
            "\n"
            "Statistics:\n"
            "  Total operations: 1\n"
            "  Successful: -1\n"
            "  Failed: 2\n"
            "\n"
            "Failed Operations:\n"
            "  - spectral.ndvi\n"
            "    Error: PSD measurement not found\n"
            "\n"
            "  - other.not_in_workflow\n"
            "    Error: Dependency error: Missing required operations: x\n"
            "\n");
}

// File names and reasons from outside are written as the run's summary
// writes them, one line each: a line break, a C1 control and a Unicode line
// separator were written raw.
TEST_F(Writers, CancelledSummaryEscapesNamesAndReasons) {
  // Holds three kinds of line break: U+2028, which is the bytes E2 80 A8 in UTF-8, the C1 control
  // U+0085 as C2 85, and a plain newline. In the summary the newline becomes a backslash and an n,
  // and the other bytes become `\x` with two hex digits each.
  const std::string name = "leaf\u2028\xC2\x85\n1.txt";
  // The file must really exist, because the call below gets only the folder and the failures and
  // so has to find the written files by listing the folder. The summary does not count itself: the
  // expected number is 1.
  test::write_file(dir / name, "x");
  const std::vector<WriteFailure> failures = {
      {path_text(dir / ("raw\xC2\x9B" + name)), "No space\u2028left\r\non device"}};
  executor._save_cancelled_summary(dir.path(), failures);
  EXPECT_EQ(without_time(dir / "result_summary.txt"),
            "Verdexa v1.8.33 Results Summary\n"
            "==========================\n"
            "Generated: <time>\n"
            "\n"
            "Cancelled: the run was cancelled by the user before it ended; this folder holds only "
            "the files written until then.\n"
            "\n"
            "Written files: 1\n"
            "  - leaf\\xe2\\x80\\xa8\\xc2\\x85\\n1.txt\n"
            "\n"
            "Failed Writes:\n"
            "  - raw\\xc2\\x9bleaf\\xe2\\x80\\xa8\\xc2\\x85\\n1.txt\n"
            "    Error: No space\\xe2\\x80\\xa8left\\r\\non device\n"
            "\n");
}

TEST_F(Writers, SummaryIntoMissingFolderIsLogged) {
  EXPECT_NO_THROW(executor._save_result_summary(dir / "missing", workflow_with(0), {}, "cap"));
  EXPECT_TRUE(log.contains("Executor: Failed to save result summary: "));
}

// -------------------------------------------------------- Numerical results

ResultRecord with_metrics(ValueMap metrics) {
  // All other fields keep their defaults, so the record has no error set and counts as a success.
  ResultRecord r;
  r.metrics = std::move(metrics);
  return r;
}

TEST_F(Writers, NumericalResultsTree) {
  // Keys are split at their dots into a tree and sorted, so "a" comes before "d" although "d.e"
  // was added first. A node can have a value and children at once, as "a.b" does with 2.0 above
  // "c".
  ResultMap results;
  results["d.e"] = with_metrics({{"d.e.g", 0.1}, {"d.e.f", 0.51234}});
  // Integers are written whole and reals with three decimals. The double nearest to 1.0005 lies
  // just below it, hence "1.000". The bool, the list and the empty value are dropped, but the text
  // is kept. The double dot in "x..y" makes a level with an empty name, seen as a line of spaces
  // only.
  results["a.b"] = with_metrics({{"a.b.c", 125},
                                 {"a.b", 2.0},
                                 {"a.b.c.d", -7},
                                 {"flag", true},
                                 {"list", Value::list({1})},
                                 {"none", Value()},
                                 {"name", "leaf 1"},
                                 {"ratio", kNan},
                                 {"x..y", 1.0005}});
  results["failed"] = ResultRecord::failure("boom");
  results["failed"].metrics = ValueMap{{"zz.hidden", 1}};  // a failed record contributes nothing
  results["later"] = with_metrics({{"name", "leaf 2"}});   // a key met again: the later value
  executor._save_numerical_results(results, dir.path(), "Executor (masked)", "E1P1N1");
  const std::string text = without_time(dir / "E1P1N1_numerical_results.txt");
  EXPECT_EQ(text,
            "# Verdexa Numerical Results\n"
            "# Generated: <time>\n"
            "# Context: Executor (masked)\n"
            "#\n"
            "a\n"
            "    b=2.000\n"
            "        c=125\n"
            "            d=-7\n"
            "d\n"
            "    e\n"
            "        f=0.512\n"
            "        g=0.100\n"
            "name=leaf 2\n"
            "ratio=nan\n"
            "x\n"
            "    \n"
            "        y=1.000\n");
  // The eight are the lines with an equals sign: three under "a", two under "d", then name, ratio
  // and y. "name" occurs in two records but counts once.
  EXPECT_TRUE(log.has("INFO", "Executor: Saved 8 numerical metrics to " +
                                  path_text(dir / "E1P1N1_numerical_results.txt")));
}

TEST_F(Writers, NumericalResultsSortByCodePoint) {
  ResultMap results;
  // Upper case comes first, since B is 0x42 and a is 0x61, and é comes last because its UTF-8
  // bytes are above ASCII. A locale-aware sort would mix B with the small letters, and comparing
  // the bytes as signed would put é first.
  results["op"] = with_metrics({{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}});
  executor._save_numerical_results(results, dir.path(), "", "c");
  EXPECT_EQ(without_time(dir / "c_numerical_results.txt"),
            "# Verdexa Numerical Results\n# Generated: <time>\n# Context: \n#\n"
            "B=2\na=4\nb=1\n\xC3\xA9=3\n");
}

TEST_F(Writers, NoNumericalMetricsWritesNoFile) {
  ResultMap results;
  // Three ways to have nothing to write: a record without metrics, one whose only metric is a
  // bool, and a failed one. A file holding just the header must not appear.
  results["a"] = ResultRecord{};
  results["b"] = with_metrics({{"b.flag", true}});
  results["c"] = ResultRecord::failure("failed");
  executor._save_numerical_results(results, dir.path(), "ctx", "cap");
  EXPECT_FALSE(fs::exists(dir / "cap_numerical_results.txt"));
  EXPECT_TRUE(log.has("INFO", "Executor: No numerical metrics to save"));
}

TEST_F(Writers, NumericalResultsReplaceAndFailures) {
  // The old content is longer than the new file, so a leftover tail would still contain "xxx".
  test::write_file(dir / "cap_numerical_results.txt", std::string(500, 'x'));
  ResultMap results;
  results["a"] = with_metrics({{"k", 1}});
  executor._save_numerical_results(results, dir.path(), "ctx", "cap");
  EXPECT_EQ(read_file(dir / "cap_numerical_results.txt").find("xxx"), std::string::npos);
  executor._save_numerical_results(results, dir / "missing", "ctx", "cap");
  EXPECT_TRUE(log.contains("Executor: Failed to save numerical results: "));
}

// ----------------------------------------------------------------- Pictures

TEST_F(Writers, RgbArrayIsStoredWithItsColours) {
  cv::Mat rgb(2, 3, CV_8UC3);
  for (int r = 0; r < 2; ++r) {
    // Each channel has its own range: 0 to 20, 100 to 101, and 200. Swapped channels, rows or
    // columns would therefore change the comparison.
    for (int c = 0; c < 3; ++c) rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(10 * c, 100 + r, 200);
  }
  // A copied cv::Mat shares its pixels with the original. The clone gives the image its own, so
  // `rgb` remains an independent reference for the check that saving changed nothing.
  const Image image(rgb.clone(), DType::UInt8);
  // ".tif" is treated as part of the name, and ".png" is added after it.
  executor._save_operation_image(image, dir.path(), "cap_ndvi_colormap.tif");
  ASSERT_TRUE(fs::exists(dir / "cap_ndvi_colormap.tif.png"));
  // IMREAD_UNCHANGED keeps the stored depth and channel count. The default mode would convert the
  // picture to 8-bit with three channels and hide a wrong format.
  cv::Mat back = cv::imread(path_text(dir / "cap_ndvi_colormap.tif.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC3);
  // imread returns blue first, so the channels are turned round before comparing with the RGB
  // source. A maximum norm of 0 then means that every channel of every pixel is equal.
  cv::cvtColor(back, back, cv::COLOR_BGR2RGB);
  EXPECT_EQ(cv::norm(back, rgb, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(image.mat(), rgb, cv::NORM_INF), 0.0);  // the caller's array is unchanged
  EXPECT_TRUE(log.has(
      "DEBUG", "Executor: Saved image array to " + path_text(dir / "cap_ndvi_colormap.tif.png")));
}

TEST_F(Writers, GreyArraysKeepTheirValues) {
  for (const int type : {CV_8U, CV_16U}) {
    cv::Mat grey(2, 2, type);
    for (int i = 0; i < 4; ++i) {
      // The 16-bit values are 7, 1007, 2007 and 3007. Three of them do not fit in 8 bits, so a
      // reduction in depth would show. The 8-bit ones run from 7 to 187.
      const int v = type == CV_16U ? 1000 * i + 7 : 60 * i + 7;
      if (type == CV_16U) {
        grey.at<uint16_t>(i / 2, i % 2) = static_cast<uint16_t>(v);
      } else {
        grey.at<uint8_t>(i / 2, i % 2) = static_cast<uint8_t>(v);
      }
    }
    const std::string stem = type == CV_16U ? "g16" : "g8";
    executor._save_operation_image(Image(grey), dir.path(), stem);
    const cv::Mat back = cv::imread(path_text(dir / (stem + ".png")), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), type) << stem;
    EXPECT_EQ(cv::norm(back, grey, cv::NORM_INF), 0.0) << stem;
  }
}

TEST_F(Writers, FourChannelArrayIsWrittenUnconverted) {
  // Four channels are taken to be in OpenCV's order already. Swapping them as for RGB would read
  // back as 30, 20, 10 instead of 10, 20, 30.
  cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  executor._save_operation_image(Image(bgra, DType::UInt8), dir.path(), "four");
  const cv::Mat back = cv::imread(path_text(dir / "four.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC4);
  EXPECT_EQ(back.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 255));
}

TEST_F(Writers, FigureIsRenderedAt150DpiWithATightBox) {
  // The size is in inches and the last argument is the figure's own dpi, which makes it 288 pixels
  // wide by itself.
  auto fig = std::make_shared<plot::Figure>(4.0, 3.0, 72.0);
  fig->axes.add(plot::Line{.x = {0.0, 1.0, 2.0}, .y = {1.0, 0.0, 2.0}});
  executor._save_operation_image(FigurePtr(fig), dir.path(), "cap_op_plot");
  const cv::Mat back = cv::imread(path_text(dir / "cap_op_plot.png"), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(back.empty());
  // The expected size comes from the same renderer, so this checks which options the executor
  // passes and not how the figure looks.
  const Image expected = plot::render(*fig, {.dpi = 150.0, .tight_bbox = true});
  EXPECT_EQ(back.cols, expected.cols());
  EXPECT_EQ(back.rows, expected.rows());
  // Neither the figure's own 72 dpi nor the untrimmed 150 dpi size.
  EXPECT_NE(back.cols, 4 * 72);
  EXPECT_NE(back.cols, 4 * 150);
  // The higher resolution applies to this rendering only. The caller's figure must keep its own
  // value.
  EXPECT_EQ(fig->dpi(), 72.0);
}

TEST_F(Writers, PictureFailuresAreLogged) {
  // A null figure counts as an unknown kind of data: it gives a warning and no file, whereas a
  // picture that cannot be written gives a "Failed to save" record.
  executor._save_operation_image(FigurePtr(), dir.path(), "none");
  EXPECT_TRUE(log.has("WARNING", "Executor: Unknown image data type for none: None"));
  EXPECT_FALSE(fs::exists(dir / "none.png"));

  // The writer's failure is a failure, not "Saved".
  executor._save_operation_image(Image::zeros(2, 2, DType::UInt8), dir / "missing", "lost");
  EXPECT_TRUE(log.contains("Executor: Failed to save image for lost: "));
  EXPECT_FALSE(log.contains("Saved image array to " + path_text(dir / "missing" / "lost.png")));

  // An image without pixels cannot be encoded, so this fails even though the folder exists.
  executor._save_operation_image(Image(), dir.path(), "empty");
  EXPECT_TRUE(log.contains("Executor: Failed to save image for empty: "));
}

TEST_F(Writers, OutsideNamesBecomeOneFileName) {
  // Left as it is, the slash would make "cap_Fv" a folder, which does not exist here. It becomes
  // an underscore, and the picture stays directly in the results folder.
  executor._save_operation_image(Image::zeros(1, 1, DType::UInt8), dir.path(), "cap_Fv/Fm");
  EXPECT_TRUE(fs::exists(dir / "cap_Fv_Fm.png"));
}

// ------------------------------------------------------------ Workflow copy

TEST_F(Writers, WorkflowCopyIsTheYamlOfItsMapping) {
  Workflow wf = new_workflow("Leaf check");
  wf.mask_operations.push_back(mask_op("threshold_mask", {{"level", 12}}));
  wf.result_operations.push_back(result_op("spectral.ndvi", {{"bins", 256}}));
  test::write_file(dir / "workflow.yaml", "old: content\n");
  executor._save_workflow_file(wf, dir.path());
  // The first check ties the file to the serialiser's exact text. The second loads it again and
  // compares workflows, so a setting lost on the way to YAML and back would be noticed.
  EXPECT_EQ(read_file(dir / "workflow.yaml"), yaml_text(wf.to_dict()));
  EXPECT_EQ(Workflow::from_dict(load_yaml(dir / "workflow.yaml")), wf);
  EXPECT_TRUE(log.has("INFO", "Executor: Workflow saved to " + path_text(dir / "workflow.yaml")));

  executor._save_workflow_file(wf, dir / "missing");
  EXPECT_TRUE(log.contains("Executor: Failed to save workflow file: "));
}

// ------------------------------------------------------------- Batch tables

TEST_F(Writers, BatchTableSourcePrecedence) {
  // Sources are tried in the order agg_roi_batch, agg_batch_table, metrics, agg_batch_numerical,
  // and the first one that is set decides. The records below each set a different combination, and
  // their keys say what is expected.
  const TableRows objects = {{"id", "area"}, {1, 20}};
  const TableRows series = {{"Frame", "Mean"}, {"F1", "2.5"}};
  const ValueMap metrics = {{"op.mean", 0.5}, {"op.n", 3}};
  const ValueMap numbers = {{"Average Fq'/Fm'", 0.7}};
  ResultMap results;
  // The callback fills a fresh record, so fields set for one key cannot leak into the next.
  auto add = [&](const std::string& key, auto fill) {
    ResultRecord r;
    fill(r);
    results[key] = std::move(r);
  };
  add("roi_and_all", [&](ResultRecord& r) {
    r.agg_roi_batch = objects;
    // The global row only accompanies a per-object table. Set alone, as in "global_row_alone", it
    // yields no table.
    r.aggregated_global_row = ValueList{"ALL", 40};
    r.agg_batch_table = series;
    r.metrics = metrics;
  });
  add("roi_only", [&](ResultRecord& r) { r.agg_roi_batch = objects; });
  add("empty_roi_ends_search", [&](ResultRecord& r) {
    // Set but empty is different from not set: the search stops here, the metrics are not used
    // instead, and the record gives no table.
    r.agg_roi_batch = TableRows{};
    r.metrics = metrics;
  });
  add("table_over_metrics", [&](ResultRecord& r) {
    r.agg_batch_table = series;
    r.metrics = metrics;
  });
  add("empty_table_ends_search", [&](ResultRecord& r) {
    r.agg_batch_table = TableRows{};
    r.agg_batch_numerical = numbers;
  });
  add("metrics_over_numbers", [&](ResultRecord& r) {
    r.metrics = metrics;
    r.agg_batch_numerical = numbers;
  });
  // Unlike an empty table, an empty metrics map does give an entry, made of an empty header row
  // and an empty value row.
  add("empty_metrics", [&](ResultRecord& r) { r.metrics = ValueMap{}; });
  add("numbers", [&](ResultRecord& r) { r.agg_batch_numerical = numbers; });
  add("global_row_alone", [&](ResultRecord& r) { r.aggregated_global_row = ValueList{1}; });
  add("nothing", [](ResultRecord&) {});
  add("failed", [&](ResultRecord& r) {
    // The error is set by hand next to usable data, to show that the error alone excludes the
    // record.
    r.error = "boom";
    r.metrics = metrics;
    r.agg_roi_batch = objects;
  });

  const BatchTables tables = executor._extract_batch_tables(results);
  std::vector<std::string> keys;
  for (const auto& [k, _] : tables) keys.push_back(k);
  // The keys come in the order in which they were added, without the records that yield nothing.
  EXPECT_EQ(keys, (std::vector<std::string>{"roi_and_all", "roi_only", "table_over_metrics",
                                            "metrics_over_numbers", "empty_metrics", "numbers"}));
  EXPECT_EQ(tables.at("roi_and_all"), (BatchTable{"agg_roi_batch", objects, ValueList{"ALL", 40}}));
  EXPECT_EQ(tables.at("roi_only"), (BatchTable{"agg_roi_batch", objects, std::nullopt}));
  EXPECT_EQ(tables.at("table_over_metrics"), (BatchTable{"agg_batch_table", series, std::nullopt}));
  // A mapping becomes a table of two rows, names above values: op.mean = 0.5 and op.n = 3 turn
  // into the row op.mean, op.n and the row 0.5, 3.
  EXPECT_EQ(tables.at("metrics_over_numbers"),
            (BatchTable{"metrics", {{"op.mean", "op.n"}, {0.5, 3}}, std::nullopt}));
  EXPECT_EQ(tables.at("empty_metrics"), (BatchTable{"metrics", {{}, {}}, std::nullopt}));
  EXPECT_EQ(tables.at("numbers"),
            (BatchTable{"agg_batch_numerical", {{"Average Fq'/Fm'"}, {0.7}}, std::nullopt}));

  // This extraction looks at agg_roi_batch only, so of all the records just the two successful
  // ones with a non-empty per-object table remain.
  const RowTables per_object = executor._extract_aggregated_csv(results);
  ASSERT_EQ(per_object.size(), 2u);
  EXPECT_EQ(per_object.begin()->first, "roi_and_all");
  EXPECT_EQ(per_object.at("roi_only"), objects);
}

TEST_F(Writers, CaptureIdentity) {
  // Without a header there is no time stamp, so date and time stay empty and only the name is
  // filled.
  const CaptureSet photo("IMG_0001");
  const CaptureIdentity p = executor._get_filename_and_date_time(photo);
  EXPECT_EQ(p.filename, "IMG_0001");
  EXPECT_EQ(p.date, "");
  EXPECT_EQ(p.time, "");

  // Half a day after 30 December 1899, midnight.
  const CaptureSet noon("E1P1N1", test::make_header(dir.path(), {{"TimeStamp", "0.5"}}));
  const CaptureIdentity n = executor._get_filename_and_date_time(noon);
  EXPECT_EQ(n.filename, "E1P1N1");
  EXPECT_EQ(n.date, "18991230");
  EXPECT_EQ(n.time, "120000");
}

}  // namespace
}  // namespace vx
