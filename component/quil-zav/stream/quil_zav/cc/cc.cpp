#include "quil_zav/cc/cc.h"

#include <cmath>
#include <string>

#include "quil_zav/cc/bbr.h"
#include "quil_zav/cc/ledbat.h"
#include "quil_base/async/timer.h"

namespace quil_zav::cc {
namespace cc_cc {
namespace {
quil_base::Result<void> bad(const std::string& field, const char* why) {
  return quil_base::err(quil_base::ErrorCode::InvalidParam, field + " " + why);
}

quil_base::Result<void> check_gain(const std::string& field, float g) {
  if (!std::isfinite(g) || g <= 0.0f) return bad(field, "must be a finite value above 0");
  return {};
}

quil_base::Result<void> check_bbr(const std::string& p, const BbrConfig& c) {
  for (size_t i = 0; i < c.pacing_gain_cycle.size(); ++i)
    if (auto r = check_gain(p + ".pacing_gain_cycle[" + std::to_string(i) + "]", c.pacing_gain_cycle[i]); !r)
      return r;
  const std::pair<const char*, float> gains[] = {
      {".startup_growth_target", c.startup_growth_target},
      {".high_gain", c.high_gain},
      {".derived_high_cwnd_gain", c.derived_high_cwnd_gain},
      {".probe_rtt_cwnd_gain", c.probe_rtt_cwnd_gain},
  };
  for (const auto& [name, g] : gains)
    if (auto r = check_gain(p + name, g); !r) return r;
  if (c.min_cwnd_packets == 0) return bad(p + ".min_cwnd_packets", "must be above 0");
  if (c.init_cwnd_packets == 0) return bad(p + ".init_cwnd_packets", "must be above 0");
  if (c.probe_rtt_time.count() <= 0) return bad(p + ".probe_rtt_time", "must be above 0");
  if (c.min_rtt_window.count() <= 0) return bad(p + ".min_rtt_window", "must be above 0");
  return {};
}

quil_base::Result<void> check_ledbat(const std::string& p, const LedbatConfig& c) {
  if (c.target.count() <= 0) return bad(p + ".target", "must be above 0");
  if (c.roll_interval.count() <= 0) return bad(p + ".roll_interval", "must be above 0");
  if (c.min_cwnd_packets == 0) return bad(p + ".min_cwnd_packets", "must be above 0");
  if (c.history_len == 0) return bad(p + ".history_len", "must be above 0");
  if (c.history_len > LedbatConfig::kMaxHistoryLen) return bad(p + ".history_len", "must be at most 1024");
  return {};
}
}  // namespace
}  // namespace cc_cc

uint64_t mono_now_us() { return quil_base::async::mono_now_us(); }

quil_base::Result<void> CcConfig::validate(const char* prefix) const {
  const std::string p = prefix;
  if (init_rto.count() <= 0) return cc_cc::bad(p + ".init_rto", "must be above 0");
  if (rto_min.count() <= 0) return cc_cc::bad(p + ".rto_min", "must be above 0");
  if (const auto* b = std::get_if<BbrConfig>(&variant)) return cc_cc::check_bbr(p + ".bbr", *b);
  return cc_cc::check_ledbat(p + ".ledbat", std::get<LedbatConfig>(variant));
}

CcState CongestionControl::make(uint64_t mss, const CcConfig& config) {
  CcState s;
  if (config.kind == 0) {
    const auto* l = std::get_if<LedbatConfig>(&config.variant);
    s.controller = std::make_unique<Ledbat>(mss, l ? *l : LedbatConfig{});
  } else {
    const auto* b = std::get_if<BbrConfig>(&config.variant);
    s.controller = std::make_unique<Bbr>(mss, b ? *b : BbrConfig{});
  }
  s.srtt = Micros{0};
  s.rto = config.init_rto;
  s.config = config;
  return s;
}

void CcState::on_estimate(Micros rtt, Micros delay, bool app_limited, uint64_t now) {
  // A negative round trip can only come from mixed or stepped clocks; it would pin the
  // minimum RTT at 1 us for good, so it is no sample at all.
  if (rtt.count() < 0) return;
  int64_t m = rtt.count();
  if (m == 0) m = 1;
  if (min_rtt == 0 || min_rtt > m) min_rtt = m;
  const int64_t floor = config.rto_min.count();
  if (srtt8 == 0) {
    srtt8 = 8 * m;
    mdev = 2 * m;
    rttvar = mdev_max = std::max(floor, 2 * m);
  } else {
    const int64_t err = m - srtt8 / 8;
    srtt8 += err;
    if (err >= 0) {
      mdev += err - mdev / 4;
    } else {
      int64_t t = -err - mdev / 4;
      if (t > 0) t >>= 3;
      mdev += t;
    }
    if (mdev > mdev_max) {
      rttvar = std::max(rttvar, mdev);
    } else if (mdev < mdev_max) {
      rttvar -= (rttvar - mdev_max) / 4;
    }
    mdev_max = floor;
  }
  srtt = Micros{srtt8 / 8};
  rto = Micros{srtt8 / 8 + rttvar};
  controller->on_rtt_sample(Micros{min_rtt}, rto, delay, app_limited, now);
}

}  // namespace quil_zav::cc
