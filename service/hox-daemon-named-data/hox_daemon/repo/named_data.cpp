#include "hox_daemon/repo/named_data.h"

#include <fmt/format.h>

#include <random>

#include "hox_daemon/repo/manager.h"
#include "hox_daemon/util/wait_progress.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_client/named_data_client.h"
#include "quil_base/async/timer.h"

namespace hox_daemon::repo {

namespace fs = std::filesystem;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

namespace {
constexpr std::string_view kLogTarget = "hox_daemon::repo::named_data";

// The error of a failed step: its code under the named_data_error text, no origin.
Error named_data_error(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return Error(code, std::move(msg));
}

// What a failed attempt wrote (a file, or the folder of a directory entry).
void remove_partial(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return;
  fs::remove_all(p, ec);
  if (ec) QLOG_WARN("remove partial download failed! file={}, err={}", p.string(), ec.message());
}
}  // namespace

void use_named_data_repos() {
  RepoManager::set_instance_settings(
      {.named_data_repo = [] { return std::make_shared<NamedDataRepo>(NamedDataRepo::client_config()); }});
}

std::chrono::seconds draw_retry_wait() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uniform_int_distribution<int64_t> dist(kMinRetryWait.count(), kMaxRetryWait.count() - 1);
  return std::chrono::seconds(dist(gen));
}

asio::awaitable<Result<void>> retry_with_backoff(std::function<asio::awaitable<Result<void>>()> attempt,
                                                 std::chrono::seconds first_wait, int attempts,
                                                 std::optional<Deadline> gives_up) {
  using std::chrono::seconds;
  // ", gives up at 17:05:33": when the caller's limit ends the whole wait.
  auto gives_up_text = [&gives_up]() -> std::string {
    if (!gives_up) return {};
    auto left = std::chrono::duration_cast<seconds>(*gives_up - quil_base::async::mono_now());
    return fmt::format(", gives up at {}", util::time_of_day_in(std::max(left, seconds(0))));
  };
  std::chrono::seconds wait = first_wait;
  Result<void> last;
  for (int i = 1; i <= attempts; ++i) {
    auto op = util::with_progress(attempt(), fmt::format("the named-data package (attempt {} of {})", i, attempts),
                                  (i < attempts ? "a failure is retried after a pause" : "no retry left") + gives_up_text());
    last = co_await std::move(op);
    if (last) co_return last;
    const bool cut = gives_up && *gives_up < quil_base::async::mono_now() + wait;
    std::string next = i < attempts ? fmt::format("next retry ({} of {}) at {}", i, attempts - 1, util::time_of_day_in(wait)) +
                                          gives_up_text()
                       : cut        ? gives_up_text().substr(2)
                                    : fmt::format("the download fails at {}", util::time_of_day_in(wait));
    auto sleep = util::with_progress(quil_base::async::sleep_for(wait), "the named-data package after a failed attempt",
                                     std::move(next));
    // A cancelled wait (the caller's time limit) ends the sequence.
    if (!co_await std::move(sleep)) co_return last;
    wait *= 2;
  }
  co_return last;
}

quil_client::NamedDataClientConfig NamedDataRepo::client_config() {
  auto config = quil_client::NamedDataClientConfig::make_default();
  config.timeout = std::chrono::seconds(900);
  config.chunk_port = 5310;
  config.file_port = 5312;
  config.retry_count = 1;
  config.conn_strategy = quil_client::ConnStrategy::TcpFirst;
  return config;
}

NamedDataRepo::NamedDataRepo(quil_client::NamedDataClientConfig config)
    : config_(std::make_unique<quil_client::NamedDataClientConfig>(std::move(config))), draw_(draw_retry_wait) {}

NamedDataRepo::~NamedDataRepo() = default;

Result<void> NamedDataRepo::init() {
  if (client_) quil_base::panic("init should not call twice!");
  auto client = quil_client::NamedDataClient::make(*config_);
  auto r = client->block_on(client->init());
  if (!r) {
    return std::unexpected(
        named_data_error(r.error().code(), fmt::format("init named cache client for repo failed! err={}", r.error().to_string())));
  }
  client_ = std::move(client);
  return {};
}

Result<std::shared_ptr<NamedDataRepo>> NamedDataRepo::new_repo() { return new_repo(client_config()); }

Result<std::shared_ptr<NamedDataRepo>> NamedDataRepo::new_repo(quil_client::NamedDataClientConfig config) {
  auto repo = std::make_shared<NamedDataRepo>(std::move(config));
  QUIL_TRY_VOID(repo->init());
  return repo;
}

