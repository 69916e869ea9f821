/*
 * Turns the channel's messages into bytes and back. Encoders take the free part of a buffer and
 * return what is left of it, so the written length is the buffer's size less that of the rest. The
 * message encoders write the command byte themselves, while the decoders expect the bytes behind
 * it. Optional fields are announced by bits in a flags word and follow in a fixed order, which
 * encoder and decoder must share. Interest and RespInterest do not hold their session id in the
 * bytes: it travels as the datagram's sequence.
 */
#include "quil_zav/ndn/channel/protocol.h"

#include <fmt/format.h>

#include "quil_base/codec/collections.h"
#include "quil_zav/tunnel/tunnel.h"

namespace quil_zav::ndn::channel {

namespace codec = quil_base::codec;
namespace channel_protocol {
namespace {
// Writes `v` at the front of `buf` and moves `buf` past it.
template <class T>
Result<void> put(Region& buf, const T& v) {
  QUIL_TRY(auto rest, codec::raw_encode(v, buf));
  buf = rest;
  return {};
}

// Reads a T from the front of `in` and moves `in` past it.
template <class T>
Result<T> take(Input& in) {
  QUIL_TRY(auto d, codec::raw_decode<T>(in));
  in = d.second;
  return std::move(d.first);
}

Result<void> put_command(Region& buf, uint8_t command) { return put<uint8_t>(buf, command); }

// Flags are written as zero first, then back at offset 1 once the fields are in.
void write_flags(Region whole, uint16_t flags) {
  // `whole` is the region as it was before the command byte. No size check is needed, because the
  // command byte and the zero flags went through `put` first, so three bytes exist. The high byte
  // goes first: flags 0x5 become 00 05.
  whole[1] = static_cast<uint8_t>(flags >> 8);
  whole[2] = static_cast<uint8_t>(flags);
}

// The sequence is the session id, so a command without one belongs to no session and is refused.
Result<TempSeq> session_of(std::optional<TempSeq> sequence, std::string_view what) {
  if (!sequence) return quil_base::err(ErrorCode::InvalidData, std::string(what) + " package should has sequence");
  return *sequence;
}

std::string opt_text(const std::optional<std::string>& s) { return s ? "Some(\"" + *s + "\")" : "None"; }
std::string opt_id(const std::optional<DeviceId>& d) { return d ? "Some(" + d->to_string() + ")" : "None"; }
template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
}  // namespace
}  // namespace channel_protocol

// ---- ChunkCodingDesc ----

namespace channel_protocol {
namespace {
// The first two bits choose the kind, the other three tell which values follow. A stream with a
// start and a step has flags 0x1 | 0x4 | 0x10 = 0x15 and takes 2 + 4 + 4 = 10 bytes.
constexpr uint16_t kCodingStream = 0x1;
constexpr uint16_t kCodingRaptor = 0x2;
constexpr uint16_t kCodingStart = 0x4;
constexpr uint16_t kCodingEnd = 0x8;
constexpr uint16_t kCodingStep = 0x10;

struct CodingValues {
  std::optional<uint32_t> start, end;
  std::optional<int32_t> step;
};

CodingValues values_of(const ChunkCodingDesc& d) {
  if (const auto* s = std::get_if<ChunkCodingDesc::Stream>(&d.value)) return {s->start, s->end, s->step};
  if (const auto* r = std::get_if<ChunkCodingDesc::Raptor>(&d.value)) return {r->start, r->end, r->step};
  return {};
}

// Unknown is the only coding that gives 0, since the others set a kind bit; this lets raw_decode
// read 0 as Unknown with nothing behind it.
uint16_t coding_flags(const ChunkCodingDesc& d) {
  if (d.is_unknown()) return 0;
  const CodingValues v = values_of(d);
  uint16_t f = std::holds_alternative<ChunkCodingDesc::Stream>(d.value) ? kCodingStream : kCodingRaptor;
  if (v.start) f |= kCodingStart;
  if (v.end) f |= kCodingEnd;
  if (v.step) f |= kCodingStep;
  return f;
}
}  // namespace
}  // namespace channel_protocol

// Must agree with raw_encode: two bytes of flags and four for each value present, so Unknown
// measures 2.
Result<size_t> ChunkCodingDesc::raw_measure(const codec::Purpose&) const {
  const channel_protocol::CodingValues v = channel_protocol::values_of(*this);
  return size_t(2) + (v.start ? 4 : 0) + (v.end ? 4 : 0) + (v.step ? 4 : 0);
}

Result<Region> ChunkCodingDesc::raw_encode(Region buf, const codec::Purpose&) const {
  QUIL_TRY_VOID(channel_protocol::put<uint16_t>(buf, channel_protocol::coding_flags(*this)));
  const channel_protocol::CodingValues v = channel_protocol::values_of(*this);
  if (v.start) QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, *v.start));
  if (v.end) QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, *v.end));
  // The sign travels in the bit pattern: a step of -1000 is written as 0xFFFFFC18, and the cast in
  // raw_decode turns it back into -1000.
  if (v.step) QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, static_cast<uint32_t>(*v.step)));
  return buf;
}

