// The stages of an induction analysis on the default sample capture
// (1000 x 1300 pixels, 100 induction frames, 263 MB of frames): reading the
// frame file, one mask step, each induction map, histogram and colour map,
// TIFF and PNG writing. Every case reports the bytes of its input; the
// MemoryCopy cases copy the same number of bytes in memory and are the
// reference each stage is compared with (the ratio of the two times);
// MemoryCopyNewBuffer copies into freshly allocated memory, as a stage
// writing a new image does.
//
// The capture is written once per process into a temporary folder and read
// from the page cache, so frame-file reading measures decoding, not the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "capture/capture_reader.h"
#include "capture/header_parser.h"
#include "capture/image_writer.h"
#include "capture/measurement_core.h"
#include "core/image.h"
#include "core/logger.h"
#include "core/value.h"
#include "measurements/measurement_registrations.h"
#include "operations/framework/colormap.h"
#include "operations/framework/histogram.h"
#include "operations/framework/op_core.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "operations/result/photosynthesis/delta_ro_param.h"
#include "operations/result/photosynthesis/one_minus_ratio.h"
#include "operations/result/photosynthesis/perf_index_abs.h"
#include "operations/result/photosynthesis/vi.h"
#include "operations/result/photosynthesis/vj.h"
#include "sample_capture.h"

namespace {

namespace fs = std::filesystem;

// The frame reader of the measurement base, reachable from here.
struct FrameReader : vx::Measurement {
  FrameReader(std::string path, std::shared_ptr<const vx::Header> h)
      : vx::Measurement(std::move(path), std::move(h), nullptr) {}
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<FrameReader>(*this);
  }
  using vx::Measurement::_load_dat_file;
};

// The default sample on disk, loaded, masked by the automatic threshold and
// analysed once, so that each case can start from the stage before it.
struct Sample {
  fs::path dir;
  vx::sample::SampleCapture gen;
  fs::path header;
  fs::path dat;
  std::shared_ptr<vx::CaptureSet> capture;
  vx::Image mask;
  std::shared_ptr<vx::CaptureSet> masked;
  vx::ResultMap previous;  // every induction operation's record on `masked`
  int64_t pixels = 0;

  Sample() {
    dir = fs::temp_directory_path() / ("vx_bench_sample_" + std::to_string(::getpid()));
    header = gen.write(dir);
    dat = dir / ("PSD_" + gen.options().name + ".DAT");
    pixels = static_cast<int64_t>(gen.rows()) * gen.cols();
    vx::install_program_measurements();
    capture = vx::load_capture_group(header);
    mask = *auto_mask()->apply(*capture, std::nullopt, mask_params());
    masked = capture->apply_mask(mask, "unknown", std::nullopt, true);
    for (const std::string& key : induction_keys()) {
      previous[key] = result_operation(key)->run(*masked, &previous, run_params());
    }
  }
  ~Sample() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::unique_ptr<vx::MaskStepOperation> auto_mask() {
    return vx::get_mask_operation("auto_mask").create_mask_step();
  }
  static vx::ParamMap mask_params() {
    vx::ParamMap p;
    p["input_channel"] = "PSD/Fm";
    return p;
  }
  static std::unique_ptr<vx::ResultOperation> result_operation(const std::string& key) {
    return vx::get_result_operation(key).create_result_operation();
  }
  // The map, its statistics and its picture; no histogram.
  static vx::ParamMap run_params() {
    vx::ParamMap p;
    p["include_histogram"] = false;
    p["include_csv"] = false;
    return p;
  }
  // In dependency order.
  static const std::vector<std::string>& induction_keys() {
    static const std::vector<std::string> keys = {"photosynthesis.vj",
                                                  "photosynthesis.vi",
                                                  "photosynthesis.delta_ro_param",
                                                  "photosynthesis.perf_index_abs",
                                                  "photosynthesis.perf_index_total",
                                                  "photosynthesis.inv_f0_fi",
                                                  "photosynthesis.inv_f0_fj",
                                                  "photosynthesis.inv_fi_fm"};
    return keys;
  }

  const vx::Measurement& psd() const { return *masked->get_measurement("PSD"); }
  vx::Image frame(const std::string& name) const { return *masked->get_image("PSD", name); }
  vx::Image data(const std::string& key) const { return previous.at(key).data->at(key); }
  int64_t u16() const { return pixels * 2; }
  int64_t f32() const { return pixels * 4; }
};

Sample& sample() {
  static Sample s;
  return s;
}

// ------------------------------------------------------------ Reference

