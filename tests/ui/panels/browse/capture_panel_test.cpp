/*
 * Drives the data browser panel by clicks, keys, handler calls and bus signals, then checks its
 * widgets, the controller's state and the traffic on the event bus. A test queues a folder in a
 * fake prompter, browses to fill the file list, then selects an entry, which sends the path
 * through the controller to a reader and brings back a capture or an error. The recorder and a
 * probe panel append to one shared list, so the order of refreshes and announcements can be
 * compared. The fixture tests use a fake reader, while three later ones run the program's own
 * reader on captures written to disk. All of these make the runs synchronous and assert straight
 * after the call; only the last test uses a real worker thread and has to wait.
 */
#include "ui/panels/browse/capture_panel.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browse_fixtures.h"
#include "config/settings_store.h"
#include "core/paths.h"
#include "support/capture_writer.h"
#include "support/induction_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/keyboard_walk.h"
#include "ui/shell/shell_fakes.h"
#include "ui/widgets/waiting_spinner.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::BusRecorder;
using test::LogCapture;
using Strings = std::vector<std::string>;

// The pictures that precede a header file and a photograph in the list. Expected entries are built
// as prefix plus file name and compared exactly, so the trailing space counts too.
const QString kDoc = QString::fromUtf8("\U0001F4C4 ");
// The second code point, U+FE0F, asks for the coloured form of the picture and is part of the text
// compared.
const QString kPicture = QString::fromUtf8("\U0001F5BC\uFE0F ");

// A panel that writes its refreshes into the recorder's event list.
class RefreshProbe : public BaseQtfacePanel {
 public:
  // Takes the recorder's own list, not a copy, so that "refresh" lands between the bus events at
  // the place where it happened.
  RefreshProbe(Controller* c, Strings* events) : BaseQtfacePanel(c, nullptr), events_(events) {
    set_panel_module("analysis_mode.panels.probe");
  }
  void refresh() override { events_->push_back("refresh"); }

 private:
  // Not owned: it points into the recorder, which must outlive this panel.
  Strings* events_;
};

// Reads "HDR_<name>.INF" headers into a PSD + CLR capture; a name holding
// "BROKEN" fails like a damaged frame file.
class FakeReader {
 public:
  // Stands in for the controller's capture reader. A missing path is rejected before the name is
  // looked at, so a path altered on its way here fails the load. On success PSD gets two metadata
  // values and CLR an empty map, which is why the tests expect a PSD tab and no CLR tab.
  std::shared_ptr<CaptureSet> operator()(const fs::path& path) {
    {
      // The thread is noted before anything can throw, so a failed read is counted as well.
      std::lock_guard lock(mutex);
      threads.push_back(QThread::currentThread());
    }
    // For "HDR_a.INF" the stem is "HDR_a", and the substr(4) below drops "HDR_" to name the
    // capture "a". A stem shorter than four characters would make substr throw.
    const std::string name = path.stem().string();
    paths.push_back(path);
    if (!fs::exists(path)) throw FileNotFoundError("INF file not found: " + path.string());
    if (name.find("BROKEN") != std::string::npos) throw RuntimeError("bad frame file");
    auto header = std::make_shared<Header>(path);
    return test::capture_of(
        {{"PSD", ImageSet{{"F0", test::ramp16()}}}, {"CLR", ImageSet{{"RGB", test::rgb8()}}}},
        name.substr(4), header, {ValueMap{{"Frames", 1}, {"Fv/Fm", 0.812345}}, ValueMap{}});
  }
  // Guards the thread list, since the call operator may run on a worker thread.
  std::mutex mutex;
  std::vector<QThread*> threads;
  std::vector<fs::path> paths;
};

// Fixture with a panel on a fake reader and a fake prompter. The order of the members matters:
// each is built after the ones it uses and destroyed before them, so the probe and the panel go
// before the recorder, and the controller before the reader its callback dereferences.
class DataBrowserTest : public ::testing::Test {
 protected:
  // The settings are cleared before the panel is built, because a browse saves its folder and a
  // value left by another test would change where the next dialog starts. The recorder connects to
  // the bus before the panel exists. Qt calls directly connected slots in connection order, so an
  // event is noted before the panel's reaction to it, giving "folder_selected" and then "refresh".
  DataBrowserTest()
      : controller([this](const fs::path& p) { return (*reader)(p); }), scoped(prompter) {
    config_delete("default_input_folder");
    config_delete("use_native_dialogs");
    recorder = std::make_unique<BusRecorder>(controller.events);
    panel.reset(make_panel<DataBrowserPanel>(&controller, nullptr));
    probe.reset(make_panel<RefreshProbe>(&controller, &recorder->events));
  }

