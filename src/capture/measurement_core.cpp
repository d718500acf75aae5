/*
 * Keeps a stack of boolean masks over a measurement's named images and derives masked images,
 * previews, overlays and summaries from them. A new mask goes onto masks_, empties cache_ and
 * rebuilds mask_, the logical AND of the whole stack; masked_images() then multiplies the images
 * by one mask or by mask_ and caches the resulting set under a key. apply_mask_operation() runs
 * that whole path and makes the masked set the current images_, so images_ and the "combined"
 * cache entry can be one shared object. cache_ is guarded by cache_mutex_, which is not recursive,
 * so code holding it must not call a method that locks it again.
 */
#include "capture/measurement_core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <unordered_map>
#include <vector>

#include "capture/header_parser.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {

// Matches the word anywhere in the name and in any letter case, so "Phase_Visualisation_2" counts,
// but the spelling with a "z" does not. Masking and overlays both use this test to leave such
// pictures alone.
bool is_visualisation(std::string_view image_name) {
  return text::contains_ci(image_name, "visualisation");
}

namespace {

// A mask as 0/1 bytes: bool masks as they are, other types true where non-zero.
Image bool_mask(const Image& mask) {
  // One flag per pixel is required, so a mask with several channels is refused before any
  // conversion instead of being merged into one.
  if (mask.channels() > 1) {
    throw ValueError("A mask must be a 2-D array, got shape " + mask.shape_text());
  }
  return mask.dtype() == DType::Bool ? mask : arr::astype(mask, DType::Bool);
}

// The image with the pixels outside the mask set to 0. An image whose
// pixels are not made yet gives one made on first use from the same rows of
// the two, so that masking a photograph's images costs nothing until they
// are read.
Image masked_image(const Image& image, const Image& mask) {
  const Image on = bool_mask(mask);
  if (image.holds_pixels() || image.empty()) return arr::multiply_mask(image, on);
  // The size is checked now because the deferred branch does no work yet; without this a mismatch
  // would surface only when somebody first reads the pixels.
  if (!image.same_size(on)) {
    throw ValueError(shape_mismatch("the image", image, "the mask", on));
  }
  // The lambda holds both images by value, as it can run long after this function has returned.
  // Each call masks only the block of rows asked for, taking the same rows from image and mask.
  // The colour order mark is passed on by hand, since a deferred image is described only by its
  // size, type and channels.
  return Image::deferred(
             image.rows(), image.cols(), image.dtype(), image.channels(),
             [image, on](const cv::Range& rows, cv::Mat& out) {
               arr::multiply_mask(image.row_block(rows), on.row_block(rows)).mat().copyTo(out);
             })
      .with_rgb_order(image.rgb_order());
}

// 255 where the mask is true, resized (nearest neighbour) to `size` =
// (width, height) unless (rows, cols) already equals it.
Image preview_of(const Image& mask, std::pair<int, int> size) {
  cv::Mat out;
  // The comparison turns the 0/1 bytes into 0/255, which is what makes the mask visible as an
  // 8-bit picture.
  cv::compare(bool_mask(mask).mat(), 0, out, cv::CMP_NE);
  if (out.rows != size.first || out.cols != size.second) {
    cv::Mat resized;
    // Nearest neighbour keeps the preview to the two values 0 and 255; an interpolating resize
    // would add greys along the mask's edges.
    cv::resize(out, resized, cv::Size(size.first, size.second), 0, 0, cv::INTER_NEAREST);
    out = resized;
  }
  return Image(out, DType::UInt8);
}

// The first `n` characters of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  // i counts bytes while count counts characters. Each round steps over a lead byte and then over
  // its continuation bytes (10xxxxxx), so a character is never split: for "Éclat" and n = 4 the
  // loop ends at i = 5, because "É" takes two bytes, and gives "Écla". Shorter text comes back
  // whole.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// The divisor for get_normalized_image(). Bool and floating types have no entry and throw
// ValueError. The Int64 limit cannot be held exactly in a double and rounds up to 2^63.
double largest_of(DType t) {
  switch (t) {
    case DType::UInt8: return 255.0;
    case DType::Int8: return 127.0;
    case DType::UInt16: return 65535.0;
    case DType::Int16: return 32767.0;
    case DType::Int32: return 2147483647.0;
    case DType::Int64: return static_cast<double>(std::numeric_limits<int64_t>::max());
    default: throw ValueError(std::string("Invalid integer data type '") + dtype_name(t) + "'.");
  }
}

}  // namespace

