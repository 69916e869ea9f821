#pragma once
// The process mutex: one named, machine-wide lock per service ("quil_plock_" + the
// service name) that the first running copy takes and holds until it ends, so that a
// second copy knows at once that the service runs. Here it is an exclusive flock on
// {root}/run/quil_plock_<service>.lock; the kernel releases it when the holder ends,
// however it ends.
#include <filesystem>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"

namespace quil_util::process {

class ProcessMutex {
 public:
  // Stores the service name. Allowed once per process (panics otherwise).
  static void set_name(std::string_view service);

  // On the first call, creates the mutex from the stored name (which must be set) and
  // tries to take it without waiting; true when this process now holds it. Later calls
  // return the first answer. A lock file that cannot be created is fatal (panic); use
  // try_acquire to handle that as an error.
  static bool acquire();
  // acquire(), with a failure to create or lock the lock file returned as an error
  // (and remembered like the answer).
  static quil_base::Result<bool> try_acquire();

  // "quil_plock_" + service.
  static std::string mutex_name(std::string_view service);
  // The lock file that stands for the mutex: {run_dir}/quil_plock_<service>.lock.
  static std::filesystem::path lock_file_path(const std::filesystem::path& run_dir, std::string_view service);
};

}  // namespace quil_util::process
