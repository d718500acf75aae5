/*
 * Opens ResultOperationParameterDialog on hand-built parameter lists and checks the editor made
 * for each parameter, the values read back from it, and the labels, notes, focus and buttons
 * around it. A test passes declared parameters and an optional map of stored values to the
 * fixture's open(), finds editors by parameter name, acts on them as a user would, and reads
 * get_parameter_values() again. Much of it pins down what happens when a stored value does not
 * fit: it is converted, clamped, replaced by the default, or kept untouched until the user edits
 * the field. Colour picking is answered by a fake prompter shared through the fixture, so those
 * tests queue an answer before the click. The focus checks need a window that can become active.
 */
#include "ui/dialogs/op_param_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/text_form.h"
#include "support/log_capture.h"
#include "ui/focus_frame.h"
#include "ui/shell/shell_fakes.h"
#include "ui/widgets/labeled_sliders.h"
#include "ui/widgets/parameter_kit.h"

namespace vx {
namespace {

using P = OperationParameter;
using T = ParameterType;

// GoogleTest builds a new fixture for each TEST_F, so neither the dialog nor the calls recorded by
// the prompter carry over from one test to the next.
class ParamDialogTest : public ::testing::Test {
 protected:
  ParamDialogTest() : scoped(prompter) {}

  // Builds a dialog and makes the fixture its owner. A second call in the same test destroys the
  // previous dialog, so references and editor pointers taken from it must not be used afterwards.
  // With no current map, the editors have only the declared defaults to start from.
  ResultOperationParameterDialog& open(std::vector<OperationParameter> params,
                                       ParamMap current = {}, std::string name = "VJ") {
    dialog = std::make_unique<ResultOperationParameterDialog>(
        nullptr, "photosynthesis.vj", name, std::move(params), std::move(current), nullptr);
    return *dialog;
  }
  // Gives null both when the parameter has no widget and when its widget is of another class. An
  // ASSERT_TRUE on the result therefore checks the kind of editor as well as its presence.
  template <class W>
  W* editor(const std::string& name) {
    auto it = dialog->param_widgets.find(name);
    return it == dialog->param_widgets.end() ? nullptr : qobject_cast<W*>(it->second);
  }
  // The label text of a row.
  std::string label_of(const std::string& name) {
    // The name must belong to a row that was built: at() throws for any other.
    QWidget* field = dialog->param_widgets.at(name);
    QWidget* label = dialog->params_layout->labelForField(field);
    if (auto* l = qobject_cast<QLabel*>(label)) return l->text().toStdString();
    // A parameter with a description has a container as its label cell, holding the text and a
    // help button, so the text is taken from the first QLabel inside it.
    for (QLabel* l : label->findChildren<QLabel*>()) return l->text().toStdString();
    return "";
  }

