/*
 * Builds the process logger and routes records through it. QuilLoggerBuilder gathers settings,
 * build() merges in the library defaults and debug.toml and creates a LogDispatcher, and start()
 * installs that as the process sink. The dispatcher picks a logger by the first segment of the
 * record's target, or the global one, tests the level, and passes the record to the logger's
 * LogWriter for file and stderr, then to the extra targets. Installing goes through one mutex and
 * one flag, so the first logger stays.
 */
#include "quil_debug/log/quil_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "quil_base/base/channel.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/base/time.h"
#include "quil_debug/debug_config.h"
#include "quil_debug/log/level_spec.h"
#include "quil_debug/log/log_format.h"
#include "quil_debug/process_info.h"
#include "quil_platform/platform.h"

namespace quil_debug::log {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::log::quil_log";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

}  // namespace

namespace log_quil_log {
namespace {

// Set by the first logger to be installed and cleared only by the reset for tests.
std::atomic<bool> g_started{false};
// Orders the start of the logger against the pending sink's installation.
std::mutex g_install_mu;

// The sink of a process whose logger has not started: it takes no record.
class PendingSink : public quil_base::log::Sink {
 public:
  bool enabled(quil_base::log::Level, std::string_view) const override { return false; }
  void write(const quil_base::log::Record&) override {}
};

// One fwrite for the whole line: stdio locks the stream during the call, so lines of several
// threads do not mix.
void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// quil_zav::stream gives quil_zav; a target without :: is returned whole. The result is a view
// into the argument and must not outlive its text.
std::string_view first_segment(std::string_view target) {
  size_t p = target.find("::");
  return p == std::string_view::npos ? target : target.substr(0, p);
}

}  // namespace
}  // namespace log_quil_log

// The filter is the higher of the two levels: info for the file and debug for the console give
// debug.
LogWriter::LogWriter(LogLevel level, LogLevel console, std::shared_ptr<RotatingFileWriter> file)
    : filter_(higher_level(level, console)), console_(console), file_(std::move(file)) {}

void LogWriter::write(const quil_base::log::Record& r) const {
  if (!admits(r.level)) return;
  // Time and thread are read once, so the file line and the console line of a record agree.
  auto now = quil_base::base::clock().wall_now();
  uint64_t thread = current_thread_number();
  if (file_) {
    // One buffer per thread for the line; warn and error lines go out at once.
    thread_local std::string line;
    // clear() keeps the capacity, so a later line that fits needs no new allocation.
    line.clear();
    append_log_line(line, r, now, thread);
    file_->write(line, level_passes(r.level, LogLevel::Warn));
    // Swapping with an empty string gives the memory back; otherwise one huge line would tie it to
    // this thread for as long as the thread lives.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
    if (console_ != LogLevel::Off && level_passes(r.level, console_)) log_quil_log::write_stderr(format_console_line(r, now, thread));
    return;
  }
  // With no file, stderr is the only output, so a record that passed the filter is written even
  // when the console is off, then in the plain form.
  log_quil_log::write_stderr(console_ != LogLevel::Off ? format_console_line(r, now, thread) : format_plain_line(r));
}

void LogWriter::flush() const {
  if (file_) file_->flush();
  std::fflush(stderr);
}

Result<ModuleLogger> ModuleLogger::create(const std::filesystem::path& log_dir, LogModuleConfig config) {
  print_line(fmt::format("new logger: dir={}, name={}, level={}, console={}", log_dir.string(), config.name,
                         log_level_word(config.level), log_level_word(config.console)));
  auto failed = [](std::string reason) -> std::unexpected<Error> {
    std::string msg = fmt::format("init logger failed! {}", reason);
    print_line(msg);
    return quil_base::err(ErrorCode::Unknown, msg);
  };

  const bool is_global = config.name == "global";
  std::string file_part = config.file.value_or(config.name);
  // Global is exempt because its file part does not enter the file name.
  if (!is_global && !is_plain_file_name(file_part))
    return failed(fmt::format("log file name of module {} is not one plain file name", config.name));
  std::string pid = std::to_string(quil_platform::current_pid());
  // The file part keeps module files apart from the global one in the same folder: for process 42,
  // file part zav gives zav_42 and global just 42.
  std::string discriminant = is_global ? pid : file_part + "_" + pid;

  if (auto value = log_filter_env()) {
    auto spec = parse_level_spec(*value);
    // A filter that does not parse is dropped whole, and the configured levels stay.
    if (!spec) {
      print_line(fmt::format("parse {} failed, ignored: mod={}, value={}, {}", kLogFilterEnv, config.name, *value,
                             spec.error().msg()));
    } else if (auto l = is_global ? spec->default_level : spec->module_level(config.name)) {
      // One level sets both file and console. The default entry reaches only global, and a module
      // needs an entry of its own: with "quil_zav=trace" global keeps its level, with "info" alone
      // quil_zav keeps its own.
      config.level = *l;
      config.console = *l;
      print_line(fmt::format("load module level from {}: mod={}, level={}", kLogFilterEnv, config.name,
                             log_level_word(*l)));
    }
  }
  print_line(fmt::format("new logger: mod={}, level={}", config.name,
                         log_level_word(higher_level(config.level, config.console))));

  std::shared_ptr<RotatingFileWriter> file;
  // When the file is disabled the pointer stays null, which makes LogWriter write to stderr alone.
  if (config.file_enabled) {
    auto w = RotatingFileWriter::open(FileWriterOptions{log_dir, log_file_stem(), discriminant, config.file_max_size,
                                                        config.file_max_count});
    if (!w) return failed(w.error().msg());
    file = std::move(*w);
  }
  auto writer = std::make_shared<LogWriter>(config.level, config.console, std::move(file));
  return ModuleLogger(std::move(writer), std::move(config));
}

