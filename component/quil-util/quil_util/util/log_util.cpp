#include "quil_util/util/log_util.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/panic.h"
#include "quil_debug/log/file_writer.h"
#include "quil_debug/log/level_spec.h"
#include "quil_debug/log/log_format.h"
#include "quil_debug/log/quil_log.h"
#include "quil_debug/panic/stack.h"
#include "quil_debug/process_info.h"
#include "quil_platform/platform.h"

namespace quil_util::util {
using quil_base::log::Level;
using quil_base::log::Record;
namespace qlog = quil_debug::log;

namespace util_log_util {
namespace {

bool passes(Level record, Level setting) { return uint8_t(record) != 0 && uint8_t(record) <= uint8_t(setting); }

std::atomic<bool> g_installed{false};
// The reason a second installation fails.
constexpr std::string_view kAlreadyInstalled =
    "attempted to set a logger after the logging system was already initialized";

void print(std::string_view line) { quil_debug::print_line(line); }

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The command logger's writer: file plus standard-error echo, gated by the level
// filter.
class CmdFileLogger : public quil_base::log::Sink {
 public:
  CmdFileLogger(qlog::LevelSpec spec, std::optional<Level> console, std::shared_ptr<qlog::RotatingFileWriter> file)
      : spec_(std::move(spec)), console_(console), file_(std::move(file)) {}

  bool enabled(Level level, std::string_view target) const override { return passes(level, level_for(target)); }

  void write(const Record& r) override {
    if (!enabled(r.level, r.target)) return;
    auto now = quil_base::base::clock().wall_now();
    file_->write(format_cmd_file_line(r, now));
    if (!console_ || passes(r.level, *console_)) {
      std::lock_guard lk(console_mu_);
      write_stderr(format_short_console_line(r, now));
    }
  }

  void flush() override {
    file_->flush();
    std::fflush(stderr);
  }

 private:
  // The level of the longest module entry that begins the target, else the default.
  Level level_for(std::string_view target) const {
    const std::pair<std::string, Level>* best = nullptr;
    for (const auto& m : spec_.modules)
      if (target.substr(0, m.first.size()) == m.first && (!best || m.first.size() >= best->first.size())) best = &m;
    if (best) return best->second;
    return spec_.default_level.value_or(Level::Off);
  }

  qlog::LevelSpec spec_;
  // nullopt: every record the file receives is echoed.
  std::optional<Level> console_;
  std::shared_ptr<qlog::RotatingFileWriter> file_;
  std::mutex console_mu_;
};

class SimpleConsoleLogger : public quil_base::log::Sink {
 public:
  void write(const Record& r) override {
    std::string line = fmt::format("[{}] {} {} {}\n",
                                   qlog::format_local_time(quil_base::base::clock().wall_now(), 3, false),
                                   quil_base::log::level_name(r.level),
                                   r.target.empty() ? qlog::kUnnamed : r.target, r.message);
    std::lock_guard lk(mu_);
    write_stderr(line);
  }
  void flush() override { std::fflush(stderr); }

