/*
 * Checks what telemetry delivers to the service and what it leaves in the queue file on disk. The
 * tests give Telemetry either a real client, pointed at a loopback server or a refused port, or a
 * fake client whose answers and send hook they control. A failed post appends its event to the
 * queue file, and a flush sends the queued events again. That file is what one Telemetry object
 * hands to the next, so several tests build two in turn on the same path to act out a later start.
 * Scopes matter too, because destroying the object is what runs the exit wait.
 */
#include "services/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/json_text.h"
#include "loopback_server.h"
#include "support/fake_http_client.h"
#include "support/fifo_release.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPath = "/api/v1/telemetry";

// The number tells events of the same name apart, so a test can see from the queue or from the
// request bodies which ones survived and in what order.
Value event(const std::string& name, int n) {
  ValueMap e;
  e["event"] = Value(name);
  e["n"] = Value(n);
  return Value(std::move(e));
}

// The range is half open: events_text(0, 3) gives old0, old1 and old2, and events_text(0, 100)
// fills the queue exactly to its cap. The text is a JSON array, the form the queue file has.
std::string events_text(int from, int to, const std::string& name = "old") {
  ValueList list;
  for (int i = from; i < to; ++i) list.push_back(event(name, i));
  return json_text(Value(std::move(list)));
}

// Answers given in turn at the telemetry path; the last one repeats.
Value telemetry_routes(std::initializer_list<int> statuses) {
  ValueList answers;
  for (const int s : statuses) {
    ValueMap a;
    a["status"] = Value(s);
    answers.push_back(Value(std::move(a)));
  }
  ValueMap m;
  m[kPath] = Value(std::move(answers));
  return Value(std::move(m));
}

// Posting here fails at the connection, which exercises the real client's failure path without a
// server.
std::string refused_endpoint() {
  return "http://127.0.0.1:" + std::to_string(test::refused_port());
}

// Each test has its own temporary folder, so no queue file carries over from one test to another.
// Within a test, all Telemetry objects made from options() share one queue path.
class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryOptions options(const std::string& endpoint,
                           std::shared_ptr<HttpClient> http = nullptr) {
    TelemetryOptions o;
    o.endpoint = endpoint;
    o.client_name = "generic";
    o.version = "1.8.33";
    // The loopback server speaks plain HTTP by default, so the client made here has to allow it. A
    // test that passes its own client gets that one instead.
    o.http = http ? std::move(http) : make_curl_client({.ca_bundle = "", .allow_plain_http = true});
    // The function keeps a pointer to the fixture, so whatever may still ask for the queue path
    // has to end before the test does.
    o.queue_path = [this] { return queue(); };
    o.post_timeout = 20s;
    return o;
  }

  fs::path queue() const { return dir / "Verdexa" / "telemetry_queue.json"; }
  std::string queue_text() const { return test::read_file(queue()); }
  // The "event" and "n" fields of the queued events, e.g. "old0 old1 launch".
  std::string queued() const {
    // Reads the file back with the same reader that Telemetry's queue format is tested against.
    // The "n" is optional because the launch and session events built by Telemetry itself do not
    // have it; they show up as the bare name.
    std::string out;
    for (const Value& e : read_telemetry_queue(queue_text()).events) {
      if (!out.empty()) out += ' ';
      out += e.at("event").as_text();
      if (e.contains("n")) out += std::to_string(e.at("n").as_int());
    }
    return out;
  }
  void write_queue(const std::string& text) const { test::write_file(queue(), text); }

  test::TempDir dir;
};

