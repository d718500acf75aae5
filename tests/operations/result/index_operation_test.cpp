/*
 * Runs the index, colour channel, hue and GFP statistics operations through one set of shared
 * checks. members() lists each operation with a small capture it can run on and the keys and error
 * texts expected of it; tests loop over that table, and run() creates the operation from the
 * registry by its key for each call. The checks cover registration, parameters, output switches,
 * error records, thrown type errors, colour maps and masking. The last tests call the static
 * helpers failure_text() and map_pixels() directly. An entry added to members() is picked up by
 * each loop over it.
 */
#include "operations/result/index_operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "operations/result/band_fixture.h"
#include "operations/result/op_scan.h"
#include "plot/colormaps.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::band_capture;
using test::Rows;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Small valid captures of each family.
std::shared_ptr<CaptureSet> spectral() {
  return test::spc_capture(test::u16({{100, 200}, {250, 50}}), test::u16({{200, 100}, {500, 1000}}),
                           test::u16({{1000, 300}, {2000, 1000}}));
}
// NDVI draws on two measurements: NIR from SPC and Red from CLR.
std::shared_ptr<CaptureSet> spectral_and_colour() {
  return band_capture({{"SPC", {{"NIR", test::u16({{1000, 300}, {2000, 1000}})}}},
                       {"CLR", {{"Red", test::u16({{100, 200}, {250, 0}})}}}});
}
// The bands are handed over as extra images, outside the measurements. One pixel has a Red of 0
// and another a FarRed of 0, so a zero on either side must not make the run fail.
std::shared_ptr<CaptureSet> far_red() {
  return band_capture(
      {}, "Plant7_A",
      {{"Red", test::u16({{30, 0}, {90, 10}})}, {"FarRed", test::u16({{60, 60}, {60, 0}})}});
}
// Includes a pixel with Red and Blue at 0, one with all three channels at 4095, and hues at both
// ends of the circle, 0 and 360.
std::shared_ptr<CaptureSet> colour() {
  return band_capture({{"CLR",
                        {{"Red", test::u16({{10, 10}, {0, 4095}})},
                         {"Green", test::u16({{40, 20}, {100, 4095}})},
                         {"Blue", test::u16({{10, 30}, {0, 4095}})},
                         {"Hue", test::image_of(DType::Float32, {{10, 350}, {0, 360}})}}}});
}
// The second pixel has more autofluorescence than GFP, 300 against 200, and the last one holds the
// highest 16-bit value.
std::shared_ptr<CaptureSet> gfp() {
  return band_capture({{"GFP",
                        {{"FBase", test::u16({{1, 1}, {1, 1}})},
                         {"GFP", test::u16({{1200, 200}, {500, 65535}})},
                         {"auto", test::u16({{300, 300}, {0, 0}})}}}});
}

// Each member: its key, a capture it runs on, its picture and histogram
// keys, whether it keeps its image under "data", whether its colour map is
// a parameter, its failure on a capture without bands and its text for a
// band stored empty.
struct Member {
  std::string key;
  std::function<std::shared_ptr<CaptureSet>()> capture;
  std::string picture_key;
  std::string histogram_key;
  bool keeps_data;
  bool colormap_parameter;
  std::string no_band_error;
  // Some of these texts carry the "Failed to" prefix and some do not, so each is kept whole.
  std::string empty_band_error;
  // Left empty for gfp.gfp_stats, which makes BandFailures skip the stored-empty part for it.
  std::vector<std::string> bands;  // stored empty for empty_band_error
};

