#include "quil_zav/ndn/stack.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/channel.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/upload/group.h"
#include "quil_zav/utils/timer.h"

namespace quil_zav::ndn {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::stack";
using quil_base::Error;
using quil_base::ErrorCode;

uint64_t node_now() { return quil_base::base::time::node_time_now(); }

void answer(const std::shared_ptr<channel::Channel>& ch, const channel::Interest& interest, ErrorCode code) {
  channel::RespInterest resp;
  resp.session_id = interest.session_id;
  resp.chunk = interest.chunk;
  resp.err = code;
  ch->resp_interest(resp);
}
}  // namespace

// ---- DefaultNdnEventHandler ----

asio::awaitable<quil_base::Result<void>> DefaultNdnEventHandler::on_interest(std::shared_ptr<NdnStack> stack,
                                                                             channel::Interest interest,
                                                                             std::shared_ptr<channel::Channel> ch) {
  if (!stack || !ch) co_return quil_base::err(ErrorCode::Interrupted, "user canceled");
  const auto& chunks = stack->chunk_manager();

  // Only chunks held here are served: the store's, or one whose live cache verified it
  // whole. The store is asked before any cache is made, so an Interest for an unknown id
  // allocates nothing.
  auto store = chunks->store();
  auto exists_op = store->exists(interest.chunk);
  const bool in_store = co_await std::move(exists_op);
  std::shared_ptr<chunk::cache::ChunkCache> cache;
  if (!in_store) {
    cache = chunks->cache_of(interest.chunk);
    if (!cache || !cache->stream()->readable()) {
      QLOG_DEBUG("{} ignore {} for chunk not held", ch->to_string(), interest.to_string());
      answer(ch, interest, ErrorCode::NotFound);
      co_return quil_base::err(ErrorCode::NotFound, "chunk not exists");
    }
  }

  auto filled = interest.prefer_type.fill(interest.chunk);
  if (!filled) {
    answer(ch, interest, filled.error().code());
    co_return std::unexpected(std::move(filled.error()));
  }
  if (filled->is_unknown()) {
    answer(ch, interest, ErrorCode::NotSupport);
    co_return quil_base::err(ErrorCode::NotSupport, "unknown coding");
  }

  if (!cache) {
    cache = chunks->create_cache(interest.chunk);
    auto load_op = cache->wait_loaded();
    const bool loaded = co_await std::move(load_op);
    if (!loaded && !cache->stream()->readable()) {
      answer(ch, interest, ErrorCode::NotFound);
      co_return quil_base::err(ErrorCode::NotFound, "chunk not exists");
    }
  }

  auto encoder = cache->stream()->create_encoder(*filled);
  if (!encoder) {
    answer(ch, interest, encoder.error().code());
    co_return std::unexpected(std::move(encoder.error()));
  }
  auto session = ch->upload(interest.chunk, interest.session_id, *filled, std::move(*encoder));
  if (!session) co_return std::unexpected(std::move(session.error()));

  auto filed = UploadGroup::add_task_by_path(*stack->roots(), {}, *session);
  if (!filed) {
    // Not in the tree, it would upload unseen: end it.
    (*session)->cancel_upload(filed.error());
    co_return std::unexpected(std::move(filed.error()));
  }
  co_return quil_base::Result<void>{};
}

quil_base::Result<void> DefaultNdnEventHandler::on_unmatched_piece_data(std::shared_ptr<NdnStack>,
                                                                        const channel::PieceData&,
                                                                        std::shared_ptr<channel::Channel>) {
  return quil_base::err(ErrorCode::Interrupted, "no session downloading");
}

// ---- NdnStack ----

NdnStack::NdnStack(NdnHostParts parts, NdnConfig config, asio::any_io_executor ex, DeviceId local)
    : host_(std::move(parts.host)),
      datagrams_(std::move(parts.datagrams)),
      config_(std::move(config)),
      executor_(std::move(ex)),
      local_(local) {}

