/*
 * Reads and writes the protobuf wire format over byte regions without knowing any message type. On
 * the way in, FieldReader::next takes a tag, lets read_value or skip_group consume what follows,
 * and hands out a Field whose spans point into the caller's input, which must outlive it. The
 * typed reads then check the wire type and turn that Field into an owned value. On the way out,
 * the Writer primitives all go through reserve, whose first failure sticks, so a caller may write
 * a whole message and look at the error once.
 */
#include "quil_base/codec/protobuf/wire.h"

#include <cstring>

#include <fmt/format.h>

#include "quil_base/codec/collections.h"

namespace quil_base::codec::protobuf {
namespace protobuf_wire {
namespace {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "varint";
    case WireType::Fixed64: return "fixed64";
    case WireType::LengthDelimited: return "length-delimited";
    case WireType::StartGroup: return "start-group";
    case WireType::EndGroup: return "end-group";
    case WireType::Fixed32: return "fixed32";
  }
  return "unknown";
}

struct Tag {
  uint32_t number;
  WireType wire_type;
};

// Reads and checks one tag.
WireResult<std::pair<Tag, Input>> read_tag(Input in) {
  auto v = read_varint(in);
  if (!v) return wire_error("malformed tag: " + v.error().description);
  const uint64_t key = v->first;
  // With the key held to 32 bits, the number below is at most 29 bits wide, which is
  // kMaxFieldNumber.
  if (key > 0xFFFFFFFFull) return wire_error(fmt::format("malformed tag: value {} does not fit 32 bits", key));
  // The low three bits are the wire type and the rest is the number: key 0x12 (18) is field 2,
  // length-delimited.
  const uint32_t number = uint32_t(key >> 3);
  const uint32_t wt = uint32_t(key & 7);
  if (number == 0) return wire_error("malformed tag: field number 0");
  if (wt > 5) return wire_error(fmt::format("malformed tag: invalid wire type {} for field {}", wt, number));
  return std::pair<Tag, Input>{Tag{number, WireType(wt)}, v->second};
}

// Reads the value of a field whose tag was just read, other than a group. On return
// `in` is after the value.
WireResult<void> read_value(const Tag& tag, Input& in, Field& out) {
  switch (tag.wire_type) {
    case WireType::Varint: {
      auto v = read_varint(in);
      if (!v) return wire_error(fmt::format("field {}: {}", tag.number, v.error().description));
      out.value = v->first;
      in = v->second;
      return {};
    }
    case WireType::Fixed64:
    case WireType::Fixed32: {
      const size_t n = tag.wire_type == WireType::Fixed64 ? 8 : 4;
      if (in.size() < n) {
        return wire_error(fmt::format("field {}: truncated {} value, {} of {} bytes left", tag.number,
                                      wire_type_name(tag.wire_type), in.size(), n));
      }
      uint64_t v = 0;
      // Little-endian, so bytes 01 02 00 00 give 513. The widening must precede the shift, which
      // reaches 56 bits for a Fixed64.
      for (size_t i = 0; i < n; ++i) v |= uint64_t(in[i]) << (8 * i);
      out.value = v;
      in = in.subspan(n);
      return {};
    }
    case WireType::LengthDelimited: {
      auto len = read_varint(in);
      if (!len) return wire_error(fmt::format("field {}: malformed length: {}", tag.number, len.error().description));
      // Compared as 64-bit values before any narrowing, so a huge length is rejected here and the
      // size_t casts below lose nothing.
      if (len->first > len->second.size()) {
        return wire_error(fmt::format("field {}: length {} runs past the end of the input ({} bytes left)",
                                      tag.number, len->first, len->second.size()));
      }
      out.bytes = len->second.first(size_t(len->first));
      in = len->second.subspan(size_t(len->first));
      return {};
    }
    case WireType::StartGroup:
    case WireType::EndGroup:
      break;
  }
  // Group tags arrive here only if a caller passes one on; next and skip_group both handle them
  // before calling read_value.
  return wire_error(fmt::format("field {}: unexpected {} tag", tag.number, wire_type_name(tag.wire_type)));
}

// Skips the inside of group `number` up to and including its end tag. On return `in`
// is after the end tag and `inside` holds what lay between the two tags.
WireResult<void> skip_group(uint32_t number, Input& in, Input& inside, int depth) {
  // The outermost group has depth 1, so 100 nested levels pass and the 101st fails. This bounds
  // the recursion on hostile or damaged input.
  if (depth > kMaxGroupDepth) return wire_error(fmt::format("groups nested deeper than {}", kMaxGroupDepth));
  const Input start = in;
  for (;;) {
    if (in.empty()) return wire_error(fmt::format("group {} has no end tag", number));
    // Taken before the tag is read, so that the inside excludes the end tag: with 08 01 ahead of
    // the end tag, it is 2 when the loop ends.
    const size_t before = start.size() - in.size();
    auto t = read_tag(in);
    if (!t) return std::unexpected(std::move(t.error()));
    in = t->second;
    const Tag& tag = t->first;
    if (tag.wire_type == WireType::EndGroup) {
      if (tag.number != number) {
        return wire_error(fmt::format("end tag of group {} closes group {}", tag.number, number));
      }
      inside = start.first(before);
      return {};
    }
    if (tag.wire_type == WireType::StartGroup) {
      Input nested;
      // The nested call consumes its own end tag, so an end tag seen in this loop must belong to
      // this group.
      auto r = skip_group(tag.number, in, nested, depth + 1);
      if (!r) return r;
      continue;
    }
    // The value is dropped, but reading it is what checks it and moves the input past it.
    Field scratch;
    auto r = read_value(tag, in, scratch);
    if (!r) return r;
  }
}

}  // namespace
}  // namespace protobuf_wire

