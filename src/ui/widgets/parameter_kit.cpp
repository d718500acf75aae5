#include "ui/widgets/parameter_kit.h"

#include <QToolTip>
#include <cstdio>
#include <exception>
#include <string>

#include "capture/capture_group.h"
#include "capture/measurement_core.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "ui/shell/prompter.h"

namespace vx {

std::vector<std::string> _get_capture_channel_choices(const CaptureSet& capture) {
  std::vector<std::string> choices;
  try {
    for (const std::string& code : capture.get_measurement_types()) {
      const Measurement* m = capture.get_measurement(code);
      if (!m) continue;
      for (const auto& [key, image] : m->images()) {
        const std::string low = text::lower(key);
        if (low == "rgb" || low == "fbase") continue;
        if (low.find("visualisation") != std::string::npos) continue;
        if (image.empty()) continue;  // an entry without an array is no channel
        choices.push_back(code + "/" + key);
      }
    }
  } catch (const std::exception&) {
    // What was gathered so far stands.
  }
  return choices;
}

std::string _match_channel_default(const Value& default_value,
                                   const std::vector<std::string>& choices) {
  if (choices.empty()) return "";
  const ValueList candidates =
      default_value.is_list() ? default_value.as_list() : ValueList{default_value};
  for (const Value& c : candidates) {
    const std::string& candidate = c.as_text();
    for (const std::string& choice : choices) {
      if (choice == candidate) return candidate;
    }
    if (candidate.find('/') != std::string::npos) continue;
    const std::string suffix = "/" + candidate;
    for (const std::string& choice : choices) {
      if (choice.size() >= suffix.size() &&
          choice.compare(choice.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return choice;
      }
    }
  }
  return choices.front();
}

void _show_parameter_tooltip(QWidget* button, const QString& description) {
  if (!button) return;
  QToolTip::showText(button->mapToGlobal(button->rect().bottomLeft()), description, button);
}

QString parameter_label_text(const std::string& name) {
  std::string spaced = name;
  for (char& ch : spaced) {
    if (ch == '_') ch = ' ';
  }
  return QString::fromStdString(text::title(spaced));
}

int decimals_from_step(double step) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", step);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  const auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

// ---- ColorButton

ColorButton::ColorButton(const QColor& colour, QWidget* dialog_parent, QWidget* parent)
    : QPushButton(parent),
      colour_(colour.red(), colour.green(), colour.blue()),
      dialog_parent_(dialog_parent) {
  setMaximumHeight(24);
  connect(this, &QPushButton::clicked, this, [this] { pick_color(); });
  update_button_style();
}

void ColorButton::setCurrentColor(const QColor& colour) {
  const QColor rgb(colour.red(), colour.green(), colour.blue());
  const bool changed = rgb != colour_;
  colour_ = rgb;
  update_button_style();
  if (changed) emit colorChanged(colour_);
}

Value ColorButton::colorValue() const {
  return Value::list({colour_.red(), colour_.green(), colour_.blue()});
}

double ColorButton::luminance(int r, int g, int b) { return (0.299 * r + 0.587 * g) + 0.114 * b; }

void ColorButton::update_button_style() {
  const int r = colour_.red();
  const int g = colour_.green();
  const int b = colour_.blue();
  const char* text_color = luminance(r, g, b) < 128 ? "white" : "black";
  const QString rgb = QString("%1, %2, %3").arg(r).arg(g).arg(b);
  setStyleSheet(QString("QPushButton { background-color: rgb(%1); color: %2; border: 1px solid "
                        "#cccccc; border-radius: 3px; padding: 2px 6px; font-weight: bold; "
                        "min-width: 100px; } QPushButton:hover { border: 1px solid #666666; }")
                    .arg(rgb, text_color));
  setText("RGB(" + rgb + ")");
  setAccessibleDescription("Colour " + text());
}

void ColorButton::pick_color() {
  try {
    const QColor chosen = prompter().color(dialog_parent_ ? dialog_parent_ : this, colour_,
                                           QStringLiteral("Select Color"));
    if (chosen.isValid()) setCurrentColor(chosen);
  } catch (const std::exception& e) {
    logger.error(std::string("ColorButton.pick_color: ") + e.what());
  }
}

}  // namespace vx
