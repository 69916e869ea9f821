#pragma once
// Removal of a service's old package folders: every sub-folder of the service folder
// except the kept package ids, the one the version file names, "current", and any
// folder an install is filling at the moment.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quil_base/base/error.h"

namespace hox_daemon::service {

class LocalPackageManager {
 public:
  // Removes the old package folders of `service_dir`. Nothing is removed when the
  // folder cannot be listed or has no readable version file.
  static quil_base::Result<void> gc(const std::filesystem::path& service_dir, std::vector<std::string> keep);
  // Runs gc(service_dir, {fid}) after `delay` (real time) on the blocking pool; nothing
  // awaits it.
  static void start_delayed_gc(std::filesystem::path service_dir, std::string fid,
                               std::chrono::milliseconds delay = std::chrono::seconds(60));

  // Marks a package folder as being installed for the lifetime of the guard.
  class InstallGuard {
   public:
    explicit InstallGuard(std::filesystem::path dir);
    ~InstallGuard();
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;

   private:
    std::filesystem::path dir_;
  };
  static bool is_installing(const std::filesystem::path& dir);
};

}  // namespace hox_daemon::service
