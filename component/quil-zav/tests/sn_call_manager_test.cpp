// The SN call manager: call sequences, the carriers it gives each SN, the group's order
// of hand-out, and whole calls through a super node on loopback, with a forger that
// holds a key with the caller.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/tunnel/verify_device.h"
#include "sn_call_stack.h"
#include "quil_base/async/timer.h"

namespace sn_call_manager_test {

namespace {
using quil_testing::eventually;
using namespace sn_call_test;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace tunnel = quil_zav::tunnel;
using iface_test::Identity;
using iface_test::device_id_of;
using iface_test::make_syn;
using iface_test::signed_identity;
using iface_test::syn_box;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::sign_package;
using sn_call_test::signed_identity;
using zav_test::device_id;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::make_device;
using zav_test::secp_key;
using namespace quil_zav::sn::client;
using namespace quil_zav::sn::client::call;
using std::chrono::milliseconds;
using Kind = quil_zav::protocol::PackageCommand;

Device device_with(const Identity& id, std::vector<Endpoint> eps) {
  auto d = make_device("mgr-sn", id.key.public_key(), std::move(eps));
  d.desc = id.device.desc;
  sign_body(d, id.key);
  return d;
}

// The caller's first box for `to`, as the payload of a call: a SynTunnel behind a signed
// Exchange, encoded under the call's values.
CallManager::MakePayload syn_payload(const Identity& from, const Device& to) {
  return [&from, to](const SnCall& call) -> Result<std::vector<uint8_t>> {
    auto k = from.keystore.create_key(to, true).value();
    auto box = syn_box(from, device_id_of(to), k);
    std::vector<uint8_t> buf(quil_zav::interface::kBoxBufferSize);
    quil_zav::interface::PackageBoxEncodeContext ctx;
    ctx.merge_context = MergeContext::from(call);
    QUIL_TRY(auto rest, quil_zav::interface::encode_udp_box(box, buf, ctx));
    buf.resize(buf.size() - rest.size());
    return buf;
  };
}

template <class T>
std::vector<std::shared_ptr<T>> tunnels_of(const std::shared_ptr<CallSession>& s) {
  std::vector<std::shared_ptr<T>> out;
  for (auto& t : s->tunnels())
    if (auto p = std::dynamic_pointer_cast<T>(t)) out.push_back(p);
  return out;
}

TEST(CallManagerSeq, SeededFromTheClockWrapsPastZero) {
  quil_base::base::ScopedManualClock clock;
  clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto sn_id = signed_identity("seq-sn", secp_key());
  for (auto seed : {std::optional<uint32_t>{}, std::optional<uint32_t>{0xFFFFFFFFu}}) {
    auto a = CallStack::open(signed_identity("seq-a", secp_key()), {"L4udp127.0.0.1:0"}, seed);
    a->device_cache()->add_static(sn_id.id, device_with(sn_id, {}));
    auto g1 = a->calls()->call(std::nullopt, device_id("seq-remote"), {sn_id.id}, {});
    auto g2 = a->calls()->call(std::nullopt, device_id("seq-remote"), {sn_id.id}, {});
    ASSERT_TRUE(g1 && g2);
    if (!seed) {
      const uint32_t expect = uint32_t(uint64_t(1700000000) * 10 + 262725888);
      EXPECT_EQ((*g1)->seq().value, expect);
      EXPECT_EQ((*g2)->seq().value, expect + 1);
    } else {
      EXPECT_EQ((*g1)->seq().value, 0xFFFFFFFFu);
      EXPECT_EQ((*g2)->seq().value, 1u) << "0 is never a call sequence";
    }
    for (auto* g : {&*g1, &*g2}) {
      const auto& call = *std::get_if<SnCall>(&(*g)->sessions().front()->package_box()->packages().back().value());
      EXPECT_EQ(call.seq, (*g)->seq()) << "every session carries the group's sequence";
    }
  }
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sn = CallSn::start(sn_id);
    sn2 = CallSn::start(sn2_id);
  }
  std::shared_ptr<CallStack> stack(std::vector<std::string> locals = {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}) {
    auto s = CallStack::open(a_id, std::move(locals));
    s->device_cache()->add_static(sn_id.id, sn->device());
    s->device_cache()->add_static(sn2_id.id, sn2->device());
    return s;
  }

