#pragma once
// The bind service's start parameters and what its start-up hands back: which
// addresses it listens on, which it shows to the user, and which listener checks the
// access token. Log target hox_control::interface.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_http_server/http_listener.h"
#include "quil_util/net/net_util.h"

namespace hox_control {

using quil_base::base::SocketAddr;
using quil_base::codec::IpAddr;

// Default(ip): listen on the unspecified address of ip's family and show ip.
// Strict(ip): listen on ip and show ip. Printed as "Default(1.2.3.4)".
struct ControlTcpHost {
  enum class Kind : uint8_t { Default, Strict };
  Kind kind = Kind::Default;
  IpAddr ip;
  std::string to_string() const;
};

enum class ControlAddrType : uint8_t { V4 = 0, V6 = 1, All = 2 };
std::string_view addr_type_name(ControlAddrType t);

struct HoxControlParam {
  std::optional<uint16_t> tcp_port;
  std::optional<ControlTcpHost> tcp_host;
  uint8_t service_kind = 3;
  ControlAddrType addr_type = ControlAddrType::All;
  bool require_access_token = true;
};

// The default port of a service kind: 0 -> 1320, 1 -> 1321, 2 -> 0 (chosen by the
// system), 3 -> 1325; other kinds 1325.
uint16_t default_port(uint8_t service_kind);

// "[1.2.3.4:80, [::1]:80]"
std::string addrs_debug(std::span<const SocketAddr> addrs);

struct ListenPlan {
  std::vector<SocketAddr> listen;
  std::vector<SocketAddr> display;
};

using HostSource = std::function<quil_base::Result<quil_util::net::SystemHostInfo>()>;

// The listen and display lists for the parameters. Host lists come from `hosts`
// (the process's host lists by default). An address that occurs twice in the listen
// list is kept once, in its first place: a second listener on it could never bind.
ListenPlan plan_addresses(const HoxControlParam& param, const HostSource& hosts = {});

// What the start-up hands to its caller.
struct ControlInterface {
  std::optional<std::string> access_token;
  // The display addresses; after HoxController::start they carry the bound ports.
  std::vector<SocketAddr> addrs;
  std::vector<quil_http_server::HttpTcpListener> listeners;
};

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);

}  // namespace hox_control
