/*
 * Follows an operation parameter from its declaration to a live editor: channel choices are
 * gathered from a capture, a default is matched against them, the parameter is fitted, and an
 * editor is built, read, written and watched for edits. Most tests walk a table of cases, and the
 * `what` text names the failing one. Captures are made from fake measurements whose images have 3
 * x 5 pixels, a size the fitting test counts on. Editors come back without a parent, so a test
 * that builds one owns it through a unique_ptr. The colour button is tested with a prompter that
 * answers at once instead of opening a dialog.
 */
#include "ui/widgets/parameter_kit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "support/fake_measurements.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/labeled_sliders.h"

namespace vx {
namespace {

using Strings = std::vector<std::string>;
using P = OperationParameter;
using T = ParameterType;
using K = ParamWidgetKind;

// Builds a fake measurement with one image per key. The key "Empty" gets an image without pixels,
// so that the channel listing can be seen to skip it; the others get 3 x 5 images, 15 pixels each.
std::shared_ptr<const Measurement> measurement(const std::string& type, const Strings& keys) {
  ImageSet images;
  for (const std::string& k : keys) {
    images[k] = k == "Empty" ? Image() : Image::zeros(3, 5, DType::UInt16);
  }
  return std::make_shared<test::FakeMeasurement>(type, std::move(images));
}

// The listing writes each usable image as "type/key". Fbase, Curve Visualisation, RGB, rgb and the
// image without pixels are left out, while "rgbish" stays, which shows that the rgb names are
// compared whole and not as prefixes.
TEST(ParameterKit, ChannelChoicesListEveryUsableImage) {
  CaptureSet::Measurements ms;
  ms["PSD"] = measurement("PSD", {"Fo", "Fm", "Fbase", "rgbish", "Curve Visualisation", "Empty"});
  ms["SPC"] = measurement("SPC", {});
  ms["CLR"] = measurement("CLR", {"RGB", "rgb", "Red"});
  ms["CHL"] = measurement("CHL", {"Chlfl"});
  const CaptureSet capture("plant", nullptr, ms);
  // The expected order is that in which measurements and images were added, not the alphabet: PSD
  // comes before CLR and CHL. This order matters because default matching falls back to the first
  // choice.
  EXPECT_EQ(_get_capture_channel_choices(capture),
            (Strings{"PSD/Fo", "PSD/Fm", "PSD/rgbish", "CLR/Red", "CHL/Chlfl"}));
  // A capture without measurements gives an empty list, not an error.
  EXPECT_TRUE(_get_capture_channel_choices(CaptureSet("none")).empty());
}

// Preferences are tried in their own order, and the first that matches wins, wherever its match
// stands among the choices. With {"PSD/Fm", "CHL/Chlfl"} the result is "CHL/Chlfl", since that
// preference comes before "Fm". A bare name matches the part after the slash, and among several
// such choices the first is taken: "Fm" gives "PSD/Fm", not "NPQ/Fm".
TEST(ParameterKit, ChannelDefaultMatching) {
  const Value preferences = Value::list({"CHL/Chlfl", "SPC/NIR", "APH/FarRed", "Fm"});
  struct Case {
    Value dflt;
    Strings choices;
    std::string expected;
  } cases[] = {
      {preferences, {"PSD/Fm", "CHL/Chlfl"}, "CHL/Chlfl"},
      {preferences, {"PSD/Fo", "PSD/Fm", "NPQ/Fm"}, "PSD/Fm"},
      {"Fm", {"PSD/Fo", "PSD/Fm", "NPQ/Fm"}, "PSD/Fm"},
      {"m", {"PSD/Fm"}, "PSD/Fm"},  // no suffix match: the first choice
      {"m", {"PSD/Fo", "PSD/Fm"}, "PSD/Fo"},
      // A full choice that is absent gets no suffix scan; "Fm" then matches.
      {Value::list({"CHL/Chlfl", "Fm"}), {"SPC/NIR", "PSD/Fm"}, "PSD/Fm"},
      {"CHL/Chlfl", {"SPC/NIR", "PSD/Fm"}, "SPC/NIR"},
      {"fm", {"PSD/Fm", "X/fm"}, "X/fm"},  // letter case counts
      {"Fm", {}, ""},
  };
  // With no match the first choice is the result, and with no choices at all it is an empty
  // string, so callers get a string in both cases.
  for (const Case& c : cases) {
    EXPECT_EQ(_match_channel_default(c.dflt, c.choices), c.expected) << text::repr(c.dflt);
  }
  // A preference that is no text is an error and does not fall through to the first choice.
  EXPECT_THROW(_match_channel_default(Value::list({3}), {"PSD/Fm"}), TypeError);
}

// Captions turn underscores into spaces and recase each word, so capitals inside a word are lost:
// "NDVI_maps" becomes "Ndvi Maps".
TEST(ParameterKit, CaptionsAndDecimals) {
  EXPECT_EQ(parameter_label_text("min_object_size"), "Min Object Size");
  EXPECT_EQ(parameter_label_text("max_hole_size"), "Max Hole Size");
  EXPECT_EQ(parameter_label_text("NDVI_maps"), "Ndvi Maps");
  // The decimals are those needed to write the step: 0.125 takes three, 5.0 none. A step as tiny
  // as 1e-11 gives 0, not eleven.
  const std::pair<double, int> steps[] = {{0.01, 2},  {0.5, 1},  {0.125, 3}, {1.0, 0},
                                          {1e-11, 0}, {0.05, 2}, {0.25, 2},  {5.0, 0}};
  for (const auto& [step, decimals] : steps) EXPECT_EQ(decimals_from_step(step), decimals) << step;
}

// ---- Editors

ValueMap two_categories() {
  // Each key is a header and its list holds the choices below it. In the combo the header
  // leaf_colour takes index 0 and "Red" index 1, which the keyboard test below relies on.
  ValueMap categories;
  categories["leaf_colour"] = Value::list({"Red", "Green"});
  categories["other"] = Value::list({"B"});
  return categories;
}

// A value that does not quite fit is adapted while the editor is built: 50 with a maximum of 10
// reads back as 10, and the colour parts -4, 20.7 and 300 become 0, 20 and 255. The two choice
// editors differ on an unknown value: the plain combo falls back to its first choice, the category
// combo keeps the text.
TEST(ParameterEditors, EachKindReadsBackWhatItShows) {
  const Value rect = Value::list({1.0, 2.0, 3.0, 4.0});
  struct Case {
    const char* what;
    P param;
    Value value;
    K kind;
    // Empty for an editor that only displays something, such as the information text; this differs
    // from a present but null or empty value.
    std::optional<Value> read;
  } cases[] = {
      {"whole number, fraction cut", P({.name = "n", .param_type = T::INT, .default_value = 1}),
       3.9, K::IntSpin, Value(3)},
      {"whole number as text", P({.name = "n", .param_type = T::INT, .default_value = 1}), "12",
       K::IntSpin, Value(12)},
      {"whole number above its maximum",
       P({.name = "n", .param_type = T::INT, .default_value = 1, .min_value = 0, .max_value = 10}),
       50, K::IntSpin, Value(10)},
      {"real to three decimals", P({.name = "g", .param_type = T::FLOAT, .default_value = 0.5}),
       0.4567, K::RealSpin, Value(0.457)},
      {"real below a bound of three decimals",
       P({.name = "g",
          .param_type = T::FLOAT,
          .default_value = 0.5,
          .min_value = 0.005,
          .max_value = 1.0}),
       0.0, K::RealSpin, Value(0.005)},
      {"truth", P({.name = "b", .param_type = T::BOOL, .default_value = false}), 1, K::Check,
       Value(true)},
      {"no truth", P({.name = "b", .param_type = T::BOOL, .default_value = false}), Value(),
       K::Check, Value(false)},
      {"plain choice",
       P({.name = "c",
          .param_type = T::CHOICE,
          .default_value = "alpha",
          .choices = Value::list({"alpha", "beta"})}),
       "beta", K::Combo, Value("beta")},
      {"plain value that is no choice: the first",
       P({.name = "c",
          .param_type = T::CHOICE,
          .default_value = "alpha",
          .choices = Value::list({"alpha", "beta"})}),
       "gamma", K::Combo, Value("alpha")},
      {"category choice, blanks ignored",
       P({.name = "c", .param_type = T::CHOICE, .default_value = "B", .choices = two_categories()}),
       " Green ", K::ComboTree, Value("Green")},
      {"category value that is no choice: kept",
       P({.name = "c", .param_type = T::CHOICE, .default_value = "B", .choices = two_categories()}),
       "Blue", K::ComboTree, Value("Blue")},
      {"no choices: empty text",
       P({.name = "c",
          .param_type = T::CHOICE,
          .default_value = "",
          .choices = Value(ValueList{})}),
       "x", K::Combo, Value("")},
      {"text", P({.name = "s", .param_type = T::STRING, .default_value = ""}), "free text", K::Line,
       Value("free text")},
      {"colour held to 0..255",
       P({.name = "t", .param_type = T::COLOR, .default_value = Value::list({0, 0, 0})}),
       Value::list({-4, 20.7, 300}), K::Color, Value::list({0, 20, 255})},
      {"colour of another form: white",
       P({.name = "t", .param_type = T::COLOR, .default_value = Value::list({0, 0, 0})}), "red",
       K::Color, Value::list({255, 255, 255})},
      {"whole range",
       P({.name = "r",
          .param_type = T::RANGE,
          .default_value = Value::list({0, 1}),
          .min_value = 0,
          .max_value = 255}),
       Value::list({10, 200}), K::IntRange, Value::list({10, 200})},
      {"whole single held to its maximum",
       P({.name = "r",
          .param_type = T::RANGE,
          .default_value = 1,
          .min_value = 0,
          .max_value = 30}),
       50, K::IntSlider, Value(30)},
      {"whole single without a value",
       P({.name = "r",
          .param_type = T::RANGE,
          .default_value = 1,
          .min_value = 2,
          .max_value = 30}),
       Value(), K::IntSlider, Value(2)},
      {"pixel range",
       P({.name = "a",
          .param_type = T::IMAGE_PIXEL_RANGE,
          .default_value = Value::list({1, 5}),
          .min_value = 0,
          .max_value = 10}),
       Value::list({1, 5}), K::IntRange, Value::list({1, 5})},
      {"decimal range",
       P({.name = "f",
          .param_type = T::FLOAT_RANGE,
          .default_value = Value::list({0.0, 1.0}),
          .min_value = 0.0,
          .max_value = 1.0,
          .step = 0.05}),
       Value::list({0.2, 0.8}), K::RealRange, Value::list({0.2, 0.8})},
      {"decimal single from a list of three: the minimum",
       P({.name = "f",
          .param_type = T::FLOAT_RANGE,
          .default_value = 0.5,
          .min_value = 0.25,
          .max_value = 1.0}),
       Value::list({1, 2, 3}), K::RealSlider, Value(0.25)},
      {"rectangles", P({.name = "rects", .param_type = T::RECTS_LIST, .default_value = Value()}),
       Value::list({rect}), K::RectList, Value::list({rect})},
      {"no rectangles", P({.name = "rects", .param_type = T::RECTS_LIST, .default_value = Value()}),
       Value(), K::RectList, Value(ValueList{})},
      {"information text",
       P({.name = "info", .param_type = T::INFO_LABEL, .default_value = "Ready"}), "Ready",
       K::InfoLabel, std::nullopt},
  };
  for (const Case& c : cases) {
    const ParamWidget made = make_parameter_editor(c.param, c.value);
    // The editor has no parent that would delete it, so the unique_ptr does so at the end of each
    // round.
    const std::unique_ptr<QWidget> owned(made.widget.data());
    ASSERT_TRUE(owned) << c.what;
    EXPECT_EQ(owned->parent(), nullptr) << c.what;
    EXPECT_EQ(made.kind, c.kind) << c.what;
    const std::optional<Value> read = read_parameter_editor(owned.get());
    // Presence is compared first, and the values only when both exist; otherwise the information
    // label's case would dereference an empty optional.
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.what;
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.what << ": " << text::repr(*read);
    }
  }
}

// A value the editor cannot hold is refused, so that a caller can keep it;
// nothing half-built stays behind.
TEST(ParameterEditors, ValuesThatCannotBeHeldAreRefused) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // A category whose only choice is the number 3, so the failure comes from the declared choices
  // and not from the value being shown.
  ValueMap not_text;
  not_text["group"] = Value::list({3});
  const P whole({.name = "n", .param_type = T::INT, .default_value = 1});
  const P real({.name = "g", .param_type = T::FLOAT, .default_value = 0.5});
  const P single(
      {.name = "r", .param_type = T::RANGE, .default_value = 1, .min_value = 0, .max_value = 9});
  const P decimal({.name = "f",
                   .param_type = T::FLOAT_RANGE,
                   .default_value = 0.5,
                   .min_value = 0.0,
                   .max_value = 1.0});
  const P colour({.name = "t", .param_type = T::COLOR, .default_value = Value::list({0, 0, 0})});
  const P category_not_text(
      {.name = "c", .param_type = T::CHOICE, .default_value = "a", .choices = Value(not_text)});
  const struct Case {
    const char* what;
    // A reference, so the parameters must be named locals that outlive the table, as those above
    // are.
    const P& param;
    Value value;
  } cases[] = {
      {"text that spells no whole number", whole, "abc"},
      {"no whole number", whole, Value()},
      {"NaN real", real, nan},
      {"infinite real", real, -inf},
      {"text that spells no number on a slider", single, "x"},
      {"a pair of other things on a whole range", single, Value::list({"a", 2})},
      {"NaN in a decimal pair", decimal, Value::list({nan, 1.0})},
      {"NaN on a decimal slider", decimal, nan},
      {"colour parts that are no numbers", colour, Value::list({"r", "g", "b"})},
      {"a category choice that is no text", category_not_text, "a"},
  };
  // Counted before the first attempt. An editor left alive by a throwing build would raise the
  // number, and the comparison after the loop would show it.
  const qsizetype widgets_before = QApplication::allWidgets().size();
  for (const Case& c : cases) {
    EXPECT_ANY_THROW(make_parameter_editor(c.param, c.value)) << c.what;
  }
  EXPECT_EQ(QApplication::allWidgets().size(), widgets_before);
}

