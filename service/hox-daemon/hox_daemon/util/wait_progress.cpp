#include "hox_daemon/util/wait_progress.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"

namespace hox_daemon::util {
namespace {
constexpr std::string_view kLogTarget = "hox_daemon::util::wait_progress";
}  // namespace

std::string time_of_day_in(std::chrono::seconds from_now) {
  auto t = std::chrono::system_clock::to_time_t(quil_base::base::clock().wall_now() + from_now);
  return fmt::format("{:%H:%M:%S}", fmt::localtime(t));
}

WaitProgress::WaitProgress(std::string what, std::string next)
    : what_(std::move(what)),
      next_(std::move(next)),
      since_(time_of_day_in(std::chrono::seconds(0))),
      start_(quil_zav::types::mono_now()),
      last_(start_) {}

void WaitProgress::tick() {
  if (quil_zav::types::mono_now() - last_ < kProgressEvery) return;
  report();
}

void WaitProgress::report() {
  last_ = quil_zav::types::mono_now();
  QLOG_INFO("{}", line());
}

std::string WaitProgress::line() const {
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(quil_zav::types::mono_now() - start_);
  return fmt::format("still waiting for {}: {}s since {}, {}", what_, waited.count(), since_, next_);
}

namespace detail {
asio::awaitable<void> report_every(std::shared_ptr<WaitProgress> progress) {
  // Ends only when cancelled, that is once the awaited operation has finished.
  for (;;) {
    auto slept = quil_zav::types::sleep_for(kProgressEvery);
    if (co_await std::move(slept)) {
      progress->report();
      continue;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}
}  // namespace detail

}  // namespace hox_daemon::util
