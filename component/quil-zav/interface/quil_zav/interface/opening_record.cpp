/*
 * Decides whether an opening is new for its remote and remembers those it admits, within fixed
 * limits. Each entry sits in three indexes, by key and by time in its remote and by time in
 * `all_`, and `count_` follows them; drop_oldest() keeps them in step. Both public verdicts go
 * through judge(), which holds the mutex while the private helpers run.
 */
#include "quil_zav/interface/opening_record.h"

#include <algorithm>

#include "quil_base/base/time.h"

namespace quil_zav::interface {

std::string_view OpeningRecord::text(Verdict v) {
  switch (v) {
    case Verdict::Fresh:
      return "";
    case Verdict::Stale:
      return "stale";
    case Verdict::Old:
      return "old";
    case Verdict::Seen:
      return "seen";
  }
  return "";
}

void OpeningRecord::drop_oldest(std::map<quil_base::objects::DeviceId, Remote>::iterator it) {
  auto& r = it->second;
  if (r.by_time.empty()) {
    remotes_.erase(it);
    return;
  }
  const auto oldest = r.by_time.begin();
  // Copied out first, as the erase below invalidates `oldest`.
  const uint64_t time = oldest->first;
  r.seen.erase(oldest->second);
  r.by_time.erase(oldest);
  // Several remotes may share one microsecond, so the range is searched for this one. Just one
  // match goes; equal pairs are interchangeable.
  auto [from, to] = all_.equal_range(time);
  for (auto a = from; a != to; ++a) {
    if (a->second == it->first) {
      all_.erase(a);
      break;
    }
  }
  --count_;
  r.floor = std::max(r.floor, time);
  if (r.seen.empty()) {
    // The remote's floor vanishes with it, so the horizon, which binds all remotes, takes it over.
    horizon_ = std::max(horizon_, r.floor);
    remotes_.erase(it);
  }
}

void OpeningRecord::expire(uint64_t now) {
  const auto window = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config_.window).count());
  // Strict, to match judge(): with window 100 and now 1000, time 900 is still accepted and stays,
  // while 899 goes.
  while (!all_.empty() && all_.begin()->first + window < now) {
    auto it = remotes_.find(all_.begin()->second);
    if (it == remotes_.end()) {
      all_.erase(all_.begin());
      continue;
    }
    drop_oldest(it);
  }
}

OpeningRecord::Verdict OpeningRecord::judge(const quil_base::objects::DeviceId& remote, const Opening& opening,
                                            bool record) {
  const uint64_t now = quil_base::base::time::node_time_now();
  const auto window = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config_.window).count());
  // Subtracts the smaller from the larger, since unsigned times would wrap.
  const uint64_t off = opening.time > now ? opening.time - now : now - opening.time;
  if (off > window) return Verdict::Stale;
  // Lookup and insertion share one lock, so of two simultaneous admits of one opening a single one
  // gets Fresh.
  std::lock_guard l(mu_);
  expire(now);
  auto it = remotes_.find(remote);
  const uint64_t floor = std::max(horizon_, it == remotes_.end() ? uint64_t(0) : it->second.floor);
  if (opening.time <= floor) return Verdict::Old;
  const Key key{opening.sequence, opening.tag};
  if (it != remotes_.end() && it->second.seen.contains(key)) return Verdict::Seen;
  // A check stops here, though it has already expired old entries.
  if (!record) return Verdict::Fresh;
  if (it == remotes_.end()) it = remotes_.emplace(remote, Remote{}).first;
  it->second.seen.emplace(key, opening.time);
  it->second.by_time.emplace(opening.time, key);
  all_.emplace(opening.time, remote);
  ++count_;
  // The oldest go first; the one just taken may be it (its copies are then below the
  // floor it leaves).
  while (it->second.seen.size() > std::max<size_t>(config_.per_remote, 1)) drop_oldest(it);
  // The loop above leaves the remote at least one entry, so `it` stayed valid there. This one may
  // remove that remote, so `it` must not be used afterwards.
  while (count_ > std::max<size_t>(config_.capacity, 1) && !all_.empty()) {
    auto oldest = remotes_.find(all_.begin()->second);
    if (oldest == remotes_.end()) {
      all_.erase(all_.begin());
      continue;
    }
    drop_oldest(oldest);
  }
  return Verdict::Fresh;
}

OpeningRecord::Verdict OpeningRecord::check(const quil_base::objects::DeviceId& remote, const Opening& opening) {
  return judge(remote, opening, false);
}

OpeningRecord::Verdict OpeningRecord::admit(const quil_base::objects::DeviceId& remote, const Opening& opening) {
  return judge(remote, opening, true);
}

size_t OpeningRecord::size() const {
  std::lock_guard l(mu_);
  return count_;
}

size_t OpeningRecord::remotes() const {
  std::lock_guard l(mu_);
  return remotes_.size();
}

}  // namespace quil_zav::interface
