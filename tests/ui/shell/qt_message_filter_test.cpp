/*
 * Feeds messages to handle_qt_message and checks what it prints to the given stream and whether it
 * calls the given trace function. One known window message is dropped at every severity tried; the
 * rest are printed behind a fixed prefix, and critical and fatal ones also ask for a trace.
 */
#include "ui/shell/qt_message_filter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vx {
namespace {

struct Case {
  QtMsgType type;
  const char* message;
  // A null pointer and an empty text both expect an empty stream.
  const char* printed;  // nullptr: nothing
  bool trace;
};

TEST(QtMessageFilter, BenignTextsAreDroppedAndOthersPrinted) {
  const Case cases[] = {
      {QtWarningMsg, "External WM_DESTROY received for QWidgetWindow", nullptr, false},
      {QtWarningMsg, "got External WM_DESTROY", nullptr, false},
      {QtWarningMsg, "a External WM_DESTROY b", nullptr, false},
      {QtCriticalMsg, "External WM_DESTROY", nullptr, false},
      {QtFatalMsg, "x External WM_DESTROY", nullptr, false},
      {QtWarningMsg, "external wm_destroy", "\n QT WARNING: external wm_destroy\n", false},
      {QtDebugMsg, "abc", "\n QT WARNING: abc\n", false},
      {QtInfoMsg, "abc", "\n QT WARNING: abc\n", false},
      {QtWarningMsg, " QT WARNING: abc", "\n QT WARNING:  QT WARNING: abc\n", false},
      {QtWarningMsg, "", "\n QT WARNING: \n", false},
      {QtCriticalMsg, "bad", "\n QT WARNING: bad\n", true},
      {QtFatalMsg, "worse", "\n QT WARNING: worse\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    int traces = 0;
    // The trace is passed in as a callable, so counting its calls is enough to test it.
    handle_qt_message(c.type, QString::fromUtf8(c.message), out, [&] { ++traces; });
    EXPECT_EQ(out.str(), c.printed ? c.printed : "");
    EXPECT_EQ(traces, c.trace ? 1 : 0);
  }
}

TEST(QtMessageFilter, AFailingTraceIsIgnored) {
  std::ostringstream out;
  EXPECT_NO_THROW(
      handle_qt_message(QtCriticalMsg, "bad", out, [] { throw std::runtime_error("no trace"); }));
  // The text is still printed in full although the trace threw.
  EXPECT_EQ(out.str(), "\n QT WARNING: bad\n");
}

TEST(QtMessageFilter, NonAsciiTextIsPrintedAsUtf8) {
  std::ostringstream out;
  // The empty braces pass no trace function, which a warning does not need.
  handle_qt_message(QtWarningMsg, QString::fromUtf8("Fläche µm²"), out, {});
  EXPECT_EQ(out.str(), "\n QT WARNING: Fläche µm²\n");
}

}  // namespace
}  // namespace vx
