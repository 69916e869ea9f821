#pragma once
// The program's logger: a dispatcher over module loggers, installed as the logging
// facade's sink. A record goes to the module logger of its target's first segment, or
// to `global`; each module logger owns a writer (its own rotating file and console
// output) or shares the global writer.
//
//   auto logger = QuilLoggerBuilder::new_app("hox-installer").level("info").console("info").build();
//   if (logger) std::move(*logger).start();
//
// The log folder is {root}/log/{name} for a service and {root}/log/app/{name} for a
// tool; the root comes from the registered root provider (process_info.h) unless the
// builder is given one.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/log/log.h"
#include "quil_debug/log/file_writer.h"
#include "quil_debug/log/log_config.h"

namespace quil_debug::log {

// Module names of the third-party layers that may log through the facade: the builder
// cuts the first five at warn and switches the last (the HTTP server framework) off.
inline constexpr std::array<std::pair<std::string_view, LogLevel>, 6> kLibraryModules{{
    {"asio", LogLevel::Warn},
    {"asio_poll", LogLevel::Warn},
    {"ws_client", LogLevel::Warn},
    {"websocket", LogLevel::Warn},
    {"async_runtime", LogLevel::Warn},
    {"http_framework", LogLevel::Off},
}};

// The transport's module and the name part of its own log file.
inline constexpr std::string_view kZavModule = "quil_zav";
inline constexpr std::string_view kZavFile = "zav";

// An owned copy of one record for additional sinks.
struct QuilLogRecord {
  uint64_t time = 0;  // node time when copied
  std::optional<std::string> file;
  std::string target;
  std::string content;
  std::optional<uint32_t> line;
  LogLevel level = LogLevel::Info;
};

// An additional record sink. Implementations must be thread-safe.
class QuilLogTarget {
 public:
  virtual ~QuilLogTarget() = default;
  virtual void log(const QuilLogRecord& record) = 0;
};

// The writer of one or more modules: admits the records that pass the higher of its
// level and console, writes them to its file (when it has one) and the records that pass
// console to standard error. Without a file every admitted record goes to standard error.
class LogWriter {
 public:
  LogWriter(LogLevel level, LogLevel console, std::shared_ptr<RotatingFileWriter> file);
  bool admits(LogLevel level) const { return level_passes(level, filter_); }
  void write(const quil_base::log::Record& r) const;
  void flush() const;
  // The file, when this writer has one.
  const std::shared_ptr<RotatingFileWriter>& file() const { return file_; }

 private:
  LogLevel filter_;
  LogLevel console_;
  std::shared_ptr<RotatingFileWriter> file_;
};

class ModuleLogger {
 public:
  // Builds a module's own writer (see the log folder rules above); the per-module filter
  // variable may change the settings' levels. Fails with Unknown, "init logger failed! ...".
  static quil_base::Result<ModuleLogger> create(const std::filesystem::path& log_dir, LogModuleConfig config);
  // A module that keeps its own settings but writes through another module's writer.
  static ModuleLogger sharing(std::shared_ptr<LogWriter> writer, LogModuleConfig config);

  const LogModuleConfig& config() const { return config_; }
  const std::shared_ptr<LogWriter>& writer() const { return writer_; }

 private:
  ModuleLogger(std::shared_ptr<LogWriter> w, LogModuleConfig c) : writer_(std::move(w)), config_(std::move(c)) {}
  std::shared_ptr<LogWriter> writer_;
  LogModuleConfig config_;
};

class LogDispatcher : public quil_base::log::Sink {
 public:
  static quil_base::Result<std::shared_ptr<LogDispatcher>> create(const LogConfig& config,
                                                                  std::vector<std::shared_ptr<QuilLogTarget>> targets);

  // The module logger of the target's first segment, or global.
  const ModuleLogger& get_logger(std::string_view target) const;
  bool enabled(quil_base::log::Level level, std::string_view target) const override;
  void write(const quil_base::log::Record& record) override;
  // Flushes the global writer, then every module's.
  void flush() override;

  LogLevel max_level() const { return max_level_; }
  const ModuleLogger& global() const { return global_; }
  const std::map<std::string, ModuleLogger, std::less<>>& mods() const { return mods_; }

 private:
  LogDispatcher(ModuleLogger global) : global_(std::move(global)) {}
  ModuleLogger global_;
  std::map<std::string, ModuleLogger, std::less<>> mods_;
  std::vector<std::shared_ptr<QuilLogTarget>> targets_;
  LogLevel max_level_ = LogLevel::Off;
};

class QuilLogger {
 public:
  // Sets the facade's maximum level and installs the dispatcher as the process's sink
  // (once per process: a second start prints the failure and keeps the first), then
  // logs the banner.
  void start() &&;
  // The banner: the arguments (bit 0), the working directory, the version, and the
  // environment variable names (bit 1), never their values.
  void display_debug_info(uint32_t flags) const;

  const LogConfig& config() const { return config_; }
  const std::shared_ptr<LogDispatcher>& dispatcher() const { return dispatcher_; }

 private:
  friend class QuilLoggerBuilder;
  QuilLogger(LogConfig c, std::shared_ptr<LogDispatcher> d) : config_(std::move(c)), dispatcher_(std::move(d)) {}
  LogConfig config_;
  std::shared_ptr<LogDispatcher> dispatcher_;
};

class QuilLoggerBuilder {
 public:
  // The name must not be empty. The log folder is under the registered root.
  QuilLoggerBuilder(std::string_view name, bool is_app);
  // The same under the given root.
  QuilLoggerBuilder(const std::filesystem::path& root, std::string_view name, bool is_app);
  static QuilLoggerBuilder new_app(std::string_view name) { return QuilLoggerBuilder(name, true); }

  // The global level and console, from level words (an unknown word prints and gives off).
  QuilLoggerBuilder& level(std::string_view word);
  QuilLoggerBuilder& console(std::string_view word);
  // The transport module with its own file "zav" and, where given, its levels.
  QuilLoggerBuilder& zav_log(std::optional<std::string_view> level, std::optional<std::string_view> console);
  // When set, build ignores debug.toml.
  QuilLoggerBuilder& disable_file_config(bool disable);

  LogConfig& config() { return config_; }

  // Applies the library defaults and (unless disabled) the `log` node of debug.toml,
  // then builds every writer. Fails when the global writer cannot be built.
  // Consumes the builder.
  quil_base::Result<QuilLogger> build();

 private:
  LogConfig config_;
  std::vector<std::shared_ptr<QuilLogTarget>> targets_;
  bool disable_file_config_ = false;
};

// Installs a sink as the process's logger unless one was installed already (by
// QuilLogger::start or an earlier call); returns whether it was installed.
bool try_install_process_logger(std::shared_ptr<quil_base::log::Sink> sink);

// Makes records emitted before the program's logger starts go nowhere (the facade's
// default would write them to standard error). A program calls it first thing in its
// main function; it has no effect once a logger was started.
void discard_records_until_started();

namespace detail {
// Applies debug.toml's parsed content (a table that may hold `log`) to the settings as
// build does; exposed so the rule is testable without the process-wide file.
void apply_debug_config(LogConfig& config, const quil_base::Result<toml::table>& debug_config);
// Forgets that a logger was started and restores the facade's default sink. Tests only.
void reset_started_logger_for_tests();
}  // namespace detail

}  // namespace quil_debug::log
