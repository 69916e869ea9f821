#include "quil_debug/debug_config.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "quil_base/base/outside_text.h"
#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"
#include "quil_platform/platform.h"

namespace quil_debug {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::debug_config";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

}  // namespace

namespace debug_config {
namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int e = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::error_code(e ? e : EIO, std::generic_category()));
  return text;
}

// A file that was found but cannot be used. The first load runs while the logger is
// being built, before it writes anything, so the record alone would be lost and the
// file passed over without a word: the line is printed as well.
void report_failure(const std::string& msg) {
  QLOG_ERROR("{}", msg);
  print_line(msg);
}

}  // namespace
}  // namespace debug_config

DebugSearchPaths DebugSearchPaths::from_process() {
  DebugSearchPaths p;
  p.exe = quil_platform::current_exe();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) p.cwd = std::unexpected(ec);
  else p.cwd = cwd;
  p.root = root_path();
  return p;
}

DebugConfig DebugConfig::get_config_file() { return get_config_file(DebugSearchPaths::from_process()); }

DebugConfig DebugConfig::get_config_file(const DebugSearchPaths& paths) {
  DebugConfig cfg;
  auto take = [&](std::filesystem::path p) {
    if (cfg.config_file || !debug_config::is_file(p)) return;
    QLOG_INFO("config found: {}", p.string());
    cfg.config_file = std::move(p);
  };
  // 1. Next to the executable.
  if (paths.exe) take(paths.exe->parent_path() / cfg.config_file_name);
  else QLOG_ERROR("get current_exe error: {}", paths.exe.error().message());
  // 2. The working directory with its last component replaced (a root stays the root).
  if (!cfg.config_file) {
    if (paths.cwd) take(paths.cwd->parent_path() / cfg.config_file_name);
    else QLOG_ERROR("get current_dir error: {}", paths.cwd.error().message());
  }
  // 3. {root}/etc.
  if (!cfg.config_file) take(paths.root / "etc" / cfg.config_file_name);

  if (cfg.config_file) print_line(fmt::format("will use debug config file: {}", cfg.config_file->string()));
  else QLOG_WARN("config not found! now will use default config");
  return cfg;
}

Result<toml::table> DebugConfig::load(const std::optional<std::filesystem::path>& path) {
  if (!path) {
    print_line("config file not found!");
    return std::unexpected(Error::from_code(ErrorCode::NotFound));
  }
  auto text = debug_config::read_text(*path);
  if (!text) {
    std::string msg = fmt::format("load log config failed! file={}, err={}", path->string(), text.error().message());
    debug_config::report_failure(msg);
    return quil_base::err(ErrorCode::IoError, msg);
  }
  // The file may hold tokens: the message names the position, never the content. It
  // may also lie in any folder above a working folder: deep nesting is refused before
  // the parser.
  auto table = quil_base::base::read_toml_text(*text, "debug.toml", path->string());
  if (!table) {
    std::string msg = fmt::format("parse log config failed! file={}, err={}", path->string(), table.error().msg());
    debug_config::report_failure(msg);
    return quil_base::err(ErrorCode::InvalidFormat, msg);
  }
  return std::move(*table);
}

const Result<toml::table>& DebugConfig::get_config() {
  static std::once_flag once;
  static std::optional<Result<toml::table>> value;
  std::call_once(once, [] { value.emplace(load(get_config_file().config_file)); });
  return *value;
}

}  // namespace quil_debug
