#pragma once
// A look at a descriptor's state without waiting on it.

namespace quil_platform {

// Whether a read of `fd` would not block now: data (or, on a listening socket, a
// connection) is queued, or an error or hang-up waits to be reported. Takes nothing off
// the descriptor. A failed look counts as ready, so that the read that follows reports
// the error.
bool ready_to_read(int fd);

}  // namespace quil_platform
