/*
 * Reads and writes the protobuf wire form of the application and NFT list messages. Decoding loops
 * over keys and hands each field to the message's merge_field, which stores known numbers and
 * steps over others; nested items recurse through merge_repeated under a shared depth budget.
 * Encoding runs in two passes: encoded_len measures, then encode_to writes exactly that many bytes
 * through write_message, which panics if the two disagree. A change to a message's fields
 * therefore has to touch its merge_field, encoded_len and encode_to together.
 */
#include "quil_core/codec/protos/core_objects.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/protobuf/wire.h"

namespace quil_core::codec::protos {

// The stack is filled from the inside out, so the innermost field prints first. A bad tag value
// reads "StringStringMapItem.value: DecAppContent.tags: " and then the description.
std::string DecodeError::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    s += message;
    s += '.';
    s += field;
    s += ": ";
  }
  return s + description;
}

namespace {

namespace pb = quil_base::codec::protobuf;

}  // namespace

namespace protos_core_objects {
namespace {

// Bounds nesting depth, not the number of fields: decode_message gives each top-level field the
// full budget.
constexpr int kRecursionLimit = 100;

enum : uint8_t { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kThirtyTwoBit = 5 };

std::string_view wire_type_name(uint8_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

// Starts with an empty stack; the at calls on the way out fill it.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

// Adds the (message, field) pair of the level a failure passes through.
template <class T>
DecodeResult<T> at(DecodeResult<T> r, std::string_view message, std::string_view field) {
  // Runs after the inner result is complete, which is what puts inner levels ahead of outer ones.
  // A success passes through unchanged.
  if (!r) r.error().stack.emplace_back(message, field);
  return r;
}

// Reads seven bits per byte, lowest group first, until a byte without the top bit. The bytes AC 02
// give 0x2C + (2 << 7) = 300. The input moves on only on success; a truncated or too long varint
// leaves it where it was.
DecodeResult<uint64_t> read_varint(Input& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) break;
    const uint8_t b = in[i];
    // The tenth byte starts at bit 63, so only 0 or 1 fits into 64 bits; a larger value would lose
    // bits in the shift.
    if (i == 9 && b > 1) break;
    v |= uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      in = in.subspan(i + 1);
      return v;
    }
  }
  return fail("invalid varint");
}

struct Key {
  uint32_t field;
  uint8_t wire_type;
};

