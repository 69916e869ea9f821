// A whole file fetched by NamedDataClient::get_file from a holder peer on loopback, 4 MiB
// chunks one after another, written to a new local file; each row beside `curl -o` of
// the same file from nginx into a new file (nginx with a config in a temp folder, on a
// free loopback port), the two alternating in rounds of the same run (which one goes
// first alternates too; one warm-up of each first), medians and the spread of the
// per-round ratios reported:
//  - BM_GetFile/tcp_route: TcpOnly, two kept plain TCP connections to the holder's
//    chunk port, the next two chunks' transfers beside the current one's check and write
//    (goal: at least 0.8 of curl);
//  - BM_GetFile/tcp_stream: pooled transport streams over a TCP tunnel (the holder
//    published with its TCP endpoint only; goal: at least 0.5 of curl);
//  - BM_GetFile/package_stream: pooled transport streams over UDP (the holder published
//    with its UDP endpoint only).
//  - BM_NewProcess: the TCP route from a new client process each time
//    (named_data_get_file: the client made, initialised, the file fetched and closed,
//    the process gone) against a new curl process, rounds alternating; both timed from
//    the start of the process to its exit (goal: at least 0.8 of curl).
//  - BM_StreamOwnRate: get_file over the TCP stream against the stream's own rate in
//    the same run, rounds alternating after one warm-up of each: the same bytes over a
//    pooled stream between the same two stacks (vport 81), read into memory (goal: at
//    least 0.8 of the stream). Each round also times the floor of the file's checks:
//    the two SHA-256 digests get_file takes of every byte (the chunk's and the file's,
//    one chain through the whole file), fed together 4 MiB at a time on this thread as
//    a chunk's check feeds them; get_file is read against that rate too. Two more turns
//    of each round are get_file's floor on the same cores: the raw stream with those
//    checks taken beside it, a 4 MiB piece hashed on the blocking pool while the stream
//    reads the next, and the same writing each piece to a new file through FileSink
//    (get_file's work without its requests); get_file is read against both, and both
//    against the stream. Each round also writes the file alone from memory through
//    FileSink. Two more turns are the same work in plain C (getfile_floor, a process of
//    its own on the same cores, no project code): the stream alone (records of the TCP
//    stream's size and cipher, sent, received, decrypted, dropped) and the whole of
//    get_file's work over it (each 4 MiB piece decrypted into its buffer, both digests
//    taken in one pass on a hash thread, as get_file's checks take them, and the piece
//    written to a new file on another, while the next piece arrives). The C floor's
//    ratio, file over stream, is what a get_file without waste reaches against its
//    stream here; get_file's own ratio to the stream is read against it, round by round
//    (goal: 0.8 of the stream, or the C floor's ratio where that is lower). The six
//    turns of a round take turns at going first.
// The two alternating rows also give CPU milliseconds per MiB: of the client process and
// of curl; of this process (both ends) for the fetch and for the raw transfer.
// Every download written to a file is compared with the source by `sha256sum`, every
// round; a download that differs, an anchor that fails or gives no figure fails the run.
// QUIL_NDC_BENCH_TURNS set: BM_StreamOwnRate prints each turn's start and end on
// CLOCK_MONOTONIC (seconds) to stderr, for a profile taken with `perf record -k
// CLOCK_MONOTONIC` to be cut by turn (`perf report --time START,END`).
// QUIL_NDC_BENCH_MIB overrides the 256 MiB, QUIL_NDC_BENCH_ROUNDS the 5 rounds (no
// fewer than 5), QUIL_NDC_GET_FILE the client process's executable (another build of it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "holder_file.h"
#include "http_anchor.h"
#include "paired.h"
#include "quil_base/async/blocking.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/sha256_pair.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/standard_object.h"
#include "quil_client/named_data_client.h"
#include "ndc_bench_client.h"
#include "quil_testing/named_data/holder_node.h"
#include "run_verdict.h"
#include "zav_bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace nd = quil_testing::named_data;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::File;
using quil_base::objects::StandardObject;
using quil_client::NamedDataClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = size_t(4) << 20;

size_t rounds() {
  if (const char* m = std::getenv("QUIL_NDC_BENCH_ROUNDS")) return std::max<size_t>(5, std::strtoull(m, nullptr, 10));
  return 5;
}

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

