#pragma once
// The HTTP anchor of the download benches: nginx serving one folder on a free loopback
// port (its configuration and state in a temp folder of its own), and `curl -o` of a
// file from it with curl's own byte count and time.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zav_bench_support.h"

namespace http_anchor {

// nginx serving `root`; `error` says why it is not running. Stopped when dropped.
class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& root, const std::string& probe_name) {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
      error = "nginx is not installed (apt-get install -y nginx-light)";
      return;
    }
    port = zav_bench::free_tcp_port();
    conf_dir_ = std::filesystem::temp_directory_path() / ("quil_bench_nginx_" + std::to_string(::getpid()) + "_" +
                                                          std::to_string(port));
    std::filesystem::create_directories(conf_dir_);
    const auto d = conf_dir_.string();
    std::ofstream(conf_dir_ / "nginx.conf")
        << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n}\n";
    const auto out = zav_bench::run_command("nginx -p " + d + " -c " + d + "/nginx.conf 2>&1");
    const std::string probe = "curl -s -I -o /dev/null -w '%{http_code}' " + url(probe_name) + " 2>/dev/null";
    if (!zav_bench::wait_until([&] { return zav_bench::run_command(probe) == "200"; },
                               std::chrono::milliseconds(5000))) {
      error = "nginx did not answer: " + out;
      return;
    }
    std::ifstream(conf_dir_ / "nginx.pid") >> pid_;
  }
  ~Nginx() {
    if (conf_dir_.empty()) return;
    const auto d = conf_dir_.string();
    zav_bench::run_command("nginx -p " + d + " -c " + d + "/nginx.conf -s quit 2>/dev/null");
    if (pid_ > 0) zav_bench::wait_until([&] { return ::kill(pid_, 0) != 0; }, std::chrono::milliseconds(3000));
    std::error_code ec;
    std::filesystem::remove_all(conf_dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }

  int port = 0;
  std::string error;

 private:
  std::filesystem::path conf_dir_;
  int pid_ = 0;
};

// `curl -o out` of `url`: bytes per second as curl measured them, when it got
// `expected` bytes; 0 otherwise.
inline double curl_to(const std::string& url, const std::filesystem::path& out, size_t expected) {
  const auto text = zav_bench::run_command("curl -s -o '" + out.string() + "' -w '%{size_download} %{time_total}' " +
                                           url + " 2>/dev/null");
  double bytes = 0, secs = 0;
  if (std::sscanf(text.c_str(), "%lf %lf", &bytes, &secs) != 2 || secs <= 0) return 0;
  if (size_t(bytes) != expected) return 0;
  return bytes / secs;
}

// The file's SHA-256 as `sha256sum` prints it (lowercase hex), empty when it fails.
inline std::string sha256sum(const std::filesystem::path& p) {
  auto out = zav_bench::run_command("sha256sum '" + p.string() + "' 2>/dev/null | cut -d' ' -f1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The curl benchmark of a download bench: nginx serving `www`, each iteration one
// `curl -o out` of `name` (`expected` bytes, timed by curl), then the download compared
// with `sha` and removed. Sets the MBps and sha256_equal counters; a failure skips the
// state and is added to `notes`. Returns the bytes per second (0 on failure).
inline double curl_anchor(benchmark::State& state, const std::filesystem::path& www, const std::string& name,
                          const std::filesystem::path& out, size_t expected, const std::string& sha,
                          std::string& notes) {
  state.SetLabel("curl -o <- nginx");
  Nginx nginx(www, name);
  if (!nginx.error.empty()) {
    notes += " " + nginx.error + ";";
    state.SkipWithError(nginx.error.c_str());
    return 0;
  }
  double bps = 0;
  for (auto _ : state) {
    bps = curl_to(nginx.url(name), out, expected);
    if (bps <= 0) {
      state.SkipWithError("curl failed");
      return 0;
    }
    state.SetIterationTime(double(expected) / bps);
  }
  const bool same = sha256sum(out) == sha;
  state.counters["MBps"] = bps / 1e6;
  state.counters["sha256_equal"] = same;
  if (!same) notes += " curl sha256 differs;";
  std::error_code ec;
  std::filesystem::remove(out, ec);
  return bps;
}

}  // namespace http_anchor
