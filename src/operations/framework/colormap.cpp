/*
 * Turns images into three-channel pictures, using colour tables read from a text file or the
 * plotting maps, and can put a colour-bar legend and a caption strip below them. Constructing an
 * object loads the tables, and _apply_colormap then drives the work. It first tries to place
 * picture, legend and caption in one buffer, and where that does not apply it colours, merges a
 * background, adds the legend and adds the caption, in that order. Both routes share the layout
 * and drawing helpers. Two process-wide caches, each with its own mutex, hold the custom table
 * names and the last parsed table file.
 */
#include "operations/framework/colormap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "plot/colormaps.h"

namespace fs = std::filesystem;

namespace vx {
namespace {

constexpr const char* kColorTableFile = "KLRcolorTable.txt";

// ---- Process-wide cache of the custom table names ----

std::mutex g_names_mutex;
// Null means not loaded yet or cleared, which differs from a pointer to an empty list. The list
// itself is const and is replaced as a whole, never edited.
std::shared_ptr<const std::vector<std::string>> g_names_cache;

// The new list is built before the lock is taken, so other threads wait only while the pointer
// changes hands.
void replace_names_cache(std::vector<std::string> names) {
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::lock_guard<std::mutex> lock(g_names_mutex);
  g_names_cache = std::move(fresh);
}

// Hands out a shared pointer, so the caller's list stays alive and unchanged even if another
// thread replaces or clears the cache meanwhile.
std::shared_ptr<const std::vector<std::string>> names_cache() {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  return g_names_cache;
}

// The text of the table file parsed last and its tables: every operation
// made reads the file, and an unchanged one is not parsed again.
std::mutex g_parsed_mutex;
// Text and tables belong together and are written under one lock. An empty g_parsed_tables marks
// the pair as unset; the text alone could not, since an empty file would equal its initial value.
std::string g_parsed_text;
std::optional<ColorTables> g_parsed_tables;

// Compares the full text, not a path or a file time, so an edited file misses and the same
// contents under another path hit. The tables are returned as a copy, made while the lock is held.
std::optional<ColorTables> parsed_before(const std::string& content) {
  std::lock_guard<std::mutex> lock(g_parsed_mutex);
  if (g_parsed_tables && g_parsed_text == content) return g_parsed_tables;
  return std::nullopt;
}

// Called after a parse that ran to its end, so a file that fails to parse leaves the earlier pair
// in place.
void keep_parsed(const std::string& content, const ColorTables& tables) {
  std::lock_guard<std::mutex> lock(g_parsed_mutex);
  g_parsed_text = content;
  g_parsed_tables = tables;
}

std::vector<std::string> table_names(const ColorTables& tables) {
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (const auto& [name, table] : tables) names.push_back(name);
  return names;
}

// ---- Table file parsing ----

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    // Narrowing the second byte rejects longer-than-needed forms and values past U+10FFFF. E0 80
    // 80 fails because 80 is below A0, and F4 90 80 80 fails because 90 is above 8F.
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by 0x80..0xC1 and 0xF5..0xFF: continuation bytes with no lead byte, leads that
      // could only start an overlong form, and leads beyond the Unicode range.
      return false;
    }
    // A sequence cut off by the end of the text is invalid. This test also keeps the reads in the
    // loop below inside the string.
    if (i + static_cast<size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

// Lines as text-mode reading gives them: "\n", "\r\n" and a lone "\r" end a
// line; the line ends are not part of the lines.
std::vector<std::string_view> split_lines(std::string_view s) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(start, i - start));
      // Steps over the "\n" of a "\r\n" pair, which would otherwise end a second, empty line.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Keeps a last line that has no line end. Text that does end in one gives no extra empty line:
  // "a\n" is one line.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// Compares plain byte values, so the result does not depend on the locale, and bytes of multi-byte
// UTF-8 characters are never taken for blanks.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         (c >= '\x1c' && c <= '\x1f');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A component's decimal digits as a number; ValueError above 255.
uint8_t component(std::string_view digits) {
  // For digits that are all zeros the search finds nothing, and the min turns that into the full
  // length. "000" thus leaves no significant digits and gives 0, while "007" leaves "7".
  const size_t nz = std::min(digits.find_first_not_of('0'), digits.size());
  const std::string_view sig = digits.substr(nz);
  int v = 0;
  // The length is tested before converting, so a very long run of digits cannot overflow v. With
  // leading zeros gone, more than three digits always means a value above 255.
  if (sig.size() <= 3) {
    for (char c : sig) v = v * 10 + (c - '0');
  }
  if (sig.size() > 3 || v > 255) {
    throw ValueError("Color component " + std::string(digits) + " is out of the range 0..255");
  }
  return static_cast<uint8_t>(v);
}

// Appends every entry "(R,<spaces>G,<spaces>B)" of the line, left to right,
// without overlap. Only blanks after a comma are allowed.
void parse_entries(std::string_view line, std::vector<std::array<uint8_t, 3>>& entries) {
  // For example "(0, 0, 7)(255,1,2)" gives two entries, while "( 1,2,3)" and "(1 ,2,3)" give none,
  // as a blank may follow a comma but not a bracket or a digit.
  size_t i = 0;
  while ((i = line.find('(', i)) != std::string_view::npos) {
    size_t j = i + 1;
    std::array<std::string_view, 3> digits{};
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      if (k > 0) {
        if (j >= line.size() || line[j] != ',') {
          ok = false;
          break;
        }
        ++j;
        while (j < line.size() && is_space(line[j])) ++j;
      }
      const size_t d0 = j;
      while (j < line.size() && is_digit(line[j])) ++j;
      // An empty run of digits spoils the entry, so "(1,,3)" is not read as having a zero in the
      // middle.
      if (j == d0) ok = false;
      digits[static_cast<size_t>(k)] = line.substr(d0, j - d0);
    }
    if (ok && j < line.size() && line[j] == ')') {
      // component() throws for a number above 255, which ends the reading of the whole file,
      // whereas text of the wrong form is merely skipped.
      entries.push_back({component(digits[0]), component(digits[1]), component(digits[2])});
      i = j + 1;
    } else {
      // Goes on right after this bracket, not after the text already scanned, so "((1,2,3)" still
      // yields the entry that starts at the second bracket.
      i = i + 1;
    }
  }
}

