#pragma once
// `PackageCommand`: the one-byte kind of every transport package.
#include <cstdint>
#include <string_view>

#include "quil_base/base/error.h"

namespace quil_zav::protocol {

enum class PackageCommand : uint8_t {
  Exchange = 0,
  SynTunnel = 1,
  AckTunnel = 2,
  AckAckTunnel = 3,
  PingTunnel = 4,
  PingTunnelResp = 5,
  SnCall = 32,
  SnCallResp = 33,
  SnCalled = 34,
  SnCalledResp = 35,
  SnPing = 36,
  SnPingResp = 37,
  Datagram = 48,
  SessionData = 64,
  TcpSynConnection = 65,
  TcpAckConnection = 66,
  TcpAckAckConnection = 67,
  SynProxy = 80,
  AckProxy = 81,
  PieceData = 96,
  PieceControl = 97,
  ChannelEstimate = 98,
};

// Exactly the 22 codes above; any other byte is InvalidParam
// "invalid package command type value".
quil_base::Result<PackageCommand> package_command_try_from(uint8_t v);
// The kind's name, as in the enumeration.
std::string_view debug_name(PackageCommand c);
// The kinds whose last field takes every remaining byte: nothing may follow them in a box.
constexpr bool is_tailed_kind(PackageCommand c) {
  return c == PackageCommand::SessionData || c == PackageCommand::TcpSynConnection ||
         c == PackageCommand::TcpAckConnection || c == PackageCommand::Datagram;
}

}  // namespace quil_zav::protocol
