#include "quil_zav/sn/client/ping/clients.h"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_base/base/panic.h"
#include "quil_zav/dht/node.h"

namespace quil_zav::sn::client::ping {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::sn::client::ping::clients";
using protocol::PackageBox;
using protocol::SnCalled;
using protocol::SnCalledResp;
using protocol::SnPingResp;

}  // namespace

namespace ping_clients {
namespace {

using ClientsState = PingClients_State;
}  // namespace
}  // namespace ping_clients

std::shared_ptr<PingClients> PingClients::make(std::weak_ptr<SnClientHost> stack,
                                               std::shared_ptr<tunnel::TempSeqGenerator> gen_seq,
                                               std::shared_ptr<interface::NetListener> net_listener,
                                               std::shared_ptr<SnCache> cache, std::vector<Device> sn_list,
                                               Device local) {
  auto host = stack.lock();
  if (!host) quil_base::panic("PingClients::make without a stack");
  const DeviceId local_id = host->local_device_id();
  return std::shared_ptr<PingClients>(new PingClients(std::move(stack), std::move(gen_seq), std::move(net_listener),
                                                      std::move(cache), std::move(sn_list), std::move(local),
                                                      local_id));
}

PingClients::PingClients(std::weak_ptr<SnClientHost> stack, std::shared_ptr<tunnel::TempSeqGenerator> gen_seq,
                         std::shared_ptr<interface::NetListener> net_listener, std::shared_ptr<SnCache> cache,
                         std::vector<Device> sn_list, Device local, DeviceId local_id)
    : stack_(std::move(stack)),
      gen_seq_(std::move(gen_seq)),
      net_listener_(std::move(net_listener)),
      cache_(std::move(cache)),
      sn_list_(std::move(sn_list)),
      local_(std::move(local)),
      local_id_(local_id),
      text_("PingClients{local:" + local_id.to_string() + "}") {
  std::vector<dht::SortEntry> entries;
  for (size_t i = 0; i < sn_list_.size(); ++i) {
    auto id = quil_base::objects::object_impl::device_id(sn_list_[i].desc);
    if (!id) {
      QLOG_WARN("{} ignore sn without device id, err={}", text_, id.error().to_string());
      continue;
    }
    entries.push_back({i, *id});
  }
  dht::sort_by_distance(entries, local_id_);
  for (const auto& e : entries) sn_order_.emplace_back(e.index, e.id);
}

std::string PingClients::to_string() const { return text_; }

ClientHandle PingClients::current_client() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ping_clients::ClientsState::Connecting>(&state_)) return c->client;
  if (auto* o = std::get_if<ping_clients::ClientsState::Online>(&state_)) return o->client;
  return nullptr;
}

Device PingClients::local_device() const {
  if (auto c = current_client()) return c->local();
  return local_;
}

PingClientsStatus PingClients::status() const {
  std::shared_lock l(mu_);
  return PingClientsStatus(state_.index());
}

void PingClients::on_ping_resp(const SnPingResp& resp, const DeviceId& box_remote, const Endpoint& from,
                               const std::shared_ptr<interface::UdpInterface>& iface) {
  QLOG_INFO("{} ping-resp, sn: {}/{}, seq: {}.", text_, resp.sn_peer_id, from, resp.seq.debug_string());
  auto client = current_client();
  if (!client || client->sn_id() != resp.sn_peer_id) {
    QLOG_WARN("{} ping-resp, sn: {}/{} not found, maybe is stopped.", text_, resp.sn_peer_id, from);
    return;
  }
  // Only the SN itself holds the key its answers come under.
  if (box_remote != resp.sn_peer_id) {
    QLOG_DEBUG("{} ignore ping-resp for sn {} in a box from {}", text_, resp.sn_peer_id, box_remote);
    return;
  }
  client->on_ping_resp(resp, from, iface);
}

void PingClients::on_called(const SnCalled& called, const PackageBox& received, const Endpoint& from,
                            const std::shared_ptr<interface::UdpInterface>& iface) {
  QLOG_INFO("{} called, called: {}", text_, called.debug_string());
  auto stack = stack_.lock();
  if (!stack) return;
  if (called.to_peer_id != local_id_) {
    QLOG_WARN("{} called, recv called to other: {}.", text_, called.to_peer_id);
    return;
  }
  ClientHandle client;
  {
    std::shared_lock l(mu_);
    if (auto* o = std::get_if<ping_clients::ClientsState::Online>(&state_); o && o->client->sn_id() == called.sn_peer_id) client = o->client;
  }
  if (!client) {
    QLOG_WARN("{} the sn maybe is removed when recv called-req. from {}", text_, called.sn_peer_id);
    return;
  }
  if (received.remote() != called.sn_peer_id || !client->is_sn_endpoint(from)) {
    QLOG_DEBUG("{} ignore called for sn {} from {} in a box from {}", text_, called.sn_peer_id, from,
               received.remote());
    return;
  }
  if (iface) {
    PackageBox resp(received.remote(), received.key());
    resp.push(SnCalledResp{called.seq, called.sn_peer_id, 0});
    (void)iface->send_box_to({}, resp, from);
  }
  if (auto handoff = stack->called_handoff()) {
    if (auto r = handoff(called, received); !r) QLOG_DEBUG("{} called hand-off failed, err={}", text_, r.error().to_string());
  }
}

void PingClients::on_time_escape(uint64_t now) {
  if (auto c = current_client()) c->on_time_escape(now);
}

