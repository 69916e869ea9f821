#include "hox_daemon/config_repo/meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "hox_daemon/config/device_config.h"
#include "hox_daemon/config/version.h"
#include "hox_daemon/util/async_util.h"
#include "hox_daemon/util/fail.h"
#include "hox_daemon/util/wait_progress.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/async/timer.h"

namespace hox_daemon::config_repo {

using config::ServiceConfig;
using config::ServiceState;
using config::SystemConfig;
using quil_base::ErrorCode;
using quil_base::Result;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config_repo::meta";

}  // namespace

namespace config_repo_meta {
namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

int64_t random_draw(int64_t lo, int64_t hi) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(lo, hi)(engine);
}

void update_service(std::vector<ServiceConfig>& list, const ServiceObject& service, const std::string& fid,
                    const std::string& version) {
  const std::string id = service.id_text();
  const std::string name = service.name();
  QLOG_INFO("will update service: id={}, name={}, fid={}, version={}", id, name, fid, version);
  for (auto& e : list) {
    if (e.name == name) {
      e.id = id;
      e.fid = fid;
      e.version = version;
    } else if (e.id == id) {
      e.name = name;
      e.fid = fid;
      e.version = version;
    }
  }
}
}  // namespace
}  // namespace config_repo_meta

bool compare_service_list(const ServiceList& left, const ServiceList& right) {
  if (left.update_time != right.update_time) return false;
  if (left.raw == right.raw) return true;
  QLOG_WARN("service list raw data is not the same! left={}, right={}", config_repo_meta::hex(left.raw), config_repo_meta::hex(right.raw));
  return false;
}

DeviceConfigMetaRepo::DeviceConfigMetaRepo(std::shared_ptr<MetaSource> source, MetaRepoSettings settings)
    : source_(std::move(source)), settings_(std::move(settings)) {
  if (!settings_.sleep) settings_.sleep = config_repo_meta::timer_sleep;
  if (!settings_.draw) settings_.draw = config_repo_meta::random_draw;
  if (!settings_.config) settings_.config = [] { return SystemConfig::get(); };
}

Result<std::string> DeviceConfigMetaRepo::init(const SystemConfig& config) const {
  auto ids = source_->service_list_id(config);
  if (!ids) {
    QLOG_ERROR("load config desc failed! desc={}, err={}", config.config_desc, ids.error().to_string());
    return std::unexpected(std::move(ids.error()));
  }
  QLOG_INFO("device config repo: config_desc={}, device_id={}, service_list_id={}, version={}", config.config_desc,
            ids->first, ids->second, config.service_list_version.to_string());
  return ids->second;
}

asio::awaitable<void> DeviceConfigMetaRepo::clear_cache() const { co_await source_->clear_service_cache(); }

asio::awaitable<Result<std::string>> DeviceConfigMetaRepo::fetch() const { return fetch_within(std::nullopt); }

asio::awaitable<Result<std::string>> DeviceConfigMetaRepo::fetch_until(std::chrono::steady_clock::time_point deadline) const {
  return fetch_within(deadline);
}

asio::awaitable<Result<std::string>> DeviceConfigMetaRepo::fetch_within(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  using std::chrono::seconds;
  auto wait = seconds(settings_.draw(settings_.min_wait.count(), settings_.max_wait.count()));
  const int attempts = settings_.max_retries + 1;
  // When the whole fetch ends at the latest, as a time of day: the caller's limit.
  auto gives_up = [deadline]() -> std::string {
    if (!deadline) return {};
    return fmt::format(", gives up at {}", util::time_of_day_at(*deadline));
  };
  for (int retries = 0;;) {
    // What ends an attempt: a read past the source's limit fails the whole fetch (it is
    // not retried), a failed connection is retried. The read in progress has its own
    // end, which each line names when it comes before the caller's.
    auto attempt_next = [this, gives_up, deadline]() -> std::string {
      auto read_end = source_->read_deadline();
      if (!read_end || (deadline && *deadline <= *read_end)) return "a failed connection is retried" + gives_up();
      return fmt::format("this read gives up at {} and that ends the fetch (a read past its limit is not retried, a "
                         "failed connection is){}",
                         util::time_of_day_at(*read_end), gives_up());
    };
    auto attempt = util::with_progress(load_device_config(),
                                       fmt::format("the meta chain's service list (attempt {} of {})", retries + 1, attempts),
                                       util::WaitProgress::NextText(attempt_next), deadline);
    auto r = co_await std::move(attempt);
    if (r || r.error().code() != ErrorCode::HttpError) co_return r;
    // A pause follows every failed connection, the last one included; the caller's own
    // time limit may end the fetch before.
    ++retries;
    const bool last = retries > settings_.max_retries;
    const bool cut = deadline && *deadline < quil_base::async::mono_now() + wait;
    std::string next = last && !cut ? fmt::format("the fetch fails at {}", util::time_of_day_at(quil_base::async::mono_now() + wait))
                       : last       ? gives_up().substr(2)
                                    : fmt::format("next retry ({} of {}) at {}", retries, settings_.max_retries,
                                                  util::time_of_day_at(quil_base::async::mono_now() + wait)) + gives_up();
    auto pause = util::with_progress(settings_.sleep(wait), "the meta chain after a failed connection", std::move(next), deadline);
    co_await std::move(pause);
    wait *= 2;
    if (last) co_return r;
  }
}