TEST_F(TelemetryTest, LaunchAndSessionEventsReachTheService) {
  test::LoopbackServer server(telemetry_routes({200}));
  test::LogCapture logs;
  {
    TelemetryOptions o = options(server.base_url());
    // The clock function refers to this variable, so changing it moves the time Telemetry sees. It
    // is declared before the Telemetry object and so outlives it.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    o.clock = [&now] { return now; };
    Telemetry t(o);
    t.start_session("0123456789abcdef");
    // The launch event is done once its answer is read, not when the server
    // has the request: ending the session earlier would cancel it.
    for (int i = 0;
         i < 1000 && !logs.has("DEBUG", "Telemetry: sent event=launch machine=0123456789ab...");
         ++i) {
      // At most 1000 waits of 10 ms, about ten seconds; after that the test goes on and fails at
      // its checks instead of hanging.
      std::this_thread::sleep_for(10ms);
    }
    // 75.9 seconds pass between start and end, and the session event must say 75: the duration is
    // cut to whole seconds, not rounded to 76.
    now += std::chrono::milliseconds(75'900);
    t.end_session("0123456789abcdef");
  }  // waits for the session event
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("method").as_text(), "POST");
  EXPECT_EQ(seen[0].at("path").as_text(), kPath);
  EXPECT_EQ(seen[0].at("body").as_text(),
            R"({"event": "launch", "machine_id": "0123456789abcdef", "client_name": "generic", )"
            R"("version": "1.8.33"})");
  EXPECT_EQ(seen[1].at("body").as_text(),
            R"({"event": "session", "machine_id": "0123456789abcdef", "client_name": "generic", )"
            R"("version": "1.8.33", "duration_s": 75})");
  // The log shows only the first 12 characters of the identifier, while the request body above
  // carries it whole.
  EXPECT_TRUE(logs.has("DEBUG", "Telemetry: sent event=launch machine=0123456789ab..."));
  EXPECT_TRUE(logs.has("DEBUG", "Telemetry: sent event=session machine=0123456789ab..."));
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(TelemetryTest, QueueLifecycleKeepsTheOrderAndIsDeletedWhenAllAreDelivered) {
  test::LogCapture logs;
  {
    // The service cannot be reached: each event is appended.
    Telemetry t(options(refused_endpoint()));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(t._post(event("old", i)));
    EXPECT_EQ(queued(), "old0 old1 old2");
    // The next start cannot reach it either: three more warnings, then the
    // launch event's, which goes after the old ones.
    t._flush_queue();
    EXPECT_FALSE(t._post(event("launch", 3)));
    EXPECT_EQ(queued(), "old0 old1 old2 launch3");
  }
  int warnings = 0;
  for (const std::string& r : logs.records()) {
    // rfind with position 0 matches only at the start of the record, and the comparison adds 1 or
    // 0 to the count.
    warnings += r.rfind("WARNING: Telemetry: failed to send event=", 0) == 0;
  }
  // Three first posts, three retries in the flush and the launch event: 3 + 3 + 1 = 7. A flush
  // that gave up after its first failure would log fewer.
  EXPECT_EQ(warnings, 7);
  // The queue file is one line of JSON.
  EXPECT_EQ(queue_text().find('\n'), std::string::npos);

  // A later start reaches the service: everything goes, in order, and the
  // file is deleted.
  test::LoopbackServer server(telemetry_routes({200}));
  // A second object on the same queue path finds the four events the first one left behind.
  Telemetry t(options(server.base_url()));
  t._flush_queue();
  EXPECT_FALSE(fs::exists(queue()));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The number in each body equals its place among the requests, which proves the oldest event
    // went first.
    EXPECT_EQ(parse_json_text(seen[i].at("body").as_text())->at("n").as_int(), i);
  }
}

