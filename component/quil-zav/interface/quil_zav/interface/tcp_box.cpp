/*
 * Builds and opens the frames that carry package boxes over TCP. Both frame encoders go through
 * one wrapper, which keeps room for the length word, lets a callback write the body behind it and
 * fills the word in last. On the way in, `parse_frame_header` reads the length word first, and
 * `decode_tcp_box` then decrypts and decodes a later box's body.
 */
#include "quil_zav/interface/tcp_box.h"

#include <cstring>

#include "quil_base/log/log.h"
#include "quil_zav/types/log_limit.h"

namespace quil_zav::interface {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::interface::tcp";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;

namespace interface_tcp_box {
namespace {
constexpr size_t kHeaderLen = 2;

template <class Body>
Result<Region> encode_framed(Region buf, Body body) {
  if (buf.size() < kHeaderLen) return err(ErrorCode::OutOfLimit, "buffer not enough");
  // Written for every box a TCP connection carries, an answer to a stranger's as well:
  // limited, over the process (the line names no remote).
  static types::LogLimiter encodes;
  QLOG_LIMITED(encodes, quil_base::log::Level::Info, "tcp box encode", "",
               "packagebox FirstBoxEncodeContext buf_len={} box_header_len={}", buf.size(), kHeaderLen);
  Region inner = buf.subspan(kHeaderLen);
  QUIL_TRY(Region rest, body(inner));
  // `body` returns the unused tail, so the difference is what it wrote: 1000 bytes of room with
  // 700 left gives n = 300, stored as 0x01 0x2C. On an error the length word stays unwritten,
  // though the bytes behind it may have changed.
  const size_t n = inner.size() - rest.size();
  if (n > kMaxBoxBody) return err(ErrorCode::OutOfLimit, "package box over 32768 bytes");
  buf[0] = uint8_t(n >> 8);
  buf[1] = uint8_t(n);
  return rest;
}
}  // namespace
}  // namespace interface_tcp_box

Result<Region> encode_tcp_first_box(const PackageBox& box, Region buf, const PackageBoxEncodeContext& ctx) {
  return interface_tcp_box::encode_framed(buf, [&](Region inner) { return encode_udp_box(box, inner, ctx); });
}

Result<Region> encode_tcp_box(const PackageBox& box, Region buf) {
  return interface_tcp_box::encode_framed(buf, [&](Region inner) { return encode_tcp_box_body(box, inner); });
}

Result<Region> encode_tcp_box_body(const PackageBox& box, Region buf) {
  if (box.is_empty()) return err(ErrorCode::InvalidParam, "encode empty package box");
  QUIL_TRY_VOID(box.check_tailed_last());
  QUIL_TRY(size_t written, encode_box_packages(box.packages(), buf, nullptr, nullptr));
  // Encrypts over the plain text and replaces `written` with the cipher text's length, which the
  // limit and the returned rest go by.
  QUIL_TRY(written, box.key().enc_key.inplace_encrypt(buf, written));
  if (written > kMaxBoxBody) return err(ErrorCode::OutOfLimit, "package box over 32768 bytes");
  return buf.subspan(written);
}

Result<PackageBox> decode_tcp_box(Input body, const TcpBoxDecodeContext& ctx) {
  std::span<uint8_t> work;
  if (ctx.in_place) {
    if (ctx.buffer.size() < body.size()) return err(ErrorCode::InvalidParam, "in-place decode outside its buffer");
    // With a buffer of 1000 bytes and a body of 300, `work` starts at 700. Only the sizes are
    // compared, so the caller must pass a body that really is the buffer's tail.
    work = ctx.buffer.subspan(ctx.buffer.size() - body.size());
  } else {
    if (ctx.buffer.size() < body.size()) return err(ErrorCode::OutOfLimit, "buffer not enough");
    std::memcpy(ctx.buffer.data(), body.data(), body.size());
    work = ctx.buffer.first(body.size());
  }
  QUIL_TRY(size_t plain_len, ctx.key.enc_key.inplace_decrypt(work, work.size()));
  QUIL_TRY(auto packages, decode_box_packages(Input(work.first(plain_len)), nullptr, false));
  PackageBox box(ctx.remote, ctx.key);
  box.append_packages(std::move(packages));
  return box;
}

Result<FrameHeader> parse_frame_header(uint16_t word, size_t buffer_len) {
  // The flag value itself still means a box, so raw data is never empty: 0x8000 is a box of 32768
  // bytes, 0x8005 raw data of 5, which needs a 7-byte buffer.
  FrameHeader h{word <= kRawFlag ? FrameKind::Box : FrameKind::RawData,
                word <= kRawFlag ? size_t(word) : size_t(word - kRawFlag)};
  if (interface_tcp_box::kHeaderLen + h.body_len > buffer_len) return err(ErrorCode::OutOfLimit, "buffer not enough");
  return h;
}

}  // namespace quil_zav::interface
