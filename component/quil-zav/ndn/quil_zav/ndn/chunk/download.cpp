/*
 * Drives one chunk from cache load to finish as a small state machine behind one lock. The load
 * task either finishes at once on a whole cache or enters Downloading and posts the first query.
 * decide_sources turns each query answer into the next op, and execute carries it out once the
 * lock is released. Starting a session and the timer pass follow the same pattern: wait or work
 * without the lock, then take it and check that the state and op id are still the expected ones. A
 * separate finish task watches the cache itself, so it does not matter which source filled it.
 */
#include "quil_zav/ndn/chunk/download.h"

#include <mutex>
#include <random>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn::chunk {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::chunk::download";

}  // namespace

using channel::ChunkCodingDesc;
using channel::DownloadSession;

namespace chunk_download {
namespace {
// Interrupted marks a session given up by the downloader's own tasks and a stopped finish wait;
// the destructor passes UserCanceled instead.
Error user_canceled(ErrorCode code = ErrorCode::Interrupted) { return Error(code, "user canceled"); }

// With a seed s the first id issued is s + 1, so it lies between 2 and 2147483647 and is never 0,
// the default of the op fields.
uint32_t random_seed() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist(1, 2147483646);
  return dist(rd);
}

// Turns the stop signal into an error, the form in which finish_task gives it to the cache's wait.
// The waiter is taken by value so that the coroutine frame owns it while suspended.
asio::awaitable<Error> wait_stop(types::Waiter waiter) {
  co_await waiter.wait();
  co_return user_canceled();
}

std::string sources_string(const std::vector<DownloadSource>& sources) {
  std::vector<std::string> items;
  items.reserve(sources.size());
  for (const auto& s : sources) items.push_back(s.to_string());
  return quil_base::base::debug_list(items);
}
}  // namespace
}  // namespace chunk_download

// ---- creation and release ----

ChunkDownloader::ChunkDownloader(asio::any_io_executor executor, std::weak_ptr<NdnStack> stack,
                                 std::shared_ptr<cache::ChunkCache> cache, std::shared_ptr<ContentDownloadTask> task,
                                 std::pair<types::WaiterSignal, types::Waiter> stop)
    : executor_(std::move(executor)),
      stack_(std::move(stack)),
      cache_(std::move(cache)),
      task_(task),
      context_(task ? task->context() : nullptr),
      stop_signal_(std::move(stop.first)),
      stop_waiter_(std::move(stop.second)),
      state_(Loading{}) {}

std::shared_ptr<ChunkDownloader> ChunkDownloader::create(std::weak_ptr<NdnStack> stack,
                                                         std::shared_ptr<cache::ChunkCache> cache,
                                                         std::shared_ptr<ContentDownloadTask> task) {
  auto live = stack.lock();
  if (!live) return nullptr;
  // Only the executor is taken from the locked stack. The downloader keeps the weak handle, so it
  // does not prolong the stack's life.
  return create(live->executor(), std::move(stack), std::move(cache), std::move(task));
}

std::shared_ptr<ChunkDownloader> ChunkDownloader::create(asio::any_io_executor executor,
                                                         std::weak_ptr<NdnStack> stack,
                                                         std::shared_ptr<cache::ChunkCache> cache,
                                                         std::shared_ptr<ContentDownloadTask> task) {
  std::shared_ptr<ChunkDownloader> core(new ChunkDownloader(executor, std::move(stack), std::move(cache),
                                                            std::move(task), types::WaiterSignal::make()));
  asio::co_spawn(executor, load_task(core), asio::detached);
  return core;
}

// Reads the state without the lock: the tasks that change it hold a strong handle while they do
// so, so none of them can be at work here. For the same reason a start or query in flight needs no
// handling, as its task would have kept the object alive.
ChunkDownloader::~ChunkDownloader() {
  SessionPtr running;
  if (auto* d = std::get_if<Downloading>(&state_)) {
    if (auto* s = std::get_if<SessionPtr>(&d->session)) running = *s;
  }
  if (running) {
    QLOG_INFO("{} canceled for drop", to_string());
    running->cancel_by_error(chunk_download::user_canceled(ErrorCode::UserCanceled));
  }
}

std::string ChunkDownloader::to_string() const { return "ChunkDownloader{chunk:" + cache_->chunk().to_string() + "}"; }

// An expired weak handle never comes back, so once this is true it stays true. A downloader
// created with a null task is abandoned from the start.
bool ChunkDownloader::abandoned() const { return task_.expired(); }