void memory_copy(benchmark::State& state, const std::function<int64_t()>& bytes_of) {
  const auto bytes = static_cast<size_t>(bytes_of());
  std::vector<char> src(bytes, 1);
  std::vector<char> dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The same copy into a new buffer each time, as a stage that returns a new
// image pays for its first touch of fresh memory.
void memory_copy_new_buffer(benchmark::State& state, const std::function<int64_t()>& bytes_of) {
  const auto bytes = static_cast<size_t>(bytes_of());
  std::vector<char> src(bytes, 1);
  for (auto _ : state) {
    std::unique_ptr<char[]> dst(new char[bytes]);
    std::memcpy(dst.get(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// ------------------------------------------------------- Frame-file reading

void BM_ReadFrameFileBytes(benchmark::State& state) {
  const Sample& s = sample();
  const auto bytes = static_cast<std::streamsize>(fs::file_size(s.dat));
  std::vector<char> buf(static_cast<size_t>(bytes));
  for (auto _ : state) {
    std::ifstream in(s.dat, std::ios::binary);
    in.read(buf.data(), bytes);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ReadFrameFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFrameFile(benchmark::State& state) {
  const Sample& s = sample();
  FrameReader reader(s.dat.string(), s.capture->header());
  for (auto _ : state) {
    auto frames = reader._load_dat_file();
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(s.dat)));
}
BENCHMARK(BM_ReadFrameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole capture load: header, frame file, frame means, fit and curve.
void BM_LoadCapture(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    auto capture = vx::load_capture_group(s.header);
    benchmark::DoNotOptimize(capture.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(s.dat)));
}
BENCHMARK(BM_LoadCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------- Mask step

void BM_MaskStepAutoThreshold(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    auto mask = Sample::auto_mask()->apply(*s.capture, std::nullopt, Sample::mask_params());
    benchmark::DoNotOptimize(mask->mat().data);
  }
  state.SetBytesProcessed(state.iterations() * s.u16());
}
BENCHMARK(BM_MaskStepAutoThreshold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The masked copy the result operations run on: every image of the
// measurement times the mask.
int64_t masked_image_bytes() {
  const Sample& s = sample();
  int64_t bytes = s.pixels;  // the mask
  for (const auto& [name, image] : *s.capture->get_measurement_images("PSD")) {
    if (name.find("visualisation") == std::string::npos) {
      bytes += static_cast<int64_t>(image.mat().total() * image.mat().elemSize());
    }
  }
  return bytes;
}

void BM_ApplyMask(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    auto masked = s.capture->apply_mask(s.mask, "unknown", std::nullopt, true);
    benchmark::DoNotOptimize(masked.get());
  }
  state.SetBytesProcessed(state.iterations() * masked_image_bytes());
}
BENCHMARK(BM_ApplyMask)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------- Induction maps

// The parameter image alone (the static calculation, or the shared
// complement function), its inputs in bytes.
void induction_map(benchmark::State& state, const std::function<vx::Image()>& map,
                   const std::function<int64_t()>& bytes) {
  sample();
  for (auto _ : state) {
    vx::Image image = map();
    benchmark::DoNotOptimize(image.mat().data);
  }
  state.SetBytesProcessed(state.iterations() * bytes());
}

// The operation's run as the executor calls it: map, statistics and
// colour-mapped picture, reusing earlier images from the previous results.
void induction_run(benchmark::State& state, const std::string& key,
                   const std::function<int64_t()>& bytes) {
  const Sample& s = sample();
  for (auto _ : state) {
    vx::ResultRecord r =
        Sample::result_operation(key)->run(*s.masked, &s.previous, Sample::run_params());
    if (r.error) state.SkipWithError(r.error->c_str());
    benchmark::DoNotOptimize(r.data);
  }
  state.SetBytesProcessed(state.iterations() * bytes());
}

// Bytes of the inputs of each member: frames (uint16) and earlier maps (float32).
int64_t frames_and_maps(int frames, int maps) {
  return frames * sample().u16() + maps * sample().f32();
}

void register_induction_cases() {
  using vx::Image;
  struct Case {
    std::string key;
    int frames;                  // uint16 frames read
    int maps;                    // float32 images of earlier members read
    std::function<Image()> map;  // empty: no separate calculation
  };
  const std::vector<Case> cases = {
      {"photosynthesis.vj", 3, 0, [] { return vx::VJ::_calculate_vj(*sample().masked).image; }},
      {"photosynthesis.vi", 3, 0, [] { return vx::VI::_calculate_vi(*sample().masked).image; }},
      {"photosynthesis.delta_ro_param", 2, 2,
       [] {
         const Sample& s = sample();
         return vx::DeltaR0::_calculate_delta_ro_param(*s.masked, s.data("photosynthesis.vi"),
                                                       s.data("photosynthesis.vj"))
             .image;
       }},
      {"photosynthesis.perf_index_abs", 2, 1,
       [] {
         const Sample& s = sample();
         return vx::PERF_INDEX_ABS::_calculate_perf_index_abs(*s.masked,
                                                              s.data("photosynthesis.vj"))
             .image;
       }},
      {"photosynthesis.perf_index_total", 0, 2, {}},
      {"photosynthesis.inv_f0_fi", 2, 0,
       [] { return vx::one_minus_ratio_image(sample().frame("F0"), sample().frame("Fi")); }},
      {"photosynthesis.inv_f0_fj", 2, 0,
       [] { return vx::one_minus_ratio_image(sample().frame("F0"), sample().frame("Fj")); }},
      {"photosynthesis.inv_fi_fm", 2, 0,
       [] { return vx::one_minus_ratio_image(sample().frame("Fi"), sample().frame("Fm")); }},
  };
  for (const Case& c : cases) {
    const std::string name = c.key.substr(c.key.find('.') + 1);
    auto bytes = [frames = c.frames, maps = c.maps] { return frames_and_maps(frames, maps); };
    if (c.map) {
      benchmark::RegisterBenchmark(("BM_InductionMap/" + name).c_str(), induction_map, c.map, bytes)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("BM_InductionRun/" + name).c_str(), induction_run, c.key, bytes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// --------------------------------------------------- Histogram, colour map

vx::ColormapOptions colormap_options() {
  const Sample& s = sample();
  return {.colormap_name = "Fv/fm Brenlow",
          .stretch = 10,
          .mask = s.mask,
          .value_range = vx::ValueRange{0.0, 1.0},
          .filename_legend = std::string("VJ Colormap"),
          .experiment_name = s.masked->name()};
}

void BM_Histogram(benchmark::State& state) {
  const Sample& s = sample();
  const vx::Image vj = s.data("photosynthesis.vj");
  for (auto _ : state) {
    auto h = vx::HistogramMixin::_generate_histogram(vj, s.mask, 256, {0.0, 1.0});
    benchmark::DoNotOptimize(h.hist_values.data());
  }
  state.SetBytesProcessed(state.iterations() * (s.f32() + s.pixels));
}
BENCHMARK(BM_Histogram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Colormap(benchmark::State& state) {
  const Sample& s = sample();
  const vx::Image vj = s.data("photosynthesis.vj");
  const vx::ColormapMixin colormaps;
  const vx::ColormapOptions options = colormap_options();
  for (auto _ : state) {
    auto picture = colormaps._apply_colormap(vj, options);
    benchmark::DoNotOptimize(picture->mat().data);
  }
  state.SetBytesProcessed(state.iterations() * (s.f32() + s.pixels));
}
BENCHMARK(BM_Colormap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistogramAndColormap(benchmark::State& state) {
  const Sample& s = sample();
  const vx::Image vj = s.data("photosynthesis.vj");
  const vx::ColormapMixin colormaps;
  const vx::ColormapOptions options = colormap_options();
  for (auto _ : state) {
    auto h = vx::HistogramMixin::_generate_histogram(vj, s.mask, 256, {0.0, 1.0});
    auto picture = colormaps._apply_colormap(vj, options);
    benchmark::DoNotOptimize(h.hist_values.data());
    benchmark::DoNotOptimize(picture->mat().data);
  }
  state.SetBytesProcessed(state.iterations() * (s.f32() + s.pixels));
}
BENCHMARK(BM_HistogramAndColormap)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ Image files

void BM_WriteTiffFrame(benchmark::State& state) {
  const Sample& s = sample();
  const vx::Image fm = *s.capture->get_image("PSD", "Fm");
  const fs::path path = s.dir / "bench_frame.tiff";
  for (auto _ : state) vx::save_image(path, fm, true, "tiff");
  state.SetBytesProcessed(state.iterations() * s.u16());
}
BENCHMARK(BM_WriteTiffFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

int64_t picture_bytes() {
  const auto& images = *sample().previous.at("photosynthesis.vj").images;
  const vx::Image& picture = std::get<vx::Image>(images.at("vj_colormap"));
  return static_cast<int64_t>(picture.mat().total() * picture.mat().elemSize());
}

void BM_WritePngPicture(benchmark::State& state) {
  const Sample& s = sample();
  const auto& images = *s.previous.at("photosynthesis.vj").images;
  const vx::Image picture = std::get<vx::Image>(images.at("vj_colormap"));
  const fs::path path = s.dir / "bench_picture.png";
  for (auto _ : state) vx::save_image(path, picture, true, "png");
  state.SetBytesProcessed(state.iterations() * picture_bytes());
}
BENCHMARK(BM_WritePngPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------- Registration

void register_reference_cases() {
  const std::vector<std::pair<std::string, std::function<int64_t()>>> sizes = {
      {"frame_file", [] { return static_cast<int64_t>(fs::file_size(sample().dat)); }},
      {"1_frame", [] { return sample().u16(); }},
      {"1_frame_and_mask", [] { return sample().u16() + sample().pixels; }},
      {"2_frames", [] { return frames_and_maps(2, 0); }},
      {"3_frames", [] { return frames_and_maps(3, 0); }},
      {"2_frames_1_map", [] { return frames_and_maps(2, 1); }},
      {"2_frames_2_maps", [] { return frames_and_maps(2, 2); }},
      {"2_maps", [] { return frames_and_maps(0, 2); }},
      {"1_map_and_mask", [] { return sample().f32() + sample().pixels; }},
      {"masked_images", masked_image_bytes},
      {"picture", picture_bytes},
  };
  for (const auto& [name, bytes] : sizes) {
    benchmark::RegisterBenchmark(("BM_MemoryCopy/" + name).c_str(), memory_copy, bytes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_MemoryCopyNewBuffer/" + name).c_str(), memory_copy_new_buffer,
                                 bytes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// Registered with the cases above, before benchmark_main runs.
[[maybe_unused]] const bool kRegistered =
    (register_induction_cases(), register_reference_cases(), true);

}  // namespace
