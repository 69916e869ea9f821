// The builder state record, its watcher, and the connect tunnel builder's direct path
// between two test stacks.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "builder_support.h"
#include "tunnel_support.h"

namespace tunnel_builder_common_test {

namespace {

using quil_testing::eventually;
using namespace tunnel_test;
namespace tunnel = quil_zav::tunnel;
using iface_test::Identity;
using iface_test::io_round_trip;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::verify_package;
using zav_test::device_id;
using zav_test::endpoint;
using namespace std::chrono_literals;
namespace qb = quil_zav::tunnel::builder;
using builder_test::TestSnSeam;
using qb::BuilderStateCell;
using qb::TunnelBuilderState;
using quil_base::ErrorCode;
using quil_base::log::Level;

// A plain executor on one thread for the record alone.
struct Io {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  ~Io() {
    work.reset();
    io.stop();
    runner.join();
  }
};

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = 30000ms) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(TunnelBuilderState, LeftOnceAndEveryWaiterSeesTheOutcome) {
  struct Case {
    TunnelBuilderState to;
    bool ok;
    const char* log;
  };
  for (const Case& c : {Case{TunnelBuilderState::Establish, true, "connecting=>establish"},
                        Case{TunnelBuilderState::Closed, false, "connecting=>dead"}}) {
    SCOPED_TRACE(std::string(qb::to_string(c.to)));
    quil_base::log::ScopedCapture logs(Level::Debug);
    Io io;
    auto cell = BuilderStateCell::create("TestBuilder{}");
    auto w1 = asio::co_spawn(io.io, BuilderStateCell::wait_establish(cell), asio::use_future);
    auto w2 = asio::co_spawn(io.io, BuilderStateCell::wait_establish(cell), asio::use_future);
    // Both have run to their wait.
    ASSERT_TRUE(io_round_trip(io.io));
    EXPECT_FALSE(ready(w1, 0ms));
    EXPECT_TRUE(cell->leave(c.to));
    // Left once: no second move, whichever direction.
    EXPECT_FALSE(cell->leave(TunnelBuilderState::Establish));
    EXPECT_FALSE(cell->leave(TunnelBuilderState::Closed));
    EXPECT_EQ(cell->state(), c.to);
    for (auto* f : {&w1, &w2}) {
      ASSERT_TRUE(ready(*f));
      auto r = f->get();
      EXPECT_EQ(r.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.error().code(), ErrorCode::Failed);
        EXPECT_EQ(r.error().msg(), "builder failed");
      }
    }
    // A decided record answers at once; a zero deadline sees the outcome.
    auto late = asio::co_spawn(io.io, quil_base::async::with_timeout(BuilderStateCell::wait_establish(cell), 0ms),
                               asio::use_future);
    ASSERT_TRUE(ready(late));
    auto lr = late.get();
    ASSERT_TRUE(lr.has_value());
    EXPECT_EQ(lr->has_value(), c.ok);
    EXPECT_EQ(logs.capture().count(c.log, Level::Info), 1u);
    // No proxy builder outside Connecting; the factory is never asked.
    bool asked = false;
    auto [p, made] = cell->proxy_or_create([&] {
      asked = true;
      return std::shared_ptr<qb::ProxyBuilder>();
    });
    EXPECT_FALSE(p);
    EXPECT_FALSE(made);
    EXPECT_FALSE(asked);
    auto ack = cell->on_ack_proxy(AckProxy{TempSeq(1), device_id("x"), std::nullopt, std::nullopt}, device_id("pn"));
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().code(), ErrorCode::ErrorState);
    EXPECT_EQ(ack.error().msg(), "proxy builder not exists");
  }
}