  // "HDR_<name>.INF" in the test folder.
  fs::path header_file(const std::string& name) {
    // Writes a real file, as both the folder listing and the fake reader look at the disk.
    test::make_header(dir.path(), {{"Device", "FC-800"}}, name);
    return dir / ("HDR_" + name + ".INF");
  }
  // The entries as displayed, with the picture in front.
  Strings list_texts() const {
    Strings out;
    for (int i = 0; i < panel->file_list->count(); ++i) {
      out.push_back(panel->file_list->item(i)->text().toStdString());
    }
    return out;
  }
  Strings tab_titles() const {
    Strings out;
    for (int i = 0; i < panel->metadata_tabs->count(); ++i) {
      out.push_back(panel->metadata_tabs->tabText(i).toStdString());
    }
    return out;
  }
  // Browses `folder` with the data button.
  void browse(const fs::path& folder, QPushButton* button = nullptr) {
    // The answer has to be queued before the click, because the dialog is asked for while the
    // click is being handled. With nothing queued the fake prompter acts as a cancelled dialog.
    prompter.folders.push_back(QString::fromStdString(path_text(folder)));
    QTest::mouseClick(button ? button : panel->browse_button, Qt::LeftButton);
  }
  // Calls the selection handler directly instead of clicking in the list. A failed ASSERT leaves
  // only this helper, not the test, but it keeps a null item from reaching the panel.
  void click_file(int row) {
    QListWidgetItem* item = panel->file_list->item(row);
    ASSERT_TRUE(item);
    panel->_on_file_selected(item);
  }

  test::TempDir dir;
  // Declared ahead of the controller, whose callback looks the reader up through this pointer at
  // each call.
  std::unique_ptr<FakeReader> reader = std::make_unique<FakeReader>();
  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  // Makes listings and loads finish before the triggering call returns, so the tests can assert on
  // the next line without waiting.
  ScopedSynchronousRuns synchronous;
  std::unique_ptr<BusRecorder> recorder;
  std::unique_ptr<DataBrowserPanel> panel;
  std::unique_ptr<RefreshProbe> probe;
};

TEST_F(DataBrowserTest, StartsWithThePlaceholderAndNoFolder) {
  EXPECT_EQ(Controller::get_panel_mode(*panel), "analysis");
  EXPECT_EQ(panel->browse_button->text(), "Browse Brenlow Data Folder");
  EXPECT_EQ(panel->browse_image_button->text(), "Browse Image Folder");
  EXPECT_EQ(panel->folder_label->text(), "None");
  EXPECT_EQ(panel->status_label->text(), "No folder selected");
  EXPECT_TRUE(panel->file_list->isHidden());
  EXPECT_FALSE(panel->file_list_placeholder->isHidden());
  EXPECT_EQ(panel->file_list_placeholder->text(),
            "Click here to browse for measurement data folder");
  EXPECT_EQ(panel->metadata_tabs->count(), 0);
  // These widgets need a name for screen readers, since the list and the tabs carry no caption of
  // their own.
  for (QWidget* w : std::vector<QWidget*>{panel->browse_button, panel->browse_image_button,
                                          panel->file_list, panel->metadata_tabs}) {
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
  }
  // A refresh without a current folder must leave the starting text alone.
  panel->refresh();
  EXPECT_EQ(panel->folder_label->text(), "None");
}

// The two browse buttons share a row where there is room for both and are
// put one above the other where there is not, never cut.
TEST_F(DataBrowserTest, BrowseButtonsAreNeverCut) {
  // As in the main window, whose left pane may be narrower than the panel's
  // own minimum.
  panel->layout()->setSizeConstraint(QLayout::SetNoConstraint);
  panel->show();
  // The width returns to 900 at the end to show that the buttons go back to one row after having
  // been stacked, not just that they can stack.
  for (const int width : {900, 420, 300, 900}) {
    panel->resize(width, 700);
    // Layout changes travel as posted events and handling one may post another, so a single pass
    // might measure a layout that has not settled.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    for (QPushButton* b : {panel->browse_button, panel->browse_image_button}) {
      EXPECT_GE(b->width(), b->sizeHint().width()) << width << " " << b->text().toStdString();
      EXPECT_EQ(b->height(), b->sizeHint().height()) << width;
    }
    const bool one_row = panel->browse_button->y() == panel->browse_image_button->y();
    // Of the widths tried only 900 has room for both buttons; at 420 and 300 they must be stacked.
    EXPECT_EQ(one_row, width == 900) << width;
  }
}

TEST_F(DataBrowserTest, FolderFindersMatchAnyCaseAndSortAsWindowsDoes) {
  // Mixes the case of prefixes and suffixes with near misses: a header name ending in .txt, a
  // plain text file and a picture whose name starts with a dot. None of those three may be listed.
  for (const char* name : {"HDR_B.INF", "HDR_a.INF", "hdr_c.inf", "HDR_x.txt", "a.JPG", "b.jpeg",
                           "c.TIFF", "x.tiff", "notes.txt", ".hidden.png", "d.Gif"}) {
    test::write_file(dir / name, "x");
  }
  // Folders whose names match the patterns; the finders must return files only.
  fs::create_directory(dir / "HDR_folder.INF");
  fs::create_directory(dir / "e.png");
  const auto names = [](const std::vector<fs::path>& paths) {
    Strings out;
    for (const fs::path& p : paths) out.push_back(p.filename().string());
    return out;
  };
  // Byte order would put "HDR_B" before "HDR_a", because capital letters have lower codes. The
  // expected order ignores case and gives a, B, c.
  EXPECT_EQ(names(DataBrowserPanel::_find_hdr_inf_files(dir.path())),
            (Strings{"HDR_a.INF", "HDR_B.INF", "hdr_c.inf"}));
  EXPECT_EQ(names(DataBrowserPanel::_find_image_files(dir.path())),
            (Strings{"a.JPG", "b.jpeg", "c.TIFF", "d.Gif", "x.tiff"}));
  // The finders answer a missing folder with an empty list and do not throw. Telling the user why
  // a folder cannot be read is therefore checked separately, on the panel's status.
  EXPECT_TRUE(DataBrowserPanel::_find_hdr_inf_files(dir / "missing").empty());
  EXPECT_TRUE(DataBrowserPanel::_find_image_files(dir / "missing").empty());
}

