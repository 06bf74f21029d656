// The external dashboard: where archive entries land, the refusal of
// entries that would escape, and the whole path from a download served by
// a local nginx over HTTPS to the files under "/ui/".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/experimental/clashapi/dashboard_archive.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/clashapi/curl.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::clashapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A name that ends in '/' makes a directory entry, and `content` and `link` are then ignored.
struct Member {
  std::string name;
  std::string content;
  bool link = false;  // stored as a symbolic link to `content`
};

// A zip archive written with libzip.
std::vector<uint8_t> Zip(const std::vector<Member>& members) {
  // The process id keeps test binaries that run side by side apart. Within one process every call
  // uses the same path, so calls must not overlap; the removal before and after means no call
  // starts from an earlier archive.
  std::string path = fs::temp_directory_path() / ("dashboard-test-" + std::to_string(::getpid()) + ".zip");
  fs::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_TRUE(archive);
  for (const auto& member : members) {
    if (!member.name.empty() && member.name.back() == '/') {
      zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip does not copy the buffer and reads it only in zip_close, so `members` has to stay
    // alive until then. The last argument, 0, leaves the memory with the caller.
    zip_source_t* source = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0) << member.name;
    // The upper 16 bits of the external attributes carry the Unix mode: S_IFLNK | 0777 is 0xA1FF,
    // stored as 0xA1FF0000. The entry's data then counts as the link's target.
    if (member.link)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // The archive reaches the disk only in this call, so the file can be read back only after it.
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  fs::remove(path);
  return bytes;
}

// Folds the outcome into one string so that a table can hold successes and refusals alike. Planned
// paths are joined by spaces, an error from ListArchive gets the prefix "list: " and one from
// PlanArchive stands bare. The refusals expected below have no prefix, so they also pin down that
// listing succeeded and planning refused.
std::string Planned(const std::vector<Member>& members) {
  auto entries = ListArchive(Zip(members));
  if (!entries.ok()) return "list: " + entries.error().Text();
  auto planned = PlanArchive(*entries);
  if (!planned.ok()) return planned.error().Text();
  std::string out;
  for (const auto& file : *planned) out += (out.empty() ? "" : " ") + file.path;
  return out;
}

TEST(DashboardArchiveTest, EntriesLandInsideTheDirectory) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string want;
  };
  // A shared top directory is dropped only when everything lies below it: "dist/js/app.js" becomes
  // "js/app.js", while one file at the top keeps all paths whole. "dist/a/../b.js" would end up
  // inside the directory, yet the ".." alone is enough to refuse it.
  const Case cases[] = {
      {"one top directory is dropped", {{"dist/", ""}, {"dist/index.html", "i"}, {"dist/js/app.js", "a"}},
       "index.html js/app.js"},
      {"two top directories stay", {{"a/index.html", "i"}, {"b/app.js", "a"}}, "a/index.html b/app.js"},
      {"a top-level file keeps every path", {{"index.html", "i"}}, "index.html"},
      {"a top-level file beside one directory", {{"index.html", "i"}, {"index.html/x", "x"}},
       "index.html index.html/x"},
      {"dot elements are dropped", {{"dist/./a.js", "a"}, {"dist/b.js", "b"}}, "a.js b.js"},
      {"climbing out", {{"dist/../../etc/passwd", "x"}}, "unsafe entry name in dashboard archive: dist/../../etc/passwd"},
      {"climbing inside still refused", {{"dist/a/../b.js", "x"}}, "unsafe entry name in dashboard archive: dist/a/../b.js"},
      {"absolute", {{"/etc/passwd", "x"}}, "unsafe entry name in dashboard archive: /etc/passwd"},
      {"drive prefix", {{"C:/x.js", "x"}}, "unsafe entry name in dashboard archive: C:/x.js"},
      {"backslash", {{"dist\\..\\x.js", "x"}}, "unsafe entry name in dashboard archive: dist\\..\\x.js"},
      {"symbolic link", {{"dist/index.html", "i"}, {"dist/evil", "/etc", true}},
       "link entry in dashboard archive: dist/evil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Planned(c.members), c.want) << c.name;
  // These are the four bytes that open a zip entry and one more, so the data begins like an
  // archive but has no directory to list.
  EXPECT_FALSE(ListArchive(std::vector<uint8_t>{'P', 'K', 3, 4, 0}).ok());
}

// A file that cannot be opened reads as "", so comparing with non-empty text also fails when the
// file is missing.
std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each test gets its own nginx, which serves `web_`/files over HTTPS, and a core that keeps its
// dashboard in `ui_`. Serve has to come before StartCore, because the core fetches the archive
// while it starts.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    nginx_port_ = proxytest::FreePort();
    const std::string& d = web_.path();
    // With the master process and daemon mode off, nginx stays one foreground process, the very
    // one that `nginx_` holds. Its pid file, log and document root all lie in the temporary
    // directory.
    web_.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 16; }\n" +
                                 "http {\n access_log off;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(nginx_port_) + " ssl;\n  ssl_certificate " + pki_.leaf.cert_path +
                                 ";\n  ssl_certificate_key " + pki_.leaf.key_path + ";\n  root " + d + "/files;\n }\n}\n");
    // Serve opens its file with an ofstream, which does not create directories, so this one must
    // exist first.
    fs::create_directories(d + "/files");
    nginx_ = std::make_unique<tlstest::Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    // The core downloads during its start, so nginx has to accept connections before any test body
    // runs.
    ASSERT_TRUE(proxytest::WaitListening(nginx_port_));
    // Only the path is set; the directory is not created, so a test can choose whether the core
    // finds one at start. It lies in `dir_` beside core.log, which the checks for climbing paths
    // and staging leftovers rely on.
    ui_ = dir_.path() + "/ui";
  }
  void TearDown() override {
    // TearDown runs even after SetUp skipped or failed, when there is no started core to close.
    if (started_) {
      EXPECT_FALSE(core_.Close());
    }
  }

  // Writing the same name again replaces what the core's fixed URL returns. The temporary stream
  // closes at the end of the statement, so the whole archive is on disk before the next request.
  void Serve(const std::string& name, const std::vector<Member>& members) {
    auto bytes = Zip(members);
    std::ofstream(web_.path() + "/files/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A core whose dashboard comes from `name` on the local nginx.
  void StartCore(const std::string& name) {
    std::string url = "https://127.0.0.1:" + std::to_string(nginx_port_) + "/" + name;
    // Port 0 lets the system choose the controller's port; requests take the address from
    // `core_.Base()`.
    std::string api = R"("external_controller": "127.0.0.1:0", "external_ui": ")" + ui_ +
                      R"(", "external_ui_download_url": ")" + url + "\"";
    // nginx presents the leaf certificate of `pki_`, so the core is given that PKI's CA
    // certificate for the HTTPS download.
    std::string more = R"("certificate": {"store": "none", "certificate_path": [")" + pki_.ca.cert_path + "\"]}";
    Error err = core_.Start(experimental_testing::CoreDocument(dir_.path(), api, more));
    // A failed ASSERT leaves only this helper, not the test that called it. `started_` then stays
    // false and TearDown does not call Close.
    ASSERT_FALSE(err) << err.Text();
    started_ = true;
  }
  // ParseCurl needs the header block that -i prints. Redirects are not followed, so a 301 can be
  // checked itself. curl gives up after 20 s, before RunPeer's 25 s; with no output at all the
  // status is 0.
  testing::Reply Curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + core_.Base() + path);
    return testing::ParseCurl(testing::RunPeer(argv, 25s).out);
  }
  std::string CoreLog() { return ReadText(dir_.path() + "/core.log"); }

  tlstest::Pki pki_;
  tlstest::TempDir web_;
  std::unique_ptr<tlstest::Peer> nginx_;
  uint16_t nginx_port_ = 0;
  cachefile::testing::TempDir dir_;
  std::string ui_;
  experimental_testing::StartedCore core_;
  bool started_ = false;
};