Result<codec::Decoded<ChunkCodingDesc>> ChunkCodingDesc::raw_decode(Input buf) {
  QUIL_TRY(const uint16_t flags, channel_protocol::take<uint16_t>(buf));
  if (flags == 0) return codec::Decoded<ChunkCodingDesc>{ChunkCodingDesc::unknown(), buf};
  if (!(flags & (channel_protocol::kCodingStream | channel_protocol::kCodingRaptor))) return quil_base::err(ErrorCode::InvalidData, "invalid flags");
  channel_protocol::CodingValues v;
  if (flags & channel_protocol::kCodingStart) {
    QUIL_TRY(v.start, channel_protocol::take<uint32_t>(buf));
  }
  if (flags & channel_protocol::kCodingEnd) {
    QUIL_TRY(v.end, channel_protocol::take<uint32_t>(buf));
  }
  if (flags & channel_protocol::kCodingStep) {
    QUIL_TRY(const uint32_t step, channel_protocol::take<uint32_t>(buf));
    v.step = static_cast<int32_t>(step);
  }
  // Bit 0x1 is tested first: 0x3 is a Stream.
  ChunkCodingDesc d = (flags & channel_protocol::kCodingStream) ? stream(v.start, v.end, v.step) : raptor(v.start, v.end, v.step);
  return codec::Decoded<ChunkCodingDesc>{std::move(d), buf};
}

// Replaces open values with defaults taken from the chunk: start 0, end the piece count rounded
// up, step the largest payload. The sign of the step is kept, but only its size counts pieces:
// 2500 bytes with step -1000 give (2500 + 999) / 1000 = 3, so start 0, end 3, step -1000. An empty
// chunk gets end 0. Unknown comes back unchanged, so a success does not prove that the values are
// set.
Result<ChunkCodingDesc> ChunkCodingDesc::fill(const ChunkId& chunk) const {
  if (is_unknown()) return *this;
  const auto* s = as_stream();
  if (!s) return quil_base::err(ErrorCode::NotSupport, "raptor coding has no piece layout");
  const int32_t step = s->step.value_or(static_cast<int32_t>(kPieceMaxPayload));
  // Refused here because the size is a divisor below.
  if (step == 0) return quil_base::err(ErrorCode::InvalidParam, "stream coding with step 0");
  // |INT32_MIN| fits in u64.
  const uint64_t size = step < 0 ? uint64_t(-int64_t(step)) : uint64_t(step);
  const uint64_t len = chunk.len();
  const uint64_t pieces = (len + size - 1) / size;
  return stream(s->start.value_or(0), s->end.value_or(static_cast<uint32_t>(pieces)), step);
}