  // The order of these members matters. The prompter must exist before scoped receives it, and
  // destruction runs backwards: the dialog goes first, while the prompter it may call is still
  // alive.
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  std::unique_ptr<ResultOperationParameterDialog> dialog;
};

TEST_F(ParamDialogTest, WindowHeaderAndButtons) {
  auto& d = open({P({.name = "bins", .param_type = T::INT, .default_value = 256})});
  EXPECT_EQ(d.windowTitle(), "Edit Parameters: VJ");
  EXPECT_EQ(d.minimumWidth(), 500);
  EXPECT_EQ(d.minimumHeight(), 400);
  bool header = false;
  // The header is recognised by its raw text, tags included, because text() returns the markup as
  // it was set.
  for (QLabel* l : d.findChildren<QLabel*>()) header |= l->text() == "<b>VJ</b>";
  EXPECT_TRUE(header);
  // QDialog clicks its default button on Return. The key press in the spin box at the end of this
  // test relies on that to accept the dialog.
  EXPECT_TRUE(d.ok_button->isDefault());
  EXPECT_EQ(d.ok_button->text(), "OK");
  EXPECT_EQ(d.cancel_button->text(), "Cancel");

  // Accepting or rejecting hides the dialog, so it is shown again before each way of closing it is
  // tried.
  d.show();
  d.ok_button->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  d.show();
  d.cancel_button->click();
  EXPECT_EQ(d.result(), QDialog::Rejected);
  d.show();
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  d.show();
  QTest::keyClick(d.param_widgets.at("bins"), Qt::Key_Return);
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

// The keyboard starts on the first parameter's control, whatever kind it is.
TEST_F(ParamDialogTest, OpensWithTheFocusOnTheFirstControl) {
  // The second form has a help button in the label cell before its check box. The focus has to
  // skip that button and land on the check box.
  const std::vector<std::vector<OperationParameter>> forms = {
      {P({.name = "bins", .param_type = T::INT, .default_value = 256}),
       P({.name = "label", .param_type = T::STRING, .default_value = "x"})},
      {P({.name = "flag",
          .param_type = T::BOOL,
          .default_value = true,
          .description = "With a help button in front"}),
       P({.name = "bins", .param_type = T::INT, .default_value = 256})},
  };
  for (const auto& params : forms) {
    SCOPED_TRACE(params.front().name);
    auto& d = open(params);
    d.show();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // check has to wait for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    // A widget with a focus proxy passes the focus on, and focusWidget() reports the one that
    // finally receives it. Follow the chain to its end before comparing.
    QWidget* first = d.param_widgets.at(params.front().name);
    while (first->focusProxy()) first = first->focusProxy();
    EXPECT_EQ(QApplication::focusWidget(), first)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                        : "nothing");
    d.reject();
  }
}

// The scroll area of the parameters shows the focus frame when it has the
// focus, and not when a control in it has.
TEST_F(ParamDialogTest, TheFocusedParameterAreaIsFramed) {
  FocusRing::install();
  auto& d = open({P({.name = "bins", .param_type = T::INT, .default_value = 256}),
                  P({.name = "label", .param_type = T::STRING, .default_value = "x"})});
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
  QScrollArea* area = nullptr;
  for (QScrollArea* a : d.findChildren<QScrollArea*>()) {
    // The area is told from other scroll areas by its accessible name, so renaming it breaks this
    // lookup.
    if (a->accessibleName() == "Parameters") area = a;
  }
  ASSERT_NE(area, nullptr);
  // setFocus() would also work on a widget that Tab cannot reach, so the policy is checked on its
  // own.
  ASSERT_TRUE(area->focusPolicy() & Qt::TabFocus);
  area->setFocus(Qt::TabFocusReason);
  // Lets pending events run, so that what is measured next reflects the new focus.
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), area);
  EXPECT_EQ(test::framed_share(&d, area), 1.0);
  d.param_widgets.at("bins")->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  EXPECT_LT(test::framed_share(&d, area), 0.5);
  d.reject();
}

