// The stack's package dispatch: every decoded box a UDP interface, a TCP accept or an
// SN call delivers goes to exactly one component, decided by its deciding package.
//
// Trust: a session key from a box that leads with an Exchange is added only after the
// Exchange verified (signed by its sender, naming this device). The interfaces verify
// before they hand such a box up; the dispatch checks again, because it is also reached
// from paths that did not (tests, fuzzing, future callers), and the cost is one
// signature check per new session key.
#include <string>

#include "quil_base/log/log.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/stack/impl.h"

namespace quil_zav::stack {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stack";
using protocol::PackageCommand;
using quil_base::ErrorCode;

}  // namespace

namespace stack_dispatch {
namespace {

BoxRoute route_of_command(PackageCommand c) {
  switch (c) {
    case PackageCommand::Exchange:
      // A second Exchange routes nowhere.
      return BoxRoute::Drop;
    case PackageCommand::SynTunnel:
    case PackageCommand::AckTunnel:
    case PackageCommand::AckAckTunnel:
    case PackageCommand::PingTunnel:
    case PackageCommand::PingTunnelResp:
    case PackageCommand::Datagram:
    case PackageCommand::SessionData:
    case PackageCommand::TcpSynConnection:
      return BoxRoute::Tunnel;
    case PackageCommand::SnCall:
    case PackageCommand::SnCallResp:
    case PackageCommand::SnCalled:
    case PackageCommand::SnCalledResp:
    case PackageCommand::SnPing:
    case PackageCommand::SnPingResp:
      return BoxRoute::Sn;
    case PackageCommand::TcpAckConnection:
    case PackageCommand::TcpAckAckConnection:
      return BoxRoute::TcpStream;
    case PackageCommand::SynProxy:
    case PackageCommand::AckProxy:
      return BoxRoute::Proxy;
    case PackageCommand::PieceData:
    case PackageCommand::PieceControl:
    case PackageCommand::ChannelEstimate:
      return BoxRoute::Drop;
  }
  return BoxRoute::Drop;
}

// A leading Exchange must name this device and carry its sender's valid signature.
Result<void> check_exchange(const protocol::PackageBox& box, const DeviceId& local) {
  if (!box.starts_with_exchange()) return {};
  if (!protocol::verify_package(box.packages().front().as_ref<protocol::Exchange>(), local))
    return quil_base::err(ErrorCode::InvalidInput, "exchange not verified");
  return {};
}

}  // namespace
}  // namespace stack_dispatch

BoxRoute route_of(const protocol::PackageBox& box) {
  auto rest = box.packages_after_exchange();
  if (rest.empty()) return BoxRoute::Drop;
  return stack_dispatch::route_of_command(rest.front().cmd_code());
}

std::string_view to_string(BoxRoute r) {
  switch (r) {
    case BoxRoute::Tunnel:
      return "Tunnel";
    case BoxRoute::Sn:
      return "Sn";
    case BoxRoute::TcpStream:
      return "TcpStream";
    case BoxRoute::Proxy:
      return "Proxy";
    case BoxRoute::Drop:
      return "Drop";
  }
  return "Drop";
}

// ---- the host's entries ----

Result<void> StackHost::on_udp_package_box(protocol::PackageBox box, std::shared_ptr<interface::UdpInterface> iface,
                                           const Endpoint& from) {
  auto s = stack_.lock();
  if (!s) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  return s->on_udp_package_box(box, iface, from);
}

Result<void> StackHost::on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                                        std::shared_ptr<interface::UdpInterface> iface, const Endpoint& from) {
  auto tm = tunnel_manager();
  if (!tm) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  return tm->on_udp_raw_data(data, key, iface, from);
}

Result<void> StackHost::on_tcp_package_box(std::shared_ptr<interface::AcceptInterface> iface,
                                           protocol::PackageBox first) {
  auto s = stack_.lock();
  if (!s) {
    interface::PackageInterface::from(*iface)->close();
    return quil_base::err(ErrorCode::ErrorState, "stack closed");
  }
  return s->on_tcp_package_box(std::move(iface), std::move(first));
}

// ---- ZavStack ----