asio::awaitable<Result<std::string>> DeviceConfigMetaRepo::load_device_config() const {
  std::shared_ptr<const SystemConfig> config = settings_.config();
  QUIL_CO_TRY(auto list_id, init(*config));
  QUIL_CO_TRY(auto loaded, co_await source_->load_service_list(list_id));
  if (!loaded)
    co_return HOX_FAIL(ErrorCode::NotFound,
                          fmt::format("load service list object from meta chain but not found! id={}", list_id));
  ServiceList list = std::move(*loaded);

  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (state_) {
      bool same = compare_service_list(state_->list, list);
      if (config->service_version.is_default() && same && *state_->config == *config) co_return state_->device_config;
      changed = !same;
    }
  }
  if (changed) {
    QLOG_WARN("service list changed! now will clear meta cache");
    co_await clear_cache();
  }

  std::vector<ServiceConfig> entries;
  for (const auto& status : list.entries) {
    QLOG_DEBUG("new service item: id={}, origin version in service list={}", status.app_id, status.version);
    entries.push_back(ServiceConfig{status.app_id, "", "", status.version, true,
                                    status.status ? ServiceState::Run : ServiceState::Stop});
    auto resolved = co_await load_service_fid(status.app_id, status.version, *config);
    if (!resolved) {
      QLOG_ERROR("load service fid failed! id={}, version={}, {}", status.app_id, status.version,
                 resolved.error().to_string());
      co_return std::unexpected(std::move(resolved.error()));
    }
    config_repo_meta::update_service(entries, *resolved->service, resolved->fid, resolved->version);
  }

  // Only neighbours of equal name collapse, in resolution order; equal names that were
  // not neighbours stay, and the sort below puts them together.
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
                entries.end());
  std::vector<ServiceConfig> kept;
  for (auto& e : entries) {
    if (e.id.empty()) {
      QLOG_ERROR("invalid service item! id is empty! name={}", e.name);
      continue;
    }
    if (auto id = quil_base::objects::ObjectId::from_str(e.id); !id) {
      QLOG_ERROR("invalid service id! id={}, name={}, {}", e.id, e.name, id.error().to_string());
      continue;
    }
    bool listed = std::any_of(list.entries.begin(), list.entries.end(), [&](const auto& s) { return s.app_id == e.id; });
    if (!listed) {
      QLOG_WARN("service removed from service list! id={}, name={}", e.id, e.name);
      continue;
    }
    kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  QUIL_CO_TRY(auto text, config::write_device_config(kept));
  {
    std::lock_guard lock(mu_);
    state_ = Snapshot{std::move(list), config, text};
  }
  QLOG_DEBUG("load device_config from meta: config={}", text);
  co_return std::move(text);
}

asio::awaitable<Result<DeviceConfigMetaRepo::Resolved>> DeviceConfigMetaRepo::load_service_fid(
    const std::string& sid, const std::string& list_version, const SystemConfig& config) const {
  QUIL_CO_TRY(auto got, co_await source_->get_service(sid));
  if (!got)
    co_return HOX_FAIL(ErrorCode::NotFound, fmt::format("load service object from meta chain but not found! id={}", sid));
  std::shared_ptr<const ServiceObject> service = *got;

  std::string version = list_version;
  if (!config.service_version.is_default()) {
    const std::string& req = *config.service_version.specific;
    std::optional<std::string> tag;
    if (config.preview) tag = "preview";
    auto found = service->find_version(req, tag);
    if (!found)
      co_return HOX_FAIL(ErrorCode::NotFound,
                            fmt::format("find version from service object failed! id={}, configed version={}, preview={}, {}",
                                        sid, req, tag ? "Some(\"preview\")" : "None", found.error().to_string()));
    if (auto ok = config::version::check_version(found->second); !ok) co_return std::unexpected(std::move(ok.error()));
    version = found->first;
  }
  auto dir_id = service->source_of_version(version);
  if (!dir_id)
    co_return HOX_FAIL(ErrorCode::NotFound, fmt::format("get version from service object failed! id={}, version={}, {}",
                                                           sid, version, dir_id.error().to_string()));
  QUIL_CO_TRY(auto dir, co_await source_->get_dir(*dir_id));
  if (!dir)
    co_return HOX_FAIL(ErrorCode::NotFound, fmt::format("load service dir from meta chain but not found! id={}", *dir_id));
  QUIL_CO_TRY(auto fid, fid_from_dir(*dir_id, config, *dir));
  co_return Resolved{std::move(fid), std::move(version), std::move(service)};
}

Result<std::string> DeviceConfigMetaRepo::fid_from_dir(const std::string& dir_id, const SystemConfig& config,
                                                       const ServiceDir& dir) {
  std::string key = config.target;
  if (dir.chunk_mode) return HOX_FAIL(ErrorCode::NotFound, fmt::format("chunk mode not support! dir={}", dir_id));
  if (!dir.inner_paths.contains(key)) key += ".zip";
  if (!dir.inner_paths.contains(key))
    return HOX_FAIL(ErrorCode::NotFound,
                       fmt::format("target fid not found in service dir! dir={}, target={}", dir_id, key));
  std::string fid = dir_id + "/" + key;
  QLOG_DEBUG("get fid from dir, dir={}, fid={}", dir_id, fid);
  return fid;
}

}  // namespace hox_daemon::config_repo
