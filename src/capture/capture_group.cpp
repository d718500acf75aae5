/*
 * Looks things up in a capture and derives new captures from it by masking, cutting to a box or
 * copying for one reader. A derivation clones each measurement it has to alter, changes the clone
 * and puts it in a new capture, so the shared source is not edited. Cutting uses one box, clipped
 * afresh to each image's own size, for images, frames and arrays nested in the metadata. Reading
 * copies wrap images whose pixels are not made yet in new deferred ones.
 */
#include "capture/capture_group.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {
namespace {

// Adds without wrapping round. Overflow needs two operands of the same sign, so the sign of b
// alone tells which limit to return: INT64_MAX + 1 gives INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    r = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Rows [y, y + h) and columns [x, x + w) of the image, clipped to it, as an
// independent copy with all channels.
struct Box {
  int64_t x, y, w, h;

  // The rows and columns of an image of (rows, cols) inside the box.
  std::pair<cv::Range, cv::Range> ranges(int rows, int cols) const {
    auto range = [](int64_t start, int64_t length, int size) {
      // Clamping both ends into the image keeps the casts to int in range. With size 100, start -5
      // and length 20 give [0, 15), and start 90 gives [90, 100). A negative length or a start
      // past the end makes hi equal lo, hence an empty range.
      const int64_t lo = std::clamp<int64_t>(start, 0, size);
      const int64_t hi = std::clamp<int64_t>(saturating_add(start, length), lo, size);
      return cv::Range(static_cast<int>(lo), static_cast<int>(hi));
    };
    return {range(y, h, rows), range(x, w, cols)};
  }

  Image cut(const Image& img) const {
    const auto [rows, cols] = ranges(img.rows(), img.cols());
    // A box that misses the image still yields an image of the same element type and channel
    // count. Columns 0 to 20 taken below the last row give 0 x 20.
    if (rows.empty() || cols.empty()) {
      return Image(cv::Mat(rows.size(), cols.size(), img.mat().type()), img.dtype());
    }
    return Image(img.mat()(rows, cols).clone(), img.dtype());
  }
};

// The labels that occur in a label image of whole numbers, sorted; none
// for an image of another element type.
std::optional<std::vector<int64_t>> labels_present(const Image& labels) {
  if (labels.channels() != 1) return std::nullopt;
  std::vector<int64_t> found;
  auto collect = [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < labels.rows(); ++r) {
      const T* p = labels.row<T>(r);
      for (int c = 0, c_end = labels.cols(); c < c_end; ++c) {
        const int64_t v = static_cast<int64_t>(p[c]);
        // Only a change of value is stored, which keeps the list short before sorting: pixels 0 0
        // 3 3 0 add 0, 3, 0, and the sort and unique below leave 0, 3.
        if (found.empty() || found.back() != v) found.push_back(v);
      }
    }
  };
  switch (labels.dtype()) {
    case DType::Int32: collect(int32_t{}); break;
    case DType::Int16: collect(int16_t{}); break;
    case DType::UInt16: collect(uint16_t{}); break;
    case DType::UInt8: collect(uint8_t{}); break;
    case DType::Int64: collect(int64_t{}); break;
    default: return std::nullopt;
  }
  // The order is a precondition of the binary search in objects_in.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// The records of `list` less the objects without a pixel in the cut: maps
// whose "label" is a whole number of 1 or more that `present` lacks. Every
// other entry stays, for its reader to judge.
Value objects_in(const ValueList& list, const std::vector<int64_t>& present) {
  ValueList kept;
  for (const Value& entry : list) {
    if (entry.is_map()) {
      const auto label = entry.as_map().find("label");
      // The kind is tested before as_int, so a label that is no whole number is not read as one.
      // With 0, 2 and 5 present, a record labelled 3 is dropped, while 2, 5 and even -1 stay.
      if (label != entry.as_map().end() && label->second.is_int() && label->second.as_int() >= 1 &&
          !std::binary_search(present.begin(), present.end(), label->second.as_int())) {
        continue;
      }
    }
    kept.push_back(entry);
  }
  return Value(std::move(kept));
}

int64_t box_value(const ValueMap& bbox, const std::string& key) {
  auto it = bbox.find(key);
  if (it == bbox.end()) throw KeyError("'" + key + "'");
  return it->second.as_int();
}

bool all_held(const ImageSet& images) {
  return std::all_of(images.begin(), images.end(),
                     [](const auto& entry) { return entry.second.holds_pixels(); });
}

// The images, those not made yet as new deferred images made from them.
ImageSet for_one_reader(const ImageSet& images) {
  ImageSet out;
  for (const auto& [name, image] : images) {
    if (image.holds_pixels()) {
      out[name] = image;
      continue;
    }
    // The closure holds its own copy of the Image object, so the source can be read for as long as
    // the deferred image lives. It asks the source just for the rows wanted.
    out[name] = Image::deferred(image.rows(), image.cols(), image.dtype(), image.channels(),
                                [image](const cv::Range& rows, cv::Mat& block) {
                                  image.row_block(rows).mat().copyTo(block);
                                })
                    .with_rgb_order(image.rgb_order());
  }
  return out;
}

}  // namespace