TEST_F(DataBrowserTest, ABrowseSetsTheFolderListsItAndRemembersIt) {
  header_file("B");
  header_file("a");
  browse(dir.path());
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "folder");
  EXPECT_EQ(prompter.calls[0].title, "Select Data Folder (contains HDR_*.INF files)");
  // With neither a current folder nor a remembered one, the dialog starts in the home folder.
  EXPECT_EQ(prompter.calls[0].text, QDir::homePath().toStdString());
  // The native dialog is the default when the setting is absent.
  EXPECT_TRUE(prompter.folder_native[0]);

  const std::string folder = path_text(dir.path());
  // One browse gives exactly one announcement and one refresh, in this order.
  EXPECT_EQ(recorder->events, (Strings{"folder_selected " + folder + " measurement", "refresh"}));
  EXPECT_EQ(controller.state.current_folder(), std::optional<fs::path>(dir.path()));
  EXPECT_EQ(config_get("default_input_folder"), Value(folder));
  EXPECT_EQ(panel->folder_label->text().toStdString(), folder);
  EXPECT_EQ(panel->folder_label->toolTip().toStdString(), folder);
  EXPECT_FALSE(panel->file_list->isHidden());
  EXPECT_TRUE(panel->file_list_placeholder->isHidden());
  EXPECT_EQ(panel->status_label->text(), "Found 2 HDR_*.INF files:");
  EXPECT_EQ(list_texts(),
            (Strings{(kDoc + "HDR_a.INF").toStdString(), (kDoc + "HDR_B.INF").toStdString()}));
  // The full path travels in the item's user data, apart from the displayed text, which has the
  // picture in front and no folder.
  EXPECT_EQ(panel->file_list->item(1)->data(Qt::UserRole).toString().toStdString(),
            path_text(dir / "HDR_B.INF"));
  // A reader hears the file names without the picture in front.
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(panel->file_list);
  ASSERT_NE(list, nullptr);
  Strings heard;
  // A list's accessible children need not all be entries, so the others are skipped by role.
  for (int i = 0; i < list->childCount(); ++i) {
    QAccessibleInterface* item = list->child(i);
    if (item->role() == QAccessible::ListItem) {
      heard.push_back(item->text(QAccessible::Name).toStdString());
    }
  }
  EXPECT_EQ(heard, (Strings{"HDR_a.INF", "HDR_B.INF"}));

  // The image browse starts in the current folder and lists photographs.
  test::write_file(dir / "leaf.PNG", "x");
  // The setting is stored as text, so "False" has to be understood as a word and not as a
  // non-empty, hence true, string.
  config_set("use_native_dialogs", Value("False"));
  browse(dir.path(), panel->browse_image_button);
  EXPECT_EQ(prompter.calls[1].title, "Select Image Folder (contains jpg, png, tif, etc.)");
  EXPECT_EQ(prompter.calls[1].text, folder);
  EXPECT_FALSE(prompter.folder_native[1]);
  EXPECT_EQ(recorder->events.back(), "refresh");
  // The refresh comes last, so the announcement is the entry before it.
  EXPECT_EQ(recorder->events[recorder->events.size() - 2], "folder_selected " + folder + " image");
  EXPECT_EQ(panel->status_label->text(), "Found 1 image files:");
  // The header files are still in the folder, but an image browse leaves them out.
  EXPECT_EQ(list_texts(), Strings{(kPicture + "leaf.PNG").toStdString()});

  // Cancelled: nothing changes.
  const size_t events = recorder->events.size();
  // No folder is queued here, which stands for Cancel. The dialog is still counted, as calls[2],
  // so the placeholder's dialog below is the fourth call.
  QTest::mouseClick(panel->browse_button, Qt::LeftButton);
  EXPECT_EQ(recorder->events.size(), events);
  EXPECT_EQ(list_texts().size(), 1u);

  // A press on the placeholder opens the data dialog; a reset state starts
  // in the remembered folder; "TRUE" in any case means native.
  config_set("use_native_dialogs", Value("TRUE"));
  // Clearing the current folder leaves only the saved setting to start from. Together with the
  // first browse this pins the order: current folder, then remembered folder, then home.
  controller.state.set_current_folder(std::nullopt);
  QTest::mouseClick(panel->file_list_placeholder, Qt::LeftButton);
  ASSERT_EQ(prompter.calls.size(), 4u);
  EXPECT_EQ(prompter.calls[3].title, "Select Data Folder (contains HDR_*.INF files)");
  EXPECT_EQ(prompter.calls[3].text, folder);
  EXPECT_TRUE(prompter.folder_native[3]);
}

