#include "workflow/file_writer_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/parallel_loops.h"
#include "support/log_capture.h"

namespace vx {
namespace {

// The writer pool finishes its jobs in the order they were added, whatever
// order their encodings end in; a job without encoding added while an
// earlier one is still being encoded returns at once (it is finished after
// the earlier one), and one added to a pool without threads is finished by
// the caller.
TEST(WriterPool, JobsFinishInTheirOrderAndTablesDoNotWaitForPictures) {
  std::mutex m;
  std::vector<std::string> finished;
  std::vector<std::thread::id> finishers;
  auto finish = [&](const std::string& name) {
    return [&, name](std::string bytes, std::exception_ptr failure) {
      std::lock_guard<std::mutex> lock(m);
      finished.push_back(name + (failure ? ":failed" : ":" + bytes));
      finishers.push_back(std::this_thread::get_id());
    };
  };
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  {
    FileWriterPool pool(4);
    pool.add(
        [released] {
          released.wait();
          return std::string("slow");
        },
        finish("a"));
    pool.add([] { return std::string("fast"); }, finish("b"));
    pool.add({}, finish("table"));  // returns without waiting for "a"
    pool.add([]() -> std::string { throw RuntimeError("no"); }, finish("c"));
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_TRUE(finished.empty());
    }
    go.set_value();
    pool.wait();
    EXPECT_EQ(finished, (std::vector<std::string>{"a:slow", "b:fast", "table:", "c:failed"}));
  }
  finished.clear();
  finishers.clear();
  FileWriterPool no_threads(4);
  no_threads.add({}, finish("alone"));
  EXPECT_EQ(finished, std::vector<std::string>{"alone:"});
  EXPECT_EQ(finishers, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Pools on shared threads (a region run's passes): each finishes its own
// jobs in its order, and however many pools there are, the encodings run on
// the shared threads or on the callers, never on threads of a pool's own.
TEST(WriterPool, PoolsOnSharedThreadsMakeNoThreadsOfTheirOwn) {
  FileWriterThreads shared(2);
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared.started(), 0u);  // none before the first encoding
  std::mutex m;
  std::set<std::thread::id> encoders;
  std::set<std::thread::id> callers;
  auto pass = [&](int id) {
    {
      std::lock_guard<std::mutex> lock(m);
      callers.insert(std::this_thread::get_id());
    }
    std::vector<std::string> finished;
    FileWriterPool pool(shared);
    for (int j = 0; j < 6; ++j) {
      const std::string name = std::to_string(id) + "." + std::to_string(j);
      pool.add(
          [&, name] {
            std::lock_guard<std::mutex> lock(m);
            encoders.insert(std::this_thread::get_id());
            return name;
          },
          [&finished](std::string bytes, std::exception_ptr) { finished.push_back(bytes); });
      if (j == 2)
        pool.add({}, [&finished](std::string, std::exception_ptr) { finished.push_back("table"); });
    }
    pool.wait();
    const std::string p = std::to_string(id) + ".";
    EXPECT_EQ(finished, (std::vector<std::string>{p + "0", p + "1", p + "2", "table", p + "3",
                                                  p + "4", p + "5"}));
  };
  std::vector<std::thread> callers_threads;
  for (int t = 0; t < 4; ++t) {
    callers_threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) pass(t * 100 + k);
    });
  }
  for (std::thread& t : callers_threads) t.join();
  EXPECT_EQ(shared.started(), 2u);
  std::set<std::thread::id> others;
  for (const std::thread::id& id : encoders) {
    if (!callers.count(id)) others.insert(id);
  }
  EXPECT_LE(others.size(), 2u);
}

// A pool whose shared threads are all busy with another pool's slow job
// does not wait for them: its caller encodes its jobs itself.
TEST(WriterPool, AWaitingCallerEncodesWhatTheBusyThreadsHaveNotTaken) {
  FileWriterThreads shared(1);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<void> slow_started;
  FileWriterPool slow(shared);
  slow.add(
      [&] {
        slow_started.set_value();
        released.wait();
        return std::string("slow");
      },
      [](std::string, std::exception_ptr) {});
  slow_started.get_future().wait();  // the only thread is taken
  std::vector<std::string> finished;
  std::thread::id encoder;
  {
    FileWriterPool pool(shared);
    pool.add(
        [&] {
          encoder = std::this_thread::get_id();
          return std::string("mine");
        },
        [&](std::string bytes, std::exception_ptr) { finished.push_back(bytes); });
    pool.wait();
  }
  EXPECT_EQ(finished, std::vector<std::string>{"mine"});
  EXPECT_EQ(encoder, std::this_thread::get_id());
  go.set_value();
  slow.wait();
}

// Bounds the threads the system lets a test make while it lives.
struct ThreadLimit {
  explicit ThreadLimit(size_t n) { limit_threads_for_testing(n); }
  ~ThreadLimit() { limit_threads_for_testing(std::nullopt); }
};

// Threads the system cannot make (memory for their stacks, a process limit)
// end nothing: the pool runs on those it could start, or on the callers,
// and every job is encoded and finished in its order.
TEST(WriterPool, RunsOnTheThreadsThatCouldBeMade) {
  for (const size_t allowed : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(allowed);
    const ThreadLimit limit(allowed);
    test::LogCapture log;
    std::vector<std::string> finished;
    std::set<std::thread::id> encoders;
    std::mutex m;
    {
      FileWriterPool pool(4);
      for (int j = 0; j < 5; ++j) {
        const std::string name = std::to_string(j);
        ASSERT_NO_THROW(pool.add(
            [&, name] {
              std::lock_guard<std::mutex> lock(m);
              encoders.insert(std::this_thread::get_id());
              return name;
            },
            [&](std::string bytes, std::exception_ptr failure) {
              finished.push_back(failure ? "failed" : bytes);
            }));
        pool.add({},
                 [&, name](std::string, std::exception_ptr) { finished.push_back("t" + name); });
      }
      pool.wait();
    }
    EXPECT_EQ(finished,
              (std::vector<std::string>{"0", "t0", "1", "t1", "2", "t2", "3", "t3", "4", "t4"}));
    EXPECT_TRUE(log.has("WARNING", "Executor: " + std::to_string(allowed) +
                                       " of 4 file writing threads could be started "
                                       "(Resource temporarily unavailable)" +
                                       (allowed == 0 ? "; the files are encoded on the threads "
                                                       "that add them"
                                                     : "")));
    if (allowed == 0) {
      EXPECT_EQ(encoders, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

}  // namespace
}  // namespace vx
