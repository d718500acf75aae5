// Saving of a measurement's images: all of them, the raw set, and the images
// masked by its mask stack.
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "capture/image_writer.h"
#include "capture/measurement_core.h"
#include "core/array_ops.h"
#include "core/file_write.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string type_text(const Measurement& m) { return m.type().value_or(text::none()); }

// TYPE, or TYPE_N when a measurement number is given.
std::string measurement_folder_name(const Measurement& m, std::optional<int64_t> num) {
  std::string name = type_text(m);
  if (num) name += "_" + std::to_string(*num);
  return safe_path_component(name);
}

std::string ms_per_image(Clock::time_point start, size_t count) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return text::fixed(seconds / static_cast<double>(count) * 1000.0, 2);
}

// Same shape and equal elements; NaN equals nothing.
bool same_elements(const Image& a, const Image& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols() || a.channels() != b.channels()) return false;
  if (a.dtype() == b.dtype() && !dtype_is_float(a.dtype())) return a.equals(b);  // exact bytes
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0, c_end = a.cols(); c < c_end; ++c)
      for (int k = 0; k < a.channels(); ++k)
        if (!(a.at(r, c, k) == b.at(r, c, k))) return false;
  return true;
}

// Mean of all elements, every channel included.
double mean_of(const Image& img) {
  double sum = 0.0;
  size_t count = 0;
  for (int k = 0; k < img.channels(); ++k) {
    for (double x : arr::values(img, nullptr, k)) sum += x;
    count += img.total();
  }
  return count ? sum / static_cast<double>(count) : std::nan("");
}

