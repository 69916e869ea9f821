#pragma once
// Where a chunk can be fetched from: `DownloadSource` (a device and the cutting to ask
// it for), the filter a downloader asks its context with, and `DownloadContext`, the
// interface through which a download task offers its sources.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/protocol/shared_device.h"

namespace quil_zav::ndn {

class ContentDownloadTask;
namespace channel {
class DownloadSession;
}

using quil_base::objects::DeviceId;

// A source as a context offers it: the remote's signed device and the cutting to ask for.
struct DownloadSource {
  protocol::SharedDevice target;
  channel::ChunkCodingDesc codec_desc;
  DeviceId target_id() const;
  std::string to_string() const;
};

// The source of one download session: the remote's device id and the filled cutting.
struct SessionSource {
  DeviceId target;
  channel::ChunkCodingDesc codec_desc;
};

struct DownloadSourceFilter {
  std::optional<std::vector<DeviceId>> exclude_target;
  std::optional<std::vector<DeviceId>> include_target;
  std::optional<std::vector<channel::ChunkCodingDesc>> include_codec;

  // An excluded id fails. With `include_target`, a listed id passes when no codec list is
  // given or the source's cutting covers one of `include_codec`. Without it, the source
  // passes exactly when `include_codec` is given and covered. Neither list: nothing passes.
  bool check(const DownloadSource& source) const;
  std::string to_string() const;
};

// The sources of one content download.
struct DownloadContext {
  virtual ~DownloadContext() = default;
  virtual std::shared_ptr<DownloadContext> clone_as_context() = 0;
  virtual std::string referer() const = 0;
  // The update stamp; a downloader asks for sources again when it changes.
  virtual asio::awaitable<uint64_t> update_at() = 0;
  // Up to `limit` sources passing `filter` (a limit of 0 behaves as 1), with the stamp
  // the list belongs to.
  virtual asio::awaitable<std::pair<std::vector<DownloadSource>, uint64_t>> sources_of(DownloadSourceFilter filter,
                                                                                        size_t limit) = 0;
  // Told after every session start, whether the session could start or not.
  virtual void on_new_session(const std::shared_ptr<ContentDownloadTask>& task,
                              const std::shared_ptr<channel::DownloadSession>& session, uint64_t update_at) = 0;
  // Told when a query found no source.
  virtual void on_drain(const std::shared_ptr<ContentDownloadTask>& task, uint64_t update_at) = 0;
};

}  // namespace quil_zav::ndn
