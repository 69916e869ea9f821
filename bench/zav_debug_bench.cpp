// The debug console's transfer commands between two in-process stacks on 127.0.0.1
// (B knowing A), beside their references, all in one run:
// nc runs first, while A's only tunnel to B is its own.
//  - BM_GetFile: get_file on B of a 64 MiB File whose 16 chunks A holds, through the
//    named-data tree and LocalChunkListWriter into a file; bytes per second from the
//    command's start to its end (the written file's SHA-256 compared with the source).
//  - BM_CurlNginx: `curl -o` of the same 64 MiB as a file from nginx on a free loopback
//    port (config in a temp folder); the same SHA-256 check. Skipped with the reason
//    when nginx is not installed.
//  - BM_NcBench: nc from A to B with bench 64 (MiB): the KB/s the command prints.
//  - BM_Iperf3: `iperf3 -c 127.0.0.1` for 3 s against `iperf3 -s -1`: KB/s received.
// QUIL_DEBUG_BENCH_MIB overrides the 64 MiB of both transfers.
// The tests' helpers read their fixture folder from this; the bench uses none.
#ifndef QUIL_TEST_DATA_DIR
#define QUIL_TEST_DATA_DIR "."
#endif
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "../component/quil-zav/tests/debug_support.h"
#include "quil_base/log/log.h"
#include "run_verdict.h"
#include "zav_bench_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using debug_test::Bytes;
namespace fs = std::filesystem;
namespace qd = quil_zav::debug;

size_t bench_mib() {
  const char* v = std::getenv("QUIL_DEBUG_BENCH_MIB");
  return v ? size_t(std::max(1, std::atoi(v))) : 64;
}

struct Figures {
  double get_file_bps = 0, nginx_bps = 0, nc_kbps = 0, iperf_kbps = 0;
  std::string nginx_skip;
} g_figures;

// The stacks, the source content as 4 MiB chunks in A's store, its File, and the same
// bytes as a file for nginx.
struct World {
  debug_test::DebugStacks stacks;
  debug_test::ConsoleFolder folder{"quil-debug-bench"};
  quil_base::objects::File file;
  std::string sha;
  bool ok = false;
  debug_test::Responder responder;