TEST(TunnelBuilderState, ConnectingWithoutProxyBuilderRefusesAckProxy) {
  quil_base::log::ScopedCapture logs(Level::Debug);
  auto cell = BuilderStateCell::create("TestBuilder{}");
  auto r = cell->on_ack_proxy(AckProxy{TempSeq(1), device_id("x"), std::nullopt, std::nullopt}, device_id("pn"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "proxy builder not exists");
  EXPECT_EQ(logs.capture().count("TestBuilder{} ignore ack proxy from", Level::Debug), 1u);
}

TEST(BuilderEndpoints, OnlyTheRemotesVerifiedDeviceIsDialledAndAtMostEight) {
  auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
  auto me = Identity::make("remote", key);
  std::vector<Endpoint> eps;
  eps.push_back(endpoint("L4udp127.0.0.1:0"));    // port 0
  eps.push_back(endpoint("L4udp224.0.0.1:5000"));  // multicast
  eps.push_back(endpoint("L4udp0.0.0.0:5000"));    // unspecified
  for (int i = 1; i <= 10; ++i) eps.push_back(endpoint("L4udp127.0.0.1:" + std::to_string(5000 + i)));
  auto dev = me.device;
  dev.body->content.mut_endpoints() = eps;
  const auto signed_dev = sign_device_body(dev, key);
  const std::vector<Endpoint> locals{endpoint("L4udp127.0.0.1:4000")};
  auto got = qb::trusted_endpoints(signed_dev, me.id, locals, "test");
  ASSERT_EQ(got.size(), qb::kMaxEndpointsPerDevice);
  EXPECT_EQ(got.front(), endpoint("L4udp127.0.0.1:5001"));
  // Another device's id, or a body that does not verify: nothing to dial.
  EXPECT_TRUE(qb::trusted_endpoints(signed_dev, device_id("other"), locals, "test").empty());
  auto unsigned_dev = dev;
  unsigned_dev.signs = {};
  EXPECT_TRUE(qb::trusted_endpoints(unsigned_dev, me.id, locals, "test").empty());
  // Loopback only when a local endpoint is loopback too.
  EXPECT_TRUE(qb::trusted_endpoints(signed_dev, me.id, {endpoint("L4udp10.0.0.1:4000")}, "test").empty());
  EXPECT_EQ(qb::remote_timestamp_of(unsigned_dev), 0u);
  EXPECT_EQ(qb::remote_timestamp_of(signed_dev), std::max(signed_dev.body->update_time, signed_dev.signs.newest_sign_time()));
}

TEST(ConnectTunnelBuilder, DroppedWhileConnectingReleasesItsWaiters) {
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  auto container = a->container_for(*b).container();
  auto builder = qb::connect_tunnel::ConnectTunnelBuilder::create(a.shared(), nullptr, container, b->params());
  auto waiting = a->spawn(builder->wait_establish());
  ASSERT_TRUE(io_round_trip(a->io));  // the waiter waits
  EXPECT_FALSE(ready(waiting, 0ms));
  builder.reset();
  ASSERT_TRUE(ready(waiting));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Failed);
  EXPECT_EQ(r.error().msg(), "builder failed");
}

// Every builder's first box goes through the container's send path; a datagram starts it.
quil_base::Result<void> start_build(TestStack& from, const TestStack& to, qb::BuildTunnelParams params) {
  auto guard = from.container_for(to);
  return guard->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}), std::move(params), false);
}

// A's build towards B knowing only B's identity (no device, no SN): it has nothing to
// dial, ends its steps and stays Connecting until the container's build timeout. The
// builder in charge, once its steps are over; nullptr when the build did not start.
std::shared_ptr<qb::TunnelBuilder> start_blind_build(TestStack& a, const TestStack& b,
                                                     quil_base::log::ScopedCapture& logs) {
  a.set_builders(qb::make_builder_seam(a.shared_from_this(), std::make_shared<TestSnSeam>(a.device())));
  if (!start_build(a, b, {b.device().desc, std::nullopt, std::nullopt})) return nullptr;
  auto builder = a.container_for(b)->builder();
  if (!builder || !eventually([&] { return logs.capture().count("no sn and unkown remote", Level::Warn) == 1; }))
    return nullptr;
  return builder;
}

