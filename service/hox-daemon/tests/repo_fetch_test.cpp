// Package repositories: the package reference, the local store lookup, the HTTP
// download against python's http.server on loopback, and the manager's ordered fetch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <toml++/toml.h>

#include "daemon_test_support.h"
#include "hox_daemon/repo/http.h"
#include "hox_daemon/repo/local.h"
#include "hox_daemon/repo/manager.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "quil_platform/process.h"

namespace hox_daemon::test::repo_fetch_test {
namespace {
using repo::RepoPackageInfo;
using quil_base::ErrorCode;
using namespace std::chrono_literals;

TEST(RepoPackageInfoTest, SplitsFidText) {
  struct Case {
    const char* text;
    const char* file_name;
    const char* fid;
    std::optional<std::string> inner;
  };
  const Case cases[] = {{"D/a/b.zip", "D_a_b.zip", "D", "a/b.zip"}, {"D", "D", "D", std::nullopt}, {"D/", "D_", "D", ""}};
  for (const Case& c : cases) {
    auto info = RepoPackageInfo::new_info(c.text);
    EXPECT_EQ(info.file_name, c.file_name);
    EXPECT_EQ(info.fid, c.fid);
    EXPECT_EQ(info.inner_path, c.inner);
  }
  EXPECT_EQ(RepoPackageInfo::new_info("D/a/b.zip").debug_string(),
            R"(RepoPackageInfo { file_name: "D_a_b.zip", fid: "D", inner_path: Some("a/b.zip") })");
}

TEST(LocalRepoTest, CandidatesInOrderAndPlainComponentsOnly) {
  TempDir tmp;
  fs::path store = tmp.path() / "store";
  repo::LocalRepo local(store.string());
  auto info = RepoPackageInfo::new_info("F/bin/pkg");
  fs::path out = tmp.path() / "out";
  // Each row adds one candidate (in reverse preference order); the best present wins.
  const char* candidates[] = {"F_bin_pkg.tar.gz", "F_bin_pkg.zip", "F_bin_pkg", "F/bin/pkg.tar", "F/bin/pkg.zip",
                              "F/bin/pkg"};
  auto r = local.fetch(info, out, std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::NotFound);
  for (const char* c : candidates) {
    write_text(store / c, c);
    ASSERT_TRUE(local.fetch(info, out, std::chrono::steady_clock::now() + 10s)) << c;
    EXPECT_EQ(read_text(out), c);
  }
  // A folder under a candidate name is found, and the copy fails without a target file.
  fs::remove(out);
  fs::create_directories(store / "G");
  auto dir = local.fetch(RepoPackageInfo::new_info("G"), out, std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code(), quil_base::ErrorCode::IoError);
  EXPECT_FALSE(fs::exists(out));
  // Names that would leave the store find nothing.
  write_text(tmp.path() / "secret", "s");
  EXPECT_FALSE(local.find_package("../secret"));
  EXPECT_FALSE(local.find_package("F/../../secret"));
  EXPECT_EQ(repo::LocalRepo(std::nullopt, tmp.path()).local_store(), tmp.path() / "repo_store");
}

// Runs inside a private mount namespace (started by the next test) where the folder
// named by QUIL_TEST_FULL_DISK is a 64 KiB tmpfs: a package copied there from the store
// fills it.
TEST(LocalRepoTest, FullDiskInsideNamespace) {
  const char* small = std::getenv("QUIL_TEST_FULL_DISK");
  if (!small) GTEST_SKIP() << "run by AFullDiskSaysNoSpaceLeft";
  TempDir tmp;
  const fs::path store = tmp.path() / "store";
  write_text(store / "F" / "pkg.zip", std::string(1 << 20, 'p'));
  write_text(store / "F" / "tiny.zip", "tiny");
  repo::LocalRepo local(store.string());
  const fs::path out = fs::path(small) / "pkg.zip";
  auto r = local.fetch(RepoPackageInfo::new_info("F/pkg"), out, std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::IoError);
  EXPECT_EQ(r.error().msg(), "copy file to target failed! from=" + (store / "F" / "pkg.zip").string() + ", to=" +
                                 out.string() + ", err=" + std::make_error_code(std::errc::no_space_on_device).message());
  // Nothing is left on the full disk, and once there is room a copy succeeds.
  EXPECT_TRUE(fs::is_empty(small));
  ASSERT_TRUE(local.fetch(RepoPackageInfo::new_info("F/tiny"), fs::path(small) / "tiny.zip",
                          std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(read_text(fs::path(small) / "tiny.zip"), "tiny");
}

TEST(LocalRepoTest, AFullDiskSaysNoSpaceLeft) {
  TempDir tmp;
  const fs::path small = tmp.path() / "small";
  fs::create_directories(small);
  auto exe = quil_platform::current_exe();
  ASSERT_TRUE(exe.has_value());
  quil_platform::process::Command cmd{{"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                       "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; QUIL_TEST_FULL_DISK=\"$1\" "
                                       "exec \"$2\" --gtest_filter=LocalRepoTest.FullDiskInsideNamespace",
                                       "sh", small.string(), exe->string()}};
  cmd.stdout_file = tmp.path() / "inner.out";
  cmd.stderr_file = tmp.path() / "inner.err";
  auto child = quil_platform::process::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  auto st = child->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(st.has_value() && st->has_value());
  if ((*st)->code == 77 || ((*st)->code == 1 && read_text(cmd.stdout_file).empty()))
    GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << read_text(cmd.stderr_file);
  EXPECT_EQ((*st)->code, 0) << read_text(cmd.stdout_file);
  EXPECT_NE(read_text(cmd.stdout_file).find("[  PASSED  ] 1 test"), std::string::npos) << read_text(cmd.stdout_file);
  // The mount went with the namespace.
  EXPECT_TRUE(fs::is_empty(small));
}

// A python HTTP/1.1 server whose GET handler runs `do_get` (python lines indented as
// the method's body) and then ends the connection.
std::string get_server(const std::string& do_get) {
  return "import http.server, os, time\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    protocol_version = 'HTTP/1.1'\n"
         "    def log_message(self, *a): pass\n"
         "    def do_GET(self):\n" +
         do_get +
         "        self.wfile.flush()\n"
         "        self.close_connection = True\n"
         "def make_server():\n"
         "    return http.server.HTTPServer(('127.0.0.1', 0), H)\n";
}

class HttpRepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_python()) GTEST_SKIP();
    write_text(served / "F" / "bin" / "a.zip", std::string(100000, 'z') + "end");
  }
  TempDir tmp;
  fs::path served = tmp.path() / "www";
};

TEST_F(HttpRepoFixture, FetchWritesServedFileAndFallsBackToFileName) {
  PythonServer server(tmp, file_server_script(served));
  ASSERT_GT(server.port(), 0);
  repo::RepoManager manager(tmp.path());
  toml::array list;
  list.push_back(toml::table{{"type", "http"}, {"url", "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/"}});
  quil_base::log::ScopedCapture cap;
  ASSERT_TRUE(manager.load(list));
  auto file = manager.fetch("F/bin/a.zip");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, tmp.path() / "tmp" / "repo" / "F_bin_a.zip");
  EXPECT_EQ(quil_testing::run("cmp " + file->string() + " " + (served / "F/bin/a.zip").string(), nullptr, true), 0);
  // Only the file name is served: the second request finds it.
  write_text(served / "G_x.zip", "by name");
  auto by_name = manager.fetch("G/x.zip");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(read_text(*by_name), "by name");
  auto none = manager.fetch("H/none.zip");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), quil_base::ErrorCode::Failed);
  EXPECT_EQ(cap.capture().count("secret"), 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / "tmp" / "repo" / "H_none.zip"));
}