// Sends folder_selected straight onto the bus, so modes that no button produces can be tried as
// well. An unknown mode is listed as a measurement folder with a warning in the log, yet the
// status for an empty result repeats the mode as it was given.
TEST_F(DataBrowserTest, ListingStatusForEveryOutcome) {
  struct Case {
    const char* mode;
    Strings files;
    std::string status;
    const char* colour;
  };
  // Amber (#ffbf00) goes with an empty result and grey (#849192) with a found one. The hint at the
  // other button works in one direction: photographs in measurement mode get it, header files in
  // image mode do not.
  const std::vector<Case> cases = {
      {"measurement", {}, "No files found in measurement mode", "#ffbf00"},
      {"image", {}, "No files found in image mode", "#ffbf00"},
      {"weird", {}, "No files found in weird mode", "#ffbf00"},
      {"measurement", {"HDR_one.INF"}, "Found 1 HDR_*.INF files:", "#849192"},
      {"weird", {"HDR_one.INF"}, "Found 1 HDR_*.INF files:", "#849192"},
      // Photographs browsed with the instrument button: a hint at the other.
      {"measurement",
       {"leaf.png", "stem.JPG"},
       "No files found in measurement mode (the folder holds 2 image files: use Browse Image "
       "Folder)",
       "#ffbf00"},
      {"image", {"HDR_one.INF"}, "No files found in image mode", "#ffbf00"},
  };
  for (const Case& c : cases) {
    test::TempDir folder;
    for (const std::string& f : c.files) test::write_file(folder / f, "x");
    LogCapture log;
    emit controller.events.folder_selected(QString::fromStdString(path_text(folder.path())),
                                           c.mode);
    EXPECT_EQ(panel->status_label->text().toStdString(), c.status) << c.mode;
    EXPECT_TRUE(panel->status_label->styleSheet().contains(c.colour)) << c.mode;
    // True when the status starts with "Found". The case with two photographs expects no entries
    // although its folder holds files, so the expected count cannot come from the files alone.
    const bool found = c.status.rfind("Found", 0) == 0;
    EXPECT_EQ(panel->file_list->count(), found ? static_cast<int>(c.files.size()) : 0);
    // An empty result still shows the list; the placeholder belongs to the state before a folder
    // is chosen.
    EXPECT_FALSE(panel->file_list->isHidden());
    // Compares two booleans, so the warning must be there for "weird" and must be absent for the
    // known modes.
    EXPECT_EQ(log.has("WARNING", std::string("Unknown browse mode: ") + c.mode +
                                     ", defaulting to measurement"),
              std::string(c.mode) == "weird");
  }
}

// A folder that cannot be read is not an empty one: the status says so and
// why, through the worker's listing and through a listing of the handler.
TEST_F(DataBrowserTest, AFolderThatCannotBeReadSaysWhy) {
  test::write_file(dir / "not_a_folder", "x");
  struct Case {
    fs::path folder;
    std::string reason;
  };
  // The reasons are the system's own error texts for a missing path and for a path that is a plain
  // file.
  for (const Case& c : {Case{dir / "gone", "No such file or directory"},
                        Case{dir / "not_a_folder", "Not a directory"}}) {
    SCOPED_TRACE(c.reason);
    const std::string expected =
        "Error reading folder: the folder cannot be read (" + c.reason + ")";
    // The bare signal makes the panel's handler do the listing, while the browse below goes
    // through the worker's listing. Both must end in the same text, and the text does not depend
    // on the mode.
    emit controller.events.folder_selected(QString::fromStdString(path_text(c.folder)),
                                           "measurement");
    EXPECT_EQ(panel->status_label->text().toStdString(), expected);
    EXPECT_TRUE(panel->status_label->styleSheet().contains("#ff4c4c"));
    browse(c.folder, panel->browse_image_button);
    EXPECT_EQ(panel->status_label->text().toStdString(), expected);
    EXPECT_EQ(panel->file_list->count(), 0);
  }
}

// A file name that is not valid UTF-8 is listed and loads: the entry keeps
// the path as the file system gave it.
TEST_F(DataBrowserTest, AFileNameThatIsNotUtf8StillLoads) {
  const std::string name = "E1P1N1\xe9";  // Latin-1, as an old instrument PC writes it
  test::make_header(dir.path(), {{"Device", "FC-800"}}, name);
  const fs::path header = dir / ("HDR_" + name + ".INF");
  // Some file systems refuse or alter such a name; stopping here keeps that apart from a fault in
  // the panel.
  ASSERT_TRUE(fs::exists(header));
  browse(dir.path());
  ASSERT_EQ(panel->file_list->count(), 1);
  click_file(0);
  ASSERT_FALSE(reader->paths.empty());
  // Compares the raw bytes. Byte 0xE9 followed by "." is no valid UTF-8, so a path rebuilt from a
  // QString would hold a replacement character and name a file that does not exist.
  EXPECT_EQ(reader->paths.back().native(), header.native());
  EXPECT_TRUE(controller.state.current_capture());
  // The streamed message is evaluated only if the check fails, so the optional is dereferenced
  // only when it holds an error.
  EXPECT_FALSE(controller.state.error()) << *controller.state.error();
  EXPECT_EQ(controller.state.current_file(), std::optional<fs::path>(header));
}

