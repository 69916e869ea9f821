#include "hox_daemon/repo/local.h"

#include <fmt/format.h>

#include "hox_daemon/config/service_config.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"
#include "quil_util/util/path_util.h"

namespace hox_daemon::repo {
namespace fs = std::filesystem;
using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::repo::local";

}  // namespace

namespace repo_local {
namespace {
constexpr std::string_view kSuffixes[] = {"", ".zip", ".tar", ".tar.gz"};
}  // namespace
}  // namespace repo_local

LocalRepo::LocalRepo(const std::optional<std::string>& local_store)
    : LocalRepo(local_store, quil_util::util::get_quil_root_path()) {}

LocalRepo::LocalRepo(const std::optional<std::string>& local_store, const fs::path& root)
    : local_store_(local_store ? fs::path(*local_store) : root / "repo_store") {
  QLOG_INFO("will use local repo store: {}", local_store_.string());
}

std::optional<fs::path> LocalRepo::find_package(std::string_view base_name) const {
  fs::path base = local_store_;
  size_t start = 0;
  while (true) {
    size_t slash = base_name.find('/', start);
    std::string_view part = base_name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!config::is_plain_component(part)) {
      QLOG_WARN("local repo refuses package name: {}", base_name);
      return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    base /= std::string(part);
    start = slash + 1;
  }
  std::string last(base_name.substr(start));
  for (std::string_view suffix : repo_local::kSuffixes) {
    fs::path candidate = base / (last + std::string(suffix));
    QLOG_DEBUG("local repo will look for {}", candidate.string());
    std::error_code ec;
    if (fs::exists(candidate, ec) && !ec) return candidate;
  }
  return std::nullopt;
}

quil_base::Result<void> copy_file_whole(const fs::path& from, const fs::path& to) {
  // Each read and write keeps its own error: a full disk reads "No space left on device".
  auto copied = quil_platform::fs::copy_file_atomic(from, to);
  if (!copied)
    return quil_base::err(ErrorCode::IoError, fmt::format("copy file to target failed! from={}, to={}, err={}",
                                                          from.string(), to.string(), copied.error().message()));
  return {};
}

quil_base::Result<void> LocalRepo::fetch(const RepoPackageInfo& info, const fs::path& local_file,
                                         Deadline deadline) const {
  std::optional<fs::path> found = find_package(info.primary_name());
  if (!found) found = find_package(info.file_name);
  if (!found) {
    std::string msg = fmt::format("local package not found! info={}, local_store={}", info.debug_string(),
                                  local_store_.string());
    QLOG_WARN("{}", msg);
    return quil_base::err(ErrorCode::NotFound, std::move(msg));
  }
  QLOG_INFO("got package from local repo: {}", found->string());
  if (std::chrono::steady_clock::now() > deadline) return quil_base::err(timeout_error(info));
  return copy_file_whole(*found, local_file);
}

}  // namespace hox_daemon::repo