// One row: the medians of ours and of its anchor (bytes per second) over the rounds,
// and the median, least and greatest of the per-round ratios ours / anchor (0: the row
// failed); `ran`: its benchmark ran in this process (a filtered run leaves the others out).
struct Row {
  double ours = 0, anchor = 0, ratio = 0, lo = 0, hi = 0;
  bool ran = false;
};
struct Figures {
  Row rows[3];  // tcp_route, tcp_stream, package_stream, each beside curl
  Row process;  // the TCP route from a new client process, beside a new curl process
  Row own;      // get_file over the TCP stream, beside the stream's own rate
  // The floor of its checks (both digests of every byte on one thread), in the same
  // rounds: its rate, and get_file's ratio to it (median, least, greatest).
  double hash_MBps = 0, over_hash = 0, over_hash_lo = 0, over_hash_hi = 0;
  // The stream with those checks taken beside it on the blocking pool (its floor on the
  // same cores): its rate, get_file's ratio to it, and its own ratio to the raw stream.
  double checked_MBps = 0, over_checked = 0, over_checked_lo = 0, over_checked_hi = 0, checked_over_raw = 0;
  // The same writing the file as get_file does.
  double written_MBps = 0, over_written = 0, over_written_lo = 0, over_written_hi = 0, written_over_raw = 0;
  // The file written alone from memory, in the same rounds.
  double alone_MBps = 0;
  // The plain C floor: the stream alone and with get_file's work, their CPU per MiB,
  // the floor's ratio (file over stream) and get_file's ratio to the stream over it.
  double c_stream_MBps = 0, c_file_MBps = 0, c_stream_cpu = 0, c_file_cpu = 0;
  double c_ratio = 0, c_ratio_lo = 0, c_ratio_hi = 0, over_c = 0, over_c_lo = 0, over_c_hi = 0;
  double cpu = 0, stream_cpu = 0;
} g;

using paired::median;

// The row of rounds timed in seconds, ours and the anchor's in pairs; its counters.
Row rows_of(benchmark::State& state, const std::vector<double>& ours_s, const std::vector<double>& anchor_s) {
  paired::report_rounds(state, ours_s, anchor_s, "s");
  if (state.error_occurred()) return Row{.ran = true};
  std::vector<double> o, a;
  for (double t : ours_s) o.push_back(double(file_bytes()) / t);
  for (double t : anchor_s) a.push_back(double(file_bytes()) / t);
  Row r{median(o), median(a), state.counters["ratio"].value, state.counters["ratio_lo"].value,
        state.counters["ratio_hi"].value, true};
  state.counters["MBps"] = r.ours / 1e6;
  state.counters["anchor_MBps"] = r.anchor / 1e6;
  return r;
}

// The holder as the client's stack sees it: only the endpoints of one protocol.
Device holder_with(bool tcp) {
  Device d = env().holder->device();
  std::vector<quil_base::base::Endpoint> eps;
  for (const auto& ep : d.body->content.endpoints())
    if (ep.is_tcp() == tcp) eps.push_back(ep);
  return nd::with_endpoints(d, env().holder->identity().key, eps).value();
}

// One get_file of the bench file into `out`: its seconds, or why it failed.
std::expected<double, std::string> fetch_once(NamedDataClient& client, const fs::path& out) {
  auto sink = quil_client::FileSink::create(out);
  if (!sink) return std::unexpected("open output");
  const auto t0 = Clock::now();
  auto r = client.block_on(client.get_file(*env().file, **sink));
  (void)client.block_on((*sink)->close());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) return std::unexpected("get_file: " + r.error().to_string());
  return secs;
}

void BM_GetFile(benchmark::State& state) {
  const int mode = int(state.range(0));
  const char* names[] = {"tcp_route", "tcp_stream", "package_stream"};
  state.SetLabel(std::string(names[mode]) + " | curl -o <- nginx");
  g.rows[mode].ran = true;
  auto& e = env();
  if (!e.error.empty()) {
    run_verdict::fail(state, e.error.c_str());
    return;
  }
  http_anchor::Nginx nginx(e.dir, "file.bin");
  if (!nginx.error.empty()) {
    run_verdict::fail(state, "the curl anchor: " + nginx.error);
    return;
  }
  const Device seen = mode == 0 ? e.holder->device() : holder_with(mode == 1);
  auto made = ndc_bench::make_client(mode == 0, e.holder->chunk_port(), uint16_t(zav_bench::free_tcp_port()),
                                     e.dir / "root", seen);
  if (!made) {
    run_verdict::fail(state, ("init: " + made.error().to_string()).c_str());
    return;
  }
  auto client = *made;

  const fs::path out = e.dir / (std::string(names[mode]) + ".out"), curl_out = e.dir / "curl.out";
  std::vector<double> ours, curls;
  for (auto _ : state) {
    // Round 0 is the warm-up of both (connections, pooled streams, nginx's cache).
    for (size_t r = 0; r <= rounds(); ++r) {
      for (int k = 0; k < 2; ++k) {
        const bool curl_turn = (k == 0) == (r % 2 == 0);
        // Each turn writes a new file, on both sides: writing over the previous round's
        // file of the same size costs the kernel more than writing a new one.
        std::error_code gone;
        fs::remove(curl_turn ? curl_out : out, gone);
        double secs = 0;
        if (curl_turn) {
          const double bps = http_anchor::curl_to(nginx.url("file.bin"), curl_out, file_bytes());
          if (bps <= 0) {
            run_verdict::fail(state, "the curl anchor gave no figure (curl failed or got another byte count)");
            return;
          }
          secs = double(file_bytes()) / bps;
        } else {
          auto t = fetch_once(*client, out);
          if (!t) {
            run_verdict::fail(state, t.error());
            return;
          }
          secs = *t;
        }
        if (sha256sum(curl_turn ? curl_out : out) != e.source_sha) {
          run_verdict::fail(state, std::string(curl_turn ? "curl's" : names[mode]) + " download's sha256 differs");
          return;
        }
        if (r > 0) (curl_turn ? curls : ours).push_back(secs);
      }
    }
    state.SetIterationTime(median(ours));
  }
  g.rows[mode] = rows_of(state, ours, curls);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(curl_out, ec);
}
BENCHMARK(BM_GetFile)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the TCP route from a new client process, beside a new curl process ----

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}
// CPU milliseconds per MiB of the bench file.
double cpu_ms_per_mib(double secs) { return secs * 1e3 / double(file_bytes() >> 20); }

