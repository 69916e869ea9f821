#include "quil_zav/tunnel/builder/connect_stream/tcp.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::tunnel::builder::connect_stream {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::connect_stream::tcp";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;

namespace connect_stream_tcp {
namespace {
std::string action_display(std::string_view kind, const stream::StreamContainer& stream, const Endpoint& local,
                           const Endpoint& remote) {
  return fmt::format("{}{{stream:{},local:{},remote:{}}}", kind, stream.to_string(), local.to_string(),
                     remote.to_string());
}

void spawn_on(const stream::StreamContainer& stream, asio::awaitable<void> task) {
  if (auto host = stream.stack()) asio::co_spawn(host->executor(), std::move(task), asio::detached);
}

// The answer to a TcpSynConnection: exactly one TcpAckConnection after an optional
// Exchange.
const protocol::TcpAckConnection* single_ack_of(const PackageBox& answer) {
  auto pkgs = answer.packages_after_exchange();
  if (pkgs.size() != 1 || !pkgs.front().is<protocol::TcpAckConnection>()) return nullptr;
  return &pkgs.front().as_ref<protocol::TcpAckConnection>();
}
}  // namespace
}  // namespace connect_stream_tcp

asio::awaitable<Result<void>> send_tcp_ack_ack(const interface::AcceptInterface& iface, TempSeq sequence,
                                               uint8_t result) {
  auto pi = interface::PackageInterface::from(iface);
  std::vector<protocol::DynamicPackage> one;
  one.push_back(protocol::DynamicPackage::from(protocol::TcpAckAckConnection{sequence, result}));
  auto op = pi->send_package(std::move(one));
  co_return co_await std::move(op);
}

Result<TcpAnswer> check_tcp_answer(const protocol::PackageBox& answer, const DeviceId& remote, TempSeq sequence) {
  const protocol::TcpAckConnection* ack = connect_stream_tcp::single_ack_of(answer);
  // Only the remote answers for itself, for this stream.
  if (!ack || ack->to_device_desc.id() != remote || ack->sequence != sequence)
    return err(ErrorCode::InvalidInput, "tcp stream got error confirm when expecting TcpAckConnection");
  // Its body's update time is the remote timestamp: believed only when signed.
  if (!verify_device(ack->to_device_desc.device()))
    return err(ErrorCode::InvalidData, "tcp ack connection device without verified body");
  if (ack->result != 0) return err(ErrorCode::Reject, "tcp stream connection refused by remote");
  TcpAnswer out{ack->to_device_desc.device().body->update_time, std::nullopt};
  if (!ack->payload.data.empty()) out.answer = ack->payload.data;
  return out;
}

// ---- ConnectTcpStream ----

ConnectTcpStream::ConnectTcpStream(std::weak_ptr<stream::StreamHost> host,
                                   std::shared_ptr<stream::StreamContainer> stream, std::shared_ptr<TcpTunnel> tunnel)
    : host_(std::move(host)),
      stream_(std::move(stream)),
      tunnel_(std::move(tunnel)),
      display_(connect_stream_tcp::action_display("ConnectTcpStream", *stream_, tunnel_->local(), tunnel_->remote())) {}

std::shared_ptr<ConnectTcpStream> ConnectTcpStream::create(std::weak_ptr<stream::StreamHost> host,
                                                           std::shared_ptr<stream::StreamContainer> stream,
                                                           std::shared_ptr<TcpTunnel> tunnel) {
  auto self = std::make_shared<ConnectTcpStream>(std::move(host), std::move(stream), std::move(tunnel));
  if (auto h = self->host_.lock()) {
    asio::co_spawn(h->executor(), watch_stream(self), asio::detached);
    asio::co_spawn(h->executor(), connect_task(self), asio::detached);
  }
  return self;
}

const Endpoint& ConnectTcpStream::local() const { return tunnel_->local(); }
const Endpoint& ConnectTcpStream::remote() const { return tunnel_->remote(); }

