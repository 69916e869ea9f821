// The stack's life: two opened stacks talk (datagrams, a stream) over loopback; close
// gives back ports, threads and descriptors, also over many open/close cycles; after
// close, weak handles and held components fail cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "quil_testing/eventually.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_base/async/timer.h"
#include "stack_support.h"

namespace stack_lifecycle_test {

namespace {

using quil_testing::eventually;
using namespace stack_test;
using namespace std::chrono_literals;
using quil_zav::stack::StackState;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Opens B, then A knowing B's published device.
struct TwoStacks {
  LocalIdentity ia = LocalIdentity::make("life-a"), ib = LocalIdentity::make("life-b");
  std::optional<StackGuard> a, b;
  bool open() {
    auto gb = open_stack(ib);
    if (!gb) {
      ADD_FAILURE() << gb.error().to_string();
      return false;
    }
    b.emplace(std::move(*gb));
    auto params = StackOpenParams::make();
    params.known_device = std::vector<Device>{(*b)->local_device()};
    auto ga = open_stack(ia, std::move(params));
    if (!ga) {
      ADD_FAILURE() << ga.error().to_string();
      return false;
    }
    a.emplace(std::move(*ga));
    return true;
  }
  const std::shared_ptr<ZavStack>& A() const { return a->stack(); }
  const std::shared_ptr<ZavStack>& B() const { return b->stack(); }
};

TEST(StackLifecycle, TwoStacksExchangeADatagramAndAStream) {
  TwoStacks t;
  ASSERT_TRUE(t.open());
  auto gb = t.B()->datagram_manager()->bind(5000);
  ASSERT_TRUE(gb) << gb.error().to_string();
  auto ga = t.A()->datagram_manager()->bind(0);
  ASSERT_TRUE(ga) << ga.error().to_string();

  // The first send builds the tunnel (A's builder through the device cache); sends go
  // again until one arrives.
  std::vector<quil_zav::datagram::ReceivedDatagram> got;
  const Bytes data = bytes("hello over the stack");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.empty() && std::chrono::steady_clock::now() < end) {
    quil_zav::datagram::DatagramOptions o;
    (void)ga->send_to(data, o, t.B()->local_device_id(), 5000);
    auto r = run_on(*t.B(), quil_base::async::with_timeout(gb->recv_v(), 200ms), 2000ms);
    if (r && *r) got = std::move(**r);
  }
  ASSERT_FALSE(got.empty()) << "no datagram arrived";
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[0].source.remote, t.A()->local_device_id());
  EXPECT_EQ(got[0].source.vport, ga->vport());

  // A stream from A to B's vport 80: B's listener takes it, confirms with an answer.
  auto listener = t.B()->stream_manager()->listen(80);
  ASSERT_TRUE(listener) << listener.error().to_string();
  const Device bdev = t.B()->local_device();
  auto connecting = asio::co_spawn(
      t.A()->executor(),
      t.A()->stream_manager()->connect(80, bytes("question"),
                                       quil_zav::tunnel::builder::BuildTunnelParams{bdev.desc, std::nullopt, bdev}),
      asio::use_future);
  auto pre = run_on(*t.B(), (*listener)->next_pre_accepted(), 10000ms);
  ASSERT_TRUE(pre && *pre) << "no stream reached B's listener";
  EXPECT_EQ((*pre)->question, bytes("question"));
  auto confirmed = run_on(*t.B(), (*pre)->stream.stream()->confirm(bytes("answer")), 10000ms);
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(*confirmed) << confirmed->error().to_string();
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  auto stream = connecting.get();
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto read = [](quil_zav::stream::StreamGuard g) -> asio::awaitable<Bytes> {
    Bytes buf(64);
    auto op = g.read_some(std::span<uint8_t>(buf));
    auto r = co_await std::move(op);
    buf.resize(r ? *r : 0);
    co_return buf;
  };
  auto answer = run_on(*t.A(), read(*stream), 5000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, bytes("answer"));
  EXPECT_EQ(t.A()->tunnel_manager()->container_count(), 1u);
}

TEST(StackLifecycle, CloseIsIdempotentAndLeavesNothingUsable) {
  auto me = LocalIdentity::make("life-close");
  auto opened = open_stack(me);
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::optional<StackGuard> g(std::move(*opened));
  auto s = g->stack();
  std::weak_ptr<ZavStack> weak = s;
  s->close();
  EXPECT_EQ(s->state(), StackState::Closed);
  s->close();
  EXPECT_EQ(s->state(), StackState::Closed);
  auto up = ZavStack::from_weak(weak);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code(), quil_base::ErrorCode::ErrorState);
  EXPECT_NE(up.error().to_string().find("stack closed"), std::string::npos);
  EXPECT_FALSE(s->stream_manager());
  EXPECT_FALSE(s->tunnel_manager());
  EXPECT_FALSE(s->ndn());
  // The sleep every stack task waits on ends at once.
  auto slept = run_on(*s, s->sleep_or_stop(60s), 100ms);
  if (slept) { EXPECT_FALSE(*slept); }
  // Dropping the guard after an explicit close is fine.
  g.reset();
}

