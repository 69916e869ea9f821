#include "quil_zav/cc/bbr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace quil_zav::cc {
namespace cc_bbr {
namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A double to u64, saturating; negative or NaN gives 0.
uint64_t to_u64_sat(double v) {
  if (!(v > 0.0)) return 0;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (v >= kLimit) return kU64Max;
  return static_cast<uint64_t>(v);
}

uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return kU64Max;
  return r;
}

uint64_t bbr_mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return kU64Max;
  return r;
}

// a x b / c without intermediate overflow, saturating; c must not be 0.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
  return r > kU64Max ? kU64Max : static_cast<uint64_t>(r);
}

// Bytes over an interval in microseconds, as bytes per second.
uint64_t rate_of(uint64_t bytes, uint64_t interval_us) { return mul_div(bytes, 1'000'000, interval_us); }

uint64_t seed_from_system() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace
}  // namespace cc_bbr

const char* to_string(BbrMode m) {
  switch (m) {
    case BbrMode::Startup: return "Startup";
    case BbrMode::Drain: return "Drain";
    case BbrMode::ProbeBw: return "ProbeBw";
    case BbrMode::ProbeRtt: return "ProbeRtt";
  }
  return "?";
}

const char* to_string(BbrRecovery r) {
  switch (r) {
    case BbrRecovery::NotInRecovery: return "NotInRecovery";
    case BbrRecovery::Conservation: return "Conservation";
    case BbrRecovery::Growth: return "Growth";
  }
  return "?";
}

void WindowedMaxFilter::update(uint64_t round, uint64_t value) {
  auto& s = samples_;
  const Sample fresh{round, value};
  if (s[0].value == 0 || value >= s[0].value || round - s[2].round > window_) {
    s.fill(fresh);
    return;
  }
  if (value >= s[1].value) {
    s[1] = s[2] = fresh;
  } else if (value >= s[2].value) {
    s[2] = fresh;
  }
  const uint64_t dt = round - s[0].round;
  if (dt > window_) {
    s[0] = s[1];
    s[1] = s[2];
    s[2] = fresh;
    if (round - s[0].round > window_) {
      s[0] = s[1];
      s[1] = s[2];
      s[2] = fresh;
    }
  } else if (s[1] == s[0] && dt > window_ / 4) {
    s[1] = s[2] = fresh;
  } else if (s[2] == s[1] && dt > window_ / 2) {
    s[2] = fresh;
  }
}

Bbr::Bbr(uint64_t mss, const BbrConfig& config) : Bbr(mss, config, mono_now_us(), seed_for(config)) {}

Bbr::Bbr(uint64_t mss, const BbrConfig& config, uint64_t now, uint64_t seed)
    : config_(config),
      mss_(mss),
      min_cwnd_(cc_bbr::bbr_mul_sat(mss, config.min_cwnd_packets)),
      init_cwnd_(cc_bbr::bbr_mul_sat(mss, config.init_cwnd_packets)),
      cwnd_(init_cwnd_),
      pacing_gain_(config.high_gain),
      cwnd_gain_(kStartupCwndGain),
      high_gain_(config.high_gain),
      high_cwnd_gain_(config.high_gain),
      drain_gain_(1.0f / config.high_gain),
      agg_epoch_start_(now),
      rng_state_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}

uint64_t Bbr::seed_for(const BbrConfig& config) {
  return config.rng_seed != 0 ? config.rng_seed : cc_bbr::seed_from_system();
}

uint8_t Bbr::random_byte() {
  // xorshift64*: enough for picking a phase, and reproducible for a seed.
  rng_state_ ^= rng_state_ >> 12;
  rng_state_ ^= rng_state_ << 25;
  rng_state_ ^= rng_state_ >> 27;
  return static_cast<uint8_t>((rng_state_ * 0x2545F4914F6CDD1Dull) >> 56);
}

uint8_t Bbr::probe_bw_start_index(uint8_t random_byte) {
  const uint8_t i = random_byte % 7;
  return i >= 1 ? i + 1 : 0;
}

