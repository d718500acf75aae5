// What every registered result operation declares, and what an absent
// parameter of an image result operation reads as when it runs: the one
// place each default is stated, seen from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/text_form.h"
#include "operations/result/band_fixture.h"
#include "operations/result/op_scan.h"
#include "operations/result/photosynthesis/fluorescence_fixture.h"
#include "operations/result/photosynthesis/psd_fixture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

// One declared parameter: "name|kind|default|min|max|step|choices|description",
// values in their printed form; choices "custom" for the custom colour
// tables' names, "catalogue" for the colour-map catalogue, "-" for none.
std::string declared_line(const OperationParameter& p) {
  // The custom names are built into a list Value once, on the first call, so that a parameter's
  // choices can be compared with them as a whole.
  static const Value custom = [] {
    Value names = Value::list();
    for (const std::string& n : ColormapMixin::get_custom_colormap_names_static())
      names.as_list().emplace_back(n);
    return names;
  }();
  static const Value catalogue(ColormapMixin::get_available_colormaps());
  // Null is tested first, then the two known lists are replaced by a short word, which keeps the
  // long name lists out of the expected table. Any other list falls through to its full printed
  // form, so an unexpected set of choices shows itself in the failure text.
  const std::string choices = p.choices.is_null()      ? "-"
                              : p.choices == custom    ? "custom"
                              : p.choices == catalogue ? "catalogue"
                                                       : text::repr(p.choices);
  // Each value goes through text::repr, so the line tells an integer from a float and a string
  // from a bare word: [0, 25] and [0.0, 1.0] are different spellings, a string default stands in
  // quotes, and an unset bound reads None.
  return p.name + "|" + std::string(parameter_type_value(p.param_type)) + "|" +
         text::repr(p.default_value) + "|" + text::repr(p.min_value) + "|" +
         text::repr(p.max_value) + "|" + text::repr(p.step) + "|" + choices + "|" + p.description;
}

// Read by position, this is a parameter bins of kind int with default 256, bounds 10 and 1000, no
// step and no choices. The line is shared by each operation with a histogram, so a change to one
// operation's bins alone fails against it.
const std::string kBins =
    "bins|int|256|10|1000|None|-|Number of histogram bins (only if histogram enabled)";
const std::string kCsv =
    "include_csv|bool|True|None|None|None|-|Include CSV data for histogram (only if histogram "
    "enabled)";
const std::string kStretch =
    "stretch|int|10|1|500|None|-|Stretch factor for colormap (10=no stretch)";
// The description holds a space and a line break before USE WITH CAUTION; both are part of the
// compared text, so editing the wording in the operation means editing it here to the same
// character.
const std::string kContrast =
    "apply_automatic_contrast|bool|False|None|None|None|-|Whether to apply automatic contrast to "
    "the colormap visualization (using 2nd and 98th percentiles of the signal image). \n"
    "USE WITH CAUTION: automatic contrast may produce inconsistent visualizations across "
    "different experiments and is not recommended for quantitative comparisons. This option "
    "overrides the value_range parameter if enabled.";
// This is the one expected line with a step, 0.01. The two performance index operations declare an
// integer range of 0 to 25 within 0 to 100 instead, so their value_range lines are written out in
// their own entries.
const std::string kUnitRange =
    "value_range|float_range|[0.0, 1.0]|0.0|1.0|0.01|-|Value range for colormap visualization "
    "(overridden by automatic contrast if enabled)";