// Splits a key into field number and wire type: 0x1A is 26, so 26 >> 3 = 3 and 26 & 7 = 2, a
// length-delimited field 3.
DecodeResult<Key> read_key(Input& in) {
  auto k = read_varint(in);
  if (!k) return std::unexpected(std::move(k.error()));
  // Must come before the narrowing below, which would otherwise cut a large key down to some other
  // field number.
  if (*k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", *k));
  const uint8_t wt = uint8_t(*k & 7);
  if (wt > 5) return fail(fmt::format("invalid wire type value: {}", wt));
  // Below 8 the field number bits are all zero. The wire type is tested first, so key 6 is
  // reported as a bad wire type and key 2 as a bad tag.
  if (*k < 8) return fail("invalid tag value: 0");
  return Key{uint32_t(*k >> 3), wt};
}

DecodeResult<void> check_wire_type(uint8_t expected, uint8_t actual) {
  if (expected == actual) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

// Steps over one field of unknown number; `budget` is the nesting budget left.
DecodeResult<void> skip_field(uint8_t wt, uint32_t field, Input& in, int budget) {
  // Tested for every skipped field, not only for groups: at budget 0 even an unknown varint is
  // refused.
  if (budget <= 0) return fail("recursion limit reached");
  uint64_t len = 0;
  switch (wt) {
    case kVarint: {
      auto v = read_varint(in);
      if (!v) return std::unexpected(std::move(v.error()));
      break;
    }
    case kThirtyTwoBit: len = 4; break;
    case kSixtyFourBit: len = 8; break;
    case kLengthDelimited: {
      auto v = read_varint(in);
      if (!v) return std::unexpected(std::move(v.error()));
      len = *v;
      break;
    }
    // A group carries no length, so its fields are skipped one by one up to the end key with the
    // same field number. Each nested group costs one unit of budget, which bounds the recursion on
    // hostile nesting. len stays 0, as read_key has already consumed the end key.
    case kStartGroup:
      for (;;) {
        auto k = read_key(in);
        if (!k) return std::unexpected(std::move(k.error()));
        if (k->wire_type == kEndGroup) {
          if (k->field != field) return fail("unexpected end group tag");
          break;
        }
        auto r = skip_field(k->wire_type, k->field, in, budget - 1);
        if (!r) return r;
      }
      break;
    // An end key is valid only inside the group loop above, which handles it before recursing; one
    // that arrives here has no open group.
    default:
      return fail("unexpected end group tag");
  }
  // Compared as 64 bits before the cast to size_t, so an oversized length cannot wrap into a small
  // one.
  if (len > in.size()) return fail("buffer underflow");
  in = in.subspan(size_t(len));
  return {};
}

// Returns a view into the caller's buffer, not a copy, and moves the input past it. The merge
// functions below copy the bytes out.
DecodeResult<Input> read_delimited(uint8_t wt, Input& in) {
  auto ok = check_wire_type(kLengthDelimited, wt);
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto len = read_varint(in);
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > in.size()) return fail("buffer underflow");
  Input v = in.first(size_t(*len));
  in = in.subspan(size_t(*len));
  return v;
}

DecodeResult<void> merge_bytes(std::vector<uint8_t>& out, uint8_t wt, Input& in) {
  auto v = read_delimited(wt, in);
  if (!v) return std::unexpected(std::move(v.error()));
  // Assigns and does not append, so when a field occurs twice the last occurrence wins, as proto3
  // asks for singular fields.
  out.assign(v->begin(), v->end());
  return {};
}

DecodeResult<void> merge_string(std::string& out, uint8_t wt, Input& in) {
  auto v = read_delimited(wt, in);
  if (!v) return std::unexpected(std::move(v.error()));
  // Checked before out is touched, so a bad string leaves the earlier value in place.
  if (!quil_base::codec::is_utf8(*v)) return fail("invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(v->data()), v->size());
  return {};
}

DecodeResult<void> merge_uint32(uint32_t& out, uint8_t wt, Input& in) {
  auto ok = check_wire_type(kVarint, wt);
  if (!ok) return ok;
  auto v = read_varint(in);
  if (!v) return std::unexpected(std::move(v.error()));
  // Keeps the low 32 bits and raises no error, as protobuf does for uint32: 2^32 + 5 is read as 5.
  out = uint32_t(*v);
  return {};
}

// A message's own fields: its merge_field(field, wire type, input, budget) answers
// for the numbers it knows and skips the others.
template <class M>
DecodeResult<void> merge_field(M& m, Key k, Input& in, int budget);

// One item of a repeated message field. Its fields are read from the running input
// and must end exactly at the item's declared length.
template <class M>
DecodeResult<void> merge_repeated(std::vector<M>& out, uint8_t wt, Input& in, int budget) {
  auto ok = check_wire_type(kLengthDelimited, wt);
  if (!ok) return ok;
  if (budget <= 0) return fail("recursion limit reached");
  auto len = read_varint(in);
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > in.size()) return fail("buffer underflow");
  // The item's end, expressed as the bytes that must remain. With 10 bytes left and a length of 6,
  // limit is 4, and the item is done when the input has shrunk to 4. The check above keeps the
  // subtraction from wrapping.
  const size_t limit = in.size() - size_t(*len);
  M item;
  while (in.size() > limit) {
    auto k = read_key(in);
    if (!k) return std::unexpected(std::move(k.error()));
    // The item's fields see the whole running input and can read past the item's end; the test
    // after the loop catches that.
    auto r = merge_field(item, *k, in, budget - 1);
    if (!r) return r;
  }
  // A field that ran over the end leaves fewer bytes than limit, say 3 where 4 were due, and has
  // eaten into the parent's next field.
  if (in.size() != limit) return fail("delimited length exceeded");
  // Appended only once complete, so a failed item never reaches the list. A length of 0 skips the
  // loop and appends a default item.
  out.push_back(std::move(item));
  return {};
}

// Takes the view by value, so the caller's own input does not move. It reads to the end of the
// range, and an empty range gives a default message.
template <class M>
DecodeResult<M> decode_message(Input in) {
  M m;
  while (!in.empty()) {
    auto k = read_key(in);
    if (!k) return std::unexpected(std::move(k.error()));
    auto r = merge_field(m, *k, in, kRecursionLimit);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return m;
}

// In this and the following specialisations, a known number with the wrong wire type is a failure,
// while an unknown number is skipped and its content dropped, so it is missing when the message is
// encoded again.
template <>
DecodeResult<void> merge_field(AppListDescContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_string(m.id, k.wire_type, in), "AppListDescContent", "id");
    case 2: return at(merge_string(m.category, k.wire_type, in), "AppListDescContent", "category");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

// Stands ahead of AppListContent, whose merge_repeated call needs it: C++ wants an explicit
// specialisation declared before the first use that would instantiate the template. The same holds
// for the map items and NftFileDesc below.
template <>
DecodeResult<void> merge_field(AppListSourceItem& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_bytes(m.app_id, k.wire_type, in), "AppListSourceItem", "app_id");
    case 2: return at(merge_bytes(m.app_status, k.wire_type, in), "AppListSourceItem", "app_status");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(AppListContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_repeated(m.source, k.wire_type, in, budget), "AppListContent", "source");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(DecAppDescContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_string(m.id, k.wire_type, in), "DecAppDescContent", "id");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

// The value is raw bytes and is not checked here; DecAppContent::from_message later turns it into
// an object id.
template <>
DecodeResult<void> merge_field(StringBytesMapItem& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_string(m.key, k.wire_type, in), "StringBytesMapItem", "key");
    case 2: return at(merge_bytes(m.value, k.wire_type, in), "StringBytesMapItem", "value");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

// Unlike the bytes item above, the value must be valid UTF-8 too.
template <>
DecodeResult<void> merge_field(StringStringMapItem& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_string(m.key, k.wire_type, in), "StringStringMapItem", "key");
    case 2: return at(merge_string(m.value, k.wire_type, in), "StringStringMapItem", "value");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(DecAppContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    // Each occurrence appends one item, so repeated keys survive in the message and collapse only
    // when the record's maps are built.
    case 1: return at(merge_repeated(m.source, k.wire_type, in, budget), "DecAppContent", "source");
    case 2: return at(merge_repeated(m.source_desc, k.wire_type, in, budget), "DecAppContent", "source_desc");
    case 3: {
      // Creates the optional on first sight, so a field present with length 0 gives an empty
      // string and not an absent one.
      if (!m.icon) m.icon.emplace();
      return at(merge_string(*m.icon, k.wire_type, in), "DecAppContent", "icon");
    }
    case 4: {
      if (!m.desc) m.desc.emplace();
      return at(merge_string(*m.desc, k.wire_type, in), "DecAppContent", "desc");
    }
    case 5: return at(merge_repeated(m.tags, k.wire_type, in, budget), "DecAppContent", "tags");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(AppStatusDescContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_bytes(m.id, k.wire_type, in), "AppStatusDescContent", "id");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(AppStatusContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_string(m.version, k.wire_type, in), "AppStatusContent", "version");
    case 2: return at(merge_uint32(m.status, k.wire_type, in), "AppStatusContent", "status");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(NftFileDesc& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_bytes(m.desc, k.wire_type, in), "NftFileDesc", "desc");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

template <>
DecodeResult<void> merge_field(NftListDescContent& m, Key k, Input& in, int budget) {
  switch (k.field) {
    case 1: return at(merge_repeated(m.nft_list, k.wire_type, in, budget), "NftListDescContent", "nft_list");
    default: return skip_field(k.wire_type, k.field, in, budget);
  }
}

// ---- writing ----

size_t text_len(uint32_t field, size_t n) { return n == 0 ? 0 : pb::length_delimited_field_size(field, n); }
template <class M>
size_t items_len(uint32_t field, const std::vector<M>& items) {
  // Counts an empty item as well: its tag and zero length still take space, and put_item writes
  // them.
  size_t n = 0;
  for (const auto& i : items) n += pb::length_delimited_field_size(field, i.encoded_len());
  return n;
}

// Skips an empty value, as proto3 leaves defaults off the wire. This has to agree with text_len,
// which measures 0 for the same case, or write_message panics.
void put_bytes(pb::Writer& w, uint32_t field, std::span<const uint8_t> b) {
  if (!b.empty()) w.bytes_field(field, b);
}
void put_text(pb::Writer& w, uint32_t field, std::string_view s) {
  if (!s.empty()) w.string_field(field, s);
}
// Writes tag, length and content with no test for emptiness, since dropping an empty item would
// change the number of items in the list.
template <class M>
void put_item(pb::Writer& w, uint32_t field, const M& item) {
  const size_t n = item.encoded_len();
  w.tag(field, pb::WireType::LengthDelimited);
  w.varint(n);
  // The item is encoded into a buffer of exactly its measured size and then copied, so its own
  // write_message check applies to it separately.
  std::vector<uint8_t> buf(n);
  item.encode_to(buf);
  w.raw(buf);
}

// Runs one message's writer over `out` and returns the rest.
template <class F>
Region write_message(Region out, size_t len, F body) {
  // A short buffer is a caller's mistake here and ends in a panic. ContentCodec::encode compares
  // the sizes first and returns an error instead.
  if (out.size() < len) quil_base::panic(fmt::format("protobuf message needs {} bytes, got {}", len, out.size()));
  // The writer sees only the measured part, so even a faulty body cannot write into the rest that
  // is returned.
  pb::Writer w(out.first(len));
  body(w);
  // Catches an encoded_len and a body that have drifted apart, in either direction.
  if (w.failed() || w.written() != len) {
    quil_base::panic(fmt::format("protobuf message wrote {} bytes but measured {}", w.written(), len));
  }
  return out.subspan(len);
}

}  // namespace
}  // namespace protos_core_objects

size_t AppListDescContent::encoded_len() const { return protos_core_objects::text_len(1, id.size()) + protos_core_objects::text_len(2, category.size()); }
Region AppListDescContent::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    protos_core_objects::put_text(w, 1, id);
    protos_core_objects::put_text(w, 2, category);
  });
}
DecodeResult<AppListDescContent> AppListDescContent::decode(Input in) { return protos_core_objects::decode_message<AppListDescContent>(in); }

