/*
 * Reduces a frame series to one mean per frame and turns those means into metadata entries and a
 * rendered curve. The constructor fills all_frames() first, because _load_images() reads the
 * frames from there and not from disk, and then stores the images and metadata it returns. A mask
 * arrives later through _on_mask_applied(), which leads to generate_curve_visualizations(); that
 * runs the same _load_images() with the mask but takes over pictures only. Whether a picture is
 * drawn at all depends on one flag shared by all instances.
 */
#include "measurements/kinetic/adp_reading.h"

#include <atomic>
#include <exception>

#include "capture/registry.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "measurements/kinetic/kinetic_means.h"
#include "plot/figure.h"

namespace vx {
namespace {

namespace plot = vx::plot;

// Process-wide, so a change affects later loads and regenerations of every instance. Relaxed
// access is enough because no other data is published through the flag.
std::atomic<bool> g_curve_picture_drawn{true};

// For the means {1, 3, 2} this gives peak index 1, peak mean 3 and AUC (1+3)/2 + (3+2)/2 = 4.5.
ValueMap series_metadata(const std::vector<double>& means) {
  ValueMap md;
  md["Number of frames"] = static_cast<int64_t>(means.size());
  ValueList list;
  list.reserve(means.size());
  for (double m : means) list.emplace_back(m);
  md["Mean fluorescences"] = Value(std::move(list));
  // An empty series keeps the same set of keys with none as their value, and returns before
  // front() and back(), which need at least one element.
  if (means.empty()) {
    for (const char* key : {"Initial mean", "Final mean", "Peak frame index", "Peak mean", "AUC"})
      md[key] = Value();
    return md;
  }
  size_t peak = 0;
  // The strict comparison keeps the first of equal peaks: {2, 5, 5} gives index 1.
  for (size_t i = 1; i < means.size(); ++i)
    if (means[i] > means[peak]) peak = i;
  double auc = 0.0;
  // Written as i + 1 < size so that the unsigned size is never decremented; a single mean has no
  // interval and gives 0.
  for (size_t i = 0; i + 1 < means.size(); ++i) auc += (means[i] + means[i + 1]) / 2.0;
  md["Initial mean"] = means.front();
  md["Final mean"] = means.back();
  md["Peak frame index"] = static_cast<int64_t>(peak);
  md["Peak mean"] = means[peak];
  md["AUC"] = auc;
  return md;
}

}  // namespace

ADPMeasurement::ADPMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  // Must come before _load_images(), which would otherwise see no frames and produce the metadata
  // of an empty series.
  all_frames() = FrameStack(_load_dat_file());
  logger().info("ADPMeasurement: Loaded " + std::to_string(all_frames()->size()) +
                " raw frames from disk");
  auto [images, metadata] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  this->metadata() = std::move(metadata);
  logger().info("ADPMeasurement initialized with type: " + type().value_or(text::none()));
}

std::pair<ImageSet, ValueMap> ADPMeasurement::_load_images(const std::optional<Image>& mask) const {
  const Frames frames = all_frames() ? all_frames()->images() : Frames{};
  logger().info("ADPMeasurement: Processing " + std::to_string(frames.size()) + " frames" +
                (mask ? " with mask" : ""));

  std::vector<double> means;
  if (!mask) {
    means = frame_means(frames);
  } else {
    const MaskPixels pixels(*mask);
    if (pixels.count() == 0) {
      // An empty mask would make each masked mean NaN; zeros keep the curve and the AUC finite,
      // with one entry per frame as before.
      means.assign(frames.size(), 0.0);
    } else {
      means = frame_means(frames, pixels);
    }
  }
  ValueMap metadata = series_metadata(means);

  ImageSet images;
  if (!g_curve_picture_drawn.load(std::memory_order_relaxed)) {
    return {std::move(images), std::move(metadata)};
  }
  // Only the drawing is guarded: an exception from the means above still reaches the caller, while
  // the finished metadata survives a failed drawing.
  try {
    images["Curve visualisation"] = _generate_adp_plot_image(means);
  } catch (const std::exception& e) {
    logger().error(std::string("ADPMeasurement: Error generating ADP curve image: ") + e.what());
  }
  return {std::move(images), std::move(metadata)};
}

void ADPMeasurement::set_curve_picture_for_testing(bool drawn) {
  g_curve_picture_drawn.store(drawn, std::memory_order_relaxed);
}

Image ADPMeasurement::_generate_adp_plot_image(const std::vector<double>& mean_fluorescences) {
  // 6 x 4 inches at 150 dots per inch give the 900 x 600 pixels of the picture.
  plot::Figure fig(6.0, 4.0, 150.0);
  fig.background = plot::color("#121212");
  fig.tight_layout = true;
  plot::Axes& ax = fig.axes;
  ax.background = plot::color("#212121");
  const plot::Color white = plot::color("white");
  for (plot::Axis* axis : {&ax.x, &ax.y}) {
    axis->tick_color = white;
    axis->label_color = white;
  }
  ax.title = "ADP Curve";
  ax.title_color = white;
  ax.x.label = "Frame Index";
  ax.y.label = "Mean Fluorescence";
  ax.spines.color = white;
  ax.spines.width = 0.6;
  ax.spines.alpha = 0.4;
  ax.grid.visible = true;
  ax.grid.style = plot::LineStyle::Dashed;
  ax.grid.width = 0.6;
  ax.grid.alpha = 0.35;

  std::vector<double> index(mean_fluorescences.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<double>(i);

  plot::Fill fill;
  // Copied here because the curve below needs the same positions; only that last use may move the
  // vector.
  fill.x = index;
  fill.y = mean_fluorescences;
  fill.baseline = 0.0;
  fill.color = plot::color(BrenlowColors::LIGHT_GREEN.hex());
  fill.alpha = 0.12;
  ax.add(std::move(fill));

  plot::Line curve;
  curve.x = std::move(index);
  curve.y = mean_fluorescences;
  curve.color = plot::color(BrenlowColors::MID_GREEN.hex());
  curve.width = 2.0;
  curve.marker = plot::Marker::Circle;
  curve.marker_size = 5.0;
  curve.marker_face = plot::color(BrenlowColors::DARK_GREEN.hex());
  curve.marker_edge = plot::color(BrenlowColors::DARK_GREEN.hex());
  ax.add(std::move(curve));

  return plot::render(fig);
}

void ADPMeasurement::generate_curve_visualizations(const std::optional<Image>& mask) {
  if (!all_frames()) {
    logger().warning("ADPMeasurement: Cannot regenerate - all_frames not available");
    return;
  }
  logger().info(std::string("ADPMeasurement: Regenerating curve with ") +
                (mask ? "mask" : "default") + " mean computation");
  // The masked metadata is dropped on purpose, so the stored entries go on describing whole
  // frames.
  auto [fresh, unused_metadata] = _load_images(mask);
  int64_t count = 0;
  for (const auto& [name, picture] : fresh) {
    // Pictures are replaced under their own names and other entries of the image set stay
    // untouched. With drawing switched off, the fresh set is empty and nothing changes.
    if (!is_visualisation(name)) continue;
    images()[name] = picture;
    ++count;
  }
  logger().info("ADPMeasurement: Regenerated " + std::to_string(count) + " curve visualisation(s)");
}

void ADPMeasurement::_on_mask_applied(const Image& mask, bool skip_visualization) {
  if (skip_visualization) return;
  generate_curve_visualizations(mask);
}

void register_adp_reading(MeasurementModules& modules) {
  modules.add("adp_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<ADPMeasurement>("ADPMeasurement")};
  });
}

}  // namespace vx
