/*
 * Turns a device's endpoint list into bound sockets and later feeds reported outer addresses back
 * into them. NetManager::open hands the list to NetListener::bind, which walks it once and builds
 * the UDP and TCP vectors; nothing here adds to or removes from them afterwards, so the other
 * methods walk them without a lock. Binding starts no traffic: start() has to follow with the
 * host. Copies of a NetManager share one state, and so one listener.
 */
#include "quil_zav/interface/manager.h"

#include "quil_base/log/log.h"

namespace quil_zav::interface {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::interface::manager";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;
using quil_base::base::EndpointArea;
using quil_base::base::EndpointProtocol;

namespace interface_manager {
namespace {
// Compares the IP alone, since a UDP interface and a TCP listener on the same address may use
// different ports.
bool same_ip(const Endpoint& a, const Endpoint& b) { return a.addr().ip() == b.addr().ip(); }
}  // namespace
}  // namespace interface_manager

Result<std::shared_ptr<NetListener>> NetListener::bind(const DeviceId& local, const InterfaceConfig& config,
                                                      const std::vector<Endpoint>& endpoints,
                                                      const std::optional<PortMapping>& port_mapping) {
  auto no_endpoint = [&] {
    quil_base::Error e(ErrorCode::InvalidParam, "no endpoint");
    QLOG_WARN("NetListener{{local:{}}} bind failed for {}", local, e.to_string());
    return err(std::move(e));
  };
  if (endpoints.empty()) return no_endpoint();
  std::vector<std::shared_ptr<UdpInterface>> udp;
  std::vector<std::shared_ptr<TcpListener>> tcp;
  // A working copy, because each match below is erased from it: a mapping entry serves one bound
  // endpoint, and a second endpoint equal to the first needs an entry of its own.
  PortMapping mapping = port_mapping.value_or(PortMapping{});

  for (size_t i = 0; i < endpoints.size();) {
    const Endpoint& entry = endpoints[i];
    Endpoint bind_ep = entry;
    std::optional<Endpoint> outer;
    if (entry.area() == EndpointArea::MappedWan) {
      // The index has not moved yet, so a `continue` here would meet the same entry forever;
      // nothing follows it, so the loop can end.
      if (i + 1 >= endpoints.size()) {
        QLOG_WARN("NetListener{{local:{}}} bind on {} failed for {}", local, entry,
                  quil_base::Error(ErrorCode::InvalidParam, "mapped wan endpoint " + entry.to_string() +
                                                                " has no local endpoint")
                      .to_string());
        break;
      }
      const Endpoint& next = endpoints[i + 1];
      // Both entries of the pair are consumed before the check. With [mapped A, local B, local C],
      // index 0 handles A and B and the next round starts at 2 with C. If B does not fit A, B is
      // not bound on its own either.
      i += 2;
      if (!next.is_same_ip_version(entry) || next.protocol() != entry.protocol() || next.is_static_wan()) {
        QLOG_WARN("NetListener{{local:{}}} bind on {} failed for {}", local, entry,
                  quil_base::Error(ErrorCode::InvalidParam, "mapped wan endpoint " + entry.to_string() +
                                                                " has invalid local endpoint " + next.to_string())
                      .to_string());
        continue;
      }
      bind_ep = next;
      outer = entry;
    } else {
      ++i;
    }
    // Looked up by the endpoint that is really bound, so for a mapped pair the key is the local
    // entry, not the outer one.
    std::optional<uint16_t> mapping_port;
    for (auto it = mapping.begin(); it != mapping.end(); ++it)
      if (it->first == bind_ep) {
        mapping_port = it->second;
        mapping.erase(it);
        break;
      }
    if (bind_ep.is_tcp()) {
      auto r = TcpListener::bind(bind_ep, outer, mapping_port);
      if (!r) {
        QLOG_WARN("NetListener{{local:{}}} bind on {} failed for {}", bind_ep, entry, r.error().to_string());
        continue;
      }
      tcp.push_back(std::move(*r));
    } else if (bind_ep.is_udp()) {
      auto r = UdpInterface::bind(bind_ep, outer, mapping_port, config);
      if (!r) {
        QLOG_WARN("NetListener{{local:{}}} bind on {} failed for {}", bind_ep, entry, r.error().to_string());
        continue;
      }
      udp.push_back(std::move(*r));
    } else {
      QLOG_WARN("NetListener{{local:{}}} bind on {} failed for {}", bind_ep, entry, "unknown protocol");
      continue;
    }
    QLOG_INFO("NetListener{{local:{}}} bind on {} success", bind_ep, entry);
  }
  if (udp.empty() && tcp.empty()) return no_endpoint();
  return std::shared_ptr<NetListener>(new NetListener(local, std::move(udp), std::move(tcp)));
}

// Runs stop() even when the owner has already called it.
NetListener::~NetListener() { stop(); }

// Listeners take the host weakly, so it must still be alive here: an accept loop that finds it
// gone ends at once.
void NetListener::start(const std::weak_ptr<InterfaceHost>& host) {
  for (const auto& u : udp_) u->start(host);
  for (const auto& t : tcp_) t->start(host);
}

void NetListener::stop() {
  for (const auto& u : udp_) u->stop();
  for (const auto& t : tcp_) t->stop();
}

// An IPv6 local is left out unless it was learned as an outer endpoint; an IPv6 interface without
// an outer adds nothing. Locals and outers are not checked for duplicates.
std::vector<Endpoint> NetListener::endpoints() const {
  std::vector<Endpoint> out;
  auto add = [&](const Endpoint& local, const std::optional<Endpoint>& outer) {
    if (local.addr().is_ipv4()) out.push_back(local);
    if (outer) out.push_back(*outer);
  };
  for (const auto& u : udp_) add(u->local(), u->outer());
  for (const auto& t : tcp_) add(t->local(), t->outer());
  return out;
}

// The UDP interface decides: if none matches `local`, or it answers None, the TCP listeners keep
// what they have. Otherwise its answer is returned, whatever the TCP updates yield.
UpdateOuterResult NetListener::update_outer(const Endpoint& local, const Endpoint& outer) {
  std::shared_ptr<UdpInterface> iface = interface_of(udp_, local);
  if (!iface) return UpdateOuterResult::None;
  const auto r = iface->update_outer(outer);
  if (r == UpdateOuterResult::None) return r;
  for (const auto& t : tcp_) {
    const Endpoint tl = t->local();
    Endpoint o = outer;
    // The report came for UDP, so each listener gets a copy with the protocol and port replaced.
    // With outer port 5000 and mapping port 6000, an IPv4 listener learns the reported IP with
    // port 6000.
    o.set_protocol(EndpointProtocol::Tcp);
    if (local.addr().is_ipv6()) {
      // For IPv6 the listener's IP is not compared with `local`: every IPv6 listener takes the
      // reported address.
      if (!tl.addr().is_ipv6()) continue;
      o.mut_addr().set_port(tl.addr().port());
    } else {
      if (!t->mapping_port() || !interface_manager::same_ip(tl, local)) continue;
      o.mut_addr().set_port(*t->mapping_port());
    }
    t->update_outer(o);
  }
  return r;
}

Result<NetManager> NetManager::open(const DeviceId& local, const InterfaceConfig& config,
                                    const std::vector<Endpoint>& endpoints,
                                    const std::optional<PortMapping>& port_mapping) {
  QUIL_TRY(auto listener, NetListener::bind(local, config, endpoints, port_mapping));
  return NetManager(std::move(listener));
}

// The returned pointer is a share of its own, so the listener stays alive for the caller after the
// lock is released.
std::shared_ptr<NetListener> NetManager::listener() const {
  std::shared_lock l(state_->mu);
  return state_->listener;
}

}  // namespace quil_zav::interface