// ---------------------------------------------------------------- MaskInfo

MaskStats MaskStats::of(const Image& mask) {
  MaskStats s;
  // Counts elements, not pixels, when there are several channels. The product is taken in 64 bits.
  // A 100 x 200 mask with 5000 elements set has 20000 in total and a coverage of 25.0.
  s.total_pixels = static_cast<int64_t>(mask.total()) * std::max(mask.channels(), 1);
  s.masked_pixels = mask.empty() ? 0 : arr::count_nonzero(mask);
  s.coverage_percent =
      static_cast<double>(s.masked_pixels) / static_cast<double>(s.total_pixels) * 100.0;
  s.rows = mask.rows();
  s.cols = mask.cols();
  return s;
}

// Leaves out operation and timestamp, so it also suits the combined mask, which belongs to no
// single operation.
ValueMap MaskStats::counts_map() const {
  ValueMap m;
  m["total_pixels"] = total_pixels;
  m["masked_pixels"] = masked_pixels;
  m["coverage_percent"] = coverage_percent;
  m["shape"] = Value::list({rows, cols});
  return m;
}

ValueMap MaskStats::to_map() const {
  ValueMap m = counts_map();
  m["operation"] = operation;
  m["timestamp"] = timestamp;
  return m;
}

// mask_index_ is the zero-based position in the stack, or -1 for the temporary combined entry
// built for the UI. Without a timestamp the moment of construction is taken.
MaskInfo::MaskInfo(std::string operation_name_, ValueMap operation_params_, Image mask_array_,
                   int64_t mask_index_, std::optional<double> timestamp_)
    : operation_name(std::move(operation_name_)),
      operation_params(std::move(operation_params_)),
      mask_array(std::move(mask_array_)),
      mask_index(mask_index_),
      timestamp(timestamp_ ? *timestamp_ : now()) {}

// Seconds since the system clock's epoch, with the fraction kept by the double.
double MaskInfo::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Underscores become spaces before the title casing, so that it sees separate words. The number
// shown is one higher than the index: index 2 reads "Mask 3".
std::string MaskInfo::get_display_name() const {
  std::string name = operation_name;
  std::replace(name.begin(), name.end(), '_', ' ');
  return "Mask " + std::to_string(mask_index + 1) + ": " + text::title(name);
}

// Index 0 with the operation "threshold" gives "M1:THRE". The cut is made by characters, so a name
// with accents stays valid UTF-8.
std::string MaskInfo::get_short_name() const {
  return "M" + std::to_string(mask_index + 1) + ":" + text::upper(first_chars(operation_name, 4));
}

// MaskStats::of() knows only the pixels; the operation and its time are added here from the entry.
MaskStats MaskInfo::get_mask_stats() const {
  MaskStats s = MaskStats::of(mask_array);
  s.operation = operation_name;
  s.timestamp = timestamp;
  return s;
}

Image MaskInfo::get_mask_preview_image(std::pair<int, int> size) const {
  return preview_of(mask_array, size);
}

Image MaskInfo::get_mask_overlay_image(const Image& base_image, std::array<double, 3> color,
                                       double alpha) const {
  const DType t = base_image.dtype();
  cv::Mat base;
  if (base_image.channels() == 1) {
    // The grey to colour conversion accepts only these three depths, so other types are turned
    // away first with an error that names the type.
    if (t != DType::UInt8 && t != DType::UInt16 && t != DType::Float32) {
      throw TypeError(std::string("Cannot convert a ") + dtype_name(t) +
                      " image to three channels");
    }
    cv::cvtColor(base_image.mat(), base, cv::COLOR_GRAY2RGB);
  } else {
    if (t == DType::Bool || t == DType::Int64) {
      throw TypeError(std::string("Cannot blend a ") + dtype_name(t) + " image");
    }
    if (base_image.channels() < 3) {
      throw ValueError("An overlay needs three channels, got shape " + base_image.shape_text());
    }
    if (base_image.channels() == 3) {
      base = base_image.mat().clone();
    } else {
      // mixChannels needs its destination allocated beforehand. The pairs below copy channels 0, 1
      // and 2 to the same places; a fourth channel, such as alpha, is dropped.
      base.create(base_image.rows(), base_image.cols(), CV_MAKETYPE(base_image.mat().depth(), 3));
      const int from_to[] = {0, 0, 1, 1, 2, 2};
      cv::mixChannels(&base_image.mat(), 1, &base, 1, from_to, 3);
    }
  }
  if (!base_image.same_size(mask_array))
    throw ValueError(shape_mismatch("the image", base_image, "the mask", mask_array));
  cv::Mat overlay = cv::Mat::zeros(base.size(), base.type());
  // Only pixels inside the mask get the colour; the rest of the overlay stays black. The colour's
  // parts go to the channels by position, whatever colour order the base has.
  overlay.setTo(cv::Scalar(color[0], color[1], color[2]), bool_mask(mask_array).mat());
  cv::Mat out;
  // Each value becomes base * (1 - alpha) + overlay * alpha, so pixels outside the mask are
  // darkened as well. With alpha 0.3 and a base value of 200, a pixel outside gives 140, and one
  // inside with a colour part of 250 gives 140 + 75 = 215.
  cv::addWeighted(base, 1.0 - alpha, overlay, alpha, 0.0, out);
  return Image(out, t);
}

