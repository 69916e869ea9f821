#pragma once
// One service's folders on disk: the service folder {root}/services/<name>, the package
// folder <fid> inside it with its package.cfg (scripts and version), .hash and .lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hox_daemon/config/service_config.h"
#include "quil_base/base/error.h"

namespace hox_daemon::service {

enum class PackageState : uint8_t { Init = 0, Missing = 1, Downloading = 2, Invalid = 3, Ready = 4 };

class ServiceInfo {
 public:
  explicit ServiceInfo(const config::ServiceConfig& config);

  // Binds the service folder and creates the package folder (root/fid) when missing
  // (a failure is only logged). Once per record.
  void bind_root(const std::filesystem::path& root);
  // Reads package.cfg of the package folder: NotFound (state Missing), IoError or
  // InvalidData (state Invalid); Ready on success.
  quil_base::Result<void> load_package();
  // True when the package folder holds a package that needs no download: package.cfg
  // present, and .lock present or .hash equal to the folder hash ("hox-daemon" needs
  // only package.cfg).
  bool check_package();
  // Extracts the downloaded package file into the package folder, deletes the file,
  // reloads package.cfg and points version/current at the folder.
  quil_base::Result<void> install_package(const std::filesystem::path& file);
  // For a package already in its folder: points version/current at it when they do not
  // (an install that was killed part-way).
  void complete_install();
  // After a failed download or install_package: removes the downloaded package file
  // when there is one (the next sync downloads it again) and the package folder when it
  // is still empty, so a refused package leaves nothing behind.
  void remove_failed_install(const std::optional<std::filesystem::path>& file);

  std::optional<std::string> get_script(const std::string& name) const;
  void bind_scripts();
  std::pair<std::string, std::string> bind_script(const std::string& name, const std::string& value) const;

  const std::optional<std::filesystem::path>& root() const { return root_; }
  const std::optional<std::filesystem::path>& current() const { return current_; }
  const std::string& name() const { return name_; }
  const std::string& fid() const { return fid_; }
  const std::string& full_fid() const { return full_fid_; }
  const std::string& version() const { return version_; }
  bool as_hox_daemon() const { return as_hox_daemon_; }
  PackageState package_state() const { return package_state_; }
  void set_package_state(PackageState s) { package_state_ = s; }
  const std::map<std::string, std::string>& scripts() const { return scripts_; }

 private:
  quil_base::Result<void> load_package_inner();
  const std::filesystem::path& current_checked() const;

  std::optional<std::filesystem::path> root_;
  std::optional<std::filesystem::path> current_;
  std::map<std::string, std::string> scripts_;
  std::string name_;
  std::string version_;
  std::string fid_;
  std::string full_fid_;
  PackageState package_state_ = PackageState::Init;
  bool as_hox_daemon_ = false;
};

}  // namespace hox_daemon::service
