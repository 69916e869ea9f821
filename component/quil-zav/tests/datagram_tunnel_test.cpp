// Datagram tunnels against a recording host: the whole/split decision and the piece
// layout (checked against the real package encoder), sequences and send times, the
// build path when no tunnel is active, reassembly with its byte and time bounds on the
// manual clock, the receive queue and its waiters.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/datagram/tunnel.h"
#include "quil_zav/protocol/package.h"
#include "quil_base/async/timer.h"
#include "tunnel_support.h"
#include "zav_test_util.h"

namespace datagram_tunnel_test {

namespace {
using namespace std::chrono_literals;
using namespace quil_zav::datagram;
using quil_base::IoErrorKind;
using quil_base::base::ScopedManualClock;
using quil_zav::TempSeq;
using quil_zav::protocol::Datagram;
using zav_test::Bytes;

struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // Runs out of work: every task (the expiry tasks end with their tunnels) finishes.
  ~Runner() {
    work.reset();
    thread.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(
        io, [](auto p, asio::awaitable<T> aw) -> asio::awaitable<void> { p->set_value(co_await std::move(aw)); }(
                p, std::move(aw)),
        asio::detached);
    return f;
  }
};

using quil_testing::eventually;

// Records what the tunnel asks of the layer below; answers with a configured route.
class RecordingHost : public DatagramHost {
 public:
  explicit RecordingHost(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }

  DirectSend send_if_active(const DeviceId& remote, const Datagram& pkg, bool plaintext) override {
    std::lock_guard l(mu);
    sent.push_back({remote, pkg, plaintext});
    if (route == Route::Sent && send_error) return {route, quil_base::err(*send_error)};
    return {route, {}};
  }
  asio::awaitable<std::optional<Device>> cached_device(DeviceId remote) override {
    std::lock_guard l(mu);
    ++device_lookups;
    auto it = devices.find(remote);
    if (it == devices.end()) co_return std::nullopt;
    co_return it->second;
  }
  quil_base::Result<void> build_send(const Device&, Datagram pkg, bool plaintext, bool create) override {
    std::lock_guard l(mu);
    builds.push_back({pkg, plaintext, create});
    return {};
  }

  struct Sent {
    DeviceId remote;
    Datagram pkg;
    bool plaintext;
  };
  struct Build {
    Datagram pkg;
    bool plaintext;
    bool create;
  };
  std::mutex mu;
  Route route = Route::Sent;
  std::optional<quil_base::Error> send_error;
  std::vector<Sent> sent;
  std::vector<Build> builds;
  std::map<DeviceId, Device> devices;
  int device_lookups = 0;

  std::vector<Sent> take_sent() {
    std::lock_guard l(mu);
    return std::exchange(sent, {});
  }

 private:
  asio::any_io_executor ex_;
};

Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + salt + (i >> 8));
  return b;
}

size_t encoded_len(const Datagram& pkg) {
  Bytes buf(8192);
  quil_zav::protocol::MergeContext mc;
  quil_zav::protocol::PackageEncodeContext ctx{mc};
  auto rest = quil_zav::protocol::DynamicPackage::from(pkg).encode(buf, ctx, false);
  EXPECT_TRUE(rest.has_value());
  return rest ? buf.size() - rest->size() : 0;
}

struct TunnelFixture : ::testing::Test {
  Runner runner;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(runner.io.get_executor());
  std::shared_ptr<DatagramTunnel> tunnel = DatagramTunnel::create(host, 40000, {});
  DeviceId remote = zav_test::device_id("dgram-remote");
};

// ---- sending ----

struct SplitCase {
  const char* name;
  size_t len;
  bool plaintext;
  bool with_fields;  // sequence + send_time + create_time + author_id
  size_t pieces;     // 0: sent whole
};

