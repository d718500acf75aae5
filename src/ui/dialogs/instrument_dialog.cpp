/*
 * Shows the product pictures of the resource folder as a slide show that runs once in a frameless
 * modal dialog. The constructor finds the file names, builds the widgets and loads the pictures;
 * the first show event then starts a short delay, after which a linear progress animation and a
 * repeating timer run side by side. The timer's steps and the resize handler share images and
 * current_index, so a resize redraws the picture the show has reached.
 */
#include "ui/dialogs/instrument_dialog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResourceFolder = "resources";
constexpr std::string_view kPrefix = "Product";
const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp"};
constexpr int kStartDelayMs = 100;

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The prefix must match in case, the extension need not: "Product1.PNG" passes, "product1.png"
// does not.
bool is_catalogue_picture(const std::string& name) {
  if (!name.starts_with(kPrefix)) return false;
  const std::string lower = text::lower(name);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](const char* ext) { return lower.ends_with(ext); });
}

}  // namespace

// Takes 60 % of the width and 70 % of the height, cut to whole pixels and capped: 1366x768 gives
// 819x537, 2560x1440 gives 900x750.
QSize catalogue_size(const QSize& available) {
  const int width = static_cast<int>(available.width() * 0.6);
  const int height = static_cast<int>(available.height() * 0.7);
  return {std::min(900, width), std::min(750, height)};
}

ProductCatalogueDialog::ProductCatalogueDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Brenlow Product Catalogue");
  setAccessibleName("Brenlow Product Catalogue");
  setModal(true);
  // Replaces all window flags, so Qt::Dialog has to be named again. Without a title bar, the OK
  // button or Escape closes the dialog.
  setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
  const QScreen* screen = parent ? parent->screen() : nullptr;
  resize(screen ? catalogue_size(screen->availableGeometry().size()) : QSize(900, 750));
  image_files = find_product_images();
  current_index = 0;
  delay_ms = 1500;
  _sequence_started = false;
  progress_animation = nullptr;
  setup_ui();
  load_images();
}

std::vector<std::string> ProductCatalogueDialog::find_product_images() {
  const std::string folder = get_resource_path(kResourceFolder);
  std::error_code ec;
  if (!fs::exists(fs::path(folder), ec)) {
    print_line("Warning: Resources path not found: " + folder);
    return {};
  }
  std::vector<std::string> names;
  std::vector<std::string> pictures;
  try {
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
      names.push_back(it->path().filename().string());
    }
    // Plain character order: "Product10.png" before "Product2.png".
    std::sort(names.begin(), names.end());
    // Runs after the sort, so the pictures keep its order. An exception while reading the folder
    // skips this loop and the result is empty, whatever names were already found.
    for (const std::string& name : names) {
      if (is_catalogue_picture(name)) pictures.push_back(name);
    }
  } catch (const std::exception& e) {
    print_line(std::string("Error reading resources folder: ") + e.what());
  }
  return pictures;
}

void ProductCatalogueDialog::setup_ui() {
  auto* main_layout = new QVBoxLayout(this);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);

  content_frame = new QFrame(this);
  content_frame->setFrameShape(QFrame::StyledPanel);
  // The QFrame selector also matches subclasses, so the QLabel inside gets the 2 px border too;
  // show_image() allows for it.
  content_frame->setStyleSheet(QString::fromStdString("QFrame { border: 2px solid " +
                                                      BrenlowColors::MID_GREEN.hex() + "; }"));
  main_layout->addWidget(content_frame);

  auto* inner = new QVBoxLayout(content_frame);
  inner->setContentsMargins(8, 8, 8, 8);
  inner->setSpacing(8);

  image_label = new QLabel(content_frame);
  image_label->setAlignment(Qt::AlignCenter);
  // Outweighs a smaller catalogue_size(): a height of 537 cannot hold 550, so the layout makes the
  // dialog taller.
  image_label->setMinimumSize(700, 550);
  image_label->setScaledContents(false);
  image_label->setFrameShape(QFrame::NoFrame);
  image_label->setAccessibleName("Catalogue picture");
  inner->addWidget(image_label, 1);

  progress_bar = new QProgressBar(content_frame);
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_bar->setAccessibleName("Catalogue progress");
  inner->addWidget(progress_bar);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  ok_button = new QPushButton("OK", content_frame);
  ok_button->setMinimumWidth(100);
  connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(ok_button);
  inner->addLayout(buttons);

  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &ProductCatalogueDialog::show_next_image);
  start_delay = new QTimer(this);
  start_delay->setSingleShot(true);
  start_delay->setInterval(kStartDelayMs);
  connect(start_delay, &QTimer::timeout, this, &ProductCatalogueDialog::start_sequence);
}

// Pictures that fail to load are left out, so an index into images need not match one into
// image_files. Full-size pictures are kept, so each rescaling starts from the original.
void ProductCatalogueDialog::load_images() {
  images.clear();
  const std::string folder = get_resource_path(kResourceFolder);
  for (const std::string& name : image_files) {
    const std::string path = (fs::path(folder) / name).string();
    QPixmap picture(QString::fromStdString(path));
    if (picture.isNull()) {
      print_line("Warning: Could not load image: " + path);
      continue;
    }
    images.push_back(std::move(picture));
  }
  if (images.empty()) print_line("Error: No product images were loaded!");
}

void ProductCatalogueDialog::start_sequence() {
  if (images.empty()) return;
  const int count = static_cast<int>(images.size());
  progress_animation = new QPropertyAnimation(progress_bar, "value", this);
  // The bar fills as the last picture's time runs out: 4 pictures at 1500 ms take 6000 ms, with
  // changes at 1500, 3000 and 4500.
  progress_animation->setDuration(count * delay_ms);
  progress_animation->setStartValue(0);
  progress_animation->setEndValue(100);
  progress_animation->setEasingCurve(QEasingCurve::Linear);
  progress_animation->start();
  show_image(0);
  if (count > 1) timer->start(delay_ms);
}

void ProductCatalogueDialog::show_image(int index) {
  // Also covers an empty list, since resizeEvent() asks for picture 0 even when nothing was
  // loaded.
  if (index < 0 || index >= static_cast<int>(images.size())) return;
  // Inside the label's border, so the picture never widens the label.
  image_label->setPixmap(images[static_cast<size_t>(index)].scaled(
      image_label->contentsRect().size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ProductCatalogueDialog::show_next_image() {
  if (current_index + 1 < static_cast<int>(images.size())) {
    ++current_index;
    show_image(current_index);
  } else {
    // With 3 pictures, two ticks move to index 1 and 2 and the third stops the timer; the last
    // picture stays up.
    timer->stop();
  }
}

void ProductCatalogueDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog hidden and shown again gets another show event; the flag keeps it from starting a
  // second animation and timer run.
  if (!_sequence_started) {
    _sequence_started = true;
    start_delay->start();
  }
}

void ProductCatalogueDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  show_image(current_index);
}

}  // namespace vx
