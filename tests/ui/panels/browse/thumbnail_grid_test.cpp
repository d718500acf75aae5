/*
 * Tests thumbnails from the pixel rules up to the tabs that show them. An image is first
 * normalized to bytes, then reduced to a picture that fits in 80 by 80, and then shown as an
 * item's icon in a measurement's page; MainTabWidget holds one such page per measurement and
 * forwards its clicks. Small images get their icon at once, while large ones are made in a pool
 * and arrive through the event loop, so those tests wait until none is pending. Deferred images
 * have to pass through the whole path without being made.
 */
#include "ui/panels/browse/thumbnail_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "browse_fixtures.h"
#include "support/deferred_image.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::LogCapture;

// T has to be the element type that belongs to depth, as at<T> addresses the matrix by it. dtype
// is given separately because a bool image is stored as bytes and differs from uint8 in this tag
// alone.
template <class T>
Image row_image(const std::vector<T>& values, int depth, DType dtype) {
  cv::Mat m(1, static_cast<int>(values.size()), depth);
  for (size_t i = 0; i < values.size(); ++i) m.at<T>(0, static_cast<int>(i)) = values[i];
  return Image(m, dtype);
}

// Reads row 0 of a one-channel uint8 image, which is the form the normalized row_image results
// have.
std::vector<int> bytes_of(const Image& u8) {
  std::vector<int> out;
  for (int c = 0; c < u8.cols(); ++c) out.push_back(u8.row<uint8_t>(0)[c]);
  return out;
}

// A QIcon may return a pixmap smaller than the requested size but not a larger one, so a picture
// of 80 by 53 keeps its own size here.
QImage icon_image(const QListWidgetItem* item) {
  return item->icon().pixmap(QSize(kThumbnailSize, kThumbnailSize)).toImage();
}

// Objects given to deleteLater go away when their event is delivered; sending the events of this
// type does that at once, without running an event loop.
void process_deletions() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The largest finite value chooses the rule. About 1 or less is scaled by 255, with a little room
// above 1: 1.0005 is clipped to 255. Up to 255 the values are taken as they are, with negatives as
// 0. Anything larger is stretched from its own minimum to its own maximum.
TEST(ThumbnailNormalize, RulesByRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Image input;
    std::vector<int> expected;
  };
  // Results are cut and not rounded: 0.5 * 255 = 127.5 gives 127, and 200.7 gives 200. In the
  // 16-bit row, (2097 - 100) / (4095 - 100) * 255 is about 127.5 and gives 127. With infinity left
  // out, the largest value is 0.5, so that row follows the unit rule. Two equal values of 1000
  // leave no range to stretch and must not cause a division by zero.
  const std::vector<Case> cases = {
      {"unit range clipped at 1",
       row_image<float>({0.f, 0.5f, 1.f, 1.0005f}, CV_32F, DType::Float32),
       {0, 127, 255, 255}},
      {"up to 255 taken as it is",
       row_image<double>({0.0, 200.7, 250.0}, CV_64F, DType::Float64),
       {0, 200, 250}},
      {"below 0 under 255 is black",
       row_image<double>({-5.0, 100.0}, CV_64F, DType::Float64),
       {0, 100}},
      {"16-bit stretched over its own range",
       row_image<uint16_t>({100, 4095, 2097}, CV_16U, DType::UInt16),
       {0, 255, 127}},
      {"a single value above 255 is black",
       row_image<uint16_t>({1000, 1000}, CV_16U, DType::UInt16),
       {0, 0}},
      {"NaN is black at its pixel only",
       row_image<double>({nan, 0.0, 500.0, 1000.0}, CV_64F, DType::Float64),
       {0, 0, 127, 255}},
      {"infinity is left out of the range",
       row_image<double>({std::numeric_limits<double>::infinity(), 0.0, 0.5}, CV_64F,
                         DType::Float64),
       {0, 0, 127}},
      {"only NaN gives black", row_image<double>({nan, nan}, CV_64F, DType::Float64), {0, 0}},
      {"bool counts as 0 and 1", row_image<uint8_t>({0, 1, 1}, CV_8U, DType::Bool), {0, 255, 255}},
  };
  for (const Case& c : cases) {
    const Image out = thumbnail_normalize(c.input);
    EXPECT_EQ(out.dtype(), DType::UInt8) << c.what;
    EXPECT_EQ(bytes_of(out), c.expected) << c.what;
  }
  const Image u8 = row_image<uint8_t>({3, 7}, CV_8U, DType::UInt8);
  // uint8 input is already in the target form and is passed on with the same buffer, without a
  // copy.
  EXPECT_TRUE(thumbnail_normalize(u8).shares_buffer_with(u8));
}