asio::awaitable<void> ConnectTcpStream::watch_stream(std::shared_ptr<ConnectTcpStream> self) {
  auto outcome = co_await self->stream_->wait_establish();
  auto iface = self->cell_.on_stream_outcome(outcome.has_value(), false);
  // A connection that was made but not continued serves the tunnel instead.
  if (iface && *iface) (void)self->tunnel_->connect_with_interface(std::move(*iface));
}

asio::awaitable<void> ConnectTcpStream::connect_task(std::shared_ptr<ConnectTcpStream> self) {
  auto container = self->stream_->tunnel();
  if (!container) co_return;
  auto host = self->host_.lock();
  if (!host) co_return;
  auto keystore = host->keystore();
  host.reset();
  const auto timeout = container->config().tcp_connect_timeout;
  Result<std::shared_ptr<interface::TcpInterface>> connected = err(ErrorCode::ErrorState, "no key");
  auto found = keystore.create_key(container->remote_device().device(), true);
  if (found) {
    auto op = interface::TcpInterface::connect(self->tunnel_->remote(), container->remote(),
                                               container->remote_device().device().desc, found->key, timeout);
    connected = co_await std::move(op);
  } else {
    connected = std::unexpected(std::move(found.error()));
  }
  container.reset();
  if (!connected) {
    self->tunnel_->mark_dead(self->tunnel_->state());
    auto [was, dropped] = self->cell_.close();
    if (was == StreamActionState::Connecting1) QLOG_DEBUG("{} Connecting1=>Closed", self->display_);
    co_return;
  }
  if (auto back = self->cell_.pre_establish(std::move(*connected)); !back) {
    QLOG_DEBUG("{} Connecting1=>PreEstablish", self->display_);
  }
  // Refused (the action left Connecting1): the connection is dropped here.
}

asio::awaitable<Result<stream::ProviderSpec>> ConnectTcpStream::continue_connect() {
  auto self = shared_from_this();
  auto taken = cell_.take_pre_establish(StreamActionState::Connecting2);
  if (!taken) {
    QLOG_DEBUG("{} continue_connect failed for err", display_);
    co_return err(ErrorCode::ErrorState, "continue connect on tcp stream not pre establish");
  }
  QLOG_DEBUG("{} PreEstablish=>Connecting2", display_);
  std::shared_ptr<interface::TcpInterface> iface = std::move(*taken);
  auto syn = stream_->syn_tcp_connection();
  if (!syn) co_return err(ErrorCode::ErrorState, "continue connect on stream not connecting");
  auto host = host_.lock();
  auto container = stream_->tunnel();
  if (!host || !container) {
    cell_.close();
    co_return err(ErrorCode::ErrorState, "continue connect on stream not connecting");
  }
  auto keystore = host->keystore();
  host.reset();
  const auto timeout = container->config().tcp_confirm_timeout;
  const DeviceId remote = container->remote();
  container.reset();

  std::vector<protocol::DynamicPackage> first;
  first.push_back(protocol::DynamicPackage::from(std::move(*syn)));
  auto op = iface->confirm_connect(keystore, std::move(first), timeout);
  auto answer = co_await std::move(op);
  if (!answer) {
    cell_.close();
    co_return std::unexpected(std::move(answer.error()));
  }
  auto checked = check_tcp_answer(*answer, remote, stream_->sequence());
  if (!checked) {
    cell_.close();
    co_return std::unexpected(std::move(checked.error()));
  }
  const uint64_t remote_timestamp = checked->remote_timestamp;
  (void)tunnel_->pre_active(remote_timestamp);
  if (!cell_.establish_from_connecting2())
    co_return err(ErrorCode::ErrorState, "tcp stram got ack but action not in connecting2 state");
  co_return stream::ProviderSpec::tcp(interface::PackageInterface::from(*iface), std::move(checked->answer));
}

// ---- AcceptReverseTcpStream ----

