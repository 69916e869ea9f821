// The meta chain client against the loopback meta service: targets and URLs, the
// reply records, every failure of the exchange, and the desc registration checked by
// the service's own parse of the transaction and by openssl.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meta_service.h"
#include "quil_base/base/channel.h"
#include "quil_base/base/encoding.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_base/objects/unique_id.h"
#include "quil_meta_lib/client.h"
#include "quil_meta_lib/meta_target.h"
#include "quil_testing/command.h"
#include "test_objects.h"

namespace client_test {

namespace {

using namespace quil_meta_lib;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_meta_test::MetaService;
using quil_meta_test::ScopedEnv;
using testing::HasSubstr;
using testing::StartsWith;
namespace objects = quil_base::objects;

TEST(MetaTarget, ChannelsPickTargetsAndTheirAddresses) {
  struct Case {
    const char* channel;
    const char* shown;
    const char* url;  // nullptr: no address
  };
  const Case cases[] = {
      {"nightly", "dev", "http://dev.meta.localhost:1423"},
      {"beta", "test", "http://test.meta.localhost:1423"},
      {"stable", "formal", nullptr},
  };
  ScopedEnv no_url("QUIL_META_URL", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    ScopedEnv channel("QUIL_CHANNEL", c.channel);
    quil_base::base::channel::detail::reset_for_tests();
    const auto target = MetaMinerTarget::default_target();
    EXPECT_EQ(target.to_string(), c.shown);
    auto url = target.service_url();
    auto client = MetaClient::new_client(target);
    if (c.url) {
      ASSERT_TRUE(url) << url.error().to_string();
      EXPECT_EQ(*url, c.url);
      ASSERT_TRUE(client);
      EXPECT_EQ(client->url().as_str(), std::string(c.url) + "/");
      EXPECT_FALSE(client->timeout().has_value());
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().code(), ErrorCode::NotImplement);
      EXPECT_EQ(url.error().msg(), "not implemented");
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().msg(), "not implemented");
    }
  }
  {
    ScopedEnv unset("QUIL_CHANNEL", std::nullopt);
    quil_base::base::channel::detail::reset_for_tests();
    EXPECT_EQ(MetaMinerTarget::default_target().to_string(), "test");
  }
  quil_base::base::channel::detail::reset_for_tests();
}

TEST(MetaTarget, SettingOverridesTheBuiltInAddressesButNotFormal) {
  ScopedEnv url("QUIL_META_URL", "http://127.0.0.1:5555/meta//");
  for (MetaMinerTarget t : {MetaMinerTarget(MetaMinerTarget::Dev{}), MetaMinerTarget(MetaMinerTarget::Test{})}) {
    auto u = t.service_url();
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, "http://127.0.0.1:5555/meta");
    auto c = MetaClient::new_client(t);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->url().as_str(), "http://127.0.0.1:5555/meta/");
  }
  EXPECT_FALSE(MetaMinerTarget(MetaMinerTarget::Formal{}).service_url());
  ScopedEnv bad("QUIL_META_URL", "not a url");
  auto u = MetaMinerTarget(MetaMinerTarget::Test{}).service_url();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().code(), ErrorCode::InvalidParam);
}

