#include "quil_zav/protocol/v0.h"

#include <array>

#include "quil_base/base/debug_text.h"
#include "quil_base/codec/collections.h"
#include "quil_zav/protocol/detail/codec_macros.h"
#include "quil_zav/protocol/detail/text.h"
#include "quil_zav/protocol/package.h"

namespace quil_zav::protocol {
namespace {
namespace dt = quil_base::base;
namespace codec = quil_base::codec;

using detail::debug_list_of;
using detail::opt_text;
const auto& opt_device = detail::debug_opt_device;

std::string tailed(const TailedOwnedData& d) { return dt::debug_byte_count("TailedOwnedData", d.data.size()); }
std::string sized(const SizedOwnedData& d) { return dt::debug_byte_count("SizedOwnedData", d.data.size()); }
}  // namespace

// ---- AckAckTunnel: seq TempSeq mergeable 0x0001 "seq" ----

Result<Region> AckAckTunnel::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "seq", seq, 0x0001, merged));
  return write_package_flags(st, buf);
}

Result<Decoded<AckAckTunnel>> AckAckTunnel::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "seq", 0x0001, merged));
  return Decoded<AckAckTunnel>{AckAckTunnel{seq}, rest};
}

std::string AckAckTunnel::debug_string() const {
  return dt::DebugStruct("AckAckTunnel").field("seq", seq.debug_string()).finish();
}

// ---- PingTunnel / PingTunnelResp: u32 0x0001, u64 0x0002, u64 0x0004, all flagged ----

Result<Region> PingTunnel::encode(Region buf, PackageEncodeContext& ctx, bool) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, package_id, 0x0001));
  ZAV_PUT(encode_field_flagged(st, rest, send_time, 0x0002));
  ZAV_PUT(encode_field_flagged(st, rest, recv_data, 0x0004));
  return write_package_flags(st, buf);
}

Result<Decoded<PingTunnel>> PingTunnel::decode(Input buf, MergeContext& ctx, bool) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(id, decode_field_flagged<uint32_t>(st, rest, "PingTunnel.package_id", 0x0001));
  ZAV_GET(t, decode_field_flagged<uint64_t>(st, rest, "PingTunnel.send_time", 0x0002));
  ZAV_GET(r, decode_field_flagged<uint64_t>(st, rest, "PingTunnel.recv_data", 0x0004));
  return Decoded<PingTunnel>{PingTunnel{id, t, r}, rest};
}

std::string PingTunnel::debug_string() const {
  return dt::DebugStruct("PingTunnel")
      .field("package_id", package_id)
      .field("send_time", send_time)
      .field("recv_data", recv_data)
      .finish();
}

Result<Region> PingTunnelResp::encode(Region buf, PackageEncodeContext& ctx, bool) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, ack_package_id, 0x0001));
  ZAV_PUT(encode_field_flagged(st, rest, send_time, 0x0002));
  ZAV_PUT(encode_field_flagged(st, rest, recv_data, 0x0004));
  return write_package_flags(st, buf);
}

Result<Decoded<PingTunnelResp>> PingTunnelResp::decode(Input buf, MergeContext& ctx, bool) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(id, decode_field_flagged<uint32_t>(st, rest, "PingTunnelResp.ack_package_id", 0x0001));
  ZAV_GET(t, decode_field_flagged<uint64_t>(st, rest, "PingTunnelResp.send_time", 0x0002));
  ZAV_GET(r, decode_field_flagged<uint64_t>(st, rest, "PingTunnelResp.recv_data", 0x0004));
  return Decoded<PingTunnelResp>{PingTunnelResp{id, t, r}, rest};
}

std::string PingTunnelResp::debug_string() const {
  return dt::DebugStruct("PingTunnelResp")
      .field("ack_package_id", ack_package_id)
      .field("send_time", send_time)
      .field("recv_data", recv_data)
      .finish();
}

// ---- SnCallResp ----
//   seq TempSeq m 0x0001 "seq"; sn_peer_id m 0x0002 "sn_peer_id"; result u8 flagged 0x0004;
//   to_peer_info Device optional mergeable 0x0008 "to_peer_info"

