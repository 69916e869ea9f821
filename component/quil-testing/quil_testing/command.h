#pragma once
// Runs outside programs (the independent checkers: python, openssl, sqlite3, ...) from tests.
#include <optional>
#include <string>
#include <string_view>

namespace quil_testing {

// `s` as one word for /bin/sh: in single quotes, each single quote of it closed, escaped
// and reopened.
std::string sh_quote(std::string_view s);

// Runs `cmd` through /bin/sh and captures its standard output (and standard error too
// when `merge_stderr`) into `*out` if given. Returns the exit status, or -1 when the
// command could not start or did not exit normally.
int run(const std::string& cmd, std::string* out = nullptr, bool merge_stderr = false);

// The standard output of `cmd` when it exits with status 0; nothing otherwise.
std::optional<std::string> command_output(const std::string& cmd);

// The standard output of `cmd` without its trailing blanks and newlines; a command that
// fails gives "exit <status>: " before what it printed, so a comparison shows why.
std::string trimmed_output(const std::string& cmd);

}  // namespace quil_testing