  Identity sn_id = signed_identity("mgr-sn-1", secp_key());
  Identity sn2_id = signed_identity("mgr-sn-2", secp_key());
  Identity a_id = signed_identity("mgr-a", fixture_rsa(1024));
  Identity b_id = signed_identity("mgr-b", fixture_rsa(2048));
  std::shared_ptr<CallSn> sn, sn2;
};

TEST_F(ManagerTest, CallRefusesAnEmptyListAndAnUncachedSn) {
  auto a = stack();
  auto empty = a->calls()->call(std::nullopt, b_id.id, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), ErrorCode::InvalidParam);

  auto missing = a->calls()->call(std::nullopt, b_id.id, {sn_id.id, sn2_id.id, device_id("mgr-uncached")}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "sn device not cached");
  EXPECT_EQ(a->calls()->call_count(), 0u) << "nothing registered";
  a->drain();  // no task was started to send
  EXPECT_EQ(sn->calls_seen + sn2->calls_seen, 0) << "nothing sent";
}

TEST_F(ManagerTest, CarrierChoicePrefersAUsableCachedPair) {
  struct Case {
    const char* name;
    std::vector<std::string> locals;
    // The cached pair: local, remote ("udp"/"tcp" = the SN's own endpoint).
    std::optional<std::pair<std::string, std::string>> cached;
    bool v6_only_sn;
    size_t udp_calls, udp_remotes, tcp_calls;
    bool removed;
  };
  std::vector<Case> cases = {
      {"cached udp pair", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}, std::pair{"L4udp127.0.0.1:0", "udp"}, false, 1, 1,
       0, false},
      {"cached pair not in the device", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"},
       std::pair{"L4udp127.0.0.1:0", "L4udp10.9.9.9:1"}, false, 1, 1, 1, true},
      {"no cached pair", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}, std::nullopt, false, 1, 1, 1, true},
      {"cached udp pair of no local interface", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"},
       std::pair{"L4udp127.0.0.2:0", "udp"}, false, 1, 1, 1, true},
      {"cached tcp pair without the unspecified listener", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"},
       std::pair{"L4tcp0.0.0.0:0", "tcp"}, false, 1, 1, 1, true},
      {"cached tcp pair with the unspecified listener", {"L4udp127.0.0.1:0", "L4tcp0.0.0.0:0"},
       std::pair{"L4tcp0.0.0.0:0", "tcp"}, false, 0, 0, 1, false},
      {"no tcp listener", {"L4udp127.0.0.1:0"}, std::nullopt, false, 1, 1, 0, true},
      {"ipv6-only sn", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}, std::nullopt, true, 1, 0, 0, true},
      {"sn naming undialable endpoints", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}, std::nullopt, false, 1, 0, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::log::ScopedCapture logs(quil_base::log::Level::Info);
    auto a = stack(c.locals);
    if (std::string_view(c.name) == "sn naming undialable endpoints") {
      a->device_cache()->add_static(sn_id.id, device_with(sn_id, {endpoint("L4udp0.0.0.0:4000"),
                                                                   endpoint("L4udp224.0.0.1:4000"),
                                                                   endpoint("L4tcp127.0.0.1:0")}));
    }
    if (c.v6_only_sn) {
      a->device_cache()->add_static(sn_id.id, device_with(sn_id, {endpoint("L6udp[::1]:4000"),
                                                                   endpoint("L6tcp[::1]:4000")}));
    }
    if (c.cached) {
      auto remote = c.cached->second == "udp"   ? sn->udp_reach()
                    : c.cached->second == "tcp" ? sn->tcp_reach()
                                                : endpoint(c.cached->second);
      a->cache()->add_active(sn_id.id, EndpointPair{endpoint(c.cached->first), remote});
    }
    auto g = a->calls()->call(std::nullopt, b_id.id, {sn_id.id}, {});
    ASSERT_TRUE(g) << g.error().to_string();
    auto s = (*g)->sessions().at(0);
    auto udp = tunnels_of<UdpCall>(s);
    auto tcp = tunnels_of<TcpCall>(s);
    EXPECT_EQ(udp.size(), c.udp_calls);
    if (!udp.empty()) {
      EXPECT_EQ(udp[0]->remotes().size(), c.udp_remotes);
      if (c.cached && !c.removed) {
        EXPECT_EQ(udp[0]->locals().size(), 1u);
      }
    }
    EXPECT_EQ(tcp.size(), c.tcp_calls);
    if (!tcp.empty()) {
      EXPECT_EQ(tcp[0]->remote(), sn->tcp_reach());
    }
    EXPECT_EQ(logs.capture().count(" remove cached active, sn=" + sn_id.id.to_string()), c.removed ? 1u : 0u);
    EXPECT_EQ(a->cache()->get_active(sn_id.id).has_value(), c.cached && !c.removed);
    if (c.cached) {
      EXPECT_EQ(logs.capture().count(" call with cached active endpoints, sn=" + sn_id.id.to_string()), 1u);
    }
  }
}