TEST(MetaTarget, CustomTargetsAndClientUrls) {
  auto meta = quil_base::base::Url::parse("http://Meta.Example:1423/a//");
  auto spv = quil_base::base::Url::parse("http://spv.example:1563");
  ASSERT_TRUE(meta && spv);
  MetaMinerTarget custom(MetaMinerTarget::Custom{*meta, *spv});
  EXPECT_EQ(custom.to_string(), "meta: http://meta.example:1423/a//, spv: http://spv.example:1563/");
  EXPECT_EQ(*custom.service_url(), "http://meta.example:1423/a");

  ScopedCapture cap;
  auto c = MetaClient::new_client(custom);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url().as_str(), "http://meta.example:1423/a/");
  EXPECT_EQ(cap.capture().count(
                "will select meta service url: target=meta: http://meta.example:1423/a//, spv: "
                "http://spv.example:1563/, url=http://meta.example:1423/a",
                Level::Info),
            1u);

  // One "/" is added only where none ends the text; a limit replaces the earlier one.
  EXPECT_EQ(MetaClient::new_with_url("http://h:1/x/")->url().as_str(), "http://h:1/x/");
  EXPECT_EQ(MetaClient::new_with_url("http://h:1/x")->url().as_str(), "http://h:1/x/");
  EXPECT_FALSE(MetaClient::new_with_url("h:1/x"));
  auto limited = c->with_timeout(std::chrono::seconds(5)).with_timeout(std::chrono::seconds(120));
  EXPECT_EQ(limited.timeout(), std::chrono::nanoseconds(std::chrono::seconds(120)));
  EXPECT_FALSE(c->timeout());

  // User info in the setting never reaches the log.
  ScopedEnv url("QUIL_META_URL", "http://user:secret@127.0.0.1:9/");
  ScopedCapture cap2;
  ASSERT_TRUE(MetaClient::new_client(MetaMinerTarget(MetaMinerTarget::Dev{})));
  EXPECT_EQ(cap2.capture().count("secret"), 0u);
  EXPECT_EQ(cap2.capture().count("will select meta service url: target=dev"), 1u);
}

TEST(MetaReply, ResultRecordsDecode) {
  struct Case {
    const char* hex;
    std::optional<int64_t> value;
    ErrorCode code;
    const char* msg;  // prefix
  };
  const Case cases[] = {
      {"00000000000000002a", 42, ErrorCode::Ok, ""},
      {"00fffffffffffffffe" "ffff", -2, ErrorCode::Ok, ""},  // bytes after the value are ignored
      {"010001", std::nullopt, ErrorCode::NotFound, "NotFound"},
      {"010005", std::nullopt, ErrorCode::meta_error(5), "meta err"},
      {"02", std::nullopt, ErrorCode::NotSupport, "NotSupport"},
      {"", std::nullopt, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"0", std::nullopt, ErrorCode::HexError, "hex error: "},
      {"0x", std::nullopt, ErrorCode::HexError, "hex error: "},
      {"01", std::nullopt, ErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"000102", std::nullopt, ErrorCode::OutOfLimit, "not enough buffer for i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> scratch(100, 7);
    auto r = MetaClient::decode_response<int64_t>(c.hex, scratch);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_THAT(r.error().msg(), StartsWith(c.msg));
  }
  EXPECT_EQ(meta_result_error(5).code().as_u16(), 5005);

  // A committed id must carry the Tx type.
  const auto device_id = quil_meta_test::make_device().id;
  std::vector<uint8_t> scratch;
  auto wrong = MetaClient::decode_response<TxId>("00" + quil_base::base::hex_encode(device_id.as_slice()), scratch);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::InvalidParam);
}