TEST(ConnectTunnelBuilder, NothingToCallEndsDeadAtTheBuildTimeout) {
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs(Level::Debug);
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  auto builder = start_blind_build(*a, *b, logs);
  ASSERT_TRUE(builder);
  auto guard = a->container_for(*b);
  auto waiting = a->spawn(builder->wait_establish());
  // The container's build timeout waits; a millisecond short of it, it still does.
  const auto limit = a->tunnel_config().container_timer_interval;
  ASSERT_TRUE(clock->wait_deadline(limit));
  ASSERT_TRUE(clock->advance_and_wake(limit - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(builder->state(), TunnelBuilderState::Connecting);
  EXPECT_FALSE(ready(waiting, 0ms));
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  ASSERT_TRUE(ready(waiting));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "builder failed");
  EXPECT_EQ(builder->state(), TunnelBuilderState::Closed);
  EXPECT_TRUE(guard->state().is_dead());
  EXPECT_TRUE(eventually([&] { return logs.capture().count("connecting=>dead", Level::Info) == 1; }));
}

TEST(ConnectTunnelBuilder, KnownStaticWanRemoteGetsUdpAndTcpTunnelsWithoutSn) {
  quil_base::log::ScopedCapture logs(Level::Debug);
  TestStack::Options wan;
  wan.endpoints = {"W4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
  auto a = TestStack::open("a", wan);
  auto b = TestStack::open("b", wan);
  auto sn = std::make_shared<TestSnSeam>(a->device());
  // An SN is known: the direct path must not call it.
  sn->cache->reset_known_sn({device_id("some-sn")});
  a->set_builders(qb::make_builder_seam(a.shared(), sn));
  ASSERT_TRUE(start_build(*a, *b, b->params()));
  auto guard = a->container_for(*b);
  auto builder = guard->builder();
  ASSERT_TRUE(builder);
  ASSERT_TRUE(eventually([&] { return guard->state().is_active(); })) << guard->state().to_string();
  ASSERT_TRUE(eventually([&] {
    int udp = 0, tcp = 0;
    for (const auto& t : guard->tunnels()) {
      if (!t->state().is_active()) continue;
      (t->local().is_udp() ? udp : tcp)++;
    }
    return udp == 1 && tcp == 1;
  }));
  auto r = a->spawn(builder->wait_establish());
  ASSERT_TRUE(ready(r));
  EXPECT_TRUE(r.get().has_value());
  EXPECT_EQ(builder->state(), TunnelBuilderState::Establish);
  EXPECT_GE(logs.capture().count("explore_endpoint_pair with known remote", Level::Info), 1u);
  EXPECT_EQ(logs.capture().count("call nearest sn"), 0u);
  EXPECT_EQ(logs.capture().count("connecting=>establish", Level::Info), 1u);
}

TEST(ConnectTunnelBuilder, FirstBoxCarriesExchangeOnlyWhileTheKeyIsNew) {
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  auto container = a->container_for(*b).container();
  auto builder = qb::connect_tunnel::ConnectTunnelBuilder::create(a.shared(), nullptr, container, b->params());
  auto first = builder->first_box(a->device());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->packages().size(), 2u);
  ASSERT_TRUE(first->packages()[0].is<Exchange>());
  const auto& ex = first->packages()[0].as_ref<Exchange>();
  EXPECT_TRUE(verify_package(ex, b->id())) << "the Exchange is signed for the remote";
  const auto& syn = first->packages()[1].as_ref<SynTunnel>();
  EXPECT_EQ(syn.sequence, builder->sequence());
  EXPECT_EQ(syn.to_device_id, b->id());
  // Once the remote confirmed the key, the box is the SynTunnel alone, same sequence.
  ASSERT_TRUE(a->keystore().get_key_by_mix_hash(first->key().mix_key.mix_hash(), true, true));
  auto second = builder->first_box(a->device());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->packages().size(), 1u);
  EXPECT_EQ(second->packages()[0].as_ref<SynTunnel>().sequence, builder->sequence());
}

