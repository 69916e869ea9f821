#pragma once
// Congestion control: the operations every controller offers, the factory, and
// `CcState`, the per-stream (or per-channel) record that joins a controller with its
// RTT/RTO estimator.
//
// Times: every `now` and every marker a controller sees is a local monotonic instant in
// microseconds (`cc::mono_now_us()`), never a peer's clock, so RTTs and rounds cannot mix
// two clocks. Durations are microseconds.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "quil_base/base/error.h"

namespace quil_zav::cc {

using Micros = std::chrono::microseconds;

// The project clock's monotonic time, in microseconds.
uint64_t mono_now_us();

struct BbrConfig {
  std::array<float, 8> pacing_gain_cycle{1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  Micros probe_rtt_time{200'000};
  Micros min_rtt_window{10'000'000};
  uint64_t min_cwnd_packets = 2;
  uint64_t init_cwnd_packets = 10;
  float startup_growth_target = 1.25f;
  float high_gain = 2.885f;
  float derived_high_cwnd_gain = 2.0f;
  float probe_rtt_cwnd_gain = 0.75f;
  uint8_t startup_rounds = 3;
  bool probe_rtt_based_on_bdp = true;
  bool drain_to_target = true;
  // Seed of the draw of the first ProbeBw phase; 0 seeds from the system. A fixed seed
  // makes runs reproducible (the simulator sets one).
  uint64_t rng_seed = 0;
  friend bool operator==(const BbrConfig&, const BbrConfig&) = default;
};

struct LedbatConfig {
  Micros target{100'000};
  Micros roll_interval{60'000'000};
  uint64_t min_cwnd_packets = 2;
  uint64_t gain_packets = 8;
  // Kept as this x mss by `Ledbat`; no operation reads it.
  uint64_t third_packets = 1;
  uint64_t history_len = 10;
  // The largest history the configuration check accepts (it sizes two buffers).
  static constexpr uint64_t kMaxHistoryLen = 1024;
  friend bool operator==(const LedbatConfig&, const LedbatConfig&) = default;
};

// Kind 0 selects LEDBAT, any other value BBR; `variant` holds the chosen controller's
// settings (a kind whose settings are missing uses that controller's defaults).
struct CcConfig {
  Micros init_rto{1'000'000};
  Micros rto_min{200'000};
  uint64_t kind = 1;
  std::variant<BbrConfig, LedbatConfig> variant{BbrConfig{}};

  static CcConfig bbr_default() { return CcConfig{}; }
  static CcConfig ledbat_default() { return CcConfig{Micros{1'000'000}, Micros{200'000}, 0, LedbatConfig{}}; }
  // InvalidParam naming the field under `prefix` (e.g. "stream.cc.init_rto must be above 0").
  quil_base::Result<void> validate(const char* prefix) const;
  friend bool operator==(const CcConfig&, const CcConfig&) = default;
};

// A delivery-rate sample of the sender's: `delivered` bytes confirmed over
// `interval_us` microseconds.
struct DeliveryRate {
  uint64_t delivered = 0;
  uint64_t interval_us = 0;
  friend bool operator==(const DeliveryRate&, const DeliveryRate&) = default;
};

// One acknowledgement as the sender saw it.
struct AckSample {
  // Bytes still on air after it.
  uint64_t in_flight = 0;
  // Bytes it newly confirmed.
  uint64_t acked = 0;
  // The instant the newest block it confirms went on air; none when no confirmed block
  // was on air.
  std::optional<uint64_t> marker{};
  uint64_t now = 0;
  bool app_limited = false;
  // The sender's delivery-rate sample for it, if the sender took one.
  std::optional<DeliveryRate> rate{};
};

// The operations of a controller, in table order.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual void on_send(uint64_t now, uint64_t bytes, uint64_t marker) = 0;
  // Bytes per second; 0 = no pacing.
  virtual uint64_t pacing_rate() const = 0;
  virtual uint64_t cwnd() const = 0;
  // One RTT sample, taken at `now` (the caller's `mono_now_us()` time, the same clock its
  // acknowledgements are judged by).
  virtual void on_rtt_sample(Micros min_rtt, Micros rto, Micros delay, bool app_limited, uint64_t now) = 0;
  virtual void on_ack(uint64_t in_flight, uint64_t acked, bool has_marker, uint64_t marker, uint64_t now,
                      bool app_limited) = 0;
  // The same with the sender's delivery-rate sample, if any; a controller that takes no
  // such sample ignores it.
  virtual void on_ack_with_rate(const AckSample& ack) {
    on_ack(ack.in_flight, ack.acked, ack.marker.has_value(), ack.marker.value_or(0), ack.now, ack.app_limited);
  }
  // The rate a live pacer sends at; by default the pacing rate itself.
  virtual uint64_t paced_rate() const { return pacing_rate(); }
  virtual void on_loss(uint64_t lost) = 0;
  // Bytes judged lost before any time-out: a hole below data the peer acknowledged.
  // A controller that takes such loss for congestion treats it as `on_loss`.
  virtual void on_fast_loss(uint64_t lost) { on_loss(lost); }
  // Returns the new RTO.
  virtual Micros on_rto_timeout(Micros rto, uint64_t lost) = 0;
  virtual void on_tick(uint64_t now) = 0;

  // Builds the record for `config`: LEDBAT for kind 0, else BBR.
  static struct CcState make(uint64_t mss, const CcConfig& config);
};

// A controller with its RTT/RTO estimator; owned by one stream or channel and used only
// under its owner's lock.
struct CcState {
  std::unique_ptr<CongestionControl> controller;
  Micros srtt{0};
  Micros rto{1'000'000};
  CcConfig config{};
  int64_t srtt8 = 0;  // microseconds x 8; 0 = no sample yet
  int64_t mdev = 0;
  int64_t mdev_max = 0;
  int64_t rttvar = 0;
  int64_t min_rtt = 0;  // microseconds; 0 = none

  // One RTT sample taken at `now`; ends with the controller's `on_rtt_sample`. A negative
  // sample is dropped (nothing changes, the controller is not called).
  void on_estimate(Micros rtt, Micros delay, bool app_limited, uint64_t now);
  CongestionControl& cc() { return *controller; }
  const CongestionControl& cc() const { return *controller; }
};

}  // namespace quil_zav::cc