TEST_F(DataBrowserTest, AClickLoadsInTheBackgroundThenRefreshesThenAnnounces) {
  const fs::path a = header_file("a");
  const fs::path b = header_file("b");
  browse(dir.path());
  recorder->events.clear();

  LogCapture log;
  click_file(0);
  // The panels are refreshed before capture_loaded goes out, so a listener to that event finds
  // them up to date.
  EXPECT_EQ(recorder->events, (Strings{"refresh", "capture_loaded"}));
  EXPECT_EQ(controller.state.current_file(), std::optional<fs::path>(a));
  ASSERT_TRUE(controller.state.current_capture());
  EXPECT_EQ(controller.state.current_capture()->name(), "a");
  EXPECT_FALSE(controller.state.error());
  EXPECT_TRUE(log.has("INFO", "File selected: " + path_text(a)));
  EXPECT_TRUE(log.has("INFO", "File loading completed successfully"));
  EXPECT_FALSE(log.contains("File has changed"));
  // No tab for CLR: its metadata map is empty.
  EXPECT_EQ(tab_titles(), (Strings{"Header", "PSD"}));
  EXPECT_FALSE(panel->spinner->is_spinning());

  // The same file again: no reset. Another file: reset first.
  click_file(0);
  EXPECT_FALSE(log.contains("File has changed"));
  click_file(1);
  EXPECT_TRUE(log.has("INFO", "File has changed - resetting system state"));
  EXPECT_EQ(controller.state.current_capture()->name(), "b");
  EXPECT_EQ(controller.state.current_file(), std::optional<fs::path>(b));

  // Enter on the list loads the current entry.
  recorder->events.clear();
  // Moving the current row must not load by itself. The list of events below holds a single load,
  // the one from the Enter key.
  panel->file_list->setCurrentRow(0);
  QTest::keyClick(panel->file_list, Qt::Key_Return);
  EXPECT_EQ(recorder->events, (Strings{"refresh", "capture_loaded"}));
  EXPECT_EQ(controller.state.current_capture()->name(), "a");

  // A listing of the folder now marks the current file without loading it.
  recorder->events.clear();
  // The current file is "a", so the rebuilt list must select row 0. No capture_loaded may follow,
  // as selecting in code is not a request to load.
  emit controller.events.folder_selected(QString::fromStdString(path_text(dir.path())),
                                         "measurement");
  ASSERT_TRUE(panel->file_list->currentItem());
  EXPECT_EQ(panel->file_list->currentRow(), 0);
  EXPECT_TRUE(panel->file_list->currentItem()->isSelected());
  EXPECT_EQ(recorder->events,
            (Strings{"folder_selected " + path_text(dir.path()) + " measurement", "refresh"}));
}

// A failed load leaves no capture in the state: nothing of the previous
// one stays on show (the panels are refreshed, the tables cleared).
TEST_F(DataBrowserTest, AFailedLoadIsShownAndClearsThePreviousCapture) {
  header_file("good");
  const fs::path broken = header_file("BROKEN");
  browse(dir.path());
  // Ignoring case, "BROKEN" sorts before "good", so row 0 is the file that fails and row 1 the one
  // that loads.
  ASSERT_EQ(list_texts()[0], (kDoc + "HDR_BROKEN.INF").toStdString());
  click_file(1);
  ASSERT_EQ(tab_titles(), (Strings{"Header", "PSD"}));
  // A QPointer turns null when its object is destroyed, which later shows that the old table was
  // deleted and not merely taken out of the tabs.
  const QPointer<QWidget> header_table(panel->metadata_tabs->widget(0));
  recorder->events.clear();
  prompter.calls.clear();

  LogCapture log;
  click_file(0);
  // The message is built in layers: the reader's "bad frame file" gets the path in front, the box
  // shows that, and the state's error puts one more "Failed to load capture: " before it.
  const std::string cause = "Failed to load capture from " + path_text(broken) + ": bad frame file";
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "critical");
  EXPECT_EQ(prompter.calls[0].title, "Error");
  EXPECT_EQ(prompter.calls[0].text, cause);
  EXPECT_EQ(recorder->events, Strings{"refresh"});  // no capture_loaded
  EXPECT_EQ(tab_titles(), Strings{"--"});
  // Objects given to deleteLater die only when their deferred-delete event is delivered. No event
  // loop runs here, so the test delivers those events itself.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(header_table.isNull());
  EXPECT_TRUE(log.has("ERROR", "Error loading file: " + cause));
  EXPECT_EQ(controller.state.error(),
            std::optional<std::string>("Failed to load capture: " + cause));
  EXPECT_FALSE(controller.state.current_capture());
  // The failed file stays the current file although there is no capture.
  EXPECT_EQ(controller.state.current_file(), std::optional<fs::path>(broken));
  EXPECT_FALSE(panel->spinner->is_spinning());
}

