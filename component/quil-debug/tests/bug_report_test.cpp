/*
 * Checks how panic reports are configured, encoded and delivered. The configuration and encoding
 * tests work in memory, with Python, where present, as an independent JSON reader. The delivery
 * tests start a local collector that answers with a chosen status and body, send a fixed sample
 * record to it, and compare both the request received and the lines logged. Throughout, a failed
 * delivery must be logged while notify still succeeds, and the private parts of an address must
 * stay out of the log. A log capture sees only what happens during its life, so where it is opened
 * in a test matters.
 */
#include <gtest/gtest.h>

#include "quil_base/base/channel.h"
#include "quil_base/log/log.h"
#include "quil_debug/bug_report/dingtalk_notify.h"
#include "quil_debug/bug_report/http_reporter.h"
#include "quil_debug/bug_report/manager.h"
#include "quil_debug/bug_report/request.h"
#include "test_support.h"

namespace bug_report_test {

using namespace quil_debug;
using namespace quil_debug::bug_report;
using quil_base::base::ReleaseChannel;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
namespace fs = std::filesystem;
namespace http = quil_platform::http;

namespace {

// 64 lower-case hex digits, the same shape the built-in webhook's token must have, and distinctive
// enough to search for in log lines.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The hash is a fixed text, not computed from the messages, so expected paths and JSON can be
// compared exactly. Both messages hold raw line feeds, which the encoders have to escape.
QuilPanicInfo sample_info() {
  QuilPanicInfo info;
  info.msg = "thread 'main' panicked at 'boom': src/a.cpp:3\n0: 0x0000000000000012 0x0000555500000000";
  info.msg_with_symbol = "thread 'main' panicked at 'boom': src/a.cpp:3\n   0: f\n             at src/a.cpp:3\n";
  info.hash = "550ca8b3ea74205b2b2b74dd524eab57";
  return info;
}

http::ClientConfig no_proxy() {
  http::ClientConfig c;
  c.use_environment_proxy = false;
  return c;
}

// Names the reporters by their dynamic type in list order, so that one string comparison checks
// number, kind and order; an empty list gives "".
std::string kinds(const std::vector<std::shared_ptr<BugReportHandler>>& list) {
  std::string out;
  for (const auto& r : list) {
    if (!out.empty()) out += ",";
    if (dynamic_cast<HttpBugReporter*>(r.get())) out += "http";
    else if (dynamic_cast<DingtalkNotifier*>(r.get())) out += "dingtalk";
    else out += "?";
  }
  return out;
}

}  // namespace

TEST(BugReportConfig, ReportersFromTheReportTableOrTheChannelDefault) {
  const ReportSettings settings{"http://127.0.0.1:9/beta/", std::string("https://127.0.0.1:9/robot/send?access_token=") + kToken};
  struct Case {
    std::optional<std::string> toml;  // nullopt: no debug.toml
    ReleaseChannel channel;
    const char* reporters;
    const char* logged;  // an error line expected, or ""
  };
  // The first row writes http before dingtalk but expects "dingtalk,http": the order is fixed, not
  // taken from the table. It also shows that a table can give the stable channel reporters it
  // lacks by default. The rows with a bad value expect an error line plus the channel's default
  // reporter, so a mistake in the table doesn't turn reporting off.
  const Case cases[] = {
      {R"([report]
http = "http://127.0.0.1:1/c/"
dingtalk = "https://127.0.0.1:1/robot/send?access_token=x")",
       ReleaseChannel::Stable, "dingtalk,http", ""},
      {"[report]\nhttp = 5", ReleaseChannel::Beta, "http", "unknown report.http config node: integer"},
      {"[report]\ndingtalk = [1]", ReleaseChannel::Nightly, "dingtalk", "unknown report.dingtalk config node: array"},
      {"[report]\nmail = \"x\"", ReleaseChannel::Beta, "http", "unknown report config node: mail=string"},
      {"report = 3", ReleaseChannel::Nightly, "dingtalk",
       "load report config error! err: (InvalidFormat, invalid dump config format! expected a table, found integer, None)"},
      {"[report]\nhttp = \"not a url\"", ReleaseChannel::Beta, "http", "invalid http bug reporter address"},
      {std::nullopt, ReleaseChannel::Stable, "", ""},
      {std::nullopt, ReleaseChannel::Beta, "http", ""},
      {std::nullopt, ReleaseChannel::Nightly, "dingtalk", ""},
      {"[log.global]\nlevel = \"info\"", ReleaseChannel::Stable, "", ""},
  };
  for (const auto& c : cases) {
    // Starts as the NotFound error that stands for an absent debug.toml; rows with text replace it
    // by the parsed table.
    quil_base::Result<toml::table> cfg = std::unexpected(quil_base::Error::from_code(quil_base::ErrorCode::NotFound));
    if (c.toml) cfg = toml::parse(*c.toml);
    ScopedCapture cap;
    auto list = BugReportManager::reporters_from(cfg, c.channel, settings);
    EXPECT_EQ(kinds(list), c.reporters) << c.toml.value_or("<none>");
    // Rows with an empty text make no claim about error lines.
    if (*c.logged) {
      EXPECT_EQ(cap.capture().count(c.logged, Level::Error), 1u) << c.toml.value_or("<none>");
    }
    // The robot token never reaches a log line.
    for (const auto& e : cap.capture().entries()) EXPECT_EQ(e.message.find(kToken), std::string::npos) << e.message;
  }
  // The default reporters use the settings' endpoints.
  auto beta = BugReportManager::reporters_from(std::unexpected(quil_base::Error::from_code(quil_base::ErrorCode::NotFound)),
                                               ReleaseChannel::Beta, settings);
  ASSERT_EQ(beta.size(), 1u);
  // The cast to a reference throws if the default is of another type, which fails the test.
  EXPECT_EQ(dynamic_cast<HttpBugReporter&>(*beta[0]).notify_addr().as_str(), settings.http_url);
}