Result<void> ZavStack::on_udp_package_box(const protocol::PackageBox& box,
                                          const std::shared_ptr<interface::UdpInterface>& iface,
                                          const quil_base::base::Endpoint& from) {
  const auto& local = impl_->local_id;
  QLOG_TRACE("{} on_udp_package_box", local.to_string());
  if (stopping()) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  const BoxRoute route = route_of(box);
  if (route == BoxRoute::Drop) {
    // Nothing in it that a component takes: its key is not added either.
    QLOG_DEBUG("{} drop udp box without routable package from {}: {}", to_string(), from.to_string(),
               box.to_string());
    return quil_base::err(ErrorCode::InvalidInput, "box without routable package");
  }
  if (auto r = stack_dispatch::check_exchange(box, local); !r) {
    QLOG_WARN("{} drop udp box from {}: exchange verify failed", to_string(), from.to_string());
    return r;
  }
  if (box.starts_with_exchange()) impl_->keystore.add_key(box.key(), box.remote());
  // Most boxes of a receive batch follow one of theirs to the same tunnel: it takes them
  // without the components and the remote's container looked up for each.
  if (route == BoxRoute::Tunnel || route == BoxRoute::TcpStream)
    if (auto r = tunnel::take_batch_udp_box(box, iface.get(), from)) return std::move(*r);
  auto host = impl_->host;
  if (!host) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  switch (route) {
    case BoxRoute::Tunnel:
    case BoxRoute::TcpStream:
      if (auto tm = host->component(&StackComponents::tunnel_manager)) return tm->on_udp_package_box(box, iface, from);
      break;
    case BoxRoute::Sn:
      if (auto sn = host->component(&StackComponents::sn_client)) return sn->on_udp_package_box(box, iface, from);
      break;
    case BoxRoute::Proxy:
      if (auto pn = host->component(&StackComponents::proxy_manager)) return pn->on_package_box(box);
      break;
    case BoxRoute::Drop:
      break;
  }
  return quil_base::err(ErrorCode::ErrorState, "stack closed");
}

Result<void> ZavStack::on_tcp_package_box(std::shared_ptr<interface::AcceptInterface> iface,
                                          protocol::PackageBox first) {
  auto host = impl_->host;
  auto close_iface = [&] { interface::PackageInterface::from(*iface)->close(); };
  if (!host || stopping()) {
    close_iface();
    return quil_base::err(ErrorCode::ErrorState, "stack closed");
  }
  const BoxRoute route = route_of(first);
  if (route != BoxRoute::Tunnel && route != BoxRoute::TcpStream) {
    QLOG_DEBUG("{} close {}: first box routes {}: {}", to_string(), iface->to_string(), stack::to_string(route),
               first.to_string());
    close_iface();
    return quil_base::err(ErrorCode::InvalidInput, "tcp first box without tunnel or stream package");
  }
  if (auto r = stack_dispatch::check_exchange(first, impl_->local_id); !r) {
    QLOG_WARN("{} close {}: exchange verify failed", to_string(), iface->to_string());
    close_iface();
    return r;
  }
  if (first.starts_with_exchange()) impl_->keystore.add_key(first.key(), first.remote());
  auto tm = host->tunnel_manager();
  if (!tm) {
    close_iface();
    return quil_base::err(ErrorCode::ErrorState, "stack closed");
  }
  return tm->on_tcp_interface(std::move(iface), std::move(first));
}

Result<void> ZavStack::on_called(const protocol::SnCalled& called) {
  const auto& local = impl_->local_id;
  if (called.payload.data.empty()) {
    QLOG_WARN("{} ignore called for no payload.", local.to_string());
    return {};
  }
  auto host = impl_->host;
  if (!host || stopping()) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  // Decodes under the call's values; a leading Exchange is verified before its key is
  // added.
  auto box = sn::client::call::open_called_payload(called, impl_->keystore, local);
  if (!box) {
    QLOG_ERROR("{} ignore decode payload failed, err={}.", local.to_string(), box.error().to_string());
    return std::unexpected(std::move(box.error()));
  }
  auto tm = host->tunnel_manager();
  if (!tm) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  return tm->on_called(called, *box);
}

}  // namespace quil_zav::stack