// The config keeps the module's own level for the dispatcher's test; the file, the filter and the
// console level are those of the shared writer.
ModuleLogger ModuleLogger::sharing(std::shared_ptr<LogWriter> writer, LogModuleConfig config) {
  return ModuleLogger(std::move(writer), std::move(config));
}

Result<std::shared_ptr<LogDispatcher>> LogDispatcher::create(const LogConfig& config,
                                                             std::vector<std::shared_ptr<QuilLogTarget>> targets) {
  // The global logger is the fallback for each target without an entry, so its failure fails the
  // whole dispatcher.
  QUIL_TRY(ModuleLogger global, ModuleLogger::create(config.log_dir, config.global));
  std::shared_ptr<LogDispatcher> d(new LogDispatcher(std::move(global)));
  d->targets_ = std::move(targets);
  for (const auto& [name, mod] : config.mods) {
    if (mod.file) {
      auto logger = ModuleLogger::create(config.log_dir, mod);
      // A module whose writer cannot be built is left out: the global logger takes its records.
      if (!logger) continue;
      // The level is read from the logger, not from mod, as the filter variable may have changed
      // it in create.
      print_line(fmt::format("new logger mod with isolate file: {} {}", name, log_level_word(logger->config().level)));
      d->mods_.emplace(name, std::move(*logger));
    } else {
      print_line(fmt::format("new logger mod clone from global: {} {}", name, log_level_word(mod.level)));
      d->mods_.emplace(name, ModuleLogger::sharing(d->global_.writer(), mod));
    }
  }
  // Takes the highest level setting among the loggers for the process-wide limit set in start():
  // global at info and quil_zav at trace give trace.
  d->max_level_ = d->global_.config().level;
  for (const auto& [name, m] : d->mods_) d->max_level_ = higher_level(d->max_level_, m.config().level);
  return d;
}

const ModuleLogger& LogDispatcher::get_logger(std::string_view target) const {
  // The segment must match a name exactly: quil_zav::stream finds quil_zav, while quil_zavx::a
  // falls to global.
  auto it = mods_.find(log_quil_log::first_segment(target));
  return it == mods_.end() ? global_ : it->second;
}

bool LogDispatcher::enabled(quil_base::log::Level level, std::string_view target) const {
  return level_passes(level, get_logger(target).config().level);
}

void LogDispatcher::write(const quil_base::log::Record& r) {
  const ModuleLogger& logger = get_logger(r.target);
  // Tested here as well, so a caller that did not ask enabled() first gets the same outcome.
  if (!level_passes(r.level, logger.config().level)) return;
  logger.writer()->write(r);
  // Leaves before the copy, so a process without extra targets does not pay for its strings.
  if (targets_.empty()) return;
  // The copy owns its strings and is made once for all targets. File and line are filled in only
  // when the record names a file.
  QuilLogRecord copy;
  copy.time = quil_base::base::time::node_time_now();
  if (!r.file.empty()) copy.file = std::string(r.file);
  copy.target = std::string(r.target);
  copy.content = std::string(r.message);
  if (!r.file.empty()) copy.line = r.line;
  copy.level = r.level;
  for (const auto& t : targets_) t->log(copy);
}

void LogDispatcher::flush() {
  global_.writer()->flush();
  for (const auto& [name, m] : mods_) m.writer()->flush();
}

void QuilLogger::start() && {
  print_line(fmt::format("log max level: {}", log_level_word(dispatcher_->max_level())));
  quil_base::log::set_max_level(dispatcher_->max_level());
  if (!try_install_process_logger(dispatcher_))
    print_line("set logger failed! a logger was installed already; the first one stays");
  // Comes after the install, so that the banner reaches the sink. If another logger was there
  // first, the banner goes to that one.
  display_debug_info(config_.global.debug_info_flags);
}

