// The TCP tunnel's accepted connections (the first box of a connection the remote
// opened, and the answer to its SynTunnel) and its keep-alive.
#include "quil_zav/tunnel/tcp_parts.h"

namespace quil_zav::tunnel {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::tcp";

using quil_base::ErrorCode;
using quil_base::err;
using interface::AcceptInterface;
using interface::PackageInterface;
using protocol::DynamicPackage;
using protocol::PackageCommand;
using tcp_parts::StConnecting;
using tcp_parts::StPreActive;
using tcp_parts::StActive;
using tcp_parts::StDead;
using tcp_parts::Leftover;

// ---- accepted connections and keep-alive ----

Result<void> TcpTunnel::on_interface(std::shared_ptr<AcceptInterface> iface, protocol::PackageBox first) {
  QUIL_TRY(const bool taken, offer_interface(std::move(iface), std::move(first)));
  (void)taken;
  return {};
}

Result<bool> TcpTunnel::offer_interface(std::shared_ptr<AcceptInterface> iface, protocol::PackageBox first) {
  if (!accepting()) return err(ErrorCode::InternalError, "on_interface on a dialling tunnel");
  auto pkgs = first.packages_after_exchange();
  if (pkgs.size() != 1) return err(ErrorCode::InvalidInput, "first box should hold one package");
  const auto& pkg = pkgs.front();
  // The package names its sender's device: it must be the key's owner.
  auto check_sender = [&](const protocol::SharedDevice& d) -> Result<uint64_t> {
    if (d.id() != first.remote() || d.id() != iface->remote_device_id() || d.id() != remote_device_)
      return err(ErrorCode::InvalidInput, "first package from another device");
    auto ts = verified_update_time(d.device());
    if (!ts) return err(ErrorCode::InvalidInput, "first package device without verified body");
    return *ts;
  };
  switch (pkg.cmd_code()) {
    case PackageCommand::TcpAckConnection:
    case PackageCommand::TcpSynConnection: {
      const bool syn = pkg.cmd_code() == PackageCommand::TcpSynConnection;
      const auto& dev = syn ? pkg.as_ref<protocol::TcpSynConnection>().from_device_desc
                            : pkg.as_ref<protocol::TcpAckConnection>().to_device_desc;
      auto ts = check_sender(dev);
      if (!ts) return std::unexpected(std::move(ts.error()));
      auto container = pre_active(*ts);
      if (!container) return std::unexpected(std::move(container.error()));
      auto r = syn ? (*container)->on_package(pkg.as_ref<protocol::TcpSynConnection>(), std::move(iface))
                   : (*container)->on_package(pkg.as_ref<protocol::TcpAckConnection>(), std::move(iface));
      if (!r) return std::unexpected(std::move(r.error()));
      return true;
    }
    case PackageCommand::SynTunnel:
      break;
    default:
      return err(ErrorCode::InvalidInput, "first box of unexpected kind");
  }
  const auto& syn = pkg.as_ref<protocol::SynTunnel>();
  auto ts = check_sender(syn.from_device_desc);
  if (!ts) return std::unexpected(std::move(ts.error()));
  const TempSeq s = syn.sequence;
  bool refused = false;
  std::shared_ptr<TunnelContainer> container;
  {
    auto g = inner_->state.lock();
    const auto text = iface->to_string();
    if (auto* c = std::get_if<StConnecting>(&*g)) {
      QLOG_TCP_TUNNEL(Info, "{} accept interface {} in connecting", to_string(), text);
      container = c->container;
    } else if (auto* p = std::get_if<StPreActive>(&*g)) {
      QLOG_TCP_TUNNEL(Info, "{} accept interface {} in PreActive", to_string(), text);
      container = p->container;
    } else if (auto* a = std::get_if<StActive>(&*g)) {
      container = a->container;
      if (a->remote_timestamp < *ts) {
        QLOG_TCP_TUNNEL(Info, "{} accept interface {} for active remote timestamp update from {} to {}", to_string(), text,
                  a->remote_timestamp, *ts);
      } else if (tcp_seq_newer(s, a->seq)) {
        QLOG_TCP_TUNNEL(Info, "{} accept interface {} for active sequence update from {} to {}", to_string(), text,
                  a->seq.value, s.value);
      } else {
        QLOG_TCP_TUNNEL(Info, "{} refuse interface {} for already active", to_string(), text);
        refused = true;
      }
    } else {
      QLOG_TCP_TUNNEL(Info, "{} refuse interface {} for dead", to_string(), text);
    }
  }
  if (!container) return false;
  if (auto r = container->on_package(syn); !r) return std::unexpected(std::move(r.error()));
  auto host = container->host();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  auto local = protocol::SharedDevice::make(host->local_device());
  if (!local) return std::unexpected(std::move(local.error()));
  protocol::AckTunnel ack{0, 0, s, static_cast<uint8_t>(refused ? 1 : 0), tcp_parts::node_now(),
                          kTcpAckMtu, *local};
  auto piface = PackageInterface::from(*iface);
  tcp_parts::spawn_task(host->executor(), [self = shared_from_this(), ack, ts = *ts, piface, refused]() {
    return self->answer_syn_tunnel(ack, ts, piface, refused);
  });
  return true;
}

asio::awaitable<void> TcpTunnel::answer_syn_tunnel(protocol::AckTunnel ack, uint64_t remote_timestamp,
                                                   std::shared_ptr<PackageInterface> iface, bool refused) {
  const TempSeq seq = ack.sequence;
  std::vector<DynamicPackage> pkgs;
  pkgs.push_back(DynamicPackage::from(std::move(ack)));
  auto send = iface->send_package(std::move(pkgs));
  auto sent = co_await std::move(send);
  if (refused) {
    iface->close();
    co_return;
  }
  if (!sent) {
    iface->close();
    active_with_interface(std::unexpected(std::move(sent.error())));
    co_return;
  }
  active_with_interface(TcpActivation{remote_timestamp, std::move(iface), seq});
}

void TcpTunnel::start_ping_loop() {
  // One keep-alive per tunnel.
  if (ping_running_.exchange(true)) return;
  std::shared_ptr<TunnelContainer> container;
  {
    auto g = inner_->state.lock();
    if (auto* c = std::get_if<StConnecting>(&*g)) container = c->container;
    if (auto* p = std::get_if<StPreActive>(&*g)) container = p->container;
    if (auto* a = std::get_if<StActive>(&*g)) container = a->container;
  }
  auto ex = tcp_parts::executor_of(container);
  if (!ex) {
    ping_running_.store(false);
    return;
  }
  ping_epoch_mono_.store(tcp_parts::mono_ns());
  const auto timeout = inner_->config.tcp_ping_timeout;
  const auto interval = inner_->config.tcp_ping_interval;
  tcp_parts::spawn_task(*ex, [self = shared_from_this(), timeout, interval]() -> asio::awaitable<void> {
    co_await self->ping_loop(timeout, interval);
  });
}

asio::awaitable<void> TcpTunnel::ping_loop(std::chrono::milliseconds ping_timeout,
                                           std::chrono::milliseconds ping_interval) {
  // Clears the one-loop flag on every way out; an exception (an aborted await) too.
  struct Running {
    TcpTunnel* t;
    bool armed = true;
    ~Running() {
      if (armed) t->ping_running_.store(false);
    }
  } running{this};
  // Passes at fixed points from the loop's start: a slow pass does not shift the rest,
  // and a loop that fell behind (a stalled process, a clock step) goes on at the next
  // point to come instead of running the missed passes back to back, a ping each.
  const auto epoch = quil_base::async::MonoTime(
      std::chrono::duration_cast<quil_base::async::MonoTime::duration>(std::chrono::nanoseconds(ping_epoch_mono_.load())));
  const auto next_pass = [&](uint64_t pass) {
    const auto since = quil_base::async::mono_now() - epoch;
    const uint64_t due = since.count() > 0 && ping_interval.count() > 0 ? uint64_t(since / ping_interval) : 0;
    return std::max(pass + 1, due + 1);
  };
  // A connection that loses many of its segments can hold a ping (and so its answer)
  // behind a long send queue for longer than the time-out while the queue still drains:
  // the peer's kernel acknowledging more of our bytes while some still wait shows the
  // peer alive then, as a package from it would. Acknowledgements alone prove nothing
  // (a hung peer's kernel still takes a ping now and then), so only a queue that drains
  // counts.
  uint64_t acked_seen = 0;
  for (uint64_t pass = 0;; pass = next_pass(pass)) {
    if (pass != 0) co_await quil_base::async::sleep_until(epoch + ping_interval * pass);
    if (keeper_count_.load() == 0) {
      QLOG_TCP_TUNNEL(Info, "break ping loop for release keeper, tunnel:{}", to_string());
      running.armed = false;
      ping_running_.store(false);
      // A keeper that came back while this loop was ending found the flag still set
      // and started nothing: the keep-alive starts again for it.
      if (keeper_count_.load() > 0 && state_kind() == TcpTunnelStateKind::Active) start_ping_loop();
      co_return;
    }
    std::optional<uint64_t> active_ts;
    std::shared_ptr<PackageInterface> iface;
    {
      auto g = inner_->state.lock();
      if (auto* a = std::get_if<StActive>(&*g)) {
        active_ts = a->remote_timestamp;
        iface = a->interface;
      } else if (std::holds_alternative<StDead>(*g)) {
        QLOG_TCP_TUNNEL(Error, "break ping loop, tunnel:{}, err:{}", to_string(),
                   Error(ErrorCode::ErrorState, "tunnel's dead").to_string());
        co_return;
      }
    }
    if (!active_ts) continue;
    if (const auto progress = iface ? iface->send_progress() : std::nullopt) {
      if (progress->acked > acked_seen && progress->queued > 0 && acked_seen > 0) last_active_mono_.store(tcp_parts::mono_ns());
      acked_seen = progress->acked;
    }
    // Idle time by the monotonic clock: a wall-clock step is no silence.
    const auto idle = std::chrono::nanoseconds(tcp_parts::mono_ns() - last_active_mono_.load());
    if (idle > ping_timeout) {
      Leftover left;
      {
        auto g = inner_->state.lock();
        auto* a = std::get_if<StActive>(&*g);
        if (!a) co_return;
        QLOG_TCP_TUNNEL(Error, "dead for ping timeout, tunnel:{}", to_string());
        active_ts = a->remote_timestamp;
        left = tcp_parts::leftover_of(*g);
        *g = StDead{TunnelState::active(*active_ts)};
      }
      tcp_parts::report_death(*this, std::move(left), TunnelState::active(*active_ts));
      co_return;
    }
    if (idle > ping_interval && keeper_count_.load() > 0) {
      QLOG_INFO("send ping, tunnel:{}", to_string());
      (void)send_package(DynamicPackage::from(protocol::PingTunnel{0, tcp_parts::node_now(), 0}));
    }
  }
}

}  // namespace quil_zav::tunnel
