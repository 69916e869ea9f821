/*
 * Parses the comma-separated level filter and answers questions about the result. The text is cut
 * at commas, and each trimmed piece either sets the default level or appends a module pair. The
 * first bad piece ends the parse with an error, so a caller gets the whole filter or none of it.
 */
#include "quil_debug/log/level_spec.h"

#include <cstdlib>

#include <fmt/format.h>

namespace quil_debug::log {
namespace log_level_spec {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the locale plays no part. An unknown word gives nullopt and prints
// nothing, unlike log_level_from_str.
std::optional<LogLevel> level_word(std::string_view w) {
  std::string lower(w);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (auto l : {LogLevel::Off, LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace})
    if (lower == log_level_word(l)) return l;
  return std::nullopt;
}

}  // namespace
}  // namespace log_level_spec

std::optional<LogLevel> LevelSpec::module_level(std::string_view name) const {
  std::optional<LogLevel> out;
  // Runs to the end because the last match counts: a=info,a=debug gives debug.
  for (const auto& [m, l] : modules)
    if (m == name) out = l;
  return out;
}

LogLevel LevelSpec::max_level() const {
  LogLevel out = default_level.value_or(LogLevel::Off);
  for (const auto& [m, l] : modules) out = higher_level(out, l);
  return out;
}

quil_base::Result<LevelSpec> parse_level_spec(std::string_view text) {
  LevelSpec spec;
  size_t index = 0;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = log_level_spec::trim(text.substr(0, comma));
    // Empty entries are counted too: in "info,,x" the bad word is entry 3.
    ++index;
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto l = log_level_spec::level_word(entry);
        if (!l) return quil_base::err(quil_base::ErrorCode::InvalidFormat, fmt::format("entry {} is not a level word", index));
        spec.default_level = *l;
      } else {
        std::string_view name = log_level_spec::trim(entry.substr(0, eq));
        // Only the first = splits, so a=b=info yields the word b=info and fails.
        std::string_view word = log_level_spec::trim(entry.substr(eq + 1));
        if (name.empty())
          return quil_base::err(quil_base::ErrorCode::InvalidFormat, fmt::format("entry {} has no module name", index));
        auto l = log_level_spec::level_word(word);
        if (!l)
          return quil_base::err(quil_base::ErrorCode::InvalidFormat,
                                fmt::format("entry {} for module {} has no valid level word", index, name));
        spec.modules.emplace_back(std::string(name), *l);
      }
    }
    // After a trailing comma one more round sees empty text, skips it and ends here.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return spec;
}

std::optional<std::string> log_filter_env() {
  const char* v = std::getenv(kLogFilterEnv);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quil_debug::log
