// One TCP stream pair over loopback, beside its anchors measured in the same run:
//  - BM_TcpStream1GiB_vs_Iperf3: 1 GiB from one TcpStream to the other (each end on its
//    own io_context thread, a writer and a reader thread as the users), beside
//    `iperf3 -c 127.0.0.1 -n 1G` against an `iperf3 -s` started here on a free loopback
//    port (the receiver's seconds), alternating over five rounds after a warm-up of
//    each: medians, and the per-round ratio with its spread.
//  - BM_OpensslSpeedAes2048: `openssl speed -evp aes-256-cbc -bytes 2048`: bytes per
//    second of the cipher alone on 2048-byte messages (a full record's plaintext), one
//    CBC chain at a time.
//  - BM_CipherLanes2048: the same cipher on the same messages eight side by side, as the
//    stream's record cipher runs them: the bound the cipher sets on the stream.
//  - BM_TcpStreamSendOnly1GiB / BM_TcpStreamRecvOnly1GiB: one side alone against a plain
//    socket, to show which side sets the pace.
//  - BM_StreamSummary: ours / iperf3 (the median of the per-round ratios) and ours /
//    min(iperf3, the eight-lane cipher) of the medians, beside the one-minute load
//    average; the goal is at least 0.8.
//  - BM_RequestReply1Byte_vs_KernelTcp: one byte there and one byte back, round trips
//    per second through a TcpStream pair against two plain TCP_NODELAY sockets.
// While each 1 GiB flow runs, `ss -tin` of its connection is printed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/crypto/aes_key.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/tcp.h"
#include "quil_zav/stream/tcp_cipher.h"
#include "paired.h"
#include "run_verdict.h"
#include "zav_bench_support.h"

namespace {
using namespace std::chrono_literals;
using namespace quil_zav::stream;
using quil_base::crypto::AesKey;
using Socket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;

using zav_bench::run_command;

// Figures of this run, for the summary.
struct Figures {
  double stream_bps = 0, iperf_bps = 0, openssl_bps = 0, lanes_bps = 0;
  // The median of the per-round ratios of the stream to iperf3 (0: it did not run).
  double stream_over_iperf = 0;
} g_figures;

// A one-shot flag a waker sets.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void fire() {
    {
      std::lock_guard l(mu);
      set = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return set; });
  }
};

// Polls `step` until ready, sleeping on its waker in between.
template <class T, class F>
IoResult<T> block(F&& step) {
  for (;;) {
    auto flag = std::make_shared<Flag>();
    Waker w = [flag] { flag->fire(); };
    Poll<T> r = step(w);
    if (r) return std::move(*r);
    flag->wait();
  }
}

// The same as a coroutine on the caller's executor: the waker resumes it there.
using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
template <class T, class F>
asio::awaitable<IoResult<T>> poll_on(F step) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto ch = std::make_shared<WakeChannel>(ex, 1);
    Waker w = [ch] { (void)ch->try_send(std::error_code{}, true); };
    Poll<T> r = step(w);
    if (r) co_return std::move(*r);
    auto op = ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await std::move(op);
  }
}

// Two ends, each with an io_context run by its own thread.
struct Pair {
  asio::io_context io_a, io_b;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> wa, wb;
  std::thread ta, tb;
  std::shared_ptr<TcpStream> a, b;
  uint16_t port_a = 0, port_b = 0;