  World() {
    quil_base::log::set_max_level(quil_base::log::Level::Warn);
    if (!stacks.open()) return;
    const size_t chunk = size_t(4) << 20, n = bench_mib() * (size_t(1) << 20) / chunk;
    std::vector<Bytes> parts;
    for (size_t i = 0; i < n; ++i) parts.push_back(zav_test::pattern_bytes(chunk, uint32_t(100 + i)));
    for (const auto& p : parts)
      stacks.store_a->add_now(quil_base::objects::ChunkId::calculate(p).value(), std::make_shared<const Bytes>(p));
    file = debug_test::file_of_parts(parts);
    sha = file.desc.desc_content.hash.to_string();
    std::ofstream out(folder.parent / "source.bin", std::ios::binary);
    for (const auto& p : parts) out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    out.close();
    fs::permissions(folder.parent, fs::perms::all);
    fs::permissions(folder.parent / "source.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // B drains whatever an nc stream sends after echoing its probe.
    ok = responder.start(*stacks.B(), 40, debug_test::bytes("ok"));
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

void BM_NcBench(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return run_verdict::fail(state, "stacks did not open");
  for (auto _ : state) {
    debug_test::Console console(w.stacks.A(), w.stacks.store_a, {});
    const auto start = Clock::now();
    auto r = stack_test::run_on(*w.stacks.A(),
                                qd::handle_nc(console.cx, qd::cmd::Nc{w.stacks.B()->local_device(), 40,
                                                                      uint32_t(bench_mib()), 1}),
                                600000ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const auto text = console.conn->text();
    std::smatch m;
    if (!r || !std::regex_search(text, m, std::regex(R"(speed=([0-9.]+)KB/s)"))) {
      run_verdict::fail(state, ("nc failed: " + text).c_str());
      break;
    }
    g_figures.nc_kbps = std::stod(m[1]);
    state.SetIterationTime(secs);
  }
  state.counters["KB/s"] = g_figures.nc_kbps;
}
BENCHMARK(BM_NcBench)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Iperf3(benchmark::State& state) {
  if (std::system("command -v iperf3 >/dev/null 2>&1") != 0) return run_verdict::fail(state, "iperf3 is not installed");
  const int port = zav_bench::free_tcp_port();
  const int pid = zav_bench::start_iperf3_server(port, "-1");
  if (pid == 0) return run_verdict::fail(state, "the iperf3 server never listened on port " + std::to_string(port));
  for (auto _ : state) {
    const auto r = zav_bench::run_command(
        "iperf3 -c 127.0.0.1 -p " + std::to_string(port) +
        " -t 3 -J | python3 -c \"import json,sys;print(json.load(sys.stdin)['end']['sum_received']['bits_per_second'])\"");
    const double bps = std::atof(r.c_str());
    if (bps <= 0) {
      run_verdict::fail(state, ("iperf3 failed: " + r).c_str());
      ::kill(pid, SIGTERM);
      return;
    }
    g_figures.iperf_kbps = bps / 8 / 1024;
    state.SetIterationTime(3);
  }
  state.counters["KB/s"] = g_figures.iperf_kbps;
}
BENCHMARK(BM_Iperf3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetFile(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return run_verdict::fail(state, "stacks did not open");
  const uint64_t len = w.file.desc.desc_content.len;
  for (auto _ : state) {
    fs::remove(w.folder / "got.bin");
    debug_test::Console console(w.stacks.B(), w.stacks.store_b, w.folder.dir);
    const auto start = Clock::now();
    auto r = stack_test::run_on(*w.stacks.B(),
                                qd::handle_get_file(console.cx, qd::cmd::GetFile{{w.stacks.A()->local_device_id()},
                                                                                 w.file, "got.bin", 5}),
                                600000ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || *r) return run_verdict::fail(state, ("get_file failed: " + (r && *r ? **r : std::string("timeout"))).c_str());
    if (debug_test::sha256sum(w.folder / "got.bin") != w.sha) return run_verdict::fail(state, "SHA-256 differs");
    g_figures.get_file_bps = double(len) / secs;
    state.SetIterationTime(secs);
  }
  state.counters["MB/s"] = g_figures.get_file_bps / 1e6;
}
BENCHMARK(BM_GetFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CurlNginx(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return run_verdict::fail(state, "stacks did not open");
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
    g_figures.nginx_skip = "nginx is not installed (apt-get install -y nginx-light)";
    return run_verdict::fail(state, g_figures.nginx_skip.c_str());
  }
  const int port = zav_bench::free_tcp_port();
  const fs::path conf = w.folder.parent / "nginx";
  fs::create_directories(conf);
  const auto d = conf.string();
  std::ofstream(conf / "nginx.conf") << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
                                     << "/error.log;\nevents { worker_connections 16; }\n"
                                     << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << d
                                     << "/body;\n  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d
                                     << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d
                                     << "/scgi;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root "
                                     << w.folder.parent.string() << ";\n  }\n}\n";
  zav_bench::run_command("nginx -p " + d + " -c " + d + "/nginx.conf 2>&1");
  const auto out = w.folder.parent / "curl.bin";
  for (auto _ : state) {
    const auto r = zav_bench::run_command("curl -s -o " + out.string() +
                                          " -w '%{size_download} %{time_total}' http://127.0.0.1:" +
                                          std::to_string(port) + "/source.bin");
    double size = 0, secs = 0;
    if (std::sscanf(r.c_str(), "%lf %lf", &size, &secs) != 2 || secs <= 0) {
      run_verdict::fail(state, ("curl failed: " + r).c_str());
      break;
    }
    if (debug_test::sha256sum(out) != w.sha) {
      run_verdict::fail(state, "SHA-256 differs");
      break;
    }
    g_figures.nginx_bps = size / secs;
    state.SetIterationTime(secs);
  }
  zav_bench::run_command("nginx -p " + d + " -c " + d + "/nginx.conf -s quit 2>/dev/null");
  std::this_thread::sleep_for(300ms);
  state.counters["MB/s"] = g_figures.nginx_bps / 1e6;
}
BENCHMARK(BM_CurlNginx)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.counters["get_file_MB/s"] = g_figures.get_file_bps / 1e6;
  state.counters["nginx_MB/s"] = g_figures.nginx_bps / 1e6;
  state.counters["get_file/nginx"] = run_verdict::ratio(state, g_figures.get_file_bps, g_figures.nginx_bps, "curl <- nginx");
  state.counters["nc_KB/s"] = g_figures.nc_kbps;
  state.counters["iperf3_KB/s"] = g_figures.iperf_kbps;
  state.counters["nc/iperf3"] = run_verdict::ratio(state, g_figures.nc_kbps, g_figures.iperf_kbps, "iperf3");
  if (!g_figures.nginx_skip.empty()) state.SetLabel(g_figures.nginx_skip);
}
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace
