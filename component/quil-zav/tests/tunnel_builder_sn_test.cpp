// The connect tunnel builder's SN path on the manual clock: the real SN call manager of
// a test stack calling super nodes on loopback that stay silent or answer when told.
#include <gtest/gtest.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"
#include "sn_call_stack.h"
#include "builder_support.h"
#include "tunnel_support.h"
#include "quil_base/async/timer.h"

namespace tunnel_builder_sn_test {

namespace {

using quil_testing::eventually;
using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace sn = quil_zav::sn;
namespace tunnel = quil_zav::tunnel;
using iface_test::Identity;
using iface_test::io_round_trip;
using iface_test::signed_identity;
using quil_base::Result;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SnCallResp;
using zav_test::device_id;
using zav_test::endpoint;
using namespace std::chrono_literals;
namespace qb = quil_zav::tunnel::builder;
namespace sc = quil_zav::sn::client;
using quil_base::log::Level;
using builder_test::SnSide;
using builder_test::TestSnSeam;
using sn_call_test::CallSn;

// Stack A with its SN call manager, two SNs, and B: a device whose only endpoint is a
// LAN port where nobody answers (the first pass finds nothing to dial).
struct SnFixture : ::testing::Test {
  void SetUp() override {
    a = TestStack::open("a");
    sn_host = std::make_shared<SnSide>(a.get());
    seam = std::make_shared<TestSnSeam>(a->device());
    seam->calls = sc::call::CallManager::create(sn_host, seam->cache);
    auto calls = seam->calls;
    a->on_sn_box = [calls](PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                           const Endpoint& from) -> quil_base::Result<void> {
      for (const auto& p : box.packages_after_exchange())
        if (p.is<SnCallResp>()) calls->on_call_resp(p.as_ref<SnCallResp>(), box.remote(), iface, from);
      return {};
    };
    a->set_builders(qb::make_builder_seam(a.shared(), seam));
    for (auto* s : {&sn1, &sn2}) {
      s->id = sn_call_test::signed_identity("sn", quil_base::crypto::PrivateKey::generate_secp256k1());
      s->sn = CallSn::start(s->id);
      s->sn->answer = CallSn::Answer::Silent;
      a->device_cache()->add(s->id.id, s->sn->device(false));
    }
    b = sn_call_test::signed_identity("b", quil_base::crypto::PrivateKey::generate_secp256k1(),
                                      {endpoint("L4udp127.0.0.1:9")});
    const auto near = sc::nearest_of({sn1.id.id, sn2.id.id}, b.id).value();
    if (near != sn1.id.id) std::swap(sn1, sn2);
  }
  // Moves the clock in 50 ms steps, driving the call manager's tick like the SN client.
  // Each step goes on once every wait that fell due has woken and what the wake-ups
  // and the tick left on A's io thread has run.
  void advance_to(std::chrono::milliseconds t) {
    while (elapsed < t) {
      ASSERT_TRUE(clock->advance_and_wake(50ms));
      elapsed += 50ms;
      seam->calls->on_time_escape(quil_base::async::mono_now_us());
      ASSERT_TRUE(io_round_trip(a->io));
    }
  }
  quil_base::Result<void> start() {
    auto guard = a->manager->create_container(b.shared);
    container = guard.container();
    qb::BuildTunnelParams params{b.device.desc, std::vector<DeviceId>{sn1.id.id, sn2.id.id}, b.device};
    return guard->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}), params, false);
  }
  // Waits until the nearest SN has the first call and A's io thread has finished the
  // send: the call marks its send time once the datagram is out, and the SN may see the
  // datagram before that, so a clock moved at once would push every resend a step later.
  void wait_first_call() {
    ASSERT_TRUE(eventually([&] { return sn1.sn->calls_seen.load() >= 1; }));
    ASSERT_TRUE(io_round_trip(a->io));
  }
  size_t count(std::string_view text) { return logs.capture().count(text); }
  void TearDown() override {
    if (HasFailure())
      for (const auto& e : logs.capture().entries())
        if (e.target.find("builder") != std::string::npos || e.target.find("call") != std::string::npos)
          std::cerr << e.target << ": " << e.message.substr(0, 400) << "\n";
    // Every call of the build ends (session time-outs) before the stacks close; a case
    // that closed A's stack itself has nothing left to drive.
    if (a) {
      advance_to(7600ms);
      EXPECT_TRUE(io_round_trip(a->io));
    }
  }

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{Level::Debug};
  std::chrono::milliseconds elapsed{0};
  StackHandle a;
  std::shared_ptr<SnSide> sn_host;
  std::shared_ptr<TestSnSeam> seam;
  struct Sn {
    Identity id = Identity::make("sn0", quil_base::crypto::PrivateKey::generate_secp256k1());
    std::shared_ptr<CallSn> sn;
  } sn1, sn2;
  Identity b = Identity::make("b0", quil_base::crypto::PrivateKey::generate_secp256k1());
  std::shared_ptr<TunnelContainer> container;
};

