#pragma once
// The package repository list of system-config.toml ([[repository]] entries): parsed,
// checked, and replaced as a whole only when every entry loads; a fetch asks the
// repositories in list order and the first that delivers wins.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "quil_debug/check/reentry_checked_mutex.h"
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "quil_base/base/error.h"
#include "quil_base/base/url.h"
#include "hox_daemon/repo/repo.h"

namespace hox_daemon::repo {

// One configured repository.
struct RepoItem {
  enum class Type : uint8_t { Http, Local, NamedData };
  Type type = Type::Http;
  std::optional<quil_base::base::Url> url;        // http
  std::optional<std::filesystem::path> local_store;  // local: the store folder
};

struct RepoManagerSettings {
  // Makes the repository of a `named_data` entry; its client starts with the first
  // fetch, so making it opens nothing. The daemon carries no named-data client of its
  // own: the program that links one sets this. Without one, such an entry loads as a
  // repository whose every fetch fails (NotSupport).
  std::function<std::shared_ptr<Repo>()> named_data_repo;
};

class RepoManager {
 public:
  // `root` gives the default local store ({root}/repo_store).
  explicit RepoManager(std::filesystem::path root, RepoManagerSettings settings = {})
      : root_(std::move(root)), settings_(std::move(settings)) {}

  // The process-wide manager on the bound root folder, made with the instance settings.
  static RepoManager& instance();
  // The settings instance() makes its manager with; set before its first call.
  static void set_instance_settings(RepoManagerSettings settings);

  // A manager of its own holding exactly one repository, the one the caller made. No
  // configuration text; load() is not meant for it.
  static std::unique_ptr<RepoManager> with_repo(std::filesystem::path root, std::shared_ptr<Repo> repo);

  // Loads the `repository` array. An array equal (as compact JSON text) to the last
  // loaded one changes nothing; otherwise every entry must load, then the list is replaced.
  quil_base::Result<void> load(const toml::array& list);

  std::vector<RepoItem> list() const;

  // Fetches the package of the fid text into {root}/tmp/repo/<file_name> and returns
  // that path. NotSupport when no repository is configured; otherwise the last
  // repository's error when none delivers.
  quil_base::Result<std::filesystem::path> fetch(std::string_view fid) const;
  // Fetches the package of the fid text straight into `local_file` (the caller's
  // temporary name, which it renames into place), made durable as it is written
  // (Repo::fetch_durable); nothing goes through the cache folder. The repositories are
  // asked as by fetch(); on failure nothing is left at `local_file`.
  quil_base::Result<void> fetch_durable_to(std::string_view fid, const std::filesystem::path& local_file) const;

  // Time limit of one repository attempt.
  void set_attempt_timeout(std::chrono::milliseconds t) { attempt_timeout_ = t; }
  std::filesystem::path cache_dir() const { return root_ / "tmp" / "repo"; }
  // The file fetch() downloads the package of `fid` into.
  std::filesystem::path download_path(std::string_view fid) const;

 private:
  // The fetch of fetch() and fetch_durable_to(): the repositories in order, each after
  // removing what is at `local_file`.
  quil_base::Result<void> fetch_into(std::string_view fid, const RepoPackageInfo& info,
                                     const std::filesystem::path& local_file, FetchedFile use) const;
  quil_base::Result<RepoItem> load_repo(const toml::table& entry) const;
  // Builds the repository of one entry; a named-data repository starts its client here.
  quil_base::Result<std::shared_ptr<Repo>> make_repo(const RepoItem& item) const;

  struct Repos {
    std::vector<RepoItem> items;
    std::vector<std::shared_ptr<Repo>> repos;
  };

  std::filesystem::path root_;
  RepoManagerSettings settings_;
  // The compact JSON text of the last applied array, and the repositories built from it;
  // each under its own lock, never held together.
  mutable quil_debug::check::ReentryCheckedMutex<std::optional<std::string>> config_text_;
  mutable quil_debug::check::ReentryCheckedMutex<Repos> repos_;
  std::chrono::milliseconds attempt_timeout_{std::chrono::seconds(7200)};
};

// Parses a repository URL (any scheme). InvalidParam "invalid http repo url: {text}, {error}".
quil_base::Result<quil_base::base::Url> http_repo_url(std::string_view text);

}  // namespace hox_daemon::repo
