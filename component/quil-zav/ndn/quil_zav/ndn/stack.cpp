/*
 * Assembles the stack's managers and drives them with a periodic timer. build() checks its inputs,
 * constructs the object and fills in its members; on_tick() uses those members without null
 * checks, so a stack must have come out of build() before it ticks. start_timer() spawns
 * timer_task(), which calls on_tick() and then sleeps for what is left of the interval. stop()
 * sets a flag that the loop reads before each tick, and the loop also ends once nobody else owns
 * the stack.
 */
#include "quil_zav/ndn/stack.h"

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/channel.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/upload/group.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::stack";
using quil_base::Error;
using quil_base::ErrorCode;
}  // namespace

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
  if (!config.raw_cache_path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.raw_cache_path, ec);
    // The folder test decides, not the error code of create_directories: a folder that already
    // exists passes, a plain file at that path is refused.
    if (!std::filesystem::is_directory(config.raw_cache_path, ec))
      return quil_base::err(ErrorCode::InvalidParam, "chunk.raw_cache_path is not a folder: " + config.raw_cache_path);
  }

  auto self = std::shared_ptr<NdnStack>(new NdnStack(std::move(parts), std::move(config), host->executor(),
                                                     host->local_device_id()));
  if (!store) store = chunk::MemChunkStore::create();
  self->handler_ = handler ? std::move(handler) : std::make_shared<DefaultNdnEventHandler>();
  self->chunks_ = chunk::ChunkManager::create(self->executor_, self->local_.object_id(), std::move(store),
                                              self->config_.raw_cache_capacity, self->config_.raw_cache_path);
  self->chunks_->set_stack(self);
  // The channel manager receives self with the handler and chunk manager already in place, while
  // roots_ is still null.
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
  // stopped_ is tested first, so a call after stop() spawns nothing; the exchange lets just one of
  // several concurrent calls through.
  if (stopped_.load() || timer_started_.exchange(true)) return;
  asio::co_spawn(executor_, timer_task(shared_from_this()), asio::detached);
}

void NdnStack::stop() {
  if (stopped_.exchange(true)) return;
  if (channels_) channels_->stop();
}

microseconds NdnStack::tick_delay(uint64_t cost_us, microseconds tick) {
  // A negative tick counts as 0. With a tick of 10000 us, a cost of 3000 leaves 7000 and a cost of
  // 12000 leaves 0; the comparison keeps the unsigned subtraction from wrapping.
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
  // Copied while self is still held, because config_ goes away with the stack.
  const microseconds tick = self->config_.tick;
  self.reset();
  for (;;) {
    uint64_t cost = 0;
    {
      // This strong reference ends with the block, so the sleep below does not keep the stack
      // alive.
      auto s = weak.lock();
      if (!s || s->stopped_.load()) co_return;
      const uint64_t t0 = quil_base::async::mono_now_us();
      s->on_tick(t0);
      const uint64_t t1 = quil_base::async::mono_now_us();
      cost = t1 > t0 ? t1 - t0 : 0;
    }
    const microseconds delay = tick_delay(cost, tick);
    if (delay.count() > 0) {
      auto sleep = quil_base::async::sleep_for(delay);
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
  // The first test keeps now - last from wrapping. The second is strict: with an interval of 1000
  // and a last pass at 5000, a tick at 6000 runs no pass and one at 6001 does.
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
    // Copied under the lock but called after its release, so an observer may itself call
    // set_tick_observer() without deadlocking on observer_mu_.
    observer = observer_;
  }
  if (observer) observer(now);
}

}  // namespace quil_zav::ndn