Image MaskInfo::apply_to_image(const Image& image) const { return masked_image(image, mask_array); }

// Describes the mask through its statistics; the mask's pixels are not part of the map.
ValueMap MaskInfo::to_dict() const {
  ValueMap m;
  m["operation_name"] = operation_name;
  m["operation_params"] = operation_params;
  m["mask_index"] = mask_index;
  m["timestamp"] = timestamp;
  m["stats"] = get_mask_stats().to_map();
  return m;
}

// ------------------------------------------------------------- Measurement

Measurement::Measurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                         Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {}

// images_ starts as an empty set, never null, because the other methods dereference it without a
// test. A null logger falls back to the global one; the pointer is kept as given, so a logger
// passed in must outlive the measurement and its copies.
Measurement::Measurement(std::optional<std::string> type, std::optional<std::string> filepath,
                         std::shared_ptr<const Header> header, Logger* logger_arg)
    : logger_(logger_arg ? logger_arg : &vx::logger) {
  logger_->debug("Initializing new measurement");
  type_ = std::move(type);
  filepath_ = std::move(filepath);
  header_ = std::move(header);
  images_ = std::make_shared<ImageSet>();
}

Measurement::Measurement(const Measurement& o)
    : logger_(o.logger_),
      type_(o.type_),
      filepath_(o.filepath_),
      header_(o.header_),
      metadata_(o.metadata_),
      masks_(o.masks_),
      mask_(o.mask_),
      all_frames_(o.all_frames_),
      frame_count_(o.frame_count_) {
  // A set held in several places (the images and the "combined" entry) is
  // duplicated once.
  std::lock_guard<std::mutex> lock(o.cache_mutex_);
  // Maps each source set to its one duplicate. If images_ and the "combined" entry are the same
  // object in the source, they are the same object in the copy too, which replace_cut_images()
  // relies on when it compares the pointers.
  std::unordered_map<const ImageSet*, ImageSetPtr> copies;
  auto dup = [&](const ImageSetPtr& p) {
    auto [it, fresh] = copies.try_emplace(p.get());
    if (fresh) it->second = std::make_shared<ImageSet>(*p);
    return it->second;
  };
  images_ = dup(o.images_);
  for (const auto& [key, set] : o.cache_) cache_[key] = dup(set);
}

// Null becomes an empty set, which keeps images_ dereferenceable. The cache is not touched here,
// and no lock is taken, so replace_cut_images() can call this while holding the mutex.
void Measurement::set_images(ImageSetPtr images) {
  images_ = images ? std::move(images) : std::make_shared<ImageSet>();
}

void Measurement::replace_cut_images(ImageSetPtr images) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = cache_.find("combined");
  // Compared by pointer, and before the cache is emptied and images_ replaced, since either step
  // would destroy the answer.
  const bool was_combined = it != cache_.end() && it->second == images_;
  cache_.clear();
  set_images(std::move(images));
  // The cut images already carry the combined mask. Registering them again lets the next request
  // for the combined set return them directly instead of masking anew.
  if (was_combined) cache_["combined"] = images_;
}

// A missing name and a stored but empty image are treated alike: an error is logged and nothing is
// returned.
std::optional<Image> Measurement::get_image(const std::string& image_name) const {
  auto it = images_->find(image_name);
  if (it == images_->end() || it->second.empty()) {
    logger_->error("Image " + image_name + " not found in measurement");
    return std::nullopt;
  }
  return it->second;
}

