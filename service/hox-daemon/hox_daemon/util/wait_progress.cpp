#include "hox_daemon/util/wait_progress.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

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

std::string time_of_day_at(quil_base::async::MonoTime at) {
  const auto left = std::max(at - quil_base::async::mono_now(), quil_base::async::MonoTime::duration::zero());
  const auto wall = quil_base::base::clock().wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  auto t = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(wall));
  return fmt::format("{:%H:%M:%S}", fmt::localtime(t));
}

WaitProgress::WaitProgress(std::string what, std::string next)
    : WaitProgress(std::move(what), NextText([next = std::move(next)] { return next; })) {}

WaitProgress::WaitProgress(std::string what, NextText next)
    : what_(std::move(what)),
      next_(std::move(next)),
      since_(time_of_day_in(std::chrono::seconds(0))),
      start_(quil_base::async::mono_now()),
      last_(start_) {}

void WaitProgress::tick() {
  if (quil_base::async::mono_now() - last_ < kProgressEvery) return;
  report();
}

void WaitProgress::report() {
  last_ = quil_base::async::mono_now();
  QLOG_INFO("{}", line());
}

std::string WaitProgress::line() const {
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(quil_base::async::mono_now() - start_);
  return fmt::format("still waiting for {}: {}s since {}, {}", what_, waited.count(), since_, next_());
}

namespace detail {
asio::awaitable<void> report_every(std::shared_ptr<WaitProgress> progress,
                                   std::optional<quil_base::async::MonoTime> until) {
  // Ends only when cancelled, that is once the awaited operation has finished.
  for (;;) {
    const auto now = quil_base::async::mono_now();
    const bool over = until && now >= *until;
    // Past the caller's limit nothing more is said; the wait lasts until cancelled.
    auto slept = over ? quil_base::async::sleep_for(std::chrono::hours(24))
                      : quil_base::async::sleep_for(until ? std::min<quil_base::async::MonoTime::duration>(
                                                                kProgressEvery, *until - now)
                                                          : quil_base::async::MonoTime::duration(kProgressEvery));
    if (co_await std::move(slept)) {
      if (!until || quil_base::async::mono_now() < *until) progress->report();
      continue;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}
}  // namespace detail

}  // namespace hox_daemon::util