TEST_F(TunnelFixture, WholeOrSplitAtTheEstimateLimitAndEveryPieceFits) {
  // Plaintext, no fields: S = len + 4 + 4, so 1456 -> 1464 whole, 1457 -> 1465 split.
  // Encrypted: S = (len + 24) rounded down to 16: 1447 -> 1456, 1448 -> 1472.
  // With sequence, times and author id the header is 4 + 4 + 8 + 8 + 33 = 57.
  const SplitCase cases[] = {
      {"plain S=1464", 1456, true, false, 0},
      {"plain S=1465", 1457, true, false, 2},
      {"boxed S=1456", 1447, false, false, 0},
      {"boxed S=1472", 1448, false, false, 2},
      {"plain fields S=1464", 1464 - 61, true, true, 0},
      {"plain fields S=1465", 1465 - 61, true, true, 2},
      {"boxed 200000", 200000, false, false, 141},
      {"plain exactly 255 pieces", 255 * (1458 - 8), true, false, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramOptions o;
    o.plaintext = c.plaintext;
    if (c.with_fields) {
      o.sequence = TempSeq(77);
      o.send_time = 0;
      o.create_time = 5;
      o.author_id = remote;
    }
    const Bytes data = pattern(c.len);
    ASSERT_TRUE(tunnel->send_to(data, o, remote, 9).has_value());
    auto sent = host->take_sent();
    if (c.pieces == 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_FALSE(sent[0].pkg.piece.has_value());
      EXPECT_EQ(sent[0].pkg.data.data, data);
      continue;
    }
    ASSERT_EQ(sent.size(), c.pieces);
    Bytes joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto& p = sent[i].pkg;
      ASSERT_TRUE(p.piece.has_value());
      EXPECT_EQ(p.piece->first, i);
      EXPECT_EQ(p.piece->second, c.pieces);
      EXPECT_EQ(p.sequence, sent[0].pkg.sequence);
      EXPECT_EQ(sent[i].plaintext, c.plaintext);
      EXPECT_EQ(p.to_vport, 9);
      EXPECT_EQ(p.from_vport, 40000);
      joined.insert(joined.end(), p.data.data.begin(), p.data.data.end());
      // The real encoding: plaintext rides behind the 8-byte mix hash in 1472 bytes;
      // a boxed piece is AES-padded (to the next 16) and must leave the same room.
      const size_t len = encoded_len(p);
      if (c.plaintext) {
        EXPECT_LE(len + 8, 1472u) << "piece " << i;
      } else {
        EXPECT_LE((len / 16 + 1) * 16 + 8, 1472u) << "piece " << i;
      }
    }
    EXPECT_EQ(joined, data);
  }
}

TEST_F(TunnelFixture, SequencesAndSendTimesAreWrittenBack) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    std::optional<TempSeq> given;
    size_t len;
  };
  const Case cases[] = {
      {"whole None", std::nullopt, 10}, {"whole Some(0)", TempSeq(0), 10}, {"whole Some(9)", TempSeq(9), 10},
      {"split None", std::nullopt, 5000}, {"split Some(0)", TempSeq(0), 5000}, {"split Some(9)", TempSeq(9), 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramOptions o;
    o.sequence = c.given;
    o.send_time = 123;
    clock->advance(1s);
    ASSERT_TRUE(tunnel->send_to(pattern(c.len), o, remote, 9).has_value());
    auto sent = host->take_sent();
    ASSERT_FALSE(sent.empty());
    const bool split = c.len > 1464;
    if (!c.given && !split) {
      EXPECT_FALSE(o.sequence.has_value());
      EXPECT_FALSE(sent[0].pkg.sequence.has_value());
    } else {
      ASSERT_TRUE(o.sequence.has_value());
      EXPECT_NE(o.sequence->value, 0u);
      if (c.given && c.given->value != 0) { EXPECT_EQ(*o.sequence, *c.given); }
      for (const auto& s : sent) EXPECT_EQ(s.pkg.sequence, o.sequence);
    }
    EXPECT_EQ(o.send_time, sent.back().pkg.send_time);
    EXPECT_EQ(*o.send_time, quil_base::base::time::node_time_now());
  }
  // Two fresh draws differ.
  DatagramOptions a{.sequence = TempSeq(0)}, b{.sequence = TempSeq(0)};
  ASSERT_TRUE(tunnel->send_to(pattern(1), a, remote, 9));
  ASSERT_TRUE(tunnel->send_to(pattern(1), b, remote, 9));
  EXPECT_NE(*a.sequence, *b.sequence);
}

