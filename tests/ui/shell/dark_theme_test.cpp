#include "ui/shell/dark_theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>

namespace vx {
namespace {

TEST(DarkTheme, PaletteRolesInEveryGroupAndDisabledText) {
  const QPalette p = dark_palette();
  struct Role {
    QPalette::ColorRole role;
    const char* colour;
  };
  const Role all_groups[] = {
      {QPalette::Window, "#272829"},        {QPalette::Base, "#272829"},
      {QPalette::AlternateBase, "#272829"}, {QPalette::Button, "#272829"},
      {QPalette::Highlight, "#3b5c3f"},     {QPalette::HighlightedText, "#ffffff"},
      {QPalette::Mid, "#555555"},
  };
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const auto& r : all_groups) {
      EXPECT_EQ(p.color(group, r.role).name().toStdString(), r.colour) << r.role;
    }
  }
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    EXPECT_EQ(p.color(QPalette::Active, role).name().toStdString(), "#cccccc");
    EXPECT_EQ(p.color(QPalette::Inactive, role).name().toStdString(), "#cccccc");
    EXPECT_EQ(p.color(QPalette::Disabled, role).name().toStdString(), "#7f8c8d");
  }
}

}  // namespace
}  // namespace vx
