#pragma once
// The process's panic path for violated internal invariants. The diagnostics
// component installs a hook (panic file, bug reports); without one the message
// goes to standard error. Either way the process aborts.
#include <source_location>
#include <string_view>

namespace quil_base {

using PanicHook = void (*)(std::string_view message, const std::source_location& where);

// Installs the hook run before the process aborts; returns the previous one.
PanicHook set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace quil_base