TEST_F(TunnelFixture, MoreThan255PiecesIsRefusedAndNothingGoesOut) {
  DatagramOptions o;
  o.plaintext = true;
  auto r = tunnel->send_to(pattern(255 * (1458 - 8) + 1), o, remote, 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_TRUE(host->take_sent().empty());
  EXPECT_FALSE(o.sequence.has_value());
}

TEST_F(TunnelFixture, SendErrorsAreIoStyleAndTheBuildPathCarriesThePackage) {
  // Active container refusing: kind Other with the container's message.
  host->route = DatagramHost::Route::Sent;
  host->send_error = quil_base::Error(quil_base::ErrorCode::NotFound, "no default tunnel");
  DatagramOptions o;
  auto r = tunnel->send_to(pattern(3), o, remote, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().text, "no default tunnel");

  // Not active / no container: "pending on building tunnel", and the build task hands
  // the same package on, creating the container only when there is none.
  host->devices.emplace(remote, zav_test::shared_device("dgram-remote").device());
  for (auto route : {DatagramHost::Route::NotActive, DatagramHost::Route::NoContainer}) {
    host->route = route;
    o.plaintext = route == DatagramHost::Route::NoContainer;
    auto p = tunnel->send_to(pattern(4), o, remote, 9);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, IoErrorKind::NotConnected);
    EXPECT_EQ(p.error().text, "pending on building tunnel");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(host->mu);
    return host->builds.size() == 2;
  }));
  std::lock_guard l(host->mu);
  // The two tasks may finish in either order.
  for (const auto& b : host->builds) {
    EXPECT_EQ(b.pkg.data.data, pattern(4));
    EXPECT_EQ(b.create, b.plaintext);
  }
}

TEST_F(TunnelFixture, AllPiecesOfADatagramGoToTheBuildInOrder) {
  // One device lookup for the whole datagram: starting a build drops the remote from
  // the device cache, so a lookup per piece would lose every piece after the first.
  host->devices.emplace(remote, zav_test::shared_device("dgram-remote").device());
  host->route = DatagramHost::Route::NoContainer;
  DatagramOptions o;
  const Bytes data = pattern(5000);
  ASSERT_TRUE(tunnel->send_to(data, o, remote, 9).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(host->mu);
    return host->builds.size() == 4;
  }));
  std::lock_guard l(host->mu);
  EXPECT_EQ(host->device_lookups, 1);
  Bytes joined;
  for (size_t i = 0; i < host->builds.size(); ++i) {
    EXPECT_EQ(host->builds[i].pkg.piece, (std::pair<uint8_t, uint8_t>(uint8_t(i), 4)));
    EXPECT_TRUE(host->builds[i].create);
    joined.insert(joined.end(), host->builds[i].pkg.data.data.begin(), host->builds[i].pkg.data.data.end());
  }
  EXPECT_EQ(joined, data);
}

TEST_F(TunnelFixture, ABuildForAnUncachedDeviceDropsThePackageWithTheWarnLine) {
  quil_base::log::ScopedCapture cap;
  host->route = DatagramHost::Route::NoContainer;
  DatagramOptions o;
  ASSERT_FALSE(tunnel->send_to(pattern(4), o, remote, 9));
  ASSERT_TRUE(eventually([&] {
    return cap.capture().count("DatagramTunnel{vport:40000} build tunnel to " + remote.to_string() +
                               " failed for device not in cache") == 1;
  }));
  std::lock_guard l(host->mu);
  EXPECT_TRUE(host->builds.empty());
}

