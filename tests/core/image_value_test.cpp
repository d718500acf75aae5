/*
 * Pins down how Value kinds compare, convert and count as true, and how Image shares, copies and
 * lazily makes its pixels. The deferred-image tests pass a fill callback that receives a range of
 * rows and a matrix for just those rows, and then check how often or on which threads it ran. An
 * ordinary read such as at() or mat() makes all the rows and keeps them for every copy, whereas
 * read_once(), row_block() and clone() leave an unmade source unmade. The exact row totals
 * therefore depend on the order of the calls within a test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/image.h"
#include "core/text_form.h"
#include "core/value.h"

namespace vx {
namespace {

// Equality compares the kind as well as the number. Conversions are narrow too: as_real() takes an
// integer but refuses a bool, which only as_number() turns into 1.0, and text is not parsed as a
// number.
TEST(Value, KindsStayDistinct) {
  EXPECT_TRUE(Value(256).is_int());
  EXPECT_TRUE(Value(256.0).is_real());
  EXPECT_NE(Value(256), Value(256.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(Value("3").as_text(), "3");
  EXPECT_EQ(Value(3).as_real(), 3.0);
  EXPECT_THROW(Value("x").as_int(), TypeError);
  EXPECT_THROW(Value(true).as_real(), TypeError);
  EXPECT_EQ(Value(true).as_number(), 1.0);
}

TEST(Value, MappingsKeepInsertionOrder) {
  Value m;
  m["z"] = 1;
  m["a"] = 2;
  m["z"] = 3;  // re-assignment keeps the first position
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(m.at("z"), Value(3));
  // at() raises on a missing key, while get() answers with the caller's fallback.
  EXPECT_THROW(m.at("q"), KeyError);
  EXPECT_EQ(m.get("q", 7), Value(7));
  Value copy = m;
  copy["a"] = 9;
  EXPECT_EQ(m.at("a"), Value(2));  // deep copy
}

TEST(Image, BoolIsDistinctFromUInt8AndCopiesShareBuffers) {
  Image b = Image::zeros(2, 3, DType::Bool);
  Image u = Image::zeros(2, 3, DType::UInt8);
  EXPECT_EQ(b.dtype(), DType::Bool);
  // Both images are all zeros of one shape, so only the dtype can tell them apart.
  EXPECT_FALSE(b.equals(u));
  Image shared = b;
  EXPECT_TRUE(shared.shares_buffer_with(b));
  EXPECT_FALSE(b.clone().shares_buffer_with(b));
  EXPECT_EQ(Image::zeros(480, 640, DType::UInt8, 3).shape_text(), "(480, 640, 3)");
  // A dtype that does not fit the matrix depth is refused; the 16-bit pixels are not converted or
  // reinterpreted.
  EXPECT_THROW(Image(cv::Mat(2, 2, CV_16U), DType::Float32), TypeError);
}

// The first name is capitalised to open the sentence, and the channel count appears in a shape
// only for the three-channel image.
TEST(Image, ShapeMismatchNamesBothImagesAndTheirShapes) {
  const Image frame = Image::zeros(3, 4, DType::UInt16);
  const Image rgb = Image::zeros(3, 4, DType::UInt8, 3);
  const Image mask = Image::zeros(2, 4, DType::Bool);
  EXPECT_EQ(shape_mismatch("the image", frame, "the mask", mask),
            "The image (3, 4) and the mask (2, 4) differ in shape");
  EXPECT_EQ(shape_mismatch("input image 1", rgb, "input image 2", frame),
            "Input image 1 (3, 4, 3) and input image 2 (3, 4) differ in shape");
}

// A deferred image of `rows` x 4 floats, row r holding r + column / 10,
// that counts the rows it has made.
struct CountedImage {
  // Shared, so that the callback stored in the image and the test see one counter even after the
  // struct is returned or copied; atomic, because blocks of rows may be filled on several threads.
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  Image image;
};
CountedImage counted(int rows) {
  CountedImage c;
  c.image = Image::deferred(rows, 4, DType::Float32, 1,
                            [made = c.made](const cv::Range& r, cv::Mat& out) {
                              *made += r.size();
                              // out holds only the requested block and is indexed from 0, while
                              // r.start supplies the row's place in the whole image. For rows 10
                              // to 12, out(0, 1) becomes 10 + 1 / 10 = 10.1.
                              for (int y = 0; y < r.size(); ++y)
                                for (int x = 0; x < 4; ++x)
                                  out.at<float>(y, x) = static_cast<float>(r.start + y) + x / 10.0f;
                            });
  return c;
}

TEST(DeferredImage, MadeOnFirstReadAndKeptForEveryCopy) {
  const CountedImage c = counted(1000);
  const Image copy = c.image;
  EXPECT_EQ(c.image.rows(), 1000);
  EXPECT_EQ(c.image.cols(), 4);
  EXPECT_EQ(c.image.channels(), 1);
  EXPECT_EQ(c.image.total(), 4000u);
  EXPECT_FALSE(c.image.empty());
  EXPECT_EQ(c.image.shape_text(), "(1000, 4)");
  // The shape queries above must be answered without running the callback.
  EXPECT_FALSE(c.image.holds_pixels());
  EXPECT_EQ(*c.made, 0);
  // Reading one pixel through the copy makes all 1000 rows, and the original then holds them too,
  // because both share the deferred state.
  EXPECT_FLOAT_EQ(static_cast<float>(copy.at(999, 3)), 999.3f);
  EXPECT_EQ(*c.made, 1000);  // every row once
  EXPECT_TRUE(c.image.holds_pixels());
  EXPECT_TRUE(c.image.shares_buffer_with(copy));
  (void)c.image.mat();
  EXPECT_EQ(*c.made, 1000);
}

TEST(DeferredImage, ReadOnceRowBlocksAndClonesKeepNothing) {
  const CountedImage c = counted(100);
  const Image once = c.image.read_once();
  EXPECT_TRUE(once.holds_pixels());
  EXPECT_FALSE(c.image.holds_pixels());
  const Image block = c.image.row_block(cv::Range(10, 13));
  EXPECT_EQ(block.rows(), 3);
  EXPECT_FLOAT_EQ(static_cast<float>(block.at(0, 1)), 10.1f);
  EXPECT_FALSE(c.image.clone().shares_buffer_with(c.image));
  EXPECT_FALSE(c.image.holds_pixels());
  // 100 rows for read_once(), 3 for the block and 100 for the clone; the source has kept none of
  // them.
  EXPECT_EQ(*c.made, 203);
  // Once made, blocks are views and read-once is the image itself.
  EXPECT_TRUE(once.equals(c.image));
  EXPECT_TRUE(c.image.row_block(cv::Range(10, 13)).shares_buffer_with(c.image));
  EXPECT_TRUE(c.image.read_once().shares_buffer_with(c.image));
  EXPECT_EQ(*c.made, 303);
}

TEST(DeferredImage, WritingACopyLeavesTheOthersAsTheyWere) {
  // The write must detach the copy in both states: while the pixels are still to be made, and once
  // both images share a finished buffer.
  for (const bool made_first : {false, true}) {
    SCOPED_TRACE(made_first);
    const CountedImage c = counted(40);
    if (made_first) (void)c.image.mat();
    Image copy = c.image;
    copy.mutable_row<float>(0)[0] = 99.0f;
    EXPECT_EQ(copy.at(0, 0), 99.0);
    EXPECT_EQ(c.image.at(0, 0), 0.0);
    EXPECT_FALSE(copy.shares_buffer_with(c.image));
  }
}

TEST(DeferredImage, AFailedFillIsRaisedAndTriedAgain) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const Image image =
      Image::deferred(300, 2, DType::UInt8, 1, [calls](const cv::Range& r, cv::Mat& out) {
        // The increment is atomic, so exactly one call throws even if blocks run side by side. The
        // error must reach the caller of mat(), and the image must stay unmade so that the next
        // read runs the callback again.
        if (++*calls == 1) throw ValueError("no rows today");
        out.setTo(r.start == 0 ? 7 : 8);
      });
  EXPECT_THROW((void)image.mat(), ValueError);
  EXPECT_FALSE(image.holds_pixels());
  EXPECT_EQ(image.at(0, 0), 7.0);
  // An image without rows is refused when it is declared, before any fill.
  EXPECT_THROW(Image::deferred(0, 2, DType::UInt8, 1, [](const cv::Range&, cv::Mat&) {}),
               ValueError);
}

// Deferred images are made on one pool of threads that outlives them: a
// hundred images made one after another (and from inside each other's
// blocks) run on no more threads than the machine has cores, where threads
// of their own for each would number thousands.
TEST(DeferredImage, MadeOnOnePoolOfThreads) {
  // Callbacks run on several threads at once, and std::set does not allow unguarded concurrent
  // inserts.
  std::mutex lock;
  std::set<pid_t> threads;  // kernel thread ids, never reused this soon
  const auto note = [&] {
    const std::lock_guard<std::mutex> guard(lock);
    threads.insert(gettid());
  };
  const auto image = [&](int rows) {
    // Captures by reference, so these images must be read while note and the set behind it are
    // alive; within this test they are.
    return Image::deferred(rows, 1000, DType::Float32, 1, [&](const cv::Range&, cv::Mat& out) {
      note();
      out.setTo(1.0f);
    });
  };
  for (int i = 0; i < 100; ++i) {
    const Image inner = image(2000);
    const Image outer =
        Image::deferred(640, 1000, DType::Float32, 1, [&](const cv::Range& r, cv::Mat& out) {
          note();
          // The first read of inner happens inside outer's fill, possibly from several blocks at
          // once, so waiting for the nested work must not lock up the pool. Inner has 2000 rows,
          // more than outer's 640, so each range fits.
          inner.mat().rowRange(r).copyTo(out);
        });
    EXPECT_EQ(outer.at(639, 999), 1.0);
    EXPECT_EQ(image(3000).at(2999, 0), 1.0);
  }
  // The extra one leaves room for the calling thread, should it fill blocks beside the pool.
  EXPECT_LE(threads.size(), std::thread::hardware_concurrency() + 1);
}

// Numbers are false only at zero, so -0.0 is false and NaN is true. Text, lists and maps go by
// whether they are empty, not by content: "false" and a list holding one null value are true. An
// image is likewise true once it has a pixel, even a zero one.
TEST(ValueTruth, OneRuleForEveryKind) {
  const std::pair<Value, bool> cases[] = {
      {Value(), false},        {Value(false), false},
      {Value(true), true},     {Value(0), false},
      {Value(-1), true},       {Value(0.0), false},
      {Value(-0.0), false},    {Value(std::numeric_limits<double>::quiet_NaN()), true},
      {Value(""), false},      {Value("false"), true},
      {Value::list(), false},  {Value::list({Value()}), true},
      {Value::map(), false},   {Value(ValueMap{{"k", Value()}}), true},
      {Value(Image()), false}, {Value(Image::zeros(1, 1, DType::UInt8)), true},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(truth(v), expected) << text::repr(v);
}

}  // namespace
}  // namespace vx