TEST_F(ManagerTest, CallReachesTheCalleeAndBringsBackItsVerifiedDevice) {
  auto a = stack();
  auto b = CallStack::open(b_id);
  b->ping(sn->device(), sn->udp_reach());
  ASSERT_TRUE(eventually([&] { return sn->knows(b_id.id); }));

  auto g = a->calls()->call(std::vector{endpoint("L4tcp127.0.0.1:7000")}, b_id.id, {sn_id.id},
                            syn_payload(a_id, b_id.device));
  ASSERT_TRUE(g);
  auto first = run_on(a->executor(), (*g)->next());
  ASSERT_TRUE(first && *first);
  auto dev = (*first)->remote_device();
  ASSERT_TRUE(dev && *dev) << (dev ? dev->error().to_string() : "none");
  EXPECT_EQ(device_id_of(**dev), b_id.id);
  EXPECT_TRUE(quil_zav::tunnel::verify_device(**dev));
  auto active = a->cache()->get_active(sn_id.id);
  ASSERT_TRUE(active) << "the answering pair is cached";
  EXPECT_TRUE(active->remote == sn->udp_reach() || active->remote == sn->tcp_reach());

  // The callee got the caller's SynTunnel, opened under the call's values.
  ASSERT_TRUE(eventually([&] { return b->called_count() == 1; }));
  std::lock_guard l(b->mu);
  const auto& called = b->called.front();
  EXPECT_EQ(called.called.reverse_endpoint_array, std::vector{endpoint("L4tcp127.0.0.1:7000")});
  ASSERT_TRUE(called.opened) << called.opened.error().to_string();
  auto kinds = called.opened->packages();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_TRUE(kinds[0].is<Exchange>());
  ASSERT_TRUE(kinds[1].is<SynTunnel>());
  EXPECT_EQ(kinds[1].as_ref<SynTunnel>().from_device_desc.id(), a_id.id);
  EXPECT_TRUE(b_id.keystore.get_key_by_remote(a_id.id, false)) << "the caller's key is known once verified";
}

TEST_F(ManagerTest, NextHandsOutSessionsInTheOrderTheyFinish) {
  quil_base::base::ScopedManualClock clock;
  auto a = stack();
  auto b = CallStack::open(b_id);
  b->ping(sn2->device(), sn2->udp_reach());
  ASSERT_TRUE(eventually([&] { return sn2->knows(b_id.id); }));
  sn->answer = CallSn::Answer::Silent;

  auto g = a->calls()->call(std::nullopt, b_id.id, {sn_id.id, sn2_id.id}, {});
  ASSERT_TRUE(g);
  auto first = run_on(a->executor(), (*g)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sn(), sn2_id.id) << "the answering SN's session comes first";

  auto second = spawn(a->executor(), (*g)->next());
  // Ticks of 100 ms, each once what the last one started has run.
  for (int i = 0; i < 51 && !ready(second, milliseconds(0)); ++i) {
    ASSERT_TRUE(clock->advance_and_wake(milliseconds(100)));
    a->calls()->on_time_escape(quil_base::async::mono_now_us());
    a->drain();
  }
  ASSERT_TRUE(ready(second));
  auto s = second.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sn(), sn_id.id);
  EXPECT_EQ(s->remote_device()->error().msg(), "session timeout");
  auto none = run_on(a->executor(), (*g)->next());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Dropped groups leave the manager at its next tick.
  g = std::unexpected(Error(ErrorCode::Failed, ""));
  first.reset();
  s.reset();
  ASSERT_TRUE(eventually([&] {
    a->calls()->on_time_escape(quil_base::async::mono_now_us());
    return a->calls()->call_count() == 0;
  }));
}

