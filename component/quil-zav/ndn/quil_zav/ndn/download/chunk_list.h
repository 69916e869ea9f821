#pragma once
// `ChunkListTask`: one download task over the chunks of a file, in order, read out as
// the file's bytes through a `ChunkListTaskReader`. Reading drives the download: the
// chunk the read reaches is the one downloaded, one chunk at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "quil_zav/ndn/chunk/chunk_list.h"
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

class ChunkListTaskReader;

class ChunkListTask final : public ContentDownloadTask {
 public:
  // `Finished` (0 bytes) for a list of total length 0, else `Pending`.
  static std::shared_ptr<ChunkListTask> create(std::weak_ptr<NdnStack> stack, std::string name,
                                               std::shared_ptr<const chunk::ChunkListDesc> chunk_list,
                                               std::shared_ptr<DownloadContext> context);

  const std::string& name() const { return name_; }
  const std::shared_ptr<const chunk::ChunkListDesc>& chunk_list() const { return chunk_list_; }

  // TransferTask
  TaskState state() const override;
  TaskControlState control_state() const override;
  Result<TaskControlState> cancel() override;
  Result<TaskControlState> cancel_by_error(Error err) override;
  uint32_t cur_speed() const override;
  uint32_t average_speed() const override;
  // Downloading: the bytes received for the chunks before the current one plus those of
  // the current one; Finished: the count stored then.
  uint64_t transferred() const override;

  // DownloadTask
  asio::awaitable<Error> wait_canceled() override;
  // Stores the path; the first read starts the download.
  void on_attached(std::string path) override;
  uint32_t calc_speed(uint64_t now) override;

  // ContentDownloadTask
  // "ChunkListTask::{name:<name>}"
  std::string to_string() const override;
  std::optional<std::string> group_path() const override;
  std::shared_ptr<DownloadContext> context() const override { return context_; }
  void mark_finished() override;

  // The position of the chunk being downloaded; none outside Downloading.
  std::optional<size_t> downloading_index() const;

 private:
  friend class ChunkListTaskReader;
  ChunkListTask(std::weak_ptr<NdnStack> stack, std::string name, std::shared_ptr<const chunk::ChunkListDesc> list,
                std::shared_ptr<DownloadContext> context);

  struct Pending {};
  struct Downloading {
    size_t index = 0;
    std::shared_ptr<chunk::ChunkDownloader> downloader;
    SpeedCounter speed;
    uint64_t transferred_before = 0;
    uint64_t last_total = 0;
    uint64_t last_time = 0;
    uint32_t cur_speed_value = 0;
  };
  struct Failed {
    Error error;
  };
  struct Finished {
    uint64_t transferred = 0;
  };
  using State = std::variant<Pending, Downloading, Failed, Finished>;

  // The downloader for chunk `index`, made (and the state moved) as the read reaching it
  // requires; the read's error when the task failed or cannot download.
  Result<std::shared_ptr<chunk::ChunkDownloader>> downloader_for(size_t index, uint64_t now);
  static uint64_t downloaded_of(const std::shared_ptr<chunk::ChunkDownloader>& d);

  const std::weak_ptr<NdnStack> stack_;
  const std::string name_;
  const std::shared_ptr<const chunk::ChunkListDesc> chunk_list_;
  const std::shared_ptr<DownloadContext> context_;
  mutable std::shared_mutex mu_;
  CancelState cancel_;
  std::optional<std::string> group_path_;
  State state_;
};

// Reads a chunk list task's bytes from offset 0 on. Dropping it at the list's total
// length marks the task finished; earlier it cancels the task. Move-only; one read at a
// time.
class ChunkListTaskReader {
 public:
  explicit ChunkListTaskReader(std::shared_ptr<ChunkListTask> task, uint64_t offset = 0);
  ChunkListTaskReader(ChunkListTaskReader&& o) noexcept;
  ChunkListTaskReader& operator=(ChunkListTaskReader&& o) noexcept;
  ChunkListTaskReader(const ChunkListTaskReader&) = delete;
  ChunkListTaskReader& operator=(const ChunkListTaskReader&) = delete;
  ~ChunkListTaskReader();

  // Up to buf.size() bytes, never across a chunk boundary; 0 at the end. Waits while the
  // bytes are missing; fails with the task's error code once the task failed. The reader
  // and `buf` must stay alive until the read completes.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf);

  uint64_t offset() const { return offset_; }
  const std::shared_ptr<ChunkListTask>& task() const { return task_; }

 private:
  void drop();

  std::shared_ptr<ChunkListTask> task_;
  uint64_t offset_ = 0;
};

}  // namespace quil_zav::ndn::download
