// Desc registration against the loopback meta service. The service parses the
// committed transaction itself (nonce, caller, gas fields, CreateDesc body, body data,
// signatures) and computes the transaction's id and hashes on its own; openssl checks
// both signatures against the device's public key.
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meta_service.h"
#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_meta_lib/client.h"
#include "test_objects.h"

namespace registration_test {

namespace {

using namespace quil_meta_lib;
using quil_base::ErrorCode;
using quil_base::base::hex_decode;
using quil_base::base::hex_encode;
using quil_meta_test::make_device;
using quil_meta_test::MetaService;
namespace objects = quil_base::objects;
namespace meta = quil_base_meta;

// Every test starts with a new service, so nonces, the request log and the commits begin empty and
// can be checked as absolute values.
class Registration : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.running());
    auto c = MetaClient::new_with_url(service_.url());
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
  }
  // Owner, saved record and signing key come from the same device, as a valid registration needs.
  // The defaults give the plain case; tests pass other values to follow them into the transaction
  // body.
  quil_base::Result<TxId> register_device(const quil_meta_test::TestDevice& d, int64_t value = 0, uint32_t price = 0,
                                          uint8_t coin = 0) {
    return client_->create_desc(objects::StandardObject(d.device), meta::SavedMetaObject::device(d.device), value,
                                price, coin, d.key);
  }
  MetaService service_;
  std::optional<MetaClient> client_;
};

TEST_F(Registration, OneNonceThenOneSignedCommit) {
  const auto dev = make_device();
  // The service reports the last nonce used, and the client must send the next one: 41 here, 42 in
  // the commit.
  service_.admin("nonce", {{"value", 41}});
  auto txid = register_device(dev);
  ASSERT_TRUE(txid) << txid.error().to_string();

  const auto state = service_.state();
  const auto& reqs = state["requests"];
  // Control calls such as the one that set the nonce are not in this log, so the two entries are
  // the client's own.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/nonce");
  EXPECT_EQ(reqs[0]["query"], "id=" + dev.id.to_string());
  EXPECT_EQ(reqs[1]["path"], "/commit");
  EXPECT_EQ(reqs[1]["content_type"], "application/octet-stream");

  ASSERT_EQ(state["commits"].size(), 1u);
  const auto& c = state["commits"][0];
  EXPECT_EQ(c["nonce"], 42);
  EXPECT_EQ(c["caller"], dev.id.to_string());
  EXPECT_EQ(c["caller_tag"], 1);  // Device
  EXPECT_EQ(c["gas"], nlohmann::json::array({0, 10, 10}));
  EXPECT_EQ(c["condition_flag"], 0);
  // The id the service computed is the id we were given back.
  EXPECT_EQ(c["tx_id"], txid->to_string());
  // The body: one CreateDesc of the desc whose encoding is the body data.
  ASSERT_TRUE(c["create"].is_object());
  EXPECT_EQ(c["create"]["coin_id"], 0);
  EXPECT_EQ(c["create"]["ref_id_flag"], 0);
  EXPECT_EQ(c["create"]["value"], 0);
  EXPECT_EQ(c["create"]["price"], 0);
  // Both values are worked out by the service, and their equality ties the signed CreateDesc body
  // to the data sent beside it.
  EXPECT_EQ(c["create"]["desc_hash"], c["data_sha256"]);
  auto saved = meta::SavedMetaObject::device(dev.device).encode_to_vec();
  ASSERT_TRUE(saved);
  EXPECT_EQ(c["data"], hex_encode(*saved));
  EXPECT_EQ(c["desc_id"], dev.id.to_string());
  EXPECT_EQ(state["objects"][dev.id.to_string()], hex_encode(*saved));

  // Exactly one signature on each side, RefIndex 0 and key index 0, over the hashes.
  ASSERT_EQ(c["desc_signs"].size(), 1u);
  ASSERT_EQ(c["body_signs"].size(), 1u);
  // `sign` refers into `state`, which lives until the end of the test, while `hash` is a copy.
  struct Side {
    const nlohmann::json& sign;
    std::string hash;
  };
  // The desc signature covers the hash of the transaction desc and the body signature the hash of
  // the body. Signatures put on the wrong side would fail to verify against these pairs.
  for (const Side& side : {Side{c["desc_signs"][0], c["tx_desc_hash"]}, Side{c["body_signs"][0], c["body_hash"]}}) {
    EXPECT_EQ(side.sign["source_kind"], 0);
    EXPECT_EQ(side.sign["ref_index"], 0);
    EXPECT_EQ(side.sign["key_index"], 0);
    auto ok = quil_meta_test::openssl_verifies(dev.key.public_key(), *hex_decode(side.hash),
                                               side.sign["sign_time"].get<uint64_t>(),
                                               *hex_decode(side.sign["sig"].get<std::string>()));
    // Ends the test as skipped when the tool is absent; the checks above have run by then.
    if (!ok) GTEST_SKIP() << "openssl missing";
    EXPECT_TRUE(*ok);
    // Another key does not verify: the check is not vacuous.
    auto other = make_device();
    EXPECT_FALSE(*quil_meta_test::openssl_verifies(other.key.public_key(), *hex_decode(side.hash),
                                                   side.sign["sign_time"].get<uint64_t>(),
                                                   *hex_decode(side.sign["sig"].get<std::string>())));
  }
}

