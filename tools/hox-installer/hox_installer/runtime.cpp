#include "hox_installer/runtime.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "hox_installer/paths.h"
#include "quil_base/base/debug_text.h"
#include "quil_platform/platform.h"

namespace hox_installer::runtime {
namespace {

std::optional<std::string> read_var() {
  const char* v = std::getenv(std::string(kWorkerThreadsVar).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool needs_worker_hint(unsigned processors, const std::optional<std::string>& value) {
  if (processors >= 2) return false;
  return !value || !valid_utf8(*value);
}

void ensure_min_async_threads() {
  if (needs_worker_hint(quil_platform::processor_count(), read_var())) {
    ::setenv(std::string(kWorkerThreadsVar).c_str(), "2", 1);
  }
}

unsigned worker_count_from_env() {
  if (auto v = read_var()) {
    auto n = quil_base::base::parse_int<uint32_t>(*v);
    if (n && *n > 0) return *n;
  }
  unsigned p = quil_platform::processor_count();
  return p == 0 ? 1 : p;
}

struct Runtime::Impl {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->ctx.run(); });
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::context() { return impl_->ctx; }

unsigned Runtime::workers() const { return unsigned(impl_->threads.size()); }

void Runtime::stop() {
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace hox_installer::runtime