// Tells whether this coding, whose open values set no limit, includes a filled one. Steps must
// have the same sign and this one's must be at least as large; the other's index range must lie
// within this one's. With end 10 and step 1000 it covers start 0, end 3, step 1000, but not end 11
// or step 1200. Unknown on either side counts as covered.
Result<bool> ChunkCodingDesc::covers(const ChunkCodingDesc& filled) const {
  if (is_unknown() || filled.is_unknown()) return true;
  if (std::holds_alternative<Raptor>(filled.value)) return false;
  const auto* a = as_stream();
  if (!a) return quil_base::err(ErrorCode::NotSupport, "raptor coding cannot cover a stream coding");
  const auto& b = std::get<Stream>(filled.value);
  // All three values are dereferenced below, so the argument has to be a stream that has been
  // through fill.
  if (!b.start || !b.end || !b.step) return quil_base::err(ErrorCode::InvalidParam, "the covered coding is not filled");
  if (a->step) {
    // Widened to 64 bits so that negating INT32_MIN does not overflow.
    const int64_t sa = *a->step, sb = *b.step;
    if ((sa < 0) != (sb < 0)) return false;
    if ((sa < 0 ? -sa : sa) < (sb < 0 ? -sb : sb)) return false;
  }
  if (a->start && *a->start > *b.start) return false;
  return !a->end || *a->end >= *b.end;
}

std::string ChunkCodingDesc::to_string() const {
  if (is_unknown()) return "Unknown";
  const channel_protocol::CodingValues v = channel_protocol::values_of(*this);
  return fmt::format("{}{{start:{}, end:{}, step:{}}}", as_stream() ? "Stream" : "Raptor", channel_protocol::opt_num(v.start),
                     channel_protocol::opt_num(v.end), channel_protocol::opt_num(v.step));
}

// ---- PieceDesc ----

Result<Region> PieceDesc::raw_encode(Region buf, const codec::Purpose&) const {
  // Both forms take the same room: a tag byte, a 32-bit index and a 16-bit value, which is k for a
  // Raptor and the size for a Range.
  if (const auto* r = std::get_if<Raptor>(&value)) {
    QUIL_TRY_VOID(channel_protocol::put<uint8_t>(buf, 0));
    QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, r->index));
    QUIL_TRY_VOID(channel_protocol::put<uint16_t>(buf, r->k));
  } else {
    const auto& g = std::get<Range>(value);
    QUIL_TRY_VOID(channel_protocol::put<uint8_t>(buf, 1));
    QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, g.index));
    QUIL_TRY_VOID(channel_protocol::put<uint16_t>(buf, g.size));
  }
  return buf;
}

Result<codec::Decoded<PieceDesc>> PieceDesc::raw_decode(Input buf) {
  QUIL_TRY(const uint8_t tag, channel_protocol::take<uint8_t>(buf));
  if (tag > 1) return quil_base::err(ErrorCode::InvalidData, "invalid piece desc type code");
  QUIL_TRY(const uint32_t index, channel_protocol::take<uint32_t>(buf));
  QUIL_TRY(const uint16_t v, channel_protocol::take<uint16_t>(buf));
  return codec::Decoded<PieceDesc>{tag == 0 ? raptor(index, v) : range(index, v), buf};
}

std::string PieceDesc::to_string() const {
  if (const auto* r = std::get_if<Raptor>(&value)) return fmt::format("Raptor({}, {})", r->index, r->k);
  const auto& g = std::get<Range>(value);
  return fmt::format("Range({}, {})", g.index, g.size);
}

// ---- Interest / RespInterest ----

Result<Region> Interest::encode(Region buf, datagram::DatagramOptions& options) const {
  // `buf` moves with each write, so the start is kept for write_flags. Each bit is set where its
  // field is written, which keeps the flags and the body in step.
  const Region whole = buf;
  QUIL_TRY_VOID(channel_protocol::put_command(buf, kInterestCommand));
  QUIL_TRY_VOID(channel_protocol::put<uint16_t>(buf, 0));
  QUIL_TRY_VOID(channel_protocol::put(buf, chunk));
  QUIL_TRY_VOID(channel_protocol::put(buf, prefer_type));
  uint16_t flags = 0;
  if (referer) {
    flags |= 0x1;
    QUIL_TRY_VOID(channel_protocol::put(buf, *referer));
  }
  if (from) {
    flags |= 0x2;
    QUIL_TRY_VOID(channel_protocol::put(buf, *from));
  }
  if (group_path) {
    flags |= 0x4;
    QUIL_TRY_VOID(channel_protocol::put(buf, *group_path));
  }
  channel_protocol::write_flags(whole, flags);
  options.sequence = session_id;
  return buf;
}

