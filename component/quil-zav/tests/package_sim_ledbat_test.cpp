// The delay-based controller on a package stream through the virtual-time network: alone
// it fills a 10 Mbit/s, 40 ms path while holding the bottleneck queue near its target;
// against a loss-based AIMD flow that fills the FIFO it yields the link within seconds,
// and takes it back once that flow stops. Every package passes the real box codec. The
// measured figures are printed beside their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quil_zav/cc/ledbat.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/write.h"
#include "sim_net.h"

namespace {
using namespace std::chrono_literals;
using quil_zav::cc::CcConfig;
using quil_zav::cc::CcState;
using quil_zav::cc::Ledbat;
using sim_link::LinkDatagram;
using sim_link::LinkFaults;
using sim_net::Net;
using sim_net::Nanos;

// 10 Mbit/s, 20 ms each way, a FIFO of 600 ms at the rate.
constexpr uint64_t kRate = 1'250'000;
constexpr auto kOneWay = 20ms;
constexpr size_t kFifo = kRate * 600 / 1000;
constexpr uint32_t kLedbatFlow = 1;
constexpr uint32_t kAimdFlow = 2;
constexpr uint64_t kSeed = 20261216;

LinkFaults bottleneck() { return LinkFaults{.delay = kOneWay, .rate = kRate, .queue_limit = kFifo}; }

quil_zav::stream::StreamConfig ledbat_stream() {
  quil_zav::stream::StreamConfig c;
  c.cc = CcConfig::ledbat_default();
  return c;
}

// ---- the competitor: a Reno-like AIMD flow ----
//
// The sender always has data: numbered segments, at most cwnd (in segments)
// unacknowledged. Slow start adds one segment per ack up to ssthresh, then one segment
// per window. A segment still unacknowledged when one three numbers later is acked is
// lost: the window halves, once per round (until a segment sent after the loss is
// acked). Nothing is resent (the flow only has to fill the queue); a silence of 1 s (or
// 4 smoothed RTTs when longer) restarts at one segment. The receiver acks every segment.
constexpr uint32_t kAimdPayload = 1292;
constexpr uint32_t kAimdSegment = kAimdPayload + 48;  // about a package box's overhead
constexpr uint32_t kAimdAckSize = 48;

struct AimdWire {
  enum Kind : uint8_t { Data = 1, Ack = 2 };
  static std::vector<uint8_t> encode(Kind kind, uint64_t seq, uint32_t size) {
    std::vector<uint8_t> b(size, 0);
    b[0] = kind;
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(seq >> (8 * i));
    return b;
  }
  static std::optional<std::pair<Kind, uint64_t>> decode(std::span<const uint8_t> b) {
    if (b.size() < 9 || (b[0] != Data && b[0] != Ack)) return std::nullopt;
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq |= uint64_t{b[1 + i]} << (8 * i);
    return std::pair{static_cast<Kind>(b[0]), seq};
  }
};

class AimdSender {
 public:
  using Send = std::function<void(std::vector<uint8_t>)>;
  explicit AimdSender(Send send) : send_(std::move(send)) {}

  void start(uint64_t now) {
    running_ = true;
    last_progress_ = now;
    pump(now);
  }
  // No new segments; acks of those on the way are still taken.
  void stop() { running_ = false; }
  bool running() const { return running_; }

  void on_ack(uint64_t now, uint64_t seq) {
    auto it = outstanding_.find(seq);
    if (it == outstanding_.end()) return;  // counted lost already
    const uint64_t rtt = now - it->second;
    srtt_ = srtt_ == 0 ? rtt : (7 * srtt_ + rtt) / 8;
    outstanding_.erase(it);
    last_progress_ = now;
    if (seq >= recovery_end_) cwnd_ += cwnd_ < ssthresh_ ? 1.0 : 1.0 / cwnd_;
    bool lost = false;
    while (!outstanding_.empty() && outstanding_.begin()->first + 3 <= seq) {
      outstanding_.erase(outstanding_.begin());
      lost = true;
    }
    if (lost && seq >= recovery_end_) {
      ssthresh_ = std::max(cwnd_ / 2, 2.0);
      cwnd_ = ssthresh_;
      recovery_end_ = next_seq_;
      ++loss_events_;
    }
    pump(now);
  }