// A curve picture is carried uncut into every cut of its capture, so that a
// region run writes one and the same picture for every region. The last few
// such pictures keep their encoding for the writes that follow: a picture
// of the same pixels (compared with a copy the entry keeps) and settings is
// written with the bytes of the first.
class PictureEncodings {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  // `settings`: everything besides the pixels that decides the bytes.
  Bytes find(const Image& picture, const std::string& settings) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.settings == settings && same_pixels(e.picture, picture)) return e.bytes;
    }
    return nullptr;
  }
  void keep(const Image& picture, const std::string& settings, Bytes bytes) {
    Entry entry{picture.clone(), settings, std::move(bytes)};
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() == kKept) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }

 private:
  static constexpr size_t kKept = 4;
  struct Entry {
    Image picture;
    std::string settings;
    Bytes bytes;
  };
  static bool same_pixels(const Image& a, const Image& b) {
    const cv::Mat& m = a.mat();
    const cv::Mat& n = b.mat();
    if (m.size != n.size || m.type() != n.type() || a.dtype() != b.dtype() ||
        a.rgb_order() != b.rgb_order() || m.dims != 2) {
      return false;
    }
    const size_t row_bytes = static_cast<size_t>(m.cols) * m.elemSize();
    for (int r = 0; r < m.rows; ++r) {
      if (std::memcmp(m.ptr(r), n.ptr(r), row_bytes) != 0) return false;
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

PictureEncodings& picture_encodings() {
  static PictureEncodings kept;
  return kept;
}

// encode_image_file() and write_encoded_image() of a curve picture, with the
// encoding of an earlier write of the same picture when there is one.
PendingFile write_curve_picture(const fs::path& file, const Image& picture, const std::string& name,
                                bool high_quality, const std::string& format_type) {
  const std::string settings =
      name + '\n' + image_file_extension(format_type) + (high_quality ? "\nhigh" : "\nstandard");
  PictureEncodings::Bytes bytes = picture_encodings().find(picture, settings);
  if (!bytes) {
    EncodedImageFile encoded =
        encode_image_file(file, image_in_codec_order(picture, name), high_quality, format_type);
    bytes = std::make_shared<const std::string>(std::move(encoded.bytes));
    picture_encodings().keep(picture, settings, bytes);
  }
  return write_encoded_image(image_file_path(file, format_type), *bytes);
}

// Saving stops at the first failure of a set: every file from `first` on
// is reported. A failure of the file at `first` names it, and each later
// one takes its own failure when it had one (`own_failure`, may be null),
// else is not written because of the first; a failure elsewhere (`at`, a
// folder) is the reason of all of them.
void report_not_written(const std::vector<fs::path>& files, size_t first, const fs::path& at,
                        const std::exception& e,
                        const std::function<std::exception_ptr(size_t)>& own_failure) {
  if (at != files[first]) {
    for (size_t i = first; i < files.size(); ++i) report_write_failure(files[i], e);
    return;
  }
  report_write_failure(files[first], e);
  const std::string after =
      "not written after the failure of " + path_text(files[first].filename());
  for (size_t i = first + 1; i < files.size(); ++i) {
    const std::exception_ptr own = own_failure ? own_failure(i) : nullptr;
    if (!own) {
      report_write_failure(files[i], after);
      continue;
    }
    try {
      std::rethrow_exception(own);
    } catch (const std::exception& x) {
      report_write_failure(files[i], x);
    } catch (...) {
      report_write_failure(files[i], after);
    }
  }
}

}  // namespace

std::string Measurement::save_image(const fs::path& save_path, const Image& image_data,
                                    bool high_quality, const std::string& format_type) {
  return vx::save_image(save_path, image_data, high_quality, format_type);
}

void Measurement::_save_image_with_rgb_conversion(const fs::path& save_path,
                                                  const Image& image_data,
                                                  const std::string& image_name, bool high_quality,
                                                  const std::string& format_type) const {
  save_image_with_rgb_conversion(save_path, image_data, image_name, high_quality, format_type);
}

void Measurement::save_images(const std::string& path, const std::string& /*type*/,
                              std::optional<int64_t> num_measurement) const {
  const auto start = Clock::now();
  fs::path current = path;      // what was being written when a failure came
  std::vector<fs::path> files;  // the files to write, in order
  size_t done = 0;              // of them
  try {
    if (images().empty()) {
      logger().warning(type_text(*this) + " - No images to save.");
      return;
    }
    const fs::path folder = fs::path(path) / measurement_folder_name(*this, num_measurement);
    for (const auto& entry : images())
      files.push_back(folder / safe_path_component(entry.first + ".png"));
    current = folder;
    create_folder(folder);
    for (const auto& [name, image] : images()) {
      current = files[done];
      // Colour pictures in red-green-blue order are converted for the codec.
      _save_image_with_rgb_conversion(files[done], image.read_once(), name, true, "png");
      ++done;
    }
    logger().info("Images saved successfully. Time per image: " +
                  ms_per_image(start, images().size()) + " ms");
  } catch (const std::exception& e) {
    if (done < files.size()) {
      report_not_written(files, done, current, e, nullptr);
    } else {
      report_write_failure(current, e);
    }
    logger().error(std::string("Error saving images: ") + e.what());
  }
}

std::optional<std::string> Measurement::save_raw_images(const std::string& base_path,
                                                        std::optional<int64_t> num_measurement,
                                                        const std::string& format_type,
                                                        bool high_quality,
                                                        const std::string& subfolder,
                                                        size_t* saved_images) const {
  const auto start = Clock::now();
  fs::path current = base_path;  // what was being written when a failure came
  if (saved_images) *saved_images = 0;
  // Every image is encoded and written under a temporary name in parallel;
  // then, in order, each is logged and put in place. A failure stops there
  // as if they had been written one after the other: the images after it
  // are not left behind, and each is reported as not written. (An image
  // whose pixels are not made yet is made for its file a few rows at a time.)
  struct Written {
    fs::path file;
    PendingFile pending;
    std::exception_ptr failure;
  };
  std::vector<Written> written;
  size_t done = 0;  // images put in place
  try {
    if (images().empty()) {
      logger().warning(type_text(*this) + " - No raw images to save.");
      return std::nullopt;
    }
    const fs::path raw_base =
        subfolder.empty() ? fs::path(base_path) : fs::path(base_path) / subfolder;
    const fs::path folder = raw_base / measurement_folder_name(*this, num_measurement);
    const std::string ext = image_file_extension(format_type);
    const std::string quality = high_quality ? "high" : "standard";
    std::vector<std::pair<const std::string*, const Image*>> entries;
    int64_t pixels = 0;
    for (const auto& [name, image] : images()) {
      written.push_back({folder / safe_path_component(name + "." + ext), {}, nullptr});
      entries.emplace_back(&name, &image);
      pixels += static_cast<int64_t>(image.rows()) * image.cols();
    }
    current = raw_base;
    create_folder(raw_base);
    current = folder;
    create_folder(folder);
    parallel_loop(cv::Range(0, static_cast<int>(entries.size())), pixels, [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        Written& w = written[static_cast<size_t>(i)];
        try {
          const std::string& name = *entries[static_cast<size_t>(i)].first;
          const Image& image = *entries[static_cast<size_t>(i)].second;
          if (is_visualisation(name)) {
            w.pending = write_curve_picture(w.file, image, name, high_quality, format_type);
            continue;
          }
          // Colour pictures in red-green-blue order are converted for the codec.
          w.pending =
              write_image_file(w.file, image_in_codec_order(image, name), high_quality, format_type)
                  .pending;
        } catch (...) {
          w.failure = std::current_exception();
        }
      }
    });
    for (size_t i = 0; i < entries.size(); ++i) {
      Written& w = written[i];
      current = w.file;
      logger().info("Saving " + *entries[i].first + " raw images in " + text::upper(ext) +
                    " format with " + quality + " quality");
      if (w.failure) std::rethrow_exception(w.failure);
      try {
        w.pending.commit();
      } catch (const std::exception& e) {
        throw WriteError("Failed to write image: " + path_text(w.file), e.what());
      }
      ++done;
      if (saved_images) ++*saved_images;
    }
    const std::string folder_text = path_text(folder);
    logger().info("Raw images saved to " + folder_text +
                  ". Time per image: " + ms_per_image(start, images().size()) + " ms");
    return folder_text;
  } catch (const std::exception& e) {
    if (done < written.size()) {
      std::vector<fs::path> files;
      for (const Written& w : written) files.push_back(w.file);
      report_not_written(files, done, current, e, [&](size_t i) { return written[i].failure; });
    } else {
      report_write_failure(current, e);
    }
    logger().error(std::string("Error saving raw images: ") + e.what());
    return std::nullopt;
  }
}