// Reads the fields in the order encode wrote them. Fields whose bit is clear stay empty, and bytes
// left over behind the last field are ignored.
Result<Interest> Interest::decode(Input body, std::optional<TempSeq> sequence) {
  Interest i;
  QUIL_TRY(i.session_id, channel_protocol::session_of(sequence, "Interest"));
  QUIL_TRY(const uint16_t flags, channel_protocol::take<uint16_t>(body));
  QUIL_TRY(i.chunk, channel_protocol::take<ChunkId>(body));
  QUIL_TRY(i.prefer_type, channel_protocol::take<ChunkCodingDesc>(body));
  if (flags & 0x1) {
    QUIL_TRY(i.referer, channel_protocol::take<std::string>(body));
  }
  if (flags & 0x2) {
    QUIL_TRY(i.from, channel_protocol::take<DeviceId>(body));
  }
  if (flags & 0x4) {
    QUIL_TRY(i.group_path, channel_protocol::take<std::string>(body));
  }
  return i;
}

std::string Interest::to_string() const {
  return fmt::format("Interest{{session_id:{}, chunk:{}, prefer_type:{}, referer:{}, from:{}, group_path:{}}}",
                     session_id.debug_string(), chunk.to_string(), prefer_type.to_string(), channel_protocol::opt_text(referer),
                     channel_protocol::opt_id(from), channel_protocol::opt_text(group_path));
}

Result<Region> RespInterest::encode(Region buf, datagram::DatagramOptions& options) const {
  const Region whole = buf;
  QUIL_TRY_VOID(channel_protocol::put_command(buf, kRespInterestCommand));
  QUIL_TRY_VOID(channel_protocol::put<uint16_t>(buf, 0));
  QUIL_TRY_VOID(channel_protocol::put(buf, chunk));
  // The code is a fixed field, present on success too; only the three values after it depend on
  // flags.
  QUIL_TRY_VOID(channel_protocol::put<uint16_t>(buf, err.as_u16()));
  uint16_t flags = 0;
  if (redirect) {
    flags |= 0x1;
    QUIL_TRY_VOID(channel_protocol::put(buf, *redirect));
  }
  if (redirect_referer) {
    flags |= 0x2;
    QUIL_TRY_VOID(channel_protocol::put(buf, *redirect_referer));
  }
  if (to) {
    flags |= 0x4;
    QUIL_TRY_VOID(channel_protocol::put(buf, *to));
  }
  channel_protocol::write_flags(whole, flags);
  options.sequence = session_id;
  return buf;
}

Result<RespInterest> RespInterest::decode(Input body, std::optional<TempSeq> sequence) {
  RespInterest r;
  QUIL_TRY(r.session_id, channel_protocol::session_of(sequence, "RespInterest"));
  QUIL_TRY(const uint16_t flags, channel_protocol::take<uint16_t>(body));
  QUIL_TRY(r.chunk, channel_protocol::take<ChunkId>(body));
  QUIL_TRY(const uint16_t code, channel_protocol::take<uint16_t>(body));
  r.err = ErrorCode::from_u16(code);
  if (flags & 0x1) {
    QUIL_TRY(r.redirect, channel_protocol::take<DeviceId>(body));
  }
  if (flags & 0x2) {
    QUIL_TRY(r.redirect_referer, channel_protocol::take<std::string>(body));
  }
  if (flags & 0x4) {
    QUIL_TRY(r.to, channel_protocol::take<DeviceId>(body));
  }
  return r;
}

std::string RespInterest::to_string() const {
  return fmt::format("RespInterest{{session_id:{}, chunk:{}, err:{}, redirect:{}, redirect_referer:{}, to:{}}}",
                     session_id.debug_string(), chunk.to_string(), err.to_string(), channel_protocol::opt_id(redirect),
                     channel_protocol::opt_text(redirect_referer), channel_protocol::opt_id(to));
}