void ChunkDownloader::stop_locked() {
  if (!abandoned()) return;
  // A Loading downloader is stopped by its load task; a running session or a query or
  // start in flight is let to end first.
  auto* d = std::get_if<Downloading>(&state_);
  // Finished and Stopped leave here too, so a repeated call changes nothing. With NoSession but
  // query 7 pending, for example, nothing happens yet; decide_sources clears the query when its
  // answer arrives and calls this again.
  if (!d || !std::holds_alternative<NoSession>(d->session) || d->query) return;
  QLOG_INFO("{} stopped for task released", to_string());
  state_.emplace<Stopped>();
  stop_signal_.signal();
}

// ---- reports ----

uint32_t ChunkDownloader::calc_speed(uint64_t now) {
  // The shared lock guards the session slot, not the session's own figures. A slot in Starting
  // counts as no session and reports 0.
  std::shared_lock lk(mu_);
  if (auto* d = std::get_if<Downloading>(&state_))
    if (auto* s = std::get_if<SessionPtr>(&d->session)) return (*s)->calc_speed(now);
  return 0;
}

uint32_t ChunkDownloader::cur_speed() const {
  std::shared_lock lk(mu_);
  if (auto* d = std::get_if<Downloading>(&state_))
    if (auto* s = std::get_if<SessionPtr>(&d->session)) return (*s)->cur_speed();
  return 0;
}

uint32_t ChunkDownloader::average_speed() const {
  std::shared_lock lk(mu_);
  if (auto* d = std::get_if<Downloading>(&state_))
    if (auto* s = std::get_if<SessionPtr>(&d->session)) return (*s)->average_speed();
  return 0;
}

bool ChunkDownloader::is_finished() const {
  std::shared_lock lk(mu_);
  return std::holds_alternative<Finished>(state_);
}

bool ChunkDownloader::is_stopped() const {
  std::shared_lock lk(mu_);
  return std::holds_alternative<Stopped>(state_);
}

std::string ChunkDownloader::op_string(const Op& op) {
  if (std::holds_alternative<NoOp>(op)) return "None";
  if (auto* d = std::get_if<TrigerDrain>(&op)) return "TrigerDrain(" + std::to_string(d->update_at) + ")";
  if (auto* s = std::get_if<StartSession>(&op))
    return fmt::format("StartSession({}, {}, {})", s->source.to_string(), s->update_at, s->op);
  // The other three alternatives have been ruled out above, so this get cannot throw.
  const auto& q = std::get<QueryContext>(op);
  return fmt::format("QueryContext({}, {}, {})", q.filter.to_string(), q.limit, q.op);
}

// ---- decisions ----

DownloadSourceFilter ChunkDownloader::idle_filter(const Downloading& d) const {
  // Nothing takes entries out of `canceled`, so a target given up once stays excluded from the
  // later queries of this downloader. Two canceled sessions on one target list it twice.
  DownloadSourceFilter f;
  std::vector<DeviceId> excluded;
  excluded.reserve(d.canceled.size());
  for (const auto& s : d.canceled) excluded.push_back(s->source().target);
  f.exclude_target = std::move(excluded);
  // Any stream cutting: the whole stream of this chunk, filled, which is the form a
  // cutting's covers-check takes (every stream cutting without fixed values covers it).
  auto any = ChunkCodingDesc::stream().fill(cache_->chunk());
  // If fill fails, the unfilled stream description stands in, so the query is still restricted by
  // codec.
  f.include_codec = std::vector<ChunkCodingDesc>{any ? *any : ChunkCodingDesc::stream()};
  return f;
}

