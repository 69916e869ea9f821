// The bind service's small parts: token, address plan, status table, JSON records.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "bind_test_support.h"
#include "hox_control/access_token.h"
#include "hox_control/controller.h"
#include "hox_control/error_status.h"
#include "hox_control/http_server.h"
#include "hox_control/interface.h"
#include "quil_platform/fs.h"

namespace service_parts_test {

using namespace hox_control;
using namespace bind_test;
using quil_base::ErrorCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST(AccessToken, DrawsUniformlyByRejection) {
  // 62 * 2^26 and above are redrawn; the top 6 bits of the rest index the alphabet.
  std::deque<uint32_t> draws = {62u << 26, 0xFFFFFFFFu, 0, (1u << 26) - 1, 61u << 26, (62u << 26) - 1, 26u << 26};
  auto next = [&] {
    uint32_t v = draws.front();
    draws.pop_front();
    return v;
  };
  EXPECT_EQ(access_token::generate(5, next), "AA99a");
  EXPECT_TRUE(draws.empty());

  std::string t = access_token::generate(access_token::kTokenLen);
  EXPECT_EQ(t.size(), 12u);
  EXPECT_EQ(t.find_first_not_of(access_token::kAlphabet), std::string::npos);
  EXPECT_NE(t, access_token::generate(access_token::kTokenLen));
}

TEST(AccessToken, LoadsOrCreatesTheFile) {
  TempDir tmp;
  const auto file = tmp.path() / "access-token";
  const std::string first = access_token::load_or_create(file, 12);
  EXPECT_EQ(read_text(file), first);  // no line end
  EXPECT_EQ(quil_platform::fs::file_mode(file).value(), 0600u);
  EXPECT_EQ(access_token::load_or_create(file, 12), first);

  struct Case {
    std::string content;
    bool kept;
  };
  for (const Case& c : {Case{"abc\n", true}, Case{"", true}, Case{std::string("\xff\xfe", 2), false}}) {
    write_text(file, c.content);
    std::string got = access_token::load_or_create(file, 12);
    if (c.kept) {
      EXPECT_EQ(got, c.content);
    } else {
      EXPECT_EQ(got.size(), 12u);
      EXPECT_EQ(read_text(file), got);
    }
  }
}

TEST(AccessToken, SecretComparison) {
  EXPECT_TRUE(access_token::secret_equals("abcDEF123456", "abcDEF123456"));
  EXPECT_FALSE(access_token::secret_equals("abcDEF123456", "abcDEF123457"));
  EXPECT_FALSE(access_token::secret_equals("abc", "abcd"));
  EXPECT_FALSE(access_token::secret_equals("ABC", "abc"));
}

// The token check reads the query pairs as a form decoder does, first pair first, with
// the pairs that need no decoding compared where they stand.
TEST(AccessToken, CheckReadsTheQueryLikeItsPairs) {
  const std::string token = "abcDEF123456";
  auto check = [&](std::string_view url) {
    auto u = quil_base::base::Url::parse(std::string(url));
    EXPECT_TRUE(u) << url;
    return check_access_token(token, *u);
  };
  EXPECT_TRUE(check("http://h/check?access_token=abcDEF123456"));
  EXPECT_TRUE(check("http://h/check?&&x=1&access_token=abcDEF123456&"));
  // Encoded names and values decode before they are compared.
  EXPECT_TRUE(check("http://h/check?access%5Ftoken=abc%44EF123456"));
  auto spaced = check_access_token("abc DEF", *quil_base::base::Url::parse("http://h/check?access_token=abc+DEF"));
  EXPECT_TRUE(spaced);
  // A name without a value has the empty value.
  auto bare = check("http://h/check?access_token&access_token=abcDEF123456");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code(), ErrorCode::PermissionDenied);
  EXPECT_EQ(bare.error().msg(), "invalid access token: ***");
  // Close names are other pairs.
  for (std::string_view url :
       {"http://h/check", "http://h/check?", "http://h/check?access_tokens=abcDEF123456",
        "http://h/check?Access_token=abcDEF123456", "http://h/check#access_token=abcDEF123456"}) {
    auto r = check(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam) << url;
    EXPECT_EQ(r.error().msg(), "access token token query not found! url=/check") << url;
  }
}