// ---- reassembly ----

Datagram piece_of(const Bytes& whole, uint8_t index, uint8_t count, uint32_t seq, uint16_t from = 7) {
  const size_t per = (whole.size() + count - 1) / count;
  const size_t b = std::min(whole.size(), index * per), e = std::min(whole.size(), b + per);
  Datagram d{.to_vport = 40000, .from_vport = from, .sequence = TempSeq(seq), .piece = std::pair{index, count}};
  d.create_time = 1000 + index;  // only piece 0's survives assembly
  d.data.data.assign(whole.begin() + b, whole.begin() + e);
  return d;
}

TEST_F(TunnelFixture, PiecesReassembleOutOfOrderAndDuplicatesAreIgnored) {
  const Bytes whole = pattern(1000, 3);
  const uint8_t order[] = {3, 1, 1, 4, 0, 3, 2};  // duplicates of 1 and 3
  for (size_t i = 0; i < std::size(order); ++i) {
    ASSERT_TRUE(tunnel->on_datagram(piece_of(whole, order[i], 5, 11), remote, true));
    if (i + 1 < std::size(order)) { EXPECT_EQ(tunnel->queued(), 0u) << i; }
  }
  auto got = runner.spawn(tunnel->recv_v()).get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, whole);
  EXPECT_EQ(got[0].source, (DatagramSource{remote, 7}));
  EXPECT_EQ(got[0].options.sequence, TempSeq(11));
  EXPECT_EQ(got[0].options.create_time, 1000u);
  EXPECT_TRUE(got[0].options.plaintext);
  EXPECT_EQ(tunnel->fragment_cache().total(), 0u);
  EXPECT_EQ(tunnel->fragment_cache().entry_count(), 0u);
}

TEST(FragmentCache, KeyedBySenderVportAndSequenceAndKeepsPiece0sFields) {
  FragmentCache cache({});
  const auto a = zav_test::device_id("dgram-a"), b = zav_test::device_id("dgram-b");
  const Bytes whole = pattern(30);
  // Same sequence from another device or another vport is another datagram.
  EXPECT_FALSE(cache.on_piece(a, piece_of(whole, 0, 2, 5)));
  EXPECT_FALSE(cache.on_piece(b, piece_of(whole, 1, 2, 5)));
  EXPECT_FALSE(cache.on_piece(a, piece_of(whole, 1, 2, 5, 8)));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.total(), 45u);
  auto done = cache.on_piece(a, piece_of(whole, 1, 2, 5));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data.data, whole);
  EXPECT_EQ(done->piece, (std::pair<uint8_t, uint8_t>{0, 2}));
  EXPECT_EQ(done->create_time, 1000u);
  EXPECT_EQ(cache.total(), 30u);
  EXPECT_EQ(FragmentCache::key_of(a, 7, TempSeq(5)), a.to_string() + ":7:5");
}

TEST(FragmentCache, MalformedPiecesAreDroppedAndPinNothing) {
  FragmentCache cache({});
  const auto a = zav_test::device_id("dgram-a");
  const Bytes whole = pattern(40);
  // An entry of 2 pieces, then pieces that would break it or never complete.
  ASSERT_FALSE(cache.on_piece(a, piece_of(whole, 0, 2, 1)));
  const uint64_t held = cache.total();
  struct Case {
    const char* name;
    uint8_t index, count;
    uint32_t seq;
    size_t len = 10;
  };
  const Case cases[] = {
      {"count 0", 0, 0, 2},       {"count 1", 0, 1, 3},
      {"index == count", 2, 2, 4}, {"index > count", 200, 3, 5},
      {"count unlike entry's", 1, 3, 1}, {"no data", 0, 2, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram p{.to_vport = 40000, .from_vport = 7, .sequence = TempSeq(c.seq), .piece = std::pair{c.index, c.count}};
    p.data.data = pattern(c.len);
    EXPECT_FALSE(cache.on_piece(a, p));
    EXPECT_EQ(cache.total(), held);
    EXPECT_EQ(cache.entry_count(), 1u);
  }
  // The entry is intact and completes with its real second piece.
  auto done = cache.on_piece(a, piece_of(whole, 1, 2, 1));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data.data, whole);
}