// The body shapes of a success: cut short of its Content-Length (a length error, no
// file), with neither length nor chunking (an empty body, no warning), chunked (stored,
// with the missing-length warning).
TEST_F(HttpRepoFixture, BodyShapesOfASuccess) {
  PythonServer server(tmp, get_server("        self.send_response(200)\n"
                                      "        if self.path == '/short':\n"
                                      "            self.send_header('Content-Length', '100')\n"
                                      "            self.end_headers()\n"
                                      "            self.wfile.write(b'x' * 50)\n"
                                      "        elif self.path == '/close':\n"
                                      "            self.send_header('Connection', 'close')\n"
                                      "            self.end_headers()\n"
                                      "            self.wfile.write(b'read until close')\n"
                                      "        else:\n"
                                      "            self.send_header('Transfer-Encoding', 'chunked')\n"
                                      "            self.end_headers()\n"
                                      "            self.wfile.write(b'5\\r\\nhello\\r\\n0\\r\\n\\r\\n')\n"));
  auto repo = repo::HttpRepo::new_repo(server.base());
  ASSERT_TRUE(repo);
  struct Case {
    const char* fid;
    std::optional<std::string> content;  // nullopt: the fetch fails
    size_t warnings;
  };
  const Case cases[] = {{"short", std::nullopt, 0}, {"close", "", 0}, {"chunked", "hello", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fid);
    fs::path out = tmp.path() / (std::string(c.fid) + ".zip");
    quil_base::log::ScopedCapture cap;
    auto r = repo->fetch_with_timeout(RepoPackageInfo::new_info(c.fid), out, 10s);
    EXPECT_EQ(cap.capture().count("repo http response content length had not beed set!", quil_base::log::Level::Warn),
              c.warnings);
    if (!c.content) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), quil_base::ErrorCode::IoError);
      fs::path part = out;
      part += ".part";
      EXPECT_EQ(r.error().msg(), "read bytes from repsonse but got unmatch content length! file=" + part.string() +
                                     ", write=50, content=100");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_text(out), *c.content);
  }
  // A file that cannot be made: the message ends with the system's reason.
  fs::path nowhere = tmp.path() / "no-such-folder" / "x.zip";
  auto r = repo->fetch_with_timeout(RepoPackageInfo::new_info("chunked"), nowhere, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "create local file error! file=" + nowhere.string() + ".part, " +
                                 std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// A success whose body cannot be stored ends with the reason: a write that fails (the
// local file is /dev/full), the final flush that fails (the body fit the file's buffer),
// and a chunked body that breaks off (the transfer's own error). No file is left.
TEST_F(HttpRepoFixture, StoreFailuresEndWithTheirReason) {
  PythonServer server(tmp, get_server("        self.send_response(200)\n"
                                      "        if self.path == '/cut':\n"
                                      "            self.send_header('Transfer-Encoding', 'chunked')\n"
                                      "            self.end_headers()\n"
                                      "            self.wfile.write(b'a\\r\\nhello')\n"
                                      "        else:\n"
                                      "            body = b'z' * (200000 if self.path == '/big' else 5)\n"
                                      "            self.send_header('Content-Length', str(len(body)))\n"
                                      "            self.end_headers()\n"
                                      "            self.wfile.write(body)\n"));
  auto repo = repo::HttpRepo::new_repo(server.base());
  ASSERT_TRUE(repo);
  const std::string full = std::make_error_code(std::errc::no_space_on_device).message();
  struct Case {
    const char* fid;
    bool to_full_device;
    const char* message;       // followed by the part file's name and ", "
    std::optional<std::string> reason;  // nullopt: the transfer's error text, not empty
  };
  const Case cases[] = {
      {"big", true, "write response to local file error! file=", full},
      {"small", true, "flush local file error! file=", full},
      {"cut", false, "write response to local file error! file=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fid);
    fs::path out = tmp.path() / (std::string(c.fid) + ".zip");
    fs::path part = out;
    part += ".part";
    if (c.to_full_device) fs::create_symlink("/dev/full", part);
    quil_base::log::ScopedCapture cap;
    auto r = repo->fetch_with_timeout(RepoPackageInfo::new_info(c.fid), out, 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::IoError);
    const std::string head = c.message + part.string() + ", ";
    ASSERT_TRUE(r.error().msg().starts_with(head)) << r.error().msg();
    const std::string reason = r.error().msg().substr(head.size());
    if (c.reason) {
      EXPECT_EQ(reason, *c.reason);
    } else {
      EXPECT_FALSE(reason.empty());
    }
    EXPECT_EQ(cap.capture().count(r.error().msg(), quil_base::log::Level::Error), 1u);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::is_symlink(part) || fs::exists(part));
  }
}

// A server that holds its answer back is reported every 10 s (on the project clock) with
// what is awaited, since when and when the request gives up; the answer then still lands.
TEST_F(HttpRepoFixture, AStalledServerIsReportedEveryTenSeconds) {
  quil_base::base::ScopedManualClock clock;
  const fs::path asked = tmp.path() / "asked", release = tmp.path() / "release";
  PythonServer server(tmp, get_server("        open('" + asked.string() + "', 'w').close()\n"
                                      "        while not os.path.exists('" + release.string() + "'):\n"
                                      "            time.sleep(0.02)\n"
                                      "        self.send_response(200)\n"
                                      "        self.send_header('Content-Length', '4')\n"
                                      "        self.end_headers()\n"
                                      "        self.wfile.write(b'late')\n"));
  auto repo = repo::HttpRepo::new_repo(server.base());
  ASSERT_TRUE(repo);
  quil_base::log::ScopedCapture cap;
  fs::path out = tmp.path() / "stalled.zip";
  auto fetch = std::async(std::launch::async, [&] {
    return repo->fetch_with_timeout(RepoPackageInfo::new_info("stalled"), out, 600s);
  });
  // However the test ends, the server answers and the fetch ends.
  struct Release {
    const fs::path& file;
    ~Release() { write_text(file, ""); }
  } release_at_end{release};
  // The request has reached the server, which holds it: its wait has begun.
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }));
  const std::string line = "still waiting for http repo " + server.base() + "stalled: ";
  for (int n = 1; n <= 2; ++n) {
    clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return cap.capture().count(line) == size_t(n); })) << n;
  }
  std::vector<std::string> lines;
  for (const auto& e : cap.capture().entries())
    if (e.message.starts_with(line)) lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(line + "10s since ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(line + "20s since ")) << lines[1];
  EXPECT_NE(lines[0].find(", gives up at "), std::string::npos) << lines[0];
  write_text(release, "");
  auto r = fetch.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_text(out), "late");
  EXPECT_EQ(cap.capture().count(line), 2u);
}

