/*
 * Builds a synthetic plant fluorescence capture from a set of options and a seed, and writes it
 * out as a raw frame file, a text header and a colour PNG. The constructor does all the
 * preparation: frame times, step frames, blending weights and a noise table first, then the
 * plants, which are drawn into per-pixel maps. After that the const methods shown here only read
 * this state, and a pixel value depends on nothing but its frame, row and column. That is what
 * lets the writer compute frames on several threads and still produce the same bytes. Frame 0 is
 * the dark frame, and file frame k holds induction frame k - 1.
 */
#include "sample_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <stdexcept>
#include <thread>

namespace vx::sample {

namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kGaussBits = 16;

// Stateless bit mixer: neighbouring inputs give unrelated outputs, so noise can be looked up by
// position instead of being drawn in sequence. The multiplications rely on unsigned wrap-around.
uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Uniform in [0, 1) from a 64-bit generator, the same on every platform.
double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// 0 below 0, 1 above 1, the cubic smooth step between.
double smooth_step(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The slope is zero at both ends, so consecutive ramps join without a kink; 0.25 gives 0.0625 *
  // 2.5 = 0.156.
  return x * x * (3.0 - 2.0 * x);
}

double clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

// The induction frame whose time is closest (on a log scale) to `target_us`.
int closest_frame(const std::vector<int64_t>& times, double target_us) {
  int best = 0;
  double best_d = INFINITY;
  for (size_t n = 0; n < times.size(); ++n) {
    const double d = std::abs(std::log(static_cast<double>(times[n]) / target_us));
    // The strict comparison keeps the earlier frame on a tie. Times must be positive for the
    // logarithm.
    if (d < best_d) {
      best_d = d;
      best = static_cast<int>(n);
    }
  }
  return best;
}

// Runs before anything is allocated or divided. At least 4 frames are needed because the four step
// frames must be distinct.
void check_options(const SampleOptions& o) {
  if (o.rows < 8 || o.cols < 8 || o.rows > 20000 || o.cols > 20000) {
    throw std::invalid_argument("frame size must be 8 to 20000 pixels per side");
  }
  if (o.frames < 4 || o.frames > 100000) {
    throw std::invalid_argument("the capture needs 4 to 100000 induction frames");
  }
  // Written as a negated comparison so that NaN is rejected too.
  if (!(o.noise >= 0.0) || o.noise > 100.0) {
    throw std::invalid_argument("noise must be between 0 and 100");
  }
  // Widened to 64 bits so the products cannot overflow. A 1000 x 1300 frame takes at most 20312
  // seedlings; 0 selects the default grid of larger plants.
  if (o.plants < 0 || int64_t{o.plants} * 64 > int64_t{o.rows} * o.cols) {
    throw std::invalid_argument("a seedling tray needs 64 pixels per seedling");
  }
  if (o.name.empty() || o.name.find_first_of("/\\") != std::string::npos) {
    throw std::invalid_argument("the capture name must be a plain file-name part");
  }
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

SampleCapture::SampleCapture(SampleOptions options) : opt_(std::move(options)) {
  check_options(opt_);

  // 20 microseconds to 2 seconds, log-spaced: the O, J, I and P steps of a
  // dark-adapted induction fall near 0.02, 2, 30 and 300 ms.
  const int n = opt_.frames;
  times_.resize(static_cast<size_t>(n));
  // The first time is 20 and the last 20 * 1e5 = 2000000. With 4 frames the times are 20, 928,
  // 43089 and 2000000.
  for (int i = 0; i < n; ++i) {
    times_[static_cast<size_t>(i)] =
        std::llround(20.0 * std::pow(1.0e5, static_cast<double>(i) / (n - 1)));
  }
  // With many frames, rounding makes early times equal: for 1000 frames the second value is 20.23,
  // which rounds to 20 and is raised to 21 here. Strictly increasing times keep the logarithmic
  // spans below from being zero.
  for (int i = 1; i < n; ++i) {
    auto& t = times_[static_cast<size_t>(i)];
    t = std::max(t, times_[static_cast<size_t>(i - 1)] + 1);
  }
  n_o_ = 0;
  // The + 1 keeps the steps in order and distinct when frames are sparse. With 5 frames, both
  // 30000 and 300000 are closest to frame 3, so the last step moves to frame 4.
  n_j_ = std::max(closest_frame(times_, 2000.0), n_o_ + 1);
  n_i_ = std::max(closest_frame(times_, 30000.0), n_j_ + 1);
  n_p_ = std::max(closest_frame(times_, 300000.0), n_i_ + 1);
  // Pulls the steps back from the end if they ran past it. With at least 4 frames they still stay
  // distinct and above frame 0.
  if (n_p_ > n - 1) {
    n_p_ = n - 1;
    n_i_ = std::min(n_i_, n_p_ - 1);
    n_j_ = std::min(n_j_, n_i_ - 1);
  }

  const auto log_t = [&](int frame) {
    return std::log(static_cast<double>(times_[static_cast<size_t>(frame)]));
  };
  const double lo = log_t(n_o_), lj = log_t(n_j_), li = log_t(n_i_), lp = log_t(n_p_);
  const double le = log_t(n - 1);
  weights_.resize(static_cast<size_t>(n));
  // Each weight rises from 0 to 1 between two neighbouring steps in log time. At frame n_j_, j is
  // 1 and the others are 0, so the pixel takes exactly its Fj value.
  for (int i = 0; i < n; ++i) {
    const double l = log_t(i);
    Weights& w = weights_[static_cast<size_t>(i)];
    w.j = smooth_step((l - lo) / (lj - lo));
    w.i = smooth_step((l - lj) / (li - lj));
    w.p = smooth_step((l - li) / (lp - li));
    // When the P step is the last frame there is no time left for a decline, and the guard avoids
    // dividing by zero.
    w.s = le > lp ? smooth_step((l - lp) / (le - lp)) : 0.0;
  }

  std::mt19937_64 rng(opt_.seed ^ 0x5DEECE66DULL);
  gauss_.resize(size_t{1} << kGaussBits);
  // Box-Muller transform: two uniform numbers give two independent normal ones, so the loop steps
  // by 2 and relies on the even table size. Keeping u1 above 0 keeps the logarithm finite.
  for (size_t i = 0; i < gauss_.size(); i += 2) {
    const double u1 = 1.0 - uniform(rng);  // (0, 1]
    const double u2 = uniform(rng);
    const double rad = std::sqrt(-2.0 * std::log(u1));
    gauss_[i] = rad * std::cos(2.0 * kPi * u2);
    gauss_[i + 1] = rad * std::sin(2.0 * kPi * u2);
  }

  // Must come before rasterise(), which draws the plants placed here.
  place_plants();
  rasterise();
}

// Lays the plants out on a grid, one per cell. All draws come from one generator in a fixed order,
// so adding, removing or moving a draw changes everything placed after it for the same seed.
void SampleCapture::place_plants() {
  std::mt19937_64 rng(opt_.seed);
  int ny = 2;
  // Two rows of roughly square cells: 1000 x 1300 pixels gives lround(2.6) = 3 columns, hence 6
  // plants.
  int nx = std::max(1, static_cast<int>(std::lround(2.0 * opt_.cols / opt_.rows)));
  if (opt_.plants > 0) {
    // Cells about as wide as high, enough of them for every seedling.
    ny = std::max(1, static_cast<int>(std::ceil(
                         std::sqrt(static_cast<double>(opt_.plants) * opt_.rows / opt_.cols))));
    // Division rounded up. Ten seedlings on 1000 x 1300 pixels give 3 rows and 4 columns; the last
    // 2 of the 12 cells stay empty.
    nx = (opt_.plants + ny - 1) / ny;
  }
  const double cw = static_cast<double>(opt_.cols) / nx;
  const double ch = static_cast<double>(opt_.rows) / ny;
  for (int iy = 0; iy < ny; ++iy) {
    for (int ix = 0; ix < nx; ++ix) {
      if (opt_.plants > 0 && static_cast<int>(plants_.size()) == opt_.plants) return;
      Plant p;
      // A seedling's leaves are a few pixels wide: a larger centre holds
      // them together as one object.
      if (opt_.plants > 0) p.core = 0.45;
      // The centre moves by at most 6% of the cell and the radius is below 42% of its shorter
      // side, so the plant's circle stays inside its own cell.
      p.cx = (ix + 0.5) * cw + (uniform(rng) - 0.5) * 0.12 * cw;
      p.cy = (iy + 0.5) * ch + (uniform(rng) - 0.5) * 0.12 * ch;
      p.radius = 0.40 * std::min(cw, ch) * (0.85 + 0.2 * uniform(rng));
      p.brightness = 2300.0 + 700.0 * uniform(rng);
      p.health = 0.45 + 0.45 * uniform(rng);
      p.phase_x = 2.0 * kPi * uniform(rng);
      p.phase_y = 2.0 * kPi * uniform(rng);
      // Gives 5 to 8 leaves, since the uniform number stays below 1.
      const int leaves = 5 + static_cast<int>(4.0 * uniform(rng));
      const double a0 = 2.0 * kPi * uniform(rng);
      for (int i = 0; i < leaves; ++i) {
        Leaf leaf;
        leaf.angle = a0 + 2.0 * kPi * i / leaves + (uniform(rng) - 0.5) * 0.5;
        leaf.length = p.radius * (0.65 + 0.35 * uniform(rng));
        leaf.half_width = leaf.length * (0.26 + 0.12 * uniform(rng));
        leaf.phase = 2.0 * kPi * uniform(rng);
        // About three leaves in ten get a clear penalty of 0.2 to 0.5; the rest vary by at most
        // 0.05 either way.
        leaf.stress = uniform(rng) < 0.3 ? -(0.2 + 0.3 * uniform(rng)) : 0.1 * (uniform(rng) - 0.5);
        p.leaves.push_back(leaf);
      }
      plants_.push_back(std::move(p));
    }
  }
}

// Turns the plants into per-pixel maps of labels, fluorescence levels, health and veins.
// Background pixels hold the dark level in all five fluorescence maps, so they stay constant over
// the frames apart from noise.
void SampleCapture::rasterise() {
  const int rows = opt_.rows, cols = opt_.cols;
  labels_ = cv::Mat(rows, cols, CV_32S, cv::Scalar(0));
  for (cv::Mat* m : {&f0_, &fj_, &fi_, &fm_, &fs_}) {
    *m = cv::Mat(rows, cols, CV_64F, cv::Scalar(dark_level_));
  }
  health_ = cv::Mat(rows, cols, CV_64F, cv::Scalar(0.0));
  vein_ = cv::Mat(rows, cols, CV_64F, cv::Scalar(0.0));

  for (size_t pi = 0; pi < plants_.size(); ++pi) {
    const Plant& p = plants_[pi];
    const int r0 = std::max(0, static_cast<int>(p.cy - 1.1 * p.radius));
    const int r1 = std::min(rows - 1, static_cast<int>(p.cy + 1.1 * p.radius));
    const int c0 = std::max(0, static_cast<int>(p.cx - 1.1 * p.radius));
    const int c1 = std::min(cols - 1, static_cast<int>(p.cx + 1.1 * p.radius));
    for (int r = r0; r <= r1; ++r) {
      for (int c = c0; c <= c1; ++c) {
        // The first plant to claim a pixel keeps it.
        if (labels_.at<int32_t>(r, c) != 0) continue;
        const double dx = c + 0.5 - p.cx, dy = r + 0.5 - p.cy;
        const double dist = std::hypot(dx, dy);
        bool inside = dist <= p.core * p.radius;  // the rosette's centre
        double depth = inside ? 1.0 : 0.0;
        double along = 0.0, stress = 0.0, vein = 0.0;
        for (const Leaf& leaf : p.leaves) {
          // Rotates the offset into the leaf's own axes: u runs along the leaf from the plant's
          // centre, v across it.
          const double u = dx * std::cos(leaf.angle) + dy * std::sin(leaf.angle);
          const double v = -dx * std::sin(leaf.angle) + dy * std::cos(leaf.angle);
          const double s = u / leaf.length;
          // Also keeps a negative base out of the fractional power below.
          if (s <= 0.0 || s >= 1.0) continue;
          // Widest a little below the middle, pointed tip, wavy margin.
          const double w = leaf.half_width * std::pow(std::sin(kPi * std::pow(s, 0.75)), 0.6) *
                           (1.0 + 0.07 * std::sin(9.0 * kPi * s + leaf.phase));
          if (w <= 0.0 || std::abs(v) > w) continue;
          const double d = 1.0 - std::abs(v) / w;
          // Where leaves overlap, the one whose midline is relatively nearest wins. Centre pixels
          // start at depth 1, which no leaf can exceed, so they keep zero stress and no vein.
          if (!inside || d > depth) {
            inside = true;
            depth = d;
            along = s;
            stress = leaf.stress;
            // Is 1 on the midline and already about 0.51 at a tenth of the half width.
            vein = std::exp(-(v * v) / (0.015 * w * w));
          }
        }
        if (!inside) continue;
        // Labels are the plant index plus one, because 0 means background.
        labels_.at<int32_t>(r, c) = static_cast<int32_t>(pi + 1);

        const double d = std::min(1.0, dist / p.radius);
        // Health falls from the centre outwards, and leaf stress grows with the square of the
        // distance along the leaf, so tips suffer most. The limits 0.02 and 1 bound the ratios
        // derived below.
        const double h =
            std::min(1.0, std::max(0.02, p.health + 0.25 * (0.5 - d) +
                                             0.08 * std::sin(dx / (0.35 * p.radius) + p.phase_x) *
                                                 std::cos(dy / (0.40 * p.radius) + p.phase_y) +
                                             stress * along * along));
        const double fm = p.brightness * (0.78 + 0.22 * (1.0 - d * d)) * (0.92 + 0.08 * h);
        // These ranges keep F0 < Fj < Fi < Fm. For h = 0.5 and fm = 2000: fv_fm is 0.75, f0 500,
        // vj 0.48, fj 1220, vi 0.87, fi 1805 and fs 1620.
        const double fv_fm = 0.66 + 0.18 * h;
        const double vj = 0.56 - 0.16 * h;
        const double vi = 0.91 - 0.08 * h;
        const double f0 = fm * (1.0 - fv_fm);
        f0_.at<double>(r, c) = f0;
        fj_.at<double>(r, c) = f0 + vj * (fm - f0);
        fi_.at<double>(r, c) = f0 + vi * (fm - f0);
        fm_.at<double>(r, c) = fm;
        fs_.at<double>(r, c) = fm * (0.78 + 0.06 * h);
        health_.at<double>(r, c) = h;
        vein_.at<double>(r, c) = vein;
      }
    }
  }
}

Kinetics SampleCapture::kinetics(int r, int c) const {
  return {f0_.at<double>(r, c), fj_.at<double>(r, c), fi_.at<double>(r, c), fm_.at<double>(r, c),
          fs_.at<double>(r, c)};
}

// Numbers each pixel of each frame uniquely, hashes that number with the seed and uses the top 16
// bits to pick a table entry. No state changes, so threads can call it concurrently and in any
// order.
double SampleCapture::noise_at(int k, int r, int c) const {
  const uint64_t idx =
      (static_cast<uint64_t>(k) * static_cast<uint64_t>(opt_.rows) + static_cast<uint64_t>(r)) *
          static_cast<uint64_t>(opt_.cols) +
      static_cast<uint64_t>(c);
  const uint64_t h = splitmix64(idx ^ (opt_.seed * 0xD1B54A32D192ED03ULL));
  return gauss_[static_cast<size_t>(h >> (64 - kGaussBits))];
}

uint16_t SampleCapture::sample(int k, int r, int c) const {
  double f = dark_level_;
  if (k >= 1) {
    const Weights& w = weights_[static_cast<size_t>(k - 1)];
    const double f0 = f0_.at<double>(r, c), fj = fj_.at<double>(r, c);
    const double fi = fi_.at<double>(r, c), fm = fm_.at<double>(r, c);
    // The differences telescope: with j, i and p at 1 the sum is Fm, and s then lowers it towards
    // Fs.
    f = f0 + w.j * (fj - f0) + w.i * (fi - fj) + w.p * (fm - fi) -
        w.s * (fm - fs_.at<double>(r, c));
  }
  if (opt_.noise > 0.0) {
    // Shot noise (half a count per count) and a read noise of 2 counts.
    f += opt_.noise * noise_at(k, r, c) * std::sqrt(0.5 * f + 4.0);
  }
  // Rounds to the nearest count, then limits to the 16-bit range, since converting an out-of-range
  // double would be undefined.
  return static_cast<uint16_t>(std::min(65535.0, std::max(0.0, std::floor(f + 0.5))));
}

// Fills rows * cols values column by column, the order of the frame file; frame() gives the same
// pixels row by row.
void SampleCapture::frame_into(int k, uint16_t* column_major) const {
  size_t i = 0;
  for (int c = 0; c < opt_.cols; ++c) {
    for (int r = 0; r < opt_.rows; ++r) column_major[i++] = sample(k, r, c);
  }
}

cv::Mat SampleCapture::frame(int k) const {
  if (k < 0 || k >= file_frames()) throw std::out_of_range("no such frame");
  cv::Mat m(opt_.rows, opt_.cols, CV_16UC1);
  for (int r = 0; r < opt_.rows; ++r) {
    auto* row = m.ptr<uint16_t>(r);
    for (int c = 0; c < opt_.cols; ++c) row[c] = sample(k, r, c);
  }
  return m;
}

double SampleCapture::frame_mean(int k) const {
  const cv::Mat m = frame(k);
  return cv::sum(m)[0] / static_cast<double>(m.total());
}

// Generates each induction frame again just for its mean, which is slow for large captures;
// write() collects the means while writing instead.
std::vector<std::pair<std::string, std::string>> SampleCapture::header_lines() const {
  std::vector<double> means;
  means.reserve(static_cast<size_t>(opt_.frames));
  for (int k = 1; k <= opt_.frames; ++k) means.push_back(frame_mean(k));
  return header_lines_with(means);
}

std::vector<std::pair<std::string, std::string>> SampleCapture::header_lines_with(
    const std::vector<double>& induction_means) const {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("TimeStamp", "45292.4125");  // 2024-01-01 09:54
  h.emplace_back("ImageRows", std::to_string(opt_.rows));
  h.emplace_back("ImageCols", std::to_string(opt_.cols));
  h.emplace_back("DkOjipMeasDone", "1");
  h.emplace_back("SaveAllFrames", "1");
  // Step indices count induction frames from 0 and leave out the dark frame, so each one is one
  // less than the frame's position in the file.
  h.emplace_back("DkOjipFrameF0", std::to_string(n_o_));
  h.emplace_back("DkOjipFrameFj", std::to_string(n_j_));
  h.emplace_back("DkOjipFrameFi", std::to_string(n_i_));
  h.emplace_back("DkOjipFrameFm", std::to_string(n_p_));
  h.emplace_back("DkOjipFrames", std::to_string(opt_.frames));
  for (int n = 0; n < opt_.frames; ++n) {
    std::string v = std::to_string(times_[static_cast<size_t>(n)]);
    // Entry n of the means belongs to time point n; a time point without a mean gets only its
    // time.
    if (static_cast<size_t>(n) < induction_means.size()) {
      v += "," + fixed2(induction_means[static_cast<size_t>(n)]);
    }
    h.emplace_back("DkOjipTimePoint" + std::to_string(n), v);
  }
  return h;
}

// Writes the frame file and then the header, whose path it returns. Frames are computed in
// parallel batches but written in order, so the thread count does not affect the output.
fs::path SampleCapture::write(const fs::path& dir) const {
  fs::create_directories(dir);
  const fs::path dat = dir / ("PSD_" + opt_.name + ".DAT");
  const fs::path hdr = dir / ("HDR_" + opt_.name + ".INF");
  const size_t n = static_cast<size_t>(opt_.rows) * static_cast<size_t>(opt_.cols);
  const int total = file_frames();
  // hardware_concurrency() may return 0. The upper limit also bounds memory, as each worker has
  // its own frame buffer.
  const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));