// The table is built once, at the first call, and then shared by the tests. Captures are kept as
// functions, so each use builds its own and no test sees changes made by another.
const std::vector<Member>& members() {
  static const std::vector<Member> m = {
      {"spectral.ndre",
       spectral,
       "ndre_colormap",
       "ndre_histogram",
       true,
       true,
       "Failed to calculate NDRE: \"Band 'NIR' not found\"",
       "Failed to calculate NDRE: Required bands (NIR, RedEdge) not found",
       {"NIR", "RedEdge"}},
      {"spectral.ndvi",
       spectral_and_colour,
       "ndvi_colormap",
       "ndvi_histogram",
       true,
       true,
       "Failed to calculate NDVI: \"Band 'NIR' not found\"",
       "Failed to calculate NDVI: Required bands (NIR, Red) not found",
       {"NIR", "Red"}},
      {"spectral.chl_idx",
       spectral,
       "chl_idx_colormap",
       "chl_idx_histogram",
       true,
       true,
       "Failed to calculate Chlorophyll Index: \"Band 'RedEdge' not found\"",
       "Required bands (RedEdge, NIR) not found in spectral measurement",
       {"RedEdge", "NIR"}},
      {"spectral.antho_idx",
       spectral,
       "antho_idx_colormap",
       "antho_idx_histogram",
       true,
       true,
       "Failed to calculate Anthocyanin Index: \"Band 'Anthocyanin' not found\"",
       "Required bands (Anthocyanin, RedEdge, NIR) not found in spectral measurement",
       {"Anthocyanin", "RedEdge", "NIR"}},
      {"spectral.alpha",
       far_red,
       "alpha_index_colormap",
       "alpha_index_histogram",
       true,
       true,
       "Failed to calculate Alpha index: \"Band 'Red' not found\"",
       "Required bands (Red, FarRed) not found in APH measurement",
       {"Red", "FarRed"}},
      {"color.gli_idx",
       colour,
       "gli_colormap",
       "gli_histogram",
       true,
       true,
       "Failed to calculate GLI: \"Band 'Red' not found\"",
       "RGB channels not found in CLR measurement",
       {"Red", "Green", "Blue"}},
      {"color.red_stats",
       colour,
       "red_channel_colormap",
       "red_channel_histogram",
       false,
       false,
       "Failed to analyze red channel: \"Band 'Red' not found\"",
       "Red channel not found in CLR measurement",
       {"Red"}},
      {"color.green_stats",
       colour,
       "green_channel_colormap",
       "green_channel_histogram",
       false,
       false,
       "Failed to analyze green channel: \"Band 'Green' not found\"",
       "Green channel not found in CLR measurement",
       {"Green"}},
      {"color.blue_stats",
       colour,
       "blue_channel_colormap",
       "blue_channel_histogram",
       false,
       false,
       "Failed to analyze blue channel: \"Band 'Blue' not found\"",
       "Blue channel not found in CLR measurement",
       {"Blue"}},
      {"color.hue",
       colour,
       "hue_colormap",
       "hue_histogram",
       false,
       false,
       "Failed to analyze HSV hue: \"Band 'Hue' not found\"",
       "Hue band not found in color measurement",
       {"Hue"}},
      {"gfp.gfp_stats",
       gfp,
       "gfp_channel_colormap",
       "gfp_channel_histogram",
       false,
       true,
       "GFP channel not found in GFP measurement",
       "",
       {}},
  };
  return m;
}

std::unique_ptr<ResultOperation> make(const std::string& key) {
  return get_result_operation(key).create_result_operation();
}

// Nothing is caught here: argument errors thrown by the operation reach the test, while failures
// during processing come back in the record's error.
ResultRecord run(const std::string& key, const CaptureSet& capture, const ParamMap& params = {}) {
  return make(key)->run(capture, nullptr, params);
}

TEST(IndexFamily, RegisteredUnderTheirCategoryFolders) {
  const auto ops = get_available_result_operations();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"spectral.ndre", "Spectral"},    {"spectral.ndvi", "Spectral"},
      {"spectral.chl_idx", "Spectral"}, {"spectral.antho_idx", "Spectral"},
      {"spectral.alpha", "Spectral"},   {"color.gli_idx", "Color"},
      {"color.red_stats", "Color"},     {"color.green_stats", "Color"},
      {"color.blue_stats", "Color"},    {"color.hue", "Color"},
      {"color.rgb_export", "Color"},    {"gfp.gfp_stats", "Gfp"}};
  for (const auto& [key, category] : expected) {
    // Stops the test before at() would throw on a missing key.
    ASSERT_NE(ops.find(key), ops.end()) << key;
    EXPECT_EQ(ops.at(key)->category, category) << key;
  }
  // Categories in folder order, modules in name order within them.
  std::vector<std::string> color;
  // color.rgb_export is registered in this category but is not in members(), so the loops over the
  // table do not cover it; tests that concern it name its key.
  const auto by_category = get_operations_by_category();
  for (const auto& info : by_category.at("Color")) color.push_back(info->key);
  EXPECT_EQ(color,
            (std::vector<std::string>{"color.blue_stats", "color.gli_idx", "color.green_stats",
                                      "color.hue", "color.red_stats", "color.rgb_export"}));
}

