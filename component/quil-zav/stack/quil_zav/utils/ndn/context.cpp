#include "quil_zav/utils/ndn/context.h"

#include <mutex>
#include <optional>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/types.h"

namespace quil_zav::utils::ndn {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::utils::ndn::context";
}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_zav::ndn::channel::ChunkCodingDesc;
using quil_zav::protocol::SharedDevice;

Result<std::shared_ptr<SourceListContext>> SourceListContext::from_descs(std::string referer,
                                                                         const std::vector<Device>& devices) {
  std::vector<SharedDevice> shared;
  shared.reserve(devices.size());
  for (const auto& d : devices) {
    auto s = SharedDevice::make(d);
    if (!s) return std::unexpected(std::move(s.error()));
    shared.push_back(std::move(*s));
  }
  return from_descs(std::move(referer), std::move(shared));
}

std::shared_ptr<SourceListContext> SourceListContext::from_descs(std::string referer,
                                                                 std::vector<SharedDevice> devices) {
  std::vector<DownloadSource> sources;
  sources.reserve(devices.size());
  for (auto& d : devices) sources.push_back(DownloadSource{std::move(d), ChunkCodingDesc::stream()});
  return from_sources(std::move(referer), std::move(sources));
}

std::shared_ptr<SourceListContext> SourceListContext::from_sources(std::string referer,
                                                                   std::vector<DownloadSource> sources) {
  return std::shared_ptr<SourceListContext>(new SourceListContext(std::move(referer), std::move(sources),
                                                                  quil_base::base::time::node_time_now()));
}

asio::awaitable<Result<std::shared_ptr<SourceListContext>>> SourceListContext::from_ids(
    std::shared_ptr<finder::DeviceCache> cache, std::string referer, std::vector<DeviceId> ids) {
  if (!cache) co_return std::unexpected(Error(ErrorCode::ErrorState, "no device cache"));
  std::vector<SharedDevice> devices;
  devices.reserve(ids.size());
  for (const auto& id : ids) {
    auto lookup = cache->get(id);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(Error(ErrorCode::NotFound, "device desc not found"));
    QUIL_CO_TRY(auto shared, SharedDevice::make(std::move(*found)));
    devices.push_back(std::move(shared));
  }
  co_return from_descs(std::move(referer), std::move(devices));
}

asio::awaitable<uint64_t> SourceListContext::update_at() { co_return update_time(); }

std::vector<DownloadSource> SourceListContext::select_sources(const std::vector<DownloadSource>& sources,
                                                              const DownloadSourceFilter& filter, size_t limit) {
  std::vector<DownloadSource> out;
  for (const auto& s : sources) {
    if (!filter.check(s)) continue;
    out.push_back(s);
    if (out.size() >= limit) break;
  }
  return out;
}

asio::awaitable<std::pair<std::vector<DownloadSource>, uint64_t>> SourceListContext::sources_of(
    DownloadSourceFilter filter, size_t limit) {
  std::pair<std::vector<DownloadSource>, uint64_t> out;
  {
    std::shared_lock lk(mu_);
    out.first = select_sources(sources_, filter, limit);
    out.second = update_time_;
  }
  co_return out;
}

void SourceListContext::on_new_session(const std::shared_ptr<quil_zav::ndn::ContentDownloadTask>& task,
                                       const std::shared_ptr<quil_zav::ndn::channel::DownloadSession>& session,
                                       uint64_t) {
  if (!task || !session) return;
  std::unique_lock lk(mu_);
  std::erase_if(sessions_, [](const auto& e) { return e.first.expired(); });
  auto& list = sessions_[task];
  std::erase_if(list, [](const SessionRef& s) { return s.expired(); });
  list.push_back(session);
}

void SourceListContext::on_drain(const std::shared_ptr<quil_zav::ndn::ContentDownloadTask>& task, uint64_t) {
  if (!task) return;
  std::optional<Error> ended;
  {
    std::unique_lock lk(mu_);
    if (auto it = sessions_.find(task); it != sessions_.end()) {
      for (auto s = it->second.rbegin(); s != it->second.rend() && !ended; ++s) {
        auto live = s->lock();
        if (!live) continue;
        auto st = live->state();
        if (st.is_canceled() && st.error) ended = std::move(*st.error);
      }
      sessions_.erase(it);
    }
  }
  Error err = ended ? std::move(*ended) : Error(ErrorCode::NotFound, "no source left");
  QLOG_INFO("{} no source left, fail with {}", task->to_string(), err.to_string());
  // Outside the lock: the task wakes its readers.
  (void)task->cancel_by_error(std::move(err));
}

std::vector<DownloadSource> SourceListContext::sources() const {
  std::shared_lock lk(mu_);
  return sources_;
}

uint64_t SourceListContext::update_time() const {
  std::shared_lock lk(mu_);
  return update_time_;
}

}  // namespace quil_zav::utils::ndn
