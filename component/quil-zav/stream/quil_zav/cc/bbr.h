#pragma once
// BBR: a model-based controller. It estimates the bottleneck bandwidth (a windowed
// maximum of delivery-rate samples over 10 rounds) and the minimum RTT, and sets the
// window to a gain times their product (the BDP). Modes: Startup (high gain until the
// bandwidth stops growing), Drain (empties the queue Startup built), ProbeBw (cycles its
// pacing gain to probe for more bandwidth), ProbeRtt (a small window for a while, so the
// minimum RTT can be measured again once it is 10 s old).
//
// Every `now` and every marker is a local monotonic instant in microseconds: `on_send`
// gets the send instant of the last package of a batch, `on_ack` the instant the newest
// block the acknowledgement confirms went on air. Rounds are counted by these markers.
#include <array>
#include <cstdint>
#include <optional>

#include "quil_zav/cc/cc.h"

namespace quil_zav::cc {

enum class BbrMode : uint8_t { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };
enum class BbrRecovery : uint8_t { NotInRecovery = 0, Conservation = 1, Growth = 2 };

const char* to_string(BbrMode m);
const char* to_string(BbrRecovery r);

// The largest value seen over the last `window` rounds, kept as three (round, value)
// samples: the best, and two later candidates that take over as the best ages out.
class WindowedMaxFilter {
 public:
  struct Sample {
    uint64_t round = 0;
    uint64_t value = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
  };

  explicit WindowedMaxFilter(uint64_t window) : window_(window) {}
  void update(uint64_t round, uint64_t value);
  void reset(uint64_t round, uint64_t value) { samples_.fill(Sample{round, value}); }
  void clear() { samples_.fill(Sample{}); }
  uint64_t best() const { return samples_[0].value; }
  const std::array<Sample, 3>& samples() const { return samples_; }

 private:
  uint64_t window_;
  std::array<Sample, 3> samples_{};
};

class Bbr final : public CongestionControl {
 public:
  static constexpr uint64_t kFilterRounds = 10;
  // The time one send quantum spans at the pacing rate, and the largest quantum.
  static constexpr Micros kQuantumTime{1000};
  static constexpr uint64_t kMaxQuantum = 65536;
  // Startup's window gain: two estimated BDPs (plus the ack excess) while it paces at
  // high_gain. At high_gain BDPs its last round keeps almost three BDPs in flight, more
  // than a path with a queue of one BDP holds, and most of that round is dropped: every
  // transfer then opened with hundreds of holes to repair. Two BDPs still let the
  // delivery rate double each round, so Startup grows as fast.
  static constexpr float kStartupCwndGain = 2.0f;

  // Created now (`mono_now_us()`); the random source takes `config.rng_seed`, or a seed
  // from the system when that is 0.
  Bbr(uint64_t mss, const BbrConfig& config);
  // Created at `now`; `seed` drives the choice of the first ProbeBw phase (the
  // configuration's rng_seed is not read).
  Bbr(uint64_t mss, const BbrConfig& config, uint64_t now, uint64_t seed);

