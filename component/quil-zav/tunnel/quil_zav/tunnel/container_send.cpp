// The tunnel container sending: packages to the remote, the builders that make a tunnel
// for them, and the route a stream takes.
#include "quil_zav/tunnel/container_parts.h"

namespace quil_zav::tunnel {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::container";

using quil_base::ErrorCode;
using quil_base::err;

// ---- sending and building ----

Result<void> TunnelContainer::send_package(DynamicPackage package, bool plaintext) {
  if (plaintext && !package.is<protocol::Datagram>())
    return err(ErrorCode::InternalError, "only datagrams go as plaintext");
  QUIL_TRY(auto tunnel, default_tunnel());
  mark_used();
  if (!plaintext) return tunnel->send_package(std::move(package));
  std::vector<uint8_t> buf(kPlaintextBufferSize, 0);
  const size_t header = tunnel->raw_data_header_len();
  if (header >= buf.size()) return err(ErrorCode::InternalError, "raw data header too long");
  protocol::MergeContext merge;
  protocol::PackageEncodeContext ctx{merge, nullptr};
  quil_base::codec::Region body(buf.data() + header, buf.size() - header);
  QUIL_TRY(auto rest, package.encode(body, ctx, false));
  const size_t len = header + (body.size() - rest.size());
  return tunnel->send_raw_data(std::span<uint8_t>(buf.data(), len));
}

Result<void> TunnelContainer::send_packages(std::vector<DynamicPackage> packages) {
  QUIL_TRY(auto tunnel, default_tunnel());
  mark_used();
  for (auto& p : packages) QUIL_TRY_VOID(tunnel->send_package(std::move(p)));
  return {};
}

Result<void> TunnelContainer::build_send(DynamicPackage package, builder::BuildTunnelParams params, bool plaintext) {
  mark_used();
  std::optional<BuilderSlot> candidate;
  for (int attempt = 0; attempt < 3; ++attempt) {
    DynamicTunnel active;
    std::optional<BuilderSlot> installed;
    bool need_builder = false;
    ContainerState old_state = ContainerDead{};
    {
      std::unique_lock l(mu_);
      if (auto* a = std::get_if<ContainerActive>(&state_)) {
        active = a->default_tunnel;
      } else if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
        if (c->builder) {
          c->pending.push_back({std::move(package), plaintext});
        } else if (candidate) {
          c->pending.push_back({std::move(package), plaintext});
          c->builder = std::move(candidate);
          installed = c->builder;
        } else {
          need_builder = true;
        }
      } else if (candidate) {
        ContainerConnecting c;
        c.pending.push_back({std::move(package), plaintext});
        c.builder = std::move(candidate);
        installed = c.builder;
        last_update_ = container_parts::now_mono();
        old_state = std::exchange(state_, std::move(c));
      } else {
        need_builder = true;
      }
    }
    if (active) {
      QLOG_TRACE("{} send packages from {}", to_string(), active->to_string());
      return send_package(std::move(package), plaintext);
    }
    if (installed) {
      start_builder(*installed, true);
      return {};
    }
    if (!need_builder) return {};
    // No builder in charge: make one outside the lock, then decide again.
    auto host = host_.lock();
    if (!host) return err(ErrorCode::InternalError, "stack released");
    auto seam = host->builders();
    if (!seam) return container_parts::no_layer("tunnel builder");
    candidate = seam->connect_tunnel(shared_from_this(), params);
    if (!candidate->builder) return err(ErrorCode::InternalError, "tunnel builder not created");
  }
  return err(ErrorCode::ErrorState, "tunnel state changing");
}

void TunnelContainer::start_builder(const BuilderSlot& slot, bool reset_remote) {
  auto host = host_.lock();
  if (!host) return;
  if (reset_remote) {
    host->keystore().reset_peer(remote());
    if (auto cache = host->device_cache()) cache->forget_learned(remote());
  }
  spawn_timer();
  if (slot.build) asio::co_spawn(host->executor(), slot.build(), asio::detached);
}