quil_base::Result<std::shared_ptr<NdnStack>> NdnStack::build(NdnHostParts parts, NdnConfig config,
                                                            std::shared_ptr<chunk::ChunkReader> store,
                                                            std::shared_ptr<NdnEventHandler> handler) {
  if (auto v = config.validate(); !v) return std::unexpected(std::move(v.error()));
  auto host = parts.host.lock();
  if (!host) return quil_base::err(ErrorCode::ErrorState, "stack is gone");
  if (!parts.datagrams) return quil_base::err(ErrorCode::InvalidParam, "no datagram manager");

  auto self = std::shared_ptr<NdnStack>(new NdnStack(std::move(parts), std::move(config), host->executor(),
                                                     host->local_device_id()));
  if (!store) store = chunk::MemChunkStore::create();
  self->handler_ = handler ? std::move(handler) : std::make_shared<DefaultNdnEventHandler>();
  self->chunks_ = chunk::ChunkManager::create(self->executor_, self->local_.object_id(), std::move(store),
                                              self->config_.raw_cache_capacity);
  self->chunks_->set_stack(self);
  auto channels = channel::ChannelManager::create(self);
  if (!channels) return std::unexpected(std::move(channels.error()));
  self->channels_ = std::move(*channels);
  self->roots_ = TaskRoots::create(self->config_.channel.speed);
  return self;
}

std::shared_ptr<quil_zav::tunnel::TunnelManager> NdnStack::tunnel_manager() const {
  auto h = host_.lock();
  return h ? h->tunnel_manager() : nullptr;
}

void NdnStack::start_timer() {
  if (stopped_.load() || timer_started_.exchange(true)) return;
  asio::co_spawn(executor_, timer_task(shared_from_this()), asio::detached);
}

void NdnStack::stop() {
  if (stopped_.exchange(true)) return;
  if (channels_) channels_->stop();
}

microseconds NdnStack::tick_delay(uint64_t cost_us, microseconds tick) {
  const uint64_t t = tick.count() > 0 ? uint64_t(tick.count()) : 0;
  return cost_us >= t ? microseconds{0} : microseconds{int64_t(t - cost_us)};
}

void NdnStack::set_tick_observer(std::function<void(uint64_t)> observer) {
  std::lock_guard lk(observer_mu_);
  observer_ = std::move(observer);
}

asio::awaitable<void> NdnStack::timer_task(std::shared_ptr<NdnStack> self) {
  // Held weakly between ticks: dropping the stack ends the task.
  std::weak_ptr<NdnStack> weak = self;
  const microseconds tick = self->config_.tick;
  self.reset();
  for (;;) {
    uint64_t cost = 0;
    {
      auto s = weak.lock();
      if (!s || s->stopped_.load()) co_return;
      const uint64_t t0 = node_now();
      s->on_tick(t0);
      const uint64_t t1 = node_now();
      cost = t1 > t0 ? t1 - t0 : 0;
    }
    const microseconds delay = tick_delay(cost, tick);
    if (delay.count() > 0) {
      auto sleep = utils::sleep_for(delay);
      co_await std::move(sleep);
    } else {
      // Let other work on the executor run between back-to-back ticks.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

void NdnStack::on_tick(uint64_t now) {
  const uint64_t last = last_maintain_.load();
  if (now > last && now - last > uint64_t(config_.maintain_interval.count())) {
    channels_->calc_speed(now);
    roots_->download_root->calc_speed(now);
    roots_->upload_root->calc_speed(now);
    chunks_->on_schedule(now);
    last_maintain_.store(now);
    ++maintains_;
  }
  channels_->on_tick(now);
  ++ticks_;
  std::function<void(uint64_t)> observer;
  {
    std::lock_guard lk(observer_mu_);
    observer = observer_;
  }
  if (observer) observer(now);
}

}  // namespace quil_zav::ndn