uint64_t Bbr::target_window(float g) const {
  const uint64_t bdp = cc_bbr::bbr_mul_sat(min_rtt_us_, max_bw_.best());
  const uint64_t t = cc_bbr::to_u64_sat(static_cast<double>(g) * static_cast<double>(bdp) / 1'000'000.0);
  if (t == 0) return init_cwnd_;
  return std::max(t, min_cwnd_);
}

uint64_t Bbr::send_quantum() const {
  const uint64_t rate = pacing_rate_value_ > 0 ? pacing_rate_value_ : max_bw_.best();
  const uint64_t at_rate = cc_bbr::mul_div(rate, static_cast<uint64_t>(kQuantumTime.count()), 1'000'000);
  return std::clamp(at_rate, cc_bbr::bbr_mul_sat(mss_, 2), std::max(kMaxQuantum, cc_bbr::bbr_mul_sat(mss_, 2)));
}

uint64_t Bbr::quantization_budget() const {
  // Beyond the quantum time the BDP itself spans more than a quantum's worth.
  if (min_rtt_us_ == 0 || min_rtt_us_ >= static_cast<uint64_t>(kQuantumTime.count())) return 0;
  return cc_bbr::bbr_mul_sat(send_quantum(), 3);
}

uint64_t Bbr::drain_target() const {
  const uint64_t budget = quantization_budget();
  const uint64_t target = cc_bbr::add_sat(target_window(1.0f), budget);
  return budget == 0 ? target : cc_bbr::add_sat(target, max_ack_height_.best());
}


uint64_t Bbr::probe_rtt_window() const {
  return config_.probe_rtt_based_on_bdp ? target_window(config_.probe_rtt_cwnd_gain) : min_cwnd_;
}

void Bbr::on_send(uint64_t now, uint64_t bytes, uint64_t marker) {
  max_sent_marker_ = marker;
  prev_total_sent_ = total_sent_;
  total_sent_ = cc_bbr::add_sat(total_sent_, bytes);
  prev_sent_time_ = sent_time_;
  sent_time_ = now;
}

uint64_t Bbr::pacing_rate() const { return max_bw_.best(); }

uint64_t Bbr::cwnd() const {
  switch (mode_) {
    case BbrMode::ProbeRtt: return probe_rtt_window();
    case BbrMode::Startup: return cwnd_;
    default: break;
  }
  uint64_t w = cwnd_;
  // Drain ends once the flight is down to one BDP. Its low pacing gain gets it there only
  // when the sender is paced; a window-limited sender keeps the flight at its window,
  // which Startup left near high_gain BDPs, so without this cap Drain would never end.
  // Capped, the flight falls to one BDP within a round.
  if (mode_ == BbrMode::Drain) w = std::min(w, drain_target());
  if (recovery_ != BbrRecovery::NotInRecovery) w = std::min(w, recovery_window_);
  return w;
}

bool Bbr::min_rtt_stamp_expired(uint64_t now) const {
  const uint64_t window = static_cast<uint64_t>(std::max<int64_t>(config_.min_rtt_window.count(), 0));
  return min_rtt_timestamp_ && now > *min_rtt_timestamp_ && now - *min_rtt_timestamp_ > window;
}

void Bbr::on_rtt_sample(Micros min_rtt, Micros, Micros, bool app_limited, uint64_t now) {
  const uint64_t sample = min_rtt.count() > 0 ? static_cast<uint64_t>(min_rtt.count()) : 0;
  if (!app_limited && (!min_rtt_timestamp_ || min_rtt_stamp_expired(now))) {
    min_rtt_us_ = sample;
  } else if (sample > 0 && (min_rtt_us_ == 0 || sample < min_rtt_us_)) {
    // 0 is "none yet": the first sample counts even when app-limited (a stream's first
    // samples are): were 0 a value, no sample could replace it for 10 s, every window
    // would be the initial window and Startup would stall.
    min_rtt_us_ = sample;
  }
  // The minimum RTT's age counts from its first measurement. Left unstamped until the
  // first ProbeRtt, it would look expired at the first acknowledgement, and every new
  // stream would open with a ProbeRtt: its window held at the initial window for
  // probe_rtt_time and a round, to measure again the round trip it has just measured
  // (a fifth of a 16 MiB transfer over a 53 ms path).
  if (!min_rtt_timestamp_ && min_rtt_us_ > 0) min_rtt_timestamp_ = now;
}