TEST_F(TelemetryTest, OnlyItsOwnerMayReadTheQueueFile) {
  // It holds the installation identifier. Earlier versions wrote it for
  // everyone to read; the next write replaces that file too.
  const mode_t saved = umask(022);
  write_queue(events_text(0, 2));
  fs::permissions(queue(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  auto http = std::make_shared<test::FakeHttpClient>();
  http->answers.push_back(test::FakeHttpClient::Answer::fail(HttpFailure::Connection));
  Telemetry t(options("https://telemetry.test:8443", http));
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // The event posts fail, so the flush has to write the queue back, and that write must not keep
  // the old file's 0644.
  t._flush_queue();
  EXPECT_EQ(fs::status(queue()).permissions(), owner_only);
  // Its folder too is made for its owner alone.
  fs::remove_all(queue().parent_path());
  EXPECT_FALSE(t._post(event("launch", 2)));
  EXPECT_EQ(fs::status(queue()).permissions(), owner_only);
  EXPECT_EQ(fs::status(queue().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(queued(), "launch2");
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  umask(saved);
}

TEST_F(TelemetryTest, AQueueFolderOpenToOthersIsClosedToThem) {
  const fs::path folder = queue().parent_path();
  const fs::path elsewhere = dir / "elsewhere";
  // status() follows links, so for the link case this is the mode of the folder the link points
  // to.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  struct Case {
    const char* name;
    bool link;   // the folder is a link to another one, which stays as it is
    bool flush;  // met at the start's flush, else when an event is queued
  };
  const Case cases[] = {
      {"queued", false, false}, {"flushed", false, true}, {"a link", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // Removing the link above does not touch its target, so the target is removed on its own.
    fs::remove_all(elsewhere);
    if (c.link) {
      fs::create_directory(elsewhere);
      // The mode is set explicitly because the one given at creation depends on the umask.
      fs::permissions(elsewhere, fs::perms(0755));
      fs::create_directory_symlink(elsewhere, folder);
    } else {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    Telemetry t(options(refused_endpoint()));
    if (c.flush) {
      // There is no queue file in this folder, yet the flush must still close the folder to
      // others.
      t._flush_queue();
    } else {
      EXPECT_FALSE(t._post(event("launch", 0)));
    }
    EXPECT_EQ(mode(folder), c.link ? fs::perms(0755) : fs::perms(0700));
  }
}

TEST_F(TelemetryTest, ServerErrorsAndTooManyRequestsAreQueuedOtherAnswersCount) {
  test::LoopbackServer server(telemetry_routes({500, 429, 503, 404, 400, 201}));
  test::LogCapture logs;
  Telemetry t(options(server.base_url()));
  // The first three answers, 500, 429 and 503, may pass with time, so those events are kept. 404
  // and 400 count as done just like 201, because sending the same event again would not change the
  // answer.
  const bool expected[] = {false, false, false, true, true, true};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t._post(event("e", i)), expected[i]) << i;
  EXPECT_EQ(queued(), "e0 e1 e2");
  EXPECT_TRUE(logs.has(
      "WARNING", "Telemetry: failed to send event=e - 500 Server Error: Internal Server Error"));
  EXPECT_TRUE(logs.has("WARNING",
                       "Telemetry: failed to send event=e - 429 Client Error: Too Many Requests"));
  // The flush keeps the one that fails again.
  test::LoopbackServer flaky(telemetry_routes({200, 502, 200}));
  // The answers meet the queue in order: e0 gets 200 and leaves, e1 gets 502 and stays, e2 gets
  // 200 and leaves. One failure does not stop the rest of the flush.
  Telemetry again(options(flaky.base_url()));
  again._flush_queue();
  EXPECT_EQ(queued(), "e1");
}

TEST_F(TelemetryTest, AQueueFileThatIsNotAnArrayIsSetAside) {
  for (const std::string bad : {"{}", "null", "42", "not json at all", "", "[1, 2"}) {
    SCOPED_TRACE(bad);
    // Clears the copy set aside in the round before, so that the check below sees this round's
    // file.
    fs::remove(fs::path(queue().string() + ".bad"));
    write_queue(bad);
    auto http = std::make_shared<test::FakeHttpClient>();
    http->answers.push_back(test::FakeHttpClient::Answer::fail(HttpFailure::Connection));
    test::LogCapture logs;
    Telemetry t(options("https://telemetry.test:8443", http));
    t._flush_queue();
    // The client would have failed any request, but nothing may be sent at all from a file that
    // cannot be read as a list.
    EXPECT_EQ(http->count(), 0u);
    // The bytes are moved aside unchanged, so whatever the file held can still be looked at.
    EXPECT_EQ(test::read_file(queue().string() + ".bad"), bad);
    EXPECT_TRUE(logs.contains("is not a JSON array; set aside as " + queue().string() + ".bad"));
    // The launch event that fails next starts a fresh queue.
    EXPECT_FALSE(t._post(event("launch", 0)));
    EXPECT_EQ(queued(), "launch0");
    fs::remove(queue());
  }
  // A bad file met when an event is queued is set aside too.
  write_queue("{\"not\": \"a list\"}");
  Telemetry t(options(refused_endpoint()));
  EXPECT_FALSE(t._post(event("session", 1)));
  EXPECT_EQ(queued(), "session1");
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends, so
// reading either like a file would hang the start. Such an entry stays where it is and the new
// event is lost with a warning. A regular file that is too large is set aside instead, and a fresh
// queue begins.
TEST_F(TelemetryTest, OnlyARegularQueueFileOfAQueuesSizeIsRead) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;
    bool set_aside;  // else left as it is, and nothing is queued
  };
  const std::string q = queue().string();
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(queue().c_str(), 0600), 0); },
       "Telemetry: the queue file " + q + " is not read - it is not a regular file", false},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, queue()); },
       "Telemetry: the queue file " + q + " is not read - it is not a regular file", false},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", queue()); },
       "Telemetry: the queue file " + q + " is not read - it is not a regular file", false},
      {"a sparse file of 1 GB",
       [&] {
         write_queue(events_text(0, 3));
         // The file still begins with a valid array of three events, so it is the size that gets
         // it refused. Growing it this way writes no data, so it need not take up a gigabyte of
         // disk.
         fs::resize_file(queue(), uintmax_t{1} << 30);
       },
       "Telemetry: the queue file " + q + " is larger than 409600 bytes; set aside as " + q +
           ".bad",
       true},
      {"one byte above the bound",
       [&] {
         write_queue(events_text(0, 3));
         // The smallest size that must be refused, which pins the comparison at the bound itself.
         fs::resize_file(queue(), Telemetry::kMaxQueueBytes + 1);
       },
       "Telemetry: the queue file " + q + " is larger than 409600 bytes; set aside as " + q +
           ".bad",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case needs the folder before it can make a FIFO or link there, as Telemetry has
    // not yet written anything.
    fs::create_directories(queue().parent_path());
    c.make();
    auto http = std::make_shared<test::FakeHttpClient>();
    http->answers.push_back(test::FakeHttpClient::Answer::fail(HttpFailure::Connection));
    test::LogCapture logs;
    {
      Telemetry t(options("https://telemetry.test:8443", http));
      // The start's flush, then a failed event queued.
      EXPECT_TRUE(test::ends_without_fifo_peer(
          [&] {
            // Both calls run under the FIFO guard because each of them looks at the queue file:
            // the flush to send it, the failed post to append to it.
            t._flush_queue();
            EXPECT_FALSE(t._post(event("launch", 0)));
          },
          {fifo, queue()}));
    }
    EXPECT_TRUE(logs.has("WARNING", c.said));
    if (c.set_aside) {
      EXPECT_TRUE(fs::is_regular_file(q + ".bad"));
      EXPECT_EQ(queued(), "launch0");
    } else {
      EXPECT_TRUE(logs.contains("could not queue event=launch"));
      // symlink_status looks at the entry itself and not at its target, so this also shows that a
      // link was not replaced by a new queue file.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(queue())));
      EXPECT_FALSE(fs::exists(q + ".bad"));
    }
    fs::remove(queue());
    fs::remove(q + ".bad");
  }
}

