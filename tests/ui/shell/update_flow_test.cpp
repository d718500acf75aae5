/*
 * Drives the update flow from a MainWindow through check, offer, download, verification and
 * hand-off, with the outside world replaced. make_flow joins a scripted HTTP client, a recording
 * launcher and a quit that is merely counted, and make_window plugs that flow into the window's
 * update hooks. A test queues the HTTP answers in request order, the check before the download,
 * and sets the box answers by window title before it starts a check. Afterwards it reads the
 * boxes, prompter calls, launcher calls, log and download folder. Some tests hold a request inside
 * on_send and must release it before they end.
 */
#include "ui/shell/update_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "services/installer_download.h"
#include "services/update_probe.h"
#include "shell_fakes.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "support/no_threads.h"
#include "support/temp_dir.h"
#include "ui/platform/installer_handoff.h"
#include "ui/shell/app_window.h"
#include "ui/shell/panel_core.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Answer = test::FakeHttpClient::Answer;
using ::testing::StartsWith;

std::shared_ptr<CaptureSet> no_reader(const fs::path&) {
  throw RuntimeError("no captures in these tests");
}

// A text distinctive enough to be searched for in the log.
const std::string kMachine = "feedc0ffee42feedc0ffee42";
// The 5000 bytes agree with the Content-Length that serve_update sends by default; tests provoke a
// broken download by sending another length.
const std::string kInstaller(5000, 'x');

// Stands in for the platform's installer handling. It writes each call as one line into a list, so
// a test can compare both the calls and their order. The results come from the public fields,
// where an empty optional means success, and must be set before the flow runs. The list is guarded
// by a mutex and handed out as a copy, so it can be read while another thread adds to it.
class FakeLauncher : public InstallerLauncher {
 public:
  bool is_all_users_install() override {
    note("scope");
    return all_users;
  }
  std::optional<std::string> verify_signature(const fs::path& installer) override {
    note("verify " + installer.filename().string());
    // Reads the file at the moment of verification, which lets a test prove that the complete
    // installer was on disk by then.
    verified_bytes = test::read_file(installer);
    return signature_problem;
  }
  std::optional<std::string> start(const fs::path& installer,
                                   const std::vector<std::string>& arguments) override {
    std::string line = "start " + installer.filename().string();
    for (const std::string& a : arguments) line += " " + a;
    note(line);
    started = installer;
    return start_problem;
  }
  void end_other_instances() override { note("end others"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool all_users = false;
  std::optional<std::string> signature_problem;
  std::optional<std::string> start_problem;
  std::string verified_bytes;
  fs::path started;

 private:
  void note(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Takes the inside of a JSON object, so a test can leave out any member.
std::string check_answer(const std::string& fields) { return "{" + fields + "}"; }

class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest() : controller(no_reader), scoped(prompter) {
    // Answers message boxes by window title; a title without an entry counts as Cancel, so a test
    // must name each box it wants accepted. Other dialogs are rejected. The text of the OK button
    // is kept because the flow may relabel it.
    prompter.on_exec = [this](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      if (!box) return int(QDialog::Rejected);
      boxes.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
      if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
        ok_texts[box->windowTitle().toStdString()] = ok->text().toStdString();
      }
      const auto a = answers.find(box->windowTitle().toStdString());
      return int(a == answers.end() ? QMessageBox::Cancel : a->second);
    };
  }

  // The flow receives the launcher that the fixture holds at this moment. A test that replaces the
  // launcher or its settings object must do so before calling this.
  std::shared_ptr<UpdateFlow> make_flow(InstallerHandOff mode) {
    UpdateProbeOptions probe;
    probe.endpoint = "https://updates.test:8443";
    probe.client_name = "generic";
    probe.channel = "stable";
    probe.http = http;
    UpdateFlowOptions o;
    o.checker = std::make_shared<UpdateChecker>(probe);
    o.launcher = launcher;
    o.machine_id = [] { return kMachine; };
    o.hand_off = mode;
    o.download_folder = downloads.path();
    o.current_version = "1.8.33";
    // Counts the request to quit instead of ending the test program.
    o.quit = [this] { ++quits; };
    return std::make_shared<UpdateFlow>(o);
  }

  // Builds a window with empty pages, so that just the update hooks do any work. Both hooks hold
  // the flow by shared pointer: to make a flow go away, a test must reset the window as well as
  // its own pointer.
  std::unique_ptr<MainWindow> make_window(std::shared_ptr<UpdateFlow> flow) {
    MainWindowOptions o;
    o.home_folder = [] { return std::string("/home/plantlab"); };
    const auto page = [](Controller&, QWidget* parent) -> QWidget* { return new QWidget(parent); };
    o.plugins.pipeline_tabs = page;
    o.plugins.measurements_images = page;
    o.plugins.results_browser = page;
    o.plugins.batch_mode = page;
    o.plugins.check_for_updates = [flow](MainWindow& w) { flow->check_for_updates(w); };
    o.plugins.start_background_update_check = [flow](MainWindow& w) {
      flow->start_background_check(w);
    };
    return std::make_unique<MainWindow>(controller, o);
  }

  // Answers the check with `fields` and the download with the installer.
  void serve_update(const std::string& fields,
                    std::vector<std::pair<std::string, std::string>> download_headers = {
                        {"Content-Length", "5000"}}) {
    // The check takes the first answer and the download the second. When the offer is declined,
    // the second is simply left unused.
    http->answers.push_back(Answer::reply(200, check_answer(fields)));
    Answer download = Answer::reply(200, kInstaller);
    download.headers = std::move(download_headers);
    http->answers.push_back(download);
  }

  // Lists every entry of the folder, so a partial file left behind by a failed download would be
  // noticed too.
  std::vector<fs::path> downloaded() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(downloads.path())) out.push_back(e.path());
    return out;
  }

