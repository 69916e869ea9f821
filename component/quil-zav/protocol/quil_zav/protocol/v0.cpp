#include "quil_zav/protocol/v0.h"

#include <array>

#include "quil_base/base/debug_text.h"
#include "quil_base/codec/collections.h"
#include "quil_zav/protocol/detail/codec_macros.h"
#include "quil_zav/protocol/detail/fields.h"
#include "quil_zav/protocol/detail/text.h"
#include "quil_zav/protocol/package.h"

namespace quil_zav::protocol {

std::string_view debug_name(DatagramType) { return "Data"; }

namespace dt = quil_base::base;
namespace codec = quil_base::codec;
using detail::debug_list_of;
using detail::opt_text;

// The kinds whose fields are their whole wire form: codec and debug text from the list.
ZAV_KIND_CODEC(AckAckTunnel, ZAV_ACK_ACK_TUNNEL_FIELDS)
ZAV_KIND_DEBUG(AckAckTunnel, ZAV_ACK_ACK_TUNNEL_FIELDS)
ZAV_KIND_CODEC(PingTunnel, ZAV_PING_TUNNEL_FIELDS)
ZAV_KIND_DEBUG(PingTunnel, ZAV_PING_TUNNEL_FIELDS)
ZAV_KIND_CODEC(PingTunnelResp, ZAV_PING_TUNNEL_RESP_FIELDS)
ZAV_KIND_DEBUG(PingTunnelResp, ZAV_PING_TUNNEL_RESP_FIELDS)
ZAV_KIND_CODEC(SnCallResp, ZAV_SN_CALL_RESP_FIELDS)
ZAV_KIND_DEBUG(SnCallResp, ZAV_SN_CALL_RESP_FIELDS)
ZAV_KIND_CODEC(SnCalledResp, ZAV_SN_CALLED_RESP_FIELDS)
ZAV_KIND_DEBUG(SnCalledResp, ZAV_SN_CALLED_RESP_FIELDS)
// g++ 12 reports the moves of a disengaged std::optional in <optional> as reads of
// uninitialised members (a known false positive once they are inlined here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
ZAV_KIND_CODEC(SnPingResp, ZAV_SN_PING_RESP_FIELDS)
#pragma GCC diagnostic pop
ZAV_KIND_DEBUG(SnPingResp, ZAV_SN_PING_RESP_FIELDS)
ZAV_KIND_CODEC(Datagram, ZAV_DATAGRAM_FIELDS)
ZAV_KIND_DEBUG(Datagram, ZAV_DATAGRAM_FIELDS)
ZAV_KIND_CODEC(TcpSynConnection, ZAV_TCP_SYN_CONNECTION_FIELDS)
ZAV_KIND_DEBUG(TcpSynConnection, ZAV_TCP_SYN_CONNECTION_FIELDS)
ZAV_KIND_CODEC(TcpAckConnection, ZAV_TCP_ACK_CONNECTION_FIELDS)
ZAV_KIND_DEBUG(TcpAckConnection, ZAV_TCP_ACK_CONNECTION_FIELDS)
ZAV_KIND_CODEC(TcpAckAckConnection, ZAV_TCP_ACK_ACK_CONNECTION_FIELDS)
ZAV_KIND_DEBUG(TcpAckAckConnection, ZAV_TCP_ACK_ACK_CONNECTION_FIELDS)
ZAV_KIND_CODEC(AckProxy, ZAV_ACK_PROXY_FIELDS)
ZAV_KIND_DEBUG(AckProxy, ZAV_ACK_PROXY_FIELDS)

// SnCalled: the decoder and the text from the list; the encoder writes seq as a flagged
// field and records it under "sequence" (see the kind's header).
Result<Region> SnCalled::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, seq, 0x0001));
  ctx.merge.set<uint32_t>("sequence", seq.value);
  ZAV_ENCODE_FIELDS(ZAV_SN_CALLED_FIELDS_AFTER_SEQ)
  return write_package_flags(st, buf);
}

Result<Decoded<SnCalled>> SnCalled::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_DECODE_FIELDS(SnCalled, ZAV_SN_CALLED_FIELDS)
  return Decoded<SnCalled>{SnCalled{ZAV_DECODED_FIELDS(ZAV_SN_CALLED_FIELDS)}, rest};
}

ZAV_KIND_DEBUG(SnCalled, ZAV_SN_CALLED_FIELDS)

