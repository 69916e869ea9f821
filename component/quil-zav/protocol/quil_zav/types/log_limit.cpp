#include "quil_zav/types/log_limit.h"

#include <algorithm>
#include <vector>

namespace quil_zav::types {
namespace log_limit {
// The source a kind's shared summary names.
constexpr std::string_view kAllSources = "*";
}  // namespace log_limit
using log_limit::kAllSources;

bool LogLimiter::period_over(const Entry& e, quil_base::async::MonoTime now) const {
  // A clock that went back (a test's clock replaced by another) ends the period too:
  // otherwise lines would stay held until the new clock caught up with the old start.
  return now < e.start || now - e.start >= config_.period;
}

LogLimiter::~LogLimiter() {
  std::vector<Summary> out;
  {
    std::lock_guard l(mu_);
    const quil_base::async::MonoTime now = quil_base::async::mono_now();
    for (const auto& [key, e] : entries_)
      if (auto s = held_summary(key.first, key.second, e, now)) out.push_back(std::move(*s));
    for (const auto& [kind, e] : totals_)
      if (auto s = held_summary(kind, kAllSources, e, now)) out.push_back(std::move(*s));
    entries_.clear();
    totals_.clear();
  }
  for (const auto& s : out) write(s);
}

std::string LogLimiter::summary_text(std::string_view kind, std::string_view source, uint64_t suppressed,
                                     std::chrono::nanoseconds over) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(over).count();
  return fmt::format("suppressed {} \"{}\" lines from {} in {} s", suppressed, kind, source, secs);
}

void LogLimiter::write(const Summary& s) {
  if (!quil_base::log::level_enabled(s.level)) return;
  quil_base::log::dispatch(s.level, s.target, __FILE__, __LINE__, s.text);
}

std::optional<LogLimiter::Summary> LogLimiter::held_summary(std::string_view kind, std::string_view source,
                                                            const Entry& e, quil_base::async::MonoTime now) {
  if (e.suppressed == 0) return std::nullopt;
  return Summary{e.level, e.target, summary_text(kind, source, e.suppressed, std::max(now - e.start, std::chrono::nanoseconds::zero()))};
}

LogLimiter::Entry& LogLimiter::total_of(std::string_view kind, quil_base::log::Level level, std::string_view target,
                                        quil_base::async::MonoTime now, std::vector<Summary>& out) {
  auto it = totals_.find(kind);
  if (it == totals_.end()) {
    it = totals_.try_emplace(std::string(kind)).first;
    it->second.start = now;
  } else if (period_over(it->second, now)) {
    // The kind's summary is the first line of the period it opens, within its budget.
    auto s = held_summary(kind, kAllSources, it->second, now);
    it->second = Entry{now, s ? 1u : 0u, 0, level, target};
    if (s) out.push_back(std::move(*s));
  }
  if (it->second.level == quil_base::log::Level::Off) {
    it->second.level = level;
    it->second.target = target;
  }
  return it->second;
}

void LogLimiter::report(const Key& key, const Entry& e, quil_base::async::MonoTime now, std::vector<Summary>& out) {
  if (e.suppressed == 0) return;
  Entry& total = total_of(key.first, e.level, e.target, now, out);
  if (total.written < config_.total_burst) {
    ++total.written;
    if (auto s = held_summary(key.first, key.second, e, now)) out.push_back(std::move(*s));
  } else {
    total.suppressed += e.suppressed;
  }
}

LogLimiter::Entry* LogLimiter::entry_of(std::string_view kind, std::string_view source, quil_base::async::MonoTime now,
                                        std::vector<Summary>& out) {
  if (auto it = entries_.find(std::pair(kind, source)); it != entries_.end()) return &it->second;
  if (entries_.size() >= config_.max_sources) {
    // Make room from sources whose period has ended; what they held back is reported.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (period_over(it->second, now)) {
        report(it->first, it->second, now, out);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (entries_.size() >= config_.max_sources) return nullptr;
  auto [it, inserted] = entries_.try_emplace(Key(std::string(kind), std::string(source)));
  if (inserted) it->second.start = now;
  return &it->second;
}

bool LogLimiter::pass(quil_base::log::Level level, std::string_view target, std::string_view kind,
                      std::string_view source) {
  const quil_base::async::MonoTime now = quil_base::async::mono_now();
  std::vector<Summary> out;
  bool write_line = false;
  {
    std::lock_guard l(mu_);
    Entry* e = entry_of(kind, source, now, out);
    if (e) {
      if (period_over(*e, now)) {
        // The period is over: report what it held back and start a new one.
        report(Key(std::string(kind), std::string(source)), *e, now, out);
        *e = Entry{now, 0, 0, level, target};
      }
      e->level = level;
      e->target = target;
    }
    Entry& total = total_of(kind, level, target, now, out);
    if (e && e->written >= config_.burst) {
      ++e->suppressed;
    } else if (total.written >= config_.total_burst) {
      ++total.suppressed;
    } else {
      ++total.written;
      if (e) ++e->written;
      write_line = true;
    }
  }
  // Written outside the lock: a sink may be slow, and may log itself.
  for (const auto& s : out) write(s);
  return write_line;
}

}  // namespace quil_zav::types
