// Stream pool: the rate of 100-byte HTTP/1 request/reply exchanges (a POST of 100 bytes
// answered with 100 bytes), the same codec client and server on every path:
//  - PooledReusedTcpStream: one pooled stream over a TCP tunnel, reused for each exchange;
//  - PooledNewStreamEach:   capacity 0, so every exchange builds a new stream;
//  - PooledReusedPackageStream: one pooled stream over a UDP tunnel (package stream);
//  - KernelTcpKeepAlive:    one kept-alive kernel TCP connection (the reference);
//  - PooledPackageVsKernelTcp: the package-stream path beside the kernel TCP one in
//    alternating rounds, medians (goal: at least 0.2 of kernel TCP).
// Goals: reuse at least 10x a new stream each; the TCP-stream path at least 0.5 of the
// kernel TCP one; the package-stream path reported. Exchanges run in batches inside one
// coroutine on the client's io thread, so the bench thread's hand-off is paid once a batch.
#include <benchmark/benchmark.h>

#include "zav_bench_stream_support.h"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "../component/quil-zav/tests/stream_pool_support.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/log/log.h"
#include "paired.h"
#include "run_verdict.h"

namespace {

using namespace pool_test;
using namespace stream_test;
using namespace tunnel_test;
using namespace iface_test;
using namespace zav_test;
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
namespace h1 = quil_async_h1;

constexpr int kBatch = 50;
const std::string kBody(100, 'q');

h1::server::Endpoint reply_endpoint() {
  return [](h1::Request& req) -> asio::awaitable<h1::HttpResult<h1::Response>> {
    auto reading = req.body().read_to_string(1 << 16);
    auto body = co_await std::move(reading);
    h1::Response res(200);
    res.set_body(h1::Body::from_bytes(std::string(100, body && body->size() == 100 ? 'r' : 'x')));
    co_return res;
  };
}

// One exchange over `stream`: true when 100 'r' bytes came back.
asio::awaitable<bool> one_exchange(h1::StreamPtr stream) {
  auto url = quil_base::base::Url::parse("http://bench/echo");
  h1::Request req(h1::Method::Post, *url);
  req.set_body(h1::Body::from_bytes(kBody));
  auto c = h1::client::connect(std::move(stream), std::move(req));
  auto res = co_await std::move(c);
  if (!res || res->status() != 200) co_return false;
  auto reading = res->body().read_to_string(1 << 16);
  auto body = co_await std::move(reading);
  co_return body && *body == std::string(100, 'r');
}

asio::awaitable<void> pooled_server(StreamPool pool);

asio::awaitable<int> pooled_batch(StreamPool pool, DeviceId remote, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto connecting = pool.connect(remote);
    auto s = co_await std::move(connecting);
    if (!s) co_return ok;
    auto ex = one_exchange(std::make_shared<PooledAsyncStream>(std::move(*s)));
    if (co_await std::move(ex)) ++ok;
  }
  co_return ok;
}

void run_pooled(benchmark::State& state, PoolLink link, uint64_t capacity) {
  quil_base::log::set_max_level(quil_base::log::Level::Error);
  StreamPoolConfig c;
  c.capacity = capacity;
  auto p = PoolPeers::open(c, link, {}, true, /*serve=*/false);
  auto serving = p->b->spawn(pooled_server(p->pb));
  int failed = 0;
  while (state.KeepRunningBatch(kBatch)) {
    auto r = p->a.await(pooled_batch(p->pa, p->remote(), kBatch), 120000ms);
    if (!r) {
      run_verdict::fail(state, "batch stalled");
      break;
    }
    failed += kBatch - *r;
  }
  state.counters["failed"] = failed;
  state.counters["exchanges/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  p->b.streams->close();
  (void)serving.wait_for(5s);
}

void BM_PooledReusedTcpStream(benchmark::State& state) { run_pooled(state, PoolLink::Tcp, 10); }
void BM_PooledNewStreamEach(benchmark::State& state) { run_pooled(state, PoolLink::Tcp, 0); }
void BM_PooledReusedPackageStream(benchmark::State& state) { run_pooled(state, PoolLink::Udp, 10); }

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor* acceptor) {
  for (;;) {
    auto accepting = acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(accepting);
    if (ec) co_return;
    auto srv = h1::server::accept(std::make_shared<h1::TcpStream>(std::move(sock)), reply_endpoint());
    asio::co_spawn(acceptor->get_executor(), std::move(srv), asio::detached);
  }
}

asio::awaitable<int> tcp_batch(h1::StreamPtr s, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto ex = one_exchange(s);
    if (co_await std::move(ex)) ++ok;
  }
  co_return ok;
}