// Handles the two commands that come as datagrams; any other command byte is refused with the same
// error as empty input, which must be caught before data[0] is read.
Result<ChannelCommand> decode_command(Input data, std::optional<TempSeq> sequence) {
  if (data.empty()) return quil_base::err(ErrorCode::InvalidParam, "invalid channel command value");
  const Input body = data.subspan(1);
  switch (data[0]) {
    case kInterestCommand: {
      QUIL_TRY(auto i, Interest::decode(body, sequence));
      return ChannelCommand{std::move(i)};
    }
    case kRespInterestCommand: {
      QUIL_TRY(auto r, RespInterest::decode(body, sequence));
      return ChannelCommand{std::move(r)};
    }
    default:
      return quil_base::err(ErrorCode::InvalidParam, "invalid channel command value");
  }
}

// Encodes into a full-size buffer, then cuts it to the bytes used: if 60 bytes were written, the
// rest is 60 shorter than the buffer and the resize leaves 60. The options come back with the
// session id as sequence and have to be sent along with the bytes, or the receiver's decode fails.
Result<std::pair<std::vector<uint8_t>, datagram::DatagramOptions>> encode_command(const ChannelCommand& cmd) {
  std::vector<uint8_t> buf(kPackageBufferLen, 0);
  datagram::DatagramOptions options;
  Result<Region> rest = std::visit([&](const auto& c) { return c.encode(Region(buf), options); }, cmd);
  if (!rest) return std::unexpected(std::move(rest.error()));
  buf.resize(buf.size() - rest->size());
  return std::make_pair(std::move(buf), options);
}

// ---- PieceData ----

Result<Region> PieceData::encode_header(TempSeq session_id, const ChunkId& chunk, const PieceDesc& desc, Region buf) {
  // Returns the region where the payload goes. There is no length field: decode takes everything
  // behind the description as data, so the sender must cut the package right after the payload.
  // The zero is the place of the estimate sequence, filled in later by write_est_seq.
  QUIL_TRY_VOID(channel_protocol::put_command(buf, kPieceDataCommand));
  QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, 0));
  QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, session_id.value));
  QUIL_TRY_VOID(channel_protocol::put(buf, chunk));
  QUIL_TRY_VOID(channel_protocol::put(buf, desc));
  return buf;
}

// `encoded` must start at the command byte, not at a tunnel header in front of it: the sequence
// stands at offsets 1 to 4, hence the minimum of 5 bytes.
Result<void> PieceData::write_est_seq(std::span<uint8_t> encoded, TempSeq seq) {
  if (encoded.size() < 5) return std::unexpected(codec::not_enough_buffer("u32"));
  Region at = encoded.subspan(1, 4);
  return channel_protocol::put<uint32_t>(at, seq.value);
}

Result<PieceData> PieceData::decode(Input body) {
  PieceData p;
  QUIL_TRY(const uint32_t est, channel_protocol::take<uint32_t>(body));
  // Zero is what encode_header leaves in place, so it reads as no sequence.
  if (est != 0) p.est_seq = TempSeq(est);
  QUIL_TRY(const uint32_t session, channel_protocol::take<uint32_t>(body));
  p.session_id = TempSeq(session);
  QUIL_TRY(p.chunk, channel_protocol::take<ChunkId>(body));
  QUIL_TRY(p.desc, channel_protocol::take<PieceDesc>(body));
  p.data.assign(body.begin(), body.end());
  return p;
}

std::string PieceData::to_string() const {
  return fmt::format("PieceData{{est_seq:{}, session_id:{}, chunk:{}, desc:{}, data:{}}}",
                     est_seq ? "Some(" + est_seq->debug_string() + ")" : "None", session_id.debug_string(),
                     chunk.to_string(), desc.to_string(), data.size());
}

// ---- PieceControl ----

std::string_view to_string(PieceControlCommand c) {
  switch (c) {
    case PieceControlCommand::Continue: return "Continue";
    case PieceControlCommand::Finish: return "Finish";
    case PieceControlCommand::Pause: return "Pause";
    case PieceControlCommand::Cancel: return "Cancel";
  }
  return "Unknown";
}

