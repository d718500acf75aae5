/*
 * These tests drive the settings dialog through its public widgets and check what reaches the
 * configuration stores, the log and the message boxes. A fixture swaps the real prompts for a
 * scripted fake, so a test queues answers, opens the dialog and then reads the recorded calls. Two
 * stores are involved: the user's own and the installation's, which supplies an initial password
 * while the user's has none. Both outlive a single test, so the fixture empties the keys before
 * and after each one. The last test uses the real prompts instead and measures where their windows
 * open.
 */
#include "ui/dialogs/settings_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/password_digest.h"
#include "config/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "ui/shell/blocked_store.h"
#include "ui/shell/shell_fakes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The installation's store of this test binary is in a temporary folder.
VX_TEST_SETUP_HOOK(private_installation_store) {
  // Static, so the folder outlives this hook and stays in place while the tests run.
  static test::TempDir dir;
  // The final 1 overwrites a value inherited from the environment, so a test run does not touch
  // the machine's real installation store.
  setenv("XDG_CONFIG_DIRS", dir.path().c_str(), 1);
}

// The order matters: OkStoresTheSettingsAndSignalsOnce reads the values by position, with the
// password at 0, the input folder at 1 and the log level at 4. A key missing here is also not
// emptied between tests.
const char* const kKeys[] = {"config_password", "default_input_folder", "default_results_folder",
                             "use_native_dialogs", "log_level_filter"};

// Reads the text as stored. An absent key gives nullopt, which the tests keep apart from a value
// stored as an empty string.
std::optional<std::string> stored(const char* key) { return get_config().get_text(key); }

// A quick digest (the program's own work factor makes each one slow).
void store_password(const std::string& password) {
  // ASSERT_TRUE leaves only this helper when it fails. The calling test is marked as failed but
  // runs on.
  ASSERT_TRUE(config_set("config_password", Value(make_password_digest(password, 1000))));
}

// Writes through the backend of the installation's store. The text goes in as given, so a test can
// pass a clear password or a finished digest.
void store_initial_password(const std::string& text) {
  ASSERT_TRUE(get_system_config().backend().store("config_password", text));
}

using test::BlockedStore;

// Gives each test empty keys and a fake prompter that records every call and answers from queues.
// Tests queue entries in `prompter.texts`, act on the dialog, then check `prompter.calls` directly
// or through boxes() and prompts().
class ConfigDialogTest : public ::testing::Test {
 protected:
  ConfigDialogTest() : scoped(prompter) {
    // The stores are shared by the whole test binary, so keys left by an earlier test would
    // otherwise decide what the dialog shows.
    clear();
    // Creates the store's file, so BlockedStore has a folder to move.
    EXPECT_TRUE(config_set("unrelated", Value("x")));
  }
  ~ConfigDialogTest() override { clear(); }

  // Empties both stores. The password has to go from each of them, because the dialog falls back
  // to the installation's one when the user's store has none.
  static void clear() {
    for (const char* key : kKeys) config_delete(key);
    get_system_config().backend().delete_("config_password");
  }

  // A dialog whose password prompt is answered by `entries` in turn.
  std::unique_ptr<SimpleConfigDialog> open(std::vector<std::optional<QString>> entries = {}) {
    // Queued before the dialog is built, because the constructor itself asks for the password.
    // Entries it does not use wait for later clicks on Authenticate. A nullopt entry stands for a
    // cancelled prompt.
    for (auto& e : entries) prompter.texts.push_back(e);
    auto d = std::make_unique<SimpleConfigDialog>();
    d->show();
    return d;
  }
  // Opens a dialog that is already past its password prompt. The password is stored as a digest
  // first, so unlocking does not cause a migration that would write to the store.
  std::unique_ptr<SimpleConfigDialog> unlocked(const std::string& password = "pw-123") {
    store_password(password);
    auto d = open({QString::fromStdString(password)});
    EXPECT_TRUE(d->authenticated);
    // Forgets the password prompt, so that a test's call list begins with what it does itself.
    prompter.calls.clear();
    return d;
  }
  // Clicks the real button instead of calling accept(), so the wiring of the button box is tested
  // too.
  static void press_ok(SimpleConfigDialog& d) {
    d.button_box->button(QDialogButtonBox::Ok)->click();
  }
  static void press_cancel(SimpleConfigDialog& d) {
    d.button_box->button(QDialogButtonBox::Cancel)->click();
  }
  // The boxes shown: "kind title: text".
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& c : prompter.calls) {
      // Password prompts have the kind "text" and are left out here; prompts() counts those.
      if (c.kind != "text") out.push_back(c.kind + " " + c.title + ": " + c.text);
    }
    return out;
  }
  int prompts() const {
    int n = 0;
    // The comparison yields 0 or 1, so the sum is the number of password prompts.
    for (const auto& c : prompter.calls) n += c.kind == "text";
    return n;
  }

  // Declared before `scoped`, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the prompter exists for as long as `scoped` does.
  test::FakePrompter prompter;
  ScopedPrompter scoped;
};