 private:
  std::mutex mu_;
};

std::optional<Level> console_level(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  if (*word == "none") return Level::Off;
  if (*word == "error") return Level::Error;
  if (*word == "warn") return Level::Warn;
  if (*word == "info") return Level::Info;
  if (*word == "debug") return Level::Debug;
  if (*word == "trace") return Level::Trace;
  return std::nullopt;
}

void panic_to_log(std::string_view message, const std::source_location& where) {
  std::string thread = quil_debug::current_thread_name().value_or("<unnamed>");
  auto stack = quil_debug::stack::capture_stack();
  std::string text = fmt::format("thread '{}' panicked at '{}': {}:{}\n{}", thread, message, where.file_name(),
                                 where.line(), quil_debug::stack::symbolised_trace(stack, stack.own_frames));
  QLOG_TARGET(Level::Error, "panic", "{}", text);
  quil_base::log::flush();
}
}  // namespace
}  // namespace util_log_util

void ModuleLevelFilter::write(const Record& record) {
  for (const auto& [name, level] : list_) {
    if (record.target.substr(0, name.size()) == name) {
      if (!util_log_util::passes(record.level, level)) return;
      break;
    }
  }
  inner_->write(record);
}

std::vector<std::pair<std::string, Level>> library_filter_list() {
  std::vector<std::pair<std::string, Level>> out;
  for (const auto& [name, level] : qlog::kLibraryModules) {
    (void)level;
    out.emplace_back(std::string(name), Level::Info);
  }
  return out;
}

std::string format_short_console_line(const Record& r, std::chrono::system_clock::time_point t) {
  return fmt::format("[{}] {} [{}] {}\n", qlog::format_local_time(t, 3, false), quil_base::log::level_name(r.level),
                     r.target.empty() ? qlog::kUnnamed : r.target, r.message);
}

std::string format_cmd_file_line(const Record& r, std::chrono::system_clock::time_point t) {
  bool has_file = !r.file.empty();
  return fmt::format("[{}] {} [{}:{}] {}\n", qlog::format_local_time(t, 6, true), quil_base::log::level_name(r.level),
                     has_file ? r.file : qlog::kUnnamed, has_file ? r.line : 0u, r.message);
}

quil_base::Result<std::shared_ptr<ModuleLevelFilter>> create_file_logger(std::string_view name,
                                                                         const std::filesystem::path& dir,
                                                                         std::optional<std::string_view> level_spec,
                                                                         std::optional<std::string_view> console_word) {
  std::string pid = std::to_string(quil_platform::current_pid());
  std::string discriminant = name == "main" ? pid : fmt::format("{}_{}", name, pid);

  std::string given = level_spec && !level_spec->empty() ? std::string(*level_spec) : std::string("info");
  std::string text = qlog::log_filter_env().value_or(given);
  auto spec = qlog::parse_level_spec(text);
  if (!spec) {
    std::string msg = fmt::format("init logger from env or str error! level={}, {}", given, spec.error().msg());
    util_log_util::print(msg);
    return quil_base::err(quil_base::ErrorCode::InvalidFormat, std::move(msg));
  }

  qlog::FileWriterOptions opts;
  opts.dir = dir;
  opts.stem = quil_debug::log_file_stem();
  opts.discriminant = discriminant;
  opts.max_size = kCmdLogFileMaxSize;
  opts.max_count = kCmdLogFileMaxCount;
  auto file = qlog::RotatingFileWriter::open(std::move(opts));
  if (!file) {
    std::string msg = fmt::format("init logger failed! {}", file.error().msg());
    util_log_util::print(msg);
    return quil_base::err(quil_base::ErrorCode::Unknown, std::move(msg));
  }
  quil_base::log::set_max_level(spec->max_level());
  auto writer = std::make_shared<util_log_util::CmdFileLogger>(std::move(*spec), util_log_util::console_level(console_word), std::move(*file));
  return std::make_shared<ModuleLevelFilter>(std::move(writer), library_filter_list());
}

void init_default_file_logger(const std::filesystem::path& dir, std::optional<std::string_view> level_spec) {
  quil_base::set_panic_hook(&util_log_util::panic_to_log);
  auto logger = create_file_logger("main", dir, level_spec, std::nullopt);
  if (!logger) return;
  if (auto r = install_logger(std::move(*logger)); !r) util_log_util::print(fmt::format("init default file log failed! {}", r.error().msg()));
}

quil_base::Result<void> init_simple_console_logger() {
  auto r = install_logger(std::make_shared<util_log_util::SimpleConsoleLogger>());
  if (r) quil_base::log::set_max_level(Level::Trace);
  return r;
}

quil_base::Result<void> install_logger(std::shared_ptr<quil_base::log::Sink> sink) {
  // The diagnostics' logger counts as installed as well.
  bool other = dynamic_cast<qlog::LogDispatcher*>(quil_base::log::sink().get()) != nullptr;
  if (other || util_log_util::g_installed.exchange(true)) return quil_base::err(quil_base::ErrorCode::Unknown, std::string(util_log_util::kAlreadyInstalled));
  quil_base::log::set_sink(std::move(sink));
  return {};
}

void flush_logger() {
  quil_base::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

namespace detail {
void reset_installed_logger_for_tests() {
  util_log_util::g_installed.store(false);
  quil_base::log::set_sink(nullptr);
}
}  // namespace detail

}  // namespace quil_util::util