TEST_F(ManagerTest, AForgerHoldingAKeyWithTheCallerChangesNothing) {
  auto a = stack();
  auto b = CallStack::open(b_id);
  b->ping(sn->device(), sn->udp_reach());
  ASSERT_TRUE(eventually([&] { return sn->knows(b_id.id); }));
  Identity c_id = signed_identity("mgr-forger", secp_key());
  auto c = CallStack::open(c_id);
  sn->answer = CallSn::Answer::Silent;

  auto g = a->calls()->call(std::nullopt, b_id.id, {sn_id.id}, {});
  ASSERT_TRUE(g);
  const TempSeq seq = (*g)->seq();
  auto next = spawn(a->executor(), (*g)->next());
  ASSERT_TRUE(eventually([&] { return sn->calls_seen >= 1; }));

  // C and A share a session key (A learned it from C before), and C answers A's call
  // in every way it can.
  auto key = c_id.keystore.create_key(a_id.device, true).value();
  a_id.keystore.add_key(key.key, c_id.id);
  std::vector<SnCallResp> forged = {
      {seq, sn_id.id, 0, c_id.shared},   // names the SN, carries C's Device
      {seq, sn_id.id, 0, b_id.shared},   // names the SN, carries the callee's real Device
      {seq, sn_id.id, 3, std::nullopt},  // names the SN, refuses
      {seq, c_id.id, 0, b_id.shared},    // names itself
  };
  for (size_t i = 0; i < forged.size(); ++i) {
    PackageBox box(a_id.id, key.key);
    box.push(forged[i]);
    for (auto& to : {a->udp_reach()})
      ASSERT_TRUE(c->net_listener()->udp().front()->send_box_to({}, box, to).has_value());
  }
  ASSERT_TRUE(eventually([&] { return a->resp_count == int(forged.size()); }));
  a->drain();  // what the answers woke has run
  EXPECT_FALSE(ready(next, milliseconds(0))) << "no forged answer ended the call";
  EXPECT_FALSE(a->cache()->get_active(sn_id.id));
  auto s = (*g)->sessions().front();
  EXPECT_FALSE(s->remote_device());

  // The real SN's answer still counts.
  sn->answer = CallSn::Answer::Device;
  quil_base::base::ScopedManualClock clock;
  for (int i = 0; i < 10 && !ready(next, milliseconds(0)); ++i) {
    clock->advance(milliseconds(600));
    a->calls()->on_time_escape(quil_base::async::mono_now_us());
    (void)ready(next, milliseconds(20));
  }
  ASSERT_TRUE(ready(next));
  auto dev = s->remote_device();
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ(device_id_of(**dev), b_id.id);
}

