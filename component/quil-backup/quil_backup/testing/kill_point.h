#pragma once
// Named points of a long restore at which a test build can make the process stop dead,
// as a power cut would, so that tests can check what a re-run finds. In a build with
// tests, the environment variable QUIL_RESTORE_KILL_AT names one point ("key-data") or
// the n-th pass through one ("chunk:250"); the process then kills itself with SIGKILL
// there. Other builds compile the points to nothing.
#include <functional>
#include <string_view>

namespace quil_backup::testing {

// The points: "key-data" (every key data item written), "chunk" (one chunk restored
// and recorded), "restore-commit" and "restore-committed" (every item restored, just
// before and just after the point past which an abort no longer stops the task),
// "restore-abort" (an abort has set the flag, or found the task committed),
// "identity-rename" (a restored identity is about to take the place of the node's: once
// before each of its files is renamed in).
void kill_point(std::string_view point);

// In a build with tests, `hook` runs at every point (any thread; it may block to hold
// the restore there). An empty hook removes it. Does nothing in other builds.
void set_point_hook(std::function<void(std::string_view point)> hook);

}  // namespace quil_backup::testing