void Bbr::count_ack(uint64_t acked, uint64_t now) {
  prev_total_acked_ = total_acked_;
  total_acked_ = cc_bbr::add_sat(total_acked_, acked);
  prev_acked_time_ = acked_time_;
  acked_time_ = now;
}

void Bbr::take_bw_sample(uint64_t bw, bool app_limited) {
  // Every sample that is not app-limited goes through the windowed maximum, so the
  // estimate follows the path down when the bottleneck slows.
  if (!app_limited && bw > 0) max_bw_.update(round_count_, bw);
}

void Bbr::on_ack(uint64_t in_flight, uint64_t acked, bool has_marker, uint64_t marker, uint64_t now,
                 bool app_limited) {
  const AckSample ack{in_flight, acked, has_marker ? std::optional<uint64_t>(marker) : std::nullopt, now,
                      app_limited};
  // The bandwidth sample: the slower of the last send batch's rate and this ack's rate.
  const std::optional<uint64_t> previous_ack = acked_time_;
  count_ack(acked, now);
  if (prev_sent_time_) {
    const uint64_t send_rate = *sent_time_ > *prev_sent_time_
                                   ? cc_bbr::rate_of(total_sent_ - prev_total_sent_, *sent_time_ - *prev_sent_time_)
                                   : cc_bbr::kU64Max;
    const uint64_t ack_rate = previous_ack && now > *previous_ack ? cc_bbr::rate_of(acked, now - *previous_ack) : 0;
    take_bw_sample(std::min(send_rate, ack_rate), app_limited);
  }
  on_ack_rest(ack);
}

void Bbr::on_ack_with_rate(const AckSample& ack) {
  // The bandwidth sample: the delivery rate of the newest confirmed block.
  count_ack(ack.acked, ack.now);
  if (ack.rate && ack.rate->interval_us > 0 && ack.rate->interval_us >= min_rtt_us_)
    take_bw_sample(cc_bbr::rate_of(ack.rate->delivered, ack.rate->interval_us), ack.app_limited);
  on_ack_rest(ack);
}

void Bbr::on_ack_rest(const AckSample& ack) {
  acked_for_slow_start_ = cc_bbr::add_sat(acked_for_slow_start_, ack.acked);
  const Aggregation agg = track_ack_aggregation(ack.now);
  const bool round_start = update_round(ack, agg.newly);
  update_recovery_state(round_start);
  advance_probe_bw_phase(ack.now, ack.in_flight);
  check_full_bandwidth(round_start, ack.app_limited);
  check_drain(ack.now, ack.in_flight);
  update_probe_rtt(ack, round_start);
  update_pacing_rate();
  update_cwnd(ack.acked, agg.excess);
  update_recovery_window(ack.in_flight, ack.acked);
  prior_in_flight_ = ack.in_flight;
  lost_bytes_ = 0;
}

Bbr::Aggregation Bbr::track_ack_aggregation(uint64_t now) {
  // The acknowledgement that opens an epoch counts too: it is itself the aggregate (the
  // peer confirms full blocks once per tick, so every acknowledgement opens one), and an
  // epoch that left it out would never see that burst and keep the window at two
  // minimum-RTT BDPs, too small to cover the tick the bytes wait for their ack: the
  // sender would stall on its window at a fraction of the rate it measured.
  const uint64_t newly = total_acked_ - last_acked_total_;
  uint64_t expected = now > agg_epoch_start_ ? cc_bbr::mul_div(now - agg_epoch_start_, max_bw_.best(), 1'000'000) : 0;
  if (agg_epoch_bytes_ <= expected) {
    agg_epoch_bytes_ = 0;
    agg_epoch_start_ = now;
    expected = 0;
  }
  agg_epoch_bytes_ = cc_bbr::add_sat(agg_epoch_bytes_, newly);
  const uint64_t excess = agg_epoch_bytes_ > expected ? agg_epoch_bytes_ - expected : 0;
  if (excess > 0) max_ack_height_.update(round_count_, excess);
  last_acked_total_ = total_acked_;
  return Aggregation{newly, excess};
}

