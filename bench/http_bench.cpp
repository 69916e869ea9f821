// HTTP/1 codec benchmarks, and a small server for load tests.
//
//   http_bench                          runs the codec micro-benchmarks
//   http_bench --serve PORT THREADS S   serves GET / ("Hello, World!") and GET /16k (16 KiB
//                                       shared by every response) on 127.0.0.1:PORT with
//                                       THREADS runtime threads for S seconds
//
// bench/http_wrk.sh runs wrk against the server and against nginx.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "quil_async_h1/chunked/decoder.h"
#include "quil_async_h1/memory_stream.h"
#include "quil_async_h1/server/decode.h"
#include "quil_async_h1/server/encoder.h"
#include "quil_async_h1/server/server.h"
#include "quil_base/log/log.h"
#include "quil_http_server/http_listener.h"

// Counts the allocations made by the benchmarked code (per thread, no locking).
thread_local uint64_t g_allocations = 0;
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace quil_async_h1;

constexpr std::string_view kRequest =
    "GET /check?access_token=abcdefabcdef HTTP/1.1\r\nHost: 192.168.1.5:1325\r\nUser-Agent: bench/1.0\r\n"
    "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n\r\n";

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void BM_DecodeRequestHead(benchmark::State& state) {
  uint64_t allocs_before = g_allocations;
  for (auto _ : state) {
    auto r = server::decode_head(bytes(kRequest));
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - allocs_before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_DecodeRequestHead);

void BM_EncodeResponse(benchmark::State& state) {
  asio::io_context io(1);
  std::vector<uint8_t> buf(8192);
  for (auto _ : state) {
    Response res(200);
    res.set_body(Body::from_string("Hello, World!"));
    server::ResponseEncoder enc(std::move(res), Method::Get);
    size_t total = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto n = co_await enc.read(buf);
            if (!n || *n == 0) break;
            total += *n;
          }
        },
        asio::detached);
    io.run();
    io.restart();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_EncodeResponse);

void BM_ChunkedDecode(benchmark::State& state) {
  std::string wire;
  for (int i = 0; i < 64; ++i) wire += "400\r\n" + std::string(1024, 'x') + "\r\n";
  wire += "0\r\n\r\n";
  std::vector<uint8_t> out(8192);
  for (auto _ : state) {
    chunked::ChunkedDecoder dec;
    std::span<const uint8_t> in = bytes(wire);
    while (!dec.done()) {
      auto p = dec.decode(in, out, in.empty());
      if (!p) break;
      in = in.subspan(p->consumed);
    }
    benchmark::DoNotOptimize(dec);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_ChunkedDecode);

// Runs whole keep-alive exchanges over an in-memory pipe through `ep` (decode, handler,
// encode, write), each answered with a body of `body_size` bytes; counts allocations.
// One client task runs every exchange, reading into a buffer of its own, so that the
// count is the server's (and the pipe's).
void run_exchanges(benchmark::State& state, server::Endpoint ep, size_t body_size) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  asio::io_context io(1);
  auto [client, srv] = make_pipe(1 << 20);
  asio::co_spawn(io, server::accept(srv, std::move(ep), {}), asio::detached);
  std::vector<uint8_t> buf(1 << 16);
  uint64_t answered = 0;
  bool stop = false;
  asio::co_spawn(
      io,
      [&, c = client]() -> asio::awaitable<void> {
        while (!stop) {
          if (!co_await c->write_all(bytes(kRequest))) co_return;
          size_t got = 0;
          size_t want = 0;  // the whole answer, once its head is in
          for (;;) {
            auto n = co_await c->read_some(std::span<uint8_t>(buf).subspan(got));
            if (!n || *n == 0) co_return;
            got += *n;
            if (want == 0) {
              std::string_view seen(reinterpret_cast<const char*>(buf.data()), got);
              size_t end = seen.find("\r\n\r\n");
              if (end != std::string_view::npos) want = end + 4 + body_size;
            }
            if (want != 0 && got >= want) break;
          }
          ++answered;
        }
      },
      asio::detached);
  // A first exchange warms the buffers that are kept.
  while (answered == 0 && io.run_one() > 0) {
  }
  uint64_t allocs_before = g_allocations;
  for (auto _ : state) {
    const uint64_t target = answered + 1;
    while (answered < target && io.run_one() > 0) {
    }
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - allocs_before), benchmark::Counter::kAvgIterations);
  stop = true;
  client->close();
  io.run();
}

void BM_ServerExchangeOverPipe(benchmark::State& state) {
  server::Endpoint ep = [](Request&) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string("Hello, World!"));
    co_return res;
  };
  run_exchanges(state, std::move(ep), 13);
}
BENCHMARK(BM_ServerExchangeOverPipe);

// The same through the application layer as the listener uses it (route table, the
// peer header), with a 13-byte or a 16 KiB body shared by every response.
void BM_AppExchangeOverPipe(benchmark::State& state) {
  auto page = std::make_shared<const std::string>(size_t(state.range(0)), 'x');
  quil_http_server::HttpServer app;
  app.get("/check", [page](quil_http_server::RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_shared(page, "text/plain;charset=utf-8"));
    co_return res;
  });
  auto shared_app = std::make_shared<const quil_http_server::HttpServer>(std::move(app));
  server::Endpoint ep = [shared_app](Request& req) -> asio::awaitable<HttpResult<Response>> {
    req.headers().insert(quil_http_server::kRemoteDeviceHeader, "127.0.0.1");
    co_return co_await shared_app->answer(req);
  };
  run_exchanges(state, std::move(ep), page->size());
}
BENCHMARK(BM_AppExchangeOverPipe)->Arg(13)->Arg(16384);

constexpr size_t kPageSize = 16384;

int serve(uint16_t port, int threads, int seconds) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  asio::io_context io(threads);
  quil_http_server::HttpServer app;
  app.get("/", [](quil_http_server::RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string("Hello, World!"));
    co_return res;
  });
  auto page = std::make_shared<const std::string>(kPageSize, 'x');
  app.get("/16k", [page](quil_http_server::RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_shared(page, "text/plain;charset=utf-8"));
    co_return res;
  });
  // Every load-test connection comes from loopback, one peer address.
  quil_http_server::ListenerOptions options;
  options.max_connections_per_peer = options.max_connections;
  quil_http_server::HttpTcpListener listener({asio::ip::make_address("127.0.0.1"), port},
                                      std::make_shared<const quil_http_server::HttpServer>(std::move(app)), options);
  auto started = asio::co_spawn(io, listener.start(), asio::use_future);
  std::vector<std::thread> pool;
  auto work = asio::make_work_guard(io);
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  auto r = started.get();
  if (!r) {
    std::cerr << r.error().to_string() << "\n";
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    return 1;
  }
  std::cerr << "serving on 127.0.0.1:" << listener.local_addr().port() << " with " << threads << " threads\n";
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  listener.stop();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
    if (argc < 5) {
      std::cerr << "usage: http_bench --serve PORT THREADS SECONDS\n";
      return 2;
    }
    return serve(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