// Checks the locked dialog: its texts, the form's rows and what assistive tools are told. A
// password is stored but no entry is queued, so the dialog stays locked and the form keeps its
// state from before any loading.
TEST_F(ConfigDialogTest, WindowAndForm) {
  store_password("pw-123");
  auto d = open();
  EXPECT_EQ(d->windowTitle(), "Verdexa Configuration");
  EXPECT_TRUE(d->isModal());
  EXPECT_EQ(d->size(), QSize(600, 300));
  EXPECT_EQ(d->auth_label->text(), "Authentication Required");
  EXPECT_EQ(d->auth_label->styleSheet(), "color: #ff4d4d; font-weight: bold;");
  // isHidden() tells whether the widget itself was hidden, whatever the state of its parents.
  EXPECT_TRUE(d->main_widget->isHidden());
  EXPECT_EQ(d->main_widget->title(), "Settings");
  EXPECT_FALSE(d->auth_button->isHidden());
  EXPECT_EQ(d->auth_button->text(), "Authenticate");
  EXPECT_TRUE(d->setup_hint_label->isHidden());

  auto* form = qobject_cast<QFormLayout*>(d->main_widget->layout());
  ASSERT_NE(form, nullptr);
  std::vector<std::string> labels;
  for (int r = 0; r < form->rowCount(); ++r) {
    QLayoutItem* item = form->itemAt(r, QFormLayout::LabelRole);
    // A row without a label widget counts as "", which is how the unlabelled last row appears in
    // the expected list.
    auto* l = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    labels.push_back(l ? l->text().toStdString() : "");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Default Input Folder:", "Default Results Folder:",
                                              "Use native file/folder dialogs:",
                                              "Log Level Filter:", "Configuration Password:", ""}));
  EXPECT_EQ(d->input_folder_edit->placeholderText(), "Select default input data folder...");
  EXPECT_EQ(d->results_folder_edit->placeholderText(), "Select default results folder...");
  EXPECT_TRUE(d->input_folder_edit->text().isEmpty());
  // The box has no text of its own because the form row labels it. It therefore needs an
  // accessible name, which the loop further down checks.
  EXPECT_TRUE(d->use_native_dialogs_checkbox->text().isEmpty());
  EXPECT_TRUE(d->use_native_dialogs_checkbox->toolTip().startsWith(
      "Toggle between native Windows dialogs and simple QT dialogs"));
#ifndef _WIN32
  // A reader on this system hears of its own dialogs.
  const QString heard = QAccessible::queryAccessibleInterface(d->use_native_dialogs_checkbox)
                            ->text(QAccessible::Description);
  EXPECT_TRUE(heard.startsWith("Toggle between the system's native dialogs and simple QT dialogs"))
      << heard.toStdString();
  EXPECT_FALSE(heard.contains("Windows"));
#endif
  std::vector<std::string> levels;
  for (int i = 0; i < d->log_level_combo->count(); ++i)
    levels.push_back(d->log_level_combo->itemText(i).toStdString());
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO", "WARNING", "ERROR"}));
  // Only the first item of the list. The default INFO is selected when the settings are loaded on
  // unlocking, and the same goes for the folder edits, which are still empty here.
  EXPECT_EQ(d->log_level_combo->currentText(), "DEBUG");
  EXPECT_EQ(d->password_edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(d->password_edit->placeholderText(), "Enter new password to change...");
  EXPECT_EQ(d->current_pass_label->text(), "Current: ********");
  EXPECT_EQ(d->current_pass_label->styleSheet(), "color: #849192; font-style: italic;");
  for (QWidget* w : d->findChildren<QWidget*>()) {
    // Checks the kinds of widget a user operates. Each needs an accessible name or a text: a
    // button passes by its caption, whereas an empty line edit or a combo box, which has no "text"
    // property, needs the name.
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
        qobject_cast<QPushButton*>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty() && w->property("text").toString().isEmpty())
          << w->metaObject()->className();
    }
  }
  // Building the form wrote nothing.
  for (const char* key : kKeys) {
    // The password is skipped because this test stored it itself.
    if (std::string(key) != "config_password") {
      EXPECT_EQ(stored(key), std::nullopt) << key;
    }
  }
}

// The entry is queued before opening, so the constructor's own prompt unlocks the dialog without a
// click on Authenticate.
TEST_F(ConfigDialogTest, RightPasswordUnlocks) {
  store_password("Pw 1.50");
  test::LogCapture logs;
  auto d = open({QString("Pw 1.50")});
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "text");
  EXPECT_EQ(prompter.calls[0].title, "Configuration Access");
  EXPECT_EQ(prompter.calls[0].text, "Enter configuration password:");
  // The echo mode is recorded apart from the call; it shows that the typed password is masked.
  EXPECT_EQ(prompter.text_echo[0], QLineEdit::Password);
  EXPECT_TRUE(d->authenticated);
  EXPECT_EQ(d->auth_label->text(), "Authenticated Successfully");
  EXPECT_EQ(d->auth_label->styleSheet(), "color: #84ad8c; font-weight: bold;");
  EXPECT_FALSE(d->main_widget->isHidden());
  EXPECT_TRUE(d->auth_button->isHidden());
  EXPECT_TRUE(logs.has("DEBUG", "SimpleConfigDialog: User authenticated successfully"));
  // No log line may hold the typed password, not even at DEBUG level.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("Pw 1.50"), std::string::npos);
}

