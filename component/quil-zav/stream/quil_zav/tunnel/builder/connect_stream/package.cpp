#include "quil_zav/tunnel/builder/connect_stream/package.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/container.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel::builder::connect_stream {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::connect_stream::package";
using quil_base::ErrorCode;
using quil_base::err;
}  // namespace

std::string_view to_string(StreamActionState s) {
  switch (s) {
    case StreamActionState::Connecting1: return "Connecting1";
    case StreamActionState::PreEstablish: return "PreEstablish";
    case StreamActionState::Connecting2: return "Connecting2";
    case StreamActionState::Establish: return "Establish";
    case StreamActionState::Closed: return "Closed";
  }
  return "Closed";
}

ConnectPackageStream::ConnectPackageStream(std::shared_ptr<stream::StreamContainer> stream)
    : stream_(std::move(stream)),
      local_(),
      remote_(),
      display_("ConnectPackageStream {stream:" + stream_->to_string() + "}") {}

std::shared_ptr<ConnectPackageStream> ConnectPackageStream::create(std::shared_ptr<stream::StreamContainer> stream) {
  auto self = std::make_shared<ConnectPackageStream>(std::move(stream));
  if (auto host = self->stream_->stack())
    asio::co_spawn(host->executor(), watch_stream(self), asio::detached);
  return self;
}

std::shared_ptr<ConnectPackageStream> ConnectPackageStream::from(const std::shared_ptr<StreamBuildAction>& action) {
  return std::dynamic_pointer_cast<ConnectPackageStream>(action);
}

asio::awaitable<void> ConnectPackageStream::watch_stream(std::shared_ptr<ConnectPackageStream> self) {
  auto outcome = co_await self->stream_->wait_establish();
  // A stored SYN|ACK is dropped with the state.
  (void)self->cell_.on_stream_outcome(outcome.has_value(), false);
}

void ConnectPackageStream::start() {
  if (started_.exchange(true)) return;
  auto syn = stream_->syn_session_data();
  auto host = stream_->stack();
  if (!syn || !host) {
    QLOG_DEBUG("{} ingore sync sync session data proc for stream not in connecting state", display_);
    return;
  }
  const auto interval = host->config().reverse_resend_interval;
  asio::co_spawn(host->executor(), resend_syn_loop(shared_from_this(), std::move(*syn), interval), asio::detached);
}

asio::awaitable<void> ConnectPackageStream::resend_syn_loop(std::shared_ptr<ConnectPackageStream> self,
                                                            protocol::SessionData syn,
                                                            std::chrono::nanoseconds interval) {
  for (;;) {
    if (self->cell_.state() != StreamActionState::Connecting1) co_return;
    // The period counts from before the send: the next SYN is due `interval` after this one.
    const auto next = quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(interval);
    QLOG_TRACE("{} send sync session data", self->display_);
    auto tunnel = self->stream_->tunnel();
    if (!tunnel) co_return;
    std::vector<protocol::DynamicPackage> one;
    one.push_back(protocol::DynamicPackage::from(syn));
    (void)tunnel->send_packages(std::move(one));
    self->syn_sent_.fetch_add(1);
    tunnel.reset();
    auto sleep = quil_base::async::sleep_until(next);
    co_await std::move(sleep);
  }
}

Result<void> ConnectPackageStream::on_session_data(const protocol::SessionData& syn_ack) {
  if (!is_syn_ack(syn_ack)) return err(ErrorCode::InvalidInput, "not a syn ack session data");
  // A repeated answer (to one of the resends) finds the action past Connecting1.
  if (!cell_.pre_establish(syn_ack)) QLOG_INFO("{} Connecting1=>PreEstablish", display_);
  return {};
}

Result<stream::OnPackageResult> ConnectPackageStream::on_package(const protocol::SessionData& pkg,
                                                                 const std::shared_ptr<interface::AcceptInterface>&) {
  if (auto r = on_session_data(pkg); !r) return std::unexpected(std::move(r.error()));
  return stream::OnPackageResult::Handled;
}

asio::awaitable<Result<stream::ProviderSpec>> ConnectPackageStream::continue_connect() {
  auto ack = cell_.take_pre_establish(StreamActionState::Establish);
  if (!ack) {
    QLOG_ERROR("{} continue connect failed for in state {}", display_, connect_stream::to_string(cell_.state()));
    co_return err(ErrorCode::ErrorState, "continue connect on package stream not pre establish");
  }
  QLOG_INFO("{} PreEstablish=>Establish", display_);
  std::optional<std::vector<uint8_t>> answer;
  if (!ack->payload.data.empty()) answer = std::move(ack->payload.data);
  co_return stream::ProviderSpec::package(ack->syn_info->from_session_id, std::move(answer));
}

}  // namespace quil_zav::tunnel::builder::connect_stream