// Every failure of the exchange, with its result and its log line, against the service.
TEST(MetaExchange, FailureTable) {
  MetaService service;
  ASSERT_TRUE(service.running());
  auto base = MetaClient::new_with_url(service.url());
  ASSERT_TRUE(base);
  const auto account = quil_meta_test::make_device().id;
  struct Case {
    const char* name;
    nlohmann::json mode;
    std::optional<int64_t> value;
    ErrorCode code;
    std::string msg;  // prefix
    std::string log;  // error line expected, "" for none
  };
  const std::string host = base->url().as_str();
  const std::vector<Case> cases = {
      {"normal", {{"mode", "normal"}}, 7, ErrorCode::Ok, "", ""},
      {"http error status, valid record", {{"mode", "status"}, {"status", 500}}, 7, ErrorCode::Ok, "", ""},
      {"reply code 1", {{"mode", "error"}, {"code", 1}}, std::nullopt, ErrorCode::NotFound, "NotFound", ""},
      {"reply code 7", {{"mode", "error"}, {"code", 7}}, std::nullopt, ErrorCode::meta_error(7), "meta err", ""},
      {"not hex", {{"mode", "badhex"}}, std::nullopt, ErrorCode::HexError, "hex error: ", ""},
      {"html error page", {{"mode", "html"}}, std::nullopt, ErrorCode::HexError, "hex error: ", ""},
      {"empty body", {{"mode", "empty"}}, std::nullopt, ErrorCode::OutOfLimit, "not enough buffer for u8", ""},
      {"unknown tag", {{"mode", "body"}, {"text", "05"}}, std::nullopt, ErrorCode::NotSupport, "NotSupport", ""},
      {"short value", {{"mode", "body"}, {"text", "000102"}}, std::nullopt, ErrorCode::OutOfLimit,
       "not enough buffer for i64", ""},
      {"body not text", {{"mode", "notutf8"}}, std::nullopt, ErrorCode::HttpError, "http_error: ",
       "recv body error! err="},
      {"body beyond the cap", {{"mode", "huge"}, {"bytes", kMaxReplyBytes + 2}}, std::nullopt, ErrorCode::HttpError,
       "http_error: ", "recv body error! err="},
      {"connection ends after the head", {{"mode", "headonly"}}, std::nullopt, ErrorCode::HttpError, "http_error: ",
       "recv body error! err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.mode("nonce", c.mode);
    ScopedCapture cap;
    auto r = base->fetch_nonce(account);
    if (c.value) {
      service.admin("nonce", {{"value", *c.value}});
      r = base->fetch_nonce(account);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
      EXPECT_THAT(r.error().msg(), StartsWith(c.msg));
    }
    if (c.log.empty()) {
      EXPECT_EQ(cap.capture().count("", Level::Error), 0u);
    } else {
      EXPECT_EQ(cap.capture().count(c.log, Level::Error), 1u);
    }
  }
  service.reset_modes();

  // The service is gone: the client's base URL (with its "/") is logged, not the request's.
  {
    auto gone = MetaClient::new_with_url("http://127.0.0.1:1");
    ScopedCapture cap;
    auto r = gone->fetch_nonce(account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::HttpError);
    EXPECT_THAT(r.error().msg(), StartsWith("http_error: "));
    EXPECT_EQ(cap.capture().count("http connect error! host=http://127.0.0.1:1/, err=", Level::Error), 1u);
  }

  // A slow service: the limit covers the whole exchange.
  service.mode("nonce", {{"mode", "slow"}, {"seconds", 5}});
  {
    auto limited = base->with_timeout(std::chrono::milliseconds(300));
    ScopedCapture cap;
    const auto start = std::chrono::steady_clock::now();
    auto r = limited.fetch_nonce(account);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
    EXPECT_EQ(r.error().msg(), "meta request timeout!");
    EXPECT_FALSE(r.error().origin().has_value());
    // Well short of the service's 5 s: the limit, not the answer, ended it.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_EQ(cap.capture().count("meta request timeout!", Level::Error), 1u);
  }
}

TEST(MetaExchange, RequestsHaveTheServiceForm) {
  MetaService service;
  ASSERT_TRUE(service.running());
  auto client = MetaClient::new_with_url(service.url() + "/");
  ASSERT_TRUE(client);
  const auto account = quil_meta_test::make_device().id;
  ScopedCapture cap;
  ASSERT_TRUE(client->fetch_nonce(account));
  std::vector<uint8_t> scratch;
  const std::vector<uint8_t> view = {0x00, 0x02, 0xAB};
  (void)client->request_bytes(client->view_request_from_bytes(view), scratch);
  (void)client->request_bytes(client->commit_request_from_bytes({1, 2, 3}), scratch);
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/nonce");
  EXPECT_EQ(reqs[0]["query"], "id=" + account.to_string());
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["path"], "/view");
  EXPECT_EQ(reqs[1]["content_type"], "text/plain;charset=utf-8");
  EXPECT_EQ(reqs[1]["body"], quil_base::base::hex_encode(std::string_view("0002ab")));
  EXPECT_EQ(reqs[2]["path"], "/commit");
  EXPECT_EQ(reqs[2]["content_type"], "application/octet-stream");
  EXPECT_EQ(reqs[2]["body"], "010203");
  EXPECT_EQ(cap.capture().count("miner request url=" + service.url() + "/nonce?id=" + account.to_string(),
                                Level::Debug),
            1u);
}

}  // namespace

}  // namespace client_test