TEST_F(ParamDialogTest, NumberSwitchAndTextEditors) {
  // Only count, include_csv and title have stored values here, each of another type than its
  // parameter. The other four start from their defaults.
  auto& d = open(
      {
          P({.name = "count", .param_type = T::INT, .default_value = 1}),
          P({.name = "bounded",
             .param_type = T::INT,
             .default_value = 5,
             .min_value = 1,
             .max_value = 10.9}),
          P({.name = "gain", .param_type = T::FLOAT, .default_value = 0.125}),
          P({.name = "low",
             .param_type = T::FLOAT,
             .default_value = 0.5,
             .min_value = 0.0,
             .max_value = 1.0}),
          P({.name = "include_csv", .param_type = T::BOOL, .default_value = false}),
          P({.name = "title", .param_type = T::STRING, .default_value = "x"}),
          P({.name = "note", .param_type = T::STRING, .default_value = Value()}),
      },
      {{"count", 3.7}, {"include_csv", "yes"}, {"title", 12}});

  // The stored 3.7 is cut to 3, not rounded to 4. Without declared bounds the box runs from
  // -999999 to 999999.
  auto* count = editor<QSpinBox>("count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->minimum(), -999999);
  EXPECT_EQ(count->maximum(), 999999);
  EXPECT_EQ(count->value(), 3);
  // A fractional bound is cut as well: 10.9 becomes 10, the largest whole number still inside the
  // declared range.
  auto* bounded = editor<QSpinBox>("bounded");
  EXPECT_EQ(bounded->minimum(), 1);
  EXPECT_EQ(bounded->maximum(), 10);

  auto* gain = editor<QDoubleSpinBox>("gain");
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->decimals(), 3);
  EXPECT_EQ(gain->singleStep(), 0.1);
  EXPECT_EQ(gain->minimum(), -999999.0);
  EXPECT_EQ(gain->maximum(), 999999.0);
  // The third decimal is kept: the box has its decimals before its value.
  EXPECT_EQ(gain->value(), 0.125);

  // Conversions into the editors: the text "yes" checks the box, the number 12 becomes the text
  // "12", and a null default shows as "None". That last one is read back as the string "None", not
  // as null.
  EXPECT_TRUE(editor<QCheckBox>("include_csv")->isChecked());
  EXPECT_EQ(editor<QLineEdit>("title")->text(), "12");
  EXPECT_EQ(editor<QLineEdit>("note")->text(), "None");

  const ParamMap values = d.get_parameter_values();
  EXPECT_EQ(values, (ParamMap{{"count", 3},
                              {"bounded", 5},
                              {"gain", 0.125},
                              {"low", 0.5},
                              {"include_csv", true},
                              {"title", "12"},
                              {"note", "None"}}));
  // The kind is checked apart from the number: count was stored as the real 3.7 and must come back
  // as an integer, while gain stays real.
  EXPECT_TRUE(values.at("count").is_int());
  EXPECT_TRUE(values.at("gain").is_real());
}

TEST_F(ParamDialogTest, LabelsAreTitleCaseAndDescriptionsGetAHelpButton) {
  auto& d = open({
      P({.name = "value_range", .param_type = T::INT, .default_value = 1}),
      P({.name = "include_csv",
         .param_type = T::BOOL,
         .default_value = true,
         .description = "Write the table"}),
  });
  // Underscores become blanks and each word gets one capital, so "csv" turns into "Csv" and not
  // "CSV".
  EXPECT_EQ(label_of("value_range"), "Value Range");
  EXPECT_EQ(label_of("include_csv"), "Include Csv");

  // Without a description the label cell is the QLabel itself. With one it is a container, which
  // is why the help button is searched for among the cell's children.
  QWidget* plain = d.params_layout->labelForField(d.param_widgets.at("value_range"));
  EXPECT_TRUE(qobject_cast<QLabel*>(plain));
  QWidget* cell = d.params_layout->labelForField(d.param_widgets.at("include_csv"));
  const auto helps = cell->findChildren<QToolButton*>();
  ASSERT_EQ(helps.size(), 1);
  EXPECT_EQ(helps[0]->size(), QSize(16, 16));
  EXPECT_EQ(helps[0]->iconSize(), QSize(12, 12));
  EXPECT_TRUE(helps[0]->text().isEmpty());
  // The button shows only an icon, so its accessible name is what a screen reader has to announce.
  EXPECT_FALSE(helps[0]->accessibleName().isEmpty());
  EXPECT_EQ(d.param_widgets.at("include_csv")->accessibleName(), "Include Csv");
  helps[0]->click();  // shows the tool tip; nothing else happens
}