Result<std::pair<DynamicTunnel, bool>> TunnelContainer::create_tunnel(const EndpointPair& pair, ProxyType proxy) {
  QLOG_TRACE("{} try create tunnel on {}", to_string(), pair.to_string());
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  auto listener = host->net_listener();
  if (listener) {
    for (const auto& ep : listener->endpoints())
      if (ep == pair.remote()) {
        QLOG_TRACE("{} ignore creat tunnel on {} for remote is self", to_string(), pair.to_string());
        return err(ErrorCode::InvalidInput, "remote is self");
      }
  }
  std::unique_lock l(mu_);
  // Let go by its last user: a tunnel created now would be reset by nobody, and a
  // Connecting or Active tunnel holds its container.
  if (released_) return err(ErrorCode::ErrorState, "container released");
  if (auto it = tunnels_.find(pair); it != tunnels_.end()) {
    QLOG_TRACE("{} create tunnel return existing tunnel", to_string());
    return std::pair{it->second, false};
  }
  DynamicTunnel created;
  if (pair.local().is_udp()) {
    std::shared_ptr<interface::UdpInterface> iface;
    if (listener) iface = interface::interface_of(listener->udp(), pair.local());
    if (!iface) return err(ErrorCode::NotFound, "udp interface not found");
    created = UdpTunnel::create(shared_from_this(), clone_as_tunnel_owner(), iface, pair.remote(), proxy);
  } else if (pair.local().is_tcp()) {
    created = TcpTunnel::create(shared_from_this(), pair.local(), pair.remote());
  } else {
    return err(ErrorCode::InvalidInput, "endpoint protocol unknown");
  }
  tunnels_.emplace(pair, created);
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel created", remote().to_string(),
               "{} tunnel newly created on {} ", to_string(), pair.to_string());
  return std::pair{created, true};
}

DynamicTunnel TunnelContainer::tunnel_of(const EndpointPair& pair) const {
  std::shared_lock l(mu_);
  auto it = tunnels_.find(pair);
  return it == tunnels_.end() ? nullptr : it->second;
}

TcpTunnelChoice TunnelContainer::select_tcp_tunnel(uint64_t remote_timestamp, const TunnelTable& tunnels) {
  bool other_active = false;
  DynamicTunnel chosen;
  DynamicTunnel fallback;
  for (const auto& [pair, t] : tunnels) {
    if (!t->state().is_active()) continue;
    if (!pair.local().is_tcp()) {
      other_active = true;
      continue;
    }
    if (pair.remote().port() != 0) {
      chosen = t;
      break;
    }
    if (!fallback) {
      fallback = t;
    } else {
      chosen = t;
      break;
    }
  }
  if (!chosen) chosen = fallback;
  if (chosen) return {TcpTunnelChoice::Kind::Tcp, chosen, remote_timestamp};
  if (other_active) return {TcpTunnelChoice::Kind::Package, nullptr, remote_timestamp};
  return {};
}

TcpTunnelChoice TunnelContainer::select_tcp_tunnel() const {
  std::shared_lock l(mu_);
  if (auto* a = std::get_if<ContainerActive>(&state_)) return select_tcp_tunnel(a->remote_timestamp, tunnels_);
  return {};
}

asio::awaitable<TunnelState> TunnelContainer::wait_active() {
  std::optional<types::Waiter> waiter;
  TunnelState settled;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_))
      waiter = c->waiters.new_waiter();
    else
      settled = reduce(state_);
  }
  if (!waiter) co_return settled;
  auto op = waiter->wait();
  co_await std::move(op);
  co_return state();
}

Result<TunnelContainer::Install> TunnelContainer::install_builder(BuilderSlot slot,
                                                                  std::optional<uint64_t> caller_timestamp,
                                                                  bool stream_connect) {
  Install out;
  ContainerState old_state = ContainerDead{};
  std::unique_lock l(mu_);
  if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
    if (!c->builder) {
      c->builder = std::move(slot);
      out.installed = true;
    } else if (!stream_connect && is_connect_builder(c->builder->kind)) {
      out.stayed = c->builder;
    } else {
      return err(ErrorCode::AlreadyExists, "another builder exists");
    }
  } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
    if (!stream_connect && !(caller_timestamp && a->remote_timestamp < *caller_timestamp))
      return err(ErrorCode::ErrorState, "tunnel's active");
    last_update_ = container_parts::now_mono();
    ContainerConnecting c;
    c.builder = std::move(slot);
    old_state = std::exchange(state_, std::move(c));
    out.reset = container_parts::take_table(tunnels_);
    out.installed = true;
  } else {
    if (!stream_connect) last_update_ = container_parts::now_mono();
    ContainerConnecting c;
    c.builder = std::move(slot);
    old_state = std::exchange(state_, std::move(c));
    out.installed = true;
  }
  l.unlock();
  // The old default's keeper was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  return out;
}

