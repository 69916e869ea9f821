// The stream pool: its decision core over fake streams (release decision, reuse checks,
// tunnel actions, the idle list's take, purge and expiry), then two test stacks over
// loopback with a pool on vport 80 each: reuse in FIFO order, capacity, shut and broken
// streams with the purges the remote's tunnel decides, the safety checks (unread tail,
// remote closed, broken while idle), the periodic expiry on the manual clock, the
// incoming side (backlog, remote closed, not establish), a partitioned remote, and an
// HTTP/1 exchange of the codec's client and server over pooled streams.
#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "clock_support.h"
#include "quil_testing/eventually.h"
#include "sim_link.h"
#include "stream_pool_support.h"

namespace stream_pool_test {


namespace {

using quil_testing::eventually;
using namespace pool_test;
using namespace stream_test;
using namespace tunnel_test;
using iface_test::Identity;
using quil_zav::protocol::DeviceId;
using zav_test::endpoint;
using namespace std::chrono_literals;
using qu::IdleList;
using qu::PoolStreamFacts;
using qu::ReleaseDecision;
using qu::ReuseBlock;
using qu::TunnelAction;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

// Device ids of fresh identities, one per number.
DeviceId device_id(uint8_t n) {
  static std::map<uint8_t, DeviceId> ids;
  static std::mutex mu;
  std::lock_guard l(mu);
  auto it = ids.find(n);
  if (it == ids.end())
    it = ids.emplace(n, Identity::make("id" + std::to_string(n), quil_base::crypto::PrivateKey::generate_secp256k1()).id)
             .first;
  return it->second;
}

// The captured lines that begin with `prefix`, one a line (for failure messages).
std::string dump(quil_base::log::CaptureSink& log, std::string_view prefix) {
  std::string out;
  for (const auto& e : log.entries())
    if (e.message.starts_with(prefix)) out += std::string(quil_base::log::level_name(e.level)) + " " + e.message + "\n";
  return out;
}

// ---- configuration ----

TEST(StreamPoolConfig, TextFormAndValidation) {
  StreamPoolConfig c;
  EXPECT_EQ(c.to_string(), "StreamPoolConfig { capacity: 10, backlog: 10, atomic_interval: 5s, timeout: 60s }");
  c.atomic_interval = 1500ms;
  c.capacity = 0;
  EXPECT_EQ(c.to_string(), "StreamPoolConfig { capacity: 0, backlog: 10, atomic_interval: 1.5s, timeout: 60s }");

  struct Case {
    const char* name;
    uint64_t backlog;
    std::chrono::nanoseconds interval;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"defaults", 10, 5s, nullptr},
      {"backlog 1", 1, 5s, nullptr},
      {"backlog 0", 0, 5s, "backlog must be at least 1"},
      {"interval 0", 1, 0s, "atomic_interval must be above 0"},
  };
  for (const auto& k : cases) {
    StreamPoolConfig v;
    v.backlog = k.backlog;
    v.atomic_interval = k.interval;
    auto r = v.validate();
    if (!k.error) {
      EXPECT_TRUE(r) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidParam) << k.name;
      EXPECT_EQ(r.error().msg(), k.error) << k.name;
    }
  }
}

// ---- decision core ----

PoolStreamFacts good(const DeviceId& remote, uint64_t ts = 7) {
  PoolStreamFacts f;
  f.establish = true;
  f.remote_timestamp = ts;
  f.remote = remote;
  f.port = 80;
  return f;
}