TEST_F(DataBrowserTest, MetadataTablesAreReadOnlyKeyValueRows) {
  // The keys are added out of alphabetical order on purpose of the check below, which expects the
  // rows in the order of insertion.
  ValueMap meta;
  meta["Absent"] = Value();
  meta["Real"] = 3.14159;
  meta["Tiny"] = 0.00004;
  meta["Whole"] = 7;
  meta["Codes"] = Value::list({"PSD", "CLR"});
  meta["Empty"] = Value::list();
  meta["Text"] = "FC-800 <b>";
  meta["Flag"] = true;
  // The table comes back without a parent, so the caller owns it and must delete it.
  std::unique_ptr<QTableWidget> table(DataBrowserPanel::_make_metadata_table(meta));
  ASSERT_EQ(table->columnCount(), 2);
  EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Key");
  EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Value");
  EXPECT_FALSE(table->verticalHeader()->isVisible() && !table->verticalHeader()->isHidden());
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(table->alternatingRowColors());
  // Reals are written with four decimals, so 3.14159 becomes 3.1416 and 0.00004 rounds to 0.0000.
  // A null value shows "-" while an empty list shows nothing, and markup in a text stays as typed.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Absent", "-"},       {"Real", "3.1416"}, {"Tiny", "0.0000"},     {"Whole", "7"},
      {"Codes", "PSD, CLR"}, {"Empty", ""},      {"Text", "FC-800 <b>"}, {"Flag", "True"}};
  ASSERT_EQ(table->rowCount(), static_cast<int>(expected.size()));
  for (int r = 0; r < table->rowCount(); ++r) {
    EXPECT_EQ(table->item(r, 0)->text().toStdString(), expected[r].first);
    EXPECT_EQ(table->item(r, 1)->text().toStdString(), expected[r].second);
  }

  // No capture: one "--" tab; a photograph (no header) starts with its type.
  // Each rebuild deletes the tables it replaces.
  controller.state.set_current_capture(test::capture_with({"PSD"}));
  emit controller.events.capture_loaded();
  ASSERT_EQ(panel->metadata_tabs->count(), 0);
  controller.state.set_current_capture(
      test::capture_of({{"PSD", ImageSet{}}}, "p", nullptr, {ValueMap{{"Frames", 1}}}));
  emit controller.events.capture_loaded();
  const QPointer<QWidget> old_table(panel->metadata_tabs->widget(0));
  ASSERT_FALSE(old_table.isNull());
  controller.state.set_current_capture(nullptr);
  emit controller.events.capture_loaded();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_table.isNull());
  EXPECT_EQ(tab_titles(), Strings{"--"});
  auto* label = qobject_cast<QLabel*>(panel->metadata_tabs->widget(0));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "No capture loaded");
  controller.state.set_current_capture(test::capture_of({{"CLR", ImageSet{{"RGB", test::rgb8()}}}},
                                                        "leaf", nullptr, {ValueMap{{"Width", 6}}}));
  emit controller.events.capture_loaded();
  EXPECT_EQ(tab_titles(), Strings{"CLR"});
}

// A metadata table is one stop of the panel's Tab chain: Tab and Shift+Tab
// leave it, Ctrl+Tab turns to the next table's page, the arrows move
// between its cells.
TEST_F(DataBrowserTest, TabLeavesTheMetadataTablesAndTheArrowsMoveInside) {
  header_file("a");
  browse(dir.path());
  click_file(0);
  ASSERT_EQ(tab_titles(), (Strings{"Header", "PSD"}));
  panel->resize(400, 700);
  panel->show();
  // Key presses and focus changes work only in an active window, so the test stops if the window
  // does not become active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  struct Case {
    const char* keys;
    Qt::KeyboardModifiers modifiers;
    int page_after;
  };
  // All three press the Tab key and differ only in the modifier. Ctrl+Tab alone changes the page,
  // from 0 to 1.
  for (const Case& c : {Case{"Tab", Qt::NoModifier, 0}, Case{"Shift+Tab", Qt::ShiftModifier, 0},
                        Case{"Ctrl+Tab", Qt::ControlModifier, 1}}) {
    SCOPED_TRACE(c.keys);
    // Starts each case from the first page, because a case may have turned the page.
    panel->metadata_tabs->setCurrentIndex(0);
    auto* table = qobject_cast<QTableWidget*>(panel->metadata_tabs->widget(0));
    ASSERT_TRUE(table);
    table->setFocus();
    table->setCurrentCell(0, 0);
    ASSERT_TRUE(test::press(Qt::Key_Tab, c.modifiers));
    EXPECT_FALSE(test::focus_in(table));
    // By default a QTableWidget uses Tab to step to the next cell, which would put the current
    // column at 1.
    EXPECT_EQ(table->currentColumn(), 0);  // no cell moved
    EXPECT_EQ(panel->metadata_tabs->currentIndex(), c.page_after);
  }
  panel->metadata_tabs->setCurrentIndex(1);
  auto* table = qobject_cast<QTableWidget*>(panel->metadata_tabs->widget(1));
  ASSERT_TRUE(table);
  // The PSD page has the rows Frames and Fv/Fm from the fake reader; with fewer than two rows the
  // Down key would have nowhere to go.
  ASSERT_GE(table->rowCount(), 2);
  table->setFocus();
  table->setCurrentCell(0, 0);
  ASSERT_TRUE(test::press(Qt::Key_Down));
  ASSERT_TRUE(test::press(Qt::Key_Right));
  EXPECT_EQ(table->currentRow(), 1);
  EXPECT_EQ(table->currentColumn(), 1);
  EXPECT_TRUE(test::focus_in(table));
}

