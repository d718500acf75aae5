/*
 * Checks how signals sent through the event bus reach their listeners on the same thread and
 * across threads. On the main thread the listeners run inside the emit, so results can be checked
 * on the next line. From a worker, listeners tied to a receiver object on the main thread are
 * queued, and run once that thread processes its events. The tests collect what the listeners get
 * in local vectors and compare order, arguments and thread.
 */
#include "controller/event_hub.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <string>
#include <thread>
#include <vector>

namespace vx {
namespace {

// Makes a non-null pointer without building a T. The shared pointer owns a plain int and merely
// presents its address as a T, so T can be an incomplete type. The result may be passed on and
// compared, but its members must not be used.
template <class T>
std::shared_ptr<T> handle() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Delivers posted events until `done` holds (or a generous number of rounds).
template <class F>
void process_events_until(F done) {
  // The limit makes a lost signal end in a failed check instead of a hang. Each round handles
  // events for at most 20 ms.
  for (int i = 0; i < 200 && !done(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// These lambdas are connected without a receiver object, so the emit calls them directly, one
// after another, before it returns.
TEST(UIEventBus, MainThreadSignalsRunEveryListenerAtOnceInConnectionOrder) {
  UIEventBus bus;
  std::vector<std::string> calls;
  QObject::connect(&bus, &UIEventBus::capture_loaded, [&] { calls.push_back("results"); });
  QObject::connect(&bus, &UIEventBus::capture_loaded, [&] { calls.push_back("images"); });
  QObject::connect(&bus, &UIEventBus::capture_loaded, [&] { calls.push_back("browser"); });
  emit bus.capture_loaded();
  EXPECT_EQ(calls, (std::vector<std::string>{"results", "images", "browser"}));

  std::vector<int> added;
  std::shared_ptr<const CaptureSet> seen;
  QObject::connect(&bus, &UIEventBus::mask_operation_added,
                   [&](int index, const std::shared_ptr<const CaptureSet>& capture) {
                     added.push_back(index);
                     seen = capture;
                   });
  // A listener may ignore the arguments.
  int ignored = 0;
  // Qt lets a functor take fewer arguments than the signal carries, so this one still counts the
  // emit.
  QObject::connect(&bus, &UIEventBus::mask_operation_added, [&] { ++ignored; });
  const auto masked = handle<const CaptureSet>();
  emit bus.mask_operation_added(2, masked);
  EXPECT_EQ(added, std::vector<int>{2});
  // Compares pointers: the listener gets the same capture handle, not a copy of the record.
  EXPECT_EQ(seen, masked);
  EXPECT_EQ(ignored, 1);

  std::vector<bool> pick;
  QObject::connect(&bus, &UIEventBus::pick_mode_changed, [&](bool on) { pick.push_back(on); });
  emit bus.pick_mode_changed(true);
  emit bus.pick_mode_changed(false);
  EXPECT_EQ(pick, (std::vector<bool>{true, false}));

  std::vector<QString> folders;
  QObject::connect(
      &bus, &UIEventBus::folder_selected,
      [&](const QString& folder, const QString& mode) { folders.push_back(folder + "|" + mode); });
  emit bus.folder_selected("/data/run1", "measurement");
  EXPECT_EQ(folders, std::vector<QString>{"/data/run1|measurement"});

  // Declared signals that nobody listens to can be emitted without effect.
  emit bus.mask_preview_updated(Image::zeros(2, 2, DType::Bool), ValueMap{});
  emit bus.mask_preview_cleared();
  emit bus.status_message("ready");
  emit bus.error_message("failed");
  emit bus.mask_operation_removed(0);
  emit bus.workflow_loaded();
  emit bus.workflow_result_operations_changed();
  emit bus.workflow_save_requested();
  emit bus.system_reset();
  // Still the three calls from the first emit, so none of the later signals reached the
  // capture_loaded listeners.
  EXPECT_EQ(calls.size(), 3u);
}

// The receiver object decides the thread. Because panel and main_window live on the main thread,
// an emit from another thread is posted to them as an event, with copies of the arguments. Without
// a receiver the lambda would run on the worker, and the vectors would be written from there.
TEST(UIEventBus, WorkerSignalsReachMainThreadListenersLaterWithTheirArguments) {
  UIEventBus bus;
  QObject panel;  // a receiver living on the main thread
  QThread* const main_thread = QThread::currentThread();

  struct Received {
    // Recorded inside the listener, to show on which thread it ran.
    QThread* thread = nullptr;
    QString context, name;
    Image image;
    std::optional<Image> overlay;
  };
  std::vector<Received> images;
  QObject::connect(&bus, &UIEventBus::image_selected, &panel,
                   [&](const QString& context, const QString& name, const Image& image,
                       const std::optional<Image>& overlay) {
                     images.push_back({QThread::currentThread(), context, name, image, overlay});
                   });
  std::vector<std::pair<QThread*, QString>> versions;
  QObject main_window;
  QObject::connect(&bus, &UIEventBus::update_available, &main_window, [&](const QString& version) {
    versions.emplace_back(QThread::currentThread(), version);
  });
  std::vector<std::pair<int, std::shared_ptr<const CaptureSet>>> added;
  QObject::connect(&bus, &UIEventBus::mask_operation_added, &panel,
                   [&](int index, const std::shared_ptr<const CaptureSet>& capture) {
                     added.emplace_back(index, capture);
                   });

  Image picture = Image::zeros(3, 4, DType::Float32);
  // One pixel differs from zero, so the later equals() check compares more than blank images.
  picture.mutable_mat().at<float>(1, 2) = 0.25f;
  const Image overlay = Image::zeros(3, 4, DType::UInt8, 3);
  auto masked = handle<const CaptureSet>();
  std::thread worker([&] {
    emit bus.image_selected("FvFm", "Fv/Fm", picture, overlay);
    emit bus.image_selected("CLR", "RGB", picture, std::nullopt);
    emit bus.update_available("2.1.0");
    emit bus.mask_operation_added(2, masked);
  });
  // The posted events belong to the receivers, so they outlive the worker. Joining first also
  // means that all four emits are done before the checks.
  worker.join();
  // The worker did not wait for the listeners: nothing has run yet.
  EXPECT_TRUE(images.empty());
  EXPECT_TRUE(versions.empty());
  EXPECT_TRUE(added.empty());

  // Waits for all three vectors, since the four events go to two receivers.
  process_events_until(
      [&] { return images.size() == 2 && versions.size() == 1 && added.size() == 1; });
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].thread, main_thread);
  // Events posted by one thread to one receiver arrive in the order sent, so the FvFm image is
  // first.
  EXPECT_EQ(images[0].context, "FvFm");
  EXPECT_EQ(images[0].name, "Fv/Fm");
  // The queued copy of the image refers to the same pixel buffer, so passing it between threads
  // does not duplicate the pixels.
  EXPECT_TRUE(images[0].image.shares_buffer_with(picture));
  EXPECT_TRUE(images[0].image.equals(picture));
  ASSERT_TRUE(images[0].overlay);
  EXPECT_TRUE(images[0].overlay->equals(overlay));
  EXPECT_EQ(images[1].name, "RGB");
  // An absent overlay arrives as absent, not as an empty image.
  EXPECT_FALSE(images[1].overlay);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].first, main_thread);
  EXPECT_EQ(versions[0].second, "2.1.0");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].first, 2);
  EXPECT_EQ(added[0].second, masked);
}

}  // namespace
}  // namespace vx
