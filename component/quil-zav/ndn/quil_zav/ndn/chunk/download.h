#pragma once
// Fetches one chunk from remote nodes into the chunk's cache: asks its task's download
// context for a source, starts one channel download session with it, watches that
// session and asks again when the context changes or the session fails. It ends when the
// whole chunk is in the cache, whoever brought it there.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/source.h"
#include "quil_zav/ndn/types.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn {
class NdnStack;
}

namespace quil_zav::ndn::chunk {

// Its owner (the content task) holds it; its own tasks hold it only while they run, the
// finish task not at all, so the owner letting go ends it (a running session is then
// canceled). The task is held weakly: a downloader that outlives its task is abandoned
// and stops, releasing its cache, at its first drain or failed session; a running
// session may still finish.
class ChunkDownloader : public std::enable_shared_from_this<ChunkDownloader> {
 public:
  // In Loading; spawns the load task on the stack's executor (nullptr when the stack is
  // gone).
  static std::shared_ptr<ChunkDownloader> create(std::weak_ptr<NdnStack> stack,
                                                 std::shared_ptr<cache::ChunkCache> cache,
                                                 std::shared_ptr<ContentDownloadTask> task);
  // The same on a given executor.
  static std::shared_ptr<ChunkDownloader> create(asio::any_io_executor executor, std::weak_ptr<NdnStack> stack,
                                                 std::shared_ptr<cache::ChunkCache> cache,
                                                 std::shared_ptr<ContentDownloadTask> task);
  ~ChunkDownloader();

  const std::shared_ptr<cache::ChunkCache>& cache() const { return cache_; }
  // "ChunkDownloader{chunk:<id>}"
  std::string to_string() const;
  // The timer pass; the current session's speed (0 without one).
  asio::awaitable<uint32_t> on_schedule(uint64_t now);
  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t average_speed() const;
  bool is_finished() const;
  // Stopped after its task went away (never Finished afterwards).
  bool is_stopped() const;

 private:
  friend struct ChunkDownloaderTestPeer;
  using SessionPtr = std::shared_ptr<channel::DownloadSession>;
  struct NoSession {};
  struct Starting {
    uint32_t op = 0;
  };
  using SessionSlot = std::variant<NoSession, Starting, SessionPtr>;
  struct Loading {};
  struct Downloading {
    SessionSlot session;
    uint64_t update_at = 0;
    std::deque<SessionPtr> canceled;  // newest first
    std::optional<uint32_t> query;
  };
  struct Finished {};
  // Abandoned and stopped: nothing runs any more.
  struct Stopped {};

  struct NoOp {};
  struct TrigerDrain {
    uint64_t update_at = 0;
  };
  struct StartSession {
    DownloadSource source;
    uint64_t update_at = 0;
    uint32_t op = 0;
  };
  struct QueryContext {
    DownloadSourceFilter filter;
    size_t limit = 1;
    uint32_t op = 0;
  };
  using Op = std::variant<NoOp, TrigerDrain, StartSession, QueryContext>;
  static std::string op_string(const Op& op);

  ChunkDownloader(asio::any_io_executor executor, std::weak_ptr<NdnStack> stack,
                  std::shared_ptr<cache::ChunkCache> cache, std::shared_ptr<ContentDownloadTask> task,
                  std::pair<types::WaiterSignal, types::Waiter> stop);
  uint32_t issue_op() { return op_seq_.fetch_add(1) + 1; }
  // The filter of a query made with no live session.
  DownloadSourceFilter idle_filter(const Downloading& d) const;
  // The next op after the answer to query `q`; under the lock. A session given up is
  // put into `cancel`, for canceling after the lock is released.
  Op decide_sources(std::vector<DownloadSource> sources, uint64_t stamp, uint32_t q, SessionPtr& cancel);
  bool abandoned() const;
  // Under the lock: into Stopped, when abandoned and nothing runs.
  void stop_locked();
  void execute(Op op);

  static asio::awaitable<void> load_task(std::shared_ptr<ChunkDownloader> self);
  static asio::awaitable<void> query_task(std::shared_ptr<ChunkDownloader> self, QueryContext q);
  static asio::awaitable<void> start_task(std::shared_ptr<ChunkDownloader> self, StartSession s);
  static asio::awaitable<void> finish_task(std::weak_ptr<ChunkDownloader> self,
                                           std::shared_ptr<cache::ChunkCache> cache, types::Waiter stop);

  asio::any_io_executor executor_;
  std::weak_ptr<NdnStack> stack_;
  std::shared_ptr<cache::ChunkCache> cache_;
  std::weak_ptr<ContentDownloadTask> task_;
  std::shared_ptr<DownloadContext> context_;
  std::atomic<uint32_t> op_seq_{0};
  // Signalled when the downloader stops or dies: ends the finish task's wait.
  types::WaiterSignal stop_signal_;
  types::Waiter stop_waiter_;
  mutable std::shared_mutex mu_;
  std::variant<Loading, Downloading, Finished, Stopped> state_;
};

}  // namespace quil_zav::ndn::chunk
