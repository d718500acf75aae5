/*
 * Filters Qt's diagnostics: the installed handler passes each message to handle_qt_message with
 * standard output and a stack trace callback, and a benign text prints nothing.
 */
#include "ui/shell/qt_message_filter.h"

#include <iostream>
#include <string>

#include "ui/platform/stack_trace.h"

namespace vx {

void handle_qt_message(QtMsgType mode, const QString& message, std::ostream& out,
                       const std::function<void()>& trace) {
  const QByteArray utf8 = message.toUtf8();
  const std::string_view text(utf8.constData(), static_cast<size_t>(utf8.size()));
  for (std::string_view pattern : BENIGN_PATTERNS) {
    if (text.find(pattern) != std::string_view::npos) return;
  }
  out << "\n QT WARNING: " << text << "\n";
  // Flushed before the trace, since Qt ends the process once the handler of a fatal message
  // returns.
  out.flush();
  if (mode == QtCriticalMsg || mode == QtFatalMsg) {
    try {
      if (trace) trace();
    } catch (...) {
    }
  }
}

void qt_message_handler(QtMsgType mode, const QMessageLogContext& /*context*/,
                        const QString& message) {
  // Qt's own code calls this, so no exception may pass through.
  try {
    handle_qt_message(mode, message, std::cout, [] { write_stack_trace_to_stderr(); });
  } catch (...) {
  }
}

void install_qt_message_filter() { qInstallMessageHandler(qt_message_handler); }

}  // namespace vx
