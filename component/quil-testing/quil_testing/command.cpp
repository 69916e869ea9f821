/*
 * Runs shell commands through popen and collects what they print. Both output helpers build on run
 * and differ in how they report a failure.
 */
#include "quil_testing/command.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quil_testing {

std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // For example, it's becomes 'it'\''s', which the shell reads back as one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int run(const std::string& cmd, std::string* out, bool merge_stderr) {
  if (out) out->clear();
  FILE* p = ::popen((merge_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even without `out`, so the command never blocks on a full pipe while pclose
  // waits for it.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = ::pclose(p);
  return (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
}

std::optional<std::string> command_output(const std::string& cmd) {
  std::string out;
  if (run(cmd, &out) != 0) return std::nullopt;
  return out;
}

std::string trimmed_output(const std::string& cmd) {
  std::string out;
  const int rc = run(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

}  // namespace quil_testing
