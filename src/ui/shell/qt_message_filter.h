#pragma once
// The handler for Qt's own diagnostic messages: known harmless ones are
// dropped, every other one goes to the console, and critical and fatal ones
// are followed by a stack trace.
#include <QString>
#include <QtGlobal>
#include <array>
#include <functional>
#include <ostream>
#include <string_view>

namespace vx {

// Texts that mark a Qt message as harmless (plain, case-sensitive substring).
inline constexpr std::array<std::string_view, 1> BENIGN_PATTERNS{"External WM_DESTROY"};

// Handles one message: nothing for a benign one; otherwise "\n QT WARNING: "
// + text + "\n" on `out`, and for critical and fatal messages `trace()`.
// Errors of the trace are ignored.
void handle_qt_message(QtMsgType mode, const QString& message, std::ostream& out,
                       const std::function<void()>& trace);

// The installed handler: standard output, and the stack trace on standard error.
void qt_message_handler(QtMsgType mode, const QMessageLogContext& context, const QString& message);

// Replaces Qt's message handler for the rest of the process.
void install_qt_message_filter();

}  // namespace vx
