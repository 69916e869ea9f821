// The installer's command line (`parse_command_line`): the input split on NUL bytes is
// the argument list after the program name. What the parser prints is thrown away.
//
// Checked: the exit code is 0 or 1, and options come only with 0; parsing the same
// arguments twice decides the same; and of options that were taken:
// - a flag is set only when its name (alone, with "=" behind it, or, for -f, its short
//   form) was given, and a flag given twice as an argument of its own, before any "--",
//   refuses the line;
// - a value option holds a value that was given: the argument after its name, or the
//   text after "=" of one argument;
// - the target is "default" unless "--target" was given.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hox_installer/cli.h"

namespace {

using hox_installer::cli::InstallerOptions;
using hox_installer::cli::ParseOutcome;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

struct Flag {
  std::string_view name;
  bool InstallerOptions::* field;
};
const Flag kFlags[] = {
    {"--force", &InstallerOptions::force},
    {"--local", &InstallerOptions::local},
    {"--no-start", &InstallerOptions::no_start},
    {"--overwrite", &InstallerOptions::overwrite},
    {"--sync-repo", &InstallerOptions::sync_repo},
    {"--sync-app-repo", &InstallerOptions::sync_app_repo},
    {"--init-hox-daemon", &InstallerOptions::init_hox_daemon},
    {"--bind", &InstallerOptions::bind},
    {"--ipv4-only", &InstallerOptions::ipv4_only},
    {"--ipv6-only", &InstallerOptions::ipv6_only},
    {"--start-hox", &InstallerOptions::only_start},
};

struct Value {
  std::string_view name;
  std::optional<std::string> InstallerOptions::* field;
};
const Value kValues[] = {
    {"--root", &InstallerOptions::root},
    {"--download-app", &InstallerOptions::download_app},
    {"--port", &InstallerOptions::port},
    {"--host", &InstallerOptions::host},
    {"--strict-host", &InstallerOptions::strict_host},
};

bool takes_value(std::string_view arg) {
  if (arg == "--target") return true;
  for (const auto& v : kValues)
    if (arg == v.name) return true;
  return false;
}

// Parses with the parser's output to a buffer of its own.
ParseOutcome parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"hox-installer"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream sink;
  auto* out = std::cout.rdbuf(sink.rdbuf());
  auto* err = std::cerr.rdbuf(sink.rdbuf());
  auto r = hox_installer::cli::parse_command_line(int(argv.size()), argv.data());
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  return r;
}

// True when `value` was given for the option `name`: as the argument after the name, or
// after "=" in one argument (any argument: the parser may have read it either way).
bool given(const std::vector<std::string>& args, std::string_view name, const std::string& value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size() && args[i + 1] == value) return true;
    const size_t eq = args[i].find('=');
    if (eq != std::string::npos && std::string_view(args[i]).substr(eq + 1) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (;;) {
      const size_t nul = in.find('\0');
      args.emplace_back(in.substr(0, nul));
      if (nul == std::string_view::npos) break;
      in.remove_prefix(nul + 1);
    }
  }
  const auto r = parse(args);
  FUZZ_CHECK(r.exit_code == 0 || r.exit_code == 1);
  FUZZ_CHECK(!r.options || r.exit_code == 0);
  const auto again = parse(args);
  FUZZ_CHECK(again.exit_code == r.exit_code && again.options.has_value() == r.options.has_value());
  if (!r.options) return 0;
  const InstallerOptions& o = *r.options;

  // Where the options end ("--"), and which arguments stand alone (not the value of
  // the option before them).
  size_t end = args.size();
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--") {
      end = i;
      break;
    }
  for (const auto& f : kFlags) {
    bool named = false;
    size_t alone = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view a = args[i];
      // "--local=" counts as naming the flag: the parser takes an empty value as none.
      if (a == f.name || (a.starts_with(f.name) && a.size() > f.name.size() && a[f.name.size()] == '=') ||
          (f.name == "--force" && a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
                          a.find('f') != std::string_view::npos))
        named = true;
      if (a == f.name && i < end && (i == 0 || !takes_value(args[i - 1]))) ++alone;
    }
    if (o.*f.field) FUZZ_CHECK(named);
    FUZZ_CHECK(alone < 2);
  }
  for (const auto& v : kValues)
    if (const auto& value = o.*v.field) FUZZ_CHECK(given(args, v.name, *value));
  if (o.target != "default") FUZZ_CHECK(given(args, "--target", o.target));
  return 0;
}