TEST(StreamPoolCore, ReleaseDecisionInOrder) {
  const DeviceId r = device_id(1);
  struct Case {
    const char* name;
    std::function<void(PoolStreamFacts&)> edit;
    bool shut;
    size_t idle;
    uint64_t capacity;
    ReleaseDecision want;
  };
  const Case cases[] = {
      {"idle below capacity", [](auto&) {}, false, 2, 3, ReleaseDecision::Idle},
      {"full", [](auto&) {}, false, 3, 3, ReleaseDecision::DropFull},
      {"capacity 0", [](auto&) {}, false, 0, 0, ReleaseDecision::DropFull},
      {"shut", [](auto&) {}, true, 0, 3, ReleaseDecision::DropShut},
      {"not establish wins over shut", [](auto& f) { f.establish = false; }, true, 0, 3,
       ReleaseDecision::DropNotEstablish},
      {"not establish", [](auto& f) { f.establish = false; }, false, 0, 3, ReleaseDecision::DropNotEstablish},
      {"unread tail", [](auto& f) { f.unread = true; }, false, 0, 3, ReleaseDecision::DropNotReusable},
      {"remote closed", [](auto& f) { f.remote_closed = true; }, false, 0, 3, ReleaseDecision::DropNotReusable},
      {"probe broken", [](auto& f) { f.broken = true; }, false, 0, 3, ReleaseDecision::DropNotReusable},
      {"other remote", [](auto& f) { f.remote = device_id(2); }, false, 0, 3, ReleaseDecision::DropNotReusable},
      {"other port", [](auto& f) { f.port = 81; }, false, 0, 3, ReleaseDecision::DropNotReusable},
      {"in use", [](auto& f) { f.in_use = true; }, false, 0, 3, ReleaseDecision::DropNotReusable},
      {"shut beats unread", [](auto& f) { f.unread = true; }, true, 0, 3, ReleaseDecision::DropShut},
  };
  for (const auto& k : cases) {
    auto f = good(r);
    k.edit(f);
    EXPECT_EQ(qu::decide_release(f, k.shut, k.idle, k.capacity, r, 80), k.want) << k.name;
  }
  EXPECT_TRUE(qu::checks_tunnel(ReleaseDecision::DropNotEstablish));
  EXPECT_TRUE(qu::checks_tunnel(ReleaseDecision::DropShut));
  EXPECT_FALSE(qu::checks_tunnel(ReleaseDecision::DropFull));
  EXPECT_FALSE(qu::checks_tunnel(ReleaseDecision::DropNotReusable));
  EXPECT_FALSE(qu::checks_tunnel(ReleaseDecision::Idle));
}

TEST(StreamPoolCore, TunnelActionByState) {
  EXPECT_EQ(qu::tunnel_action(std::nullopt), TunnelAction{});
  EXPECT_EQ(qu::tunnel_action(TunnelState::connecting()), TunnelAction{});
  EXPECT_EQ(qu::tunnel_action(TunnelState::active(42)), (TunnelAction{TunnelAction::Kind::Purge, 42}));
  EXPECT_EQ(qu::tunnel_action(TunnelState::dead()), (TunnelAction{TunnelAction::Kind::Clear, 0}));
}

struct FakeList {
  DeviceId remote = device_id(1);
  IdleList<FakeStream> list;
  int next = 1;
  FakeStream add(uint64_t idle_since, uint64_t ts = 7) {
    FakeStream s;
    s.id = next++;
    *s.facts = good(remote, ts);
    EXPECT_TRUE(list.put(s, idle_since, 100));
    return s;
  }
  std::vector<int> ids() {
    std::vector<int> out;
    for (const auto& e : list.snapshot()) out.push_back(e.stream.id);
    return out;
  }
};

std::vector<int> ids_of(const std::vector<FakeStream>& v) {
  std::vector<int> out;
  for (const auto& s : v) out.push_back(s.id);
  return out;
}

TEST(StreamPoolCore, PutStopsAtCapacityAndTakeIsOldestFirstSkippingUnfit) {
  FakeList l;
  IdleList<FakeStream> two;
  EXPECT_TRUE(two.put(FakeStream{1}, 0, 2));
  EXPECT_TRUE(two.put(FakeStream{2}, 0, 2));
  EXPECT_FALSE(two.put(FakeStream{3}, 0, 2));
  EXPECT_EQ(two.size(), 2u);

  auto a = l.add(10), b = l.add(11), c = l.add(12), d = l.add(13);
  a.facts->unread = true;         // a reply's tail would read as the next reply
  b.facts->remote = device_id(9);  // never another remote's stream
  c.facts->establish = false;
  std::vector<std::pair<FakeStream, ReuseBlock>> dropped;
  auto got = l.list.take(fake_facts, l.remote, 80, dropped);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, d.id);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].second, ReuseBlock::Unread);
  EXPECT_EQ(dropped[1].second, ReuseBlock::OtherRemote);
  EXPECT_EQ(dropped[2].second, ReuseBlock::NotEstablish);
  EXPECT_EQ(l.list.size(), 0u);
  dropped.clear();
  EXPECT_FALSE(l.list.take(fake_facts, l.remote, 80, dropped));
}