asio::awaitable<Result<void>> NamedDataRepo::download_package(RepoPackageInfo info, fs::path local_file,
                                                              FetchedFile use) const {
  const bool durable = use == FetchedFile::Durable;
  QLOG_INFO("will download pkg from named_data, info={}, local={}", info.debug_string(), local_file.string());
  auto failed = [&](const Error& e) -> Error {
    return named_data_error(e.code(), fmt::format("download named data error! info={}, err={}", info.debug_string(), e.to_string()));
  };
  if (info.inner_path) {
    auto dir_id = quil_base::objects::DirId::from_str(info.fid);
    if (!dir_id) {
      co_return std::unexpected(named_data_error(dir_id.error().code(), fmt::format("invalid named data dir id! info={}, err={}",
                                                                          info.debug_string(), dir_id.error().to_string())));
    }
    // A scratch copy is closed, not synced: see the file package below.
    auto op = client_->get_dir(dir_id->object_id(), std::nullopt, *info.inner_path, local_file,
                               durable ? quil_client::NamedDataClient::DirFiles::Synced
                                       : quil_client::NamedDataClient::DirFiles::Closed);
    auto got = co_await std::move(op);
    if (!got) {
      remove_partial(local_file);
      co_return std::unexpected(failed(got.error()));
    }
    // An inner path that selects nothing (or only entries the client skips) leaves no
    // package behind: that is no success.
    std::error_code ec;
    if (got->count == 0 || fs::symlink_status(local_file, ec).type() == fs::file_type::not_found) {
      QLOG_ERROR("no entry at inner path! info={}, local={}", info.debug_string(), local_file.string());
      remove_partial(local_file);
      co_return quil_base::err(ErrorCode::NotFound, "no entry at inner path");
    }
  } else {
    using WriteBack = quil_client::FileSink::WriteBack;
    auto open = quil_client::FileSink::open(local_file, durable ? WriteBack::AsWritten : WriteBack::Lazy);
    auto sink = co_await std::move(open);
    if (!sink) {
      co_return std::unexpected(named_data_error(ErrorCode::IoError, fmt::format("open local file error! file={}, err={}",
                                                                        local_file.string(), sink.error().to_string())));
    }
    auto op = client_->get_file_by_id(info.fid, **sink);
    auto got = co_await std::move(op);
    if (!got) {
      auto close = (*sink)->close();
      (void)co_await std::move(close);
      remove_partial(local_file);
      co_return std::unexpected(failed(got.error()));
    }
    // Every byte was written when get_file returned. A scratch copy (the repository
    // manager's cache file, which each fetch removes first and whose callers install
    // from it or copy it) is closed, not synced: a sync would only make it wait for the
    // disk. A durable file is synced: its chunks went to the disk as they landed, so
    // the sync waits for the last of them. A failed sync or close fails the attempt.
    Result<void> flushed;
    if (durable) {
      auto sync = (*sink)->flush();
      flushed = co_await std::move(sync);
    }
    auto close = (*sink)->close();
    auto closed = co_await std::move(close);
    if (flushed) flushed = std::move(closed);
    if (!flushed) {
      remove_partial(local_file);
      co_return std::unexpected(named_data_error(ErrorCode::IoError, fmt::format("flush to dest file error! info={}, file={}, {}",
                                                                        info.debug_string(), local_file.string(),
                                                                        flushed.error().to_string())));
    }
  }
  QLOG_INFO("download pkg from named_data success! info={}, local={}", info.debug_string(), local_file.string());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> NamedDataRepo::fetch_with_retry(RepoPackageInfo info, fs::path local_file,
                                                              std::optional<Deadline> gives_up, FetchedFile use) const {
  const std::chrono::seconds first_wait = draw_();
  auto attempt = [this, info, local_file, use]() { return download_package(info, local_file, use); };
  auto op = retry_with_backoff(attempt, first_wait, kNamedDataAttempts, gives_up);
  co_return co_await std::move(op);
}

Result<void> NamedDataRepo::fetch(const RepoPackageInfo& info, const fs::path& local_file, Deadline deadline) const {
  return fetch_as(info, local_file, deadline, FetchedFile::Scratch);
}

Result<void> NamedDataRepo::fetch_durable(const RepoPackageInfo& info, const fs::path& local_file,
                                          Deadline deadline) const {
  return fetch_as(info, local_file, deadline, FetchedFile::Durable);
}

Result<void> NamedDataRepo::fetch_as(const RepoPackageInfo& info, const fs::path& local_file, Deadline deadline,
                                     FetchedFile use) const {
  // A repository of the configured list starts its client with its first fetch.
  {
    std::lock_guard lock(init_mu_);
    if (!client_) QUIL_TRY_VOID(const_cast<NamedDataRepo*>(this)->init());
  }
  auto bounded = [](const NamedDataRepo* self, RepoPackageInfo i, fs::path f, Deadline d,
                    FetchedFile u) -> asio::awaitable<Result<bool>> {
    auto op = quil_base::async::with_deadline(self->fetch_with_retry(std::move(i), std::move(f), d, u), d);
    auto r = co_await std::move(op);
    if (!r) co_return true;  // timed out
    if (!*r) co_return std::unexpected(r->error());
    co_return false;
  };
  QUIL_TRY(const bool timed_out, client_->block_on(bounded(this, info, local_file, deadline, use)));
  if (timed_out) {
    remove_partial(local_file);
    return std::unexpected(timeout_error(info));
  }
  return {};
}

}  // namespace hox_daemon::repo
