#pragma once
// `ChunkTask`: the download task of one chunk. Filing it in the download tree starts a
// chunk downloader; its reader (from `ChunkTask::open`) takes the bytes out of the
// chunk's cache as they arrive, and dropping that reader finishes the task (after the
// last byte) or cancels it.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/download/common.h"
#include "quil_zav/ndn/source.h"
#include "quil_zav/ndn/types.h"

namespace quil_zav::ndn {
class NdnStack;
namespace chunk {
class ChunkDownloader;
}
}  // namespace quil_zav::ndn

namespace quil_zav::ndn::download {

using quil_base::objects::ChunkId;

class ChunkTask final : public ContentDownloadTask {
 public:
  // `Finished` for a chunk of length 0, else `Pending`.
  static std::shared_ptr<ChunkTask> create(std::weak_ptr<NdnStack> stack, ChunkId chunk,
                                           std::shared_ptr<DownloadContext> context);

  struct Opened {
    std::shared_ptr<ChunkTask> task;
    DownloadTaskReader reader;
  };
  // The task and a reader over the chunk's cache at offset 0. File the task with
  // `DownloadGroup::add_task_by_path` to start the download. Interrupted "user canceled"
  // when the stack is gone.
  static Result<Opened> open(std::weak_ptr<NdnStack> stack, ChunkId chunk, std::shared_ptr<DownloadContext> context);

  const ChunkId& chunk() const { return chunk_; }

  // TransferTask
  TaskState state() const override;
  TaskControlState control_state() const override;
  Result<TaskControlState> cancel() override;
  // Fails a downloading task with `err` (the downloader is released); any other state
  // stays. Answers Canceled.
  Result<TaskControlState> cancel_by_error(Error err) override;
  uint32_t cur_speed() const override;
  uint32_t average_speed() const override;
  // Downloading: the bytes received into the cache; Finished: the chunk's length.
  uint64_t transferred() const override;

  // DownloadTask
  asio::awaitable<Error> wait_canceled() override;
  // Stores the path and, for a pending task that was not canceled, starts the download.
  void on_attached(std::string path) override;
  uint32_t calc_speed(uint64_t now) override;

  // ContentDownloadTask
  // "ChunkTask{chunk:<id>}"
  std::string to_string() const override;
  std::optional<std::string> group_path() const override;
  std::shared_ptr<DownloadContext> context() const override { return context_; }
  void mark_finished() override;

 private:
  ChunkTask(std::weak_ptr<NdnStack> stack, ChunkId chunk, std::shared_ptr<DownloadContext> context);

  struct Pending {};
  // The downloader is being made, outside the lock: a cancel or a finish meanwhile ends
  // the task as it would a downloading one, and the downloader made is then dropped.
  struct Starting {};
  struct Downloading {
    std::shared_ptr<chunk::ChunkDownloader> downloader;
  };
  struct Finished {};
  struct Failed {
    Error error;
  };
  using State = std::variant<Pending, Starting, Downloading, Finished, Failed>;

  std::shared_ptr<chunk::ChunkDownloader> downloader() const;

  const std::weak_ptr<NdnStack> stack_;
  const ChunkId chunk_;
  const std::shared_ptr<DownloadContext> context_;
  mutable std::shared_mutex mu_;
  CancelState cancel_;
  std::optional<std::string> group_path_;
  State state_;
};

}  // namespace quil_zav::ndn::download