// The longer side becomes 80 and the other follows in proportion, cut to whole pixels: 3 rows by 2
// columns give 80 * 2 / 3 = 53 wide and 80 high. Small images are enlarged by the same rule.
TEST(ThumbnailPicture, SizeFollowsTheAspectRatio) {
  struct Case {
    int rows, cols;
    QSize expected;
  };
  for (const Case& c : std::vector<Case>{
           {768, 1024, {80, 60}}, {1024, 768, {60, 80}}, {50, 50, {80, 80}}, {3, 2, {53, 80}}}) {
    const QImage picture = thumbnail_picture(test::ramp16(c.rows, c.cols));
    EXPECT_EQ(picture.size(), c.expected) << c.rows << " x " << c.cols;
  }
  // 80 * 10 / 1000 = 0.8 leaves no whole pixel of height, so there is no picture to make. Callers
  // have to be ready for this error, as the grid is with its placeholder.
  EXPECT_THROW(thumbnail_picture(test::ramp16(10, 1000)), Error);
  EXPECT_THROW(thumbnail_picture(Image()), Error);
}

TEST(ThumbnailPicture, ChannelsAndElementTypes) {
  // Three channels are red, green and blue.
  const QImage colour = thumbnail_picture(test::rgb8(4, 4));
  // Three different values make a swapped channel order visible, as it would give (230, 120, 10).
  EXPECT_EQ(colour.pixelColor(10, 10), QColor(10, 120, 230));
  // Four channels and one channel in three dimensions show channel 0 in grey.
  const QImage four = thumbnail_picture(Image(cv::Mat(4, 4, CV_8UC4, cv::Scalar(90, 1, 2, 3))));
  // Channels 1 to 3 hold 1, 2 and 3, so any of them leaking into the picture would change the
  // grey.
  EXPECT_EQ(four.pixelColor(10, 10), QColor(90, 90, 90));
  const QImage one = thumbnail_picture(Image(cv::Mat(4, 4, CV_8UC1, cv::Scalar(60))));
  EXPECT_EQ(one.pixelColor(10, 10), QColor(60, 60, 60));

  // A bool mask shows from its 0/1 form: white where true.
  cv::Mat half(8, 8, CV_8U, cv::Scalar(0));
  // Each of the 8 columns becomes 10 pixels, so true covers x from 0 to 39. The points checked, 5
  // and 75, lie far from the edge at 40, where interpolation could mix the two.
  half.colRange(0, 4).setTo(1);
  const QImage mask = thumbnail_picture(Image(half, DType::Bool));
  EXPECT_EQ(mask.pixelColor(5, 40), QColor(255, 255, 255));
  EXPECT_EQ(mask.pixelColor(75, 40), QColor(0, 0, 0));

  // A NaN blackens its own place only.
  cv::Mat values(80, 80, CV_32F, cv::Scalar(1000.0));
  // At 80 by 80 the picture has the size of its source, so places can be compared one to one. 1000
  // is the minimum and becomes black, 2000 the maximum and becomes white.
  values.colRange(40, 80).setTo(2000.0);
  // at() takes row and column while pixelColor takes x and y, so (10, 60) here is (60, 10) below.
  values.at<float>(10, 60) = std::numeric_limits<float>::quiet_NaN();
  const QImage with_nan = thumbnail_picture(Image(values, DType::Float32));
  EXPECT_EQ(with_nan.pixelColor(60, 10), QColor(0, 0, 0));
  EXPECT_EQ(with_nan.pixelColor(60, 50), QColor(255, 255, 255));
  EXPECT_EQ(with_nan.pixelColor(10, 50), QColor(0, 0, 0));

  // Element types OpenCV cannot resize are resized as their values: an
  // int64 ramp from 0 to 4000 runs from black to white.
  Image ramp64 = Image::zeros(4, 4, DType::Int64);
  for (int r = 0; r < 4; ++r) {
    // Integer division gives 0, 1333, 2666 and 4000 across the columns. The checks near the left
    // and right edges meet the two end values.
    for (int c = 0; c < 4; ++c) ramp64.mutable_row<int64_t>(r)[c] = c * 4000 / 3;
  }
  const QImage from_int64 = thumbnail_picture(ramp64);
  EXPECT_EQ(from_int64.pixelColor(2, 40), QColor(0, 0, 0));
  EXPECT_EQ(from_int64.pixelColor(77, 40), QColor(255, 255, 255));
}

