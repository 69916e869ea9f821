#pragma once
// Helpers of the daemon configuration tests: temporary roots, file access, and small
// python servers on loopback (python's own http.server speaking HTTP/1.1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"

namespace hox_daemon::test {

namespace fs = std::filesystem;

struct TempDir : quil_testing::TempDir {
  TempDir() : quil_testing::TempDir("hox_daemon_test_") {}
};

using quil_testing::eventually;
using quil_testing::read_text;
using quil_testing::write_text;

inline bool have_python() { return fs::exists(QUIL_PYTHON); }

// Runs a python script with arguments; its exit status and standard output.
inline int run_python(const TempDir& dir, const std::string& script, const std::string& args = "",
                      std::string* out = nullptr) {
  static int n = 0;
  fs::path p = dir.path() / ("script" + std::to_string(++n) + ".py");
  write_text(p, script);
  return quil_testing::run(std::string(QUIL_PYTHON) + " " + p.string() + " " + args, out, true);
}

// A python server on 127.0.0.1: the script prints its port, then serves until the stop
// file appears (it polls every 50 ms). The destructor stops it and waits for it.
class PythonServer {
 public:
  // `serve` is python code defining `make_server()`, which returns an object with
  // `server_address` and `handle_request()` (and a `timeout` it honours).
  PythonServer(const TempDir& dir, const std::string& serve) {
    static int n = 0;
    stop_ = dir.path() / ("stop" + std::to_string(++n));
    fs::path script = dir.path() / ("server" + std::to_string(n) + ".py");
    write_text(script, serve + R"PY(
import os, sys
s = make_server()
s.timeout = 0.05
print(s.server_address[1], flush=True)
while not os.path.exists(sys.argv[1]):
    s.handle_request()
)PY");
    pipe_ = popen((std::string(QUIL_PYTHON) + " -u " + script.string() + " " + stop_.string()).c_str(), "r");
    char line[64] = {};
    if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~PythonServer() {
    write_text(stop_, "");
    if (pipe_) pclose(pipe_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  fs::path stop_;
};

// Serves the files of argv[2] with http.server's handler in HTTP/1.1 (Content-Length).
inline std::string file_server_script(const fs::path& dir) {
  return "import http.server, functools\n"
         "class H(http.server.SimpleHTTPRequestHandler):\n"
         "    protocol_version = 'HTTP/1.1'\n"
         "    def log_message(self, *a): pass\n"
         "def make_server():\n"
         "    return http.server.HTTPServer(('127.0.0.1', 0), functools.partial(H, directory=" +
         std::string("'") + dir.string() + "'))\n";
}

// A server for PythonServer that accepts every connection and holds it without a byte
// of answer; when `accepted` is given, that file appears once the first one is in. The
// held connections close when the server stops.
inline std::string silent_server_script(const fs::path& accepted = {}) {
  const std::string mark = accepted.empty() ? "" : "            open('" + accepted.string() + "', 'w').close()\n";
  return "import socket\n"
         "class S:\n"
         "    def __init__(self):\n"
         "        self.ls = socket.socket()\n"
         "        self.ls.bind(('127.0.0.1', 0))\n"
         "        self.ls.listen(8)\n"
         "        self.server_address = self.ls.getsockname()\n"
         "        self.held = []\n"
         "        self.timeout = None\n"
         "    def handle_request(self):\n"
         "        self.ls.settimeout(self.timeout)\n"
         "        try:\n"
         "            c, _ = self.ls.accept()\n"
         "            self.held.append(c)\n" +
         mark +
         "        except socket.timeout:\n"
         "            pass\n"
         "def make_server():\n"
         "    return S()\n";
}

// Parses the file with python's tomllib; its exit status (0 when it parses).
inline int tomllib_parses(const TempDir& dir, const fs::path& file) {
  return run_python(dir, "import sys, tomllib\ntomllib.load(open(sys.argv[1], 'rb'))\n", file.string());
}

}  // namespace hox_daemon::test
