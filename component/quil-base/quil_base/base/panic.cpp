#include "quil_base/base/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quil_base {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
std::atomic<bool> g_panicking{false};
}  // namespace

PanicHook set_panic_hook(PanicHook hook) { return g_hook.exchange(hook); }

void panic(std::string_view message, const std::source_location& where) {
  // A panic inside the hook must not recurse into it.
  if (!g_panicking.exchange(true)) {
    if (PanicHook h = g_hook.load()) h(message, where);
  }
  std::fprintf(stderr, "panicked at %s:%u: %.*s\n", where.file_name(), unsigned(where.line()),
               int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quil_base
