// The SN call session and its UDP carrier on the manual clock: resends, time-outs, the
// key reset, the outcome rules, and what an SN answer must be to count.
#include <gtest/gtest.h>

#include <algorithm>

#include "quil_base/base/clock.h"
#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "sn_call_stack.h"
#include "quil_base/async/timer.h"

namespace sn_call_session_test {

namespace {
using quil_testing::eventually;
using namespace sn_call_test;
namespace history = quil_zav::history;
namespace protocol = quil_zav::protocol;
namespace types = quil_zav::types;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::device_id_of;
using iface_test::signed_identity;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnPing;
using sn_call_test::signed_identity;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::make_device;
using zav_test::secp_key;
using namespace quil_zav::sn::client;
using namespace quil_zav::sn::client::call;
using std::chrono::milliseconds;

// A carrier whose outcome the test sets.
class ScriptTunnel : public SnCallTunnel, public std::enable_shared_from_this<ScriptTunnel> {
 public:
  std::string to_string() const override { return "ScriptTunnel"; }
  std::shared_ptr<SnCallTunnel> clone_tunnel() const override {
    return std::const_pointer_cast<ScriptTunnel>(shared_from_this());
  }
  asio::awaitable<CallOutcome> call() override {
    calls++;
    types_waiter w = [&] {
      std::lock_guard l(mu);
      return list.new_waiter();
    }();
    co_await w.wait();
    std::lock_guard l(mu);
    co_return *outcome;
  }
  void finish(CallOutcome o) {
    quil_zav::types::WaiterList taken;
    {
      std::lock_guard l(mu);
      outcome = std::move(o);
      taken = list.take();
    }
    taken.wake();
  }
  void cancel() override { cancels++; }
  void on_time_escape(uint64_t) override { ticks++; }
  std::shared_ptr<SnCallTunnel> reset(std::chrono::microseconds r) override {
    resets++;
    remaining = r;
    return replacement;
  }
  void on_call_resp(const SnCallResp&, const std::shared_ptr<UdpInterface>&, const Endpoint&) override { resps++; }

  using types_waiter = quil_zav::types::Waiter;
  std::mutex mu;
  quil_zav::types::WaiterList list;
  std::optional<CallOutcome> outcome;
  std::atomic<int> calls{0}, cancels{0}, ticks{0}, resets{0}, resps{0};
  std::chrono::microseconds remaining{0};
  std::shared_ptr<SnCallTunnel> replacement;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sn = std::make_shared<FakeHost>(sn_id);
    sn_iface = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    sn_iface->start(sn);
    sn_at = endpoint("L4udp127.0.0.1:" + std::to_string(sn_iface->bound_port()));
    auto d = make_device("session-sn", sn_id.key.public_key(), {sn_at});
    d.desc = sn_id.device.desc;
    sign_body(d, sn_id.key);
    sn_device = d;
    a = CallStack::open(a_id);
    a->device_cache()->add_static(sn_id.id, sn_device);
  }
  void TearDown() override { sn_iface->stop(); }

