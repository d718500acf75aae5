/*
 * Turns sets of named images into grids of clickable thumbnails, one tab for each measurement.
 * update_images makes small thumbnails at once and sends large images to the global thread pool,
 * where workers leave finished pictures in a shared Batch. A timer on the page's thread collects
 * them and replaces the pending icons, so widgets and pixmaps are touched on that thread only. A
 * click or the Enter key looks the item's name up in the held set and emits the full image with
 * its context, which MainTabWidget passes on.
 */
#include "ui/panels/browse/thumbnail_grid.h"

#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Truncation toward zero into 0..255 (the values are known to lie there).
uint8_t to_byte(double v) {
  // Written as a negation so that NaN also gives 0. Both ends are cut off before the cast, since
  // casting a double outside the range of uint8_t is undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

// The element types OpenCV's area resize takes as they are; the others are
// resized as their exact float64 values (bool as 0/1 in float32).
DType resizable_type(DType t) {
  switch (t) {
    case DType::UInt8:
    case DType::UInt16:
    case DType::Int16:
    case DType::Float32:
    case DType::Float64: return t;
    case DType::Bool: return DType::Float32;
    default: return DType::Float64;
  }
}

Image resizable(const Image& image) {
  const DType t = resizable_type(image.dtype());
  return t == image.dtype() ? image : arr::astype(image, t);
}

// Where each source pixel of a side of `from` pixels falls when the side is
// reduced to `to` pixels by area: the output pixel and the share of the
// source pixel that lies in it (a pixel on a border between two output
// pixels gives a share to each).
struct AreaShare {
  int source = 0;
  int target = 0;
  double weight = 0.0;
};
// The weights of one target add up to 1. Reducing 5 pixels to 2 gives a scale of 2.5: target 0
// takes sources 0, 1 and 2 with 0.4, 0.4 and 0.2, and target 1 takes sources 2, 3 and 4 with 0.2,
// 0.4 and 0.4. The list is in rising order of source as well as of target, which
// area_reduced_by_rows relies on. `to` must be above zero.
std::vector<AreaShare> area_shares(int from, int to) {
  std::vector<AreaShare> out;
  const double scale = static_cast<double>(from) / static_cast<double>(to);
  for (int t = 0; t < to; ++t) {
    const double start = t * scale, end = std::min<double>(from, (t + 1) * scale);
    for (int s = static_cast<int>(std::floor(start)); s < end && s < from; ++s) {
      const double share = std::min<double>(s + 1, end) - std::max<double>(s, start);
      // Slivers that come only from rounding at a border are left out.
      if (share > 1e-9) out.push_back({s, t, share / scale});
    }
  }
  return out;
}

// `image` reduced to new_w x new_h by area (the mean of the source pixels
// under each output pixel, as OpenCV's area interpolation takes it), read
// block by block of rows, in float64.
cv::Mat area_reduced_by_rows(const Image& image, int new_w, int new_h) {
  // Each source row is first reduced across into `line`, then added to the output rows it touches
  // with its weight from `down`. Only one block of source rows is converted at a time, so the
  // whole image never has to exist in float64.
  const int rows = image.rows(), cols = image.cols(), channels = std::max(1, image.channels());
  const std::vector<AreaShare> across = area_shares(cols, new_w);
  const std::vector<AreaShare> down = area_shares(rows, new_h);
  cv::Mat out = cv::Mat::zeros(new_h, new_w, CV_MAKETYPE(CV_64F, channels));
  std::vector<double> line(static_cast<size_t>(new_w) * channels);
  const int block = Image::block_rows(cols, CV_MAKETYPE(CV_64F, channels));
  size_t next = 0;  // the first share of `down` not yet taken
  for (int r0 = 0; r0 < rows; r0 += block) {
    const int r1 = std::min(rows, r0 + block);
    cv::Mat values;
    image.row_block(cv::Range(r0, r1)).mat().convertTo(values, CV_64F);
    for (int r = r0; r < r1; ++r) {
      std::fill(line.begin(), line.end(), 0.0);
      // `values` holds the current block alone, so its rows count from r0.
      const double* p = values.ptr<double>(r - r0);
      for (const AreaShare& a : across) {
        for (int c = 0; c < channels; ++c) {
          line[static_cast<size_t>(a.target) * channels + c] +=
              a.weight * p[static_cast<size_t>(a.source) * channels + c];
        }
      }
      // Because `down` rises by source, one cursor that carries on across the blocks is enough. A
      // source row on a border has two entries and is added to both output rows.
      for (; next < down.size() && down[next].source == r; ++next) {
        double* o = out.ptr<double>(down[next].target);
        for (size_t i = 0; i < line.size(); ++i) o[i] += down[next].weight * line[i];
      }
    }
  }
  return out;
}

void log_thumbnail_error(const std::string& image_name, const std::string& what) {
  logger.error("MeasurementImagesTabWidget._create_thumbnail: Error creating thumbnail for " +
               image_name + " - " + what);
}

// Call it with the exception being handled; a null pointer must not be rethrown.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The size OpenCV resizes an image of rows x cols to: the longer side 80
// pixels (a side of 0 pixels when the image is too narrow).
QSize resized_size(int rows, int cols) {
  // 200 rows by 400 columns give an aspect of 2 and a size of 80 x 40. 1000 rows by 10 columns
  // give 0.01, and the width of 0.8 is cut to 0. The number of rows must not be zero.
  const double aspect = static_cast<double>(cols) / static_cast<double>(rows);
  if (aspect > 1.0) return QSize(kThumbnailSize, static_cast<int>(kThumbnailSize / aspect));
  return QSize(static_cast<int>(kThumbnailSize * aspect), kThumbnailSize);
}

// A pixmap of the finished thumbnail's size in the panel background, shown
// while the thumbnail is being made: the grid keeps its layout when the
// picture arrives (a list view repaints only the changed item, so a moved
// row would leave its old name behind).
QPixmap pending_pixmap(const Image& image) {
  // Goes through the same two sizing steps as thumbnail_picture. When a side comes out as 0 the
  // full square stays, which is also the size of the placeholder that such an image ends with.
  QSize size(kThumbnailSize, kThumbnailSize);
  const QSize resized = resized_size(image.rows(), image.cols());
  if (resized.width() > 0 && resized.height() > 0) {
    size = resized.scaled(kThumbnailSize, kThumbnailSize, Qt::KeepAspectRatio);
  }
  QPixmap pixmap(size);
  const Rgb c = BrenlowColors::CHARCOAL.rgb();
  pixmap.fill(QColor(c.r, c.g, c.b));
  return pixmap;
}

}  // namespace

