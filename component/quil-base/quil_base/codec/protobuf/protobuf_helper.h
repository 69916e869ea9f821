#pragma once
// `ProtobufConvertCodec<T, M>`: gives a content type T the codec operations
// (raw_measure, raw_encode, raw_decode) by way of its protobuf message M.
//
// T supplies the two conversions
//   Result<M> try_to_proto() const;              // a fresh message from the content
//   static Result<T> try_from_proto(M&& m);      // the content from a parsed message
// (a decode-only content supplies the second alone). The content's bytes are exactly
// the message's encoding: the bridge adds no length, tag or version. The purpose is
// ignored: a bridged content encodes the same for serializing and hashing.
//
// Every failure is logged at error level (target quil_base::codec::protobuf::protobuf_helper)
// with the text the returned Error carries, and carries no origin.
#include <cstdint>
#include <utility>

#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/codec/raw.h"

namespace quil_base::codec::protobuf {

// Content version and format that the object body codec records for a bridged content.
inline constexpr uint8_t kProtobufContentVersion = 0;
inline constexpr uint8_t kProtobufContentFormat = 1;

template <class T, class M>
concept ToProto = Message<M> && requires(const T& t) {
  { t.try_to_proto() } -> std::same_as<Result<M>>;
};
template <class T, class M>
concept FromProto = Message<M> && requires(M&& m) {
  { T::try_from_proto(std::move(m)) } -> std::same_as<Result<T>>;
};

namespace detail {
// Each builds the bridge's Error for one failure and logs it.
Error to_proto_failed(const Error& conversion);      // InvalidFormat
Error encode_failed(const WireError& failure);       // OutOfLimit
Error decode_failed(const WireError& failure);       // InvalidFormat
Error from_proto_failed(const Error& conversion);    // InvalidFormat
// A written size that differs from the measured one is a broken message type.
[[noreturn]] void size_mismatch(size_t measured, size_t written);
}  // namespace detail

template <class T, class M>
struct ProtobufConvertCodec {
  // The number of bytes raw_encode will write.
  static Result<size_t> raw_measure(const T& v, const Purpose& = std::nullopt)
    requires ToProto<T, M>
  {
    auto m = v.try_to_proto();
    if (!m) return std::unexpected(detail::to_proto_failed(m.error()));
    return m->byte_size();
  }

  // Writes the content at the start of `buf` and returns the rest. A region shorter
  // than the measured size fails with OutOfLimit; its start may have been written.
  static Result<Region> raw_encode(const T& v, Region buf, const Purpose& = std::nullopt)
    requires ToProto<T, M>
  {
    auto m = v.try_to_proto();
    if (!m) return std::unexpected(detail::to_proto_failed(m.error()));
    const size_t n = m->byte_size();
    auto written = serialize(*m, buf);
    if (!written) return std::unexpected(detail::encode_failed(written.error()));
    if (*written != n) detail::size_mismatch(n, *written);
    return buf.subspan(n);
  }

  // Reads the content from the whole input; the rest returned is always empty, so the
  // caller hands over exactly the content's bytes.
  static Result<Decoded<T>> raw_decode(Input buf)
    requires FromProto<T, M>
  {
    auto m = parse<M>(buf);
    if (!m) return std::unexpected(detail::decode_failed(m.error()));
    auto v = T::try_from_proto(std::move(*m));
    if (!v) return std::unexpected(detail::from_proto_failed(v.error()));
    return Decoded<T>{std::move(*v), buf.subspan(buf.size())};
  }
};

// An unsigned 8-bit content value as the message's uint32: zero-extended.
constexpr uint32_t u8_to_proto(uint8_t v) { return v; }
// A message uint32 as an 8-bit content value: its low 8 bits, no range check.
constexpr uint8_t u8_from_proto(uint32_t v) { return uint8_t(v & 0xFF); }

}  // namespace quil_base::codec::protobuf
