#include "hox_daemon/config_repo/local.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "hox_daemon/config/device_config.h"
#include "hox_daemon/util/fail.h"
#include "quil_base/log/log.h"

namespace hox_daemon::config_repo {

namespace {
constexpr std::string_view kLogTarget = "hox_daemon::config_repo::local";

}  // namespace

quil_base::Result<std::string> DeviceConfigLocalRepo::read() const {
  auto file = store_ / "device-config.toml";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("device_config not found or not valid file in local repo! file={}", file.string()));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad())
    return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("load device_config from local repo failed! file={}, err={}", file.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  std::string text = buf.str();
  if (!config::is_valid_utf8(text))
    return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("load device_config from local repo failed! file={}, err={}", file.string(),
                                   "stream did not contain valid UTF-8"));
  return text;
}

asio::awaitable<quil_base::Result<std::string>> DeviceConfigLocalRepo::fetch() const { co_return read(); }

}  // namespace hox_daemon::config_repo