  SnCall make_call(uint32_t seq = 77) const {
    return SnCall{.seq = TempSeq(seq), .sn_peer_id = sn_id.id, .to_peer_id = b_id.id, .from_peer_id = a_id.id,
                  .peer_info = a_id.shared, .send_time = 0};
  }
  std::shared_ptr<CallSession> session() { return CallSession::create(a, a->cache(), make_call(), {}).value(); }
  // Makes A's key for the SN one the SN has confirmed.
  void confirm_key() {
    auto k = a_id.keystore.create_key(sn_device, true).value();
    (void)a_id.keystore.get_key_by_mix_hash(quil_zav::history::minute_mix_hash(k.key), true, true);
    sn_id.keystore.add_key(k.key, a_id.id);
  }
  // The call boxes the SN received (markers left out).
  size_t boxes() {
    std::lock_guard l(sn->mu);
    return size_t(std::count_if(sn->udp_boxes.begin(), sn->udp_boxes.end(), [](const auto& b) { return !is_marker(b.box); }));
  }
  static bool is_marker(const PackageBox& box) {
    for (const auto& p : box.packages_after_exchange())
      if (p.is<quil_zav::protocol::SnPing>()) return true;
    return false;
  }
  // A marker box from each of A's UDP interfaces to the SN (under the key the calls
  // use), then a wait until the SN has them all: whatever A sent the SN before has
  // arrived too (one socket pair keeps the order).
  void flush_to_sn() {
    const auto key = a_id.keystore.get_key_by_remote(sn_id.id, false);
    ASSERT_TRUE(key) << "A has no key for the SN yet";
    size_t sent = 0;
    for (const auto& iface : a->net_listener()->udp()) {
      if (iface->local().addr().is_ipv6() != sn_at.addr().is_ipv6()) continue;
      PackageBox marker(sn_id.id, key->key);
      marker.push(quil_zav::protocol::SnPing{0, 0, TempSeq(4), sn_id.id, std::nullopt, std::nullopt, 1, std::nullopt,
                                             std::nullopt});
      ASSERT_TRUE(iface->send_box_to({}, marker, sn_at).has_value());
      ++sent;
    }
    ASSERT_TRUE(sn->wait_for(
        [&] {
          return size_t(std::count_if(sn->udp_boxes.begin(), sn->udp_boxes.end(),
                                      [](const auto& b) { return is_marker(b.box); })) >= markers_ + sent;
        },
        std::chrono::milliseconds(30000)));
    markers_ += sent;
  }
  size_t markers_ = 0;
  std::vector<quil_zav::protocol::PackageCommand> kinds(size_t i) {
    std::lock_guard l(sn->mu);
    std::vector<quil_zav::protocol::PackageCommand> out;
    for (auto& p : sn->udp_boxes.at(i).box.packages()) out.push_back(p.cmd_code());
    return out;
  }
  SnCallResp resp_with(std::optional<SharedDevice> dev, uint8_t result = 0) const {
    return SnCallResp{TempSeq(77), sn_id.id, result, std::move(dev)};
  }

  quil_base::base::ScopedManualClock clock;
  Identity sn_id = signed_identity("session-sn", secp_key());
  Identity a_id = signed_identity("session-a", fixture_rsa(1024));
  Identity b_id = signed_identity("session-b", secp_key());
  std::shared_ptr<FakeHost> sn;
  std::shared_ptr<UdpInterface> sn_iface;
  Endpoint sn_at;
  Device sn_device = make_device("placeholder");
  std::shared_ptr<CallStack> a;
};

using Kind = quil_zav::protocol::PackageCommand;

TEST_F(SessionTest, UnansweredUdpCallSendsNineTimesSixHundredMsApartThenTimesOut) {
  auto s = session();
  auto udp = UdpCall::create(s, a->net_listener()->udp(), {sn_at});
  auto f = spawn(a->executor(), udp->call());
  // The SN may have the datagram before the call has stamped its send, and a stamp
  // taken after the clock moved would put the first resend a tick late.
  ASSERT_TRUE(eventually([&] { return boxes() == 1 && udp->sends() == 1; }));
  EXPECT_EQ(kinds(0), (std::vector{Kind::Exchange, Kind::SnCall})) << "a new key leads with its Exchange";
  size_t sent = 1;
  for (int tick = 1; tick <= 51; ++tick) {
    clock->advance(milliseconds(100));
    udp->on_time_escape(quil_base::async::mono_now_us());
    if (tick % 6 == 0 && tick <= 48) {
      ++sent;
      ASSERT_TRUE(eventually([&] { return boxes() == sent; })) << "resend at tick " << tick;
    } else if (tick < 51) {
      ASSERT_EQ(f.wait_for(milliseconds(0)), std::future_status::timeout) << "tick " << tick;
    }
  }
  ASSERT_TRUE(ready(f));
  auto out = f.get();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(out.result.error().msg(), "udp call timeout");
  EXPECT_FALSE(out.active);
  flush_to_sn();
  EXPECT_EQ(boxes(), 9u);
}

TEST_F(SessionTest, ConfirmedKeyResetsAfterTwoSecondsThenSessionTimesOutAtFive) {
  confirm_key();
  quil_base::log::ScopedCapture logs(quil_base::log::Level::Info);
  auto s = session();
  const auto first_key = s->package_box()->key();
  auto udp = UdpCall::create(s, a->net_listener()->udp(), {sn_at});
  s->add_tunnel(udp);
  auto f = spawn(a->executor(), s->call());
  ASSERT_TRUE(eventually([&] { return boxes() == 1 && udp->sends() == 1; })) << "the first send is stamped";
  EXPECT_EQ(kinds(0), (std::vector{Kind::SnCall})) << "a confirmed key needs no Exchange";
  EXPECT_TRUE(std::holds_alternative<CallSessionState::Calling>(s->state()));

  for (int tick = 1; tick <= 51; ++tick) {
    clock->advance(milliseconds(100));
    s->on_time_escape(quil_base::async::mono_now_us());
    // The boxes due under the old key are sealed when sent, which may come later than
    // the tick under load: each is in before the clock moves on to the reset.
    if (tick % 6 == 0 && tick <= 18) {
      ASSERT_TRUE(eventually([&] { return boxes() == size_t(tick / 6 + 1); })) << "resend at tick " << tick;
    }
    if (tick == 20) {
      EXPECT_TRUE(std::holds_alternative<CallSessionState::Calling>(s->state())) << "2 s is not past";
    }
    if (tick == 21) {
      EXPECT_TRUE(std::holds_alternative<CallSessionState::Exchanging>(s->state()));
      ASSERT_TRUE(eventually([&] { return s->package_box()->starts_with_exchange(); })) << "reset swapped the box";
    }
    if (tick < 51) {
      ASSERT_EQ(f.wait_for(milliseconds(0)), std::future_status::timeout) << "tick " << tick;
    }
  }
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get()) << "a failed session has no pair";
  auto dev = s->remote_device();
  ASSERT_TRUE(dev && !*dev);
  EXPECT_EQ(dev->error().code(), ErrorCode::Timeout);
  EXPECT_EQ(dev->error().msg(), "session timeout");

