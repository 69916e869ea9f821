// Two opened stacks whose rules for letting an unused tunnel container go fire at
// different times, on the manual clock: B lets its container for A go while A's stays
// active over the same UDP path. A's next stream to B must still come up at once (B
// brings its container back when A's traffic answers B's ping on that path), not wait
// out a connect time-out and then A's ping time-out.
// Every case runs with A as one of ours and as an end that does what the rules promise
// and no more (its container on its own recycle time, no keep-alive Ack): B's rules may
// ask nothing more of A.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "clock_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/tunnel/manager.h"
#include "stack_support.h"
#include "stream_pool_support.h"
#include "tunnel_support.h"

namespace stack_recycle_test {

namespace {

using namespace std::chrono_literals;
namespace st = stack_test;
namespace pt = pool_test;

struct Peers {
  quil_base::base::ScopedManualClock clock;
  // UDP only: the stream runs as packages over the one UDP tunnel.
  st::LocalIdentity ia = st::LocalIdentity::make("recycle-a", {"L4udp127.0.0.1:0"});
  st::LocalIdentity ib = st::LocalIdentity::make("recycle-b", {"L4udp127.0.0.1:0"});
  std::optional<st::StackGuard> a, b;
  pt::StreamPool pa, pb;
  std::shared_ptr<pt::EchoServer> server = std::make_shared<pt::EchoServer>();
  std::future<void> serving;

  // B lets an unused container go after `b_idle`, A after its default (60 s). Pools keep
  // no idle stream, so a finished exchange leaves both containers unused.
  bool open(std::chrono::milliseconds b_idle, tunnel_test::PeerKind a_kind) {
    const pt::StreamPoolConfig no_idle{.capacity = 0};
    auto params_b = st::StackOpenParams::make();
    params_b.config.tunnel.idle_recycle_delay = b_idle;
    auto gb = st::open_stack(ib, std::move(params_b));
    if (!gb) return fail("b: " + gb.error().to_string());
    b.emplace(std::move(*gb));
    auto params_a = st::StackOpenParams::make();
    if (a_kind == tunnel_test::PeerKind::PromisedOnly) st::promised_only(params_a.config);
    params_a.known_device = std::vector<st::Device>{(*b)->local_device()};
    auto ga = st::open_stack(ia, std::move(params_a));
    if (!ga) return fail("a: " + ga.error().to_string());
    a.emplace(std::move(*ga));
    auto p1 = pt::StreamPool::create(a->stack(), 80, no_idle);
    auto p2 = pt::StreamPool::create(b->stack(), 80, no_idle);
    if (!p1 || !p2) return fail("pool not created");
    pa = *p1;
    pb = *p2;
    serving = asio::co_spawn(b->stack()->executor(), pt::EchoServer::run(server, pb), asio::use_future);
    return true;
  }
  ~Peers() {
    pa = pt::StreamPool();
    pb = pt::StreamPool();
    b.reset();
    if (serving.valid()) {
      EXPECT_EQ(serving.wait_for(10s), std::future_status::ready) << "server did not end";
    }
    a.reset();
  }

  // 20 ms moves while the process is quiet: every datagram of a move arrives before the next.
  clock_test::SettledClock busy() { return clock_test::SettledClock{*clock, 20ms, 3000}; }

  // One pooled exchange from A to B; the text of the answer or of the failure.
  std::string exchange(const std::string& text) {
    auto connect = asio::co_spawn(a->stack()->executor(), pa.connect(ib.id), asio::use_future);
    if (!busy().wait(connect)) return "connect never finished";
    auto s = connect.get();
    if (!s) return "connect: " + s.error().to_string();
    auto asked = asio::co_spawn(a->stack()->executor(), pt::ask(*s, text), asio::use_future);
    if (!busy().wait(asked)) return "exchange never finished";
    return asked.get();
  }

  size_t containers(const st::StackGuard& s) const { return s->tunnel_manager()->container_count(); }