// Only decides and updates the state; the caller runs the op and the cancel after unlocking.
// Without a session, a source leads to a start and an empty answer to a drain. With a running
// session, the query asked for that session's own target and codec, so a non-empty answer keeps it
// and an empty one means it is no longer offered.
ChunkDownloader::Op ChunkDownloader::decide_sources(std::vector<DownloadSource> sources, uint64_t stamp, uint32_t q,
                                                    SessionPtr& cancel) {
  auto* d = std::get_if<Downloading>(&state_);
  if (!d) return NoOp{};
  // Only the answer to the outstanding query counts. With query 12 stored, an answer for 11 is
  // dropped and 12 stays pending.
  if (!d->query || *d->query != q) {
    QLOG_INFO("{} ignore queried sources for another query posted, op_id={}", to_string(), q);
    return NoOp{};
  }
  // Cleared before the branches below, because stop_locked refuses to stop while a query is set.
  d->query.reset();
  if (std::holds_alternative<NoSession>(d->session)) {
    // Recording the stamp keeps an idle downloader from asking again on each timer pass until the
    // context reports a different one.
    d->update_at = stamp;
    if (abandoned()) {
      // Nobody wants the chunk any more: start nothing new.
      stop_locked();
      return NoOp{};
    }
    // A Raptor cutting has no decoder here: the source counts as a refused session, so the
    // next pass excludes its target and asks again (no faster than a failed session).
    if (!sources.empty() && std::holds_alternative<ChunkCodingDesc::Raptor>(sources.front().codec_desc.value)) {
      const DownloadSource& bad = sources.front();
      QLOG_INFO("{} drop source of unsupported coding, op_id={}, source={}", to_string(), q, bad.to_string());
      d->session = DownloadSession::canceled(cache_->chunk(), SessionSource{bad.target_id(), bad.codec_desc},
                                             Error(ErrorCode::NotSupport, "raptor coding not supported"));
      // The recorded stamp does not hold up the retry: for a canceled session the timer pass asks
      // again without comparing stamps.
      return NoOp{};
    }
    if (!sources.empty()) {
      const uint32_t o = issue_op();
      // The slot is taken while the lock is still held, so a timer pass that runs before
      // start_task sees Starting and posts no second query. The op id lets start_task recognise
      // the slot as its own.
      d->session = Starting{o};
      return StartSession{std::move(sources.front()), stamp, o};
    }
    return TrigerDrain{stamp};
  }
  if (std::holds_alternative<Starting>(d->session)) {
    QLOG_INFO("{} ignore queried sources for another session starting, op_id={}", to_string(), q);
    return NoOp{};
  }
  SessionPtr s = std::get<SessionPtr>(d->session);
  d->update_at = stamp;
  if (!sources.empty()) return NoOp{};
  QLOG_INFO("{} cancel current session for context updated, op_id={}, session={}", to_string(), q, s->to_string());
  cancel = s;
  // Pushed before idle_filter runs below, so the replacement query already excludes the target
  // just given up.
  d->canceled.push_front(s);
  d->session = NoSession{};
  if (abandoned()) {
    stop_locked();
    return NoOp{};
  }
  const uint32_t o = issue_op();
  d->query = o;
  return QueryContext{idle_filter(*d), 1, o};
}

// Must be called without mu_, since the drain branch takes it.
void ChunkDownloader::execute(Op op) {
  if (auto* d = std::get_if<TrigerDrain>(&op)) {
    auto task = task_.lock();
    // The task is notified before the lock is taken. The strong handle lives on through
    // stop_locked, so a task that could be locked here does not count as released.
    if (task && context_) context_->on_drain(task, d->update_at);
    // An abandoned downloader stops at its first drain.
    std::unique_lock lk(mu_);
    stop_locked();
  } else if (auto* s = std::get_if<StartSession>(&op)) {
    asio::co_spawn(executor_, start_task(shared_from_this(), std::move(*s)), asio::detached);
  } else if (auto* q = std::get_if<QueryContext>(&op)) {
    asio::co_spawn(executor_, query_task(shared_from_this(), std::move(*q)), asio::detached);
  }
}

// ---- tasks ----

asio::awaitable<void> ChunkDownloader::load_task(std::shared_ptr<ChunkDownloader> self) {
  QLOG_INFO("{} begin load cache", self->to_string());
  auto cache = self->cache_;
  const bool whole = co_await cache->wait_loaded();
  uint64_t stamp = 0;
  if (!whole && self->context_) {
    auto ctx = self->context_;
    // Awaited before the lock is taken, so that the coroutine never suspends while holding mu_.
    // The stamp serves until the first answer brings its own.
    stamp = co_await ctx->update_at();
  }
  QueryContext first;
  {
    std::unique_lock lk(self->mu_);
    if (!std::holds_alternative<Loading>(self->state_)) co_return;
    // Checked before abandonment, so a whole cache ends in Finished even when the task is already
    // gone.
    if (whole) {
      QLOG_INFO("{} finished for cache exists", self->to_string());
      self->state_.emplace<Finished>();
      co_return;
    }
    if (self->abandoned() || !self->context_) {
      QLOG_INFO("{} stopped for task released", self->to_string());
      self->state_.emplace<Stopped>();
      self->stop_signal_.signal();
      co_return;
    }
    QLOG_INFO("{} enter downloading", self->to_string());
    // Must come before the first issue_op, which adds one to the seed: a seed of 41 makes the
    // first query 42.
    self->op_seq_.store(chunk_download::random_seed());
    Downloading d;
    d.update_at = stamp;
    const uint32_t q = self->issue_op();
    // Set before the value is moved into state_, so Downloading never becomes visible without its
    // pending query and a timer pass cannot post a second one.
    d.query = q;
    first = QueryContext{self->idle_filter(d), 1, q};
    self->state_.emplace<Downloading>(std::move(d));
  }
  // Spawned only once the state is Downloading, because finish_task changes no other state into
  // Finished; a wait that ended earlier would have no effect.
  asio::co_spawn(self->executor_, finish_task(self, self->cache_, self->stop_waiter_), asio::detached);
  co_await query_task(self, std::move(first));
}