Result<Region> SnCallResp::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "seq", seq, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "sn_peer_id", sn_peer_id, 0x0002, merged));
  ZAV_PUT(encode_field_flagged(st, rest, result, 0x0004));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_peer_info", to_peer_info, 0x0008, merged));
  return write_package_flags(st, buf);
}

Result<Decoded<SnCallResp>> SnCallResp::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "seq", 0x0001, merged));
  ZAV_GET(sn, decode_field_mergeable<DeviceId>(st, rest, "sn_peer_id", 0x0002, merged));
  ZAV_GET(result, decode_field_flagged<uint8_t>(st, rest, "SnCallResp.result", 0x0004));
  ZAV_GET(info, decode_field_mergeable<std::optional<SharedDevice>>(st, rest, "to_peer_info", 0x0008, merged));
  return Decoded<SnCallResp>{SnCallResp{seq, sn, result, std::move(info)}, rest};
}

std::string SnCallResp::debug_string() const {
  return dt::DebugStruct("SnCallResp")
      .field("seq", seq.debug_string())
      .field("sn_peer_id", sn_peer_id.to_string())
      .field("result", result)
      .field("to_peer_info", opt_device(to_peer_info))
      .finish();
}

// ---- SnCalled ----
//   1 seq                     TempSeq        flagged 0x0001, recorded under "sequence"
//   2 sn_peer_id              DeviceId       m 0x0002 "sn_device_id"
//   3 to_peer_id              DeviceId       m 0x0004 "to_device_id"
//   4 reverse_endpoint_array  Endpoint list  flagged 0x0008
//   5 active_pn_list          DeviceId list  flagged 0x0010
//   6 peer_info               Device         m 0x0020 "device_desc"
//   7 call_seq                TempSeq        m 0x0040 "sequence"
//   8 call_send_time          u64            m 0x0080 "send_time"
//   9 payload                 u16 + bytes    flagged 0x0100
// The decoder records seq under "sequence" (and a later SnCalled without it takes the
// recorded value); the encoder always writes it and records it too, so both contexts
// agree on what call_seq can leave out.

Result<Region> SnCalled::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, seq, 0x0001));
  ctx.merge.set<uint32_t>("sequence", seq.value);
  ZAV_PUT(encode_field_mergeable(st, rest, "sn_device_id", sn_peer_id, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", to_peer_id, 0x0004, merged));
  ZAV_PUT(encode_field_flagged(st, rest, reverse_endpoint_array, 0x0008));
  ZAV_PUT(encode_field_flagged(st, rest, active_pn_list, 0x0010));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", peer_info, 0x0020, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", call_seq, 0x0040, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", call_send_time, 0x0080, merged));
  ZAV_PUT(encode_field_flagged(st, rest, payload, 0x0100));
  return write_package_flags(st, buf);
}

Result<Decoded<SnCalled>> SnCalled::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x0001, merged));
  ZAV_GET(sn, decode_field_mergeable<DeviceId>(st, rest, "sn_device_id", 0x0002, merged));
  ZAV_GET(to, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x0004, merged));
  ZAV_GET(eps, decode_field_flagged<std::vector<Endpoint>>(st, rest, "SnCalled.reverse_endpoint_array", 0x0008));
  ZAV_GET(pns, decode_field_flagged<std::vector<DeviceId>>(st, rest, "SnCalled.active_pn_list", 0x0010));
  ZAV_GET(peer, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x0020, merged));
  ZAV_GET(call_seq, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x0040, merged));
  ZAV_GET(call_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", 0x0080, merged));
  ZAV_GET(payload, decode_field_flagged<SizedOwnedData>(st, rest, "SnCalled.payload", 0x0100));
  return Decoded<SnCalled>{SnCalled{.seq = seq,
                                    .sn_peer_id = sn,
                                    .to_peer_id = to,
                                    .reverse_endpoint_array = std::move(eps),
                                    .active_pn_list = std::move(pns),
                                    .peer_info = std::move(peer),
                                    .call_seq = call_seq,
                                    .call_send_time = call_time,
                                    .payload = std::move(payload)},
                           rest};
}