  // The prompter's calls other than the rich-text boxes, as "kind title: text".
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& c : prompter.calls) {
      // Boxes run through exec are left out here because their title and rich text are already
      // collected in boxes.
      if (c.kind != "exec") out.push_back(c.kind + " " + c.title + ": " + c.text);
    }
    return out;
  }

  Controller controller;
  test::FakePrompter prompter;
  ScopedPrompter scoped;
  // The fixture keeps one reference. Tests wait for use_count() to fall to 1 to learn that a
  // request left behind has let go of everything else.
  std::shared_ptr<test::FakeHttpClient> http = std::make_shared<test::FakeHttpClient>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  test::TempDir downloads;
  int quits = 0;
  std::map<std::string, QMessageBox::StandardButton> answers;
  std::vector<std::pair<std::string, std::string>> boxes;  // title, rich text
  std::map<std::string, std::string> ok_texts;
};

TEST_F(UpdateFlowTest, AThreadThatCannotBeMadeFailsTheCheckAndTheDownloadAsSuch) {
  auto flow = make_flow(InstallerHandOff::StartInstaller);
  auto w = make_window(flow);
  test::LogCapture logs;
  {
    // While this object lives, no thread can be made. Its block covers a background check and a
    // manual one: the former must just log the failure, the latter must also show it.
    test::NoThreadsToBeHad no_threads;
    w->_start_background_update_check();
    // Must return at once or in good time even though there is no thread to wait for.
    flow->wait_for_background_check();
    w->check_for_updates();
  }
  EXPECT_TRUE(logs.contains("the check is not made, no thread could be made"));
  EXPECT_TRUE(w->_update_menu_btn->isHidden());
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_THAT(shown()[0],
              StartsWith("warning Update Check Failed: Could not check for updates.\n\n"
                         "The request could not be started: no thread could be made ("));
  EXPECT_EQ(http->count(), 0u);

  // An offered update whose download cannot get its thread.
  serve_update(R"("update_available": true, "latest_version": "1.9.0")");
  answers["Update Available"] = QMessageBox::Ok;
  prompter.calls.clear();
  // The check needs its thread but the download must not get one. The offer box opens between the
  // two, so the ban begins when that box is answered.
  std::optional<test::NoThreadsToBeHad> from_the_offer_on;
  // Keeps the fixture's handler, which the replacement still calls to record the box and look up
  // its answer.
  const auto answer = prompter.on_exec;
  prompter.on_exec = [&](QDialog& d) {
    const int a = answer(d);
    from_the_offer_on.emplace();
    return a;
  };
  w->check_for_updates();
  from_the_offer_on.reset();
  // Just the offer is counted: the earlier failed check was shown as a warning and did not go
  // through exec.
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_THAT(shown()[0], StartsWith("warning Download Failed: The request could not be started: "
                                     "no thread could be made ("));
  EXPECT_TRUE(downloaded().empty());
  EXPECT_TRUE(launcher->calls().empty());
}

