#include "quil_zav/interface/exchange_record.h"

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"

namespace quil_zav::interface {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::interface::exchange_record";
}

bool ExchangeRecord::fresh(uint64_t send_time) const {
  const uint64_t now = quil_base::base::time::node_time_now();
  const auto window = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config_.window).count());
  return (send_time > now ? send_time - now : now - send_time) <= window;
}

size_t ExchangeRecord::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

void ExchangeRecord::expire(types::MonoTime now) {
  // A recorded Exchange was fresh, so its send time was at most one window ahead of
  // node time then: two windows later no copy of it is fresh any more.
  const auto keep = std::chrono::duration_cast<types::MonoTime::duration>(2 * config_.window);
  while (!order_.empty() && now - order_.front().first >= keep) {
    entries_.erase(order_.front().second);
    order_.pop_front();
  }
}

ExchangeRecord::Check ExchangeRecord::look(const quil_base::crypto::HashValue& hash,
                                           const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
                                           bool record) {
  if (!fresh(exchange.send_time)) return Check{Verdict::Stale};
  const auto now = types::mono_now();
  std::lock_guard l(mu_);
  expire(now);
  auto it = entries_.find(hash);
  if (it == entries_.end()) {
    // Every entry is live (expiry ran first): none gives way to a newcomer.
    if (entries_.size() >= config_.capacity) return Check{Verdict::Full};
    if (record) {
      entries_.emplace(hash, Entry{from});
      order_.emplace_back(now, hash);
    }
    return Check{};
  }
  if (it->second.from == from) return Check{};
  Check c{Verdict::Replay, !it->second.refused, it->second.from};
  it->second.refused = true;
  return c;
}

ExchangeRecord::Check ExchangeRecord::check(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from) {
  return look(protocol::sign_hash(exchange), exchange, from, false);
}

ExchangeRecord::Check ExchangeRecord::admit(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from) {
  return look(protocol::sign_hash(exchange), exchange, from, true);
}


bool ExchangeRecord::accepts(const Check& c, const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
                             std::string_view who, types::LogLimiter& limit) const {
  using quil_base::log::Level;
  switch (c.verdict) {
    case Verdict::Pass:
      return true;
    case Verdict::Stale:
      QLOG_LIMITED(limit, Level::Warn, "stale exchange", from.addr().ip().to_string(),
                   "{} drop exchange from {}: send time {} more than {} s from node time {}", who, from,
                   exchange.send_time, std::chrono::duration_cast<std::chrono::seconds>(config_.window).count(),
                   quil_base::base::time::node_time_now());
      return false;
    case Verdict::Replay:
      if (c.first_refusal) QLOG_WARN("{} drop replayed exchange from {}: it came from {} first", who, from, c.owner);
      return false;
    case Verdict::Full:
      QLOG_LIMITED(limit, Level::Warn, "exchange record full", from.addr().ip().to_string(),
                   "{} drop exchange from {}: {} exchanges of the last {} s are recorded", who, from,
                   config_.capacity, std::chrono::duration_cast<std::chrono::seconds>(2 * config_.window).count());
      return false;
  }
  return false;
}

}  // namespace quil_zav::interface
