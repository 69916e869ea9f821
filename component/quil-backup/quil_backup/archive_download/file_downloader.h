#pragma once
// Downloads of a remote archive: one file over HTTP (the platform client), streamed to
// disk through one 65536-byte buffer with its progress; and a folder archive, its
// index first and then every pack file the index lists, one after another. Blocking:
// run on a worker thread. Log targets quil_backup::archive_download::file_downloader
// and ::folder_downloader.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>

#include "quil_backup/archive/index.h"
#include "quil_backup/object_pack/pack.h"
#include "quil_backup/archive_download/def.h"
#include "quil_backup/archive_download/progress.h"
#include "quil_base/base/url.h"

namespace quil_backup::archive_download {

struct DownloadConfig {
  // Connecting, sending the request and receiving the response head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // A body that sends nothing for this long fails (Timeout).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The largest file, and the largest folder archive, accepted.
  uint64_t max_bytes = 64ull << 30;
  // Honour the http_proxy family of environment variables.
  bool use_environment_proxy = true;
  // When set, every connection's address must pass it (quil_platform::http::Request::
  // allow_peer); a refused one fails like an unreachable host.
  std::function<bool(std::string_view ip)> allow_peer;
};

class ArchiveFileDownloader {
 public:
  ArchiveFileDownloader(std::filesystem::path local_file, quil_base::base::Url url, DownloadConfig config = {},
                        std::shared_ptr<const AbortFlag> abort = nullptr)
      : local_file_(std::move(local_file)), url_(std::move(url)), config_(config), abort_(std::move(abort)) {}

  // GET the URL into local_file. The reply must be 2xx (Failed) with a Content-Length
  // (InvalidFormat; no file is created then) within the size limit (OutOfLimit); a
  // body shorter than its Content-Length, or a broken one, is ConnectionAborted; an
  // idle body is Timeout; no reply is ConnectFailed; an abort is Aborted.
  quil_base::Result<void> download(ArchiveProgressHolder& progress) const;

 private:
  std::filesystem::path local_file_;
  quil_base::base::Url url_;
  DownloadConfig config_;
  std::shared_ptr<const AbortFlag> abort_;
};

class ArchiveFolderDownloader {
 public:
  ArchiveFolderDownloader(std::filesystem::path local_dir, RemoteArchiveUrl url, DownloadConfig config = {},
                          std::shared_ptr<const AbortFlag> abort = nullptr)
      : local_dir_(std::move(local_dir)), url_(std::move(url)), config_(config), abort_(std::move(abort)) {}

  // The index into local_dir/index, then the object packs and the chunk packs in list
  // order. The first failure ends it; files already written stay.
  quil_base::Result<void> download(ArchiveProgressHolder& progress) const;
  // One pack file: its relative name (data folder and name) must stay inside
  // local_dir (InvalidFormat, nothing requested otherwise).
  quil_base::Result<void> download_file(const archive::ObjectArchiveIndex& index,
                                        const archive::ObjectPackFileInfo& file, ArchiveProgressHolder& progress) const;

 private:
  std::filesystem::path local_dir_;
  RemoteArchiveUrl url_;
  DownloadConfig config_;
  std::shared_ptr<const AbortFlag> abort_;
};

}  // namespace quil_backup::archive_download
