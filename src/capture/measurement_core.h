#pragma once
// The base class of every measurement type and the entry of its mask stack.
//
// A measurement holds the named images of one frame file (or one colour
// photograph), display metadata, the capture header and its own mask stack.
// Stored images are never written in place: copies of a measurement share
// pixel buffers, and masking builds new arrays.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/frame_stack.h"
#include "core/image.h"
#include "core/logger.h"
#include "core/ordered_map.h"
#include "core/value.h"

namespace vx {

class Header;

// Whether an image is a curve picture: its name holds "visualisation" in any
// letter case. Curve pictures are not cut, masked or counted as frames.
bool is_visualisation(std::string_view image_name);

// Named images in insertion order. An empty Image stands for an entry that
// holds no array: it is carried over by masking and cutting, never drawn.
using ImageSet = OrderedMap<std::string, Image>;
using ImageSetPtr = std::shared_ptr<ImageSet>;

// Pixel counts of one mask.
struct MaskStats {
  int64_t total_pixels = 0;
  int64_t masked_pixels = 0;
  double coverage_percent = 0.0;  // NaN for a mask without elements
  int rows = 0;
  int cols = 0;
  std::string operation;
  double timestamp = 0.0;

  // The counts and shape of `mask`; no operation, timestamp 0.
  static MaskStats of(const Image& mask);

  // "total_pixels", "masked_pixels", "coverage_percent", "shape" [rows, cols].
  ValueMap counts_map() const;
  // counts_map(), "operation", "timestamp".
  ValueMap to_map() const;
};

// One entry of a mask stack: the mask one mask operation produced.
struct MaskInfo {
  std::string operation_name;
  ValueMap operation_params;
  Image mask_array;  // bool, true where a pixel is kept
  int64_t mask_index = 0;
  double timestamp = 0.0;  // seconds since the Unix epoch

  // `timestamp` defaults to the current time.
  MaskInfo(std::string operation_name, ValueMap operation_params, Image mask_array,
           int64_t mask_index, std::optional<double> timestamp = std::nullopt);

  static double now();

  // "Mask 1: Edge Smooth V2".
  std::string get_display_name() const;
  // "M1:EDGE".
  std::string get_short_name() const;
  MaskStats get_mask_stats() const;
  // 8-bit thumbnail (0 / 255); `size` is (width, height).
  Image get_mask_preview_image(std::pair<int, int> size = {100, 100}) const;
  // The mask painted over `base_image` (2-D, or 3 or more channels), three
  // channels of the base's element type.
  Image get_mask_overlay_image(const Image& base_image,
                               std::array<double, 3> color = {255.0, 0.0, 0.0},
                               double alpha = 0.3) const;
  // The image with the pixels outside the mask set to 0.
  Image apply_to_image(const Image& image) const;
  // "operation_name", "operation_params", "mask_index", "timestamp", "stats".
  ValueMap to_dict() const;
};

// Images of one mask, ready for the panels.
struct MaskUiImages {
  ImageSet original;  // the measurement's images
  ImageSet masked;    // the masked set (empty when there is none)
  ImageSet overlay;   // the mask laid over each array image
  // Thumbnail under the mask key ("mask_<i>" or "combined"); absent only in
  // the "original" entry of get_all_ui_images().
  std::optional<ImageSet> mask_preview;
};
using AllUiImages = OrderedMap<std::string, MaskUiImages>;

class Measurement {
 public:
  using Frames = std::vector<Image>;

  // Class-level declarations, read by the measurement registry without an
  // instance. Every measurement type declares its own:
  //   static inline const std::optional<std::string> measurement_type = "PSD";
  //   static inline const std::vector<std::string> header_keys = {"DkOjip", "FvFm"};
  static inline const std::optional<std::string> measurement_type = std::nullopt;
  static inline const std::vector<std::string> header_keys = {};

  // An empty measurement; reads nothing. `logger_arg` defaults to the
  // program-wide logger.
  explicit Measurement(std::optional<std::string> filepath = std::nullopt,
                       std::shared_ptr<const Header> header = nullptr,
                       Logger* logger_arg = nullptr);
  virtual ~Measurement() = default;
  Measurement& operator=(const Measurement&) = delete;

  // A duplicate holding its own images, metadata, mask stack and cache (pixel
  // buffers are shared, never written). The images keep being the "combined"
  // cache entry when they were in the source. Every type gives its own, so
  // that masking and cropping never cut a copy down to the base:
  //   std::unique_ptr<Measurement> clone() const override {
  //     return std::make_unique<PSDMeasurement>(*this);
  //   }
  virtual std::unique_ptr<Measurement> clone() const = 0;