// The SnCalled that reaches a container whose own connect build is in charge goes to that
// builder: it prepares one proxy builder for the build (the caller's verified timestamp,
// the build's sequence) and stays in charge. A caller without a verified body counts
// with timestamp 0; a builder that left Connecting prepares nothing.
TEST(ConnectTunnelBuilder, SnCalledWhileConnectingPreparesOneProxyBuilder) {
  quil_base::log::ScopedCapture logs(Level::Debug);
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  // A's build stays Connecting; its steps are over (the call below makes B's device
  // known, which they would dial).
  auto builder = std::dynamic_pointer_cast<qb::connect_tunnel::ConnectTunnelBuilder>(start_blind_build(*a, *b, logs));
  ASSERT_TRUE(builder);
  auto guard = a->container_for(*b);
  auto sn = std::make_shared<TestSnSeam>(a->device());
  // B calls A through an SN at the same time: B's first box, opened as A opens it.
  auto caller = first_box(*b, *a, 99);
  caller.set_remote(b->id());
  SnCalled called{.seq = TempSeq(5), .sn_peer_id = device_id("sn"), .to_peer_id = a->id(),
                  .peer_info = b->shared_device()};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->manager->on_called(called, caller));
  ASSERT_TRUE(eventually([&] { return builder->cell()->proxy() != nullptr; }));
  auto proxy = builder->cell()->proxy();
  EXPECT_EQ(proxy->sequence(), builder->sequence());
  EXPECT_EQ(proxy->to_peer_timestamp(), qb::remote_timestamp_of(b->device()));
  ASSERT_TRUE(proxy->first_box());
  EXPECT_EQ(qb::syn_tunnel_of(*proxy->first_box())->sequence, builder->sequence());
  // Both calls' hand-offs have run.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(builder->cell()->proxy(), proxy) << "one proxy builder per build";
  EXPECT_EQ(logs.capture().count("create proxy builder"), 1u);
  EXPECT_EQ(guard->builder(), builder) << "the connect builder stays in charge";
  EXPECT_EQ(builder->state(), TunnelBuilderState::Connecting);

  struct Case {
    const char* name;
    bool signed_body;
    bool connecting;
  };
  for (const auto& c : {Case{"caller body not verified", false, true}, Case{"builder left connecting", true, false}}) {
    SCOPED_TRACE(c.name);
    auto other = qb::connect_tunnel::ConnectTunnelBuilder::create(a.shared(), sn, guard.container(), b->params());
    if (!c.connecting) other->cell()->leave(TunnelBuilderState::Closed);
    auto dev = b->device();
    if (!c.signed_body) dev.signs = {};
    SnCalled call = called;
    call.peer_info = SharedDevice::make(dev).value();
    const size_t before = logs.capture().count("create proxy builder");
    ASSERT_TRUE(other->on_sn_called(call));
    if (c.connecting) {
      ASSERT_TRUE(eventually([&] { return other->cell()->proxy() != nullptr; }));
      // The hand-off logs its proxy builder after storing it: let it finish, so that the
      // next case counts only its own lines.
      ASSERT_TRUE(io_round_trip(a->io));
      EXPECT_EQ(other->cell()->proxy()->to_peer_timestamp(), 0u);
    } else {
      ASSERT_TRUE(io_round_trip(a->io));
      EXPECT_FALSE(other->cell()->proxy());
      EXPECT_EQ(logs.capture().count("create proxy builder"), before);
    }
  }
}

// A signer that fails: no first box at all, so no unsigned Exchange can go out. The build
// ends with an error log before it dials anything, and the SnCalled hand-off prepares no
// proxy builder.
TEST(ConnectTunnelBuilder, SigningFailureGivesNoFirstBoxAndSendsNothing) {
  std::string why;
  auto signer = builder_test::failing_signer(&why);
  if (!signer) GTEST_SKIP() << why;
  quil_base::log::ScopedCapture logs(Level::Debug);
  TestStack::Options wan;
  wan.endpoints = {"W4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
  auto a = TestStack::open("a", wan);
  auto b = TestStack::open("b", wan);
  auto host = std::make_shared<builder_test::ResignedHost>(a.shared(), *signer);
  auto sn = std::make_shared<TestSnSeam>(a->device());
  auto container = a->container_for(*b).container();
  auto builder = qb::connect_tunnel::ConnectTunnelBuilder::create(host, sn, container, b->params());
  auto box = builder->first_box(a->device());
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().code(), ErrorCode::UnSupport) << box.error().to_string();
  // The same builder over the stack's own signer has one.
  EXPECT_TRUE(qb::connect_tunnel::ConnectTunnelBuilder::create(a.shared(), sn, container, b->params())
                  ->first_box(a->device()));

  auto done = a->spawn(builder->build());
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(logs.capture().count("build failed for", Level::Error), 1u);
  EXPECT_EQ(logs.capture().count("explore_endpoint_pair"), 0u);
  EXPECT_TRUE(container->tunnels().empty());

  SnCalled called{.seq = TempSeq(5), .sn_peer_id = device_id("sn"), .to_peer_id = a->id(),
                  .peer_info = b->shared_device()};
  ASSERT_TRUE(builder->on_sn_called(called));
  EXPECT_TRUE(eventually([&] { return logs.capture().count("make first box for proxy failed", Level::Error) == 1; }));
  EXPECT_FALSE(builder->cell()->proxy());
  // The hand-off failed where it would have sent (the error above); what it left on A's
  // io thread has run.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_FALSE(b->manager->container_of(a->id())) << "B never heard of A";
  EXPECT_TRUE(b->errors().empty());
}

}  // namespace

}  // namespace tunnel_builder_common_test