// Compares in both directions: the table's entries must be registered with these exact lines, and
// the registry must hold nothing the table lacks. Adding, removing, reordering or rewording a
// parameter therefore needs a matching edit here.
TEST(ResultDefaults, EveryOperationDeclaresItsParametersAsBefore) {
  // Within an entry the lines stand in declaration order, since they are compared as a vector. An
  // empty list states that the operation declares no parameters. Long descriptions are split into
  // adjacent string literals that the compiler joins, so a comma dropped between two lines would
  // merge two parameters into one, and a stray comma would split one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"color.blue_stats",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for blue channel",
        kBins, kCsv}},
      {"color.gli_idx",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for GLI values", kBins,
        kCsv,
        "colormap_name|choice|'GFP'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"color.green_stats",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for green channel",
        kBins, kCsv}},
      {"color.hue",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Hue values", kBins,
        kCsv}},
      {"color.red_stats",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for red channel",
        kBins, kCsv}},
      {"color.rgb_export", {}},
      {"generic.input_image_statistics_no_mask", {}},
      {"generic.masked_input_image_statistics", {}},
      {"generic.morph_stats",
       {"include_area|bool|True|None|None|None|-|Area (Area_px)",
        "include_perimeter|bool|True|None|None|None|-|Perimeter & total edge length (Perimeter_px, "
        "Total_Edge_Length_px)",
        "include_dimensions|bool|True|None|None|None|-|Bounding box dimensions (Width_px, "
        "Height_px)",
        "include_center_of_mass|bool|True|None|None|None|-|Center of mass position "
        "(Center_of_Mass_X, Center_of_Mass_Y)",
        "include_bbox_position|bool|True|None|None|None|-|Bounding box top-left corner (BBox_X, "
        "BBox_Y)",
        "include_circularity|bool|True|None|None|None|-|Circularity (Circularity, 0-1 where 1 = "
        "perfect circle)",
        "include_solidity|bool|True|None|None|None|-|Solidity - area / convex hull area (Solidity)",
        "include_extent|bool|True|None|None|None|-|Extent - area / bounding box area (Extent)",
        "include_aspect_ratio|bool|True|None|None|None|-|Aspect ratio - bounding box width / "
        "height (Aspect_Ratio)",
        "include_equivalent_diameter|bool|True|None|None|None|-|Equivalent diameter - diameter of "
        "circle with same area (Equivalent_Diameter_px)",
        "include_longest_path|bool|True|None|None|None|-|Longest path / Feret diameter - max "
        "distance between hull points (Longest_Path_px)",
        "include_convex_hull|bool|True|None|None|None|-|Convex hull (Convex_Hull_Area_px, "
        "Convex_Hull_Vertices)",
        "include_rotated_rect|bool|True|None|None|None|-|Min-area rotated rect "
        "(RotRect_Center_X/Y, Width_px, Height_px, Angle_deg)",
        "include_min_circle|bool|True|None|None|None|-|Min enclosing circle "
        "(Min_Circle_Center_X/Y, Radius_px, Diameter_px)"}},
      {"generic.plant_size", {}},
      {"generic.spot_table", {}},
      {"gfp.gfp_stats",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for GFP channel",
        kBins, kCsv,
        "colormap_name|choice|'GFP'|None|None|None|custom|Colormap to apply (standard color table)",
        kStretch}},
      {"photosynthesis.adp_plot", {}},
      {"photosynthesis.chlfl",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for average "
        "chlorophyll fluorescence values",
        kBins, kCsv,
        "colormap_name|choice|'CHL'|None|None|None|custom|Colormap to apply (custom color table)",
        kStretch}},
      {"photosynthesis.delta_ro_param",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Delta R0 values",
        kBins, kCsv,
        "colormap_name|choice|'gnuplot2'|None|None|None|catalogue|Colormap to apply: a built-in "
        "colormap or a custom color table",
        kContrast, kUnitRange, kStretch}},
      {"photosynthesis.etr",
       {"alpha_constant|float|0.8|0.0|1.0|None|-|Alpha constant (used only if spectral.alpha "
        "operation not available)",
        "psii_ratio|float|0.5|0.0|1.0|None|-|PSII ratio constant",
        "actinic_light|float|500.0|0.0|2000.0|None|-|Actinic light intensity (micromols)",
        "include_histogram|bool|True|None|None|None|-|Include histogram plot for ETR values", kBins,
        kCsv,
        "colormap_name|choice|'ETR & NPQ'|None|None|None|custom|Colormap to apply (standard color "
        "table)",
        kStretch}},
      {"photosynthesis.f0p_estimate",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for F0' values", kBins,
        kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.fqfm_yield",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Fq'/Fm' ratio "
        "values",
        kBins, kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|custom|Colormap to apply: a built-in "
        "colormap or a custom color table",
        kStretch}},
      {"photosynthesis.fv_fm",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Fv/Fm ratio "
        "values",
        kBins, kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|custom|Colormap to apply: a built-in "
        "colormap or a custom color table",
        kStretch}},
      {"photosynthesis.inv_f0_fi",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for 1 - F0/Fi values",
        kBins, kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|catalogue|Colormap to apply: a "
        "built-in colormap or a custom color table",
        kContrast, kUnitRange, kStretch}},
      {"photosynthesis.inv_f0_fj",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for 1 - F0/Fj values",
        kBins, kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|catalogue|Colormap to apply: a "
        "built-in colormap or a custom color table",
        kContrast, kUnitRange, kStretch}},
      {"photosynthesis.inv_fi_fm",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for 1 - Fi/Fm values",
        kBins, kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|catalogue|Colormap to apply: a "
        "built-in colormap or a custom color table",
        kContrast, kUnitRange, kStretch}},
      {"photosynthesis.npq",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for NPQ values", kBins,
        kCsv,
        "colormap_name|choice|'ETR & NPQ'|None|None|None|custom|Colormap to apply (standard color "
        "table)",
        kStretch}},
      {"photosynthesis.npqt_index",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for NPQ(T) values",
        kBins, kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.ojip_dark_measurements_numerical_results",
       {"averaged_f0|bool|True|None|None|None|-|Calculate the average F0 across the image "
        "(requires F0 band)",
        "averaged_fj|bool|True|None|None|None|-|Calculate the average Fj across the image "
        "(requires Fj band)",
        "averaged_fi|bool|True|None|None|None|-|Calculate the average Fi across the image "
        "(requires Fi band)",
        "averaged_fm|bool|True|None|None|None|-|Calculate the average Fm across the image "
        "(requires Fm band)",
        "time_to_maximum_fluorescence|bool|True|None|None|None|-|Calculate the time to maximum "
        "fluorescence (requires Fm band)",
        "fvfm_yield|bool|True|None|None|None|-|Calculate the Fv/Fm ratio (requires F0 and Fm "
        "bands)"}},
      {"photosynthesis.ojip_light_measurements_numerical_results",
       {"averaged_fqprime_over_fmprime|bool|True|None|None|None|-|Calculate the average Fq'/Fm' "
        "ratio across the image (requires Fq' and Fm' bands)"}},
      {"photosynthesis.pam_fluorescence", {}},
      {"photosynthesis.perf_index_abs",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot", kBins, kCsv,
        "colormap_name|choice|'magma'|None|None|None|catalogue|Colormap to apply: a built-in "
        "colormap or a custom color table",
        kContrast,
        "value_range|range|[0, 25]|0|100|None|-|Value range for colormap visualization (overridden "
        "by automatic contrast if enabled)",
        kStretch}},
      {"photosynthesis.perf_index_total",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot", kBins, kCsv,
        "colormap_name|choice|'plasma'|None|None|None|catalogue|Colormap to apply: a built-in "
        "colormap or a custom color table",
        kContrast,
        "value_range|range|[0, 25]|0|100|None|-|Value range for colormap visualization (overridden "
        "by automatic contrast if enabled)",
        kStretch}},
      {"photosynthesis.qe",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for qE values", kBins,
        kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.qi",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for qI values", kBins,
        kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.ql",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for qL values", kBins,
        kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.qn",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for qN values", kBins,
        kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.qp",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for qP values", kBins,
        kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.vi",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for VI values", kBins,
        kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|catalogue|Colormap to apply: a "
        "built-in colormap or a custom color table",
        kContrast, kUnitRange, kStretch}},
      {"photosynthesis.vj",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for VJ values", kBins,
        kCsv,
        "colormap_name|choice|'Fv/fm Brenlow'|None|None|None|catalogue|Colormap to apply: a "
        "built-in colormap or a custom color table",
        kContrast, kUnitRange, kStretch}},
      {"photosynthesis.yield_no",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for PhiNO values",
        kBins, kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"photosynthesis.yield_npq",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for PhiNPQ values",
        kBins, kCsv,
        "colormap_name|choice|'Gray'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"spectral.alpha",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Alpha index "
        "values",
        kBins, kCsv,
        "colormap_name|choice|'Chl-Index reversed'|None|None|None|custom|Colormap to apply on "
        "Alpha index",
        kStretch}},
      {"spectral.antho_idx",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Anthocyanin Index "
        "values",
        kBins, kCsv,
        "colormap_name|choice|'Ari-Index reversed'|None|None|None|custom|Colormap to apply: a "
        "built-in colormap or a custom color table",
        kStretch}},
      {"spectral.chl_idx",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for Chlorophyll Index "
        "values",
        kBins, kCsv,
        "colormap_name|choice|'Chl-Index'|None|None|None|custom|Colormap to apply: a built-in "
        "colormap or a custom color table",
        kStretch}},
      {"spectral.ndre",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for NDRE values",
        kBins, kCsv,
        "colormap_name|choice|'GFP'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
      {"spectral.ndvi",
       {"include_histogram|bool|True|None|None|None|-|Include histogram plot for NDVI values",
        kBins, kCsv,
        "colormap_name|choice|'GFP'|None|None|None|custom|Colormap to apply: a built-in colormap "
        "or a custom color table",
        kStretch}},
  };
  // One registry map serves both loops, so the lookups and the closing check see the same set.
  const ResultOperationInfos ops = get_available_result_operations();
  std::set<std::string> listed;
  for (const auto& [key, lines] : expected) {
    SCOPED_TRACE(key);
    listed.insert(key);
    // This has to be fatal, as ops.at would throw on an absent key.
    ASSERT_NE(ops.find(key), ops.end());
    std::vector<std::string> declared;
    for (const OperationParameter& p : ops.at(key)->parameters->get()) {
      declared.push_back(declared_line(p));
    }
    EXPECT_EQ(declared, lines);
  }
  // Catches an operation that is registered but has no entry above, naming it by key. With the
  // lookups in the first loop this makes the two key sets equal.
  for (const auto& [key, info] : ops) EXPECT_EQ(listed.count(key), 1u) << key;
}