  Logger& logger() const { return *logger_; }
  const std::optional<std::string>& type() const { return type_; }
  const std::optional<std::string>& filepath() const { return filepath_; }
  const std::shared_ptr<const Header>& header() const { return header_; }

  ImageSet& images() { return *images_; }
  const ImageSet& images() const { return *images_; }
  // The image set object itself (it may be the "combined" cache entry).
  std::shared_ptr<const ImageSet> images_ptr() const { return images_; }
  // Makes `images` the measurement's image set, shared, not copied.
  void set_images(ImageSetPtr images);
  // Used when cutting: the new images replace the old ones, and the cache,
  // which described the old ones, keeps only the "combined" entry when that
  // was the image set itself (re-pointed to the new set).
  void replace_cut_images(ImageSetPtr images);

  ValueMap& metadata() { return metadata_; }
  const ValueMap& metadata() const { return metadata_; }

  // Every raw frame of the frame file, for the types that keep them.
  std::optional<FrameStack>& all_frames() { return all_frames_; }
  const std::optional<FrameStack>& all_frames() const { return all_frames_; }

  // The frames the frame file holds and the frames its header describes,
  // for the types whose header tells (nothing for the others).
  struct FrameCount {
    int64_t found = 0;
    int64_t described = 0;
    bool operator==(const FrameCount&) const = default;
  };
  const std::optional<FrameCount>& frame_count() const { return frame_count_; }

  const std::vector<MaskInfo>& masks() const { return masks_; }
  // The AND of the stack; absent while the stack is empty.
  const std::optional<Image>& mask() const { return mask_; }
  // A snapshot of the masked-image cache.
  OrderedMap<std::string, std::shared_ptr<const ImageSet>> _masked_images_cache() const;

  // The stored image, or nothing (logged) when the name is absent or holds
  // no array.
  std::optional<Image> get_image(const std::string& image_name) const;
  // The image as float32 divided by the largest value of its integer type.
  std::optional<Image> get_normalized_image(const std::string& image_name) const;

  // Mask stack.
  int64_t add_mask(const std::string& operation_name, const Image& mask_array,
                   const std::optional<ValueMap>& operation_params = std::nullopt);
  std::optional<Image> get_mask(int64_t mask_index) const;
  std::optional<Image> get_combined_mask(std::optional<int64_t> up_to_index = std::nullopt) const;
  void clear_masks();
  const MaskInfo* get_mask_info(int64_t mask_index) const;
  std::vector<std::string> list_masks() const;

  // Views for the interface.
  ImageSet get_mask_preview_images(std::pair<int, int> size = {100, 100}) const;
  MaskUiImages get_masked_images_for_ui(std::optional<int64_t> mask_index = std::nullopt) const;
  AllUiImages get_all_ui_images() const;
  std::vector<ValueMap> get_mask_summary_for_ui() const;

  // The images masked by one entry (or by the combined mask), cached under
  // "mask_<i>" (or "combined"). The cached set itself is returned. Filling
  // the cache is the only change a const measurement sees; it is guarded, so
  // const calls may come from several threads.
  std::shared_ptr<const ImageSet> get_masked_images(
      std::optional<int64_t> mask_index = std::nullopt, bool force_regenerate = false) const;
  static Image _apply_mask_to_image(const Image& image_data, const Image& mask_array);
  // Cuts one image to a box: the capture's crop hands its cutter to the copy.
  using ImageCutter = std::function<Image(const Image&)>;
  // Runs on the cut copy after the capture's crop has cut `images` and
  // `all_frames`; a type that holds more images (nested measurements) cuts
  // them with `cut`. The base holds none.
  virtual void _on_cropped(const ImageCutter& cut);

  // Pushes `mask`, replaces the images by their masked versions and runs the
  // type's hook.
  void apply_mask_operation(const Image& mask, const std::string& operation_name = "unknown",
                            const std::optional<ValueMap>& operation_params = std::nullopt,
                            bool skip_visualization = false);