TEST_F(DashboardTest, DownloadedAtStartAndServedUnderUI) {
  Serve("ui.zip", {{"dist/index.html", "<h1>dash</h1>"}, {"dist/assets/app.js", "run()"}});
  StartCore("ui.zip");
  EXPECT_EQ(ReadText(ui_ + "/index.html"), "<h1>dash</h1>");

  testing::Reply redirect = Curl("/ui");
  EXPECT_EQ(redirect.status, 301);
  // ParseCurl lower-cases the headers and ends each with a line feed, so the "\n" here also proves
  // that nothing follows "/ui/".
  EXPECT_NE(redirect.headers.find("location: /ui/\n"), std::string::npos) << redirect.headers;
  testing::Reply index = Curl("/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>dash</h1>");
  testing::Reply script = Curl("/ui/assets/app.js");
  EXPECT_EQ(script.body, "run()");
  EXPECT_NE(script.headers.find("content-type: text/javascript"), std::string::npos);
  EXPECT_EQ(Curl("/ui/assets").status, 301);
  EXPECT_EQ(Curl("/ui/missing.js").status, 404);
  // The path cannot climb out of the dashboard directory.
  EXPECT_EQ(Curl("/ui/%2e%2e/core.log", {"--path-as-is"}).status, 404);
  // Without --path-as-is curl would resolve the dots itself and never send them. core.log does
  // exist one level above `ui_`, so a 404 for the encoded path above is not just a missing file.
  EXPECT_EQ(Curl("/ui/../../core.log", {"--path-as-is"}).status, 404);
}

