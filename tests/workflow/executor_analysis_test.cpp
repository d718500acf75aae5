/*
 * Exercises the executor's analysis stages on fake result operations: the dependency sort, one
 * pass over a list of operations, the analysis of a whole capture, and that of a single region.
 * The fixture installs the fake modules in the registry before each test; a test then sets
 * behaviours by operation key, calls one stage directly and checks the returned records, the files
 * in a temporary folder and the captured log. The fakes reach the test through two process-wide
 * stores, one of behaviours and one of keys already run, so both must be cleared between tests. A
 * test has to set its behaviours before it calls the executor, because a fake looks its behaviour
 * up at the moment it runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "core/paths.h"
#include "operations/result/op_scan.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"
#include "workflow/executor_access.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using Strings = std::vector<std::string>;

// ---- Fake result operations ----
//
// Each fake runs the behaviour set for its key in the test (none: a record
// with one metric "<key>.value" = 1) and notes the call.

using Behaviour = std::function<ResultRecord(const CaptureSet&, const ResultMap*, const ParamMap&)>;

// The map lives in a function so that it is built on first use. It is shared by every fake class
// and every test in the process, which is why the fixture empties it.
std::map<std::string, Behaviour>& behaviours() {
  static std::map<std::string, Behaviour> b;
  return b;
}
// Holds keys in the order the fakes were entered. An operation turned away before its do_run
// leaves no entry, so a test can tell "rejected" from "ran and failed".
Strings& ran() {
  static Strings r;
  return r;
}

// Returns an optional that holds a value even for an empty list: deps({}) declares "no
// requirements" as a present, empty list, while none leaves the attribute unset. OptF uses the
// first form and OptG the second, so the sort meets both.
std::optional<std::vector<std::string>> deps(std::initializer_list<const char*> keys) {
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Self is the derived class itself, so this one body can read the key from the static attributes()
// of whichever fake is running.
template <class Self>
class Fake : public ResultOperation {
 protected:
  // Notes the key before the behaviour is looked up, so that an operation whose behaviour throws
  // still counts as run.
  ResultRecord do_run(const CaptureSet& capture, const ResultMap* previous,
                      const ParamMap& params) override {
    const std::string key = *Self::attributes()._operation_key;
    ran().push_back(key);
    // Uses find, not operator[]: indexing would insert an empty std::function for a key without a
    // behaviour, and calling that throws std::bad_function_call.
    auto it = behaviours().find(key);
    if (it != behaviours().end()) return it->second(capture, previous, params);
    ResultRecord r;
    // The metric name starts with the operation key, so operation "t.two" yields "t.two.value" =
    // 1. This default is enough to give an operation a batch table with source "metrics".
    r.metrics = ValueMap{{key + ".value", 1}};
    return r;
  }
};

// Defines one fake operation class. A list of several keys can be passed as one macro argument
// only because deps( ) wraps it in parentheses; a bare braced list would be split at its commas.
#define FAKE_RESULT(Name, Key, Required, Optional) \
  class Name : public Fake<Name> {                 \
    VX_OPERATION_CLASS(Name, "")                   \
    static OperationAttributes attributes() {      \
      return {._operation_key = Key,               \
              ._required_operations = Required,    \
              ._optional_operations = Optional};   \
    }                                              \
  };

// A short name for the Required and Optional slots of FAKE_RESULT, meaning the attribute is left
// unset.
const std::nullopt_t none = std::nullopt;

// Dependency cases, one group of keys each.
FAKE_RESULT(ChainA, "chain.a", deps({"chain.b"}), none)
FAKE_RESULT(ChainB, "chain.b", deps({"chain.c"}), none)
FAKE_RESULT(ChainC, "chain.c", none, none)
FAKE_RESULT(OptE, "opt.e", deps({"opt.f"}), deps({"opt.g"}))
FAKE_RESULT(OptF, "opt.f", deps({}), none)
FAKE_RESULT(OptG, "opt.g", none, none)
FAKE_RESULT(CycA, "cyc.a", deps({"cyc.b"}), none)
FAKE_RESULT(CycB, "cyc.b", deps({"cyc.a"}), none)
FAKE_RESULT(CycC, "cyc.c", none, none)
FAKE_RESULT(CycD, "cyc.d", deps({"cyc.x"}), none)
FAKE_RESULT(SelfS, "self.s", deps({"self.s"}), none)
FAKE_RESULT(SelfT, "self.t", none, none)
FAKE_RESULT(LoopP, "loop.p", none, deps({"loop.q"}))
FAKE_RESULT(LoopQ, "loop.q", none, deps({"loop.p"}))
FAKE_RESULT(LoopR, "loop.r", deps({"loop.p"}), none)
// Operations for the pass itself.
FAKE_RESULT(OpOne, "t.one", none, none)
FAKE_RESULT(OpTwo, "t.two", none, none)
FAKE_RESULT(OpThree, "t.three", none, none)
FAKE_RESULT(OpUser, "t.user", deps({"t.one"}), none)

std::vector<OperationModule> fake_modules() {
  // Each class must be listed here to be found by key. A fake that is defined but not listed would
  // be reported as an unknown result operation.
  return {result_operation_module<ChainA, ChainB, ChainC, OptE, OptF, OptG, CycA, CycB, CycC, CycD,
                                  SelfS, SelfT, LoopP, LoopQ, LoopR>("deps", "cases"),
          result_operation_module<OpOne, OpTwo, OpThree, OpUser>("test", "pass")};
}

// A capture of one measurement "PSD" with a 4 x 5 frame "F0".
std::shared_ptr<CaptureSet> make_capture(const std::string& name = "E1P1N1") {
  // cv::Mat takes rows before columns, so this frame is 4 high and 5 wide. The masks in the tests
  // below have the same shape and must change with it.
  cv::Mat f0(4, 5, CV_16U, cv::Scalar(100));
  CaptureSet::Measurements m;
  m["PSD"] = std::make_shared<test::FakeMeasurement>("PSD", ImageSet{{"F0", Image(f0)}});
  return std::make_shared<CaptureSet>(name, nullptr, std::move(m));
}

// Keeps the order given and checks nothing against the registry, so tests can pass keys such as
// "x.unknown" through to the executor.
std::vector<ResultOperationConfig> ops(const Strings& keys) {
  std::vector<ResultOperationConfig> out;
  for (const std::string& k : keys) out.push_back(result_op(k));
  return out;
}

Strings keys_of(const std::vector<ResultOperationConfig>& entries) {
  Strings out;
  for (const auto& e : entries) out.push_back(e.op);
  return out;
}

// Copies into a std::map so that comparisons ignore the order in which errors were recorded. A
// test that cares about that order has to look at the OperationErrors itself.
std::map<std::string, std::string> as_map(const OperationErrors& errors) {
  return {errors.begin(), errors.end()};
}

// Gives the bare names of the folder's direct entries, files and subfolders alike. Expected lists
// are written in byte order, so "cap_HISTOGRAM_raw.png" comes before "cap_one_Histogram.png" and
// "cap_t.one.txt" before "cap_t.one_numerical.txt".
Strings entries(const fs::path& dir) {
  Strings names;
  for (const fs::path& p : list_dir(dir)) names.push_back(p.filename().string());
  return names;
}

// Matches any part of a record and returns all hits, which lets a test count how often a line was
// logged as well as see that it was.
Strings messages_with(const test::LogCapture& log, const std::string& part) {
  Strings out;
  for (const std::string& r : log.records()) {
    if (r.find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Swaps the registry's modules for the fakes around each test. The swap is global to the process,
// so these tests can't share it with others running at the same time.
class Analysis : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modules go in first and the stores are emptied before the test body adds its own
    // behaviours, so nothing carries over from a previous test.
    set_result_operation_modules_for_testing(fake_modules());
    behaviours().clear();
    ran().clear();
  }
  void TearDown() override {
    // Many behaviours capture locals of the test body by reference. Those locals are gone by now,
    // so the lambdas must not stay where a later run could call them.
    behaviours().clear();
    set_result_operation_modules_for_testing(std::nullopt);
  }

  // The executor's private stages can be called on this object because ExecutorTestAccess
  // re-exports them with using declarations; the code that runs is the Executor's own.
  ExecutorTestAccess executor;
  test::TempDir dir;
  test::LogCapture log;
};

// ------------------------------------------------------ Dependency ordering

TEST_F(Analysis, DependencySortCases) {
  // One workflow with the order expected for the runnable operations, the reason expected for each
  // one set aside, and a part of the log line that ends a successful sort.
  struct Case {
    Strings workflow;
    Strings order;
    std::map<std::string, std::string> failed;
    std::string sorted_line;  // "" when the walks run out
  };
  // The three iterations of the first case match moving one operation behind its requirement per
  // walk: a,b,c becomes b,a,c, then a,c,b, then c,b,a. In the loop cases p and q depend on each
  // other only optionally, so their message names no partner, while loop.r requires loop.p and is
  // reported with it.
  const std::vector<Case> cases = {
      {{"chain.a", "chain.b", "chain.c"},
       {"chain.c", "chain.b", "chain.a"},
       {},
       "Executor: Sorted 3 operations by dependencies in 3 iterations"},
      // An optional operation absent from the workflow plays no part.
      {{"opt.e", "opt.f"}, {"opt.f", "opt.e"}, {}, "in 1 iterations"},
      {{"opt.e", "opt.g", "opt.f"}, {"opt.g", "opt.f", "opt.e"}, {}, "in 1 iterations"},
      // An absent requirement does not block and is not reported.
      {{"opt.e"}, {"opt.e"}, {}, "in 0 iterations"},
      {{"chain.c", "chain.b", "chain.a"}, {"chain.c", "chain.b", "chain.a"}, {}, "in 0 iterations"},
      {{"cyc.a", "cyc.b", "cyc.c"},
       {"cyc.c"},
       {{"cyc.a", "Circular dependency detected with: cyc.b"},
        {"cyc.b", "Circular dependency detected with: cyc.a"}},
       ""},
      {{"cyc.a", "cyc.b", "cyc.d"},
       {},
       {{"cyc.a", "Circular dependency detected with: cyc.b"},
        {"cyc.b", "Circular dependency detected with: cyc.a"},
        {"cyc.d", "Missing required operations: cyc.x"}},
       ""},
      {{"self.s", "self.t"},
       {"self.t"},
       {{"self.s", "Circular dependency detected with: self.s"}},
       ""},
      {{"loop.p", "loop.q", "loop.r"},
       {},
       {{"loop.r", "Circular dependency detected with: loop.p"},
        {"loop.p", "Circular dependency detected"},
        {"loop.q", "Circular dependency detected"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.workflow));
    // Without this a line logged by an earlier case could satisfy the present one, since several
    // cases expect the same "in 1 iterations".
    log.clear();
    const std::vector<ResultOperationConfig> input = ops(c.workflow);
    const std::vector<ResultOperationConfig> copy = input;
    const SortedOperations sorted = executor._sort_operations_by_dependencies(input);
    EXPECT_EQ(keys_of(sorted.runnable), c.order);
    EXPECT_EQ(as_map(sorted.failed), c.failed);
    EXPECT_EQ(input, copy);  // the caller's list is not changed
    // An empty sorted_line marks the cases that can't be fully sorted. They must log the warning
    // that the valid operations are being separated from the problematic ones.
    if (!c.sorted_line.empty()) {
      EXPECT_FALSE(messages_with(log, c.sorted_line).empty());
    } else {
      EXPECT_TRUE(
          log.has("WARNING",
                  "Executor: Could not sort all operations - separating valid from problematic"));
    }
  }
}

// Follows the sort through its log on an empty list, a plain reorder, a workflow where nothing can
// run, and one where part of it can. The log is cleared before each so that every expectation
// belongs to one call.
TEST_F(Analysis, DependencySortLogLines) {
  executor._sort_operations_by_dependencies({});
  EXPECT_TRUE(log.has("INFO", "Executor: Starting dependency sort with 0 operations"));
  EXPECT_TRUE(log.has("INFO", "Executor: Sorted 0 operations by dependencies in 0 iterations"));

  log.clear();
  executor._sort_operations_by_dependencies(ops({"chain.b", "chain.c"}));
  EXPECT_TRUE(log.has("INFO", "Executor: Initial operation order: ['chain.b', 'chain.c']"));
  EXPECT_TRUE(log.has("INFO", "Executor: Final operation order: ['chain.c', 'chain.b']"));

  log.clear();
  executor._sort_operations_by_dependencies(ops({"cyc.a", "cyc.b", "cyc.d"}));
  EXPECT_TRUE(
      log.has("WARNING", "Executor: Skipping 'cyc.d' - Missing required operations: cyc.x"));
  EXPECT_TRUE(log.has("WARNING", "Executor: All 3 operations have unresolvable dependencies"));

  log.clear();
  // The cycle of cyc.a and cyc.b is set aside and cyc.c is sorted again by itself. That second
  // sort logs its own start, which is why the starting line is expected twice: once for three
  // operations and once for one.
  executor._sort_operations_by_dependencies(ops({"cyc.a", "cyc.b", "cyc.c"}));
  EXPECT_TRUE(log.has("INFO", "Executor: Attempting to sort 1 valid operations"));
  EXPECT_TRUE(log.has("INFO", "Executor: Successfully sorted 1 operations"));
  EXPECT_TRUE(log.has("INFO", "Executor: Skipped 2 operations due to dependency errors"));
  // The limit is max(n * n, 10): ten walks for three operations.
  EXPECT_EQ(messages_with(log, "Starting dependency sort with").size(), 2u);

  log.clear();
  // Only loop.r fails the check of required operations. The optional links between loop.p and
  // loop.q let both through as valid, so their cycle shows up only when the remaining pair is
  // sorted, and is logged as an error.
  executor._sort_operations_by_dependencies(ops({"loop.p", "loop.q", "loop.r"}));
  EXPECT_TRUE(log.has("ERROR", "Executor: Circular dependencies detected among valid operations"));
}

// An unknown key stops the sort with a ValueError, unlike a missing requirement, which is recorded
// per operation. A pass called directly treats the same key differently: it records the failure
// and continues.
TEST_F(Analysis, DependencySortUnknownKeyRaises) {
  try {
    executor._sort_operations_by_dependencies(ops({"chain.c", "x.unknown"}));
    // FAIL returns from the test body; it isn't an exception the catch below would pick up, so
    // reaching it is reported as the missing error.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Operation 'x.unknown' not found in registry. Check workflow configuration.");
  }
  EXPECT_TRUE(log.has("ERROR",
                      "Executor: Operation 'x.unknown' not found in registry: Unknown result "
                      "operation: x.unknown"));
}

// ------------------------------------------------------------ One pass

TEST_F(Analysis, EmptyPassCreatesTheFoldersOnly) {
  OperationErrors errors;
  Strings progress;
  // Neither "a" nor "b" exists yet, so the pass has to create the parent folders as well.
  const fs::path out = dir / "a" / "b";
  // The temporary shared_ptr from make_capture lives until the end of the whole call expression,
  // which keeps the dereferenced capture valid for the pass but not after it.
  const ResultMap results = executor._execute_and_save_operations(
      "cap", *make_capture(), {}, out, errors,
      {.progress_cb = [&](const std::string& m) { progress.push_back(m); }});
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(fs::is_directory(out / "histograms_and_csvs" / "csv"));
  EXPECT_EQ(entries(out), Strings{"histograms_and_csvs"});
  EXPECT_TRUE(entries(out / "histograms_and_csvs" / "csv").empty());
  EXPECT_TRUE(progress.empty());
}

// With the token set in advance, the pass throws before it reports progress or enters the
// operation. The output folders are already there, so they are created ahead of the first
// cancellation check.
TEST_F(Analysis, CancelledBeforeTheFirstOperation) {
  CancelToken cancel;
  cancel.set();
  OperationErrors errors;
  Strings progress;
  const fs::path out = dir / "out";
  try {
    executor._execute_and_save_operations(
        "cap", *make_capture(), ops({"t.one"}), out, errors,
        {.progress_cb = [&](const std::string& m) { progress.push_back(m); },
         .cancel_event = &cancel});
    FAIL() << "not cancelled";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Operation cancelled by user");
  }
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(ran().empty());
  EXPECT_TRUE(fs::is_directory(out / "histograms_and_csvs" / "csv"));
}

TEST_F(Analysis, FailuresAreRecordedAndThePassGoesOn) {
  // The return type has to be written out. The body only throws, so it would be deduced as void
  // and the lambda wouldn't convert to a Behaviour.
  behaviours()["t.two"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) -> ResultRecord {
    throw RuntimeError("two broke");
  };
  ResultMap seen_by_user;
  behaviours()["t.user"] = [&](const CaptureSet&, const ResultMap* previous, const ParamMap&) {
    // Takes a copy because previous points to the pass's own map, and the test wants the state as
    // it was when t.user ran.
    seen_by_user = *previous;
    return ResultRecord{};
  };
  // Returns a failure that also carries a picture and a metric. This shows that the error alone
  // keeps both from being written, while the record itself comes back whole.
  behaviours()["t.one"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    ResultRecord r = ResultRecord::failure("no PSD");
    cv::Mat rgb(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
    r.images = OrderedMap<std::string, ResultImage>{{"one_colormap", Image(rgb, DType::UInt8)}};
    r.metrics = ValueMap{{"t.one.hidden", 5}};
    return r;
  };
  OperationErrors errors;
  errors["t.one"] = "Dependency error: earlier";  // overwritten by the run's own failure
  errors["t.gone"] = "Dependency error: kept";
  const fs::path out = dir / "out";
  const ResultMap results = executor._execute_and_save_operations(
      "cap", *make_capture(),
      {result_op("t.one"), result_op("x.unknown"), result_op("t.two"),
       result_op("t.three", {{"source_capture", 1}}), result_op("t.user")},
      out, errors, {}, {.context = "Executor (masked)"});

  // x.unknown and t.three are missing because they failed before any fake was entered. t.user ran
  // although t.one, which it requires, had failed: a failed requirement doesn't stop the
  // operations after it.
  EXPECT_EQ(ran(), (Strings{"t.one", "t.two", "t.user"}));
  EXPECT_EQ(as_map(errors), (std::map<std::string, std::string>{
                                {"t.gone", "Dependency error: kept"},
                                {"t.one", "no PSD"},
                                {"x.unknown", "Unknown result operation: x.unknown"},
                                {"t.two", "two broke"},
                                {"t.three", errors.at("t.three")}}));
  // The full text for t.three isn't fixed: the map above compares that entry with itself and so
  // proves only that it exists. This line adds that the message names the parameter
  // source_capture.
  EXPECT_NE(errors.at("t.three").find("source_capture"), std::string::npos);

  // A record carrying "error" stays as returned, its pictures unsaved.
  ASSERT_TRUE(results.at("t.one").images.has_value());
  EXPECT_FALSE(fs::exists(out / "cap_one_colormap.png"));
  // A raised failure leaves a record holding only "error".
  EXPECT_EQ(results.at("x.unknown").error, "Unknown result operation: x.unknown");
  EXPECT_FALSE(results.at("x.unknown").metrics.has_value());
  // The dependent operation sees the failed records.
  EXPECT_EQ(seen_by_user.at("t.one").error, "no PSD");
  EXPECT_EQ(seen_by_user.at("t.two").error, "two broke");
  // Only the user's record has numbers, and it has none: no file.
  EXPECT_FALSE(fs::exists(out / "cap_numerical_results.txt"));
  // This line keeps the plain "Executor:" prefix even though the pass was given another context;
  // the context prefixes the lines about single operations.
  EXPECT_TRUE(log.has("INFO", "Executor: No numerical metrics to save"));

  EXPECT_TRUE(log.has("ERROR", "Executor (masked): Operation 't.one' returned error: no PSD"));
  const Strings unknown =
      messages_with(log,
                    "Executor (masked): Operation 'x.unknown' failed: Unknown result "
                    "operation: x.unknown");
  EXPECT_EQ(unknown.size(), 1u);
  EXPECT_TRUE(log.has("INFO", "Executor (masked): Running operation 't.user'"));
  EXPECT_TRUE(log.has("DEBUG", "Executor (masked): Operation 't.user' completed"));
}

// A record's "data" serves the later operations that depend on its
// operation and goes after the last of them; a record no later operation
// depends on lets go of its data before the next operation runs.
TEST_F(Analysis, DataGoesAfterItsLastUser) {
  // Builds a behaviour whose record carries one image under "data". The key is captured by value
  // because the argument may be a temporary string.
  auto with_data = [](const std::string& key) {
    return [key](const CaptureSet&, const ResultMap*, const ParamMap&) {
      ResultRecord r;
      r.data = OrderedMap<std::string, Image>{{key, Image(cv::Mat(2, 2, CV_32F, 1.0f))}};
      return r;
    };
  };
  // What each operation finds: which earlier records still hold data.
  std::map<std::string, Strings> holding;
  auto noting = [&](const std::string& key) {
    // The key and the inner behaviour are copied into the lambda because it outlives this call and
    // the string it was given. Only holding is reached by reference, and it lives as long as the
    // test body.
    return [&, key, make = with_data(key)](const CaptureSet& c, const ResultMap* previous,
                                           const ParamMap& p) {
      Strings& h = holding[key];
      for (const auto& [k, record] : *previous) {
        if (record.data) h.push_back(k);
      }
      return make(c, previous, p);
    };
  };
  behaviours()["t.one"] = with_data("t.one");
  // These three record what they find and then return data of their own, so the test also covers
  // release for operations that nothing later depends on.
  for (const char* key : {"t.two", "t.user", "t.three"}) behaviours()[key] = noting(key);
  OperationErrors errors;
  const ResultMap results = executor._execute_and_save_operations(
      "cap", *make_capture(), ops({"t.one", "t.two", "t.user", "t.three"}), dir / "out", errors);
  EXPECT_EQ(holding["t.two"], Strings{"t.one"});
  EXPECT_EQ(holding["t.user"], Strings{"t.one"});  // t.two's has gone
  EXPECT_EQ(holding["t.three"], Strings{});        // t.one's after t.user, t.user's at once
  // The pass returns no data at all, not even that of t.three, which ran last. A caller that needs
  // the images has to use them through a dependent operation during the pass.
  for (const auto& [key, record] : results) EXPECT_FALSE(record.data) << key;
}

// With no context set, the lines about an operation start directly with their text, without a
// prefix or a stray ": ".
TEST_F(Analysis, LogLinesWithoutContext) {
  behaviours()["t.one"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    return ResultRecord::failure("bad");
  };
  OperationErrors errors;
  executor._execute_and_save_operations("cap", *make_capture(), ops({"t.one", "x.y"}), dir / "o",
                                        errors);
  EXPECT_TRUE(log.has("INFO", "Running operation 't.one'"));
  EXPECT_TRUE(log.has("ERROR", "Operation 't.one' returned error: bad"));
  EXPECT_TRUE(log.contains("Operation 'x.y' failed: Unknown result operation: x.y"));
}

// Without a prefix the text counts the operations, as in "Running operation 1/3: t.one". A given
// prefix replaces that whole opening, count included, so region progress shows only the region's
// place and the key.
TEST_F(Analysis, ProgressTexts) {
  Strings progress;
  auto cb = [&](const std::string& m) { progress.push_back(m); };
  OperationErrors errors;
  executor._execute_and_save_operations("cap", *make_capture(), ops({"t.one", "t.two", "t.three"}),
                                        dir / "a", errors, {.progress_cb = cb});
  EXPECT_EQ(progress, (Strings{"Running operation 1/3: t.one", "Running operation 2/3: t.two",
                               "Running operation 3/3: t.three"}));
  progress.clear();
  executor._execute_and_save_operations("cap", *make_capture(), ops({"t.one", "t.two"}), dir / "b",
                                        errors, {.progress_cb = cb},
                                        {.context = "Region 2", .progress_prefix = "Region 2/4: "});
  EXPECT_EQ(progress, (Strings{"Region 2/4: t.one", "Region 2/4: t.two"}));
}

TEST_F(Analysis, OutputsGoToTheirFolders) {
  behaviours()["t.one"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    ResultRecord r;
    const Image px(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), DType::UInt8);
    // The image name decides the folder: a name containing "histogram" in any letter case goes to
    // histograms_and_csvs, any other to the output folder itself. The three names cover mixed
    // case, no match and upper case.
    r.images = OrderedMap<std::string, ResultImage>{
        {"one_Histogram", px}, {"one_colormap", px}, {"HISTOGRAM_raw", px}};
    r.histogram_csv_data = TableRows{{"Bin_Start", "Bin_End", "Bin_Center", "Count"}};
    r.agg_batch_table = TableRows{{"Frame"}, {"F1"}};
    // The batch table already takes the name cap_t.one.txt, so the numbers move to
    // cap_t.one_numerical.txt. An operation with numbers alone, as t.two below, gets the plain
    // name.
    r.agg_batch_numerical = ValueMap{{"Average", 0.5}};
    auto fig = std::make_shared<plot::Figure>(1.0, 1.0);
    r.plot_figure = FigurePtr(fig);
    r.metrics = ValueMap{{"t.one.mean", 0.25}};
    return r;
  };
  behaviours()["t.two"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    ResultRecord r;
    r.agg_batch_numerical = ValueMap{{"n", 3}};
    return r;
  };
  OperationErrors errors;
  const fs::path out = dir / "out";
  executor._execute_and_save_operations("cap", *make_capture(), ops({"t.one", "t.two"}), out,
                                        errors, {}, {.context = "ctx"});
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(entries(out), (Strings{"cap_numerical_results.txt", "cap_one_colormap.png",
                                   "cap_t.one.txt", "cap_t.one_numerical.txt", "cap_t.one_plot.png",
                                   "cap_t.two.txt", "histograms_and_csvs"}));
  EXPECT_EQ(entries(out / "histograms_and_csvs"),
            (Strings{"cap_HISTOGRAM_raw.png", "cap_one_Histogram.png", "csv"}));
  EXPECT_EQ(entries(out / "histograms_and_csvs" / "csv"), Strings{"cap_t.one.txt"});
  // A record with both a batch table and numbers keeps both.
  EXPECT_EQ(read_file(out / "cap_t.one.txt"),
            "\xEF\xBB\xBF"
            "Frame\nF1\n");
  EXPECT_EQ(read_file(out / "cap_t.one_numerical.txt"), "Average: 0.5\n");
  EXPECT_EQ(read_file(out / "cap_t.two.txt"), "n: 3\n");
  // Metric names are split at their dots into indented levels: "t.one.mean" = 0.25 becomes t, then
  // one, then mean=0.250 with three decimals. The per-operation numbers above keep their short
  // form, 0.5.
  const std::string numbers = read_file(out / "cap_numerical_results.txt");
  EXPECT_NE(numbers.find("# Context: ctx\n"), std::string::npos);
  EXPECT_NE(numbers.find("t\n    one\n        mean=0.250\n"), std::string::npos);
}

// ---------------------------------------------------- Whole-capture analysis

ResultBundle bundle_with_mask(bool with_mask) {
  // Left empty, the optional stands for a capture that produced no mask, which is distinct from a
  // mask that selects nothing.
  std::optional<Image> mask;
  if (with_mask) {
    mask = test::bool_image({{1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}});
  }
  return ResultBundle(mask, {});
}

// The threshold step is there only so that the workflow has a mask operation. The mask itself
// arrives ready made in the bundle, so either can be present without the other.
Workflow analysis_workflow(bool mask_steps, const Strings& result_keys) {
  Workflow wf = new_workflow("Analysis");
  if (mask_steps) wf.mask_operations.push_back(mask_op("threshold_mask"));
  wf.result_operations = ops(result_keys);
  return wf;
}

std::shared_ptr<const Workflow> shared(Workflow wf) {
  return std::make_shared<const Workflow>(std::move(wf));
}

// With no result operations the stage returns before it creates any folder, "results" included.
TEST_F(Analysis, WholeCaptureWithoutResultOperations) {
  const AnalysisResult r = executor._save_analysis_results(
      *make_capture(), analysis_workflow(true, {}), bundle_with_mask(true), dir.path());
  EXPECT_TRUE(r.operation_errors.empty());
  EXPECT_TRUE(r.batch_tables.empty());
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_TRUE(log.has(
      "INFO",
      "Executor: No result operations defined in workflow, skipping analysis results saving"));
}

// The masked branch needs both a mask step in the workflow and a mask in the bundle. If either is
// absent, the operations run on the original data and write to no_mask_results.
TEST_F(Analysis, WholeCaptureBranchChoice) {
  struct Case {
    bool mask_steps;
    bool mask;
    std::string folder;
    bool source_masked;
  };
  for (const Case& c :
       {Case{true, true, "masked_results", true}, Case{true, false, "no_mask_results", false},
        Case{false, true, "no_mask_results", false}}) {
    SCOPED_TRACE(c.folder + (c.mask ? " with mask" : " without mask"));
    // Each case gets its own folder; in a shared one the listing of "results" would still show the
    // folder of the case before.
    test::TempDir out;
    // An optional separates "never ran" from "ran without a mask": an empty one doesn't compare
    // equal to false below.
    std::optional<bool> masked_source;
    behaviours()["t.one"] = [&](const CaptureSet& capture, const ResultMap*, const ParamMap&) {
      masked_source = capture.mask().has_value();
      ResultRecord r;
      r.metrics = ValueMap{{"t.one.v", 1}};
      return r;
    };
    const auto capture = make_capture();
    const AnalysisResult r =
        executor._save_analysis_results(*capture, analysis_workflow(c.mask_steps, {"t.one"}),
                                        bundle_with_mask(c.mask), out.path(), {}, "E1P1N1");
    EXPECT_EQ(masked_source, c.source_masked);
    // The mask seen by the operation must not appear on the caller's capture, which is used again
    // for other work.
    EXPECT_FALSE(capture->mask().has_value());
    EXPECT_EQ(entries(out / "results"), Strings{c.folder});
    EXPECT_TRUE(fs::exists(out / "results" / c.folder / "E1P1N1_numerical_results.txt"));
    // The summary is the run's, written when it ends.
    EXPECT_FALSE(fs::exists(out / "result_summary.txt"));
    EXPECT_EQ(r.batch_tables.at("t.one").source, "metrics");
  }
}

// With every operation set aside by the sort, "results" is created but stays empty. The returned
// errors carry the prefix "Dependency error: ", while the log gives the bare reason.
TEST_F(Analysis, WholeCaptureEveryOperationHasADependencyError) {
  const AnalysisResult r = executor._save_analysis_results(
      *make_capture(), analysis_workflow(true, {"self.s"}), bundle_with_mask(true), dir.path());
  EXPECT_EQ(as_map(r.operation_errors),
            (std::map<std::string, std::string>{
                {"self.s", "Dependency error: Circular dependency detected with: self.s"}}));
  EXPECT_TRUE(log.has("ERROR", "Executor: No valid operations to execute"));
  EXPECT_TRUE(log.has("WARNING", "Executor: 1 operations skipped due to dependency errors"));
  EXPECT_TRUE(log.has("WARNING",
                      "Executor: Skipping 'self.s' - Circular dependency detected with: self.s"));
  EXPECT_EQ(entries(dir.path()), Strings{"results"});
  EXPECT_TRUE(entries(dir / "results").empty());

  // The second call repeats the case without a mask, to check that its error line names the
  // no-mask branch. The log is cleared so that this line can't come from the first call.
  log.clear();
  executor._save_analysis_results(*make_capture(), analysis_workflow(false, {"self.s"}),
                                  bundle_with_mask(false), dir.path());
  EXPECT_TRUE(log.has("ERROR", "Executor: No valid operations to execute (no-mask branch)"));
}

TEST_F(Analysis, WholeCapturePerObjectTablesAndErrors) {
  behaviours()["t.one"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    ResultRecord r;
    // The first row is the header and the rest are one row per object. The executor puts the four
    // columns Filename, Date, Time and ROI in front of each row when it saves the table.
    r.agg_roi_batch = TableRows{{"Object", "Area"}, {1, 12}, {2, 7.5}};
    return r;
  };
  behaviours()["t.two"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    ResultRecord r;
    r.agg_roi_batch = TableRows{{"Object", "Area"}};  // header only
    return r;
  };
  behaviours()["t.three"] = [](const CaptureSet&, const ResultMap*, const ParamMap&) {
    return ResultRecord::failure("three failed");
  };
  // The time stamp counts days from 1899-12-30, so 0.5 is noon on that day. This gives the date
  // 18991230 and the time 120000 expected in the files below.
  const auto capture =
      std::make_shared<CaptureSet>("E1P1N1", test::make_header(dir.path(), {{"TimeStamp", "0.5"}}));
  const fs::path out = dir / "run";
  const AnalysisResult r = executor._save_analysis_results(
      *capture, analysis_workflow(false, {"t.one", "t.two", "t.three", "self.s"}),
      bundle_with_mask(false), out, {}, "E1P1N1");
  // The byte order mark stands in a literal of its own because a hex escape takes in all hex
  // digits that follow it; joined to "Filename", the F would become part of the last escape. A
  // whole-capture table has "all" in its ROI column.
  EXPECT_EQ(read_file(out / "results" / "E1P1N1_t.one.txt"),
            "\xEF\xBB\xBF"
            "Filename\tDate\tTime\tROI\tObject\tArea\n"
            "E1P1N1\t18991230\t120000\tall\t1\t12\n"
            "E1P1N1\t18991230\t120000\tall\t2\t7.5\n");
  // A table with only its header is still written, with the tag columns in place, so an operation
  // that found no objects leaves a file while a failed one leaves none.
  EXPECT_EQ(read_file(out / "results" / "E1P1N1_t.two.txt"),
            "\xEF\xBB\xBF"
            "Filename\tDate\tTime\tROI\tObject\tArea\n");
  EXPECT_FALSE(fs::exists(out / "results" / "E1P1N1_t.three.txt"));
  EXPECT_TRUE(log.has(
      "INFO", "Executor: Saved aggregated CSV for 't.one' to " + path_text(out / "results")));
  EXPECT_TRUE(
      log.has("INFO", "Executor: Analysis results organized in " + path_text(out / "results")));

  // What the run's summary lists: the dependency error, then the failure.
  EXPECT_FALSE(fs::exists(out / "result_summary.txt"));
  ASSERT_EQ(r.operation_errors.size(), 2u);
  EXPECT_EQ(r.operation_errors.begin()->first, "self.s");
  EXPECT_EQ(as_map(r.operation_errors),
            (std::map<std::string, std::string>{
                {"self.s", "Dependency error: Circular dependency detected with: self.s"},
                {"t.three", "three failed"}}));
  // t.two counts here although its table has no rows below the header.
  EXPECT_EQ(r.batch_tables.size(), 2u);  // the failed operation has none
  EXPECT_EQ(r.batch_tables.at("t.one").source, "agg_roi_batch");
}

TEST_F(Analysis, WholeCaptureCancelledMidRun) {
  CancelToken cancel;
  // Sets the token while t.one is running. The operation finishes and its batch table is saved;
  // the cancellation takes effect before t.two starts.
  behaviours()["t.one"] = [&](const CaptureSet&, const ResultMap*, const ParamMap&) {
    cancel.set();
    ResultRecord r;
    r.agg_batch_table = TableRows{{"x"}};
    r.agg_roi_batch = TableRows{{"Object"}, {1}};
    return r;
  };
  const fs::path out = dir / "run";
  try {
    executor._save_analysis_results(*make_capture(), analysis_workflow(false, {"t.one", "t.two"}),
                                    bundle_with_mask(false), out, {.cancel_event = &cancel}, "cap");
    FAIL() << "not cancelled";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Operation cancelled by user");
  }
  EXPECT_EQ(ran(), Strings{"t.one"});
  EXPECT_TRUE(fs::exists(out / "results" / "no_mask_results" / "cap_t.one.txt"));
  // Per-object tables are written after the pass has ended, so a cancelled pass leaves none,
  // although the batch table saved during it remains.
  EXPECT_FALSE(fs::exists(out / "results" / "cap_t.one.txt"));
  EXPECT_FALSE(fs::exists(out / "result_summary.txt"));
  // The failure is logged once on its way out and the exception still reaches the caller.
  EXPECT_EQ(messages_with(log, "Executor: Failed to save analysis results: ").size(), 1u);
  EXPECT_TRUE(
      log.has("ERROR", "Executor: Failed to save analysis results: Operation cancelled by user"));
}

// --------------------------------------------------------- Region analysis

TEST_F(Analysis, RegionWithoutResultOperations) {
  const fs::path out = dir / "results" / "roi_1";
  // Members left out, such as region_label and identity, take their defaults. Designated
  // initializers have to follow the order in which the members are declared. Unlike the
  // whole-capture stage, this one creates its output folder even with nothing to run.
  const RegionResult r =
      executor._save_region_analysis({.capture_name = "cap",
                                      .capture = make_capture(),
                                      .wf = shared(analysis_workflow(true, {})),
                                      .cropped_mask = Image::zeros(4, 5, DType::Bool),
                                      .output_dir = out,
                                      .region_num = 1,
                                      .total_regions = 2});
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(entries(out).empty());
  EXPECT_TRUE(r.operation_errors.empty() && r.batch_tables.empty() && r.aggregated_csv.empty() &&
              r.global_rows.empty());
  EXPECT_TRUE(log.has("INFO", "Region 1: No result operations defined, skipping"));
}

TEST_F(Analysis, RegionOnOriginalDataWithTablesAndGlobalRows) {
  // Checks from inside the operation that it gets the original data: the region has a cropped
  // mask, but the workflow has no mask step.
  behaviours()["t.one"] = [](const CaptureSet& capture, const ResultMap*, const ParamMap&) {
    EXPECT_FALSE(capture.mask().has_value());
    ResultRecord r;
    r.agg_roi_batch = TableRows{{"Object", "Area"}, {1, 3}, {2, 4}};
    // A row for a summary over all regions. It is returned to the caller in global_rows and in the
    // operation's batch table, and isn't part of the region's own file.
    r.aggregated_global_row = ValueList{"ALL", 7};
    return r;
  };
  Strings progress;
  const fs::path out = dir / "roi_3";
  // The label "3" differs from the region number 2 on purpose, so each expectation below shows
  // which of the two was used.
  const RegionResult r = executor._save_region_analysis(
      {.capture_name = "cap",
       .capture = make_capture(),
       .wf = shared(analysis_workflow(false, {"t.one", "t.two"})),
       .cropped_mask = Image::zeros(4, 5, DType::Bool),
       .output_dir = out,
       .region_num = 2,
       .total_regions = 4,
       .region_label = "3",
       .identity = {"E1P1N1", "20240101", "120000"}},
      {.progress_cb = [&](const std::string& m) { progress.push_back(m); }});

  EXPECT_EQ(progress, (Strings{"Region 2/4: t.one", "Region 2/4: t.two"}));
  EXPECT_TRUE(log.has("INFO", "Region 2: Running operation 't.one'"));
  EXPECT_TRUE(log.has("INFO", "Saving analysis results for region 2/4"));
  EXPECT_TRUE(log.has(
      "INFO",
      "Region 2: Executing 2 operations on ORIGINAL data (no mask operations in workflow)"));
  EXPECT_TRUE(log.has("INFO", "Region 2/4: Analysis completed"));
  // The per-object file is named from the identity's filename, the operation key and the region
  // label. The files written by the pass start with capture_name instead, as
  // cap_numerical_results.txt below does.
  EXPECT_EQ(entries(out), (Strings{"E1P1N1_t.one_3.txt", "no_mask_results", "result_summary.txt"}));
  EXPECT_EQ(read_file(out / "E1P1N1_t.one_3.txt"),
            "\xEF\xBB\xBF"
            "Filename\tDate\tTime\tROI\tObject\tArea\n"
            "E1P1N1\t20240101\t120000\t3\t1\t3\n"
            "E1P1N1\t20240101\t120000\t3\t2\t4\n");
  // The region's files name it by its label, as its folder does; its log
  // lines by its place in the run.
  EXPECT_NE(read_file(out / "result_summary.txt").find("Capture: E1P1N1_region_3\n"),
            std::string::npos);
  EXPECT_NE(read_file(out / "no_mask_results" / "cap_numerical_results.txt")
                .find("\n# Context: Region 3\n"),
            std::string::npos);

  // Returned as extracted, without the tag columns.
  EXPECT_EQ(r.aggregated_csv.at("t.one"), (TableRows{{"Object", "Area"}, {1, 3}, {2, 4}}));
  // t.two returned no global row, so it has no entry at all, not an empty one.
  ASSERT_EQ(r.global_rows.size(), 1u);
  EXPECT_EQ(r.global_rows.at("t.one"), (ValueList{"ALL", 7}));
  EXPECT_EQ(r.batch_tables.at("t.one").global_row, (ValueList{"ALL", 7}));
  EXPECT_EQ(r.batch_tables.at("t.two").source, "metrics");
}

TEST_F(Analysis, RegionOnMaskedData) {
  std::optional<Image> seen_mask;
  behaviours()["t.one"] = [&](const CaptureSet& capture, const ResultMap*, const ParamMap&) {
    seen_mask = capture.mask();
    return ResultRecord{};
  };
  // Only two opposite corners are set, so a mask that was cropped again, or mirrored along one
  // axis, would not compare equal.
  const Image mask =
      test::bool_image({{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}});
  const fs::path out = dir / "roi_1";
  executor._save_region_analysis({.capture_name = "cap",
                                  .capture = make_capture(),
                                  .wf = shared(analysis_workflow(true, {"t.one"})),
                                  .cropped_mask = mask,
                                  .output_dir = out,
                                  .region_num = 1,
                                  .total_regions = 1,
                                  .region_label = "1",
                                  .identity = {.filename = "E1P1N1"}});
  // ASSERT ends the test here if the operation never ran or saw no mask; the next line would
  // otherwise dereference an empty optional.
  ASSERT_TRUE(seen_mask.has_value());
  EXPECT_TRUE(seen_mask->equals(mask));
  // On the masked branch the region also stores its masked measurements, in a folder beside the
  // one for the results.
  EXPECT_TRUE(fs::is_directory(out / "masked_measurements"));
  EXPECT_TRUE(fs::is_directory(out / "masked_results"));
  EXPECT_TRUE(log.has("INFO", "Region 1: Saving masked measurements (cropped to region)"));
  EXPECT_TRUE(log.has("INFO", "Region 1: Executing 1 operations on MASKED data"));
}

// Even with nothing to run, a region writes its summary, because the dependency errors have to be
// listed there. The results folder of the pass isn't created.
TEST_F(Analysis, RegionWhereEveryOperationHasADependencyError) {
  const fs::path out = dir / "roi_A1";
  const RegionResult r =
      executor._save_region_analysis({.capture_name = "cap",
                                      .capture = make_capture(),
                                      .wf = shared(analysis_workflow(false, {"self.s"})),
                                      .cropped_mask = Image::zeros(4, 5, DType::Bool),
                                      .output_dir = out,
                                      .region_num = 2,
                                      .total_regions = 3,
                                      .region_label = "A1",
                                      .identity = {.filename = "E1P1N1"}});
  EXPECT_EQ(r.operation_errors.size(), 1u);
  EXPECT_TRUE(r.batch_tables.empty() && r.aggregated_csv.empty() && r.global_rows.empty());
  EXPECT_EQ(entries(out), Strings{"result_summary.txt"});
  // On this path the summary names the capture by capture_name, "cap", followed by the region
  // label, while the log lines below use the region number 2.
  EXPECT_NE(read_file(out / "result_summary.txt").find("Capture: cap_region_A1\n"),
            std::string::npos);
  EXPECT_TRUE(log.has("ERROR", "Region 2: No valid operations to execute"));
  EXPECT_TRUE(log.has("WARNING", "Region 2: 1 operations skipped due to dependency errors"));
}

}  // namespace
}  // namespace vx
