#include "services/installer_download.h"

#include <gtest/gtest.h>

#include "loopback_server.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

const std::string kInstaller = [] {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>('A' + i % 26);
  return bytes;
}();

Value installer_answer(Value content_length = Value(std::string("default"))) {
  ValueMap a;
  a["body"] = Value(kInstaller);
  if (!(content_length.is_text() && content_length.as_text() == "default")) {
    a["content_length"] = content_length;
  }
  return Value(std::move(a));
}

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
  return Value(std::move(m));
}

class InstallerDownload : public ::testing::Test {
 protected:
  InstallerDownload()
      : server(routes(), test::ServerTls::Loopback),
        http(make_curl_client({.ca_bundle = test::test_authority().ca.string()})) {}

  fs::path download(const std::string& path, const std::string& sha256 = "") {
    InstallerDownloadRequest r;
    r.url = server.base_url() + path;
    r.folder = folder.path();
    r.sha256 = sha256;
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
  const fs::path first = download("/setup", sha256_hex(kInstaller));
  EXPECT_EQ(test::read_file(first), kInstaller);
  EXPECT_EQ(first.parent_path(), folder.path());
  EXPECT_EQ(first.filename().string().rfind("verdexa-setup-", 0), 0u);
  EXPECT_EQ(first.extension(), ".exe");
  EXPECT_EQ(progress.received, static_cast<int64_t>(kInstaller.size()));
  EXPECT_EQ(progress.total, static_cast<int64_t>(kInstaller.size()));

  // Without an announced length or a checksum, and through an HTTPS redirect.
  const fs::path second = download("/no-length");
  EXPECT_EQ(progress.total, 0);
  EXPECT_EQ(test::read_file(second), kInstaller);
  const fs::path third = download("/moved");
  EXPECT_EQ(test::read_file(third), kInstaller);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(files().size(), 3u);
}

TEST_F(InstallerDownload, AnyFailureLeavesNoFileBehind) {
  struct Case {
    const char* path;
    std::string sha256;
    std::string error;  // "" : any text
  };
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
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(InstallerDownload, TheAbortFlagEndsItAsCancelled) {
  abort = true;
  try {
    download("/hang");
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::Aborted);
  }
  EXPECT_TRUE(files().empty());
}

TEST(Sha256, OfKnownBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vx
