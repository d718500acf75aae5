/*
 * Checks how progress messages are sorted into commands and plain steps, and how a percentage is
 * written with one decimal. A table of messages goes through parse_progress_message, and
 * percent_text is tested on thirds and on exact ties.
 */
#include "ui/shell/progress_protocol.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using Kind = ProgressMessage::Kind;

// Numbers that do not belong to the expected kind are left at 0 and are not compared.
struct Case {
  const char* message;
  Kind kind;
  const char* text;
  double start;
  double end;
  int64_t steps;
};

TEST(ProgressProtocol, MessagesAreReadAsCommandsOrPlainSteps) {
  // Surplus fields are ignored, so "SET_RANGE:10:20:30" gives 10 to 20. Spaces, a plus sign and an
  // exponent are read, while hex, nan, inf and overflow make the message a Step that keeps its
  // full text.
  const Case cases[] = {
      {"SET_FILE_INFO:File 2 of 5: a.INF", Kind::FileInfo, "File 2 of 5: a.INF", 0, 0, 0},
      {"SET_FILE_INFO:", Kind::FileInfo, "", 0, 0, 0},
      {"SET_RANGE:10:20", Kind::Range, "", 10, 20, 0},
      {"SET_RANGE:10:20:30", Kind::Range, "", 10, 20, 0},
      {"SET_RANGE:12.5:40", Kind::Range, "", 12.5, 40, 0},
      {"SET_RANGE: 1e1 :+20", Kind::Range, "", 10, 20, 0},
      {"SET_TOTAL_STEPS:0", Kind::TotalSteps, "", 0, 0, 0},
      {"SET_TOTAL_STEPS: -3 ", Kind::TotalSteps, "", 0, 0, -3},
      {"SET_TOTAL_STEPS:7:extra", Kind::TotalSteps, "", 0, 0, 7},
      {"STATUS_ONLY:Region 2", Kind::StatusOnly, "Region 2", 0, 0, 0},
      {"STATUS_ONLY:", Kind::StatusOnly, "", 0, 0, 0},
      {"Computing Fv/Fm", Kind::Step, "Computing Fv/Fm", 0, 0, 0},
      // Commands whose numbers cannot be read are plain status texts.
      {"SET_TOTAL_STEPS:2.5", Kind::Step, "SET_TOTAL_STEPS:2.5", 0, 0, 0},
      {"SET_TOTAL_STEPS:", Kind::Step, "SET_TOTAL_STEPS:", 0, 0, 0},
      {"SET_TOTAL_STEPS:99999999999999999999", Kind::Step, "SET_TOTAL_STEPS:99999999999999999999",
       0, 0, 0},
      {"SET_RANGE:10", Kind::Step, "SET_RANGE:10", 0, 0, 0},
      {"SET_RANGE:a:20", Kind::Step, "SET_RANGE:a:20", 0, 0, 0},
      {"SET_RANGE:nan:20", Kind::Step, "SET_RANGE:nan:20", 0, 0, 0},
      {"SET_RANGE:0:inf", Kind::Step, "SET_RANGE:0:inf", 0, 0, 0},
      {"SET_RANGE:0x10:20", Kind::Step, "SET_RANGE:0x10:20", 0, 0, 0},
      {"SET_RANGE:1e999:20", Kind::Step, "SET_RANGE:1e999:20", 0, 0, 0},
      // Prefixes are case-sensitive.
      {"set_range:10:20", Kind::Step, "set_range:10:20", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto m = parse_progress_message(c.message);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.text, c.text);
    if (c.kind == Kind::Range) {
      EXPECT_EQ(m.range_start, c.start);
      EXPECT_EQ(m.range_end, c.end);
    }
    if (c.kind == Kind::TotalSteps) {
      EXPECT_EQ(m.total_steps, c.steps);
    }
  }
}

// 10.25 and 10.75 are exact in binary and so are true ties: each goes to the even digit, giving
// 10.2 and 10.8.
TEST(ProgressProtocol, PercentTextRoundsTheExactValueHalfToEven) {
  EXPECT_EQ(percent_text(0.0), "0.0%");
  EXPECT_EQ(percent_text(100.0 / 3.0), "33.3%");
  EXPECT_EQ(percent_text(200.0 / 3.0), "66.7%");
  EXPECT_EQ(percent_text(10.25), "10.2%");
  EXPECT_EQ(percent_text(10.75), "10.8%");
  EXPECT_EQ(percent_text(100.0), "100.0%");
}

}  // namespace
}  // namespace vx
