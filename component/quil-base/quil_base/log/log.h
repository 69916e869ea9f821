#pragma once
// The logging facade every component logs through. A record carries its target
// (the module path, e.g. "quil_base::codec::raw::raw_types"), level, source file
// and line. The global maximum level is checked before any formatting happens.
//
// In a source file, declare the module path once:
//   namespace { constexpr std::string_view kLogTarget = "quil_zav::stream::container"; }
// and log with QLOG_ERROR("text {}", x). QLOG_TARGET(level, target, ...) names the
// target explicitly.
//
// A unity build compiles several source files as one unit, where two files' kLogTarget
// would clash. So the name kLogTarget stands for kLogTarget_<file id>: the build defines
// QUIL_FILE_ID per file in a unity unit (CMake's UNITY_BUILD_UNIQUE_ID), and a file built
// alone has the one id below. Declaring, shadowing in a function, and logging all read
// as before.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#ifndef QUIL_FILE_ID
#define QUIL_FILE_ID this_file
#endif
#define QUIL_LOG_NAME_CAT2(a, b) a##b
#define QUIL_LOG_NAME_CAT(a, b) QUIL_LOG_NAME_CAT2(a, b)
#define kLogTarget QUIL_LOG_NAME_CAT(kLogTarget_, QUIL_FILE_ID)

namespace quil_base::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "OFF"

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  uint32_t line;
  std::string_view message;
};

// Receives the records that pass the global level. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  // Finer per-target filtering; called only for records that pass the global level.
  virtual bool enabled(Level level, std::string_view target) const {
    (void)level; (void)target;
    return true;
  }
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

namespace detail {
inline std::atomic<uint8_t> g_max_level{uint8_t(Level::Info)};
}

inline bool level_enabled(Level l) {
  return uint8_t(l) != 0 && uint8_t(l) <= detail::g_max_level.load(std::memory_order_relaxed);
}
void set_max_level(Level l);
Level max_level();

// Installs the process sink (nullptr restores the default, which writes to stderr).
// Returns the previous sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void dispatch(Level level, std::string_view target, std::string_view file, uint32_t line,
              std::string_view message);
void flush();

// Keeps every record in memory; for tests.
class CaptureSink : public Sink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string file;
    uint32_t line;
    std::string message;
  };
  void write(const Record& r) override;
  std::vector<Entry> entries() const;
  // Number of entries whose message contains the text (at the level, if given).
  size_t count(std::string_view text, Level level = Level::Off) const;
  // Waits until at least `n` entries match (as `count` counts them), woken by each new
  // entry; false when `limit` passes first.
  bool wait_count(std::string_view text, Level level, size_t n, std::chrono::milliseconds limit) const;
  void clear();

 private:
  size_t count_locked(std::string_view text, Level level) const;
  mutable std::mutex mu_;
  mutable std::condition_variable grown_;
  std::vector<Entry> entries_;
};

// Installs a CaptureSink (and a maximum level) for the lifetime of the guard.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& capture() { return *capture_; }

 private:
  std::shared_ptr<CaptureSink> capture_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace quil_base::log

#define QLOG_TARGET(lvl, target, ...)                                                   \
  do {                                                                                  \
    if (::quil_base::log::level_enabled(lvl))                                           \
      ::quil_base::log::dispatch(lvl, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)

#define QLOG_ERROR(...) QLOG_TARGET(::quil_base::log::Level::Error, kLogTarget, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_TARGET(::quil_base::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_TARGET(::quil_base::log::Level::Info, kLogTarget, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_TARGET(::quil_base::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define QLOG_TRACE(...) QLOG_TARGET(::quil_base::log::Level::Trace, kLogTarget, __VA_ARGS__)
