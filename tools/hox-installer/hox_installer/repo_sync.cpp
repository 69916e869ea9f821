#include "hox_installer/repo_sync.h"

#include "hox_installer/not_built.h"

namespace hox_installer {

quil_base::Result<void> RepoDownloader::sync() {
  return std::unexpected(not_built("hox_installer::repo_sync", "sync service packages",
                                   "the node daemon's repository manager"));
}

}  // namespace hox_installer
