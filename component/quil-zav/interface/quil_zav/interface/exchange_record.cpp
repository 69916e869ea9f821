/*
 * Judges whether an Exchange from the network may go on, and remembers the ones that did. `check`
 * and `admit` share one lookup, `look`, which tests freshness, expires old entries, matches a held
 * Exchange by source and road, then compares an unheld one with a horizon; only `admit` adds
 * Exchanges or sources. The maps and ordered sets are views of the same entries, so they change
 * together under `mu_`. `accepts` turns the verdict into a yes or no and the log line.
 */
#include "quil_zav/interface/exchange_record.h"

#include <algorithm>
#include <limits>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"

namespace quil_zav::interface {
namespace exchange_record_detail {
constexpr std::string_view kLogTarget = "quil_zav::interface::exchange_record";

// Microseconds, the unit send times and node time are compared in: the default window of 16
// minutes gives 960000000.
uint64_t window_us(std::chrono::nanoseconds window) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(window).count());
}

// Two sources on one road: the same protocol and source address, to the same local
// endpoint (a builder's pairs differ in at least one of them).
bool same_road(const quil_base::base::Endpoint& from_a, const quil_base::base::Endpoint& to_a,
               const quil_base::base::Endpoint& from_b, const quil_base::base::Endpoint& to_b) {
  return from_a.protocol() == from_b.protocol() && from_a.addr().ip() == from_b.addr().ip() && to_a == to_b;
}
// An Exchange is known by its sign hash and its sender: the hash does not cover the
// sender, and two devices' Exchanges with one hash are two Exchanges.
quil_base::crypto::HashValue key_of(const protocol::Exchange& exchange) {
  const auto hash = protocol::sign_hash(exchange);
  quil_base::crypto::Sha256Hasher h;
  h.update(hash.as_slice());
  h.update(exchange.from_device_desc.id().object_id().as_slice());
  return h.finish();
}
}  // namespace exchange_record_detail

bool ExchangeRecord::fresh(uint64_t send_time) const {
  const uint64_t now = quil_base::base::time::node_time_now();
  // The smaller time is taken from the larger because both are unsigned and a negative difference
  // would wrap. A send time exactly one window away is still fresh.
  return (send_time > now ? send_time - now : now - send_time) <= exchange_record_detail::window_us(config_.window);
}

size_t ExchangeRecord::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

size_t ExchangeRecord::senders() const {
  std::lock_guard l(mu_);
  return senders_.size();
}

uint64_t ExchangeRecord::horizon() const {
  std::lock_guard l(mu_);
  return horizon_;
}

// Call this before changing `held` or `horizon`: the set element is rebuilt from their present
// values, so after a change the erase would miss it and leave a stale one behind. `list` puts the
// sender back afterwards.
void ExchangeRecord::unlist(const DeviceId& id, const Sender& s) {
  if (s.held.empty()) {
    idle_.erase({s.horizon, id});
  } else {
    // With equal counts, a sender whose oldest send time is 100 gets a greater key than one whose
    // oldest is 200, so the last element is the sender with the older Exchange.
    by_share_.erase({s.held.size(), std::numeric_limits<uint64_t>::max() - s.held.begin()->first, id});
  }
}

void ExchangeRecord::list(const DeviceId& id, const Sender& s) {
  if (s.held.empty()) {
    idle_.emplace(s.horizon, id);
  } else {
    by_share_.emplace(s.held.size(), std::numeric_limits<uint64_t>::max() - s.held.begin()->first, id);
  }
}

// By value: callers pass keys that live in the sets it erases from.
void ExchangeRecord::let_go(Key key) {
  // Expects `mu_` to be held. An unknown key is a no-op.
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  by_time_.erase({e.send_time, key});
  auto s = senders_.find(e.sender);
  if (s != senders_.end()) {
    unlist(s->first, s->second);
    s->second.held.erase({e.send_time, key});
    // Nothing it sent up to here passes again: held ones by their entries, this one by
    // the horizon.
    s->second.horizon = std::max(s->second.horizon, e.send_time);
    // Losing its last Exchange moves the sender to `idle_`, which sorts by horizon, so the horizon
    // has to be final here.
    list(s->first, s->second);
  }
  // Erased last, because `e` refers into this entry.
  entries_.erase(it);
}

// The bound is strict, like the one in `fresh`: with a window of 960 s, a send time of 1000 s is
// still held at node time 1960 s and let go just after. A send time signed ahead can therefore
// stay for almost two windows.
void ExchangeRecord::expire(uint64_t node_now) {
  // Only a backward step of the wall clock could make these fresh again; their senders'
  // horizons keep them out then.
  const uint64_t window = exchange_record_detail::window_us(config_.window);
  while (!by_time_.empty() && by_time_.begin()->first + window < node_now) let_go(by_time_.begin()->second);
}