// ------------------------------------------------------------ Pixels

Image thumbnail_normalize(const Image& data) {
  // Bytes pass through unchanged; any other type is mapped to bytes by one rule for the whole
  // image, chosen from the range of its finite values.
  if (data.dtype() == DType::UInt8) return data;
  const Image values = arr::astype(data, DType::Float64);
  double lo = 0.0, hi = 0.0;
  bool any = false;
  const int n = values.cols() * values.channels();
  for (int r = 0; r < values.rows(); ++r) {
    const double* p = values.row<double>(r);
    for (int c = 0; c < n; ++c) {
      // A single NaN or infinity would otherwise spoil the range for all other pixels.
      if (!std::isfinite(p[c])) continue;
      if (!any) {
        lo = hi = p[c];
        any = true;
      }
      lo = std::min(lo, p[c]);
      hi = std::max(hi, p[c]);
    }
  }
  Image out = Image::zeros(values.rows(), values.cols(), DType::UInt8, values.channels());
  if (!any) return out;
  enum class Rule { Unit, Direct, Stretch } rule;
  // The order of these tests decides the rule. A range of 0 to 1 is taken as fractions, so 0.5
  // becomes 127; the limit of 1.001 lets in a slight overshoot, which is clamped later. Otherwise
  // values up to 255 are kept as they are, with negatives going to 0 and fractions cut off. Above
  // that the range is stretched: with 1000 to 5000, the value 3000 becomes 127. A constant image
  // above 255 has no range to divide by and stays black.
  if (hi <= 1.001 && lo >= 0.0) {
    rule = Rule::Unit;
  } else if (hi <= 255.0) {
    rule = Rule::Direct;
  } else if (hi > lo) {
    rule = Rule::Stretch;
  } else {
    return out;
  }
  for (int r = 0; r < values.rows(); ++r) {
    const double* p = values.row<double>(r);
    uint8_t* o = out.mutable_row<uint8_t>(r);
    for (int c = 0; c < n; ++c) {
      const double v = p[c];
      // The output started as zeros, so pixels that are not finite stay black.
      if (!std::isfinite(v)) continue;
      switch (rule) {
        case Rule::Unit: o[c] = to_byte(std::clamp(v, 0.0, 1.0) * 255.0); break;
        case Rule::Direct: o[c] = to_byte(v); break;
        case Rule::Stretch: o[c] = to_byte((v - lo) / (hi - lo) * 255.0); break;
      }
    }
  }
  return out;
}

