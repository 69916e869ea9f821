#include "hox_daemon/repo/repo.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_platform/file.h"

namespace hox_daemon::repo {
namespace {

constexpr std::string_view kLogTarget = "hox_daemon::repo::manager";

}  // namespace

namespace repo_repo {
namespace {
std::string text_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace
}  // namespace repo_repo

std::string_view repo_type_name(RepoType t) {
  switch (t) {
    case RepoType::Http: return "Http";
    case RepoType::NamedData: return "NamedData";
    case RepoType::Local: return "Local";
  }
  return "Http";
}

RepoPackageInfo RepoPackageInfo::new_info(std::string_view fid_text) {
  RepoPackageInfo info;
  size_t slash = fid_text.find('/');
  info.fid = std::string(fid_text.substr(0, slash));
  if (slash != std::string_view::npos) info.inner_path = std::string(fid_text.substr(slash + 1));
  info.file_name = std::string(fid_text);
  for (char& c : info.file_name)
    if (c == '/') c = '_';
  return info;
}

std::string RepoPackageInfo::primary_name() const { return inner_path ? fid + "/" + *inner_path : fid; }

std::string RepoPackageInfo::debug_string() const {
  return fmt::format("RepoPackageInfo {{ file_name: {}, fid: {}, inner_path: {} }}", repo_repo::text_quoted(file_name), repo_repo::text_quoted(fid),
                     inner_path ? "Some(" + repo_repo::text_quoted(*inner_path) + ")" : std::string("None"));
}

quil_base::Error Repo::timeout_error(const RepoPackageInfo& info) const {
  std::string msg = fmt::format("fetch from repo timeout: repo={}, info={}", repo_type_name(repo_type()), info.debug_string());
  QLOG_ERROR("{}", msg);
  return quil_base::Error(quil_base::ErrorCode::Timeout, std::move(msg));
}

quil_base::Result<void> Repo::fetch_durable(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                            Deadline deadline) const {
  QUIL_TRY_VOID(fetch(info, local_file, deadline));
  auto synced = [&]() -> quil_platform::PResult<void> {
    auto f = quil_platform::file::File::open_read_nofollow(local_file);
    if (!f) return std::unexpected(f.error());
    return f->sync();
  }();
  if (!synced) {
    std::error_code ec;
    std::filesystem::remove(local_file, ec);
    return std::unexpected(quil_base::Error::from_error_code(synced.error()));
  }
  return {};
}

quil_base::Result<void> Repo::fetch_with_timeout(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                                 std::chrono::milliseconds timeout, FetchedFile use) const {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  return use == FetchedFile::Durable ? fetch_durable(info, local_file, deadline) : fetch(info, local_file, deadline);
}

}  // namespace hox_daemon::repo