// Writing is more forgiving than it looks: an unknown plain choice and a single number for a pair
// leave the editor as it was, without an error. Text that spells no number is refused with an
// exception instead. In neither case is an edit reported.
TEST(ParameterEditors, WritesShowValuesWithoutSignalsAndEditsAreReported) {
  const P whole(
      {.name = "n", .param_type = T::INT, .default_value = 1, .min_value = 0, .max_value = 50});
  const P plain({.name = "c",
                 .param_type = T::CHOICE,
                 .default_value = "alpha",
                 .choices = Value::list({"alpha", "beta"})});
  const P tree(
      {.name = "c", .param_type = T::CHOICE, .default_value = "B", .choices = two_categories()});
  const P range({.name = "r",
                 .param_type = T::RANGE,
                 .default_value = Value::list({0, 1}),
                 .min_value = 0,
                 .max_value = 255});
  struct Case {
    const char* what;
    const P& param;
    Value written;
    Value read;
  } cases[] = {
      {"whole number as text", whole, "7", 7},
      {"real into a whole number", whole, 7.9, 7},
      {"plain choice", plain, "beta", "beta"},
      {"no such choice: unchanged", plain, "gamma", "alpha"},
      {"category choice by its data", tree, "Red", "Red"},
      {"pair", range, Value::list({10, 20}), Value::list({10, 20})},
      {"single number into a pair: unchanged", range, 5, Value::list({0, 1})},
  };
  for (const Case& c : cases) {
    const ParamWidget made = make_parameter_editor(c.param, c.param.default_value);
    const std::unique_ptr<QWidget> owned(made.widget.data());
    QObject context;
    int edits = 0;
    // Connected before the write, so that a signal let through by the write would be counted.
    on_parameter_edited(owned.get(), &context, [&] { ++edits; });
    write_parameter_editor(made, c.written);
    EXPECT_EQ(read_parameter_editor(owned.get()), std::optional<Value>(c.read)) << c.what;
    EXPECT_EQ(edits, 0) << c.what;
  }
  const ParamWidget made = make_parameter_editor(whole, 3);
  const std::unique_ptr<QWidget> owned(made.widget.data());
  // The failed write must leave the earlier 3 in place, which the next check reads back.
  EXPECT_THROW(write_parameter_editor(made, "seven"), ValueError);
  EXPECT_EQ(read_parameter_editor(owned.get()), std::optional<Value>(3));
  int edits = 0;
  QObject context;
  on_parameter_edited(owned.get(), &context, [&] { ++edits; });
  // Setting the spin box directly stands for a user's edit. It must be reported once, which also
  // proves that the zero counts above do not come from a callback that is never connected.
  static_cast<QSpinBox*>(owned.get())->setValue(4);
  EXPECT_EQ(edits, 1);
}

