// The SN call of a TCP tunnel's reverse connect: the stack's SN call manager (behind
// `ReverseConnectCaller`) asks the remote's SN to hand the first box and the reverse
// endpoints to the remote.
#include <mutex>

#include "quil_base/log/log.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/tcp.h"

namespace quil_zav::tunnel {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::tcp";

}  // namespace

namespace tunnel_tcp_sn_call {
namespace {
std::mutex& call_mu() {
  static std::mutex mu;
  return mu;
}
ReverseCallFn& call_fn() {
  static ReverseCallFn fn;
  return fn;
}
}  // namespace
}  // namespace tunnel_tcp_sn_call

void TcpTunnel::set_reverse_call(ReverseCallFn fn) {
  std::lock_guard lk(tunnel_tcp_sn_call::call_mu());
  tunnel_tcp_sn_call::call_fn() = std::move(fn);
}

asio::awaitable<Result<void>> TcpTunnel::reverse_sn_call(std::shared_ptr<TunnelContainer> container,
                                                         ReverseConnectCall call) {
  ReverseCallFn fn;
  {
    std::lock_guard lk(tunnel_tcp_sn_call::call_mu());
    fn = tunnel_tcp_sn_call::call_fn();
  }
  if (fn) {
    auto op = fn(std::move(container), std::move(call));
    co_return co_await std::move(op);
  }

  // The stack is held only to take its call manager, never across the wait.
  std::shared_ptr<ReverseConnectCaller> manager;
  {
    auto host = container->host();
    if (!host) co_return quil_base::err(quil_base::ErrorCode::ErrorState, "stack gone");
    manager = host->sn_call_manager();
  }
  if (!manager) co_return quil_base::err(quil_base::ErrorCode::NotSupport, "sn call not available");
  const auto limit = container->config().tcp_connect_timeout;
  container.reset();

  // Success only when the SN answered with the remote's Device: the remote has the call
  // then. A refusal, a silent SN or the limit passing fails the reverse connect, and the
  // tunnel gives up at once instead of waiting for a connection that cannot come.
  const auto remote = call.remote;
  const auto sn = call.sn;
  auto op = manager->reverse_connect_call(std::move(call), limit);
  auto answered = co_await std::move(op);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  QLOG_DEBUG("reverse connect call to {} answered by sn {}", remote, sn);
  co_return Result<void>{};
}

}  // namespace quil_zav::tunnel
