// A whole file fetched by NamedDataClient::get_file from a holder peer on loopback, 4 MiB
// chunks one after another, written to a local file; beside `curl -o` of the same
// file from nginx, all in one run:
//  - BM_GetFile/tcp_route: TcpOnly, one kept plain TCP connection to the holder's chunk
//    port for every chunk, the next chunk's transfer beside the current one's check and
//    write (goal: at least 0.8 of curl);
//  - BM_GetFile/tcp_stream: pooled transport streams over a TCP tunnel (the holder
//    published with its TCP endpoint only; goal: at least 0.5 of curl);
//  - BM_GetFile/package_stream: pooled transport streams over UDP (the holder published
//    with its UDP endpoint only), reported beside its design ceiling of about 50 MB/s;
//  - BM_Curl: curl -o from nginx (a config in a temp folder, a free loopback port).
// Every download is compared with the source by `sha256sum`. QUIL_NDC_BENCH_MIB
// overrides the 256 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "quil_base/objects/standard_object.h"
#include "quil_client/named_data_client.h"
#include "quil_testing/named_data/holder_node.h"
#include "zav_bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace nd = quil_testing::named_data;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::File;
using quil_base::objects::StandardObject;
using quil_client::ConnStrategy;
using quil_client::NamedDataClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = size_t(4) << 20;
constexpr double kPackageCeilingBps = 50e6;

size_t file_bytes() {
  if (const char* m = std::getenv("QUIL_NDC_BENCH_MIB")) return size_t(std::strtoull(m, nullptr, 10)) << 20;
  return size_t(256) << 20;
}

using http_anchor::sha256sum;

// The source file (in a world-readable temp folder nginx serves), its chunks on the
// holder, and the File naming them.
struct Env {
  fs::path dir = fs::temp_directory_path() / ("quil_ndc_bench_" + std::to_string(::getpid()));
  fs::path source = dir / "file.bin";
  std::string source_sha;
  std::shared_ptr<nd::HolderNode> holder;
  std::optional<File> file;
  std::string error;

  Env() {
    quil_base::log::set_max_level(quil_base::log::Level::Warn);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    auto h = nd::HolderNode::start(nd::HolderOptions{.chunk_port = 0});
    if (!h) {
      error = "holder: " + h.error().to_string();
      return;
    }
    holder = *h;
    file = holder_file::publish_noise_file(*holder, source, file_bytes(), kChunk);
    source_sha = sha256sum(source);
  }
  ~Env() {
    if (holder) holder->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Env& env() {
  static Env e;
  return e;
}

struct Figures {
  double tcp_route = 0, tcp_stream = 0, package_stream = 0, curl = 0;
  std::string notes;
} g;

// The holder as the client's stack sees it: only the endpoints of one protocol.
Device holder_with(bool tcp) {
  Device d = env().holder->device();
  std::vector<quil_base::base::Endpoint> eps;
  for (const auto& ep : d.body->content.endpoints())
    if (ep.is_tcp() == tcp) eps.push_back(ep);
  return nd::with_endpoints(d, env().holder->identity().key, eps).value();
}

void BM_GetFile(benchmark::State& state) {
  const int mode = int(state.range(0));
  const char* names[] = {"tcp_route", "tcp_stream", "package_stream"};
  state.SetLabel(names[mode]);
  auto& e = env();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  auto cfg = quil_client::NamedDataClientConfig::make_default();
  cfg.meta_target = quil_meta_lib::MetaMinerTarget(quil_meta_lib::MetaMinerTarget::Formal{});
  auto me = nd::PeerIdentity::make("bench-client", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"});
  cfg.peer_desc = std::make_pair(std::move(me.device), std::move(me.key));
  cfg.conn_strategy = mode == 0 ? ConnStrategy::TcpOnly : ConnStrategy::ZavOnly;
  cfg.retry_count = 1;
  cfg.chunk_port = e.holder->chunk_port();
  cfg.local_chunk_port = uint16_t(zav_bench::free_tcp_port());  // no local chunk manager
  cfg.root = e.dir / "root";
  auto client = NamedDataClient::make(std::move(cfg));
  if (auto r = client->block_on(client->init()); !r) {
    state.SkipWithError(("init: " + r.error().to_string()).c_str());
    return;
  }
  const Device seen = mode == 0 ? e.holder->device() : holder_with(mode == 1);
  client->desc_cache().put(e.holder->device_id().object_id(), StandardObject(seen));
  client->block_on([](NamedDataClient& c, Device d, quil_base::objects::DeviceId id) -> asio::awaitable<quil_base::Result<void>> {
    co_await c.device_store()->add(id, std::move(d));
    co_return quil_base::Result<void>{};
  }(*client, seen, e.holder->device_id()));

  const fs::path out = e.dir / (std::string(names[mode]) + ".out");
  double bps = 0;
  for (auto _ : state) {
    auto sink = quil_client::FileSink::create(out);
    if (!sink) {
      state.SkipWithError("open output");
      return;
    }
    const auto t0 = Clock::now();
    auto r = client->block_on(client->get_file(*e.file, **sink));
    (void)client->block_on((*sink)->close());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(("get_file: " + r.error().to_string()).c_str());
      return;
    }
    state.SetIterationTime(secs);
    bps = double(file_bytes()) / secs;
  }
  const bool same = sha256sum(out) == e.source_sha;
  state.counters["MBps"] = bps / 1e6;
  state.counters["sha256_equal"] = same;
  if (!same) g.notes += std::string(" ") + names[mode] + " sha256 differs;";
  (mode == 0 ? g.tcp_route : mode == 1 ? g.tcp_stream : g.package_stream) = bps;
  std::error_code ec;
  fs::remove(out, ec);
}
BENCHMARK(BM_GetFile)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Curl(benchmark::State& state) {
  auto& e = env();
  g.curl = http_anchor::curl_anchor(state, e.dir, "file.bin", e.dir / "curl.out", file_bytes(), e.source_sha, g.notes);
}
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  const double tcp_ratio = g.curl > 0 ? g.tcp_route / g.curl : 0;
  const double stream_ratio = g.curl > 0 ? g.tcp_stream / g.curl : 0;
  const double package_ratio = g.package_stream / kPackageCeilingBps;
  state.counters["tcp_route_over_curl"] = tcp_ratio;
  state.counters["tcp_stream_over_curl"] = stream_ratio;
  state.counters["package_over_ceiling"] = package_ratio;
  std::fprintf(stderr,
               "--- summary (%zu MiB, 4 MiB chunks): tcp route %.1f MB/s, tcp stream %.1f MB/s, package stream %.1f "
               "MB/s, curl<-nginx %.1f MB/s | tcp route/curl %.3f (goal >= 0.8) | tcp stream/curl %.3f (goal >= 0.5) "
               "| package stream/%.0f MB/s ceiling %.3f |%s\n",
               file_bytes() >> 20, g.tcp_route / 1e6, g.tcp_stream / 1e6, g.package_stream / 1e6, g.curl / 1e6,
               tcp_ratio, stream_ratio, kPackageCeilingBps / 1e6, package_ratio, g.notes.c_str());
}
BENCHMARK(BM_Summary)->UseManualTime()->Iterations(1);

}  // namespace
