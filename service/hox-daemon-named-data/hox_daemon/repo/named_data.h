#pragma once
// The named-data package repository (the daemon's library does not link a named-data
// client: this one sits above it and installs itself as the maker of such entries,
// `use_named_data_repos`): a package is a file object (by id or by a name on
// the meta chain), or an entry of a directory object, downloaded through the
// repository's own named-data client. A failed attempt is retried after a random wait
// that doubles each time, four attempts in all.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "hox_daemon/repo/repo.h"
#include "quil_base/base/error.h"

namespace quil_client {
class NamedDataClient;
struct NamedDataClientConfig;
}  // namespace quil_client

namespace hox_daemon::repo {

// Attempts of one named-data fetch.
inline constexpr int kNamedDataAttempts = 4;
// The first wait after a failed attempt lies in [kMinRetryWait, kMaxRetryWait).
inline constexpr std::chrono::seconds kMinRetryWait{60};
inline constexpr std::chrono::seconds kMaxRetryWait{600};

// A whole number of seconds drawn uniformly from [60, 600) by this thread's generator
// (seeded from the system's random source).
std::chrono::seconds draw_retry_wait();

// Runs `attempt` up to `attempts` times. After each failure it waits (on the project
// clock) `first_wait`, then twice that, and so on; the last failure also waits before
// its error is returned unchanged. Success ends at once. With `gives_up` (the caller's
// limit on the project clock) every progress line also says when the whole wait ends.
asio::awaitable<quil_base::Result<void>> retry_with_backoff(
    std::function<asio::awaitable<quil_base::Result<void>>()> attempt, std::chrono::seconds first_wait,
    int attempts = kNamedDataAttempts, std::optional<Deadline> gives_up = std::nullopt);

// Makes every `named_data` entry of a repository list a NamedDataRepo with
// NamedDataRepo::client_config(): the maker in the process-wide repository manager's
// settings, so call it before RepoManager::instance() is first used. Idempotent.
void use_named_data_repos();

class NamedDataRepo : public Repo {
 public:
  // The repository's client settings: the client defaults with a 900 s chunk limit,
  // ports 5310 and 5312, one attempt per chunk and TCP first.
  static quil_client::NamedDataClientConfig client_config();

  // A repository with a fresh client made from `config` and initialised; the client's
  // failure as "init named cache client for repo failed! err={}" (its code).
  static quil_base::Result<std::shared_ptr<NamedDataRepo>> new_repo();
  static quil_base::Result<std::shared_ptr<NamedDataRepo>> new_repo(quil_client::NamedDataClientConfig config);

  // A repository whose client is made from `config` by init(), or by the first fetch
  // when nobody called init() (the configured repository list builds them so).
  explicit NamedDataRepo(quil_client::NamedDataClientConfig config);
  ~NamedDataRepo() override;

  // Creates the client and initialises it (the client's stack opens). Called once, by
  // new_repo(); a second call is an internal fault.
  quil_base::Result<void> init();

  // Starts the client when it is not yet (its failure is the fetch's), then
  // fetch_with_retry() on the client's threads, abandoned with Timeout when `deadline`
  // (on the project clock) passes first. On failure nothing is left at `local_file`.
  quil_base::Result<void> fetch(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                Deadline deadline) const override;
  // The same for a file the caller renames into place: each chunk's write-back starts
  // as it lands and the file is fsynced before the fetch returns (a directory entry's
  // files are synced one by one).
  quil_base::Result<void> fetch_durable(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                        Deadline deadline) const override;
  RepoType repo_type() const override { return RepoType::NamedData; }

  // download_package() under retry_with_backoff() with one wait drawn for the call.
  asio::awaitable<quil_base::Result<void>> fetch_with_retry(RepoPackageInfo info, std::filesystem::path local_file,
                                                            std::optional<Deadline> gives_up = std::nullopt,
                                                            FetchedFile use = FetchedFile::Scratch) const;
  // One attempt: a directory entry (`inner_path` present; `fid` must be a Dir id) or a
  // file object (`fid` an id or a name). Nothing at the inner path is NotFound "no entry
  // at inner path"; a failed flush fails the attempt. A failed attempt removes what it
  // wrote at `local_file`. A Durable file is on the disk when the attempt succeeds.
  asio::awaitable<quil_base::Result<void>> download_package(RepoPackageInfo info, std::filesystem::path local_file,
                                                            FetchedFile use = FetchedFile::Scratch) const;

  const std::shared_ptr<quil_client::NamedDataClient>& client() const { return client_; }

  // Test seam: the first wait of each fetch (default draw_retry_wait).
  void set_wait_draw(std::function<std::chrono::seconds()> draw) { draw_ = std::move(draw); }

 private:
  quil_base::Result<void> fetch_as(const RepoPackageInfo& info, const std::filesystem::path& local_file, Deadline deadline,
                                   FetchedFile use) const;

  std::unique_ptr<quil_client::NamedDataClientConfig> config_;
  mutable std::mutex init_mu_;
  std::shared_ptr<quil_client::NamedDataClient> client_;
  std::function<std::chrono::seconds()> draw_;
};

}  // namespace hox_daemon::repo