  void on_send(uint64_t now, uint64_t bytes, uint64_t marker) override;
  // The bandwidth estimate (best of the filter), bytes per second.
  uint64_t pacing_rate() const override;
  uint64_t cwnd() const override;
  // `now` dates the minimum RTT.
  void on_rtt_sample(Micros min_rtt, Micros rto, Micros delay, bool app_limited, uint64_t now) override;
  // Without a delivery-rate sample of the caller's: the bandwidth sample is the slower
  // of the last send batch's rate and this acknowledgement's rate.
  void on_ack(uint64_t in_flight, uint64_t acked, bool has_marker, uint64_t marker, uint64_t now,
              bool app_limited) override;
  // The same with the caller's delivery-rate sample: bytes confirmed over an interval
  // measured from when the newest confirmed block went on air (the package stream keeps
  // that state per block). A sample over less than the minimum RTT cannot be a round
  // trip's delivery (acknowledgements bunched on the way) and is not used; nor is one
  // with no interval, nor none at all.
  void on_ack_with_rate(const AckSample& ack) override;
  // A pacer that sends at the bandwidth estimate itself never lets BBR see a higher
  // delivery rate, so Startup could not grow and Drain could not drain: it sends at the
  // gain-scaled rate (high gain in Startup, the cycle's gain in ProbeBw) once there is one.
  uint64_t paced_rate() const override { return pacing_rate_value_ > 0 ? pacing_rate_value_ : pacing_rate(); }
  void on_loss(uint64_t lost) override;
  // Nothing: a hole repaired before its time-out is no sign of congestion to a
  // controller that models the path (random loss would hold the window in recovery);
  // the bandwidth and round-trip samples carry the path's state.
  void on_fast_loss(uint64_t) override {}
  Micros on_rto_timeout(Micros rto, uint64_t lost) override;
  void on_tick(uint64_t now) override;

  // The window for gain `g`: g x min RTT x bandwidth, at least the minimum window; the
  // initial window while either factor is still unknown.
  uint64_t target_window(float g) const;
  // What the sender puts out at once at the pacing rate: what the rate sends in
  // kQuantumTime, within two segments and kMaxQuantum.
  uint64_t send_quantum() const;
  // Room the window keeps beyond the BDP for the bursts the sender and the receiver work
  // in: three send quanta (one being sent, one in flight, one being acknowledged), on a
  // path whose minimum RTT is below kQuantumTime. Where the round trip is a few tens of
  // microseconds (loopback, a LAN) the BDP is a handful of segments, less than what one
  // wake-up of the sender or the receiver moves, and a window of gain x BDP alone would
  // hold the flow to a fraction of the path's rate, which the bandwidth samples then
  // confirm round after round. On longer paths the BDP covers the quanta: 0.
  uint64_t quantization_budget() const;
  // The flight a draining phase (Drain, and a ProbeBw phase of gain below 1) waits for:
  // one BDP, and on a path whose minimum RTT is below kQuantumTime also the
  // quantization budget and the ack height. There the sender and the receiver move a
  // send quantum per wake-up and acknowledge in bunches whatever the pacing gain, so the
  // flight never falls to the BDP alone (a few segments): judged against it, the
  // draining phase of gain 0.75 would never end and every later phase would keep its
  // gain, holding the flow at three quarters of its estimate, which the next bandwidth
  // samples then confirm lower still.
  uint64_t drain_target() const;
  // The first ProbeBw phase for a random byte: 0 or 2..7, never the draining phase 1.
  static uint8_t probe_bw_start_index(uint8_t random_byte);

  // Read-only views for statistics, the simulator and tests.
  BbrMode mode() const { return mode_; }
  BbrRecovery recovery() const { return recovery_; }
  uint64_t max_bw() const { return max_bw_.best(); }
  const WindowedMaxFilter& max_bw_filter() const { return max_bw_; }
  const WindowedMaxFilter& max_ack_height_filter() const { return max_ack_height_; }
  Micros min_rtt() const { return Micros{static_cast<int64_t>(min_rtt_us_)}; }
  uint64_t round_count() const { return round_count_; }
  float pacing_gain() const { return pacing_gain_; }
  float cwnd_gain() const { return cwnd_gain_; }
  uint8_t cycle_index() const { return cycle_index_; }
  bool is_at_full_bandwidth() const { return full_bw_; }
  uint64_t recovery_window() const { return recovery_window_; }
  uint64_t pacing_rate_value() const { return pacing_rate_value_; }
  uint64_t raw_cwnd() const { return cwnd_; }
  uint64_t min_cwnd() const { return min_cwnd_; }
  uint64_t init_cwnd() const { return init_cwnd_; }
  uint64_t lost_bytes() const { return lost_bytes_; }
  uint64_t rounds_without_growth() const { return rounds_without_growth_; }
  std::optional<uint64_t> exit_probe_rtt_at() const { return exit_probe_rtt_at_; }
  std::optional<uint64_t> min_rtt_timestamp() const { return min_rtt_timestamp_; }