TEST_F(ParamDialogTest, ChoiceListsPlainAndByCategory) {
  ValueMap groups;
  // The rows follow the order in which the groups are inserted. Sorted by key, "custom" would come
  // before "sequential_maps" and the expected rows below would not match.
  groups["sequential_maps"] = Value::list({"viridis", "magma"});
  // The blanks around the second "magma" are deliberate: trimmed, it equals the entry in the other
  // group, which gives the default two candidate rows.
  groups["custom"] = Value::list({"Fv/fm Brenlow", " magma "});
  auto& d = open(
      {
          P({.name = "mode",
             .param_type = T::CHOICE,
             .default_value = "alpha",
             .choices = Value::list({"alpha", "beta"})}),
          P({.name = "picked",
             .param_type = T::CHOICE,
             .default_value = "alpha",
             .choices = Value::list({"alpha", "beta"})}),
          P({.name = "colormap_name",
             .param_type = T::CHOICE,
             .default_value = "magma",
             .choices = Value(groups)}),
          P({.name = "unmatched",
             .param_type = T::CHANNEL_CHOICE,
             .default_value = "nope",
             .choices = Value(groups)}),
          P({.name = "empty",
             .param_type = T::CHANNEL_CHOICE,
             .default_value = "x",
             .choices = Value::list({})}),
      },
      {{"mode", "gamma"}, {"picked", "beta"}});

  // The stored "gamma" is not among the choices. A plain list gets no extra row for it: the count
  // stays 2 and "alpha", both the default and the first row, is selected and read back.
  auto* mode = editor<QComboBox>("mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->count(), 2);
  EXPECT_EQ(mode->currentText(), "alpha");
  EXPECT_EQ(editor<QComboBox>("picked")->currentText(), "beta");

  auto* maps = editor<QComboBox>("colormap_name");
  ASSERT_TRUE(maps);
  // Category rows take up indices too: header 0, viridis 1, magma 2, header 3, Fv/fm Brenlow 4, "
  // magma " 5. Choices are indented by four blanks, so the last one shows five, the fifth being
  // its own.
  std::vector<std::string> rows;
  for (int i = 0; i < maps->count(); ++i) rows.push_back(maps->itemText(i).toStdString());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "\u2500\u2500 Sequential Maps \u2500\u2500", "    viridis", "    magma",
                      "\u2500\u2500 Custom \u2500\u2500", "    Fv/fm Brenlow", "     magma "}));
  // The last match wins, blanks aside; category rows cannot be chosen.
  EXPECT_EQ(maps->currentIndex(), 5);
  auto* model = qobject_cast<QStandardItemModel*>(maps->model());
  ASSERT_TRUE(model);
  // The mask is zero only if the header is neither selectable nor enabled.
  EXPECT_FALSE(model->item(0)->flags() & (Qt::ItemIsSelectable | Qt::ItemIsEnabled));
  EXPECT_TRUE(model->item(0)->font().bold());
  EXPECT_EQ(model->item(1)->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  EXPECT_TRUE(qobject_cast<QTreeView*>(maps->view()));

  // With no choices the box has no rows, and it is read back below as an empty string, not as the
  // default "x".
  EXPECT_EQ(editor<QComboBox>("empty")->count(), 0);

  // A screen reader hears each list by its row's label, its choice as the
  // value.
  for (const char* name : {"mode", "colormap_name"}) {
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(editor<QComboBox>(name));
    ASSERT_NE(reader, nullptr) << name;
    EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), label_of(name)) << name;
    EXPECT_EQ(reader->text(QAccessible::Value), editor<QComboBox>(name)->currentText()) << name;
  }

  // Row 2 shows "magma" with its indent; the value read back must be without it.
  maps->setCurrentIndex(2);
  const ParamMap values = d.get_parameter_values();
  EXPECT_EQ(values.at("mode"), Value("alpha"));
  EXPECT_EQ(values.at("picked"), Value("beta"));
  EXPECT_EQ(values.at("colormap_name"), Value("magma"));
  EXPECT_EQ(values.at("empty"), Value(""));
}

