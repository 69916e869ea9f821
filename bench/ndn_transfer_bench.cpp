// One chunk moved between two in-process stacks on 127.0.0.1 (each with two io threads,
// its UDP receive thread and its NDN timer), through a ChunkTask on A whose reader
// takes the bytes out, the chunk downloader, A's channel to B, B's default Interest
// handler and B's upload session; beside its anchors, all in the same run:
//  - BM_NdnChunk/udp, /tcp: a 64 MiB chunk A <- B over the UDP channel tunnel (paced by
//    LEDBAT) and over the TCP channel tunnel; bytes per second from the task's start to
//    the reader's last byte (every byte compared with the source). Udp RcvbufErrors of
//    /proc/net/snmp before and after (machine-wide) and the drops of A's own UDP socket.
//  - BM_FirstByte/udp, /tcp: a 1 MiB chunk, the time from the ChunkTask's start to the
//    reader's first byte (median of several, a new chunk each time).
//  - BM_RawUdpPair: the loopback limit, a plain socket pair moving 1472-byte datagrams
//    as fast as the receiver keeps up (at most a window of datagrams unread), bytes
//    received per second.
//  - BM_Curl/nginx, /python: `curl -o /dev/null` of the same 64 MiB as a file, served by
//    nginx (started here on a free loopback port with a config in a temp folder; skipped
//    with the reason when nginx is not installed) and by `python3 -m http.server`.
//  - BM_TransferSummary: the once-per-tick ramp bound of the UDP channel (the chunk's
//    bytes over the time LEDBAT, run by itself from its first window, would need to let
//    them out if passes went only on the tick: the window grows by at most its gain once
//    per tick, so a transfer this short never leaves the ramp; passes clocked by the
//    estimate answers are not held to it, and udp/ramp above 1 shows it); the TCP
//    channel's bound (tcp_ring_blocks slots of one piece's payload per NDN tick: 1000 x
//    1416 bytes / 10 ms = 141.6 MB/s by default) and the ratios TCP / bound (goal at
//    least 0.8) and UDP / raw pair (goal at least 0.5), the RcvbufErrors delta (goal 0).
// QUIL_NDN_BENCH_MIB overrides the 64 MiB; QUIL_NDN_BENCH_REPS the passes of each
// 64 MiB measurement (default 1; the best pass counts); QUIL_NDN_BENCH_LOG logs them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include "http_anchor.h"
#include "ndn_bench_support.h"
#include "paired.h"
#include "quil_base/log/log.h"
#include "quil_zav/cc/ledbat.h"
#include "quil_zav/ndn/config.h"
#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/download/chunk.h"
#include "run_verdict.h"
#include "zav_bench_support.h"

namespace {

using namespace ndn_bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
  double udp_bps = 0, tcp_bps = 0, raw_bps = 0, nginx_bps = 0, python_bps = 0, bound_bps = 0, udp_ramp_bps = 0;
  double udp_first_ms = 0, tcp_first_ms = 0;
  int64_t rcvbuf_before = -1, rcvbuf_after = -1, rx_socket_drops = -1;
  std::string nginx_skip;
} g_figures;