 private:
  // What an acknowledgement does after its bandwidth sample, step by step in this order.
  void on_ack_rest(const AckSample& ack);
  // The bookkeeping of the acknowledged totals, before the bandwidth sample.
  void count_ack(uint64_t acked, uint64_t now);
  void take_bw_sample(uint64_t bw, bool app_limited);
  // The bytes newly acknowledged beyond what the estimate explains since the current
  // aggregation epoch began (the epoch restarts once the estimate explains it all).
  struct Aggregation {
    uint64_t newly = 0;   // bytes this acknowledgement newly counts
    uint64_t excess = 0;  // the epoch's bytes beyond the estimate
  };
  Aggregation track_ack_aggregation(uint64_t now);
  // Takes the acknowledgement's marker; true when it starts a new round.
  bool update_round(const AckSample& ack, uint64_t newly);
  void update_recovery_state(bool round_start);
  void advance_probe_bw_phase(uint64_t now, uint64_t in_flight);
  void check_full_bandwidth(bool round_start, bool app_limited);
  void check_drain(uint64_t now, uint64_t in_flight);
  void update_probe_rtt(const AckSample& ack, bool round_start);
  void update_pacing_rate();
  void update_cwnd(uint64_t acked, uint64_t excess);
  void update_recovery_window(uint64_t in_flight, uint64_t acked);
  // The minimum RTT was stamped and its stamp is more than min_rtt_window before `now`.
  bool min_rtt_stamp_expired(uint64_t now) const;
  void enter_probe_bw(uint64_t now);
  uint64_t probe_rtt_window() const;
  uint8_t random_byte();
  static uint64_t seed_for(const BbrConfig& config);

  BbrConfig config_;
  uint64_t mss_;
  uint64_t min_cwnd_;
  uint64_t init_cwnd_;
  uint64_t cwnd_;
  BbrMode mode_ = BbrMode::Startup;
  BbrRecovery recovery_ = BbrRecovery::NotInRecovery;
  uint64_t recovery_window_ = 0;
  float pacing_gain_;
  float cwnd_gain_;
  float high_gain_;
  float high_cwnd_gain_;
  float drain_gain_;
  uint8_t cycle_index_ = 0;
  std::optional<uint64_t> last_cycle_start_;
  uint64_t min_rtt_us_ = 0;  // 0 = none yet
  std::optional<uint64_t> min_rtt_timestamp_;
  std::optional<uint64_t> exit_probe_rtt_at_;
  uint64_t total_sent_ = 0;
  uint64_t prev_total_sent_ = 0;
  std::optional<uint64_t> sent_time_;
  std::optional<uint64_t> prev_sent_time_;
  uint64_t total_acked_ = 0;
  uint64_t prev_total_acked_ = 0;
  std::optional<uint64_t> acked_time_;
  std::optional<uint64_t> prev_acked_time_;
  WindowedMaxFilter max_bw_{kFilterRounds};
  uint64_t round_count_ = 0;
  uint64_t current_round_end_ = 0;
  uint64_t max_sent_marker_ = 0;
  uint64_t max_acked_marker_ = 0;
  uint64_t end_recovery_at_ = 0;
  uint64_t lost_bytes_ = 0;
  uint64_t prior_in_flight_ = 0;
  uint64_t acked_for_slow_start_ = 0;
  uint64_t last_acked_total_ = 0;
  uint64_t agg_epoch_start_;
  uint64_t agg_epoch_bytes_ = 0;
  WindowedMaxFilter max_ack_height_{kFilterRounds};
  uint64_t bw_at_last_round_ = 0;
  uint64_t rounds_without_growth_ = 0;
  bool full_bw_ = false;
  uint64_t pacing_rate_value_ = 0;
  uint64_t rng_state_;
};

}  // namespace quil_zav::cc
