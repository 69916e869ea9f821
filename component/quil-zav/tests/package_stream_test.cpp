// Package streams without stacks: two detached streams joined back to back through a
// wire that encodes every package with the real codec and decodes it at the other end.
// The test owns time (a manual clock) and calls each stream's tick itself, so every
// step is deterministic: dispatch of received packages, how a batch is completed and
// sent, the end of the task when both directions close or the send side breaks, and the
// closed stream's answer to a resent FIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/package/flush_gather.h"
#include "quil_zav/stream/package/read.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"
#include "quil_base/async/recv_batch.h"
#include "stream_support.h"

namespace package_stream_test {

namespace {

using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageEncodeContext;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::stream::IoErrorKind;
using quil_zav::stream::StreamConfig;
using quil_zav::stream::Waker;
using quil_zav::stream::package::PackageStream;
using quil_zav::stream::package::PackageTunnel;
using quil_zav::stream::package::ReaderClosed;
using quil_zav::stream::package::ReaderOpen;
using quil_zav::stream::package::ReaderRemoteClosed;
using quil_zav::stream::package::WriterState;
using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The package as the other end decodes it from its encoded bytes, and the encoded size.
std::pair<SessionData, uint64_t> through_codec(const SessionData& p) {
  Bytes buf(256 + p.payload.data.size());
  MergeContext merge;
  PackageEncodeContext ctx{merge, nullptr};
  auto rest = DynamicPackage::from(p).encode(quil_base::codec::Region(buf), ctx, false);
  EXPECT_TRUE(rest.has_value()) << rest.error().to_string();
  const size_t n = buf.size() - rest->size();
  MergeContext dctx;
  uint8_t version = 0;
  auto d = DynamicPackage::decode_first(quil_base::codec::Input(buf.data(), n), dctx, version);
  EXPECT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->second.empty()) << "the package is decoded whole";
  return {d->first.as_ref<SessionData>(), n};
}

// The stream's own bits of a decoded flags word (the codec adds its presence bits).
uint16_t bits(const SessionData& p) {
  constexpr uint16_t kStream = SessionData::kPackageId | SessionData::kAckPackageId | SessionData::kSyn |
                               SessionData::kAck | SessionData::kFin | SessionData::kFinAck | SessionData::kReset |
                               SessionData::kPing | quil_zav::stream::package::kPayloadFlag;
  return p.flags & kStream;
}

// One end's outgoing side: every package passes the codec, is kept in `sent` and, unless
// the link drops it, waits in `in_flight` for delivery. `fail` refuses chosen sends.
class WireTunnel final : public PackageTunnel {
 public:
  Result<uint64_t> send_package(const SessionData& pkg) override {
    if (before_send) before_send(calls_.fetch_add(1));
    std::lock_guard l(mu_);
    const size_t index = attempts_++;
    if (fail && fail(index)) return quil_base::err(ErrorCode::Failed, "link down");
    auto [decoded, n] = through_codec(pkg);
    sent.push_back(decoded);
    if (!drop) in_flight.push_back(std::move(decoded));
    return n;
  }
  quil_base::base::Endpoint local_endpoint() const override { return {}; }
  quil_base::base::Endpoint remote_endpoint() const override { return {}; }

  std::deque<SessionData> take() {
    std::lock_guard l(mu_);
    return std::exchange(in_flight, {});
  }
  std::vector<SessionData> take_sent() {
    std::lock_guard l(mu_);
    return std::exchange(sent, {});
  }

  std::function<bool(size_t)> fail;
  // Runs before each send, outside the wire's lock (a send that takes its time).
  std::function<void(size_t)> before_send;
  bool drop = false;
  std::vector<SessionData> sent;
  std::deque<SessionData> in_flight;