std::string SnCalled::debug_string() const {
  std::vector<std::string> pns;
  for (const auto& id : active_pn_list) pns.push_back(id.to_string());
  return dt::DebugStruct("SnCalled")
      .field("seq", seq.debug_string())
      .field("sn_peer_id", sn_peer_id.to_string())
      .field("to_peer_id", to_peer_id.to_string())
      .field("reverse_endpoint_array", debug_list_of(reverse_endpoint_array))
      .field("active_pn_list", dt::debug_list(pns))
      .field("peer_info", peer_info.device().debug_string())
      .field("call_seq", call_seq.debug_string())
      .field("call_send_time", call_send_time)
      .field("payload", sized(payload))
      .finish();
}

// ---- SnCalledResp: seq m 0x0001 "seq"; sn_peer_id m 0x0002 "sn_peer_id"; result m 0x0004 "result" ----

Result<Region> SnCalledResp::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "seq", seq, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "sn_peer_id", sn_peer_id, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "result", result, 0x0004, merged));
  return write_package_flags(st, buf);
}

Result<Decoded<SnCalledResp>> SnCalledResp::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "seq", 0x0001, merged));
  ZAV_GET(sn, decode_field_mergeable<DeviceId>(st, rest, "sn_peer_id", 0x0002, merged));
  ZAV_GET(result, decode_field_mergeable<uint8_t>(st, rest, "result", 0x0004, merged));
  return Decoded<SnCalledResp>{SnCalledResp{seq, sn, result}, rest};
}

std::string SnCalledResp::debug_string() const {
  return dt::DebugStruct("SnCalledResp")
      .field("seq", seq.debug_string())
      .field("sn_peer_id", sn_peer_id.to_string())
      .field("result", result)
      .finish();
}

// ---- SnPingResp ----
//   seq m 0x0001 "seq"; sn_peer_id m 0x0002 "from_device_id"; result m 0x0004 "result";
//   peer_info optional mergeable 0x0008 "device_desc"; end_point_array flagged 0x0010;
//   receipt SnServiceReceipt optional 0x0020

Result<Region> SnPingResp::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "seq", seq, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "from_device_id", sn_peer_id, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "result", result, 0x0004, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", peer_info, 0x0008, merged));
  ZAV_PUT(encode_field_flagged(st, rest, end_point_array, 0x0010));
  ZAV_PUT(encode_field_optional(st, rest, receipt, 0x0020));
  return write_package_flags(st, buf);
}

// g++ 12 reports the moves of a disengaged std::optional in <optional> as reads of
// uninitialised members (a known false positive once they are inlined here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<Decoded<SnPingResp>> SnPingResp::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "seq", 0x0001, merged));
  ZAV_GET(sn, decode_field_mergeable<DeviceId>(st, rest, "from_device_id", 0x0002, merged));
  ZAV_GET(result, decode_field_mergeable<uint8_t>(st, rest, "result", 0x0004, merged));
  ZAV_GET(peer, decode_field_mergeable<std::optional<SharedDevice>>(st, rest, "device_desc", 0x0008, merged));
  ZAV_GET(eps, decode_field_flagged<std::vector<Endpoint>>(st, rest, "SnPingResp.end_point_array", 0x0010));
  ZAV_GET(receipt, decode_field_optional<SnServiceReceipt>(st, rest, 0x0020));
  return Decoded<SnPingResp>{SnPingResp{seq, sn, result, std::move(peer), std::move(eps), receipt}, rest};
}
#pragma GCC diagnostic pop

std::string SnPingResp::debug_string() const {
  return dt::DebugStruct("SnPingResp")
      .field("seq", seq.debug_string())
      .field("sn_peer_id", sn_peer_id.to_string())
      .field("result", result)
      .field("peer_info", opt_device(peer_info))
      .field("end_point_array", debug_list_of(end_point_array))
      .field("receipt", opt_text(receipt.has_value(), receipt ? receipt->debug_string() : std::string()))
      .finish();
}

// ---- Datagram ----
//   to_vport u16 flagged 0x0001; from_vport u16 flagged 0x0002; dest_zone u32 0x0004;
//   hop_limit u8 0x0008; sequence u32 0x0010; piece (u8, u8) 0x0020; send_time u64 0x0040;
//   create_time u64 0x0080; author_id 0x0100; author Device 0x0200 (all optional);
//   inner_type u8 = 1 flagged 0x0400; data, every remaining byte, flagged 0x0800.
// No field merges: one codec serves both positions and the context is left alone.

std::string_view debug_name(DatagramType) { return "Data"; }