TEST_F(Registration, ArgumentsReachTheBodyAndEachTransactionIsNew) {
  const auto dev = make_device();
  // Three different non-zero values, so that swapped arguments would show up in the fields checked
  // below.
  auto first = register_device(dev, 5, 7, 3);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = register_device(dev);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(first->to_string(), second->to_string());
  const auto commits = service_.commits();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["nonce"], 1);  // a fresh account reports 0
  EXPECT_EQ(commits[1]["nonce"], 2);  // the service counted the first one
  EXPECT_EQ(commits[0]["create"]["value"], 5);
  EXPECT_EQ(commits[0]["create"]["price"], 7);
  EXPECT_EQ(commits[0]["create"]["coin_id"], 3);
  // The gas fields match those of a registration with price 0: the price argument goes into the
  // CreateDesc body and leaves them alone.
  EXPECT_EQ(commits[0]["gas"], nlohmann::json::array({0, 10, 10}));
}

TEST_F(Registration, FailuresStopBeforeTheCommit) {
  const auto dev = make_device();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<quil_base::Result<TxId>()> run;
    ErrorCode code;
    const char* msg;  // prefix
    size_t requests;  // sent to the service
  };
  // The request count tells where each call stopped: 0 means before the nonce was asked for, 1
  // means after the nonce reply and before a commit. In the last case the next nonce would be the
  // int64 maximum plus 1, which does not fit, so the client must refuse it instead of wrapping.
  const Case cases[] = {
      {"owner of another kind", [] {},
       [&] {
         // An organisation as owner beside a device record: the kind of the owner is rejected
         // before anything is sent.
         auto org = objects::OrgBuilder(objects::OrgDescContent{}, objects::OrgBodyContent{}).build();
         return client_->create_desc(objects::StandardObject(org), meta::SavedMetaObject::device(dev.device), 0, 0,
                                     0, dev.key);
       },
       ErrorCode::Failed, "Failed", 0},
      {"nonce call fails", [&] { service_.mode("nonce", {{"mode", "error"}, {"code", 6}}); },
       [&] { return register_device(dev); }, ErrorCode::meta_error(6), "meta err", 1},
      {"nonce at its maximum", [&] { service_.admin("nonce", {{"value", std::numeric_limits<int64_t>::max()}}); },
       [&] { return register_device(dev); }, ErrorCode::OutOfLimit, "nonce overflow!", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset_modes();
    service_.admin("nonce", {{"value", 0}});
    // Earlier cases leave their requests in the log, so each case counts from here.
    const size_t before = service_.requests().size();
    c.arrange();
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    EXPECT_THAT(r.error().msg(), testing::StartsWith(c.msg));
    EXPECT_EQ(service_.requests().size() - before, c.requests);
    // No case may commit, so the list has to be empty over the whole loop and needs no baseline.
    EXPECT_TRUE(service_.commits().empty());
  }
}

TEST_F(Registration, CommitReplyMustNameTheTransactionSent) {
  const auto dev = make_device();
  // A Tx-typed id of another transaction: refused as a mismatch.
  std::vector<uint8_t> other(32, 0x11);
  other[0] = 0x70;
  for (int i = 1; i < 5; ++i) other[i] = 0;
  service_.mode("commit", {{"mode", "txid"}, {"hex", hex_encode(other)}});
  quil_base::log::ScopedCapture cap;
  auto r = register_device(dev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Unmatch);
  EXPECT_THAT(r.error().msg(), testing::HasSubstr("committed tx id does not match the tx sent!"));
  // Read before the later cases run, because the capture stays open until the test ends.
  EXPECT_EQ(cap.capture().count("committed tx id does not match", quil_base::log::Level::Error), 1u);
  // An id of another object type: the typed-id error.
  service_.mode("commit", {{"mode", "txid"}, {"hex", hex_encode(dev.id.as_slice())}});
  // This reply fails on the type of the id, before any comparison with the transaction sent, hence
  // InvalidParam and not Unmatch.
  r = register_device(dev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  // A commit the service refuses comes back as its error.
  service_.mode("commit", {{"mode", "error"}, {"code", 1}});
  r = register_device(dev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
}

}  // namespace

}  // namespace registration_test