  // The silence rule, then whatever the window allows.
  void on_timer(uint64_t now) {
    const uint64_t limit = std::max<uint64_t>(1'000'000, 4 * srtt_);
    if (!outstanding_.empty() && now - last_progress_ > limit) {
      outstanding_.clear();
      ssthresh_ = std::max(cwnd_ / 2, 2.0);
      cwnd_ = 1;
      recovery_end_ = next_seq_;
      last_progress_ = now;
    }
    pump(now);
  }

  double cwnd() const { return cwnd_; }
  uint64_t loss_events() const { return loss_events_; }

 private:
  void pump(uint64_t now) {
    while (running_ && static_cast<double>(outstanding_.size()) < cwnd_) {
      const uint64_t seq = next_seq_++;
      outstanding_.emplace(seq, now);
      send_(AimdWire::encode(AimdWire::Data, seq, kAimdSegment));
    }
  }

  Send send_;
  bool running_ = false;
  double cwnd_ = 2;
  double ssthresh_ = 1e9;
  uint64_t next_seq_ = 0;
  uint64_t recovery_end_ = 0;
  uint64_t srtt_ = 0;
  uint64_t last_progress_ = 0;
  uint64_t loss_events_ = 0;
  std::map<uint64_t, uint64_t> outstanding_;  // seq -> send instant
};

// The AIMD pair on ends `a` -> `b` of the net, over its own flow through the same links.
class AimdFlow {
 public:
  AimdFlow(Net& net, int a, int b) : net_(net), a_(a), b_(b), sender_([this](std::vector<uint8_t> d) {
                                                               net_.send(a_, b_, LinkDatagram{std::move(d), kAimdFlow});
                                                             }) {
    net_.on_receive(b_, kAimdFlow, [this](int, LinkDatagram d) {
      auto m = AimdWire::decode(d.data);
      if (!m || m->first != AimdWire::Data) return;
      payload_bytes_ += kAimdPayload;
      net_.send(b_, a_, LinkDatagram{AimdWire::encode(AimdWire::Ack, m->second, kAimdAckSize), kAimdFlow});
    });
    net_.on_receive(a_, kAimdFlow, [this](int, LinkDatagram d) {
      auto m = AimdWire::decode(d.data);
      if (m && m->first == AimdWire::Ack) sender_.on_ack(quil_zav::cc::mono_now_us(), m->second);
    });
  }
  AimdFlow(const AimdFlow&) = delete;
  AimdFlow& operator=(const AimdFlow&) = delete;

  void start_at(Nanos t) {
    net_.at(net_.start() + t, a_, [this] {
      sender_.start(quil_zav::cc::mono_now_us());
      tick();
    });
  }
  void stop_at(Nanos t) {
    net_.at(net_.start() + t, a_, [this] { sender_.stop(); });
  }
  // Payload bytes that reached the receiver.
  uint64_t payload_bytes() const { return payload_bytes_; }
  const AimdSender& sender() const { return sender_; }

 private:
  void tick() {
    if (!sender_.running()) return;
    sender_.on_timer(quil_zav::cc::mono_now_us());
    net_.after(10ms, a_, [this] { tick(); });
  }

  Net& net_;
  const int a_, b_;
  AimdSender sender_;
  uint64_t payload_bytes_ = 0;
};

// ---- the LEDBAT stream and what is measured ----

struct Sample {
  double t;                 // seconds of virtual time
  uint64_t ledbat_bytes;    // received in order (what the application can read)
  uint64_t aimd_bytes;      // payload delivered
  double queue_ms;          // bottleneck queue delay a datagram offered now would wait
  double ledbat_view_ms;    // the controller's own queuing delay (current - base)
  uint64_t cwnd;
};

class LedbatScenario {
 public:
  LedbatScenario() {
    // Both clocks on whole seconds, so the microsecond times the streams see do not carry
    // the real clock's sub-microsecond fraction into the run (runs stay equal). The links
    // keep their own times, and every stream sees the same shift.
    auto& clock = net_.clock();
    const auto mono = clock.mono_now();
    clock.advance(std::chrono::ceil<std::chrono::seconds>(mono.time_since_epoch()) - mono.time_since_epoch());
    clock.set_wall(std::chrono::floor<std::chrono::seconds>(clock.wall_now()));
    a_ = net_.add_end("sender");
    b_ = net_.add_end("receiver");
    net_.connect(a_, b_, bottleneck(), bottleneck(), kSeed);
    pair_ = sim_net::StreamPair::open(net_, a_, b_, kLedbatFlow, ledbat_stream());
    writer_ = std::make_shared<sim_net::BulkWriter>(pair_.a, kSeed, 0, false);
    reader_ = std::make_shared<sim_net::PatternReader>(pair_.b, kSeed);
    writer_->start();
    reader_->start();
    sample_every(10ms);
  }