CaptureSet::CaptureSet(std::string name, std::shared_ptr<const Header> header,
                       Measurements measurements, ImageSet bands)
    : name_(std::move(name)),
      header_(std::move(header)),
      measurements_(std::move(measurements)),
      bands_(std::move(bands)) {}

std::shared_ptr<CaptureSet> CaptureSet::from_file(const std::filesystem::path&) {
  throw NotImplementedError("Use the capture_reader function instead");
}

// The first image that qualifies in load order wins. The extra bands are not consulted, so a
// capture with bands alone has no shape. crop and empty_mask take this as the frame size.
std::optional<std::pair<int, int>> CaptureSet::get_shape() const {
  for (const auto& [code, m] : measurements_) {
    for (const auto& [name, img] : m->images()) {
      if (img.empty() || is_visualisation(name)) continue;
      return std::make_pair(img.rows(), img.cols());
    }
  }
  return std::nullopt;
}

const Measurement* CaptureSet::get_measurement(const std::string& measurement_type) const {
  auto it = measurements_.find(measurement_type);
  return it == measurements_.end() ? nullptr : it->second.get();
}

std::vector<std::string> CaptureSet::get_measurement_types() const {
  std::vector<std::string> codes;
  for (const auto& [code, m] : measurements_) codes.push_back(code);
  return codes;
}

bool CaptureSet::has_measurement(const std::string& measurement_type) const {
  return measurements_.count(measurement_type) != 0;
}

const ImageSet* CaptureSet::get_measurement_images(const std::string& measurement_type) const {
  const Measurement* m = get_measurement(measurement_type);
  return m ? &m->images() : nullptr;
}

