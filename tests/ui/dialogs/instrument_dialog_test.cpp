/*
 * Tests a dialog that shows product pictures one after another above a progress bar, without
 * waiting in real time. A test builds a ResourceRoot and draws pictures into it before it creates
 * the dialog, because the dialog loads them in its constructor. FakeClock then fires the dialog's
 * timers and moves its animation to chosen moments, and the test compares the colour on show, the
 * index and the bar. Each picture is of one colour, so a single pixel tells which one is visible.
 */
#include "ui/dialogs/instrument_dialog.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ui/shell/shell_fakes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// A resource root of the test's own, with pictures drawn into its
// "resources" folder.
class ResourceRoot {
 public:
  fs::path resources() const { return dir_ / "resources"; }
  // A picture of one colour.
  void picture(const std::string& name, QColor color, const char* format = "PNG",
               QSize size = {80, 60}) const {
    fs::create_directories(resources());
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    // ASSERT_TRUE needs a function that returns void, and its failure leaves this helper only; the
    // calling test goes on.
    ASSERT_TRUE(img.save(QString::fromStdString((resources() / name).string()), format)) << name;
  }

 private:
  test::TempDir dir_;
  // Declared after dir_ because its initialiser uses dir_'s path; it is also destroyed first,
  // while the folder still exists.
  test::ScopedResourceFolder scoped_{dir_.path()};
};

// Time moved by hand over a dialog's timers and animations: an active timer
// fires once its interval has passed since it was started (or last fired),
// and an animation's time runs from the moment it was first seen.
class FakeClock {
 public:
  explicit FakeClock(QObject& root) : root_(root) {}

  // Times count from the clock's creation and must not decrease between calls. One call may fire
  // several timers, including those started on the way: going straight to 1600, a timer due at 100
  // fires and starts one of 1500 ms, which the next turn of the loop notices and fires at 1600.
  void advance_to(int ms) {
    for (;;) {
      notice();
      QTimer* next = nullptr;
      // Picks the earliest timer that is due, so handlers run in the order of time and not in the
      // order of the map's pointers.
      for (const auto& [timer, due] : due_) {
        if (due <= ms && (!next || due < due_[next])) next = timer;
      }
      if (!next) break;
      // The clock stops at the timer's own moment, and the animations move there first, so the
      // handler finds the state of that moment and not that of ms.
      now_ = due_[next];
      animate();
      if (next->isSingleShot()) {
        // Stopped and forgotten before its handler runs, as QTimer itself does, so a handler that
        // starts the timer again gives it a fresh due time.
        next->stop();
        due_.erase(next);
      } else {
        due_[next] = now_ + next->interval();
      }
      // timeout is a private signal that code outside QTimer cannot emit, so it is invoked by
      // name.
      QMetaObject::invokeMethod(next, "timeout");
    }
    now_ = ms;
    animate();
  }

 private:
  void notice() {
    for (QTimer* t : root_.findChildren<QTimer*>()) {
      if (!t->isActive()) {
        // Forgetting a stopped timer makes a later start count from that start and not from the
        // old due time.
        due_.erase(t);
      } else if (!due_.count(t)) {
        due_[t] = now_ + t->interval();
      }
    }
    // try_emplace keeps the time of the first sighting, however often the animation is found
    // again.
    for (auto* a : root_.findChildren<QPropertyAnimation*>()) started_.try_emplace(a, now_);
  }
  void animate() {
    // Qt limits the time to the animation's duration, so a late moment leaves the bar at its end
    // value.
    for (auto& [a, start] : started_) a->setCurrentTime(now_ - start);
  }

  QObject& root_;
  int now_ = 0;
  std::map<QTimer*, int> due_;
  std::map<QPropertyAnimation*, int> started_;
};

// The colour in the middle of the picture on show; invalid when none is.
QColor shown_color(const ProductCatalogueDialog& d) {
  const QPixmap p = d.image_label->pixmap();
  if (p.isNull()) return {};
  const QImage img = p.toImage();
  return img.pixelColor(img.width() / 2, img.height() / 2);
}

// JPEG is lossy, so each channel may be off by up to 11; an invalid colour is near nothing.
bool near(const QColor& a, const QColor& b) {
  return a.isValid() && std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
         std::abs(a.blue() - b.blue()) < 12;
}