// Each byte gives seven bits, lowest group first, and a clear top bit ends the value: AC 02 is 44
// + (2 << 7) = 300. Bits of a tenth byte that fall beyond bit 63 are shifted out.
WireResult<std::pair<uint64_t, Input>> read_varint(Input in) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    if (i >= in.size()) return wire_error("truncated varint");
    const uint8_t b = in[i];
    v |= uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::pair<uint64_t, Input>{v, in.subspan(i + 1)};
  }
  return wire_error("malformed varint: longer than 10 bytes");
}

// ---- Writer ----

bool Writer::reserve(size_t n) {
  // Once a write has failed, smaller ones that would still fit are refused too, so the output
  // never has a gap in the middle.
  if (failure_) return false;
  // The subtraction cannot wrap: the position moves only after a successful reserve, and by no
  // more than was reserved.
  if (out_.size() - pos_ < n) {
    failure_ = WireError{fmt::format("output region too short: {} bytes written, {} more needed, {} left",
                                     pos_, n, out_.size() - pos_)};
    return false;
  }
  return true;
}

void Writer::varint(uint64_t v) {
  // Room for the whole varint is claimed up front, so none is left half written.
  if (!reserve(varint_size(v))) return;
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 300 writes AC, then 02 after
    // the loop.
    out_[pos_++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  out_[pos_++] = uint8_t(v);
}

void Writer::fixed32(uint32_t v) {
  if (!reserve(4)) return;
  for (int i = 0; i < 4; ++i) out_[pos_++] = uint8_t(v >> (8 * i));
}

void Writer::fixed64(uint64_t v) {
  if (!reserve(8)) return;
  for (int i = 0; i < 8; ++i) out_[pos_++] = uint8_t(v >> (8 * i));
}

void Writer::raw(std::span<const uint8_t> bytes) {
  if (!reserve(bytes.size())) return;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

// ---- FieldReader ----

WireResult<std::optional<Field>> FieldReader::next() {
  if (in_.empty()) return std::optional<Field>{};
  const Input start = in_;
  auto t = protobuf_wire::read_tag(in_);
  if (!t) return std::unexpected(std::move(t.error()));
  Input in = t->second;
  const protobuf_wire::Tag& tag = t->first;
  Field f;
  f.number = tag.number;
  f.wire_type = tag.wire_type;
  // End tags that match a group are consumed by skip_group, so one met here has no opening tag.
  if (tag.wire_type == WireType::EndGroup) {
    return wire_error(fmt::format("end tag of group {} outside any group", tag.number));
  }
  if (tag.wire_type == WireType::StartGroup) {
    auto r = protobuf_wire::skip_group(tag.number, in, f.bytes, 1);
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    auto r = protobuf_wire::read_value(tag, in, f);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // Measured from before the tag, so an unknown field can be kept whole; for a group this covers
  // both of its tags.
  f.raw = start.first(start.size() - in.size());
  // The reader advances only on success; after an error, remaining still starts at the failing
  // field.
  in_ = in;
  return std::optional<Field>(f);
}

// ---- typed reads ----

WireResult<void> expect_wire_type(const Field& f, WireType expected, std::string_view name) {
  if (f.wire_type == expected) return {};
  return wire_error(fmt::format("{} (field {}): wire type {} ({}) does not match the field's {} ({})", name,
                                f.number, unsigned(f.wire_type), protobuf_wire::wire_type_name(f.wire_type), unsigned(expected),
                                protobuf_wire::wire_type_name(expected)));
}

WireResult<uint64_t> read_uint64(const Field& f, std::string_view name) {
  auto ok = expect_wire_type(f, WireType::Varint, name);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f.value;
}

WireResult<uint32_t> read_uint32(const Field& f, std::string_view name) {
  auto v = read_uint64(f, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return uint32_t(*v);
}

WireResult<int32_t> read_int32(const Field& f, std::string_view name) {
  auto v = read_uint64(f, name);
  if (!v) return std::unexpected(std::move(v.error()));
  // Negative values arrive sign-extended to 64 bits, so -1 has low bits 0xFFFFFFFF, which convert
  // back to -1.
  return int32_t(uint32_t(*v));
}

WireResult<std::vector<uint8_t>> read_bytes(const Field& f, std::string_view name) {
  auto ok = expect_wire_type(f, WireType::LengthDelimited, name);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // Copies the payload, since the field only views the input.
  return std::vector<uint8_t>(f.bytes.begin(), f.bytes.end());
}

WireResult<std::string> read_string(const Field& f, std::string_view name) {
  auto ok = expect_wire_type(f, WireType::LengthDelimited, name);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!is_utf8(f.bytes)) {
    return wire_error(fmt::format("{} (field {}): string is not valid UTF-8", name, f.number));
  }
  return std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
}

}  // namespace quil_base::codec::protobuf