// The /check reply in parts (the fixed part kept by the controller) is the reply that
// check_info_json writes, escapes included.
TEST(CheckInfoJson, PartsMakeTheWholeReply) {
  AccessInfo access{{SocketAddr(*IpAddr::from_str("127.0.0.1"), 1325), SocketAddr(*IpAddr::from_str("::1"), 80)},
                    std::string("secret")};
  const std::string device = R"({"model":"m"})";
  const std::string bind = R"({"index":-1})";
  for (std::string caller : {"192.168.1.20", "fe80::1", "odd\"name\x01", "caf\xc3\xa9"}) {
    for (bool activation : {false, true}) {
      CheckStatus s{7, 13442025514889954};
      std::string parts;
      append_check_info_head(parts, activation, caller, s);
      parts += check_info_tail_json(device, access);
      parts += bind;
      parts += '}';
      std::string whole = check_info_json(activation, {{caller, s}}, device, access, bind);
      EXPECT_EQ(parts, whole);
      auto j = nlohmann::json::parse(whole);
      EXPECT_EQ(j["check_status"][caller]["access_count"], 7);
      EXPECT_EQ(j["activation"], activation);
      EXPECT_EQ(j["access_info"]["addrs"], nlohmann::json::array({"127.0.0.1:1325", "[::1]:80"}));
      EXPECT_TRUE(j["access_info"]["access_token"].is_null());
    }
  }
  EXPECT_EQ(check_info_json(false, {}, device, AccessInfo{}, bind),
            R"({"activation":false,"check_status":{},"device_info":{"model":"m"},"access_info":{"addrs":[],)"
            R"("access_token":null},"bind_info":{"index":-1}})");
}

quil_util::net::SystemHostInfo hosts_of(std::vector<std::string> priv, std::vector<std::string> pub,
                                        std::vector<std::string> v6) {
  auto conv = [](const std::vector<std::string>& list) {
    std::vector<SocketAddr> out;
    for (const auto& s : list) out.push_back(SocketAddr(*IpAddr::from_str(s), 0));
    return out;
  };
  quil_util::net::SystemHostInfo h;
  h.private_ip_v4 = conv(priv);
  h.public_ip_v4 = conv(pub);
  h.ip_v6 = conv(v6);
  h.ip_v4 = h.private_ip_v4;
  h.ip_v4.insert(h.ip_v4.end(), h.public_ip_v4.begin(), h.public_ip_v4.end());
  return h;
}

TEST(AddressPlan, ListenAndDisplayLists) {
  const auto sample = hosts_of({"192.168.1.5"}, {"203.0.113.7", "127.0.0.1"}, {"2001:db8::1"});
  HostSource ok = [&] { return quil_base::Result<quil_util::net::SystemHostInfo>(sample); };
  HostSource failing = [] {
    return quil_base::Result<quil_util::net::SystemHostInfo>(quil_base::err(ErrorCode::Unknown, "get_if_addrs error!"));
  };
  auto host = [](ControlTcpHost::Kind k, const char* ip) { return ControlTcpHost{k, *IpAddr::from_str(ip)}; };
  struct Case {
    const char* name;
    HoxControlParam param;
    HostSource hosts;
    std::string listen;
    std::string display;
  };
  const Case cases[] = {
      {"no token, v4", {1325, std::nullopt, 3, ControlAddrType::V4, false}, ok,
       "[192.168.1.5:1325, 127.0.0.1:1325]", "[192.168.1.5:1325, 127.0.0.1:1325]"},
      // The loopback address reported among the public ones is listened on once.
      {"token, v4", {1325, std::nullopt, 3, ControlAddrType::V4, true}, ok,
       "[192.168.1.5:1325, 127.0.0.1:1325, 203.0.113.7:1325]", "[192.168.1.5:1325, 127.0.0.1:1325, 203.0.113.7:1325]"},
      {"token, all", {1325, std::nullopt, 3, ControlAddrType::All, true}, ok,
       "[192.168.1.5:1325, 127.0.0.1:1325, 203.0.113.7:1325, [2001:db8::1]:1325]",
       "[192.168.1.5:1325, 127.0.0.1:1325, 203.0.113.7:1325, [2001:db8::1]:1325]"},
      {"v6 only", {std::nullopt, std::nullopt, 0, ControlAddrType::V6, true}, ok, "[[2001:db8::1]:1320]",
       "[[2001:db8::1]:1320]"},
      {"host query fails", {1325, std::nullopt, 3, ControlAddrType::All, true}, failing, "[127.0.0.1:1325]",
       "[127.0.0.1:1325]"},
      {"default host", {1325, host(ControlTcpHost::Kind::Default, "10.0.0.2"), 3, ControlAddrType::V6, true}, ok,
       "[0.0.0.0:1325]", "[10.0.0.2:1325]"},
      {"strict v6 host", {7, host(ControlTcpHost::Kind::Strict, "::1"), 3, ControlAddrType::V4, true}, ok, "[[::1]:7]",
       "[[::1]:7]"},
      {"system port", {std::nullopt, std::nullopt, 2, ControlAddrType::V4, false}, ok, "[192.168.1.5:0, 127.0.0.1:0]",
       "[192.168.1.5:0, 127.0.0.1:0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenPlan plan = plan_addresses(c.param, c.hosts);
    EXPECT_EQ(addrs_debug(plan.listen), c.listen);
    EXPECT_EQ(addrs_debug(plan.display), c.display);
  }
  EXPECT_EQ(default_port(1), 1321);
}

// The code table itself is tested with quil_lib's error_code_to_status.
TEST(ErrorStatus, ErrorReply) {
  auto res = error_response(quil_base::Error(ErrorCode::NotFound, "backup task not exists! task=t1"));
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.headers().first("content-type").value_or(""), "application/json");
}