// Runs `f` and returns what it printed on standard output.
template <class F>
std::string printed(F&& f) {
  // googletest allows one capture of standard output at a time, so calls must not be nested.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(ProductCatalogue, WindowAndLayout) {
  ResourceRoot root;
  root.picture("Product1.png", Qt::red);
  ProductCatalogueDialog d;
  EXPECT_EQ(d.windowTitle(), "Brenlow Product Catalogue");
  EXPECT_TRUE(d.isModal());
  EXPECT_EQ(d.windowFlags(), Qt::FramelessWindowHint | Qt::Dialog);
  EXPECT_FALSE(d.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(d.size(), QSize(900, 750));
  EXPECT_EQ(d.content_frame->styleSheet(), "QFrame { border: 2px solid #84ad8c; }");
  EXPECT_EQ(d.content_frame->frameShape(), QFrame::StyledPanel);
  EXPECT_EQ(d.image_label->minimumSize(), QSize(700, 550));
  EXPECT_EQ(d.image_label->alignment(), Qt::AlignCenter);
  EXPECT_FALSE(d.image_label->hasScaledContents());
  EXPECT_EQ(d.progress_bar->minimum(), 0);
  EXPECT_EQ(d.progress_bar->maximum(), 100);
  EXPECT_EQ(d.progress_bar->value(), 0);
  EXPECT_FALSE(d.progress_bar->isTextVisible());
  EXPECT_EQ(d.ok_button->text(), "OK");
  EXPECT_EQ(d.ok_button->minimumWidth(), 100);
  EXPECT_FALSE(d.image_label->accessibleName().isEmpty());
  EXPECT_FALSE(d.progress_bar->accessibleName().isEmpty());
  EXPECT_FALSE(d.timer->isActive());
  EXPECT_EQ(d.delay_ms, 1500);

  // With a parent: a share of the parent's screen, the layout's minimum
  // when that is smaller.
  QWidget parent;
  ProductCatalogueDialog child(&parent);
  EXPECT_EQ(child.size(), catalogue_size(parent.screen()->availableGeometry().size()));
  child.show();
  // At least 716 x 566 even where the share of the screen is smaller: the picture label's minimum
  // of 700 x 550 and twice 8.
  EXPECT_GE(child.width(), 700 + 2 * 8);
  EXPECT_GE(child.height(), 550 + 2 * 8);
}

// The expected sizes are 0.6 of the width and 0.7 of the height, cut to whole pixels and limited
// to 900 x 750. For 1920 x 1040 the width 1152 becomes 900 and the height is 728; for 1001 x 1001
// the results 600.6 and 700.7 become 600 and 700.
TEST(ProductCatalogue, SizeIsAShareOfTheScreen) {
  struct Case {
    QSize available, expected;
  };
  const Case cases[] = {
      {{1920, 1040}, {900, 728}},
      {{3840, 2160}, {900, 750}},
      {{1280, 700}, {768, 489}} /* 700 x 0.7 is 489.99... */,
      {{1001, 1001}, {600, 700}},
      {{1500, 1072}, {900, 750}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(catalogue_size(c.available), c.expected) << c.available.width();
}

// The prefix is matched with its case and the extension without it, so "product3.png" is left out
// and "ProductA.JPG" is taken. Product4.gif holds PNG data, which shows that the name decides and
// not the content. The order is by character: "Product10" comes before "Product2" because '1'
// sorts before '2'.
TEST(ProductCatalogue, PicturesByPrefixExtensionAndNameOrder) {
  ResourceRoot root;
  root.picture("Product2.png", Qt::green);
  root.picture("Product10.png", Qt::red);
  root.picture("product3.png", Qt::white);
  root.picture("ProductA.JPG", Qt::blue, "JPG");
  root.picture("Productb.bmp", Qt::yellow, "BMP");
  root.picture("Product4.gif", Qt::white, "PNG");
  root.picture("Other.png", Qt::white);
  const std::string out = printed([] {
    ProductCatalogueDialog d;
    EXPECT_EQ(d.image_files, (std::vector<std::string>{"Product10.png", "Product2.png",
                                                       "ProductA.JPG", "Productb.bmp"}));
    EXPECT_EQ(d.images.size(), 4u);
  });
  // Files passed over for their names cause no warning.
  EXPECT_EQ(out, "");
}

TEST(ProductCatalogue, PicturesThatDoNotDecodeAreSkipped) {
  ResourceRoot root;
  root.picture("Product1.png", Qt::red);
  test::write_file(root.resources() / "Product2.png", "not a picture");
  // A folder with a picture's name passes the name filter and fails at loading, just as the
  // damaged file does.
  fs::create_directories(root.resources() / "Product3.jpg");
  root.picture("Product4.bmp", Qt::blue, "BMP");
  std::unique_ptr<ProductCatalogueDialog> d;
  const std::string out = printed([&] { d = std::make_unique<ProductCatalogueDialog>(); });
  EXPECT_EQ(out, "Warning: Could not load image: " + (root.resources() / "Product2.png").string() +
                     "\nWarning: Could not load image: " +
                     (root.resources() / "Product3.jpg").string() + "\n");
  // image_files keeps the four matching names while images holds the two that decoded, so an index
  // into one does not fit the other.
  EXPECT_EQ(d->image_files.size(), 4u);
  ASSERT_EQ(d->images.size(), 2u);
  FakeClock clock(*d);
  d->show();
  clock.advance_to(100);
  EXPECT_TRUE(near(shown_color(*d), Qt::red));
  // The show goes from the first picture straight to the fourth; the two failures take up no time.
  clock.advance_to(1600);
  EXPECT_TRUE(near(shown_color(*d), Qt::blue));
}

// Three pictures: on show 100, 1600 and 3100 ms after the window opens; the
// timer stops at 4600 ms with the third picture and a full bar.
TEST(ProductCatalogue, ShowTimeline) {
  ResourceRoot root;
  root.picture("Product1.png", Qt::red);
  root.picture("Product2.png", Qt::green);
  root.picture("Product3.png", Qt::blue);
  ProductCatalogueDialog d;
  FakeClock clock(d);
  d.show();
  // The first picture is fitted to the window as it opens; the show itself
  // starts 100 ms later.
  clock.advance_to(99);
  EXPECT_TRUE(near(shown_color(d), Qt::red));
  EXPECT_EQ(d.progress_animation, nullptr);
  EXPECT_FALSE(d.timer->isActive());

  clock.advance_to(100);
  EXPECT_TRUE(near(shown_color(d), Qt::red));
  ASSERT_NE(d.progress_animation, nullptr);
  // Three pictures of 1500 ms each.
  EXPECT_EQ(d.progress_animation->duration(), 4500);
  EXPECT_EQ(d.progress_animation->easingCurve().type(), QEasingCurve::Linear);
  EXPECT_TRUE(d.timer->isActive());
  EXPECT_EQ(d.timer->interval(), 1500);

  // The bar runs from 100 ms, so at 2350 it has done 2250 of 4500 ms, which is 50 percent, and at
  // 3100 it has done 3000, which is 66. The steps just before 1600 and 3100 pin the moment of each
  // change.
  const struct {
    int at_ms;
    QColor color;
    int index;
    int bar;
  } steps[] = {
      {1599, Qt::red, 0, 33},    {1600, Qt::green, 1, 33}, {2350, Qt::green, 1, 50},
      {3099, Qt::green, 1, 66},  {3100, Qt::blue, 2, 66},  {4600, Qt::blue, 2, 100},
      {20000, Qt::blue, 2, 100},
  };
  for (const auto& s : steps) {
    clock.advance_to(s.at_ms);
    EXPECT_TRUE(near(shown_color(d), s.color)) << s.at_ms;
    EXPECT_EQ(d.current_index, s.index) << s.at_ms;
    EXPECT_NEAR(d.progress_bar->value(), s.bar, 1) << s.at_ms;
  }
  // The third firing, at 4600 ms, finds no further picture and ends the timer.
  EXPECT_FALSE(d.timer->isActive());
  EXPECT_TRUE(d.isVisible());

  // The last picture follows a resize, scaled from the full-size picture.
  const QSize before = d.image_label->pixmap().size();
  d.resize(d.width() + 200, d.height() + 100);
  const QSize after = d.image_label->pixmap().size();
  EXPECT_GT(after.width(), before.width());
  // Fitting keeps the shape of the 80 x 60 source; the tolerance covers rounding to whole pixels.
  EXPECT_NEAR(static_cast<double>(after.width()) / after.height(), 80.0 / 60.0, 0.02);
  EXPECT_LE(after.width(), d.image_label->contentsRect().width());
  EXPECT_TRUE(near(shown_color(d), Qt::blue));

  // Hidden and shown again: neither restarted nor rewound.
  d.hide();
  d.show();
  clock.advance_to(30000);
  EXPECT_EQ(d.current_index, 2);
  EXPECT_TRUE(near(shown_color(d), Qt::blue));
  d.ok_button->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(ProductCatalogue, OnePictureHoldsWithoutATimer) {
  ResourceRoot root;
  root.picture("Product.jpeg", Qt::green, "JPG", {60, 60});
  ProductCatalogueDialog d;
  FakeClock clock(d);
  d.show();
  clock.advance_to(100);
  EXPECT_TRUE(near(shown_color(d), Qt::green));
  EXPECT_FALSE(d.timer->isActive());
  // The animation lasts 1500 ms for one picture, so 750 ms after its start at 100 the bar is half
  // full.
  clock.advance_to(850);
  EXPECT_NEAR(d.progress_bar->value(), 50, 1);
  clock.advance_to(1600);
  EXPECT_EQ(d.progress_bar->value(), 100);
  const int side = d.image_label->pixmap().width();
  d.resize(d.width() + 300, d.height() + 300);
  EXPECT_GT(d.image_label->pixmap().width(), side);
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST(ProductCatalogue, NoResourceFolderOpensEmpty) {
  ResourceRoot root;  // holds no "resources"
  std::unique_ptr<ProductCatalogueDialog> d;
  const std::string out = printed([&] { d = std::make_unique<ProductCatalogueDialog>(); });
  EXPECT_EQ(out, "Warning: Resources path not found: " + root.resources().string() +
                     "\nError: No product images were loaded!\n");
  FakeClock clock(*d);
  d->show();
  // Well past the 100 ms at which a show would begin, there is still no animation, and the bar has
  // not moved.
  clock.advance_to(5000);
  EXPECT_FALSE(shown_color(*d).isValid());
  EXPECT_EQ(d->progress_bar->value(), 0);
  EXPECT_EQ(d->progress_animation, nullptr);
  d->ok_button->click();
  EXPECT_EQ(d->result(), QDialog::Accepted);
}

}  // namespace
}  // namespace vx