 private:
  std::mutex mu_;
  size_t attempts_ = 0;
  std::atomic<size_t> calls_{0};
};

// What a detached stream reported, and the calls it asked to run later.
struct Reports {
  std::vector<std::string> breaks;
  int closed = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> later;
};

// Runs (and drops) the calls of `later` due by `now`; those they ask for wait.
void run_due_calls(std::vector<std::pair<uint64_t, std::function<void()>>>& later, uint64_t now) {
  std::vector<std::function<void()>> due;
  for (auto it = later.begin(); it != later.end();) {
    if (it->first <= now) {
      due.push_back(std::move(it->second));
      it = later.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& f : due) f();
}

struct End {
  std::shared_ptr<WireTunnel> wire = std::make_shared<WireTunnel>();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<PackageStream> stream;
};

// `tunnel`: the stream's tunnel instead of its wire (one that routes to it); `gather`:
// the pacer's shared timer.
End make_end(const std::string& name, const StreamConfig& config, IncreaseId local, IncreaseId remote,
             std::shared_ptr<PackageTunnel> tunnel = nullptr,
             std::shared_ptr<quil_zav::stream::package::FlushGather> gather = nullptr) {
  End e;
  PackageStream::Events ev;
  ev.gather = std::move(gather);
  auto r = e.reports;
  ev.on_break = [r](quil_base::Error err) { r->breaks.push_back(err.msg()); };
  ev.on_closed = [r] { r->closed++; };
  ev.run_after = [r](std::chrono::microseconds d, std::function<void()> fn) {
    r->later.emplace_back(quil_zav::cc::mono_now_us() + d.count(), std::move(fn));
  };
  e.stream = PackageStream::create_detached(name, config, tunnel ? std::move(tunnel) : e.wire, local, remote,
                                            std::move(ev));
  return e;
}

// Two streams back to back: a (id 1) and b (id 2), each the other's remote.
struct Pair {
  explicit Pair(StreamConfig config = {}) : a(make_end("A", config, IncreaseId(1), IncreaseId(2))),
                                            b(make_end("B", config, IncreaseId(2), IncreaseId(1))) {}
  Pair(End a_end, End b_end) : a(std::move(a_end)), b(std::move(b_end)) {}

  // Delivers what is in flight both ways until nothing moves (at most `rounds`).
  void pump(int rounds = 10000) {
    for (int i = 0; i < rounds; ++i) {
      auto to_b = a.wire->take();
      auto to_a = b.wire->take();
      if (to_b.empty() && to_a.empty()) return;
      for (auto& p : to_b) (void)b.stream->on_package(p);
      for (auto& p : to_a) (void)a.stream->on_package(p);
    }
  }
  // Moves the clock by `dt`, runs what came due, ticks both ends, delivers.
  void tick(quil_base::base::ScopedManualClock& clock, std::chrono::milliseconds dt = 10ms) {
    clock->advance(dt);
    const uint64_t now = quil_zav::cc::mono_now_us();
    run_due(now);
    a_running = a.stream->run_once(now) && a_running;
    b_running = b.stream->run_once(now) && b_running;
    pump();
  }
  // Runs the calls the ends asked to run by `now` (read time-outs, delayed acks).
  void run_due(uint64_t now) {
    for (auto* e : {&a, &b}) run_due_calls(e->reports->later, now);
  }

  End a, b;
  bool a_running = true, b_running = true;
};

Waker noop() {
  return [] {};
}

// Writes all of `data` into `from`, ticking until it is taken.
bool write_all(Pair& p, quil_base::base::ScopedManualClock& clock, PackageStream& from, const Bytes& data) {
  size_t off = 0;
  for (int i = 0; i < 100000 && off < data.size(); ++i) {
    auto r = from.write(noop(), std::span<const uint8_t>(data).subspan(off));
    if (r) {
      if (!*r) return false;
      off += **r;
      p.pump();
    } else {
      p.tick(clock);
    }
  }
  return off == data.size();
}

// Reads until `n` bytes or end of stream arrived, ticking while nothing is readable.
Bytes read_n(Pair& p, quil_base::base::ScopedManualClock& clock, PackageStream& to, size_t n) {
  Bytes out;
  for (int i = 0; i < 100000 && out.size() < n; ++i) {
    auto avail = to.readable(noop());
    if (!avail || !*avail) {
      p.tick(clock);
      continue;
    }
    if (**avail == 0) break;
    Bytes buf(std::min<size_t>(**avail, n - out.size()));
    auto r = to.read(noop(), buf);
    if (!r || !*r) {
      p.tick(clock);
      continue;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + **r);
  }
  return out;
}

SessionData data_package(uint64_t pos, std::string_view payload, uint16_t flags = 0) {
  SessionData p;
  p.stream_pos = pos;
  p.session_id = IncreaseId(1);
  p.payload.data = text(payload);
  p.flags = flags;
  return p;
}

// ---- dispatch of received packages ----

// Who sees a received package: the opening package's repeated answer is answered by a
// bare package and reaches neither side; Reset resets the writer and then goes to the
// reader; an estimate answer is the writer's alone; anything else reaches both.
TEST(PackageStreamDispatch, EachKindReachesItsSides) {
  struct Case {
    const char* name;
    uint16_t flags;
    bool syn;
    uint64_t reader_end;   // what the reader placed of the 3-byte payload
    WriterState writer;
    bool bare_answer;
  };
  const Case cases[] = {
      {"data", 0, false, 3, WriterState::Open, false},
      {"opening answer repeated", SessionData::kSyn | SessionData::kAck, true, 0, WriterState::Open, true},
      {"reset", SessionData::kReset, false, 3, WriterState::Closed, false},
      {"estimate answer", SessionData::kAckPackageId, false, 0, WriterState::Open, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
    auto pkg = data_package(0, "abc", c.flags);
    if (c.syn) pkg.syn_info = SessionSynInfo{TempSeq(7), IncreaseId(2), 0};
    if (c.flags & SessionData::kAckPackageId)
      pkg.id_part = quil_zav::protocol::SessionDataPackageIdPart{IncreaseId(99), 0};
    auto [wire_pkg, n] = through_codec(pkg);
    ASSERT_TRUE(e.stream->on_package(wire_pkg).has_value());
    EXPECT_EQ(e.stream->reader()->contiguous_end(), c.reader_end);
    EXPECT_EQ(e.stream->writer().state(), c.writer);
    auto sent = e.wire->take_sent();
    if (c.bare_answer) {
      ASSERT_EQ(sent.size(), 1u);
      SessionData bare;
      bare.session_id = IncreaseId(2);
      EXPECT_EQ(sent[0], through_codec(bare).first) << sent[0].to_string();
    } else {
      for (const auto& s : sent) EXPECT_EQ(bits(s) & SessionData::kSyn, 0) << s.to_string();
    }
    if (c.flags & SessionData::kReset) {
      auto w = e.stream->write(noop(), text("more"));
      ASSERT_TRUE(w && !*w);
      EXPECT_EQ(w->error().kind, IoErrorKind::BrokenPipe);
    }
  }
}

// ---- completing and sending a batch ----

// Every package gets the remote's id; all Ack packages of a batch carry one ack
// position, read once; FinAck joins them once the receive side is no longer open;
// packages without Ack are left alone.
TEST(PackageStreamSend, BatchCarriesOneAckPosition) {
  struct Case {
    const char* name;
    bool fin_first;     // the peer's FIN has arrived
    uint16_t finack;    // expected on Ack packages
  };
  for (const auto& c : {Case{"open", false, 0}, Case{"remote closed", true, SessionData::kFinAck}}) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
    ASSERT_TRUE(e.stream->on_package(data_package(0, "12345", c.fin_first ? SessionData::kFin : 0)).has_value());
    (void)e.wire->take_sent();
    quil_zav::stream::package::Packages batch(4);
    batch[0].flags = SessionData::kAck;
    batch[1] = data_package(100, "payload");
    batch[1].session_id = IncreaseId(77);
    batch[2].flags = SessionData::kAck | SessionData::kFin;
    batch[3].flags = SessionData::kAck;
    batch[3].ack_stream_pos = 12345;  // overwritten
    e.stream->send_packages(std::move(batch));
    EXPECT_FALSE(e.stream->reader()->ack_pending()) << "the batch took the pending ack";
    auto sent = e.wire->take_sent();
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].session_id, IncreaseId(2)) << i;
      if (sent[i].flags & SessionData::kAck) {
        EXPECT_EQ(sent[i].ack_stream_pos, 5u) << i;
        EXPECT_EQ(bits(sent[i]) & SessionData::kFinAck, c.finack) << i;
      }
    }
    EXPECT_EQ(bits(sent[1]), 0) << "a package without Ack gets neither position nor FinAck";
    EXPECT_EQ(sent[1].ack_stream_pos, 0u);
  }
}

