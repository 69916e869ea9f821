#pragma once
// What the chunk client tests share: an executor run by two threads, running a
// coroutine on it with a real-time bound, and a manual clock moved from the test thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace chunk_test {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // The result is wrapped: a spawned coroutine's result must be default-constructible.
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> op) {
    return spawn_on(io.get_executor(), std::move(op));
  }
  template <class T>
  static std::future<std::optional<T>> spawn_on(asio::any_io_executor ex, asio::awaitable<T> op) {
    return asio::co_spawn(ex, wrap(std::move(op)), asio::use_future);
  }
  // The result, or nullopt when it took longer than `limit` of real time.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto f = spawn(std::move(op));
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }
};

}  // namespace chunk_test
