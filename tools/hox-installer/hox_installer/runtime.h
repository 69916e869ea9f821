#pragma once
// The installer's asynchronous runtime: one io_context run by a pool of worker
// threads. The worker count is read once, when the runtime starts, from
// QUIL_ASYNC_WORKER_THREADS (a positive decimal number), else the processor count.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace hox_installer::runtime {

inline constexpr std::string_view kWorkerThreadsVar = "QUIL_ASYNC_WORKER_THREADS";

// Whether the worker-count variable must be set to "2": on a machine with fewer than two
// processors, when the variable is unset or holds text that is not valid UTF-8. Any
// valid text, even one that is no number, is left as the user set it.
bool needs_worker_hint(unsigned processors, const std::optional<std::string>& value);
// Applies the rule to this process's environment; call before the runtime starts.
void ensure_min_async_threads();
// The worker count the runtime uses: the variable when it is a positive decimal number,
// else the processor count (at least 1).
unsigned worker_count_from_env();

class Runtime {
 public:
  // Starts `workers` threads (at least one) running the io_context until stop().
  explicit Runtime(unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  unsigned workers() const;
  // Stops the context and joins the workers; the destructor does the same.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hox_installer::runtime