// Three entries in turn: "ABC" goes to the constructor's prompt, " abc" to the first click and
// "abc" to the second. The first two each bring a warning, the third unlocks, so prompts() ends at
// 3.
TEST_F(ConfigDialogTest, WrongEntriesWarnUntilTheRightOne) {
  store_password("abc");
  test::LogCapture logs;
  // Letter case and surrounding spaces count: entries are used as typed.
  auto d = open({QString("ABC")});
  EXPECT_FALSE(d->authenticated);
  // Assigning replaces the queue. "ABC" has been used by now, so each of the two clicks takes one
  // of these.
  prompter.texts = {QString(" abc"), QString("abc")};
  d->auth_button->click();
  EXPECT_FALSE(d->authenticated);
  EXPECT_TRUE(d->main_widget->isHidden());
  EXPECT_EQ(boxes(),
            (std::vector<std::string>{"warning Authentication Failed: Invalid password!",
                                      "warning Authentication Failed: Invalid password!"}));
  EXPECT_TRUE(logs.has("WARNING", "SimpleConfigDialog: Authentication failed - invalid password"));
  d->auth_button->click();
  EXPECT_TRUE(d->authenticated);
  EXPECT_EQ(prompts(), 3);
}

TEST_F(ConfigDialogTest, CancelledOrEmptyPromptLeavesItLocked) {
  // nullopt is a cancelled prompt, an empty QString is OK pressed with nothing typed. Neither
  // counts as an attempt, so there is no warning and no log record.
  for (const std::optional<QString>& entry : {std::optional<QString>(), std::optional(QString())}) {
    store_password("abc");
    test::LogCapture logs;
    prompter.calls.clear();
    auto d = open({entry});
    QSignalSpy changed(d.get(), &SimpleConfigDialog::config_changed);
    EXPECT_FALSE(d->authenticated);
    EXPECT_TRUE(d->main_widget->isHidden());
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(logs.records().empty());
    // OK while locked: nothing written, nothing said, and the caller sees
    // Rejected.
    press_ok(*d);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    // Rejected is 0, which is also the result of a dialog that has not finished. That the window
    // is gone is what shows OK really closed it.
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(boxes().empty());
    for (const char* key : kKeys) {
      if (std::string(key) != "config_password") {
        EXPECT_EQ(stored(key), std::nullopt) << key;
      }
    }
  }
}

// With no password in either store there is nothing to compare an entry with, so the dialog shows
// a hint in place of a prompt. It stays open and looks again on each click on Authenticate.
TEST_F(ConfigDialogTest, NoPasswordAnywhereExplainsHowToSetOne) {
  test::LogCapture logs;
  auto d = open();
  EXPECT_EQ(prompts(), 0);
  EXPECT_FALSE(d->authenticated);
  EXPECT_FALSE(d->setup_hint_label->isHidden());
  // Plain text keeps characters of the file path from being taken for markup.
  EXPECT_EQ(d->setup_hint_label->textFormat(), Qt::PlainText);
  const std::string hint = d->setup_hint_label->text().toStdString();
  // static_cast does not check the type, so this holds only while the backend really is of this
  // class. Its location then gives the file that the hint must name.
  const std::string system_file =
      static_cast<WindowsRegistrySimpleBackend&>(get_system_config().backend()).location.path;
  EXPECT_NE(hint.find("config_password"), std::string::npos) << hint;
  EXPECT_NE(hint.find(system_file), std::string::npos) << hint;
  EXPECT_TRUE(logs.has("WARNING", "SimpleConfigDialog: No configuration password is set"));
  // A screen reader hears the labels' texts, not only their names.
  const auto heard = [](QLabel* label) {
    // The interface belongs to Qt's accessibility cache, so it is not deleted here.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
    return a ? a->text(QAccessible::Description).toStdString() : std::string("no interface");
  };
  EXPECT_EQ(heard(d->setup_hint_label), hint);
  EXPECT_EQ(heard(d->auth_label), "Authentication Required");

  // Set meanwhile by the administrator: Authenticate asks for it.
  store_initial_password("site-pass");
  prompter.texts = {QString("site-pass")};
  // The store is read again on this click. The password written after the dialog was opened is
  // found, the hint goes away and the prompt appears.
  d->auth_button->click();
  EXPECT_TRUE(d->setup_hint_label->isHidden());
  EXPECT_TRUE(d->authenticated);
  EXPECT_EQ(heard(d->auth_label), "Authenticated Successfully");
}