TEST(StreamPoolCore, PurgeKeepsOnlyNewerEstablishedStreamsInReverseOrder) {
  struct Case {
    const char* name;
    uint64_t t;
    std::vector<int> kept;    // idle order afterwards
    std::vector<int> purged;  // in the order taken (tail first)
  };
  // Streams 1..4 with remote timestamps 5, 9, 7, 9; stream 3 no longer established.
  const Case cases[] = {
      {"T below all", 4, {4, 2, 1}, {3}},
      {"T equal drops equal", 5, {4, 2}, {3, 1}},
      {"T between", 8, {4, 2}, {3, 1}},
      {"T at the newest", 9, {}, {4, 3, 2, 1}},
  };
  for (const auto& k : cases) {
    FakeList l;
    l.add(1, 5);
    l.add(2, 9);
    auto s3 = l.add(3, 7);
    l.add(4, 9);
    s3.facts->establish = false;
    auto out = l.list.purge(k.t, fake_facts);
    EXPECT_EQ(l.ids(), k.kept) << k.name;
    EXPECT_EQ(ids_of(out), k.purged) << k.name;
  }
  FakeList l;
  l.add(1);
  l.add(2);
  EXPECT_EQ(ids_of(l.list.clear()), (std::vector<int>{1, 2}));
  EXPECT_EQ(l.list.size(), 0u);
}

TEST(StreamPoolCore, ExpiryDropsBrokenAndTooLongIdleKeepsTheRestInOrder) {
  const uint64_t now = 1'000'000'000;
  const auto timeout = 60s;
  const uint64_t us60 = 60'000'000;
  FakeList l;
  l.add(now - us60 - 1);          // 1: idle 60 s + 1 us: expired
  l.add(now - us60);              // 2: exactly 60 s: kept (not greater)
  auto s3 = l.add(now - 1000);    // 3: broken: dropped whatever its age
  l.add(now + 5'000'000);         // 4: stamped after now (clock went back): kept
  l.add(now);                     // 5: just put in
  s3.facts->establish = false;
  auto out = l.list.expire(now, timeout, fake_facts);
  EXPECT_EQ(ids_of(out), (std::vector<int>{1, 3}));
  EXPECT_EQ(l.ids(), (std::vector<int>{2, 4, 5}));
  // Repeated passes: each takes what has aged past the limit since.
  out = l.list.expire(now + 1, timeout, fake_facts);
  EXPECT_EQ(ids_of(out), (std::vector<int>{2}));
  out = l.list.expire(now + 5'000'000 + us60 + 1, timeout, fake_facts);
  EXPECT_EQ(ids_of(out), (std::vector<int>{4, 5}));
}

// ---- two stacks ----

// Exchanges over `n` new streams of A's pool, all held; each stream differs.
std::vector<PooledStream> open_streams(PoolPeers& p, int n) {
  std::vector<PooledStream> out;
  for (int i = 0; i < n; ++i) {
    auto s = p.connect();
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) return out;
    EXPECT_EQ(p.exchange(*s, "m" + std::to_string(i)), "re:m" + std::to_string(i));
    out.push_back(std::move(*s));
  }
  return out;
}

// A stream's identity: its local id, which the stream manager draws from an increasing
// generator and never hands to a second stream (a new stream may reuse a freed one's
// address).
uint32_t id_of(const PooledStream& s) { return s.stream().stream()->local_id().value; }

TEST(StreamPool, SecondPoolOnTheSameVportFails) {
  auto p = PoolPeers::open({});
  auto again = StreamPool::create(p->ha, 80, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), quil_base::ErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "port is listening");
  StreamPoolConfig zero;
  zero.backlog = 0;
  auto refused = StreamPool::create(p->ha, 81, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), quil_base::ErrorCode::InvalidParam);
  // A refused configuration leaves the vport free.
  EXPECT_TRUE(StreamPool::create(p->ha, 81, {}));
  EXPECT_EQ(p->pa.to_string(), "StreamPool {local:" + p->a->id().to_string() + " port:80}");
}