// A failed send is dropped and the rest of the batch still goes, in order.
// A receive batch: work queued on it runs once, in order, when the outermost batch ends;
// without a batch (or while its work runs) callers are told to act at once.
TEST(RecvBatch, QueuedWorkRunsOnceAtTheOutermostEnd) {
  using quil_base::async::RecvBatch;
  std::vector<std::string> ran;
  EXPECT_FALSE(RecvBatch::open());
  EXPECT_FALSE(RecvBatch::defer([&] { ran.push_back("outside"); }));
  {
    const RecvBatch outer;
    EXPECT_TRUE(RecvBatch::defer([&] {
      ran.push_back("first");
      EXPECT_FALSE(RecvBatch::open());
      EXPECT_FALSE(RecvBatch::defer([&] { ran.push_back("from work"); }));
    }));
    {
      const RecvBatch inner;
      EXPECT_TRUE(RecvBatch::defer([&] { ran.push_back("inner"); }));
    }
    EXPECT_TRUE(ran.empty()) << "an inner batch joins the outer one";
    EXPECT_TRUE(RecvBatch::open());
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "inner"}));
  EXPECT_FALSE(RecvBatch::open());
}

// Full segments that came in one receive batch: nothing leaves while the batch is being
// handled; at its end one Ack at the last position covers all of them.
TEST(PackageStreamSend, AReceiveBatchLeavesOneAckAtItsEnd) {
  quil_base::base::ScopedManualClock clock;
  auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
  const std::string full(quil_zav::stream::package::kMss, 'x');
  {
    const quil_base::async::RecvBatch batch;
    for (uint64_t i = 0; i < 6; ++i)
      ASSERT_TRUE(e.stream->on_package(data_package(i * full.size(), full)).has_value());
    EXPECT_TRUE(e.wire->take_sent().empty()) << "nothing leaves inside the batch";
  }
  auto sent = e.wire->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags & SessionData::kAck, SessionData::kAck);
  EXPECT_TRUE(sent[0].payload.data.empty());
  EXPECT_EQ(sent[0].ack_stream_pos, 6 * full.size());
  EXPECT_TRUE(e.reports->later.empty()) << "no delayed-ack timer";
  // Outside a batch the usual rule holds: every second full segment at once.
  ASSERT_TRUE(e.stream->on_package(data_package(6 * full.size(), full)).has_value());
  ASSERT_TRUE(e.stream->on_package(data_package(7 * full.size(), full)).has_value());
  sent = e.wire->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack_stream_pos, 8 * full.size());
}

TEST(PackageStreamSend, FailedSendDoesNotStopTheBatch) {
  quil_base::base::ScopedManualClock clock;
  auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
  e.wire->fail = [](size_t i) { return i == 0 || i == 2; };
  quil_zav::stream::package::Packages batch;
  for (uint64_t i = 0; i < 4; ++i) batch.push_back(data_package(i * 10, "x"));
  e.stream->send_packages(std::move(batch));
  auto sent = e.wire->take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].stream_pos, 10u);
  EXPECT_EQ(sent[1].stream_pos, 30u);

  // Every send failing: the stream goes on and later sends work.
  e.wire->fail = [](size_t) { return true; };
  quil_zav::stream::package::Packages none;
  none.push_back(data_package(0, "y"));
  e.stream->send_packages(std::move(none));
  EXPECT_TRUE(e.wire->take_sent().empty());
  e.wire->fail = nullptr;
  auto w = e.stream->write(noop(), text("after"));
  ASSERT_TRUE(w && *w);
  clock->advance(10ms);
  EXPECT_TRUE(e.stream->run_once(quil_zav::cc::mono_now_us()));
  EXPECT_FALSE(e.wire->take_sent().empty()) << "the short write leaves on the tick";
}

// A batch on its way out (a send that takes its time, as encrypting a burst does) holds
// up no package arriving meanwhile on another thread: the receive path needs none of the
// locks the send holds. A batch made meanwhile leaves after it.
TEST(PackageStreamSend, ASendInProgressHoldsUpNoArrivingPackage) {
  quil_base::base::ScopedManualClock clock;
  auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  e.wire->before_send = [&entered, released](size_t i) {
    if (i != 0) return;
    entered.set_value();
    released.wait();
  };
  std::thread first([&] {
    quil_zav::stream::package::Packages batch;
    batch.push_back(data_package(0, "first"));
    e.stream->send_packages(std::move(batch));
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // The peer's bare acknowledgement: nothing to send in answer.
  SessionData ack;
  ack.flags = SessionData::kAck;
  ack.session_id = IncreaseId(1);
  auto arriving = std::async(std::launch::async, [&] { return e.stream->on_package(ack).has_value(); });
  const bool taken = arriving.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(taken) << "the arriving package waited for the send in progress";
  std::thread second([&] {
    quil_zav::stream::package::Packages batch;
    batch.push_back(data_package(10, "second"));
    e.stream->send_packages(std::move(batch));
  });
  release.set_value();
  first.join();
  second.join();
  if (taken) {
    EXPECT_TRUE(arriving.get());
  }
  auto sent = e.wire->take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].stream_pos, 0u);
  EXPECT_EQ(sent[1].stream_pos, 10u);
}