// The installation's initial password, in clear or as a digest, opens the
// dialog while the user's store has none; a clear one is then kept as a
// digest in the user's store, the installation's store is left alone.
TEST_F(ConfigDialogTest, InitialPasswordOfTheInstallation) {
  const std::string digest = make_password_digest("site-pass", 1000);
  for (const std::string& initial : {std::string("site-pass"), digest}) {
    clear();
    store_initial_password(initial);
    // The constructor uses up "wrong"; "site-pass" stays queued for the click below.
    auto d = open({QString("wrong"), QString("site-pass")});
    EXPECT_FALSE(d->authenticated);
    d->auth_button->click();
    EXPECT_TRUE(d->authenticated);
    EXPECT_EQ(get_system_config().get_text("config_password"), initial);
    const std::optional<std::string> own = stored("config_password");
    if (initial == digest) {
      // A digest in the installation's store is good enough to compare with, so nothing is copied.
      // Only a clear password leads to an entry in the user's store.
      EXPECT_EQ(own, std::nullopt);
    } else {
      ASSERT_TRUE(own.has_value());
      EXPECT_TRUE(is_password_digest(*own)) << *own;
      EXPECT_TRUE(password_matches("site-pass", *own));
    }
  }
  // The user's own password wins over the installation's.
  store_password("mine");
  prompter.calls.clear();
  // The installation's store still holds a digest of "site-pass" from the loop, so the refusal
  // shows that it is not consulted once the user has a password.
  auto d = open({QString("site-pass")});
  EXPECT_FALSE(d->authenticated);
}

// A password an older store kept in clear, numbers too: it matches by its
// stored text and is stored again as a digest.
TEST_F(ConfigDialogTest, ClearTextPasswordIsMigratedOnFirstUnlock) {
  // Two of these look like numbers. Read as numbers they would turn into 1.5 and 42, and the typed
  // text would no longer match.
  for (const char* legacy : {"s3cret", "1.50", "0042"}) {
    ASSERT_TRUE(config_set("config_password", Value(legacy)));
    test::LogCapture logs;
    auto d = open({QString(legacy)});
    EXPECT_TRUE(d->authenticated) << legacy;
    const std::optional<std::string> now = stored("config_password");
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(is_password_digest(*now)) << *now;
    EXPECT_EQ(now->find(legacy), std::string::npos);
    EXPECT_TRUE(password_matches(legacy, *now));
    EXPECT_TRUE(logs.has("INFO", "SimpleConfigDialog: Configuration password stored as a digest"));
  }
  // Not the number's other spelling.
  ASSERT_TRUE(config_set("config_password", Value("1.50")));
  auto d = open({QString("1.5")});
  EXPECT_FALSE(d->authenticated);
  // Migration follows a match only, so a refused entry leaves the stored text as it was.
  EXPECT_EQ(stored("config_password"), "1.50");
}

// Setting a password takes effect at once, apart from OK and Cancel, and does not emit
// config_changed. The dialogs opened at the end prove which password counts.
TEST_F(ConfigDialogTest, PasswordChangeStoresADigestThatOpensTheNextDialog) {
  auto d = unlocked("old-pass");
  QSignalSpy changed(d.get(), &SimpleConfigDialog::config_changed);
  test::LogCapture logs;
  // The blanks at both ends are trimmed, the one inside stays: the password becomes "new pass".
  d->password_edit->setText("  new pass  ");
  d->set_password_button->click();
  EXPECT_EQ(boxes(), (std::vector<std::string>{
                         "information Password Changed: Configuration password has been changed "
                         "successfully.\n\nThis password will be required to access configuration "
                         "settings."}));
  EXPECT_TRUE(logs.has("INFO", "SimpleConfigDialog: Configuration password changed"));
  EXPECT_TRUE(d->password_edit->text().isEmpty());
  EXPECT_EQ(d->current_pass_label->text(), "Current: ********");
  EXPECT_EQ(changed.count(), 0);
  const std::optional<std::string> digest = stored("config_password");
  ASSERT_TRUE(digest.has_value());
  EXPECT_TRUE(is_password_digest(*digest));
  EXPECT_EQ(digest->find("new pass"), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("new pass"), std::string::npos);

  // Cancel does not undo it: the trimmed new password is asked for next.
  press_cancel(*d);
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(stored("config_password"), digest);
  EXPECT_FALSE(open({QString("old-pass")})->authenticated);
  // Entries at the prompt are not trimmed as new passwords are, so the very text typed into the
  // field above is refused here.
  EXPECT_FALSE(open({QString("  new pass  ")})->authenticated);
  EXPECT_TRUE(open({QString("new pass")})->authenticated);
}

