#include "quil_debug/check/reentry_checked_mutex.h"

#include <fmt/format.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_debug/log/log_format.h"
#include "quil_debug/process_info.h"

namespace quil_debug::check::detail {

void check_not_owner(OwnerRecord& rec) {
  uint64_t me = current_thread_number();
  std::lock_guard lk(rec.mu);
  if (rec.owner && *rec.owner == me)
    quil_base::panic(fmt::format(
        "assertion `left != right` failed: the thread holding a ReentryCheckedMutex locked it again\n  left: {}\n right: {}",
        quil_base::base::thread_id(*rec.owner), quil_base::base::thread_id(me)));
}

void set_owner(OwnerRecord& rec) {
  uint64_t me = current_thread_number();
  std::lock_guard lk(rec.mu);
  rec.owner = me;
}

void clear_owner(OwnerRecord& rec) {
  std::lock_guard lk(rec.mu);
  if (!rec.owner) quil_base::panic("internal error: entered unreachable code");
  rec.owner.reset();
}

std::string hold_name() {
  using namespace std::chrono;
  auto now = quil_base::base::clock().wall_now();
  auto nanos = duration_cast<nanoseconds>(now.time_since_epoch() - floor<seconds>(now.time_since_epoch())).count();
  // RFC 3339: the date, T, the time, the shortest exact fraction (3, 6 or 9 digits, none
  // for whole seconds) and the offset.
  std::string stamp = quil_debug::log::format_local_time(now, 0, true);
  std::string date_time = stamp.substr(0, 19);
  std::string offset = stamp.substr(20);
  date_time[10] = 'T';
  if (nanos != 0) {
    if (nanos % 1000000 == 0) date_time += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) date_time += fmt::format(".{:06}", nanos / 1000);
    else date_time += fmt::format(".{:09}", nanos);
  }
  return date_time + offset;
}

void poisoned_panic() {
  quil_base::panic("called lock on a poisoned ReentryCheckedMutex: a holder failed while holding it");
}

}  // namespace quil_debug::check::detail
