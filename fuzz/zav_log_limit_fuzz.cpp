// The transport's log limiter (`LogLimiter`): a sequence of limited lines of a few kinds
// from fixed and input-made sources, at any level, with moves of the manual clock in
// between, under a configuration the input chooses (burst, shared budget, sources
// tracked, period); now and then the limiter is dropped, which writes what it still held
// back. The summaries it writes are read back from the log.
//
// Checked:
// - nothing is lost: the counts of all summaries written by a limiter, up to and
//   including its last ones, add up to the lines it held back;
// - a summary reads "suppressed <n> "<kind>" lines from <source> in <s> s" with n > 0,
//   a kind and a source that were used (or "*"), and s no longer than the limiter lived;
// - while the clock stands still, each kind writes at most its shared budget of lines,
//   summaries included, and (while every source has an entry of its own) each source at
//   most its burst;
// - a kind that was quiet for a whole period writes its next line, when its budget has
//   room for that line and the two summaries the new period may open with.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/types/log_limit.h"
#include "quil_base/async/timer.h"
#include "zav_fuzz_support.h"

namespace {
using quil_base::log::Level;
using quil_zav::types::LogLimiter;
using zav_fuzz::fail;

constexpr std::string_view kTarget = "fuzz::log_limit";
const std::string_view kKinds[] = {"bad frame", "x", "say \"no\"", "stale exchange"};
const std::string_view kSources[] = {"", "10.0.0.1", "10.0.0.2", "fe80::1", "*", "a source in 3 s"};

struct Sink : quil_base::log::Sink {
  std::mutex mu;
  std::vector<std::string> summaries;
  void write(const quil_base::log::Record& r) override {
    if (r.target != kTarget) return;
    std::lock_guard l(mu);
    summaries.emplace_back(r.message);
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(summaries, {});
  }
};

struct Summary {
  std::string kind, source;
  uint64_t count = 0;
  uint64_t secs = 0;
};

// "suppressed <n> "<kind>" lines from <source> in <s> s", the kind one of kKinds.
std::optional<Summary> parse(std::string_view m) {
  auto digits = [](std::string_view& s) -> std::optional<uint64_t> {
    size_t n = 0;
    uint64_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 19) v = v * 10 + uint64_t(s[n++] - '0');
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return v;
  };
  Summary out;
  if (!m.starts_with("suppressed ")) return std::nullopt;
  m.remove_prefix(11);
  auto count = digits(m);
  if (!count || !m.starts_with(" \"")) return std::nullopt;
  out.count = *count;
  m.remove_prefix(2);
  bool found = false;
  for (auto kind : kKinds) {
    const std::string head = std::string(kind) + "\" lines from ";
    if (m.starts_with(head)) {
      out.kind = kind;
      m.remove_prefix(head.size());
      found = true;
      break;
    }
  }
  if (!found || !m.ends_with(" s")) return std::nullopt;
  m.remove_suffix(2);
  const size_t in = m.rfind(" in ");
  if (in == std::string_view::npos) return std::nullopt;
  out.source = m.substr(0, in);
  std::string_view secs = m.substr(in + 4);
  auto s = digits(secs);
  if (!s || !secs.empty()) return std::nullopt;
  out.secs = *s;
  return out;
}

struct World {
  quil_base::base::ManualClock& clock = zav_fuzz::manual_clock();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  World() {
    quil_base::log::set_sink(sink);
    quil_base::log::set_max_level(Level::Trace);
  }
};

World& world() {
  static World w;
  return w;
}

// One limiter's life, and what is known of it from outside.
struct Life {
  World& w;
  LogLimiter::Config config;
  std::unique_ptr<LogLimiter> limiter;
  quil_base::async::MonoTime born;
  uint64_t held = 0;      // pass() said no
  uint64_t reported = 0;  // counts of the summaries written
  std::set<std::pair<std::string, std::string>> keys;
  std::set<std::string> sources_used;
  // While the clock stands still: lines of each kind (summaries included), and lines
  // passed for each key.
  std::map<std::string, uint32_t> kind_lines;
  std::map<std::pair<std::string, std::string>, uint32_t> key_lines;
  // The last time each kind wrote or was held back.
  std::map<std::string, quil_base::async::MonoTime> kind_last;