// ---- Pixel helpers ----

bool upper_is(const std::string& text, const char* form) { return text::upper(text) == form; }

// Swaps the first and third channel into a new buffer. A picture that was coloured into a caller's
// buffer is therefore no longer a view of that buffer after this call.
Image swap_red_blue(const Image& rgb) {
  cv::Mat out;
  cv::cvtColor(rgb.mat(), out, cv::COLOR_RGB2BGR);
  return Image(out, DType::UInt8);
}

// Blacks out the pixels whose mask value is not above zero.
void black_outside(Image& picture, const Image& mask) {
  if (!mask.same_size(picture) || mask.channels() != 1) {
    throw ValueError("Mask shape " + mask.shape_text() + " does not match image shape " +
                     picture.shape_text());
  }
  const Image m = arr::astype(mask, DType::Float64);
  for (int r = 0; r < picture.rows(); ++r) {
    uint8_t* p = picture.mutable_row<uint8_t>(r);
    const double* q = m.row<double>(r);
    for (int c = 0, c_end = picture.cols(); c < c_end; ++c) {
      // Written as "not above zero" so that a NaN in the mask blacks the pixel out too; a test for
      // <= 0 would let it through.
      if (!(q[c] > 0)) p[3 * c] = p[3 * c + 1] = p[3 * c + 2] = 0;
    }
  }
}

// The mask of a picture: the image's height and width, one channel.
void check_picture_mask(const Image& image, const Image& mask) {
  // Runs before there is a picture, so the message builds the shape the picture is going to have,
  // with 3 channels.
  if (!mask.same_size(image) || mask.channels() != 1) {
    throw ValueError("Mask shape " + mask.shape_text() + " does not match image shape " +
                     text::tuple({image.rows(), image.cols(), 3}));
  }
}

// A three-channel picture: colour(value) for every pixel of a one-channel
// image (read as double on its own element type), black where the mask
// value is not above zero. Rows in parallel. Into `into` when given (a view
// of it comes back).
template <class Colour>
Image colour_pixels(const Image& image, const std::optional<Image>& mask, Colour colour,
                    cv::Mat* into = nullptr) {
  // A given `into` must already be an 8-bit three-channel matrix with the image's rows and
  // columns, since the loops below index it by the image's size.
  Image picture(into ? *into : cv::Mat(image.rows(), image.cols(), CV_8UC3), DType::UInt8);
  // The element type is resolved once here and the mask's type once per block of rows, which keeps
  // type decisions out of the pixel loop. The tag values carry a type and nothing else.
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    auto rows = [&](int r0, int r1, auto mask_tag) {
      using M = decltype(mask_tag);
      for (int r = r0; r < r1; ++r) {
        const T* p = image.row<T>(r);
        const M* q = mask ? mask->row<M>(r) : nullptr;
        uint8_t* o = picture.mutable_row<uint8_t>(r);
        for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
          // The mask is tested before colour() is called, so values outside the mask never reach
          // the scale or the table. A NaN in the mask counts as outside.
          if (q && !(static_cast<double>(q[c]) > 0)) {
            o[3 * c] = o[3 * c + 1] = o[3 * c + 2] = 0;
            continue;
          }
          const auto rgb = colour(static_cast<double>(p[c]));
          o[3 * c] = rgb[0];
          o[3 * c + 1] = rgb[1];
          o[3 * c + 2] = rgb[2];
        }
      }
    };
    arr::for_rows(
        image.rows(),
        [&](int r0, int r1) {
          if (!mask) {
            // Without a mask any tag type would do: q is null in every row and is never read.
            rows(r0, r1, uint8_t{});
            return;
          }
          arr::visit_dtype(mask->dtype(), [&](auto mask_tag) { rows(r0, r1, mask_tag); });
        },
        image.cols());
  });
  return picture.with_rgb_order();
}

// Low and high of the value scale: the given range, or the image's extremes
// (NaN when a pixel is NaN).
std::pair<double, double> scale_ends(const Image& img, const std::optional<ValueRange>& range) {
  // A given range is used as it stands, even if its ends are equal or reversed. The callers then
  // see that high is not above low and map every value to 0.
  if (range) return *range;
  return arr::minmax_nan(img);
}

// (value - low) / (high - low) in double for every element; all 0 unless
// high > low.
Image normalised(const Image& img, const std::optional<ValueRange>& range) {
  // Nothing is clamped here: with a range of 0..10 a value of 15 becomes 1.5 and -5 becomes -0.5.
  // If an end of the range is NaN, hi > lo is false and the whole result is 0.
  const auto [lo, hi] = scale_ends(img, range);
  Image d = arr::astype(img, DType::Float64);
  const int n = d.cols() * d.channels();
  cv::Mat& m = d.mutable_mat();
  for (int r = 0; r < m.rows; ++r) {
    double* p = m.ptr<double>(r);
    for (int c = 0; c < n; ++c) p[c] = hi > lo ? (p[c] - lo) / (hi - lo) : 0.0;
  }
  return d;
}

// trunc(clamp(x, 0, 255)) with NaN giving 0.
uint8_t clamp_byte(double x) {
  // The negated test also catches NaN, whose conversion to an integer would be undefined.
  // Fractions are cut, not rounded, so 254.9 gives 254.
  if (!(x > 0)) return 0;
  if (x >= 255) return 255;
  return static_cast<uint8_t>(x);
}

// The index curve of a gamma: floor(255 * (i / 255) ^ gamma), limited to 0..255.
std::array<uint8_t, 256> gamma_curve(double gamma) {
  // With gamma 2, index 128 gives 255 * (128 / 255)^2 = 64.25, stored as 64. Table colouring and
  // the legend bar both go through this curve, so their colours agree.
  std::array<uint8_t, 256> lut{};
  for (int i = 0; i < 256; ++i)
    lut[static_cast<size_t>(i)] = clamp_byte(255.0 * std::pow(i / 255.0, gamma));
  return lut;
}

template <class T>
uint8_t caption_byte(T x) {
  using W = std::conditional_t<std::is_same_v<T, float>, float, double>;
  // Multiplies in the pixel's own precision, float for float, before widening and cutting. Pixels
  // are expected in 0..1: 0.5 gives 127, and anything from 1 upwards gives 255.
  return clamp_byte(static_cast<double>(static_cast<W>(x) * static_cast<W>(255)));
}

