#pragma once
// `SourceListContext`: a download context that offers a fixed list of source devices,
// each asked for the stream coding without values. The debug console's downloads use
// it; `from_ids` finds the devices in the stack's device cache. The list never changes,
// so a task whose downloader has excluded every source is failed on the drain instead of
// waiting for ever.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/ndn/source.h"

namespace quil_zav::finder {
class DeviceCache;
}
namespace quil_zav::stack {
class ZavStack;
}

namespace quil_zav::utils::ndn {

using quil_base::Result;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_zav::ndn::DownloadSource;
using quil_zav::ndn::DownloadSourceFilter;

class SourceListContext final : public quil_zav::ndn::DownloadContext,
                                public std::enable_shared_from_this<SourceListContext> {
 public:
  // One source per device, in order, with the stream coding without values; the update
  // time is the node time now. InvalidData for a device whose id cannot be computed.
  static Result<std::shared_ptr<SourceListContext>> from_descs(std::string referer, const std::vector<Device>& devices);
  static std::shared_ptr<SourceListContext> from_descs(std::string referer,
                                                       std::vector<quil_zav::protocol::SharedDevice> devices);
  // The given sources as they are (any coding), stamped with the node time now.
  static std::shared_ptr<SourceListContext> from_sources(std::string referer, std::vector<DownloadSource> sources);
  // Each id looked up in `cache` (memory, then its outer store), in order; the first id
  // without a device fails the whole call with NotFound "device desc not found". An
  // empty list gives a context without sources.
  static asio::awaitable<Result<std::shared_ptr<SourceListContext>>> from_ids(
      std::shared_ptr<finder::DeviceCache> cache, std::string referer, std::vector<DeviceId> ids);
  // As above with the stack's device cache; ErrorState when the stack is closed.
  static asio::awaitable<Result<std::shared_ptr<SourceListContext>>> from_ids(
      std::shared_ptr<stack::ZavStack> stack, std::string referer, std::vector<DeviceId> ids);

  // DownloadContext, in slot order.
  std::shared_ptr<quil_zav::ndn::DownloadContext> clone_as_context() override { return shared_from_this(); }
  std::string referer() const override { return referer_; }
  asio::awaitable<uint64_t> update_at() override;
  // Walks the sources in order and copies each that passes `filter`; after each copy it
  // stops once `limit` are held, so a limit of 0 or 1 both give at most one.
  asio::awaitable<std::pair<std::vector<DownloadSource>, uint64_t>> sources_of(DownloadSourceFilter filter,
                                                                                size_t limit) override;
  // Remembers the session (weakly) for the task's drain.
  void on_new_session(const std::shared_ptr<quil_zav::ndn::ContentDownloadTask>& task,
                      const std::shared_ptr<quil_zav::ndn::channel::DownloadSession>& session, uint64_t) override;
  // No source is left for `task` and none will come: the task is failed with the error of
  // its newest ended session (a hash mismatch, a refusal, an idle end), or NotFound "no
  // source left" when no session ever started.
  void on_drain(const std::shared_ptr<quil_zav::ndn::ContentDownloadTask>& task, uint64_t) override;

  // The select rule itself, over any list (what `sources_of` runs under its lock).
  static std::vector<DownloadSource> select_sources(const std::vector<DownloadSource>& sources,
                                                    const DownloadSourceFilter& filter, size_t limit);

  std::vector<DownloadSource> sources() const;
  uint64_t update_time() const;

 private:
  SourceListContext(std::string referer, std::vector<DownloadSource> sources, uint64_t update_time)
      : referer_(std::move(referer)), update_time_(update_time), sources_(std::move(sources)) {}

  using TaskKey = std::weak_ptr<quil_zav::ndn::ContentDownloadTask>;
  using SessionRef = std::weak_ptr<quil_zav::ndn::channel::DownloadSession>;

  const std::string referer_;
  mutable std::shared_mutex mu_;
  uint64_t update_time_;
  std::vector<DownloadSource> sources_;
  // The sessions started for each task, oldest first; tasks that are gone are pruned.
  std::map<TaskKey, std::vector<SessionRef>, std::owner_less<TaskKey>> sessions_;
};

}  // namespace quil_zav::utils::ndn