// A category header is never the value: not by the keyboard, not as the
// row a stored value falls back to. A stored value that is none of the
// choices is shown as such and kept unless another one is picked.
TEST_F(ParamDialogTest, CategoryHeadersAreNeverChosenAndUnknownValuesAreKept) {
  ValueMap groups;
  groups["sequential_maps"] = Value::list({"viridis", "magma"});
  groups["custom"] = Value::list({"Fv/fm Brenlow"});
  auto map_param = [&](const char* name, Value dflt) {
    return P({.name = name, .param_type = T::CHOICE, .default_value = dflt, .choices = groups});
  };
  // Three cases: a stored value outside the list, an empty stored value, and no stored value with
  // a default outside the list.
  auto& d = open(
      {map_param("stored", "magma"), map_param("empty", "viridis"), map_param("nothing", "gone")},
      {{"stored", "Fv/fm Old Name"}, {"empty", ""}});
  auto* stored = editor<QComboBox>("stored");
  ASSERT_TRUE(stored);
  // The indent and the suffix belong to the displayed text only. The value read back is the bare
  // stored name.
  EXPECT_EQ(stored->currentText(), "    Fv/fm Old Name (not in the list)");
  EXPECT_EQ(d.get_parameter_values().at("stored"), Value("Fv/fm Old Name"));
  // An empty stored value is no choice: the declared default, never a
  // header. A declared default outside the list is what a run would use,
  // so it is shown as it is.
  EXPECT_EQ(editor<QComboBox>("empty")->currentText(), "    viridis");
  EXPECT_EQ(editor<QComboBox>("nothing")->currentText(), "    gone (not in the list)");

  // The arrow keys step over the headers.
  stored->setFocus();
  // findData() searches the item data, which holds the bare value, so neither indent nor suffix
  // matters for the lookup.
  stored->setCurrentIndex(stored->findData("Fv/fm Brenlow"));
  QTest::keyClick(stored, Qt::Key_Up);
  EXPECT_EQ(stored->currentData().toString(), "magma");
  QTest::keyClick(stored, Qt::Key_Down);
  EXPECT_EQ(stored->currentData().toString(), "Fv/fm Brenlow");
  // The row of the kept value is the first that can be chosen, ahead of both groups, so Home lands
  // on it and Down goes on to viridis. Once viridis is selected it is what gets read back, in
  // place of the stored name.
  QTest::keyClick(stored, Qt::Key_Home);
  EXPECT_EQ(stored->currentData().toString(), "Fv/fm Old Name");
  QTest::keyClick(stored, Qt::Key_Down);
  EXPECT_EQ(stored->currentData().toString(), "viridis");
  EXPECT_EQ(d.get_parameter_values().at("stored"), Value("viridis"));
  for (int i = 0; i < stored->count(); ++i) {
    // A row must be disabled exactly when its text starts with the line character of the headers.
    // This also proves that the row added for the unknown value can be chosen.
    const bool header = stored->itemText(i).startsWith(QString::fromUtf8("\u2500"));
    const auto flags = stored->model()->flags(stored->model()->index(i, 0));
    EXPECT_EQ(header, !(flags & Qt::ItemIsEnabled)) << i;
  }
}

// A stored value the editor cannot hold still gets its row: the editor
// shows the default, a note names the stored value as invalid, and the
// value is given back unchanged until the user edits the field.
TEST_F(ParamDialogTest, StoredValuesThatCannotBeShownAreKeptUntilChanged) {
  // NaN fits neither the whole-number nor the decimal editor. It is unequal even to itself, so the
  // checks below use std::isnan instead of EXPECT_EQ.
  const double nan = std::nan("");
  auto& d = open(
      {
          P({.name = "bins", .param_type = T::INT, .default_value = 10}),
          P({.name = "size", .param_type = T::INT, .default_value = 3}),
          P({.name = "gain", .param_type = T::FLOAT, .default_value = 0.5}),
          P({.name = "span",
             .param_type = T::RANGE,
             .default_value = Value::list({1, 9}),
             .min_value = 0,
             .max_value = 10}),
      },
      {{"bins", "abc"}, {"size", nan}, {"gain", nan}, {"span", Value::list({"a", 2})}});
  for (const char* name : {"bins", "size", "gain", "span"}) {
    ASSERT_TRUE(d.param_widgets.count(name)) << name;
  }
  // The editors show their defaults, although get_parameter_values() still returns the stored
  // values.
  EXPECT_EQ(editor<QSpinBox>("bins")->value(), 10);
  EXPECT_EQ(editor<QSpinBox>("size")->value(), 3);
  std::vector<QString> notes;
  for (QLabel* l : d.findChildren<QLabel*>()) {
    if (l->text().contains("invalid")) notes.push_back(l->text());
  }
  // One note for each of the four parameters; the first one found has to be that of bins.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].toStdString(),
            "The stored value 'abc' is invalid here; it is kept until you change this field.");
  for (QLabel* l : d.findChildren<QLabel*>()) {
    if (l->text().contains("invalid")) {
      // The note quotes the stored value, so it must be plain text: markup inside that value is
      // then shown as characters and not rendered.
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
  }

  ParamMap values = d.get_parameter_values();
  EXPECT_EQ(values.at("bins"), Value("abc"));
  EXPECT_TRUE(std::isnan(values.at("size").as_real()));
  EXPECT_TRUE(std::isnan(values.at("gain").as_real()));
  EXPECT_EQ(values.at("span"), Value::list({"a", 2}));

  // Corrected: the edited value, and its note goes.
  d.show();
  auto* bins = editor<QSpinBox>("bins");
  bins->setFocus();
  // The step starts from the displayed default, 10 to 11. This edit is what makes the dialog give
  // up the stored "abc"; size is untouched and keeps its NaN.
  QTest::keyClick(bins, Qt::Key_Up);
  values = d.get_parameter_values();
  EXPECT_EQ(values.at("bins"), Value(11));
  EXPECT_TRUE(std::isnan(values.at("size").as_real()));
  // The note of bins may still exist as a hidden child, so only visible labels are counted.
  // isVisible() is false for children of a hidden dialog, so the show() above is needed for this
  // count.
  int shown = 0;
  for (QLabel* l : d.findChildren<QLabel*>())
    shown += l->text().contains("invalid") && l->isVisible();
  EXPECT_EQ(shown, 3);
}