// Counts itself parked, then waits an hour for the stack's stop.
asio::awaitable<bool> parked_stop_wait(std::shared_ptr<quil_zav::stack::ZavStack> s, std::atomic<int>* parked) {
  ++*parked;
  auto wait = s->sleep_or_stop(std::chrono::hours(1));
  co_return co_await std::move(wait);
}

// Close wakes the tasks waiting on its stop signal: each runs to its end and sees
// false (a destroyed frame would leave its future broken), also while other waits of
// the same kind ended earlier on their own timers; and close does not wait for their
// hour-long timers.
TEST(StackLifecycle, CloseWakesEveryStopWaitAtOnce) {
  auto me = LocalIdentity::make("life-stop-wait");
  auto opened = open_stack(me);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto s = opened->stack();
  // Short waits that end on their timers first, so their registrations come and go.
  for (int i = 0; i < 20; ++i) {
    auto slept = run_on(*s, s->sleep_or_stop(1ms), 5000ms);
    ASSERT_TRUE(slept);
    EXPECT_TRUE(*slept);
  }
  std::vector<std::future<bool>> waiting;
  std::atomic<int> parked{0};
  for (int i = 0; i < 16; ++i)
    waiting.push_back(asio::co_spawn(s->executor(), parked_stop_wait(s, &parked), asio::use_future));
  // Every task has come to its wait before close.
  ASSERT_TRUE(eventually([&] { return parked.load() == 16; }));
  for (auto& f : waiting) ASSERT_EQ(f.wait_for(0s), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  s->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "close waited for the hour-long timers";
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "close returned before the task ended";
    EXPECT_FALSE(f.get());
  }
}

// Woken by the stop signal, works on for `work` before it ends (a task with something
// to finish once the stack stops).
asio::awaitable<bool> slow_to_end(std::shared_ptr<quil_zav::stack::ZavStack> s, std::atomic<int>* parked,
                                  std::chrono::milliseconds work) {
  ++*parked;
  auto wait = s->sleep_or_stop(std::chrono::hours(1));
  const bool slept = co_await std::move(wait);
  const auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
  co_return slept;
}

// Keeps posting itself until it is destroyed.
asio::awaitable<void> spinner(std::atomic<uint64_t>* turns) {
  for (;;) {
    ++*turns;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Close lets the woken tasks end however long their last steps take in all (a loaded
// machine takes a step away from a thread for as long), and still returns beside a
// task that never ends. (Before, close destroyed what had not ended 200 ms after it
// began to drain, and those tasks' futures broke.)
TEST(StackLifecycle, CloseLetsSlowWokenTasksEndBesideAnEndlessOne) {
  auto me = LocalIdentity::make("life-slow-end");
  auto opened = open_stack(me);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto s = opened->stack();
  std::atomic<uint64_t> turns{0};
  asio::co_spawn(s->executor(), spinner(&turns), asio::detached);
  std::vector<std::future<bool>> waiting;
  std::atomic<int> parked{0};
  for (int i = 0; i < 8; ++i)
    waiting.push_back(asio::co_spawn(s->executor(), slow_to_end(s, &parked, 50ms), asio::use_future));
  ASSERT_TRUE(eventually([&] { return parked.load() == 8 && turns.load() > 0; }));
  s->close();
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "close returned before the task ended";
    EXPECT_FALSE(f.get());
  }
}

TEST(StackLifecycle, ManyOpenCloseCyclesReturnEverything) {
  const int cycles = std::getenv("QUIL_BIG_TESTS") ? 1000 : 200;
  // One cycle first: lazily made process-wide state (loggers, thread pools of the
  // platform layer) is not a leak.
  {
    auto me = LocalIdentity::make("life-cycle-warm");
    ASSERT_TRUE(open_stack(me));
  }
  const size_t fds = fd_count(), tasks = thread_count();
  const auto sockets = bound_sockets();
  auto me = LocalIdentity::make("life-cycle");
  uint16_t udp_port = 0, tcp_port = 0;
  for (int i = 0; i < cycles; ++i) {
    auto opened = open_stack(me);
    ASSERT_TRUE(opened) << "cycle " << i << ": " << opened.error().to_string();
    std::optional<StackGuard> g(std::move(*opened));
    std::weak_ptr<ZavStack> weak = g->stack();
    if (i == 0) {
      const Device published = g->stack()->local_device();
      for (const auto& e : published.body->content.endpoints())
        (e.protocol() == quil_base::base::EndpointProtocol::Udp ? udp_port : tcp_port) = e.port();
      // From now on the identity asks for the same ports: each cycle rebinds them.
      me.device.body->content.mut_endpoints() = {
          zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(udp_port)),
          zav_test::endpoint("L4tcp127.0.0.1:" + std::to_string(tcp_port))};
    }
    g.reset();
    ASSERT_FALSE(weak.lock()) << "cycle " << i << ": the stack outlived its guard";
  }
  // At most what there was before: a thread or descriptor of the warm cycle may still
  // have been on its way out when the counts were taken, and may be gone by now.
  EXPECT_TRUE(eventually([&] { return thread_count() <= tasks; })) << thread_count() << " vs " << tasks;
  EXPECT_TRUE(eventually([&] { return fd_count() <= fds; })) << fd_count() << " vs " << fds;
  EXPECT_EQ(bound_sockets(), sockets);
}

}  // namespace

}  // namespace stack_lifecycle_test