size_t AppListSourceItem::encoded_len() const { return protos_core_objects::text_len(1, app_id.size()) + protos_core_objects::text_len(2, app_status.size()); }
Region AppListSourceItem::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    protos_core_objects::put_bytes(w, 1, app_id);
    protos_core_objects::put_bytes(w, 2, app_status);
  });
}
DecodeResult<AppListSourceItem> AppListSourceItem::decode(Input in) { return protos_core_objects::decode_message<AppListSourceItem>(in); }

size_t AppListContent::encoded_len() const { return protos_core_objects::items_len(1, source); }
Region AppListContent::encode_to(Region out) const {
  // Sorts indexes and not the items, because the method is const and source must keep its order.
  // Items with the same app_id stay in their list order.
  std::vector<size_t> order(source.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // The ranges form: g++ 12 takes the memcmp under vector's operator< for a read past
  // any object (-Wstringop-overread) once inlined into the sort.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::ranges::lexicographical_compare(source[a].app_id, source[b].app_id);
  });
  // encoded_len is a sum over the items, so the length measured in list order holds for the sorted
  // order too.
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    for (size_t i : order) protos_core_objects::put_item(w, 1, source[i]);
  });
}
DecodeResult<AppListContent> AppListContent::decode(Input in) { return protos_core_objects::decode_message<AppListContent>(in); }