TEST(ActivateInfoJson, ReadingRules) {
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(100000, '}');
  struct Case {
    std::string text;
    std::optional<int32_t> index;  // nullopt: refused
    std::string error;
  };
  const Case cases[] = {
      {R"({"owner":"aa","index":3,"desc":"bb","sec":"cc"})", 3, ""},
      {R"( {"sec":"cc","extra":[1,{"owner":1}],"desc":"bb","index":-7,"owner":"aa"} )", -7, ""},
      {R"(["aa",2147483647,"bb","cc"])", 2147483647, ""},
      {R"({"owner":"aa","index":3,"desc":"bb"})", std::nullopt, "missing field `sec`"},
      {R"({"owner":"aa","owner":"aa","index":3,"desc":"bb","sec":"cc"})", std::nullopt, "duplicate field `owner`"},
      {R"(["aa",3,"bb","cc","dd"])", std::nullopt, "invalid length 5, expected struct ActivateInfo with 4 elements"},
      {R"({"owner":"aa","index":3.5,"desc":"bb","sec":"cc"})", std::nullopt, "expected i32"},
      {R"({"owner":"aa","index":2147483648,"desc":"bb","sec":"cc"})", std::nullopt, "expected i32"},
      {R"({"owner":"aa","index":-2147483649,"desc":"bb","sec":"cc"})", std::nullopt, "expected i32"},
      {R"({"owner":5,"index":3,"desc":"bb","sec":"cc"})", std::nullopt, "expected a string"},
      {R"({"owner":"aa","index":3,"desc":"bb","sec":"cc"} x)", std::nullopt, "parse error"},
      {R"(7)", std::nullopt, "expected struct ActivateInfo"},
      // Nesting no request needs is refused before the reader builds its tree.
      {R"({"owner":"aa","index":3,"desc":"bb","sec":"cc","x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       std::nullopt, "struct ActivateInfo nests deeper than 64 levels, refused"},
      {deep_objects, std::nullopt, "struct ActivateInfo nests deeper than 64 levels, refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = ActivateInfo::from_json(c.text);
    if (c.index) {
      ASSERT_TRUE(r.has_value()) << r.error().msg();
      EXPECT_EQ(r->index, *c.index);
      EXPECT_EQ(r->owner, "aa");
      EXPECT_EQ(r->sec, "cc");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().msg(), HasSubstr(c.error));
    }
  }
  // A reader error never quotes the body, where the key text is.
  auto broken = ActivateInfo::from_json(R"({"owner":"aa","index":3,"desc":"bb","sec":"00deadbeef0)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().msg(), HasSubstr("parse error"));
  EXPECT_THAT(broken.error().msg(), Not(HasSubstr("deadbeef")));

  EXPECT_EQ(activate_result_json({}), R"({"result":0,"msg":""})");
  EXPECT_EQ(activate_result_json(quil_base::err(ErrorCode::InvalidSignature, "x")), R"({"result":32,"msg":"x"})");
}

}  // namespace

}  // namespace service_parts_test