// A process's bytes per second from its start to its exit, and as it timed itself; its
// CPU time per MiB.
struct ProcessRun {
  double wall_bps = 0, own_bps = 0, init_s = 0, cpu_ms_mib = 0;
  std::string error;
};

ProcessRun run_timed(const std::string& cmd, bool ours) {
  ProcessRun run;
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  const auto text = zav_bench::run_command(cmd);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu_ms_mib = cpu_ms_per_mib(cpu_seconds(RUSAGE_CHILDREN) - cpu0);
  double a = 0, b = 0;
  const bool parsed = ours ? std::sscanf(text.c_str(), "init_s %lf get_file_s %lf", &a, &b) == 2
                           : std::sscanf(text.c_str(), "%lf %lf", &a, &b) == 2 && size_t(a) == file_bytes();
  if (!parsed || b <= 0) {
    run.error = (ours ? "client process: " : "curl: ") + text;
    return run;
  }
  run.wall_bps = double(file_bytes()) / wall;
  run.own_bps = double(file_bytes()) / b;
  run.init_s = ours ? a : 0;
  return run;
}

void BM_NewProcess(benchmark::State& state) {
  state.SetLabel("tcp_route, new client process | curl process");
  g.process.ran = true;
  auto& e = env();
  if (!e.error.empty()) {
    run_verdict::fail(state, e.error.c_str());
    return;
  }
#ifndef QUIL_NDC_GET_FILE
  run_verdict::fail(state, "built without the client process");
  return;
#else
  const fs::path holder_obj = e.dir / "holder.obj", file_obj = e.dir / "file.obj";
  if (!quil_base::codec::encode_to_file(StandardObject(e.holder->device()), holder_obj) ||
      !quil_base::codec::encode_to_file(StandardObject(*e.file), file_obj)) {
    run_verdict::fail(state, "encode objects");
    return;
  }
  http_anchor::Nginx nginx(e.dir, "file.bin");
  if (!nginx.error.empty()) {
    run_verdict::fail(state, "the curl anchor: " + nginx.error);
    return;
  }
  const fs::path ours_out = e.dir / "process.out", curl_out = e.dir / "curl_process.out";
  const char* child = std::getenv("QUIL_NDC_GET_FILE");
  const std::string ours_cmd = std::string(child ? child : QUIL_NDC_GET_FILE) + " tcp_route '" + holder_obj.string() + "' '" +
                               file_obj.string() + "' " + std::to_string(e.holder->chunk_port()) + " " +
                               std::to_string(zav_bench::free_tcp_port()) + " '" + (e.dir / "root").string() + "' '" +
                               ours_out.string() + "' 2>&1";
  const std::string curl_cmd = "curl -s -o '" + curl_out.string() + "' -w '%{size_download} %{time_total}' " +
                               nginx.url("file.bin") + " 2>/dev/null";
  std::vector<double> ours, ours_own, ours_init, ours_cpu, curls, curls_own, curls_cpu;
  for (auto _ : state) {
    for (size_t r = 0; r < rounds(); ++r) {
      for (int k = 0; k < 2; ++k) {
        const bool curl_turn = (k == 0) == (r % 2 == 0);
        // Each round writes a new file, on both sides: writing over the previous round's
        // file of the same size costs the kernel more than writing a new one.
        std::error_code gone;
        fs::remove(curl_turn ? curl_out : ours_out, gone);
        auto run = run_timed(curl_turn ? curl_cmd : ours_cmd, !curl_turn);
        if (!run.error.empty()) {
          run_verdict::fail(state, run.error.c_str());
          return;
        }
        if (sha256sum(curl_turn ? curl_out : ours_out) != e.source_sha) {
          run_verdict::fail(state, curl_turn ? "curl sha256 differs" : "client process sha256 differs");
          return;
        }
        (curl_turn ? curls : ours).push_back(run.wall_bps);
        (curl_turn ? curls_own : ours_own).push_back(run.own_bps);
        (curl_turn ? curls_cpu : ours_cpu).push_back(run.cpu_ms_mib);
        if (!curl_turn) ours_init.push_back(run.init_s);
      }
    }
    state.SetIterationTime(double(file_bytes()) / median(ours));
  }
  std::vector<double> ours_s, curls_s;
  for (double bps : ours) ours_s.push_back(double(file_bytes()) / bps);
  for (double bps : curls) curls_s.push_back(double(file_bytes()) / bps);
  g.process = rows_of(state, ours_s, curls_s);
  state.counters["own_MBps"] = median(ours_own) / 1e6;
  state.counters["curl_own_MBps"] = median(curls_own) / 1e6;
  state.counters["init_ms"] = median(ours_init) * 1e3;
  state.counters["cpu_ms_per_MiB"] = median(ours_cpu);
  state.counters["curl_cpu_ms_per_MiB"] = median(curls_cpu);
  std::error_code ec;
  fs::remove(ours_out, ec);
  fs::remove(curl_out, ec);
#endif
}
BENCHMARK(BM_NewProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- get_file over the TCP stream, beside the stream's own rate ----

constexpr uint16_t kRawVport = 81;

// The holder's end of the raw transfer: each request on a stream is a byte count (8
// bytes, little-endian), answered with that many bytes of the source.
asio::awaitable<void> raw_serve(quil_zav::utils::PooledStream s, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  for (;;) {
    uint8_t head[8];
    for (size_t got = 0; got < sizeof head;) {
      auto n = co_await s.read_some(std::span<uint8_t>(head + got, sizeof head - got));
      if (!n || *n == 0) co_return;
      got += *n;
    }
    uint64_t want = 0;
    std::memcpy(&want, head, sizeof want);
    auto w = co_await s.write_all(std::span<const uint8_t>(bytes->data(), std::min<size_t>(want, bytes->size())));
    if (!w) co_return;
  }
}
asio::awaitable<void> raw_source(quil_zav::utils::StreamPool pool, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  for (;;) {
    auto s = co_await pool.accept();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, raw_serve(std::move(*s), bytes), asio::detached);
  }
}

