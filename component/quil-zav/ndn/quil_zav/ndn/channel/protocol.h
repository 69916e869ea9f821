#pragma once
// The binary forms two nodes exchange to move chunks over a channel: the control
// commands `Interest` and `RespInterest` (datagrams on virtual port 1, the session id
// riding as the datagram's sequence) and the tunnel raw-data packages `PieceData` (96),
// `PieceControl` (97) and `ChannelEstimate` (98). Integers are big-endian; ids are their
// 32 raw bytes; texts are a u16 length and UTF-8.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_zav/datagram/tunnel.h"
#include "quil_zav/types.h"

namespace quil_zav::tunnel {
class Tunnel;
}

namespace quil_zav::ndn::channel {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::codec::Input;
using quil_base::codec::Region;
using quil_base::objects::ChunkId;
using quil_base::objects::DeviceId;

// Every control command and piece is built in one UDP payload.
inline constexpr size_t kPackageBufferLen = 1472;
// est_seq 4 + session_id 4 + chunk 32 + desc 7, the command byte not counted.
inline constexpr size_t kPieceHeaderLen = 47;
// 1472 - 8 (a UDP tunnel's raw-data header) - 1 (command) - 47.
inline constexpr size_t kPieceMaxPayload = kPackageBufferLen - 8 - 1 - kPieceHeaderLen;
// Lost-index entries one PieceControl packet carries at most.
inline constexpr size_t kMaxLostPerPacket = 125;

inline constexpr uint8_t kInterestCommand = 0;
inline constexpr uint8_t kRespInterestCommand = 1;
inline constexpr uint8_t kPieceDataCommand = 96;
inline constexpr uint8_t kPieceControlCommand = 97;
inline constexpr uint8_t kChannelEstimateCommand = 98;

// ---- ChunkCodingDesc ----

// How a chunk is preferably cut into pieces.
struct ChunkCodingDesc {
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  // Piece indices start..end (end excluded), each |step| bytes, the sign of step
  // being the direction.
  struct Stream {
    std::optional<uint32_t> start;
    std::optional<uint32_t> end;
    std::optional<int32_t> step;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  struct Raptor {
    std::optional<uint32_t> start;
    std::optional<uint32_t> end;
    std::optional<int32_t> step;
    friend bool operator==(const Raptor&, const Raptor&) = default;
  };
  std::variant<Unknown, Stream, Raptor> value{Unknown{}};

  static ChunkCodingDesc unknown() { return {Unknown{}}; }
  static ChunkCodingDesc stream(std::optional<uint32_t> start = std::nullopt, std::optional<uint32_t> end = std::nullopt,
                                std::optional<int32_t> step = std::nullopt) {
    return {Stream{start, end, step}};
  }
  static ChunkCodingDesc raptor(std::optional<uint32_t> start = std::nullopt, std::optional<uint32_t> end = std::nullopt,
                                std::optional<int32_t> step = std::nullopt) {
    return {Raptor{start, end, step}};
  }
  bool is_unknown() const { return std::holds_alternative<Unknown>(value); }
  const Stream* as_stream() const { return std::get_if<Stream>(&value); }

  // Completes the desc for `chunk`: a Stream gets start 0, step 1416 and end
  // ceil(chunk length / |step|) where absent; Unknown stays. Raptor has no fill rule
  // (NotSupport) and a Stream with step 0 has no piece size (InvalidParam): both can
  // arrive in a remote's Interest.
  Result<ChunkCodingDesc> fill(const ChunkId& chunk) const;
  // Whether this desc covers `filled` (a desc with every value present). A Raptor on
  // either side that the rule cannot decide is NotSupport.
  Result<bool> covers(const ChunkCodingDesc& filled) const;

  std::string to_string() const;

  // u16 flags (0 Unknown; 0x1 Stream, 0x2 Raptor, 0x4 start, 0x8 end, 0x10 step), then
  // the present values.
  Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const;
  Result<Region> raw_encode(Region buf, const quil_base::codec::Purpose& = std::nullopt) const;
  static Result<quil_base::codec::Decoded<ChunkCodingDesc>> raw_decode(Input buf);

  friend bool operator==(const ChunkCodingDesc&, const ChunkCodingDesc&) = default;
};

// ---- PieceDesc ----

// Which piece a PieceData carries: an index and a value whose meaning is the
// encoder's (for Range the piece size).
struct PieceDesc {
  struct Raptor {
    uint32_t index = 0;
    uint16_t k = 0;
    friend bool operator==(const Raptor&, const Raptor&) = default;
  };
  struct Range {
    uint32_t index = 0;
    uint16_t size = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::variant<Raptor, Range> value{Range{}};

  static PieceDesc raptor(uint32_t index, uint16_t k) { return {Raptor{index, k}}; }
  static PieceDesc range(uint32_t index, uint16_t size) { return {Range{index, size}}; }
  const Range* as_range() const { return std::get_if<Range>(&value); }
  std::string to_string() const;

