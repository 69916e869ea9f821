#include "quil_zav/cc/ledbat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quil_zav::cc {
namespace cc_ledbat {
namespace {
uint64_t ledbat_mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

// A double to a signed 64-bit value, saturating; NaN gives 0.
int64_t to_i64_sat(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A roll interval below zero rolls at every tick that moves forward.
uint64_t roll_us(Micros roll) { return roll.count() > 0 ? static_cast<uint64_t>(roll.count()) : 0; }

// Drops the oldest entry and appends `value` as the newest.
void push_newest(std::vector<int64_t>& list, int64_t value) {
  std::shift_left(list.begin(), list.end(), 1);
  list.back() = value;
}
}  // namespace
}  // namespace cc_ledbat

Ledbat::Ledbat(uint64_t mss, const LedbatConfig& config) : Ledbat(mss, config, mono_now_us()) {}

Ledbat::Ledbat(uint64_t mss, const LedbatConfig& config, uint64_t now)
    : target_(config.target),
      roll_interval_(config.roll_interval),
      min_cwnd_(cc_ledbat::ledbat_mul_sat(mss, config.min_cwnd_packets)),
      gain_bytes_(cc_ledbat::ledbat_mul_sat(mss, config.gain_packets)),
      third_bytes_(cc_ledbat::ledbat_mul_sat(mss, config.third_packets)),
      mss_(mss),
      last_roll_(now > cc_ledbat::roll_us(config.roll_interval) ? now - cc_ledbat::roll_us(config.roll_interval) : 0),
      // A delay sample needs a newest bucket: an empty history holds one.
      base_history_(std::max<uint64_t>(config.history_len, 1), kNoSample),
      current_delays_(std::max<uint64_t>(config.history_len, 1), kNoSample),
      current_times_(std::max<uint64_t>(config.history_len, 1), 0),
      cwnd_(min_cwnd_) {}

void Ledbat::on_send(uint64_t, uint64_t, uint64_t) {}

uint64_t Ledbat::pacing_rate() const { return 0; }

uint64_t Ledbat::cwnd() const { return cwnd_; }

void Ledbat::on_rtt_sample(Micros, Micros rto, Micros delay, bool, uint64_t now) {
  on_delay_sample(delay, rto, now);
}

void Ledbat::on_delay_sample(Micros delay, Micros span, uint64_t now) {
  const int64_t d = delay.count();
  base_history_.back() = std::min(base_history_.back(), d);
  cc_ledbat::push_newest(current_delays_, d);
  cc_ledbat::push_newest(current_times_, static_cast<int64_t>(now));
  current_span_ = span.count() > 0 ? static_cast<uint64_t>(span.count()) : 0;
}

int64_t Ledbat::base_delay() const { return *std::min_element(base_history_.begin(), base_history_.end()); }

int64_t Ledbat::current_delay() const {
  // The newest sample always counts; an older one only while it lies within the span
  // (one RTO: a round trip with its variation) before the newest. A caller that samples
  // once per round trip thus sees a grown queue after a sample or two, not after the
  // lowest of its last ten round trips has gone (which, as the queue and with it the
  // round trip grows, lags seconds behind the queue); one that samples many times per
  // round trip keeps all of its last samples against noise.
  const int64_t newest = current_times_.back();
  int64_t best = current_delays_.back();
  for (size_t i = 0; i + 1 < current_delays_.size(); ++i) {
    if (current_delays_[i] == kNoSample) continue;
    if (static_cast<uint64_t>(newest - current_times_[i]) > current_span_) continue;
    best = std::min(best, current_delays_[i]);
  }
  return best;
}

double Ledbat::off_target() const {
  // Exact in 128 bits: samples far apart (or a negative delay) cannot overflow the sum.
  const __int128 num = static_cast<__int128>(base_delay()) - current_delay() + target_.count();
  return static_cast<double>(num) / static_cast<double>(target_.count());
}

void Ledbat::on_ack(uint64_t, uint64_t acked, bool, uint64_t, uint64_t, bool) {
  const double off = off_target();
  const double ratio =
      static_cast<double>(std::min(acked, cwnd_)) / static_cast<double>(std::max(acked, cwnd_));
  double change = static_cast<double>(gain_bytes_) * ratio * off;
  if (off < 0) {
    // Over the target the window also shrinks in proportion to itself: by the share
    // acknowledged times how far over the target the queue is, at most half of it per
    // window acknowledged. The fixed gain alone takes a large window tens of round trips
    // to give way; this gives it way within a few. The larger of the two steps is taken.
    const double proportional = static_cast<double>(std::min(acked, cwnd_)) * std::max(off, -0.5);
    change = std::min(change, proportional);
  }
  const int64_t increase = cc_ledbat::to_i64_sat(change);
  const __int128 sum = static_cast<__int128>(cwnd_) + increase;
  if (sum <= static_cast<__int128>(min_cwnd_)) {
    cwnd_ = min_cwnd_;
  } else if (sum >= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    cwnd_ = std::numeric_limits<uint64_t>::max();
  } else {
    cwnd_ = static_cast<uint64_t>(sum);
  }
}

void Ledbat::on_loss(uint64_t) { cwnd_ = std::max(cwnd_ / 2, min_cwnd_); }

Micros Ledbat::on_rto_timeout(Micros rto, uint64_t) {
  cwnd_ = min_cwnd_;
  int64_t doubled = 0;
  if (__builtin_mul_overflow(rto.count(), int64_t{2}, &doubled)) {
    return rto.count() > 0 ? Micros::max() : Micros::min();
  }
  return Micros{doubled};
}

void Ledbat::on_tick(uint64_t now) {
  if (last_roll_ >= now) return;
  if (now - last_roll_ <= cc_ledbat::roll_us(roll_interval_)) return;
  last_roll_ = now;
  cc_ledbat::push_newest(base_history_, kNoSample);
  if (std::all_of(base_history_.begin(), base_history_.end(), [](int64_t b) { return b == kNoSample; })) {
    std::fill(current_delays_.begin(), current_delays_.end(), kNoSample);
  }
}

}  // namespace quil_zav::cc
