#pragma once
// Installing a service package (one zip file): unpacked into a fresh, unique temporary
// folder, then swapped in as the version folder, so the folder always ends up holding
// exactly the package's files; `version` and the `current` link then name the active one.
#include <filesystem>
#include <string_view>

#include "quil_base/base/error.h"

namespace hox_daemon::package {

class ServicePackage {
 public:
  // The package file must be an existing regular file. `tmp_root` is where the unique
  // extraction folders are made ({root}/tmp, created when missing).
  static quil_base::Result<ServicePackage> new_package(const std::filesystem::path& file,
                                                       const std::filesystem::path& tmp_root);
  // The same with the root folder's tmp.
  static quil_base::Result<ServicePackage> new_package(const std::filesystem::path& file);

  // Unpacks the whole archive into a fresh temporary folder, then replaces `target` with
  // it. Entries with "..", absolute or drive names, links or other special types refuse
  // the package: nothing is installed and the entry is named in the error. On any
  // failure `target` keeps its previous content and the temporary folder is removed.
  quil_base::Result<void> extract(const std::filesystem::path& target) const;

  // Writes `version` (the text, no line end) atomically in the service folder and points
  // `current` at `target`: the new link is made under a temporary name and renamed over
  // the old one (even a dangling one), so `current` is never missing. Temporaries that a
  // killed install left are removed first. Failures are only logged.
  static void install_version(const std::filesystem::path& service_dir, const std::filesystem::path& target,
                              std::string_view version);
  // True when `version` holds exactly `version` and `current` points at `target`: an
  // install_version that was cut short is not.
  static bool version_installed(const std::filesystem::path& service_dir, const std::filesystem::path& target,
                                std::string_view version);

  const std::filesystem::path& file() const { return file_; }

 private:
  ServicePackage(std::filesystem::path file, std::filesystem::path tmp_root)
      : file_(std::move(file)), tmp_root_(std::move(tmp_root)) {}
  quil_base::Result<void> unpack(const std::filesystem::path& dir) const;

  std::filesystem::path file_;
  std::filesystem::path tmp_root_;
};

// Removes what installs that have ended (killed) left in `dir`: every entry named
// "<name>.tmp.<pid>.<n>" (the staging folders of extract() and replace_folder(), the
// temporaries of install_version()) whose process is gone. Those of running installs
// stay. Links are removed, not followed.
void remove_stale_install_temps(const std::filesystem::path& dir);

// Puts the folder `staged` in place of `target` (which may exist), with the usual
// folder mode 0755: renamed beside `target` first (copied when it lies on another file
// system), then swapped in by renames. On failure `target` is as before and the staged
// content is gone.
quil_base::Result<void> replace_folder(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace hox_daemon::package