asio::awaitable<void> pooled_server(StreamPool pool) {
  for (;;) {
    auto a = pool.accept();
    auto s = co_await std::move(a);
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto srv = h1::server::accept(std::make_shared<PooledAsyncStream>(std::move(*s)), reply_endpoint());
    asio::co_spawn(ex, std::move(srv), asio::detached);
  }
}

void BM_KernelTcpKeepAlive(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Error);
  asio::io_context server_io(1), client_io(1);
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto at = acceptor.local_endpoint();
  asio::co_spawn(server_io, accept_loop(&acceptor), asio::detached);
  std::thread server_thread([&] { server_io.run(); });
  auto connected = asio::co_spawn(client_io, h1::TcpStream::connect(at), asio::use_future);
  std::thread client_thread([&] {
    auto work = asio::make_work_guard(client_io);
    client_io.run();
  });
  auto conn = connected.get();
  if (!conn) {
    run_verdict::fail(state, "no tcp connection");
  } else {
    h1::StreamPtr stream = *conn;
    int failed = 0;
    while (state.KeepRunningBatch(kBatch)) {
      auto f = asio::co_spawn(client_io, tcp_batch(stream, kBatch), asio::use_future);
      failed += kBatch - f.get();
    }
    state.counters["failed"] = failed;
    state.counters["exchanges/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    stream->close();
  }
  client_io.stop();
  client_thread.join();
  asio::post(server_io, [&] { acceptor.close(); });
  server_io.stop();
  server_thread.join();
}

// The pooled package-stream exchange beside the kept-alive kernel TCP one, both set up
// once, in alternating rounds of exchanges (which one goes first alternates too), so that
// the machine's load hits both alike: medians of the exchanges per second and of the
// per-round ratio.
void BM_PooledPackageVsKernelTcp(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Error);
  // The kernel side: a server thread and a client thread, one connection.
  asio::io_context server_io(1), client_io(1);
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(server_io, accept_loop(&acceptor), asio::detached);
  std::thread server_thread([&] { server_io.run(); });
  auto connected = asio::co_spawn(client_io, h1::TcpStream::connect(acceptor.local_endpoint()), asio::use_future);
  std::thread client_thread([&] {
    auto work = asio::make_work_guard(client_io);
    client_io.run();
  });
  auto conn = connected.get();
  // Our side: two stacks, one pooled package stream reused.
  StreamPoolConfig c;
  c.capacity = 10;
  auto p = PoolPeers::open(c, PoolLink::Udp, {}, true, /*serve=*/false);
  auto serving = p->b->spawn(pooled_server(p->pb));
  constexpr int kRound = 500;
  auto ours = [&]() -> double {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = p->a.await(pooled_batch(p->pa, p->remote(), kRound), 120000ms);
    if (!r || *r != kRound) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto kernel = [&]() -> double {
    const auto t0 = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(client_io, tcp_batch(*conn, kRound), asio::use_future);
    if (f.get() != kRound) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  if (!conn) {
    run_verdict::fail(state, "no tcp connection");
  } else if (ours() < 0 || kernel() < 0) {  // warm both
    run_verdict::fail(state, "an exchange failed");
  } else {
    std::vector<double> o, k, r;
    bool ours_first = true;
    for (auto _ : state) {
      double to, tk;
      if (ours_first) {
        to = ours();
        tk = kernel();
      } else {
        tk = kernel();
        to = ours();
      }
      ours_first = !ours_first;
      if (to <= 0 || tk <= 0) {
        run_verdict::fail(state, "an exchange failed");
        break;
      }
      o.push_back(kRound / to);
      k.push_back(kRound / tk);
      r.push_back(o.back() / k.back());
      state.SetIterationTime(to);
    }
    state.counters["ours_per_s"] = paired::median(o);
    state.counters["kernel_tcp_per_s"] = paired::median(k);
    state.counters["ours_over_kernel"] = paired::median(r);
    std::fprintf(stderr, "--- pooled package stream %.0f exchanges/s, kept-alive kernel TCP %.0f /s, ratio %.2f\n",
                 paired::median(o), paired::median(k), paired::median(r));
    (*conn)->close();
  }
  p->b.streams->close();
  (void)serving.wait_for(5s);
  client_io.stop();
  client_thread.join();
  asio::post(server_io, [&] { acceptor.close(); });
  server_io.stop();
  server_thread.join();
}

BENCHMARK(BM_KernelTcpKeepAlive)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PooledPackageVsKernelTcp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PooledReusedTcpStream)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PooledReusedPackageStream)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PooledNewStreamEach)->UseRealTime()->MinTime(2.0);

}  // namespace