// Headers sit in the same list as the choices but cannot be selected, so neither the starting
// value nor a key press may land on one.
TEST(ParameterEditors, CategoryHeadersCannotBecomeTheValue) {
  const P tree(
      {.name = "c", .param_type = T::CHOICE, .default_value = "B", .choices = two_categories()});
  const ParamWidget made = make_parameter_editor(tree, "Red");
  const std::unique_ptr<QWidget> owned(made.widget.data());
  auto* combo = static_cast<QComboBox*>(owned.get());
  // Index 0 is the header, so the first real choice is at 1.
  ASSERT_EQ(combo->currentIndex(), 1);
  // Up from the first choice has nowhere to go: the header above is no row.
  QTest::keyClick(combo, Qt::Key_Up);
  EXPECT_EQ(read_parameter_editor(combo), std::optional<Value>("Red"));
}

TEST(ParameterEditors, TheLookOfEachForm) {
  const P single(
      {.name = "r", .param_type = T::RANGE, .default_value = 1, .min_value = 0, .max_value = 9});
  const P info({.name = "info", .param_type = T::INFO_LABEL, .default_value = "Ready"});
  QWidget chooser_parent;
  // Each look sets only one of the two options checked here: the dialog has the wheel hint, the
  // form has the bold box. Every check therefore compares an option switched on with the same
  // option left at its default.
  const EditorLook dialog{.dialog_parent = &chooser_parent, .wheel_hint = true};
  const EditorLook form{.bold_info_box = true};
  const std::unique_ptr<QWidget> hinted(make_parameter_editor(single, 3, dialog).widget.data());
  const std::unique_ptr<QWidget> plain(make_parameter_editor(single, 3, form).widget.data());
  EXPECT_EQ(hinted->toolTip(), "Use mouse wheel for fine adjustments");
  EXPECT_EQ(plain->toolTip(), "");
  const std::unique_ptr<QWidget> box(make_parameter_editor(info, "Ready", form).widget.data());
  const std::unique_ptr<QWidget> label(make_parameter_editor(info, "Ready", dialog).widget.data());
  EXPECT_TRUE(box->styleSheet().contains("font-weight: bold"));
  EXPECT_FALSE(label->styleSheet().contains("font-weight: bold"));
  // The box keeps room for two lines even when its text is short.
  EXPECT_GT(box->minimumSizeHint().height(), label->minimumSizeHint().height());
  // Both looks must show the text literally and wrap it, so markup in a parameter's text is not
  // rendered.
  for (QWidget* w : {box.get(), label.get()}) {
    EXPECT_EQ(static_cast<QLabel*>(w)->textFormat(), Qt::PlainText);
    EXPECT_TRUE(static_cast<QLabel*>(w)->wordWrap());
  }
}