// A mode change drops the folder: the browser looks as at the start, with
// no listing status left from the folder that is gone.
TEST_F(DataBrowserTest, SystemResetReturnsToTheStartingLook) {
  header_file("a");
  browse(dir.path());
  click_file(0);
  // The panel is not called directly here; it has to react to what the controller announces.
  controller.set_processing_mode("batch");
  EXPECT_EQ(panel->file_list->count(), 0);
  EXPECT_TRUE(panel->file_list->isHidden());
  EXPECT_FALSE(panel->file_list_placeholder->isHidden());
  EXPECT_EQ(panel->folder_label->text(), "None");
  EXPECT_TRUE(panel->folder_label->toolTip().isEmpty());
  EXPECT_EQ(panel->metadata_tabs->count(), 0);
  EXPECT_EQ(panel->status_label->text(), "No folder selected");

  browse(dir.path());
  EXPECT_EQ(panel->status_label->text(), "Found 1 HDR_*.INF files:");
  // The direct call must give the same starting look as the mode change, so the panel is first
  // filled again.
  panel->reset_panel_state();
  EXPECT_EQ(panel->folder_label->text(), "None");
  EXPECT_EQ(panel->status_label->text(), "No folder selected");
  EXPECT_TRUE(panel->file_list->isHidden());
  EXPECT_FALSE(panel->file_list_placeholder->isHidden());
}

TEST_F(DataBrowserTest, OutsideTextsAreShownAsPlainText) {
  // The slash inside "</b>" separates folders, so this is a folder "b> & more" inside a folder
  // "<b>plants<". That is why create_directories is needed, which makes both levels.
  const fs::path odd = dir / "<b>plants</b> & more";
  fs::create_directories(odd);
  browse(odd);
  EXPECT_EQ(panel->folder_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(panel->folder_label->text().toStdString(), path_text(odd));
  // Qt shows a tooltip as rich text when it looks like markup, and a tooltip has no plain-text
  // switch as a label does. The path must therefore be escaped there, while the label keeps it as
  // it is.
  EXPECT_FALSE(panel->folder_label->toolTip().contains("<b>plants"));
  EXPECT_TRUE(panel->folder_label->toolTip().contains("&lt;b&gt;plants"));
  EXPECT_EQ(panel->status_label->textFormat(), Qt::PlainText);
}

// The data browser on the program's own reader (no stand-in), its runs
// synchronous, its boxes on a fake.
struct OwnReaderBrowser {
  // Built without a reader argument, so captures are read by the program's own code.
  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped{prompter};
  ScopedSynchronousRuns synchronous;
  std::unique_ptr<DataBrowserPanel> panel{make_panel<DataBrowserPanel>(&controller, nullptr)};

  // Browses `folder`, which holds one capture.
  void browse(const fs::path& folder) {
    prompter.folders.push_back(QString::fromStdString(path_text(folder)));
    panel->_browse_folder();
    // A fatal failure here only returns from this helper, so the callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop before they use item 0.
    ASSERT_EQ(panel->file_list->count(), 1);
  }
  // Keeps only the boxes of kind "warning", so the number of warnings can be checked whatever
  // other dialogs, such as the folder choice, were recorded.
  std::vector<test::FakePrompter::Call> warnings() const {
    std::vector<test::FakePrompter::Call> out;
    for (const auto& call : prompter.calls) {
      if (call.kind == "warning") out.push_back(call);
    }
    return out;
  }
};

// A capture whose frame file is shorter than its header says loads, and the
// window says so at once: the file and the frames found.
TEST(DataBrowserShortFrameFile, TheWarningNamesTheFileAndTheFramesFound) {
  test::TempDir dir;
  test::PsdCaptureLayout layout;
  // With 100 induction frames the header describes 101 frames in all. Writing only 38 leaves the
  // frame file short, and the box must report "38 of 101".
  layout.induction_frames = 100;
  test::InductionCapture cap = test::psd_capture(layout);
  cap.n_frames = 38;
  cap.write(dir.path());
  OwnReaderBrowser b;
  ASSERT_NO_FATAL_FAILURE(b.browse(dir.path()));
  LogCapture log;
  b.panel->_on_file_selected(b.panel->file_list->item(0));
  ASSERT_TRUE(b.controller.state.current_capture());
  const std::vector<test::FakePrompter::Call> warnings = b.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].title, "Incomplete Capture");
  const std::string frame_file = path_text(cap.frame_path(dir.path()));
  EXPECT_EQ(warnings[0].text,
            "The capture E1P1N1 was loaded, but its frame files hold fewer frames than its header "
            "describes:\n\nPSD: 38 of 101 frames in " +
                frame_file +
                "\n\nThe images and results that need the missing frames are not available.");
  // The text of the box also goes to the log, with the panel's name in front.
  EXPECT_TRUE(log.contains("DataBrowserPanel: The capture E1P1N1 was loaded, but"));

  // A whole capture loads without a word.
  b.prompter.calls.clear();
  // Overwrites the capture in place with all its frames. The list entry still holds the same path,
  // so no new browse is needed.
  cap.n_frames = 101;
  cap.write(dir.path());
  b.panel->_on_file_selected(b.panel->file_list->item(0));
  for (const auto& call : b.prompter.calls) EXPECT_NE(call.kind, "warning") << call.text;
}

