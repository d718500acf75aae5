#pragma once
// A synthetic but realistic dark-adapted induction capture: plants made of
// irregular leaf-shaped blobs on a dark background, every plant pixel with
// its own OJIP kinetics (F0, Fj, Fi and Fm varying smoothly over the plant)
// plus shot and read noise, written as an instrument capture folder
// ("HDR_<name>.INF" and "PSD_<name>.DAT", all frames saved) that the
// program's loader reads; and a colour photograph of the same plants.
//
// Everything is a pure function of the options: sample(k, r, c) is the
// value frame k of the file holds at (r, c), so tests can recompute what
// the program should find without reading the files back.
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vx::sample {

struct SampleOptions {
  int rows = 1000;
  int cols = 1300;
  int frames = 100;  // induction frames; the file holds one base frame more
  uint64_t seed = 1;
  double noise = 1.0;  // noise scale: 0 gives the noise-free kinetics
  std::string name = "E1P1N1";
  // 0: two rows of large rosettes; N: a tray of N seedlings on a grid of
  // cells about as wide as high, filled row by row.
  int plants = 0;
};

// Kinetic parameters of one pixel (noise-free, in counts).
struct Kinetics {
  double f0 = 0, fj = 0, fi = 0, fm = 0;
  double fs = 0;  // level the curve declines to by the last frame
};

class SampleCapture {
 public:
  // std::invalid_argument for sizes below 8 x 8 or above 20000 per side, or
  // fewer than 4 induction frames.
  explicit SampleCapture(SampleOptions options = {});

  const SampleOptions& options() const { return opt_; }
  int rows() const { return opt_.rows; }
  int cols() const { return opt_.cols; }
  // Frames in the file: the base frame and the induction frames.
  int file_frames() const { return opt_.frames + 1; }

  // Time of each induction frame in microseconds, log-spaced, increasing.
  const std::vector<int64_t>& times_us() const { return times_; }
  // Header frame numbers (0-based among the induction frames) of the steps.
  int f0_frame() const { return n_o_; }
  int fj_frame() const { return n_j_; }
  int fi_frame() const { return n_i_; }
  int fm_frame() const { return n_p_; }

  // CV_32S: 0 for background, 1.. for the plant a pixel belongs to.
  const cv::Mat& plant_labels() const { return labels_; }
  bool is_plant(int r, int c) const { return labels_.at<int32_t>(r, c) != 0; }
  int plant_count() const { return static_cast<int>(plants_.size()); }
  // Background pixels have f0 = fj = fi = fm = fs = the dark level.
  Kinetics kinetics(int r, int c) const;

  // Sample at (r, c) of file frame k (0: base frame, k >= 1: induction
  // frame k - 1).
  uint16_t sample(int k, int r, int c) const;
  // File frame k as rows x cols CV_16U.
  cv::Mat frame(int k) const;

  // The header lines, in file order; each time point carries its frame's
  // mean, as the instrument writes it (header_lines() computes the means
  // from every frame).
  std::vector<std::pair<std::string, std::string>> header_lines() const;
  std::vector<std::pair<std::string, std::string>> header_lines_with(
      const std::vector<double>& induction_means) const;
  // Writes HDR_<name>.INF and PSD_<name>.DAT into `dir` (created when
  // missing); returns the header's path. std::runtime_error on failure.
  std::filesystem::path write(const std::filesystem::path& dir) const;

  // 8-bit B, G, R photograph of the same plants, rows x cols.
  cv::Mat color_image() const;
  // Writes it as RGB_<name>.png into `dir`; returns the path.
  std::filesystem::path write_color_image(const std::filesystem::path& dir) const;

  // Mean over all pixels of file frame k (what the header's time points
  // carry).
  double frame_mean(int k) const;

 private:
  struct Leaf {
    double angle = 0, length = 0, half_width = 0, phase = 0, stress = 0;
  };
  struct Plant {
    double cx = 0, cy = 0, radius = 0, brightness = 0, health = 0, phase_x = 0, phase_y = 0;
    double core = 0.13;  // radius of the rosette's centre, as a part of `radius`
    std::vector<Leaf> leaves;
  };
  // Per-frame weights of the curve segments O-J, J-I, I-P and the decline.
  struct Weights {
    double j = 0, i = 0, p = 0, s = 0;
  };

  void place_plants();
  void rasterise();
  void frame_into(int k, uint16_t* column_major) const;
  double noise_at(int k, int r, int c) const;

  SampleOptions opt_;
  std::vector<int64_t> times_;
  int n_o_ = 0, n_j_ = 0, n_i_ = 0, n_p_ = 0;
  std::vector<Weights> weights_;  // per induction frame
  std::vector<Plant> plants_;
  cv::Mat labels_;  // CV_32S
  // Per pixel (CV_64F): the kinetic levels and the leaf-axis distance
  // fraction used by the photograph.
  cv::Mat f0_, fj_, fi_, fm_, fs_, health_, vein_;
  std::vector<double> gauss_;  // standard normal samples
  double dark_level_ = 25.0;
};

}  // namespace vx::sample