  std::ofstream out(dat, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + dat.string());
  std::vector<std::vector<uint16_t>> frames(static_cast<size_t>(workers), std::vector<uint16_t>(n));
  std::vector<char> bytes(2 * n);
  std::vector<double> means;
  for (int first = 0; first < total; first += workers) {
    const int batch = std::min(workers, total - first);
    std::vector<std::thread> pool;
    for (int t = 0; t < batch; ++t) {
      // t is captured by value because the loop changes it; first can be a reference because the
      // threads are joined before it advances.
      pool.emplace_back([&, t] { frame_into(first + t, frames[static_cast<size_t>(t)].data()); });
    }
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < batch; ++t) {
      const std::vector<uint16_t>& f = frames[static_cast<size_t>(t)];
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        // Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
        bytes[2 * i] = static_cast<char>(f[i] & 0xff);
        bytes[2 * i + 1] = static_cast<char>(f[i] >> 8);
        sum += f[i];
      }
      // Skips the dark frame, so the first mean lines up with time point 0.
      if (first + t >= 1) means.push_back(static_cast<double>(sum) / static_cast<double>(n));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  out.close();
  // Stream errors persist, so this one check after closing also catches earlier failed writes.
  if (!out) throw std::runtime_error("cannot write " + dat.string());

  // Binary mode keeps the explicit line ends from being translated.
  std::ofstream h(hdr, std::ios::binary | std::ios::trunc);
  for (const auto& [k, v] : header_lines_with(means)) h << k << '=' << v << "\r\n";
  h.close();
  if (!h) throw std::runtime_error("cannot write " + hdr.string());
  return hdr;
}