TEST(StreamPool, UncachedDeviceIsNotFoundUntilAdded) {
  ScopedCapture log(Level::Debug);
  // No link yet either: a tunnel's first box would teach A's cache B's device.
  auto p = PoolPeers::open({}, PoolLink::None, {}, /*cache_b=*/false);
  auto s = p->connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), quil_base::ErrorCode::NotFound);
  EXPECT_EQ(s.error().msg(), "device desc not cached");
  EXPECT_EQ(log.capture().count(" connect failed for ", Level::Warn), 1u);
  ASSERT_TRUE(p->connector());  // the connector stays in the map
  p->a->device_cache()->add(p->b->id(), p->b->device());
  auto t = p->connect();
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(p->exchange(*t, "x"), "re:x");
  EXPECT_EQ(log.capture().count(" return newly connected stream ", Level::Info), 1u);
}

TEST(StreamPool, ReleasedStreamIsReusedAndConcurrentConnectsDiffer) {
  ScopedCapture log(Level::Debug);
  auto p = PoolPeers::open({});
  uint32_t first = 0;
  {
    auto s = p->connect();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(p->exchange(*s, "one"), "re:one");
    first = id_of(*s);
    EXPECT_EQ(p->connector()->to_string(), "StreamPoolConnector {local:" + p->a->id().to_string() +
                                               " remote:" + p->b->id().to_string() + " port:80}");
  }
  ASSERT_TRUE(p->idle_is(1));
  auto again = p->connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(id_of(*again), first);
  EXPECT_EQ(log.capture().count(" connect return reused stream ", Level::Debug), 1u);
  // The reused stream carries the next exchange; B's listener took it back for it.
  EXPECT_EQ(p->exchange(*again, "two"), "re:two");
  EXPECT_TRUE(eventually([&] { return log.capture().count(" return resued stream ", Level::Debug) == 1; }));
  // Held at once: another stream.
  auto other = p->connect();
  ASSERT_TRUE(other);
  EXPECT_NE(id_of(*other), first);
  EXPECT_EQ(p->exchange(*other, "three"), "re:three");
}

// A connect right after a release, in the same task and with no wait between them,
// finds the stream just released: back-to-back exchanges run over one stream.
TEST(StreamPool, ConnectRightAfterAReleaseReusesThatStream) {
  auto p = PoolPeers::open({});
  auto run = [](StreamPool pool, DeviceId remote) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      auto connecting = pool.connect(remote);
      auto s = co_await std::move(connecting);
      if (!s) {
        out.push_back("connect: " + s.error().to_string());
        co_return out;
      }
      auto asking = ask(*s, "n" + std::to_string(i));
      out.push_back(co_await std::move(asking));
    }
    co_return out;
  };
  auto got = p->a.await(run(p->pa, p->remote()), 20000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"re:n0", "re:n1", "re:n2", "re:n3"}));
  std::lock_guard l(p->server->mu);
  ASSERT_EQ(p->server->seen.size(), 4u);
  for (const auto& s : p->server->seen) EXPECT_EQ(s, p->server->seen.front());
}

// A caller on a thread of its own (a client with its own executor) drops a stream and
// connects again at once: the release's settling runs on the stack's executor meanwhile,
// and a connect that comes while the stream is between the released list and the idle
// list waits for it rather than opening another stream.
TEST(StreamPool, ConnectFromAnotherThreadBesideTheReleasesSettlingReusesTheStream) {
  ScopedCapture log(Level::Info);
  auto p = PoolPeers::open({});
  asio::io_context side;
  auto work = asio::make_work_guard(side);
  std::thread side_thread([&] { side.run(); });
  auto connect_beside = [&] { return asio::co_spawn(side, p->pa.connect(p->b->id()), asio::use_future).get(); };
  auto s = connect_beside();
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(p->exchange(*s, "first"), "re:first");
  const uint32_t first = id_of(*s);
  int other = 0;
  for (int i = 0; i < 300 && other == 0; ++i) {
    *s = PooledStream();
    s = connect_beside();
    ASSERT_TRUE(s) << "cycle " << i << ": " << s.error().to_string();
    if (id_of(*s) != first) other = i + 1;
  }
  work.reset();
  side_thread.join();
  EXPECT_EQ(other, 0) << "a new stream at cycle " << other;
  EXPECT_EQ(log.capture().count(" return newly connected stream ", Level::Info), 1u);
  EXPECT_EQ(p->exchange(*s, "last"), "re:last");
}