AcceptReverseTcpStream::AcceptReverseTcpStream(std::shared_ptr<stream::StreamContainer> stream, Endpoint local,
                                               Endpoint remote)
    : stream_(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      display_(connect_stream_tcp::action_display("AcceptReverseTcpStream", *stream_, local_, remote_)) {}

std::shared_ptr<AcceptReverseTcpStream> AcceptReverseTcpStream::create(std::shared_ptr<stream::StreamContainer> stream,
                                                                       Endpoint local, Endpoint remote) {
  auto self = std::make_shared<AcceptReverseTcpStream>(std::move(stream), std::move(local), std::move(remote));
  connect_stream_tcp::spawn_on(*self->stream_, watch_stream(self));
  return self;
}

Result<void> AcceptReverseTcpStream::on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                           std::shared_ptr<interface::AcceptInterface> iface) {
  if (!iface) return err(ErrorCode::InvalidInput, "no interface");
  const DeviceId& remote = stream_->remote_device();
  // Only the stream's remote may take this stream over a connection it opened.
  if (iface->remote_device_id() != remote || ack.to_device_desc.id() != remote) {
    QLOG_WARN("{} ignore tcp ack connection from {} for not the remote", display_, iface->to_string());
    return err(ErrorCode::InvalidInput, "tcp ack connection not from the stream's remote");
  }
  if (ack.sequence != stream_->sequence()) return err(ErrorCode::InvalidInput, "tcp ack connection of another stream");
  ReverseConnection held{std::move(iface), std::nullopt};
  if (!ack.payload.data.empty()) held.answer = ack.payload.data;
  if (auto back = cell_.pre_establish(std::move(held)); back) {
    QLOG_DEBUG("{} ingnore tcp ack connection for not in connecting1", display_);
    return err(ErrorCode::ErrorState, "not in connecting1");
  }
  QLOG_DEBUG("{} Connecting1=>PreEstablish", display_);
  return {};
}

Result<stream::OnPackageResult> AcceptReverseTcpStream::on_package(
    const protocol::TcpAckConnection& pkg, const std::shared_ptr<interface::AcceptInterface>& iface) {
  if (auto r = on_tcp_ack_connection(pkg, iface); !r) return std::unexpected(std::move(r.error()));
  return stream::OnPackageResult::Handled;
}

asio::awaitable<Result<stream::ProviderSpec>> AcceptReverseTcpStream::continue_connect() {
  auto self = shared_from_this();
  auto taken = cell_.take_pre_establish(StreamActionState::Connecting2);
  if (!taken) co_return err(ErrorCode::ErrorState, "continue connect on tcp stream not pre establish");
  std::shared_ptr<interface::AcceptInterface> iface = std::move(taken->iface);
  auto op = send_tcp_ack_ack(*iface, stream_->sequence(), 0);
  auto sent = co_await std::move(op);
  if (!sent) {
    cell_.close();
    co_return std::unexpected(std::move(sent.error()));
  }
  if (!cell_.establish_from_connecting2())
    co_return err(ErrorCode::ErrorState, "tcp stram got ack but action not in connecting2 state");
  co_return stream::ProviderSpec::tcp(interface::PackageInterface::from(*iface), std::move(taken->answer));
}

asio::awaitable<void> AcceptReverseTcpStream::watch_stream(std::shared_ptr<AcceptReverseTcpStream> self) {
  auto outcome = co_await self->stream_->wait_establish();
  auto held = self->cell_.on_stream_outcome(outcome.has_value(), true);
  if (!held || !held->iface) co_return;
  const auto iface = &held->iface;
  // The stream came up otherwise: the remote's connection is refused.
  auto op = send_tcp_ack_ack(**iface, self->stream_->sequence(), 1);
  auto sent = co_await std::move(op);
  if (sent) {
    QLOG_DEBUG("{} confirm {} with refuse tcp connection ", self->stream_->to_string(), (*iface)->to_string());
    co_return;
  }
  QLOG_WARN("{} confirm {} with tcp ack ack connection failed for {}", self->stream_->to_string(),
            (*iface)->to_string(), sent.error().to_string());
  auto container = self->stream_->tunnel();
  if (!container) co_return;
  auto pair = EndpointPair::make((*iface)->local(), Endpoint::default_tcp((*iface)->local()));
  if (!pair) co_return;
  auto t = container->create_tunnel(*pair, ProxyType::none());
  if (t) t->first->mark_dead(t->first->state());
}

}  // namespace quil_zav::tunnel::builder::connect_stream