// A tunnel that refuses package after package is logged once, at error level, for the
// whole run of failures (not once per package or tick); a send that works ends the run,
// and the next failure is logged again.
TEST(PackageStreamSend, SendErrorIsLoggedOncePerRunOfFailures) {
  using quil_base::log::Level;
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture log(Level::Trace);
  auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
  const auto send = [&](int n) {
    quil_zav::stream::package::Packages batch;
    for (int i = 0; i < n; ++i) batch.push_back(data_package(uint64_t(i) * 10, "x"));
    e.stream->send_packages(std::move(batch));
  };
  const auto errors = [&] { return log.capture().count("stream send_package err=", Level::Error); };
  e.wire->fail = [](size_t) { return true; };
  for (int i = 0; i < 3; ++i) send(2);
  EXPECT_EQ(errors(), 1u);
  EXPECT_EQ(log.capture().count("stream send_package err=", Level::Trace), 5u) << "the rest at trace";
  e.wire->fail = nullptr;
  send(1);
  EXPECT_EQ(log.capture().count(" stream send_package works again", Level::Info), 1u);
  e.wire->fail = [](size_t) { return true; };
  send(2);
  EXPECT_EQ(errors(), 2u);

  // Many short runs (a firewall dropping every other package) write the limiter's
  // burst of lines per minute, then one summary with the count held back.
  const auto burst = quil_zav::types::LogLimiter::Config{}.burst;
  for (int i = 0; i < 40; ++i) {
    e.wire->fail = nullptr;
    send(1);
    e.wire->fail = [](size_t) { return true; };
    send(1);
  }
  EXPECT_EQ(errors(), size_t(burst)) << "the first lines of the minute";
  EXPECT_EQ(log.capture().count(" stream send_package works again", Level::Info), size_t(burst));
  clock->advance(61s);
  e.wire->fail = nullptr;
  send(1);
  e.wire->fail = [](size_t) { return true; };
  send(1);
  EXPECT_EQ(log.capture().count("suppressed " + std::to_string(42 - burst) + " \"send_package err\" lines", Level::Error),
            1u);
  EXPECT_EQ(errors(), size_t(burst) + 1);
}

// Acks on the tick: on a wire without delay, acknowledgements at once would come at the
// instant of their send and give the controller no rate sample.
StreamConfig acks_on_tick(bool pacer) {
  StreamConfig config;
  config.ack_every = 0;
  config.delayed_ack = 0ms;
  config.pacer_enabled = pacer;
  return config;
}

// The pacer's rate field follows the writer after every received package: the
// controller's paced (gain-scaled) rate while the pacer is on, its pacing rate while it
// is off (the default).
TEST(PackageStreamSend, PacerRateFollowsTheWriter) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "pacer on" : "pacer off");
    quil_base::base::ScopedManualClock clock;
    Pair p(acks_on_tick(on));
    Bytes data(64 * 1024, 7);
    ASSERT_TRUE(write_all(p, clock, *p.a.stream, data));
    for (int i = 0; i < 20; ++i) p.tick(clock);
    const auto& w = p.a.stream->writer();
    const uint64_t want = on ? w.with_cc([](const quil_zav::cc::CcState& st) {
      return std::max(st.cc().paced_rate(), quil_zav::stream::package::pacer_rate_floor(st.cc().cwnd(), st.srtt));
    })
                             : w.pacing_rate();
    ASSERT_GT(want, 0u);
    EXPECT_EQ(p.a.stream->pacer_rate(), want);
    // Closed writers pace at 0, and so does the field after the next package.
    ASSERT_TRUE(p.a.stream->on_package(data_package(0, "", SessionData::kReset)).has_value());
    EXPECT_EQ(p.a.stream->pacer_rate(), 0u);
  }
}

