#pragma once
// The short-lived logger of service commands (status, stop, install): every admitted
// record goes to a rotating log file and is echoed to standard error, with levels from
// one level filter (or the per-module filter variable when that is set). It
// reads neither debug.toml nor the two level variables. Six chatty libraries are cut
// at info. Also the plain console logger of those commands and flush_logger.
//
//   file line:   [2023-05-15 10:20:30.123456 +08:00] INFO [src/a.cpp:12] message
//   stderr line: [2023-05-15 10:20:30.123] INFO [quil_util::process] message
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/log/log.h"

namespace quil_util::util {

// Rotation of the command log: 10485760 bytes per file, the 20 newest rotated files kept.
inline constexpr uint64_t kCmdLogFileMaxSize = 10485760;
inline constexpr uint32_t kCmdLogFileMaxCount = 20;

// Drops records of listed modules that do not pass the module's level; everything
// else goes to the wrapped logger. enabled() and flush() are forwarded unchanged.
class ModuleLevelFilter : public quil_base::log::Sink {
 public:
  ModuleLevelFilter(std::shared_ptr<quil_base::log::Sink> inner,
                    std::vector<std::pair<std::string, quil_base::log::Level>> list)
      : inner_(std::move(inner)), list_(std::move(list)) {}

  bool enabled(quil_base::log::Level level, std::string_view target) const override {
    return inner_->enabled(level, target);
  }
  // A record whose target begins with a listed name must pass that name's level.
  void write(const quil_base::log::Record& record) override;
  void flush() override { inner_->flush(); }

  const std::shared_ptr<quil_base::log::Sink>& inner() const { return inner_; }

 private:
  std::shared_ptr<quil_base::log::Sink> inner_;
  std::vector<std::pair<std::string, quil_base::log::Level>> list_;
};

// The six libraries, each at info.
std::vector<std::pair<std::string, quil_base::log::Level>> library_filter_list();

// Builds the command logger, ready to be installed: log files in `dir` (created with
// parents) named {stem}_{pid}_rCURRENT.log for the name "main", else
// {stem}_{name}_{pid}_rCURRENT.log. The levels come from the per-module filter
// variable when set, else from `level_spec` (absent or empty: "info"). The console word
// picks what is echoed to standard error: "none", "error", "warn", "info", "debug",
// "trace"; anything else or absent echoes every record the file receives. Sets the
// facade's maximum level to the highest level of the filter. Failures are
// printed and returned: InvalidFormat "init logger from env or str error! level=..., ..."
// or Unknown "init logger failed! ...".
quil_base::Result<std::shared_ptr<ModuleLevelFilter>> create_file_logger(
    std::string_view name, const std::filesystem::path& dir, std::optional<std::string_view> level_spec,
    std::optional<std::string_view> console_word);

// Installs the panic hook that turns a panic into an error record of target "panic",
// builds the command logger ("main", no console word) and installs it. Failures are
// printed; the process then has no command logger.
void init_default_file_logger(const std::filesystem::path& dir, std::optional<std::string_view> level_spec);

// A plain console logger that shows every record (level trace) on standard error:
// "[time] LEVEL target message". Fails when a logger is installed already.
quil_base::Result<void> init_simple_console_logger();

// Installs the sink as the process's logger, once per process; a second installation
// fails with the reason and keeps the first logger.
quil_base::Result<void> install_logger(std::shared_ptr<quil_base::log::Sink> sink);

// Flushes whatever logger the process has installed.
void flush_logger();

// The standard-error line of the command logger (with its line feed).
std::string format_short_console_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t);
// The file line of the command logger (with its line feed).
std::string format_cmd_file_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t);

namespace detail {
// Forgets an installed logger and restores the facade's default sink. Tests only.
void reset_installed_logger_for_tests();
}  // namespace detail

}  // namespace quil_util::util