  // Sends at 0, 0.6, 1.2, 1.8 s under the old key, from 2.4 s under the new one.
  ASSERT_TRUE(eventually([&] { return boxes() >= 5; }));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kinds(i), (std::vector{Kind::SnCall})) << i;
  for (size_t i = 4; i < boxes(); ++i) EXPECT_EQ(kinds(i), (std::vector{Kind::Exchange, Kind::SnCall})) << i;
  // The key store takes the SN's keys back to unconfirmed: the box announces it anew.
  const auto new_key = s->package_box()->key();
  (void)first_key;
  EXPECT_EQ(logs.capture().count(" reset with key " + new_key.to_string()), 1u);
  // No log line carries key material.
  for (const auto& e : logs.capture().entries()) {
    EXPECT_EQ(e.message.find(quil_base::base::hex_encode(new_key.enc_key.as_slice())), std::string::npos);
  }
}

TEST_F(SessionTest, NewKeySessionNeverResetsAndFailsAfterFiveSeconds) {
  auto s = session();
  auto t = std::make_shared<ScriptTunnel>();
  s->add_tunnel(t);
  auto f = spawn(a->executor(), s->call());
  ASSERT_TRUE(eventually([&] { return t->calls == 1; }));
  EXPECT_TRUE(std::holds_alternative<CallSessionState::Exchanging>(s->state()));
  for (int tick = 1; tick <= 50; ++tick) {
    clock->advance(milliseconds(100));
    s->on_time_escape(quil_base::async::mono_now_us());
  }
  EXPECT_EQ(t->resets, 0);
  EXPECT_EQ(t->ticks, 50) << "5.0 s is not past 5 s";
  a->drain();
  EXPECT_FALSE(ready(f, milliseconds(0)));
  clock->advance(milliseconds(100));
  s->on_time_escape(quil_base::async::mono_now_us());
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  // A late outcome finds the session final.
  t->finish(CallOutcome{Device(a_id.device), EndpointPair{sn_at, sn_at}});
  a->drain();
  EXPECT_TRUE(std::holds_alternative<CallSessionState::Failed>(s->state()));
}

