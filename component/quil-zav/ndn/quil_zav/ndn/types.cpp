/*
 * Turns byte counts into clamped speeds, keeps a decaying history of them, and supplies default
 * answers for the task interfaces. SpeedCounter stores doubles, so decayed values keep their
 * fractions until clamp_speed() cuts them on reading. It holds at least one value from
 * construction on, which latest() and average() rely on.
 */
#include "quil_zav/ndn/types.h"

#include <cmath>
#include <limits>

namespace quil_zav::ndn {

using quil_base::Error;
using quil_base::ErrorCode;

quil_base::Result<void> SpeedSettings::validate() const {
  if (slot.count() <= 0) return std::unexpected(Error(ErrorCode::InvalidParam, "channel.speed.sample_interval must be above 0"));
  if (window < slot)
    return std::unexpected(Error(ErrorCode::InvalidParam, "channel.speed.window must be at least channel.speed.sample_interval"));
  return {};
}

uint32_t clamp_speed(double v) {
  // The negated test also catches NaN, which fails every ordered comparison; casting NaN or an
  // out-of-range double to an integer would be undefined.
  if (!(v > 0.0)) return 0;  // negative, zero and NaN
  constexpr double kMax = double(std::numeric_limits<uint32_t>::max());
  if (v >= kMax) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t speed_of(uint64_t bytes, uint64_t elapsed_us) {
  if (elapsed_us == 0) return 0;
  // The product gets 128 bits because bytes x 1,000,000 can exceed 64. Example: 1500 bytes in 2000
  // us give 750000.
  const unsigned __int128 s = static_cast<unsigned __int128>(bytes) * 1'000'000u / elapsed_us;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

// slot_us_ is declared before slots_, so it is ready as the divisor, held at 1 or more. The
// default settings give 20000000 / 1000000 = 20 slots.
SpeedCounter::SpeedCounter(uint32_t initial, const SpeedSettings& settings, uint64_t now)
    : slot_us_(static_cast<uint64_t>(std::max<int64_t>(1, settings.slot.count()))),
      slots_(std::max<uint64_t>(1, static_cast<uint64_t>(std::max<int64_t>(0, settings.window.count())) / slot_us_)),
      decay_(settings.decay),
      values_{static_cast<double>(initial)},
      last_(now) {}

void SpeedCounter::update(bool has_value, uint32_t value, uint64_t now) {
  // Read before the clear below, since latest() needs a value in the deque.
  const double sample = has_value ? static_cast<double>(value) : static_cast<double>(latest());
  if (last_ >= now) return;
  uint64_t n = (now - last_) / slot_us_;
  // After a gap longer than the history no old value survives, and capping n bounds the loop.
  if (n > slots_) {
    values_.clear();
    n = slots_;
  }
  for (uint64_t i = 0; i < n; ++i) {
    // Example: {80} with sample 100, decay 0.5 and two slots passed becomes {40, 100}, then {20,
    // 50, 100}.
    for (double& v : values_) v *= decay_;
    values_.push_back(sample);
    if (values_.size() > slots_) values_.pop_front();
  }
  last_ = now;
}

uint32_t SpeedCounter::latest() const { return clamp_speed(values_.back()); }

uint32_t SpeedCounter::average() const {
  double sum = 0;
  for (double v : values_) sum += v;
  return clamp_speed(sum / static_cast<double>(values_.size()));
}

std::string TaskState::debug_string() const {
  switch (kind) {
    case Kind::Running: return "Running";
    case Kind::Finished: return "Finished";
    case Kind::Error: break;
  }
  // A state of kind Error that carries no error prints as "Error(?)".
  return "Error(" + (error ? error->to_string() : std::string("?")) + ")";
}

std::string_view to_string(TaskControlState s) {
  return s == TaskControlState::Canceled ? "Canceled" : "Normal";
}

std::shared_ptr<TransferTask> TransferTask::clone_transfer_task() const { return self<TransferTask>(); }

quil_base::Error no_implement_error() { return Error(ErrorCode::NotSupport, "no implement"); }

quil_base::Result<void> ContentDownloadTask::add_task(std::optional<std::string>, std::shared_ptr<DownloadTask>) {
  return std::unexpected(no_implement_error());
}

std::shared_ptr<DownloadTask> ContentDownloadTask::sub_task(std::optional<std::string_view>) const { return nullptr; }

quil_base::Result<void> ContentDownloadTask::close(bool) { return {}; }

}  // namespace quil_zav::ndn