Result<ClientHandle> PingClients::make_client(size_t order_pos, const Device& local) {
  const size_t index = sn_order_[order_pos].first;
  auto stack = stack_.lock();
  if (!stack) return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
  const auto& cfg = stack->sn_ping_config();
  return PingClient::make(stack_, PingClientParams{.gen_seq = gen_seq_,
                                                       .net_listener = net_listener_,
                                                       .cache = cache_,
                                                       .sn = sn_list_[index],
                                                       .local = local,
                                                       .resend_interval = cfg.resend_interval,
                                                       .resp_timeout = cfg.resp_timeout,
                                                       .ping_interval = cfg.ping_interval});
}

void PingClients::start() {
  ClientHandle client;
  {
    std::unique_lock l(mu_);
    auto* i = std::get_if<ping_clients::ClientsState::Init>(&state_);
    if (!i || sn_order_.empty()) return;
    client = advance_locked(sn_order_.size() - 1, 0, local_, i->waiters.take());
  }
  if (client) run_client(client);
}

// Under the lock: a Connecting state for the SN after `pos`, or Stopped once `tried`
// SNs failed in this pass. Returns the client to run.
ClientHandle PingClients::advance_locked(size_t pos, size_t tried, const Device& local, types::WaiterList waiters) {
  while (tried < sn_order_.size()) {
    const size_t next = (pos + 1) % sn_order_.size();
    ++tried;
    auto made = make_client(next, local);
    if (made) {
      QLOG_INFO("{} connecting sn {}", text_, sn_order_[next].second);
      state_ = ping_clients::ClientsState::Connecting{std::move(waiters), *made, next, tried};
      return *made;
    }
    QLOG_WARN("{} make client for sn {} failed, err={}", text_, sn_order_[next].second, made.error().to_string());
    pos = next;
  }
  QLOG_ERROR("{} every sn failed, stopped", text_);
  state_ = ping_clients::ClientsState::Stopped{};
  waiters.wake();
  return nullptr;
}

void PingClients::run_client(const ClientHandle& client) {
  auto stack = stack_.lock();
  if (!stack) return;
  asio::co_spawn(
      stack->executor(),
      [self = shared_from_this(), client]() -> asio::awaitable<void> {
        auto status = co_await client->wait_online();
        self->on_client_status(client, status);
      },
      asio::detached);
}

void PingClients::on_client_status(const ClientHandle& client, const Result<SnStatus>& status) {
  types::WaiterList to_wake;
  ClientHandle next;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<ping_clients::ClientsState::Connecting>(&state_);
    if (!c || c->client != client) return;
    if (status && *status == SnStatus::Online) {
      QLOG_INFO("{} online at sn {}", text_, client->sn_id());
      to_wake = c->waiters.take();
      state_ = ping_clients::ClientsState::Online{types::WaiterList{}, client, c->order_pos};
    } else {
      const size_t pos = c->order_pos, tried = c->tried;
      next = advance_locked(pos, tried, client->local(), c->waiters.take());
    }
  }
  to_wake.wake();
  if (next) {
    client->stop();
    run_client(next);
  } else if (status && *status == SnStatus::Online) {
    // Watch for the client going Offline later: its own timeout decides that.
    std::weak_ptr<PingClients> weak = weak_from_this();
    std::weak_ptr<PingClient> wc = client;
    auto stack = stack_.lock();
    if (!stack) return;
    asio::co_spawn(
        stack->executor(),
        [weak, wc]() -> asio::awaitable<void> {
          auto c = wc.lock();
          if (!c) co_return;
          co_await c->wait_offline();
          if (auto self = weak.lock()) self->on_client_offline(wc);
        },
        asio::detached);
  }
}

void PingClients::on_client_offline(const std::weak_ptr<PingClient>& weak_client) {
  auto client = weak_client.lock();
  if (!client) return;
  ClientHandle next;
  {
    std::unique_lock l(mu_);
    auto* o = std::get_if<ping_clients::ClientsState::Online>(&state_);
    if (!o || o->client != client) return;
    QLOG_WARN("{} offline at sn {}", text_, client->sn_id());
    next = advance_locked(o->order_pos, 0, client->local(), o->waiters.take());
  }
  if (next) run_client(next);
}

asio::awaitable<Result<SnStatus>> PingClients::wait_online() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock l(mu_);
    if (std::holds_alternative<ping_clients::ClientsState::Init>(state_))
      co_return std::unexpected(Error(ErrorCode::ErrorState, "ping clients not started"));
    if (std::holds_alternative<ping_clients::ClientsState::Online>(state_)) co_return SnStatus::Online;
    if (std::holds_alternative<ping_clients::ClientsState::Stopped>(state_))
      co_return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
    waiter = std::get<ping_clients::ClientsState::Connecting>(state_).waiters.new_waiter();
  }
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
  std::shared_lock l(mu_);
  if (std::holds_alternative<ping_clients::ClientsState::Online>(state_)) co_return SnStatus::Online;
  if (std::holds_alternative<ping_clients::ClientsState::Connecting>(state_)) co_return SnStatus::Offline;
  co_return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
}

void PingClients::stop() {
  ClientHandle client;
  types::WaiterList to_wake;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ping_clients::ClientsState::Connecting>(&state_)) {
      client = c->client;
      to_wake = c->waiters.take();
    } else if (auto* o = std::get_if<ping_clients::ClientsState::Online>(&state_)) {
      client = o->client;
      to_wake = o->waiters.take();
    } else if (auto* i = std::get_if<ping_clients::ClientsState::Init>(&state_)) {
      to_wake = i->waiters.take();
    }
    state_ = ping_clients::ClientsState::Stopped{};
  }
  to_wake.wake();
  if (client) client->stop();
}

}  // namespace quil_zav::sn::client::ping