// A deferred image's thumbnail comes from blocks of its rows: the image is
// never made whole, and the thumbnail is the one of the whole image (each
// byte within one of it: the reduction rounds once, not per block).
TEST(ThumbnailPicture, ADeferredImageIsReducedFromItsRowsAndNotMade) {
  // The cases differ in type, channels and size. Sides such as 613, 817, 301 and 199 are not
  // multiples of the thumbnail's, so thumbnail pixels cover fractions of source rows, the place
  // where a reduction in blocks could go wrong.
  cv::Mat noise16(3000, 4000, CV_16U);
  cv::randu(noise16, 0, 65536);
  cv::Mat colour(613, 817, CV_32FC3);
  cv::randu(colour, 0.0f, 1.0f);
  cv::Mat flags(301, 199, CV_8U);
  // The upper bound of randu is exclusive for integers, so this fills the mask with 0 and 1, and
  // 65536 above allows the full 16-bit range.
  cv::randu(flags, 0, 2);
  const Image cases[] = {test::ramp16(400, 600), Image(noise16, DType::UInt16),
                         Image(colour, DType::Float32), Image(flags, DType::Bool)};
  for (const Image& held : cases) {
    SCOPED_TRACE(held.shape_text());
    const Image deferred = test::deferred_copy(held);
    const QImage from_rows = thumbnail_picture(deferred).convertToFormat(QImage::Format_RGB32);
    // Asked after the thumbnail has been made, this shows that the reduction did not turn the
    // deferred image into a whole one.
    EXPECT_FALSE(deferred.holds_pixels());
    const QImage whole = thumbnail_picture(held).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(from_rows.size(), whole.size());
    // Keeps the largest difference over all pixels and the three colours, so one bad pixel is
    // enough to fail and is not averaged away.
    int worst = 0;
    for (int y = 0; y < whole.height(); ++y) {
      for (int x = 0; x < whole.width(); ++x) {
        const QColor a = from_rows.pixelColor(x, y), b = whole.pixelColor(x, y);
        worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                          std::abs(a.blue() - b.blue())});
      }
    }
    EXPECT_LE(worst, 1);
  }
}

class ThumbnailGrid : public ::testing::Test {
 protected:
  MeasurementImagesTabWidget page{"CHL", "Raw Images"};
};

