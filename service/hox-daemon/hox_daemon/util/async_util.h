#pragma once
// The daemon configuration's small asynchronous runtime: one process-wide io_context,
// run by whichever thread blocks on a task, and a pool for blocking calls. Both live
// until the process exits, so a task that was abandoned (a fetch past its time limit)
// can still finish or sit idle without touching freed state.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/awaitable.hpp>

namespace hox_daemon::util {

asio::io_context& io();
asio::thread_pool& blocking_pool();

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

// A blocking call and, once run, its result.
template <class T>
struct BlockingJob {
  explicit BlockingJob(std::function<T()> f) : fn(std::move(f)) {}
  std::function<T()> fn;
  std::optional<T> result;
};

// Runs the job on the blocking pool and resumes on io() once it has its result. The job
// is shared so that an abandoned caller leaves it nothing dangling.
template <class T>
asio::awaitable<void> run_blocking(std::shared_ptr<BlockingJob<T>> job) {
  co_await asio::post(blocking_pool(), asio::use_awaitable);
  job->result.emplace(job->fn());
  co_await asio::post(io(), asio::use_awaitable);
}

}  // namespace hox_daemon::util