TEST(StreamPool, ReuseIsFirstInFirstOutAndCapacityBoundsTheIdleList) {
  struct Case {
    uint64_t capacity;
    size_t idle_after;  // of 3 released
    size_t full_lines;
  };
  for (const Case k : {Case{3, 3, 0}, Case{2, 2, 1}, Case{0, 0, 3}}) {
    ScopedCapture log(Level::Debug);
    StreamPoolConfig c;
    c.capacity = k.capacity;
    auto p = PoolPeers::open(c);
    auto held = open_streams(*p, 3);
    ASSERT_EQ(held.size(), 3u);
    std::vector<uint32_t> order;
    for (auto& s : held) order.push_back(id_of(s));
    // Released in the order A, B, C (each release runs before the next is dropped).
    for (size_t i = 0; i < held.size(); ++i) {
      held[i] = PooledStream();
      ASSERT_TRUE(eventually([&] { return log.capture().count(" will recycle stream ") == i + 1; }));
    }
    ASSERT_TRUE(p->idle_is(k.idle_after)) << "capacity " << k.capacity;
    EXPECT_TRUE(eventually([&] { return log.capture().count(" for full", Level::Warn) == k.full_lines; }))
        << "capacity " << k.capacity;
    // Three connects get the kept ones in their release order, then new ones.
    for (size_t i = 0; i < 3; ++i) {
      auto s = p->connect();
      ASSERT_TRUE(s);
      if (i < k.idle_after)
        EXPECT_EQ(id_of(*s), order[i]) << "capacity " << k.capacity << " connect " << i;
      else
        EXPECT_TRUE(std::find(order.begin(), order.end(), id_of(*s)) == order.end());
      held[i] = std::move(*s);
    }
  }
}

// A shut or broken stream is released beside two idle ones; what happens to the idle
// list depends on the state of the remote's tunnel.
TEST(StreamPool, ShutOrBrokenReleasePurgesByTunnelState) {
  enum class Tunnel { Real, OlderActive, Dead, Connecting, NoContainer };
  struct Case {
    const char* name;
    Tunnel tunnel;
    bool broken;  // else shut
    std::vector<int> idle_after;  // of the idle streams 0, 1
  };
  const Case cases[] = {
      {"active T: streams of T purged", Tunnel::Real, false, {}},
      {"active older T: survivors reversed", Tunnel::OlderActive, false, {1, 0}},
      {"dead: cleared", Tunnel::Dead, false, {}},
      {"connecting: unchanged", Tunnel::Connecting, false, {0, 1}},
      {"no container: unchanged", Tunnel::NoContainer, false, {0, 1}},
      {"broken, active T", Tunnel::Real, true, {}},
      {"broken, connecting", Tunnel::Connecting, true, {0, 1}},
  };
  for (const auto& k : cases) {
    ScopedCapture log(Level::Debug);
    auto p = PoolPeers::open({});
    auto held = open_streams(*p, 3);
    ASSERT_EQ(held.size(), 3u) << k.name;
    const uint64_t t = qu::facts_of(held[0].stream()).remote_timestamp;
    ASSERT_EQ(p->a->container_for(*p->b)->state(), TunnelState::active(t)) << k.name;
    std::vector<uint32_t> ids{id_of(held[0]), id_of(held[1])};
    held[0] = PooledStream();
    ASSERT_TRUE(p->idle_is(1));
    held[1] = PooledStream();
    ASSERT_TRUE(p->idle_is(2)) << k.name;
    switch (k.tunnel) {
      case Tunnel::Real: break;
      case Tunnel::OlderActive: p->ha->set_tunnel_state([t](const DeviceId&) { return TunnelState::active(t - 1); }); break;
      case Tunnel::Dead: p->ha->set_tunnel_state([](const DeviceId&) { return TunnelState::dead(); }); break;
      case Tunnel::Connecting: p->ha->set_tunnel_state([](const DeviceId&) { return TunnelState::connecting(); }); break;
      case Tunnel::NoContainer: p->ha->set_tunnel_state([](const DeviceId&) { return std::nullopt; }); break;
    }
    if (k.broken) {
      held[2].stream().stream()->break_with_error(quil_base::Error(quil_base::ErrorCode::Failed, "test"), false, false);
    } else {
      // The write side only: the stream stays established, so the shut flag decides.
      EXPECT_TRUE(held[2].shutdown(qs::ShutdownHow::Write));
      EXPECT_TRUE(held[2].shut());
    }
    held[2] = PooledStream();
    const char* line = k.broken ? " for not establish" : " for shutdown";
    ASSERT_TRUE(eventually([&] {
      return count_lines(log.capture(), "StreamPoolConnector", line, k.broken ? Level::Warn : Level::Info) == 1;
    })) << k.name << "\n" << dump(log.capture(), "StreamPoolConnector");
    ASSERT_TRUE(p->idle_is(k.idle_after.size())) << k.name << ": " << p->connector()->idle_count();
    auto entries = p->connector()->idle_entries();
    for (size_t i = 0; i < k.idle_after.size(); ++i)
      EXPECT_EQ(entries[i].stream.stream()->local_id().value, ids[k.idle_after[i]]) << k.name << " entry " << i;
    // Purged streams were shut down, not left open.
    if (k.idle_after.empty()) {
      EXPECT_TRUE(eventually([&] { return p->a.streams->stream_count() == 0; })) << k.name;
    }
  }
}

