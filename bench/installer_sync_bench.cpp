// `hox-installer --target solo --sync-repo` of one 256 MiB file package (4 MiB chunks)
// from a holder node, beside `curl -o` of the same file from nginx, in one run:
//  - BM_SyncRepo/tcp_route: the holder published with a static WAN TCP endpoint, so the
//    repository's client (TCP first) takes the holder's TCP chunk route on port 5310;
//  - BM_SyncRepo/streams: the holder published with only its stack's UDP endpoint: package
//    streams on vport 80 over a UDP tunnel (with its TCP endpoint too, the client would
//    take the TCP tunnel and TCP streams);
//  - BM_Curl: curl -o from nginx (a config in a temp folder, a free loopback port).
// Each figure is the whole installer run (start, client stack, fetch into a
// temporary file in repo_store with its sync, rename, exit) and, from the run's log,
// the fetch alone. The stored package is compared with the source by `sha256sum`.
//
// The fixed ports 5310 and 5312 need a network namespace of its own: main enters one
// (root) before any thread starts, as the named-data installer tests do. QUIL_SYNC_BENCH_MIB
// overrides the 256 MiB. Every byte written goes when the bench ends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "holder_file.h"
#include "http_anchor.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_testing/named_data/holder_node.h"
#include "quil_testing/named_data/own_netns.h"
#include "tests/meta_service.h"
#include "zav_bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace nd = quil_testing::named_data;
using quil_base::objects::File;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = size_t(4) << 20;
// The namespace's LAN address: the installer's client binds the machine's LAN
// addresses (loopback left out), so the holder sits on this one too.
constexpr const char* kLanIp = "10.38.0.1";

std::string g_netns_error;

size_t package_bytes() {
  if (const char* m = std::getenv("QUIL_SYNC_BENCH_MIB")) return size_t(std::strtoull(m, nullptr, 10)) << 20;
  return size_t(256) << 20;
}

using http_anchor::sha256sum;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds since midnight of a log line's "[YYYY-MM-DD HH:MM:SS.fff" time, or -1.
double log_time(const std::string& log, const std::string& marker) {
  const size_t at = log.find(marker);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at);
  const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 40);
  int h = 0, m = 0;
  double s = 0;
  const size_t sp = head.find(' ');
  if (sp == std::string::npos || std::sscanf(head.c_str() + sp + 1, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s;
}

// The holder on the namespace's LAN address (fixed ports 5310 and 5312), the package's
// chunks on it, the File and the holder's device on the loopback meta service, and the
// source file in a world-readable folder nginx serves.
struct Env {
  fs::path dir = fs::temp_directory_path() / ("quil_sync_bench_" + std::to_string(::getpid()));
  fs::path source = dir / "www" / "package.bin";
  std::string source_sha;
  std::unique_ptr<quil_meta_test::MetaService> meta;
  std::shared_ptr<nd::HolderNode> holder;
  std::optional<File> file;
  std::string fid;
  Bytes sn_desc;
  asio::io_context io;
  asio::ip::udp::socket silent{io};
  std::string error;

  Env() {
    quil_base::log::set_max_level(quil_base::log::Level::Warn);
    if (!g_netns_error.empty()) {
      error = g_netns_error;
      return;
    }
    fs::create_directories(source.parent_path());
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(source.parent_path(), fs::perms(0755));
    meta = std::make_unique<quil_meta_test::MetaService>();
    if (!meta->running()) {
      error = "the meta service did not start";
      return;
    }
    auto h = nd::HolderNode::start(nd::HolderOptions{
        .stack_endpoints = {std::string("L4udp") + kLanIp + ":0", std::string("L4tcp") + kLanIp + ":0"},
        .chunk_port = 5310,
        .file_port = 5312,
        .tcp_bind = kLanIp});
    if (!h) {
      error = "holder: " + h.error().to_string();
      return;
    }
    holder = *h;
    file = holder_file::publish_noise_file(*holder, source, package_bytes(), kChunk);
    source_sha = sha256sum(source);
    fid = file->calculate_id().value().to_string();
    meta->admin("put", holder_file::file_put(*file));
    // A super node that never answers: the client's SN calls time out and it dials the
    // holder's own endpoints (the built-in SNs have no route in this namespace).
    std::error_code ec;
    silent.open(asio::ip::udp::v4(), ec);
    if (!ec) silent.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(kLanIp), 0), ec);
    if (ec) {
      error = "silent SN socket: " + ec.message();
      return;
    }
    const std::string ep = std::string("L4udp") + kLanIp + ":" + std::to_string(silent.local_endpoint().port());
    sn_desc = holder_file::silent_sn_desc(ep);
  }
  ~Env() {
    if (holder) holder->stop();
    meta.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void publish_holder(bool tcp_route) {
    meta->admin("put", holder_file::holder_put(*holder, tcp_route ? holder_file::Publish::TcpRoute : holder_file::Publish::Udp,
                                               kLanIp, 5310));
  }
};
Env& env() {
  static Env e;
  return e;
}