// Two records alike in what a run decides: the error, the metrics, the
// images under "data", the pictures (figures by name only) and the table.
void expect_same_record(const ResultRecord& a, const ResultRecord& b) {
  // Two failures with the same text could pass this and the rest, so the caller makes sure first
  // that its record is no failure.
  EXPECT_EQ(a.error, b.error);
  // The optional parts are first compared for presence with fatal checks, because the code after
  // each one dereferences both sides. A fatal check leaves only this helper; the calling test goes
  // on to its next step.
  ASSERT_EQ(a.metrics.has_value(), b.metrics.has_value());
  if (a.metrics) {
    // Comparing printed text makes 1 and 1.0 differ and gives a readable message when two records
    // part.
    EXPECT_EQ(text::repr(Value(*a.metrics)), text::repr(Value(*b.metrics)));
  }
  ASSERT_EQ(a.data.has_value(), b.data.has_value());
  if (a.data) {
    // Equal sizes together with each key of a being found in b make the key sets the same, so b
    // cannot hold an extra image unnoticed.
    ASSERT_EQ(a.data->size(), b.data->size());
    for (const auto& [key, image] : *a.data) {
      // Guards the at() call in the next line, which would throw on an absent key.
      ASSERT_EQ(b.data->count(key), 1u) << key;
      EXPECT_TRUE(image.equals(b.data->at(key))) << key;
    }
  }
  ASSERT_EQ(a.images.has_value(), b.images.has_value());
  if (a.images) {
    // Names are gathered in iteration order and compared before any lookup, so b.images->at(name)
    // below cannot miss.
    std::vector<std::string> names_a, names_b;
    for (const auto& [name, _] : *a.images) names_a.push_back(name);
    for (const auto& [name, _] : *b.images) names_b.push_back(name);
    ASSERT_EQ(names_a, names_b);
    for (const auto& [name, image] : *a.images) {
      const ResultImage& other = b.images->at(name);
      // The variant's index tells which kind of picture is held. It must agree before
      // std::get<Image>(other), which throws on another alternative. A figure that is no Image
      // gets no further comparison than its name and kind.
      ASSERT_EQ(image.index(), other.index()) << name;
      if (const Image* picture = std::get_if<Image>(&image)) {
        EXPECT_TRUE(picture->equals(std::get<Image>(other))) << name;
      }
    }
  }
  ASSERT_EQ(a.histogram_csv_data.has_value(), b.histogram_csv_data.has_value());
  if (a.histogram_csv_data) {
    // std::get throws unless the table is held as TableRows, so this helper serves only records
    // whose histogram table has that form.
    const TableRows& rows_a = std::get<TableRows>(*a.histogram_csv_data);
    const TableRows& rows_b = std::get<TableRows>(*b.histogram_csv_data);
    ASSERT_EQ(rows_a.size(), rows_b.size());
    for (size_t i = 0; i < rows_a.size(); ++i) {
      EXPECT_EQ(text::repr(Value(rows_a[i])), text::repr(Value(rows_b[i]))) << i;
    }
  }
}

// Every band the spectral, colour and GFP operations read.
std::shared_ptr<CaptureSet> imaging_capture() {
  // All rasters are 2 by 2, so maps computed from several bands line up pixel for pixel. The last
  // pixel carries extremes: Red is 0 while Green and Blue are 4095, Hue is 360, GFP is 65535 and
  // auto is 0. FarRed is handed over separately from the named groups and ends in 0 as well.
  return test::band_capture({{"SPC",
                              {{"Anthocyanin", test::u16({{100, 200}, {250, 50}})},
                               {"RedEdge", test::u16({{200, 100}, {500, 1000}})},
                               {"NIR", test::u16({{1000, 300}, {2000, 1000}})}}},
                             {"CLR",
                              {{"Red", test::u16({{100, 200}, {250, 0}})},
                               {"Green", test::u16({{40, 20}, {100, 4095}})},
                               {"Blue", test::u16({{10, 30}, {0, 4095}})},
                               {"Hue", test::image_of(DType::Float32, {{10, 350}, {0, 360}})}}},
                             {"GFP",
                              {{"FBase", test::u16({{1, 1}, {1, 1}})},
                               {"GFP", test::u16({{1200, 200}, {500, 65535}})},
                               {"auto", test::u16({{300, 300}, {0, 0}})}}}},
                            "Plant7_A", {{"FarRed", test::u16({{60, 60}, {60, 0}})}});
}

