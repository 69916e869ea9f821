#pragma once
// The crypto library keeps some state per thread (its error queue among it), freed when
// the thread ends. A thread that may still be ending when the process exits (one that
// detached itself) frees it at the end of its own work instead, so nothing of it is
// left unowned at exit.
namespace quil_base::crypto {

// Frees the calling thread's crypto library state now. The thread may still use the
// crypto code afterwards: the state is made again on first use.
void release_thread_state();

}  // namespace quil_base::crypto