TEST_F(ParamDialogTest, TheColourButtonShowsAndPicksItsColour) {
  auto& d = open(
      {
          P({.name = "line", .param_type = T::COLOR, .default_value = Value::list({0, 0, 0})}),
          P({.name = "fill", .param_type = T::COLOR, .default_value = "red"}),
      },
      {{"line", Value::list({255, 0, 0})}});
  auto* line = editor<ColorButton>("line");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text(), "RGB(255, 0, 0)");
  // 0.299 * 255 = 76.2: dark, white text.
  EXPECT_NE(line->styleSheet().indexOf("background-color: rgb(255, 0, 0); color: white;"), -1);
  EXPECT_NE(line->styleSheet().indexOf("QPushButton:hover { border: 1px solid #666666; }"), -1);
  EXPECT_EQ(line->maximumHeight(), 24);
  // The default "red" is a text and not a list of three numbers. It is not looked up as a colour
  // name: the button shows white, and white is read back.
  auto* fill = editor<ColorButton>("fill");
  EXPECT_EQ(fill->text(), "RGB(255, 255, 255)");
  EXPECT_NE(fill->styleSheet().indexOf("color: black;"), -1);

  // Cancelled: nothing changes. Picked: the new colour, restyled.
  line->click();
  // No colour has been queued yet, so the fake acts like a cancelled picker but still records the
  // call. The recorded text is the button's current colour, 255, 0, 0 as "#ff0000".
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "color");
  EXPECT_EQ(prompter.calls[0].title, "Select Color");
  EXPECT_EQ(prompter.calls[0].text, "#ff0000");
  EXPECT_EQ(line->text(), "RGB(255, 0, 0)");
  prompter.colors.push_back(QColor(200, 220, 100));  // luminance 200.6: black text
  line->click();
  EXPECT_EQ(line->text(), "RGB(200, 220, 100)");
  EXPECT_NE(line->styleSheet().indexOf("color: black;"), -1);

  // This map is held by value, so it outlives the dialog that the open() below destroys. The old
  // line and fill pointers do not.
  const ParamMap values = d.get_parameter_values();
  EXPECT_EQ(values.at("line"), Value::list({200, 220, 100}));
  EXPECT_EQ(values.at("fill"), Value::list({255, 255, 255}));
  // A colour the dialog gave back is shown again when reopened.
  open({P({.name = "line", .param_type = T::COLOR, .default_value = Value()})},
       {{"line", values.at("line")}});
  EXPECT_EQ(editor<ColorButton>("line")->text(), "RGB(200, 220, 100)");
}

