// The controller's tests run with a Qt core application on the main thread,
// so that queued signals have an event loop to arrive through. The
// application ends with the test run, before static destruction.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/test_hooks.h"

namespace {

class CoreApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc_, argv_);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  int argc_ = 1;
  char name_[20] = "vx_controller_tests";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication* app_ = nullptr;
};

}  // namespace

VX_TEST_SETUP_HOOK(create_core_application) {
  ::testing::AddGlobalTestEnvironment(new CoreApplication);
}