// A stream to the holder's raw source with the request for the bench file's length sent.
asio::awaitable<quil_base::Result<quil_zav::utils::PooledStream>> raw_request(quil_zav::utils::StreamPool pool,
                                                                              quil_base::objects::DeviceId holder) {
  auto s = co_await pool.connect(holder);
  if (!s) co_return std::unexpected(s.error());
  const uint64_t want = file_bytes();
  uint8_t head[8];
  std::memcpy(head, &want, sizeof head);
  auto w = co_await s->write_all(head);
  if (!w) co_return quil_base::err(quil_base::ErrorCode::Unknown, "raw request: " + w.error().text);
  co_return std::move(*s);
}

// One raw transfer of the bench file's length from the holder, read into memory: its
// seconds from the stream's connect to the last byte.
asio::awaitable<quil_base::Result<double>> raw_once(quil_zav::utils::StreamPool pool, quil_base::objects::DeviceId holder) {
  const auto t0 = Clock::now();
  auto s = co_await raw_request(pool, holder);
  if (!s) co_return std::unexpected(s.error());
  const uint64_t want = file_bytes();
  std::vector<uint8_t> buf(kChunk);
  for (size_t got = 0; got < want;) {
    auto n = co_await s->read_some(std::span<uint8_t>(buf.data(), std::min<size_t>(buf.size(), want - got)));
    if (!n || *n == 0) co_return quil_base::err(quil_base::ErrorCode::Unknown, "raw read ended");
    got += *n;
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The raw transfer with get_file's work beside it, as a pipeline of three stages over
// three 4 MiB buffers: the stream reads a piece into a free buffer; the piece is hashed
// for itself and for the file (one chain through the file) on the blocking pool; then,
// when `sink` is given, written to it (FileSink, as get_file writes), and its buffer
// goes back to the reader. Each stage works on its own piece while the others work on
// theirs: the least get_file does, on the same cores, without its requests (and, with
// no sink, without its file). The file's digest must come out as `expected` (the
// File's), or the turn fails. Its seconds from the stream's connect to the last write.
using Stage = asio::experimental::concurrent_channel<void(std::error_code, size_t)>;
constexpr size_t kPipeBuffers = 3, kPipeEnd = SIZE_MAX;

asio::awaitable<void> pipe_send(Stage& to, size_t piece) {
  co_await to.async_send(std::error_code{}, piece, asio::experimental::as_tuple(asio::use_awaitable));
}
asio::awaitable<size_t> pipe_take(Stage& from) {
  auto [ec, piece] = co_await from.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec ? kPipeEnd : piece;
}

// The hashing stage: pieces in order until the end mark, which it passes on.
asio::awaitable<void> pipe_hash(std::vector<std::vector<uint8_t>>* bufs, std::vector<size_t>* lens,
                                quil_base::crypto::Sha256State* whole, Stage* in, Stage* out) {
  for (;;) {
    const size_t piece = co_await pipe_take(*in);
    if (piece != kPipeEnd) {
      const std::span<const uint8_t> bytes((*bufs)[piece].data(), (*lens)[piece]);
      auto hashing = quil_base::async::run_blocking([bytes, whole] {
        quil_base::crypto::Sha256State own;
        update_both(own, *whole, bytes);
        benchmark::DoNotOptimize(own.finish());
        return true;
      });
      co_await std::move(hashing);
    }
    co_await pipe_send(*out, piece);
    if (piece == kPipeEnd) co_return;
  }
}
// The writing stage: pieces into `sink` (none: passed straight on), each buffer back to
// the reader; at the end mark, `done` gets whether every write succeeded.
asio::awaitable<void> pipe_write(std::vector<std::vector<uint8_t>>* bufs, std::vector<size_t>* lens,
                                 quil_client::ByteSink* sink, Stage* in, Stage* free, Stage* done) {
  bool ok = true;
  for (;;) {
    const size_t piece = co_await pipe_take(*in);
    if (piece == kPipeEnd) break;
    if (sink && ok) {
      auto writing = sink->write_all(std::span<const uint8_t>((*bufs)[piece].data(), (*lens)[piece]));
      ok = (co_await std::move(writing)).has_value();
    }
    co_await pipe_send(*free, piece);
  }
  co_await pipe_send(*done, ok ? 1 : 0);
}

asio::awaitable<quil_base::Result<double>> raw_checked_once(quil_zav::utils::StreamPool pool,
                                                            quil_base::objects::DeviceId holder,
                                                            quil_base::crypto::HashValue expected,
                                                            quil_client::ByteSink* sink) {
  const auto t0 = Clock::now();
  auto s = co_await raw_request(pool, holder);
  if (!s) co_return std::unexpected(s.error());
  const uint64_t want = file_bytes();
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::vector<uint8_t>> bufs(kPipeBuffers, std::vector<uint8_t>(kChunk));
  std::vector<size_t> lens(kPipeBuffers, 0);
  quil_base::crypto::Sha256State whole;
  Stage to_hash(ex, kPipeBuffers), to_write(ex, kPipeBuffers), free(ex, kPipeBuffers), done(ex, 1);
  for (size_t i = 0; i < kPipeBuffers; ++i) co_await pipe_send(free, i);
  asio::co_spawn(ex, pipe_hash(&bufs, &lens, &whole, &to_hash, &to_write), asio::detached);
  asio::co_spawn(ex, pipe_write(&bufs, &lens, sink, &to_write, &free, &done), asio::detached);
  bool ended = false;
  for (size_t got = 0; got < want && !ended;) {
    const size_t piece = co_await pipe_take(free);
    ended = piece == kPipeEnd;
    if (ended) break;
    const size_t len = std::min<size_t>(kChunk, want - got);
    for (size_t filled = 0; filled < len && !ended;) {
      auto n = co_await s->read_some(std::span<uint8_t>(bufs[piece].data() + filled, len - filled));
      ended = !n || *n == 0;
      if (!ended) filled += *n;
    }
    if (ended) break;
    lens[piece] = len;
    got += len;
    co_await pipe_send(to_hash, piece);
  }
  // The stages use this frame: they are waited for on every way out.
  co_await pipe_send(to_hash, kPipeEnd);
  const bool written = co_await pipe_take(done) == 1;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ended) co_return quil_base::err(quil_base::ErrorCode::Unknown, "raw read ended");
  if (!written) co_return quil_base::err(quil_base::ErrorCode::Unknown, "a write failed");
  if (whole.finish() != expected) co_return quil_base::err(quil_base::ErrorCode::Unmatch, "the file's digest differs");
  co_return secs;
}

// CLOCK_MONOTONIC in seconds, the clock `perf record -k CLOCK_MONOTONIC` stamps with.
double monotonic_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One run of the plain C floor ("stream" or "file", the latter writing `out`) on the
// bench file: its bytes per second and CPU milliseconds per MiB as it timed itself, or
// why it failed.
struct FloorRun {
  double bps = 0, cpu_ms_mib = 0;
  std::string window;  // its timed part on CLOCK_MONOTONIC, "START,END"
  std::string error;
};
FloorRun run_floor(bool file, const fs::path& out) {
  FloorRun run;
#ifndef QUIL_NDC_FLOOR
  (void)file;
  (void)out;
  run.error = "built without getfile_floor";
#else
  const std::string cmd = std::string(QUIL_NDC_FLOOR) + (file ? " file" : " stream") + " --source '" +
                          env().source.string() + "'" + (file ? " --out '" + out.string() + "'" : std::string()) +
                          " --chunk " + std::to_string(kChunk) + " 2>&1";
  const auto text = zav_bench::run_command(cmd);
  unsigned long long bytes = 0;
  double secs = 0, mbps = 0, cpu = 0;
  const auto at = text.find("floor mode=");
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at, "floor mode=%*s bytes=%llu secs=%lf MBps=%lf cpu_ms_per_MiB=%lf", &bytes, &secs,
                  &mbps, &cpu) != 4 ||
      bytes != file_bytes() || secs <= 0) {
    run.error = "getfile_floor: " + text;
    return run;
  }
  run.bps = double(bytes) / secs;
  run.cpu_ms_mib = cpu;
  if (const auto w = text.find("window=", at); w != std::string::npos)
    run.window = text.substr(w + 7, text.find_first_of(" \n", w + 7) - (w + 7));