TEST(IndexFamily, ParameterLists) {
  Value custom_names = Value::list();
  for (const std::string& n : ColormapMixin::get_custom_colormap_names_static())
    custom_names.as_list().emplace_back(n);
  // With an empty list the comparison of the choices below would prove little.
  ASSERT_FALSE(custom_names.as_list().empty());

  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    const std::vector<OperationParameter> p = get_result_operation(m.key).get_parameters();
    // The three histogram parameters come first; the colour map and the stretch follow where the
    // member has them. The count is asserted because the indexing below would otherwise run past
    // the end.
    ASSERT_EQ(p.size(), m.colormap_parameter ? 5u : 3u);
    EXPECT_EQ(p[0].name, "include_histogram");
    // This is the declared default. NDRE and NDVI declare it too, yet their run leaves the
    // histogram out when the keyword is not given, as RunDefaultsOfNdreAndNdvi shows.
    EXPECT_EQ(p[0].default_value, Value(true));
    EXPECT_EQ(p[1].name, "bins");
    EXPECT_EQ(p[1].min_value, Value(10));
    EXPECT_EQ(p[1].max_value, Value(1000));
    EXPECT_EQ(p[2].name, "include_csv");
    if (m.colormap_parameter) {
      EXPECT_EQ(p[3].param_type, ParameterType::CHOICE);
      EXPECT_EQ(p[3].choices, custom_names);
      // Every default colour map is a custom table the program ships.
      EXPECT_THAT(custom_names.as_list(), ::testing::Contains(p[3].default_value));
      EXPECT_EQ(p[4].name, "stretch");
      EXPECT_EQ(p[4].min_value, Value(1));
      EXPECT_EQ(p[4].max_value, Value(500));
    }
  }
  EXPECT_EQ(get_result_operation("color.red_stats").get_parameters()[0].description,
            "Include histogram plot for red channel");
  EXPECT_TRUE(get_result_operation("color.rgb_export").get_parameters().empty());
}

TEST(IndexFamily, HistogramSwitches) {
  struct Case {
    bool histogram, csv;
  };
  for (const Member& m : members()) {
    // All four combinations are run to show that each switch controls its own output and that the
    // picture and statistics depend on neither.
    for (const Case c :
         {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
      SCOPED_TRACE(m.key + " histogram " + std::to_string(c.histogram) + " csv " +
                   std::to_string(c.csv));
      const ResultRecord r =
          run(m.key, *m.capture(), {{"include_histogram", c.histogram}, {"include_csv", c.csv}});
      ASSERT_FALSE(r.error) << *r.error;
      const ValueMap& metrics = test::metrics_of(r);
      EXPECT_NE(metrics.find(m.key + ".average"), metrics.end());
      EXPECT_NE(metrics.find(m.key + ".std"), metrics.end());
      const auto bins = metrics.find(m.key + ".histogram.bins");
      // The bin count is reported when either output needs the counts, so there are 3 metrics with
      // it and 2 without.
      if (c.histogram || c.csv) {
        ASSERT_NE(bins, metrics.end());
        EXPECT_EQ(bins->second, Value(256));
      } else {
        EXPECT_EQ(bins, metrics.end());
      }
      EXPECT_EQ(metrics.size(), c.histogram || c.csv ? 3u : 2u);
      EXPECT_TRUE(test::has_image(r, m.picture_key));
      EXPECT_EQ(test::has_image(r, m.histogram_key), c.histogram);
      // One header row plus the default 256 bins; csv_rows gives an empty table when no CSV was
      // made.
      EXPECT_EQ(test::csv_rows(r).size(), c.csv ? 257u : 0u);
      if (c.csv) {
        EXPECT_EQ(test::csv_rows(r)[0], (ValueList{"Bin_Start", "Bin_End", "Bin_Center", "Count"}));
      }
      EXPECT_EQ(r.data.has_value(), m.keeps_data);
      if (m.keeps_data) {
        // The image is kept under the member's own key. The assertion guards begin() against an
        // empty map.
        ASSERT_EQ(r.data->size(), 1u);
        EXPECT_EQ(r.data->begin()->first, m.key);
      }
    }
  }
}

TEST(IndexFamily, BandFailures) {
  const auto bare = band_capture({});
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    const ResultRecord r = run(m.key, *bare);
    ASSERT_TRUE(r.error);
    // For the members that look a band up by name, the failed lookup is a key error, which is why
    // the expected texts show the message in double quotes.
    EXPECT_EQ(*r.error, m.no_band_error);
    EXPECT_FALSE(r.metrics || r.images || r.data || r.histogram_csv_data);

    if (m.bands.empty()) continue;
    // A band stored as an empty image is found by its name, so the failure comes from the member's
    // own check and not from the lookup.
    ImageSet empty;
    for (const std::string& b : m.bands) empty[b] = Image();
    const ResultRecord e = run(m.key, *band_capture({}, "Plant7_A", empty));
    ASSERT_TRUE(e.error);
    EXPECT_EQ(*e.error, m.empty_band_error);
  }
  // The GFP images come from the GFP measurement itself.
  const auto no_auto = band_capture({{"GFP", {{"GFP", test::u16({{5}})}}}});
  // The GFP image is present here, so the text names the other one.
  EXPECT_EQ(*run("gfp.gfp_stats", *no_auto).error, "Auto channel not found in GFP measurement");
  // The export puts no "Failed to" prefix before the key error.
  EXPECT_EQ(*run("color.rgb_export", *bare).error, "\"Band 'RGB' not found\"");
  EXPECT_EQ(*run("color.rgb_export", *band_capture({}, "P", {{"RGB", Image()}})).error,
            "RGB image not found in CLR measurement");
}