// For the id "abc" this is 1 tag byte + 1 length byte + 3 = 5; an empty id measures 0 and the
// message has no bytes at all.
size_t DecAppDescContent::encoded_len() const { return protos_core_objects::text_len(1, id.size()); }
Region DecAppDescContent::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) { protos_core_objects::put_text(w, 1, id); });
}
DecodeResult<DecAppDescContent> DecAppDescContent::decode(Input in) { return protos_core_objects::decode_message<DecAppDescContent>(in); }

size_t StringBytesMapItem::encoded_len() const { return protos_core_objects::text_len(1, key.size()) + protos_core_objects::text_len(2, value.size()); }
Region StringBytesMapItem::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    protos_core_objects::put_text(w, 1, key);
    protos_core_objects::put_bytes(w, 2, value);
  });
}
DecodeResult<StringBytesMapItem> StringBytesMapItem::decode(Input in) { return protos_core_objects::decode_message<StringBytesMapItem>(in); }

size_t StringStringMapItem::encoded_len() const { return protos_core_objects::text_len(1, key.size()) + protos_core_objects::text_len(2, value.size()); }
Region StringStringMapItem::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    protos_core_objects::put_text(w, 1, key);
    protos_core_objects::put_text(w, 2, value);
  });
}
DecodeResult<StringStringMapItem> StringStringMapItem::decode(Input in) {
  return protos_core_objects::decode_message<StringStringMapItem>(in);
}

