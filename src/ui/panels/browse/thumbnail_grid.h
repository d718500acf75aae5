#pragma once
// The thumbnail grid of one measurement (MeasurementImagesTabWidget) and the
// main tab that holds one grid per measurement (MainTabWidget). A click on a
// thumbnail reports the image's context ("<main tab> > <type code>"), its
// name and the full-size image itself (shared, not copied). Neither class
// keeps application state or talks to the controller.
//
// Thumbnails of large images are made on the program's thread pool, so a
// capture with a hundred frames never holds up the window: the items appear
// at once and their pictures follow as they are done.
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "capture/measurement_core.h"
#include "controller/event_hub.h"
#include "core/image.h"
#include "core/ordered_map.h"

class QKeyEvent;
class QLabel;
class QListWidgetItem;
class QTabWidget;
class QTimer;

namespace vx {

// The largest side of a thumbnail, in pixels.
inline constexpr int kThumbnailSize = 80;

// An 8-bit image of the shape of `data` for a thumbnail: 8-bit images are
// returned themselves; values from 0 to 1.001 are clipped to 0..1 and
// scaled by 255; values up to 255 are taken as they are (below 0: 0); any
// other range is stretched from its minimum to its maximum (a single value
// gives black). Bool counts as 0/1. NaN and infinite pixels are left out of
// the range and come out black.
Image thumbnail_normalize(const Image& data);

// The thumbnail picture of `image`: resized (area interpolation) so that its
// longer side is 80 pixels, then made 8-bit; three channels are shown as
// red, green and blue, any other count as the grey of channel 0. Raises for
// an image it cannot show (fewer than one row, a side that would be 0
// pixels long). A deferred image whose pixels are not held is reduced from
// blocks of its rows, never made whole. Safe on any thread.
QImage thumbnail_picture(const Image& image);

// A thumbnail list on which Enter or Return opens the current item, like a
// click does.
class ThumbnailList : public QListWidget {
  Q_OBJECT

 public:
  using QListWidget::QListWidget;
  // At least one whole row of thumbnails with their names.
  QSize minimumSizeHint() const override;

 signals:
  void item_chosen(QListWidgetItem* item);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
};

class MeasurementImagesTabWidget : public QWidget {
  Q_OBJECT

 public:
  MeasurementImagesTabWidget(std::string measurement_name, std::string tab_context,
                             QWidget* parent = nullptr);
  ~MeasurementImagesTabWidget() override;

  // Replaces the page's content by the thumbnails of `images`, in order.
  void update_images(const ImageSet& images);
  void _on_thumbnail_clicked(QListWidgetItem* item);
  // The thumbnail of one image, or the placeholder (an empty image, or a
  // failure, which is logged). Never raises.
  QPixmap _create_thumbnail(const Image& image_data, const std::string& image_name) const;
  static Image _normalize_image_data(const Image& data) { return thumbnail_normalize(data); }
  static QPixmap _create_placeholder(const std::string& image_name = "");
  // Thumbnails still being made on the thread pool.
  int pending_thumbnails() const;

  std::string measurement_name;
  std::string tab_context;
  ImageSet images_data;
  ThumbnailList* thumbnail_list = nullptr;
  QLabel* status_label = nullptr;

  // Images with more pixel values than this get their thumbnail on the
  // thread pool; smaller ones at once.
  static constexpr size_t kInlineThumbnailValues = 128 * 128 * 3;

 signals:
  void image_clicked(const QString& context, const QString& name, const vx::Image& image);

 private:
  struct Batch;
  void _setup_ui();
  void take_finished_thumbnails();
  void cancel_pending();

  std::shared_ptr<Batch> batch_;
  QTimer* poll_timer_ = nullptr;
};

class MainTabWidget : public QWidget {
  Q_OBJECT

 public:
  explicit MainTabWidget(std::string tab_name, QWidget* parent = nullptr);

  // Makes the page of the measurement when there is none yet (appended as
  // the last tab) and fills it with the measurement's images; a measurement
  // without images, or none, gives an empty page.
  void add_measurement_tab(const std::string& measurement_name, const Measurement* measurement);
  void add_measurement_tab(const std::string& measurement_name, const ImageSet& images);
  // Removes and deletes every page.
  void clear_all_measurement_tabs();

  std::string tab_name;
  QTabWidget* measurements_tab_widget = nullptr;
  OrderedMap<std::string, MeasurementImagesTabWidget*> measurement_tabs;

 signals:
  void image_clicked(const QString& context, const QString& name, const vx::Image& image);

 private:
  MeasurementImagesTabWidget* page_for(const std::string& measurement_name);
};

}  // namespace vx