TEST_F(ManagerTest, ReverseConnectCallGivesTheDeviceOrTheError) {
  quil_base::base::ScopedManualClock clock;
  auto a = stack();
  auto b = CallStack::open(b_id);
  b->ping(sn->device(), sn->udp_reach());
  ASSERT_TRUE(eventually([&] { return sn->knows(b_id.id); }));
  auto k = a_id.keystore.create_key(b_id.device, true).value();
  auto box = syn_box(a_id, b_id.id, k);

  auto ok = run_on(a->executor(), reverse_connect_call(a->calls(), b_id.id, sn_id.id, {endpoint("L4tcp127.0.0.1:7001")},
                                                       box, milliseconds(3000)));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok) << ok->error().to_string();
  EXPECT_EQ(device_id_of(**ok), b_id.id);
  ASSERT_TRUE(eventually([&] { return b->called_count() == 1; }));
  {
    std::lock_guard l(b->mu);
    EXPECT_TRUE(b->called.front().opened);
  }

  sn->answer = CallSn::Answer::Error;
  auto refused = run_on(a->executor(), reverse_connect_call(a->calls(), b_id.id, sn_id.id, {}, box, milliseconds(3000)));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().msg(), "sn response error");

  sn->answer = CallSn::Answer::Silent;
  const int seen = sn->calls_seen;
  auto late_f = spawn(a->executor(), reverse_connect_call(a->calls(), b_id.id, sn_id.id, {}, box, milliseconds(50)));
  ASSERT_TRUE(eventually([&] { return sn->calls_seen > seen; }));
  // The SN's count may have moved for a resend of the refused call before this call
  // started: the clock moves only once this call waits for its answer, its limit 50 ms
  // ahead (moved before the call took its start, the limit would lie beyond the step).
  ASSERT_TRUE(clock->wait_deadline(milliseconds(50)));
  clock->advance(milliseconds(100));
  ASSERT_TRUE(ready(late_f));
  auto late = late_f.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::Timeout);
  // The abandoned call still ends by its own clock.
  for (int i = 0; i < 52; ++i) {
    clock->advance(milliseconds(100));
    a->calls()->on_time_escape(quil_base::async::mono_now_us());
  }
  EXPECT_TRUE(eventually([&] {
    a->calls()->on_time_escape(quil_base::async::mono_now_us());
    return a->calls()->call_count() == 0;
  }));

  auto uncached = run_on(a->executor(), reverse_connect_call(a->calls(), b_id.id, device_id("mgr-nosn"), {}, box,
                                                             milliseconds(50)));
  ASSERT_TRUE(uncached);
  EXPECT_EQ(uncached->error().msg(), "sn device not cached");
}

TEST(CalledPayload, KeyIsAddedOnlyAfterItsExchangeVerifiesForTheLocalDevice) {
  Identity a = signed_identity("payload-a", fixture_rsa(1024));
  Identity b = signed_identity("payload-b", secp_key());
  Identity other = signed_identity("payload-other", secp_key());
  SnCall call{.seq = TempSeq(5), .sn_peer_id = device_id("payload-sn"), .to_peer_id = b.id, .from_peer_id = a.id,
              .peer_info = a.shared, .send_time = 42};
  auto payload = [&](bool good_sig, const Identity& to) {
    auto k = a.keystore.create_key(to.device, true).value();
    PackageBox box(to.id, k.key);
    auto syn = make_syn(a, to.id);
    auto ex = Exchange::from(syn, k.encrypted.bytes, k.key.mix_key);
    EXPECT_TRUE(sign_package(ex, (good_sig ? a : other).keystore.signer()).has_value());
    box.push(ex);
    box.push(syn);
    std::vector<uint8_t> buf(quil_zav::interface::kBoxBufferSize);
    quil_zav::interface::PackageBoxEncodeContext ctx;
    ctx.merge_context = MergeContext::from(call);
    auto rest = quil_zav::interface::encode_udp_box(box, buf, ctx).value();
    buf.resize(buf.size() - rest.size());
    return buf;
  };
  auto called_with = [&](std::vector<uint8_t> p) {
    return SnCalled{.seq = call.seq, .sn_peer_id = call.sn_peer_id, .to_peer_id = b.id, .peer_info = a.shared,
                    .call_seq = call.seq, .call_send_time = call.send_time, .payload = {std::move(p)}};
  };
  struct Case {
    const char* name;
    bool good_sig;
    bool ok;
  };
  for (const Case c : {Case{"signed by another key", false, false}, Case{"signed by the caller", true, true}}) {
    SCOPED_TRACE(c.name);
    auto r = open_called_payload(called_with(payload(c.good_sig, b)), b.keystore, b.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
    }
    EXPECT_EQ(b.keystore.get_key_by_remote(a.id, false).has_value(), c.ok);
  }
  auto empty = open_called_payload(called_with({}), b.keystore, b.id);
  EXPECT_EQ(empty.error().code(), ErrorCode::InvalidInput);
}

