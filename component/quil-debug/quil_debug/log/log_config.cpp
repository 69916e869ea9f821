/*
 * Turns the log table of debug.toml into settings per module. LogConfig::load walks the sections,
 * fills global in place and builds a new LogModuleConfig for each other name, which add_mod
 * stores. A section reads its keys through checked decoders and applies the two level variables
 * last, so they win over the file. A value of the wrong type costs only its own key, and a section
 * that is not a table only itself; the load as a whole fails just when the log node is no table.
 */
#include "quil_debug/log/log_config.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_debug/process_info.h"
#include "quil_base/codec/collections.h"

namespace quil_debug::log {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::log::log_config";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

}  // namespace

namespace log_log_config {
namespace {

// The checked TOML reads log under the helpers' module, as the daemon's readers do.
constexpr std::string_view kTomlTarget = "quil_util::util::toml_helper";
// The range conversion's failure text.
constexpr std::string_view kOutOfRange = quil_base::base::kTryFromIntError;

// Logs the message before moving it into the error, so a caller that drops the result still leaves
// a trace of the problem.
std::unexpected<Error> toml_failure(std::string msg) {
  QLOG_TARGET(quil_base::log::Level::Warn, kTomlTarget, "{}", msg);
  return std::unexpected(Error(ErrorCode::InvalidFormat, std::move(msg)));
}

// Messages name the kind of a wrong value, not the value: debug.toml may hold secrets.
Result<std::string> decode_to_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return toml_failure(fmt::format("invalid toml field, except string: {}", toml_kind(node)));
}

template <class T>
Result<T> decode_to_int(const toml::node& node) {
  // Numbers in quotes are accepted as well, so a size may be written as a string or as an integer.
  if (const auto* s = node.as_string()) {
    auto v = quil_base::base::parse_int<T>(s->get());
    if (!v) return toml_failure(fmt::format("parse toml string to int error: {}", quil_base::base::parse_int_message(v.error())));
    return *v;
  }
  if (const auto* i = node.as_integer()) {
    int64_t v = i->get();
    // The sign is tested first: cast to uint64_t, -1 would become the largest value and pass when
    // T is uint64_t. For uint32_t, 4294967295 is kept and 4294967296 refused.
    if (v < 0 || uint64_t(v) > uint64_t(std::numeric_limits<T>::max()))
      return toml_failure(fmt::format("parse toml integer to int error: {}", kOutOfRange));
    return T(v);
  }
  return toml_failure(fmt::format("invalid toml field, except string or integer: {}", toml_kind(node)));
}

// The value of a level variable, when it is set and valid UTF-8.
std::optional<std::string> level_env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, so that test must come before the text is looked at.
  // A value that is not UTF-8 counts as unset.
  if (!v || !quil_base::codec::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace
}  // namespace log_log_config

std::string_view log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "off";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  // Reached only by a value outside the six enumerators, for example one made by a cast.
  return "off";
}

LogLevel log_level_from_str(std::string_view word) {
  for (auto l : {LogLevel::Off, LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace})
    if (word == log_level_word(l)) return l;
  print_line(fmt::format("invalid log level: {}", word));
  return LogLevel::Off;
}

// Backslash and colon are refused on every platform, not only where paths give them a meaning.
// Dots matter only as the whole name: a..b passes, while ../a fails on its slash.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  return true;
}

std::string_view toml_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "none";
}

// file is copied from the member, not from the parameter, which the move has already used up. This
// needs name to be declared before file.
LogModuleConfig::LogModuleConfig(std::string module_name) : name(std::move(module_name)), file(name) {}

