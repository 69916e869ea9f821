#include "hox_daemon/service/service_info.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "hox_daemon/package/package.h"
#include "hox_daemon/service/local_package_manager.h"
#include "quil_base/base/outside_text.h"
#include "quil_base/log/log.h"
#include "quil_debug/panic/panic.h"
#include "quil_util/pkg/zip_package.h"

namespace hox_daemon::service {
namespace fs = std::filesystem;
using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::service::service_info";

}  // namespace

namespace service_service_info {
namespace {
std::string replace_root(std::string text, const std::string& with) {
  constexpr std::string_view kRoot = "{root}";
  size_t pos = 0;
  while ((pos = text.find(kRoot, pos)) != std::string::npos) {
    text.replace(pos, kRoot.size(), with);
    pos += with.size();
  }
  return text;
}
}  // namespace
}  // namespace service_service_info

ServiceInfo::ServiceInfo(const config::ServiceConfig& config)
    : name_(config.name), version_(config.version), full_fid_(config.fid), as_hox_daemon_(config.name == "hox-daemon") {
  fid_ = full_fid_.substr(0, full_fid_.find('/'));
}

const fs::path& ServiceInfo::current_checked() const {
  if (!current_) quil_debug::panic("service info used before bind_root");
  return *current_;
}

void ServiceInfo::bind_root(const fs::path& root) {
  if (root_) quil_debug::panic("service info bound twice");
  root_ = root;
  fs::path dir = root / fid_;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      QLOG_ERROR("create service current dir failed! dir={}, err={}", dir.string(), ec.message());
    } else {
      QLOG_INFO("create current dir: {} {}", name_, dir.string());
    }
  }
  QLOG_INFO("service current dir: {} {}", name_, dir.string());
  current_ = dir;
  if (!scripts_.empty()) bind_scripts();
}

std::pair<std::string, std::string> ServiceInfo::bind_script(const std::string& name, const std::string& value) const {
  std::string bound = service_service_info::replace_root(value, current_checked().string());
  QLOG_DEBUG("service script bind {} => {}", value, bound);
  return {name, std::move(bound)};
}

void ServiceInfo::bind_scripts() {
  current_checked();
  std::map<std::string, std::string> bound;
  for (const auto& [k, v] : scripts_) bound.insert(bind_script(k, v));
  scripts_ = std::move(bound);
}

std::optional<std::string> ServiceInfo::get_script(const std::string& name) const {
  auto it = scripts_.find(name);
  if (it == scripts_.end()) return std::nullopt;
  return it->second;
}

quil_base::Result<void> ServiceInfo::load_package() {
  auto r = load_package_inner();
  if (r) {
    package_state_ = PackageState::Ready;
  } else {
    package_state_ = r.error().code() == ErrorCode::NotFound ? PackageState::Missing : PackageState::Invalid;
  }
  return r;
}

quil_base::Result<void> ServiceInfo::load_package_inner() {
  const fs::path& dir = current_checked();
  auto fail = [](ErrorCode code, std::string msg) { return quil_base::err(code, std::move(msg)); };
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::string msg = fmt::format("service dir not found! service={}, dir={}", name_, dir.string());
    QLOG_WARN("{}", msg);
    return fail(ErrorCode::NotFound, std::move(msg));
  }
  fs::path file = dir / "package.cfg";
  if (!fs::exists(file, ec)) {
    std::string msg = fmt::format("package.cfg not found! service={}, package_file={}", name_, file.string());
    QLOG_ERROR("{}", msg);
    return fail(ErrorCode::NotFound, std::move(msg));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::string msg = fmt::format("open package.cfg failed! service={}, package_file={}, err={}", name_, file.string(),
                                  std::generic_category().message(errno));
    QLOG_ERROR("{}", msg);
    return fail(ErrorCode::IoError, std::move(msg));
  }
  // The file comes with the package: nesting that the tree's recursive operations would
  // not survive is refused before the parser.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = quil_base::base::read_json_text(text, "package.cfg");
  if (!parsed) {
    std::string msg = fmt::format("invalid package.cfg format! service={}, package_file={}, err={}", name_,
                                  file.string(), parsed.error().msg());
    QLOG_ERROR("{}", msg);
    return fail(ErrorCode::InvalidData, std::move(msg));
  }
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) {
    std::string msg = fmt::format("invalid package.cfg top level format! service={}, package_file={}", name_, file.string());
    QLOG_ERROR("{}", msg);
    return fail(ErrorCode::InvalidData, std::move(msg));
  }
  // nlohmann's object keeps its members in ascending key order.
  for (const auto& [key, member] : value.items()) {
    if (key == "scripts") {
      if (!member.is_object()) {
        std::string msg = fmt::format("invalid scripts node format: {}", member.dump());
        QLOG_ERROR("{}", msg);
        return fail(ErrorCode::InvalidData, std::move(msg));
      }
      scripts_.clear();
      for (const auto& [sname, sval] : member.items()) {
        if (sval.is_string()) {
          QLOG_INFO("load service script item: {}: {}={}", name_, sname, sval.get<std::string>());
          scripts_[sname] = sval.get<std::string>();
        } else {
          QLOG_ERROR("script value is not valid string! v={}", sval.dump());
        }
      }
      bind_scripts();
    } else if (key == "version" && member.is_string()) {
      version_ = member.get<std::string>();
    }
  }
  return {};
}