TEST_F(TelemetryTest, TheQueueKeepsTheNewestHundredEvents) {
  write_queue(events_text(0, 100));
  test::LogCapture logs;
  Telemetry t(options(refused_endpoint()));
  // The queue is full with numbers 0 to 99. Adding number 100 makes 101, so the oldest, number 0,
  // goes and number 1 becomes the front.
  EXPECT_FALSE(t._post(event("launch", 100)));
  auto events = read_telemetry_queue(queue_text()).events;
  ASSERT_EQ(events.size(), Telemetry::kQueueCap);
  EXPECT_EQ(events.front().at("n").as_int(), 1);
  EXPECT_EQ(events.back().at("event").as_text(), "launch");
  EXPECT_TRUE(
      logs.has("WARNING", "Telemetry: the queue holds at most 100 events; dropped the 1 oldest"));

  // A longer file from elsewhere is cut to the newest hundred when flushed.
  write_queue(events_text(0, 150));
  auto http = std::make_shared<test::FakeHttpClient>();
  http->answers.push_back(test::FakeHttpClient::Answer::fail(HttpFailure::Timeout));
  Telemetry offline(options("https://telemetry.test:8443", http));
  offline._flush_queue();
  events = read_telemetry_queue(queue_text()).events;
  ASSERT_EQ(events.size(), 100u);
  // Of the 150 events, 0 to 49 are dropped and 50 to 99 of the second half's hundred follow from
  // 50 on. The cut comes before sending, hence 100 requests and not 150.
  EXPECT_EQ(events.front().at("n").as_int(), 50);
  EXPECT_EQ(http->count(), 100u);
}

