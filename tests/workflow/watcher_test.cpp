#include "workflow/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A capture reader that notes every path it is asked for and rejects the
// names in `rejected` as the real reader rejects a frame file.
class FakeReader {
 public:
  CaptureReader reader() {
    return [this](const fs::path& path) -> std::shared_ptr<CaptureSet> {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(path);
      changed_.notify_all();
      if (rejected_.count(path.filename().string())) {
        throw ValueError("Expected .INF file, got: " + path_text(path));
      }
      return std::make_shared<CaptureSet>(path.stem().string());
    };
  }
  void reject(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    rejected_.insert(name);
  }
  Paths take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Paths out;
    out.swap(calls_);
    return out;
  }
  // Waits (at most ten seconds) until `n` calls have been noted.
  bool wait_for_calls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Paths calls_;
  std::set<std::string> rejected_;
};

Paths sorted(Paths p) {
  std::sort(p.begin(), p.end());
  return p;
}

size_t count_containing(const test::LogCapture& log, const std::string& part) {
  size_t n = 0;
  for (const std::string& r : log.records()) n += r.find(part) != std::string::npos;
  return n;
}

class Watcher : public ::testing::Test {
 protected:
  fs::path input() const { return dir / "in"; }
  fs::path workflow_file() const { return dir / "wf.yaml"; }
  void SetUp() override {
    fs::create_directories(input());
    save_yaml(workflow_file(), new_workflow("watch").to_dict());
  }

  test::TempDir dir;
  test::LogCapture log;
  FakeReader reader;
  const Workflow wf = new_workflow("watch");
};

TEST_F(Watcher, ConstructionTestsNothing) {
  FileWatcher w("/no/such/in", "/no/such/out", "/no/such.yaml", reader.reader(), {}, 3);
  EXPECT_EQ(w.input_dir(), fs::path("/no/such/in"));
  EXPECT_EQ(w.output_dir(), fs::path("/no/such/out"));
  EXPECT_EQ(w.workflow_yaml_path(), fs::path("/no/such.yaml"));
  EXPECT_EQ(w.poll_seconds(), 3.0);
  EXPECT_FALSE(w.workflow().has_value());
  EXPECT_FALSE(w.is_running());
  EXPECT_TRUE(w.seen().empty());
  w.stop();  // never started: returns at once
  EXPECT_FALSE(w.is_running());
}

TEST_F(Watcher, DefaultDiscoveryGivesTheRegularFilesDirectlyInTheFolder) {
  test::write_file(input() / "HDR_a.INF", "x");
  test::write_file(input() / "notes.txt", "x");
  test::write_file(input() / "sub" / "HDR_b.INF", "x");
  EXPECT_EQ(sorted(FileWatcher::_default_discover(input())),
            (Paths{input() / "HDR_a.INF", input() / "notes.txt"}));
  // A missing folder is a failure of the listing (the poll logs it).
  EXPECT_THROW(FileWatcher::_default_discover(dir / "missing"), std::exception);
}

TEST_F(Watcher, SeenSetAndRetry) {
  reader.reject("PSD_a.DAT");
  test::write_file(input() / "HDR_a.INF", "1");
  test::write_file(input() / "PSD_a.DAT", "1");
  test::write_file(input() / "sub" / "HDR_c.INF", "1");
  FileWatcher w(path_text(input()), path_text(dir / "out"), path_text(workflow_file()),
                reader.reader());

  w._poll(wf);
  EXPECT_EQ(sorted(reader.take()), (Paths{input() / "HDR_a.INF", input() / "PSD_a.DAT"}));
  EXPECT_EQ(w.seen(), (std::set<fs::path>{input() / "HDR_a.INF"}));
  const std::string error = "FileWatcher.watch_loop: Watcher error - Expected .INF file, got: " +
                            path_text(input() / "PSD_a.DAT");
  EXPECT_TRUE(log.has("ERROR", error));

  // The rejected file is tried again at every poll, its failure logged once;
  // a processed file is not read again, even after it changes.
  test::write_file(input() / "HDR_a.INF", "changed");
  w._poll(wf);
  EXPECT_EQ(reader.take(), (Paths{input() / "PSD_a.DAT"}));
  EXPECT_EQ(count_containing(log, "FileWatcher.watch_loop: Watcher error - "), 1u);

  // A new file is processed at the next poll.
  test::write_file(input() / "HDR_b.INF", "1");
  w._poll(wf);
  EXPECT_EQ(sorted(reader.take()), (Paths{input() / "HDR_b.INF", input() / "PSD_a.DAT"}));
  EXPECT_EQ(w.seen().size(), 2u);
  EXPECT_EQ(count_containing(log, "FileWatcher.watch_loop: Watcher error - "), 1u);
}

TEST_F(Watcher, AFailingEntryDoesNotHoldUpTheOthers) {
  reader.reject("PSD_a.DAT");
  // The listing gives the frame file before its header.
  const Paths listed = {input() / "PSD_a.DAT", input() / "HDR_a.INF", input() / "HDR_b.INF"};
  FileWatcher w(path_text(input()), path_text(dir / "out"), path_text(workflow_file()),
                reader.reader(), [&](const fs::path&) { return listed; });
  w._poll(wf);
  EXPECT_EQ(reader.take(), listed);  // the discovery's order, every entry tried
  EXPECT_EQ(w.seen(), (std::set<fs::path>{input() / "HDR_a.INF", input() / "HDR_b.INF"}));
}