cv::Mat SampleCapture::color_image() const {
  cv::Mat img(opt_.rows, opt_.cols, CV_8UC3);
  const int k = file_frames() + 1;  // its own noise, independent of the frames
  auto channel = [](double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (int r = 0; r < opt_.rows; ++r) {
    auto* px = img.ptr<cv::Vec3b>(r);
    for (int c = 0; c < opt_.cols; ++c) {
      const double g = noise_at(k, r, c);
      if (!is_plant(r, c)) {
        // Dark soil with a slow texture.
        const double tex = 6.0 * std::sin(c / 23.0) * std::cos(r / 31.0) + 4.0 * g;
        px[c] = {channel(38 + tex), channel(48 + tex), channel(58 + tex)};
        continue;
      }
      const double h = health_.at<double>(r, c);
      const double vein = vein_.at<double>(r, c);
      // Brighter fluorescence and veins lighten the leaf, from 0.75 up to 1.10.
      const double lum = 0.75 + 0.25 * clamp01(fm_.at<double>(r, c) / 3000.0) + 0.10 * vein;
      // Healthy leaves deep green, stressed ones yellow-green (B, G, R).
      const double b = (45 + 5 * (1 - h)) * lum + 3 * g;
      // As h drops from 1 to 0, red rises from 60 to 170 while green only goes from 150 to 175,
      // which turns the leaf yellow.
      const double gr = (150 + 25 * (1 - h)) * lum + 3 * g;
      const double rd = (60 + 110 * (1 - h)) * lum + 3 * g;
      px[c] = {channel(b), channel(gr), channel(rd)};
    }
  }
  return img;
}

fs::path SampleCapture::write_color_image(const fs::path& dir) const {
  fs::create_directories(dir);
  const fs::path png = dir / ("RGB_" + opt_.name + ".png");
  // imwrite picks the PNG format from the file extension.
  if (!cv::imwrite(png.string(), color_image())) {
    throw std::runtime_error("cannot write " + png.string());
  }
  return png;
}

}  // namespace vx::sample