// The caption's 8-bit working copy of any picture.
Image caption_working_copy(const Image& image) {
  // Floats are scaled from 0..1 and 16-bit values keep their high byte. The remaining types go
  // through astype.
  const DType t = image.dtype();
  if (t == DType::UInt8) return image.clone();
  if (t != DType::Float32 && t != DType::Float64 && t != DType::UInt16) {
    return arr::astype(image, DType::UInt8);
  }
  Image out = Image::zeros(image.rows(), image.cols(), DType::UInt8, image.channels());
  const int n = image.cols() * image.channels();
  for (int r = 0; r < image.rows(); ++r) {
    uint8_t* o = out.mutable_row<uint8_t>(r);
    for (int c = 0; c < n; ++c) {
      if (t == DType::Float32) {
        o[c] = caption_byte(image.row<float>(r)[c]);
      } else if (t == DType::Float64) {
        o[c] = caption_byte(image.row<double>(r)[c]);
      } else {
        // Dropping the low byte maps 0..65535 onto 0..255, so 1000 becomes 3.
        o[c] = static_cast<uint8_t>(image.row<uint16_t>(r)[c] >> 8);
      }
    }
  }
  return out;
}

// The 8-bit caption result back in the input's element type.
Image caption_result_as(const cv::Mat& result8, DType t) {
  // The values have been through 8 bits, so fine steps are gone: a float pixel of 0.5 became 127
  // and comes back as about 0.498.
  if (t == DType::Float32 || t == DType::Float64) {
    cv::Mat out(result8.rows, result8.cols, CV_MAKETYPE(dtype_cv_depth(t), result8.channels()));
    const int n = result8.cols * result8.channels();
    for (int r = 0; r < result8.rows; ++r) {
      const uint8_t* p = result8.ptr<uint8_t>(r);
      for (int c = 0; c < n; ++c) {
        const double v = p[c] / 255.0;
        if (t == DType::Float32) {
          out.ptr<float>(r)[c] = static_cast<float>(v);
        } else {
          out.ptr<double>(r)[c] = v;
        }
      }
    }
    return Image(out, t);
  }
  if (t == DType::UInt16) {
    cv::Mat out(result8.rows, result8.cols, CV_MAKETYPE(CV_16U, result8.channels()));
    const int n = result8.cols * result8.channels();
    for (int r = 0; r < result8.rows; ++r) {
      const uint8_t* p = result8.ptr<uint8_t>(r);
      uint16_t* o = out.ptr<uint16_t>(r);
      // The counterpart of the shift by 8 in caption_working_copy: 1000 became 3 and returns as
      // 768. White becomes 65280, not 65535.
      for (int c = 0; c < n; ++c) o[c] = static_cast<uint16_t>(p[c] * 256);
    }
    return Image(out, DType::UInt16);
  }
  // Types other than float, double and 16-bit unsigned come back as 8-bit, whatever the input was.
  return Image(result8, DType::UInt8);
}

// The caption strip of a picture of height x width: its two lines, their
// sizes and its height.
struct CaptionStrip {
  CaptionLayout layout;
  std::array<std::string, 2> lines;
  std::array<cv::Size, 2> sizes;
  int height = 0;
};

constexpr int kCaptionFont = cv::FONT_HERSHEY_SIMPLEX;

CaptionStrip caption_strip(int h, int w, const std::string& filename_legend,
                           const std::string& experiment_name) {
  CaptionStrip s;
  s.layout = caption_layout(h, w);
  // Keeps the part before the first underscore, so "trial_07" is shown as "trial". Without an
  // underscore find() returns npos and the whole name is kept.
  const std::string experiment = experiment_name.substr(0, experiment_name.find('_'));
  s.lines = {"Experiment: " + experiment, "File Name: " + filename_legend};
  for (size_t i = 0; i < s.lines.size(); ++i) {
    int baseline = 0;
    s.sizes[i] = cv::getTextSize(s.lines[i], kCaptionFont, s.layout.font_scale, s.layout.thickness,
                                 &baseline);
  }
  // The first line's text height stands for both lines, and draw_caption_strip must use the same
  // rule. With a text height of 13, spacing 5 and margin 10 the strip is 2 * 18 + 20 = 56 rows.
  s.height = 2 * (s.sizes[0].height + s.layout.line_spacing) + 2 * s.layout.margin;
  return s;
}

// The two lines, centred, in white on `strip` (black, the strip's size).
void draw_caption_strip(cv::Mat& strip, const CaptionStrip& s) {
  const CaptionLayout& L = s.layout;
  const int T = s.sizes[0].height;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    // putText takes the baseline of the text, hence the added T. With a margin of 10, T of 13 and
    // spacing of 5 the two baselines lie at rows 23 and 41.
    const int y = L.margin + T + static_cast<int>(i) * (T + L.line_spacing);
    // A line wider than the strip gets a negative x and is cut at both sides. Floor division
    // rounds -5 / 2 to -3, where plain integer division would give -2.
    const int x =
        static_cast<int>(text::floor_div(int64_t{strip.cols} - s.sizes[i].width, int64_t{2}));
    cv::putText(strip, s.lines[i], cv::Point(x, y), kCaptionFont, L.font_scale,
                cv::Scalar::all(255), L.thickness, cv::LINE_AA);
  }
}

}  // namespace

std::string color_table_file_path() {
  // A variable that is set but empty counts as not set, and the resource path is used.
  if (const char* env = std::getenv("VERDEXA_COLOR_TABLE_FILE"); env && *env) return env;
  return get_resource_path(std::string("resources/") + kColorTableFile);
}

bool check_color_table_file() {
  const std::string path = color_table_file_path();
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing. A directory at this
  // path is also false, as it is not a regular file.
  if (fs::is_regular_file(path, ec)) return true;
  logger.warning("Custom color table file " + std::string(kColorTableFile) + " not found at " +
                 path +
                 ": the custom colour maps (Fv/fm Brenlow, GFP, ...) are not available and the "
                 "operations that use them will fail. The file ships in the program's "
                 "\"resources\" folder beside the executable.");
  return false;
}