TEST(FragmentCache, TheByteLimitDropsWithTheErrorLine) {
  quil_base::log::ScopedCapture cap;
  FragmentCache cache({.limit = 25, .expire_us = 30000000});
  const auto a = zav_test::device_id("dgram-a");
  const Bytes whole = pattern(40);  // 4 pieces of 10
  EXPECT_FALSE(cache.on_piece(a, piece_of(whole, 0, 4, 9)));
  EXPECT_FALSE(cache.on_piece(a, piece_of(whole, 1, 4, 9)));
  EXPECT_FALSE(cache.on_piece(a, piece_of(whole, 2, 4, 9)));  // 30 > 25
  EXPECT_EQ(cache.total(), 20u);
  EXPECT_EQ(cap.capture().count("fragment from=" + a.to_string() +
                                " from_vport=7 to_vport=40000 sequence=9 frage_data_size=20 too many fragment, drop",
                                quil_base::log::Level::Error),
            1u);
}

TEST(FragmentCache, ExpiredEntriesAreClearedWithTheirBytes) {
  ScopedManualClock clock;
  quil_base::log::ScopedCapture cap;
  FragmentCache cache({});
  const auto a = zav_test::device_id("dgram-a");
  const Bytes whole = pattern(40);
  ASSERT_FALSE(cache.on_piece(a, piece_of(whole, 0, 2, 1)));
  clock->advance(10s);
  ASSERT_FALSE(cache.on_piece(a, piece_of(whole, 0, 2, 2)));
  const auto now = quil_base::async::mono_now_us;
  clock->advance(20s);  // the first is exactly at its expiry time: kept
  EXPECT_EQ(cache.clear_expired(now()), 0u);
  clock->advance(1us);
  EXPECT_EQ(cache.clear_expired(now()), 20u);
  EXPECT_EQ(cap.capture().count("expired clear frag_data_size=40 clear_size=20", quil_base::log::Level::Info), 1u);
  EXPECT_EQ(cache.total(), 20u);
  // A late piece of the cleared datagram opens a new entry instead of completing it.
  EXPECT_FALSE(cache.on_piece(a, piece_of(whole, 1, 2, 1)));
  EXPECT_EQ(cache.entry_count(), 2u);
}

// Drops the tunnel, which ends its expiry task and with it the work of `io`, then joins
// the thread that runs `io` (stopping it only when that hangs).
void drop_and_join(std::shared_ptr<DatagramTunnel>& tunnel, asio::io_context& io, std::thread& t) {
  tunnel.reset();
  auto joined = std::async(std::launch::async, [&] { t.join(); });
  EXPECT_EQ(joined.wait_for(30s), std::future_status::ready);
  if (joined.wait_for(0s) != std::future_status::ready) {
    io.stop();
    joined.wait();
  }
}