  explicit Pair(StreamConfig config = {}) {
    wa.emplace(io_a.get_executor());
    wb.emplace(io_b.get_executor());
    asio::ip::tcp::acceptor acc(io_b, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto sa = std::make_shared<Socket>(io_a);
    auto sb = std::make_shared<Socket>(io_b);
    sa->connect(acc.local_endpoint());
    acc.accept(*sb);
    port_a = sa->local_endpoint().port();
    port_b = sb->local_endpoint().port();
    const AesKey key = AesKey::random();
    a = TcpStream::create_with(sa, key, config, {}).value();
    b = TcpStream::create_with(sb, key, config, {}).value();
    ta = std::thread([this] { io_a.run(); });
    tb = std::thread([this] { io_b.run(); });
  }
  ~Pair() {
    a->shutdown(ShutdownHow::Both, nullptr);
    b->shutdown(ShutdownHow::Both, nullptr);
    wa.reset();
    wb.reset();
    io_a.stop();
    io_b.stop();
    ta.join();
    tb.join();
    a.reset();
    b.reset();
  }
};

std::string ss_of(uint16_t port) {
  return run_command("ss -tin state established '( sport = :" + std::to_string(port) + " )' 2>&1");
}

constexpr size_t kFlowBytes = size_t(1) << 30;

// One flow of 1 GiB from one TcpStream to the other: its seconds from the first write
// to the last byte read, or a negative figure when the flow did not complete.
double stream_flow_once() {
  constexpr size_t kTotal = kFlowBytes;
  Pair p;
  std::atomic<bool> done{false};
  std::string ss_text;
  std::thread sampler([&] {
    std::this_thread::sleep_for(300ms);
    if (!done) ss_text = ss_of(p.port_a);
  });
  const auto start = Clock::now();
  std::thread writer([&] {
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    for (size_t sent = 0; sent < kTotal;) {
      const size_t n = std::min(chunk.size(), kTotal - sent);
      std::span<const uint8_t> rest(chunk.data(), n);
      while (!rest.empty()) {
        auto r = block<size_t>([&](const Waker& w) { return p.a->write(w, rest); });
        if (!r) return;
        rest = rest.subspan(*r);
        sent += *r;
      }
    }
  });
  std::vector<uint8_t> buf(1 << 18);
  size_t got = 0;
  while (got < kTotal) {
    auto r = block<size_t>([&](const Waker& w) { return p.b->read(w, buf); });
    if (!r || *r == 0) break;
    got += *r;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  writer.join();
  sampler.join();
  if (!ss_text.empty()) std::fprintf(stderr, "--- ss -tin of the TcpStream flow:\n%s", ss_text.c_str());
  return got == kTotal ? secs : -1;
}

// One `iperf3 -c -n 1G` against the server on `port`: the seconds 1 GiB takes at the
// receiver's rate, or a negative figure with iperf3's words in `failed`.
double iperf3_flow_once(int port, std::string& failed) {
  std::string ss_text;
  std::thread sampler([&] {
    std::this_thread::sleep_for(150ms);
    ss_text = run_command("ss -tin state established '( dport = :" + std::to_string(port) + " )' 2>&1 | tail -n 2");
  });
  const auto out = run_command("iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -n 1G -J 2>&1");
  sampler.join();
  std::fprintf(stderr, "--- ss -tin of the iperf3 flow (data connection):\n%s", ss_text.c_str());
  // The receiver's summary.
  static const std::regex recv(R"re("sum_received"\s*:\s*\{[^}]*"seconds"\s*:\s*([0-9.eE+-]+)[^}]*"bytes"\s*:\s*(\d+))re");
  std::smatch m;
  // The receiver's summary ends with its last whole interval, a little short of the
  // bytes sent: its rate, as seconds for the whole flow.
  if (std::regex_search(out, m, recv) && std::stod(m[1]) > 0 && std::stod(m[2]) > 0)
    return std::stod(m[1]) * double(kFlowBytes) / std::stod(m[2]);
  failed = out.substr(0, 400);
  while (!failed.empty() && (failed.back() == '\n' || failed.back() == ' ')) failed.pop_back();
  if (failed.empty()) failed = "(no output)";
  return -1;
}

// The stream's 1 GiB flow beside iperf3's over loopback, alternating in rounds (which one
// goes first alternates too), after one warm-up of each: the medians and the spread of
// the per-round ratios.
void BM_TcpStream1GiB_vs_Iperf3(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  state.SetLabel("TcpStream pair | iperf3 -n 1G");
  if (::system("command -v iperf3 >/dev/null 2>&1") != 0) {
    run_verdict::fail(state, "iperf3 is not installed (apt-get install -y iperf3): the stream has no anchor");
    return;
  }
  const int port = zav_bench::free_tcp_port();
  const int pid = zav_bench::start_iperf3_server(port);
  if (pid == 0) {
    run_verdict::fail(state, "the iperf3 server never listened on port " + std::to_string(port));
    return;
  }
  std::vector<double> ours, anchor;
  std::string why;
  for (auto _ : state) {
    paired::alternate(
        5,
        [](std::string& failed) {
          const double secs = stream_flow_once();
          if (secs <= 0) failed = "the stream's flow did not complete";
          return secs;
        },
        [&](std::string& failed) {
          std::string said;
          const double secs = iperf3_flow_once(port, said);
          if (secs <= 0) failed = "iperf3 on port " + std::to_string(port) + " gave no figure: " + said;
          return secs;
        },
        ours, anchor, why);
    state.SetIterationTime(ours.empty() ? 1 : paired::median(ours));
  }
  ::kill(pid, SIGTERM);
  // Every round must give both figures: one that failed (the port taken, the server
  // gone) would leave the others, measured under other conditions.
  if (!why.empty()) {
    run_verdict::fail(state, why);
    return;
  }
  paired::report_rounds(state, ours, anchor, "s");
  g_figures.stream_bps = double(kFlowBytes) / paired::median(ours);
  g_figures.iperf_bps = double(kFlowBytes) / paired::median(anchor);
  g_figures.stream_over_iperf = state.counters["ratio"];
  state.counters["MBps"] = g_figures.stream_bps / 1e6;
  state.counters["iperf3_MBps"] = g_figures.iperf_bps / 1e6;
}
BENCHMARK(BM_TcpStream1GiB_vs_Iperf3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Where the limit sits: one side of the pair alone against a plain socket that only
// moves bytes (the sender's records are read and dropped; the receiver's records were
// encrypted beforehand and are written in a loop).
void BM_TcpStreamSendOnly1GiB(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  constexpr size_t kTotal = size_t(1) << 30;
  double best = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto sa = std::make_shared<Socket>(io);
    Socket sb(io);
    sa->connect(acc.local_endpoint());
    acc.accept(sb);
    auto a = TcpStream::create_with(sa, AesKey::random(), StreamConfig{}, {}).value();
    std::thread t([&] { io.run(); });
    const size_t wire = kTotal / 2048 * 2066;
    std::thread drop([&] {
      std::vector<uint8_t> buf(1 << 18);
      for (size_t got = 0; got < wire;) {
        const ssize_t n = ::recv(sb.native_handle(), buf.data(), buf.size(), 0);
        if (n <= 0) return;
        got += size_t(n);
      }
    });
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    const auto start = Clock::now();
    for (size_t sent = 0; sent < kTotal;) {
      std::span<const uint8_t> rest(chunk.data(), std::min(chunk.size(), kTotal - sent));
      while (!rest.empty()) {
        auto r = block<size_t>([&](const Waker& w) { return a->write(w, rest); });
        if (!r) break;
        rest = rest.subspan(*r);
        sent += *r;
      }
    }
    drop.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    best = std::max(best, double(kTotal) / secs);
    a->shutdown(ShutdownHow::Both, nullptr);
    guard.reset();
    io.stop();
    t.join();
  }
  state.counters["bytes_per_s"] = best;
}
BENCHMARK(BM_TcpStreamSendOnly1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TcpStreamRecvOnly1GiB(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  constexpr size_t kTotal = size_t(1) << 30;
  const AesKey key = AesKey::random();
  // One batch of full records, written again and again.
  std::vector<uint8_t> batch;
  {
    TcpSendQueue q(key, TcpSendLimits{}, 1, "bench");
    std::vector<uint8_t> data(257 * 2048, 0x5a);
    TcpSendEffects fx;
    (void)q.write([] {}, data, fx);
    const size_t len = q.encode(*fx.encode);
    q.encoded();
    batch.assign(q.batch_data(), q.batch_data() + len);
  }
  double best = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Socket sa(io);
    auto sb = std::make_shared<Socket>(io);
    sa.connect(acc.local_endpoint());
    acc.accept(*sb);
    auto b = TcpStream::create_with(sb, key, StreamConfig{}, {}).value();
    std::thread t([&] { io.run(); });
    const size_t batches = kTotal / (257 * 2048);
    std::thread feed([&] {
      for (size_t i = 0; i < batches; ++i) {
        size_t off = 0;
        while (off < batch.size()) {
          const ssize_t n = ::send(sa.native_handle(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += size_t(n);
        }
      }
    });
    std::vector<uint8_t> buf(1 << 18);
    const size_t total = batches * 257 * 2048;
    const auto start = Clock::now();
    size_t got = 0;
    while (got < total) {
      auto r = block<size_t>([&](const Waker& w) { return b->read(w, buf); });
      if (!r || *r == 0) break;
      got += *r;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    feed.join();
    state.SetIterationTime(secs);
    best = std::max(best, double(got) / secs);
    b->shutdown(ShutdownHow::Both, nullptr);
    guard.reset();
    io.stop();
    t.join();
  }
  state.counters["bytes_per_s"] = best;
}
BENCHMARK(BM_TcpStreamRecvOnly1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OpensslSpeedAes2048(benchmark::State& state) {
  double bps = 0;
  for (auto _ : state) {
    const auto out = run_command("openssl speed -seconds 3 -mr -evp aes-256-cbc -bytes 2048 2>&1");
    // "+F:<n>:<name>:<bytes per second>"
    std::smatch m;
    static const std::regex f(R"re(\+F:\d+:[^:]+:([0-9.]+))re");
    if (std::regex_search(out, m, f)) bps = std::stod(m[1]);
    state.SetIterationTime(3);
  }
  if (bps <= 0) {
    run_verdict::fail(state, "openssl speed gave no figure");
    return;
  }
  state.counters["bytes_per_s"] = bps;
  g_figures.openssl_bps = bps;
}
BENCHMARK(BM_OpensslSpeedAes2048)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight records of 2048 bytes per call, encrypted side by side in place (the records of
// a full batch), for 3 s: bytes of plaintext per second.
void BM_CipherLanes2048(benchmark::State& state) {
  const AesKey key = AesKey::random();
  const TcpRecordCipher cipher(key);
  constexpr size_t kLen = 2048;
  std::vector<uint8_t> buf(TcpRecordCipher::kLanes * AesKey::padded_len(kLen), 0x5a);
  std::array<TcpRecordCipher::Record, TcpRecordCipher::kLanes> recs;
  for (size_t i = 0; i < recs.size(); ++i) {
    uint8_t* at = buf.data() + i * AesKey::padded_len(kLen);
    recs[i] = {at, at, kLen};
  }
  double bps = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    uint64_t bytes = 0;
    double secs = 0;
    while (secs < 3) {
      for (int i = 0; i < 64; ++i) {
        benchmark::DoNotOptimize(cipher.encrypt(recs));
        bytes += recs.size() * kLen;
      }
      secs = std::chrono::duration<double>(Clock::now() - start).count();
    }
    bps = double(bytes) / secs;
    state.SetIterationTime(secs);
  }
  state.counters["bytes_per_s"] = bps;
  state.counters["accelerated"] = cipher.accelerated() ? 1 : 0;
  g_figures.lanes_bps = bps;
}
BENCHMARK(BM_CipherLanes2048)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The send queue's encoding of one full batch (257 records of 2048 bytes, encrypted in
// place in the send buffer) on its own: the cipher work one batch costs the writer.
void BM_EncodeBatch(benchmark::State& state) {
  TcpSendQueue q(AesKey::random(), TcpSendLimits{}, 1, "bench");
  std::vector<uint8_t> data(257 * 2048, 0x5a);
  Waker none = [] {};
  size_t bytes = 0;
  for (auto _ : state) {
    TcpSendEffects fx;
    auto r = q.write(none, data, fx);
    benchmark::DoNotOptimize(r);
    if (fx.encode) benchmark::DoNotOptimize(q.encode(*fx.encode));
    q.encoded();
    TcpSendEffects done;
    q.sending_to_idle(done);
    bytes += data.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeBatch);

// The machine's one-minute load average, printed beside the figures (the machine is
// shared; every figure of a run is only comparable with the others of that run).
double load_average() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

void BM_StreamSummary(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  state.counters["load1"] = load_average();
  // The cipher's bound is that of its eight lanes, as the stream runs it (one chain,
  // as openssl speed runs it, is shown beside it).
  const double cipher = g_figures.lanes_bps > 0 ? g_figures.lanes_bps : g_figures.openssl_bps;
  const double lower = std::min(g_figures.iperf_bps, cipher);
  state.counters["stream_MBps"] = g_figures.stream_bps / 1e6;
  state.counters["iperf3_MBps"] = g_figures.iperf_bps / 1e6;
  state.counters["openssl_MBps"] = g_figures.openssl_bps / 1e6;
  state.counters["lanes_MBps"] = g_figures.lanes_bps / 1e6;
  if (g_figures.stream_over_iperf <= 0)
    run_verdict::fail(state, "the stream beside iperf3 did not run or failed: no ratio to iperf3");
  state.counters["ratio_to_iperf3"] = g_figures.stream_over_iperf;
  state.counters["ratio_to_lower"] =
      run_verdict::ratio(state, g_figures.stream_bps, lower, "min(iperf3, the eight-lane cipher)");
}
BENCHMARK(BM_StreamSummary)->UseManualTime()->Iterations(1);

// One byte each way per round trip. Ours twice: with the users as threads of their own
// (every wake crosses threads), and as coroutines on their end's executor (as the
// stream's users run in the stack).
asio::awaitable<void> echo_task(std::shared_ptr<TcpStream> s, int trips) {
  uint8_t c;
  for (int i = 0; i < trips; ++i) {
    auto rd = poll_on<size_t>([&](const Waker& w) { return s->read(w, std::span<uint8_t>(&c, 1)); });
    auto r = co_await std::move(rd);
    if (!r || *r == 0) co_return;
    auto wr = poll_on<size_t>([&](const Waker& w) { return s->write(w, std::span<const uint8_t>(&c, 1)); });
    if (!co_await std::move(wr)) co_return;
  }
}
asio::awaitable<double> client_task(std::shared_ptr<TcpStream> s, int trips) {
  uint8_t c = 1;
  const auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    auto wr = poll_on<size_t>([&](const Waker& w) { return s->write(w, std::span<const uint8_t>(&c, 1)); });
    if (!co_await std::move(wr)) break;
    auto rd = poll_on<size_t>([&](const Waker& w) { return s->read(w, std::span<uint8_t>(&c, 1)); });
    auto r = co_await std::move(rd);
    if (!r || *r == 0) break;
  }
  co_return trips / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RequestReply1Byte_vs_KernelTcp(benchmark::State& state) {
  constexpr int kTrips = 20000;
  double ours_threads = 0, ours_coro = 0, kernel = 0;
  for (auto _ : state) {
    {
      Pair p;
      std::thread echo([&] {
        uint8_t c;
        for (int i = 0; i < kTrips; ++i) {
          auto r = block<size_t>([&](const Waker& w) { return p.b->read(w, std::span<uint8_t>(&c, 1)); });
          if (!r || *r == 0) return;
          if (!block<size_t>([&](const Waker& w) { return p.b->write(w, std::span<const uint8_t>(&c, 1)); })) return;
        }
      });
      uint8_t c = 1;
      const auto start = Clock::now();
      for (int i = 0; i < kTrips; ++i) {
        if (!block<size_t>([&](const Waker& w) { return p.a->write(w, std::span<const uint8_t>(&c, 1)); })) break;
        auto r = block<size_t>([&](const Waker& w) { return p.a->read(w, std::span<uint8_t>(&c, 1)); });
        if (!r || *r == 0) break;
      }
      ours_threads = kTrips / std::chrono::duration<double>(Clock::now() - start).count();
      echo.join();
    }
    {
      Pair p;
      auto echo = asio::co_spawn(p.io_b, echo_task(p.b, kTrips), asio::use_future);
      auto rate = asio::co_spawn(p.io_a, client_task(p.a, kTrips), asio::use_future);
      ours_coro = rate.get();
      echo.get();
    }
    {
      asio::io_context io;
      asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      Socket x(io), y(io);
      x.connect(acc.local_endpoint());
      acc.accept(y);
      x.set_option(asio::ip::tcp::no_delay(true));
      y.set_option(asio::ip::tcp::no_delay(true));
      std::thread echo([&] {
        uint8_t c;
        for (int i = 0; i < kTrips; ++i) {
          if (::recv(y.native_handle(), &c, 1, 0) != 1) return;
          if (::send(y.native_handle(), &c, 1, 0) != 1) return;
        }
      });
      uint8_t c = 1;
      const auto start = Clock::now();
      for (int i = 0; i < kTrips; ++i) {
        if (::send(x.native_handle(), &c, 1, 0) != 1) break;
        if (::recv(x.native_handle(), &c, 1, 0) != 1) break;
      }
      kernel = kTrips / std::chrono::duration<double>(Clock::now() - start).count();
      echo.join();
    }
    state.SetIterationTime(double(kTrips) / ours_coro);
  }
  state.counters["ours_threads_trips_per_s"] = ours_threads;
  state.counters["ours_coro_trips_per_s"] = ours_coro;
  state.counters["kernel_trips_per_s"] = kernel;
  state.counters["ratio_coro"] = run_verdict::ratio(state, ours_coro, kernel, "two plain TCP sockets");
}
BENCHMARK(BM_RequestReply1Byte_vs_KernelTcp)->UseManualTime()->Iterations(3);

}  // namespace
