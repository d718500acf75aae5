/*
 * Keeps the hooks in a function-local static, so registrations made during static initialisation
 * find the list constructed, and runs them in the order they were added.
 */
#include "support/test_hooks.h"

#include <vector>

namespace vx::test {
namespace {
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}
}  // namespace

void add_setup_hook(std::function<void()> hook) { hooks().push_back(std::move(hook)); }

void run_setup_hooks() {
  for (auto& h : hooks()) h();
}

}  // namespace vx::test