TEST(DatagramTunnelExpiry, TheTaskClearsOnTheManualClockAndEndsWithItsTunnel) {
  ScopedManualClock clock;
  asio::io_context io;
  auto host = std::make_shared<RecordingHost>(io.get_executor());
  auto tunnel = DatagramTunnel::create(host, 40000, {});
  const auto remote = zav_test::device_id("dgram-remote");
  std::thread t([&] { io.run(); });  // runs while the expiry task lives
  // The clock moves only once the expiry task has taken its first deadline (a thread
  // that starts late would otherwise take it from the moved clock), and each pass ends
  // by taking the next.
  const std::chrono::seconds period(quil_zav::tunnel::DatagramConfig{}.fragment_clean_secs);
  ASSERT_TRUE(clock->wait_deadline(period));
  ASSERT_TRUE(tunnel->on_datagram(piece_of(pattern(40), 0, 2, 1), remote, false));
  for (auto at = period; at < 30s; at += period) {
    ASSERT_TRUE(tunnel_test::advance_when_due(*clock, period)) << at.count();
    ASSERT_TRUE(clock->wait_deadline(period)) << at.count() << ": the pass ran";
    EXPECT_EQ(tunnel->fragment_cache().entry_count(), 1u) << at.count();
  }
  // The pass at 40 s at the latest removes it.
  for (auto at = 30s; at <= 40s; at += period) ASSERT_TRUE(tunnel_test::advance_when_due(*clock, period));
  EXPECT_TRUE(eventually([&] { return tunnel->fragment_cache().entry_count() == 0; }));
  EXPECT_EQ(tunnel->fragment_cache().total(), 0u);
  // Dropping the tunnel aborts the task: the context runs out of work without any
  // further clock movement.
  drop_and_join(tunnel, io, t);
}

// The expiry counts on the monotonic clock: a wall clock stepped an hour ahead right
// after the first piece does not clear the entry early, one stepped an hour back does
// not keep it past its 30 s.
TEST(DatagramTunnelExpiry, AWallClockStepDoesNotMoveWhenAnEntryExpires) {
  for (const auto step : {1h, -1h}) {
    SCOPED_TRACE(step.count());
    ScopedManualClock clock;
    asio::io_context io;
    auto host = std::make_shared<RecordingHost>(io.get_executor());
    auto tunnel = DatagramTunnel::create(host, 40000, {});
    const auto remote = zav_test::device_id("dgram-remote");
    std::thread t([&] { io.run(); });
    // A failed assertion leaves the case early: the thread is stopped and joined then.
    struct Joiner {
      asio::io_context& io;
      std::thread& t;
      ~Joiner() {
        if (!t.joinable()) return;
        io.stop();
        t.join();
      }
    } joiner{io, t};
    const std::chrono::seconds period(quil_zav::tunnel::DatagramConfig{}.fragment_clean_secs);
    ASSERT_TRUE(clock->wait_deadline(period));
    ASSERT_TRUE(tunnel->on_datagram(piece_of(pattern(40), 0, 2, 1), remote, false));
    clock->set_wall(clock->wall_now() + step);
    for (auto at = period; at <= 30s; at += period) {
      ASSERT_TRUE(tunnel_test::advance_when_due(*clock, period)) << at.count();
      ASSERT_TRUE(clock->wait_deadline(period)) << at.count() << ": the pass ran";
      ASSERT_EQ(tunnel->fragment_cache().entry_count(), 1u) << at.count() << " s: cleared early";
    }
    // Past its 30 s, the next pass clears it.
    ASSERT_TRUE(tunnel_test::advance_when_due(*clock, period));
    ASSERT_TRUE(clock->wait_deadline(period));
    EXPECT_EQ(tunnel->fragment_cache().entry_count(), 0u) << "kept past its expiry";
    drop_and_join(tunnel, io, t);
  }
}

// ---- the receive queue ----

Datagram whole_of(uint8_t tag) {
  Datagram d{.to_vport = 40000, .from_vport = 3};
  d.data.data = {tag};
  return d;
}

TEST_F(TunnelFixture, TheQueueKeepsTheNewest100AndRecvTakesThemAll) {
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(tunnel->on_datagram(whole_of(uint8_t(i)), remote, false));
  auto got = runner.spawn(tunnel->recv_v()).get();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front().data, Bytes{1});
  EXPECT_EQ(got.back().data, Bytes{100});
  EXPECT_FALSE(got.back().options.plaintext);
  EXPECT_EQ(tunnel->queued(), 0u);
  // A package for another vport never reaches the queue.
  auto other = whole_of(1);
  other.to_vport = 1;
  EXPECT_FALSE(tunnel->on_datagram(other, remote, false));
  EXPECT_EQ(tunnel->queued(), 0u);
}