TEST(BugReportConfig, SettingsComeFromTheProgramTheVariablesOrTheBuiltInValues) {
  auto builtin = builtin_report_settings();
  // The built-in values are checked by form only, so an endpoint or token can change without
  // touching this test. rfind with position 0 is a prefix check.
  EXPECT_EQ(builtin.http_url.rfind("http://", 0), 0u);
  EXPECT_TRUE(builtin.http_url.ends_with("/beta/"));
  auto hook = quil_base::base::Url::parse(builtin.dingtalk_webhook);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->scheme(), "https");
  EXPECT_EQ(hook->path(), "/robot/send");
  auto pairs = hook->query_pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "access_token");
  // Passes for an empty token as well, so the length check below is needed too. Neither check
  // prints the token when it fails.
  EXPECT_TRUE(std::all_of(pairs[0].second.begin(), pairs[0].second.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(pairs[0].second.size(), 64u);

  {
    quil_test::ScopedEnv h(kHttpUrlEnv, "http://127.0.0.1:2/x/");
    quil_test::ScopedEnv d(kDingtalkWebhookEnv, std::nullopt);
    // Only one of the two variables has a value: each setting is resolved on its own, and the
    // webhook keeps its built-in value.
    EXPECT_EQ(report_settings().http_url, "http://127.0.0.1:2/x/");
    EXPECT_EQ(report_settings().dingtalk_webhook, builtin.dingtalk_webhook);
  }
}

TEST(PanicReportRequest, EncodesTheRecordCompactlyInKeyOrder) {
  PanicReportRequest r("quil-tools", "hox-installer", sample_info());
  // The name of the running test program, so renaming the test binary means changing this text.
  EXPECT_EQ(r.exe_name, "quil_debug_tests");
  EXPECT_EQ(r.target, quil_base::base::channel::get_target());
  EXPECT_EQ(r.version, quil_base::base::channel::get_version());
  EXPECT_EQ(r.channel, quil_base::base::channel::get_channel().to_string());
  std::string json = r.encode();
  EXPECT_EQ(json.rfind(R"({"product_name":"quil-tools","service_name":"hox-installer","exe_name":)", 0), 0u) << json;
  // The hash is the last key of info and info the last key of the record, hence two closing
  // braces.
  EXPECT_TRUE(json.ends_with("\"hash\":\"550ca8b3ea74205b2b2b74dd524eab57\"}}")) << json;
  EXPECT_EQ(r.info_to_string(), sample_info().to_json());
  if (!quil_test::have_python()) return;
  // The pairs hook keeps the keys in the order written, where a plain dictionary comparison would
  // ignore it. The second line dumps the parsed record again without spaces or ASCII escapes and
  // expects the very same text, which shows that the encoding is compact.
  auto py = quil_test::run_python(
      "import json,sys; s=sys.argv[1]; d=json.loads(s, object_pairs_hook=lambda p: p); print([k for k,_ in d]); "
      "o=json.loads(s); print(json.dumps(o, separators=(\",\",\":\"), ensure_ascii=False) == s)",
      {json});
  EXPECT_EQ(py.out, "['product_name', 'service_name', 'exe_name', 'target', 'version', 'channel', 'info']\nTrue\n");
}

TEST(BugReportManager, CallsEveryReporterAndAlwaysSucceeds) {
  struct Failing : BugReportHandler {
    int calls = 0;
    quil_base::Result<void> notify(std::string_view, std::string_view, const QuilPanicInfo&) override {
      ++calls;
      return quil_base::err(quil_base::ErrorCode::Failed, "down");
    }
  };
  // Both reporters fail, and each must still be called once: the first error neither stops the
  // loop nor reaches the caller.
  auto a = std::make_shared<Failing>(), b = std::make_shared<Failing>();
  BugReportManager m({a, b});
  EXPECT_TRUE(m.notify("p", "s", sample_info()));
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
}

class ReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs; dir_ is then empty and there
    // is nothing to remove.
    if (!quil_test::have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
    dir_ = quil_test::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  // Reporters are handed a pointer to this client; as a fixture member it outlives those a test
  // creates locally.
  http::Client client_{no_proxy()};
};

TEST_F(ReporterTest, HttpReporterPostsToTheHashUnderTheAddress) {
  quil_test::Collector c(dir_, "c", 200);
  ASSERT_NE(c.port(), 0);
  struct Case {
    std::string address;
    std::string path;
  };
  const std::string hash = sample_info().hash;
  // The hash is resolved like a relative link, so the final slash matters: "/a/b/" keeps b, while
  // in "/a/b" the hash replaces it and gives "/a/" plus the hash. Query, fragment and user info
  // don't show up in the path.
  const Case cases[] = {
      {c.url("/a/b/"), "/a/b/" + hash},
      {c.url("/a/b"), "/a/" + hash},
      {c.url("/beta/?k=secret#f"), "/beta/" + hash},
      {"http://u:pw@127.0.0.1:" + std::to_string(c.port()) + "/x/", "/x/" + hash},
  };
  // One collector serves all rows and its list keeps growing, so the expected count rises by one
  // per row.
  size_t seen = 0;
  for (const auto& cs : cases) {
    // Opened before create, so lines logged while the address is parsed are searched for secrets
    // too.
    ScopedCapture cap;
    auto r = HttpBugReporter::create(cs.address, &client_);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->notify("quil-tools", "hox-installer", sample_info()));
    auto requests = c.requests();
    ASSERT_EQ(requests.size(), ++seen);
    // The collector records a request as JSON with the body as a string inside it, so the body is
    // parsed a second time.
    auto py = quil_test::run_python(
        "import json,sys; r=json.loads(sys.argv[1]); b=json.loads(r[\"body\"]); "
        "print(r[\"method\"], r[\"path\"], dict(r[\"headers\"])[\"Content-Type\"], b[\"info\"][\"hash\"], b[\"product_name\"])",
        {requests.back()});
    EXPECT_EQ(py.out, "POST " + cs.path + " application/json " + hash + " quil-tools\n") << cs.address;
    // One line on success, and the address's secrets stay out of the log.
    EXPECT_EQ(cap.capture().count("post to http notify addr success", Level::Info), 1u);
    for (const auto& e : cap.capture().entries()) {
      EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("pw@"), std::string::npos) << e.message;
    }
  }
}

TEST_F(ReporterTest, HttpReporterLogsEveryStatusButTwoHundredAsAFailure) {
  struct Case {
    int status;
    std::string body;
    std::string msg;
  };
  // Even 201 and 204 count as failures. The body is logged in quoted form: the line feed in "a\nb"
  // must appear as a backslash and an n, which keeps the entry on one line. The bytes ff fe are
  // not valid UTF-8, so that row expects Err and leaves the rest of the text open.
  const Case cases[] = {
      {201, "made", R"(msg=Ok("made"))"},
      {204, "", R"(msg=Ok(""))"},
      {404, "not found", R"(msg=Ok("not found"))"},
      {500, "a\nb", R"(msg=Ok("a\nb"))"},
      {502, "\xff\xfe", "msg=Err("},
  };
  for (const auto& cs : cases) {
    quil_test::Collector c(dir_, "s" + std::to_string(cs.status), cs.status, cs.body);
    ASSERT_NE(c.port(), 0);
    auto r = HttpBugReporter::create(c.url("/beta/?token=hidden"), &client_);
    ASSERT_TRUE(r);
    ScopedCapture cap;
    PanicReportRequest req("quil-tools", "hox-installer", sample_info());
    auto posted = (*r)->post_report(req);
    ASSERT_FALSE(posted) << cs.status;
    EXPECT_EQ(posted.error().code(), quil_base::ErrorCode::Unknown);
    // The logged address ends at "/beta/": neither the query nor the hash appended for the request
    // is part of it.
    std::string expected = "post to http notify addr failed! addr=" + c.url("/beta/") +
                           ", status=" + std::to_string(cs.status) + ", " + cs.msg;
    // Counted before the notify call below, which makes another attempt.
    EXPECT_EQ(cap.capture().count(expected, Level::Error), 1u) << expected;
    EXPECT_EQ(cap.capture().count("hidden"), 0u);
    EXPECT_TRUE((*r)->notify("quil-tools", "hox-installer", sample_info()));  // notify still succeeds
  }
}

