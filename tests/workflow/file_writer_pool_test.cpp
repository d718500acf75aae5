#include "workflow/file_writer_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"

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

}  // namespace
}  // namespace vx