// Names are given out of alphabetical order, Fm before F0 and B before A, to show that the grid
// keeps the order of the set. isHidden is used because the page is never shown here, and isVisible
// would be false for any child.
TEST_F(ThumbnailGrid, FillsInOrderWithNamesTooltipsAndTheEmptyText) {
  EXPECT_EQ(page.status_label->text(), "No images available");
  EXPECT_FALSE(page.status_label->isHidden());
  EXPECT_EQ(page.thumbnail_list->count(), 0);

  const ImageSet images{{"Fm", test::ramp16()}, {"F0", test::ramp16()}, {"Chlfl", test::rgb8()}};
  page.update_images(images);
  ASSERT_EQ(page.thumbnail_list->count(), 3);
  EXPECT_EQ(page.thumbnail_list->item(0)->text(), "Fm");
  EXPECT_EQ(page.thumbnail_list->item(1)->text(), "F0");
  EXPECT_EQ(page.thumbnail_list->item(2)->text(), "Chlfl");
  EXPECT_EQ(page.thumbnail_list->item(1)->toolTip(), "Image: F0\nMeasurement: CHL\nClick to view");
  EXPECT_TRUE(page.status_label->isHidden());
  EXPECT_EQ(page.thumbnail_list->currentItem(), nullptr);
  // Images are stored by name and share their pixels with the caller's set.
  EXPECT_TRUE(page.images_data.at("F0").shares_buffer_with(images.at("F0")));

  // A second call starts again: old items and selection are gone.
  page.thumbnail_list->setCurrentRow(0);
  page.update_images(ImageSet{{"B", test::ramp16()}, {"A", test::ramp16()}});
  ASSERT_EQ(page.thumbnail_list->count(), 2);
  EXPECT_EQ(page.thumbnail_list->item(0)->text(), "B");
  EXPECT_TRUE(page.thumbnail_list->selectedItems().isEmpty());

  page.update_images(ImageSet{});
  EXPECT_EQ(page.thumbnail_list->count(), 0);
  EXPECT_FALSE(page.status_label->isHidden());
  // After an update with nothing in it the text names the measurement, unlike the general text
  // before the first update.
  EXPECT_EQ(page.status_label->text(), "No CHL images available");
}

// A pane squeezed by its splitter still shows one whole row of thumbnails
// with their names: a cut name made "Fj" read as "Fi".
TEST(ThumbnailGridSize, APaneNeverCutsTheFirstRow) {
  QSplitter splitter(Qt::Vertical);
  auto* page = new MeasurementImagesTabWidget("PSD", "Mask 1: auto_mask");
  splitter.addWidget(page);
  splitter.addWidget(new QLabel("below"));
  page->update_images(ImageSet{{"Fj", test::ramp16()}, {"Fm", test::ramp16()}});
  splitter.resize(500, 600);
  // Asks for 20 pixels, far less than a thumbnail needs. The splitter respects the minimum size of
  // its children, so it is the page's own minimum height that has to keep the row whole.
  splitter.setSizes({20, 580});
  splitter.show();
  // Layout and item positions settle through posted events, so a few rounds are run before
  // anything is measured.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QListWidget* list = page->thumbnail_list;
  const QRect first = list->visualItemRect(list->item(0));
  ASSERT_FALSE(first.isEmpty());
  // Both rectangles are in viewport coordinates, so they can be compared directly.
  EXPECT_TRUE(list->viewport()->rect().contains(first))
      << first.bottom() << " below " << list->viewport()->height();
}

TEST_F(ThumbnailGrid, PlaceholderForAbsentAndUnshowableImages) {
  const QImage placeholder = MeasurementImagesTabWidget::_create_placeholder().toImage();
  EXPECT_EQ(placeholder.size(), QSize(80, 80));
  EXPECT_EQ(placeholder.pixelColor(0, 0), QColor(240, 240, 240));
  EXPECT_EQ(placeholder.pixelColor(5, 40), QColor(180, 180, 180));

  LogCapture log;
  // The two images reach the placeholder by different ways: the empty one is expected and logs
  // nothing, while the thin one makes the picture step throw, which is caught and logged. Either
  // way the item stays in the list under its name.
  page.update_images(ImageSet{{"absent", Image()}, {"thin", test::ramp16(10, 1000)}});
  ASSERT_EQ(page.thumbnail_list->count(), 2);
  EXPECT_EQ(icon_image(page.thumbnail_list->item(0)), placeholder);
  EXPECT_EQ(icon_image(page.thumbnail_list->item(1)), placeholder);
  EXPECT_EQ(page.thumbnail_list->item(1)->text(), "thin");
  EXPECT_FALSE(log.contains("thumbnail for absent"));
  EXPECT_TRUE(log.contains(
      "MeasurementImagesTabWidget._create_thumbnail: Error creating thumbnail for thin - "));
}

