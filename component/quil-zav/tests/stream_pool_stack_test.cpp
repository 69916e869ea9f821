// The stream pool over real transport stacks (ZavStack::open): A's pool reaches B's
// pool through A's device cache and builders, a released stream carries the next
// exchange, and a pool outlives its stack's close cleanly (connects fail, tasks end,
// descriptors come back over open/close cycles with pools).
#include <gtest/gtest.h>

#include "clock_support.h"
#include "quil_base/base/clock.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/udp.h"
#include "stack_support.h"
#include "stream_pool_support.h"

namespace stream_pool_stack_test {

namespace {

using namespace std::chrono_literals;
namespace st = stack_test;
namespace pt = pool_test;
using pt::PooledStream;
using pt::StreamPool;
using pt::StreamPoolConfig;

// B, then A knowing B's published device; a pool on vport 80 on each, B's echoing.
struct PooledStacks {
  st::LocalIdentity ia = st::LocalIdentity::make("pool-stack-a"), ib = st::LocalIdentity::make("pool-stack-b");
  std::optional<st::StackGuard> a, b;
  StreamPool pa, pb;
  std::shared_ptr<pt::EchoServer> server = std::make_shared<pt::EchoServer>();
  std::future<void> serving;

  bool open(StreamPoolConfig config = {}) {
    auto gb = st::open_stack(ib);
    if (!gb) {
      ADD_FAILURE() << gb.error().to_string();
      return false;
    }
    b.emplace(std::move(*gb));
    auto params = st::StackOpenParams::make();
    params.known_device = std::vector<st::Device>{(*b)->local_device()};
    auto ga = st::open_stack(ia, std::move(params));
    if (!ga) {
      ADD_FAILURE() << ga.error().to_string();
      return false;
    }
    a.emplace(std::move(*ga));
    auto p1 = StreamPool::create(a->stack(), 80, config);
    auto p2 = StreamPool::create(b->stack(), 80, config);
    if (!p1 || !p2) {
      ADD_FAILURE() << "pool not created";
      return false;
    }
    pa = *p1;
    pb = *p2;
    serving = asio::co_spawn(b->stack()->executor(), pt::EchoServer::run(server, pb), asio::use_future);
    return true;
  }
  std::string exchange(const PooledStream& s, std::string text) {
    auto r = st::run_on(*a->stack(), pt::ask(s, std::move(text)), 10000ms);
    return r ? *r : "timeout";
  }
  quil_base::Result<PooledStream> connect() {
    auto r = st::run_on(*a->stack(), pa.connect(b->stack()->local_device_id()), 15000ms);
    if (!r) return quil_base::err(quil_base::ErrorCode::Timeout, "connect did not finish");
    return std::move(*r);
  }
  void close() {
    pa = StreamPool();
    pb = StreamPool();
    b.reset();
    if (serving.valid()) {
      EXPECT_EQ(serving.wait_for(5s), std::future_status::ready) << "server did not end";
    }
    a.reset();
  }
  ~PooledStacks() { close(); }
};

// A peer's box can reach a node on an endpoint pair before the node's own builder has
// dialled it (the peer answers an SN call on a path it kept from before): the node
// proves the endpoint and makes its tunnel there, Connecting, with nothing sent on it.
// A builder that then finds that tunnel must send its first box on it and run its
// stream over it at once; passing it by as a tunnel someone else dials leaves the
// connect to time out. The same holds right after the wall clock stepped an hour back.
TEST(StreamPoolStack, ConnectRunsAtOnceOverATunnelLeftConnectingOnItsPath) {
  struct Case {
    const char* name;
    std::chrono::hours wall_step;
  };
  for (const Case& c : {Case{"steady wall clock", 0h}, Case{"wall clock an hour back", -1h}}) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    PooledStacks t;
    // UDP only, so the stream can take no TCP tunnel beside the one left Connecting.
    t.ia = st::LocalIdentity::make("pool-stack-a", {"L4udp127.0.0.1:0"});
    t.ib = st::LocalIdentity::make("pool-stack-b", {"L4udp127.0.0.1:0"});
    ASSERT_TRUE(t.open());
    clock->set_wall(clock->wall_now() + c.wall_step);
    // The tunnel the proof of B's endpoint leaves in A's container.
    const auto b_device = t.b->stack()->local_device();
    auto device = quil_zav::protocol::SharedDevice::make(b_device);
    ASSERT_TRUE(device) << device.error().to_string();
    auto guard = t.a->stack()->tunnel_manager()->create_container(*device);
    quil_base::base::Endpoint b_udp;
    for (const auto& e : b_device.body->content.endpoints())
      if (e.is_udp()) b_udp = e;
    auto listener = t.a->stack()->net_listener();
    ASSERT_TRUE(listener && !listener->udp().empty());
    auto pair = quil_zav::tunnel::EndpointPair::make(listener->udp().front()->local(), b_udp);
    ASSERT_TRUE(pair) << pair.error().to_string();
    auto made = guard.container()->create_tunnel_as<quil_zav::tunnel::UdpTunnel>(*pair, quil_zav::tunnel::ProxyType::none());
    ASSERT_TRUE(made && made->second);
    ASSERT_TRUE(made->first->state().is_connecting());

    const auto start = clock->mono_now();
    auto f = asio::co_spawn(t.a->stack()->executor(), t.pa.connect(t.ib.id), asio::use_future);
    ASSERT_TRUE((clock_test::SettledClock{*clock, 20ms, 3000}.wait(f))) << "the connect never finished";
    auto s = f.get();
    ASSERT_TRUE(s) << s.error().to_string();
    // Prompt: a round trip or two on loopback, far below the builder's time-out.
    EXPECT_LT(clock->mono_now() - start, 2s);
    EXPECT_TRUE(made->first->state().is_active()) << made->first->to_string();
    auto asked = asio::co_spawn(t.a->stack()->executor(), pt::ask(*s, "one"), asio::use_future);
    ASSERT_TRUE((clock_test::SettledClock{*clock, 20ms, 3000}.wait(asked)));
    EXPECT_EQ(asked.get(), "re:one");
  }
}

TEST(StreamPoolStack, ReusesAStreamBetweenTwoOpenedStacks) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Debug);
  PooledStacks t;
  ASSERT_TRUE(t.open());
  const void* first = nullptr;
  {
    auto s = t.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(t.exchange(*s, "one"), "re:one");
    first = s->stream().stream().get();
  }
  const auto remote = t.b->stack()->local_device_id();
  ASSERT_TRUE(st::eventually([&] {
    auto c = t.pa.connector_of(remote);
    return c && c->idle_count() == 1;
  }));
  auto again = t.connect();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->stream().stream().get(), first);
  EXPECT_EQ(t.exchange(*again, "two"), "re:two");
  EXPECT_EQ(log.capture().count(" connect return reused stream ", quil_base::log::Level::Debug), 1u);
  EXPECT_EQ(t.pa.to_string(), "StreamPool {local:" + t.a->stack()->local_device_id().to_string() + " port:80}");
}

