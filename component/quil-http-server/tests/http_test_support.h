#pragma once
// Helpers for the HTTP listener and application tests: an io_context run by two
// threads, and running command-line tools.
#include <gtest/gtest.h>

#include <string>

#include "quil_testing/command.h"
#include "quil_testing/io_runtime.h"

namespace http_test {

using quil_testing::Runtime;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command; standard output and standard error together.
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  r.status = quil_testing::run(cmd, &r.out, true);
  return r;
}

inline bool have_curl() { return run_command("curl --version").status == 0; }

}  // namespace http_test