TEST_F(UpdateFlowTest, ManualCheckReportsFailuresAndTheLatestVersion) {
  struct Case {
    const char* name;
    Answer answer;
    std::string shown;
  };
  // An error text wins over an update named in the same reply. A version such as "../../x" is
  // refused before any offer is made, as it would otherwise become part of the download address.
  const Case cases[] = {
      {"no connection", Answer::fail(HttpFailure::Connection),
       "warning Update Check Failed: Could not check for updates.\n\nCannot reach the update "
       "server. Check your internet connection."},
      {"error beside an update",
       Answer::reply(200, check_answer(R"("update_available": true, "latest_version": "1.9.0",)"
                                       R"( "error": "maintenance")")),
       "warning Update Check Failed: Could not check for updates.\n\nmaintenance"},
      {"hostile version",
       Answer::reply(200, check_answer(R"("update_available": true, )"
                                       R"("latest_version": "../../x")")),
       "warning Update Check Failed: Could not check for updates.\n\nThe update server named a "
       "version that is not a valid version text"},
      {"same version",
       Answer::reply(200, check_answer(R"("update_available": false, "latest_version": "1.8.33")")),
       "information Up to Date: You are running the latest version (1.8.33)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http->answers = {c.answer};
    prompter.calls.clear();
    auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
    w->check_for_updates();
    EXPECT_EQ(shown(), std::vector<std::string>{c.shown});
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(launcher->calls().empty());
  }
  // One request for each of the four cases: neither a failure nor a refused version leads to a
  // second one.
  EXPECT_EQ(http->count(), 4u);
  EXPECT_EQ(http->requests[0].url,
            "https://updates.test:8443/api/v1/updates/check?client_name=generic&version=1.8.33"
            "&channel=stable");
}

TEST_F(UpdateFlowTest, TheOfferIsRichTextWithEveryOutsideTextEscaped) {
  struct Case {
    QString latest;
    QString notes;
    QString text;
  };
  const QString tail = "<br>Click <b>Download</b> to start the download.";
  // Notes are split at "|", trimmed, and empty pieces dropped. Each item gets a capital first
  // letter and lower case after it, so "fixed NDVI export" becomes "Fixed ndvi export". Notes made
  // of separators alone still give the heading with an empty list, while empty notes give neither.
  // Markup characters in the version and the notes are escaped, so "a & b" reads "A &amp; b" in
  // the rich text.
  const Case cases[] = {
      {"1.9.0", " fixed NDVI export |  | Faster LOADING",
       "Version <b>1.9.0</b> is available.<br>You are running <b>1.8.33</b>.<br><br><b>What's "
       "new:</b><ul><li>Fixed ndvi export</li><li>Faster loading</li></ul>" +
           tail},
      {"1.9.0", "| | |",
       "Version <b>1.9.0</b> is available.<br>You are running <b>1.8.33</b>.<br><br><b>What's "
       "new:</b><ul></ul>" +
           tail},
      {"1.9.0", "", "Version <b>1.9.0</b> is available.<br>You are running <b>1.8.33</b>." + tail},
      {"", "", "Version <b></b> is available.<br>You are running <b>1.8.33</b>." + tail},
      {"<i>2</i>", "<img src=x onerror=alert(1)>|a & b",
       "Version <b>&lt;i&gt;2&lt;/i&gt;</b> is available.<br>You are running <b>1.8.33</b>."
       "<br><br><b>What's new:</b><ul><li>&lt;img src=x onerror=alert(1)&gt;</li><li>A &amp; "
       "b</li></ul>" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes.toStdString());
    EXPECT_EQ(update_available_message(c.latest, "1.8.33", c.notes), c.text);
  }
  EXPECT_EQ(download_percent(1, 3), 33);
  // Percentages are cut, not rounded: 2 of 3 is 66.7 and gives 66, so 100 appears at the full
  // size. An unknown total of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(download_percent(2, 3), 66);
  EXPECT_EQ(download_percent(3, 3), 100);
  EXPECT_EQ(download_percent(700, 0), 0);
}

TEST_F(UpdateFlowTest, BidirectionalControlsInTheServicesTextsAreShownEscaped) {
  // "\u202e" + "desrever" reads "reversed" on screen.
  serve_update(R"("update_available": true, "latest_version": "1.9.0", )"
               R"("release_notes": "\u202edesrever|\u2066a\u2069")");
  auto w = make_window(make_flow(InstallerHandOff::ShowLocation));
  w->check_for_updates();
  ASSERT_EQ(boxes.size(), 1u);
  // Each control character is replaced by its UTF-8 bytes in readable form: U+202E becomes
  // \xe2\x80\xae, and U+2066 and U+2069 become \xe2\x81\xa6 and \xe2\x81\xa9. The letters around
  // them stay as sent.
  EXPECT_NE(boxes[0].second.find(
                "<li>\\xe2\\x80\\xaedesrever</li><li>\\xe2\\x81\\xa6a\\xe2\\x81\\xa9</li>"),
            std::string::npos)
      << boxes[0].second;
  // Replaces the queue, which also drops the download answer left over from the declined offer.
  // The error text must follow the same escaping rule as the notes.
  http->answers = {Answer::reply(200, check_answer(R"("update_available": false, )"
                                                   R"("error": "busy \u202bnow\u202c")"))};
  w->check_for_updates();
  EXPECT_EQ(shown(),
            std::vector<std::string>{"warning Update Check Failed: Could not check for "
                                     "updates.\n\nbusy \\xe2\\x80\\xabnow\\xe2\\x80\\xac"});
}

TEST_F(UpdateFlowTest, AQuitDuringACheckWaitsForItAtMostThreeSeconds) {
  // A request stuck where no abort reaches it (a hung file system, say).
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The lambda owns a share of the flag, because the request may still be reading it after the
  // test has given up its own locals.
  http->on_send = [release](const HttpRequest&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  http->answers = {Answer::fail(HttpFailure::Connection)};
  test::LogCapture logs;
  // The count is compared with its starting value, since earlier tests may already have left runs
  // behind.
  const int left_before = background_runs_left_running();
  auto flow = make_flow(InstallerHandOff::ShowLocation);
  auto w = make_window(flow);
  // Lets the request go on if the quit waits for it much longer.
  std::atomic<bool> released_late{false};
  // Releases the request after about 10 s, well past the allowed 3 s. A flow that wrongly waited
  // for the request would then fail the test instead of hanging it.
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !*release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!*release) {
      released_late = true;
      *release = true;
    }
  });
  // The check waits in an event loop of its own, so this timer fires there and asks for the quit
  // while the request is stuck.
  QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
  w->check_for_updates();
  // Copied before the test releases the request itself, so the value tells whether the watchdog
  // had to step in during the wait.
  const bool late = released_late;
  *release = true;
  watchdog.join();
  EXPECT_FALSE(late) << "the quit waited for the request";
  EXPECT_TRUE(
      logs.has("WARNING",
               "MainWindow.check_for_updates: a request did not end within 3 s of the quit; "
               "it is left behind"));
  // If the watchdog did release the request, it ended normally and nothing was left behind to
  // count.
  EXPECT_EQ(background_runs_left_running(), left_before + (late ? 0 : 1));
  EXPECT_TRUE(shown().empty());
  // The request, once it ends, holds the last of what it used.
  w.reset();
  flow.reset();
  // Gives the request up to 10 s to finish and drop its references. One remaining reference is the
  // fixture's own.
  for (int i = 0; i < 1000 && http.use_count() > 1; ++i) QTest::qWait(10);
  EXPECT_EQ(http.use_count(), 1);
  // The quit is over: later event loops run again.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

