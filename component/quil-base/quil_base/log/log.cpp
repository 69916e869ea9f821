/*
 * Routes log records to one process-wide sink and provides an in-memory sink for tests. The
 * logging macros check the global level before calling dispatch, which asks only the sink's own
 * filter. The sink slot is guarded by a mutex, held just long enough to copy or swap the pointer.
 */
#include "quil_base/log/log.h"

#include <cstdio>

namespace quil_base::log {
namespace {

class StderrSink : public Sink {
 public:
  void write(const Record& r) override {
    // The line is built whole and written in one call, so that lines of different threads don't
    // mix. The target is not printed.
    std::string line = fmt::format("[{}] [{}:{}] {}\n", level_name(r.level), r.file, r.line, r.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// Neither is ever destroyed: a thread still ending its last object while statics are
// torn down at exit may write a line.
std::mutex& sink_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Access the slot only with sink_mu() held.
std::shared_ptr<Sink>& sink_slot() {
  static auto* s = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *s;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void set_max_level(Level l) { detail::g_max_level.store(uint8_t(l), std::memory_order_relaxed); }
Level max_level() { return Level(detail::g_max_level.load(std::memory_order_relaxed)); }

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> s) {
  if (!s) s = std::make_shared<StderrSink>();
  std::lock_guard lk(sink_mu());
  // After the swap `s` holds the previous sink, which goes back to the caller.
  std::swap(sink_slot(), s);
  return s;
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lk(sink_mu());
  return sink_slot();
}

void dispatch(Level level, std::string_view target, std::string_view file, uint32_t line,
              std::string_view message) {
  // The copied pointer keeps the sink alive while it writes without the lock; a sink just replaced
  // may still receive this record.
  std::shared_ptr<Sink> s = sink();
  if (!s->enabled(level, target)) return;
  s->write(Record{level, target, file, line, message});
}

void flush() { sink()->flush(); }

void CaptureSink::write(const Record& r) {
  {
    std::lock_guard lk(mu_);
    // The record holds only views, so the texts are copied to outlast the call.
    entries_.push_back(Entry{r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message)});
  }
  grown_.notify_all();
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

size_t CaptureSink::count(std::string_view text, Level level) const {
  std::lock_guard lk(mu_);
  return count_locked(text, level);
}

bool CaptureSink::wait_count(std::string_view text, Level level, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held, so it must use count_locked; count would lock the mutex
  // again.
  return grown_.wait_for(lk, limit, [&] { return count_locked(text, level) >= n; });
}

size_t CaptureSink::count_locked(std::string_view text, Level level) const {
  size_t n = 0;
  // Level::Off matches entries of every level.
  for (const auto& e : entries_)
    if ((level == Level::Off || e.level == level) && e.message.find(text) != std::string::npos) ++n;
  return n;
}

void CaptureSink::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

ScopedCapture::ScopedCapture(Level max)
    : capture_(std::make_shared<CaptureSink>()), previous_(set_sink(capture_)), previous_level_(max_level()) {
  set_max_level(max);
}

// Nested guards must end in reverse order, since each puts back what it found.
ScopedCapture::~ScopedCapture() {
  set_max_level(previous_level_);
  set_sink(previous_);
}

}  // namespace quil_base::log