TEST_F(HttpRepoFixture, HttpsIsNeverDowngradedAndNamesAreRefusedForHttp) {
  PythonServer server(tmp, file_server_script(served));
  auto https = repo::HttpRepo::new_repo("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(https);
  fs::path out = tmp.path() / "a.zip";
  EXPECT_FALSE(https->fetch_with_timeout(RepoPackageInfo::new_info("F/bin/a.zip"), out, 10s));
  EXPECT_FALSE(fs::exists(out));
  auto named = repo::HttpRepo::new_repo("http://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(named);
  auto r = named->fetch_with_timeout(RepoPackageInfo::new_info("F/bin/a.zip"), out, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidParam);
  auto refused = repo::HttpRepo::new_repo("http://127.0.0.1:1/");
  auto c = refused->fetch_with_timeout(RepoPackageInfo::new_info("F"), out, 10s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), quil_base::ErrorCode::ConnectFailed);
}

// load() keeps the applied array as compact JSON: the same array again changes nothing,
// another one replaces the list, and one that does not load leaves the list it found.
TEST(RepoManagerLoadTest, ChangedAndRefusedConfigurations) {
  TempDir tmp;
  repo::RepoManager manager(tmp.path());
  quil_base::log::ScopedCapture cap;
  toml::array one;
  one.push_back(toml::table{{"type", "local"}});
  ASSERT_TRUE(manager.load(one));
  EXPECT_EQ(cap.capture().count("repo config changed! None -> [{\"type\":\"local\"}]", quil_base::log::Level::Info), 1u);
  ASSERT_TRUE(manager.load(one));
  EXPECT_EQ(cap.capture().count("repo config changed!"), 1u);
  EXPECT_EQ(cap.capture().count("will replace current repo list!"), 0u);

  toml::array two = one;
  two.push_back(toml::table{{"type", "http"}, {"url", "http://u:pw@127.0.0.1:9/x/"}});
  ASSERT_TRUE(manager.load(two));
  EXPECT_EQ(cap.capture().count("repo config changed! Some(\"[{\\\"type\\\":\\\"local\\\"}]\") -> "
                                "[{\"type\":\"local\"},{\"type\":\"http\",\"url\":\"http://127.0.0.1:9/x/\"}]"),
            1u);
  EXPECT_EQ(cap.capture().count("will replace current repo list!", quil_base::log::Level::Warn), 1u);
  EXPECT_EQ(cap.capture().count("pw@"), 0u);
  ASSERT_EQ(manager.list().size(), 2u);

  struct Case {
    const char* name;
    toml::array list;
    ErrorCode code;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown type", toml::array{toml::table{{"type", "ftp"}}}, ErrorCode::UnSupport, "unknown repo type ftp"});
  cases.push_back({"not a table", toml::array{"local"}, ErrorCode::UnSupport, "unsupport repo item format!"});
  cases.push_back({"no type", toml::array{toml::table{{"url", "http://127.0.0.1/"}}}, ErrorCode::Unknown, "invalid repo config"});
  cases.push_back({"a good item before a bad one", toml::array{toml::table{{"type", "local"}}, toml::table{{"type", 5}}},
                   ErrorCode::InvalidFormat, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manager.load(c.list);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().msg(), c.message);
    }
    ASSERT_EQ(manager.list().size(), 2u);
    EXPECT_EQ(manager.list()[1].type, repo::RepoItem::Type::Http);
  }
  // The refused arrays were never stored: the last applied one still counts as unchanged.
  const size_t changes = cap.capture().count("repo config changed!");
  ASSERT_TRUE(manager.load(two));
  EXPECT_EQ(cap.capture().count("repo config changed!"), changes);
}

TEST(RepoManagerFetchTest, AsksInOrderAndReturnsTheLastError) {
  TempDir tmp;
  repo::RepoManager manager(tmp.path());
  auto empty = manager.fetch("F");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), quil_base::ErrorCode::NotSupport);
  write_text(tmp.path() / "b" / "F.zip", "from b");
  write_text(tmp.path() / "c" / "F", "from c");
  toml::array list;
  for (const char* store : {"a", "b", "c"})
    list.push_back(toml::table{{"type", "local"}, {"local_store", (tmp.path() / store).string()}});
  ASSERT_TRUE(manager.load(list));
  write_text(tmp.path() / "tmp" / "repo" / "F", "stale");
  auto file = manager.fetch("F");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_text(*file), "from b");
  auto missing = manager.fetch("M");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().msg().find((tmp.path() / "c").string()), std::string::npos);  // the last store's error
}

