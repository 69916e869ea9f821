#pragma once
// Helpers for the HTTP listener and application tests: an io_context run by two
// threads, and running command-line tools.
#include <gtest/gtest.h>
#include "quil_testing/command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace http_test {

// An io_context run by two threads for the lifetime of the object.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  // Runs `a` on the pool and waits for its result.
  template <class T>
  T await(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command; standard output and standard error together.
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  r.status = quil_testing::run(cmd, &r.out, true);
  return r;
}

inline bool have_curl() { return run_command("curl --version").status == 0; }

}  // namespace http_test
