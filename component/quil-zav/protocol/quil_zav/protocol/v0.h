#pragma once
// The package kinds without version fields: AckAckTunnel (3), PingTunnel (4),
// PingTunnelResp (5), SnCallResp (33), SnCalled (34), SnCalledResp (35), SnPingResp (37),
// Datagram (48), SessionData (64), TcpSynConnection (65), TcpAckConnection (66),
// TcpAckAckConnection (67), AckProxy (81). Same codec pair as the kinds of common.h.
// Each kind's fields are its list (detail/fields.h), in wire order, with their bits and
// merge keys: the members, the codec and the debug text are made from it.
//
// SessionData, TcpSynConnection, TcpAckConnection and Datagram end in a field that
// takes every remaining byte: such a package must be the last of its box.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quil_zav/protocol/common.h"
#include "quil_zav/protocol/detail/fields.h"

namespace quil_zav::protocol {

struct AckAckTunnel {
  static constexpr PackageCommand kCmd = PackageCommand::AckAckTunnel;
#define ZAV_ACK_ACK_TUNNEL_FIELDS(X) X(MERGE, TempSeq, seq, 0x0001, "seq")
  ZAV_ACK_ACK_TUNNEL_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(AckAckTunnel);
};

struct PingTunnel {
  static constexpr PackageCommand kCmd = PackageCommand::PingTunnel;
// The two times both ping kinds carry after their package id.
#define ZAV_PING_TIMES(X)              \
  X(FLAG, uint64_t, send_time, 0x0002) \
  X(FLAG, uint64_t, recv_data, 0x0004)
#define ZAV_PING_TUNNEL_FIELDS(X) X(FLAG, uint32_t, package_id, 0x0001) ZAV_PING_TIMES(X)
  ZAV_PING_TUNNEL_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(PingTunnel);
};

struct PingTunnelResp {
  static constexpr PackageCommand kCmd = PackageCommand::PingTunnelResp;
#define ZAV_PING_TUNNEL_RESP_FIELDS(X) X(FLAG, uint32_t, ack_package_id, 0x0001) ZAV_PING_TIMES(X)
  ZAV_PING_TUNNEL_RESP_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(PingTunnelResp);
};

struct SnCallResp {
  static constexpr PackageCommand kCmd = PackageCommand::SnCallResp;
#define ZAV_SN_CALL_RESP_FIELDS(X)                            \
  X(MERGE, TempSeq, seq, 0x0001, "seq")                       \
  X(MERGE_NOINIT, DeviceId, sn_peer_id, 0x0002, "sn_peer_id") \
  X(FLAG, uint8_t, result, 0x0004)                            \
  X(MERGE, std::optional<SharedDevice>, to_peer_info, 0x0008, "to_peer_info")
  ZAV_SN_CALL_RESP_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(SnCallResp);
};

// The encoder writes seq as a flagged field and records it under "sequence" itself; the
// decoder reads it as the mergeable field of that key, so a later SnCalled without it
// takes the recorded value, and both contexts agree on what call_seq can leave out.
struct SnCalled {
  static constexpr PackageCommand kCmd = PackageCommand::SnCalled;
#define ZAV_SN_CALLED_FIELDS(X) X(MERGE, TempSeq, seq, 0x0001, "sequence") ZAV_SN_CALLED_FIELDS_AFTER_SEQ(X)
#define ZAV_SN_CALLED_FIELDS_AFTER_SEQ(X)                         \
  X(MERGE_NOINIT, DeviceId, sn_peer_id, 0x0002, "sn_device_id")   \
  X(MERGE_NOINIT, DeviceId, to_peer_id, 0x0004, "to_device_id")   \
  X(FLAG, std::vector<Endpoint>, reverse_endpoint_array, 0x0008)  \
  X(FLAG, std::vector<DeviceId>, active_pn_list, 0x0010)          \
  X(MERGE_NOINIT, SharedDevice, peer_info, 0x0020, "device_desc") \
  X(MERGE, TempSeq, call_seq, 0x0040, "sequence")                 \
  X(MERGE, uint64_t, call_send_time, 0x0080, "send_time")         \
  X(FLAG, SizedOwnedData, payload, 0x0100)
  ZAV_SN_CALLED_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(SnCalled);
};

struct SnCalledResp {
  static constexpr PackageCommand kCmd = PackageCommand::SnCalledResp;
#define ZAV_SN_CALLED_RESP_FIELDS(X)                          \
  X(MERGE, TempSeq, seq, 0x0001, "seq")                       \
  X(MERGE_NOINIT, DeviceId, sn_peer_id, 0x0002, "sn_peer_id") \
  X(MERGE, uint8_t, result, 0x0004, "result")
  ZAV_SN_CALLED_RESP_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(SnCalledResp);
};

struct SnPingResp {
  static constexpr PackageCommand kCmd = PackageCommand::SnPingResp;
#define ZAV_SN_PING_RESP_FIELDS(X)                                        \
  X(MERGE, TempSeq, seq, 0x0001, "seq")                                   \
  X(MERGE_NOINIT, DeviceId, sn_peer_id, 0x0002, "from_device_id")         \
  X(MERGE, uint8_t, result, 0x0004, "result")                             \
  X(MERGE, std::optional<SharedDevice>, peer_info, 0x0008, "device_desc") \
  X(FLAG, std::vector<Endpoint>, end_point_array, 0x0010)                 \
  X(OPT, std::optional<SnServiceReceipt>, receipt, 0x0020)
  ZAV_SN_PING_RESP_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(SnPingResp);
};

enum class DatagramType : uint8_t { Data = 1 };
// "Data".
std::string_view debug_name(DatagramType t);
namespace detail {
inline std::string field_text(DatagramType t) { return std::string(debug_name(t)); }
}  // namespace detail

// (piece index from 0, piece count)
using DatagramPiece = std::pair<uint8_t, uint8_t>;

// No field merges: one codec serves both positions and the context is left alone.
struct Datagram {
  static constexpr PackageCommand kCmd = PackageCommand::Datagram;
#define ZAV_DATAGRAM_FIELDS(X)                                  \
  X(FLAG, uint16_t, to_vport, 0x0001)                           \
  X(FLAG, uint16_t, from_vport, 0x0002)                         \
  X(OPT, std::optional<uint32_t>, dest_zone, 0x0004)            \
  X(OPT, std::optional<uint8_t>, hop_limit, 0x0008)             \
  X(OPT, std::optional<TempSeq>, sequence, 0x0010)              \
  X(OPT, std::optional<DatagramPiece>, piece, 0x0020)           \
  X(OPT, std::optional<uint64_t>, send_time, 0x0040)            \
  X(OPT, std::optional<uint64_t>, create_time, 0x0080)          \
  X(OPT, std::optional<DeviceId>, author_id, 0x0100)            \
  X(OPT, std::optional<SharedDevice>, author, 0x0200)           \
  X(FLAG, DatagramType, inner_type, 0x0400, DatagramType::Data) \
  X(FLAG, TailedOwnedData, data, 0x0800)
  ZAV_DATAGRAM_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(Datagram);
  // "Datagram:{sequence:None, create_time:Some(5), data:3}"
  std::string to_string() const;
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
  static constexpr uint16_t kSackBit = 0x0010;
  static constexpr uint16_t kSendTimeBit = 0x0040;
  static constexpr uint16_t kToSessionBit = 0x4000;
  // id_part is marked by kPackageId or else kAckPackageId; the encoder sets the mark
  // after the fields, from the flags below.
  static constexpr uint16_t kIdPartBits = kPackageId | kAckPackageId;

