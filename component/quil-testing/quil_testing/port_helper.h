#pragma once
// A helper program that tests talk to over loopback (a Python HTTP server, a collector):
// started through /bin/sh with its standard input a pipe (the helper runs until it
// closes) and its standard error kept in a file. The helper writes the port it listens
// on into `port_file` once it serves. The start waits for that file with a bound that
// only a hang reaches (an interpreter may take many seconds to start on a loaded
// machine); a helper that exits first, or never writes the port, is a clear failure
// that shows the helper's standard error.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quil_testing {

class PortHelper {
 public:
  static constexpr std::chrono::seconds kStartLimit{120};

  PortHelper(const std::string& cmd, std::filesystem::path port_file, std::chrono::seconds limit = kStartLimit);
  // Closes the helper's standard input and waits for it to exit.
  ~PortHelper();
  PortHelper(const PortHelper&) = delete;
  PortHelper& operator=(const PortHelper&) = delete;

  // The port the helper wrote; 0 when it did not start.
  int port() const { return port_; }
  bool running() const { return port_ != 0; }
  // Why it did not start ("exited with status 1" or "no port after 120 s", then its
  // standard error); empty once it runs.
  const std::string& failure() const { return failure_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::string failure_;
  std::filesystem::path stderr_file_;
  std::filesystem::path status_file_;
};

}  // namespace quil_testing