// The real boxes, watched while they are open: where they lie and whether
// their buttons are on the screen.
class WatchedBoxes : public Prompter {
 public:
  struct Seen {
    QString title;
    QRect box, screen;
    std::vector<QRect> buttons;
    int scroll_range = 0;  // of the text
  };
  // No Prompter function is overridden, so the base class opens its own boxes. Such a box blocks
  // its caller but keeps an event loop running, in which this timer finds it every 50 ms. The box
  // is measured first and then rejected, which lets the caller go on.
  WatchedBoxes() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      Seen s{box->windowTitle(), box->frameGeometry(), box->screen()->availableGeometry(), {}, 0};
      for (QAbstractButton* b : box->buttons()) {
        // Button positions are relative to their parent, so they are converted to screen
        // coordinates to be comparable with the screen's rectangle.
        if (b->isVisible()) s.buttons.push_back(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()));
      }
      // A box without a scroll area keeps a range of 0, which the test below treats as not
      // scrolling.
      if (auto* pane = box->findChild<QScrollArea*>()) {
        s.scroll_range = pane->verticalScrollBar()->maximum();
      }
      seen.push_back(s);
      box->reject();
    });
    poll_.start(50);
  }
  std::vector<Seen> seen;

 private:
  QTimer poll_;
};

TEST_F(UpdateFlowTest, LongAnswersScrollInsideABoxThatFitsTheScreen) {
  std::string notes, error;
  for (int i = 0; i < 3000; ++i)
    notes += (i ? "|" : "") + std::string("release note ") + std::to_string(i);
  // The doubled backslash leaves \n as an escape in the JSON text; the parser turns it into a line
  // break.
  for (int i = 0; i < 2000; ++i) error += "line " + std::to_string(i) + " of the error\\n";
  struct Case {
    std::string answer;
    QString title;
  };
  const Case cases[] = {
      {R"("update_available": true, "latest_version": "1.9.0", "release_notes": ")" + notes + "\"",
       "Update Available"},
      {R"("update_available": false, "error": ")" + error + "\"", "Update Check Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    http->answers = {Answer::reply(200, check_answer(c.answer))};
    WatchedBoxes real;
    // Takes over from the fixture's fake prompter for this round. It is declared after the boxes
    // it refers to, so it ends before they do.
    ScopedPrompter use(real);
    auto w = make_window(make_flow(InstallerHandOff::ShowLocation));
    w->show();
    w->check_for_updates();
    ASSERT_EQ(real.seen.size(), 1u);
    const WatchedBoxes::Seen& s = real.seen[0];
    EXPECT_EQ(s.title, c.title);
    EXPECT_TRUE(s.screen.contains(s.box)) << s.box.height() << " of " << s.screen.height();
    ASSERT_FALSE(s.buttons.empty());
    for (const QRect& b : s.buttons) EXPECT_TRUE(s.screen.contains(b));
    // A range above 0 means the text is longer than its pane. The box fits because its text
    // scrolls, not because the text was short.
    EXPECT_GT(s.scroll_range, 0);
  }
}

