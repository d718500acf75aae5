/*
 * Builds the common look of the fluorescence time-series plots and adds point series to them. A
 * caller first obtains a figure from dark_series_figure, which it then shares ownership of, and
 * passes it to add_square_series once per series. Each call appends to the figure's axes.
 */
#include "operations/result/photosynthesis/series_figure.h"

#include "core/errors.h"
#include "core/ui_kit.h"
#include "plot/colors.h"

namespace vx {

std::shared_ptr<plot::Figure> dark_series_figure(const std::string& title) {
  auto fig = std::make_shared<plot::Figure>(10.0, 6.0);
  const plot::Color dark = plot::color(BrenlowColors::DARK_GRAY.hex());
  const plot::Color white = plot::color("white");
  fig->background = dark;
  // A reference, so the settings below change the figure itself; a copy would lose them.
  plot::Axes& ax = fig->axes;
  ax.background = dark;

  ax.x.label = "Time (s)";
  ax.x.label_color = white;
  ax.x.label_font.size = 12;
  ax.y.label = "Chlorophyll Fluorescence (a.u.)";
  ax.y.label_color = white;
  ax.y.label_font.size = 12;
  ax.title = title;
  ax.title_color = white;
  ax.title_font = plot::Font{14.0, true};

  ax.grid.visible = true;
  ax.grid.zorder = 0;
  ax.grid.color = plot::color("dimgray");
  ax.grid.alpha = 0.3;

  // Only the lower limit is set here; the upper one is left as the axes have it.
  ax.y.min = 0.0;
  ax.x.tick_color = white;
  ax.y.tick_color = white;

  plot::Legend legend;
  legend.loc = plot::LegendLoc::Best;
  legend.face = plot::color("#2A2A2A");
  legend.edge = white;
  legend.text_color = white;
  ax.legend = legend;

  fig->tight_layout = true;
  return fig;
}

void add_square_series(plot::Figure& figure, const std::string& label, const std::string& color,
                       const std::vector<double>& times, const std::vector<double>& values) {
  // Times and values are paired by index. The test comes before anything is added, so a mismatch
  // leaves the figure unchanged: 3 times and 2 values for "Fm" raise "Fm series has 3 times for 2
  // values". Two empty lists pass.
  if (times.size() != values.size()) {
    throw ValueError(label + " series has " + std::to_string(times.size()) + " times for " +
                     std::to_string(values.size()) + " values");
  }
  plot::Scatter s;
  s.x = times;
  s.y = values;
  s.marker = plot::Marker::Square;
  s.size = 30.0;
  s.face = plot::color(color);
  s.edge = plot::color("black");
  s.zorder = 2.0;
  s.label = label;
  figure.axes.add(std::move(s));
}

}  // namespace vx