bool ServiceInfo::check_package() {
  const fs::path& dir = current_checked();
  if (fid_.empty()) quil_debug::panic("service package check without a package id");
  package_state_ = PackageState::Missing;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    QLOG_WARN("service current dir not exists! dir={}", dir.string());
    return false;
  }
  if (!fs::exists(dir / "package.cfg", ec)) {
    QLOG_WARN("package.cfg not found in service dir! file={}", (dir / "package.cfg").string());
    return false;
  }
  if (as_hox_daemon_) {
    package_state_ = PackageState::Ready;
    return true;
  }
  if (fs::exists(dir / ".lock", ec)) {
    QLOG_WARN("dir lock file exists! name={}, file={}", name_, (dir / ".lock").string());
    package_state_ = PackageState::Ready;
    return true;
  }
  fs::path hash_file = dir / ".hash";
  if (!fs::exists(hash_file, ec)) {
    QLOG_ERROR(".hash not found in service dir! file={}", hash_file.string());
    package_state_ = PackageState::Invalid;
    return false;
  }
  std::ifstream in(hash_file, std::ios::binary);
  std::string configured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    QLOG_ERROR("load .hash error! file={}, err={}", hash_file.string(), "read failed");
    package_state_ = PackageState::Invalid;
    return false;
  }
  quil_util::pkg::ZipPackage pkg;
  auto loaded = pkg.load_dir(dir);
  auto hash = loaded ? pkg.calc_hash() : quil_base::Result<std::string>(std::unexpected(loaded.error()));
  if (!hash) {
    QLOG_ERROR("calc dir hash error! dir={}, err={}", dir.string(), hash.error().to_string());
    package_state_ = PackageState::Invalid;
    return false;
  }
  if (*hash != configured) {
    QLOG_ERROR("dir hash not matched! now will reload service, service={}, dir={}, dir_hash={}, configed_hash={}", name_,
               dir.string(), *hash, configured);
    package_state_ = PackageState::Invalid;
    return false;
  }
  package_state_ = PackageState::Ready;
  return true;
}

void ServiceInfo::complete_install() {
  if (!root_) quil_debug::panic("service info used before bind_root");
  const fs::path& dir = current_checked();
  if (package::ServicePackage::version_installed(*root_, dir, fid_)) return;
  QLOG_INFO("service package installed but not recorded as active, now will complete it! service={}, fid={}", name_, fid_);
  package::ServicePackage::install_version(*root_, dir, fid_);
}

void ServiceInfo::remove_failed_install(const std::optional<fs::path>& file) {
  std::error_code ec;
  if (file && fs::remove(*file, ec)) {
    QLOG_INFO("removed service package of a failed install: {}", file->string());
  } else if (ec) {
    QLOG_ERROR("remove service package temp file error! {}", ec.message());
  }
  if (!current_) return;
  ec.clear();
  if (fs::is_directory(fs::symlink_status(*current_, ec)) && fs::is_empty(*current_, ec) && !ec) {
    fs::remove(*current_, ec);
    if (!ec) QLOG_INFO("removed empty package folder of a failed install: {}", current_->string());
  }
}

quil_base::Result<void> ServiceInfo::install_package(const fs::path& file) {
  if (!root_) quil_debug::panic("service info used before bind_root");
  const fs::path& dir = current_checked();
  // {root}/services/<name> -> {root}/tmp
  fs::path tmp_root = root_->parent_path().parent_path() / "tmp";
  LocalPackageManager::InstallGuard installing(dir);
  auto pkg = package::ServicePackage::new_package(file, tmp_root);
  if (!pkg) {
    QLOG_ERROR("open service pkg error! file={}, err={}", file.string(), pkg.error().to_string());
    return std::unexpected(pkg.error());
  }
  if (auto r = pkg->extract(dir); !r) {
    QLOG_ERROR("extract service pkg error! file={}, err={}", file.string(), r.error().to_string());
    return r;
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) QLOG_ERROR("remove service package temp file error! {}", ec.message());
  QLOG_INFO("sync service package success! name={}, hash={}", name_, fid_);
  QUIL_TRY_VOID(load_package());
  package::ServicePackage::install_version(*root_, dir, fid_);
  return {};
}

}  // namespace hox_daemon::service