std::optional<Image> CaptureSet::get_image(const std::string& measurement_type,
                                           const std::string& image_name) const {
  const ImageSet* images = get_measurement_images(measurement_type);
  if (!images) return std::nullopt;
  auto it = images->find(image_name);
  if (it == images->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Image CaptureSet::get_band(const std::string& name) const {
  // A band is returned even when its image is empty, whereas an empty image in a measurement is
  // passed over and the search goes on to the next one.
  if (auto it = bands_.find(name); it != bands_.end()) return it->second;
  for (const auto& [code, m] : measurements_) {
    auto it = m->images().find(name);
    if (it != m->images().end() && !it->second.empty()) return it->second;
  }
  throw KeyError("Band '" + name + "' not found");
}

Image CaptureSet::empty_mask() const {
  const auto shape = get_shape();
  return shape ? Image::zeros(shape->first, shape->second, DType::Bool)
               : Image::zeros(0, 0, DType::Bool);
}

std::shared_ptr<CaptureSet> CaptureSet::apply_mask(const Image& mask,
                                                   const std::string& operation_name,
                                                   const std::optional<ValueMap>& operation_params,
                                                   bool skip_visualization,
                                                   const ValueMap& findings) const {
  const ValueMap params = operation_params.value_or(ValueMap{});
  Measurements masked;
  for (const auto& [code, m] : measurements_) {
    std::unique_ptr<Measurement> copy = m->clone();
    copy->apply_mask_operation(mask, operation_name, params, skip_visualization);
    masked[code] = std::move(copy);
  }
  auto capture =
      std::make_shared<CaptureSet>(name_ + "_masked", header_, std::move(masked), bands_);
  capture->mask_ = mask;
  // The findings go in after the metadata is copied; assigning the copied metadata later would
  // wipe them out.
  capture->operation_metadata_ = operation_metadata_;
  for (const auto& [key, value] : findings) capture->operation_metadata_[key] = value;
  logger.debug("Copied operation_metadata to masked capture (" +
               std::to_string(capture->operation_metadata_.size()) + " keys)");
  return capture;
}

std::shared_ptr<CaptureSet> CaptureSet::crop(const ValueMap& bbox) const {
  const Box box{box_value(bbox, "x"), box_value(bbox, "y"), box_value(bbox, "width"),
                box_value(bbox, "height")};
  const auto shape = get_shape();
  const int rows = shape ? shape->first : 0;
  const int cols = shape ? shape->second : 0;
  logger.debug("CaptureSet.crop: x=" + std::to_string(box.x) + ", y=" + std::to_string(box.y) +
               ", w=" + std::to_string(box.w) + ", h=" + std::to_string(box.h));

  Measurements cut;
  for (const auto& [code, m] : measurements_) {
    // The copy shares the source's pixels until they are replaced below.
    std::unique_ptr<Measurement> copy = m->clone();
    auto images = std::make_shared<ImageSet>();
    for (const auto& [name, img] : m->images()) {
      (*images)[name] = img.empty() || is_visualisation(name) ? img : box.cut(img);
    }
    copy->replace_cut_images(std::move(images));
    if (m->all_frames() && !m->all_frames()->empty()) {
      copy->all_frames() =
          m->all_frames()->cut([&box](int rows, int cols) { return box.ranges(rows, cols); });
    }
    // The callback refers to the local box, so an implementation of _on_cropped has to use it
    // during the call and must not keep it.
    copy->_on_cropped([&box](const Image& img) { return img.empty() ? img : box.cut(img); });
    cut[code] = std::move(copy);
  }
  auto capture = std::make_shared<CaptureSet>(name_ + "_cropped", header_, std::move(cut), bands_);

  // Full-size arrays inside nested mappings (label maps and the like) are cut
  // with the images. The object records listed beside a cut label map keep
  // only the objects that have pixels in the cut, so that a small cut does
  // not carry (and copy) every object of the whole capture.
  auto frame_sized = [&](const Value& v) {
    // Only an exact match with the frame size counts as full-size; a smaller picture or a matrix
    // of other dimensions is carried over untouched.
    return v.is_image() && !v.as_image().empty() && v.as_image().rows() == rows &&
           v.as_image().cols() == cols;
  };
  ValueMap metadata;
  for (const auto& [key, value] : operation_metadata_) {
    if (!value.is_map() || rows == 0 || cols == 0) {
      metadata[key] = value;
      continue;
    }
    const ValueMap& source = value.as_map();
    std::optional<Image> cut_labels;
    std::optional<std::vector<int64_t>> present;  // the labels left in the cut
    // The label map is cut before the loop because a list may come ahead of "labels" in the
    // mapping and needs to know which labels are left.
    if (const auto it = source.find("labels"); it != source.end() && frame_sized(it->second)) {
      cut_labels = box.cut(it->second.as_image());
      present = labels_present(*cut_labels);
    }
    ValueMap nested;
    bool any_cut = false;
    for (const auto& [name, v] : source) {
      if (frame_sized(v)) {
        nested[name] =
            name == "labels" && cut_labels ? Value(*cut_labels) : Value(box.cut(v.as_image()));
        any_cut = true;
      } else if (present && v.is_list()) {
        // present stays unset when there is no full-size label map or it is not a single-channel
        // one of whole numbers; lists then take the branch below and stay complete.
        nested[name] = objects_in(v.as_list(), *present);
      } else {
        nested[name] = v;
      }
    }
    if (any_cut) nested["is_roi_context"] = true;
    metadata[key] = Value(std::move(nested));
  }
  capture->operation_metadata_ = std::move(metadata);
  return capture;
}

std::shared_ptr<const CaptureSet> CaptureSet::reading_copy() const {
  // Becomes false as soon as the bands or one measurement have a deferred image. If it is still
  // true at the end, the copies are dropped and null tells the caller to read the original.
  bool held = all_held(bands_);
  Measurements copies;
  for (const auto& [code, m] : measurements_) {
    if (all_held(m->images())) {
      // A measurement with all its pixels in place is shared, not cloned, since reading it makes
      // nothing new.
      copies[code] = m;
      continue;
    }
    held = false;
    std::unique_ptr<Measurement> copy = m->clone();
    copy->replace_cut_images(std::make_shared<ImageSet>(for_one_reader(m->images())));
    copies[code] = std::move(copy);
  }
  if (held) return nullptr;
  auto capture =
      std::make_shared<CaptureSet>(name_, header_, std::move(copies), for_one_reader(bands_));
  // The copy has to answer like its source, so it keeps the plain name and takes over the mask,
  // the metadata, the overlay and the replaced files.
  capture->mask_ = mask_;
  capture->operation_metadata_ = operation_metadata_;
  capture->viz_overlay_ = viz_overlay_;
  capture->replaced_frame_files_ = replaced_frame_files_;
  return capture;
}

std::string CaptureSet::str() const {
  std::vector<std::string> codes;
  for (const auto& [code, m] : measurements_) codes.push_back(code);
  return "CaptureSet(name=" + name_ + ", measurements=[" + text::join(codes, ", ") + "])";
}

std::ostream& operator<<(std::ostream& os, const CaptureSet& capture) {
  return os << capture.str();
}

}  // namespace vx