// Flags 1 adds the arguments and 2 the environment names, 3 both; the current folder and the
// version are logged for any value.
void QuilLogger::display_debug_info(uint32_t flags) const {
  if (flags & 1u)
    for (const auto& a : process_args()) QLOG_INFO("arg: {}", a);
  // The error_code form turns a failure, such as a working folder that was deleted, into a log
  // line instead of an exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) QLOG_INFO("current dir: {}", quil_base::base::err(ec.message()));
  else QLOG_INFO("current dir: {}", quil_base::base::ok(quil_base::base::debug_str(cwd.string())));
  QLOG_INFO("current version: {}", quil_base::base::channel::get_version());
  if (flags & 2u)
    for (const auto& n : environment_names()) QLOG_INFO("env: {}", n);
}

QuilLoggerBuilder::QuilLoggerBuilder(std::string_view name, bool is_app)
    : QuilLoggerBuilder(root_path(), name, is_app) {}

QuilLoggerBuilder::QuilLoggerBuilder(const std::filesystem::path& root, std::string_view name, bool is_app)
    : config_(std::filesystem::path()) {
  // Without this test an empty name would put the log files straight into the folder that holds
  // those of all names.
  if (name.empty()) quil_base::panic("assertion failed: !name.is_empty()");
  // With root /r and name web this gives /r/log/app/web for an app and /r/log/web otherwise.
  config_.log_dir = is_app ? root / "log" / "app" / std::string(name) : root / "log" / std::string(name);
}

QuilLoggerBuilder& QuilLoggerBuilder::level(std::string_view word) {
  // An unknown word sets off; it does not keep the former level.
  config_.global.level = log_level_from_str(word);
  return *this;
}

QuilLoggerBuilder& QuilLoggerBuilder::console(std::string_view word) {
  config_.global.console = log_level_from_str(word);
  return *this;
}

QuilLoggerBuilder& QuilLoggerBuilder::zav_log(std::optional<std::string_view> level,
                                              std::optional<std::string_view> console) {
  // Starts from the defaults, so a level not given is info. A second call replaces the first entry
  // whole through add_mod.
  LogModuleConfig m{std::string(kZavModule)};
  m.file = std::string(kZavFile);
  if (level) m.level = log_level_from_str(*level);
  if (console) m.console = log_level_from_str(*console);
  config_.add_mod(std::move(m));
  return *this;
}

QuilLoggerBuilder& QuilLoggerBuilder::disable_file_config(bool disable) {
  disable_file_config_ = disable;
  return *this;
}

Result<QuilLogger> QuilLoggerBuilder::build() {
  // The order decides which setting wins: defaults take only free names, so an entry from zav_log
  // stays, and debug.toml comes after both and replaces either.
  for (const auto& [name, level] : kLibraryModules) config_.add_default_mod(name, level);
  if (!disable_file_config_) detail::apply_debug_config(config_, DebugConfig::get_config());
  // Moves the targets out, and the next line moves the config, so a builder is good for one build.
  // The dispatcher must be created while config_ is still whole.
  QUIL_TRY(auto dispatcher, LogDispatcher::create(config_, std::move(targets_)));
  return QuilLogger(std::move(config_), std::move(dispatcher));
}

bool try_install_process_logger(std::shared_ptr<quil_base::log::Sink> sink) {
  std::lock_guard lk(log_quil_log::g_install_mu);
  // exchange tells the first caller from later ones. The flag and the sink change under the same
  // lock, so discard_records_until_started cannot put its sink over a logger that has just
  // started.
  if (log_quil_log::g_started.exchange(true)) return false;
  quil_base::log::set_sink(std::move(sink));
  return true;
}

void discard_records_until_started() {
  std::lock_guard lk(log_quil_log::g_install_mu);
  if (log_quil_log::g_started.load()) return;
  quil_base::log::set_sink(std::make_shared<log_quil_log::PendingSink>());
}

namespace detail {

void apply_debug_config(LogConfig& config, const Result<toml::table>& debug_config) {
  // A debug.toml that could not be read leaves the settings as they are, as does one without a log
  // node. A failed load is printed and not returned, so it does not stop the build.
  if (!debug_config) return;
  const toml::node* node = debug_config->get("log");
  if (!node) return;
  if (auto r = config.load(*node); !r) print_line(fmt::format("load log config error! {}", r.error().to_string()));
}

void reset_started_logger_for_tests() {
  // Lets the next test install a logger again. The install lock is not taken, so no start may run
  // at the same time.
  log_quil_log::g_started.store(false);
  quil_base::log::set_sink(nullptr);
}

}  // namespace detail

}  // namespace quil_debug::log
