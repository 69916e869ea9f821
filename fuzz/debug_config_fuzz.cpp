// The readers of the logging and bug-report settings over outside text: debug.toml as
// a file, its `log` node and `report` table, one module section with the two level
// variables set from the input, the per-module filter variable's level text, and the
// TOML field helpers. The first byte picks the reader.
//
// Bad settings are skipped, never fatal; what is kept must be sane (a module's file is
// one plain file name, levels are the six levels); a level text written back from what
// was read reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "quil_base/log/log.h"
#include "quil_debug/bug_report/manager.h"
#include "quil_debug/debug_config.h"
#include "quil_debug/log/level_spec.h"
#include "quil_debug/log/log_config.h"
#include "quil_debug/log/quil_log.h"
#include "quil_platform/platform.h"
#include "quil_util/util/toml_helper.h"

namespace {

namespace dlog = quil_debug::log;
using quil_util::util::TomlHelper;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

const std::filesystem::path& run_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("quil_debug_config_fuzz_" + std::to_string(quil_platform::current_pid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The text as a TOML document; nothing when it is not one.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool is_level(dlog::LogLevel l) { return uint8_t(l) <= uint8_t(dlog::LogLevel::Trace); }

void check_module(const dlog::LogModuleConfig& m) {
  FUZZ_CHECK(is_level(m.level) && is_level(m.console));
  if (m.file) FUZZ_CHECK(dlog::is_plain_file_name(*m.file));
}

void check_config(const dlog::LogConfig& c) {
  check_module(c.global);
  for (const auto& [name, m] : c.mods) {
    FUZZ_CHECK(name == m.name);
    check_module(m);
  }
}

// The whole input as debug.toml, read from a file as the programs read it.
void debug_toml(std::string_view text) {
  const auto path = run_dir() / "debug.toml";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  auto table = quil_debug::DebugConfig::load(path);
  if (!table) {
    FUZZ_CHECK(table.error().code() == quil_base::ErrorCode::InvalidFormat);
    return;
  }
  dlog::LogConfig config(run_dir());
  dlog::detail::apply_debug_config(config, table);
  check_config(config);
  for (auto channel : {quil_base::base::ReleaseChannel::Nightly, quil_base::base::ReleaseChannel::Beta,
                       quil_base::base::ReleaseChannel::Stable}) {
    auto reporters =
        quil_debug::bug_report::BugReportManager::reporters_from(table, channel, quil_debug::bug_report::ReportSettings{});
    FUZZ_CHECK(reporters.size() <= 2);
  }
}

std::string spec_text(const dlog::LevelSpec& s) {
  std::string t;
  if (s.default_level) t = std::string(dlog::log_level_word(*s.default_level));
  for (const auto& [name, level] : s.modules) t += "," + name + "=" + std::string(dlog::log_level_word(level));
  return t;
}

void level_spec(std::string_view text) {
  auto s = dlog::parse_level_spec(text);
  if (!s) {
    FUZZ_CHECK(s.error().code() == quil_base::ErrorCode::InvalidFormat);
    return;
  }
  dlog::LogLevel highest = s->default_level.value_or(dlog::LogLevel::Off);
  for (const auto& [name, level] : s->modules) {
    FUZZ_CHECK(!name.empty() && is_level(level));
    if (uint8_t(level) > uint8_t(highest)) highest = level;
  }
  FUZZ_CHECK(s->max_level() == highest);
  auto again = dlog::parse_level_spec(spec_text(*s));
  FUZZ_CHECK(again && again->default_level == s->default_level && again->modules == s->modules);
}

// The console and file level variables (before the first and second NUL), then one
// module section as TOML.
void module_section(std::string_view text) {
  const size_t a = text.find('\0');
  if (a == std::string_view::npos) return;
  const size_t b = text.find('\0', a + 1);
  if (b == std::string_view::npos) return;
  const std::string console(text.substr(0, a));
  const std::string file(text.substr(a + 1, b - a - 1));
  auto parsed = parse_toml(text.substr(b + 1));
  if (!parsed) return;
  ::setenv(dlog::kConsoleLevelEnv, console.c_str(), 1);
  ::setenv(dlog::kFileLevelEnv, file.c_str(), 1);
  dlog::LogModuleConfig m("fuzz");
  m.load(*parsed);
  ::unsetenv(dlog::kConsoleLevelEnv);
  ::unsetenv(dlog::kFileLevelEnv);
  check_module(m);
  (void)dlog::log_level_from_str(console);
}

// Every value of a parsed table through the field helpers.
void field_helpers(std::string_view text) {
  auto parsed = parse_toml(text);
  if (!parsed) return;
  const toml::table& t = *parsed;
  for (const auto& [key, value] : t) {
    auto s = TomlHelper::decode_string_field(t, key.str());
    FUZZ_CHECK(s.has_value() == value.is_string());
    (void)TomlHelper::decode_to_bool(value);
    (void)TomlHelper::toml_text(value);
    (void)dlog::toml_kind(value);
    auto u64 = TomlHelper::decode_to_int<uint64_t>(value);
    auto u8 = TomlHelper::decode_to_int<uint8_t>(value);
    (void)TomlHelper::decode_to_int<uint16_t>(value);
    (void)TomlHelper::decode_to_int<uint32_t>(value);
    // A number that fits eight bits fits sixty-four, and is the same number.
    if (u8) FUZZ_CHECK(u64 && *u64 == *u8);
    if (u64 && value.is_integer()) FUZZ_CHECK(int64_t(*u64) == value.as_integer()->get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  ::unsetenv(dlog::kLogFilterEnv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: debug_toml(text); break;
    case 1: level_spec(text); break;
    case 2: module_section(text); break;
    default: field_helpers(text); break;
  }
  return 0;
}