// The pacer never spreads one window over more than 1.25 smoothed round trips (50 ms
// before the first sample), whatever the controller's estimate: a collapsed estimate (a
// few KB/s on a path that carries 100 MB/s, after many holes) held a window of several
// MB for hours, the resends of its holes queued behind it, and the acknowledgements of
// the stale packages that did leave showed nothing new, so the estimate never rose
// again. Nor over more than that on a short path: streams sharing a tunnel at the rates
// their controllers had found took the room of those that ended only at the pace of the
// controllers' probes.
TEST(PackageStreamSend, PacerFloorLetsAWindowLeaveWithinItsSpan) {
  using quil_zav::stream::package::pacer_rate_floor;
  struct Case {
    uint64_t cwnd;
    std::chrono::microseconds srtt;
    uint64_t floor;
  };
  const Case cases[] = {
      {7'000'000, 1ms, 5'600'000'000},  // a veth path
      {12920, 0us, 258'400},            // no round-trip sample yet: 50 ms
      {1'000'000, 100ms, 8'000'000},    // a long path
      {1'000, 3us, 333'333'333},        // a span of a few microseconds
      {0, 1ms, 0},
      {UINT64_MAX / 2, 1ms, UINT64_MAX},  // saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cwnd) + " bytes, srtt " + std::to_string(c.srtt.count()) + " us");
    const uint64_t floor = pacer_rate_floor(c.cwnd, c.srtt);
    EXPECT_EQ(floor, c.floor);
    // At that rate the whole window leaves within the span.
    if (floor > 0 && floor < UINT64_MAX) {
      const double span_s = (c.srtt.count() > 0 ? 1.25 * double(c.srtt.count()) : 50'000.0) / 1e6;
      EXPECT_LE(double(c.cwnd) / double(floor), span_s * 1.000001);
    }
  }
}

// The senders of one path whose pacers share a gather: a send carries the packages of
// any of them, each going to the wire of the peer its session id names (as the remote's
// stream manager routes them), and every call is kept with the session ids it carried.
struct SharedPath {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<WireTunnel>> wires;  // by session id
  std::vector<std::vector<uint32_t>> calls;
};

class PathTunnel final : public PackageTunnel {
 public:
  explicit PathTunnel(std::shared_ptr<SharedPath> path) : path_(std::move(path)) {}
  Result<uint64_t> send_package(const SessionData& pkg) override {
    std::vector<SessionData> one{pkg};
    uint64_t n = 0;
    if (auto failure = send_packages_owned(one, std::span(&n, 1))) return std::unexpected(*failure);
    return n;
  }
  std::optional<quil_base::Error> send_packages_owned(std::span<SessionData> packages,
                                                      std::span<uint64_t> sent) override {
    std::vector<uint32_t> ids;
    std::vector<std::shared_ptr<WireTunnel>> to;
    {
      std::lock_guard l(path_->mu);
      for (const auto& p : packages) {
        ids.push_back(p.session_id.value);
        to.push_back(path_->wires.at(p.session_id.value));
      }
      path_->calls.push_back(ids);
    }
    for (size_t i = 0; i < packages.size(); ++i) {
      auto n = to[i]->send_package(packages[i]);
      sent[i] = n ? *n : 0;
    }
    return std::nullopt;
  }
  quil_base::base::Endpoint local_endpoint() const override { return {}; }
  quil_base::base::Endpoint remote_endpoint() const override { return {}; }
  const void* path() const override { return path_.get(); }

 private:
  std::shared_ptr<SharedPath> path_;
};

// Two senders (ids 1 and 3) on one path, to two receivers (2 and 4); the senders' pacers
// wait on one gather whose calls the test runs when the clock reaches them.
struct GatheredPairs {
  explicit GatheredPairs(const StreamConfig& config)
      : gather(std::make_shared<quil_zav::stream::package::FlushGather>(
            [this](std::chrono::microseconds d, std::function<void()> fn) {
              later.emplace_back(quil_zav::cc::mono_now_us() + d.count(), std::move(fn));
            })),
        one(sender("A1", config, 1), make_end("B1", config, IncreaseId(2), IncreaseId(1))),
        two(sender("A2", config, 3), make_end("B2", config, IncreaseId(4), IncreaseId(3))) {
    path->wires[2] = one.a.wire;
    path->wires[4] = two.a.wire;
  }
  End sender(const std::string& name, const StreamConfig& config, uint32_t id) {
    return make_end(name, config, IncreaseId(id), IncreaseId(id + 1), std::make_shared<PathTunnel>(path), gather);
  }
  // The gather's calls due at the clock's now.
  void run_gather() { run_due_calls(later, quil_zav::cc::mono_now_us()); }
  void tick(quil_base::base::ScopedManualClock& clock) {
    clock->advance(10ms);
    run_gather();
    one.tick(clock, 0ms);
    two.tick(clock, 0ms);
  }

  std::shared_ptr<SharedPath> path = std::make_shared<SharedPath>();
  std::vector<std::pair<uint64_t, std::function<void()>>> later;
  std::shared_ptr<quil_zav::stream::package::FlushGather> gather;
  Pair one, two;
};

// Streams whose pacers share a gather send what each holds back in one call once it is
// due, never before, each stream's packages in their order; a stream gone meanwhile is
// passed over. (Each stream's own timer made a call per stream: 128 streams on one
// tunnel made four times the system calls of one stream moving the same bytes.)
TEST(PackageStreamSend, HeldPackagesOfStreamsOnOnePathLeaveInOneCallWhenDue) {
  for (const bool drop_one : {false, true}) {
    SCOPED_TRACE(drop_one ? "the first sender gone before its packages are due" : "both senders live");
    quil_base::base::ScopedManualClock clock;
    GatheredPairs g(acks_on_tick(true));
    // Warm: each writer gets a rate, so its pacer holds packages back.
    const Bytes warm(64 * 1024, 7);
    for (auto* p : {&g.one, &g.two}) ASSERT_TRUE(write_all(*p, clock, *p->a.stream, warm));
    for (int i = 0; i < 20; ++i) g.tick(clock);
    ASSERT_GT(g.one.a.stream->pacer_rate(), 0u);
    ASSERT_GT(g.two.a.stream->pacer_rate(), 0u);

    // A window's worth on each, with the clock still: the pacers hold some back.
    const Bytes more(256 * 1024, 9);
    for (auto* p : {&g.one, &g.two}) (void)p->a.stream->write(noop(), more);
    const size_t held1 = g.one.a.stream->held_packages();
    const size_t held2 = g.two.a.stream->held_packages();
    ASSERT_GT(held1, 0u);
    ASSERT_GT(held2, 0u);
    ASSERT_GT(g.gather->waiting(), 0u);
    g.path->calls.clear();
    (void)g.one.a.wire->take_sent();
    (void)g.two.a.wire->take_sent();

    // Not yet due: nothing leaves.
    g.gather->run(quil_zav::cc::mono_now_us());
    EXPECT_TRUE(g.path->calls.empty());
    EXPECT_EQ(g.one.a.stream->held_packages(), held1);
    EXPECT_EQ(g.two.a.stream->held_packages(), held2);

    if (drop_one) g.one.a.stream.reset();
    // All due at once: one call carries everything held.
    const uint64_t last = std::max(*g.two.a.stream->held_until(),
                                   drop_one ? 0 : g.one.a.stream->held_until().value_or(0));
    clock->advance(std::chrono::microseconds(last - quil_zav::cc::mono_now_us()));
    g.run_gather();
    ASSERT_EQ(g.path->calls.size(), 1u);
    const auto& ids = g.path->calls[0];
    EXPECT_EQ(size_t(std::count(ids.begin(), ids.end(), 2u)), drop_one ? 0u : held1);
    EXPECT_EQ(size_t(std::count(ids.begin(), ids.end(), 4u)), held2);
    EXPECT_EQ(g.two.a.stream->held_packages(), 0u);
    if (!drop_one) {
      EXPECT_EQ(g.one.a.stream->held_packages(), 0u);
    }
    for (auto* wire : {g.one.a.wire.get(), g.two.a.wire.get()}) {
      const auto sent = wire->take_sent();
      for (size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1].stream_pos, sent[i].stream_pos);
    }
    // What they carried arrives whole.
    if (!drop_one) {
      EXPECT_EQ(read_n(g.one, clock, *g.one.b.stream, warm.size() + more.size()).size(), warm.size() + more.size());
    }
  }
}

// ---- the stream end to end, back to back ----

// Random bytes each way through the wire arrive exact; then both close with FIN and
// FinAck, and each stream's task ends on the first tick on which both of its directions
// are closed (not before: one closed direction keeps it running).
TEST(PackageStreamTask, ExchangeThenCloseEndsBothTasks) {
  quil_base::base::ScopedManualClock clock;
  Pair p;
  Bytes ab(300 * 1024), ba(70 * 1024 + 5);
  std::mt19937 rng(5);
  for (auto& b : ab) b = static_cast<uint8_t>(rng());
  for (auto& b : ba) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE(write_all(p, clock, *p.a.stream, ab));
  EXPECT_EQ(read_n(p, clock, *p.b.stream, ab.size()), ab);
  ASSERT_TRUE(write_all(p, clock, *p.b.stream, ba));
  EXPECT_EQ(read_n(p, clock, *p.a.stream, ba.size()), ba);

  // a closes its write direction: b sees the end, a's writer closes on the FinAck.
  auto closing = p.a.stream->close(noop());
  EXPECT_FALSE(closing.has_value()) << "the FIN waits for its acknowledgement";
  for (int i = 0; i < 50 && p.a.stream->writer().state() != WriterState::Closed; ++i) p.tick(clock);
  EXPECT_EQ(p.a.stream->writer().state(), WriterState::Closed);
  EXPECT_EQ(read_n(p, clock, *p.b.stream, 1).size(), 0u) << "end of stream at b";
  for (int i = 0; i < 20; ++i) p.tick(clock);
  EXPECT_TRUE(p.a_running && p.b_running) << "a's reader and b's writer are still open";
  EXPECT_EQ(p.a.reports->closed + p.b.reports->closed, 0);

  ASSERT_TRUE(p.b.stream->shutdown(quil_zav::stream::ShutdownHow::Write, nullptr).has_value());
  for (int i = 0; i < 50 && (p.a_running || p.b_running); ++i) {
    p.tick(clock);
    // Reading the end lets a's reader close (b's did on its tick).
    (void)read_n(p, clock, *p.a.stream, 1);
  }
  EXPECT_FALSE(p.a_running);
  EXPECT_FALSE(p.b_running);
  EXPECT_EQ(p.a.reports->closed, 1);
  EXPECT_EQ(p.b.reports->closed, 1);
  EXPECT_TRUE(p.a.reports->breaks.empty());
  EXPECT_FALSE(p.a.stream->run_once(quil_zav::cc::mono_now_us())) << "an ended task stays ended";
  EXPECT_EQ(p.a.reports->closed, 1);
  EXPECT_TRUE(p.a.wire->take().empty());
}

// Nothing acknowledged for write_break_timeout: the stream reports "write break" once,
// its reads fail "stream broken", and its task ends. Until then it keeps resending.
TEST(PackageStreamTask, SilenceBreaksTheStream) {
  quil_base::base::ScopedManualClock clock;
  StreamConfig config;
  config.write_break_timeout = std::chrono::milliseconds(3000);
  Pair p(config);
  p.a.wire->drop = true;
  auto w = p.a.stream->write(noop(), text("into the void"));
  ASSERT_TRUE(w && *w);
  int ticks = 0;
  while (p.a_running && ticks < 2000) {
    p.tick(clock, 50ms);
    ++ticks;
  }
  ASSERT_FALSE(p.a_running) << "the stream never broke";
  EXPECT_GE(ticks * 50, 3000) << "not before the break time";
  ASSERT_EQ(p.a.reports->breaks.size(), 1u);
  EXPECT_EQ(p.a.reports->breaks[0], "write break");
  EXPECT_EQ(p.a.reports->closed, 0);
  EXPECT_GT(p.a.wire->take_sent().size(), 2u) << "the block was resent meanwhile";
  Bytes buf(8);
  auto r = p.a.stream->read(noop(), buf);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(r->error().text, "stream broken");
  EXPECT_FALSE(p.a.stream->run_once(quil_zav::cc::mono_now_us()));
  EXPECT_EQ(p.a.reports->breaks.size(), 1u);
}

// ---- after the close ----

// The answer a closed stream leaves behind for its container: a resent FIN (or data)
// within the final position is acknowledged there with FinAck, anything beyond it
// reset; acks and resets are not answered, so two closed ends never trade packages.
TEST(PackageStreamClosed, AnswersResentFinAtFinalPosition) {
  quil_base::base::ScopedManualClock clock;
  auto e = make_end("A", {}, IncreaseId(1), IncreaseId(2));
  EXPECT_EQ(e.stream->closed_package_handler(), nullptr) << "an open reader leaves nothing behind";
  ASSERT_TRUE(e.stream->on_package(data_package(0, "hello", SessionData::kFin)).has_value());
  Bytes buf(5);
  ASSERT_TRUE(e.stream->read(noop(), buf));
  (void)e.stream->read(noop(), buf);
  ASSERT_TRUE(std::holds_alternative<ReaderClosed>(e.stream->reader()->state()));
  auto late = e.stream->closed_package_handler();
  ASSERT_NE(late, nullptr);
  (void)e.wire->take_sent();

  struct Case {
    const char* name;
    SessionData pkg;
    std::optional<uint16_t> answer;  // flags of the answer, none for no answer
  };
  const Case cases[] = {
      {"resent FIN", data_package(0, "hello", SessionData::kFin), SessionData::kAck | SessionData::kFinAck},
      {"bare FIN at the end", data_package(5, "", SessionData::kFin), SessionData::kAck | SessionData::kFinAck},
      {"old data", data_package(1, "ell"), SessionData::kAck | SessionData::kFinAck},
      {"data beyond the end", data_package(5, "more"), SessionData::kReset},
      {"FIN beyond the end", data_package(3, "lo!", SessionData::kFin), SessionData::kReset},
      {"pure ack", data_package(0, "", SessionData::kAck | SessionData::kFinAck), std::nullopt},
      {"reset", data_package(0, "", SessionData::kReset), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [wire_pkg, n] = through_codec(c.pkg);
    auto r = late->on_package(wire_pkg, nullptr);
    ASSERT_TRUE(r.has_value());
    auto sent = e.wire->take_sent();
    if (!c.answer) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bits(sent[0]), *c.answer) << sent[0].to_string();
    EXPECT_EQ(sent[0].session_id, IncreaseId(2));
    EXPECT_TRUE(sent[0].payload.data.empty());
    if (*c.answer & SessionData::kAck) {
      EXPECT_EQ(sent[0].ack_stream_pos, 5u);
    }
  }
}

// The stream container keeps that answer once its package stream has closed (both
// directions, or a break) and routes the data packages the manager still hands the
// closed stream to it; a stream whose reader was still open keeps nothing.
TEST(PackageStreamClosed, ContainerRoutesLatePackagesToTheClosedStream) {
  auto x = stream_test::StreamStack::open("late-x");
  auto y = stream_test::StreamStack::open("late-y");
  auto tunnels = x->container_for(*y);
  enum class End { Closed, Broken, ReaderOpen };
  for (End how : {End::Closed, End::Broken, End::ReaderOpen}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto c = quil_zav::stream::StreamContainer::create(std::weak_ptr<quil_zav::stream::StreamHost>(x.host),
                                                       tunnels.container(), 80, IncreaseId(1), TempSeq(3));
    ASSERT_TRUE(c->enter_connecting({}));
    auto e = make_end(c->to_string(), {}, IncreaseId(1), IncreaseId(2));
    ASSERT_TRUE(c->install_provider(e.stream, 1, std::nullopt));
    ASSERT_TRUE(e.stream->on_package(data_package(0, "hello", SessionData::kFin)).has_value());
    if (how != End::ReaderOpen) e.stream->reader()->shutdown();
    (void)e.wire->take_sent();
    if (how == End::Broken)
      c->break_with_error(quil_base::Error(ErrorCode::Failed, "write break"), true, false);
    else
      c->on_closed(true);
    ASSERT_EQ(c->phase(), quil_zav::stream::StreamPhase::Closed);

    auto r = c->on_session_data(data_package(0, "hello", SessionData::kFin));
    ASSERT_TRUE(r.has_value());
    auto sent = e.wire->take_sent();
    if (how == End::ReaderOpen) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bits(sent[0]), SessionData::kAck | SessionData::kFinAck);
    EXPECT_EQ(sent[0].ack_stream_pos, 5u);
    // A SYN-ACK still meets the closed state's refusal.
    auto synack = data_package(0, "", SessionData::kSyn | SessionData::kAck);
    synack.syn_info = SessionSynInfo{TempSeq(3), IncreaseId(2), 0};
    EXPECT_FALSE(c->on_session_data(synack).has_value());
  }
}

// ---- latency ----

// A request and its reply need no tick: with no nagle wait a short write leaves with the
// write, and the receiver acknowledges short segments and every second full one at once,
// so both writers are empty again before the clock has moved. A lone full segment is
// acknowledged by the delayed-ack timer, still without a tick; with a nagle wait the
// request waits for the tick.
TEST(PackageStreamLatency, RequestReplyRoundTripNeedsNoTick) {
  struct Case {
    const char* name;
    size_t request, reply;
    std::chrono::milliseconds nagle{0};
  };
  const Case cases[] = {
      {"one byte each way", 1, 1},
      {"100 bytes out, one short of a segment back", 100, quil_zav::stream::package::kMss - 1},
      {"two full segments out", 2 * quil_zav::stream::package::kMss, 1},
      {"a lone full segment back", 1, quil_zav::stream::package::kMss},
      {"a nagle wait holds the request for the tick", 1, 1, 5ms},
  };
  const uint64_t M = quil_zav::stream::package::kMss;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    StreamConfig cfg;
    cfg.nagle_timeout = c.nagle;
    Pair p(cfg);
    const uint64_t start = quil_zav::cc::mono_now_us();
    std::mt19937 rng(static_cast<uint32_t>(c.request * 31 + c.reply));
    Bytes request(c.request), reply(c.reply);
    for (auto& x : request) x = static_cast<uint8_t>(rng());
    for (auto& x : reply) x = static_cast<uint8_t>(rng());

    // Writes `data` at one end and reads it at the other; with a nagle wait the bytes
    // show up only after ticks.
    auto deliver = [&](PackageStream& from, PackageStream& to, const Bytes& data) {
      auto w = from.write(noop(), data);
      ASSERT_TRUE(w && *w && **w == data.size());
      p.pump();
      if (c.nagle > 0ms) {
        EXPECT_FALSE(to.readable(noop()).has_value()) << "the bytes wait in the nagle buffer";
        for (int i = 0; i < 3 && !to.readable(noop()).has_value(); ++i) p.tick(clock, c.nagle);
      }
      Bytes got(data.size());
      auto r = to.read(noop(), got);
      ASSERT_TRUE(r && *r && **r == data.size());
      EXPECT_EQ(got, data);
    };
    deliver(*p.a.stream, *p.b.stream, request);
    deliver(*p.b.stream, *p.a.stream, reply);
    EXPECT_EQ(p.a.stream->writer().pending(), 0u) << "the request is acknowledged";
    if (c.nagle > 0ms) continue;
    EXPECT_EQ(quil_zav::cc::mono_now_us(), start) << "no time passed, no tick ran";
    if (c.reply == M) {
      EXPECT_EQ(p.b.stream->writer().pending(), M) << "a lone full segment waits for the delayed ack";
      clock->advance(cfg.delayed_ack);
      p.run_due(quil_zav::cc::mono_now_us());
      p.pump();
    }
    EXPECT_EQ(p.b.stream->writer().pending(), 0u) << "the reply is acknowledged";
  }
}

// A short request that wakes a waiting reader: its acknowledgement waits for the task
// the reader runs, and the reply that task writes carries it (one package back instead
// of a reply and a bare Ack). Without a reply, a bare Ack follows the task's turn; a
// FIN, full segments, a request nobody waits for, or a stream with no executor to run
// the reader on are acknowledged at the batch's end as before.
TEST(PackageStreamLatency, ShortRequestsAckRidesOnTheReply) {
  const std::string full(quil_zav::stream::package::kMss, 'f');
  struct Case {
    const char* name;
    std::vector<std::string> request;  // payloads, in order from 0
    bool fin = false;                  // the last one ends the peer's stream
    bool waiting = true;               // a reader waits for the request
    bool replies = true;               // the woken task writes a reply
    bool post = true;                  // the stream can run its reader's task
    bool rides = true;                 // expected: the reply carries the ack
  };
  const Case cases[] = {
      {"one byte answered", {"q"}},
      {"two short ones in one batch answered", {"abc", "defg"}},
      {"one byte not answered", {"q"}, false, true, false, true, false},
      {"nobody reads", {"q"}, false, false, true, true, false},
      {"end of stream", {"q"}, true, true, true, true, false},
      {"two full segments", {full, full}, false, true, true, true, false},
      {"no executor", {"q"}, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    End e;
    std::vector<std::function<void()>> posted;
    PackageStream::Events ev;
    ev.run_after = [](std::chrono::microseconds, std::function<void()>) {};
    if (c.post) ev.post = [&posted](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    e.stream = PackageStream::create_detached("B", {}, e.wire, IncreaseId(2), IncreaseId(1), std::move(ev));
    // The first tick's ack (pending since creation) is not what is tested.
    e.stream->send_packages([] {
      quil_zav::stream::package::Packages one(1);
      one[0].flags = SessionData::kAck;
      return one;
    }());
    (void)e.wire->take_sent();
    ASSERT_FALSE(e.stream->reader()->ack_to_carry());

    int woken = 0;
    if (c.waiting) {
      auto r = e.stream->readable([&] {
        ++woken;
        if (c.replies) {
          ASSERT_TRUE(e.stream->write(noop(), text("reply")).has_value());
        }
      });
      ASSERT_FALSE(r.has_value()) << "the reader waits";
    }
    uint64_t end = 0;
    {
      const quil_base::async::RecvBatch batch;
      for (size_t i = 0; i < c.request.size(); ++i) {
        const bool last = i + 1 == c.request.size();
        auto pkg = data_package(end, c.request[i],
                                quil_zav::stream::package::kPayloadFlag | (c.fin && last ? SessionData::kFin : 0));
        end += c.request[i].size();
        ASSERT_TRUE(e.stream->on_package(through_codec(pkg).first).has_value());
      }
    }
    auto sent = e.wire->take_sent();
    const bool waits = c.rides || (c.waiting && !c.replies && c.post);
    EXPECT_EQ(posted.size(), waits ? 1u : 0u);
    if (waits) {
      EXPECT_TRUE(sent.empty()) << "the ack waits for the woken task";
      EXPECT_EQ(woken, 0) << "the reader is woken on its executor";
      for (auto& fn : std::exchange(posted, {})) fn();
      sent = e.wire->take_sent();
    }
    EXPECT_EQ(woken, c.waiting ? 1 : 0);
    // One acknowledgement, whichever package carries it; the reply otherwise goes alone.
    std::vector<SessionData> acks;
    size_t replies = 0;
    for (const auto& s : sent) {
      if (bits(s) & SessionData::kAck) acks.push_back(s);
      if (!s.payload.data.empty()) ++replies;
    }
    EXPECT_EQ(replies, c.waiting && c.replies ? 1u : 0u);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack_stream_pos, end);
    EXPECT_EQ(acks[0].session_id, IncreaseId(1));
    if (c.rides) {
      EXPECT_EQ(sent.size(), 1u) << "one package answers the request";
      EXPECT_EQ(acks[0].payload.data, text("reply"));
      EXPECT_EQ(bits(acks[0]) & quil_zav::stream::package::kPayloadFlag, quil_zav::stream::package::kPayloadFlag);
    } else {
      EXPECT_TRUE(acks[0].payload.data.empty()) << "a bare Ack: " << acks[0].to_string();
    }
    EXPECT_FALSE(e.stream->reader()->ack_to_carry());
  }
}

// A peer takes a reply that carries the acknowledgement as data and as the
// acknowledgement alike: its reader gets the bytes, its writer confirms the request, and
// nothing is judged lost or sent again (the carried ack is no duplicate).
TEST(PackageStreamLatency, AReplyCarryingTheAckConfirmsTheRequest) {
  quil_base::base::ScopedManualClock clock;
  Pair p;
  std::vector<std::function<void()>> posted;
  {
    PackageStream::Events ev;
    ev.run_after = [](std::chrono::microseconds, std::function<void()>) {};
    ev.post = [&posted](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    p.b.stream = PackageStream::create_detached("B", {}, p.b.wire, IncreaseId(2), IncreaseId(1), std::move(ev));
  }
  // The opening acks both ways.
  p.tick(clock);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(p.b.stream->readable([&] { (void)p.b.stream->write(noop(), text("pong")); }).has_value());
    auto w = p.a.stream->write(noop(), text("ping"));
    ASSERT_TRUE(w && *w && **w == 4);
    {
      const quil_base::async::RecvBatch batch;
      for (auto& pkg : p.a.wire->take()) ASSERT_TRUE(p.b.stream->on_package(pkg).has_value());
    }
    ASSERT_EQ(posted.size(), 1u);
    for (auto& fn : std::exchange(posted, {})) fn();
    auto back = p.b.wire->take();
    size_t data = 0;
    for (const auto& pkg : back) {
      if (!pkg.payload.data.empty()) ++data;
      if (!(pkg.flags & SessionData::kAckPackageId)) {
        EXPECT_FALSE(pkg.payload.data.empty()) << "no bare package besides estimate answers: " << pkg.to_string();
      }
    }
    EXPECT_EQ(data, 1u);
    for (auto& pkg : back) ASSERT_TRUE(p.a.stream->on_package(pkg).has_value());
    EXPECT_EQ(p.a.stream->writer().pending(), 0u) << "the reply confirmed the request";
    Bytes got(16);
    auto r = p.a.stream->read(noop(), std::span<uint8_t>(got.data(), 4));
    ASSERT_TRUE(r && *r && **r == 4);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), text("pong"));
    Bytes req(4);
    ASSERT_TRUE(p.b.stream->read(noop(), req).has_value());
    // A's own ack of the reply: sent at once here (A has no executor to wait on).
    p.pump();
    clock->advance(1ms);
  }
  const auto stats = p.a.stream->writer().stats();
  EXPECT_EQ(stats.fast_lost, 0u);
  EXPECT_EQ(stats.resent, 0u);
  EXPECT_EQ(p.b.stream->writer().stats().resent, 0u);
}

}  // namespace

}  // namespace package_stream_test