struct Figures {
  double run[2] = {0, 0};    // bytes per second of the whole installer run
  double fetch[2] = {0, 0};  // bytes per second of the fetch, from the run's log
  double curl = 0;
  std::string notes;
} g;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void BM_SyncRepo(benchmark::State& state) {
  const int mode = int(state.range(0));
  const char* names[] = {"tcp_route", "streams"};
  state.SetLabel(names[mode]);
  auto& e = env();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  e.publish_holder(mode == 0);
  const fs::path root = e.dir / (std::string("root-") + names[mode]);
  const fs::path stored = root / "repo_store" / e.fid;
  const auto before = e.holder->counters();
  double secs = 0;
  std::string log;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(root, ec);
    write_file(root / "repo_store" / "device-config.toml", holder_file::device_config_toml(e.fid));
    write_file(root / "etc" / "desc" / "sn" / "sn.desc", std::string(e.sn_desc.begin(), e.sn_desc.end()));
    const std::string cmd = "env -u QUIL_CHANNEL QUIL_META_URL=" + e.meta->url() + " " QUIL_HOX_INSTALLER " --root '" +
                            root.string() + "' --target solo --sync-repo >/dev/null 2>&1; echo $?";
    const auto t0 = Clock::now();
    const std::string code = zav_bench::run_command(cmd);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    log.clear();
    for (fs::directory_iterator it(root / "log" / "app" / "hox-installer", ec), end; !ec && it != end; it.increment(ec))
      log += read_all(it->path());
    if (code.rfind("0", 0) != 0 || code.size() > 2) {
      state.SkipWithError(("the installer exited with " + code).c_str());
      return;
    }
    state.SetIterationTime(secs);
  }
  const double bytes = double(package_bytes());
  const bool same = sha256sum(stored) == e.source_sha;
  const auto after = e.holder->counters();
  // The phases, from the log: logger start to the fetch, the fetch into the
  // repository's cache, and the copy into repo_store.
  const double t_log = log_time(log, "] INFO [");
  const double t_start = log_time(log, "will download pkg from named_data");
  const double t_end = log_time(log, "download pkg from named_data success!");
  const double t_stored = log_time(log, "download repo package success!");
  g.run[mode] = bytes / secs;
  if (t_start >= 0 && t_end > t_start) g.fetch[mode] = bytes / (t_end - t_start);
  if (t_log >= 0 && t_start >= t_log) state.counters["before_fetch_s"] = t_start - t_log;
  if (t_end >= 0 && t_stored >= t_end) state.counters["copy_s"] = t_stored - t_end;
  state.counters["run_MBps"] = g.run[mode] / 1e6;
  state.counters["fetch_MBps"] = g.fetch[mode] / 1e6;
  state.counters["sha256_equal"] = same;
  state.counters["tcp_requests"] = double(after.tcp_requests - before.tcp_requests);
  state.counters["stream_requests"] = double(after.stream_requests - before.stream_requests);
  if (!same) g.notes += std::string(" ") + names[mode] + " sha256 differs;";
  // Each mode must have taken its route only.
  if (mode == 0 && after.stream_requests != before.stream_requests) g.notes += " tcp_route used streams;";
  if (mode == 1 && after.tcp_requests != before.tcp_requests) g.notes += " streams used the tcp route;";
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SyncRepo)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Curl(benchmark::State& state) {
  auto& e = env();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  g.curl = http_anchor::curl_anchor(state, e.source.parent_path(), "package.bin", e.dir / "curl.out", package_bytes(), e.source_sha, g.notes);
}
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  auto ratio = [](double x) { return g.curl > 0 ? x / g.curl : 0; };
  state.counters["tcp_route_run_over_curl"] = ratio(g.run[0]);
  state.counters["streams_run_over_curl"] = ratio(g.run[1]);
  std::fprintf(stderr,
               "--- summary (%zu MiB, 4 MiB chunks): --sync-repo tcp route %.1f MB/s run, %.1f MB/s fetch | streams "
               "%.1f MB/s run, %.1f MB/s fetch | curl<-nginx %.1f MB/s | run/curl tcp route %.3f, streams %.3f "
               "| fetch/curl tcp route %.3f, streams %.3f |%s\n",
               package_bytes() >> 20, g.run[0] / 1e6, g.fetch[0] / 1e6, g.run[1] / 1e6, g.fetch[1] / 1e6, g.curl / 1e6,
               ratio(g.run[0]), ratio(g.run[1]), ratio(g.fetch[0]), ratio(g.fetch[1]), g.notes.c_str());
}
BENCHMARK(BM_Summary)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespace is the process's, and every thread made later
  // (holder, meta service, nginx, the installer child) lives in it.
  g_netns_error = quil_testing::named_data::enter_own_netns(std::string(kLanIp) + "/24");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