TEST_F(ReporterTest, HttpReporterLogsAnUnreachableCollector) {
  // The test needs a port where nobody accepts connections, so that the request fails before any
  // status exists; the log then has an error kind in place of a status.
  int port = quil_test::dead_port(dir_);
  auto r = HttpBugReporter::create("http://127.0.0.1:" + std::to_string(port) + "/beta/?k=v", &client_);
  ASSERT_TRUE(r);
  ScopedCapture cap;
  EXPECT_TRUE((*r)->notify("quil-tools", "hox-installer", sample_info()));
  // The report is lost, but not silently: host and kind of failure are logged.
  EXPECT_EQ(cap.capture().count("post to http notify addr failed! host=127.0.0.1, err=Connect", Level::Error), 1u);
  // An address with a scheme other than http, or with no scheme and host at all, is refused at
  // creation rather than at the first report.
  EXPECT_FALSE(HttpBugReporter::create("mailto:someone@example.com"));
  EXPECT_FALSE(HttpBugReporter::create("relative/path"));
}

TEST(DingtalkNotifier, MessageIsCompactSortedTextWithTheContentLines) {
  PanicReportRequest r("quil-tools", "hox-installer", sample_info());
  std::string content = DingtalkNotifier::content_text(r);
  auto lines = quil_test::lines_of(content);
  // One heading and seven fields. A raw line feed from the sample's messages would add lines and
  // break this count.
  ASSERT_EQ(lines.size(), 8u);  // the info JSON carries its line feeds escaped
  EXPECT_EQ(lines[0], "QUIL service panic report: ");
  EXPECT_EQ(lines[1], "product:quil-tools");
  EXPECT_EQ(lines[2], "service:hox-installer");
  EXPECT_EQ(lines[3], "bin:" + r.exe_name);
  EXPECT_EQ(lines[4], "channel:" + r.channel);
  EXPECT_EQ(lines[5], "target:" + r.target);
  EXPECT_EQ(lines[6], "version:" + r.version);
  EXPECT_EQ(lines[7], "msg:" + r.info_to_string());
  EXPECT_NE(content.back(), '\n');

  // The texts are Python's spelling of the booleans, as the script below prints them. Only the
  // nightly channel leaves out the mention of everyone.
  for (auto [channel, at_all] : {std::pair{ReleaseChannel::Nightly, "False"}, std::pair{ReleaseChannel::Beta, "True"},
                                  std::pair{ReleaseChannel::Stable, "True"}}) {
    std::string json = DingtalkNotifier::message_json(r, channel);
    EXPECT_EQ(json.rfind(R"({"at":{"atMobiles":[],"isAtAll":)", 0), 0u) << json;
    // Without Python the prefix check above still runs for each channel.
    if (!quil_test::have_python()) continue;
    // Sorting the keys while dumping again proves the order at every level: at, msgtype, text. The
    // content is passed separately, so the escaped text must decode to exactly what content_text
    // returned.
    auto py = quil_test::run_python(
        "import json,sys; s=sys.argv[1]; o=json.loads(s); "
        "print(json.dumps(o, separators=(\",\",\":\"), sort_keys=True, ensure_ascii=False) == s); "
        "print(o[\"at\"][\"isAtAll\"], o[\"at\"][\"atMobiles\"], o[\"msgtype\"]); print(o[\"text\"][\"content\"] == sys.argv[2])",
        {json, content});
    EXPECT_EQ(py.out, std::string("True\n") + at_all + " [] text\nTrue\n");
  }
}