TEST_F(TelemetryTest, EntriesThatAreNotObjectsAreLeftOut) {
  write_queue(R"([1, {"event": "old", "n": 0}, "text", null])");
  auto http = std::make_shared<test::FakeHttpClient>();
  test::LogCapture logs;
  Telemetry t(options("https://telemetry.test:8443", http));
  t._flush_queue();
  ASSERT_EQ(http->count(), 1u);
  EXPECT_EQ(http->requests[0].body, R"({"event": "old", "n": 0})");
  EXPECT_EQ(http->requests[0].url, "https://telemetry.test:8443/api/v1/telemetry");
  EXPECT_EQ(http->requests[0].content_type, "application/json");
  // The three other entries are not written back, so once the one object is delivered nothing is
  // left to keep and the file goes.
  EXPECT_FALSE(fs::exists(queue()));
  EXPECT_TRUE(
      logs.has("WARNING", "Telemetry: left out 3 queued entries that are not JSON objects"));
}

TEST_F(TelemetryTest, EventsQueuedDuringAFlushAreKeptAfterIt) {
  // Every number is followed by a space, so "session9" can be appended directly to give the text
  // that queued() returns.
  std::string old1_to_99;
  for (int i = 1; i < 100; ++i) old1_to_99 += "old" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    int queued;
    std::vector<int> statuses;  // of the flush's posts in turn; the last repeats
    std::string left;
    bool dropped;  // "dropped the 1 oldest" is logged
  };
  // In the first case old0 gets 500 and stays, old1 gets 200 and leaves, and session9 follows. In
  // the second, 100 kept events and the new one make 101, so old0 is dropped. In the third, old0
  // is delivered, and 99 + 1 fits the cap: an event that was delivered must not be reported as
  // dropped.
  const Case cases[] = {
      {"the second of two delivered", 2, {500, 200}, "old0 session9", false},
      {"a full queue, none delivered", 100, {500}, old1_to_99 + "session9", true},
      {"a full queue, the first delivered", 100, {200, 500}, old1_to_99 + "session9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_queue(events_text(0, c.queued));
    auto http = std::make_shared<test::FakeHttpClient>();
    for (const int status : c.statuses) {
      http->answers.push_back(test::FakeHttpClient::Answer::reply(status));
    }
    // The send hook is set up before the Telemetry object exists, so it reaches the object through
    // this pointer, which is filled in before the flush starts.
    Telemetry* self = nullptr;
    bool once = false;
    // While the flush sends its first event, the session event fails on
    // another thread and is queued.
    http->on_send = [&](const HttpRequest&) {
      if (once) return;
      once = true;
      // The join keeps the flush inside its send until the event is queued. A flush that held a
      // lock needed by _enqueue while sending would never get past this point.
      std::thread([&] { self->_enqueue(event("session", 9)); }).join();
    };
    test::LogCapture logs;
    Telemetry t(options("https://telemetry.test:8443", http));
    self = &t;
    t._flush_queue();
    EXPECT_EQ(queued(), c.left);
    EXPECT_EQ(
        logs.has("WARNING", "Telemetry: the queue holds at most 100 events; dropped the 1 oldest"),
        c.dropped);
  }
}

TEST_F(TelemetryTest, NothingIsSentOrStoredWithoutAServiceOrASession) {
  auto http = std::make_shared<test::FakeHttpClient>();
  test::LogCapture logs;
  {
    Telemetry t(options("", http));
    t.start_session("abc");
    // The second start must not log the message again; the count below expects it exactly once.
    t.start_session("abc");
    t.end_session("abc");
  }
  EXPECT_EQ(http->count(), 0u);
  EXPECT_FALSE(fs::exists(queue()));
  int lines = 0;
  for (const std::string& r : logs.records()) {
    lines += r == "INFO: Telemetry: no service configured in this build; no events are sent";
  }
  EXPECT_EQ(lines, 1);

  // A configured service, but no session started.
  {
    Telemetry t(options("https://telemetry.test:8443", http));
    // Without a start there is no time to measure from, so no session event is made, and
    // destroying the object adds none.
    t.end_session("abc");
  }
  EXPECT_EQ(http->count(), 0u);
}

