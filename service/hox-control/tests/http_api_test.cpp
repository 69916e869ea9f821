// The bind service over real sockets, driven by curl.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "bind_test_support.h"
#include "hox_control/controller.h"
#include "quil_base/log/log.h"

namespace http_api_test {

using namespace hox_control;
using namespace bind_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {


// Starts a real controller on a loopback port and sends it requests through curl, so status,
// content type, body and log lines are checked as a client meets them. SetUp leaves the base
// address and the token behind; get and post append a path and query to that address and hand back
// the parsed reply. The tests put the token into the query themselves, which lets them leave it
// out or spoil it. GoogleTest builds a new fixture per test, so access counts and bind state start
// afresh. The log tests install their capture before the first request and read its entries
// afterwards.
class HttpApi : public ::testing::Test {
 protected:
  // The port is known only from the address list, so base_ is built after start has succeeded and
  // exactly one address is present. A failed ASSERT here returns early and GoogleTest then skips
  // the test body, so no test runs with an empty address. base_ ends without a slash; paths given
  // to get and post must begin with one.
  void SetUp() override {
    ControllerConfig config;
    config.root = tmp_.path();
    config.executor = rt_.io().get_executor();
    config.hosts = [] { return quil_base::Result<quil_util::net::SystemHostInfo>(quil_util::net::SystemHostInfo{}); };
    config.token_file = tmp_.path() / "token";
    config.system_info = quil_util::util::SystemInfoManager::create(
        std::make_unique<quil_platform::sysinfo::LinuxSystemInfo>(),
        {std::chrono::milliseconds(15000), std::chrono::milliseconds(100), std::chrono::milliseconds(250)});
    controller_ = HoxController::create(std::move(config));
    // Port 0: the system picks one, and the display list shows it.
    iface_ = controller_->init(HoxControlParam{0, std::nullopt, 3, ControlAddrType::V4, true});
    ASSERT_TRUE(rt_.await(controller_->start(iface_)).has_value());
    ASSERT_EQ(iface_.addrs.size(), 1u);
    base_ = "http://" + iface_.addrs[0].to_string();
    token_ = *iface_.access_token;
  }
  // The URL is quoted as a single shell word, otherwise an & in the query would end the command
  // and put curl in the background.
  Reply get(const std::string& path_and_query) {
    std::string out;
    curl(sh_quote(base_ + path_and_query), &out);
    return parse_reply(out);
  }
  // The body travels through a file: a body over 1 MiB would not fit in one command argument on
  // Linux, and --data-binary keeps newlines and control characters that plain -d may strip. Every
  // call overwrites the same body.json, so calls must not overlap.
  Reply post(const std::string& path_and_query, const std::string& body) {
    auto file = tmp_.path() / "body.json";
    write_text(file, body);
    std::string out;
    curl("-X POST --data-binary @" + sh_quote(file.string()) + " " + sh_quote(base_ + path_and_query), &out);
    return parse_reply(out);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the controller first, then
  // of the runtime whose executor it was given, and last of the directory it works in. Keep this
  // order when adding members.
  TempDir tmp_;
  Runtime rt_;
  std::shared_ptr<HoxController> controller_;
  ControlInterface iface_;
  std::string base_;
  std::string token_;
};

TEST_F(HttpApi, TokenIsCheckedOnLoopbackToo) {
  EXPECT_EQ(iface_.addrs[0].ip().to_string(), "127.0.0.1");
  EXPECT_NE(iface_.addrs[0].port(), 0);
  EXPECT_EQ(read_text(tmp_.path() / "token"), token_);

  Reply none = get("/check");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.content_type, "application/json");
  auto j = nlohmann::json::parse(none.body);
  // The code is a JSON string in these token errors, while a bind reply carries its result as a
  // number.
  EXPECT_EQ(j["code"], "2");
  EXPECT_THAT(j["msg"].get<std::string>(), StartsWith("access token token query not found! url="));

  // The right token with one character added: a comparison that stopped at the token's length
  // would let it pass.
  Reply wrong = get("/check?access_token=" + token_ + "x&other=1");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(nlohmann::json::parse(wrong.body)["code"], "12");
  // The refused value contains the whole real token, so a reply that echoed the URL or the value
  // would fail here.
  EXPECT_THAT(wrong.body, Not(HasSubstr(token_)));

  // Another pair first is fine; only the first access_token pair counts.
  EXPECT_EQ(get("/check?a=b&access_token=" + token_ + "&access_token=zz").status, 200);
  EXPECT_EQ(get("/check/?access_token=zz&access_token=" + token_).status, 403);
  // The token is right, so the 404 comes from the route: /bind does not answer a GET.
  EXPECT_EQ(get("/bind?access_token=" + token_).status, 404);
}

TEST_F(HttpApi, CheckReportsOnlyTheCallersOwnRecord) {
  Reply first = get("/check?access_token=" + token_);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/plain;charset=utf-8");
  // Recorded directly on the controller, since curl on this machine can only show up as 127.0.0.1.
  // The size check on check_status below fails if this record leaks into the reply.
  controller_->on_access("192.168.9.9");  // another caller
  Reply second = get("/check/?access_token=" + token_);
  auto a = nlohmann::json::parse(first.body);
  auto b = nlohmann::json::parse(second.body);
  // A request is counted before its own reply is written, so the first reply already shows 1. The
  // second uses the path with a trailing slash and shows 2: both spellings share one record.
  EXPECT_EQ(a["check_status"]["127.0.0.1"]["access_count"], 1);
  EXPECT_EQ(b["check_status"]["127.0.0.1"]["access_count"], 2);
  EXPECT_EQ(b["check_status"].size(), 1u);
  // Equal times are allowed, as both requests may fall within one clock step.
  EXPECT_GE(b["check_status"]["127.0.0.1"]["last_access"].get<uint64_t>(),
            a["check_status"]["127.0.0.1"]["last_access"].get<uint64_t>());
  EXPECT_EQ(b["activation"], false);
  EXPECT_EQ(b["access_info"]["addrs"], nlohmann::json::array({iface_.addrs[0].to_string()}));
  EXPECT_TRUE(b["access_info"]["access_token"].is_null());
  EXPECT_THAT(second.body, Not(HasSubstr(token_)));
  EXPECT_EQ(b["bind_info"]["index"], -1);
  EXPECT_EQ(b["device_info"]["model"], "Velmo HOX type storage");
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  // The five keys are check_status, activation, access_info, bind_info and device_info; a new
  // top-level field must be added here on purpose.
  EXPECT_EQ(keys.size(), 5u);
}

TEST_F(HttpApi, BindOverHttp) {
  const Material& m = base_material();
  Reply bad_json = post("/bind?access_token=" + token_, "{not json");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_EQ(bad_json.content_type, "text/plain;charset=utf-8");
  EXPECT_THAT(bad_json.body, StartsWith("parse bind info error: "));

  // 1048576 + 10 = 1048586 blanks, ten bytes past 1 MiB. The client must still get an ordinary 400
  // with the parse error text, not a dropped connection.
  Reply big = post("/bind?access_token=" + token_, std::string((1 << 20) + 10, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_THAT(big.body, StartsWith("parse bind info error: "));

  Material spoiled = m;
  spoiled.sign_device(keys().stranger);
  // A bind that was read but refused is answered with status 200; the outcome is in result, so
  // clients cannot go by the HTTP status. The refusal must also leave the node unbound, or the
  // good bind below would get result 5.
  Reply bad_sign = post("/activate/?access_token=" + token_, spoiled.body_json());
  EXPECT_EQ(bad_sign.status, 200);
  EXPECT_EQ(bad_sign.body, R"({"result":32,"msg":"verify device sign by owner failed!"})");

  // Index 9 is given here so that the last /check can tell this bind from the refused one after
  // it.
  Reply ok = post("/bind?access_token=" + token_, m.body_json(9));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain;charset=utf-8");
  EXPECT_EQ(ok.body, R"({"result":0,"msg":""})");
  const auto dir = tmp_.path() / "etc" / "desc";
  EXPECT_EQ(objects::Device::raw_decode(quil_base::codec::Input(read_bytes(dir / "device.desc")))->first, m.device);
  std::string mode;
  quil_testing::run("stat -c %a " + sh_quote((dir / "device.sec").string()), &mode);
  // The private key file may be read and written by its owner alone; stat ends its output with a
  // newline.
  EXPECT_EQ(mode, "600\n");

  Reply again = post("/bind/?access_token=" + token_, m.body_json());
  EXPECT_EQ(again.body, R"({"result":5,"msg":"device already been binded!"})");

  auto check = nlohmann::json::parse(get("/check?access_token=" + token_).body);
  EXPECT_EQ(check["activation"], true);
  EXPECT_EQ(check["bind_info"]["index"], 9);
  EXPECT_EQ(check["bind_info"]["name"], "node-1");
}

// A body that cannot be read as its record is answered and logged with the reader's
// error text, with every piece of the input cut out of it: the text the reader read
// last, and a value of the wrong type. A password or key text never shows.
TEST_F(HttpApi, BodyErrorsNeverEchoTheInput) {
  quil_base::log::ScopedCapture cap;
  // leak is the piece of input that must show neither in the reply nor in the log; starts is both
  // the beginning of the reply and the text looked for in the log. For the number 7.25e3 the leak
  // is 7250, the form a reader would print after parsing it, not the spelling in the body.
  struct Case {
    std::string path;
    std::string body;
    std::string leak;
    std::string starts;
  } cases[] = {
      {"/restore", R"({"id":"t","remote_archive":"http://x/a.zip","password":"PwLeakOne)", "PwLeakOne",
       "parse restore params error: "},
      // a raw control character inside the string
      {"/restore", std::string(R"({"id":"t","remote_archive":"http://x/a.zip","password":"PwLeak)") + "\x01" + R"(Two"})",
       "PwLeak",
       "parse restore params error: "},
      {"/restore", R"({"id":"t","remote_archive":"http://x/a.zip","password":98765432123})", "98765432123",
       "parse restore params error: invalid type: integer, expected a string"},
      {"/restore", R"({"id":"t","remote_archive":"http://x/a.zip","password":7.25e3})", "7250",
       "parse restore params error: invalid type: floating point, expected a string"},
      {"/restore", R"({"id":"t","remote_archive":"http://x/a.zip","password":"PwLeakFour"} trailing)", "PwLeakFour",
       "parse restore params error: "},
      {"/bind", R"({"owner":"ab","index":1,"desc":"cd","sec":"SecLeakFive)", "SecLeakFive", "parse bind info error: "},
      {"/bind", R"({"owner":"ab","index":1,"desc":"cd","sec":12345678987})", "12345678987",
       "parse bind info error: invalid type: integer, expected a string"},
      {"/bind", R"({"owner":"ab","index":"SecLeakSix","desc":"cd","sec":"x"})", "SecLeakSix",
       "parse bind info error: invalid type: string, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post(c.path + "?access_token=" + token_, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, StartsWith(c.starts));
    EXPECT_THAT(r.body, Not(HasSubstr(c.leak)));
    EXPECT_EQ(cap.capture().count(c.starts), 1u);
    EXPECT_EQ(cap.capture().count(c.leak), 0u);
    // Several cases share the same starts text, so without this the second one would count 2
    // entries instead of 1.
    cap.capture().clear();
  }
}

// A refused request writes nothing above debug level, and an access-token header never
// reaches the log in any form.
TEST_F(HttpApi, RefusedRequestsStayOutOfTheLog) {
  quil_base::log::ScopedCapture cap;
  std::string out;
  for (int i = 0; i < 20; ++i) {
    // The header holds the right token and the request is still refused with 400: the token counts
    // only in the query.
    curl("-H 'access-token: " + token_ + "' " + sh_quote(base_ + "/check"), &out);
    curl("-H 'access-token: " + token_ + "' " + sh_quote(base_ + "/check?access_token=wrong" + std::to_string(i)), &out);
  }
  for (const auto& e : cap.capture().entries()) {
    // A larger level value means a less severe entry, so greater than Info stands for Debug or
    // finer.
    EXPECT_GT(int(e.level), int(quil_base::log::Level::Info)) << e.message;
    EXPECT_EQ(e.message.find(token_), std::string::npos) << e.message;
  }
  // One request of either kind per round gives 20 and 20. These counts also prove that the loop
  // above had entries to look at.
  EXPECT_EQ(cap.capture().count("status=400", quil_base::log::Level::Debug), 20u);
  EXPECT_EQ(cap.capture().count("status=403", quil_base::log::Level::Debug), 20u);
  // An answered one: one short line.
  cap.capture().clear();
  curl("-H 'access-token: " + token_ + "' " + sh_quote(base_ + "/check?access_token=" + token_), &out);
  size_t info_lines = 0;
  for (const auto& e : cap.capture().entries()) {
    EXPECT_EQ(e.message.find(token_), std::string::npos) << e.message;
    if (e.level != quil_base::log::Level::Info) continue;
    ++info_lines;
    EXPECT_LT(e.message.size(), 120u) << e.message;
  }
  EXPECT_EQ(info_lines, 1u);
}

// Token-less CORS preflights (answered before any token check, as strangers may send
// them by the million) and /check polls write a few lines of their own a minute between
// them; the rest go into the listener's summary line. A bind keeps its own line. (Before,
// each wrote an info line: 4.43 M preflights in a minute wrote 102 MB and rotated the
// service's start records out.)
TEST_F(HttpApi, PreflightsAndPollsWriteAFewLinesAMinute) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  // 60 preflights and 60 polls make 120 routine requests. All URLs of a kind go to one curl
  // process, which keeps the run short enough for a budget counted per minute.
  constexpr int kEach = 60;
  std::string preflights, polls, out;
  for (int i = 0; i < kEach; ++i) {
    preflights += " " + sh_quote(base_ + "/check");
    polls += " " + sh_quote(base_ + "/check?access_token=" + token_);
  }
  curl("-o /dev/null -X OPTIONS -H 'Origin: http://app.example' -H 'Access-Control-Request-Method: GET'" + preflights,
       &out);
  curl("-o /dev/null" + polls, &out);
  Material spoiled = base_material();
  spoiled.sign_device(keys().stranger);
  EXPECT_EQ(post("/bind?access_token=" + token_, spoiled.body_json()).status, 200);
  size_t bytes = 0, request_lines = 0;
  for (const auto& e : cap.capture().entries()) {
    EXPECT_EQ(e.message.find(token_), std::string::npos) << e.message;
    if (e.target != "quil_util::interface::http_tcp_listener") continue;  // the bind's own error lines
    // The added byte stands for the line's newline. bytes takes in every line of the listener, its
    // summary included, while request_lines counts just those with the request prefix.
    bytes += e.message.size() + 1;
    if (e.message.starts_with("recv tcp http request: ")) ++request_lines;
  }
  // The routine budget of the minute, and the bind's own line.
  EXPECT_EQ(cap.capture().count("recv tcp http request: OPTIONS /check", quil_base::log::Level::Info) +
                cap.capture().count("recv tcp http request: GET /check", quil_base::log::Level::Info),
            10u);
  EXPECT_EQ(cap.capture().count("recv tcp http request: POST /bind", quil_base::log::Level::Info), 1u);
  // 10 routine lines for the 120 requests, plus 1 for the bind.
  EXPECT_EQ(request_lines, 11u);
  // Against 120 request lines of about 80 bytes each before.
  EXPECT_LT(bytes, 1200u) << bytes;
}

// Reads the leading digits and stops at the first other character, so "5000.42 9000.10" gives
// 5000. Text that does not start with a number throws.
uint64_t first_number(const std::string& text) { return std::stoull(text); }

TEST_F(HttpApi, SystemInfoAgreesWithTheSystemTools) {
  Reply r = get("/system_info?access_token=" + token_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain;charset=utf-8");
  auto j = nlohmann::json::parse(r.body);

  std::string free_out, uptime_text, df_out;
  ASSERT_EQ(quil_testing::run("free -b | awk '/^Mem:/ {print $2}'", &free_out), 0);
  EXPECT_EQ(j["total_memory"].get<uint64_t>(), first_number(free_out));
  uptime_text = read_text("/proc/uptime");
  const uint64_t up = first_number(uptime_text);
  const uint64_t served = j["uptime"].get<uint64_t>();
  // The uptime is served in microseconds but holds whole seconds only.
  EXPECT_EQ(served % 1000000, 0u);
  EXPECT_LE(served / 1000000, up);
  // With up = 5000, a served value of 4990000000 gives 4990, which is not above 5000, and 4990 +
  // 120 = 5110 is not below it. A manager made more than two minutes before this read would fail.
  EXPECT_GE(served / 1000000 + 120, up);  // taken when the process's manager was made
  const uint64_t boot_node = j["boot_time"].get<uint64_t>();
  std::string btime;
  quil_testing::run("awk '/^btime/ {print $2}' /proc/stat", &btime);
  // btime is in whole seconds, so it is scaled to microseconds before the fixed offset is added.
  EXPECT_EQ(boot_node, first_number(btime) * 1000000 + 11644473600000000ull);

  // Disk sums: every mounted disk the manager counts is in df's list.
  ASSERT_EQ(quil_testing::run("df -B1 --output=size,avail -x tmpfs -x devtmpfs -x overlay | tail -n +2", &df_out), 0);
  const uint64_t disks = j["ssd_disk_total"].get<uint64_t>() + j["hdd_disk_total"].get<uint64_t>();
  uint64_t df_total = 0;
  std::istringstream in(df_out);
  // avail is read only to keep the stream in step with df's two columns.
  for (uint64_t size, avail; in >> size >> avail;) df_total += size;
  EXPECT_LE(disks, df_total);
  EXPECT_LE(j["used_memory"].get<uint64_t>(), j["total_memory"].get<uint64_t>());

  // /check's device facts count every block-device file system, of whatever kind.
  auto dev = nlohmann::json::parse(get("/check?access_token=" + token_).body)["device_info"];
  std::string blocks;
  // seen counts a device once even if it is mounted in several places, and sources outside /dev/
  // are left out. The %.0f format prints whole digits; awk's default could switch to an exponent,
  // which the integer reads below would cut short.
  ASSERT_EQ(quil_testing::run("df -B1 --output=source,size,avail | awk '$1 ~ /^\\/dev\\// && !seen[$1]++ {s+=$2; a+=$3} "
                              "END {printf \"%.0f %.0f\", s, a}'",
                              &blocks),
            0);
  std::istringstream bin(blocks);
  uint64_t size_sum = 0, avail_sum = 0;
  bin >> size_sum >> avail_sum;
  // The split between ssd and hdd is not compared, only the sum, since df does not tell the kinds
  // apart. Sizes stay put while the test runs, so they must match exactly; free space gets a
  // margin of 1 GiB.
  EXPECT_EQ(dev["ssd_total_disk_space"].get<uint64_t>() + dev["hdd_total_disk_space"].get<uint64_t>(), size_sum);
  const int64_t avail = dev["ssd_available_disk_space"].get<int64_t>() + dev["hdd_available_disk_space"].get<int64_t>();
  EXPECT_NEAR(double(avail), double(avail_sum), double(1ull << 30));  // other writers change it meanwhile
  EXPECT_EQ(dev["total_memory"].get<uint64_t>(), first_number(free_out));
}

}  // namespace

}  // namespace http_api_test
