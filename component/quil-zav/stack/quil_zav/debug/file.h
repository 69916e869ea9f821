#pragma once
// The debug console's file commands (handlers declared in debug/console.h): `get_file`
// downloads a File object's content from the listed remotes through the stack's
// named-data tree into a file of the console folder, through LocalChunkListWriter (so
// only verified, whole content ever appears at the path); `put_file` is not served.
#include "quil_zav/debug/console.h"

namespace quil_zav::debug {

// put_file's whole reply (no line end).
inline constexpr std::string_view kPutFileReply = "not supported now";

}  // namespace quil_zav::debug
