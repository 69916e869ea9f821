#pragma once
// Small process helpers for starting service scripts and reading their status codes.
#include <string>
#include <string_view>
#include <vector>

#include "quil_platform/process.h"

namespace quil_util::process {

// True for the exit codes 2, 255 and -1 of a status script: a copy of the service runs,
// but not the one of the asked package.
bool is_running_other_exit_code(int code);
inline bool is_other_running_code(int code) { return is_running_other_exit_code(code); }

// Splits a script command line into the program and its arguments: words end at
// Unicode white space; a part in double or single quotes is one word with its quotes
// removed; words are trimmed and empty ones dropped. An unclosed quote runs to the end
// and keeps its quote character.
std::vector<std::string> split_command_line(std::string_view text);

// Marks a process about to be started as detached: its own session and process group,
// no controlling terminal (the counterpart of starting it without a console window, in
// a new process group, detached from the caller's console).
void detach_command(quil_platform::process::Command& cmd);

}  // namespace quil_util::process