TEST(StreamPoolStack, PoolOutlivesItsStackCleanly) {
  PooledStacks t;
  ASSERT_TRUE(t.open());
  {
    auto s = t.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(t.exchange(*s, "x"), "re:x");
  }
  StreamPool kept = t.pa;
  auto stack = t.a->stack();
  t.a.reset();  // closes A while its pool (and a pooled stream) remain
  EXPECT_TRUE(stack->stopping());
  // Its executor is stopped: the connect runs elsewhere and fails cleanly.
  asio::io_context other;
  auto f = asio::co_spawn(other, kept.connect(t.ib.id), asio::use_future);
  other.run_for(5s);
  // The future's own completion may be handed to another thread: wait for it a little.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "stack closed");
  kept = StreamPool();
  t.pa = StreamPool();
}

TEST(StreamPoolStack, OpenCloseCyclesWithPoolsGiveBackDescriptors) {
  const int cycles = std::getenv("QUIL_BIG_TESTS") ? 200 : 20;
  const size_t fds_before = st::fd_count();
  for (int i = 0; i < cycles; ++i) {
    PooledStacks t;
    ASSERT_TRUE(t.open());
    if (i % 5 == 0) {
      auto s = t.connect();
      ASSERT_TRUE(s) << s.error().to_string();
      EXPECT_EQ(t.exchange(*s, "c"), "re:c");
    }
  }
  EXPECT_TRUE(st::eventually([&] { return st::fd_count() <= fds_before; }, 5000ms))
      << st::fd_count() << " descriptors, " << fds_before << " before";
}

}  // namespace

}  // namespace stream_pool_stack_test
