#pragma once
// What the kernel says of a thread or a process of this machine: for tests that wait
// until another thread is blocked (in a lock, in a wait) before they let it go on, and
// for tests that a process was not signalled, which look at once instead of waiting a
// while for it to die.

namespace quil_testing {

// The kernel's id of the calling thread.
int this_thread_tid();

// The scheduler state of thread `tid` of this process ('R' running, 'S' asleep, ...),
// or 0 when it cannot be read.
char thread_state(int tid);

// Whether a signal has reached process `pid`: one is pending for it, or it is ending, a
// zombie or gone. A signal sent before the call is seen (the kernel queues it at once).
bool signal_reached(int pid);

}  // namespace quil_testing