  static constexpr size_t kLen = 7;
  // Tag byte (0 Raptor, 1 Range), u32 index, u16 value.
  Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const { return kLen; }
  Result<Region> raw_encode(Region buf, const quil_base::codec::Purpose& = std::nullopt) const;
  static Result<quil_base::codec::Decoded<PieceDesc>> raw_decode(Input buf);

  friend bool operator==(const PieceDesc&, const PieceDesc&) = default;
};

// ---- control commands ----

struct Interest {
  TempSeq session_id;
  ChunkId chunk;
  ChunkCodingDesc prefer_type;
  std::optional<std::string> referer;
  std::optional<DeviceId> from;
  std::optional<std::string> group_path;

  // Writes the command into `buf` and sets `options.sequence` to the session id;
  // returns the unused rest. A command that does not fit is OutOfLimit.
  Result<Region> encode(Region buf, datagram::DatagramOptions& options) const;
  // From the bytes after the command byte; the session id is the datagram's sequence
  // (InvalidData when it has none).
  static Result<Interest> decode(Input body, std::optional<TempSeq> sequence);
  std::string to_string() const;
  friend bool operator==(const Interest&, const Interest&) = default;
};

struct RespInterest {
  TempSeq session_id;
  ChunkId chunk;
  ErrorCode err = ErrorCode::Ok;
  std::optional<DeviceId> redirect;
  std::optional<std::string> redirect_referer;
  std::optional<DeviceId> to;

  Result<Region> encode(Region buf, datagram::DatagramOptions& options) const;
  static Result<RespInterest> decode(Input body, std::optional<TempSeq> sequence);
  std::string to_string() const;
  friend bool operator==(const RespInterest&, const RespInterest&) = default;
};

using ChannelCommand = std::variant<Interest, RespInterest>;

// The command a port-1 datagram carries: its first byte selects Interest (0) or
// RespInterest (1), anything else is InvalidParam "invalid channel command value".
Result<ChannelCommand> decode_command(Input data, std::optional<TempSeq> sequence);
// The command encoded into a fresh 1472-byte buffer, trimmed to its length, with the
// options to send it under.
Result<std::pair<std::vector<uint8_t>, datagram::DatagramOptions>> encode_command(const ChannelCommand& cmd);

// ---- tunnel packages ----

struct PieceData {
  std::optional<TempSeq> est_seq;  // 0 on the wire is none
  TempSeq session_id;
  ChunkId chunk;
  PieceDesc desc;
  std::vector<uint8_t> data;

  // Offset of the piece bytes in an encoded piece (command byte + header).
  static constexpr size_t kDataOffset = 1 + kPieceHeaderLen;

  // Command 96, est_seq 0, session, chunk, desc; returns the rest of `buf`, where the
  // piece bytes go.
  static Result<Region> encode_header(TempSeq session_id, const ChunkId& chunk, const PieceDesc& desc, Region buf);
  // Writes an estimate sequence into bytes 1..4 of an encoded piece, nothing else.
  static Result<void> write_est_seq(std::span<uint8_t> encoded, TempSeq seq);
  // From the bytes after the command byte: the rest of the input is the data (copied).
  static Result<PieceData> decode(Input body);
  std::string to_string() const;
  friend bool operator==(const PieceData&, const PieceData&) = default;
};

enum class PieceControlCommand : uint8_t { Continue = 0, Finish = 1, Pause = 2, Cancel = 3 };
std::string_view to_string(PieceControlCommand c);

// Half-open index range [first, end).
using IndexRange = std::pair<uint32_t, uint32_t>;

struct PieceControl {
  TempSeq sequence;
  TempSeq session_id;
  ChunkId chunk;
  PieceControlCommand command = PieceControlCommand::Continue;
  std::optional<uint32_t> max_index;
  std::optional<std::vector<IndexRange>> lost_index;

  // The whole control (flags written back at offset 1); returns the rest of `buf`.
  Result<Region> encode(Region buf) const;
  static Result<PieceControl> decode(Input body);

  // Sends the control as raw data: `header_len` bytes are left free at the start of
  // each packet for the tunnel. A Continue with a lost list goes as runs of at most 125
  // entries, each packet repeating the fields before it (and max_index); an empty list
  // sends nothing. Any other control is one packet. The first failed send ends it.
  Result<void> send(size_t header_len, const std::function<Result<void>(std::span<uint8_t>)>& send_raw) const;
  Result<void> send(tunnel::Tunnel& tunnel) const;

  std::string to_string() const;
  friend bool operator==(const PieceControl&, const PieceControl&) = default;
};

struct ChannelEstimate {
  uint32_t sequence = 0;  // the est_seq being answered
  uint64_t received = 0;  // PieceData taken in on that tunnel, this one included

  static constexpr size_t kLen = 13;
  Result<Region> encode(Region buf) const;
  static Result<ChannelEstimate> decode(Input body);
  friend bool operator==(const ChannelEstimate&, const ChannelEstimate&) = default;
};

}  // namespace quil_zav::ndn::channel
