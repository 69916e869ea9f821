#pragma once
// The TCP frame: a big-endian u16 length word, then the body.
//
//   0x0000..0x8000  a box of that many bytes: the first box of a connection is a whole
//                   datagram-form box (key block, mix hash, cipher text); later boxes
//                   are the cipher text alone, the connection fixing the key
//   0x8001..0xFFFF  raw data of (word - 0x8000) bytes, in clear
#include <cstdint>
#include <span>

#include "quil_zav/interface/udp_box.h"

namespace quil_zav::interface {

inline constexpr uint16_t kRawFlag = 0x8000;
// The most raw data one frame carries.
inline constexpr size_t kMaxRawData = 0x7fff;

// Writes [length][datagram-form box] at the start of `buf`; returns the rest.
Result<Region> encode_tcp_first_box(const PackageBox& box, Region buf, const PackageBoxEncodeContext& ctx = {});
// Writes [length][cipher text of the packages] at the start of `buf`; returns the rest.
Result<Region> encode_tcp_box(const PackageBox& box, Region buf);
// The cipher text of the packages alone, at the start of `buf`; returns the rest.
Result<Region> encode_tcp_box_body(const PackageBox& box, Region buf);

struct TcpBoxDecodeContext {
  DeviceId remote;
  protocol::SessionKey key;
  // The body is the last body-length bytes of `buffer` and is decrypted there.
  bool in_place = true;
  std::span<uint8_t> buffer;
};
// A later box body. Every package must decode: a bad later package fails the box.
Result<PackageBox> decode_tcp_box(Input body, const TcpBoxDecodeContext& ctx);

enum class FrameKind : uint8_t { Box, RawData };
struct FrameHeader {
  FrameKind kind;
  size_t body_len;
};
// The meaning of a length word for a reader whose buffer (length word included) has
// `buffer_len` bytes: OutOfLimit "buffer not enough" when the frame does not fit.
Result<FrameHeader> parse_frame_header(uint16_t word, size_t buffer_len);

}  // namespace quil_zav::interface