TEST_F(DashboardTest, BadArchivesAreRefusedAndTheOldDashboardKept) {
  // keep.js is in this archive only, so the later steps can tell whether files absent from a new
  // archive survive.
  Serve("ui.zip", {{"dist/index.html", "old"}, {"dist/keep.js", "kept"}});
  StartCore("ui.zip");
  ASSERT_EQ(ReadText(ui_ + "/index.html"), "old");
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string message;
  };
  // Both lists begin with a valid index.html holding "new". If files were written before the whole
  // archive had been checked, "old" would be gone.
  const Case cases[] = {
      {"climbing", {{"dist/index.html", "new"}, {"dist/../../escaped.txt", "x"}},
       "unsafe entry name in dashboard archive: dist/../../escaped.txt"},
      {"link", {{"dist/index.html", "new"}, {"dist/etc", "/etc", true}}, "link entry in dashboard archive: dist/etc"},
  };
  for (const auto& c : cases) {
    Serve("ui.zip", c.members);
    testing::Reply reply = Curl("/upgrade/ui", {"-X", "POST"});
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_EQ(reply.body, "{\"message\":\"" + c.message + "\"}\n") << c.name;
    EXPECT_EQ(ReadText(ui_ + "/index.html"), "old") << c.name;
    EXPECT_EQ(ReadText(ui_ + "/keep.js"), "kept") << c.name;
  }
  // Taken as it stands below `ui_`, "dist/../../escaped.txt" leads to this path: the first ".."
  // cancels "dist", the second leaves `ui_`.
  EXPECT_FALSE(fs::exists(dir_.path() + "/escaped.txt"));
  // fs::exists follows links, so a link to /etc would be found here as well as a plain file.
  EXPECT_FALSE(fs::exists(ui_ + "/etc"));

  // A missing archive fails with the status line and changes nothing.
  fs::remove(web_.path() + "/files/ui.zip");
  testing::Reply missing = Curl("/upgrade/ui", {"-X", "POST"});
  EXPECT_EQ(missing.status, 500);
  // The 404 is what nginx told the core; the controller's own answer is a 500 that quotes it.
  EXPECT_EQ(missing.body, "{\"message\":\"download external ui failed: 404 Not Found\"}\n");

  // A good one replaces the files it holds and keeps the others; nothing
  // of the staging directory stays behind.
  Serve("ui.zip", {{"dist/index.html", "new"}});
  testing::Reply upgraded = Curl("/upgrade/ui", {"-X", "POST"});
  EXPECT_EQ(upgraded.status, 200);
  EXPECT_EQ(upgraded.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ReadText(ui_ + "/index.html"), "new");
  EXPECT_EQ(ReadText(ui_ + "/keep.js"), "kept");
  // The iterator does not descend, so this looks at the direct children of `dir_`, the siblings of
  // `ui_`.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("staging"), std::string::npos) << entry.path();
  EXPECT_NE(CoreLog().find("updated external UI"), std::string::npos);
}

// The directory must be filled before StartCore. The served archive holds a different index.html,
// so a download that overwrote the file would show as "downloaded".
TEST_F(DashboardTest, FilledDirectoryIsLeftAloneAtStart) {
  fs::create_directories(ui_);
  std::ofstream(ui_ + "/index.html") << "mine";
  Serve("ui.zip", {{"index.html", "downloaded"}});
  StartCore("ui.zip");
  EXPECT_EQ(ReadText(ui_ + "/index.html"), "mine");
}

}  // namespace
}  // namespace quorlane::clashapi