Result<void> TunnelContainer::install_stream_builder(BuilderSlot slot) {
  QUIL_TRY(auto inst, install_builder(std::move(slot), std::nullopt, true));
  container_parts::reset_all(inst.reset);
  return {};
}

namespace container_send {
namespace {
// The route a tunnel choice gives; none for no usable tunnel.
std::optional<StreamTunnelRoute> route_of(const TcpTunnelChoice& choice) {
  switch (choice.kind) {
    case TcpTunnelChoice::Kind::Tcp:
      if (auto tcp = clone_as<TcpTunnel>(choice.tunnel))
        return StreamTunnelRoute{StreamTunnelRoute::Kind::Tcp, choice.remote_timestamp, std::move(tcp)};
      return std::nullopt;
    case TcpTunnelChoice::Kind::Package:
      return StreamTunnelRoute{StreamTunnelRoute::Kind::Package, choice.remote_timestamp};
    case TcpTunnelChoice::Kind::None:
      break;
  }
  return std::nullopt;
}
}  // namespace
}  // namespace container_send

asio::awaitable<Result<StreamTunnelRoute>> TunnelContainer::stream_route(BuilderSlot candidate) {
  // The step belongs to the stream connect and logs under its target.
  constexpr std::string_view kLogTarget = "quil_zav::stream::connect";
  auto self = shared_from_this();

  std::optional<StreamTunnelRoute> route;
  std::shared_ptr<builder::TunnelBuilder> other;
  std::shared_ptr<builder::TunnelBuilder> installed;
  std::vector<DynamicTunnel> reset;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      if (c->builder) {
        other = c->builder->builder;
      } else {
        installed = candidate.builder;
        c->builder = std::move(candidate);
      }
    } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
      route = container_send::route_of(select_tcp_tunnel(a->remote_timestamp, tunnels_));
      if (!route) {
        QLOG_ERROR("{} active but no exists connector", to_string());
        for (auto& [pair, t] : tunnels_) reset.push_back(std::move(t));
        tunnels_.clear();
        last_update_ = container_parts::now_mono();
        ContainerConnecting next;
        installed = candidate.builder;
        next.builder = std::move(candidate);
        old_state = std::exchange(state_, std::move(next));
      }
    } else {
      ContainerConnecting next;
      installed = candidate.builder;
      next.builder = std::move(candidate);
      old_state = std::exchange(state_, std::move(next));
    }
  }
  // The old default's keeper was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  container_parts::reset_all(reset);
  reset.clear();

  if (route) co_return std::move(*route);

  if (installed) {
    if (auto host = host_.lock()) {
      host->keystore().reset_peer(remote());
      if (auto cache = host->device_cache()) cache->forget_learned(remote());
    }
    spawn_timer();
    co_return StreamTunnelRoute{StreamTunnelRoute::Kind::Builder, 0, nullptr, std::move(installed)};
  }

  // Another builder is in charge: its outcome decides.
  candidate = BuilderSlot{};
  auto op = other->wait_establish();
  auto built = co_await std::move(op);
  if (!built) co_return err(std::move(built.error()));
  TcpTunnelChoice choice;
  bool active = false;
  {
    std::shared_lock l(mu_);
    if (auto* a = std::get_if<ContainerActive>(&state_)) {
      active = true;
      choice = select_tcp_tunnel(a->remote_timestamp, tunnels_);
    }
  }
  if (active) {
    if (auto r = container_send::route_of(choice)) co_return std::move(*r);
    QLOG_ERROR("{} active but no exists connector", to_string());
  }
  co_return err(ErrorCode::ErrorState, "tunnel's dead");
}


}  // namespace quil_zav::tunnel
