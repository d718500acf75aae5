#include "ui/shell/prompter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <string>
#include <vector>

#include "ui/shell/shell_fakes.h"

namespace vx {
namespace {

// A platform's own dialog may leave no window active when it closes (the
// fake does so): after every box, chooser and dialog the window that opened
// it is active again, with the focus on the control that opened it.
TEST(PrompterFocus, AfterEveryDialogTheOpenerHasTheFocusInTheActiveWindow) {
  test::FakePrompter fake;
  fake.dialogs_take_the_activation = true;
  ScopedPrompter scoped(fake);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QPushButton("First", &window));
  auto* opener = new QPushButton("Opener", &window);
  layout->addWidget(opener);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  struct Call {
    const char* what;
    std::function<void(QWidget*)> run;
  };
  const std::vector<Call> calls = {
      {"question",
       [](QWidget* w) {
         prompter().question(w, "Q", "?", QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
       }},
      {"warning", [](QWidget* w) { prompter().warning(w, "W", "!"); }},
      {"critical", [](QWidget* w) { prompter().critical(w, "C", "!"); }},
      {"information", [](QWidget* w) { prompter().information(w, "I", "."); }},
      {"about", [](QWidget* w) { prompter().about(w, "A", "."); }},
      {"exec",
       [](QWidget* w) {
         QDialog dialog(w);
         prompter().exec(dialog);
       }},
      {"folder", [](QWidget* w) { prompter().get_existing_directory(w, "F", "/", true); }},
      {"open", [](QWidget* w) { prompter().open_file_name(w, "O", "/", "*"); }},
      {"colour", [](QWidget* w) { prompter().color(w, Qt::red, "C"); }},
      {"text", [](QWidget* w) { prompter().get_text(w, "T", "L", QLineEdit::Normal); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    opener->setFocus();
    ASSERT_TRUE(opener->hasFocus());
    c.run(opener);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 2000));
    EXPECT_EQ(QApplication::focusWidget(), opener);
  }

  // An opener gone with the dialog: the window is active again all the same.
  QPointer<QPushButton> going = new QPushButton("Going", &window);
  layout->addWidget(going);
  going->show();
  going->setFocus();
  fake.on_exec = [&](QDialog&) {
    delete going;
    return QDialog::Accepted;
  };
  QDialog dialog(&window);
  prompter().exec(dialog);
  EXPECT_TRUE(going.isNull());
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 2000));
}

}  // namespace
}  // namespace vx
