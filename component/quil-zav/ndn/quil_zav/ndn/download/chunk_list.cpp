#include "quil_zav/ndn/download/chunk_list.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/download.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn::download {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::download::chunk_list";
using quil_base::objects::ChunkId;
}  // namespace

ChunkListTask::ChunkListTask(std::weak_ptr<NdnStack> stack, std::string name,
                             std::shared_ptr<const chunk::ChunkListDesc> list, std::shared_ptr<DownloadContext> context)
    : stack_(std::move(stack)),
      name_(std::move(name)),
      chunk_list_(std::move(list)),
      context_(std::move(context)),
      state_(!chunk_list_ || chunk_list_->total_len() == 0 ? State(Finished{0}) : State(Pending{})) {}

std::shared_ptr<ChunkListTask> ChunkListTask::create(std::weak_ptr<NdnStack> stack, std::string name,
                                                     std::shared_ptr<const chunk::ChunkListDesc> chunk_list,
                                                     std::shared_ptr<DownloadContext> context) {
  if (!chunk_list) chunk_list = chunk::ChunkListDesc::from_chunks({});
  return std::shared_ptr<ChunkListTask>(
      new ChunkListTask(std::move(stack), std::move(name), std::move(chunk_list), std::move(context)));
}

std::string ChunkListTask::to_string() const { return "ChunkListTask::{name:" + name_ + "}"; }

uint64_t ChunkListTask::downloaded_of(const std::shared_ptr<chunk::ChunkDownloader>& d) {
  return d && d->cache() ? d->cache()->stream()->downloaded() : 0;
}

TaskState ChunkListTask::state() const {
  std::shared_lock lk(mu_);
  if (const auto* f = std::get_if<Failed>(&state_)) return TaskState::failed(f->error);
  if (std::holds_alternative<Finished>(state_)) return TaskState::finished();
  return TaskState::running();
}

TaskControlState ChunkListTask::control_state() const {
  std::shared_lock lk(mu_);
  return cancel_.canceled() ? TaskControlState::Canceled : TaskControlState::Normal;
}

Result<TaskControlState> ChunkListTask::cancel() { return cancel_by_error(user_canceled()); }

Result<TaskControlState> ChunkListTask::cancel_by_error(Error err) {
  types::WaiterList woken;
  State released = Pending{};
  {
    std::unique_lock lk(mu_);
    woken = cancel_.cancel();
    if (std::holds_alternative<Downloading>(state_)) {
      QLOG_INFO("{} cancel by err {}", to_string(), err.to_string());
      released = std::exchange(state_, State(Failed{std::move(err)}));
    }
  }
  released = Pending{};
  woken.wake();
  return TaskControlState::Canceled;
}

void ChunkListTask::mark_finished() {
  State released = Pending{};
  {
    std::unique_lock lk(mu_);
    if (auto* d = std::get_if<Downloading>(&state_)) {
      QLOG_INFO("{} mark finished", to_string());
      const uint64_t count = d->transferred_before + downloaded_of(d->downloader);
      released = std::exchange(state_, State(Finished{count}));
    }
  }
}

asio::awaitable<Error> ChunkListTask::wait_canceled() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock lk(mu_);
    waiter = cancel_.waiter();
  }
  return wait_cancel_of(std::move(waiter));
}

void ChunkListTask::on_attached(std::string path) {
  std::unique_lock lk(mu_);
  group_path_ = std::move(path);
}

std::optional<std::string> ChunkListTask::group_path() const {
  std::shared_lock lk(mu_);
  return group_path_;
}

std::optional<size_t> ChunkListTask::downloading_index() const {
  std::shared_lock lk(mu_);
  if (const auto* d = std::get_if<Downloading>(&state_)) return d->index;
  return std::nullopt;
}

uint32_t ChunkListTask::cur_speed() const {
  std::shared_lock lk(mu_);
  if (const auto* d = std::get_if<Downloading>(&state_)) return d->speed.latest();
  return 0;
}

uint32_t ChunkListTask::average_speed() const {
  std::shared_lock lk(mu_);
  if (const auto* d = std::get_if<Downloading>(&state_)) return d->speed.average();
  return 0;
}

uint64_t ChunkListTask::transferred() const {
  std::shared_lock lk(mu_);
  if (const auto* d = std::get_if<Downloading>(&state_)) return d->transferred_before + downloaded_of(d->downloader);
  if (const auto* f = std::get_if<Finished>(&state_)) return f->transferred;
  return 0;
}

uint32_t ChunkListTask::calc_speed(uint64_t now) {
  std::unique_lock lk(mu_);
  auto* d = std::get_if<Downloading>(&state_);
  if (!d) return 0;
  const uint64_t total = d->transferred_before + downloaded_of(d->downloader);
  uint32_t speed = 0;
  if (total >= d->last_total) {
    if (d->last_time < now) {
      speed = clamp_speed(static_cast<double>(total - d->last_total) * 1'000'000.0 /
                          static_cast<double>(now - d->last_time));
      d->cur_speed_value = speed;
      d->last_total = total;
      d->last_time = now;
    } else {
      speed = d->cur_speed_value;
    }
  }
  QLOG_DEBUG("{} calc_speed update cur_speed {}", to_string(), speed);
  d->speed.update(true, speed, now);
  return speed;
}