// Owns the temporary directory handed to load_psd. The directory is a member, so it lasts until
// the test body and its local captures are gone.
class ResultRunDefaults : public ::testing::Test {
 protected:
  // A dark-adapted induction capture with every frame and M0.
  std::shared_ptr<CaptureSet> induction_capture() {
    // Each pixel rises from f0 through fj and fi to fm, so differences and ratios between frames
    // stay positive. The first pixel runs 100, 300, 500, 900: there 1 - F0/Fj is 1 - 100/300,
    // about 0.67, and 1 - Fi/Fm is 1 - 500/900, about 0.44, both inside the unit value range.
    test::PsdFrames f;
    f.f0 = test::Grid{{100, 120, 90}, {110, 100, 130}};
    f.fj = test::Grid{{300, 260, 200}, {350, 220, 400}};
    f.fi = test::Grid{{500, 420, 390}, {560, 380, 600}};
    f.fm = test::Grid{{900, 700, 800}, {1000, 640, 1100}};
    auto psd = test::load_psd(dir_.path(), f);
    // M0 is no frame, so it is written into the metadata after loading, and before the capture is
    // made from psd.
    psd->metadata()["m0"] = 0.5;
    return test::capture_of(psd);
  }
  test::TempDir dir_;
};

// An absent parameter reads as its declared default at run time, except
// where an operation's run states defaults of its own: a run without
// parameters gives the record of a run with the declared defaults and
// those own defaults spelt out.
TEST_F(ResultRunDefaults, AnAbsentParameterReadsAsDeclaredOrAsTheRunStates) {
  // These locals own the captures for the whole test; the case table below holds only references
  // to them.
  const std::shared_ptr<CaptureSet> imaging = imaging_capture();
  const std::shared_ptr<CaptureSet> fluorescence = fx::full_capture();
  // The same earlier results go to each run, whether or not the operation reads them, which keeps
  // the call the same for the whole table.
  const ResultMap earlier = fx::full_results();
  const std::shared_ptr<CaptureSet> induction = induction_capture();
  // Integer ends, where the declared default prints as [0.0, 1.0]. The numbers are equal, but
  // their printed forms differ, and metrics are compared as text.
  const Value whole_unit = Value::list({0, 1});
  // Each row names an operation, the capture it runs on, and the run's own defaults. For
  // spectral.ndvi the declaration says histogram on and GFP, while a run without parameters has
  // the histogram off and uses RFP. An empty map claims that declaration and run agree on each
  // parameter.
  const struct {
    std::string key;
    const CaptureSet& capture;
    // Only the parameters that differ belong here. Leaving one out makes the comparison fail
    // whenever the difference shows in the record, while a needless entry equal to the declared
    // value passes unnoticed.
    ParamMap run_defaults;  // where the run's own defaults differ from the declaration
  } cases[] = {
      {"spectral.ndre", *imaging, {{"include_histogram", false}, {"colormap_name", "RFP"}}},
      {"spectral.ndvi", *imaging, {{"include_histogram", false}, {"colormap_name", "RFP"}}},
      {"spectral.chl_idx", *imaging, {}},
      {"spectral.antho_idx", *imaging, {}},
      {"spectral.alpha", *imaging, {}},
      {"color.gli_idx", *imaging, {}},
      {"color.red_stats", *imaging, {}},
      {"color.green_stats", *imaging, {}},
      {"color.blue_stats", *imaging, {}},
      {"color.hue", *imaging, {}},
      {"gfp.gfp_stats", *imaging, {}},
      {"photosynthesis.fv_fm", *fluorescence, {}},
      {"photosynthesis.fqfm_yield", *fluorescence, {}},
      {"photosynthesis.f0p_estimate", *fluorescence, {}},
      {"photosynthesis.etr", *fluorescence, {}},
      {"photosynthesis.chlfl", *fluorescence, {}},
      {"photosynthesis.qp", *fluorescence, {}},
      {"photosynthesis.qn", *fluorescence, {}},
      {"photosynthesis.ql", *fluorescence, {}},
      {"photosynthesis.npqt_index", *fluorescence, {}},
      {"photosynthesis.yield_no", *fluorescence, {}},
      {"photosynthesis.yield_npq", *fluorescence, {}},
      {"photosynthesis.qe", *fluorescence, {}},
      {"photosynthesis.qi", *fluorescence, {}},
      {"photosynthesis.npq", *fluorescence, {}},
      {"photosynthesis.vj", *induction, {}},
      {"photosynthesis.vi", *induction, {}},
      {"photosynthesis.delta_ro_param",
       *induction,
       {{"colormap_name", "cividis"}, {"value_range", whole_unit}}},
      {"photosynthesis.perf_index_abs", *induction, {}},
      {"photosynthesis.perf_index_total", *induction, {}},
      {"photosynthesis.inv_f0_fi", *induction, {{"value_range", whole_unit}}},
      {"photosynthesis.inv_f0_fj", *induction, {{"value_range", whole_unit}}},
      {"photosynthesis.inv_fi_fm", *induction, {{"value_range", whole_unit}}},
  };
  for (const auto& c : cases) {
    // Without the key, a failure inside the shared comparison helper would not say which operation
    // it belongs to.
    SCOPED_TRACE(c.key);
    const OperationClass& cls = get_result_operation(c.key);
    // Each run asks the class for an operation object of its own instead of reusing one. Within a
    // case only the parameters vary between calls.
    auto run = [&](const ParamMap& params) {
      return cls.create_result_operation()->run(c.capture, &earlier, params);
    };
    // declared stays unchanged because it is run by itself further down; the run's own defaults go
    // into a copy.
    const ParamMap declared = cls.get_default_params();
    ParamMap spelt_out = declared;
    // Overwrites the declared value under the same name. For photosynthesis.delta_ro_param,
    // colormap_name goes from gnuplot2 to cividis and value_range from [0.0, 1.0] to [0, 1], and
    // the remaining declared defaults stay.
    for (const auto& [name, value] : c.run_defaults) spelt_out[name] = value;

    // An empty map, not the declared defaults, so the operation has to fall back on the values in
    // its own run.
    const ResultRecord absent = run({});
    // Fatal, since two identical failures could satisfy the comparison below. The message reads
    // *absent.error only when the check fails, which is when the optional holds a value.
    ASSERT_FALSE(absent.error) << *absent.error;
    // This is the claim under test: leaving parameters out and spelling them out must be
    // indistinguishable in the record.
    expect_same_record(absent, run(spelt_out));
    // A colour map of the run's own is seen in its picture.
    if (c.run_defaults.count("colormap_name")) {
      // The equality above would also hold for an operation that ignored colormap_name altogether.
      // Running with the unchanged declaration and getting another picture shows that the
      // parameter reaches the image.
      const ResultRecord as_declared = run(declared);
      // The first entry of images is taken on each side by its own name, because the records may
      // hold different sets of pictures: for spectral.ndvi the declared run also has its histogram
      // on.
      EXPECT_FALSE(test::picture(absent, absent.images->begin()->first)
                       .equals(test::picture(as_declared, as_declared.images->begin()->first)));
    }
  }
}

}  // namespace
}  // namespace vx