// A capture none of whose measurements loads: the box and the status row
// say why each one did not.
TEST(DataBrowserNothingLoads, TheBoxAndTheStatusSayEachMeasurementsCause) {
  test::TempDir dir;
  test::SyntheticCapture cap = test::single_type_capture("PMT");
  // Makes the header ask for far more than the file has: 2 + 50 = 52 pulses of 4 frames are 208
  // frames, and the file holds 13. It is the only measurement, so the whole capture fails.
  cap.set("TmPamMeasFqfm", "50");
  cap.write(dir.path());
  OwnReaderBrowser b;
  ASSERT_NO_FATAL_FAILURE(b.browse(dir.path()));
  b.panel->_on_file_selected(b.panel->file_list->item(0));
  EXPECT_FALSE(b.controller.state.current_capture());
  const std::string cause =
      " (PMT: PMLMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=2 and "
      "TmPamMeasFqfm=50 call for 52 pulses of 4 frames (208 frames), PMT_E1P1N1.DAT holds 13)";
  ASSERT_FALSE(b.prompter.calls.empty());
  // The folder dialog is recorded too, so the error box is the last call and not the first.
  const test::FakePrompter::Call& box = b.prompter.calls.back();
  EXPECT_EQ(box.kind, "critical");
  EXPECT_NE(box.text.find("No measurements could be loaded from "), std::string::npos) << box.text;
  EXPECT_NE(box.text.find(cause), std::string::npos) << box.text;
  // value_or keeps the check usable when no error is set: it then fails with an empty text instead
  // of reading an empty optional.
  EXPECT_NE(b.controller.state.error().value_or("").find(cause), std::string::npos)
      << b.controller.state.error().value_or("");
}

// A stray frame file of the same type loads in place of the real one (the
// file listed last wins), and the window names both at once.
TEST(DataBrowserDuplicateFrameFile, TheWarningNamesBothFiles) {
  test::TempDir dir;
  test::InductionCapture cap = test::psd_capture(test::PsdCaptureLayout{});
  cap.write(dir.path());
  const fs::path real = cap.frame_path(dir.path());
  const fs::path stray = dir / "PSD_E1P1N1_copy.DAT";
  // The copy has the same content as the real file, so both would load equally well and only the
  // measurement's file path tells which one was taken.
  fs::copy_file(real, stray);
  OwnReaderBrowser b;
  ASSERT_NO_FATAL_FAILURE(b.browse(dir.path()));
  b.panel->_on_file_selected(b.panel->file_list->item(0));
  ASSERT_TRUE(b.controller.state.current_capture());
  EXPECT_EQ(*b.controller.state.current_capture()->get_measurement("PSD")->filepath(),
            path_text(stray));
  const std::vector<test::FakePrompter::Call> warnings = b.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].title, "Duplicate Frame Files");
  EXPECT_EQ(warnings[0].text,
            "The capture E1P1N1 was loaded, but more than one frame file of a measurement matches "
            "it; the file listed last was loaded:\n\nPSD: PSD_E1P1N1_copy.DAT replaces "
            "PSD_E1P1N1.DAT\n\nin " +
                path_text(dir.path()) +
                "\n\nIf the file loaded is not the capture's own, move it out of the folder "
                "and load the capture again.");

  // Without the stray file the load says nothing.
  b.prompter.calls.clear();
  // The same entry is selected again, so the folder's frame files must be looked up anew at each
  // load.
  fs::remove(stray);
  b.panel->_on_file_selected(b.panel->file_list->item(0));
  for (const auto& call : b.prompter.calls) EXPECT_NE(call.kind, "warning") << call.text;
}

// The real runner: the folder listing and the capture read happen on a
// worker thread, the state changes and the announcements on this one.
TEST(DataBrowserWorker, LoadingRunsOffTheInterfaceThread) {
  test::TempDir dir;
  test::make_header(dir.path(), {{"Device", "FC-800"}}, "a");
  // Lives outside the controller, which calls it by reference, and must therefore be declared
  // first. No synchronous scope is set up in this test, so loads really go to another thread.
  FakeReader reader;
  Controller controller([&](const fs::path& p) { return reader(p); });
  test::FakePrompter prompter;
  ScopedPrompter scoped(prompter);
  BusRecorder recorder(controller.events);
  std::unique_ptr<DataBrowserPanel> panel(make_panel<DataBrowserPanel>(&controller, nullptr));

  prompter.folders.push_back(QString::fromStdString(path_text(dir.path())));
  panel->_browse_folder();
  // The listing comes back through this thread's event loop. qWaitFor keeps that loop running, for
  // up to ten seconds, where a plain sleep would block the result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->file_list->count() == 1; }, 10000));
  panel->_on_file_selected(panel->file_list->item(0));
  // Holds however fast the worker is: its result is handled on this thread, and no events have
  // been processed since the call.
  EXPECT_TRUE(panel->spinner->is_spinning());
  // capture_loaded is the end of a load, so the state and the spinner can be read once it is the
  // last event.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !recorder.events.empty() && recorder.events.back() == "capture_loaded"; },
      10000));
  // One selection means one read. The check also guards the index on the next line.
  ASSERT_EQ(reader.threads.size(), 1u);
  EXPECT_NE(reader.threads[0], QThread::currentThread());
  EXPECT_FALSE(panel->spinner->is_spinning());
  EXPECT_EQ(controller.state.current_capture()->name(), "a");
}

}  // namespace
}  // namespace vx
