#pragma once
// Set-up steps a test binary runs before its tests (for example installing
// the program's registrations). A library's tests add a hook with
// VX_TEST_SETUP_HOOK(name) { ... } in one of their sources.
#include <functional>

namespace vx::test {

void add_setup_hook(std::function<void()> hook);
void run_setup_hooks();

struct SetupHook {
  explicit SetupHook(std::function<void()> hook) { add_setup_hook(std::move(hook)); }
};

}  // namespace vx::test

#define VX_TEST_SETUP_HOOK(name)                                 \
  static void name();                                            \
  static const ::vx::test::SetupHook name##_registration{&name}; \
  static void name()