asio::awaitable<void> ChunkDownloader::query_task(std::shared_ptr<ChunkDownloader> self, QueryContext q) {
  auto ctx = self->context_;
  // The awaitable is a named local: this compiler mishandles temporaries of a co_await
  // expression.
  auto asked = ctx->sources_of(q.filter, q.limit);
  // The lock is not held while waiting, so the state may change meanwhile. That is why the op id
  // travels with the answer into decide_sources.
  auto answer = co_await std::move(asked);
  QLOG_INFO("{} return sources from context, op_id={}, sources={}, update_at={}", self->to_string(), q.op,
            chunk_download::sources_string(answer.first), answer.second);
  Op op;
  SessionPtr given_up;
  {
    std::unique_lock lk(self->mu_);
    op = self->decide_sources(std::move(answer.first), answer.second, q.op, given_up);
  }
  // Done after unlocking and before execute, so the old session is canceled before the query for
  // its replacement goes out.
  if (given_up) given_up->cancel_by_error(chunk_download::user_canceled());
  QLOG_INFO("{} will exec op after queried source, query_id={}, next_op={}", self->to_string(), q.op, op_string(op));
  self->execute(std::move(op));
}

// Makes the session without the lock, then installs it only if the slot still waits for this op. A
// failure on the way becomes a canceled session instead of an error, so the slot always receives a
// session and the timer pass can treat the failure like any refused one.
asio::awaitable<void> ChunkDownloader::start_task(std::shared_ptr<ChunkDownloader> self, StartSession s) {
  QLOG_INFO("{} will start session, op_id={}", self->to_string(), s.op);
  const ChunkId chunk = self->cache_->chunk();
  // An unknown coding is requested as a stream. The form filled for this chunk is what the session
  // source records, and the timer pass later queries with it.
  ChunkCodingDesc desc = s.source.codec_desc.is_unknown() ? ChunkCodingDesc::stream() : s.source.codec_desc;
  SessionSource source{s.source.target_id(), desc};
  // Downloading is entered only with a context, so context_ is not null in this task or in
  // query_task.
  std::optional<std::string> referer = self->context_->referer();
  // Held until the coroutine ends: a task alive at this point cannot expire before the abandonment
  // check below.
  auto task = self->task_.lock();
  std::optional<std::string> group_path = task ? task->group_path() : std::nullopt;

  SessionPtr session;
  auto fail = [&](Error err) { session = DownloadSession::canceled(chunk, source, std::move(err)); };
  auto filled = desc.fill(chunk);
  auto stack = self->stack_.lock();
  if (!filled) {
    fail(filled.error());
  } else if (!stack || !stack->channel_manager()) {
    source.codec_desc = *filled;
    fail(chunk_download::user_canceled());
  } else {
    source.codec_desc = *filled;
    auto channel = stack->channel_manager()->create_channel(s.source.target);
    if (!channel) {
      fail(channel.error());
    } else {
      auto made = (*channel)->download(chunk, source, self->cache_->stream(), referer, group_path);
      if (made) {
        session = *made;
      } else {
        fail(made.error());
      }
    }
  }
  // The stack is needed only to make the session; letting go here keeps this task from prolonging
  // its life.
  stack.reset();

  bool start = false;
  {
    std::unique_lock lk(self->mu_);
    // If the chunk finished meanwhile there is no Downloading state, `start` stays false and the
    // new session is canceled below.
    auto* d = std::get_if<Downloading>(&self->state_);
    if (d && !self->abandoned()) {
      auto* starting = std::get_if<Starting>(&d->session);
      if (starting && starting->op == s.op) {
        d->session = session;
        start = true;
      }
    } else if (d) {
      // Abandoned while the session was being made: it is not started, and with nothing
      // running the downloader stops.
      if (auto* starting = std::get_if<Starting>(&d->session); starting && starting->op == s.op) {
        d->canceled.push_front(session);
        d->session = NoSession{};
      }
      self->stop_locked();
    }
  }
  if (start) {
    QLOG_INFO("{} will start session, op_id={}, session={}", self->to_string(), s.op, session->to_string());
    // Started only after it sits in the slot, and outside the lock, so the timer pass can already
    // find it.
    session->start(quil_base::async::mono_now_us());
  } else {
    session->cancel_by_error(chunk_download::user_canceled());
  }
  // The task hears of the session even when it was canceled instead of started. The stamp is that
  // of the answer which named the source.
  if (task) self->context_->on_new_session(task, session, s.update_at);
  co_return;
}