std::string Datagram::to_string() const {
  return "Datagram:{sequence:" + opt_text(sequence.has_value(), sequence ? sequence->debug_string() : "") +
         ", create_time:" + opt_text(create_time.has_value(), create_time ? std::to_string(*create_time) : "") +
         ", data:" + std::to_string(data.data.size()) + "}";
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

// SessionData: the fields from the list; the flags word is the package's flags with the
// bits that mark fields taken from the fields themselves, so that a flags value can
// never announce a field that is not there.

namespace protocol_v0 {
namespace {
constexpr uint16_t kFieldBits = SessionData::kSackBit | SessionData::kSendTimeBit | SessionData::kToSessionBit |
                                SessionData::kSyn | SessionData::kIdPartBits;
}  // namespace
}  // namespace protocol_v0

SessionData SessionData::clone_without_payload() const {
  SessionData c{stream_pos, ack_stream_pos, sack, session_id, send_time, syn_info, to_session_id, id_part, {}, flags};
  return c;
}

Result<Region> SessionData::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_ENCODE_FIELDS(ZAV_SESSION_DATA_FIELDS)
  // id_part is marked by the flags' own choice of kPackageId or kAckPackageId, which the
  // field list cannot know: its bits are set here alone.
  st.flags &= uint16_t(~kIdPartBits);
  uint16_t own = flags & ~protocol_v0::kFieldBits;
  if (id_part) {
    const uint16_t marks = flags & kIdPartBits;
    own |= marks ? marks : kAckPackageId;
  }
  st.flags |= own;
  return write_package_flags(st, buf);
}

namespace protocol_v0 {
namespace {
// A fixed-width field of the stream's data path, read where it lies; the same error as
// the generic field reader's for a short buffer.
template <class T>
Result<Input> read_int(Input buf, T& out) {
  if (buf.size() < sizeof(T)) return std::unexpected(codec::not_enough_buffer(codec::detail::int_name<T>));
  out = codec::detail::load_be<T>(buf.data());
  return buf.subspan(sizeof(T));
}

// An optional field: read (and moved into place) only when its bit is set.
template <class T>
Result<Input> read_optional(PackageDecodeState& st, Input buf, uint16_t bit, std::optional<T>& out) {
  if (!(st.flags & bit)) return buf;
  QUIL_TRY(auto d, decode_field_optional<T>(st, buf, bit));
  out = std::move(d.first);
  return d.second;
}
}  // namespace
}  // namespace protocol_v0

// The fields of ZAV_SESSION_DATA_FIELDS in their order, each read straight into `out`:
// every received stream datagram passes here, and a result object per field and the
// package's moves through them cost more than the fields themselves.
Result<Input> SessionData::decode_into(SessionData& out, Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  QUIL_TRY(rest, protocol_v0::read_int(rest, out.stream_pos));
  QUIL_TRY(rest, protocol_v0::read_int(rest, out.ack_stream_pos));
  QUIL_TRY(rest, protocol_v0::read_optional(st, rest, kSackBit, out.sack));
  QUIL_TRY(rest, protocol_v0::read_int(rest, out.session_id.value));
  // Mergeable: on the wire when its bit is set, else the box's recorded value. The
  // payload takes the rest of the box, so no package follows to merge against this one:
  // the value read is not recorded.
  if (st.flags & kSendTimeBit) {
    QUIL_TRY(rest, protocol_v0::read_int(rest, out.send_time));
  } else {
    const uint64_t* recorded = merged ? ctx.get<uint64_t>("send_time") : nullptr;
    if (!recorded) return std::unexpected(field_no_merged("send_time"));
    out.send_time = *recorded;
  }
  QUIL_TRY(rest, protocol_v0::read_optional(st, rest, kSyn, out.syn_info));
  QUIL_TRY(rest, protocol_v0::read_optional(st, rest, kToSessionBit, out.to_session_id));
  QUIL_TRY(rest, protocol_v0::read_optional(st, rest, kIdPartBits, out.id_part));
  // The payload takes every remaining byte (a view inside an open PayloadSource).
  out.payload.data = PayloadSource::take(rest);
  rest = rest.subspan(rest.size());
  out.flags = st.flags;
  // An opening package's payload (the question or answer) is kept by the builders for
  // as long as the opening takes: bytes of its own, not a view that pins a receive slot.
  if (out.syn_info) out.payload.data = out.payload.data.owned();
  return rest;
}

Result<Decoded<SessionData>> SessionData::decode(Input buf, MergeContext& ctx, bool merged) {
  SessionData out;
  QUIL_TRY(auto rest, decode_into(out, buf, ctx, merged));
  return Decoded<SessionData>{std::move(out), rest};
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
  return dt::DebugStruct("SessionData") ZAV_DEBUG_FIELDS(ZAV_SESSION_DATA_FIELDS).field("flags", flags).finish();
}

std::string TcpSynConnection::to_string() const {
  return "TcpSynConnection:{sequence:" + sequence.debug_string() + ",to_vport:" + std::to_string(to_vport) +
         ",from_device_id:" + from_device_desc.id().to_string() + ", reverse_endpoint:" +
         detail::debug_opt_list(reverse_endpoint) + "}";
}

std::string TcpAckConnection::to_string() const {
  return "TcpAckConnection:{sequence:" + sequence.debug_string() + ",to_session_id:" + to_session_id.to_string() + "}";
}

}  // namespace quil_zav::protocol