// Enter in the new-password field sets the password; it neither closes the
// dialog nor drops what was typed.
TEST_F(ConfigDialogTest, EnterInTheNewPasswordFieldSetsIt) {
  auto d = unlocked("old-pass");
  d->show();
  d->password_edit->setFocus();
  d->password_edit->setText("typed-pass");
  // In a QDialog, Return normally presses the default button, which could close the dialog. The
  // checks below show that the field handles the key itself.
  QTest::keyClick(d->password_edit, Qt::Key_Return);
  EXPECT_TRUE(d->isVisible());
  // 0 together with a visible window means the dialog has not been finished.
  EXPECT_EQ(d->result(), 0);
  ASSERT_EQ(boxes().size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(boxes()[0].rfind("information Password Changed:", 0), 0u);
  EXPECT_TRUE(open({QString("typed-pass")})->authenticated);
}

// The length is counted after trimming and in characters, not bytes: " ab " leaves 2, and the two
// umlauts are 2 although they take 4 bytes in UTF-8.
TEST_F(ConfigDialogTest, NewPasswordMustHoldThreeCharactersAfterTrimming) {
  auto d = unlocked("old-pass");
  const std::string before = *stored("config_password");
  struct Case {
    const char* typed;
    const char* message;  // null: accepted
  };
  // The accepted case has to be last. It replaces the stored password, and the refused ones are
  // compared with the value from `before`.
  const Case cases[] = {
      {"", "Please enter a new password!"},
      {" \t ", "Please enter a new password!"},
      {" ab ", "Password must be at least 3 characters long!"},
      {"\xC3\xA4\xC3\xB6", "Password must be at least 3 characters long!"},  // two letters
      {"abc", nullptr},
  };
  for (const Case& c : cases) {
    prompter.calls.clear();
    d->password_edit->setText(QString::fromUtf8(c.typed));
    d->set_password_button->click();
    ASSERT_EQ(prompter.calls.size(), 1u) << c.typed;
    if (c.message) {
      EXPECT_EQ(prompter.calls[0].kind, "warning");
      EXPECT_EQ(prompter.calls[0].title, "Error");
      EXPECT_EQ(prompter.calls[0].text, c.message);
      // A refused entry stays in the field as typed, so the user can correct it.
      EXPECT_EQ(d->password_edit->text(), QString::fromUtf8(c.typed));
      EXPECT_EQ(stored("config_password"), before);
    } else {
      EXPECT_EQ(prompter.calls[0].title, "Password Changed");
      EXPECT_TRUE(password_matches(c.typed, *stored("config_password")));
    }
  }
}

// OK writes every setting first, then logs, then emits config_changed once. A receiver may
// therefore read the new values from the store inside its slot, and the lambda below does exactly
// that.
TEST_F(ConfigDialogTest, OkStoresTheSettingsAndSignalsOnce) {
  auto d = unlocked();
  // Nothing stored: both folders show the home folder.
  EXPECT_EQ(d->input_folder_edit->text(), QDir::homePath());
  EXPECT_EQ(d->results_folder_edit->text(), QDir::homePath());
  EXPECT_TRUE(d->use_native_dialogs_checkbox->isChecked());
  EXPECT_EQ(d->log_level_combo->currentText(), "INFO");

  d->input_folder_edit->setText("/data/plants");
  // An emptied folder is stored as an empty string, not skipped: at the signal the key reads ""
  // and not nullopt.
  d->results_folder_edit->setText("");
  d->log_level_combo->setCurrentText("WARNING");
  test::LogCapture logs;
  // Filled while the signal is being emitted. Reading the store after press_ok() would not show
  // whether the values were written before the signal or after it.
  std::vector<std::optional<std::string>> at_signal;
  bool logged_before = false;
  QObject::connect(d.get(), &SimpleConfigDialog::config_changed, [&] {
    for (const char* key : kKeys) at_signal.push_back(stored(key));
    logged_before = logs.has("INFO", "SimpleConfigDialog: Configuration values saved");
  });
  QSignalSpy changed(d.get(), &SimpleConfigDialog::config_changed);
  press_ok(*d);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(logged_before);
  // Guards the indexing below. It also fails if the slot ran twice, since each run appends the
  // value of every key.
  ASSERT_EQ(at_signal.size(), std::size(kKeys));
  EXPECT_EQ(at_signal[1], "/data/plants");
  EXPECT_EQ(at_signal[2], "");
  EXPECT_EQ(at_signal[3], "True");
  EXPECT_EQ(at_signal[4], "WARNING");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"information Saved: Configuration saved "
                                               "successfully!"}));
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_FALSE(d->isVisible());
}

// The native-dialogs box writes on each click, unlike the other settings, which wait for OK.
// Starting ticked, three clicks store False, True and False, and Cancel leaves that last False in
// place.
TEST_F(ConfigDialogTest, CancelStoresNothingButTheFlagStaysToggled) {
  auto d = unlocked();
  QSignalSpy changed(d.get(), &SimpleConfigDialog::config_changed);
  test::LogCapture logs;
  d->input_folder_edit->setText("/elsewhere");
  d->use_native_dialogs_checkbox->click();
  EXPECT_EQ(stored("use_native_dialogs"), "False");
  EXPECT_TRUE(logs.has("INFO", "SimpleConfigDialog: Set use_native_dialogs to False"));
  d->use_native_dialogs_checkbox->click();
  EXPECT_EQ(stored("use_native_dialogs"), "True");
  d->use_native_dialogs_checkbox->click();
  press_cancel(*d);
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(stored("default_input_folder"), std::nullopt);
  EXPECT_EQ(stored("use_native_dialogs"), "False");
  EXPECT_TRUE(boxes().empty());
}