TEST_F(UpdateFlowTest, DecliningTheOfferDownloadsNothing) {
  serve_update(R"("update_available": true, "latest_version": "1.9.0")");
  auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
  w->check_for_updates();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Update Available");
  // The fixture has no answer for this title, so the offer is cancelled, but the relabelled button
  // was still recorded.
  EXPECT_EQ(ok_texts["Update Available"], "Download");
  EXPECT_EQ(http->count(), 1u);
  EXPECT_TRUE(downloaded().empty());
}

TEST_F(UpdateFlowTest, TheCheckedInstallerIsStartedWithAndWithoutAllUsers) {
  for (const bool all_users : {false, true}) {
    SCOPED_TRACE(all_users);
    // A new launcher starts with an empty call list. It is set up before make_flow, which hands it
    // to the flow.
    launcher = std::make_shared<FakeLauncher>();
    launcher->all_users = all_users;
    http->answers.clear();
    // The requests are addressed by index below, so those of the first round must go.
    http->requests.clear();
    serve_update(R"("update_available": true, "latest_version": "1.9.0", "release_notes": )"
                 R"("faster", "sha256": ")" +
                 sha256_hex(kInstaller) + "\"");
    answers = {{"Update Available", QMessageBox::Ok}, {"Restart to Update", QMessageBox::Ok}};
    boxes.clear();
    quits = 0;
    auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
    w->check_for_updates();

    ASSERT_EQ(http->count(), 2u);
    EXPECT_EQ(http->requests[1].url,
              "https://updates.test:8443/api/v1/updates/download/1.9.0?client_name=generic"
              "&machine_id=" +
                  kMachine + "&channel=stable");
    EXPECT_TRUE(http->requests[1].follow_redirects);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].first, "Restart to Update");
    EXPECT_EQ(boxes[1].second,
              "Version <b>1.9.0</b> is ready.<br>The app will restart and install the update.");
    const std::string name = launcher->started.filename().string();
    const std::string args = all_users ? " /SILENT /NORESTART /allusers" : " /SILENT /NORESTART";
    // The order matters: the signature is verified first, then the scope decides whether /allusers
    // is added, and other instances are ended just after the installer has started.
    EXPECT_EQ(launcher->calls(), (std::vector<std::string>{"verify " + name, "scope",
                                                           "start " + name + args, "end others"}));
    EXPECT_EQ(launcher->verified_bytes, kInstaller);
    EXPECT_EQ(launcher->started.parent_path(), downloads.path());
    EXPECT_TRUE(w->_force_quit);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(shown().empty());
    // Leaves the download folder empty for the second round.
    fs::remove(launcher->started);
  }
}

