#pragma once
// One capture in memory: its header and one measurement per type code, in
// load order. A capture is not changed once it is shared (as
// std::shared_ptr<const CaptureSet>): masking and cutting return new
// captures, and what a mask step finds comes back from the step
// (MaskStepOperation::findings) for the masked capture made after it.
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "core/image.h"
#include "core/ordered_map.h"
#include "core/value.h"

namespace vx {

// Two frame files of one type code beside a header: the loader keeps the one
// listed later and says which one it passed over.
struct ReplacedFrameFile {
  std::string type_code;
  std::filesystem::path replaced;  // listed first, loaded and then replaced
  std::filesystem::path kept;      // listed later, the measurement's file
  bool operator==(const ReplacedFrameFile&) const = default;
};

class CaptureSet {
 public:
  // Type code ("PSD", ...) to measurement, in load order.
  using Measurements = OrderedMap<std::string, std::shared_ptr<const Measurement>>;

  explicit CaptureSet(std::string name, std::shared_ptr<const Header> header = nullptr,
                      Measurements measurements = {}, ImageSet bands = {});

  // Always fails: captures are built by the capture loader.
  [[noreturn]] static std::shared_ptr<CaptureSet> from_file(const std::filesystem::path& inf_path);

  const std::string& name() const { return name_; }
  // None for a photograph; derived captures share their source's header.
  const std::shared_ptr<const Header>& header() const { return header_; }
  const Measurements& measurements() const { return measurements_; }
  // Extra named bands, looked up before the measurements' images.
  const ImageSet& _bands() const { return bands_; }
  // The mask a derived capture was made with.
  const std::optional<Image>& mask() const { return mask_; }
  // Findings of mask and region operations, for the result operations.
  const ValueMap& operation_metadata() const { return operation_metadata_; }
  // For the capture's maker, before the capture is shared.
  ValueMap& operation_metadata() { return operation_metadata_; }
  // The frame files the loader replaced by later ones, in load order.
  const std::vector<ReplacedFrameFile>& replaced_frame_files() const {
    return replaced_frame_files_;
  }
  void set_replaced_frame_files(std::vector<ReplacedFrameFile> files) {
    replaced_frame_files_ = std::move(files);
  }
  // A mask operation's drawing, attached by the controller.
  const std::optional<Image>& viz_overlay() const { return viz_overlay_; }
  void set_viz_overlay(std::optional<Image> overlay) { viz_overlay_ = std::move(overlay); }

  // (rows, cols) of the first frame-shaped image ("visualisation" pictures skipped).
  std::optional<std::pair<int, int>> get_shape() const;
  const Measurement* get_measurement(const std::string& measurement_type) const;
  std::vector<std::string> get_measurement_types() const;
  bool has_measurement(const std::string& measurement_type) const;
  // The measurement's own image set, or null.
  const ImageSet* get_measurement_images(const std::string& measurement_type) const;
  std::optional<Image> get_image(const std::string& measurement_type,
                                 const std::string& image_name) const;
  // From the bands first, else the first measurement holding the name;
  // KeyError "Band '<name>' not found" otherwise.
  Image get_band(const std::string& name) const;
  // All-false bool mask of the frame size (0 x 0 without frame-shaped images).
  Image empty_mask() const;

  // A new capture "<name>_masked" whose measurements are copies masked by
  // `mask`; this capture is not changed. Its operation_metadata is this
  // capture's with `findings` (what the steps that made `mask` found) added
  // or replacing entries of the same key.
  std::shared_ptr<CaptureSet> apply_mask(
      const Image& mask, const std::string& operation_name = "unknown",
      const std::optional<ValueMap>& operation_params = std::nullopt,
      bool skip_visualization = false, const ValueMap& findings = {}) const;
  // A new capture "<name>_cropped" cut to `bbox` ({"x", "y", "width",
  // "height"}: column and row of the top-left corner, whole pixels). The box
  // is clipped to each image; curve pictures are carried over uncut. Each
  // copy's _on_cropped() then cuts the images it holds beyond those.
  std::shared_ptr<CaptureSet> crop(const ValueMap& bbox) const;
  // A copy for one reader: the images whose pixels are not made yet
  // (deferred) are new deferred images of the same pixels, so that what the
  // reader makes whole is kept by the copy alone and goes with it, and this
  // capture keeps none of it. Null when every image holds its pixels.
  std::shared_ptr<const CaptureSet> reading_copy() const;
  // What one reader (an operation, a mask step) reads: its reading copy,
  // else the capture itself; what the reader makes whole goes with it.
  class Reading {
   public:
    explicit Reading(const CaptureSet& capture)
        : copy_(capture.reading_copy()), capture_(copy_ ? *copy_ : capture) {}
    const CaptureSet& capture() const { return capture_; }

   private:
    std::shared_ptr<const CaptureSet> copy_;
    const CaptureSet& capture_;
  };

  const CaptureSet& image_stack() const { return *this; }

  // "CaptureSet(name=A1, measurements=[PSD, CLR])".
  std::string str() const;

 private:
  std::string name_;
  std::shared_ptr<const Header> header_;
  Measurements measurements_;
  ImageSet bands_;
  std::optional<Image> mask_;
  ValueMap operation_metadata_;
  std::optional<Image> viz_overlay_;
  std::vector<ReplacedFrameFile> replaced_frame_files_;
};

std::ostream& operator<<(std::ostream& os, const CaptureSet& capture);

}  // namespace vx
