// Text and background colours read out of Qt style sheets, and the WCAG
// contrast ratio between them.
#pragma once

#include <QColor>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <vector>

namespace vx::test {

// Gives 0 for black and 1 for white. Each channel is scaled to 0..1 and made linear before
// weighting, since the stored values are not proportional to light. Alpha is not looked at.
inline double relative_luminance(const QColor& c) {
  const auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The lighter colour goes on top, so the order of the arguments does not matter. White on black
// gives 1.05 / 0.05 = 21, and two equal colours give 1.
inline double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The opaque colours of one sheet value: a colour, or the stops of a
// gradient. Transparent and half-transparent colours and anything else
// give none.
inline std::vector<QColor> sheet_colours(const QString& value) {
  static const QRegularExpression stop(
      R"(stop\s*:\s*[0-9.]+\s+(#[0-9a-fA-F]{3,8}|rgba?\([^)]*\)|[a-zA-Z]+))");
  static const QRegularExpression rgb(R"(rgba?\(([^)]*)\))");
  const auto one = [](const QString& text) -> std::vector<QColor> {
    const auto m = rgb.match(text);
    if (m.hasMatch()) {
      const QStringList parts = m.captured(1).split(',');
      if (parts.size() == 4 && parts[3].trimmed().toDouble() < 1.0) return {};
      if (parts.size() < 3) return {};
      return {QColor(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(),
                     parts[2].trimmed().toInt())};
    }
    // Names and hex values end up here. "transparent" is a valid colour with alpha 0, so the alpha
    // test drops it.
    const QColor c = QColor::fromString(text.trimmed());
    if (!c.isValid() || c.alpha() < 255) return {};
    return {c};
  };
  const QString v = value.trimmed();
  if (v.startsWith("qlineargradient") || v.startsWith("qradialgradient")) {
    std::vector<QColor> out;
    // Each stop goes through the same filter, so a gradient gives only its opaque stops, in the
    // order written.
    for (auto it = stop.globalMatch(v); it.hasNext();) {
      for (const QColor& c : one(it.next().captured(1))) out.push_back(c);
    }
    return out;
  }
  return one(v.split(' ', Qt::SkipEmptyParts).value(0));
}

struct SheetRule {
  QString selector;                // "" for a sheet of bare declarations
  std::vector<QColor> text;        // the "color"
  std::vector<QColor> background;  // "background-color" or "background"
};

inline std::vector<SheetRule> sheet_rules(const QString& sheet) {
  std::vector<SheetRule> rules;
  // When a body sets a property twice, the later declaration replaces the earlier one, and
  // "background" and "background-color" share one slot.
  const auto add = [&](const QString& selector, const QString& body) {
    SheetRule rule{selector.simplified(), {}, {}};
    for (const QString& declaration : body.split(';', Qt::SkipEmptyParts)) {
      // Splits at the first colon only, because gradient values contain colons of their own, as in
      // "stop:0 #fff".
      const int colon = declaration.indexOf(':');
      if (colon < 0) continue;
      const QString name = declaration.left(colon).trimmed().toLower();
      const QString value = declaration.mid(colon + 1);
      if (name == "color") rule.text = sheet_colours(value);
      if (name == "background-color" || name == "background")
        rule.background = sheet_colours(value);
    }
    rules.push_back(rule);
  };
  // Declarations inside a gradient's parentheses hold no braces or ';'.
  QString rest = sheet;
  // Comments go first, since a brace or semicolon inside one would upset the splitting below.
  rest.remove(QRegularExpression(R"(/\*.*?\*/)", QRegularExpression::DotMatchesEverythingOption));
  if (!rest.contains('{')) {
    add("", rest);
    return rules;
  }
  int at = 0;
  while (true) {
    const int open = rest.indexOf('{', at);
    if (open < 0) break;
    // An unclosed block ends the scan, keeping the rules found so far.
    const int close = rest.indexOf('}', open);
    if (close < 0) break;
    const QString selectors = rest.mid(at, open - at);
    // Each selector of a list gets its own rule with the same body: "QLabel, QPushButton { color:
    // red }" gives two.
    for (const QString& selector : selectors.split(',', Qt::SkipEmptyParts)) {
      add(selector, rest.mid(open + 1, close - open - 1));
    }
    at = close + 1;
  }
  return rules;
}

}  // namespace vx::test