std::optional<Image> Measurement::get_normalized_image(const std::string& image_name) const {
  const std::optional<Image> img = get_image(image_name);
  if (!img) return std::nullopt;
  // Looked up before the conversion, so an unsupported type throws before any pixels are copied.
  // Division is by the type's limit, not by the image's own maximum: a uint8 value of 51 becomes
  // 0.2 in every image. Negative values of signed types stay negative.
  const float top = static_cast<float>(largest_of(img->dtype()));
  Image out = arr::astype(*img, DType::Float32);
  // Channels lie interleaved within a row, so one loop over cols * channels elements covers them
  // all.
  const int width = out.cols() * out.channels();
  for (int r = 0; r < out.rows(); ++r) {
    float* p = out.mutable_row<float>(r);
    for (int c = 0; c < width; ++c) p[c] = p[c] / top;
  }
  return out;
}

// -------------------------------------------------------------- Mask stack

int64_t Measurement::add_mask(const std::string& operation_name, const Image& mask_array,
                              const std::optional<ValueMap>& operation_params) {
  Image mask =
      mask_array.dtype() == DType::Bool ? mask_array : arr::astype(mask_array, DType::Bool);
  // The index is the stack's size before the append, so it always equals the entry's position, and
  // get_mask_info() can look it up directly.
  const int64_t index = static_cast<int64_t>(masks_.size());
  masks_.emplace_back(operation_name, operation_params ? *operation_params : ValueMap{},
                      std::move(mask), index);
  {
    // A new mask makes the cached combined set stale, so all sets are dropped. The lock ends with
    // this block, before the combined mask is rebuilt.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cache_.clear();
  }
  _update_combined_mask();
  const MaskInfo& entry = masks_.back();
  logger_->info("Added mask " + std::to_string(entry.mask_index) + ": " + entry.get_display_name());
  logger_->info("MASK DEBUG: Added mask to measurement object ID " +
                std::to_string(reinterpret_cast<uintptr_t>(this)) +
                " (type: " + type_.value_or("None") + ")");
  logger_->info("MASK DEBUG: Total masks now: " + std::to_string(masks_.size()));
  return entry.mask_index;
}

std::optional<Image> Measurement::get_mask(int64_t mask_index) const {
  const MaskInfo* info = get_mask_info(mask_index);
  if (!info) return std::nullopt;
  return info->mask_array;
}

// Combines masks 0 to up_to_index inclusive. With three masks, 0 gives the first alone, 1 the
// first two, and 99 is lowered to 2 and gives all; a negative index or an empty stack gives
// nothing.
std::optional<Image> Measurement::get_combined_mask(std::optional<int64_t> up_to_index) const {
  if (masks_.empty()) return std::nullopt;
  const int64_t last = static_cast<int64_t>(masks_.size()) - 1;
  const int64_t up_to = std::min(up_to_index.value_or(last), last);
  if (up_to < 0) return std::nullopt;
  // Cloned so that the result has its own pixels even when only one mask takes part; a caller
  // changing it would otherwise reach the stored mask.
  Image combined = bool_mask(masks_[0].mask_array).clone();
  for (int64_t i = 1; i <= up_to; ++i) {
    const Image next = bool_mask(masks_[static_cast<size_t>(i)].mask_array);
    if (!next.same_size(combined)) {
      throw ValueError(
          shape_mismatch("the combined mask", combined, "mask " + std::to_string(i), next));
    }
    cv::Mat both;
    // Both sides hold 0/1 bytes, so the bitwise AND is also the logical one and the result is
    // again a valid bool image. A pixel survives only if every mask keeps it.
    cv::bitwise_and(combined.mat(), next.mat(), both);
    combined = Image(both, DType::Bool);
  }
  return combined;
}

// Must run after each change to masks_, because masked_images() reads mask_ and does not look at
// the stack for the combined case.
void Measurement::_update_combined_mask() { mask_ = get_combined_mask(); }

// Empties the stack, the combined mask and the cache together. images_ is left alone, so pixels
// that apply_mask_operation() has set to 0 stay 0.
void Measurement::clear_masks() {
  if (!masks_.empty()) {
    logger_->warning("MASK LOSS WARNING: clear_masks() called on measurement " +
                     type_.value_or("None") + " - clearing " + std::to_string(masks_.size()) +
                     " masks!");
  }
  masks_.clear();
  mask_.reset();
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cache_.clear();
  }
  logger_->info("Cleared all masks from measurement");
}

