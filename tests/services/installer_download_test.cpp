/*
 * Checks how an installer is downloaded into a folder: under which name and mode it is written,
 * which sizes and checksums are refused, and which older installers are removed afterwards. Most
 * tests use the fixture, whose `download` fetches a path from an HTTPS loopback server into a
 * temporary folder and whose `files` shows what is left there. The test of two downloads at once
 * uses a fake client instead, as it must hold one transfer open while another completes. The
 * fixture's progress and abort flag are shared by all downloads of one test, so a test that loops
 * over cases has to lower the flag again.
 */
#include "services/installer_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "loopback_server.h"
#include "support/fake_http_client.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// 70000 bytes, A to Z over and over. The length matters: the limits of 70000 and 69999 bytes and
// the error texts below are built on it.
const std::string kInstaller = [] {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>('A' + i % 26);
  return bytes;
}();

// Three forms of announced length: the word "default" leaves the key out and the server sends the
// true length, a null Value makes it announce none, and any other text is announced as given,
// right or wrong.
Value installer_answer(Value content_length = Value(std::string("default"))) {
  ValueMap a;
  a["body"] = Value(kInstaller);
  if (!(content_length.is_text() && content_length.as_text() == "default")) {
    a["content_length"] = content_length;
  }
  return Value(std::move(a));
}

// The answers of the fixture's server. /short announces 90000 bytes but has 70000, so the transfer
// ends 20000 bytes early; /bad-length announces something that is not a number.
Value routes() {
  ValueMap m;
  m["/setup"] = installer_answer();
  m["/no-length"] = installer_answer(Value());
  m["/bad-length"] = installer_answer(Value("12abc"));
  m["/short"] = installer_answer(Value("90000"));
  ValueMap missing;
  missing["status"] = Value(404);
  missing["body"] = Value("gone");
  m["/missing"] = Value(std::move(missing));
  // {port} stands for the server's own port, which is not yet known when the routes are written.
  const auto redirect = [](const std::string& to) {
    ValueMap r;
    r["status"] = Value(302);
    r["headers"] = Value::list({Value::list({Value("Location"), Value(to)})});
    return Value(std::move(r));
  };
  m["/moved"] = redirect("https://127.0.0.1:{port}/setup");
  m["/to-plain"] = redirect("http://127.0.0.1:{port}/setup");
  ValueMap hang;
  hang["hang"] = Value(true);
  m["/hang"] = Value(std::move(hang));

  // Sizes beyond any installer: a terabyte announced (and 200 kB sent), an
  // endless chunked body, a chunked body longer than the length beside it.
  const auto answer = [](const std::string& body, int repeat, bool chunked) {
    ValueMap a;
    a["body"] = Value(body);
    a["repeat"] = Value(repeat);
    a["chunked"] = Value(chunked);
    return a;
  };
  ValueMap huge = answer("0123456789", 20000, false);
  huge["content_length"] = Value("1000000000000");
  // Stored as a copy, since the same map is changed and used again for the next route.
  m["/huge"] = Value(huge);
  // A 1 with 30 zeros; a signed 64-bit integer ends near 9.2 x 10^18, so a plain conversion of
  // this length would overflow.
  huge["content_length"] = Value("1" + std::string(30, '0'));
  m["/beyond-int64"] = Value(std::move(huge));
  ValueMap endless = answer(std::string(65536, 'x'), 1, true);
  endless["endless"] = Value(true);
  m["/endless"] = Value(std::move(endless));
  ValueMap beyond = answer(kInstaller, 1, true);
  // The body is sent in chunks and has 70000 bytes, while the header beside it claims 1000.
  beyond["headers"] = Value::list({Value::list({Value("Content-Length"), Value("1000")})});
  m["/beyond-length"] = Value(std::move(beyond));
  m["/empty"] = Value(answer("", 1, false));
  m["/empty-chunked"] = Value(answer("", 1, true));
  return Value(std::move(m));
}