Result<Region> Datagram::encode(Region buf, PackageEncodeContext& ctx, bool) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, to_vport, 0x0001));
  ZAV_PUT(encode_field_flagged(st, rest, from_vport, 0x0002));
  ZAV_PUT(encode_field_optional(st, rest, dest_zone, 0x0004));
  ZAV_PUT(encode_field_optional(st, rest, hop_limit, 0x0008));
  ZAV_PUT(encode_field_optional(st, rest, sequence, 0x0010));
  ZAV_PUT(encode_field_optional(st, rest, piece, 0x0020));
  ZAV_PUT(encode_field_optional(st, rest, send_time, 0x0040));
  ZAV_PUT(encode_field_optional(st, rest, create_time, 0x0080));
  ZAV_PUT(encode_field_optional(st, rest, author_id, 0x0100));
  ZAV_PUT(encode_field_optional(st, rest, author, 0x0200));
  ZAV_PUT(encode_field_flagged(st, rest, inner_type, 0x0400));
  ZAV_PUT(encode_field_flagged(st, rest, data, 0x0800));
  return write_package_flags(st, buf);
}

Result<Decoded<Datagram>> Datagram::decode(Input buf, MergeContext& ctx, bool) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(to, decode_field_flagged<uint16_t>(st, rest, "Datagram.to_vport", 0x0001));
  ZAV_GET(from, decode_field_flagged<uint16_t>(st, rest, "Datagram.from_vport", 0x0002));
  ZAV_GET(zone, decode_field_optional<uint32_t>(st, rest, 0x0004));
  ZAV_GET(hop, decode_field_optional<uint8_t>(st, rest, 0x0008));
  ZAV_GET(seq, decode_field_optional<TempSeq>(st, rest, 0x0010));
  ZAV_GET(piece, (decode_field_optional<std::pair<uint8_t, uint8_t>>(st, rest, 0x0020)));
  ZAV_GET(send, decode_field_optional<uint64_t>(st, rest, 0x0040));
  ZAV_GET(create, decode_field_optional<uint64_t>(st, rest, 0x0080));
  ZAV_GET(author_id, decode_field_optional<DeviceId>(st, rest, 0x0100));
  ZAV_GET(author, decode_field_optional<SharedDevice>(st, rest, 0x0200));
  ZAV_GET(inner, decode_field_flagged<DatagramType>(st, rest, "Datagram.inner_type", 0x0400));
  ZAV_GET(data, decode_field_flagged<TailedOwnedData>(st, rest, "Datagram.data", 0x0800));
  return Decoded<Datagram>{Datagram{.to_vport = to,
                                    .from_vport = from,
                                    .dest_zone = zone,
                                    .hop_limit = hop,
                                    .sequence = seq,
                                    .piece = piece,
                                    .send_time = send,
                                    .create_time = create,
                                    .author_id = author_id,
                                    .author = std::move(author),
                                    .inner_type = inner,
                                    .data = std::move(data)},
                           rest};
}

std::string Datagram::to_string() const {
  return "Datagram:{sequence:" + opt_text(sequence.has_value(), sequence ? sequence->debug_string() : "") +
         ", create_time:" + opt_text(create_time.has_value(), create_time ? std::to_string(*create_time) : "") +
         ", data:" + std::to_string(data.data.size()) + "}";
}

std::string Datagram::debug_string() const {
  auto num = [](const auto& o) { return opt_text(o.has_value(), o ? std::to_string(*o) : std::string()); };
  return dt::DebugStruct("Datagram")
      .field("to_vport", to_vport)
      .field("from_vport", from_vport)
      .field("dest_zone", num(dest_zone))
      .field("hop_limit", num(hop_limit))
      .field("sequence", opt_text(sequence.has_value(), sequence ? sequence->debug_string() : ""))
      .field("piece", opt_text(piece.has_value(),
                               piece ? fmt::format("({}, {})", piece->first, piece->second) : std::string()))
      .field("send_time", num(send_time))
      .field("create_time", num(create_time))
      .field("author_id", opt_text(author_id.has_value(), author_id ? author_id->to_string() : ""))
      .field("author", opt_device(author))
      .field("inner_type", debug_name(inner_type))
      .field("data", tailed(data))
      .finish();
}

// ---- SessionData and its parts ----

