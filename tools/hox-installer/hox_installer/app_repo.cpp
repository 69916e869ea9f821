#include "hox_installer/app_repo.h"

#include <fmt/format.h>

#include "hox_installer/not_built.h"
#include "quil_base/log/log.h"

namespace hox_installer {
namespace {
constexpr std::string_view kLogTarget = "hox_installer";
constexpr std::string_view kAppTarget = "hox_installer::app_repo";
}  // namespace

quil_base::Result<void> AppRepoDownloader::init() {
  return std::unexpected(
      not_built(kAppTarget, "init app repo downloader", "the named-data client and the application manager"));
}

quil_base::Result<void> AppRepoDownloader::sync(const InstallSettings&) {
  return std::unexpected(not_built(kAppTarget, "sync app repo", "the application manager"));
}

quil_base::Result<void> AppRepoDownloader::download_app(std::string_view, std::string_view) {
  return std::unexpected(not_built(kAppTarget, "download app", "the application manager"));
}

quil_base::Result<std::pair<std::string, std::string>> split_app_value(std::string_view value) {
  const size_t first = value.find(':');
  if (first == std::string_view::npos) {
    std::string msg = fmt::format("invalid app: {}, MUST in format {{appid}}:{{ver}}", value);
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::InvalidParam, std::move(msg));
  }
  std::string_view rest = value.substr(first + 1);
  return std::pair<std::string, std::string>(std::string(value.substr(0, first)),
                                             std::string(rest.substr(0, rest.find(':'))));
}

}  // namespace hox_installer
