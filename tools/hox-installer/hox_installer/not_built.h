#pragma once
// The failure of a step whose subsystem this build does not carry yet. Each such step
// calls this from the one function that the subsystem's arrival replaces.
#include <string_view>

#include "quil_base/base/error.h"

namespace hox_installer {

// Prints the line "<step> failed: <missing> is not part of this build yet" on standard
// output (the user sees it whatever the console log level), logs it at error level under
// `log_target`, and returns it as a NotImplement error.
quil_base::Error not_built(std::string_view log_target, std::string_view step, std::string_view missing);

}  // namespace hox_installer