Result<Region> SessionSynInfo::raw_encode(Region buf, const codec::Purpose&) const {
  QUIL_TRY(buf, codec::raw_encode(sequence.value, buf));
  QUIL_TRY(buf, codec::raw_encode(from_session_id.value, buf));
  return codec::raw_encode(to_vport, buf);
}

Result<Decoded<SessionSynInfo>> SessionSynInfo::raw_decode(Input buf) {
  QUIL_TRY(auto s, codec::raw_decode<uint32_t>(buf));
  QUIL_TRY(auto f, codec::raw_decode<uint32_t>(s.second));
  QUIL_TRY(auto v, codec::raw_decode<uint16_t>(f.second));
  return Decoded<SessionSynInfo>{SessionSynInfo{TempSeq(s.first), IncreaseId(f.first), v.first}, v.second};
}

std::string SessionSynInfo::debug_string() const {
  return dt::DebugStruct("SessionSynInfo")
      .field("sequence", sequence.debug_string())
      .field("from_session_id", from_session_id.debug_string())
      .field("to_vport", to_vport)
      .finish();
}

Result<Region> SessionDataPackageIdPart::raw_encode(Region buf, const codec::Purpose&) const {
  QUIL_TRY(buf, codec::raw_encode(package_id.value, buf));
  return codec::raw_encode(total_recv, buf);
}

Result<Decoded<SessionDataPackageIdPart>> SessionDataPackageIdPart::raw_decode(Input buf) {
  QUIL_TRY(auto id, codec::raw_decode<uint32_t>(buf));
  QUIL_TRY(auto t, codec::raw_decode<uint64_t>(id.second));
  return Decoded<SessionDataPackageIdPart>{SessionDataPackageIdPart{IncreaseId(id.first), t.first}, t.second};
}

std::string SessionDataPackageIdPart::debug_string() const {
  return dt::DebugStruct("SessionDataPackageIdPart")
      .field("package_id", package_id.debug_string())
      .field("total_recv", total_recv)
      .finish();
}

std::string StreamRange::debug_string() const {
  return dt::DebugStruct("StreamRange").field("pos", pos).field("length", length).finish();
}

Result<Region> StreamRanges::raw_encode(Region buf, const codec::Purpose&) const {
  // The count is one byte: a longer list goes out as its first 255 ranges.
  const size_t n = std::min(ranges.size(), kMaxOnWire);
  QUIL_TRY(buf, codec::raw_encode(uint8_t(n), buf));
  for (size_t i = 0; i < n; ++i) {
    QUIL_TRY(buf, codec::raw_encode(ranges[i].pos, buf));
    QUIL_TRY(buf, codec::raw_encode(ranges[i].length, buf));
  }
  return buf;
}

Result<Decoded<StreamRanges>> StreamRanges::raw_decode(Input buf) {
  QUIL_TRY(auto n, codec::raw_decode<uint8_t>(buf));
  buf = n.second;
  StreamRanges out;
  // Reserve no more than the input can hold.
  out.ranges.reserve(std::min<size_t>(n.first, buf.size() / 12));
  for (size_t i = 0; i < n.first; ++i) {
    QUIL_TRY(auto pos, codec::raw_decode<uint64_t>(buf));
    QUIL_TRY(auto len, codec::raw_decode<uint32_t>(pos.second));
    out.ranges.push_back(StreamRange{pos.first, len.first});
    buf = len.second;
  }
  return Decoded<StreamRanges>{std::move(out), buf};
}

std::string StreamRanges::debug_string() const {
  const std::array<std::string, 1> f = {debug_list_of(ranges)};
  return dt::debug_tuple("StreamRanges", f);
}

// SessionData:
//   1 stream_pos u64, 2 ack_stream_pos u64 (mandatory)
//   3 sack StreamRanges optional 0x0010
//   4 session_id u32 mandatory
//   5 send_time u64 mergeable 0x0040 "send_time"
//   6 syn_info optional 0x0004 (also the Syn flag)
//   7 to_session_id u32 optional 0x4000
//   8 id_part optional, marked by 0x0001 (PackageID in flags) or else 0x0002
//   9 payload: every remaining byte
// The flags word is the package's flags with the bits that mark fields taken from the
// fields themselves, so that a flags value can never announce a field that is not there.

