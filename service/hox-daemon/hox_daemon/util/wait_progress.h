#pragma once
// Progress lines for long waits. A wait that may last minutes (a stalled repository, a
// pause before the next retry) says at least every 10 s what it waits for, since when,
// and what comes after it. The lines are info records, which the installer's console
// shows.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "quil_base/async/timer.h"

namespace hox_daemon::util {

inline constexpr std::chrono::seconds kProgressEvery{10};

// The local time of day `from_now` ahead of the wall clock, as "17:05:33".
std::string time_of_day_in(std::chrono::seconds from_now);
// The local time of day at which the project's monotonic clock reaches `at`, rounded up
// to the whole second, so that a wait announced to end then has ended by the time shown.
std::string time_of_day_at(quil_base::async::MonoTime at);

class WaitProgress {
 public:
  // Says, at each line, what follows the wait; for a wait whose end moves (the read in
  // progress gives up at its own time).
  using NextText = std::function<std::string()>;
  // `what` names what is awaited; `next` says what follows the wait ("next retry at
  // 17:05:33", "gives up at 19:00:00"). The wait starts now.
  WaitProgress(std::string what, std::string next);
  WaitProgress(std::string what, NextText next);
  // Logs the line when kProgressEvery has passed since the start or the last line. Meant
  // to be called often, from the poll of a blocking call.
  void tick();
  // Logs the line now.
  void report();
  // "still waiting for {what}: {n}s since {time}, {next}".
  std::string line() const;

 private:
  std::string what_;
  NextText next_;
  std::string since_;
  quil_base::async::MonoTime start_;
  quil_base::async::MonoTime last_;
};

namespace detail {
// Reports every kProgressEvery until cancelled; past `until` it reports no more (the
// caller has given the wait up and said so) and only waits to be cancelled.
asio::awaitable<void> report_every(std::shared_ptr<WaitProgress> progress,
                                   std::optional<quil_base::async::MonoTime> until);
}

// Runs `op` and logs the progress line every kProgressEvery until it finishes, or until
// `until` (project clock), when the caller abandons the wait at that time.
template <class T, class Next>
asio::awaitable<T> with_progress(asio::awaitable<T> op, std::string what, Next next,
                                 std::optional<quil_base::async::MonoTime> until = std::nullopt) {
  auto progress = std::make_shared<WaitProgress>(std::move(what), std::move(next));
  auto raced = quil_base::async::race(std::move(op), detail::report_every(progress, until));
  auto r = co_await std::move(raced);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
}

}  // namespace hox_daemon::util