// Returns a pointer into masks_, or null for an index outside the stack. Do not keep it across
// add_mask() or clear_masks(), which can move or destroy the entries.
const MaskInfo* Measurement::get_mask_info(int64_t mask_index) const {
  if (mask_index < 0 || mask_index >= static_cast<int64_t>(masks_.size())) return nullptr;
  return &masks_[static_cast<size_t>(mask_index)];
}

std::vector<std::string> Measurement::list_masks() const {
  std::vector<std::string> names;
  for (const MaskInfo& m : masks_) names.push_back(m.get_display_name());
  return names;
}

// ----------------------------------------------------------- Masked images

OrderedMap<std::string, std::shared_ptr<const ImageSet>> Measurement::_masked_images_cache() const {
  // The map is copied under the lock, so the caller can walk it freely while the cache changes.
  // The image sets themselves are shared, not duplicated.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  OrderedMap<std::string, std::shared_ptr<const ImageSet>> copy;
  for (const auto& [key, set] : cache_) copy[key] = set;
  return copy;
}

std::shared_ptr<const ImageSet> Measurement::get_masked_images(std::optional<int64_t> mask_index,
                                                               bool force_regenerate) const {
  return masked_images(mask_index, force_regenerate);
}

ImageSetPtr Measurement::masked_images(std::optional<int64_t> mask_index,
                                       bool force_regenerate) const {
  // Held until the set is stored, so two callers asking for the same key do not both build it.
  // get_mask() below takes no lock, which is why it can be called here.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  const std::string key = mask_index ? "mask_" + std::to_string(*mask_index) : "combined";
  if (!force_regenerate) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      logger_->debug("Using cached masked images for " + key);
      return it->second;
    }
  }
  std::optional<Image> mask;
  if (mask_index) {
    mask = get_mask(*mask_index);
    if (!mask) {
      logger_->error("Mask index " + std::to_string(*mask_index) + " not found");
      // The empty set is returned without being cached, so a later request looks for the mask
      // again.
      return std::make_shared<ImageSet>();
    }
  } else {
    // The combined mask kept since the last mask was added, not a new copy.
    mask = mask_;
    if (!mask) {
      logger_->warning("No masks available for generating masked images");
      return std::make_shared<ImageSet>();
    }
  }
  // The images are masked side by side, then kept in their order.
  std::vector<std::pair<const std::string*, const Image*>> sources;
  // Summed in 64 bits, as several large images together can exceed an int.
  int64_t pixels = 0;
  for (const auto& [name, img] : *images_) {
    sources.emplace_back(&name, &img);
    pixels += static_cast<int64_t>(img.rows()) * img.cols();
  }
  // Every image has its own slot for its result and its failure, so the parallel rounds write to
  // separate elements and need no lock.
  std::vector<Image> done(sources.size());
  std::vector<std::exception_ptr> failures(sources.size());
  parallel_loop(cv::Range(0, static_cast<int>(sources.size())), pixels, [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const auto [name, img] = sources[static_cast<size_t>(i)];
      try {
        done[static_cast<size_t>(i)] =
            is_visualisation(*name) || img->empty() ? *img : _apply_mask_to_image(*img, *mask);
      } catch (...) {
        // Kept instead of thrown, so that which error the caller sees depends on the order of the
        // images and not on which thread failed first.
        failures[static_cast<size_t>(i)] = std::current_exception();
      }
    }
  });
  // The first image's failure in order, as if masked one after the other.
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  auto masked = std::make_shared<ImageSet>();
  for (size_t i = 0; i < sources.size(); ++i) (*masked)[*sources[i].first] = std::move(done[i]);
  // Reached only when no image failed, so a partly masked set never enters the cache.
  cache_[key] = masked;
  logger_->debug("Generated masked images using " + key + " (" + std::to_string(masked->size()) +
                 " images)");
  return masked;
}

Image Measurement::_apply_mask_to_image(const Image& image_data, const Image& mask_array) {
  return masked_image(image_data, mask_array);
}

// Does nothing here. It is called as the last step of apply_mask_operation(), when images_ already
// holds the masked set.
void Measurement::_on_mask_applied(const Image&, bool) {}

void Measurement::_on_cropped(const ImageCutter&) {}