TEST_F(UpdateFlowTest, AFailedCheckOfTheDownloadStartsNothing) {
  struct Case {
    const char* name;
    std::string sha256;
    Answer download;
    std::optional<std::string> signature_problem;
    std::string reason;
  };
  // The body has 5000 bytes in each case built here; only the announced length varies, which is
  // what makes a download short or malformed.
  const auto with_length = [](const char* length) {
    Answer a = Answer::reply(200, kInstaller);
    a.headers = {{"Content-Length", length}};
    return a;
  };
  const Case cases[] = {
      {"bad signature", "", with_length("5000"), "it carries no valid signature",
       "The installer's signature could not be verified: it carries no valid signature"},
      {"wrong checksum", sha256_hex("another installer"), with_length("5000"), std::nullopt,
       "The installer's SHA-256 checksum differs from the one the update server sent"},
      {"short download", "", with_length("9000"), std::nullopt,
       "The download ended after 5000 of 9000 bytes"},
      {"length not a number", "", with_length("lots"), std::nullopt,
       "The download's content-length is not a whole number"},
      {"empty", "",
       [] {
         Answer a = Answer::reply(200, "");
         a.headers = {{"Content-Length", "0"}};
         return a;
       }(),
       std::nullopt, "The download is empty"},
      {"refused", "", Answer::reply(404, "gone"), std::nullopt, "404 Client Error"},
      {"no connection", "", Answer::fail(HttpFailure::Tls, "certificate refused"), std::nullopt,
       "certificate refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher = std::make_shared<FakeLauncher>();
    launcher->signature_problem = c.signature_problem;
    std::string fields = R"("update_available": true, "latest_version": "1.9.0")";
    // Leaves the member out altogether when the case has no checksum, so the flow meets a reply
    // without one and not one with an empty text.
    if (!c.sha256.empty()) fields += R"(, "sha256": ")" + c.sha256 + "\"";
    http->answers = {Answer::reply(200, check_answer(fields)), c.download};
    // Both boxes would be accepted, so nothing but the failed check itself stops the installer
    // from starting.
    answers = {{"Update Available", QMessageBox::Ok}, {"Restart to Update", QMessageBox::Ok}};
    prompter.calls.clear();
    auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
    w->check_for_updates();
    EXPECT_EQ(shown(), std::vector<std::string>{"warning Download Failed: " + c.reason});
    // Some cases fail before the launcher is asked anything, others at the signature. Verification
    // is therefore the one call allowed, and it need not occur.
    for (const std::string& call : launcher->calls()) {
      EXPECT_EQ(call.rfind("verify ", 0), 0u) << call;
    }
    // A rejected download must also be deleted, not merely left unused.
    EXPECT_TRUE(downloaded().empty());
    EXPECT_FALSE(w->_force_quit);
  }
  // Checked after the loop, so it covers all the cases together.
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateFlowTest, DecliningTheRestartKeepsTheCheckedInstaller) {
  serve_update(R"("update_available": true, "latest_version": "1.9.0")");
  // The restart box has no entry here and is therefore cancelled. The verified file must survive
  // that, complete and under its download path.
  answers = {{"Update Available", QMessageBox::Ok}};
  auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
  w->check_for_updates();
  ASSERT_EQ(downloaded().size(), 1u);
  EXPECT_EQ(test::read_file(downloaded()[0]), kInstaller);
  ASSERT_EQ(launcher->calls().size(), 1u);  // verified, not started
  EXPECT_FALSE(w->_force_quit);
}

