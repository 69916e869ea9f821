// The active side of opening a stream: the stream's connect procedure and its tunnel
// container's stream-connect step, which either names a usable active tunnel or puts a
// new connect stream builder in charge of the container.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/tunnel/builder/connect_stream/builder.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/utils/timer.h"

namespace quil_zav::stream {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::stream::connect";
using quil_base::ErrorCode;
using quil_base::err;

constexpr std::string_view kTimedOut = "future has timed out";
}  // namespace

asio::awaitable<Result<void>> StreamContainer::connect(std::vector<uint8_t> question,
                                                       tunnel::builder::BuildTunnelParams params) {
  auto self = shared_from_this();
  std::chrono::milliseconds limit{5000};
  if (auto host = host_.lock()) limit = host->config().stream_connect_timeout;
  // One deadline for the whole connect: the wait for another builder in charge of the
  // container counts against it too, so a connect never outlives its limit.
  const auto deadline = utils::mono_now() + limit;

  // A stream closed before it could start (its stack closing) stays closed.
  if (auto entered = enter_connecting(std::move(question)); !entered) co_return err(std::move(entered.error()));
  auto container = tunnel();
  if (!container) co_return err(ErrorCode::ErrorState, "stream not connecting");

  // The limit passed: close the stream, unless its fate was decided at that moment
  // (then the result follows the state it reached).
  auto timed_out = [this]() -> Result<void> {
    if (cancel_connecting_with(Error(ErrorCode::Timeout, std::string(kTimedOut))))
      return err(ErrorCode::Timeout, std::string(kTimedOut));
    if (state().kind == StreamState::Kind::Establish) return {};
    return err(ErrorCode::ErrorState, "stream not established");
  };

  auto route_op = utils::with_deadline(container->connect_stream(std::move(params), self), deadline);
  auto route = co_await std::move(route_op);
  if (!route) co_return timed_out();
  if (!*route) {
    // No route: the stream is closed (its manager removes it).
    Error e = std::move(route->error());
    (void)cancel_connecting_with(e);
    co_return err(std::move(e));
  }

  auto selected = select_provider(self, std::move(**route));
  // The stream may have been closed meanwhile (its stack closing): then there is no
  // connector to install and nothing to start.
  if (auto set = set_connector(std::move(selected.state)); !set) co_return err(std::move(set.error()));
  if (selected.connector) selected.connector->start_connect(self);
  selected.connector.reset();

  auto wait = utils::with_deadline(wait_establish(), deadline);
  auto r = co_await std::move(wait);
  if (r) co_return std::move(*r);
  co_return timed_out();
}

}  // namespace quil_zav::stream

namespace quil_zav::tunnel {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::stream::connect";
using quil_base::ErrorCode;
using quil_base::err;
namespace cs = builder::connect_stream;

// The route a tunnel choice gives; none for no usable tunnel.
std::optional<stream::StreamRoute> route_of(const TcpTunnelChoice& choice) {
  switch (choice.kind) {
    case TcpTunnelChoice::Kind::Tcp:
      if (auto tcp = clone_as<TcpTunnel>(choice.tunnel))
        return stream::StreamRoute{stream::StreamRoute::Tcp{choice.remote_timestamp, std::move(tcp)}};
      return std::nullopt;
    case TcpTunnelChoice::Kind::Package:
      return stream::StreamRoute{stream::StreamRoute::Package{choice.remote_timestamp}};
    case TcpTunnelChoice::Kind::None:
      break;
  }
  return std::nullopt;
}
}  // namespace

asio::awaitable<Result<stream::StreamRoute>> TunnelContainer::connect_stream(
    builder::BuildTunnelParams params, std::shared_ptr<stream::StreamContainer> stream) {
  auto self = shared_from_this();
  // Made before the lock and used only if the container needs a new builder: making it
  // touches no container state.
  auto candidate = cs::ConnectStreamBuilder::create(stream->weak_stack(), std::move(params), stream, self);

  std::optional<stream::StreamRoute> route;
  std::shared_ptr<builder::TunnelBuilder> other;
  bool installed = false;
  std::vector<DynamicTunnel> reset;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      if (c->builder) {
        other = c->builder->builder;
      } else {
        c->builder = candidate->slot();
        installed = true;
      }
    } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
      route = route_of(select_tcp_tunnel(a->remote_timestamp, tunnels_));
      if (!route) {
        QLOG_ERROR("{} active but no exists connector", to_string());
        for (auto& [pair, t] : tunnels_) reset.push_back(std::move(t));
        tunnels_.clear();
        last_update_ = quil_base::base::time::node_time_now();
        ContainerConnecting next;
        next.builder = candidate->slot();
        old_state = std::exchange(state_, std::move(next));
        installed = true;
      }
    } else {
      ContainerConnecting next;
      next.builder = candidate->slot();
      old_state = std::exchange(state_, std::move(next));
      installed = true;
    }
  }
  // The old default's keeper was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  for (const auto& t : reset) t->reset();
  reset.clear();

  if (route) co_return std::move(*route);

  if (installed) {
    if (auto host = host_.lock()) {
      host->keystore().reset_peer(remote());
      if (auto cache = host->device_cache()) cache->remove(remote());
    }
    spawn_timer();
    co_return stream::StreamRoute{stream::StreamRoute::Builder{std::move(candidate)}};
  }

  // Another builder is in charge: its outcome decides.
  candidate.reset();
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
    if (auto r = route_of(choice)) co_return std::move(*r);
    QLOG_ERROR("{} active but no exists connector", to_string());
  }
  co_return err(ErrorCode::ErrorState, "tunnel's dead");
}

}  // namespace quil_zav::tunnel
