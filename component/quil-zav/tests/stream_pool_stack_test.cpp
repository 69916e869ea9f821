// The stream pool over real transport stacks (ZavStack::open): A's pool reaches B's
// pool through A's device cache and builders, a released stream carries the next
// exchange, and a pool outlives its stack's close cleanly (connects fail, tasks end,
// descriptors come back over open/close cycles with pools).
#include <gtest/gtest.h>

#include "quil_zav/stream/manager.h"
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
