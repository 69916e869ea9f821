#pragma once
// `NetListener`: the UDP interfaces and TCP listeners of one stack, bound from the
// local device's endpoints; `NetManager`: the holder through which the stack reaches it.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/udp.h"

namespace quil_zav::interface {

using PortMapping = std::vector<std::pair<Endpoint, uint16_t>>;

class NetListener {
 public:
  // Binds every usable endpoint. A MappedWan entry names the outer endpoint of the
  // entry behind it. One failed entry is logged and skipped; an empty list, or a list
  // of which nothing bound, is InvalidParam "no endpoint".
  static Result<std::shared_ptr<NetListener>> bind(const DeviceId& local, const InterfaceConfig& config,
                                                   const std::vector<Endpoint>& endpoints,
                                                   const std::optional<PortMapping>& port_mapping);
  ~NetListener();

  // All UDP interfaces, then all TCP listeners.
  void start(const std::weak_ptr<InterfaceHost>& host);
  // Stops every interface and listener: their threads end and their ports are free
  // when this returns (unless called from one of those threads).
  void stop();

  // What the device publishes: IPv4 locals and every known outer endpoint.
  std::vector<Endpoint> endpoints() const;
  // An SN reported `outer` for the UDP interface bound for `local`; TCP listeners of
  // that address learn it too (IPv6: their own port; IPv4: their mapping port).
  UpdateOuterResult update_outer(const Endpoint& local, const Endpoint& outer);

  const std::vector<std::shared_ptr<UdpInterface>>& udp() const { return udp_; }
  const std::vector<std::shared_ptr<TcpListener>>& tcp() const { return tcp_; }

 private:
  NetListener(DeviceId local, std::vector<std::shared_ptr<UdpInterface>> udp,
              std::vector<std::shared_ptr<TcpListener>> tcp)
      : local_(local), udp_(std::move(udp)), tcp_(std::move(tcp)) {}
  DeviceId local_;
  std::vector<std::shared_ptr<UdpInterface>> udp_;
  std::vector<std::shared_ptr<TcpListener>> tcp_;
};

class NetManager {
 public:
  static Result<NetManager> open(const DeviceId& local, const InterfaceConfig& config,
                                 const std::vector<Endpoint>& endpoints, const std::optional<PortMapping>& port_mapping);
  std::shared_ptr<NetListener> listener() const;

 private:
  explicit NetManager(std::shared_ptr<NetListener> l) : state_(std::make_shared<State>(std::move(l))) {}
  struct State {
    explicit State(std::shared_ptr<NetListener> l) : listener(std::move(l)) {}
    mutable std::shared_mutex mu;
    std::shared_ptr<NetListener> listener;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quil_zav::interface