  Net& net() { return net_; }
  int a() const { return a_; }
  int b() const { return b_; }
  AimdFlow& add_aimd() {
    aimd_ = std::make_unique<AimdFlow>(net_, a_, b_);
    return *aimd_;
  }
  void run_to(Nanos t) { net_.run_until(net_.start() + t); }
  const std::vector<Sample>& samples() const { return samples_; }
  const sim_net::PatternReader& reader() const { return *reader_; }
  const sim_net::SimStream& sender_end() const { return *pair_.a; }

  // Sample with the largest time <= t.
  const Sample& at(double t) const {
    auto it = std::upper_bound(samples_.begin(), samples_.end(), t, [](double v, const Sample& s) { return v < s.t; });
    return *std::prev(it);
  }
  // Goodput of the LEDBAT stream over [from, to) as a share of the link rate.
  double ledbat_goodput(double from, double to) const {
    return double(at(to).ledbat_bytes - at(from).ledbat_bytes) / ((to - from) * double(kRate));
  }
  // The LEDBAT stream's share of what both flows delivered over [from, to).
  double ledbat_share(double from, double to) const {
    const double l = double(at(to).ledbat_bytes - at(from).ledbat_bytes);
    const double m = double(at(to).aimd_bytes - at(from).aimd_bytes);
    return l + m > 0 ? l / (l + m) : 0;
  }
  // Mean of a sampled figure over [from, to).
  template <class F>
  double mean(double from, double to, F f) const {
    double sum = 0;
    size_t n = 0;
    for (const auto& s : samples_)
      if (s.t >= from && s.t < to) sum += f(s), ++n;
    return n ? sum / double(n) : 0;
  }
  // The stream moved only correct bytes and never broke.
  void expect_clean() const {
    EXPECT_FALSE(reader_->mismatch().has_value()) << "byte " << *reader_->mismatch() << " differs";
    EXPECT_FALSE(reader_->error().has_value()) << *reader_->error();
    EXPECT_FALSE(writer_->error().has_value()) << *writer_->error();
    EXPECT_TRUE(pair_.a->report().breaks.empty());
    EXPECT_EQ(pair_.a->report().decode_errors + pair_.b->report().decode_errors, 0u);
  }

 private:
  void sample_every(Nanos period) {
    net_.after(period, Net::kNoEnd, [this, period] {
      Sample s{};
      s.t = std::chrono::duration<double>(net_.elapsed()).count();
      s.ledbat_bytes = pair_.b->stream().reader()->contiguous_end();
      s.aimd_bytes = aimd_ ? aimd_->payload_bytes() : 0;
      s.queue_ms = std::chrono::duration<double, std::milli>(net_.model(a_, b_).queue_delay(net_.now())).count();
      auto& w = pair_.a->stream().writer();
      s.cwnd = w.cwnd();
      s.ledbat_view_ms = w.with_cc([](const CcState& st) {
        const auto* l = dynamic_cast<const Ledbat*>(&st.cc());
        if (!l || l->base_delay() == Ledbat::kNoSample) return -1.0;
        return double(l->current_delay() - l->base_delay()) / 1000.0;
      });
      samples_.push_back(s);
      sample_every(period);
    });
  }