size_t chunk_bytes() {
  if (const char* m = std::getenv("QUIL_NDN_BENCH_MIB")) return size_t(std::strtoull(m, nullptr, 10)) << 20;
  return size_t(64) << 20;
}
int reps() {
  if (const char* r = std::getenv("QUIL_NDN_BENCH_REPS")) return std::max(1, std::atoi(r));
  return 1;
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The source chunk, its id, and the same bytes as a file in a temp folder the HTTP
// servers serve (world-readable: nginx's workers drop root).
struct Source {
  Bytes data = pattern_bytes(chunk_bytes(), 64);
  ChunkId id = ChunkId::calculate(data).value();
  fs::path dir = fs::temp_directory_path() / ("quil_ndn_transfer_bench_" + std::to_string(::getpid()));
  fs::path file = dir / "chunk.bin";
  Source() {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    ::chmod(file.c_str(), 0644);
  }
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Source& source() {
  static Source s;
  return s;
}

// The defaults, but for QUIL_NDN_BENCH_TICK_US (the NDN tick) and
// QUIL_NDN_BENCH_FLUSH_MS (the TCP send loop's flush interval), for experiments.
ndn::NdnConfig ndn_config() {
  ndn::NdnConfig c{};
  if (const char* t = std::getenv("QUIL_NDN_BENCH_TICK_US")) c.tick = std::chrono::microseconds(std::atoll(t));
  return c;
}
qt::TunnelConfig tunnel_config() {
  qt::TunnelConfig c{};
  if (const char* f = std::getenv("QUIL_NDN_BENCH_FLUSH_MS")) c.flush_interval = std::chrono::milliseconds(std::atoll(f));
  return c;
}

// Threads running each node's io_context (QUIL_NDN_BENCH_THREADS, default 2).
int io_threads() {
  if (const char* t = std::getenv("QUIL_NDN_BENCH_THREADS")) return std::max(1, std::atoi(t));
  return 2;
}

enum class Carrier { Udp, Tcp };

// Two nodes joined over one carrier: UDP-only nodes with a UDP tunnel, or TCP-only
// nodes with a dialled TCP tunnel, so A's channel to B has exactly one channel tunnel.
struct Pair {
  std::shared_ptr<NdnBenchNode> a, b;
  std::optional<BenchLink> link;
  explicit Pair(Carrier c) {
    const std::vector<std::string> eps{c == Carrier::Udp ? "L4udp127.0.0.1:0" : "L4tcp127.0.0.1:0"};
    a = NdnBenchNode::open("ndn-bench-a", eps, ndn_config(), tunnel_config(), io_threads());
    b = NdnBenchNode::open("ndn-bench-b", eps, ndn_config(), tunnel_config(), io_threads());
    link.emplace(c == Carrier::Udp ? bring_up_udp(*a, *b) : bring_up_tcp(*a, *b));
  }
  ~Pair() {
    link.reset();
    a->close();
    b->close();
  }
  uint16_t a_udp_port() const {
    auto ep = a->first_of(quil_base::base::EndpointProtocol::Udp);
    return ep ? ep->port() : 0;
  }
};

struct ReadOutcome {
  size_t bytes = 0;
  bool equal = true;
  std::string error;
  Clock::time_point first{}, last{};
};

// Reads the chunk to its end, comparing every byte with `expect`.
asio::awaitable<ReadOutcome> read_all(ndn::download::DownloadTaskReader r, const Bytes* expect) {
  ReadOutcome out;
  Bytes buf(size_t(256) << 10);
  for (;;) {
    auto op = r.read_some(buf);
    auto n = co_await std::move(op);
    if (!n) {
      out.error = n.error().to_string();
      co_return out;
    }
    if (*n == 0) break;
    if (out.bytes == 0) out.first = Clock::now();
    if (out.bytes + *n > expect->size() || std::memcmp(buf.data(), expect->data() + out.bytes, *n) != 0)
      out.equal = false;
    out.bytes += *n;
    out.last = Clock::now();
  }
  co_return out;
}

struct Fetched {
  std::string error;  // empty: whole and equal
  double secs = 0, first_byte_s = 0;
  double pieces_in_s = 0;  // from the start until every piece was stored
  double first_piece_s = 0;  // from the start until the first piece was stored
};

// A's ChunkTask for `id` from B, filed at A's download root, its reader run to the end.
Fetched fetch(Pair& p, const ChunkId& id, const Bytes& expect, std::chrono::seconds limit) {
  Fetched f;
  auto context = std::make_shared<OneSource>(p.b->shared_device());
  const auto t0 = Clock::now();
  auto opened = ndn::download::ChunkTask::open(p.a->ndn(), id, context);
  if (!opened) return {"open: " + opened.error().to_string()};
  auto task = opened->task;
  if (auto added = ndn::DownloadGroup::add_task_by_path(*p.a->ndn()->roots(), "", task); !added)
    return {"add_task_by_path: " + added.error().to_string()};
  auto done = p.a->spawn(read_all(std::move(opened->reader), &expect));
  // When the last piece was stored (the task's received bytes reach the length); the
  // rest, to the reader's first byte, is the chunk's hash check.
  // The first piece stored: the source's start-up (the Interest, its chunk loaded into a
  // cache) is over.
  std::optional<Clock::time_point> all_in, first_in;
  const auto deadline = Clock::now() + limit;
  while (done.wait_for(1ms) != std::future_status::ready && Clock::now() < deadline) {
    const uint64_t got = task->transferred();
    if (!first_in && got > 0) first_in = Clock::now();
    if (!all_in && got >= expect.size()) all_in = Clock::now();
  }
  if (done.wait_for(0s) != std::future_status::ready) {
    (void)task->cancel();
    done.wait_for(5s);
    return {"not finished within " + std::to_string(limit.count()) + " s: " + task->state().debug_string()};
  }
  const auto r = done.get();
  if (!r.error.empty()) return {"read: " + r.error};
  if (r.bytes != expect.size() || !r.equal)
    return {"wrong bytes: " + std::to_string(r.bytes) + " of " + std::to_string(expect.size())};
  f.secs = std::chrono::duration<double>(r.last - t0).count();
  f.first_byte_s = std::chrono::duration<double>(r.first - t0).count();
  f.pieces_in_s = std::chrono::duration<double>(all_in.value_or(r.first) - t0).count();
  f.first_piece_s = std::chrono::duration<double>(first_in.value_or(r.first) - t0).count();
  return f;
}

// QUIL_NDN_BENCH_LOG (0 to 5: off to trace) logs the 64 MiB runs, for diagnosis; off by
// default, since logging changes what is measured.
quil_base::log::Level chunk_log_level() {
  if (const char* l = std::getenv("QUIL_NDN_BENCH_LOG"))
    return static_cast<quil_base::log::Level>(std::clamp(std::atoi(l), 0, 5));
  return quil_base::log::Level::Off;
}

void BM_NdnChunk(benchmark::State& state) {
  quil_base::log::set_max_level(chunk_log_level());
  const Carrier c = state.range(0) == 0 ? Carrier::Udp : Carrier::Tcp;
  state.SetLabel(c == Carrier::Udp ? "udp channel" : "tcp channel");
  auto& src = source();
  double best = 0, first_ms = 0;
  for (auto _ : state) {
    Pair p(c);
    p.b->store()->add_now(src.id, std::make_shared<const Bytes>(src.data));
    const int64_t errors_before = zav_bench::udp_rcvbuf_errors();
    const uint16_t port = p.a_udp_port();
    const int64_t drops_before = port ? zav_bench::udp_socket_drops(port) : -1;
    const auto f = fetch(p, src.id, src.data, 120s);
    const int64_t errors_after = zav_bench::udp_rcvbuf_errors();
    const int64_t drops_after = port ? zav_bench::udp_socket_drops(port) : -1;
    if (!f.error.empty()) {
      run_verdict::fail(state, f.error.c_str());
      return;
    }
    state.SetIterationTime(f.secs);
    const double bps = double(src.data.size()) / f.secs;
    best = std::max(best, bps);
    first_ms = f.first_byte_s * 1e3;
    if (c == Carrier::Udp) {
      if (g_figures.rcvbuf_before < 0) g_figures.rcvbuf_before = errors_before;
      g_figures.rcvbuf_after = errors_after;
      if (drops_before >= 0 && drops_after >= 0)
        g_figures.rx_socket_drops = std::max<int64_t>(g_figures.rx_socket_drops, drops_after - drops_before);
    }
    std::fprintf(stderr,
                 "--- %s: %zu bytes in %.3f s (%.1f MB/s), first piece stored after %.1f ms, every piece stored "
                 "after %.3f s (%.1f MB/s), first byte after %.1f ms, RcvbufErrors %lld -> %lld, A's socket drops "
                 "%lld\n",
                 c == Carrier::Udp ? "udp channel" : "tcp channel", src.data.size(), f.secs, bps / 1e6,
                 f.first_piece_s * 1e3, f.pieces_in_s, double(src.data.size()) / f.pieces_in_s / 1e6, first_ms,
                 (long long)errors_before, (long long)errors_after,
                 (long long)(drops_before >= 0 ? drops_after - drops_before : -1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.data.size()));
  state.counters["MBps"] = best / 1e6;
  (c == Carrier::Udp ? g_figures.udp_bps : g_figures.tcp_bps) = best;
}
BENCHMARK(BM_NdnChunk)->Arg(0)->Arg(1)->UseManualTime()->Iterations(reps())->Unit(benchmark::kMillisecond);

void BM_FirstByte(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const Carrier c = state.range(0) == 0 ? Carrier::Udp : Carrier::Tcp;
  state.SetLabel(c == Carrier::Udp ? "udp channel, 1 MiB" : "tcp channel, 1 MiB");
  Pair p(c);
  std::vector<double> first, whole;
  uint32_t seed = 1000;
  for (auto _ : state) {
    const Bytes data = pattern_bytes(size_t(1) << 20, ++seed);
    const ChunkId id = ChunkId::calculate(data).value();
    p.b->store()->add_now(id, std::make_shared<const Bytes>(data));
    const auto f = fetch(p, id, data, 30s);
    if (!f.error.empty()) {
      run_verdict::fail(state, f.error.c_str());
      return;
    }
    state.SetIterationTime(f.first_byte_s);
    first.push_back(f.first_byte_s * 1e3);
    whole.push_back(f.secs * 1e3);
  }
  const double ms = paired::median(first);
  state.counters["first_byte_ms"] = ms;
  state.counters["whole_ms"] = paired::median(whole);
  (c == Carrier::Udp ? g_figures.udp_first_ms : g_figures.tcp_first_ms) = ms;
}
BENCHMARK(BM_FirstByte)->Arg(0)->Arg(1)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// The loopback limit: 1472-byte datagrams from one plain socket to another; the sender
// keeps at most `window` datagrams unread by the receiver, so none is dropped.
void BM_RawUdpPair(benchmark::State& state) {
  using udp = asio::ip::udp;
  const size_t total = chunk_bytes();
  constexpr size_t kDgram = 1472;
  const uint64_t window = uint64_t(state.range(0));
  state.SetLabel("1472-byte datagrams, window " + std::to_string(window));
  double best = 0;
  for (auto _ : state) {
    asio::io_context io;
    udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The receive buffer the stack's UDP interface asks for (the kernel caps both alike).
    std::error_code ec;
    rx.set_option(udp::socket::receive_buffer_size(52428800), ec);
    const auto to = rx.local_endpoint();
    const uint64_t count = (total + kDgram - 1) / kDgram;
    std::atomic<uint64_t> got{0}, got_bytes{0};
    std::thread receiver([&] {
      std::vector<uint8_t> buf(2048);
      udp::endpoint from;
      while (got.load(std::memory_order_relaxed) < count) {
        std::error_code rec;
        const size_t n = rx.receive_from(asio::buffer(buf), from, 0, rec);
        if (rec || n <= 1) break;
        got_bytes.fetch_add(n, std::memory_order_relaxed);
        got.fetch_add(1, std::memory_order_release);
      }
    });
    const std::vector<uint8_t> dgram(kDgram, 0x5a);
    const auto t0 = Clock::now();
    uint64_t sent = 0;
    bool stalled = false;
    while (sent < count) {
      if (sent - got.load(std::memory_order_acquire) >= window) {
        // Receiver behind: wait, but give a lost datagram up after 100 ms.
        const auto limit = Clock::now() + 100ms;
        while (sent - got.load(std::memory_order_acquire) >= window && Clock::now() < limit) std::this_thread::yield();
        if (sent - got.load() >= window) {
          stalled = true;
          break;
        }
      }
      std::error_code sec;
      tx.send_to(asio::buffer(dgram), to, 0, sec);
      if (!sec) ++sent;
    }
    while (!stalled && got.load() < count && seconds_since(t0) < 10) std::this_thread::yield();
    const double secs = seconds_since(t0);
    const uint8_t wake[1] = {0};
    tx.send_to(asio::buffer(wake), to, 0, ec);
    receiver.join();
    state.SetIterationTime(secs);
    if (stalled || got.load() < count) {
      run_verdict::fail(state, ("datagrams lost: " + std::to_string(count - got.load())).c_str());
      return;
    }
    best = std::max(best, double(got_bytes.load()) / secs);
  }
  state.counters["MBps"] = best / 1e6;
  if (best > g_figures.raw_bps) g_figures.raw_bps = best;
}
BENCHMARK(BM_RawUdpPair)->Arg(64)->Arg(256)->Arg(1024)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

bool port_answers(int port) {
  return zav_bench::run_command("curl -s -I -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                                "/chunk.bin 2>/dev/null") == "200";
}

// `curl -o /dev/null` of the file: bytes per second as curl saw them; 0 on failure.
double curl_once(int port) {
  const auto out = zav_bench::run_command("curl -s -o /dev/null -w '%{size_download} %{time_total}' http://127.0.0.1:" +
                                          std::to_string(port) + "/chunk.bin 2>/dev/null");
  double bytes = 0, secs = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &bytes, &secs) != 2 || secs <= 0) return 0;
  if (size_t(bytes) != source().data.size()) return 0;
  return bytes / secs;
}

// An HTTP server serving the source's folder, started and stopped here.
struct HttpServer {
  int port = 0;
  int pid = 0;
  std::string error;
  std::unique_ptr<http_anchor::Nginx> nginx;

  static HttpServer start_nginx() {
    HttpServer s;
    s.nginx = std::make_unique<http_anchor::Nginx>(source().dir, "chunk.bin");
    s.port = s.nginx->port;
    s.error = s.nginx->error;
    return s;
  }
  static HttpServer start_python() {
    HttpServer s;
    s.port = zav_bench::free_tcp_port();
    s.pid = std::atoi(zav_bench::run_command("python3 -m http.server " + std::to_string(s.port) +
                                             " --bind 127.0.0.1 --directory " + source().dir.string() +
                                             " >/dev/null 2>&1 & echo $!")
                          .c_str());
    if (!zav_bench::wait_until([&] { return port_answers(s.port); }, 5000ms)) s.error = "python http.server did not answer";
    return s;
  }
  HttpServer() = default;
  HttpServer(HttpServer&& o) noexcept
      : port(o.port), pid(std::exchange(o.pid, 0)), error(std::move(o.error)), nginx(std::move(o.nginx)) {}
  ~HttpServer() {
    if (!nginx && pid > 0) ::kill(pid, SIGTERM);
  }
};

void BM_Curl(benchmark::State& state) {
  const bool nginx = state.range(0) == 0;
  state.SetLabel(nginx ? "curl <- nginx" : "curl <- python3 -m http.server");
  (void)source();
  auto server = nginx ? HttpServer::start_nginx() : HttpServer::start_python();
  if (!server.error.empty()) {
    if (nginx) g_figures.nginx_skip = server.error;
    run_verdict::fail(state, server.error.c_str());
    return;
  }
  double best = 0;
  for (auto _ : state) {
    const double bps = curl_once(server.port);
    if (bps <= 0) {
      run_verdict::fail(state, "curl failed");
      return;
    }
    state.SetIterationTime(double(source().data.size()) / bps);
    best = std::max(best, bps);
  }
  state.counters["MBps"] = best / 1e6;
  (nginx ? g_figures.nginx_bps : g_figures.python_bps) = best;
}
BENCHMARK(BM_Curl)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The UDP channel at best: the channel's controller (as configured), one send pass per
// tick of everything the window allows, each pass answered before the next tick with the
// same delay (no queuing). Bytes per second for `bytes`, counted from the first tick to
// the one that lets the last piece out.
double udp_ramp_bound_bps(size_t bytes) {
  const ndn::ChannelConfig channel = ndn_config().channel;
  const auto* lc = std::get_if<quil_zav::cc::LedbatConfig>(&channel.cc.variant);
  if (channel.cc.kind != 0 || !lc) return 0;
  const uint64_t seg = ndn::channel::kPieceMaxPayload;
  const uint64_t tick_us = uint64_t(ndn_config().tick.count());
  quil_zav::cc::Ledbat ledbat(seg, *lc, 0);
  const uint64_t pieces = (bytes + seg - 1) / seg;
  uint64_t sent = 0, ticks = 0;
  while (sent < pieces && ticks < 1'000'000) {
    const uint64_t now = ticks * tick_us;
    ledbat.on_tick(now);
    const uint64_t pass = std::min<uint64_t>(ledbat.cwnd() / seg, pieces - sent);
    sent += pass;
    ++ticks;
    if (pass == 0) continue;
    ledbat.on_rtt_sample(quil_zav::cc::Micros(200), quil_zav::cc::Micros(200'000), quil_zav::cc::Micros(100), false,
                         now + 200);
    ledbat.on_ack(0, pass * seg, true, now, now + 200, false);
  }
  const double secs = double(ticks - 1) * double(tick_us) / 1e6;
  return secs > 0 ? double(bytes) / secs : 0;
}

void BM_TransferSummary(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  const double tick_s = double(ndn_config().tick.count()) / 1e6;
  g_figures.bound_bps = double(tunnel_config().tcp_ring_blocks) * double(ndn::channel::kPieceMaxPayload) / tick_s;
  auto& f = g_figures;
  const double tcp_ratio = run_verdict::ratio(state, f.tcp_bps, f.bound_bps, "the tcp channel's bound");
  const double udp_ratio = run_verdict::ratio(state, f.udp_bps, f.raw_bps, "the raw UDP pair");
  f.udp_ramp_bps = udp_ramp_bound_bps(chunk_bytes());
  const double udp_ramp_ratio = run_verdict::ratio(state, f.udp_bps, f.udp_ramp_bps, "the once-per-tick ramp bound");
  const double ramp_over_raw = run_verdict::ratio(state, f.udp_ramp_bps, f.raw_bps, "the raw UDP pair");
  const int64_t rcvbuf_delta = f.rcvbuf_before >= 0 && f.rcvbuf_after >= 0 ? f.rcvbuf_after - f.rcvbuf_before : -1;
  state.counters["udp_MBps"] = f.udp_bps / 1e6;
  state.counters["tcp_MBps"] = f.tcp_bps / 1e6;
  state.counters["raw_pair_MBps"] = f.raw_bps / 1e6;
  state.counters["tcp_bound_MBps"] = f.bound_bps / 1e6;
  state.counters["tcp_over_bound"] = tcp_ratio;
  state.counters["udp_over_raw"] = udp_ratio;
  state.counters["udp_ramp_bound_MBps"] = f.udp_ramp_bps / 1e6;
  state.counters["udp_over_ramp_bound"] = udp_ramp_ratio;
  state.counters["nginx_MBps"] = f.nginx_bps / 1e6;
  state.counters["python_MBps"] = f.python_bps / 1e6;
  state.counters["rcvbuf_errors_delta"] = double(rcvbuf_delta);
  state.counters["udp_first_byte_ms"] = f.udp_first_ms;
  state.counters["tcp_first_byte_ms"] = f.tcp_first_ms;
  std::fprintf(stderr,
               "--- summary: udp channel %.1f MB/s | raw UDP pair %.1f MB/s (ratio %.3f, goal >= 0.5) | tcp channel "
               "%.1f MB/s | bound %.1f MB/s (ratio %.3f, goal >= 0.8) | udp once-per-tick ramp bound %.1f MB/s (udp/ramp %.3f, "
               "ramp/raw %.3f) | curl<-nginx %.1f MB/s%s%s | "
               "curl<-python %.1f MB/s | Udp RcvbufErrors %lld -> %lld (A's socket drops %lld) | first byte of 1 MiB: "
               "udp %.1f ms, tcp %.1f ms\n",
               f.udp_bps / 1e6, f.raw_bps / 1e6, udp_ratio, f.tcp_bps / 1e6, f.bound_bps / 1e6, tcp_ratio,
               f.udp_ramp_bps / 1e6, udp_ramp_ratio, ramp_over_raw,
               f.nginx_bps / 1e6, f.nginx_skip.empty() ? "" : " skipped: ", f.nginx_skip.c_str(), f.python_bps / 1e6,
               (long long)f.rcvbuf_before, (long long)f.rcvbuf_after, (long long)f.rx_socket_drops, f.udp_first_ms,
               f.tcp_first_ms);
}
BENCHMARK(BM_TransferSummary)->UseManualTime()->Iterations(1);

}  // namespace