#endif
  return run;
}

// The per-round ratios a[i] / b[i] of two rows of rates: median, least, greatest (0 when
// there are none).
std::tuple<double, double, double> round_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  if (r.empty()) return {0, 0, 0};
  return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}

void BM_StreamOwnRate(benchmark::State& state) {
  state.SetLabel("tcp_stream get_file | raw stream, same stacks");
  g.own.ran = true;
  auto& e = env();
  if (!e.error.empty()) {
    run_verdict::fail(state, e.error.c_str());
    return;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(file_bytes());
  std::ifstream(e.source, std::ios::binary).read(reinterpret_cast<char*>(bytes->data()), std::streamsize(bytes->size()));
  auto source_pool = quil_zav::utils::StreamPool::create(e.holder->stack(), kRawVport, {});
  if (!source_pool) {
    run_verdict::fail(state, ("holder pool: " + source_pool.error().to_string()).c_str());
    return;
  }
  asio::co_spawn(e.holder->stack()->executor(), raw_source(*source_pool, bytes), asio::detached);
  auto made = ndc_bench::make_client(false, e.holder->chunk_port(), uint16_t(zav_bench::free_tcp_port()),
                                     e.dir / "root", holder_with(true));
  if (!made) {
    run_verdict::fail(state, ("init: " + made.error().to_string()).c_str());
    return;
  }
  auto client = *made;
  auto pool = quil_zav::utils::StreamPool::create(client->stack(), kRawVport, {});
  if (!pool) {
    run_verdict::fail(state, ("client pool: " + pool.error().to_string()).c_str());
    return;
  }
  const fs::path out = e.dir / "stream_rate.out";
  std::vector<double> raw, fetched, raw_cpu, fetched_cpu, hashed;
  // Both digests of every byte, a chunk at a time: the floor of the checks.
  auto hash_once = [&bytes] {
    const auto t0 = Clock::now();
    quil_base::crypto::Sha256State whole;
    for (size_t at = 0; at < bytes->size(); at += kChunk) {
      quil_base::crypto::Sha256State piece;
      update_both(piece, whole, std::span<const uint8_t>(*bytes).subspan(at, std::min(kChunk, bytes->size() - at)));
      benchmark::DoNotOptimize(piece.finish());
    }
    benchmark::DoNotOptimize(whole.finish());
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const fs::path piped = e.dir / "stream_piped.out", alone = e.dir / "written_alone.out";
  // The file alone: the bench file's bytes from memory into a new file through FileSink,
  // 4 MiB at a time, on the client's loop as get_file writes (its close included).
  std::vector<double> writes;
  auto write_once = [&]() -> double {
    std::error_code gone;
    fs::remove(alone, gone);
    auto opened = quil_client::FileSink::create(alone);
    if (!opened) return 0;
    const auto t0 = Clock::now();
    for (size_t at = 0; at < bytes->size(); at += kChunk) {
      const auto piece = std::span<const uint8_t>(*bytes).subspan(at, std::min(kChunk, bytes->size() - at));
      if (!client->block_on((*opened)->write_all(piece))) return 0;
    }
    if (!client->block_on((*opened)->close())) return 0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Turns 2 and 3: the stream with the checks beside it, and with the file too; 4 and
  // 5: the plain C floor, the stream alone and with the file.
  std::vector<double> checked, checked_cpu, written, written_cpu, c_stream, c_stream_cpu, c_file, c_file_cpu;
  const fs::path floor_out = e.dir / "floor.out";
  constexpr size_t kTurns = 6;
  for (auto _ : state) {
    // Round 0 is the warm-up of all (tunnel, pooled streams). The six turns of a round
    // (0 the raw stream, 1 get_file, 2 the stream beside the checks, 3 the same writing
    // the file, 4 and 5 the C floor's stream and file) take turns at going first.
    for (size_t r = 0; r <= rounds(); ++r) {
      for (size_t k = 0; k < kTurns; ++k) {
        const size_t turn = (r + k) % kTurns;
        // A new file each turn, as in the rows beside curl (and outside the time and the
        // CPU counted): writing over the last round's file of the same size costs the
        // kernel more than writing a new one.
        std::error_code gone;
        if (turn == 1) fs::remove(out, gone);
        std::unique_ptr<quil_client::FileSink> sink;
        if (turn == 3) {
          fs::remove(piped, gone);
          auto opened = quil_client::FileSink::create(piped);
          if (!opened) {
            run_verdict::fail(state, "open " + piped.string());
            return;
          }
          sink = std::move(*opened);
        }
        if (turn >= 4) {
          if (turn == 5) fs::remove(floor_out, gone);
          const auto run = run_floor(turn == 5, floor_out);
          // The floor's own timed part (its process start, reading and hashing the
          // source, comes before it).
          if (std::getenv("QUIL_NDC_BENCH_TURNS"))
            std::fprintf(stderr, "turn %zu round %zu %s\n", turn, r, run.window.c_str());
          if (!run.error.empty()) {
            run_verdict::fail(state, "the C floor: " + run.error);
            return;
          }
          if (r > 0) {
            (turn == 4 ? c_stream : c_file).push_back(run.bps);
            (turn == 4 ? c_stream_cpu : c_file_cpu).push_back(run.cpu_ms_mib);
          }
          continue;
        }
        double secs = 0;
        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        const double began = monotonic_seconds();
        if (turn == 0) {
          auto t = client->block_on(raw_once(*pool, e.holder->device_id()));
          if (!t) {
            run_verdict::fail(state, ("raw stream: " + t.error().to_string()).c_str());
            return;
          }
          secs = *t;
        } else if (turn == 1) {
          auto t = fetch_once(*client, out);
          if (!t) {
            run_verdict::fail(state, t.error().c_str());
            return;
          }
          secs = *t;
        } else {
          // Timed as fetch_once times get_file: the file's close included.
          const auto t0 = Clock::now();
          auto t = client->block_on(
              raw_checked_once(*pool, e.holder->device_id(), e.file->desc.desc_content.hash, sink.get()));
          const bool closed = !sink || client->block_on(sink->close()).has_value();
          secs = std::chrono::duration<double>(Clock::now() - t0).count();
          if (!t || !closed) {
            run_verdict::fail(state, "the stream beside the checks: " + (t ? std::string("close failed") : t.error().to_string()));
            return;
          }
        }
        const double cpu = cpu_ms_per_mib(cpu_seconds(RUSAGE_SELF) - cpu0);
        if (std::getenv("QUIL_NDC_BENCH_TURNS"))
          std::fprintf(stderr, "turn %zu round %zu %.6f,%.6f\n", turn, r, began, monotonic_seconds());
        if (r > 0) {
          std::vector<double>* rows[][2] = {{&raw, &raw_cpu}, {&fetched, &fetched_cpu}, {&checked, &checked_cpu},
                                            {&written, &written_cpu}};
          rows[turn][0]->push_back(double(file_bytes()) / secs);
          rows[turn][1]->push_back(cpu);
        }
      }
      if (r > 0) hashed.push_back(double(file_bytes()) / hash_once());
      if (r > 0) {
        const double secs = write_once();
        if (secs <= 0) {
          run_verdict::fail(state, "writing the file alone failed");
          return;
        }
        writes.push_back(double(file_bytes()) / secs);
      }
    }
    state.SetIterationTime(double(file_bytes()) / median(fetched));
  }
  if (sha256sum(out) != e.source_sha || sha256sum(piped) != e.source_sha || sha256sum(alone) != e.source_sha) {
    run_verdict::fail(state, "the tcp_stream download's, the piped stream's or the lone write's sha256 differs");
    return;
  }
  if (sha256sum(floor_out) != e.source_sha) {
    run_verdict::fail(state, "the C floor's file's sha256 differs");
    return;
  }
  std::vector<double> fetched_s, raw_s;
  for (double bps : fetched) fetched_s.push_back(double(file_bytes()) / bps);
  for (double bps : raw) raw_s.push_back(double(file_bytes()) / bps);
  g.own = rows_of(state, fetched_s, raw_s);
  g.hash_MBps = median(hashed) / 1e6;
  std::tie(g.over_hash, g.over_hash_lo, g.over_hash_hi) = round_ratios(fetched, hashed);
  state.counters["checks_floor_MBps"] = g.hash_MBps;
  state.counters["over_checks_floor"] = g.over_hash;
  g.checked_MBps = median(checked) / 1e6;
  std::tie(g.over_checked, g.over_checked_lo, g.over_checked_hi) = round_ratios(fetched, checked);
  g.checked_over_raw = std::get<0>(round_ratios(checked, raw));
  g.written_MBps = median(written) / 1e6;
  std::tie(g.over_written, g.over_written_lo, g.over_written_hi) = round_ratios(fetched, written);
  g.written_over_raw = std::get<0>(round_ratios(written, raw));
  g.alone_MBps = median(writes) / 1e6;
  state.counters["stream_checked_MBps"] = g.checked_MBps;
  state.counters["over_stream_checked"] = g.over_checked;
  state.counters["stream_checked_cpu_ms_per_MiB"] = median(checked_cpu);
  state.counters["stream_written_MBps"] = g.written_MBps;
  state.counters["over_stream_written"] = g.over_written;
  state.counters["stream_written_cpu_ms_per_MiB"] = median(written_cpu);
  // Both ends' CPU (the holder runs in this process).
  state.counters["cpu_ms_per_MiB"] = median(fetched_cpu);
  state.counters["stream_cpu_ms_per_MiB"] = median(raw_cpu);
  g.cpu = median(fetched_cpu);
  g.stream_cpu = median(raw_cpu);
  // The C floor: its ratio round by round, and get_file's ratio to the stream over it in
  // the same round.
  g.c_stream_MBps = median(c_stream) / 1e6;
  g.c_file_MBps = median(c_file) / 1e6;
  g.c_stream_cpu = median(c_stream_cpu);
  g.c_file_cpu = median(c_file_cpu);
  std::tie(g.c_ratio, g.c_ratio_lo, g.c_ratio_hi) = round_ratios(c_file, c_stream);
  std::vector<double> ours_ratio, floor_ratio;
  for (size_t i = 0; i < fetched.size() && i < raw.size() && i < c_file.size() && i < c_stream.size(); ++i) {
    ours_ratio.push_back(fetched[i] / raw[i]);
    floor_ratio.push_back(c_file[i] / c_stream[i]);
  }
  std::tie(g.over_c, g.over_c_lo, g.over_c_hi) = round_ratios(ours_ratio, floor_ratio);
  state.counters["c_stream_MBps"] = g.c_stream_MBps;
  state.counters["c_file_MBps"] = g.c_file_MBps;
  state.counters["c_ratio"] = g.c_ratio;
  state.counters["over_c_ratio"] = g.over_c;
  std::error_code ec;
  fs::remove(floor_out, ec);
  fs::remove(out, ec);
  fs::remove(piped, ec);
  fs::remove(alone, ec);
}
BENCHMARK(BM_StreamOwnRate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  struct Line {
    const char* name;
    const Row& row;
    const char* anchor;
    const char* goal;
  };
  const Line lines[] = {
      {"tcp route get_file", g.rows[0], "curl -o <- nginx", " (goal >= 0.8)"},
      {"tcp stream get_file", g.rows[1], "curl -o <- nginx", " (goal >= 0.5)"},
      {"package stream get_file", g.rows[2], "curl -o <- nginx", ""},
      {"tcp route, new client process", g.process, "new curl process", " (goal >= 0.8)"},
      {"tcp stream get_file", g.own, "the stream's own rate", " (goal >= 0.8)"},
  };
  std::fprintf(stderr, "--- summary (%zu MiB, 4 MiB chunks, %zu alternating rounds, medians [spread of the ratio]):\n",
               file_bytes() >> 20, rounds());
  for (const auto& l : lines) {
    // A row left out by the filter is not printed; one that ran and failed fails the run
    // (its benchmark already did).
    if (!l.row.ran) continue;
    if (l.row.ratio <= 0) {
      run_verdict::fail(state, std::string(l.name) + " beside " + l.anchor + ": the row did not run or failed");
      continue;
    }
    std::fprintf(stderr, "---   %s %.1f MB/s | %s %.1f MB/s | ratio %.3f [%.3f-%.3f]%s\n", l.name, l.row.ours / 1e6,
                 l.anchor, l.row.anchor / 1e6, l.row.ratio, l.row.lo, l.row.hi, l.goal);
  }
  if (g.hash_MBps > 0)
    std::fprintf(stderr, "---   tcp stream get_file beside the floor of its checks (both digests on one thread) %.1f MB/s: "
                 "ratio %.3f [%.3f-%.3f]\n", g.hash_MBps, g.over_hash, g.over_hash_lo, g.over_hash_hi);
  if (g.checked_MBps > 0)
    std::fprintf(stderr, "---   tcp stream get_file beside the stream with both digests taken beside it %.1f MB/s "
                 "(%.3f of the stream): ratio %.3f [%.3f-%.3f]\n", g.checked_MBps, g.checked_over_raw, g.over_checked,
                 g.over_checked_lo, g.over_checked_hi);
  if (g.written_MBps > 0)
    std::fprintf(stderr, "---   tcp stream get_file beside the same writing the file %.1f MB/s (%.3f of the stream): "
                 "ratio %.3f [%.3f-%.3f] (the file written alone from memory: %.1f MB/s)\n", g.written_MBps,
                 g.written_over_raw, g.over_written, g.over_written_lo, g.over_written_hi, g.alone_MBps);
  if (g.c_ratio > 0) {
    std::fprintf(stderr, "---   the C floor: stream alone %.1f MB/s (CPU %.2f ms per MiB), with get_file's work %.1f MB/s "
                 "(CPU %.2f ms per MiB): its ratio %.3f [%.3f-%.3f]\n", g.c_stream_MBps, g.c_stream_cpu, g.c_file_MBps,
                 g.c_file_cpu, g.c_ratio, g.c_ratio_lo, g.c_ratio_hi);
    std::fprintf(stderr, "---   tcp stream get_file over the stream (CPU %.2f ms per MiB; the stream %.2f) beside the C "
                 "floor's ratio: %.3f [%.3f-%.3f] (goal: 0.8 of the stream, or the C floor's ratio where lower)\n",
                 g.cpu, g.stream_cpu, g.over_c, g.over_c_lo, g.over_c_hi);
  } else if (g.own.ran) {
    run_verdict::fail(state, "the C floor gave no figure");
  }
  state.counters["tcp_route_over_curl"] = g.rows[0].ratio;
  state.counters["tcp_stream_over_curl"] = g.rows[1].ratio;
  state.counters["package_over_curl"] = g.rows[2].ratio;
}
BENCHMARK(BM_Summary)->UseManualTime()->Iterations(1);

}  // namespace