void LogModuleConfig::load(const toml::table& section) {
  // Both levels are held back until the loop is done, because console follows level only when the
  // section has no usable console key: level = "debug" alone sets both to debug, and with console
  // = "warn" added the console gets warn.
  std::optional<LogLevel> new_level, new_console;
  // The table keeps its keys in ascending byte order.
  for (const auto& [key, value] : section) {
    std::string_view k = key.str();
    if (k == "level") {
      if (auto s = log_log_config::decode_to_string(value)) new_level = log_level_from_str(*s);
    } else if (k == "console") {
      if (auto s = log_log_config::decode_to_string(value)) new_console = log_level_from_str(*s);
    } else if (k == "file") {
      auto s = log_log_config::decode_to_string(value);
      // The decoder has already logged the wrong type, and the earlier file setting stays.
      if (!s) continue;
      if (*s == "off") {
        // For a module the reset is what counts, since LogDispatcher then gives it the global
        // writer. For global, whose file name does not use this field, clearing file_enabled is
        // what stops the file.
        file.reset();
        file_enabled = false;
      } else if (!is_plain_file_name(*s)) {
        // The name becomes part of a file name in the log folder: one plain component only.
        print_line(fmt::format("invalid log.toml file field, not a plain file name: mod={}", name));
      } else {
        file = *s;
        file_enabled = true;
      }
    } else if (k == "file_max_size") {
      auto v = log_log_config::decode_to_int<uint64_t>(value);
      if (v) file_max_size = *v;
      else print_line(fmt::format("decode log.toml file_max_size field error! {}", v.error().to_string()));
    } else if (k == "file_max_count") {
      auto v = log_log_config::decode_to_int<uint32_t>(value);
      if (v) file_max_count = *v;
      else print_line(fmt::format("decode log.toml file_max_count field error! {}", v.error().to_string()));
    } else {
      print_line(fmt::format("unknown module config field: {}", k));
    }
  }
  if (new_level) level = *new_level;
  if (new_console) console = *new_console;
  else if (new_level) console = *new_level;

  // Runs for each section that is loaded, so one variable sets them all alike, while entries
  // without a section keep their levels. A word that is none of the six gives off.
  if (auto v = log_log_config::level_env(kConsoleLevelEnv)) {
    LogLevel l = log_level_from_str(*v);
    print_line(fmt::format("load module console level from env: mod={}, level={}, old={}", name, log_level_word(l),
                           log_level_word(console)));
    console = l;
  }
  if (auto v = log_log_config::level_env(kFileLevelEnv)) {
    LogLevel l = log_level_from_str(*v);
    print_line(fmt::format("load module file level from env: mod={}, level={}, old={}", name, log_level_word(l),
                           log_level_word(level)));
    level = l;
  }
}

Result<void> LogConfig::load(const toml::node& node) {
  const toml::table* tbl = node.as_table();
  if (!tbl) {
    std::string msg = fmt::format("invalid log config format! expected a table, found {}", toml_kind(node));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidFormat, msg);
  }
  for (const auto& [key, value] : *tbl) {
    std::string k(key.str());
    const toml::table* section = value.as_table();
    if (!section) {
      QLOG_ERROR("invalid config node format: {} is {}", k, toml_kind(value));
      continue;
    }
    if (k == "global") {
      global.load(*section);
    } else {
      // Starts from the defaults, not from an entry already stored, so a section replaces earlier
      // settings of that name whole. The global section differs: keys it leaves out keep their
      // former values, apart from the levels.
      LogModuleConfig m(k);
      m.load(*section);
      add_mod(std::move(m));
    }
  }
  return {};
}

void LogConfig::add_mod(LogModuleConfig mod) {
  auto it = mods.find(mod.name);
  if (it != mods.end()) {
    print_line(fmt::format("replace old log module: {}={}", mod.name, log_level_word(it->second.level)));
    it->second = std::move(mod);
    return;
  }
  // The key needs its own copy, because mod is moved into the value together with its name.
  std::string name = mod.name;
  mods.emplace(std::move(name), std::move(mod));
}

void LogConfig::add_default_mod(std::string_view name, LogLevel level) {
  if (mods.contains(std::string(name))) {
    print_line(fmt::format("module already in config: name={}", name));
    return;
  }
  LogModuleConfig m{std::string(name)};
  // The constructor has set file to the module name; without this reset the module would get a log
  // file of its own.
  m.file.reset();
  m.level = level;
  m.console = level;
  mods.emplace(std::string(name), std::move(m));
}

}  // namespace quil_debug::log
