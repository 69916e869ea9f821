#include "quil_zav/ndn/download/chunk.h"

#include <mutex>
#include <utility>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/download.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/stack.h"

namespace quil_zav::ndn::download {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::download::chunk";
}  // namespace

ChunkTask::ChunkTask(std::weak_ptr<NdnStack> stack, ChunkId chunk, std::shared_ptr<DownloadContext> context)
    : stack_(std::move(stack)),
      chunk_(chunk),
      context_(std::move(context)),
      state_(chunk.len() == 0 ? State(Finished{}) : State(Pending{})) {}

std::shared_ptr<ChunkTask> ChunkTask::create(std::weak_ptr<NdnStack> stack, ChunkId chunk,
                                             std::shared_ptr<DownloadContext> context) {
  return std::shared_ptr<ChunkTask>(new ChunkTask(std::move(stack), chunk, std::move(context)));
}

Result<ChunkTask::Opened> ChunkTask::open(std::weak_ptr<NdnStack> stack, ChunkId chunk,
                                          std::shared_ptr<DownloadContext> context) {
  auto strong = stack.lock();
  if (!strong || !strong->chunk_manager()) return std::unexpected(user_canceled());
  auto task = create(stack, chunk, std::move(context));
  auto cache = strong->chunk_manager()->create_cache(chunk);
  DownloadTaskReader reader(task, std::move(cache), 0);
  return Opened{std::move(task), std::move(reader)};
}

std::string ChunkTask::to_string() const { return "ChunkTask{chunk:" + chunk_.to_string() + "}"; }

TaskState ChunkTask::state() const {
  std::shared_lock lk(mu_);
  if (const auto* f = std::get_if<Failed>(&state_)) return TaskState::failed(f->error);
  if (std::holds_alternative<Finished>(state_)) return TaskState::finished();
  return TaskState::running();
}

TaskControlState ChunkTask::control_state() const {
  std::shared_lock lk(mu_);
  return cancel_.canceled() ? TaskControlState::Canceled : TaskControlState::Normal;
}

Result<TaskControlState> ChunkTask::cancel() { return cancel_by_error(user_canceled()); }

Result<TaskControlState> ChunkTask::cancel_by_error(Error err) {
  types::WaiterList woken;
  State released = Pending{};
  {
    std::unique_lock lk(mu_);
    woken = cancel_.cancel();
    if (std::holds_alternative<Downloading>(state_) || std::holds_alternative<Starting>(state_)) {
      QLOG_INFO("{} cancel by err {}", to_string(), err.to_string());
      released = std::exchange(state_, State(Failed{std::move(err)}));
    }
  }
  // The downloader goes, and the waiters wake, with the lock released.
  released = Pending{};
  woken.wake();
  return TaskControlState::Canceled;
}

void ChunkTask::mark_finished() {
  State released = Pending{};
  {
    std::unique_lock lk(mu_);
    if (std::holds_alternative<Downloading>(state_) || std::holds_alternative<Starting>(state_)) {
      QLOG_INFO("{} mark finished", to_string());
      released = std::exchange(state_, State(Finished{}));
    }
  }
}

asio::awaitable<Error> ChunkTask::wait_canceled() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock lk(mu_);
    waiter = cancel_.waiter();
  }
  return wait_cancel_of(std::move(waiter));
}

void ChunkTask::on_attached(std::string path) {
  // The downloader is made before the lock is taken: its creation reaches the chunk
  // manager and spawns its load.
  std::shared_ptr<chunk::ChunkDownloader> made;
  bool gone = false;
  {
    std::unique_lock lk(mu_);
    // Only a pending task that nobody canceled starts: a canceled one would fetch a chunk
    // nobody wants any more. The new downloader may fail the task before it is installed
    // (a source list with nobody in it drains at once): the task is Starting meanwhile, so
    // that failure ends it with its error instead of leaving it pending and its readers
    // with a bare cancel.
    const bool starts = std::holds_alternative<Pending>(state_) && !cancel_.canceled();
    if (starts) state_ = Starting{};
    lk.unlock();
    if (starts) {
      auto stack = stack_.lock();
      if (stack && stack->chunk_manager())
        made = stack->chunk_manager()->create_downloader(chunk_, self<ContentDownloadTask>());
      gone = !made;
    }
  }
  State released = Pending{};
  {
    std::unique_lock lk(mu_);
    group_path_ = std::move(path);
    if (std::holds_alternative<Starting>(state_)) {
      if (made) {
        state_ = Downloading{std::move(made)};
      } else if (gone) {
        // No stack to fetch through: the reader would wait for ever.
        QLOG_WARN("{} cancel by err {}: no stack", to_string(), user_canceled().to_string());
        released = std::exchange(state_, State(Failed{user_canceled()}));
      }
    }
  }
  // A downloader not taken (the state moved on meanwhile) goes here, outside the lock.
}

std::shared_ptr<chunk::ChunkDownloader> ChunkTask::downloader() const {
  std::shared_lock lk(mu_);
  if (const auto* d = std::get_if<Downloading>(&state_)) return d->downloader;
  return nullptr;
}

uint32_t ChunkTask::cur_speed() const {
  auto d = downloader();
  return d ? d->cur_speed() : 0;
}

uint32_t ChunkTask::average_speed() const {
  auto d = downloader();
  return d ? d->average_speed() : 0;
}

uint32_t ChunkTask::calc_speed(uint64_t now) {
  auto d = downloader();
  return d ? d->calc_speed(now) : 0;
}

uint64_t ChunkTask::transferred() const {
  std::shared_lock lk(mu_);
  if (const auto* d = std::get_if<Downloading>(&state_))
    return d->downloader && d->downloader->cache() ? d->downloader->cache()->stream()->downloaded() : 0;
  if (std::holds_alternative<Finished>(state_)) return chunk_.len();
  return 0;
}

std::optional<std::string> ChunkTask::group_path() const {
  std::shared_lock lk(mu_);
  return group_path_;
}

}  // namespace quil_zav::ndn::download
