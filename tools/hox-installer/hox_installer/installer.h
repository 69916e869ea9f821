#pragma once
// The installer program: set-up (command line, root folder, single-instance lock,
// logger, panic hook) and the dispatch of one mode. Log target hox_installer.
#include <filesystem>

#include "hox_installer/cli.h"
#include "hox_installer/runtime.h"

namespace hox_installer {

// Runs the whole program and gives its exit code: 0 when the mode's work is done, -1
// when a step failed, 1 for a parse error or when another instance runs (that road
// ends the process inside the single-instance check).
int async_main(runtime::Runtime& rt, int argc, const char* const* argv);

// The mode dispatch, after set-up: --bind, then --start-hox, then the install road.
int dispatch(const cli::InstallerOptions& options, const std::filesystem::path& root);
// --start-hox: daemon environment without fetching, daemon init, daemon start.
int run_start_mode();
// The install road: identity (--local), target, assets, system-config.toml, daemon
// environment, then the sync modes or the daemon init and start.
int run_install(const cli::InstallerOptions& options, const std::filesystem::path& root);

}  // namespace hox_installer
