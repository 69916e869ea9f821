#pragma once
// The package kinds without version fields: AckAckTunnel (3), PingTunnel (4),
// PingTunnelResp (5), SnCallResp (33), SnCalled (34), SnCalledResp (35), SnPingResp (37),
// Datagram (48), SessionData (64), TcpSynConnection (65), TcpAckConnection (66),
// TcpAckAckConnection (67), AckProxy (81). Same codec pair as the kinds of common.h.
//
// SessionData, TcpSynConnection, TcpAckConnection and Datagram end in a field that
// takes every remaining byte: such a package must be the last of its box.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quil_zav/protocol/common.h"

namespace quil_zav::protocol {

struct AckAckTunnel {
  static constexpr PackageCommand kCmd = PackageCommand::AckAckTunnel;
  TempSeq seq{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<AckAckTunnel>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const AckAckTunnel&, const AckAckTunnel&) = default;
};

struct PingTunnel {
  static constexpr PackageCommand kCmd = PackageCommand::PingTunnel;
  uint32_t package_id = 0;
  uint64_t send_time = 0;
  uint64_t recv_data = 0;

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<PingTunnel>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const PingTunnel&, const PingTunnel&) = default;
};

struct PingTunnelResp {
  static constexpr PackageCommand kCmd = PackageCommand::PingTunnelResp;
  uint32_t ack_package_id = 0;
  uint64_t send_time = 0;
  uint64_t recv_data = 0;

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<PingTunnelResp>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const PingTunnelResp&, const PingTunnelResp&) = default;
};

struct SnCallResp {
  static constexpr PackageCommand kCmd = PackageCommand::SnCallResp;
  TempSeq seq{};
  DeviceId sn_peer_id;
  uint8_t result = 0;
  std::optional<SharedDevice> to_peer_info{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SnCallResp>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const SnCallResp&, const SnCallResp&) = default;
};

struct SnCalled {
  static constexpr PackageCommand kCmd = PackageCommand::SnCalled;
  TempSeq seq{};
  DeviceId sn_peer_id;
  DeviceId to_peer_id;
  std::vector<Endpoint> reverse_endpoint_array{};
  std::vector<DeviceId> active_pn_list{};
  SharedDevice peer_info;
  TempSeq call_seq{};
  uint64_t call_send_time = 0;
  SizedOwnedData payload{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SnCalled>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const SnCalled&, const SnCalled&) = default;
};

struct SnCalledResp {
  static constexpr PackageCommand kCmd = PackageCommand::SnCalledResp;
  TempSeq seq{};
  DeviceId sn_peer_id;
  uint8_t result = 0;

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SnCalledResp>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const SnCalledResp&, const SnCalledResp&) = default;
};

struct SnPingResp {
  static constexpr PackageCommand kCmd = PackageCommand::SnPingResp;
  TempSeq seq{};
  DeviceId sn_peer_id;
  uint8_t result = 0;
  std::optional<SharedDevice> peer_info{};
  std::vector<Endpoint> end_point_array{};
  std::optional<SnServiceReceipt> receipt{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SnPingResp>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const SnPingResp&, const SnPingResp&) = default;
};

enum class DatagramType : uint8_t { Data = 1 };
// "Data".
std::string_view debug_name(DatagramType t);

