/*
 * Checks that a label too narrow for its text shows a shortened form with one ellipsis in the
 * middle, while text() still returns the whole string, and that its size hints let a layout
 * squeeze it.
 */
#include "ui/widgets/elided_label.h"

#include <gtest/gtest.h>

#include <QTest>

namespace vx {
namespace {

TEST(ElidedLabel, ALongTextIsCutInTheMiddleAndKeptWhole) {
  const QString path = "/data/greenhouse/" + QString(120, 'a') + "/E1_captures";
  ElidedLabel label(path);
  // A third of the full width forces a cut but leaves room for the pieces of both ends checked
  // below.
  label.resize(label.fontMetrics().horizontalAdvance(path) / 3, 30);
  const QChar ellipsis(0x2026);
  const QString shown = label.shown_text();
  ASSERT_EQ(shown.count(ellipsis), 1) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("/data/gr")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("/E1_captures")) << shown.toStdString();
  EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), label.contentsRect().width());
  EXPECT_EQ(label.text(), path);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);

  // It asks for some room and makes do with less, never with more than the
  // whole text needs.
  EXPECT_LT(label.sizeHint().width(), label.fontMetrics().horizontalAdvance(path));
  EXPECT_LT(label.minimumSizeHint().width(), label.sizeHint().width());

  label.setText("/data/run");
  label.resize(label.sizeHint());
  EXPECT_EQ(label.shown_text(), "/data/run");
  EXPECT_LE(label.minimumSizeHint().width(), label.sizeHint().width());
}

}  // namespace
}  // namespace vx