size_t DecAppContent::encoded_len() const {
  size_t n = protos_core_objects::items_len(1, source) + protos_core_objects::items_len(2, source_desc) + protos_core_objects::items_len(5, tags);
  // Tests presence, not emptiness: an icon that is set but empty costs two bytes, tag and zero
  // length, so the difference from an absent one survives the round trip.
  if (icon) n += pb::length_delimited_field_size(3, icon->size());
  if (desc) n += pb::length_delimited_field_size(4, desc->size());
  return n;
}
// Items go out in list order, with no sorting as in AppListContent, so two messages with the same
// items in different order encode differently.
Region DecAppContent::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    for (const auto& i : source) protos_core_objects::put_item(w, 1, i);
    for (const auto& i : source_desc) protos_core_objects::put_item(w, 2, i);
    // Calls string_field directly, because put_text would drop a present but empty text that
    // encoded_len has counted.
    if (icon) w.string_field(3, *icon);
    if (desc) w.string_field(4, *desc);
    for (const auto& i : tags) protos_core_objects::put_item(w, 5, i);
  });
}
DecodeResult<DecAppContent> DecAppContent::decode(Input in) { return protos_core_objects::decode_message<DecAppContent>(in); }

size_t AppStatusDescContent::encoded_len() const { return protos_core_objects::text_len(1, id.size()); }
Region AppStatusDescContent::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) { protos_core_objects::put_bytes(w, 1, id); });
}
DecodeResult<AppStatusDescContent> AppStatusDescContent::decode(Input in) {
  return protos_core_objects::decode_message<AppStatusDescContent>(in);
}

size_t AppStatusContent::encoded_len() const {
  // Version "1.0.0" with status 1 gives 7 + 2 = 9 bytes. Status 0 is not counted, and encode_to
  // must leave it out under the same condition.
  return protos_core_objects::text_len(1, version.size()) + (status == 0 ? 0 : pb::varint_field_size(2, status));
}
Region AppStatusContent::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    protos_core_objects::put_text(w, 1, version);
    if (status != 0) w.varint_field(2, status);
  });
}
DecodeResult<AppStatusContent> AppStatusContent::decode(Input in) { return protos_core_objects::decode_message<AppStatusContent>(in); }

size_t NftFileDesc::encoded_len() const { return protos_core_objects::text_len(1, desc.size()); }
Region NftFileDesc::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) { protos_core_objects::put_bytes(w, 1, desc); });
}
DecodeResult<NftFileDesc> NftFileDesc::decode(Input in) { return protos_core_objects::decode_message<NftFileDesc>(in); }

// An entry with an empty desc still takes two bytes, so the list keeps its length when decoded
// again.
size_t NftListDescContent::encoded_len() const { return protos_core_objects::items_len(1, nft_list); }
Region NftListDescContent::encode_to(Region out) const {
  return protos_core_objects::write_message(out, encoded_len(), [&](pb::Writer& w) {
    // Written in list order, so the order of the entries is part of the encoded bytes.
    for (const auto& i : nft_list) protos_core_objects::put_item(w, 1, i);
  });
}
DecodeResult<NftListDescContent> NftListDescContent::decode(Input in) { return protos_core_objects::decode_message<NftListDescContent>(in); }

}  // namespace quil_core::codec::protos