bool Bbr::update_round(const AckSample& ack, uint64_t newly) {
  if (ack.marker) max_acked_marker_ = *ack.marker;
  // A round ends when an acknowledgement confirms something sent after the round's end
  // mark.
  const bool round_start = newly > 0 && max_acked_marker_ > current_round_end_;
  if (round_start) {
    current_round_end_ = max_sent_marker_;
    ++round_count_;
  }
  return round_start;
}

void Bbr::update_recovery_state(bool round_start) {
  if (lost_bytes_ > 0) end_recovery_at_ = max_sent_marker_;
  if (recovery_ == BbrRecovery::NotInRecovery) {
    if (lost_bytes_ > 0) {
      recovery_ = BbrRecovery::Conservation;
      recovery_window_ = 0;
      current_round_end_ = max_sent_marker_;
    }
    return;
  }
  if (recovery_ == BbrRecovery::Conservation && round_start) recovery_ = BbrRecovery::Growth;
  if (lost_bytes_ == 0 && max_acked_marker_ > end_recovery_at_) recovery_ = BbrRecovery::NotInRecovery;
}

void Bbr::advance_probe_bw_phase(uint64_t now, uint64_t in_flight) {
  if (mode_ != BbrMode::ProbeBw) return;
  bool advance = last_cycle_start_ && now > *last_cycle_start_ && now - *last_cycle_start_ > min_rtt_us_;
  if (pacing_gain_ > 1.0f && lost_bytes_ == 0 && prior_in_flight_ < target_window(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1.0f && in_flight <= drain_target()) advance = true;
  if (!advance) return;
  cycle_index_ = static_cast<uint8_t>((cycle_index_ + 1) % 8);
  last_cycle_start_ = now;
  const float gain = config_.pacing_gain_cycle[cycle_index_];
  const bool keep_draining = config_.drain_to_target && pacing_gain_ < 1.0f &&
                             std::fabs(gain - 1.0f) < std::numeric_limits<float>::epsilon() &&
                             in_flight > drain_target();
  if (!keep_draining) pacing_gain_ = gain;
}

void Bbr::check_full_bandwidth(bool round_start, bool app_limited) {
  // Startup ends after rounds without enough growth. Not judged in ProbeRtt: its window
  // is held small on purpose, so a flat round there says nothing about the path. Judged
  // there, a ProbeRtt that interrupts Startup (a transfer that starts slowly and is
  // still in Startup 10 s on) would end it at once with the small window's rate as the
  // estimate.
  if (!round_start || full_bw_ || app_limited || mode_ == BbrMode::ProbeRtt) return;
  const uint64_t best = max_bw_.best();
  const uint64_t wanted =
      cc_bbr::to_u64_sat(static_cast<double>(bw_at_last_round_) * static_cast<double>(config_.startup_growth_target));
  if (best >= wanted) {
    bw_at_last_round_ = best;
    rounds_without_growth_ = 0;
    max_ack_height_.clear();
    return;
  }
  ++rounds_without_growth_;
  if (recovery_ != BbrRecovery::NotInRecovery || rounds_without_growth_ >= config_.startup_rounds) full_bw_ = true;
}

void Bbr::check_drain(uint64_t now, uint64_t in_flight) {
  // Startup -> Drain -> ProbeBw (a Drain just entered may end on the same ack).
  if (mode_ == BbrMode::Startup && full_bw_) {
    mode_ = BbrMode::Drain;
    pacing_gain_ = drain_gain_;
    cwnd_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BbrMode::Drain && in_flight <= drain_target()) enter_probe_bw(now);
}

void Bbr::update_probe_rtt(const AckSample& ack, bool round_start) {
  // Entered when the minimum RTT is expired (never on an app-limited ack); left after
  // probe_rtt_time with a small flight, at a round start. No minimum RTT yet is nothing
  // to measure again: not expired.
  if (!ack.app_limited && min_rtt_stamp_expired(ack.now) && mode_ != BbrMode::ProbeRtt) {
    mode_ = BbrMode::ProbeRtt;
    pacing_gain_ = 1.0f;
    exit_probe_rtt_at_.reset();
    min_rtt_timestamp_ = ack.now;
  }
  if (mode_ != BbrMode::ProbeRtt) return;
  if (!exit_probe_rtt_at_ && ack.in_flight < cc_bbr::add_sat(probe_rtt_window(), mss_)) {
    const uint64_t hold = static_cast<uint64_t>(std::max<int64_t>(config_.probe_rtt_time.count(), 0));
    exit_probe_rtt_at_ = cc_bbr::add_sat(ack.now, hold);
  }
  if (!exit_probe_rtt_at_ || !round_start || ack.now < *exit_probe_rtt_at_) return;
  if (full_bw_) {
    enter_probe_bw(ack.now);
  } else {
    mode_ = BbrMode::Startup;
    pacing_gain_ = high_gain_;
    cwnd_gain_ = kStartupCwndGain;
  }
}

void Bbr::update_pacing_rate() {
  const uint64_t best = max_bw_.best();
  if (best == 0) return;
  const uint64_t rate = cc_bbr::to_u64_sat(static_cast<double>(pacing_gain_) * static_cast<double>(best));
  if (full_bw_) {
    pacing_rate_value_ = rate;
  } else if (pacing_rate_value_ == 0 && min_rtt_us_ != 0) {
    pacing_rate_value_ = cc_bbr::mul_div(init_cwnd_, 1'000'000, min_rtt_us_);
  } else if (pacing_rate_value_ < rate) {
    pacing_rate_value_ = rate;
  }
}

void Bbr::update_cwnd(uint64_t acked, uint64_t excess) {
  if (mode_ == BbrMode::ProbeRtt) return;
  uint64_t target = cc_bbr::add_sat(target_window(cwnd_gain_), quantization_budget());
  if (full_bw_) {
    target = cc_bbr::add_sat(target, max_ack_height_.best());
    cwnd_ = std::min(cc_bbr::add_sat(cwnd_, acked), target);
  } else {
    target = cc_bbr::add_sat(target, excess);
    if (cwnd_ < target || acked_for_slow_start_ < init_cwnd_) cwnd_ = cc_bbr::add_sat(cwnd_, acked);
  }
  cwnd_ = std::max(cwnd_, min_cwnd_);
}

void Bbr::update_recovery_window(uint64_t in_flight, uint64_t acked) {
  if (recovery_ == BbrRecovery::NotInRecovery) return;
  const uint64_t floor = cc_bbr::add_sat(in_flight, acked);
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(min_cwnd_, floor);
    return;
  }
  uint64_t w = lost_bytes_ > recovery_window_ ? mss_ : recovery_window_ - lost_bytes_;
  if (recovery_ == BbrRecovery::Growth) w = cc_bbr::add_sat(w, acked);
  recovery_window_ = std::max({w, floor, min_cwnd_});
}

void Bbr::enter_probe_bw(uint64_t now) {
  mode_ = BbrMode::ProbeBw;
  cwnd_gain_ = config_.derived_high_cwnd_gain;
  last_cycle_start_ = now;
  cycle_index_ = probe_bw_start_index(random_byte());
  pacing_gain_ = config_.pacing_gain_cycle[cycle_index_];
}

void Bbr::on_loss(uint64_t lost) { lost_bytes_ = cc_bbr::add_sat(lost_bytes_, lost); }

Micros Bbr::on_rto_timeout(Micros rto, uint64_t lost) {
  lost_bytes_ = cc_bbr::add_sat(lost_bytes_, lost);
  if (rto.count() > std::numeric_limits<Micros::rep>::max() / 2) return Micros::max();
  return rto * 2;
}

void Bbr::on_tick(uint64_t) {}

}  // namespace quil_zav::cc