TEST_F(SessionTest, OutcomeRules) {
  const EndpointPair pair{endpoint("L4udp127.0.0.1:0"), sn_at};
  struct Case {
    const char* name;
    std::vector<std::optional<CallOutcome>> outcomes;  // per tunnel, in finishing order
    bool responded;
    std::optional<ErrorCode> error;
  };
  const Device b_dev = b_id.device;
  std::vector<Case> cases = {
      {"device with pair", {CallOutcome{b_dev, pair}}, true, std::nullopt},
      {"error with pair still responds",
       {CallOutcome{std::unexpected(Error(ErrorCode::NotFound, "sn response error")), pair}},
       true,
       ErrorCode::NotFound},
      {"no pair changes nothing", {CallOutcome{std::unexpected(Error(ErrorCode::Timeout, "udp call timeout")), {}}},
       false,
       std::nullopt},
      {"first with pair wins",
       {CallOutcome{std::unexpected(Error(ErrorCode::Failed, "x")), pair}, CallOutcome{b_dev, pair}},
       true,
       ErrorCode::Failed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->cache()->remove_active(sn_id.id);
    auto s = session();
    std::vector<std::shared_ptr<ScriptTunnel>> ts;
    for (size_t i = 0; i < std::max<size_t>(c.outcomes.size(), 2); ++i) {
      ts.push_back(std::make_shared<ScriptTunnel>());
      s->add_tunnel(ts.back());
    }
    auto f = spawn(a->executor(), s->call());
    ASSERT_TRUE(eventually([&] { return ts[0]->calls == 1 && ts[1]->calls == 1; }));
    EXPECT_FALSE(s->remote_device()) << "none while calling";
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      ts[i]->finish(*c.outcomes[i]);
      a->drain();  // each outcome is taken before the next
    }
    if (!c.responded) {
      EXPECT_FALSE(ready(f, milliseconds(0)));
      EXPECT_FALSE(s->remote_device());
      EXPECT_FALSE(a->cache()->get_active(sn_id.id));
      for (auto& t : ts) EXPECT_EQ(t->cancels, 0);
      ts[1]->finish(CallOutcome{b_dev, pair});  // let the session end
      ASSERT_TRUE(ready(f));
      continue;
    }
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get(), pair);
    auto dev = s->remote_device();
    ASSERT_TRUE(dev);
    if (c.error) {
      ASSERT_FALSE(*dev);
      EXPECT_EQ(dev->error().code(), *c.error);
    } else {
      ASSERT_TRUE(*dev);
      EXPECT_EQ(device_id_of(**dev), b_id.id);
    }
    EXPECT_EQ(a->cache()->get_active(sn_id.id), pair) << "the answering pair is cached";
    for (auto& t : ts) EXPECT_EQ(t->cancels, 1) << "every carrier is cancelled once";
    // Calling a finished session returns at once, without new carriers.
    auto again = run_on(a->executor(), s->call());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, pair);
    EXPECT_EQ(ts[0]->calls, 1);
    // Carriers still waiting end now (a waiting carrier holds its task).
    for (auto& t : ts) t->finish(CallOutcome{std::unexpected(Error(ErrorCode::Interrupted, "user canceled")), {}});
  }
}

TEST_F(SessionTest, ResetReplacesOnlyCarriersThatAskForItAndOnlyInTime) {
  confirm_key();
  struct Case {
    int reset_tick;        // the tick at which the session's key resets
    int advance_before_ms;  // clock moved before the reset task runs
    bool replaced;
  };
  for (const Case c : {Case{21, 0, true}, Case{21, 3000, false}}) {
    SCOPED_TRACE(c.advance_before_ms);
    auto s = session();
    auto t = std::make_shared<ScriptTunnel>();
    auto repl = std::make_shared<ScriptTunnel>();
    t->replacement = repl;
    s->add_tunnel(t);
    auto f = spawn(a->executor(), s->call());
    ASSERT_TRUE(eventually([&] { return t->calls == 1; }));
    clock->advance(milliseconds(100 * c.reset_tick + c.advance_before_ms));
    s->on_time_escape(quil_base::async::mono_now_us());
    ASSERT_TRUE(eventually([&] { return s->package_box()->starts_with_exchange(); }));
    if (c.replaced) {
      ASSERT_TRUE(eventually([&] { return repl->calls == 1; }));
      EXPECT_EQ(t->resets, 1);
      EXPECT_EQ(t->remaining.count(), 5000000 - 100000 * c.reset_tick);
      EXPECT_EQ(s->tunnels().size(), 2u);
    } else {
      a->drain();
      EXPECT_EQ(t->resets, 0) << "no time left: the box is swapped, nothing replaced";
      EXPECT_EQ(s->tunnels().size(), 1u);
    }
    t->finish(CallOutcome{b_id.device, EndpointPair{sn_at, sn_at}});
    repl->finish(CallOutcome{std::unexpected(Error(ErrorCode::Interrupted, "user canceled")), {}});
    ASSERT_TRUE(ready(f));
    confirm_key();
  }
}