// ---- Parameters fitted to a capture

TEST(ParameterKit, ParametersFittedToACapture) {
  CaptureSet::Measurements ms;
  ms["PSD"] = measurement("PSD", {"Fo", "Fm"});
  const CaptureSet capture("plant", nullptr, ms);
  const std::vector<P> declared{
      P({.name = "channel",
         .param_type = T::CHANNEL_CHOICE,
         .default_value = Value::list({"CHL/Chlfl", "Fm"})}),
      P({.name = "area",
         .param_type = T::IMAGE_PIXEL_RANGE,
         .default_value = Value::list({1, 5}),
         .min_value = 0,
         .max_value = 10}),
      P({.name = "single_area",
         .param_type = T::IMAGE_PIXEL_RANGE,
         .default_value = 3,
         .min_value = 0,
         .max_value = 10}),
      P({.name = "span",
         .param_type = T::RANGE,
         .default_value = Value::list({1, 5}),
         .min_value = 0,
         .max_value = 10}),
  };
  // Fitting changes the parameters in place. Working on a copy keeps `declared` as the reference
  // for the later passes.
  std::vector<P> fitted = declared;
  fit_parameters_to_capture(fitted, capture);
  EXPECT_EQ(fitted[0].choices, Value::list({"PSD/Fo", "PSD/Fm"}));
  // The same matching as for channel defaults: "CHL/Chlfl" is not in this capture, so "Fm" decides
  // and picks "PSD/Fm". The list of preferences is replaced by that one choice.
  EXPECT_EQ(fitted[0].default_value, Value("PSD/Fm"));
  EXPECT_EQ(fitted[1].max_value, Value(15));  // 3 x 5 pixels
  // With the maximum raised from 10 to 15, the upper default moves from 5 to 7 and the lower one
  // stays at 1. A single default, as in the next parameter, is not moved.
  EXPECT_EQ(fitted[1].default_value, Value::list({1, 7}));
  EXPECT_EQ(fitted[1].min_value, Value(0));
  EXPECT_EQ(fitted[2].max_value, Value(15));
  EXPECT_EQ(fitted[2].default_value, Value(3));
  // A plain RANGE with the same numbers is left alone; only the pixel range takes its maximum from
  // the image size.
  EXPECT_EQ(fitted[3].max_value, Value(10));
  EXPECT_EQ(fitted[3].default_value, Value::list({1, 5}));

  // A capture without images leaves every parameter as declared.
  std::vector<P> unfitted = declared;
  fit_parameters_to_capture(unfitted, CaptureSet("none"));
  for (size_t i = 0; i < declared.size(); ++i) {
    EXPECT_EQ(unfitted[i].choices, declared[i].choices) << i;
    EXPECT_EQ(unfitted[i].default_value, declared[i].default_value) << i;
    EXPECT_EQ(unfitted[i].max_value, declared[i].max_value) << i;
  }

  // A failure ends the pass: what came before stays fitted, what follows
  // stays as declared.
  std::vector<P> broken{declared[1], declared[0], declared[2]};
  // A preference that is no text makes matching throw. It is put in the middle so that one
  // parameter is handled before the failure and one would come after it.
  broken[1].default_value = Value::list({3});
  EXPECT_THROW(fit_parameters_to_capture(broken, capture), TypeError);
  EXPECT_EQ(broken[0].max_value, Value(15));
  EXPECT_EQ(broken[2].max_value, Value(10));
}