// A stream that cannot carry a fresh exchange never goes back to the idle list, and one
// that broke while idle is never handed out.
TEST(StreamPool, SafetyChecksKeepUnfitStreamsOut) {
  struct Case {
    const char* name;
    ServerAfter after;
    const char* line;
  };
  const Case cases[] = {
      {"unread tail", ServerAfter::ExtraTail, " for unread data"},
      {"remote closed", ServerAfter::CloseWrite, " for remote closed"},
  };
  for (const auto& k : cases) {
    ScopedCapture log(Level::Debug);
    auto p = PoolPeers::open({});
    p->server->after = k.after;
    uint32_t first = 0;
    {
      auto s = p->connect();
      ASSERT_TRUE(s);
      EXPECT_EQ(p->exchange(*s, "q"), "re:q");
      first = id_of(*s);
      ASSERT_TRUE(eventually([&] { return p->server->served == 1; }));
      // The tail or the end has arrived before the release.
      ASSERT_TRUE(eventually([&] {
        const auto f = qu::facts_of(s->stream());
        return f.unread || f.remote_closed;
      })) << k.name;
    }
    ASSERT_TRUE(eventually([&] { return count_lines(log.capture(), "StreamPoolConnector", k.line, Level::Warn) == 1; }))
        << k.name;
    EXPECT_EQ(p->connector()->idle_count(), 0u) << k.name;
    auto next = p->connect();
    ASSERT_TRUE(next);
    EXPECT_NE(id_of(*next), first) << k.name;
  }

  // Broken while idle: the connect drops it and opens a new one.
  ScopedCapture log(Level::Debug);
  auto p = PoolPeers::open({});
  uint32_t first = 0;
  {
    auto s = p->connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(p->exchange(*s, "q"), "re:q");
    first = id_of(*s);
  }
  ASSERT_TRUE(p->idle_is(1));
  p->connector()->idle_entries()[0].stream.stream()->break_with_error(
      quil_base::Error(quil_base::ErrorCode::Failed, "test"), false, false);
  auto next = p->connect();
  ASSERT_TRUE(next);
  EXPECT_NE(id_of(*next), first);
  EXPECT_EQ(log.capture().count(" drop idle stream ", Level::Warn), 1u);
  EXPECT_EQ(p->exchange(*next, "fresh"), "re:fresh");
}

// The pools of the expiry tests: a pass every 5 s, idle streams closed after 60 s.
// The pools of the expiry tests: idle streams closed after 60 s, a pass every 4.1 s (a
// period no other wait of the stacks has, so a test moves the clock only once the pass
// itself waits for it).
constexpr auto kPoolPass = 4100ms;
// Passes after which a stream idle since the pool began has idled 60 s at most.
constexpr int kKeptPasses = 60s / kPoolPass;  // 14: 57.4 s; the 15th is at 61.5 s
StreamPoolConfig expiry_config() {
  StreamPoolConfig c;
  c.atomic_interval = kPoolPass;
  c.timeout = 60s;
  return c;
}

// One expiry pass: the expiry task waits its interval, the clock moves, the pass counts.
void expiry_pass(quil_base::base::ManualClock& clock, PoolPeers& p) {
  const auto passes = p.pa.expiry_passes();
  ASSERT_TRUE(clock_test::advance_when_waited(clock, kPoolPass));
  ASSERT_TRUE(clock_test::eventually([&] { return p.pa.expiry_passes() > passes; }));
}