TEST_F(SnFixture, SilentNearestSnTimesOutAt2sThenExploresAgainAndCallsTheOthers) {
  ASSERT_TRUE(start());
  wait_first_call();
  EXPECT_EQ(count("explore_endpoint_pair with known remote"), 1u) << "first pass: no static WAN endpoint";
  EXPECT_TRUE(container->tunnels().empty());
  advance_to(1900ms);
  EXPECT_EQ(count("call nearest sn timeout"), 0u);
  EXPECT_EQ(sn2.sn->calls_seen.load(), 0);
  advance_to(2100ms);
  ASSERT_TRUE(eventually([&] { return count("call nearest sn timeout") == 1; }));
  // Second pass: every endpoint, the LAN one too.
  EXPECT_TRUE(eventually([&] { return count("again") == 1; }));
  EXPECT_TRUE(eventually([&] { return container->tunnels().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return count("retry sn list call") == 1; }));
  EXPECT_TRUE(eventually([&] { return sn2.sn->calls_seen.load() >= 1; }));
  EXPECT_EQ(count("call nearest sn finished"), 0u);
}

TEST_F(SnFixture, AnswerAt1500msLeavesAbout500msBeforeTheOthersAreCalled) {
  ASSERT_TRUE(start());
  wait_first_call();
  advance_to(1450ms);
  // From now on the SN knows B and answers the next resend with B's device.
  sn1.sn->learn(b, endpoint("L4udp127.0.0.1:9"));
  sn1.sn->answer = CallSn::Answer::Device;
  advance_to(1650ms);
  ASSERT_TRUE(eventually([&] { return count("call nearest sn finished") == 1; }))
      << "calls seen by the SN: " << sn1.sn->calls_seen.load();
  EXPECT_EQ(count("call sn session responsed"), 1u);
  // The answer's device was explored: its LAN endpoint has a tunnel now.
  EXPECT_TRUE(eventually([&] { return container->tunnels().size() == 1; }));
  advance_to(1900ms);
  EXPECT_EQ(count("retry sn list call"), 0u);
  EXPECT_EQ(sn2.sn->calls_seen.load(), 0);
  advance_to(2100ms);
  ASSERT_TRUE(eventually([&] { return count("retry sn list call") == 1; }));
  EXPECT_TRUE(eventually([&] { return sn2.sn->calls_seen.load() >= 1; }));
  EXPECT_EQ(count("call nearest sn timeout"), 0u);
}

TEST_F(SnFixture, NothingAnswersAndTheBuilderFailsAt5s) {
  ASSERT_TRUE(start());
  auto builder = container->builder();
  ASSERT_TRUE(builder);
  auto waiting = a->spawn(builder->wait_establish());
  advance_to(4900ms);
  EXPECT_EQ(builder->state(), qb::TunnelBuilderState::Connecting);
  advance_to(5100ms);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "builder failed");
  // Every call of the build stops with it.
  EXPECT_TRUE(eventually([&] { return count("call sn interrupted") >= 1; }));
}

TEST_F(SnFixture, ClosingTheStackWhileCallsWaitEndsThemAll) {
  ASSERT_TRUE(start());
  wait_first_call();
  advance_to(2100ms);
  // Both calls wait for an answer: the nearest SN's, and the others' after its time-out.
  ASSERT_TRUE(eventually([&] { return count("retry sn list call") == 1; }));
  ASSERT_TRUE(eventually([&] { return sn2.sn->calls_seen.load() >= 1; }));
  EXPECT_EQ(seam->calls->call_count(), 2u);
  // The stack goes while every session still calls (no session has timed out): the
  // tasks that waited on its parts end, and nothing of the build stays alive.
  std::weak_ptr<TunnelContainer> weak_container = container;
  container.reset();
  a = StackHandle();
  sn_host.reset();
  seam->calls->on_time_escape(quil_base::async::mono_now_us());
  EXPECT_EQ(seam->calls->call_count(), 0u) << "calls still alive after the stack closed";
  EXPECT_TRUE(weak_container.expired());
}

TEST_F(SnFixture, FirstBoxOverTheCallLimitFailsBeforeAnythingIsSent) {
  auto guard = a->manager->create_container(b.shared);
  auto builder = qb::connect_tunnel::ConnectTunnelBuilder::create(a.shared(), seam, guard.container(),
                                                                 {b.device.desc, std::nullopt, b.device});
  // A device whose body alone is larger than one call may carry (another id than the
  // call's peer_info, so the call's merge context cannot stand in for it).
  auto big = Identity::make("big", quil_base::crypto::PrivateKey::generate_secp256k1()).device;
  for (int i = 0; i < 5000; ++i) big.body->content.mut_endpoints().push_back(endpoint("L4udp127.0.0.1:9"));
  auto box = builder->first_box(big);
  ASSERT_TRUE(box);
  auto f = a->spawn(builder->call_sn_inner({sn2.id.id}, std::make_shared<const PackageBox>(std::move(*box))));
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::OutOfLimit) << r.error().to_string();
  // Refused before any send; what the call left on A's io thread has run.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(sn2.sn->calls_seen.load(), 0);
  // An SN that is not cached fails the whole call the same way: nothing sent.
  auto missing = a->spawn(builder->call_sn_inner({sn2.id.id, device_id("uncached-sn")},
                                                 std::make_shared<const PackageBox>(*builder->first_box(a->device()))))
                     .get();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg(), "sn device not cached");
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(sn2.sn->calls_seen.load(), 0);
}

}  // namespace

}  // namespace tunnel_builder_sn_test
