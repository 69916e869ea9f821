#pragma once
// Packages from a folder on this node's disk (the local store), found by name with the
// suffixes "", ".zip", ".tar", ".tar.gz".
#include <filesystem>
#include <optional>
#include <string>

#include "hox_daemon/repo/repo.h"

namespace hox_daemon::repo {

class LocalRepo : public Repo {
 public:
  // The store is the text as a path, or {root}/repo_store without one. Neither checked
  // nor created.
  explicit LocalRepo(const std::optional<std::string>& local_store);
  LocalRepo(const std::optional<std::string>& local_store, const std::filesystem::path& root);

  quil_base::Result<void> fetch(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                Deadline deadline) const override;
  RepoType repo_type() const override { return RepoType::Local; }

  // The first existing candidate for a base name made of "/"-separated plain
  // components; a name with any other component ("..", empty, absolute) finds nothing.
  std::optional<std::filesystem::path> find_package(std::string_view base_name) const;
  const std::filesystem::path& local_store() const { return local_store_; }

 private:
  std::filesystem::path local_store_;
};

// Copies `from` to `to` through a temporary file beside `to`, renamed into place, so a
// failed copy leaves nothing at `to`.
quil_base::Result<void> copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hox_daemon::repo