 private:
  bool fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }
};

class StackRecycle : public ::testing::TestWithParam<tunnel_test::PeerKind> {};

TEST_P(StackRecycle, AStreamReachesAPeerThatLetItsContainerGoFirstAtOnce) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Info);
  Peers t;
  ASSERT_TRUE(t.open(5s, GetParam()));
  ASSERT_EQ(t.exchange("one"), "re:one");

  // Until B's container for A has gone; A's stays, its tunnel active (A keeps it 60 s).
  const auto idle_from = t.clock->mono_now();
  clock_test::SettledClock idle{*t.clock, 1s, 40};
  ASSERT_TRUE(idle.until([&] { return t.containers(*t.b) == 0; })) << "B kept its container";
  ASSERT_LT(t.clock->mono_now() - idle_from, 30s) << "A's own recycle would have come";
  ASSERT_EQ(t.containers(*t.a), 1u);
  auto at_a = t.a->stack()->tunnel_manager()->container_of(t.ib.id);
  ASSERT_TRUE(at_a);
  ASSERT_TRUE((*at_a)->state().is_active());
  at_a.reset();

  // A's stream goes over the tunnel A still holds. It must not wait for a time-out (5 s
  // to connect, 180 s for A's pings to give up).
  const auto asked_at = t.clock->mono_now();
  EXPECT_EQ(t.exchange("two"), "re:two");
  EXPECT_LT(t.clock->mono_now() - asked_at, 1s);
  EXPECT_EQ(t.containers(*t.b), 1u);
  EXPECT_EQ(log.capture().count("its container is back"), 1u);
  // B counts an exchange once its own write of the answer has finished, which may come
  // after A read the answer.
  EXPECT_TRUE(t.busy().until([&] { return t.server->served.load() == 2; })) << t.server->served.load();
}

// Keep-alives are no use: after the exchange both ends let their containers go, each at
// its own time, and A's pings into B's gap bring nothing back (nor B's into A's).
TEST_P(StackRecycle, IdleEndsLetTheirContainersGoWhateverTheirPings) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Info);
  Peers t;
  ASSERT_TRUE(t.open(5s, GetParam()));
  ASSERT_EQ(t.exchange("one"), "re:one");
  EXPECT_TRUE((clock_test::SettledClock{*t.clock, 5s}.pass(10min)));
  EXPECT_EQ(t.containers(*t.a), 0u);
  EXPECT_EQ(t.containers(*t.b), 0u);
  EXPECT_EQ(log.capture().count("its container is back"), 0u);
}

// A replayed box of A's under the key B still holds, sent from another address, opens
// nothing at B: B pings that address, nobody there can answer, and B holds one probe.
TEST_P(StackRecycle, ABoxUnderAKnownKeyFromAnotherAddressBringsNothingBack) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Info);
  Peers t;
  ASSERT_TRUE(t.open(5s, GetParam()));
  ASSERT_EQ(t.exchange("one"), "re:one");
  clock_test::SettledClock idle{*t.clock, 1s, 40};
  ASSERT_TRUE(idle.until([&] { return t.containers(*t.b) == 0; }));

  // A box of A's as B would decode it: SessionData under A's key, from a stranger's port.
  auto key = t.b->stack()->keystore().get_key_by_remote(t.ia.id, false);
  ASSERT_TRUE(key) << "B no longer holds A's key";
  quil_zav::protocol::PackageBox box(t.ia.id, key->key);
  quil_zav::protocol::SessionData data;
  data.session_id = quil_zav::IncreaseId{7};
  box.push(std::move(data));
  auto stranger = zav_test::endpoint("L4udp127.0.0.1:9");
  auto ifaces = t.b->stack()->net_listener()->udp();
  ASSERT_FALSE(ifaces.empty());
  for (int i = 0; i < 3; ++i) {
    auto r = t.b->stack()->tunnel_manager()->on_udp_package_box(box, ifaces.front(), stranger);
    EXPECT_FALSE(r);
  }
  EXPECT_TRUE(t.busy().pass(3s));
  EXPECT_EQ(t.containers(*t.b), 0u);
  EXPECT_EQ(log.capture().count("its container is back"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, StackRecycle,
                         ::testing::Values(tunnel_test::PeerKind::Ours, tunnel_test::PeerKind::PromisedOnly),
                         [](const ::testing::TestParamInfo<tunnel_test::PeerKind>& i) {
                           return tunnel_test::peer_kind_name(i.param);
                         });

}  // namespace

}  // namespace stack_recycle_test