// Sets `flag` after `bound` unless it ends first: a download that knows no
// limit is cut off before it fills the disk.
class AbortAfter {
 public:
  // The caller's flag is held by reference and must outlive this object. The thread starts here,
  // as the last member to be built.
  AbortAfter(std::atomic<bool>& flag, std::chrono::seconds bound)
      : thread_([this, &flag, bound] {
          std::unique_lock lock(mutex_);
          // The predicate form returns the value of `done_`, so false means that the bound passed
          // first; a spurious wake-up does not raise the flag.
          if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) flag = true;
        }) {}
  // Ends the wait early and joins, so the flag is not written to once the destructor has returned.
  // `done_` is set under the mutex, otherwise the notification could fall between the thread's
  // check and its wait and be lost.
  ~AbortAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Must stay the last member: members are built in the order of declaration, and the thread uses
  // the three above at once.
  std::thread thread_;
};

// Each test gets its own server, client and empty folder. The client trusts the test authority and
// is not allowed plain HTTP.
class InstallerDownload : public ::testing::Test {
 protected:
  InstallerDownload()
      : server(routes(), test::ServerTls::Loopback),
        http(make_curl_client({.ca_bundle = test::test_authority().ca.string()})) {}

  // Leaves the outcome in `progress` even when it throws, so tests can look at the bytes received
  // by a failed download.
  fs::path download(const std::string& path, const std::string& sha256 = "",
                    int64_t max_bytes = kMaxInstallerBytes) {
    InstallerDownloadRequest r;
    r.url = server.base_url() + path;
    r.folder = folder.path();
    r.sha256 = sha256;
    r.max_bytes = max_bytes;
    return download_installer(*http, r, progress, abort);
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder.path())) out.push_back(e.path());
    return out;
  }

  test::LoopbackServer server;
  std::unique_ptr<HttpClient> http;
  test::TempDir folder;
  DownloadProgress progress;
  std::atomic<bool> abort{false};
};

TEST_F(InstallerDownload, WritesACheckedInstallerUnderANewName) {
  // With the right checksum given, the download has to pass that check as well before the path is
  // returned.
  const fs::path first = download("/setup", sha256_hex(kInstaller));
  EXPECT_EQ(test::read_file(first), kInstaller);
  EXPECT_EQ(first.parent_path(), folder.path());
  EXPECT_EQ(first.filename().string().rfind("verdexa-setup-", 0), 0u);
  EXPECT_EQ(first.extension(), ".exe");
  EXPECT_EQ(progress.received, static_cast<int64_t>(kInstaller.size()));
  EXPECT_EQ(progress.total, static_cast<int64_t>(kInstaller.size()));

  // Without an announced length or a checksum, and through an HTTPS redirect.
  const fs::path second = download("/no-length");
  // The first download left 70000 here, so a total of 0 also shows that each download starts the
  // progress afresh.
  EXPECT_EQ(progress.total, 0);
  EXPECT_EQ(test::read_file(second), kInstaller);
  const fs::path third = download("/moved");
  EXPECT_EQ(test::read_file(third), kInstaller);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  // Each successful download removes the installers of the ones before.
  EXPECT_EQ(files(), std::vector<fs::path>{third});
}