TEST_F(TunnelFixture, NoWaitingReceiverIsLost) {
  // Each runs to its wait in the step that starts it.
  auto first = runner.spawn(tunnel->recv_v());
  ASSERT_TRUE(iface_test::io_round_trip(runner.io));
  auto second = runner.spawn(tunnel->recv_v());
  ASSERT_TRUE(iface_test::io_round_trip(runner.io));
  ASSERT_TRUE(tunnel->on_datagram(whole_of(1), remote, false));
  // One of them takes it; the other waits again and gets the next one.
  std::future<std::vector<ReceivedDatagram>>* done = nullptr;
  ASSERT_TRUE(eventually([&] {
    if (first.wait_for(0s) == std::future_status::ready) done = &first;
    if (second.wait_for(0s) == std::future_status::ready) done = &second;
    return done != nullptr;
  }));
  auto& rest = done == &first ? second : first;
  EXPECT_EQ(done->get().at(0).data, Bytes{1});
  ASSERT_TRUE(iface_test::io_round_trip(runner.io));
  EXPECT_EQ(rest.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(tunnel->on_datagram(whole_of(2), remote, false));
  ASSERT_EQ(rest.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rest.get().at(0).data, Bytes{2});
}

TEST_F(TunnelFixture, CancelledReceivesLoseNothingAndLeaveNoPileOfWaiters) {
  // Receives that time out (their waits cancelled) far more often than the idle-waiter
  // bound; a datagram delivered afterwards still reaches the next receive.
  for (int i = 0; i < 150; ++i) {
    auto r = runner.spawn(quil_base::async::with_timeout(tunnel->recv_v(), 0ms)).get();
    ASSERT_FALSE(r.has_value()) << i;
  }
  auto waiting = runner.spawn(tunnel->recv_v());
  ASSERT_TRUE(iface_test::io_round_trip(runner.io));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(tunnel->on_datagram(whole_of(7), remote, false));
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get().at(0).data, Bytes{7});
}

TEST_F(TunnelFixture, AReceiveThatFoundTheQueueEmptyIsWokenByTheNextDelivery) {
  // Each round first leaves datagrams in the queue (none, some, more than it holds) and
  // takes them, so the queue is empty again and the next receive has to wait. The
  // delivery that wakes it is followed by one into a queue that is not empty: that one
  // wakes nobody, yet must still reach a receive.
  for (const int before : {0, 1, 3, 100, 101}) {
    SCOPED_TRACE(before);
    for (int i = 0; i < before; ++i) ASSERT_TRUE(tunnel->on_datagram(whole_of(uint8_t(i)), remote, false));
    if (before > 0) {
      auto got = runner.spawn(tunnel->recv_v()).get();
      EXPECT_EQ(got.size(), size_t(std::min(before, 100)));
    }
    auto waiting = runner.spawn(tunnel->recv_v());
    ASSERT_TRUE(iface_test::io_round_trip(runner.io));  // it waits
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(tunnel->on_datagram(whole_of(200), remote, false));
    ASSERT_TRUE(tunnel->on_datagram(whole_of(201), remote, false));
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().data, Bytes{200});
    // The reader may have run between the two deliveries; the second is then still queued.
    if (got.size() == 1) {
      auto rest = runner.spawn(quil_base::async::with_timeout(tunnel->recv_v(), 30s)).get();
      ASSERT_TRUE(rest.has_value());
      ASSERT_EQ(rest->size(), 1u);
      got.push_back(std::move(rest->front()));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.back().data, Bytes{201});
    EXPECT_EQ(tunnel->queued(), 0u);
  }
}

}  // namespace

}  // namespace datagram_tunnel_test
