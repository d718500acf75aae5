#include "ui/widgets/parameter_kit.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "support/fake_measurements.h"
#include "ui/shell/prompter.h"

namespace vx {
namespace {

using Strings = std::vector<std::string>;

std::shared_ptr<const Measurement> measurement(const std::string& type, const Strings& keys) {
  ImageSet images;
  for (const std::string& k : keys) {
    images[k] = k == "Empty" ? Image() : Image::zeros(3, 5, DType::UInt16);
  }
  return std::make_shared<test::FakeMeasurement>(type, std::move(images));
}

TEST(ParameterKit, ChannelChoicesListEveryUsableImage) {
  CaptureSet::Measurements ms;
  ms["PSD"] = measurement("PSD", {"Fo", "Fm", "Fbase", "rgbish", "Curve Visualisation", "Empty"});
  ms["SPC"] = measurement("SPC", {});
  ms["CLR"] = measurement("CLR", {"RGB", "rgb", "Red"});
  ms["CHL"] = measurement("CHL", {"Chlfl"});
  const CaptureSet capture("plant", nullptr, ms);
  EXPECT_EQ(_get_capture_channel_choices(capture),
            (Strings{"PSD/Fo", "PSD/Fm", "PSD/rgbish", "CLR/Red", "CHL/Chlfl"}));
  EXPECT_TRUE(_get_capture_channel_choices(CaptureSet("none")).empty());
}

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
  for (const Case& c : cases) {
    EXPECT_EQ(_match_channel_default(c.dflt, c.choices), c.expected) << text::repr(c.dflt);
  }
  EXPECT_THROW(_match_channel_default(Value::list({3}), {"PSD/Fm"}), TypeError);
}

TEST(ParameterKit, CaptionsAndDecimals) {
  EXPECT_EQ(parameter_label_text("min_object_size"), "Min Object Size");
  EXPECT_EQ(parameter_label_text("max_hole_size"), "Max Hole Size");
  EXPECT_EQ(parameter_label_text("NDVI_maps"), "Ndvi Maps");
  const std::pair<double, int> steps[] = {{0.01, 2},  {0.5, 1},  {0.125, 3}, {1.0, 0},
                                          {1e-11, 0}, {0.05, 2}, {0.25, 2},  {5.0, 0}};
  for (const auto& [step, decimals] : steps) EXPECT_EQ(decimals_from_step(step), decimals) << step;
}

class ColourPrompter : public Prompter {
 public:
  QColor color(QWidget*, const QColor& initial, const QString& title) override {
    asked_with = initial;
    asked_title = title;
    return answer;
  }
  QColor answer;
  QColor asked_with;
  QString asked_title;
};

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
  EXPECT_LT(ColorButton::luminance(128, 128, 128), 128.0);

  // A click asks the chooser; a valid answer becomes the colour, a cancel
  // keeps it.
  ColourPrompter chooser;
  ScopedPrompter scoped(chooser);
  ColorButton b(QColor(12, 34, 56));
  QSignalSpy changed(&b, &ColorButton::colorChanged);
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
  EXPECT_EQ(changed.count(), 1);
}

}  // namespace
}  // namespace vx