  // Saving (defined in measurement_saving.cpp)
  // One image file (see vx::save_image); reads nothing of the instance.
  static std::string save_image(const std::filesystem::path& save_path, const Image& image_data,
                                bool high_quality = true, const std::string& format_type = "png");
  // One named image; the one named "RGB" is put into the codec's channel order.
  void _save_image_with_rgb_conversion(const std::filesystem::path& save_path,
                                       const Image& image_data, const std::string& image_name,
                                       bool high_quality = true,
                                       const std::string& format_type = "png") const;
  // Every image as PNG into path/TYPE (TYPE_N with a number); `type` is not
  // used. Failures are logged, never raised.
  virtual void save_images(const std::string& path, const std::string& type = "masked",
                           std::optional<int64_t> num_measurement = std::nullopt) const;
  // Every image as PNG or TIFF into base_path/subfolder/TYPE[_N]; that folder,
  // or nothing when there was nothing to save or a failure was logged. The
  // images before a failure stay; `saved_images`, when given, is set to the
  // number of images put in place.
  std::optional<std::string> save_raw_images(const std::string& base_path,
                                             std::optional<int64_t> num_measurement = std::nullopt,
                                             const std::string& format_type = "png",
                                             bool high_quality = true,
                                             const std::string& subfolder = "raw_images",
                                             size_t* saved_images = nullptr) const;
  void save_all_images(const std::string& path, const std::string& type = "masked",
                       std::optional<int64_t> num_measurement = std::nullopt,
                       bool include_raw = true) const;
  // The images masked by one entry (or the combined mask) into
  // base_path/masked_images/<folder>; failures of the writer are raised.
  std::optional<std::string> save_masked_images(const std::string& base_path,
                                                std::optional<int64_t> mask_index = std::nullopt,
                                                const std::string& format_type = "png",
                                                bool high_quality = true) const;
  std::vector<std::string> save_all_masks_images(const std::string& base_path,
                                                 const std::string& format_type = "png",
                                                 bool high_quality = true) const;

 protected:
  // For measurement types: `type` is the class's measurement_type.
  Measurement(std::optional<std::string> type, std::optional<std::string> filepath,
              std::shared_ptr<const Header> header, Logger* logger_arg);
  // Duplicates the image sets (not the pixels), keeping which of them are one
  // and the same set.
  Measurement(const Measurement& other);

  // The frames of the file at `filepath`, sized by the header's ImageRows and
  // ImageCols, in file order. The frames are views of one buffer of the
  // file's size. A file holding far more frames than the header describes
  // (_check_frame_count) or than the frame size makes sensible is refused
  // before anything is allocated.
  Frames _load_dat_file() const;
  // The same frames held as the file lays them out (see FrameStack), with
  // the sum of each frame's samples: the file is read without transposing.
  FrameStack _load_frame_stack() const;
  // Called with the number of frames in the file before they are read; the
  // types whose header gives a frame count raise when the file holds far
  // more. The base accepts every count.
  virtual void _check_frame_count(int64_t frames_in_file) const;

  // Bookkeeping per frame, and the least a file may spend on it: a file of
  // tiny frames may not cost much more memory than it holds.
  static constexpr int64_t kFrameOverheadBytes = 512;
  static constexpr int64_t kFrameOverheadAllowance = int64_t{16} << 20;
  // Memory a measurement and its analysis take beside the frames read into
  // memory, in bytes a pixel of one frame: the images it makes and the
  // analysis's working copies (bench/induction_workflow.yaml takes about 45
  // more for each pixel on captures of 1.3 and 5.2 megapixels).
  static constexpr int64_t kMeasurementBytesPerPixel = 60;
  // Most memory one measurement of a capture may take.
  static constexpr int64_t kMaxMeasurementBytes = 8'000'000'000;
  // The bytes a pixel the frame reader counts beside the frames it reads
  // into memory: kMeasurementBytesPerPixel; a reader that makes no images
  // of its frames counts fewer.
  virtual int64_t _working_bytes_per_pixel() const { return kMeasurementBytesPerPixel; }

  // Runs after a mask has been applied; the base does nothing.
  virtual void _on_mask_applied(const Image& mask, bool skip_visualization = false);

  void set_frame_count(FrameCount count) { frame_count_ = count; }

 private:
  struct FrameFile;
  // The frame file opened and sized, its frame count checked, and the
  // memory reading it takes (the frames too when they are read into
  // memory) against the memory at hand.
  FrameFile open_frame_file(bool frames_in_memory) const;
  void _update_combined_mask();
  ImageSetPtr masked_images(std::optional<int64_t> mask_index, bool force_regenerate) const;

  Logger* logger_;
  std::optional<std::string> type_;
  std::optional<std::string> filepath_;
  std::shared_ptr<const Header> header_;
  ImageSetPtr images_;
  ValueMap metadata_;
  std::vector<MaskInfo> masks_;
  std::optional<Image> mask_;
  mutable std::mutex cache_mutex_;
  mutable OrderedMap<std::string, ImageSetPtr> cache_;
  std::optional<FrameStack> all_frames_;
  std::optional<FrameCount> frame_count_;
};

}  // namespace vx