TEST_F(UpdateFlowTest, AnInstallerThatCannotBeStartedIsReported) {
  serve_update(R"("update_available": true, "latest_version": "1.9.0")");
  answers = {{"Update Available", QMessageBox::Ok}, {"Restart to Update", QMessageBox::Ok}};
  launcher->start_problem = "it could not be started";
  auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
  w->check_for_updates();
  EXPECT_EQ(shown(), std::vector<std::string>{
                         "warning Update Failed: The installer could not be started: it could "
                         "not be started"});
  // The start is the last call, so other instances were not ended for an installer that did not
  // run. The window must stay open as well.
  EXPECT_EQ(launcher->calls().back().rfind("start ", 0), 0u);
  EXPECT_FALSE(w->_force_quit);
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateFlowTest, ElsewhereTheFlowShowsWhereTheInstallerIsAndWhetherItWasChecked) {
  struct Case {
    const char* name;
    std::string sha256;
    std::string said;  // before the path
  };
  const Case cases[] = {
      {"with a checksum", sha256_hex(kInstaller),
       "Version 1.9.0 has been downloaded and checked. Its installer is:\n\n"},
      {"without one", "",
       "Version 1.9.0 has been downloaded, but not checked: the update service sent no "
       "checksum. Its installer is:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields = R"("update_available": true, "latest_version": "1.9.0")";
    // The checksum alone decides the wording: with it the text says the installer was checked,
    // without it the text says so plainly. The launcher, and with it the signature check, is not
    // used in this mode.
    if (!c.sha256.empty()) fields += R"(, "sha256": ")" + c.sha256 + "\"";
    http->answers.clear();
    serve_update(fields);
    answers = {{"Update Available", QMessageBox::Ok}};
    prompter.calls.clear();
    boxes.clear();
    auto w = make_window(make_flow(InstallerHandOff::ShowLocation));
    w->check_for_updates();
    ASSERT_EQ(downloaded().size(), 1u);
    EXPECT_EQ(shown(), std::vector<std::string>{"information Update Downloaded: " + c.said +
                                                downloaded()[0].string()});
    EXPECT_TRUE(launcher->calls().empty());
    // Just the offer was shown: with ShowLocation there is no restart to confirm.
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(w->_force_quit);
    // Each round expects exactly one file in the folder.
    fs::remove(downloaded()[0]);
  }
}