namespace channel_protocol {
namespace {
constexpr uint16_t kControlMaxIndex = 0x1;
constexpr uint16_t kControlLost = 0x2;

// Everything up to and including the command byte, flags given.
Result<void> put_control_head(Region& buf, const PieceControl& c, uint16_t flags) {
  QUIL_TRY_VOID(put_command(buf, kPieceControlCommand));
  QUIL_TRY_VOID(put<uint16_t>(buf, flags));
  QUIL_TRY_VOID(put<uint32_t>(buf, c.sequence.value));
  QUIL_TRY_VOID(put<uint32_t>(buf, c.session_id.value));
  QUIL_TRY_VOID(put(buf, c.chunk));
  return put<uint8_t>(buf, static_cast<uint8_t>(c.command));
}

Result<void> put_lost(Region& buf, std::span<const IndexRange> lost) {
  QUIL_TRY_VOID(put(buf, codec::VarSize{lost.size()}));
  // Checked after the count is written, so only the room for the entries is measured: 20 bytes
  // left hold 20 / 8 = 2 ranges, and a list of 3 is refused before any of it is written. Dividing
  // the room avoids overflow in a product.
  if (buf.size() / 8 < lost.size()) return quil_base::err(ErrorCode::OutOfLimit, "not enough buffer for vec");
  for (const auto& [first, end] : lost) {
    QUIL_TRY_VOID(put<uint32_t>(buf, first));
    QUIL_TRY_VOID(put<uint32_t>(buf, end));
  }
  return {};
}
}  // namespace
}  // namespace channel_protocol

// The flags follow presence, not content: an empty lost list still sets its bit and is written as
// a count of 0, so it decodes as an empty list and not as none.
Result<Region> PieceControl::encode(Region buf) const {
  uint16_t flags = 0;
  if (max_index) flags |= channel_protocol::kControlMaxIndex;
  if (lost_index) flags |= channel_protocol::kControlLost;
  QUIL_TRY_VOID(channel_protocol::put_control_head(buf, *this, flags));
  if (max_index) QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, *max_index));
  if (lost_index) QUIL_TRY_VOID(channel_protocol::put_lost(buf, *lost_index));
  return buf;
}

Result<PieceControl> PieceControl::decode(Input body) {
  PieceControl c;
  QUIL_TRY(const uint16_t flags, channel_protocol::take<uint16_t>(body));
  QUIL_TRY(const uint32_t seq, channel_protocol::take<uint32_t>(body));
  c.sequence = TempSeq(seq);
  QUIL_TRY(const uint32_t session, channel_protocol::take<uint32_t>(body));
  c.session_id = TempSeq(session);
  QUIL_TRY(c.chunk, channel_protocol::take<ChunkId>(body));
  QUIL_TRY(const uint8_t code, channel_protocol::take<uint8_t>(body));
  // Must come before the cast, so that `command` only ever gets one of the four named values.
  if (code > 3) return quil_base::err(ErrorCode::InvalidData, "invalid piece control command code");
  c.command = static_cast<PieceControlCommand>(code);
  if (flags & channel_protocol::kControlMaxIndex) {
    QUIL_TRY(c.max_index, channel_protocol::take<uint32_t>(body));
  }
  if (flags & channel_protocol::kControlLost) {
    QUIL_TRY(const codec::VarSize count, channel_protocol::take<codec::VarSize>(body));
    // Each entry is 8 bytes: a count the input cannot hold is refused before any
    // reservation.
    if (count.value > body.size() / 8) return quil_base::err(ErrorCode::OutOfLimit, "not enough buffer for vec");
    std::vector<IndexRange> lost;
    lost.reserve(static_cast<size_t>(count.value));
    for (uint64_t i = 0; i < count.value; ++i) {
      QUIL_TRY(const uint32_t first, channel_protocol::take<uint32_t>(body));
      QUIL_TRY(const uint32_t end, channel_protocol::take<uint32_t>(body));
      lost.emplace_back(first, end);
    }
    c.lost_index = std::move(lost);
  }
  return c;
}