namespace {
constexpr uint16_t kSackBit = 0x0010;
constexpr uint16_t kSendTimeBit = 0x0040;
constexpr uint16_t kToSessionBit = 0x4000;
constexpr uint16_t kFieldBits = kSackBit | kSendTimeBit | kToSessionBit | SessionData::kSyn |
                                SessionData::kPackageId | SessionData::kAckPackageId;
}  // namespace

SessionData SessionData::clone_without_payload() const {
  SessionData c{stream_pos, ack_stream_pos, sack, session_id, send_time, syn_info, to_session_id, id_part, {}, flags};
  return c;
}

Result<Region> SessionData::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, stream_pos, 0));
  ZAV_PUT(encode_field_flagged(st, rest, ack_stream_pos, 0));
  ZAV_PUT(encode_field_optional(st, rest, sack, kSackBit));
  ZAV_PUT(encode_field_flagged(st, rest, session_id, 0));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", send_time, kSendTimeBit, merged));
  ZAV_PUT(encode_field_optional(st, rest, syn_info, kSyn));
  ZAV_PUT(encode_field_optional(st, rest, to_session_id, kToSessionBit));
  ZAV_PUT(encode_field_optional(st, rest, id_part, 0));
  ZAV_PUT(encode_field_flagged(st, rest, payload, 0));
  uint16_t own = flags & ~kFieldBits;
  if (id_part) {
    const uint16_t marks = flags & (kPackageId | kAckPackageId);
    own |= marks ? marks : kAckPackageId;
  }
  st.flags |= own;
  return write_package_flags(st, buf);
}

Result<Decoded<SessionData>> SessionData::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(pos, decode_field_flagged<uint64_t>(st, rest, "SessionData.stream_pos", kMandatory));
  ZAV_GET(ack, decode_field_flagged<uint64_t>(st, rest, "SessionData.ack_stream_pos", kMandatory));
  ZAV_GET(sack, decode_field_optional<StreamRanges>(st, rest, kSackBit));
  ZAV_GET(sid, decode_field_flagged<IncreaseId>(st, rest, "SessionData.session_id", kMandatory));
  ZAV_GET(send_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", kSendTimeBit, merged));
  ZAV_GET(syn, decode_field_optional<SessionSynInfo>(st, rest, kSyn));
  ZAV_GET(to_sid, decode_field_optional<IncreaseId>(st, rest, kToSessionBit));
  ZAV_GET(id_part, decode_field_optional<SessionDataPackageIdPart>(st, rest, kPackageId | kAckPackageId));
  ZAV_GET(payload, decode_field_flagged<TailedOwnedData>(st, rest, "SessionData.payload", kMandatory));
  return Decoded<SessionData>{SessionData{.stream_pos = pos,
                                          .ack_stream_pos = ack,
                                          .sack = std::move(sack),
                                          .session_id = sid,
                                          .send_time = send_time,
                                          .syn_info = syn,
                                          .to_session_id = to_sid,
                                          .id_part = id_part,
                                          .payload = std::move(payload),
                                          .flags = st.flags},
                              rest};
}

std::string SessionData::to_string() const {
  std::string ranges;
  if (sack)
    for (const auto& r : sack->ranges) ranges += fmt::format("[pos:{},len:{}]", r.pos, r.length);
  static constexpr std::pair<uint16_t, std::string_view> kNames[] = {
      {kPackageId, "|PackageID"}, {kAckPackageId, "|AckPackageID"}, {kSyn, "|Syn"},       {kAck, "|Ack"},
      {kFin, "|Fin"},             {kFinAck, "|FinAck"},             {kReset, "|Reset"}, {kPing, "|Ping"}};
  std::string names;
  for (const auto& [bit, name] : kNames)
    if (flags & bit) names += name;
  std::string syn;
  if (syn_info)
    syn = fmt::format(", syn info {{sequence:{}, from_session_id:{}, to_vport:{}}}", syn_info->sequence.debug_string(),
                      syn_info->from_session_id.value, syn_info->to_vport);
  return fmt::format("SessionData {{pos:{},ack_pos:{},sack={},sendtime:{}, session_id:{},to_session_id:{}, payload:{}, "
                     "flags:{} {}}}",
                     stream_pos, ack_stream_pos, ranges, send_time, session_id.value,
                     to_session_id ? std::to_string(to_session_id->value) : std::string(dt::kNone),
                     payload.data.size(), names, syn);
}

