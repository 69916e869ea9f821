#include "quil_base/base/panic.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quil_base/log/log.h"

namespace quil_base {
namespace base_panic {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
// The thread whose panic is being handled; a default id while none is.
std::atomic<std::thread::id> g_panicking_thread{};
}  // namespace
}  // namespace base_panic

PanicHook set_panic_hook(PanicHook hook) { return base_panic::g_hook.exchange(hook); }

void panic(std::string_view message, const std::source_location& where) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id none{};
  if (base_panic::g_panicking_thread.compare_exchange_strong(none, self)) {
    if (PanicHook h = base_panic::g_hook.load()) {
      // The hook reports the panic in its own form (log, panic file, reports).
      h(message, where);
      // The log buffers its lines for a moment: what the hook logged reaches the files.
      log::flush();
      std::abort();
    }
  } else if (none != self) {
    // Another thread's panic is being handled (panic file, reports): let it finish
    // and end the process rather than cutting its work short.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Without a hook, or for a panic inside the hook itself (no recursion into it).
  std::fprintf(stderr, "panicked at %s:%u: %.*s\n", where.file_name(), unsigned(where.line()),
               int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quil_base
