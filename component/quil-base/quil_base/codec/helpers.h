#pragma once
// Helpers over the codec operation sets: a value to a byte vector, to a whole file, to
// hex text and back, the hash of a value's hash encoding, and the context-carrying
// operation set.
//
// The context-carrying operations. A type whose encoding depends on state that the
// caller holds (a descriptor's presence flags, a transport package's merge context)
// implements, with a context type of its own choosing:
//   Result<size_t> raw_measure_with_context(Ctx ctx, const Purpose&) const;
//   Result<Region> raw_encode_with_context(Region buf, Ctx ctx, const Purpose&) const;
//   static Result<Decoded<T>> raw_decode_with_context(Input buf, Ctx ctx);
// where Ctx may be taken by value, by const reference or by reference (a measure that
// fills size caches into the context takes it by reference). Callers use the free
// functions below, which forward the context as given; the same contracts as the
// plain operations hold (encode returns the unused tail, decode the unread tail).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"

namespace quil_base::codec {

// The encoded size of T if it is always the same, else nullopt.
template <class T>
constexpr std::optional<size_t> fixed_raw_size() {
  return RawFixedSize<T>::value;
}

// ---- context-carrying operations ----

template <class T, class Ctx>
Result<size_t> raw_measure_with_context(const T& v, Ctx&& ctx, const Purpose& p = std::nullopt) {
  return v.raw_measure_with_context(std::forward<Ctx>(ctx), p);
}
template <class T, class Ctx>
Result<Region> raw_encode_with_context(const T& v, Region buf, Ctx&& ctx, const Purpose& p = std::nullopt) {
  return v.raw_encode_with_context(buf, std::forward<Ctx>(ctx), p);
}
template <class T, class Ctx>
Result<Decoded<T>> raw_decode_with_context(Input buf, Ctx&& ctx) {
  return T::raw_decode_with_context(buf, std::forward<Ctx>(ctx));
}

// Encodes with the context (purpose absent) and returns the written prefix of `buf`
// rather than its tail.
template <class T, class Ctx>
Result<Region> raw_encode_slice_with_context(const T& v, Region buf, Ctx&& ctx) {
  QUIL_TRY(auto r, v.raw_encode_with_context(buf, std::forward<Ctx>(ctx), std::nullopt));
  return buf.first(buf.size() - r.size());
}

// ---- to bytes ----

namespace detail {
// A byte vector's encoding (count, then the bytes) assembled by copying straight into
// the new vector: no zero-filling of a buffer that is overwritten next.
inline std::vector<uint8_t> encode_byte_vector(const std::vector<uint8_t>& v) {
  uint8_t head[8];
  const size_t head_len = var_size_of_count(v.size());
  // The count fits the head: VarSize never takes more than 8 bytes.
  (void)VarSize::encode(v.size(), Region(head, head_len));
  std::vector<uint8_t> out;
  out.reserve(head_len + v.size());
  out.insert(out.end(), head, head + head_len);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Measure and encode into a buffer of exactly the measured size; a tail left over means
// measure and encode disagree, a violated invariant.
template <class T>
Result<std::vector<uint8_t>> encode_exact(const T& v, const Purpose& p) {
  if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return encode_byte_vector(v);
  size_t len;
  if constexpr (RawFixedSize<T>::value.has_value()) {
    len = *RawFixedSize<T>::value;
  } else {
    QUIL_TRY(auto m, raw_measure(v, p));
    len = m;
  }
  std::vector<uint8_t> buf(len);
  QUIL_TRY(auto r, raw_encode(v, Region(buf), p));
  if (!r.empty()) quil_base::panic("assertion failed: left_buf.len() == 0");
  return buf;
}

Result<size_t> write_encoded_file(const std::filesystem::path& path, std::span<const uint8_t> data, uint32_t mode);
Result<void> hex_into_scratch(std::string_view text, std::vector<uint8_t>& scratch);
std::string to_hex(std::span<const uint8_t> bytes);
}  // namespace detail

// The value's encoding (purpose absent) as a new vector of exactly the measured size.
// Measure and encode errors are returned.
template <class T>
Result<std::vector<uint8_t>> encode_to_vec(const T& v) {
  return detail::encode_exact(v, std::nullopt);
}

// Writes the value's encoding as the file's whole content and returns the byte count.
// The value is encoded in memory first and the file replaced through a temporary file
// and a rename: an encode failure or a crash leaves any previous file untouched. The
// folder must exist. `mode` is the new file's permission bits; key and token files
// pass 0600.
template <class T>
Result<size_t> encode_to_file(const T& v, const std::filesystem::path& path, uint32_t mode = 0644) {
  QUIL_TRY(auto m, raw_measure(v, std::nullopt));
  std::vector<uint8_t> buf(m);
  QUIL_TRY(auto r, raw_encode(v, Region(buf), std::nullopt));
  return detail::write_encoded_file(path, std::span<const uint8_t>(buf.data(), buf.size() - r.size()), mode);
}

// The value's encoding as lower-case hex.
template <class T>
Result<std::string> raw_encode_to_hex(const T& v) {
  QUIL_TRY(auto bytes, encode_to_vec(v));
  return detail::to_hex(bytes);
}

// Decodes hex text into the caller's reusable scratch buffer (resized to half the text's
// length) and decodes a T from it; bytes after the value are ignored. Hex faults are
// HexError ("hex error: ..."), reported before any decode.
template <class T>
Result<T> raw_decode_from_hex(std::string_view text, std::vector<uint8_t>& scratch) {
  QUIL_TRY_VOID(detail::hex_into_scratch(text, scratch));
  QUIL_TRY(auto r, raw_decode<T>(Input(scratch)));
  return std::move(r.first);
}

// The SHA-256 of the value's hash encoding: measured and encoded with the Hash purpose
// into a zero-filled buffer of exactly that size. Descriptor types that name an object
// build their raw_hash_encode on this.
template <class T>
Result<crypto::HashValue> raw_hash_encode(const T& v) {
  QUIL_TRY(auto bytes, detail::encode_exact(v, EncodePurpose::Hash));
  return crypto::hash_data(std::span<const uint8_t>(bytes));
}

// The error of an unknown enumeration tag: NotSupport "file:{file} line:{line} NotSupport",
// where `file` is the source path without extension.
Error not_support_at(std::string_view file, uint32_t line);

}  // namespace quil_base::codec