// Leaves `header_len` bytes free at the front of the buffer and hands `send_raw` a span that
// starts there, so the tunnel can put its header in place without a copy. The result is the first
// error met.
Result<void> PieceControl::send(size_t header_len,
                                const std::function<Result<void>(std::span<uint8_t>)>& send_raw) const {
  std::vector<uint8_t> buf(kPackageBufferLen, 0);
  if (header_len >= buf.size()) return quil_base::err(ErrorCode::OutOfLimit, "not enough buffer for raw data header");
  Region body = Region(buf).subspan(header_len);
  // Only the lost list of a Continue is split over packets; any other control has to fit into one.
  if (command == PieceControlCommand::Continue && lost_index) {
    const uint16_t flags = channel_protocol::kControlLost | (max_index ? channel_protocol::kControlMaxIndex : 0);
    QUIL_TRY_VOID(channel_protocol::put_control_head(body, *this, flags));
    // Counts from the start of the buffer, so it includes the tunnel header's room. The head is
    // written once, and each round overwrites only what lies behind this offset.
    const size_t head_end = buf.size() - body.size();
    std::span<const IndexRange> rest(*lost_index);
    // With a limit of L ranges per packet, 2L + 1 ranges go out as packets of L, L and 1, all with
    // the same sequence and max_index. An empty list sends nothing and still succeeds, so a
    // Continue that names no holes must leave `lost_index` unset.
    while (!rest.empty()) {
      const auto run = rest.first(std::min(rest.size(), kMaxLostPerPacket));
      rest = rest.subspan(run.size());
      Region at = Region(buf).subspan(head_end);
      if (max_index) QUIL_TRY_VOID(channel_protocol::put<uint32_t>(at, *max_index));
      QUIL_TRY_VOID(channel_protocol::put_lost(at, run));
      // Later rounds reuse the head bytes, so `send_raw` may write to the header room but must
      // leave the command and the fields after it as they are. If a send fails, the packets before
      // it are already out.
      QUIL_TRY_VOID(send_raw(std::span<uint8_t>(buf.data(), buf.size() - at.size())));
    }
    return {};
  }
  QUIL_TRY(const Region rest, encode(body));
  return send_raw(std::span<uint8_t>(buf.data(), buf.size() - rest.size()));
}

// The header length and the sending call must come from the same tunnel, since the room left in
// front has to fit the header that tunnel writes.
Result<void> PieceControl::send(quil_zav::tunnel::Tunnel& tunnel) const {
  return send(tunnel.raw_data_header_len(), [&](std::span<uint8_t> b) { return tunnel.send_raw_data(b); });
}

std::string PieceControl::to_string() const {
  // The free to_string is qualified because this member hides it. Lost ranges are only counted,
  // which keeps the text short for long lists.
  return fmt::format("PieceControl{{sequence:{}, session_id:{}, chunk:{}, command:{}, max_index:{}, lost_index:{}}}",
                     sequence.debug_string(), session_id.debug_string(), chunk.to_string(),
                     channel::to_string(command), channel_protocol::opt_num(max_index),
                     lost_index ? std::to_string(lost_index->size()) + " ranges" : "None");
}

// ---- ChannelEstimate ----

Result<Region> ChannelEstimate::encode(Region buf) const {
  // A fixed layout without flags: the sequence comes first, then the 64-bit received value, and
  // decode reads them in that order.
  QUIL_TRY_VOID(channel_protocol::put_command(buf, kChannelEstimateCommand));
  QUIL_TRY_VOID(channel_protocol::put<uint32_t>(buf, sequence));
  QUIL_TRY_VOID(channel_protocol::put<uint64_t>(buf, received));
  return buf;
}

Result<ChannelEstimate> ChannelEstimate::decode(Input body) {
  ChannelEstimate e;
  QUIL_TRY(e.sequence, channel_protocol::take<uint32_t>(body));
  QUIL_TRY(e.received, channel_protocol::take<uint64_t>(body));
  return e;
}

}  // namespace quil_zav::ndn::channel
