/*
 * Supplies the non-template helpers behind the checked mutex: three panics that do not return, the
 * caller's thread number, and the current local time as a hold's name.
 */
#include "quil_debug/check/reentry_checked_mutex.h"

#include <fmt/format.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_debug/process_info.h"

namespace quil_debug::check::detail {

// Both sides print the same number, since the recorded owner equals the caller when lock_checked
// calls this, before any wait.
void reentry_panic(uint64_t thread) {
  quil_base::panic(fmt::format(
      "assertion `left != right` failed: the thread holding a ReentryCheckedMutex locked it again\n  left: {}\n right: {}",
      quil_base::base::thread_id(thread), quil_base::base::thread_id(thread)));
}

void missing_owner_panic() { quil_base::panic("internal error: entered unreachable code"); }

uint64_t this_thread_number() { return current_thread_number(); }

std::string hold_name() { return rfc3339_local(quil_base::base::clock().wall_now()); }

void poisoned_panic() {
  quil_base::panic("called lock on a poisoned ReentryCheckedMutex: a holder failed while holding it");
}

}  // namespace quil_debug::check::detail
