#pragma once
// LEDBAT: a delay-based controller without pacing. The window grows while the measured
// one-way delay stays near the lowest delay of the recent past (the base delay) and
// shrinks once the queuing delay (current - base) exceeds the target: by the fixed gain
// scaled by how far over the target it is, or in proportion to the window (at most half
// per window acknowledged) when that is more, so a large window gives way to a
// queue-filling flow within a few round trips.
//
// The base delay is the minimum over `history_len` buckets of `roll_interval` each; only
// the newest bucket takes samples, and `on_tick` drops the oldest bucket once a roll
// interval has passed. The current delay is the minimum of the last `history_len`
// samples that lie within one RTO (a round trip with its variation) before the newest,
// which always counts: it follows the queue within a round trip or two however often
// the caller samples. Times are local monotonic microseconds; delays are signed
// microseconds.
#include <cstdint>
#include <span>
#include <vector>

#include "quil_zav/cc/cc.h"

namespace quil_zav::cc {

class Ledbat final : public CongestionControl {
 public:
  // The value of an empty base bucket or an unfilled delay slot.
  static constexpr int64_t kNoSample = INT64_MAX;

  // Created now (`mono_now_us()`).
  Ledbat(uint64_t mss, const LedbatConfig& config);
  // Created at `now` (local monotonic microseconds). A `history_len` of 0, which the
  // configuration check refuses, is taken as 1.
  Ledbat(uint64_t mss, const LedbatConfig& config, uint64_t now);

  void on_send(uint64_t now, uint64_t bytes, uint64_t marker) override;
  uint64_t pacing_rate() const override;
  uint64_t cwnd() const override;
  void on_rtt_sample(Micros min_rtt, Micros rto, Micros delay, bool app_limited, uint64_t now) override;
  void on_ack(uint64_t in_flight, uint64_t acked, bool has_marker, uint64_t marker, uint64_t now,
              bool app_limited) override;
  void on_loss(uint64_t lost) override;
  Micros on_rto_timeout(Micros rto, uint64_t lost) override;
  void on_tick(uint64_t now) override;
  // Sets the window (not below the minimum): for an owner that opens it faster than the
  // gain does while the path shows no queue, as a slow start.
  void set_cwnd(uint64_t bytes) { cwnd_ = bytes > min_cwnd_ ? bytes : min_cwnd_; }
  // One delay sample taken at `now` (`on_rtt_sample` takes the caller's time and the RTO
  // as the span); older samples count for the current delay while they lie
  // within `span` before it.
  void on_delay_sample(Micros delay, Micros span, uint64_t now);

  // Read-only views for statistics and tests.
  uint64_t min_cwnd() const { return min_cwnd_; }
  uint64_t gain_bytes() const { return gain_bytes_; }
  uint64_t third_bytes() const { return third_bytes_; }
  uint64_t mss() const { return mss_; }
  uint64_t last_roll() const { return last_roll_; }
  Micros target() const { return target_; }
  Micros roll_interval() const { return roll_interval_; }
  // Oldest first; the newest bucket is last.
  std::span<const int64_t> base_history() const { return base_history_; }
  // Oldest first, with the instants they were taken at.
  std::span<const int64_t> current_delays() const { return current_delays_; }
  std::span<const int64_t> current_times() const { return current_times_; }
  Micros current_span() const { return Micros{static_cast<int64_t>(current_span_)}; }
  // Minimum of the base buckets / of the current delays in the span (`kNoSample` when
  // empty).
  int64_t base_delay() const;
  int64_t current_delay() const;
  // (target - queuing delay) / target as `on_ack` computes it now.
  double off_target() const;

 private:
  Micros target_;
  Micros roll_interval_;
  uint64_t min_cwnd_;
  uint64_t gain_bytes_;
  uint64_t third_bytes_;
  uint64_t mss_;
  uint64_t last_roll_;
  std::vector<int64_t> base_history_;
  std::vector<int64_t> current_delays_;
  std::vector<int64_t> current_times_;
  uint64_t current_span_ = 0;
  uint64_t cwnd_;
};

}  // namespace quil_zav::cc