// The expiry pass runs every atomic_interval (not once): broken idle streams go at the
// first pass, an idle stream goes at the first pass after `timeout` of idling.
TEST(StreamPool, ExpiryRunsEveryIntervalOnTheManualClock) {
  ScopedCapture log(Level::Debug);
  quil_base::base::ScopedManualClock clock;
  auto p = PoolPeers::open(expiry_config());
  auto held = open_streams(*p, 2);
  ASSERT_EQ(held.size(), 2u);
  held.clear();
  ASSERT_TRUE(p->idle_is(2));
  p->connector()->idle_entries()[0].stream.stream()->break_with_error(
      quil_base::Error(quil_base::ErrorCode::Failed, "test"), false, false);
  const auto step = [&] { expiry_pass(*clock, *p); };
  step();  // the first pass: the broken one goes, the healthy one stays
  EXPECT_EQ(p->connector()->idle_count(), 1u);
  EXPECT_EQ(log.capture().count(" for pool timeout", Level::Info), 1u);
  for (int i = 1; i < kKeptPasses; ++i) step();  // up to 60 s idle: not above the limit yet
  EXPECT_EQ(p->connector()->idle_count(), 1u);
  step();  // past 60 s
  EXPECT_TRUE(p->idle_is(0));
  EXPECT_EQ(log.capture().count(" for pool timeout", Level::Info), 2u);
  EXPECT_GE(p->pa.expiry_passes(), uint64_t(kKeptPasses + 1));
}

// Idle time is monotonic: a wall clock stepped an hour either way while a stream idles
// neither expires it at the next pass nor keeps it past `timeout`.
TEST(StreamPool, AWallClockStepDoesNotMoveWhenAnIdleStreamExpires) {
  for (const auto wall_step : {1h, -1h}) {
    SCOPED_TRACE(wall_step.count());
    ScopedCapture log(Level::Debug);
    quil_base::base::ScopedManualClock clock;
    auto p = PoolPeers::open(expiry_config());
    ASSERT_EQ(open_streams(*p, 1).size(), 1u);  // released at once: idle from here
    ASSERT_TRUE(p->idle_is(1));
    clock->set_wall(clock->wall_now() + wall_step);
    const auto step = [&] { expiry_pass(*clock, *p); };
    for (int i = 0; i < kKeptPasses; ++i) {
      step();  // up to 60 s idle: kept
      ASSERT_EQ(p->connector()->idle_count(), 1u) << "pass " << i << ": expired early";
    }
    step();  // past 60 s
    EXPECT_TRUE(p->idle_is(0)) << "kept past its timeout";
    EXPECT_EQ(log.capture().count(" for pool timeout", Level::Info), 1u);
  }
}

TEST(StreamPool, IncomingBeyondBacklogIsDroppedSilently) {
  ScopedCapture log(Level::Debug);
  StreamPoolConfig cb;
  cb.backlog = 1;
  auto p = PoolPeers::open({}, PoolLink::Tcp, cb, true, /*serve=*/false);
  std::vector<PooledStream> held;
  for (int i = 0; i < 3; ++i) {
    auto s = p->connect();  // established once B's pool confirmed it
    ASSERT_TRUE(s) << s.error().to_string();
    held.push_back(std::move(*s));
  }
  EXPECT_TRUE(eventually([&] { return log.capture().count(" confirm stream ", Level::Debug) == 3; }));
  EXPECT_EQ(p->pb.listener()->queued(), 1u);
  EXPECT_EQ(log.capture().count(" accept stream ", Level::Info), 3u);
  EXPECT_EQ(p->pb.listener()->to_string(),
            "StreamPoolListener {listener:StreamListenerGuard {listener:StreamListener {port:80}}}");
}

TEST(StreamPool, ReleasedIncomingStreamDroppedWhenPeerClosesOrItBroke) {
  {
    ScopedCapture log(Level::Debug);
    auto p = PoolPeers::open({});
    auto s = p->connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(p->exchange(*s, "q"), "re:q");
    ASSERT_TRUE(eventually([&] { return log.capture().count(" recyle stream ", Level::Debug) == 1; }));
    EXPECT_TRUE(s->shutdown(qs::ShutdownHow::Write));
    EXPECT_TRUE(eventually([&] { return count_lines(log.capture(), "StreamPoolListener", " for remote closed", Level::Debug) == 1; }))
        << dump(log.capture(), "StreamPoolListener");
  }
  {
    ScopedCapture log(Level::Debug);
    auto p = PoolPeers::open({});
    p->server->after = ServerAfter::Break;
    auto s = p->connect();
    ASSERT_TRUE(s);
    (void)p->exchange(*s, "q");  // the reply may be cut by the break
    EXPECT_TRUE(eventually([&] {
      return count_lines(log.capture(), "StreamPoolListener", " for not establish", Level::Warn) == 1;
    }));
  }
}