// Covers how stored texts map to widgets. "true" in whatever case the table holds ticks the box
// and "yes" does not; a level outside the list, including "warning" in lower case or an empty one,
// shows INFO.
TEST_F(ConfigDialogTest, StoredValuesAreShownAfterUnlocking) {
  struct Case {
    std::optional<std::string> native, level;
    bool ticked;
    const char* shown_level;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, "INFO"},
      {"False", "ERROR", false, "ERROR"},
      {"FALSE", "DEBUG", false, "DEBUG"},
      {"true", "warning", true, "INFO"},  // read back as a boolean; not one of the four
      {"yes", "VERBOSE", false, "INFO"},
      {"True", "", true, "INFO"},
  };
  for (const Case& c : cases) {
    clear();
    if (c.native) {
      ASSERT_TRUE(config_set("use_native_dialogs", Value(*c.native)));
    }
    if (c.level) {
      ASSERT_TRUE(config_set("log_level_filter", Value(*c.level)));
    }
    ASSERT_TRUE(config_set("default_input_folder", Value("/in")));
    // Looks like a number but has to come back as the text "42".
    ASSERT_TRUE(config_set("default_results_folder", Value("42")));
    auto d = unlocked();
    EXPECT_EQ(d->use_native_dialogs_checkbox->isChecked(), c.ticked) << c.native.value_or("-");
    EXPECT_EQ(d->log_level_combo->currentText(), c.shown_level) << c.level.value_or("-");
    EXPECT_EQ(d->input_folder_edit->text(), "/in");
    EXPECT_EQ(d->results_folder_edit->text(), "42");
    // Loading writes only when the box changed from its first state.
    EXPECT_EQ(stored("use_native_dialogs"), c.native);
  }
}

// Tries a password change, a toggle and OK while the store cannot be written. Only the password
// and OK open a box: the failed toggle is silent at first and is named in the box that OK shows.
TEST_F(ConfigDialogTest, FailedStoresAreReportedNotConfirmed) {
  auto d = unlocked("old-pass");
  const std::string before = *stored("config_password");
  QSignalSpy changed(d.get(), &SimpleConfigDialog::config_changed);
  test::LogCapture logs;
  {
    // Writes fail until the end of this block. The checks that read the store come after it, when
    // it is reachable again.
    BlockedStore blocked;
    // Captured and thrown away, so that output printed during the failures does not clutter the
    // test's own.
    testing::internal::CaptureStdout();
    d->password_edit->setText("new-pass");
    d->set_password_button->click();
    d->use_native_dialogs_checkbox->click();
    press_ok(*d);
    testing::internal::GetCapturedStdout();
  }
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[0].kind, "critical");
  EXPECT_EQ(prompter.calls[0].title, "Error");
  EXPECT_EQ(prompter.calls[0].text,
            "The configuration password could not be changed: the configuration store could not "
            "be written.\n\nThe previous password still applies.");
  EXPECT_EQ(prompter.calls[1].kind, "critical");
  EXPECT_EQ(prompter.calls[1].text,
            "These settings could not be stored: Default Input Folder, Default Results Folder, "
            "Log Level Filter, Use native file/folder dialogs.\n\nThe configuration store could "
            "not be written.");
  // The field is cleared only after a successful change, so the user can try again without
  // retyping.
  EXPECT_EQ(d->password_edit->text(), "new-pass");
  EXPECT_EQ(stored("config_password"), before);
  EXPECT_FALSE(logs.contains("Configuration password changed"));
  EXPECT_FALSE(logs.contains("Configuration values saved"));
  EXPECT_FALSE(logs.contains("Set use_native_dialogs"));
  EXPECT_TRUE(logs.has("ERROR",
                       "SimpleConfigDialog: Configuration password not changed - the "
                       "configuration store could not be written"));
  EXPECT_TRUE(
      logs.contains("SimpleConfigDialog: Configuration values not saved - could not store "
                    "Default Input Folder"));
  // The dialog stays open to try again; a later OK that stores closes it.
  EXPECT_TRUE(d->isVisible());
  // The OK that failed has emitted the signal too. The one that succeeds below makes it two, so a
  // receiver cannot take config_changed as proof that everything was stored.
  EXPECT_EQ(changed.count(), 1);
  prompter.calls.clear();
  press_ok(*d);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"information Saved: Configuration saved "
                                               "successfully!"}));
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(changed.count(), 2);
}

