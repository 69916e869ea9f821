#pragma once
// The service package sync (--sync-repo): the package of every service of the device
// configuration fetched through a named-data repository of its own into the local
// repository store {root}/repo_store, with a copy of device-config.toml beside them.
// Each package is downloaded straight into a temporary file in the store (written back
// to the disk chunk by chunk as it arrives, synced at its end) and then renamed into
// place, so the store holds a package under its own name only once it is whole and
// durable. Log target hox_installer::repo_downloader.
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"

namespace hox_installer {

class RepoDownloader {
 public:
  // The whole sync under `root`; the first failure ends it (what was stored before stays).
  static asio::awaitable<quil_base::Result<void>> sync(std::filesystem::path root);
};

// The store file name of a package: the fid with every "/" as "_". It must be one plain
// path component: InvalidParam "invalid repo package name! fid={}" otherwise.
quil_base::Result<std::string> repo_package_file_name(std::string_view fid);

// Copies `from` to `to` through a temporary file beside `to` that is fsynced and then
// renamed over it, so `to` is either absent/old or whole. The bytes are copied by the
// kernel, never held in memory whole. Blocking.
quil_base::Result<void> copy_file_durable(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hox_installer
