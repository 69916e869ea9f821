#pragma once
// Spreads a package stream's sends over time: packages go out in bursts of `quantum`
// bytes, and each closed burst delays the next by the time the rate needs for it. A
// disabled pacer or a rate of 0 never delays. Instants come from the project clock's
// monotonic time.
//
// At a high rate a burst grows to what the rate sends in `kMinBurstTime`: every held
// burst costs a timer wake-up that lands some tens of microseconds late, and bursts of
// ten segments at hundreds of MB/s would spend most of the time in such lateness, so a
// fast path would be held to a fraction of its rate.
#include <chrono>
#include <cstdint>
#include <optional>

namespace quil_zav::cc {

class Pacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  static constexpr uint64_t kDefaultMss = 1292;
  static constexpr uint64_t kQuantumPackets = 10;
  // The shortest time a burst spans at the current rate.
  static constexpr std::chrono::microseconds kMinBurstTime{1000};

  // Disabled, rate 0, created now (the project clock).
  explicit Pacer(uint64_t mss = kDefaultMss);
  Pacer(uint64_t mss, Instant now);
  // With its own burst size, created at `now_us` (`cc::mono_now_us()` time); a quantum
  // of 0 is taken as one mss.
  Pacer(uint64_t mss, uint64_t quantum, uint64_t now_us);

  // None: send now; an instant: hold the package until then.
  std::optional<Instant> send(uint64_t bytes, Instant now);
  // The same in `cc::mono_now_us()` microseconds; a hold is rounded up to the next
  // microsecond, so a held package never leaves early.
  std::optional<uint64_t> send(uint64_t bytes, uint64_t now_us);

  // The monotonic instant of a `cc::mono_now_us()` time.
  static Instant instant_of_us(uint64_t us);

  // Re-timing packages the pacer held back. A held package keeps the instant it got
  // when it was queued, at the rate of that moment; after a deep rate cut those instants
  // lie far beyond what the rate of now needs. True when `held_bytes` held, the last of
  // them due at `last_due_us` (none: nothing held), and the pacer's own next send would
  // leave more than twice as late as the current rate needs for them, plus one burst:
  // the rate has more than doubled since they were timed. False while the rate is 0 or
  // the pacer is disabled.
  bool stretched(uint64_t held_bytes, std::optional<uint64_t> last_due_us, uint64_t now_us) const;
  // Starts afresh at `now_us`: no burst, no delay owed, the next send free at once.
  // The caller then offers its held packages again, in order (`send`), for their new
  // instants; the pacer's next send then comes after the last of them.
  void restart(uint64_t now_us);

  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  // Bytes per second; 0 = no pacing.
  void set_rate(uint64_t rate) { rate_ = rate; }
  uint64_t rate() const { return rate_; }
  uint64_t quantum() const { return quantum_; }
  // The burst size at the current rate: the quantum, or what the rate sends in
  // kMinBurstTime when that is more.
  uint64_t burst_quantum() const;
  uint64_t mss() const { return mss_; }
  uint64_t burst_bytes() const { return burst_bytes_; }
  Duration pending_delay() const { return pending_delay_; }
  Instant next_send() const { return next_send_; }

 private:
  // The time `bytes` take at the current rate (rate above 0).
  Duration time_for(uint64_t bytes) const;

  Instant last_burst_start_;
  Instant next_send_;
  Duration pending_delay_{0};
  std::optional<uint64_t> last_size_;
  uint64_t quantum_;
  uint64_t burst_bytes_ = 0;
  uint64_t rate_ = 0;
  uint64_t mss_;
  bool enabled_ = false;
};

}  // namespace quil_zav::cc
