#pragma once
// The daemon configuration's small asynchronous runtime: one process-wide io_context,
// run by whichever thread blocks on a task. It lives until the process exits, so a task
// that was abandoned (a fetch past its time limit) can still finish or sit idle without
// touching freed state.
//
// Blocking calls (libcurl, files) are awaited through quil_base::async::run_blocking,
// which runs them on the platform's blocking pool and resumes the task on this loop: a
// stalled call never holds up the loop's timers.
#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/awaitable.hpp>

namespace hox_daemon::util {

asio::io_context& io();

// Runs `task` on io() from the calling thread until it completes; returns its result.
// One caller at a time (callers are serialised).
template <class T>
T block_on(asio::awaitable<T> task) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::optional<T> out;
  asio::co_spawn(io(), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  while (!out) io().run_one();
  return std::move(*out);
}

}  // namespace hox_daemon::util