// B goes silent behind a relay while A's stream idles: the pool never hands the stale
// stream out; after `timeout` the periodic pass has shut it down.
TEST(StreamPool, PartitionedRemoteGetsNoStaleStream) {
  ScopedCapture log(Level::Debug);
  quil_base::base::ScopedManualClock clock;
  StreamPoolConfig c;
  c.atomic_interval = 1s;
  c.timeout = 10s;
  auto p = PoolPeers::open(c, PoolLink::None);
  sim_link::UdpRelay relay(p->b->udp_interface()->bound_port(), 7);
  {
    auto container = p->a->container_for(*p->b);
    auto pair = qt::EndpointPair(p->a->udp_interface()->local(),
                                 endpoint("L4udp127.0.0.1:" + std::to_string(relay.a_port())));
    auto created = container->create_tunnel_as<qt::UdpTunnel>(pair, ProxyType::none());
    ASSERT_TRUE(created);
    auto first = first_box(*p->a, *p->b);
    ASSERT_TRUE(created->first->send_box(first));
    created->first->activate(first, 200ms);
    // The relay loses nothing: B's answer to the first box makes the tunnel active.
    ASSERT_TRUE(clock_test::eventually([&] { return container->state().is_active(); }));
  }
  uint32_t first = 0;
  {
    // The package stream's resends and acks go on its ticks: the clock runs meanwhile.
    auto connecting = p->a->spawn(p->pa.connect(p->remote()));
    ASSERT_TRUE((SettledClock{*clock, 10ms, 300}.wait(connecting)));
    auto s = connecting.get();
    ASSERT_TRUE(s) << s.error().to_string();
    auto asking = p->a->spawn(ask(*s, "before"));
    ASSERT_TRUE((SettledClock{*clock, 10ms, 300}.wait(asking)));
    ASSERT_EQ(asking.get(), "re:before");
    first = id_of(*s);
  }
  ASSERT_TRUE(p->idle_is(1));
  relay.partition(true);
  // Twelve passes of the expiry task while the clock runs on.
  for (int i = 0; i < 12; ++i) {
    const auto passes = p->pa.expiry_passes();
    // Nothing crosses the partition: the clock goes from deadline to deadline.
    ASSERT_TRUE(clock_test::follow_deadlines_until(*clock, [&] { return p->pa.expiry_passes() > passes; }))
        << "pass " << i;
  }
  EXPECT_TRUE(p->idle_is(0)) << "the stale stream is still idle";
  // Behind the partition the connect ends only by its time-outs.
  auto connecting = p->a->spawn(p->pa.connect(p->remote()));
  ASSERT_TRUE(clock_test::follow_deadlines_until_ready(*clock, connecting));
  auto s = connecting.get();
  if (s) {
    EXPECT_NE(id_of(*s), first) << "a stale stream was handed out";
  }
  EXPECT_EQ(log.capture().count(" connect return reused stream "), 0u);
}


TEST(StreamPool, Http1ExchangesOverPooledStreams) {
  ScopedCapture log(Level::Debug);
  auto p = PoolPeers::open({}, PoolLink::Tcp, {}, true, /*serve=*/false);
  auto serving = p->b->spawn(h1_server(p->pb));
  for (const char* path : {"/a", "/b", "/c"}) {
    auto s = p->connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto r = p->a.await(h1_post(std::move(*s), path, "hello"), 10000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("200 got POST ") + path + " hello");
    ASSERT_TRUE(p->idle_is(1));
  }
  // One transport stream carried all three exchanges.
  EXPECT_EQ(log.capture().count(" connect return reused stream ", Level::Debug), 2u);
  EXPECT_EQ(log.capture().count(" return newly connected stream ", Level::Info), 1u);
  p->b.streams->close();
  EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
}

}  // namespace

}  // namespace stream_pool_test