TEST_F(ParamDialogTest, InfoLabelsShowTextAndRowsThatCannotBeBuiltAreLeftOut) {
  // Capturing has to start before open(), because the failures are logged while the dialog is
  // being built.
  test::LogCapture logs;
  auto& d = open({
      P({.name = "info", .param_type = T::INFO_LABEL, .default_value = "Uses the <b>Fm</b> frame"}),
      P({.name = "boxes", .param_type = T::RECTS_LIST, .default_value = Value::list({})}),
      P({.name = "bad_int", .param_type = T::INT, .default_value = Value()}),
      P({.name = "bad_float", .param_type = T::FLOAT, .default_value = Value::list({1})}),
      P({.name = "bad_colour",
         .param_type = T::COLOR,
         .default_value = Value::list({"r", "g", "b"})}),
      P({.name = "kept", .param_type = T::INT, .default_value = 2}),
  });
  auto* info = editor<QLabel>("info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text(), "Uses the <b>Fm</b> frame");
  // The tags in the text are shown as characters, not as bold type.
  EXPECT_EQ(info->textFormat(), Qt::PlainText);
  EXPECT_TRUE(info->wordWrap());
  // Each of these is left out without stopping the rest: "kept" is declared after them and still
  // gets its row. For bad_int the cause is a null default, for bad_float a list, for bad_colour a
  // list of texts.
  for (const char* name : {"boxes", "bad_int", "bad_float", "bad_colour"}) {
    EXPECT_EQ(d.param_widgets.count(name), 0u) << name;
  }
  EXPECT_TRUE(logs.contains("Error creating widget for parameter bad_int: "));
  EXPECT_TRUE(logs.contains("Error creating widget for parameter bad_colour: "));
  // The two rows are info and kept.
  EXPECT_EQ(d.params_layout->rowCount(), 2);
  // Nothing half-built is left lying in the dialog.
  EXPECT_EQ(d.findChildren<QSpinBox*>().size(), 1);
  EXPECT_EQ(d.findChildren<QDoubleSpinBox*>().size(), 0);
  // The info label has a widget but no value, so it does not appear in the result.
  EXPECT_EQ(d.get_parameter_values(), (ParamMap{{"kept", 2}}));
}

TEST_F(ParamDialogTest, WholeNumberSlidersOneOrTwoHandles) {
  // Declarations refuse a range without bounds; a changed copy may lack them.
  P unbounded({.name = "pixels",
               .param_type = T::RANGE,
               .default_value = Value::list({0, 1}),
               .min_value = 0,
               .max_value = 1});
  unbounded.min_value = Value();
  unbounded.max_value = Value();
  // The stored values cover an ordinary pair, a number above the maximum and an explicit null;
  // size has none and takes its default.
  auto& d = open(
      {
          unbounded,
          P({.name = "level",
             .param_type = T::RANGE,
             .default_value = 0,
             .min_value = 0,
             .max_value = 255}),
          P({.name = "unset",
             .param_type = T::RANGE,
             .default_value = 0,
             .min_value = 0,
             .max_value = 255}),
          P({.name = "size",
             .param_type = T::IMAGE_PIXEL_RANGE,
             .default_value = Value::list({10, 310}),
             .min_value = 0,
             .max_value = 620}),
      },
      {{"pixels", Value::list({10, 200})}, {"level", 300}, {"unset", Value()}});

  // A two-element list gives a slider with two handles. With both bounds cleared it runs from 0 to
  // 65535.
  auto* pixels = editor<LabeledRangeSlider>("pixels");
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->minimum(), 0);
  EXPECT_EQ(pixels->maximum(), 65535);
  EXPECT_EQ(pixels->value(), std::make_pair(10, 200));
  EXPECT_EQ(pixels->pageStep(), 1);
  EXPECT_FALSE(pixels->barMovesAllHandles());
  EXPECT_EQ(pixels->toolTip(), "Use mouse wheel for fine adjustments");
  EXPECT_EQ(pixels->styleSheet().toStdString(), labeled_slider_stylesheet());

  // A single number gives one handle. The stored 300 is clamped to 255, and 255 is also what is
  // read back: unlike a value that cannot be converted, one that is merely out of range is not
  // kept.
  auto* level = editor<LabeledSlider>("level");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->value(), 255);  // lowered to the maximum
  EXPECT_EQ(level->singleStep(), 1);
  // A stored null counts as no value, and the slider stands at 0, its default.
  EXPECT_EQ(editor<LabeledSlider>("unset")->value(), 0);
  EXPECT_EQ(editor<LabeledRangeSlider>("size")->value(), std::make_pair(10, 310));

  const ParamMap values = d.get_parameter_values();
  EXPECT_EQ(values.at("pixels"), Value::list({10, 200}));
  EXPECT_EQ(values.at("level"), Value(255));
  EXPECT_EQ(values.at("size"), Value::list({10, 310}));
  EXPECT_FALSE(d.param_widgets.at("level")->accessibleName().isEmpty());
}

