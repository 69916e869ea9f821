/*
 * Checks where the device config comes from and how it reaches the stored file, using real files,
 * a local Python server and a stub source. The source tests fetch raw text and compare it, or the
 * error's code and message prefix. The manager tests publish a SystemConfig whose config_desc
 * picks the source, call init(), which acts on the description published before it, then
 * fetch_config(), and look at the stored file, the hash and the log. The published config is
 * shared by the whole process, so a test publishes its own before its first init().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "daemon_test_support.h"
#include "hox_daemon/config/device_config.h"
#include "hox_daemon/config/device_config_manager.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/config_repo/http.h"
#include "hox_daemon/config_repo/local.h"
#include "hox_daemon/util/async_util.h"
#include "hox_daemon/util/wait_progress.h"
#include "quil_base/base/clock.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/async/timer.h"

namespace daemon_config_repo_test {

namespace {

namespace fs = std::filesystem;
using namespace hox_daemon::config;
using hox_daemon::config_repo::DeviceConfigHttpRepo;
using hox_daemon::config_repo::DeviceConfigLocalRepo;
using hox_daemon::config_repo::DeviceConfigRepo;
using hox_daemon::test::PythonServer;
using hox_daemon::test::TempDir;
using hox_daemon::test::read_text;
using hox_daemon::test::write_text;
using hox_daemon::util::block_on;
using quil_base::ErrorCode;
using quil_base::Result;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Text of a valid list with one service. The fid comes from a fixed id, so the same name gives the
// same bytes and hash, and another name gives another hash.
std::string service_list(const std::string& name) {
  quil_base::objects::ObjectId::Bytes b{};
  b.fill(3);
  return "[[service]]\nid = \"\"\nname = \"" + name + "\"\nfid = \"" + quil_base::objects::ObjectId(b).to_string() +
         "/x86_64-unknown-linux-gnu.zip\"\nversion = \"1.0.0\"\nenable = true\ntarget_state = \"Run\"\n";
}

Result<std::string> fetch(const DeviceConfigRepo& repo) { return block_on(repo.fetch()); }

// A URL that does not parse is returned like a failed fetch. The temporary repo outlives its
// coroutine, since block_on() finishes within the return expression.
Result<std::string> fetch_url(const std::string& url) {
  auto u = quil_base::base::Url::parse(url);
  if (!u) return std::unexpected(u.error());
  return fetch(DeviceConfigHttpRepo(*u));
}

// The store folder does not exist yet when the repo is built: a missing file is an error of the
// fetch, not of construction. The same repo object then reads whatever each step puts at the path.
TEST(DeviceConfigLocalRepo, ReadsTheStoreFileUnchanged) {
  TempDir tmp;
  DeviceConfigLocalRepo repo(tmp.path() / "repo_store");
  EXPECT_EQ(repo.get_type(), "local");
  auto missing = fetch(repo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::Unknown);
  EXPECT_THAT(missing.error().msg(), StartsWith("device_config not found or not valid file in local repo! file="));

  // Makes a folder at the file's own path. It has to be removed again before write_text can create
  // the file there.
  fs::create_directories(tmp.path() / "repo_store" / "device-config.toml");
  EXPECT_THAT(fetch(repo).error().msg(), StartsWith("device_config not found or not valid file in local repo!"));
  fs::remove(tmp.path() / "repo_store" / "device-config.toml");

  // Empty text and broken TOML come back as they are, like a good list. Whether the text is usable
  // is decided later, in the manager's fetch_config().
  for (const std::string& text : {std::string(), std::string("not [toml"), service_list("a")}) {
    write_text(tmp.path() / "repo_store" / "device-config.toml", text);
    auto r = fetch(repo);
    ASSERT_TRUE(r) << r.error().msg();
    EXPECT_EQ(*r, text);
  }
  write_text(tmp.path() / "repo_store" / "device-config.toml", "a\xff");
  auto bad = fetch(repo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::Unknown);
  EXPECT_THAT(bad.error().msg(), StartsWith("load device_config from local repo failed! file="));
}

TEST(DeviceConfigHttpRepo, FetchesRelativeToTheBaseUrl) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  TempDir tmp;
  write_text(tmp.path() / "www/a/b/device-config.toml", "deep");
  write_text(tmp.path() / "www/a/device-config.toml", "shallow");
  write_text(tmp.path() / "www/bin/device-config.toml", "\xff\xfe");
  PythonServer srv(tmp, hox_daemon::test::file_server_script(tmp.path() / "www"));
  ASSERT_NE(srv.port(), 0);
  // A set body means the fetch succeeds, and code and message are then not looked at. message is a
  // prefix of the error text.
  struct Case {
    std::string base;
    std::optional<std::string> body;
    ErrorCode code;
    std::string message;
  };
  // The file name replaces what follows the last slash of the base: a/b/ leads to
  // a/b/device-config.toml and gives deep, while a/b leads to a/device-config.toml and gives
  // shallow. The localhost case uses the port of the running server, so its refusal is about the
  // host in the URL and not about a missing listener.
  const Case cases[] = {
      {srv.base() + "a/b/", "deep", {}, ""},
      {srv.base() + "a/b", "shallow", {}, ""},
      {srv.base() + "none/", std::nullopt, ErrorCode::Failed,
       "fetch device config from http repo failed! status=404, url=" + srv.base() + "none/"},
      {srv.base() + "bin/", std::nullopt, ErrorCode::Failed,
       "fetch device config response body string from http repo failed! url="},
      {"http://localhost:" + std::to_string(srv.port()) + "/", std::nullopt, ErrorCode::InvalidParam,
       "unsupport http repo url host: url=http://localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = fetch_url(c.base);
    if (c.body) {
      ASSERT_TRUE(r) << r.error().msg();
      EXPECT_EQ(*r, *c.body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_THAT(r.error().msg(), StartsWith(c.message));
  }
}

TEST(DeviceConfigHttpRepo, ConnectionRefusedIsConnectFailed) {
  // Kept past the block below, whose end destroys the server. The port is then a real one with no
  // listener, so the connect is refused.
  int port = 0;
  {
    TempDir tmp;
    PythonServer srv(tmp, hox_daemon::test::file_server_script(tmp.path()));
    port = srv.port();
  }
  auto r = fetch_url("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ConnectFailed);
  EXPECT_THAT(r.error().msg(), StartsWith("connect to http repo server failed! host=127.0.0.1:" + std::to_string(port)));
}

// An https source speaks TLS even to a server that only knows plain http: it fails
// instead of falling back, and the file is never served in the clear.
TEST(DeviceConfigHttpRepo, HttpsIsNeverDowngraded) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  TempDir tmp;
  // The file is there for plain http to deliver, so a fallback would show up as a fetch that
  // succeeds.
  write_text(tmp.path() / "www/device-config.toml", service_list("a"));
  PythonServer srv(tmp, hox_daemon::test::file_server_script(tmp.path() / "www"));
  auto r = fetch_url("https://127.0.0.1:" + std::to_string(srv.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Failed);
  EXPECT_THAT(r.error().msg(), StartsWith("http request via http repo failed! url=https://127.0.0.1:"));
  EXPECT_THAT(r.error().msg(), Not(HasSubstr("[[service]]")));
}

// A source that answers with a given result; counts its fetches.
class FixedRepo : public DeviceConfigRepo {
 public:
  explicit FixedRepo(Result<std::string> r) : result_(std::move(r)) {}
  // Hands out a copy of result_ as it stands when the coroutine runs, so one stub answers many
  // fetches and a test can change the answer between them.
  asio::awaitable<Result<std::string>> fetch() const override {
    ++calls;
    co_return result_;
  }
  std::string_view get_type() const override { return "meta"; }
  mutable int calls = 0;
  Result<std::string> result_;
};

// A fresh root folder for each test, with a stub as the meta source. tmp is declared before paths
// because members are built in that order and paths needs its path.
struct ManagerFixture : testing::Test {
  TempDir tmp;
  DaemonPaths paths = DaemonPaths::new_at(tmp.path());
  std::shared_ptr<FixedRepo> meta;

  // The factory holds this and reads meta when it is called, so a manager with these settings must
  // not outlive the fixture.
  DeviceConfigManagerSettings settings() {
    DeviceConfigManagerSettings s;
    s.meta_repo_factory = [this](std::shared_ptr<const SystemConfig>) -> Result<std::shared_ptr<DeviceConfigRepo>> {
      return meta;
    };
    return s;
  }
  // Publishes a new config without going through a file. A manager takes it up at its next init(),
  // so call this first.
  void use_desc(const std::string& desc) {
    auto c = std::make_shared<SystemConfig>();
    c->config_desc = desc;
    c->target = "x86_64-unknown-linux-gnu";
    SystemConfig::publish(c);
  }
  void SetUp() override {
    fs::create_directories(paths.device_config_file.parent_path());
    meta = std::make_shared<FixedRepo>(service_list("m"));
  }
};

// One manager goes through the cases in turn. The accepted ones come first, so a source is already
// selected when the first refusal has to leave it in place.
TEST_F(ManagerFixture, ChoosesTheSourceFromConfigDesc) {
  DeviceConfigManager m(paths, settings());
  struct Case {
    const char* desc;
    std::optional<std::string_view> type;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"quil_repo", "meta", {}, ""},
      {"local", "local", {}, ""},
      {"device", "meta", {}, ""},
      {"http://127.0.0.1:9/cfg/", "http", {}, ""},
      {"https://127.0.0.1/cfg/", "http", {}, ""},
      {"Local", std::nullopt, ErrorCode::NotSupport, "invalid device-config dep desc: Local"},
      {"ftp://127.0.0.1/", std::nullopt, ErrorCode::NotSupport, "invalid device-config dep desc: ftp://127.0.0.1/"},
      {"htt", std::nullopt, ErrorCode::NotSupport, "invalid device-config dep desc: htt"},
      {"http//nohost", std::nullopt, ErrorCode::InvalidParam, "invalid http repo url: http//nohost, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    use_desc(c.desc);
    auto before = m.get_repo_if_any();
    auto r = m.init();
    if (c.type) {
      ASSERT_TRUE(r) << r.error().msg();
      EXPECT_EQ(m.get_repo()->get_type(), *c.type);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_THAT(r.error().msg(), StartsWith(c.message));
      EXPECT_EQ(m.get_repo_if_any(), before);  // the previous source stays selected
    }
  }
}

TEST_F(ManagerFixture, KeepsTheSourceWhileTheDescStays) {
  quil_base::log::ScopedCapture cap;
  DeviceConfigManager m(paths, settings());
  use_desc("local");
  ASSERT_TRUE(m.init());
  auto first = m.get_repo();
  EXPECT_EQ(cap.capture().count("load device config file not found! file="), 1u);
  EXPECT_FALSE(m.current_hash());
  // The second init() keeps the source but reads the stored file again. An empty file has a hash,
  // that of zero bytes, which differs from having no hash at all.
  write_text(paths.device_config_file, "");
  ASSERT_TRUE(m.init());
  EXPECT_EQ(m.get_repo(), first);
  EXPECT_EQ(cap.capture().count("will init device_config repo: "), 1u);
  EXPECT_EQ(m.current_hash(), quil_base::crypto::hash_data(std::string_view()));
  use_desc("quil_repo");
  ASSERT_TRUE(m.init());
  EXPECT_EQ(cap.capture().count("device config's desc changed! local -> quil_repo"), 1u);
  EXPECT_EQ(m.get_repo()->get_type(), "meta");
}

TEST_F(ManagerFixture, FetchWritesOnlyWhatChangedAndIsValid) {
  quil_base::log::ScopedCapture cap;
  DeviceConfigManager m(paths, settings());
  use_desc("device");
  ASSERT_TRUE(m.init());
  auto wrote = block_on(m.fetch_config());
  ASSERT_TRUE(wrote) << wrote.error().msg();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(paths.device_config_file), service_list("m"));
  const auto hash = quil_base::crypto::hash_data(service_list("m"));
  EXPECT_EQ(cap.capture().count("device config changed from None to " + hash.to_string()), 1u);
  EXPECT_EQ(m.current_hash(), hash);
  EXPECT_EQ(hox_daemon::test::tomllib_parses(tmp, paths.device_config_file), 0);

  // Writing the same text again would leave the content equal, so the modification time is what
  // shows that the file was not touched.
  const auto mtime = fs::last_write_time(paths.device_config_file);
  wrote = block_on(m.fetch_config());
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(cap.capture().count("device_config not changed! hash=" + hash.to_string()), 1u);
  EXPECT_EQ(fs::last_write_time(paths.device_config_file), mtime);

  // Line endings alone are a change.
  std::string crlf = service_list("m");
  // The search goes on at p + 2, past the two characters just put in. With a newline at 1, the
  // pair takes 1 and 2 and the search resumes at 3; from 2 it would find the same newline again
  // and never end.
  for (size_t p = crlf.find('\n'); p != std::string::npos; p = crlf.find('\n', p + 2)) crlf.replace(p, 1, "\r\n");
  meta->result_ = crlf;
  ASSERT_TRUE(block_on(m.fetch_config()).value());
  EXPECT_EQ(read_text(paths.device_config_file), crlf);

  // What does not read as a service list never replaces the file.
  const auto good_hash = m.current_hash();
  // Nor does a list whose reading drops entries, or one that lists nothing: either
  // would stop services that the stored list keeps running.
  const std::string dropped_name = service_list("m") + "\n[[service]]\nname = 5\nfid = \"x\"\n";
  const std::string not_a_table = "service = [\"gateway\"]\n";
  // The first three are no service list at all: broken TOML, no service key, a table where an
  // array is due. The next two lose an entry in reading, and the last is well formed but empty.
  // The code and message prefix are the same for all six.
  for (const std::string& bad : {std::string("service = ["), std::string("other = 1\n"), std::string("[service]\na = 1\n"),
                                 dropped_name, not_a_table, std::string("service = []\n")}) {
    SCOPED_TRACE(bad);
    meta->result_ = bad;
    auto r = block_on(m.fetch_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    EXPECT_THAT(r.error().msg(), StartsWith("fetched device config is invalid!"));
    EXPECT_EQ(read_text(paths.device_config_file), crlf);
    EXPECT_EQ(m.current_hash(), good_hash);
  }
  // No temporary file is left beside it.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(paths.device_config_file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Held until installed: the fetched list is served by load_config but reaches the file
// only through commit_fetched_config; without the commit the stored file stays.
TEST_F(ManagerFixture, AHeldConfigIsWrittenOnlyByTheCommit) {
  write_text(paths.device_config_file, service_list("old"));
  auto s = settings();
  s.hold_fetched_until_installed = true;
  DeviceConfigManager m(paths, s);
  use_desc("device");
  ASSERT_TRUE(m.init());
  const auto old_hash = m.current_hash();
  EXPECT_TRUE(m.commit_fetched_config());  // nothing held: nothing to do
  EXPECT_EQ(read_text(paths.device_config_file), service_list("old"));

  ASSERT_TRUE(block_on(m.fetch_config()).value());
  // While a list is held, the file and current_hash() still stand for the old one, although
  // load_config() already gives the new one.
  EXPECT_EQ(read_text(paths.device_config_file), service_list("old"));
  EXPECT_EQ(m.current_hash(), old_hash);
  auto list = m.load_config();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "m");

  ASSERT_TRUE(m.commit_fetched_config());
  EXPECT_EQ(read_text(paths.device_config_file), service_list("m"));
  EXPECT_EQ(m.current_hash(), quil_base::crypto::hash_data(service_list("m")));
  // This fetch succeeds and reports no change, as the committed text is the stored one. The check
  // on the invalid text below expects an error instead.
  EXPECT_FALSE(block_on(m.fetch_config()).value());

  // Invalid texts are refused at the fetch already, whatever is held.
  meta->result_ = std::string("service = []\n");
  EXPECT_FALSE(block_on(m.fetch_config()));
  EXPECT_EQ(m.load_config()->at(0).name, "m");
  // A process that never commits leaves the stored file as it was.
  DeviceConfigManager other(paths, s);
  // The second manager shares the paths and the published config with m but holds its own list, so
  // the file keeps what m committed.
  meta->result_ = service_list("new");
  ASSERT_TRUE(other.init());
  ASSERT_TRUE(block_on(other.fetch_config()).value());
  EXPECT_EQ(other.load_config()->at(0).name, "new");
  EXPECT_EQ(read_text(paths.device_config_file), service_list("m"));
}

TEST_F(ManagerFixture, FetchFailuresKeepTheirCodeAndTheOldFile) {
  DeviceConfigManager m(paths, settings());
  use_desc("device");
  ASSERT_TRUE(m.init());
  // The source's error code passes through, so a caller can still tell NotFound from other
  // failures; the message wraps the full original text.
  meta->result_ = quil_base::err(ErrorCode::NotFound, "no list");
  auto r = block_on(m.fetch_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "load device config from repo failed! err=" + quil_base::Error(ErrorCode::NotFound, "no list").to_string());

  // A folder where the file should be: the write fails and the hash stays absent.
  fs::create_directories(paths.device_config_file / "x");
  // The child x keeps the folder from being empty, so a file cannot simply take its place. The
  // source answers this time, and the error comes from the write.
  meta->result_ = service_list("m");
  r = block_on(m.fetch_config());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg(), StartsWith("io_error: "));
  EXPECT_FALSE(m.current_hash());
}

TEST_F(ManagerFixture, AStalledSourceTimesOut) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  PythonServer srv(tmp, hox_daemon::test::silent_server_script());
  auto s = settings();
  s.fetch_timeout = std::chrono::milliseconds(150);
  DeviceConfigManager m(paths, s);
  use_desc(srv.base());
  ASSERT_TRUE(m.init());
  // The 5 s bound leaves room for a busy machine and is still far below the default limit of 300
  // s, which a fetch that ignored the setting would wait for.
  auto start = std::chrono::steady_clock::now();
  auto r = block_on(m.fetch_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "fetch device config timeout! repo=http");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(paths.device_config_file));
}

// A server that accepts the connection and never answers: the fetch says every 10 s
// (on the project clock) what it waits for and when it gives up, and the wait ends
// then, with the time-out and no line after it.
TEST_F(ManagerFixture, AStalledHttpSourceIsReportedUntilTheLimitItAnnounced) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  const fs::path accepted = tmp.path() / "accepted";
  PythonServer srv(tmp, hox_daemon::test::silent_server_script(accepted));
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap;
  DeviceConfigManager m(paths, settings());
  use_desc(srv.base());
  ASSERT_TRUE(m.init());
  // Worked out before the fetch begins. The manual clock stands still until the test advances it,
  // so the fetch starts at this same instant and its 300 s end at this time.
  const std::string ends = hox_daemon::util::time_of_day_at(quil_base::async::mono_now() + std::chrono::seconds(300));
  // block_on() holds its thread until the fetch ends, so the fetch gets another thread and this
  // one moves the clock.
  auto fetch = std::async(std::launch::async, [&] { return block_on(m.fetch_config()); });
  ASSERT_TRUE(quil_testing::eventually([&] { return fs::exists(accepted); }));
  const std::string line = "still waiting for the http repo " + srv.base() + " to send device-config.toml: ";
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& e : cap.capture().entries())
      if (e.message.starts_with("still waiting for ")) out.push_back(e.message);
    return out;
  };
  // 29 rounds of 10 s: round 1 expects 10s in the line, round 29 expects 290s. The clock moves
  // after a timer 10 s ahead is registered; moving it sooner could pass over a report not yet
  // armed. The count is polled because the other thread writes the line.
  for (int n = 1; n < 30; ++n) {
    ASSERT_TRUE(clock->wait_deadline(std::chrono::seconds(10))) << n;
    ASSERT_TRUE(clock->advance_and_wake(std::chrono::seconds(10))) << n;
    ASSERT_TRUE(quil_testing::eventually([&] { return lines().size() == size_t(n); })) << n;
    EXPECT_THAT(lines().back(), StartsWith(line + std::to_string(10 * n) + "s since "));
    EXPECT_THAT(lines().back(), testing::EndsWith(", gives up at " + ends));
  }
  // 290 s: the last stretch ends at the limit, with the time-out. (The loop runs only
  // while the fetch is awaited, so the test drives it afterwards.)
  ASSERT_TRUE(clock->wait_deadline(std::chrono::seconds(10)));
  // At 300 s the next report and the limit fall due together. The count at the end shows that no
  // 30th line was written.
  clock->advance(std::chrono::seconds(10));
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = fetch.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "fetch device config timeout! repo=http");
  // The abandoned fetch says nothing more, however long its connection stays.
  auto settle = [&] {
    // poll() runs the handlers that are ready and returns without blocking. One handler can make
    // another ready, so it is repeated until wait_woken() gives true.
    return quil_testing::eventually([&] {
      hox_daemon::util::io().poll();
      return clock->wait_woken(std::chrono::milliseconds(1));
    });
  };
  ASSERT_TRUE(settle());
  // Six more report intervals. Settling before the jump lets the abandoned work come to rest;
  // settling after it gives a late line the chance to appear.
  clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(settle());
  EXPECT_EQ(lines().size(), 29u);
  EXPECT_FALSE(fs::exists(paths.device_config_file));
}

}  // namespace

}  // namespace daemon_config_repo_test