// The administrator's initial password as a line of the installation's
// Config.ini: everything after "config_password=" is the password, the
// characters an INI reader would take for lists, comments, escapes or
// quoting included.
TEST_F(ConfigDialogTest, InitialPasswordAsTheAdministratorWroteIt) {
  const fs::path site_file =
      static_cast<WindowsRegistrySimpleBackend&>(get_system_config().backend()).location.path;
  struct Case {
    std::string written;
    std::string not_it;  // what an INI reader makes of it
  };
  // The first text is what the file holds, the second what INI rules would make of it; for
  // `back\slash` that is "backlash", the escape being dropped with its letter. The literals with
  // \x are split before "e", because that letter would be read as one more hex digit.
  const Case cases[] = {
      {"Adm1n,Init", "Adm1n"},
      {"a;b", "a"},
      {"back\\slash", "backlash"},
      {"\"quoted\"", "quoted"},
      {"  blanks  ", "blanks"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE5\xAF\x86\xE7\xA0\x81",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"a,b; \\\"c\\\" d ", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    clear();
    // Written directly, since storing through the backend would not reproduce a line typed by
    // hand. The \r of the line ending must not become part of the password.
    test::write_file(site_file, "[General]\r\nconfig_password=" + c.written + "\r\n");
    prompter.calls.clear();
    // The misread form is tried first, by the constructor, and must fail. The text as written then
    // unlocks on the click.
    auto d = open({QString::fromStdString(c.not_it), QString::fromStdString(c.written)});
    EXPECT_EQ(prompts(), 1);
    EXPECT_FALSE(d->authenticated);
    d->auth_button->click();
    EXPECT_TRUE(d->authenticated);
    // The user's own store keeps a digest of it from now on.
    const std::optional<std::string> own = stored("config_password");
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(password_matches(c.written, *own));
  }

  // The digest line of a user's store, copied as it is (QSettings writes it
  // in quotes).
  clear();
  store_password("copied pass");
  const std::string user_file = test::read_file(test::user_store_file());
  const std::size_t at = user_file.find("config_password=");
  ASSERT_NE(at, std::string::npos);
  // Takes the line from the key up to its end, as someone copying it from the file would.
  const std::string line = user_file.substr(at, user_file.find('\n', at) - at);
  ASSERT_EQ(line.find("config_password=\"pbkdf2_sha256$"), 0u) << line;
  // The user's entry would win over the installation's, so it has to go before the copied line can
  // be tested.
  config_delete("config_password");
  // As copied, and with blanks picked up around it or its quotes.
  const std::string digest_line = line.substr(std::string("config_password=").size());
  // Drops the quote at each end, hence the start at 1 and the length shortened by 2.
  const std::string bare = digest_line.substr(1, digest_line.size() - 2);
  // Blanks around a digest are ignored, outside or inside the quotes. In a clear password they
  // count, as the "  blanks  " case above shows.
  for (const std::string& written : {digest_line, digest_line + " ", " " + digest_line + "\t",
                                     bare + "  ", "\" " + bare + " \""}) {
    SCOPED_TRACE(written);
    config_delete("config_password");
    test::write_file(site_file, "[General]\nconfig_password=" + written + "\n");
    prompter.calls.clear();
    auto d = open({QString("copied pass")});
    EXPECT_TRUE(d->authenticated);
  }
  get_system_config().backend().delete_("config_password");
}

// What keeps the installation's password from being read is said plainly,
// in the hint a screen reader reads too; no prompt is shown.
TEST_F(ConfigDialogTest, AnUnreadableSystemFileIsSaidPlainly) {
  const fs::path site_file =
      static_cast<WindowsRegistrySimpleBackend&>(get_system_config().backend()).location.path;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string said;
    bool as_other_user = false;  // opened by a user who may not read it
  };
  // A size of 0 leaves the file as written. Any other size extends it with zero bytes, so the
  // password line is still at the start and only the size stands in the way.
  const auto with_password = [&](std::uintmax_t size) {
    test::write_file(site_file, "[General]\nconfig_password=Gr\u00fc\u00dfe\n");
    if (size) fs::resize_file(site_file, size);
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(site_file); }, "is not a regular file."},
      {"not UTF-8",
       [&] {
         // 0xFC and 0xDF are the Latin-1 bytes of two letters and do not form valid UTF-8. The
         // literal is split so that "e" is not read as part of the hex escape.
         test::write_file(site_file,
                          "[General]\nconfig_password=Gr\xFC\xDF"
                          "e\n");
       },
       "is not UTF-8 text."},
      // Root's file of mode 0600, opened as another user (no mode keeps
      // root from reading; a user is kept from reading a file of mode 0).
      {"unreadable",
       [&] {
         with_password(0);
         fs::permissions(site_file, geteuid() == 0 ? fs::perms::owner_read | fs::perms::owner_write
                                                   : fs::perms::none);
       },
       "cannot be read: Permission denied.", true},
      {"2 MB", [&] { with_password(std::uintmax_t{2} << 20); }, "is larger than 1 MB."},
      {"512 MB sparse", [&] { with_password(std::uintmax_t{512} << 20); }, "is larger than 1 MB."},
      // Its folder is root's, of mode 0700: the user cannot enter it, so
      // nothing tells what the file is.
      {"folder not entered",
       [&] {
         with_password(0);
         fs::permissions(site_file.parent_path(),
                         geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);
       },
       "cannot be read: Permission denied.", true},
  };
  // Gives the folder back its usual access, mode 0755. Without it a case that closed the folder
  // would keep the next one from removing or writing the file.
  const auto open_folder = [&] {
    if (fs::exists(site_file.parent_path())) {
      fs::permissions(site_file.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_folder();
    clear();
    // remove_all and not remove, because the first case leaves a folder at this path. It also
    // accepts a path that does not exist.
    fs::remove_all(site_file);
    c.make();
    prompter.calls.clear();
    test::LogCapture logs;
    std::unique_ptr<SimpleConfigDialog> d;
    if (c.as_other_user && geteuid() == 0) {
      // The user "nobody" for the opening only; root again after it.
      ASSERT_EQ(seteuid(65534), 0);
      d = open({QString("Gr\u00fc\u00dfe")});
      ASSERT_EQ(seteuid(0), 0);
    } else {
      d = open({QString("Gr\u00fc\u00dfe")});
    }
    // The queued entry is the password in the file, yet nobody is asked for it: a file that cannot
    // be read leaves nothing to compare with.
    EXPECT_EQ(prompts(), 0);
    EXPECT_FALSE(d->authenticated);
    EXPECT_FALSE(d->setup_hint_label->isHidden());
    const std::string hint = d->setup_hint_label->text().toStdString();
    // A prefix test again: the sentence, the path and the reason must open the hint, and further
    // text may follow.
    EXPECT_EQ(hint.rfind("The initial configuration password cannot be read: the system "
                         "configuration file\n" +
                             site_file.string() + "\n" + c.said,
                         0),
              0u)
        << hint;
    EXPECT_EQ(hint.find("No configuration password has been set"), std::string::npos);
    EXPECT_EQ(d->setup_hint_label->accessibleDescription().toStdString(), hint);
    EXPECT_TRUE(logs.contains("SimpleConfigDialog: The initial configuration password cannot"));
    EXPECT_TRUE(logs.contains(c.said)) << c.said;
  }
  // The last case leaves the folder closed, so it is opened again before the cleanup.
  open_folder();
  fs::remove_all(site_file);
}

// A chosen folder only goes into its edit and reaches the store with OK. The picker starts at the
// edit's text, or at the stored folder when the edit is empty.
TEST_F(ConfigDialogTest, BrowsingFillsTheEditsOnly) {
  ASSERT_TRUE(config_set("default_input_folder", Value("/stored/in")));
  auto d = unlocked();
  d->results_folder_edit->setText("/typed/results");
  // Finds the button by its accessible name. A name that matches nothing clicks nothing, which the
  // count of calls below would reveal.
  const auto browse = [&](const char* name) {
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      if (b->accessibleName() == name) b->click();
    }
  };
  // Emptied so that the picker has to fall back to "/stored/in". The results edit keeps its typed
  // text and starts from that.
  d->input_folder_edit->clear();
  // One folder for two pickers: the second finds the queue empty, which counts as a cancel and
  // leaves its edit unchanged.
  prompter.folders = {QString("/chosen/in")};
  browse("Browse for the default input folder");
  browse("Browse for the default results folder");  // cancelled
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[0].title, "Select Default Input Folder");
  EXPECT_EQ(prompter.calls[0].text, "/stored/in");
  EXPECT_EQ(prompter.calls[1].title, "Select Default Results Folder");
  EXPECT_EQ(prompter.calls[1].text, "/typed/results");
  // Nothing is stored for the native-dialogs flag, so its default, on, is what the picker is
  // given.
  EXPECT_TRUE(prompter.folder_native[0]);
  EXPECT_EQ(d->input_folder_edit->text(), "/chosen/in");
  EXPECT_EQ(d->results_folder_edit->text(), "/typed/results");
  EXPECT_EQ(stored("default_input_folder"), "/stored/in");
}