  Life(World& world, LogLimiter::Config c) : w(world), config(c) {
    limiter = std::make_unique<LogLimiter>(config);
    born = quil_base::async::mono_now();
  }

  void summaries(bool at_end) {
    const auto lived = std::chrono::duration_cast<std::chrono::seconds>(quil_base::async::mono_now() - born).count();
    for (const auto& text : w.sink->take()) {
      auto s = parse(text);
      if (!s || s->count == 0) fail(__LINE__);
      if (s->source != "*" && !sources_used.contains(s->source)) fail(__LINE__);
      if (!kind_last.contains(s->kind)) fail(__LINE__);
      if (s->secs > uint64_t(lived)) fail(__LINE__);
      reported += s->count;
      // The last summaries (the limiter dropped) are outside any budget.
      if (!at_end && ++kind_lines[s->kind] > config.total_burst) fail(__LINE__);
    }
  }

  void line(Level level, std::string_view kind, std::string_view source) {
    const auto now = quil_base::async::mono_now();
    const std::string k(kind);
    const bool quiet = !kind_last.contains(k) || now - kind_last[k] >= config.period;
    const bool first_now = kind_lines[k] == 0;
    keys.emplace(k, std::string(source));
    sources_used.emplace(source);
    const bool tracked = keys.size() <= config.max_sources;
    const bool passed = limiter->pass(level, kTarget, kind, source);
    kind_last[k] = now;
    summaries(false);
    if (!passed) {
      ++held;
      if (quiet && first_now && tracked && config.total_burst >= 3) fail(__LINE__);
      return;
    }
    if (++kind_lines[k] > config.total_burst) fail(__LINE__);
    if (tracked && ++key_lines[{k, std::string(source)}] > config.burst) fail(__LINE__);
  }

  void clock_moved() {
    kind_lines.clear();
    key_lines.clear();
  }

  ~Life() {
    limiter.reset();
    summaries(true);
    if (reported != held) fail(__LINE__);
  }
};

LogLimiter::Config config_of(zav_fuzz::Cursor& c) {
  LogLimiter::Config config;
  config.burst = 1 + c.u8() % 8;
  config.total_burst = 1 + c.u8() % 12;
  config.max_sources = 1 + c.u8() % 8;
  config.period = std::chrono::milliseconds(1 + c.u16());
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor c{std::span<const uint8_t>(data, size)};
  auto life = std::make_unique<Life>(w, config_of(c));
  static constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (int ops = 0; ops < 4096 && !c.empty(); ++ops) {
    const uint8_t op = c.u8();
    switch (op >> 6) {
      case 0:
      case 1: {  // a line of a fixed kind from a fixed source
        const auto kind = kKinds[op % 4];
        const auto source = kSources[(op >> 2) % 6];
        life->line(kLevels[c.u8() % 5], kind, source);
        break;
      }
      case 2: {  // a line from a source the input names
        const auto name = c.take(op & 7);
        const std::string source(reinterpret_cast<const char*>(name.data()), name.size());
        life->line(kLevels[(op >> 3) % 5], kKinds[(op >> 3) % 4], source);
        break;
      }
      default:
        if ((op & 0x30) == 0x30) {  // the limiter dropped, a new one made
          life.reset();
          life = std::make_unique<Life>(w, config_of(c));
          break;
        }
        // Time passes: milliseconds, or whole periods and a part.
        const auto period = life->config.period;
        const auto d = op & 0x20 ? period * (op & 3) + std::chrono::milliseconds(c.u8())
                                 : std::chrono::nanoseconds(std::chrono::milliseconds(c.u16() % 4096));
        if (d.count() == 0) break;
        w.clock.advance(d);
        life->clock_moved();
        break;
    }
  }
  return 0;
}
