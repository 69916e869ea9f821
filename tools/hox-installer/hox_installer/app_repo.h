#pragma once
// The application sync and the single application download into {root}/app_repo.
#include <string>
#include <string_view>

#include "hox_installer/install_target.h"
#include "quil_base/base/error.h"

namespace hox_installer {

class AppRepoDownloader {
 public:
  // Starts the downloader's named-data client.
  quil_base::Result<void> init();
  // Downloads every application of the system application list.
  quil_base::Result<void> sync(const InstallSettings& settings);
  // Downloads one application package.
  quil_base::Result<void> download_app(std::string_view app_id, std::string_view version);
};

// The --download-app value split into id and version at ":" (parts after the second are
// ignored, an empty version is kept). Fewer than two parts logs "invalid app: {}, MUST in
// format {appid}:{ver}" and fails with InvalidParam.
quil_base::Result<std::pair<std::string, std::string>> split_app_value(std::string_view value);

}  // namespace hox_installer