struct Datagram {
  static constexpr PackageCommand kCmd = PackageCommand::Datagram;
  uint16_t to_vport = 0;
  uint16_t from_vport = 0;
  std::optional<uint32_t> dest_zone{};
  std::optional<uint8_t> hop_limit{};
  std::optional<TempSeq> sequence{};
  // (piece index from 0, piece count)
  std::optional<std::pair<uint8_t, uint8_t>> piece{};
  std::optional<uint64_t> send_time{};
  std::optional<uint64_t> create_time{};
  std::optional<DeviceId> author_id{};
  std::optional<SharedDevice> author{};
  DatagramType inner_type = DatagramType::Data;
  TailedOwnedData data{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<Datagram>> decode(Input buf, MergeContext& ctx, bool merged);
  // "Datagram:{sequence:None, create_time:Some(5), data:3}"
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

struct SessionSynInfo {
  TempSeq sequence{};
  IncreaseId from_session_id{};
  uint16_t to_vport = 0;

  Result<Region> raw_encode(Region buf, const quil_base::codec::Purpose& = std::nullopt) const;
  static Result<Decoded<SessionSynInfo>> raw_decode(Input buf);
  std::string debug_string() const;
  friend bool operator==(const SessionSynInfo&, const SessionSynInfo&) = default;
};

struct SessionDataPackageIdPart {
  IncreaseId package_id{};
  uint64_t total_recv = 0;

  Result<Region> raw_encode(Region buf, const quil_base::codec::Purpose& = std::nullopt) const;
  static Result<Decoded<SessionDataPackageIdPart>> raw_decode(Input buf);
  std::string debug_string() const;
  friend bool operator==(const SessionDataPackageIdPart&, const SessionDataPackageIdPart&) = default;
};

struct StreamRange {
  uint64_t pos = 0;
  uint32_t length = 0;
  std::string debug_string() const;
  friend bool operator==(const StreamRange&, const StreamRange&) = default;
};

// Selective-acknowledgement ranges. The count travels in one byte: an encoder sends
// the first 255 ranges of a longer list.
struct StreamRanges {
  static constexpr size_t kMaxOnWire = 255;
  std::vector<StreamRange> ranges{};

  Result<Region> raw_encode(Region buf, const quil_base::codec::Purpose& = std::nullopt) const;
  static Result<Decoded<StreamRanges>> raw_decode(Input buf);
  std::string debug_string() const;
  friend bool operator==(const StreamRanges&, const StreamRanges&) = default;
};

struct SessionData {
  static constexpr PackageCommand kCmd = PackageCommand::SessionData;
  static constexpr uint16_t kPackageId = 0x0001;
  static constexpr uint16_t kAckPackageId = 0x0002;
  static constexpr uint16_t kSyn = 0x0004;
  static constexpr uint16_t kAck = 0x0008;
  static constexpr uint16_t kFin = 0x0400;
  static constexpr uint16_t kFinAck = 0x0800;
  static constexpr uint16_t kReset = 0x1000;
  static constexpr uint16_t kPing = 0x2000;

  uint64_t stream_pos = 0;
  uint64_t ack_stream_pos = 0;
  std::optional<StreamRanges> sack{};
  IncreaseId session_id{};
  uint64_t send_time = 0;
  std::optional<SessionSynInfo> syn_info{};
  std::optional<IncreaseId> to_session_id{};
  std::optional<SessionDataPackageIdPart> id_part{};
  TailedOwnedData payload{};
  // The stream's control flags. A decoded package holds the whole word of the wire.
  uint16_t flags = 0;

  // A copy of every field but the payload, which is empty.
  SessionData clone_without_payload() const;

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SessionData>> decode(Input buf, MergeContext& ctx, bool merged);
  // "SessionData {pos:..,ack_pos:..,sack=..,sendtime:.., session_id:..,to_session_id:..,
  //  payload:<length>, flags:|Syn|Ack , syn info {..}}"
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const SessionData&, const SessionData&) = default;
};

struct TcpSynConnection {
  static constexpr PackageCommand kCmd = PackageCommand::TcpSynConnection;
  TempSeq sequence{};
  uint8_t result = 0;
  uint16_t to_vport = 0;
  IncreaseId from_session_id{};
  DeviceId to_device_id;
  SharedDevice from_device_desc;
  std::optional<std::vector<Endpoint>> reverse_endpoint{};
  TailedOwnedData payload{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<TcpSynConnection>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const TcpSynConnection&, const TcpSynConnection&) = default;
};

struct TcpAckConnection {
  static constexpr PackageCommand kCmd = PackageCommand::TcpAckConnection;
  TempSeq sequence{};
  IncreaseId to_session_id{};
  uint8_t result = 0;
  SharedDevice to_device_desc;
  TailedOwnedData payload{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<TcpAckConnection>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const TcpAckConnection&, const TcpAckConnection&) = default;
};

struct TcpAckAckConnection {
  static constexpr PackageCommand kCmd = PackageCommand::TcpAckAckConnection;
  TempSeq sequence{};
  uint8_t result = 0;

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<TcpAckAckConnection>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const TcpAckAckConnection&, const TcpAckAckConnection&) = default;
};

struct AckProxy {
  static constexpr PackageCommand kCmd = PackageCommand::AckProxy;
  TempSeq seq{};
  DeviceId to_peer_id;
  std::optional<Endpoint> proxy_endpoint{};
  std::optional<quil_base::ErrorCode> err{};

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<AckProxy>> decode(Input buf, MergeContext& ctx, bool merged);
  std::string debug_string() const;
  friend bool operator==(const AckProxy&, const AckProxy&) = default;
};

}  // namespace quil_zav::protocol
