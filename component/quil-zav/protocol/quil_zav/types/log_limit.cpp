#include "quil_zav/types/log_limit.h"

#include <vector>

namespace quil_zav::types {
namespace {
constexpr std::string_view kOverflowSource = "*";
}  // namespace

LogLimiter::~LogLimiter() {
  std::vector<Summary> out;
  {
    std::lock_guard l(mu_);
    const MonoTime now = mono_now();
    for (const auto& [key, e] : entries_)
      if (auto s = held_summary(key, e, now)) out.push_back(std::move(*s));
    entries_.clear();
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

std::optional<LogLimiter::Summary> LogLimiter::held_summary(const Key& key, const Entry& e, MonoTime now) {
  if (e.suppressed == 0) return std::nullopt;
  return Summary{e.level, e.target, summary_text(key.first, key.second, e.suppressed, now - e.start)};
}

LogLimiter::Entries::iterator LogLimiter::entry_of(std::string_view kind, std::string_view source, MonoTime now,
                                                   std::vector<Summary>& out) {
  if (auto it = entries_.find(std::pair(kind, source)); it != entries_.end()) return it;
  if (entries_.size() >= config_.max_sources) {
    // Make room from sources whose period has ended; what they held back is reported.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.second != kOverflowSource && now - it->second.start >= config_.period) {
        if (auto s = held_summary(it->first, it->second, now)) out.push_back(std::move(*s));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Still full: the new source shares the kind's overflow entry (not counted in the cap).
  if (entries_.size() >= config_.max_sources) source = kOverflowSource;
  auto [it, inserted] = entries_.try_emplace(Key(std::string(kind), std::string(source)));
  if (inserted) it->second.start = now;
  return it;
}

bool LogLimiter::pass(quil_base::log::Level level, std::string_view target, std::string_view kind,
                      std::string_view source) {
  const MonoTime now = mono_now();
  std::vector<Summary> out;
  bool write_line = false;
  {
    std::lock_guard l(mu_);
    auto it = entry_of(kind, source, now, out);
    Entry& e = it->second;
    e.level = level;
    e.target = target;
    if (now - e.start >= config_.period) {
      // The period is over: report what it held back and start a new one.
      if (auto s = held_summary(it->first, e, now)) out.push_back(std::move(*s));
      e = Entry{now, 0, 0, level, target};
    }
    if (e.written < config_.burst) {
      ++e.written;
      write_line = true;
    } else {
      ++e.suppressed;
    }
  }
  // Written outside the lock: a sink may be slow, and may log itself.
  for (const auto& s : out) write(s);
  return write_line;
}

}  // namespace quil_zav::types