TEST_F(ParamDialogTest, DecimalSlidersTakeTheirDecimalsFromTheStep) {
  struct Case {
    const char* name;
    Value step;
    Value current;
    int decimals;
  };
  // The decimals are those needed to write the step: 0.05 needs two, 0.1 one, 0.001 three and a
  // whole step none. A missing step and a step of zero both give two.
  const std::vector<Case> cases = {
      {"no step", Value(), 0.5, 2},    {"step 1", 1, 0.0, 0},      {"step 0.05", 0.05, 0.25, 2},
      {"step 0.1", 0.1, 0.5, 1},       {"step zero", 0.0, 0.5, 2}, {"step 0.25", 0.25, 0.5, 2},
      {"step 0.001", 0.001, 0.125, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open({P({.name = "v",
             .param_type = T::FLOAT_RANGE,
             .default_value = 0.0,
             .min_value = 0.0,
             .max_value = 1.0,
             .step = c.step})},
         {{"v", c.current}});
    auto* slider = editor<LabeledDoubleSlider>("v");
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->decimals(), c.decimals);
  }

  // Stored values and defaults that test the handle count and the limits: a matching pair, a list
  // of three for a single-value parameter, and a default above the maximum.
  auto& d = open(
      {
          P({.name = "pair",
             .param_type = T::FLOAT_RANGE,
             .default_value = Value::list({0.0, 1.0}),
             .min_value = 0.0,
             .max_value = 1.0,
             .step = 0.01}),
          P({.name = "three",
             .param_type = T::FLOAT_RANGE,
             .default_value = 0.5,
             .min_value = 0.2,
             .max_value = 0.9,
             .step = 0.1}),
          P({.name = "high",
             .param_type = T::FLOAT_RANGE,
             .default_value = 5.0,
             .min_value = 0.0,
             .max_value = 1.0}),
      },
      {{"pair", Value::list({0.2, 0.8})}, {"three", Value::list({1, 2, 3})}});
  auto* pair = editor<LabeledDoubleRangeSlider>("pair");
  ASSERT_TRUE(pair);
  // The doubles are compared exactly, so the slider has to return 0.2 and 0.8 unchanged.
  EXPECT_EQ(pair->value(), std::make_pair(0.2, 0.8));
  EXPECT_EQ(pair->pageStep(), 0.01);
  EXPECT_FALSE(pair->barMovesAllHandles());
  auto* three = editor<LabeledDoubleSlider>("three");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->value(), 0.2);  // a list of another length: the minimum
  EXPECT_EQ(three->singleStep(), 0.1);
  // Clamping applies to a declared default too: 5.0 is lowered to 1.0.
  EXPECT_EQ(editor<LabeledDoubleSlider>("high")->value(), 1.0);

  const ParamMap values = d.get_parameter_values();
  EXPECT_EQ(values.at("pair"), Value::list({0.2, 0.8}));
  // The elements of the pair must stay real numbers after the round trip.
  EXPECT_TRUE(values.at("pair").as_list()[0].is_real());
  // The stored list of three is not kept: the value read back is the single number the slider
  // shows.
  EXPECT_EQ(values.at("three"), Value(0.2));
}

}  // namespace
}  // namespace vx