LegendLayout colorbar_legend_layout(int height, int width) {
  LegendLayout L;
  const double s = std::min(height, width) / 400.0;
  // Sizes grow with the shorter side measured against 400 but never drop below `least`. For 800 x
  // 1200, s is 2, which gives a legend height of 120, side margins of 200 and a required width of
  // 600; for 300 x 300 they stay at 60, 100 and 400.
  auto scaled = [s](double k, int least) { return std::max(static_cast<int>(k * s), least); };
  L.scale_factor = s;
  L.legend_height = scaled(60, 60);
  L.colorbar_height = scaled(25, 25);
  L.colorbar_y_start = scaled(10, 10);
  L.colorbar_x_margin = scaled(100, 100);
  L.min_gradient_width = 200;
  L.required_width = 2 * L.colorbar_x_margin + L.min_gradient_width;
  L.separator_thickness = 2;
  L.font_scale = std::max(0.45 * s, 0.45);
  L.thickness = scaled(1, 1);
  // The baseline of the labels, counted from the top of the band: 10 + 25 + 20 = 55 within the 60
  // rows at the smallest size.
  L.text_y = L.colorbar_y_start + L.colorbar_height + scaled(20, 20);
  return L;
}

CaptionLayout caption_layout(int height, int width) {
  CaptionLayout L;
  // The caller decides what the size covers: with a legend, height and width are those of the
  // picture including it. The font leaves its minimum when s passes 4/3, the line thickness only
  // when s reaches 3.
  const double s = std::min(height, width) / 400.0;
  L.scale = s;
  L.font_scale = std::max(0.6, 0.45 * s);
  L.thickness = std::max(2, static_cast<int>(s));
  L.margin = std::max(10, static_cast<int>(10 * s));
  L.line_spacing = std::max(5, static_cast<int>(5 * s));
  return L;
}

// ---- Tables ----

ColormapMixin::ColormapMixin() { _load_custom_color_tables(); }

// Failures end in a warning and no tables, so constructing an object still succeeds with a broken
// table file. The shared name cache is replaced only when at least one table was read.
void ColormapMixin::_load_custom_color_tables() {
  try {
    const std::string path = color_table_file_path();
    std::error_code ec;
    // With no file the method leaves color_tables and the name cache as they were.
    if (!fs::exists(path, ec)) {
      logger.debug("Custom color table file not found at " + path);
      return;
    }
    color_tables = _read_color_tables(path);
    if (color_tables && !color_tables->empty()) {
      std::vector<std::string> names = table_names(*color_tables);
      // The log text has to be made before `names` is moved into the cache on the next line.
      const std::string listed = text::text_list(names);
      replace_names_cache(std::move(names));
      logger.debug("Loaded " + std::to_string(color_tables->size()) +
                   " custom color tables: " + listed);
    }
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to load custom color tables: ") + e.what());
    color_tables.reset();
  }
}

// Lists the tables this object holds, whereas the static variant below answers from the
// process-wide cache, which another object may have filled.
std::vector<std::string> ColormapMixin::get_custom_colormap_names() const {
  return color_tables ? table_names(*color_tables) : std::vector<std::string>{};
}

std::vector<std::string> ColormapMixin::get_custom_colormap_names_static() {
  if (!names_cache()) {
    try {
      // NoLoad picks the constructor that does not load, so the file is read once, by the explicit
      // call below. The probe is needed only for its side effect of filling the name cache.
      ColormapMixin probe{NoLoad{}};
      probe._load_custom_color_tables();
    } catch (const std::exception& e) {
      logger.warning(std::string("Failed to load colormap names: ") + e.what());
      replace_names_cache({});
    }
  }
  // Fetched again because the load above may have filled it. It can still be null, for instance
  // when there is no table file; the result is then empty and the next call tries to load again.
  const auto cache = names_cache();
  return cache ? *cache : std::vector<std::string>{};
}

ValueMap ColormapMixin::get_available_colormaps() {
  auto as_list = [](const std::vector<std::string>& names) {
    ValueList out;
    out.reserve(names.size());
    for (const auto& n : names) out.emplace_back(n);
    return Value(std::move(out));
  };
  ValueMap out;
  out["custom_colormaps"] = as_list(get_custom_colormap_names_static());
  out["builtin_colormaps"] = as_list(plot::colormap_names());
  return out;
}

// Makes the next static name query load the file again. The parsed text is kept, so an unchanged
// file is read but not parsed anew.
void ColormapMixin::_clear_colormap_names_cache() {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  g_names_cache.reset();
}

// An empty optional means the file could not be read or parsed; the reason is logged and nothing
// is thrown. A readable file without a complete named table gives an empty map instead.
std::optional<ColorTables> ColormapMixin::_read_color_tables(const std::string& color_table_path) {
  try {
    std::error_code ec;
    // Tested separately because opening a directory as a stream can succeed on some platforms and
    // then simply yield no text.
    if (fs::is_directory(color_table_path, ec)) {
      throw FileNotFoundError("Is a directory: '" + color_table_path + "'");
    }
    // Binary mode keeps the line ends as they are in the file: split_lines deals with them, and
    // the cache compares the exact bytes.
    std::ifstream in(color_table_path, std::ios::binary);
    if (!in) throw FileNotFoundError("Cannot open color table file: '" + color_table_path + "'");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw RuntimeError("Cannot read color table file: '" + color_table_path + "'");
    // Cached text has already passed the UTF-8 test and the parser, so a match skips both.
    if (std::optional<ColorTables> known = parsed_before(content)) return known;
    if (!valid_utf8(content)) {
      throw ValueError("Color table file is not valid UTF-8: '" + color_table_path + "'");
    }

    ColorTables tables;
    std::vector<std::array<uint8_t, 3>> entries;
    entries.reserve(256);
    std::optional<std::string> name;
    for (std::string_view line : split_lines(content)) {
      // The text after the first "//" names the table that is being collected, and a later one
      // replaces it until the 256th entry arrives. A "//" with nothing behind it leaves the
      // current name alone.
      if (const size_t p = line.find("//"); p != std::string_view::npos && p + 2 < line.size()) {
        name = text::strip(line.substr(p + 2));
      }
      // Searches the whole line, including any name on it, so a name that contains something like
      // "(1,2,3)" would add an entry.
      parse_entries(line, entries);
      // The count is looked at once per line, so the 256th entry of a table has to be the last one
      // on its line.
      if (entries.size() == 256) {
        if (name && !name->empty()) {
          // If a name occurs twice, the later table overwrites the earlier one. A block of 256
          // entries without a name is dropped.
          ColorTable& table = tables[*name];
          std::copy(entries.begin(), entries.end(), table.begin());
        }
        entries.clear();
        // Clearing the name keeps it from being given to the next block as well.
        name.reset();
      }
    }
    keep_parsed(content, tables);
    return tables;
  } catch (const std::exception& e) {
    logger.error(std::string("Error in _read_color_tables: ") + e.what(), e);
    return std::nullopt;
  }
}

