#pragma once
// The product catalogue: a frameless modal window that plays the catalogue
// pictures once, 1500 ms each, in name order: every file in the resource
// folder "resources" whose name begins with "Product" and ends with .png,
// .jpg, .jpeg or .bmp (any letter case). A bar under the picture fills
// once over the whole show; the last picture stays until OK (or Escape).
// Problems with the pictures are printed on standard output, and never keep
// the window from opening.
#include <QDialog>
#include <QPixmap>
#include <QSize>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QTimer;

namespace vx {

class ProductCatalogueDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ProductCatalogueDialog(QWidget* parent = nullptr);

  // The catalogue pictures' file names, in show order.
  std::vector<std::string> find_product_images();
  void setup_ui();
  void load_images();
  void start_sequence();
  void show_image(int index);
  void show_next_image();

  std::vector<std::string> image_files;
  int current_index = 0;
  int delay_ms = 1500;
  bool _sequence_started = false;
  QPropertyAnimation* progress_animation = nullptr;
  QFrame* content_frame = nullptr;
  QLabel* image_label = nullptr;
  QProgressBar* progress_bar = nullptr;
  QPushButton* ok_button = nullptr;
  QTimer* timer = nullptr;        // repeating, one picture per timeout
  QTimer* start_delay = nullptr;  // single shot, 100 ms after the first show
  std::vector<QPixmap> images;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

// The window's size on a screen with `available` room: 60 % of its width up
// to 900 and 70 % of its height up to 750.
QSize catalogue_size(const QSize& available);

}  // namespace vx