TEST_F(ThumbnailGrid, AClickOrEnterReportsContextNameAndTheStoredImage) {
  const Image f0 = test::ramp16();
  page.update_images(ImageSet{{"F0", f0}, {"Fm", test::ramp16()}});
  QSignalSpy spy(&page, &MeasurementImagesTabWidget::image_clicked);
  QListWidget* list = page.thumbnail_list;
  page.resize(400, 300);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

  const QRect rect = list->visualItemRect(list->item(0));
  // An item view receives its mouse events on the viewport, and visualItemRect uses the same
  // coordinates. The second click hits the item that is already current and still has to report,
  // so a signal for changes of the selection would not do.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());  // again, same item
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy[0][0].toString(), "Raw Images > CHL");
  EXPECT_EQ(spy[0][1].toString(), "F0");
  EXPECT_TRUE(spy[0][2].value<Image>().shares_buffer_with(f0));

  // Moving with the keyboard reports nothing; Enter opens the current item.
  QTest::keyClick(list, Qt::Key_Right);
  EXPECT_EQ(spy.count(), 2);
  // The arrow has moved the current item from F0 to Fm, so Enter has to report Fm, not the item
  // clicked last.
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy[2][1].toString(), "Fm");

  // Empty grid area, and an item whose name is not among the images.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    QPoint(list->viewport()->width() - 2, list->viewport()->height() - 2));
  list->item(1)->setText("renamed");
  // The image is looked up by the item's text, and "renamed" is not a known name, so nothing may
  // be emitted. The click in the empty corner reports nothing either, and the count stays at 3.
  page._on_thumbnail_clicked(list->item(1));
  EXPECT_EQ(spy.count(), 3);
}

TEST_F(ThumbnailGrid, LargeImagesGetTheirThumbnailsFromThePool) {
  const Image big = test::ramp16(400, 600);
  page.update_images(ImageSet{{"small", test::ramp16()}, {"big", big}});
  ASSERT_EQ(page.thumbnail_list->count(), 2);
  // The small ramp has its icon already when update_images returns; just the 400 by 600 image is
  // left to the pool.
  EXPECT_EQ(page.pending_thumbnails(), 1);
  const QImage pending = icon_image(page.thumbnail_list->item(1));
  // The wait keeps the event loop running, which the finished pictures need in order to arrive; 10
  // seconds is an upper limit and not a fixed delay.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.pending_thumbnails() == 0; }, 10000));
  const QImage done = icon_image(page.thumbnail_list->item(1));
  EXPECT_NE(done, pending);
  // The stand-in has the picture's size: the grid does not move when it
  // arrives (a moved row left its old name painted under the new one).
  EXPECT_EQ(pending.size(), QSize(80, 53));
  EXPECT_EQ(done.size(), pending.size());
  // The expected picture takes the same way through a QPixmap as the icon, so that a format change
  // made by the pixmap does not count as a difference.
  EXPECT_EQ(
      done.convertToFormat(QImage::Format_RGB32),
      QPixmap::fromImage(thumbnail_picture(big)).toImage().convertToFormat(QImage::Format_RGB32));

  // A newer content wins over thumbnails still being made for the old one,
  // and a page that goes away while they are made is not touched.
  page.update_images(ImageSet{{"big", big}});
  page.update_images(ImageSet{{"other", test::ramp16()}});
  // The count refers to the current content, so it is 0 at once, even if work for the old content
  // is still running. The wait after it gives a late result the chance to do harm.
  EXPECT_EQ(page.pending_thumbnails(), 0);
  QTest::qWait(100);
  ASSERT_EQ(page.thumbnail_list->count(), 1);
  EXPECT_EQ(page.thumbnail_list->item(0)->text(), "other");
  {
    // The page is destroyed right after its three thumbnails were requested. There is nothing left
    // to compare, so the test passes if the late results do not reach the deleted page.
    MeasurementImagesTabWidget gone("PSD", "Raw Images");
    gone.update_images(ImageSet{{"a", big}, {"b", big}, {"c", big}});
  }
  QTest::qWait(100);
}