QImage thumbnail_picture(const Image& image) {
  const int h = image.rows(), w = image.cols();
  // Failures are thrown from here on; both callers catch them and show the placeholder instead.
  if (image.empty() || h <= 0 || w <= 0) {
    throw ValueError("cannot make a thumbnail of an image of shape " + image.shape_text());
  }
  const QSize target = resized_size(h, w);
  const int new_w = target.width(), new_h = target.height();
  if (new_w <= 0 || new_h <= 0) {
    throw ValueError("an image of shape " + image.shape_text() + " gives a thumbnail of " +
                     std::to_string(new_w) + " x " + std::to_string(new_h) + " pixels");
  }
  cv::Mat resized;
  DType resized_type = DType::Float64;
  // A picture smaller than its thumbnail is enlarged from the whole.
  if (image.holds_pixels() || h < new_h || w < new_w) {
    const Image source = resizable(image);
    cv::resize(source.mat(), resized, cv::Size(new_w, new_h), 0.0, 0.0, cv::INTER_AREA);
    resized_type = source.dtype();
  } else {
    // The element type the resize of the whole image gives, its values
    // rounded as that resize rounds them.
    resized_type = resizable_type(image.dtype());
    area_reduced_by_rows(image, new_w, new_h)
        .convertTo(resized,
                   CV_MAKETYPE(dtype_cv_depth(resized_type), std::max(1, image.channels())));
  }
  // Normalizing comes after the resize, so the range is that of the small picture and averaging
  // has already softened lone extreme pixels. A boolean mask arrives as fractions between 0 and 1
  // and shows grey along its edges.
  const Image small_u8 = thumbnail_normalize(Image(resized, resized_type));

  cv::Mat bytes = small_u8.mat();
  QImage::Format format = QImage::Format_RGB888;
  // Three channels are taken as red, green and blue in that order. With any other number the first
  // channel alone is shown, in grey.
  if (small_u8.channels() != 3) {
    format = QImage::Format_Grayscale8;
    if (small_u8.channels() > 1) cv::extractChannel(bytes, bytes, 0);
  }
  QImage picture(bytes.cols, bytes.rows, format);
  if (picture.isNull()) throw RuntimeError("cannot allocate a thumbnail picture");
  const size_t row_bytes = static_cast<size_t>(bytes.cols) * static_cast<size_t>(bytes.channels());
  // Rows are copied one by one because QImage pads its scan lines to a multiple of 4 bytes: 50 RGB
  // pixels fill 150 bytes of a line of 152.
  for (int r = 0; r < bytes.rows; ++r) std::memcpy(picture.scanLine(r), bytes.ptr(r), row_bytes);
  return picture.scaled(kThumbnailSize, kThumbnailSize, Qt::KeepAspectRatio,
                        Qt::SmoothTransformation);
}

// ------------------------------------------------------------ ThumbnailList