void ExchangeRecord::make_room() {
  // With a capacity of 4, if A holds three Exchanges and B one, a first one from C makes five and
  // A loses its oldest. The id and key are copied out because `let_go` erases the elements they
  // come from.
  while (entries_.size() > config_.capacity && !by_share_.empty()) {
    const DeviceId id = std::get<2>(*by_share_.rbegin());
    const Key oldest = senders_.at(id).held.begin()->second;
    let_go(oldest);
  }
  // Runs second: at most `capacity` Exchanges are left by now, so if there are more senders than
  // that, at least one holds none and is in `idle_`.
  while (senders_.size() > config_.capacity && !idle_.empty()) {
    const auto [h, id] = *idle_.begin();
    idle_.erase(idle_.begin());
    horizon_ = std::max(horizon_, h);
    senders_.erase(id);
  }
}

// Even without `record` this changes state: it expires old entries and marks a replayed Exchange
// as refused.
ExchangeRecord::Check ExchangeRecord::look(const Key& key, const protocol::Exchange& exchange,
                                           const quil_base::base::Endpoint& from, const quil_base::base::Endpoint& to,
                                           bool record) {
  if (!fresh(exchange.send_time)) return Check{Verdict::Stale};
  // The road span is measured on the monotonic clock, so a step of the wall clock neither
  // stretches nor cuts it.
  const auto mono = quil_base::async::mono_now();
  const uint64_t node_now = quil_base::base::time::node_time_now();
  std::lock_guard l(mu_);
  expire(node_now);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    // A known source passes whatever the Exchange's age in the record, and also after a copy from
    // elsewhere was refused.
    for (const auto& s : e.sources)
      if (s.from == from) return Check{};
    const bool road_free = std::none_of(e.sources.begin(), e.sources.end(), [&](const Source& s) {
      return exchange_record_detail::same_road(s.from, s.to, from, to);
    });
    // With the defaults, a ninth source, or a new road more than 10 s after the first arrival,
    // falls through to the replay verdict.
    if (road_free && e.sources.size() < config_.roads && mono - e.first_seen <= config_.road_span) {
      if (record) e.sources.push_back(Source{from, to});
      return Check{};
    }
    // Built before the flag is set, so just the first refusal reports true. Sources are appended,
    // so the front one is where the Exchange first came from.
    Check c{Verdict::Replay, !e.refused, e.sources.front().from};
    e.refused = true;
    return c;
  }
  const DeviceId& sender = exchange.from_device_desc.id();
  auto s = senders_.find(sender);
  const uint64_t horizon = s != senders_.end() ? s->second.horizon : horizon_;
  // Zero means nothing was let go yet. An equal send time is refused too, since the Exchange let
  // go may be this very one.
  if (horizon != 0 && exchange.send_time <= horizon) return Check{Verdict::Behind, false, {}, horizon};
  if (!record) return Check{};
  entries_.emplace(key, Entry{sender, exchange.send_time, mono, {Source{from, to}}});
  by_time_.emplace(exchange.send_time, key);
  if (s == senders_.end()) {
    // A sender let go of before is behind the record's horizon, as it was while gone.
    s = senders_.emplace(sender, Sender{horizon_, {}}).first;
  } else {
    // Taken out under its old count and oldest send time, before the new Exchange changes either.
    unlist(s->first, s->second);
  }
  s->second.held.emplace(exchange.send_time, key);
  list(s->first, s->second);
  // Last, once all the sets agree. The Exchange just recorded can itself be let go if it is the
  // oldest of the sender holding the most; it passes now, but a resend is then behind the horizon.
  make_room();
  return Check{};
}

ExchangeRecord::Check ExchangeRecord::check(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
                                            const quil_base::base::Endpoint& to) {
  return look(exchange_record_detail::key_of(exchange), exchange, from, to, false);
}

ExchangeRecord::Check ExchangeRecord::admit(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
                                            const quil_base::base::Endpoint& to) {
  // Everything is judged again, since the lock was released between `check` and this call.
  return look(exchange_record_detail::key_of(exchange), exchange, from, to, true);
}

bool ExchangeRecord::accepts(const Check& c, const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
                             std::string_view who, types::LogLimiter& limit) const {
  using exchange_record_detail::kLogTarget;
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
    case Verdict::Behind:
      QLOG_LIMITED(limit, Level::Warn, "exchange behind horizon", from.addr().ip().to_string(),
                   "{} drop exchange from {}: send time {} is not after {}, the newest the record let go of", who,
                   from, exchange.send_time, c.horizon);
      return false;
  }
  return false;
}

}  // namespace quil_zav::interface