TEST_F(ReporterTest, DingtalkCountsOnlyTwoHundredWithErrcodeZeroAsSent) {
  struct Case {
    int status;
    std::string body;
    std::string line;
    Level level;
  };
  // A 200 status alone is not enough, since the service reports refusals such as 310000 in the
  // body. A body without a readable errcode is logged as errcode=None and counts as not sent.
  const Case cases[] = {
      {200, R"({"errcode":0,"errmsg":"ok"})", "report to dingtalk success!", Level::Info},
      {200, R"({"errcode":310000,"errmsg":"keywords not in content"})",
       R"(report to dingtalk failed! host=127.0.0.1, status=200, errcode=310000, errmsg="keywords not in content")",
       Level::Error},
      {500, "oops", "report to dingtalk failed! host=127.0.0.1, status=500, errcode=None", Level::Error},
      {200, "not json", "report to dingtalk failed! host=127.0.0.1, status=200, errcode=None", Level::Error},
  };
  for (const auto& cs : cases) {
    // The body length keeps the names apart for rows with the same status: the 27-byte success
    // body gives "d20027" and "not json" gives "d2008".
    quil_test::Collector c(dir_, "d" + std::to_string(cs.status) + std::to_string(cs.body.size()), cs.status, cs.body);
    ASSERT_NE(c.port(), 0);
    // Has to be open before create, because the last check of this loop looks for the line that
    // create logs.
    ScopedCapture cap;
    auto n = DingtalkNotifier::create(c.url(std::string("/robot/send?access_token=") + kToken), no_proxy());
    ASSERT_TRUE(n);
    PanicReportRequest req("quil-tools", "hox-installer", sample_info());
    auto sent = (*n)->post_message(req);
    // The expected log level doubles as the expected outcome: Info means sent.
    EXPECT_EQ(sent.has_value(), cs.level == Level::Info) << cs.body;
    EXPECT_EQ(cap.capture().count(cs.line, cs.level), 1u) << cs.line;
    EXPECT_TRUE((*n)->notify("quil-tools", "hox-installer", sample_info()));
    // The webhook got the message with its token; the log never shows the token.
    auto requests = c.requests();
    // One request from post_message and one from notify.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find(std::string("/robot/send?access_token=") + kToken), std::string::npos);
    // The body sits as a string inside the recorded JSON, so its quotes carry backslashes, which
    // the raw literal matches as they stand.
    EXPECT_NE(requests[0].find(R"(\"msgtype\":\"text\")"), std::string::npos) << requests[0];
    for (const auto& e : cap.capture().entries()) EXPECT_EQ(e.message.find(kToken), std::string::npos) << e.message;
    // The creation line names the webhook without its query, which is where the token is.
    EXPECT_EQ(cap.capture().count("new dingtalk bug reporter: " + c.url("/robot/send"), Level::Info), 1u);
  }
}

TEST_F(ReporterTest, DingtalkUnreachableLogsTheErrorAndNotifySucceeds) {
  int port = quil_test::dead_port(dir_);
  auto n = DingtalkNotifier::create("http://127.0.0.1:" + std::to_string(port) + "/robot/send?access_token=" + kToken,
                                    no_proxy());
  ASSERT_TRUE(n);
  ScopedCapture cap;
  EXPECT_TRUE((*n)->notify("quil-tools", "hox-installer", sample_info()));
  // Host and kind of failure are enough to find the cause; the full address would carry the token,
  // which the next line searches for.
  EXPECT_EQ(cap.capture().count("report to dingtalk error! host=127.0.0.1, err=Connect", Level::Error), 1u);
  for (const auto& e : cap.capture().entries()) EXPECT_EQ(e.message.find(kToken), std::string::npos);
  EXPECT_FALSE(DingtalkNotifier::create("not a url"));
}

}  // namespace bug_report_test