// A UDP call given both a 127.0.0.1 and a ::1 endpoint of its SN sends from each local
// interface only to the SN endpoint of the same IP version, and takes the answer from
// whichever of them answers; the call manager itself calls over IPv4 only.
TEST(UdpCallMixedVersions, SendsToTheEndpointsOfItsInterfacesVersionsAndTakesTheAnswer) {
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "this machine has no ::1: " << ec.message();
  }
  Identity sn_id = signed_identity("mixed-sn", secp_key());
  Identity a_id = signed_identity("mixed-a", fixture_rsa(1024));
  Identity b_id = signed_identity("mixed-b", secp_key());
  struct Case {
    const char* name;
    std::vector<std::string> locals;
    int answer_version;  // 0: the SN answers over both
    bool through_manager;
    std::vector<int> sent_over;  // IP versions of the SN endpoints that got the call
    int answered_over;
  };
  const std::string v4 = "L4udp127.0.0.1:0", v6 = "L6udp[::1]:0";
  const std::vector<Case> cases = {
      {"ipv4 interface only", {v4}, 0, false, {4}, 4},
      {"ipv6 interface only", {v6}, 0, false, {6}, 6},
      {"both, the ipv6 endpoint answers", {v4, v6}, 6, false, {4, 6}, 6},
      {"both, the ipv4 endpoint answers", {v4, v6}, 4, false, {4, 6}, 4},
      {"the call manager's own call", {v4, v6}, 0, true, {4}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sn = CallSn::start(sn_id, true);
    sn->learn(b_id, endpoint("L4udp127.0.0.1:9"));
    sn->answer_version = c.answer_version;
    auto a = CallStack::open(a_id, c.locals);
    a->device_cache()->add_static(sn_id.id, sn->device(false));
    std::shared_ptr<CallSession> s;
    // The manager routes answers only to a group that is still held.
    std::shared_ptr<SnCallGroup> group;
    if (c.through_manager) {
      auto g = a->calls()->call(std::nullopt, b_id.id, {sn_id.id}, {});
      ASSERT_TRUE(g) << g.error().to_string();
      group = *g;
      s = group->sessions().at(0);
      auto udp = tunnels_of<UdpCall>(s);
      ASSERT_EQ(udp.size(), 1u);
      EXPECT_EQ(udp[0]->remotes(), std::vector{sn->udp_reach()});
    } else {
      SnCall call{.seq = TempSeq(31), .sn_peer_id = sn_id.id, .to_peer_id = b_id.id, .from_peer_id = a_id.id,
                  .peer_info = a_id.shared};
      s = CallSession::create(a, a->cache(), call, {}).value();
      s->add_tunnel(UdpCall::create(s, a->net_listener()->udp(), {sn->udp_reach(), sn->udp6_reach()}));
      a->route_answers_to(s);
    }
    auto pair = run_on(a->executor(), s->call());
    ASSERT_TRUE(pair && *pair) << "the call was answered";
    const auto answered_at = c.answered_over == 6 ? sn->udp6_reach() : sn->udp_reach();
    EXPECT_EQ((*pair)->remote, answered_at);
    EXPECT_EQ((*pair)->local.addr().is_ipv6(), c.answered_over == 6);
    auto dev = s->remote_device();
    ASSERT_TRUE(dev && *dev) << (dev ? dev->error().to_string() : "none");
    EXPECT_EQ(device_id_of(**dev), b_id.id);

    // Every interface sent once, to the SN endpoint of its own version only.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(sn->mu);
      return sn->udp_calls.size() >= c.sent_over.size();
    }));
    a->drain();  // every send of the call was made
    std::lock_guard l(sn->mu);
    std::vector<int> over;
    for (const auto& seen : sn->udp_calls) {
      const bool six = seen.at.addr().is_ipv6();
      over.push_back(six ? 6 : 4);
      EXPECT_EQ(seen.from.addr().is_ipv6(), six);
      bool from_a = false;
      for (const auto& i : a->net_listener()->udp())
        from_a = from_a || (i->local().addr().is_ipv6() == six && i->bound_port() == seen.from.port());
      EXPECT_TRUE(from_a) << seen.from.to_string() << " is one of A's interfaces";
    }
    std::sort(over.begin(), over.end());
    EXPECT_EQ(over, c.sent_over);
    a->route_answers_to(nullptr);
  }
}

}  // namespace

}  // namespace sn_call_manager_test
