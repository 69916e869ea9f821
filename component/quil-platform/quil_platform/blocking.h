#pragma once
// The process's pool for blocking calls (file work, waits on other processes), kept
// apart from the threads that run tasks so a slow disk never stalls them. Its threads
// start with the first job and live until the process ends.
#include <functional>

namespace quil_platform::blocking {

// Runs `job` on one of the pool's threads, in no fixed order with other jobs.
void post(std::move_only_function<void()> job);

}  // namespace quil_platform::blocking
