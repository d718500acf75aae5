#pragma once
// The dark-themed figure of the fluorescence time series (PAM protocol,
// probing series): 10 x 6 inches, dark grey background, white axis labels,
// title and ticks, a faint grey grid, the y axis from 0, a dark legend.
#include <memory>
#include <string>
#include <vector>

#include "operations/framework/result.h"
#include "plot/figure.h"

namespace vx {

// A new figure with the settings above and no artists yet.
std::shared_ptr<plot::Figure> dark_series_figure(const std::string& title);

// A scatter series of square markers (area 30, black edges, drawn above the
// lines) in `color`, labelled `label`. ValueError "<label> series has <n>
// times for <m> values" when the two lists differ in length.
void add_square_series(plot::Figure& figure, const std::string& label, const std::string& color,
                       const std::vector<double>& times, const std::vector<double>& values);

}  // namespace vx
