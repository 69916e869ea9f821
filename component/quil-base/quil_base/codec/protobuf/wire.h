#pragma once
// A small proto3 wire codec: varints, zigzag, fixed-width values and length-delimited
// fields; a checked writer over a byte region; a field walk over an input region; and
// the parse loop that merges fields into a message.
//
// The system's messages are written by hand on top of it. A message type M is a
// default-constructible struct with
//   size_t byte_size() const;                      // its encoded size
//   void write_to(Writer& w) const;                // its fields, ascending by number
//   WireResult<bool> merge_field(const Field& f);  // false: the number is not M's
//   UnknownFields unknown_fields;                  // what parsing set aside
// Decoding rules that every message follows: a field that may occur once takes its
// last occurrence (a nested message included: the last one replaces the whole value);
// a repeated field appends each occurrence; a known field whose wire type does not
// match fails the parse; fields of unknown number are set aside and never written.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/codec/raw.h"

namespace quil_base::codec::protobuf {

enum class WireType : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Deepest nesting of groups the field walk skips through.
inline constexpr int kMaxGroupDepth = 100;
// Longest varint: 10 bytes hold 64 bits.
inline constexpr size_t kMaxVarintLen = 10;

// A failure of the wire codec, described in words; the bridge puts it behind its own
// fixed prefix.
struct WireError {
  std::string description;
};
template <class T>
using WireResult = std::expected<T, WireError>;

inline std::unexpected<WireError> wire_error(std::string description) {
  return std::unexpected<WireError>(WireError{std::move(description)});
}

// ---- sizes ----

constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}
constexpr size_t tag_size(uint32_t field) { return varint_size(uint64_t(field) << 3); }
constexpr size_t varint_field_size(uint32_t field, uint64_t v) { return tag_size(field) + varint_size(v); }
constexpr size_t length_delimited_field_size(uint32_t field, size_t len) {
  return tag_size(field) + varint_size(len) + len;
}
constexpr size_t fixed32_field_size(uint32_t field) { return tag_size(field) + 4; }
constexpr size_t fixed64_field_size(uint32_t field) { return tag_size(field) + 8; }

// ---- zigzag (sint32 / sint64) ----