QSize ThumbnailList::minimumSizeHint() const {
  // Asks for enough height to show the tallest item whole, with spacing and frame on both sides.
  // An item of 100 pixels, a spacing of 4 and a frame of 1 need 110. An empty list keeps the base
  // hint.
  QSize hint = QListWidget::minimumSizeHint();
  int row = 0;
  for (int i = 0; i < count(); ++i) {
    row = std::max(row, sizeHintForIndex(model()->index(i, 0)).height());
  }
  if (row > 0) hint.setHeight(std::max(hint.height(), row + 2 * spacing() + 2 * frameWidth()));
  return hint;
}

void ThumbnailList::rowsInserted(const QModelIndex& parent, int start, int end) {
  QListWidget::rowsInserted(parent, start, end);
  // The size hint depends on the items, so the surrounding layout has to ask for it again.
  updateGeometry();
}

void ThumbnailList::keyPressEvent(QKeyEvent* event) {
  // Without a current item, Enter goes to the base class like the other keys.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentItem()) {
    emit item_chosen(currentItem());
    event->accept();
    return;
  }
  QListWidget::keyPressEvent(event);
}

// ------------------------------------------------------------ MeasurementImagesTabWidget

// Thumbnails being made on the thread pool for one update_images call. The
// workers only see this record; the page collects the finished pictures on
// its own thread and drops the record when it is updated again or goes.
struct MeasurementImagesTabWidget::Batch {
  // Atomic because workers read it without taking the mutex. They look once, before starting; a
  // thumbnail already under way is finished, and its picture goes away with the record.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<std::pair<int, QImage>> finished;  // row, picture (null: failed)
  int outstanding = 0;                           // touched on the page's thread only
};

MeasurementImagesTabWidget::MeasurementImagesTabWidget(std::string measurement_name_,
                                                       std::string tab_context_, QWidget* parent)
    : QWidget(parent),
      measurement_name(std::move(measurement_name_)),
      tab_context(std::move(tab_context_)) {
  _setup_ui();
}

// Workers share ownership of the record and hold no pointer to the page, so they may outlive it.
MeasurementImagesTabWidget::~MeasurementImagesTabWidget() { cancel_pending(); }

void MeasurementImagesTabWidget::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);

  thumbnail_list = new ThumbnailList(this);
  thumbnail_list->setViewMode(QListView::IconMode);
  thumbnail_list->setIconSize(QSize(kThumbnailSize, kThumbnailSize));
  thumbnail_list->setResizeMode(QListView::Adjust);
  thumbnail_list->setSelectionMode(QAbstractItemView::SingleSelection);
  thumbnail_list->setSpacing(4);
  thumbnail_list->setDragEnabled(false);
  thumbnail_list->setDragDropMode(QAbstractItemView::NoDragDrop);
  thumbnail_list->setAccessibleName(qs(tab_context + " > " + measurement_name + " thumbnails"));
  // Mouse clicks and the Enter key end in the same slot.
  connect(thumbnail_list, &QListWidget::itemClicked, this,
          &MeasurementImagesTabWidget::_on_thumbnail_clicked);
  connect(thumbnail_list, &ThumbnailList::item_chosen, this,
          &MeasurementImagesTabWidget::_on_thumbnail_clicked);
  thumbnail_list->setStyleSheet(qs(
      "QListWidget::item:selected { background-color: " + BrenlowColors::DARK_GREEN.hex() + "; }"));
  layout->addWidget(thumbnail_list);

  status_label = new QLabel("No images available", this);
  status_label->setAlignment(Qt::AlignCenter);
  status_label->setTextFormat(Qt::PlainText);
  status_label->setStyleSheet(qs("color: " + hint_text_colour() + "; font-style: italic;"));
  layout->addWidget(status_label);

  // The timer runs only while a batch is outstanding; update_images starts it and cancel_pending
  // stops it.
  poll_timer_ = new QTimer(this);
  poll_timer_->setInterval(30);
  connect(poll_timer_, &QTimer::timeout, this,
          &MeasurementImagesTabWidget::take_finished_thumbnails);
}