TEST(IndexFamily, FailuresDropEverything) {
  // Bands of two shapes, a mask of another shape, a bin count the counting
  // refuses: one "error" entry with the member's prefix.
  const auto mismatched =
      test::spc_capture(test::u16({{1, 2}}), test::u16({{1, 2, 3}}), test::u16({{1, 2}}));
  const ResultRecord shapes = run("spectral.chl_idx", *mismatched);
  ASSERT_TRUE(shapes.error);
  // Shapes are given as (rows, columns), and only the start of the text is compared. The band of 3
  // columns is the second argument of spc_capture above.
  EXPECT_THAT(*shapes.error, StartsWith("Failed to calculate Chlorophyll Index: Input image 1 (1, "
                                        "3) and input image 2 (1, 2) differ in shape"));

  // Extra bands are not masked: a band wider than the mask.
  const auto small = band_capture({{"CLR", {{"Green", test::u16({{1, 2}})}}}}, "P",
                                  {{"Red", test::u16({{1, 2, 3}})}})
                         ->apply_mask(test::bool_image({{1, 0}}));
  // Green and the mask are both 1 x 2, so masking succeeds; the mismatch with the 1 x 3 Red shows
  // only when the operation runs, and then as an error record.
  const ResultRecord mask_shape = run("color.red_stats", *small);
  ASSERT_TRUE(mask_shape.error);
  EXPECT_THAT(*mask_shape.error, StartsWith("Failed to analyze red channel: "));
  EXPECT_FALSE(mask_shape.metrics);

  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // Zero bins fail for NDRE and NDVI as well, although their histogram figure is off by default:
    // the CSV table is on and needs the counts.
    const ResultRecord zero = run(m.key, *m.capture(), {{"bins", 0}});
    ASSERT_TRUE(zero.error);
    EXPECT_FALSE(zero.metrics || zero.images || zero.histogram_csv_data);
    const ResultRecord many = run(m.key, *m.capture(), {{"bins", 100000000}});
    ASSERT_TRUE(many.error);
    EXPECT_THAT(*many.error, HasSubstr("Parameter 'bins': value 100000000 is above maximum 1000"));
    // Without the histogram the count is never read.
    EXPECT_FALSE(run(m.key, *m.capture(),
                     {{"bins", 0}, {"include_histogram", false}, {"include_csv", false}})
                     .error);
  }
}