void Measurement::save_all_images(const std::string& path, const std::string& type,
                                  std::optional<int64_t> num_measurement, bool include_raw) const {
  save_images(path, type, num_measurement);
  if (include_raw) save_raw_images(path, num_measurement);
}

std::optional<std::string> Measurement::save_masked_images(const std::string& base_path,
                                                           std::optional<int64_t> mask_index,
                                                           const std::string& format_type,
                                                           bool high_quality) const {
  if (masks().empty()) {
    logger().warning("No masks available to generate masked images");
    return std::nullopt;
  }
  std::string folder_name;
  if (mask_index) {
    const MaskInfo* info = get_mask_info(*mask_index);
    const std::string index = std::to_string(*mask_index);
    if (!info) {
      logger().error("Mask index " + index + " not found");
      return std::nullopt;
    }
    folder_name = type_text(*this) + "_masked_" + info->operation_name + "_" + index;
    logger().info("MASK DEBUG: Saving masked images for mask " + index + " (" +
                  info->operation_name + ")");
  } else {
    folder_name = type_text(*this) + "_masked_combined";
    logger().info("MASK DEBUG: Saving masked images for combined mask");
  }
  const fs::path folder = fs::path(base_path) / "masked_images" / safe_path_component(folder_name);
  fs::create_directories(folder);
  const std::string folder_text = path_text(folder);

  const std::shared_ptr<const ImageSet> masked = get_masked_images(mask_index);
  if (!masked || masked->empty()) {
    logger().warning("No masked images generated");
    return std::nullopt;
  }

  const std::optional<Image> mask = mask_index ? get_mask(*mask_index) : get_combined_mask();
  if (mask) {
    const int64_t set = arr::count_nonzero(*mask);
    const int64_t total = static_cast<int64_t>(mask->rows()) * mask->cols();
    // A mask without pixels has no share to speak of: 0.0.
    const double percent =
        total ? static_cast<double>(set) / static_cast<double>(total) * 100.0 : 0.0;
    logger().info("MASK DEBUG: Mask effectiveness - " + std::to_string(set) + "/" +
                  std::to_string(total) + " pixels (" + text::fixed(percent, 1) + "%)");
  }

  const std::string ext = image_file_extension(format_type);
  int64_t saved = 0;
  for (const auto& [name, kept] : *masked) {
    if (kept.empty()) continue;
    // Pixels not made yet are made for this file alone.
    const Image image = kept.read_once();
    const auto found = images().find(name);
    if (found != images().end() && !found->second.empty()) {
      const Image original = found->second.read_once();
      const bool different = !same_elements(original, image);
      logger().info("MASK DEBUG: " + name +
                    " - Original vs Masked different: " + text::boolean(different));
      if (different) {
        logger().info("MASK DEBUG: " + name +
                      " - Mean values: Original=" + text::fixed(mean_of(original), 2) +
                      ", Masked=" + text::fixed(mean_of(image), 2));
      } else {
        logger().warning("MASK DEBUG: " + name +
                         " - WARNING: Masked image is identical to original!");
      }
    }
    const fs::path file = folder / safe_path_component(name + "_masked." + ext);
    _save_image_with_rgb_conversion(file, image, name, high_quality, format_type);
    ++saved;
  }
  logger().info("Saved " + std::to_string(saved) + " masked images to " + folder_text);
  return folder_text;
}

std::vector<std::string> Measurement::save_all_masks_images(const std::string& base_path,
                                                            const std::string& format_type,
                                                            bool high_quality) const {
  std::vector<std::string> folders;
  if (masks().empty()) {
    logger().warning("No masks available");
    return folders;
  }
  const auto add = [&](const std::optional<std::string>& folder) {
    if (folder && !folder->empty()) folders.push_back(*folder);
  };
  const int64_t count = static_cast<int64_t>(masks().size());
  for (int64_t i = 0; i < count; ++i)
    add(save_masked_images(base_path, i, format_type, high_quality));
  if (count > 1) add(save_masked_images(base_path, std::nullopt, format_type, high_quality));
  logger().info("Saved masked images to " + std::to_string(folders.size()) + " folders");
  return folders;
}

}  // namespace vx
