#pragma once
// Helpers shared by the diagnostics tests: scratch folders, files, environment
// variables, shell commands and a loopback report collector (tests/data/collector.py).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quil_platform/platform.h"
#include "quil_testing/command.h"
#include "quil_testing/port_helper.h"

namespace quil_test {

namespace fs = std::filesystem;

inline fs::path scratch_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("quil_debug_" + name + "_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Sets (or, with nullopt, removes) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a shell command; returns its exit status (128 + n for signal n) and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  std::string wrapped = "( " + cmd + " ); echo \"@@status=$?\"";
  FILE* p = popen(wrapped.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  pclose(p);
  size_t at = r.out.rfind("@@status=");
  if (at != std::string::npos) {
    r.status = std::atoi(r.out.c_str() + at + 9);
    r.out.resize(at);
  }
  return r;
}

inline bool have_python() { return fs::exists(QUIL_PYTHON); }

// A loopback HTTP collector answering every request with one status and body.
class Collector {
 public:
  Collector(const fs::path& dir, const std::string& name, int status, const std::string& body = "")
      : log_(dir / (name + ".requests")), helper_(command(dir, name, status, body), dir / (name + ".port")) {
    if (!helper_.running()) ADD_FAILURE() << helper_.failure();
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const { return helper_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // One JSON line per request received.
  std::vector<std::string> requests() const { return lines_of(read_file(log_)); }
  const fs::path& log_path() const { return log_; }

 private:
  // Writes the body file; the collector's command line.
  static std::string command(const fs::path& dir, const std::string& name, int status, const std::string& body) {
    write_file(dir / (name + ".body"), body);
    return std::string(QUIL_PYTHON) + " " + QUIL_TEST_DATA_DIR + "/collector.py " + (dir / (name + ".port")).string() +
           " " + (dir / (name + ".requests")).string() + " " + std::to_string(status) + " " +
           (dir / (name + ".body")).string();
  }

  fs::path log_;
  quil_testing::PortHelper helper_;
};

// A port on which nothing listens (a collector that has gone).
inline int dead_port(const fs::path& dir) {
  Collector gone(dir, "gone", 200);
  return gone.port();
}

// Runs python code with the given arguments; returns its standard output.
inline CommandResult run_python(const std::string& code, const std::vector<std::string>& args) {
  std::string cmd = std::string(QUIL_PYTHON) + " -c " + quil_testing::sh_quote(code);
  for (const auto& a : args) cmd += " " + quil_testing::sh_quote(a);
  return run_command(cmd);
}

}  // namespace quil_test