TEST(IndexFamily, ArgumentKindsAreCheckedBeforeTheRun) {
  for (const Member& m : members()) {
    if (!m.colormap_parameter) continue;
    SCOPED_TRACE(m.key);
    const auto capture = m.capture();
    // A value of the wrong kind is thrown as TypeError, unlike a missing band or a bad bin count,
    // which comes back as an error record.
    EXPECT_THROW(run(m.key, *capture, {{"colormap_name", 5}}), TypeError);
    EXPECT_THROW(run(m.key, *capture, {{"stretch", "12"}}), TypeError);
    EXPECT_THROW(run(m.key, *capture, {{"stretch", Value::list()}}), TypeError);
    // A bad argument wins over a missing band.
    EXPECT_THROW(run(m.key, *band_capture({}), {{"colormap_name", 5}}), TypeError);
    // A fractional stretch is cut to a whole number.
    const ResultRecord a = run(m.key, *capture, {{"stretch", 12.7}});
    const ResultRecord b = run(m.key, *capture, {{"stretch", 12}});
    ASSERT_FALSE(a.error);
    EXPECT_TRUE(test::picture(a, m.picture_key).equals(test::picture(b, m.picture_key)));
  }
  // A switch given as text is no switch value, for every member.
  for (const Member& m : members()) {
    EXPECT_THROW(run(m.key, *m.capture(), {{"include_csv", "false"}}), TypeError) << m.key;
  }
  // The channel analyses have no colour-map arguments: such keywords are
  // ignored like any other unknown one.
  EXPECT_FALSE(run("color.red_stats", *colour(), {{"colormap_name", 5}, {"stretch", "x"}}).error);
}

TEST(IndexFamily, RunDefaultsOfNdreAndNdvi) {
  // NDRE and NDVI run without the histogram figure and with "RFP" when the
  // workflow entry leaves the keywords out.
  for (const auto& [key, capture] :
       {std::pair{std::string("spectral.ndre"), spectral()},
        std::pair{std::string("spectral.ndvi"), spectral_and_colour()}}) {
    SCOPED_TRACE(key);
    const ResultRecord r = run(key, *capture);
    ASSERT_FALSE(r.error);
    // Picture keys use the part after the dot: "spectral.ndre" gives "ndre".
    const std::string stem = key.substr(key.find('.') + 1);
    EXPECT_FALSE(test::has_image(r, stem + "_histogram"));
    // The CSV table stays on by default even though the figure is off.
    EXPECT_EQ(test::csv_rows(r).size(), 257u);
    const ResultRecord rfp = run(key, *capture, {{"colormap_name", "RFP"}});
    const ResultRecord gfp = run(key, *capture, {{"colormap_name", "GFP"}});
    EXPECT_TRUE(
        test::picture(r, stem + "_colormap").equals(test::picture(rfp, stem + "_colormap")));
    // This gives the comparison above its weight: if the name had no effect on the picture, the
    // default would equal both maps.
    EXPECT_FALSE(
        test::picture(r, stem + "_colormap").equals(test::picture(gfp, stem + "_colormap")));
  }
}

TEST(IndexFamily, CustomTableNamesAreNoLibraryMaps) {
  for (const char* name : {"GFP", "RFP", "Chl-Index", "Chl-Index reversed", "Ari-Index reversed"}) {
    // The run without the table file below counts on this: if a custom name were also a library
    // map, that run would succeed instead of giving an error record.
    EXPECT_EQ(plot::find_colormap(name), nullptr) << name;
  }
  for (const char* name : {"Reds_r", "Greens_r", "Blues_r", "hsv", "viridis"}) {
    EXPECT_NE(plot::find_colormap(name), nullptr) << name;
  }
  // Without the colour-table file the default names reach the plotting
  // layer, which has no such maps: an error record. The channel analyses
  // use library maps and still succeed.
  test::TempDir dir;
  // Stays in scope for the whole loop, so that each run meets the absent file.
  test::ScopedColorTableFile missing((dir / "absent.txt").string());
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    const ResultRecord r = run(m.key, *m.capture(), {});
    if (m.colormap_parameter) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(*r.error, HasSubstr("is not a valid value for colormap"));
    } else {
      EXPECT_FALSE(r.error);
    }
    // A library map needs no table file, so naming one makes the same members succeed. Members
    // without the parameter ignore the keyword.
    EXPECT_FALSE(run(m.key, *m.capture(), {{"colormap_name", "viridis"}}).error);
  }
}