TEST_F(SessionTest, UdpAnswerMustComeFromACalledEndpointAndCarryTheCalledDevice) {
  auto b_unsigned = make_device("session-b-unsigned");
  struct Case {
    const char* name;
    std::optional<SharedDevice> dev;
    uint8_t result;
    bool from_called;
    bool counts;
    std::optional<std::pair<ErrorCode, std::string>> error;
  };
  std::vector<Case> cases = {
      {"called device", b_id.shared, 0, true, true, std::nullopt},
      {"refusal", std::nullopt, 7, true, true, std::pair{ErrorCode::from_u16(7), std::string("sn response error")}},
      {"other device", a_id.shared, 0, true, true,
       std::pair{ErrorCode::InvalidData, std::string("sn response device mismatch")}},
      {"unsigned device", SharedDevice::make(b_unsigned).value(), 0, true, true,
       std::pair{ErrorCode::InvalidData, std::string("sn response device mismatch")}},
      {"from an endpoint never called", b_id.shared, 0, false, false, std::nullopt},
  };
  auto iface = a->net_listener()->udp().front();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session();
    auto udp = UdpCall::create(s, {iface}, {sn_at});
    // Before the call an answer is ignored.
    udp->on_call_resp(resp_with(b_id.shared), iface, sn_at);
    EXPECT_EQ(udp->state_index(), 0u);
    udp->cancel();
    EXPECT_EQ(udp->state_index(), 0u) << "cancel before call does nothing";
    const size_t sent_before = boxes();
    auto f = spawn(a->executor(), udp->call());
    ASSERT_TRUE(eventually([&] { return udp->state_index() == 1 && boxes() == sent_before + 1; }));
    const Endpoint from = c.from_called ? sn_at : endpoint("L4udp127.0.0.1:9");
    udp->on_call_resp(resp_with(c.dev, c.result), iface, from);
    if (!c.counts) {
      EXPECT_EQ(udp->state_index(), 1u);
      udp->cancel();
      ASSERT_TRUE(ready(f));
      auto out = f.get();
      EXPECT_EQ(out.result.error().code(), ErrorCode::Interrupted);
      EXPECT_EQ(out.result.error().msg(), "user canceled");
      EXPECT_FALSE(out.active);
      continue;
    }
    ASSERT_TRUE(ready(f));
    auto out = f.get();
    ASSERT_TRUE(out.active);
    EXPECT_EQ(out.active->local, iface->local());
    EXPECT_EQ(out.active->remote, sn_at);
    if (c.error) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().code(), c.error->first);
      EXPECT_EQ(out.result.error().msg(), c.error->second);
    } else {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(device_id_of(*out.result), b_id.id);
    }
    // A second answer changes nothing; a later call returns the outcome without sending.
    const size_t before = boxes();
    udp->on_call_resp(resp_with(std::nullopt, 9), iface, sn_at);
    auto again = run_on(a->executor(), udp->call());
    ASSERT_TRUE(again && again->active);
    EXPECT_EQ(again->result.has_value(), out.result.has_value());
    flush_to_sn();
    EXPECT_EQ(boxes(), before);
  }
}

TEST_F(SessionTest, UdpCallOfAGoneSessionEndsAtTheNextTick) {
  auto s = session();
  auto udp = UdpCall::create(s, a->net_listener()->udp(), {sn_at});
  auto f = spawn(a->executor(), udp->call());
  ASSERT_TRUE(eventually([&] { return udp->state_index() == 1 && boxes() == 1; }));
  // The SN may have the box while the send still holds the session: let it end first.
  a->drain();
  s.reset();
  EXPECT_EQ(udp->to_string().rfind("UdpCall{owner:None, locals:[UdpInterface {local:", 0), 0u) << udp->to_string();
  udp->on_time_escape(quil_base::async::mono_now_us());
  ASSERT_TRUE(ready(f));
  auto out = f.get();
  EXPECT_EQ(out.result.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(out.result.error().msg(), "udp call canceled");
}

TEST_F(SessionTest, CreationRefusesBadConfigUncachedSnAndIncompleteExchange) {
  SnCallConfig bad;
  bad.second_stage_delay = bad.session_timeout;
  auto r = CallSession::create(a, a->cache(), make_call(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);

  auto call = make_call();
  call.sn_peer_id = b_id.id;  // not cached
  auto nf = CallSession::create(a, a->cache(), call, {});
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().msg(), "sn device not cached");

  auto no_info = make_call();
  no_info.peer_info.reset();  // an Exchange needs the sender's Device
  auto ni = CallSession::create(a, a->cache(), no_info, {});
  EXPECT_FALSE(ni) << "no unsigned or incomplete Exchange is ever built";
}

}  // namespace

}  // namespace sn_call_session_test