  Net net_;
  int a_ = 0, b_ = 0;
  sim_net::StreamPair pair_;
  std::shared_ptr<sim_net::BulkWriter> writer_;
  std::shared_ptr<sim_net::PatternReader> reader_;
  std::unique_ptr<AimdFlow> aimd_;
  std::vector<Sample> samples_;
};

// The controller's delay sample is half the measured round trip, and all the queuing is
// on the data path: its own queuing delay settles near its 100 ms target while the
// bottleneck holds about twice that.
TEST(PackageSimLedbat, AloneFillsTheLinkAndHoldsTheQueueNearTarget) {
  LedbatScenario sc;
  ASSERT_TRUE(sc.sender_end().stream().writer().with_cc(
      [](const CcState& s) { return dynamic_cast<const Ledbat*>(&s.cc()) != nullptr; }));
  sc.run_to(20s);
  const double goodput = sc.ledbat_goodput(5, 20);
  const double view = sc.mean(5, 20, [](const Sample& s) { return s.ledbat_view_ms; });
  const double queue = sc.mean(5, 20, [](const Sample& s) { return s.queue_ms; });
  const double cwnd = sc.mean(5, 20, [](const Sample& s) { return double(s.cwnd); });
  std::printf("[ledbat alone, 5-20 s] goodput %.1f %% of 10 Mbit/s (>= 85 %%); queuing delay as the controller "
              "sees it %.1f ms (100 +- 25 ms); bottleneck queue %.1f ms (2 x (100 +- 25) ms); mean cwnd %.0f B\n",
              goodput * 100, view, queue, cwnd);
  EXPECT_GE(goodput, 0.85);
  EXPECT_NEAR(view, 100, 25);
  EXPECT_NEAR(queue, 200, 50);
  sc.expect_clean();
}

TEST(PackageSimLedbat, YieldsToAQueueFillingAimdFlowAndTakesTheLinkBack) {
  constexpr double kJoin = 5, kLeave = 15;
  LedbatScenario sc;
  auto& aimd = sc.add_aimd();
  aimd.start_at(5s);
  aimd.stop_at(15s);
  sc.run_to(27s);

  const double before = sc.ledbat_goodput(kJoin - 2, kJoin);
  const double share = sc.ledbat_share(kJoin + 4, kJoin + 5);
  const double queue_during = sc.mean(kJoin + 4, kLeave, [](const Sample& s) { return s.queue_ms; });
  // The first second-long window after the AIMD flow stopped in which LEDBAT reached
  // 70 % of the link.
  std::optional<double> regained;
  for (double t = kLeave; t + 1 <= kLeave + 10 + 1e-9 && !regained; t += 0.1)
    if (sc.ledbat_goodput(t, t + 1) >= 0.70) regained = t + 1 - kLeave;
  const double after = sc.ledbat_goodput(kLeave + 9, kLeave + 10);
  std::printf("[ledbat vs aimd] before %.1f %% of the link; share 4-5 s after the AIMD flow joined %.1f %% "
              "(<= 15 %%); queue meanwhile %.0f ms (FIFO 600 ms), AIMD halvings %llu; after it left: 70 %% "
              "reached after %.1f s (<= 10 s; -1: never), goodput 9-10 s after %.1f %%\n",
              before * 100, share * 100, queue_during, static_cast<unsigned long long>(aimd.sender().loss_events()),
              regained.value_or(-1.0), after * 100);
  for (int s = int(kJoin); s < int(kLeave) + 10; ++s)
    std::printf("  [%2d-%2d s] ledbat %5.1f %% aimd %5.1f %% of the link, queue %5.0f ms, ledbat view %5.0f ms\n", s,
                s + 1, sc.ledbat_goodput(s, s + 1) * 100,
                double(sc.at(s + 1).aimd_bytes - sc.at(s).aimd_bytes) / double(kRate) * 100,
                sc.mean(s, s + 1, [](const Sample& x) { return x.queue_ms; }),
                sc.mean(s, s + 1, [](const Sample& x) { return x.ledbat_view_ms; }));
  // The competitor really fills the FIFO: it loses at its tail and halves.
  EXPECT_GT(sc.net().model(sc.a(), sc.b()).flow_stats(kAimdFlow).queue_dropped, 0u);
  EXPECT_GT(aimd.sender().loss_events(), 0u);
  EXPECT_LE(share, 0.15);
  ASSERT_TRUE(regained.has_value());
  EXPECT_LE(*regained, 10.0);
  sc.expect_clean();
}

}  // namespace