TEST(IndexFamily, StatisticsAndPictureFollowTheMask) {
  // Pixels outside the mask are zeroed by masking and left out of the
  // statistics; the picture is black there and keeps the image's width.
  const auto capture = colour()->apply_mask(test::bool_image({{1, 1}, {0, 0}}));
  const ResultRecord r = run("color.green_stats", *capture);
  ASSERT_FALSE(r.error);
  // Green is 40 and 20 inside the mask: the mean is 30 and the deviation 10, dividing by n (n - 1
  // would give 14.14). Counting the zeroed second row would bring the mean down to 15.
  EXPECT_EQ(test::metric(r, "color.green_stats.average"), 30.0);
  EXPECT_EQ(test::metric(r, "color.green_stats.std"), 10.0);
  // Both kept pixels fall in the first bin; counting the two zeros outside the mask would make it
  // 4.
  EXPECT_EQ(test::counts_of(test::csv_rows(r))[0], 2);
  const Image& pic = test::picture(r, "green_channel_colormap");
  EXPECT_EQ(pic.cols(), 400);  // widened to the colour bar's width
  // Row 1 lies outside the mask and row 0 inside it.
  EXPECT_EQ(test::pixel_at(pic, 1, 0, 2), cv::Vec3b(0, 0, 0));
  EXPECT_NE(test::pixel_at(pic, 0, 0, 2), cv::Vec3b(0, 0, 0));
}

TEST(IndexFamily, FailureTextQuotesKeyErrors) {
  // Key errors are shown quoted: in single quotes, or in double quotes when the text itself holds
  // a single quote. The ValueError below keeps its text unchanged.
  EXPECT_EQ(IndexOperation::failure_text(KeyError("Band 'NIR' not found")),
            "\"Band 'NIR' not found\"");
  EXPECT_EQ(IndexOperation::failure_text(KeyError("calibration_factor")), "'calibration_factor'");
  EXPECT_EQ(IndexOperation::failure_text(ValueError("No data available for histogram")),
            "No data available for histogram");
}

TEST(IndexFamily, FailureTextQuotesAMissingMapKeyOnce) {
  // A map lookup raises the key already quoted; the record shows it so.
  try {
    (void)Value(ValueMap{{"a", 1}}).at("calibration_factor");
    // Reached only if at() did not throw; without it a lookup that returned quietly would pass the
    // test.
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(IndexOperation::failure_text(e), "'calibration_factor'");
  }
  // A text already wrapped in double quotes is not wrapped again.
  EXPECT_EQ(IndexOperation::failure_text(KeyError("\"Band 'NIR' not found\"")),
            "\"Band 'NIR' not found\"");
  // This text starts and ends with a single quote, but the quotes inside show that it is not one
  // quoted key, so the whole gets double quotes.
  EXPECT_EQ(IndexOperation::failure_text(KeyError("'a' and 'b'")), "\"'a' and 'b'\"");
  try {
    (void)Value(ValueMap{}).at("Fv'");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    // The key's own single quote calls for double quotes, and they must appear once only, although
    // the lookup has already quoted the key.
    EXPECT_EQ(IndexOperation::failure_text(e), "\"Fv'\"");
  }
}

TEST(IndexFamily, MapPixelsOverLargeImages) {
  // Rows are split among threads above the size threshold; every row is
  // still computed once and in place.
  const int rows = 700, cols = 300;
  Image a = Image::zeros(rows, cols, DType::UInt16);
  Image b = Image::zeros(rows, cols, DType::Float32);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // Each input holds a position: a the row, b the column. Both fit their element types
      // exactly, so the results can be compared for equality.
      a.mutable_row<uint16_t>(r)[c] = static_cast<uint16_t>(r);
      b.mutable_row<float>(r)[c] = static_cast<float>(c);
    }
  // Columns stay below 1000, so r * 1000 + c differs for each pixel and a row that is skipped or
  // written to the wrong place shows up. Row 37, column 11 gives 37011.
  const Image out = IndexOperation::map_pixels<double, double>(
      [](double x, double y) { return x * 1000 + y; }, a, b);
  ASSERT_EQ(out.dtype(), DType::Float64);
  for (int r = 0; r < rows; r += 37)
    for (int c = 0; c < cols; c += 11) ASSERT_EQ(out.at(r, c), r * 1000.0 + c);
  // The strides of 37 and 11 end at row 666 and column 297, so the last pixel, 699299, is checked
  // on its own.
  EXPECT_EQ(out.at(rows - 1, cols - 1), (rows - 1) * 1000.0 + cols - 1);
}

}  // namespace
}  // namespace vx