// With the real prompts: the password prompt and the box that refuses a
// wrong entry open centred on the window that asked for the dialog (the
// dialog itself is not shown yet), wide enough for their whole titles.
TEST(ConfigDialogPrompts, OpenCentredOnTheWindowThatAskedWithWholeTitles) {
  // There is no fixture here, since its fake prompter would replace the windows to be measured.
  // The test therefore sets and deletes the password itself.
  ASSERT_TRUE(config_set("config_password", Value(make_password_digest("right", 1000))));
  QWidget main;
  main.setGeometry(140, 90, 520, 380);
  main.show();
  struct Seen {
    QString title;
    QRect frame;
  };
  std::vector<Seen> seen;
  // QPointer turns null when its widget is deleted, so a later box that happens to get the same
  // address is not mistaken for one already answered.
  std::vector<QPointer<QWidget>> answered;
  QTimer answer;
  answer.setInterval(10);
  // The prompts block inside the dialog's constructor while running their own event loop. This
  // timer fires within that loop and answers them; without it the constructor would not return.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* m = QApplication::activeModalWidget();
    // Skips ticks with no modal window and ticks that find the same window still closing, so each
    // window is recorded once.
    if (!m || std::find(answered.begin(), answered.end(), m) != answered.end()) return;
    answered.emplace_back(m);
    // Recorded before answering, as the window goes away with the answer.
    seen.push_back({m->windowTitle(), m->frameGeometry()});
    if (auto* input = qobject_cast<QInputDialog*>(m)) {
      input->setTextValue("wrong");
      input->accept();
    } else if (auto* box = qobject_cast<QMessageBox*>(m)) {
      box->done(QMessageBox::Ok);
    }
  });
  answer.start();
  // Returns only after both windows have been answered: the prompt with "wrong", then the warning
  // which that entry causes.
  SimpleConfigDialog dialog(&main);
  answer.stop();
  EXPECT_FALSE(dialog.authenticated);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Configuration Access");
  EXPECT_EQ(seen[1].title, "Authentication Failed");
  // An estimate of the title's font. Bold makes the text wider, so the width asked for below is on
  // the generous side.
  QFont title_font = QApplication::font("QMdiSubWindowTitleBar");
  title_font.setBold(true);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.title.toStdString());
    const QPoint off = s.frame.center() - main.frameGeometry().center();
    // The horizontal and vertical offsets added up: 20 across and 30 down make 50 and pass, 40 and
    // 30 make 70 and fail. The margin leaves room for window frames and rounding.
    EXPECT_LE(off.manhattanLength(), 60) << off.x() << ", " << off.y();
    // The title and room for a title bar's buttons.
    EXPECT_GE(s.frame.width(), QFontMetrics(title_font).horizontalAdvance(s.title) + 120)
        << s.frame.width();
  }
  config_delete("config_password");
}

}  // namespace
}  // namespace vx