// The thumbnails of a photograph's images make none of them.
TEST_F(ThumbnailGrid, ThumbnailsOfDeferredImagesMakeNone) {
  ImageSet images;
  for (const char* name : {"Red", "Hue", "RGB"}) {
    images[name] = test::deferred_copy(test::ramp16(500, 700));
  }
  page.update_images(images);
  // Waits for all three before looking, since a thumbnail still being made could fill its image
  // after the check.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.pending_thumbnails() == 0; }, 10000));
  for (const auto& [name, image] : images) EXPECT_FALSE(image.holds_pixels()) << name;
}

TEST(MainTab, PagesPerMeasurementForwardClicksAndAreDeletedWhenCleared) {
  MainTabWidget tab("Mask 1: threshold_mask");
  QSignalSpy spy(&tab, &MainTabWidget::image_clicked);
  const auto chl = std::make_shared<test::FakeMeasurement>(
      "CHL", ImageSet{{"Chlfl", test::ramp16()}, {"F0", test::ramp16()}});
  tab.add_measurement_tab("CHL", chl.get());
  tab.add_measurement_tab("PSD", ImageSet{{"Fm", test::ramp16()}});
  // CHL is added a second time: the existing page keeps its place as the first tab and gets the
  // new content, so three tabs come from four calls.
  tab.add_measurement_tab("CHL", ImageSet{{"new", test::ramp16()}});
  // The cast selects the overload for measurements. A null measurement still gets its page, which
  // then shows the text for no images.
  tab.add_measurement_tab("SPC", static_cast<const Measurement*>(nullptr));

  ASSERT_EQ(tab.measurements_tab_widget->count(), 3);
  EXPECT_EQ(tab.measurements_tab_widget->tabText(0), "CHL");
  EXPECT_EQ(tab.measurements_tab_widget->tabText(1), "PSD");
  EXPECT_EQ(tab.measurements_tab_widget->tabText(2), "SPC");
  EXPECT_FALSE(tab.measurements_tab_widget->tabsClosable());
  MeasurementImagesTabWidget* chl_page = tab.measurement_tabs.at("CHL");
  EXPECT_EQ(chl_page->tab_context, "Mask 1: threshold_mask");
  ASSERT_EQ(chl_page->thumbnail_list->count(), 1);
  EXPECT_EQ(chl_page->thumbnail_list->item(0)->text(), "new");
  EXPECT_EQ(tab.measurement_tabs.at("SPC")->status_label->text(), "No SPC images available");

  // The page emits its own signal and the tab passes it on with the same context, name and image
  // buffer.
  chl_page->_on_thumbnail_clicked(chl_page->thumbnail_list->item(0));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].toString(), "Mask 1: threshold_mask > CHL");
  EXPECT_EQ(spy[0][1].toString(), "new");
  EXPECT_TRUE(spy[0][2].value<Image>().shares_buffer_with(chl_page->images_data.at("new")));

  // A QPointer becomes null when its object is destroyed, which a plain pointer such as chl_page
  // cannot tell.
  const QPointer<MeasurementImagesTabWidget> watched(chl_page);
  tab.clear_all_measurement_tabs();
  EXPECT_EQ(tab.measurements_tab_widget->count(), 0);
  EXPECT_TRUE(tab.measurement_tabs.empty());
  // The tabs and the map are empty right after the clearing, but a page given to deleteLater lives
  // until its event is delivered, so the events are sent before the pointer is checked.
  process_deletions();
  EXPECT_TRUE(watched.isNull());
}

}  // namespace
}  // namespace vx
