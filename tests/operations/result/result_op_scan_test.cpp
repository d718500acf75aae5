/*
 * Exercises the registry that turns a table of operation modules into records looked up by
 * operation key. Small fake classes are grouped into fake modules; the fixture installs that table
 * before each test and puts the program's own back afterwards. The scan runs at the first question
 * and its result is kept, so tests that install another table do so before they ask. The last two
 * tests drop the fakes and check the program's table instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/errors.h"
#include "operations/result/op_scan.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using P = ParameterType;

// Supplies the run method so that the classes below need to state only their attributes. No test
// here runs an operation.
class Fake : public ResultOperation {
 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override { return {}; }
};

class NdviOperation : public Fake {
  VX_OPERATION_CLASS(NdviOperation, "")
  static OperationAttributes attributes() {
    // The category given here must not win: the record's category comes from the module's folder,
    // and reads Spectral.
    return {
        ._operation_key = "spectral.ndvi",
        ._display_name = "NDVI",
        ._description = "Vegetation index",
        ._category = "Ignored",
        ._required_measurements =
            RequiredMeasurements::any({std::string("SPC"), std::vector<std::string>{"NIR", "RED"}}),
        ._required_operations = std::vector<std::string>{"spectral.base"},
        ._value_range = std::pair{-1.0, 1.0},
    };
  }
  static std::vector<OperationParameter> _parameters() {
    return {OperationParameter("bins", P::INT, 256, 1, 1024)};
  }
};

// Inherits every attribute but the key; names itself by its class name.
class NdviVariant : public NdviOperation {
  VX_OPERATION_CLASS(NdviVariant, "")
  static OperationAttributes attributes() {
    // with() replaces only the key, so the display name stays NDVI rather than falling back to the
    // class name.
    return NdviOperation::attributes().with({
        ._operation_key = "spectral.variant",
    });
  }
};

class Bare : public Fake {
  VX_OPERATION_CLASS(Bare, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.bare",
    };
  }
};

// Empty strings that are set must be kept, unlike absent ones, which are filled in from the class
// name.
class EmptyNames : public Fake {
  VX_OPERATION_CLASS(EmptyNames, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.empty",
        ._display_name = "",
        ._description = "",
    };
  }
};

// Declares no attributes of its own, so it has no key. It and EmptyKey are each skipped with a
// warning, and the scan goes on with the rest of the module.
class NoKey : public Fake {
  VX_OPERATION_CLASS(NoKey, "")
};

class EmptyKey : public Fake {
  VX_OPERATION_CLASS(EmptyKey, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "",
    };
  }
};

// Shares its key with Bare but comes from a later module, so its record replaces Bare's in the
// place Bare had taken.
class Replacement : public Fake {
  VX_OPERATION_CLASS(Replacement, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.bare",
    };
  }
};

// The key prefix qc differs from its folder quality_checks2x, which shows that the category is
// taken from the folder.
class Qc : public Fake {
  VX_OPERATION_CLASS(Qc, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "qc.check",
    };
  }
};

class ColorIndex : public Fake {
  VX_OPERATION_CLASS(ColorIndex, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "color_index.g",
    };
  }
};

// Sorts before BadParameters in its module, so it is stored before the failure.
class AStored : public Fake {
  VX_OPERATION_CLASS(AStored, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.stored",
    };
  }
};

class BadParameters : public Fake {
  VX_OPERATION_CLASS(BadParameters, "")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.bad",
    };
  }
  static std::vector<OperationParameter> _parameters() {
    // A range without bounds is refused when the parameter list is built, so the class fails
    // during the scan. What the same module stored before it stays.
    return {OperationParameter("r", P::RANGE, Value())};  // ValueError
  }
};

// A mask operation inside a result module: it yields neither a record nor a warning.
class MaskStep : public MaskOperation {
  VX_OPERATION_CLASS(MaskStep, "")

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    return std::nullopt;
  }
};

template <class... Ops>
OperationModule mod(std::string category, std::string name) {
  // The class list is a function, called when the module is scanned, so a module can fail to load.
  // For category generic and name bad the location becomes /ops/result_operations/generic/bad.cpp,
  // the path that the warnings quote.
  return {category, name, "/ops/result_operations/" + category + "/" + name + ".cpp",
          [] { return std::vector<const OperationClass*>{&operation_class_of<Ops>()...}; }};
}

// The modules are given out of order so that the scan must sort them. Modules in a folder starting
// with an underscore, in no folder, or with such a name themselves are passed over. Each of these
// holds Bare and would sort early, so reading one would move generic.bare ahead of generic.stored.
std::vector<OperationModule> fake_modules() {
  return {
      mod<Replacement>("generic", "zz_replacement"),
      mod<NdviVariant, NdviOperation>("spectral", "ndvi"),
      mod<Bare, NoKey, EmptyKey, EmptyNames, MaskStep>("generic", "bare"),
      mod<Qc>("quality_checks2x", "check"),
      mod<ColorIndex>("color_index", "g"),
      mod<Bare>("_hidden", "bare"),
      mod<Bare>("", "op_scan"),  // a file in the top folder
      mod<Bare>("generic", "_helpers"),
      mod<BadParameters, AStored>("generic", "bad"),
      {"gfp", "broken", "/ops/result_operations/gfp/broken.cpp",
       []() -> std::vector<const OperationClass*> { throw RuntimeError("cannot load"); }},
  };
}

class ResultRegistry : public ::testing::Test {
 protected:
  // Installing the table does not scan it, so a LogCapture created at the start of a test still
  // sees the warnings.
  void SetUp() override { set_result_operation_modules_for_testing(fake_modules()); }
  void TearDown() override { set_result_operation_modules_for_testing(std::nullopt); }
};

std::vector<std::string> keys(const ResultOperationInfos& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

TEST_F(ResultRegistry, OrderKeysAndWarnings) {
  test::LogCapture log;
  const auto ops = get_available_result_operations();
  // Categories by folder, modules by name, classes by name; a key stored
  // again keeps its first place.
  EXPECT_EQ(keys(ops), (std::vector<std::string>{"color_index.g", "generic.stored", "generic.bare",
                                                 "generic.empty", "qc.check", "spectral.ndvi",
                                                 "spectral.variant"}));
  EXPECT_EQ(ops.at("generic.bare")->operation_class, &operation_class_of<Replacement>());
  // The whole log is compared, so a further warning fails too. The order follows the scan:
  // generic/bad before generic/bare, EmptyKey before NoKey, then gfp/broken.
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{
                "WARNING: ResultOperationsAutoDiscovery.discover_result_operations: Could not "
                "load operation from /ops/result_operations/generic/bad.cpp - Parameter 'r': "
                "RANGE parameters must have min_value, max_value, and default_value defined",
                "WARNING: Operation EmptyKey in /ops/result_operations/generic/bare.cpp missing "
                "_operation_key attribute - skipping",
                "WARNING: Operation NoKey in /ops/result_operations/generic/bare.cpp missing "
                "_operation_key attribute - skipping",
                "WARNING: ResultOperationsAutoDiscovery.discover_result_operations: Could not "
                "load operation from /ops/result_operations/gfp/broken.cpp - cannot load"}));
}

TEST_F(ResultRegistry, RecordsFromClassAttributes) {
  const auto ndvi = get_result_operation_info("spectral.ndvi");
  EXPECT_EQ(ndvi->display_name, "NDVI");
  EXPECT_EQ(ndvi->category, "Spectral");
  EXPECT_EQ(ndvi->description, "Vegetation index");
  ASSERT_EQ(ndvi->parameters->get().size(), 1u);
  EXPECT_EQ(ndvi->parameters->get()[0].name, "bins");
  EXPECT_EQ(ndvi->parameters, ndvi->operation_class->class_parameters());
  EXPECT_TRUE(ndvi->required_measurements->is_any_of);
  EXPECT_EQ(ndvi->required_operations, (std::vector<std::string>{"spectral.base"}));
  EXPECT_FALSE(ndvi->optional_operations.has_value());
  EXPECT_EQ(ndvi->value_range, (std::pair{-1.0, 1.0}));

  const auto variant = get_result_operation_info("spectral.variant");  // inherited attributes
  EXPECT_EQ(variant->display_name, "NDVI");
  EXPECT_EQ(variant->value_range, ndvi->value_range);

  const auto bare = get_available_result_operations().at("generic.bare");
  EXPECT_EQ(bare->display_name, "Replacement");
  EXPECT_EQ(bare->description, "Replacement operation");
  EXPECT_TRUE(bare->parameters->get().empty());
  EXPECT_FALSE(bare->required_measurements.has_value());
  EXPECT_FALSE(bare->value_range.has_value());

  const auto empty = get_result_operation_info("generic.empty");
  EXPECT_EQ(empty->display_name, "");
  EXPECT_EQ(empty->description, "");
  EXPECT_EQ(&get_result_operation("spectral.ndvi"), &operation_class_of<NdviOperation>());
}

TEST_F(ResultRegistry, Categories) {
  const auto by_category = get_operations_by_category();
  std::vector<std::string> names;
  for (const auto& [name, infos] : by_category) names.push_back(name);
  // Folder names become titles: underscores turn into spaces and a letter after a digit is raised
  // too, so quality_checks2x reads Quality Checks2X. The gfp folder is absent, since its only
  // module failed to load.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Color Index", "Generic", "Quality Checks2X", "Spectral"}));
  EXPECT_EQ(get_category_names(), names);
  const auto& generic = by_category.at("Generic");
  ASSERT_EQ(generic.size(), 3u);
  EXPECT_EQ(generic[0]->key, "generic.stored");
  EXPECT_EQ(generic[1]->key, "generic.bare");
  EXPECT_EQ(generic[2]->key, "generic.empty");
}

TEST_F(ResultRegistry, UnknownKeysAndSharedRecords) {
  for (const char* name : {"spectral.none", "", "NoKey"}) {
    try {
      get_result_operation(name);
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown result operation: ") + name);
    }
    EXPECT_THROW(get_result_operation_info(name), ValueError);
  }
  auto ops = get_available_result_operations();
  EXPECT_EQ(ops.at("qc.check"), get_result_operation_info("qc.check"));
  // Clearing the returned map must leave the registry as it was, so callers own what they get.
  ops.clear();
  EXPECT_EQ(get_available_result_operations().size(), 7u);
  // Built once: the scan is not run again for later questions.
  test::LogCapture log;
  get_available_result_operations();
  // The first lookup above has already scanned, before the log was opened. A second scan would log
  // the four warnings again.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(_discover_operations().size(), 7u);
}

TEST_F(ResultRegistry, BuiltOnceAcrossThreads) {
  // Static, because the lambda in the table captures nothing; it is reset so that a repeated run
  // of the test starts from 0.
  static std::atomic<int> scans{0};
  scans = 0;
  set_result_operation_modules_for_testing(std::vector<OperationModule>{
      {"generic", "counted", "/ops/result_operations/generic/counted.cpp", [] {
         ++scans;
         return std::vector<const OperationClass*>{&operation_class_of<Bare>()};
       }}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [] { EXPECT_EQ(&get_result_operation("generic.bare"), &operation_class_of<Bare>()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(scans, 1);
}

TEST_F(ResultRegistry, ProgramTableScansWithoutWarnings) {
  set_result_operation_modules_for_testing(std::nullopt);
  test::LogCapture log;
  for (const auto& [key, info] : get_available_result_operations()) {
    EXPECT_EQ(info->key, key);
    EXPECT_EQ(info->operation_class->kind(), OperationKind::Result);
  }
  // Parameter lists may load the colour-map catalogue, which logs at debug level.
  for (const std::string& r : log.records()) EXPECT_EQ(r.rfind("DEBUG: ", 0), 0u) << r;
}

// The program's table: each module stands in the file of its name inside
// its category folder, and each of its operations is registered under a
// key of that category, whether the module's names are taken from the key
// or given.
TEST_F(ResultRegistry, ProgramKeysCategoriesAndModulesAgree) {
  set_result_operation_modules_for_testing(std::nullopt);
  const ResultOperationInfos ops = get_available_result_operations();
  size_t from_modules = 0;
  for (const OperationModule& module : result_operation_modules()) {
    SCOPED_TRACE(module.location);
    const std::filesystem::path file(module.location);
    EXPECT_EQ(file.stem().string(), module.name);
    EXPECT_EQ(file.parent_path().filename().string(), module.category);
    for (const OperationClass* cls : module.classes()) {
      // A missing key becomes an empty string, which fails the prefix check and the lookup with a
      // message instead of throwing.
      const std::string key = cls->attributes()._operation_key.value_or("");
      EXPECT_EQ(key.rfind(module.category + ".", 0), 0u) << key;
      ASSERT_EQ(ops.count(key), 1u) << key;
      EXPECT_EQ(ops.at(key)->operation_class, cls) << key;
      ++from_modules;
    }
  }
  // No two operations share a key.
  EXPECT_EQ(from_modules, ops.size());
}

}  // namespace
}  // namespace vx