TEST_F(Watcher, FailuresOfEntriesThatWentAwayAreForgotten) {
  reader.reject("PSD_a.DAT");
  Paths listed = {input() / "PSD_a.DAT"};
  FileWatcher w(path_text(input()), path_text(dir / "out"), path_text(workflow_file()),
                reader.reader(), [&](const fs::path&) { return listed; });
  const std::string error = "FileWatcher.watch_loop: Watcher error - ";
  w._poll(wf);
  w._poll(wf);
  EXPECT_EQ(count_containing(log, error), 1u);
  // The file goes away, so does its record; when it comes back, its
  // failure is news again.
  listed.clear();
  w._poll(wf);
  listed = {input() / "PSD_a.DAT"};
  w._poll(wf);
  EXPECT_EQ(count_containing(log, error), 2u);
  EXPECT_EQ(reader.take().size(), 3u);
}

TEST_F(Watcher, ListingFailuresAreLoggedAndPollingGoesOn) {
  FileWatcher w(path_text(dir / "missing"), path_text(dir / "out"), path_text(workflow_file()),
                reader.reader());
  EXPECT_NO_THROW(w._poll(wf));
  EXPECT_NO_THROW(w._poll(wf));
  EXPECT_EQ(count_containing(log, "FileWatcher.watch_loop: Watcher error - "), 2u);
  EXPECT_TRUE(reader.take().empty());

  // An empty folder: nothing read, nothing logged.
  log.clear();
  FileWatcher empty(path_text(input()), path_text(dir / "out"), path_text(workflow_file()),
                    reader.reader());
  empty._poll(wf);
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(reader.take().empty());
}

TEST_F(Watcher, StartFailuresStartNoThread) {
  test::write_file(dir / "list.yaml", "- a\n- b\n");
  FileWatcher w(path_text(input()), path_text(dir / "out"), path_text(dir / "list.yaml"),
                reader.reader());
  EXPECT_THROW(w.start(), TypeError);
  EXPECT_FALSE(w.is_running());
  EXPECT_TRUE(fs::is_directory(dir / "out"));

  FileWatcher missing(path_text(input()), path_text(dir / "out2"), path_text(dir / "none.yaml"),
                      reader.reader());
  EXPECT_THROW(missing.start(), std::exception);
  EXPECT_FALSE(missing.is_running());
}

// The threads of this process named `name` (threads that end meanwhile are
// skipped).
size_t threads_named(const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm_file(it->path() / "comm");
    std::string comm;
    if (std::getline(comm_file, comm)) n += comm == name;
  }
  return n;
}

// The same once joined threads are gone: a joined thread's task can stay
// listed for a moment after the join returns, while the kernel ends it.
size_t threads_named_once_gone(const std::string& name) {
  size_t n = threads_named(name);
  for (int i = 0; i < 500 && n > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threads_named(name);
  }
  return n;
}

TEST_F(Watcher, RunsOnItsOwnThreadAndStopsPromptly) {
  test::write_file(input() / "HDR_a.INF", "1");
  // An hour between polls: only an interruptible wait lets stop() end it.
  auto w = std::make_unique<FileWatcher>(path_text(input()), path_text(dir / "out" / "deep"),
                                         path_text(workflow_file()), reader.reader(),
                                         FileWatcher::DiscoverInputs{}, 3600.0);
  w->start();
  EXPECT_TRUE(w->is_running());
  EXPECT_EQ(w->workflow(), wf);
  EXPECT_TRUE(fs::is_directory(dir / "out" / "deep"));
  EXPECT_TRUE(fs::is_empty(dir / "out" / "deep"));
  ASSERT_TRUE(reader.wait_for_calls(1));
  EXPECT_EQ(threads_named("VerdexaWatcher"), 1u);
  EXPECT_THROW(w->start(), RuntimeError);  // already running

  w->stop();
  EXPECT_FALSE(w->is_running());
  EXPECT_EQ(threads_named_once_gone("VerdexaWatcher"), 0u);
  EXPECT_EQ(reader.take(), (Paths{input() / "HDR_a.INF"}));

  // A new watcher starts with an empty seen set and reads the file again;
  // dropping it while it runs stops and joins its thread.
  w = std::make_unique<FileWatcher>(path_text(input()), path_text(dir / "out"),
                                    path_text(workflow_file()), reader.reader(),
                                    FileWatcher::DiscoverInputs{}, 0.001);
  w->start();
  ASSERT_TRUE(reader.wait_for_calls(1));
  w.reset();
  EXPECT_EQ(threads_named_once_gone("VerdexaWatcher"), 0u);
  EXPECT_EQ(reader.take(), (Paths{input() / "HDR_a.INF"}));
  EXPECT_EQ(count_containing(log, "FileWatcher.watch_loop: Watcher error - "), 0u);
  EXPECT_EQ(count_containing(log, "polling thread still busy"), 0u);  // joined, not left
}

TEST_F(Watcher, DroppingAWatcherStuckInACaptureReadDoesNotWaitForIt) {
  // A capture read that hangs until it is released (or, as a fallback,
  // for ten seconds).
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    bool timed_out = false;
  };
  auto gate = std::make_shared<Gate>();
  CaptureReader hanging = [gate](const fs::path&) -> std::shared_ptr<CaptureSet> {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->cv.notify_all();
    gate->timed_out =
        !gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
    throw RuntimeError("read ended");
  };
  test::write_file(input() / "HDR_a.INF", "1");
  auto w = std::make_unique<FileWatcher>(path_text(input()), path_text(dir / "out"),
                                         path_text(workflow_file()), hanging);
  w->start();
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  w.reset();  // returns after the bounded wait, the read still hanging
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    EXPECT_FALSE(gate->timed_out);
    gate->released = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(log.has(
      "WARNING", "FileWatcher: polling thread still busy after 2 seconds; it ends on its own"));
  // The thread, released, ends on its own and drops its state (the reader
  // with the gate in it).
  std::weak_ptr<Gate> alive = gate;
  gate.reset();
  hanging = nullptr;
  for (int i = 0; i < 1000 && !alive.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace vx
