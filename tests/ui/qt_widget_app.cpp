// The interface tests run with a widget application on the main thread
// (QT_QPA_PLATFORM=offscreen unless the caller chose a platform) and the
// Fusion style, so that widget geometry is the same on every machine. The
// application ends with the test run, before static destruction.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>

#include "support/test_hooks.h"

namespace {

class WidgetApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    app_ = new QApplication(argc_, argv_);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  int argc_ = 1;
  char name_[12] = "vx_ui_tests";
  char* argv_[2] = {name_, nullptr};
  QApplication* app_ = nullptr;
};

}  // namespace

VX_TEST_SETUP_HOOK(create_widget_application) {
  ::testing::AddGlobalTestEnvironment(new WidgetApplication);
}
