/*
 * Keeps a map from remote device to channel and feeds it from three sides: datagrams that a
 * coroutine takes off the bound port, raw packages the tunnel layer passes in, and the periodic
 * ticks. A datagram from a remote without a channel makes one if the tunnel manager already has a
 * container for it; a raw package does not. calc_speed also retires channels that nobody else
 * holds, judging by the shared pointer's count, so holding a channel pointer is what keeps its
 * entry. stop signals the coroutine first, then closes the channels and gives the port back.
 */
#include "quil_zav/ndn/channel/manager.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/stack.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn::channel {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::channel::manager";
}  // namespace

ChannelManager::ChannelManager(std::weak_ptr<NdnStack> stack, datagram::DatagramTunnelGuard tunnel, DeviceId local)
    : stack_(std::move(stack)), tunnel_(std::move(tunnel)), local_(local) {}

// The guard from the bind goes to both the manager and the receive task, and the task gets the
// manager only as a weak pointer, so the running coroutine does not keep it alive. `stop_` is set
// before the task is spawned, so a stop can reach it from its first wait on.
Result<std::shared_ptr<ChannelManager>> ChannelManager::create(std::weak_ptr<NdnStack> stack) {
  auto s = stack.lock();
  if (!s) return quil_base::err(ErrorCode::ErrorState, "stack is gone");
  if (!s->datagram_manager()) return quil_base::err(ErrorCode::InvalidParam, "no datagram manager");
  auto bound = s->datagram_manager()->bind_reserved(kNdnVport);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto self = std::shared_ptr<ChannelManager>(new ChannelManager(stack, *bound, s->local_device_id()));
  auto [signal, waiter] = types::WaiterSignal::make();
  self->stop_.emplace(std::move(signal));
  asio::co_spawn(s->executor(), receive_task(self, *bound, std::move(waiter)), asio::detached);
  return self;
}

void ChannelManager::stop() {
  {
    std::lock_guard lk(stop_mu_);
    if (stop_) {
      stop_->signal();
      stop_.reset();
    }
  }
  // Running sessions hold their channel: end them so nothing outlives the stack.
  std::map<DeviceId, Entry> taken;
  {
    std::unique_lock lk(mu_);
    // Swapped out so that close runs without `mu_`; the entries and their container guards live
    // until this function returns, after the port is unbound.
    taken.swap(channels_);
  }
  for (auto& [id, e] : taken) e.channel->close();
  if (auto s = stack_.lock(); s && s->datagram_manager()) s->datagram_manager()->unbind(kNdnVport);
}