std::string SessionData::debug_string() const {
  return dt::DebugStruct("SessionData")
      .field("stream_pos", stream_pos)
      .field("ack_stream_pos", ack_stream_pos)
      .field("sack", opt_text(sack.has_value(), sack ? sack->debug_string() : ""))
      .field("session_id", session_id.debug_string())
      .field("send_time", send_time)
      .field("syn_info", opt_text(syn_info.has_value(), syn_info ? syn_info->debug_string() : ""))
      .field("to_session_id", opt_text(to_session_id.has_value(), to_session_id ? to_session_id->debug_string() : ""))
      .field("id_part", opt_text(id_part.has_value(), id_part ? id_part->debug_string() : ""))
      .field("payload", tailed(payload))
      .field("flags", flags)
      .finish();
}

// ---- TcpSynConnection ----
//   sequence m 0x01 "sequence"; result u8 0x02, to_vport u16 0x04, from_session_id u32 0x08
//   (flagged); to_device_id m 0x10 "to_device_id"; from_device_desc m 0x20 "device_desc";
//   reverse_endpoint Endpoint list optional 0x40; payload, every remaining byte, flagged 0x80

Result<Region> TcpSynConnection::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", sequence, 0x01, merged));
  ZAV_PUT(encode_field_flagged(st, rest, result, 0x02));
  ZAV_PUT(encode_field_flagged(st, rest, to_vport, 0x04));
  ZAV_PUT(encode_field_flagged(st, rest, from_session_id, 0x08));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", to_device_id, 0x10, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", from_device_desc, 0x20, merged));
  ZAV_PUT(encode_field_optional(st, rest, reverse_endpoint, 0x40));
  ZAV_PUT(encode_field_flagged(st, rest, payload, 0x80));
  return write_package_flags(st, buf);
}

Result<Decoded<TcpSynConnection>> TcpSynConnection::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x01, merged));
  ZAV_GET(result, decode_field_flagged<uint8_t>(st, rest, "TcpSynConnection.result", 0x02));
  ZAV_GET(vport, decode_field_flagged<uint16_t>(st, rest, "TcpSynConnection.to_vport", 0x04));
  ZAV_GET(sid, decode_field_flagged<IncreaseId>(st, rest, "TcpSynConnection.from_session_id", 0x08));
  ZAV_GET(to, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x10, merged));
  ZAV_GET(from, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x20, merged));
  ZAV_GET(eps, decode_field_optional<std::vector<Endpoint>>(st, rest, 0x40));
  ZAV_GET(payload, decode_field_flagged<TailedOwnedData>(st, rest, "TcpSynConnection.payload", 0x80));
  return Decoded<TcpSynConnection>{TcpSynConnection{.sequence = seq,
                                                    .result = result,
                                                    .to_vport = vport,
                                                    .from_session_id = sid,
                                                    .to_device_id = to,
                                                    .from_device_desc = std::move(from),
                                                    .reverse_endpoint = std::move(eps),
                                                    .payload = std::move(payload)},
                                   rest};
}

std::string TcpSynConnection::to_string() const {
  return "TcpSynConnection:{sequence:" + sequence.debug_string() + ",to_vport:" + std::to_string(to_vport) +
         ",from_device_id:" + from_device_desc.id().to_string() + ", reverse_endpoint:" +
         detail::debug_opt_list(reverse_endpoint) + "}";
}

std::string TcpSynConnection::debug_string() const {
  return dt::DebugStruct("TcpSynConnection")
      .field("sequence", sequence.debug_string())
      .field("result", result)
      .field("to_vport", to_vport)
      .field("from_session_id", from_session_id.debug_string())
      .field("to_device_id", to_device_id.to_string())
      .field("from_device_desc", from_device_desc.device().debug_string())
      .field("reverse_endpoint",
             detail::debug_opt_list(reverse_endpoint))
      .field("payload", tailed(payload))
      .finish();
}

// ---- TcpAckConnection ----
//   sequence m 0x01 "sequence"; to_session_id u32 0x02, result u8 0x04 (flagged);
//   to_device_desc m 0x08 "device_desc"; payload, every remaining byte, flagged 0x10