// The pointer leads into color_tables and is valid only until the tables are loaded again or
// reset, so callers use it at once and do not store it. Null means not found.
const ColorTable* ColormapMixin::_get_color_table(const std::string& color_table_name) const {
  if (color_tables) {
    if (auto it = color_tables->find(color_table_name); it != color_tables->end()) {
      return &it->second;
    }
  }
  logger.warning("Color table '" + color_table_name + "' not found.");
  return nullptr;
}

// ---- Colouring ----

double ColormapMixin::gamma_for_stretch(int64_t stretch) {
  // A stretch of 10 gives gamma 1 and changes nothing, 20 gives 0.5 and lifts dark values, 5 gives
  // 2 and lowers them. Zero is taken as "no stretch", which also avoids dividing by it.
  return stretch != 0 ? 10.0 / static_cast<double>(stretch) : 1.0;
}

// The outer optional is empty when this route does not apply and the caller must go step by step.
// An outer value holding an empty inner one means the colouring itself failed, and that is the
// final answer. The caller must have checked that o.value_range is set and that the image has one
// channel.
std::optional<std::optional<Image>> ColormapMixin::_colour_with_legend(const Image& grayscale_image,
                                                                       const ColormapOptions& o,
                                                                       double gamma) const {
  const int rows = grayscale_image.rows();
  const int cols = grayscale_image.cols();
  if (rows <= 0 || cols <= 0) return std::nullopt;
  // A bound the labels cannot show fails the legend: the step by step path
  // reports it.
  try {
    // These five positions must match the ones in _draw_colorbar_legend. format_value throws for
    // NaN, which a range of 5..infinity produces at the first position, since 0 times infinity is
    // NaN.
    for (double s : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      (void)format_value(o.value_range->first + s * (o.value_range->second - o.value_range->first));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const LegendLayout L = colorbar_legend_layout(rows, cols);
  // A 300 x 300 picture needs 400 columns for its legend, so it starts at column 50 of a canvas
  // 400 wide.
  const int width = std::max(cols, L.required_width);
  const int left_pad = (width - cols) / 2;
  const int legend_rows = L.separator_thickness + L.legend_height;
  const bool caption = o.filename_legend && o.experiment_name;
  CaptionStrip strip;
  if (caption) {
    // The caption is sized for the picture with its legend, as it is in the step by step route,
    // where the overlay receives a picture that already has one.
    strip = caption_strip(rows + legend_rows, width, *o.filename_legend, *o.experiment_name);
  }
  // Picture, legend and caption in one buffer, filled once.
  cv::Mat canvas(rows + legend_rows + (caption ? strip.height : 0), width, CV_8UC3);
  // A view of the canvas, not a copy: the colouring writes its pixels straight to their final
  // place.
  cv::Mat pixels = canvas(cv::Rect(left_pad, 0, cols, rows));
  // The caption is drawn beside the colouring of the pixels: it fills only
  // the bottom strip and logs nothing. Its failure is reported where the
  // caption comes in the sequence below.
  cv::Mat bottom;
  // Declared after `strip`, which the task uses by reference, so it is destroyed first when the
  // function returns early. Keep this order.
  SideTask<void> caption_drawn;
  if (caption) {
    bottom = canvas.rowRange(rows + legend_rows, canvas.rows);
    // `bottom` is captured by value, which copies the matrix header only; the drawing still lands
    // in the canvas. It shares no rows with the picture or the legend.
    caption_drawn = run_beside([bottom, &strip]() mutable {
      bottom.setTo(cv::Scalar::all(0));
      draw_caption_strip(bottom, strip);
    });
  }
  std::optional<Image> picture;
  // A custom table takes precedence over a plotting map of the same name.
  if (color_tables && !color_tables->empty() && color_tables->count(o.colormap_name)) {
    picture = _apply_custom_colormap(grayscale_image, o.colormap_name, o.output_format, o.mask,
                                     o.value_range, gamma, &pixels);
  } else {
    picture = _apply_builtin_colormap(grayscale_image, o.colormap_name, o.output_format, o.mask,
                                      o.value_range, gamma, &pixels);
  }
  if (!picture) return std::optional<Image>();
  if (left_pad > 0) {
    canvas(cv::Rect(0, 0, left_pad, rows)).setTo(cv::Scalar::all(0));
    canvas(cv::Rect(left_pad + cols, 0, width - left_pad - cols, rows)).setTo(cv::Scalar::all(0));
    logger.debug("_add_colorbar_legend: Padded small image to " + std::to_string(width) +
                 " pixels for colorbar (scale=" + text::fixed(L.scale_factor, 2) + ")");
  }
  Image result(canvas, DType::UInt8);
  try {
    cv::Mat below = canvas.rowRange(rows, rows + legend_rows);
    _draw_colorbar_legend(below, L, o.colormap_name, o.value_range, o.output_format, gamma);
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to add colorbar legend: ") + e.what());
    // Keeps the picture rows only, in a buffer of their own, apart from the canvas the caption
    // task draws on. The caption is then made anew below, because its size and place depended on
    // the legend being there.
    result = Image(canvas.rowRange(0, rows).clone(), DType::UInt8);
    if (caption)
      return std::optional<Image>(
          _add_metadata_overlay(result, *o.filename_legend, *o.experiment_name));
    return std::optional<Image>(result);
  }
  if (caption) {
    try {
      // The caption has to be finished before the canvas is handed out. If drawing it failed, the
      // result is cut off above the caption strip and keeps the legend.
      caption_drawn.get();
    } catch (const std::exception& e) {
      logger.error(std::string("Failed to add metadata overlay: ") + e.what());
      result = Image(canvas.rowRange(0, rows + legend_rows).clone(), DType::UInt8);
    }
  }
  return std::optional<Image>(result);
}

// Returns an empty optional when a custom table could not be applied, while an unfit background,
// or an unfit mask with a plotting map, throws.
std::optional<Image> ColormapMixin::_apply_colormap(const Image& grayscale_image,
                                                    const ColormapOptions& o) const {
  const double gamma = gamma_for_stretch(o.stretch);
  // The one-buffer route is limited to cases where the coloured pixels can stay where they were
  // written. A background has to be merged before the legend is added, and BGR output moves the
  // picture into a new buffer.
  if (o.value_range && !o.exclude_legend && grayscale_image.channels() == 1 &&
      !o.background_to_add_post_colormap && upper_is(o.output_format, "RGB")) {
    if (auto done = _colour_with_legend(grayscale_image, o, gamma)) return *done;
  }
  std::optional<Image> picture;
  if (color_tables && !color_tables->empty() && color_tables->count(o.colormap_name)) {
    picture = _apply_custom_colormap(grayscale_image, o.colormap_name, o.output_format, o.mask,
                                     o.value_range, gamma);
  } else {
    picture = _apply_builtin_colormap(grayscale_image, o.colormap_name, o.output_format, o.mask,
                                      o.value_range, gamma);
  }
  if (!picture) return picture;

  if (o.background_to_add_post_colormap) {
    const Image& bg = *o.background_to_add_post_colormap;
    // The merge below walks both images with the same offsets, so the sizes must match and the
    // background must have three channels.
    if (!bg.same_size(*picture) || bg.channels() != 3) {
      throw ValueError("Background shape " + bg.shape_text() + " does not match picture shape " +
                       picture->shape_text());
    }
    const Image bg8 = arr::astype(bg, DType::UInt8);
    Image merged = picture->clone();
    for (int r = 0; r < merged.rows(); ++r) {
      uint8_t* p = merged.mutable_row<uint8_t>(r);
      const uint8_t* b = bg8.row<uint8_t>(r);
      for (int c = 0, c_end = 3 * merged.cols(); c < c_end; c += 3) {
        // Pure black serves as the sign for "outside the mask", so a pixel that the colour map
        // itself paints black takes the background as well.
        if (p[c] == 0 && p[c + 1] == 0 && p[c + 2] == 0) {
          p[c] = b[c];
          p[c + 1] = b[c + 1];
          p[c + 2] = b[c + 2];
        }
      }
    }
    picture = std::move(merged);
  }
  // Follows the merge because the legend adds rows, and its black band must not be filled from the
  // background.
  if (o.value_range && !o.exclude_legend) {
    picture =
        _add_colorbar_legend(*picture, o.colormap_name, o.value_range, o.output_format, gamma);
  }
  if (o.filename_legend && o.experiment_name && !o.exclude_legend) {
    // Comes last, so the strip takes its width and scale from the picture including the legend.
    picture = _add_metadata_overlay(*picture, *o.filename_legend, *o.experiment_name);
  }
  return picture;
}

Image ColormapMixin::_apply_builtin_colormap(const Image& grayscale_image,
                                             const std::string& colormap_name,
                                             const std::string& output_format,
                                             const std::optional<Image>& mask,
                                             const std::optional<ValueRange>& value_range,
                                             double gamma, cv::Mat* into) {
  if (grayscale_image.channels() == 1) {
    // One pass: scale, curve, colour and the black background together.
    const plot::Colormap& cmap = plot::colormap(colormap_name);
    // colour_pixels reads mask rows by the image's size without a test of its own, so a mask that
    // does not fit has to be refused here.
    if (mask) check_picture_mask(grayscale_image, *mask);
    const auto [lo, hi] = scale_ends(grayscale_image, value_range);
    Image picture = colour_pixels(
        grayscale_image, mask,
        [&](double v) {
          double x = hi > lo ? (v - lo) / (hi - lo) : 0.0;
          // A negative base with a fractional exponent would give NaN, so values below the range
          // are raised to 0 first. Values above 1 are passed on as they are.
          if (gamma != 1.0) x = std::pow(x < 0 ? 0.0 : x, gamma);  // NaN stays NaN
          const plot::Rgba8 px = cmap(x);
          return std::array<uint8_t, 3>{px[0], px[1], px[2]};
        },
        into);
    // The colouring always yields R, G, B; only "BGR", in any letter case, changes the order.
    if (upper_is(output_format, "BGR")) picture = swap_red_blue(picture);
    return picture;
  }
  // Images with several channels take the same steps one after another, on a copy in double:
  // scale, curve, colour, mask, channel order.
  Image norm = normalised(grayscale_image, value_range);
  if (gamma != 1.0) {
    cv::Mat& m = norm.mutable_mat();
    const int n = m.cols * m.channels();
    for (int r = 0; r < m.rows; ++r) {
      double* p = m.ptr<double>(r);
      for (int c = 0; c < n; ++c) {
        const double x = p[c] < 0 ? 0.0 : p[c];  // NaN stays NaN
        p[c] = std::pow(x, gamma);
      }
    }
  }
  const plot::Colormap& cmap = plot::colormap(colormap_name);
  Image picture = cmap.map_to_rgb(norm);
  if (mask) black_outside(picture, *mask);
  if (upper_is(output_format, "BGR")) picture = swap_red_blue(picture);
  return picture;
}

// Logs every standard exception, including the one for a mask that does not fit, and returns an
// empty optional, whereas _apply_builtin_colormap lets its errors reach the caller.
std::optional<Image> ColormapMixin::_apply_custom_colormap(
    const Image& grayscale_image, const std::string& color_table_name,
    const std::string& output_format, const std::optional<Image>& mask,
    const std::optional<ValueRange>& value_range, double gamma, cv::Mat* into) const {
  try {
    if (grayscale_image.channels() == 1) {
      const ColorTable* table = _get_color_table(color_table_name);
      if (!table) {
        logger.error("Color table '" + color_table_name + "' not found. Cannot apply color table.");
        return std::nullopt;
      }
      std::array<uint8_t, 256> curve{};
      // Starts as the identity, so the lookup is written the same way with and without a gamma.
      for (int i = 0; i < 256; ++i) curve[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
      if (gamma != 1.0) curve = gamma_curve(gamma);
      if (mask) check_picture_mask(grayscale_image, *mask);
      Image picture;
      // 8-bit pixels are table indices already, so value_range has no effect on them: a pixel of
      // 200 uses entry 200, after the curve, even if the range is 0..100.
      if (grayscale_image.dtype() == DType::UInt8) {
        picture = colour_pixels(
            grayscale_image, mask,
            [&](double v) { return (*table)[curve[static_cast<uint8_t>(v)]]; }, into);
      } else {
        const auto [lo, hi] = scale_ends(grayscale_image, value_range);
        picture = colour_pixels(
            grayscale_image, mask,
            [&](double v) {
              // With a range of 0..0.8 a value of 0.4 gives x = 0.5 and index 127, which a gamma
              // of 2 turns into entry 63. Values outside the range take the first or last index,
              // and NaN takes index 0.
              const double x = hi > lo ? (v - lo) / (hi - lo) : 0.0;
              return (*table)[curve[clamp_byte(x * 255.0)]];
            },
            into);
      }
      if (upper_is(output_format, "BGR")) picture = swap_red_blue(picture);
      return picture;
    }
    Image indices;
    if (grayscale_image.dtype() == DType::UInt8) {
      indices = grayscale_image;
    } else {
      const Image norm = normalised(grayscale_image, value_range);
      indices = Image::zeros(norm.rows(), norm.cols(), DType::UInt8, norm.channels());
      const int n = norm.cols() * norm.channels();
      for (int r = 0; r < norm.rows(); ++r) {
        const double* p = norm.row<double>(r);
        uint8_t* o = indices.mutable_row<uint8_t>(r);
        for (int c = 0; c < n; ++c) o[c] = clamp_byte(p[c] * 255.0);
      }
    }

    const ColorTable* table = _get_color_table(color_table_name);
    if (!table) {
      logger.error("Color table '" + color_table_name + "' not found. Cannot apply color table.");
      return std::nullopt;
    }

    std::array<uint8_t, 256> curve{};
    for (int i = 0; i < 256; ++i) curve[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    if (gamma != 1.0) curve = gamma_curve(gamma);

    if (indices.channels() != 1) {
      throw ValueError("A color table colours a two-dimensional image, not one of shape " +
                       indices.shape_text());
    }
    Image picture = Image::zeros(indices.rows(), indices.cols(), DType::UInt8, 3);
    for (int r = 0; r < indices.rows(); ++r) {
      const uint8_t* p = indices.row<uint8_t>(r);
      uint8_t* o = picture.mutable_row<uint8_t>(r);
      for (int c = 0, c_end = indices.cols(); c < c_end; ++c) {
        const auto& rgb = (*table)[curve[p[c]]];
        o[3 * c] = rgb[0];
        o[3 * c + 1] = rgb[1];
        o[3 * c + 2] = rgb[2];
      }
    }
    if (mask) black_outside(picture, *mask);
    if (upper_is(output_format, "BGR")) picture = swap_red_blue(picture);
    return picture;
  } catch (const std::exception& e) {
    logger.error(std::string("Error in _apply_custom_colormap: ") + e.what(), e);
    return std::nullopt;
  }
}

// ---- Caption strip ----

Image ColormapMixin::_add_metadata_overlay(const Image& image, const std::string& filename_legend,
                                           const std::string& experiment_name) {
  try {
    if (image.empty()) throw ValueError("Cannot add a caption to an empty picture");
    Image work = caption_working_copy(image);
    if (work.channels() == 1) {
      cv::Mat bgr;
      cv::cvtColor(work.mat(), bgr, cv::COLOR_GRAY2BGR);
      work = Image(bgr, DType::UInt8);
    } else if (work.channels() == 4) {
      cv::Mat bgr;
      cv::cvtColor(work.mat(), bgr, cv::COLOR_RGBA2BGR);
      work = Image(bgr, DType::UInt8);
    } else if (work.channels() != 3) {
      throw ValueError("A picture of shape " + image.shape_text() +
                       " cannot be stacked with a three-channel caption strip");
    }
    // The strip is as wide as the picture and of the same type, as vconcat requires.
    const CaptionStrip caption =
        caption_strip(work.rows(), work.cols(), filename_legend, experiment_name);
    cv::Mat strip(caption.height, work.cols(), CV_8UC3, cv::Scalar::all(0));
    draw_caption_strip(strip, caption);
    cv::Mat stacked;
    cv::vconcat(work.mat(), strip, stacked);
    // The picture has passed through 8 bits along with the strip and is turned back here, so its
    // pixel values may differ slightly from the input's.
    return caption_result_as(stacked, image.dtype());
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to add metadata overlay: ") + e.what());
    // A failed caption costs only the caption: the caller gets the picture it passed in.
    return image;
  }
}

// ---- Colour-bar legend ----

std::string ColormapMixin::format_value(double value) {
  // Examples: 1500 gives "1.5k", -2500 gives "-2.5k", 0.25 gives "0.25", 3 gives "3" and 12.7
  // gives "12", as fractions are shown only below 10.
  const double a = std::fabs(value);
  if (a >= 1000) return text::fixed(value / 1000, 1) + "k";
  if (a < 10 && value != std::trunc(value)) return text::fixed(value, 2);
  // NaN fails the first comparison and the a < 10 test, so it arrives here. It has to be stopped
  // before the cast below, which is undefined for it.
  if (std::isnan(value)) throw ValueError("a legend value is not a number (NaN)");
  return std::to_string(static_cast<int64_t>(std::trunc(value)));  // |value| < 1000
}

// `below` must be an 8-bit three-channel view with room for the separator and the band, and at
// least L.required_width wide. Errors, such as a NaN label, go to the two callers, which catch
// them and fall back to a picture without a legend.
void ColormapMixin::_draw_colorbar_legend(cv::Mat& below, const LegendLayout& L,
                                          const std::string& colormap_name,
                                          const std::optional<ValueRange>& value_range,
                                          const std::string& output_format, double gamma) const {
  const int width = below.cols;
  below.rowRange(0, L.separator_thickness).setTo(cv::Scalar::all(255));
  cv::Mat band = below.rowRange(L.separator_thickness, L.separator_thickness + L.legend_height);
  band.setTo(cv::Scalar::all(0));
  // At least min_gradient_width for a view of the required width, so the division below never has
  // a zero divisor.
  const int colorbar_width = width - 2 * L.colorbar_x_margin;

  std::vector<uint8_t> gradient(static_cast<size_t>(colorbar_width));
  // For a bar of 200 columns the step is 255 / 199, about 1.281, so column 100 stands for index
  // 128.
  const double step = 255.0 / (colorbar_width - 1);
  for (int k = 0; k < colorbar_width; ++k) {
    gradient[static_cast<size_t>(k)] = static_cast<uint8_t>(std::floor(k * step));
  }
  // Rounding in k * step could leave the last column at 254 after the floor, so the end of the
  // scale is set outright.
  gradient.back() = 255;

  logger.debug("_add_colorbar_legend: colormap_name=" + colormap_name +
               ", has color_tables=" + text::boolean(color_tables.has_value()));
  if (color_tables && !color_tables->empty()) {
    logger.debug("_add_colorbar_legend: available color tables=" +
                 text::text_list(table_names(*color_tables)));
  }

  // One row of the bar in R, G, B; grey unless a map colours it.
  cv::Mat bar_row(1, colorbar_width, CV_8UC3);
  for (int k = 0; k < colorbar_width; ++k) {
    const uint8_t g = gradient[static_cast<size_t>(k)];
    bar_row.at<cv::Vec3b>(0, k) = cv::Vec3b(g, g, g);
  }
  if (color_tables && !color_tables->empty() && color_tables->count(colormap_name)) {
    logger.debug("_add_colorbar_legend: Using custom colormap '" + colormap_name + "'");
    if (const ColorTable* table = _get_color_table(colormap_name)) {
      std::array<uint8_t, 256> curve{};
      for (int i = 0; i < 256; ++i) curve[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
      // The same curve that was applied to the pixels, so a place on the bar shows the colour that
      // a pixel of that value has.
      if (gamma != 1.0) curve = gamma_curve(gamma);
      for (int k = 0; k < colorbar_width; ++k) {
        const auto& rgb = (*table)[curve[gradient[static_cast<size_t>(k)]]];
        bar_row.at<cv::Vec3b>(0, k) = cv::Vec3b(rgb[0], rgb[1], rgb[2]);
      }
    } else {
      logger.warning("_add_colorbar_legend: No color table came back for '" + colormap_name +
                     "'; using a grey bar");
    }
  } else {
    logger.debug("_add_colorbar_legend: Using plotting colormap '" + colormap_name + "'");
    if (const plot::Colormap* cmap = plot::find_colormap(colormap_name)) {
      for (int k = 0; k < colorbar_width; ++k) {
        double x = gradient[static_cast<size_t>(k)] / 255.0;
        if (gamma != 1.0) x = std::pow(x, gamma);
        const plot::Rgba8 c = (*cmap)(x);
        bar_row.at<cv::Vec3b>(0, k) = cv::Vec3b(c[0], c[1], c[2]);
      }
    }
  }
  if (!upper_is(output_format, "RGB")) cv::cvtColor(bar_row, bar_row, cv::COLOR_RGB2BGR);
  // The bar does not vary from top to bottom, so one finished row is copied to every row of it.
  for (int r = 0; r < L.colorbar_height; ++r) {
    bar_row.copyTo(band(cv::Rect(L.colorbar_x_margin, L.colorbar_y_start + r, colorbar_width, 1)));
  }

  // White labels look the same in either channel order, so they are drawn
  // straight onto the band.
  if (value_range) {
    const double min_val = value_range->first;
    const double max_val = value_range->second;
    const double value_range_span = max_val - min_val;
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    for (double s : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      const double value = min_val + s * value_range_span;
      const std::string label = format_value(value);
      // With a margin of 100 and a bar of 200 columns the five labels are centred on columns 100,
      // 150, 200, 250 and 300.
      const int x_pos = L.colorbar_x_margin + static_cast<int>(colorbar_width * s);
      int baseline = 0;
      const cv::Size size = cv::getTextSize(label, font, L.font_scale, L.thickness, &baseline);
      const int text_x = x_pos - size.width / 2;
      cv::putText(band, label, cv::Point(text_x, L.text_y), font, L.font_scale,
                  cv::Scalar::all(255), L.thickness);
    }
  }
}

Image ColormapMixin::_add_colorbar_legend(const Image& rgb_image, const std::string& colormap_name,
                                          const std::optional<ValueRange>& value_range,
                                          const std::string& output_format, double gamma) const {
  Image image = rgb_image;
  try {
    if (image.empty() || image.channels() != 3 || image.dtype() != DType::UInt8) {
      throw ValueError(std::string("The legend needs a height x width x 3 8-bit picture, not ") +
                       dtype_name(image.dtype()) + " " + image.shape_text());
    }
    // The layout comes from the size before padding, as in the one-buffer route, so both arrive at
    // the same scale.
    const LegendLayout L = colorbar_legend_layout(image.rows(), image.cols());
    int width = image.cols();
    if (width < L.required_width) {
      const int padding_needed = L.required_width - width;
      // An odd number of missing columns puts the extra one on the right: 99 columns are split
      // into 49 and 50.
      const int left_pad = padding_needed / 2;
      const int right_pad = padding_needed - left_pad;
      cv::Mat padded;
      cv::copyMakeBorder(image.mat(), padded, 0, 0, left_pad, right_pad, cv::BORDER_CONSTANT,
                         cv::Scalar::all(0));
      image = Image(padded, DType::UInt8);
      width = padded.cols;
      logger.debug("_add_colorbar_legend: Padded small image to " + std::to_string(width) +
                   " pixels for colorbar (scale=" + text::fixed(L.scale_factor, 2) + ")");
    }

    // At the smallest scale the separator and band add 2 + 60 rows, so a 300 x 300 picture ends up
    // as 362 rows of 400 columns.
    cv::Mat result(image.rows() + L.separator_thickness + L.legend_height, width, CV_8UC3);
    image.mat().copyTo(result.rowRange(0, image.rows()));
    cv::Mat below = result.rowRange(image.rows(), result.rows);
    _draw_colorbar_legend(below, L, colormap_name, value_range, output_format, gamma);
    return Image(result, DType::UInt8);
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to add colorbar legend: ") + e.what());
    // `image` may have been replaced by its padded version by now, so after a late failure the
    // result can be wider than the input.
    return image;
  }
}

}  // namespace vx
