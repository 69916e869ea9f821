#include "quil_zav/cc/pacer.h"

#include <algorithm>
#include <cmath>

#include "quil_base/base/clock.h"

namespace quil_zav::cc {

Pacer::Pacer(uint64_t mss) : Pacer(mss, quil_base::base::clock().mono_now()) {}

Pacer::Pacer(uint64_t mss, Instant now)
    : last_burst_start_(now), next_send_(now), quantum_(mss * kQuantumPackets), mss_(mss) {}

Pacer::Pacer(uint64_t mss, uint64_t quantum, uint64_t now_us) : Pacer(mss, instant_of_us(now_us)) {
  quantum_ = quantum == 0 ? std::max<uint64_t>(mss, 1) : quantum;
}

Pacer::Instant Pacer::instant_of_us(uint64_t us) {
  return Instant{std::chrono::duration_cast<Instant::duration>(
      std::chrono::microseconds{static_cast<std::chrono::microseconds::rep>(us)})};
}

std::optional<uint64_t> Pacer::send(uint64_t bytes, uint64_t now_us) {
  const auto held = send(bytes, instant_of_us(now_us));
  if (!held) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held->time_since_epoch()).count();
  return static_cast<uint64_t>((ns + 999) / 1000);
}

Pacer::Duration Pacer::time_for(uint64_t bytes) const {
  const double ns = std::round(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate_));
  // A day bounds any delay a sane rate earns and keeps the instant arithmetic in range.
  constexpr double kCap = 86400e9;
  return Duration{static_cast<Duration::rep>(std::min(ns, kCap))};
}

bool Pacer::stretched(uint64_t held_bytes, std::optional<uint64_t> last_due_us, uint64_t now_us) const {
  if (!enabled_ || rate_ == 0) return false;
  const Instant now = instant_of_us(now_us);
  // What the pacer itself still owes: the next send, and the delay of a closed burst.
  Instant until = next_send_ + pending_delay_;
  if (last_due_us) until = std::max(until, instant_of_us(*last_due_us));
  if (until <= now) return false;
  return until - now > 2 * time_for(held_bytes) + time_for(burst_quantum());
}

void Pacer::restart(uint64_t now_us) {
  const Instant now = instant_of_us(now_us);
  last_burst_start_ = now;
  next_send_ = now;
  pending_delay_ = Duration{0};
  last_size_.reset();
  burst_bytes_ = 0;
}

uint64_t Pacer::burst_quantum() const {
  const uint64_t at_rate = static_cast<uint64_t>(static_cast<unsigned __int128>(rate_) *
                                                 static_cast<uint64_t>(kMinBurstTime.count()) / 1'000'000);
  return std::max(quantum_, at_rate);
}

std::optional<Pacer::Instant> Pacer::send(uint64_t bytes, Instant now) {
  if (!enabled_) return std::nullopt;
  if (rate_ == 0) {
    burst_bytes_ = 0;
    last_burst_start_ = now;
    next_send_ = std::max(next_send_, now);
    last_size_.reset();
    pending_delay_ = Duration{0};
    return std::nullopt;
  }
  if (pending_delay_ != Duration{0}) {
    next_send_ = std::max(next_send_, now) + pending_delay_;
    pending_delay_ = Duration{0};
  }
  const uint64_t quantum = burst_quantum();
  if (now - last_burst_start_ > time_for(quantum)) {
    last_burst_start_ = now;
    next_send_ = std::max(next_send_, now);
    pending_delay_ = Duration{0};
    burst_bytes_ = 0;
    last_size_.reset();
  }
  burst_bytes_ += bytes;
  const bool had_size = last_size_.has_value();
  const bool changed = had_size && *last_size_ != bytes;
  last_size_ = bytes;
  if (burst_bytes_ >= quantum || (had_size && changed)) {
    pending_delay_ = time_for(burst_bytes_);
    burst_bytes_ = 0;
    last_burst_start_ = now;
    last_size_.reset();
  }
  if (next_send_ > now) return next_send_;
  return std::nullopt;
}

}  // namespace quil_zav::cc