void Measurement::apply_mask_operation(const Image& mask, const std::string& operation_name,
                                       const std::optional<ValueMap>& operation_params,
                                       bool skip_visualization) {
  // Must come first: it empties the cache and rebuilds mask_, so the next line generates a set
  // with the new mask included.
  add_mask(operation_name, mask, operation_params ? *operation_params : ValueMap{});
  ImageSetPtr masked = masked_images(std::nullopt, false);
  // images_ and the "combined" entry now share one object. The next mask therefore works on pixels
  // already masked, which agrees with the AND of the stack, as zeros stay zero. An empty result
  // leaves images_ as it was.
  if (!masked->empty()) images_ = masked;
  _on_mask_applied(mask, skip_visualization);
}

// ----------------------------------------------------------------- Views

ImageSet Measurement::get_mask_preview_images(std::pair<int, int> size) const {
  ImageSet previews;
  for (const MaskInfo& m : masks_) {
    previews["mask_" + std::to_string(m.mask_index)] = m.get_mask_preview_image(size);
  }
  // With a single mask the combined preview would only repeat it, so it is added from two masks
  // on.
  if (masks_.size() > 1) {
    if (std::optional<Image> combined = get_combined_mask()) {
      previews["combined"] = preview_of(*combined, size);
    }
  }
  return previews;
}

MaskUiImages Measurement::get_masked_images_for_ui(std::optional<int64_t> mask_index) const {
  MaskUiImages out;
  out.original = *images_;
  out.mask_preview = ImageSet{};
  if (masks_.empty()) return out;

  std::optional<MaskInfo> transient;
  const MaskInfo* chosen = nullptr;
  std::string key;
  if (mask_index && *mask_index >= 0 && *mask_index < static_cast<int64_t>(masks_.size())) {
    chosen = &masks_[static_cast<size_t>(*mask_index)];
    key = "mask_" + std::to_string(*mask_index);
  } else {
    // The optional owns the temporary entry and keeps it alive as long as chosen points to it. The
    // stack is not empty here and no upper index is given, so get_combined_mask() has a value to
    // dereference.
    transient.emplace("combined", ValueMap{}, *get_combined_mask(), -1);
    chosen = &*transient;
    key = "combined";
  }
  out.masked = *get_masked_images(mask_index);
  for (const auto& [name, img] : *images_) {
    // Curve pictures are not frame-shaped: no overlay for them.
    if (img.empty() || is_visualisation(name)) continue;
    out.overlay[name] = chosen->get_mask_overlay_image(img);
  }
  (*out.mask_preview)[key] = chosen->get_mask_preview_image();
  return out;
}

// The keys are "original", then "mask_0", "mask_1" and so on, then "combined" when there are at
// least two masks. The "original" entry carries only the current images, which after
// apply_mask_operation() are the masked ones.
AllUiImages Measurement::get_all_ui_images() const {
  AllUiImages all;
  MaskUiImages original;
  original.original = *images_;
  all["original"] = std::move(original);
  for (size_t i = 0; i < masks_.size(); ++i) {
    all["mask_" + std::to_string(i)] = get_masked_images_for_ui(static_cast<int64_t>(i));
  }
  if (masks_.size() > 1) all["combined"] = get_masked_images_for_ui(std::nullopt);
  return all;
}

std::vector<ValueMap> Measurement::get_mask_summary_for_ui() const {
  std::vector<ValueMap> records;
  for (const MaskInfo& m : masks_) {
    ValueMap r = m.to_dict();
    r["preview_available"] = true;
    r["display_name"] = m.get_display_name();
    r["short_name"] = m.get_short_name();
    records.push_back(std::move(r));
  }
  if (masks_.size() > 1) {
    if (std::optional<Image> combined = get_combined_mask()) {
      // The combined record takes the time of the newest mask, found by comparing all of them,
      // because the order in the stack does not prove the order of the timestamps.
      double latest = masks_.front().timestamp;
      for (const MaskInfo& m : masks_) latest = std::max(latest, m.timestamp);
      ValueMap r;
      r["operation_name"] = "combined";
      r["operation_params"] = ValueMap{};
      // -1 marks the record as no entry of the stack; get_mask_info() returns null for it.
      r["mask_index"] = -1;
      r["timestamp"] = latest;
      r["stats"] = MaskStats::of(*combined).counts_map();
      r["preview_available"] = true;
      r["display_name"] = "Combined Mask";
      r["short_name"] = "COMB";
      records.push_back(std::move(r));
    }
  }
  return records;
}

}  // namespace vx