TEST_F(TelemetryTest, AShortSessionLastsZeroSeconds) {
  auto http = std::make_shared<test::FakeHttpClient>();
  {
    Telemetry t(options("https://telemetry.test:8443", http));
    t.start_session("abc");
    t.end_session("abc");
    // Waits for the post to finish, so that the request is recorded before the object is destroyed
    // and its exit wait begins.
    EXPECT_TRUE(t.wait_for_session_end(10s));
  }
  bool found = false;
  // The session event is searched for and not taken by position, because ending the session at
  // once may cancel the launch event before it is sent.
  for (const HttpRequest& r : http->requests) {
    if (r.body.find("\"session\"") != std::string::npos) {
      found = true;
      // The closing brace in the pattern makes 0 the whole number and the last field; without it,
      // text such as 0.5 would match as well.
      EXPECT_NE(r.body.find("\"duration_s\": 0}"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TelemetryTest, ExitWaitsForTheSessionEventOnlyUpToItsBound) {
  auto http = std::make_shared<test::FakeHttpClient>();
  // A service that never answers: each request runs until it is aborted.
  http->on_send = [](const HttpRequest& r) {
    while (!(r.abort && r.abort->load())) std::this_thread::sleep_for(2ms);
  };
  http->answers.push_back(test::FakeHttpClient::Answer::fail(HttpFailure::Aborted, "aborted"));
  {
    TelemetryOptions o = options("https://telemetry.test:8443", http);
    o.exit_wait = 100ms;
    Telemetry t(o);
    t.start_session("abc");
    t.end_session("abc");
    // The session post is still running after 10 ms, so the answer is false. Leaving the scope
    // then waits up to the 100 ms set above before the requests are aborted.
    EXPECT_FALSE(t.wait_for_session_end(10ms));
  }
  // Both were cut short and kept for the next start.
  const std::string q = queued();
  // The two events are looked for separately, so the test does not depend on which post ends
  // first.
  EXPECT_NE(q.find("launch"), std::string::npos) << q;
  EXPECT_NE(q.find("session"), std::string::npos) << q;
}

TEST_F(TelemetryTest, PostsThatDoNotEndAreLeftBehindAtExit) {
  auto http = std::make_shared<test::FakeHttpClient>();
  // Requests stuck where no abort reaches them (a hung file system, say).
  auto release = std::make_shared<std::atomic<bool>>(false);
  http->on_send = [release](const HttpRequest&) {
    while (!*release) std::this_thread::sleep_for(2ms);
  };
  http->answers.push_back(test::FakeHttpClient::Answer::fail(HttpFailure::Connection));
  test::LogCapture logs;
  TelemetryOptions o = options("https://telemetry.test:8443", http);
  o.exit_wait = 100ms;
  auto t = std::make_unique<Telemetry>(o);
  // Drops this copy of the client pointer. If it stayed, use_count() below could not come down to
  // 1.
  o = {};
  t->start_session("abc");
  t->end_session("abc");
  std::atomic<bool> destroyed{false};
  // The destructor runs on a thread of its own so that the test can notice when it does not
  // return, and can still release the stuck requests.
  std::thread exit([&] {
    t.reset();
    destroyed = true;
  });
  for (int i = 0; i < 1000 && !destroyed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(destroyed) << "the exit still waits";
  *release = true;
  exit.join();
  EXPECT_TRUE(
      logs.has("WARNING",
               "Telemetry: a post did not end within the exit wait; it is left to end by itself"));
  // Once they end, what they failed to send is kept for the next start.
  for (int i = 0; i < 1000 && http.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  // Only the test's own pointer is left, so the posts left behind have let go of the client. The
  // queue is read after that, and the fixture their queue path refers to must not go away sooner.
  ASSERT_EQ(http.use_count(), 1);
  const std::string q = queued();
  EXPECT_NE(q.find("launch"), std::string::npos) << q;
  EXPECT_NE(q.find("session"), std::string::npos) << q;
}

TEST_F(TelemetryTest, CertificatesAreVerifiedEvenWhenTheProfileSaysNot) {
  test::LoopbackServer trusted(telemetry_routes({200}), test::ServerTls::Loopback);
  test::LoopbackServer elsewhere(telemetry_routes({200}), test::ServerTls::OtherHost);
  // The service makes its own client, as the program's does.
  const auto options_for = [this](const test::LoopbackServer& server) {
    TelemetryOptions o = options(server.base_url());
    // With no client given, Telemetry makes its own, which is the one whose certificate checks
    // matter here.
    o.http = nullptr;
    o.verify_switch = false;
    return o;
  };
  test::LogCapture logs;
  {
    // Without the test authority in its CA bundle, the system's authorities
    // do not know the server's.
    Telemetry t(options_for(trusted));
    EXPECT_TRUE(logs.has("WARNING",
                         "Telemetry: the build profile switches certificate verification off; "
                         "the service's certificate is verified all the same"));
    EXPECT_FALSE(t._post(event("launch", 0)));
  }
  test::ScopedCaBundle trust(test::test_authority().ca);
  {
    Telemetry t(options_for(trusted));
    EXPECT_TRUE(t._post(event("launch", 1)));
  }
  {
    // The authority's certificate for another host name is refused.
    Telemetry t(options_for(elsewhere));
    EXPECT_FALSE(t._post(event("launch", 2)));
  }
  // launch0 met an unknown authority and launch2 a certificate for another host; both count as
  // failed posts and are queued. launch1 was delivered between them.
  EXPECT_EQ(queued(), "launch0 launch2");
  // The refused connection to the same server left no request: verification ends it before any
  // event data is sent.
  EXPECT_EQ(trusted.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(TelemetryQueuePath, FollowsAppdataElseTheHomeFolder) {
  const char* appdata = std::getenv("APPDATA");
  // Copied into strings because setenv and unsetenv may invalidate what getenv returned. Later the
  // pointer serves only to tell whether the variable was set.
  const std::string saved_appdata = appdata ? appdata : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("APPDATA", "/data/roaming", 1);
  EXPECT_EQ(default_telemetry_queue_path(), fs::path("/data/roaming/Verdexa/telemetry_queue.json"));
  unsetenv("APPDATA");
  setenv("HOME", "/home/plantlab", 1);
  EXPECT_EQ(default_telemetry_queue_path(),
            fs::path("/home/plantlab/Verdexa/telemetry_queue.json"));
  setenv("HOME", saved_home.c_str(), 1);
  // If the variable was not set at the start, it simply stays unset from the step above.
  if (appdata) setenv("APPDATA", saved_appdata.c_str(), 1);
}

TEST(TelemetryQueueReader, TellsArraysFromEverythingElse) {
  struct Case {
    const char* bytes;
    bool is_array;
    size_t events;
    size_t skipped;
  };
  // One invalid UTF-8 byte makes the whole text count as no array, with no events rescued from it.
  // By contrast, [{"a": 1}, [], 2] is an array with one event and two skipped entries.
  const Case cases[] = {
      {"[]", true, 0, 0},
      {R"([{"event": "launch"}, {"event": "session", "duration_s": 3}])", true, 2, 0},
      {R"([{"a": 1}, [], 2])", true, 1, 2},
      {"{}", false, 0, 0},
      {"null", false, 0, 0},
      {"", false, 0, 0},
      {"[{\"event\": \"\xff\"}]", false, 0, 0},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", false, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const TelemetryQueue q = read_telemetry_queue(c.bytes);
    EXPECT_EQ(q.is_array, c.is_array);
    EXPECT_EQ(q.events.size(), c.events);
    EXPECT_EQ(q.skipped, c.skipped);
  }
  // The 600 brackets are all closed, so this is well-formed JSON and only its depth can be the
  // reason to refuse it.
  EXPECT_FALSE(read_telemetry_queue(std::string(600, '[') + std::string(600, ']')).is_array);
}

}  // namespace
}  // namespace vx