// Answers the colour question at once with a preset colour and records what it was asked, so that
// a click can be tested without a dialog waiting for a user.
class ColourPrompter : public Prompter {
 public:
  QColor color(QWidget*, const QColor& initial, const QString& title) override {
    asked_with = initial;
    asked_title = title;
    return answer;
  }
  // Set before each click; a default-constructed QColor is invalid and stands for a cancelled
  // dialog.
  QColor answer;
  QColor asked_with;
  QString asked_title;
};

// The text is white on dark colours and black on light ones, with the switch between grey 128 and
// grey 129. Pure red counts as dark although one of its channels is at its maximum.
TEST(ParameterKit, ColourButtonTextFollowsItsLuminance) {
  struct Case {
    QColor colour;
    const char* text_colour;
  } cases[] = {{QColor(128, 128, 128), "white"},  // luminance 127.99999999999999
               {QColor(129, 129, 129), "black"},
               {QColor(0, 0, 0), "white"},
               {QColor(255, 255, 255), "black"},
               {QColor(255, 0, 0), "white"}};
  for (const Case& c : cases) {
    ColorButton b(c.colour);
    EXPECT_TRUE(b.styleSheet().contains(QString("color: ") + c.text_colour + ";"))
        << b.styleSheet().toStdString();
    EXPECT_EQ(
        b.text(),
        QString("RGB(%1, %2, %3)").arg(c.colour.red()).arg(c.colour.green()).arg(c.colour.blue()));
  }
  // Three equal parts of 128 do not add up to exactly 128.0 in floating point. The strict
  // comparison pins this, since the white text on that grey rests on it.
  EXPECT_LT(ColorButton::luminance(128, 128, 128), 128.0);

  // A click asks the chooser; a valid answer becomes the colour, a cancel
  // keeps it.
  ColourPrompter chooser;
  // Must be in place before the first click. It is declared after `chooser`, so it is destroyed
  // first and never refers to a dead prompter.
  ScopedPrompter scoped(chooser);
  ColorButton b(QColor(12, 34, 56));
  QSignalSpy changed(&b, &ColorButton::colorChanged);
  // The answer carries an alpha of 40, but the button keeps only red, green and blue: the colour
  // compared below is the opaque one.
  chooser.answer = QColor(200, 10, 20, 40);
  b.click();
  EXPECT_EQ(chooser.asked_with, QColor(12, 34, 56));
  EXPECT_EQ(chooser.asked_title, "Select Color");
  EXPECT_EQ(b.currentColor(), QColor(200, 10, 20));
  EXPECT_EQ(b.colorValue(), Value::list({200, 10, 20}));
  EXPECT_EQ(b.text(), "RGB(200, 10, 20)");
  chooser.answer = QColor();
  b.click();
  EXPECT_EQ(b.currentColor(), QColor(200, 10, 20));
  // One signal for two clicks: the cancelled one reports nothing.
  EXPECT_EQ(changed.count(), 1);
}

}  // namespace
}  // namespace vx