constexpr uint64_t zigzag_encode64(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
constexpr int64_t zigzag_decode64(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }
constexpr uint32_t zigzag_encode32(int32_t v) { return (uint32_t(v) << 1) ^ uint32_t(v >> 31); }
constexpr int32_t zigzag_decode32(uint32_t v) { return int32_t(v >> 1) ^ -int32_t(v & 1); }

// An int32 or enum value as written: negative values take ten bytes, sign-extended.
constexpr uint64_t int32_wire_value(int32_t v) { return uint64_t(int64_t(v)); }

// ---- low-level reads ----

// Reads one varint from the start of `in`: the value and the rest of the input.
// Fails on a truncated varint and on one longer than ten bytes.
WireResult<std::pair<uint64_t, Input>> read_varint(Input in);

// ---- writing ----

// Writes fields into a byte region. Every write checks the room left; the first write
// that does not fit stops the writer (nothing further is written) and is reported by
// `error()`. The caller measures first, so a failure means the region was too short.
class Writer {
 public:
  explicit Writer(Region out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void varint(uint64_t v);
  void tag(uint32_t field, WireType wt) { varint((uint64_t(field) << 3) | uint64_t(wt)); }
  void fixed32(uint32_t v);
  void fixed64(uint64_t v);
  void raw(std::span<const uint8_t> bytes);

  void varint_field(uint32_t field, uint64_t v) { tag(field, WireType::Varint); varint(v); }
  void sint64_field(uint32_t field, int64_t v) { varint_field(field, zigzag_encode64(v)); }
  void bytes_field(uint32_t field, std::span<const uint8_t> bytes) {
    tag(field, WireType::LengthDelimited);
    varint(bytes.size());
    raw(bytes);
  }
  void string_field(uint32_t field, std::string_view text) {
    bytes_field(field, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  template <class M>
  void message_field(uint32_t field, const M& m) {
    tag(field, WireType::LengthDelimited);
    varint(m.byte_size());
    m.write_to(*this);
  }

  size_t written() const { return pos_; }
  bool failed() const { return failure_.has_value(); }
  // The first failure, when a write did not fit.
  const std::optional<WireError>& error() const { return failure_; }

 private:
  bool reserve(size_t n);

  Region out_;
  size_t pos_ = 0;
  std::optional<WireError> failure_;
};

// ---- reading ----

// One field as the walk met it.
struct Field {
  uint32_t number = 0;
  WireType wire_type = WireType::Varint;
  // The value of a Varint, Fixed32 or Fixed64 field.
  uint64_t value = 0;
  // The payload of a LengthDelimited field, or the inside of a group.
  Input bytes;
  // The whole field as read, its tag included.
  Input raw;
};

// Walks the fields of one message's encoding. A group (wire types 3 and 4, which
// none of the system's messages uses) is read as one field up to its matching end.
class FieldReader {
 public:
  explicit FieldReader(Input in) : in_(in) {}
  // The next field, or nullopt when the input is exhausted.
  WireResult<std::optional<Field>> next();
  Input remaining() const { return in_; }

 private:
  Input in_;
};

// Fields of unknown number, kept as their raw bytes in the order they arrived. They
// take no part in any conversion and are never written.
struct UnknownFields {
  std::vector<uint8_t> bytes;
  void add(Input raw) { bytes.insert(bytes.end(), raw.begin(), raw.end()); }
  bool empty() const { return bytes.empty(); }
  void clear() { bytes.clear(); }
  friend bool operator==(const UnknownFields&, const UnknownFields&) = default;
};

template <class M>
concept Message = std::default_initializable<M> && requires(const M& cm, M& m, Writer& w, const Field& f) {
  { cm.byte_size() } -> std::same_as<size_t>;
  cm.write_to(w);
  { m.merge_field(f) } -> std::same_as<WireResult<bool>>;
  m.unknown_fields;
};

// Merges every field of `in` into `m`, which keeps what it already holds.
template <Message M>
WireResult<void> merge_from(M& m, Input in) {
  FieldReader reader(in);
  for (;;) {
    QUIL_TRY(auto f, reader.next());
    if (!f) return {};
    QUIL_TRY(auto known, m.merge_field(*f));
    if (!known) m.unknown_fields.add(f->raw);
  }
}

// Parses the whole input as one M, starting from the default values.
template <Message M>
WireResult<M> parse(Input in) {
  M m;
  QUIL_TRY_VOID(merge_from(m, in));
  return m;
}

// Writes m at the start of `out`; returns the number of bytes written.
template <Message M>
WireResult<size_t> serialize(const M& m, Region out) {
  Writer w(out);
  m.write_to(w);
  if (w.failed()) return std::unexpected(*w.error());
  return w.written();
}

// m's encoding as a new byte vector.
template <Message M>
std::vector<uint8_t> serialize_to_vec(const M& m) {
  std::vector<uint8_t> out(m.byte_size());
  Writer w(out);
  m.write_to(w);
  out.resize(w.written());
  return out;
}

// ---- typed field reads, for merge_field ----
// Each checks the wire type against the field's declared one; `name` names the field
// ("DeviceBodyContentMessage.name") in the failure's description.

WireResult<uint64_t> read_uint64(const Field& f, std::string_view name);
// The low 32 bits of the varint, as a uint32 field reads it.
WireResult<uint32_t> read_uint32(const Field& f, std::string_view name);
// The low 32 bits as a signed value, as an int32 or enum field reads it.
WireResult<int32_t> read_int32(const Field& f, std::string_view name);
WireResult<std::vector<uint8_t>> read_bytes(const Field& f, std::string_view name);
// Fails on text that is not UTF-8.
WireResult<std::string> read_string(const Field& f, std::string_view name);
// Checks only the wire type (for fields whose payload the caller reads).
WireResult<void> expect_wire_type(const Field& f, WireType expected, std::string_view name);

// A nested message from a LengthDelimited field: parsed from its payload alone.
template <Message N>
WireResult<N> read_message(const Field& f, std::string_view name) {
  QUIL_TRY_VOID(expect_wire_type(f, WireType::LengthDelimited, name));
  auto m = parse<N>(f.bytes);
  if (!m) return wire_error(std::string(name) + ": " + m.error().description);
  return m;
}

}  // namespace quil_base::codec::protobuf