void MeasurementImagesTabWidget::cancel_pending() {
  // The flag is set before the page lets go of the record, since afterwards only the workers can
  // reach it. With no batch this does nothing but stop the timer.
  if (batch_) batch_->cancelled = true;
  batch_.reset();
  if (poll_timer_) poll_timer_->stop();
}

int MeasurementImagesTabWidget::pending_thumbnails() const {
  return batch_ ? batch_->outstanding : 0;
}

void MeasurementImagesTabWidget::update_images(const ImageSet& images) {
  // Has to come first: finished pictures are matched to items by row number alone, so those of an
  // earlier set would land on the new items.
  cancel_pending();
  images_data = images;
  thumbnail_list->clear();
  if (images.empty()) {
    status_label->show();
    status_label->setText(qs("No " + measurement_name + " images available"));
    return;
  }
  status_label->hide();

  std::shared_ptr<Batch> batch;
  int row = 0;
  for (const auto& [name, array] : images) {
    QPixmap pixmap;
    // The cost is judged by the number of values, pixels times channels. Empty images stay inline,
    // where they get the placeholder without any work.
    const bool on_pool = !array.empty() && array.total() * static_cast<size_t>(array.channels()) >
                                               kInlineThumbnailValues;
    if (on_pool) {
      if (!batch) batch = std::make_shared<Batch>();
      pixmap = pending_pixmap(array);
      ++batch->outstanding;
      // The image and its name are captured by value and the batch by shared pointer, so the task
      // uses nothing of the page.
      QThreadPool::globalInstance()->start([batch, array = array, name = name, row] {
        // Nothing is reported for a cancelled batch, as no page is counting on it any more.
        if (batch->cancelled) return;
        QImage picture;
        try {
          picture = thumbnail_picture(array);
        } catch (...) {
          log_thumbnail_error(name, what_of(std::current_exception()));
        }
        std::lock_guard lock(batch->mutex);
        // A failed thumbnail is queued too, as a null picture. Without it `outstanding` would not
        // reach zero and the timer would keep running. Workers deliver a QImage because a QPixmap
        // belongs to the GUI thread.
        batch->finished.emplace_back(row, std::move(picture));
      });
    } else {
      pixmap = _create_thumbnail(array, name);
    }
    // The item's text is the key by which _on_thumbnail_clicked finds the image again, so it must
    // stay the exact name.
    auto* item = new QListWidgetItem(QIcon(pixmap), qs(name));
    item->setToolTip(
        qs("Image: " + name + "\nMeasurement: " + measurement_name + "\nClick to view"));
    thumbnail_list->addItem(item);
    ++row;
  }
  if (batch) {
    batch_ = std::move(batch);
    poll_timer_->start();
  }
}

void MeasurementImagesTabWidget::take_finished_thumbnails() {
  if (!batch_) {
    poll_timer_->stop();
    return;
  }
  std::vector<std::pair<int, QImage>> done;
  {
    std::lock_guard lock(batch_->mutex);
    // Swapping keeps the lock short; the icons are made after it is released, so workers do not
    // wait for them.
    done.swap(batch_->finished);
  }
  for (auto& [row, picture] : done) {
    // Counted before the item is looked up, so a missing row cannot keep the batch open.
    --batch_->outstanding;
    QListWidgetItem* item = thumbnail_list->item(row);
    if (!item) continue;
    item->setIcon(QIcon(picture.isNull() ? _create_placeholder() : QPixmap::fromImage(picture)));
  }
  // The last picture has been taken, so this drops the record and stops the timer.
  if (batch_->outstanding <= 0) cancel_pending();
}

QPixmap MeasurementImagesTabWidget::_create_thumbnail(const Image& image_data,
                                                      const std::string& image_name) const {
  if (image_data.empty()) return _create_placeholder(image_name);
  // No exception leaves this method, so one bad image does not keep the rest of the set from being
  // listed.
  try {
    const QPixmap pixmap = QPixmap::fromImage(thumbnail_picture(image_data));
    if (pixmap.isNull()) throw RuntimeError("cannot make a pixmap of the thumbnail");
    return pixmap;
  } catch (...) {
    log_thumbnail_error(image_name, what_of(std::current_exception()));
    return _create_placeholder(image_name);
  }
}