TEST_F(InstallerDownload, TheInstallerIsTheOwnersAndEarlierOnesGoAfterTheNextSuccess) {
  // Under this mask a file created in the ordinary way would be readable by everyone (0644), so
  // the 0600 expected below must come from the download itself. The mask belongs to the whole
  // process and is put back at the end.
  const mode_t saved = umask(022);
  // Left by earlier runs, beside files that only look like it.
  test::write_file(folder / "verdexa-setup-abcd1234.exe", "old installer");
  test::write_file(folder / "verdexa-setup-0000zzzz.exe", "older installer");
  // Near misses of the pattern, which is eight lower-case letters or digits and then .exe: too
  // short, in capitals, and with another extension.
  const std::vector<std::string> others = {"verdexa-setup-abc.exe", "verdexa-setup-ABCD1234.exe",
                                           "verdexa-setup-abcd1234.msi", "notes.txt"};
  for (const std::string& name : others) test::write_file(folder / name, "keep");
  // The name fits the pattern, but it is a folder, and only files may be removed.
  fs::create_directory(folder / "verdexa-setup-folder12.exe");
  const auto names = [this] {
    std::set<std::string> out;
    for (const fs::path& f : files()) out.insert(f.filename().string());
    return out;
  };
  std::set<std::string> kept(others.begin(), others.end());
  kept.insert("verdexa-setup-folder12.exe");

  // A failed download removes nothing of theirs.
  EXPECT_THROW(download("/missing"), RuntimeError);
  // Four near misses and the folder are kept anyway; the other 2 are the old installers, which are
  // still there after a failure.
  EXPECT_EQ(names().size(), kept.size() + 2);

  const fs::path installer = download("/setup", sha256_hex(kInstaller));
  EXPECT_EQ(fs::status(installer).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  kept.insert(installer.filename().string());
  EXPECT_EQ(names(), kept);
  umask(saved);
}

TEST_F(InstallerDownload, AnyFailureLeavesNoFileBehind) {
  struct Case {
    const char* path;
    std::string sha256;
    std::string error;  // "" : any text
  };
  // The failures come at different stages: the status, the announced length, the end of the body,
  // a redirect to plain HTTP, and the checksum after all bytes arrived.
  const Case cases[] = {
      {"/missing", "", "404 Client Error: Not Found"},
      {"/bad-length", "", ""},
      {"/short", "", ""},
      {"/to-plain", "", ""},
      {"/setup", sha256_hex("something else"),
       "The installer's SHA-256 checksum differs from the one the update server sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      download(c.path, c.sha256);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_STRNE(e.what(), "");
    }
    // Checked for each case, because they share one folder and a file left by one would be blamed
    // on the next.
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(InstallerDownload, ItsSizeIsBoundedByTheLimitAndTheAnnouncedLength) {
  const int64_t size = static_cast<int64_t>(kInstaller.size());
  struct Case {
    const char* path;
    int64_t limit;
    std::string error;  // "": downloaded
    // The most that may have been counted when the download ends; 0 means it was refused on its
    // headers.
    int64_t most_received;
  };
  // The limit is inclusive: 70000 bytes pass a limit of 70000. With 69999, an announced length is
  // refused before any body is taken, while an unannounced one is noticed as the body grows, with
  // at most 69999 bytes counted.
  const Case cases[] = {
      {"/setup", size, "", size},
      {"/no-length", size, "", size},
      {"/setup", size - 1,
       "The download announces 70000 bytes, more than an installer may have (69999 bytes)", 0},
      {"/no-length", size - 1,
       "The download grows past the most an installer may have (69999 bytes)", size - 1},
      {"/huge", kMaxInstallerBytes,
       "The download announces 1000000000000 bytes, more than an installer may have (1 GiB)", 0},
      {"/beyond-int64", kMaxInstallerBytes,
       "The download announces 1" + std::string(30, '0') +
           " bytes, more than an installer may have (1 GiB)",
       0},
      {"/endless", 1 << 20, "The download grows past the most an installer may have (1 MiB)",
       1 << 20},
      {"/beyond-length", kMaxInstallerBytes,
       "The download sends more than the 1000 bytes it announced", 1000},
      {"/empty", kMaxInstallerBytes, "The download is empty", 0},
      {"/empty-chunked", kMaxInstallerBytes, "The download is empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    // The guard of an earlier case may have raised the flag, which would cancel this download at
    // once.
    abort = false;
    AbortAfter guard(abort, std::chrono::seconds(30));
    try {
      const fs::path installer = download(c.path, "", c.limit);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(test::read_file(installer), kInstaller);
      // Cleared away so that the check for an empty folder holds for successful cases too.
      fs::remove(installer);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_LE(progress.received, c.most_received);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(InstallerDownload, TheAbortFlagEndsItAsCancelled) {
  // Raised before the download begins, so the test does not depend on timing.
  abort = true;
  try {
    download("/hang");
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::Aborted);
  }
  EXPECT_TRUE(files().empty());
}

// Two downloads at once in one folder (program instances, or downloads of
// one): neither removes the other's file, partial or checked; a download
// removes only the installers no download holds, and only once every check
// of its own passed.
TEST(InstallerDownloads, TwoAtOnceKeepEachOthersInstaller) {
  test::TempDir folder;
  const auto names = [&folder] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder.path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  };
  // Another instance's installer, which it holds, and one that no one holds.
  const fs::path others = folder / "verdexa-setup-others01.exe";
  test::write_file(others, "another instance's installer");
  // flock ties the lock to this open file, not to the process, so it holds against downloads in
  // the same process and plays the part of another instance.
  const int other_lock = ::open(others.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(other_lock, LOCK_EX | LOCK_NB), 0);
  test::write_file(folder / "verdexa-setup-leftover.exe", "left by an earlier run");

  using Answer = test::FakeHttpClient::Answer;
  test::FakeHttpClient http;
  http.answers = {Answer::reply(200, "slow installer"), Answer::reply(200, "quick installer")};
  std::mutex mutex;
  std::condition_variable changed;
  bool slow_waits = false, quick_done = false;
  // Holds the first download inside its send until `quick_done` is set. The second caller finds
  // `slow_waits` already true and passes; it can take the mutex because the waiting thread gives
  // it up while it waits.
  http.on_send = [&](const HttpRequest&) {
    std::unique_lock lock(mutex);
    if (slow_waits) return;
    slow_waits = true;
    changed.notify_all();
    changed.wait(lock, [&] { return quick_done; });
  };
  // Each call has its own progress and abort flag, so two threads share just the client and the
  // folder. The checksum is that of the expected body, so a mix-up of the two answers would fail.
  const auto download = [&](const std::string& body,
                            std::function<void(const fs::path&)> verify = {}) {
    InstallerDownloadRequest r;
    r.url = "https://updates.test/setup";
    r.folder = folder.path();
    r.sha256 = sha256_hex(body);
    r.verify = std::move(verify);
    DownloadProgress progress;
    const std::atomic<bool> abort{false};
    return download_installer(http, r, progress, abort);
  };

  fs::path slow;
  std::thread first([&] { slow = download("slow installer"); });
  {
    std::unique_lock lock(mutex);
    // The quick download may start only once the slow one is inside its send; otherwise it could
    // itself become the one that waits.
    changed.wait(lock, [&] { return slow_waits; });
  }
  const fs::path quick = download("quick installer");
  // The slow one's partial file and the held installer stay; the one left
  // behind goes.
  EXPECT_EQ(names().size(), 3u);
  EXPECT_TRUE(names().count(quick.filename().string()));
  EXPECT_TRUE(names().count(others.filename().string()));
  {
    std::lock_guard lock(mutex);
    quick_done = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(test::read_file(slow), "slow installer");
  EXPECT_EQ(test::read_file(quick), "quick installer");
  // The slow download finishes last, yet the quick one's installer is still there.
  EXPECT_EQ(names(), (std::set<std::string>{slow.filename().string(), quick.filename().string(),
                                            others.filename().string()}));

  // A download whose own check fails removes nothing but its file.
  EXPECT_THROW(download("quick installer", [](const fs::path&) { throw RuntimeError("unsigned"); }),
               RuntimeError);
  EXPECT_EQ(names().size(), 3u);

  // One begun after both were checked replaces them; the other instance's
  // installer goes only once no one holds it.
  std::string checked_when_verified;
  // Notes the folder's contents while its own check is running: the slow installer must still be
  // present then, which shows that removal comes after `verify`.
  const fs::path later = download("quick installer", [&](const fs::path&) {
    for (const std::string& n : names()) checked_when_verified += n + " ";
  });
  EXPECT_NE(checked_when_verified.find(slow.filename().string()), std::string::npos);
  EXPECT_EQ(names(),
            (std::set<std::string>{later.filename().string(), others.filename().string()}));
  ::close(other_lock);
  // Closing the descriptor released the lock, so the next success removes that installer along
  // with the previous one.
  const fs::path last = download("quick installer");
  EXPECT_EQ(names(), std::set<std::string>{last.filename().string()});
}

TEST(Sha256, OfKnownBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vx
