// HTTP/1 codec benchmarks, and a small server for load tests.
//
//   http_bench                          runs the codec micro-benchmarks
//   http_bench --serve PORT THREADS S   serves GET / ("Hello, World!") on 127.0.0.1:PORT
//                                       with THREADS runtime threads for S seconds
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
#include "quil_util/http_listener.h"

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

// Whole exchanges over an in-memory pipe: decode, handler, encode, write.
void BM_ServerExchangeOverPipe(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  asio::io_context io(1);
  auto [client, srv] = make_pipe(1 << 20);
  server::Endpoint ep = [](Request) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string("Hello, World!"));
    co_return res;
  };
  asio::co_spawn(io, server::accept(srv, ep, {}), asio::detached);
  std::vector<uint8_t> buf(8192);
  uint64_t allocs_before = g_allocations;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await client->write_all(bytes(kRequest));
          std::string got;
          while (got.find("Hello, World!") == std::string::npos) {
            auto n = co_await client->read_some(buf);
            if (!n || *n == 0) break;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          done = true;
        },
        asio::detached);
    while (!done && io.run_one() > 0) {
    }
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - allocs_before), benchmark::Counter::kAvgIterations);
  client->close();
  io.run();
}
BENCHMARK(BM_ServerExchangeOverPipe);

int serve(uint16_t port, int threads, int seconds) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  asio::io_context io(threads);
  quil_util::HttpServer app;
  app.get("/", [](quil_util::RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string("Hello, World!"));
    co_return res;
  });
  quil_util::HttpTcpListener listener({asio::ip::make_address("127.0.0.1"), port},
                                      std::make_shared<const quil_util::HttpServer>(std::move(app)));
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
