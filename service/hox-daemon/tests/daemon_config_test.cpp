/*
 * Pins down how the daemon reads its two TOML files, system-config.toml and device-config.toml,
 * and the version texts in them, mostly with tables of inputs and the expected value or error. The
 * system-config tests write a file, load it against a RepoManager and, for init(), check what is
 * published to the process. The service-list tests cover reading, where bad entries are skipped
 * but a bad document is refused, and writing, where the text must read back to the same list. A
 * last test asks for the gateway monitor from several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "daemon_test_support.h"
#include "hox_daemon/config/device_config.h"
#include "hox_daemon/config/paths.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/config/version.h"
#include "hox_daemon/daemon/gateway_monitor.h"
#include "hox_daemon/repo/manager.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_id.h"

#include <thread>

namespace daemon_config_test {

namespace {

using namespace hox_daemon::config;
using hox_daemon::test::TempDir;
using hox_daemon::test::read_text;
using hox_daemon::test::write_text;
using quil_base::ErrorCode;
using quil_base::base::ReleaseChannel;
using testing::HasSubstr;

// A well-formed object id whose bytes are all fill, so a test can name an id by one number and get
// the same text each time.
std::string object_id_text(uint8_t fill) {
  quil_base::objects::ObjectId::Bytes b{};
  b.fill(fill);
  return quil_base::objects::ObjectId(b).to_string();
}

TEST(DaemonVersion, EpochPatchPerChannel) {
  // No code means the version is accepted; message is then not looked at and is otherwise a prefix
  // of the error text.
  struct Case {
    ReleaseChannel channel;
    const char* version;
    std::optional<ErrorCode> code;
    const char* message;
  };
  // The patch number alone is held against the channel's limit: Nightly refuses 718 and takes 719,
  // Beta refuses 74 and takes 75, and Stable takes 0. Major, minor and a pre-release tag do not
  // matter, as 0.0.719-rc.1 passes. Malformed texts fail earlier with InvalidFormat, even where
  // the patch would do, and a leading blank is not trimmed.
  const Case cases[] = {
      {ReleaseChannel::Nightly, "1.0.718", ErrorCode::NotSupport,
       "version that does not support semver! version=1.0.718, epoch patch=719"},
      {ReleaseChannel::Nightly, "1.0.719", std::nullopt, ""},
      {ReleaseChannel::Nightly, "0.0.719-rc.1", std::nullopt, ""},
      {ReleaseChannel::Beta, "1.1.74", ErrorCode::NotSupport,
       "version that does not support semver! version=1.1.74, epoch patch=75"},
      {ReleaseChannel::Beta, "1.1.75", std::nullopt, ""},
      {ReleaseChannel::Stable, "0.0.0", std::nullopt, ""},
      {ReleaseChannel::Stable, "1.0", ErrorCode::InvalidFormat, "invalid semver string! value=1.0, "},
      {ReleaseChannel::Beta, "v1.0.800", ErrorCode::InvalidFormat, "invalid semver string! value=v1.0.800, "},
      {ReleaseChannel::Nightly, " 1.0.800", ErrorCode::InvalidFormat, "invalid semver string! value= 1.0.800, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel.to_string()) + " " + c.version);
    auto r = version::check_version(c.version, c.channel);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().msg();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), *c.code);
    EXPECT_THAT(r.error().msg(), testing::StartsWith(c.message));
  }
}

TEST(DaemonVersion, RequirementAndListVersionTexts) {
  // An empty specific stands for Default when ok is true; when ok is false it is not looked at.
  struct Case {
    const char* text;
    std::optional<std::string> specific;  // nullopt: Default
    bool ok;
  };
  // Blanks around the text are trimmed, including the wide space U+3000 and the no-break space
  // U+00A0, while those inside a requirement stay. The word default counts in lower case; Default
  // is taken for a requirement and fails as one. Nothing but blanks is an error.
  const Case reqs[] = {
      {" default\t", std::nullopt, true},      {"\u3000default\u00a0", std::nullopt, true},
      {"Default", std::nullopt, false},       {"1.2", "1.2", true},
      {"*", "*", true},                       {" >=1.0.0, <2.0.0 ", ">=1.0.0, <2.0.0", true},
      {"", std::nullopt, false},              {"   ", std::nullopt, false},
  };
  for (const auto& c : reqs) {
    SCOPED_TRACE(c.text);
    auto r = version::parse_req(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
      EXPECT_THAT(r.error().msg(), HasSubstr("invalid semver request string! value="));
      continue;
    }
    EXPECT_EQ(r->specific, c.specific);
  }
  EXPECT_TRUE(version::parse_list_version(" nightly ").is_nightly());
  EXPECT_EQ(version::parse_list_version("Nightly").to_string(), "Nightly");
  // Unlike parse_req, parse_list_version has no failure: an empty text becomes a specific version
  // that is empty.
  EXPECT_EQ(version::parse_list_version("").debug_string(), "Specific(\"\")");
  EXPECT_EQ(version::parse_list_version("").to_string(), "");
}

// paths and repos are built from tmp, so tmp is declared first. repos lives as long as the test,
// so a second load() meets the repository list the first one left.
struct SystemConfigFixture : testing::Test {
  TempDir tmp;
  DaemonPaths paths = DaemonPaths::new_at(tmp.path());
  hox_daemon::repo::RepoManager repos{tmp.path()};
  // Overwrites the file and reads it into a new SystemConfig, so no field carries over from an
  // earlier load. The result is returned and not published.
  quil_base::Result<SystemConfig> load(const std::string& text) {
    write_text(paths.system_config_file, text);
    SystemConfig c;
    QUIL_TRY_VOID(SystemConfig::load_from_file(c, paths, repos));
    return c;
  }
};

TEST_F(SystemConfigFixture, PathsLieUnderTheRoot) {
  EXPECT_EQ(paths.system_config_file, tmp.path() / "etc/hox-daemon/system-config.toml");
  EXPECT_EQ(paths.device_config_file, tmp.path() / "etc/hox-daemon/device-config.toml");
  EXPECT_EQ(paths.services_dir, tmp.path() / "services");
  EXPECT_EQ(paths.repo_cache_dir, tmp.path() / "tmp" / "repo");
  // No test code creates this folder; it has to exist once the fixture's members are built.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "tmp"));
}

TEST_F(SystemConfigFixture, DeviceTableValuesAndDefaults) {
  auto c = load("[device]\ntarget = \"x86_64-unknown-linux-gnu\"\n");
  ASSERT_TRUE(c) << c.error().msg();
  EXPECT_EQ(c->debug_string(),
            "SystemConfig { config_desc: \"quil_repo\", service_list_version: Nightly, service_version: Default, "
            "preview: false, target: \"x86_64-unknown-linux-gnu\" }");
  // A file without a repository key loads and leaves the list empty, whereas an explicit empty
  // list is an error, as the rejected files below show.
  EXPECT_TRUE(repos.list().empty());

  c = load(R"([device]
target = "t"
config_desc = "local"
preview = true
service_version = "  ^1.2 "
service_list_version = "beta-list"
)");
  ASSERT_TRUE(c) << c.error().msg();
  EXPECT_EQ(c->config_desc, "local");
  EXPECT_TRUE(c->preview);
  EXPECT_EQ(c->service_version.debug_string(), "Specific(\"^1.2\")");
  EXPECT_EQ(c->service_list_version.to_string(), "beta-list");
}

TEST_F(SystemConfigFixture, RejectedFilesSayWhy) {
  struct Case {
    const char* text;
    ErrorCode code;
    const char* message;
  };
  // The first case has no target either but reports the wrong type of preview, so a bad field is
  // found before the missing target. An empty target counts as a missing one. A misspelt table
  // such as [devices] is not refused for its name; the load fails for want of a target. Each
  // message is a prefix of the error text.
  const Case cases[] = {
      {"[device]\npreview = \"yes\"\n", ErrorCode::InvalidFormat, "invalid toml field, except bool: \"yes\""},
      {"[device]\nconfig_desc = 5\ntarget = \"t\"\n", ErrorCode::InvalidFormat, "invalid toml field, except string: 5"},
      {"[device]\ntarget = \"t\"\nservice_version = \"not a req\"\n", ErrorCode::InvalidFormat,
       "invalid semver request string! value=not a req"},
      {"[device]\nconfig_desc = \"local\"\n", ErrorCode::Unknown, "target not specified!"},
      {"[device]\ntarget = \"\"\n", ErrorCode::Unknown, "target not specified!"},
      // Without [device] there is no target either.
      {"[devices]\ntarget = \"t\"\n", ErrorCode::Unknown, "target not specified!"},
      {"device = 5\n", ErrorCode::InvalidFormat, "config invalid device node format"},
      {"repository = \"x\"\n[device]\ntarget = \"t\"\n", ErrorCode::InvalidFormat, "config invalid repository node format"},
      {"[device\n", ErrorCode::InvalidFormat, "load system config invalid format! content=[device\n, file="},
      {"[device]\ntarget = \"t\"\n[[repository]]\ntype = \"ftp\"\n", ErrorCode::UnSupport, "unknown repo type ftp"},
      {"repository = []\n[device]\ntarget = \"t\"\n", ErrorCode::InvalidParam, "repository list is empty!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = load(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_THAT(r.error().msg(), testing::StartsWith(c.message));
  }
}

TEST_F(SystemConfigFixture, RepositoryListLoadsOnceAndUnknownNodesWarn) {
  quil_base::log::ScopedCapture cap;
  const std::string text = R"([device]
target = "t"
[extra]
a = 1
[[repository]]
type = "http"
url = "http://127.0.0.1:9/repo/"
[[repository]]
type = "local"
[[repository]]
type = "named_data"
)";
  ASSERT_TRUE(load(text));
  auto list = repos.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].url->as_str(), "http://127.0.0.1:9/repo/");
  // The entry gives no path of its own and gets repo_store under the root.
  EXPECT_EQ(*list[1].local_store, tmp.path() / "repo_store");
  EXPECT_EQ(list[2].type, hox_daemon::repo::RepoItem::Type::NamedData);
  EXPECT_EQ(cap.capture().count("unknown system config node: extra"), 1u);
  EXPECT_EQ(cap.capture().count("repo config changed!"), 1u);
  // The same text again: the load succeeds, but the list equals the one in repos, so the change is
  // not logged a second time and nothing is replaced.
  ASSERT_TRUE(load(text));
  EXPECT_EQ(cap.capture().count("repo config changed!"), 1u);
  EXPECT_EQ(cap.capture().count("will replace current repo list!"), 0u);
}

TEST_F(SystemConfigFixture, InitPublishesOnlyOnSuccess) {
  // The published config is process-wide and may be left over from another test, so it is cleared
  // before the check that a failed init() publishes nothing.
  SystemConfig::publish(nullptr);
  auto missing = SystemConfig::init(paths, repos);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_THAT(missing.error().msg(), HasSubstr("load system config file not found! file="));
  EXPECT_EQ(SystemConfig::try_get(), nullptr);

  write_text(paths.system_config_file, "[device]\ntarget = \"a\"\n");
  ASSERT_TRUE(SystemConfig::init(paths, repos));
  auto first = SystemConfig::get();
  write_text(paths.system_config_file, "[device]\ntarget = \"\"\n");
  ASSERT_FALSE(SystemConfig::init(paths, repos));
  // Compares pointers: after the failed init() the very same object is still published, not a new
  // one with equal values.
  EXPECT_EQ(SystemConfig::get(), first);
  EXPECT_EQ(first->target, "a");
}

// ---- the service list ----

TEST(DeviceConfigFile, ReadsEntriesAndSkipsBadOnes) {
  TempDir tmp;
  const std::string fid = object_id_text(7) + "/x86_64-unknown-linux-gnu.zip";
  // A wrong optional field costs only that field: the entry stays, with enable false or
  // target_state Stop. A bad name or fid costs the entry: a name that is no string, is .. or holds
  // a slash, or a fid with .. in it, whether at the start or after a valid id. RUN is accepted in
  // capitals, but the blank in front of run is not trimmed. A fid need not hold an object id, as x
  // is kept.
  const std::string text = "repository = 1\n"
                           "zone = 2\n"
                           "service = [\n"
                           "  { name = \"a\", fid = \"" + fid + "\" },\n"
                           "  \"plain\",\n"
                           "  { name = \"b\", fid = \"" + fid + "\", target_state = \"RUN\", enable = \"true\" },\n"
                           "  { name = \"c\", fid = \"" + fid + "\", target_state = \" run\" },\n"
                           "  { name = \"d\", fid = \"" + fid + "\", target_state = 1, enable = true },\n"
                           "  { name = 5, fid = \"" + fid + "\" },\n"
                           "  { name = \"..\", fid = \"" + fid + "\" },\n"
                           "  { name = \"e/f\", fid = \"" + fid + "\" },\n"
                           "  { name = \"g\", fid = \"../x.zip\" },\n"
                           "  { name = \"h\", fid = \"" + object_id_text(7) + "/../x.zip\" },\n"
                           "  { name = \"i\", fid = \"" + object_id_text(7) + "\" },\n"
                           "  { name = \"j\", fid = \"x\" },\n"
                           "]\n";
  write_text(tmp.path() / "device-config.toml", text);
  quil_base::log::ScopedCapture cap;
  auto list = DeviceConfig::load(tmp.path() / "device-config.toml");
  ASSERT_TRUE(list) << list.error().msg();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "i", "j"}));
  EXPECT_EQ((*list)[0].debug_string(),
            "ServiceConfig { id: \"\", name: \"a\", fid: \"" + fid + "\", version: \"\", enable: false, target_state: Stop }");
  // Indexes count the kept entries: a is 0, b 1, c 2, d 3, i 4 and j 5.
  EXPECT_EQ((*list)[1].target_state, ServiceState::Run);
  EXPECT_FALSE((*list)[1].enable);
  EXPECT_EQ((*list)[2].target_state, ServiceState::Stop);
  EXPECT_TRUE((*list)[3].enable);
  EXPECT_EQ((*list)[5].debug_string(),
            "ServiceConfig { id: \"\", name: \"j\", fid: \"x\", version: \"\", enable: false, target_state: Stop }");
  auto& c = cap.capture();
  EXPECT_EQ(c.count("unknown device service config node: repository"), 1u);
  EXPECT_EQ(c.count("unknown device service config node: zone"), 0u);
  EXPECT_EQ(c.count("service block is not object: \"plain\""), 1u);
  EXPECT_EQ(c.count("invalid service enable field type: \"true\""), 1u);
  EXPECT_EQ(c.count("unknown service state:  run"), 1u);
  EXPECT_EQ(c.count("invalid service target_state field type: 1"), 1u);
  EXPECT_EQ(c.count("invalid service name field type: 5"), 1u);
  // Follows from the line before: a name of the wrong type is left empty, and the entry is then
  // dropped for having no name.
  EXPECT_EQ(c.count("load service config failed! name or fid not specified! ServiceConfig { id: \"\", name: \"\""), 1u);
  EXPECT_EQ(c.count("invalid service name! name=.."), 1u);
  EXPECT_EQ(c.count("invalid service name! name=e/f"), 1u);
  EXPECT_EQ(c.count("invalid service fid! name=g"), 1u);
  EXPECT_EQ(c.count("invalid service fid! name=h"), 1u);
}

TEST(DeviceConfigFile, DocumentErrors) {
  TempDir tmp;
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[service]\na = 1\n", "config invalid service node format"},
      {"other = 1\n", "service node not found in config! other = 1"},
      {"service = [\n", "invalid device-config.toml format! value=service = [\n, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(tmp.path() / "d.toml", c.text);
    auto r = DeviceConfig::load(tmp.path() / "d.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    EXPECT_THAT(r.error().msg(), testing::StartsWith(c.message));
  }
  auto missing = DeviceConfig::load(tmp.path() / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  // The TOML itself is fine and the stray byte sits in a comment, yet the whole file is refused,
  // because 0xff cannot occur in UTF-8.
  write_text(tmp.path() / "bad.toml", "service = [] # \xff\n");
  auto bad = DeviceConfig::load(tmp.path() / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().msg(), HasSubstr("io_error: "));
}

// A file from a repository nested tens of thousands of levels deep (100 KB of dotted
// key, deep arrays and inline tables) is refused before the TOML reader, which would
// recurse through it until the stack ends; the log shows a short excerpt of it.
TEST(DeviceConfigFile, DeepNestingIsRefusedBeforeTheReader) {
  TempDir tmp;
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Large enough for the purpose: the first text is a key of 50000 parts, 49999 times x. and a
  // last x, against a limit of 64 levels. The second nests arrays and the third inline tables, so
  // each way of nesting is tried.
  const size_t n = 50000;
  const std::string texts[] = {
      repeat("x.", n - 1) + "x = 1\n",
      "[[service]]\nname = \"a\"\nfid = \"f\"\nx = " + repeat("[", n) + repeat("]", n) + "\n",
      "x = " + repeat("{ a = ", n) + "1" + repeat(" }", n) + "\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    quil_base::log::ScopedCapture cap;
    // The path is used for the messages; no file is written there, and the text is handed over
    // directly.
    auto r = DeviceConfig::parse_text(text, tmp.path() / "device-config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    EXPECT_THAT(r.error().msg(), HasSubstr("device-config.toml nests deeper than 64 levels, refused"));
    // count_entries() gives 0 for a refused text instead of an error, so it has to refuse the
    // nesting as well.
    EXPECT_EQ(DeviceConfig::count_entries(text), 0u);
    // The texts run to 100 KB and more, so a message that quoted one in full would break this
    // bound at once.
    for (const auto& e : cap.capture().entries()) EXPECT_LT(e.message.size(), 1000u) << e.message.substr(0, 100);
    // The reader's line, and the load error that carries it.
    EXPECT_EQ(cap.capture().count("invalid device-config.toml format! value="), 2u);
  }
}

TEST(DeviceConfigFile, WriterKeepsOrderEscapesAndReadsBack) {
  TempDir tmp;
  const std::string fid = object_id_text(9) + "/x86_64-unknown-linux-gnu.zip";
  // The second entry holds what a TOML string must escape, a quote, a backslash, a newline and a
  // control byte, along with a letter outside ASCII.
  std::vector<ServiceConfig> list = {
      {"i", "n", fid, "1.0.0", true, ServiceState::Run},
      {"q\"uote\\back\nline\ttab\x01", "m\u00e9", fid, "", false, ServiceState::Stop},
  };
  auto text = write_device_config(list);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::StartsWith("[[service]]\nid = \"i\"\nname = \"n\"\nfid = \"" + fid +
                                         "\"\nversion = \"1.0.0\"\nenable = true\ntarget_state = \"Run\"\n\n[[service]]\n"));
  // Equal lists must give equal bytes, because the config manager recognises a change by the hash
  // of the text.
  EXPECT_EQ(*write_device_config(list), *text);
  write_text(tmp.path() / "device-config.toml", *text);
  auto back = DeviceConfig::load(tmp.path() / "device-config.toml");
  ASSERT_TRUE(back) << back.error().msg();
  EXPECT_EQ(*back, list);
  // An independent reader agrees on every value.
  std::string out;
  ASSERT_EQ(hox_daemon::test::run_python(tmp, R"PY(
import sys, tomllib, json
d = tomllib.load(open(sys.argv[1], 'rb'))
print(json.dumps(d["service"][1], sort_keys=True))
)PY", (tmp.path() / "device-config.toml").string(), &out), 0) << out;
  EXPECT_EQ(out, "{\"enable\": false, \"fid\": \"" + fid +
                     "\", \"id\": \"q\\\"uote\\\\back\\nline\\ttab\\u0001\", \"name\": \"m\\u00e9\", \"target_state\": "
                     "\"Stop\", \"version\": \"\"}\n");

  // With no entries there would be no [[service]] table and so no service key, which the loader
  // refuses. The empty array keeps the key, and load() accepts it, although the config manager
  // turns down a fetched list that is empty.
  auto empty = write_device_config({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "service = []\n");
  write_text(tmp.path() / "e.toml", *empty);
  EXPECT_EQ(hox_daemon::test::tomllib_parses(tmp, tmp.path() / "e.toml"), 0);
  auto e = DeviceConfig::load(tmp.path() / "e.toml");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  // The id is a single byte that is not UTF-8, which TOML cannot hold, so the writer returns an
  // error instead of a text.
  std::vector<ServiceConfig> bad = {{"\xff", "n", fid, "", false, ServiceState::Stop}};
  EXPECT_FALSE(write_device_config(bad));
}

TEST(GatewayMonitor, FlagIsFalseFromEveryThread) {
  std::vector<std::thread> threads;
  std::atomic<int> set{0};
  std::set<hox_daemon::daemon::GatewayMonitor*> seen;
  std::mutex mu;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto& m = hox_daemon::daemon::GatewayMonitor::instance();
      if (m.get_flag()) ++set;
      // std::set is not made for inserts from several threads, so they take the lock. The counter
      // is atomic and needs none, and the reads after the joins have no thread left to race with.
      std::lock_guard lock(mu);
      seen.insert(&m);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(set, 0);
  // Four threads asked, and one address means they all got the same instance.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace

}  // namespace daemon_config_test