  // The payload takes every remaining byte.
#define ZAV_SESSION_DATA_FIELDS(X)                                      \
  X(FLAG, uint64_t, stream_pos, 0)                                      \
  X(FLAG, uint64_t, ack_stream_pos, 0)                                  \
  X(OPT, std::optional<StreamRanges>, sack, kSackBit)                   \
  X(FLAG, IncreaseId, session_id, 0)                                    \
  X(MERGE, uint64_t, send_time, kSendTimeBit, "send_time")              \
  X(OPT, std::optional<SessionSynInfo>, syn_info, kSyn)                 \
  X(OPT, std::optional<IncreaseId>, to_session_id, kToSessionBit)       \
  X(OPT, std::optional<SessionDataPackageIdPart>, id_part, kIdPartBits) \
  X(FLAG, SessionPayload, payload, 0)
  ZAV_SESSION_DATA_FIELDS(ZAV_FIELD_MEMBER)
  // The stream's control flags. A decoded package holds the whole word of the wire.
  uint16_t flags = 0;

  // A copy of every field but the payload, which is empty.
  SessionData clone_without_payload() const;

  ZAV_KIND_DECLS(SessionData);
  // What `decode` reads, into `out` (a default value: fields absent from the wire stay
  // as they are); the unread rest of `buf`. On an error `out` holds what was read.
  static Result<Input> decode_into(SessionData& out, Input buf, MergeContext& ctx, bool merged);
  // "SessionData {pos:..,ack_pos:..,sack=..,sendtime:.., session_id:..,to_session_id:..,
  //  payload:<length>, flags:|Syn|Ack , syn info {..}}"
  std::string to_string() const;
};

struct TcpSynConnection {
  static constexpr PackageCommand kCmd = PackageCommand::TcpSynConnection;
#define ZAV_TCP_SYN_CONNECTION_FIELDS(X)                               \
  X(MERGE, TempSeq, sequence, 0x01, "sequence")                        \
  X(FLAG, uint8_t, result, 0x02)                                       \
  X(FLAG, uint16_t, to_vport, 0x04)                                    \
  X(FLAG, IncreaseId, from_session_id, 0x08)                           \
  X(MERGE_NOINIT, DeviceId, to_device_id, 0x10, "to_device_id")        \
  X(MERGE_NOINIT, SharedDevice, from_device_desc, 0x20, "device_desc") \
  X(OPT, std::optional<std::vector<Endpoint>>, reverse_endpoint, 0x40) \
  X(FLAG, TailedOwnedData, payload, 0x80)
  ZAV_TCP_SYN_CONNECTION_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(TcpSynConnection);
  std::string to_string() const;
};

struct TcpAckConnection {
  static constexpr PackageCommand kCmd = PackageCommand::TcpAckConnection;
#define ZAV_TCP_ACK_CONNECTION_FIELDS(X)                             \
  X(MERGE, TempSeq, sequence, 0x01, "sequence")                      \
  X(FLAG, IncreaseId, to_session_id, 0x02)                           \
  X(FLAG, uint8_t, result, 0x04)                                     \
  X(MERGE_NOINIT, SharedDevice, to_device_desc, 0x08, "device_desc") \
  X(FLAG, TailedOwnedData, payload, 0x10)
  ZAV_TCP_ACK_CONNECTION_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(TcpAckConnection);
  std::string to_string() const;
};

struct TcpAckAckConnection {
  static constexpr PackageCommand kCmd = PackageCommand::TcpAckAckConnection;
#define ZAV_TCP_ACK_ACK_CONNECTION_FIELDS(X)    \
  X(MERGE, TempSeq, sequence, 0x01, "sequence") \
  X(FLAG, uint8_t, result, 0x02)
  ZAV_TCP_ACK_ACK_CONNECTION_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(TcpAckAckConnection);
};

// No field merges.
struct AckProxy {
  static constexpr PackageCommand kCmd = PackageCommand::AckProxy;
#define ZAV_ACK_PROXY_FIELDS(X)                           \
  X(FLAG, TempSeq, seq, 0x0001)                           \
  X(FLAG_NOINIT, DeviceId, to_peer_id, 0x0002)            \
  X(OPT, std::optional<Endpoint>, proxy_endpoint, 0x0004) \
  X(OPT, std::optional<quil_base::ErrorCode>, err, 0x0008)
  ZAV_ACK_PROXY_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(AckProxy);
};

}  // namespace quil_zav::protocol
