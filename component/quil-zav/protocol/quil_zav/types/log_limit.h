#pragma once
// `LogLimiter`: keeps lines that outside traffic can trigger from filling the log. Per
// kind of line and source (a remote address, a tunnel), the first `burst` lines of a
// period are written; the rest are counted, and when the period has passed the next
// line of that kind and source writes one summary with the count instead of itself.
// A source that stays quiet for a whole period gets a new burst. Over them all, each
// kind has a budget of `total_burst` lines a period, summaries included, shared by every
// source: many sources together cost no more lines than one. What the shared budget
// held back is counted for the kind and reported in one summary (source "*"), the first
// line of the kind's next period. Periods run on the transport's monotonic clock
// (`quil_base::async::mono_now()`).
//
// Log through `QLOG_LIMITED(limiter, level, kind, source, format, args...)`; the line's
// text and target stay those of the plain log call.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"

namespace quil_zav::types {

class LogLimiter {
 public:
  struct Config {
    // Lines written per kind and source in one period.
    uint32_t burst = 5;
    std::chrono::nanoseconds period = std::chrono::seconds(60);
    // Sources tracked per limiter; beyond them, a new source has no entry of its own
    // and only the kind's shared budget applies to it.
    size_t max_sources = 256;
    // Lines (summaries included) written per kind in one period, over all sources.
    uint32_t total_burst = 5;
  };

  LogLimiter() : LogLimiter(Config{}) {}
  explicit LogLimiter(Config config) : config_(config) {}
  // Writes the summaries of what is still held back.
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // True when the line of `kind` from `source` is to be written. Writes the summary of
  // an ended period first, at `level` under `target`. `target` must outlive the limiter
  // (the module's constant).
  bool pass(quil_base::log::Level level, std::string_view target, std::string_view kind, std::string_view source);

  // The summary line: "suppressed <n> \"<kind>\" lines from <source> in <s> s".
  static std::string summary_text(std::string_view kind, std::string_view source, uint64_t suppressed,
                                  std::chrono::nanoseconds over);

  const Config& config() const { return config_; }

 private:
  struct Entry {
    quil_base::async::MonoTime start;
    uint32_t written = 0;
    uint64_t suppressed = 0;
    quil_base::log::Level level = quil_base::log::Level::Off;
    std::string_view target;
  };
  struct Summary {
    quil_base::log::Level level;
    std::string_view target;
    std::string text;
  };
  using Key = std::pair<std::string, std::string>;
  // Orders keys and (kind, source) views alike, so a lookup builds no strings.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      using View = std::pair<std::string_view, std::string_view>;
      return View(a.first, a.second) < View(b.first, b.second);
    }
  };
  using Entries = std::map<Key, Entry, KeyLess>;

  using Totals = std::map<std::string, Entry, std::less<>>;

  // The entry of the kind and source, made when new; a full table first drops sources
  // whose period has ended (their summaries go to `out`). None when the table is still
  // full.
  Entry* entry_of(std::string_view kind, std::string_view source, quil_base::async::MonoTime now, std::vector<Summary>& out);
  // The kind's shared entry, its ended period reported to `out` and a new one begun.
  Entry& total_of(std::string_view kind, quil_base::log::Level level, std::string_view target, quil_base::async::MonoTime now,
                  std::vector<Summary>& out);
  // A source's summary goes out while the kind's budget lasts; after that its count is
  // added to what the kind held back.
  void report(const Key& key, const Entry& e, quil_base::async::MonoTime now, std::vector<Summary>& out);
  static std::optional<Summary> held_summary(std::string_view kind, std::string_view source, const Entry& e,
                                             quil_base::async::MonoTime now);
  static void write(const Summary& s);
  // Whether the period `e` began has ended at `now`.
  bool period_over(const Entry& e, quil_base::async::MonoTime now) const;

  const Config config_;
  std::mutex mu_;
  Entries entries_;
  Totals totals_;
};

}  // namespace quil_zav::types

// Logs like QLOG_<level>, through a `LogLimiter`: `kind` names the line (its fixed
// text), `source` where it came from.
#define QLOG_LIMITED(limiter, lvl, kind, source, ...)                                           \
  do {                                                                                          \
    if (::quil_base::log::level_enabled(lvl) && (limiter).pass(lvl, kLogTarget, kind, source))  \
      ::quil_base::log::dispatch(lvl, kLogTarget, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