QPixmap MeasurementImagesTabWidget::_create_placeholder(const std::string& /*image_name*/) {
  QPixmap pixmap(kThumbnailSize, kThumbnailSize);
  pixmap.fill(QColor(240, 240, 240));
  QPainter painter(&pixmap);
  painter.setPen(QPen(QColor(180, 180, 180), 2));
  painter.setBrush(Qt::NoBrush);
  // The frame and the text position are fixed numbers that fit a square of 80 pixels: a margin of
  // 5 on either side of 70. They do not follow kThumbnailSize.
  painter.drawRect(5, 5, 70, 70);
  painter.drawText(10, 45, "No Image");
  // The painter must let go of the pixmap before it is returned.
  painter.end();
  return pixmap;
}

void MeasurementImagesTabWidget::_on_thumbnail_clicked(QListWidgetItem* item) {
  if (!item) return;
  const std::string name = item->text().toStdString();
  const auto it = images_data.find(name);
  if (it == images_data.end()) return;
  const std::string context = tab_context + " > " + measurement_name;
  logger.debug("MeasurementImagesTabWidget._on_thumbnail_clicked: QListWidget click: " + context +
               " > " + name);
  // Sends the held image at full size, not the thumbnail, with a context of the form "tab >
  // measurement".
  emit image_clicked(qs(context), qs(name), it->second);
}

// ------------------------------------------------------------ MainTabWidget

MainTabWidget::MainTabWidget(std::string tab_name_, QWidget* parent)
    : QWidget(parent), tab_name(std::move(tab_name_)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  measurements_tab_widget = new QTabWidget(this);
  measurements_tab_widget->setTabPosition(QTabWidget::North);
  measurements_tab_widget->setStyleSheet(
      qs(tab_stylesheet({.font_size = 12, .padding = "4px 10px", .radius = 3})));
  measurements_tab_widget->setTabsClosable(false);
  measurements_tab_widget->setMovable(false);
  measurements_tab_widget->setAccessibleName(qs(tab_name + " measurements"));
  layout->addWidget(measurements_tab_widget);
}

// One page is kept for each measurement name. Adding a name again refills its page in place, so
// the tab keeps its position and no second tab appears.
MeasurementImagesTabWidget* MainTabWidget::page_for(const std::string& measurement_name) {
  if (const auto it = measurement_tabs.find(measurement_name); it != measurement_tabs.end()) {
    return it->second;
  }
  auto* page = new MeasurementImagesTabWidget(measurement_name, tab_name);
  connect(page, &MeasurementImagesTabWidget::image_clicked, this, &MainTabWidget::image_clicked);
  measurement_tabs[measurement_name] = page;
  // The page is made without a parent; addTab hands it to the tab widget.
  measurements_tab_widget->addTab(page, qs(measurement_name));
  return page;
}

void MainTabWidget::add_measurement_tab(const std::string& measurement_name,
                                        const Measurement* measurement) {
  MeasurementImagesTabWidget* page = page_for(measurement_name);
  // A null measurement counts as an empty set, so its tab still appears with the "No ... images
  // available" text.
  page->update_images(measurement ? measurement->images() : ImageSet{});
}

void MainTabWidget::add_measurement_tab(const std::string& measurement_name,
                                        const ImageSet& images) {
  page_for(measurement_name)->update_images(images);
}

void MainTabWidget::clear_all_measurement_tabs() {
  // QTabWidget::clear only takes the pages out and does not delete them, so they are deleted here.
  // Deletion waits for the event loop, because a page may still be in the middle of emitting a
  // signal. Emptying the map makes page_for build new pages afterwards.
  measurements_tab_widget->clear();
  for (auto& [name, page] : measurement_tabs) page->deleteLater();
  measurement_tabs.clear();
}

}  // namespace vx