Result<Region> TcpAckConnection::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", sequence, 0x01, merged));
  ZAV_PUT(encode_field_flagged(st, rest, to_session_id, 0x02));
  ZAV_PUT(encode_field_flagged(st, rest, result, 0x04));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", to_device_desc, 0x08, merged));
  ZAV_PUT(encode_field_flagged(st, rest, payload, 0x10));
  return write_package_flags(st, buf);
}

Result<Decoded<TcpAckConnection>> TcpAckConnection::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x01, merged));
  ZAV_GET(sid, decode_field_flagged<IncreaseId>(st, rest, "TcpAckConnection.to_session_id", 0x02));
  ZAV_GET(result, decode_field_flagged<uint8_t>(st, rest, "TcpAckConnection.result", 0x04));
  ZAV_GET(dev, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x08, merged));
  ZAV_GET(payload, decode_field_flagged<TailedOwnedData>(st, rest, "TcpAckConnection.payload", 0x10));
  return Decoded<TcpAckConnection>{TcpAckConnection{seq, sid, result, std::move(dev), std::move(payload)}, rest};
}

std::string TcpAckConnection::to_string() const {
  return "TcpAckConnection:{sequence:" + sequence.debug_string() + ",to_session_id:" + to_session_id.to_string() + "}";
}

std::string TcpAckConnection::debug_string() const {
  return dt::DebugStruct("TcpAckConnection")
      .field("sequence", sequence.debug_string())
      .field("to_session_id", to_session_id.debug_string())
      .field("result", result)
      .field("to_device_desc", to_device_desc.device().debug_string())
      .field("payload", tailed(payload))
      .finish();
}

// ---- TcpAckAckConnection: sequence m 0x01 "sequence"; result u8 flagged 0x02 ----

Result<Region> TcpAckAckConnection::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", sequence, 0x01, merged));
  ZAV_PUT(encode_field_flagged(st, rest, result, 0x02));
  return write_package_flags(st, buf);
}

Result<Decoded<TcpAckAckConnection>> TcpAckAckConnection::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x01, merged));
  ZAV_GET(result, decode_field_flagged<uint8_t>(st, rest, "TcpAckAckConnection.result", 0x02));
  return Decoded<TcpAckAckConnection>{TcpAckAckConnection{seq, result}, rest};
}

std::string TcpAckAckConnection::debug_string() const {
  return dt::DebugStruct("TcpAckAckConnection")
      .field("sequence", sequence.debug_string())
      .field("result", result)
      .finish();
}

// ---- AckProxy ----
//   seq u32 flagged 0x0001; to_peer_id flagged 0x0002; proxy_endpoint optional 0x0004;
//   err ErrorCode optional 0x0008. No field merges.

Result<Region> AckProxy::encode(Region buf, PackageEncodeContext& ctx, bool) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, seq, 0x0001));
  ZAV_PUT(encode_field_flagged(st, rest, to_peer_id, 0x0002));
  ZAV_PUT(encode_field_optional(st, rest, proxy_endpoint, 0x0004));
  ZAV_PUT(encode_field_optional(st, rest, err, 0x0008));
  return write_package_flags(st, buf);
}

Result<Decoded<AckProxy>> AckProxy::decode(Input buf, MergeContext& ctx, bool) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(seq, decode_field_flagged<TempSeq>(st, rest, "AckProxy.seq", 0x0001));
  ZAV_GET(to, decode_field_flagged<DeviceId>(st, rest, "AckProxy.to_peer_id", 0x0002));
  ZAV_GET(ep, decode_field_optional<Endpoint>(st, rest, 0x0004));
  ZAV_GET(e, decode_field_optional<quil_base::ErrorCode>(st, rest, 0x0008));
  return Decoded<AckProxy>{AckProxy{seq, to, ep, e}, rest};
}

std::string AckProxy::debug_string() const {
  return dt::DebugStruct("AckProxy")
      .field("seq", seq.debug_string())
      .field("to_peer_id", to_peer_id.to_string())
      .field("proxy_endpoint", opt_text(proxy_endpoint.has_value(), proxy_endpoint ? proxy_endpoint->to_string() : ""))
      .field("err", opt_text(err.has_value(), err ? err->debug_string() : ""))
      .finish();
}

}  // namespace quil_zav::protocol