Result<std::shared_ptr<chunk::ChunkDownloader>> ChunkListTask::downloader_for(size_t index, uint64_t now) {
  const auto& chunks = chunk_list_->chunks();
  const ChunkId& wanted = chunks[index];
  auto stack = stack_.lock();
  if (!stack || !stack->chunk_manager()) return std::unexpected(read_error(user_canceled()));
  const SpeedSettings settings = stack->config().channel.speed;

  // The downloader is made with the lock released (the manager spawns its load) and
  // stored under it; the state is looked at again then, since another caller may have
  // moved it meanwhile. A downloader made but not stored goes when this returns.
  std::shared_ptr<chunk::ChunkDownloader> made;
  std::shared_ptr<chunk::ChunkDownloader> released;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (const auto* f = std::get_if<Failed>(&state_)) return std::unexpected(read_error(f->error));
      // Finished only follows the reader's drop; a read after it has nothing to fetch.
      if (std::holds_alternative<Finished>(state_)) return std::unexpected(Error(ErrorCode::ErrorState, ""));
      if (auto* d = std::get_if<Downloading>(&state_)) {
        if (d->index == index) return d->downloader;
        const ChunkId& old = chunks[d->index];
        if (old == wanted) {
          // The same chunk at another position keeps its downloader and cache, so its
          // bytes are counted once.
          QLOG_DEBUG("{} keep cache for same chunk, old_index={}, index={}, chunk={}", to_string(), d->index, index,
                     wanted.to_string());
          d->index = index;
          return d->downloader;
        }
        if (made) {
          QLOG_DEBUG("{} create new cache, old_index={}, old_chunk={}, index={}, chunk={}", to_string(), d->index,
                     old.to_string(), index, wanted.to_string());
          d->transferred_before += downloaded_of(d->downloader);
          released = std::exchange(d->downloader, made);
          d->index = index;
          return made;
        }
      } else {
        // Pending. Canceled before it started: nothing is fetched any more.
        if (cancel_.canceled()) return std::unexpected(Error(ErrorCode::UserCanceled, ""));
        if (made) {
          QLOG_DEBUG("{} create cache from pending, index={}, chunk={}", to_string(), index, wanted.to_string());
          state_ = Downloading{index, made, SpeedCounter(0, settings, now), 0, 0, now, 0};
          return made;
        }
      }
    }
    made = stack->chunk_manager()->create_downloader(wanted, self<ContentDownloadTask>());
    if (!made) return std::unexpected(read_error(user_canceled()));
  }
}

ChunkListTaskReader::ChunkListTaskReader(std::shared_ptr<ChunkListTask> task, uint64_t offset)
    : task_(std::move(task)), offset_(offset) {}

ChunkListTaskReader::ChunkListTaskReader(ChunkListTaskReader&& o) noexcept
    : task_(std::move(o.task_)), offset_(o.offset_) {}

ChunkListTaskReader& ChunkListTaskReader::operator=(ChunkListTaskReader&& o) noexcept {
  if (this != &o) {
    drop();
    task_ = std::move(o.task_);
    offset_ = o.offset_;
  }
  return *this;
}

ChunkListTaskReader::~ChunkListTaskReader() { drop(); }

void ChunkListTaskReader::drop() {
  if (!task_) return;
  auto task = std::move(task_);
  if (offset_ == task->chunk_list()->total_len()) {
    QLOG_INFO("{} drop after finished", task->to_string());
    task->mark_finished();
  } else {
    QLOG_INFO("{} drop before finished", task->to_string());
    (void)task->cancel_by_error(user_canceled());
  }
}

asio::awaitable<Result<size_t>> ChunkListTaskReader::read_some(std::span<uint8_t> buf) {
  if (!task_) co_return std::unexpected(Error(ErrorCode::ErrorState, "reader moved"));
  const std::shared_ptr<ChunkListTask> task = task_;
  const std::string name = task->to_string();
  const size_t n = buf.size();
  const uint64_t offset = offset_;
  QLOG_DEBUG("{} poll split read, buffer={}, offset={}", name, n, offset);
  const auto& list = *task->chunk_list();
  const uint64_t end = offset > UINT64_MAX - n ? UINT64_MAX : offset + n;
  const std::vector<chunk::ChunkPart> parts = list.range_of(offset, end);
  if (parts.empty()) {
    QLOG_DEBUG("{} poll split read break, buffer={}, offset={}", name, n, offset);
    co_return 0;
  }
  const TaskState state = task->state();
  if (state.is_error()) {
    QLOG_DEBUG("{} poll split read break, buffer={}, offset={}", name, n, offset);
    co_return std::unexpected(read_error(*state.error));
  }
  const chunk::ChunkPart& part = parts.front();
  QLOG_DEBUG("{} poll split on chunk index, buffer={}, offset={}, index={}", name, n, offset, part.position);
  QUIL_CO_TRY(auto downloader, task->downloader_for(part.position, quil_base::async::mono_now_us()));

  // One read of this chunk's part, through the shared step: a reader made per call
  // would cancel the whole task when dropped after a partial read.
  std::shared_ptr<chunk::cache::ChunkCache> cache = downloader->cache();
  const uint64_t chunk_len = list.chunks()[part.position].len();
  const uint64_t start = std::min<uint64_t>(chunk_len, part.begin);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(part.end - part.begin, n));
  const std::string who = "DownloadTaskReader{chunk:" + cache->chunk().to_string() + "}";
  auto step = read_chunk_part(task, cache, start, buf.first(want), who);
  auto r = co_await std::move(step);
  if (r && *r > 0) {
    offset_ = offset + *r;
    QLOG_DEBUG("{} poll split offset changed, buffer={}, offset={}, new_offset={}", name, n, offset, offset_);
  }
  co_return r;
}

}  // namespace quil_zav::ndn::download