// While waiting, the task holds only a weak pointer. `self` lives for the delivery of one batch,
// and a manager found gone ends the loop.
asio::awaitable<void> ChannelManager::receive_task(std::weak_ptr<ChannelManager> weak,
                                                   datagram::DatagramTunnelGuard tunnel, types::Waiter stop) {
  for (;;) {
    if (stop.fired()) co_return;
    std::vector<datagram::ReceivedDatagram> batch;
    try {
      auto raced = quil_base::async::race(tunnel.recv_v(), stop.wait());
      auto r = co_await std::move(raced);
      if (r.index() != 0) co_return;
      batch = std::move(std::get<0>(r));
    } catch (...) {
      // A receive error is dropped; the wait repeats.
      if (stop.fired()) co_return;
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;
    for (const auto& d : batch) self->on_received(d);
  }
}

void ChannelManager::on_received(const datagram::ReceivedDatagram& datagram) {
  const DeviceId& remote = datagram.source.remote;
  auto ch = channel_of(remote);
  if (!ch) {
    auto stack = stack_.lock();
    auto tm = stack ? stack->tunnel_manager() : nullptr;
    if (!tm) return;
    // Only a lookup: a remote the tunnel layer does not know is dropped, not given a container.
    // The container also supplies the device description that create_channel needs.
    auto guard = tm->container_of(remote);
    if (!guard) {
      QLOG_DEBUG("{} drop datagram from {} for no container", to_string(), remote.to_string());
      return;
    }
    auto made = create_channel((*guard)->remote_device());
    if (!made) {
      QLOG_DEBUG("{} drop datagram from {}: {}", to_string(), remote.to_string(), made.error().to_string());
      return;
    }
    ch = std::move(*made);
  }
  if (auto r = ch->on_datagram(datagram); !r)
    QLOG_DEBUG("{} datagram from {} refused: {}", ch->to_string(), remote.to_string(), r.error().to_string());
}

std::shared_ptr<Channel> ChannelManager::channel_of(const DeviceId& remote) const {
  std::shared_lock lk(mu_);
  auto it = channels_.find(remote);
  return it == channels_.end() ? nullptr : it->second.channel;
}

Result<std::shared_ptr<Channel>> ChannelManager::create_channel(const protocol::SharedDevice& remote) {
  const DeviceId id = remote.id();
  if (id == local_) return quil_base::err(ErrorCode::InvalidInput, "remote is self");
  auto stack = stack_.lock();
  if (!stack) return quil_base::err(ErrorCode::Interrupted, "user canceled");
  auto tm = stack->tunnel_manager();
  if (!tm) return quil_base::err(ErrorCode::ErrorState, "no tunnel manager");
  // The container first, outside the lock: two first contacts get the same one.
  auto guard = tm->create_container(remote);
  std::unique_lock lk(mu_);
  // Looked up again under the exclusive lock, as another caller may have added the entry since.
  // Whoever comes second gets the first one's channel, and its own guard is released on return.
  if (auto it = channels_.find(id); it != channels_.end()) return it->second.channel;
  auto ch = Channel::create(stack_, guard.container(), tunnel_);
  if (!ch) return quil_base::err(ErrorCode::Interrupted, "user canceled");
  QLOG_INFO("{} create channel on {}", to_string(), id.to_string());
  channels_.emplace(id, Entry{std::nullopt, ch, std::move(guard)});
  return ch;
}

Result<void> ChannelManager::on_raw_data(std::span<const uint8_t> data, protocol::PackageCommand,
                                         const std::shared_ptr<quil_zav::tunnel::TunnelContainer>& container,
                                         const quil_zav::tunnel::DynamicTunnel& via) {
  if (!container) return quil_base::err(ErrorCode::InvalidParam, "no container");
  auto ch = channel_of(container->remote());
  if (!ch) return quil_base::err(ErrorCode::NotFound, "channel not exists");
  return ch->on_raw_data(data, via);
}

void ChannelManager::on_tick(uint64_t now) {
  std::vector<std::shared_ptr<Channel>> snapshot;
  {
    std::shared_lock lk(mu_);
    snapshot.reserve(channels_.size());
    for (const auto& [id, e] : channels_) snapshot.push_back(e.channel);
  }
  // The snapshot's references keep each channel alive through its tick even if its entry is erased
  // meanwhile.
  for (const auto& ch : snapshot) ch->on_tick(now);
}

void ChannelManager::calc_speed(uint64_t now) {
  std::vector<std::shared_ptr<Channel>> removed;
  std::unique_lock lk(mu_);
  std::vector<DeviceId> remove;
  for (auto& [id, e] : channels_) {
    e.channel->calc_speed(now);
    // A count of 1 is the map's own reference. The first unused pass sets the expiry, a pass after
    // that time removes the entry, and a pass that sees another holder clears it. With an idle
    // time of 60 and a first unused pass at 1000, the expiry is 1060: a pass at 1060 keeps the
    // channel, one at 1061 removes it.
    if (e.channel.use_count() > 1) {
      e.expire_at.reset();
    } else if (!e.expire_at) {
      e.expire_at = now + uint64_t(e.channel->config().idle_time.count());
    } else if (*e.expire_at < now) {
      QLOG_INFO("{} expired at {}", e.channel->to_string(), *e.expire_at);
      remove.push_back(id);
    }
  }
  // Erased in a second loop, since erasing inside the range-for would invalidate its iterator.
  for (const auto& id : remove) {
    QLOG_INFO("{} will remove channel for not used, channel={}", to_string(), id.to_string());
    auto it = channels_.find(id);
    removed.push_back(std::move(it->second.channel));
    channels_.erase(it);
  }
  lk.unlock();
  // Released outside the lock.
  removed.clear();
}

std::string ChannelManager::statistic() const {
  std::shared_lock lk(mu_);
  size_t u = 0, d = 0;
  for (const auto& [id, e] : channels_) {
    u += e.channel->upload_session_count();
    d += e.channel->download_session_count();
  }
  return "ChannelCount: " + std::to_string(channels_.size()) + ", UploadSessionCount:" + std::to_string(u) +
         ", DownloadSessionCount:" + std::to_string(d);
}

std::string ChannelManager::to_string() const { return "ChannelManager:{local:" + local_.to_string() + "}"; }

size_t ChannelManager::channel_count() const {
  std::shared_lock lk(mu_);
  return channels_.size();
}

// The value changes only when calc_speed runs, so a channel whose last user has just left still
// shows none until the next pass.
std::optional<uint64_t> ChannelManager::expire_at(const DeviceId& remote) const {
  std::shared_lock lk(mu_);
  auto it = channels_.find(remote);
  return it == channels_.end() ? std::nullopt : it->second.expire_at;
}

}  // namespace quil_zav::ndn::channel
