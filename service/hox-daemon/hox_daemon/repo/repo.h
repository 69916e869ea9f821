#pragma once
// What every package repository shares: the package reference, the repository kinds and
// the time-limited fetch. Repositories are blocking: a fetch runs on the calling thread
// (the daemon's pool for blocking work) and honours the deadline it is given.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"

namespace hox_daemon::repo {

enum class RepoType : uint8_t { Http = 0, NamedData = 1, Local = 2 };
// "Http", "NamedData", "Local"
std::string_view repo_type_name(RepoType t);

struct RepoPackageInfo {
  std::string file_name;  // the whole fid text, every "/" replaced by "_"
  std::string fid;        // up to the first "/"
  std::optional<std::string> inner_path;  // after the first "/", when there is one

  static RepoPackageInfo new_info(std::string_view fid_text);
  // fid, or fid + "/" + inner_path
  std::string primary_name() const;
  // RepoPackageInfo { file_name: "..", fid: "..", inner_path: Some("..") }
  std::string debug_string() const;
};

using Deadline = std::chrono::steady_clock::time_point;

// What a fetched file is for. Scratch: a copy the caller installs from or copies
// elsewhere; it is closed, not synced. Durable: the caller's own file (a temporary name
// it renames into place afterwards); every byte is on the disk when the fetch returns.
enum class FetchedFile : uint8_t { Scratch, Durable };

class Repo {
 public:
  virtual ~Repo() = default;
  // Downloads or copies the package into `local_file`. Gives up with Timeout once
  // `deadline` has passed. On failure no file is left at `local_file`.
  virtual quil_base::Result<void> fetch(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                        Deadline deadline) const = 0;
  virtual RepoType repo_type() const = 0;
  // fetch() for a Durable file: by default fetch(), then an fsync of `local_file` (a
  // failed sync removes it). A repository that writes the file as it downloads does
  // better: it starts each part's write-back as the part lands, so the closing sync
  // waits only for the last parts.
  virtual quil_base::Result<void> fetch_durable(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                                Deadline deadline) const;

  // fetch() (or fetch_durable()) within `timeout`; past it: Timeout "fetch from repo
  // timeout: repo={}, info={}".
  quil_base::Result<void> fetch_with_timeout(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                             std::chrono::milliseconds timeout,
                                             FetchedFile use = FetchedFile::Scratch) const;
  // The Timeout error of this repository for `info` (logged).
  quil_base::Error timeout_error(const RepoPackageInfo& info) const;
};

}  // namespace hox_daemon::repo