TEST_F(UpdateFlowTest, CancellingTheDownloadEndsItQuietly) {
  http->answers = {Answer::reply(200, check_answer(R"("update_available": true, )"
                                                   R"("latest_version": "1.9.0")")),
                   Answer::fail(HttpFailure::Aborted, "The request was cancelled")};
  // The download waits until it is aborted.
  http->on_send = [](const HttpRequest& r) {
    // Lets the check through and holds the download alone, which leaves time for the progress
    // dialog to appear and be cancelled.
    if (r.url.find("/download/") == std::string::npos) return;
    while (!(r.abort && r.abort->load())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  answers = {{"Update Available", QMessageBox::Ok}};
  auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
  bool cancelled = false;
  QTimer press;
  press.setInterval(20);
  // check_for_updates does not return until the download has ended, so the button has to be
  // pressed from a timer that runs in its event loop. The flag limits this to one click, as the
  // dialog may still be visible at the next tick.
  QObject::connect(&press, &QTimer::timeout, [&] {
    for (auto* d : w->findChildren<QProgressDialog*>()) {
      if (d->windowTitle() == "Downloading Update" && d->isVisible()) {
        EXPECT_TRUE(d->windowModality() == Qt::WindowModal);
        EXPECT_EQ(d->labelText(), "Downloading v1.9.0...");
        for (auto* b : d->findChildren<QPushButton*>()) {
          if (b->text() == "Cancel" && !cancelled) {
            cancelled = true;
            b->click();
          }
        }
      }
    }
  });
  press.start();
  test::LogCapture logs;
  w->check_for_updates();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(shown().empty());
  // A cancelled download is told apart from a failed one: it leaves a line in the log but opens no
  // box.
  EXPECT_TRUE(logs.has("INFO", "MainWindow.check_for_updates: download cancelled"));
  EXPECT_TRUE(downloaded().empty());
  EXPECT_TRUE(launcher->calls().empty());
}

TEST_F(UpdateFlowTest, TheBackgroundCheckShowsTheUpdateButton) {
  auto flow = make_flow(InstallerHandOff::StartInstaller);
  auto w = make_window(flow);
  QPushButton* button = w->_update_menu_btn;
  EXPECT_EQ(button->styleSheet(),
            "QPushButton { background: #c0392b;border: 1px solid #ff4c4c; border-radius: 3px; "
            "color: #fff; font-size: 14px; font-weight: bold; padding: 2px 16px; "
            "}QPushButton:hover { background: #ffbf00; color: #555555; }");

  // No update, or a failed check: the button stays hidden and nothing is said.
  http->answers = {Answer::fail(HttpFailure::Timeout)};
  w->_start_background_update_check();
  flow->wait_for_background_check();
  // Delivers anything the finished check has posted to the window, so a button that wrongly
  // appeared would be seen now.
  QCoreApplication::processEvents();
  EXPECT_TRUE(button->isHidden());

  http->answers = {Answer::reply(200, check_answer(R"("update_available": true)"))};
  w->_start_background_update_check();
  flow->wait_for_background_check();
  // The result reaches the window through the event loop, so the end of the check alone does not
  // mean the button has changed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !button->isHidden(); }, 5000));
  // The reply names no version, and the empty text leaves two spaces between the words.
  EXPECT_EQ(button->text(), "Update  available");

  http->answers = {Answer::reply(200, check_answer(R"("update_available": true, )"
                                                   R"("latest_version": "1.9.0")"))};
  w->_start_background_update_check();
  flow->wait_for_background_check();
  EXPECT_TRUE(QTest::qWaitFor([&] { return button->text() == "Update 1.9.0 available"; }, 5000));
  // Failure, update without version and update with version have all passed without a box: the
  // background check speaks through the button alone.
  EXPECT_TRUE(prompter.calls.empty());

  // A click runs the manual check.
  button->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Update Available");
}

// A background check stuck where no abort reaches it is waited for at most
// 3 s, at the quit (before the program decides whether it may tear down)
// and when the flow goes, and is then left behind and counted with the
// other worker threads left running.
TEST_F(UpdateFlowTest, ABackgroundCheckLeftRunningIsCounted) {
  for (const bool at_quit : {true, false}) {
    SCOPED_TRACE(at_quit ? "at the quit" : "when the flow goes");
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Set once the request is inside on_send. Waiting for it ensures that the quit meets a request
    // already under way, not one that has yet to start.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    http->on_send = [release, asked](const HttpRequest&) {
      *asked = true;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    http->answers = {Answer::reply(200, check_answer(R"("update_available": true)"))};
    test::LogCapture logs;
    const int left_before = background_runs_left_running();
    auto flow = make_flow(InstallerHandOff::ShowLocation);
    auto w = make_window(flow);
    w->_start_background_update_check();
    while (!*asked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (at_quit) {
      // Emits the signal without ending the application. The direct connection runs the connected
      // handlers before returning, so the count and the log can be read straight after.
      QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    } else {
      // The window's hooks share the flow, so both pointers must go before the flow is destroyed
      // and its wait begins.
      w.reset();
      flow.reset();
    }
    EXPECT_EQ(background_runs_left_running(), left_before + 1);
    EXPECT_TRUE(logs.has("WARNING",
                         "MainWindow: the background update check did not end within 3 s; it is "
                         "left behind"));
    // Once it ends, cut short, it offers nothing and holds the last of
    // what it used.
    *release = true;
    // For the round at the quit this is where the window and the flow go; in the other round both
    // pointers are already null and nothing happens.
    w.reset();
    flow.reset();
    for (int i = 0; i < 1000 && http.use_count() > 1; ++i) QTest::qWait(10);
    EXPECT_EQ(http.use_count(), 1);
    http->on_send = nullptr;
  }
  // The held reply did name an update, yet it arrived after the quit or the flow's end and must
  // not lead to any message.
  EXPECT_TRUE(prompter.calls.empty());
}

TEST_F(UpdateFlowTest, TheInstallationIdentifierIsNeverLoggedInAnAddress) {
  // The announced 12 bytes disagree with the 5000 sent, so the download fails and the failure is
  // logged.
  serve_update(R"("update_available": true, "latest_version": "1.9.0")",
               {{"Content-Length", "12"}});
  answers = {{"Update Available", QMessageBox::Ok}};
  test::LogCapture logs;
  auto w = make_window(make_flow(InstallerHandOff::StartInstaller));
  w->check_for_updates();
  // The second request is the download, whose address carries the identifier. Without it the
  // search of the log would prove nothing.
  ASSERT_EQ(http->count(), 2u);
  EXPECT_FALSE(logs.contains(kMachine));
  EXPECT_TRUE(logs.contains("MainWindow.check_for_updates: download failed - "));
}

}  // namespace
}  // namespace vx