// Holds the cache and the stop waiter, not the downloader: the downloader's end (or its
// stop) wakes the wait, so neither the cache nor this task outlive it.
asio::awaitable<void> ChunkDownloader::finish_task(std::weak_ptr<ChunkDownloader> weak,
                                                   std::shared_ptr<cache::ChunkCache> cache, types::Waiter stop) {
  cache::AbortSource abort = [stop] { return chunk_download::wait_stop(stop); };
  const uint64_t len = cache->chunk().len();
  auto waiting = cache->wait_exists(0, len, abort);
  auto done = co_await std::move(waiting);
  if (!done) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  QLOG_INFO("{} finished", self->to_string());
  // Declared after `self`, so it unlocks before `self` can drop the last handle and destroy the
  // mutex.
  std::unique_lock lk(self->mu_);
  // A downloader that was stopped while the wait was ending stays Stopped.
  if (std::holds_alternative<Downloading>(self->state_)) self->state_.emplace<Finished>();
}

// Reads the context's stamp without the lock, then decides under it, and only when no query is
// pending, so at most one is outstanding. An idle slot asks when the stamp changed, a running
// session is rechecked when it changed, and a canceled one is replaced at once. Starting is left
// alone.
asio::awaitable<uint32_t> ChunkDownloader::on_schedule(uint64_t) {
  // Keeps the downloader alive across the suspension below.
  auto self = shared_from_this();
  uint64_t u = 0;
  {
    std::shared_lock lk(mu_);
    if (!std::holds_alternative<Downloading>(state_)) co_return 0;
  }
  if (context_) {
    auto ctx = context_;
    u = co_await ctx->update_at();
  }
  uint32_t speed = 0;
  Op op = NoOp{};
  {
    std::unique_lock lk(mu_);
    auto* d = std::get_if<Downloading>(&state_);
    // Checked again because the download may have finished while the stamp was awaited.
    if (!d) co_return 0;
    // Taken before the slot can change below, so a session retired in this pass still reports its
    // speed once.
    if (auto* s = std::get_if<SessionPtr>(&d->session)) speed = (*s)->cur_speed();
    if (!d->query) {
      if (std::holds_alternative<NoSession>(d->session)) {
        if (abandoned()) {
          stop_locked();
        } else if (u != d->update_at) {
          const uint32_t o = issue_op();
          d->query = o;
          op = QueryContext{idle_filter(*d), 1, o};
        }
      } else if (auto* sp = std::get_if<SessionPtr>(&d->session)) {
        SessionPtr s = *sp;
        const auto st = s->state();
        if (st.is_downloading()) {
          if (u != d->update_at && !abandoned()) {
            const uint32_t o = issue_op();
            d->query = o;
            DownloadSourceFilter f;
            std::vector<DeviceId> excluded;
            for (const auto& c : d->canceled) excluded.push_back(c->source().target);
            f.exclude_target = std::move(excluded);
            // Asks whether the current source is still offered, by narrowing to its target and
            // coding. An empty answer makes decide_sources give the session up.
            f.include_target = std::vector<DeviceId>{s->source().target};
            f.include_codec = std::vector<ChunkCodingDesc>{s->source().codec_desc};
            op = QueryContext{std::move(f), 1, o};
          }
        } else if (st.is_canceled()) {
          d->canceled.push_front(s);
          d->session = NoSession{};
          if (abandoned()) {
            // An abandoned downloader stops at its first failed session.
            stop_locked();
          } else {
            const uint32_t o = issue_op();
            d->query = o;
            op = QueryContext{idle_filter(*d), 1, o};
          }
        }
      }
    }
  }
  // Runs after the lock's scope has closed, as execute may lock again; with NoOp it does nothing.
  execute(std::move(op));
  co_return speed;
}

}  // namespace quil_zav::ndn::chunk