// A durable fetch goes straight to the caller's path, never through the cache folder,
// with the stores asked in order as by fetch(); a failure leaves nothing there, and an
// fid that cannot name one file is refused before any store is asked.
TEST(RepoManagerFetchTest, ADurableFetchGoesStraightToTheCallersFile) {
  TempDir tmp;
  repo::RepoManager manager(tmp.path());
  write_text(tmp.path() / "b" / "F", "from b");
  toml::array list;
  for (const char* store : {"a", "b"})
    list.push_back(toml::table{{"type", "local"}, {"local_store", (tmp.path() / store).string()}});
  ASSERT_TRUE(manager.load(list));
  const fs::path out = tmp.path() / "store" / "F.tmp.1-2.3";
  fs::create_directories(out.parent_path());
  write_text(out, "an older attempt's bytes");
  ASSERT_TRUE(manager.fetch_durable_to("F", out));
  EXPECT_EQ(read_text(out), "from b");
  EXPECT_FALSE(fs::exists(manager.cache_dir() / "F"));

  const fs::path none = tmp.path() / "store" / "M.tmp.1-2.4";
  auto missing = manager.fetch_durable_to("M", none);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(none));
  auto bad = manager.fetch_durable_to("..", tmp.path() / "store" / "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidParam);
}

// A `named_data` entry is made by the maker in the manager's settings (the daemon links
// no named-data client); without one it still loads, and its fetch says why it cannot
// work.
TEST(RepoManagerFetchTest, NamedDataEntriesComeFromTheSettingsMaker) {
  TempDir tmp;
  struct Recording final : repo::Repo {
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    quil_base::Result<void> fetch(const RepoPackageInfo& info, const std::filesystem::path& file,
                                  repo::Deadline) const override {
      asked->push_back(info.fid);
      write_text(file, "from the maker's repository");
      return {};
    }
    repo::RepoType repo_type() const override { return repo::RepoType::NamedData; }
  };
  toml::array list{toml::table{{"type", "named_data"}}};
  {
    repo::RepoManager manager(tmp.path());
    quil_base::log::ScopedCapture cap;
    ASSERT_TRUE(manager.load(list));
    auto r = manager.fetch("F");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::NotSupport);
    EXPECT_GE(cap.capture().count("no named-data client in this program! info=", quil_base::log::Level::Error), 1u);
  }
  auto made = std::make_shared<Recording>();
  repo::RepoManager manager(tmp.path(), {.named_data_repo = [made] { return made; }});
  ASSERT_TRUE(manager.load(list));
  auto file = manager.fetch("F");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(read_text(*file), "from the maker's repository");
  EXPECT_EQ(*made->asked, std::vector<std::string>{"F"});
}

}  // namespace
}  // namespace hox_daemon::test::repo_fetch_test
