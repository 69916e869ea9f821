/*
 * Encodes, decodes and prints directory contents: the tree of inner paths in the descriptor and
 * the chunk or object list in the body. Variants are written as a tag and then their payload, and
 * the structs nest, from the descriptor through the object info and object list down to the path
 * map and its nodes. The path map is a vector kept sorted by path without duplicates; lookups rely
 * on that order, and insertion and decoding restore it. When encoded for hashing, the descriptor
 * replaces its object list by a chunk id, computed from the list's serialized bytes if it is held
 * inline. Sizes measured must equal the bytes written, and that computation panics if they do not.
 */
#include "quil_base/objects/dir_content.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"
#include "quil_base/objects/proto/convert.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::dir";

}  // namespace

namespace dir_content {
namespace {
using DirBridge = codec::protobuf::ProtobufConvertCodec<DirBodyContent, proto::DirBodyContentMessage>;

// These tags are part of the wire form, so their numbers must not change. The two sets are
// separate: a chunk is 1 inside an inner node but 0 inside an object info.
constexpr uint64_t kInnerNodeObjId = 0;
constexpr uint64_t kInnerNodeChunk = 1;
constexpr uint64_t kInnerNodeIndex = 2;
constexpr uint64_t kObjectInfoChunk = 0;
constexpr uint64_t kObjectInfoObjList = 1;

// Writes a value of fixed size with its codec into `buf`.
template <class T>
Result<codec::Region> put(const T& v, codec::Region buf, const codec::Purpose& p) {
  return codec::raw_encode(v, buf, p);
}
}  // namespace
}  // namespace dir_content

// ---- UncheckedInnerPath ----

Result<codec::Region> UncheckedInnerPath::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return codec::RawCodec<std::string>::encode_view(text_, buf, p);
}

Result<codec::Decoded<UncheckedInnerPath>> UncheckedInnerPath::raw_decode(codec::Input buf) {
  // Only the string codec's own checks apply here; nothing looks at whether the text is a
  // well-formed path.
  QUIL_TRY(auto d, codec::RawCodec<std::string>::decode(buf));
  return codec::Decoded<UncheckedInnerPath>{UncheckedInnerPath(std::move(d.first)), d.second};
}

std::string UncheckedInnerPath::debug_string() const { return base::debug_str(text_); }

// ---- Attributes ----

Result<codec::Region> Attributes::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return codec::raw_encode(flags, buf, p);
}

Result<codec::Decoded<Attributes>> Attributes::raw_decode(codec::Input buf) {
  // The flags take four bytes, a size that the measures below count as a plain 4 and that
  // decode_entry_direct steps over by hand.
  QUIL_TRY(auto d, codec::raw_decode<uint32_t>(buf));
  return codec::Decoded<Attributes>{Attributes{d.first}, d.second};
}

std::string Attributes::debug_string() const { return fmt::format("Attributes {{ flags: {} }}", flags); }

// ---- InnerNode ----

Result<size_t> InnerNode::raw_measure(const codec::Purpose&) const {
  // One byte of tag, then either two 32-bit indexes or a 32-byte id. An object id and a chunk id
  // have the same size, so they share a case.
  return std::holds_alternative<IndexInParentChunk>(v_) ? size_t(1 + 8) : size_t(1 + 32);
}

Result<codec::Region> InnerNode::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  if (const auto* id = std::get_if<ObjectId>(&v_)) {
    QUIL_TRY(buf, codec::VarSize::encode(dir_content::kInnerNodeObjId, buf));
    return dir_content::put(*id, buf, p);
  }
  if (const auto* id = std::get_if<ChunkId>(&v_)) {
    QUIL_TRY(buf, codec::VarSize::encode(dir_content::kInnerNodeChunk, buf));
    return dir_content::put(*id, buf, p);
  }
  // The other two alternatives have returned by now, so this get cannot throw. The pair is written
  // first then second, the order the decoder reads it in.
  const auto& index = std::get<IndexInParentChunk>(v_);
  QUIL_TRY(buf, codec::VarSize::encode(dir_content::kInnerNodeIndex, buf));
  QUIL_TRY(buf, dir_content::put(index.first, buf, p));
  return dir_content::put(index.second, buf, p);
}

Result<codec::Decoded<InnerNode>> InnerNode::raw_decode(codec::Input buf) {
  QUIL_TRY(auto tag, codec::VarSize::decode(buf));
  buf = tag.second;
  switch (tag.first) {
    case dir_content::kInnerNodeObjId: {
      QUIL_TRY(auto id, ObjectId::raw_decode(buf));
      return codec::Decoded<InnerNode>{InnerNode(id.first), id.second};
    }
    case dir_content::kInnerNodeChunk: {
      QUIL_TRY(auto id, ChunkId::raw_decode(buf));
      return codec::Decoded<InnerNode>{InnerNode(id.first), id.second};
    }
    case dir_content::kInnerNodeIndex: {
      QUIL_TRY(auto first, codec::raw_decode<uint32_t>(buf));
      QUIL_TRY(auto second, codec::raw_decode<uint32_t>(first.second));
      return codec::Decoded<InnerNode>{InnerNode(IndexInParentChunk{first.first, second.first}), second.second};
    }
    default:
      // An unknown tag has to fail, because the length of its payload is unknown and the entries
      // after it could not be found.
      return std::unexpected(not_support_here());
  }
}

std::string InnerNode::debug_string() const {
  if (const auto* id = std::get_if<ObjectId>(&v_)) return "ObjId(" + id->debug_string() + ")";
  if (const auto* id = std::get_if<ChunkId>(&v_)) return "Chunk(" + id->debug_string() + ")";
  const auto& index = std::get<IndexInParentChunk>(v_);
  return fmt::format("IndexInParentChunk({}, {})", index.first, index.second);
}

// ---- InnerNodeInfo ----

Result<size_t> InnerNodeInfo::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(auto n, node.raw_measure(p));
  return 4 + n;
}

Result<codec::Region> InnerNodeInfo::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(buf, attributes.raw_encode(buf, p));
  return node.raw_encode(buf, p);
}

Result<codec::Decoded<InnerNodeInfo>> InnerNodeInfo::raw_decode(codec::Input buf) {
  QUIL_TRY(auto attributes, Attributes::raw_decode(buf));
  QUIL_TRY(auto node, InnerNode::raw_decode(attributes.second));
  return codec::Decoded<InnerNodeInfo>{InnerNodeInfo{attributes.first, std::move(node.first)}, node.second};
}

std::string InnerNodeInfo::debug_string() const {
  return fmt::format("InnerNodeInfo {{ attributes: {}, node: {} }}", attributes.debug_string(), node.debug_string());
}

// ---- InnerPathMap ----

namespace dir_content {
// Byte-wise order of two keys as std::string compares them (unsigned bytes, a prefix
// first), eight bytes at a time: neighbouring paths of one folder share long prefixes.
bool key_bytes_less(std::string_view a, std::string_view b) {
  // Only the common length can be compared byte against byte. For sizes 13 and 12, n is 12: one
  // block covers bytes 0 to 7, the tail loop covers 8 to 11, and if all are equal the shorter key
  // comes first.
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    // Copying with memcpy allows for keys that start at unaligned addresses, as views into the
    // input do.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // On a little-endian machine the first byte of the text is loaded as the lowest one. Swapping
    // makes it the highest, so comparing the integers decides on the first differing byte, as a
    // byte-wise comparison would.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    // The casts matter for bytes of 0x80 and above, which occur in non-ASCII UTF-8: as signed
    // chars they would sort before the ASCII letters and disagree with the string order.
    if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]);
  }
  return a.size() < b.size();
}

// Reads one well-formed entry straight from the bytes onto the end of `out`, built in
// place (no intermediate key or node). Returns the bytes consumed and sets `key` to the
// entry's path bytes in `buf`; 0 when the entry is short, malformed or of an unusual
// form (the caller then takes the general path, which gives the same value or the same
// error).
size_t decode_entry_direct(codec::Input buf, std::vector<InnerPathMap::value_type>& out, std::string_view& key) {
  const uint8_t* p = buf.data();
  const size_t n = buf.size();
  if (n < 2) return 0;
  // The length is big-endian, so the bytes 0x01 0x02 mean a path of 258 bytes.
  const size_t key_len = size_t(p[0]) << 8 | p[1];
  // key, attributes (4), a one-byte tag; then 32 bytes of id or 8 of index
  if (n - 2 < key_len + 5) return 0;
  const uint8_t* k = p + 2;
  if (!codec::is_utf8(std::span<const uint8_t>(k, key_len))) return 0;
  const uint8_t* a = k + key_len;
  const Attributes attributes{codec::detail::load_be<uint32_t>(a)};
  const uint8_t tag = a[4];
  const uint8_t* body = a + 5;
  const size_t left = n - 2 - key_len - 5;
  // Arguments for building the path in place from a pointer and a length, which avoids a temporary
  // string.
  const std::tuple<const char*, size_t> path{reinterpret_cast<const char*>(k), key_len};
  size_t body_len;
  if (tag == dir_content::kInnerNodeObjId) {
    // In each branch the size check comes before the append, so a return of 0 means nothing was
    // added to out. The caller depends on this, because it then decodes and appends the same entry
    // itself.
    if (left < ObjectId::kSize) return 0;
    body_len = ObjectId::kSize;
    out.emplace_back(std::piecewise_construct, path,
                     std::forward_as_tuple(attributes, ObjectId::from_bytes(std::span<const uint8_t, ObjectId::kSize>(
                                                           body, ObjectId::kSize))));
  } else if (tag == dir_content::kInnerNodeChunk) {
    if (left < ChunkId::kSize) return 0;
    body_len = ChunkId::kSize;
    ChunkId::Bytes b;
    std::memcpy(b.data(), body, ChunkId::kSize);
    out.emplace_back(std::piecewise_construct, path, std::forward_as_tuple(attributes, ChunkId(b)));
  } else if (tag == dir_content::kInnerNodeIndex) {
    if (left < 8) return 0;
    body_len = 8;
    out.emplace_back(std::piecewise_construct, path,
                     std::forward_as_tuple(attributes, IndexInParentChunk{codec::detail::load_be<uint32_t>(body),
                                                                          codec::detail::load_be<uint32_t>(body + 4)}));
  } else {
    return 0;
  }
  // The view points into the input, not into the new entry, so it stays valid when the vector
  // reallocates.
  key = std::string_view(reinterpret_cast<const char*>(k), key_len);
  // A 5-byte path with a chunk id uses 2 + 5 + 5 + 32 = 44 bytes; with an index pair it uses 2 + 5
  // + 5 + 8 = 20. The result is never 0 for a decoded entry, which leaves 0 free to mean failure.
  return 2 + key_len + 5 + body_len;
}

// Compares paths only, so two entries with the same path count as equal whatever their node info,
// and a stable sort keeps their order.
bool key_less(const InnerPathMap::value_type& a, const InnerPathMap::value_type& b) { return a.first < b.first; }
}  // namespace dir_content

std::vector<InnerPathMap::value_type>::iterator InnerPathMap::lower_bound(const UncheckedInnerPath& key) {
  // Binary search, valid only while the entries are in ascending path order. The result is the
  // entry with this path if there is one, otherwise the place where it has to be inserted.
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const value_type& e, const UncheckedInnerPath& k) { return e.first < k; });
}

InnerPathMap::const_iterator InnerPathMap::find(const UncheckedInnerPath& key) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const value_type& e, const UncheckedInnerPath& k) { return e.first < k; });
  // The search stops at the first path not less than the key, which may be a different one:
  // looking for "b" among "a" and "c" stops at "c", and the equality test turns that into end.
  return at != entries_.end() && at->first == key ? at : entries_.end();
}

const InnerNodeInfo& InnerPathMap::at(const UncheckedInnerPath& key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("InnerPathMap::at: no entry " + key.debug_string());
  return it->second;
}

InnerNodeInfo& InnerPathMap::at(const UncheckedInnerPath& key) {
  // Uses the mutable lower_bound because find gives a const iterator. Changing the returned info
  // is harmless to the order, which depends on the path alone.
  auto it = lower_bound(key);
  if (it == entries_.end() || !(it->first == key))
    throw std::out_of_range("InnerPathMap::at: no entry " + key.debug_string());
  return it->second;
}

std::pair<InnerPathMap::iterator, bool> InnerPathMap::emplace(UncheckedInnerPath key, InnerNodeInfo info) {
  // A path beyond the last one is appended without a search, which makes filling the map in
  // ascending order cheap. An empty map must be tested first, since back needs an entry.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(info));
    return {std::prev(entries_.cend()), true};
  }
  auto it = lower_bound(key);
  // The existing entry keeps its info, and the false tells the caller that nothing was stored.
  if (it != entries_.end() && it->first == key) return {it, false};
  // Inserting in the middle shifts the later entries, so iterators and references to them obtained
  // earlier are no longer valid.
  return {entries_.emplace(it, std::move(key), std::move(info)), true};
}

std::pair<InnerPathMap::iterator, bool> InnerPathMap::insert_or_assign(UncheckedInnerPath key, InnerNodeInfo info) {
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(info));
    return {std::prev(entries_.cend()), true};
  }
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    // Here the new info replaces the old one, unlike emplace; the returned false means replaced
    // rather than inserted.
    it->second = std::move(info);
    return {it, false};
  }
  return {entries_.emplace(it, std::move(key), std::move(info)), true};
}

size_t InnerPathMap::erase(const UncheckedInnerPath& key) {
  // Paths are unique, so at most one entry goes and the result is 0 or 1.
  auto it = lower_bound(key);
  if (it == entries_.end() || !(it->first == key)) return 0;
  entries_.erase(it);
  return 1;
}

Result<size_t> InnerPathMap::raw_measure(const codec::Purpose& p) const {
  return codec::detail::measure_entries(entries_, p);
}

Result<codec::Region> InnerPathMap::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(buf, codec::VarSize::encode(entries_.size(), buf));
  // Entries go out in their stored, ascending order, so two maps with equal entries give equal
  // bytes however they were filled. The chunk id computed from an object list depends on this.
  for (const auto& [key, info] : entries_) {
    QUIL_TRY(buf, key.raw_encode(buf, p));
    QUIL_TRY(buf, info.raw_encode(buf, p));
  }
  return buf;
}

void InnerPathMap::settle_decoded() {
  // Equal paths stay in wire order, so the last of each run is the one that wins.
  std::stable_sort(entries_.begin(), entries_.end(), dir_content::key_less);
  // Keeps the last entry of each run of equal paths by shifting it down to position kept. Wire
  // order b=1, a=2, b=3 sorts to a=2, b=1, b=3; b=1 is skipped because its successor has the same
  // path, b=3 moves to position 1, and the map ends as a=2, b=3.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    // The test avoids moving an entry onto itself, which could leave its string empty. As kept
    // never passes i, the entries still to be compared are untouched.
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.erase(entries_.begin() + std::ptrdiff_t(kept), entries_.end());
}

// Count, then key and value per entry, as the generic map codec reads them, with a
// direct path for the usual entries. Entries go onto the end as they come; only input
// out of ascending order (which our encoders never write) is sorted afterwards.
Result<codec::Decoded<InnerPathMap>> InnerPathMap::raw_decode(codec::Input buf) {
  QUIL_TRY(auto c, codec::VarSize::decode(buf));
  const uint64_t count = c.first;
  buf = c.second;
  InnerPathMap out;
  auto& entries = out.entries_;
  // The count comes from the input and has not been proved by any bytes yet, so the reservation
  // also takes the number of remaining bytes into account.
  entries.reserve(codec::detail::bounded_reserve<UncheckedInnerPath>(count, buf.size()));
  bool ascending = true;
  // The previous entry's path, as bytes of the input (which outlive the loop, while the
  // entries may move as the vector grows).
  std::string_view previous, key;
  for (uint64_t i = 0; i < count; ++i) {
    if (const size_t used = dir_content::decode_entry_direct(buf, entries, key)) {
      buf = buf.subspan(used);
    } else {
      // Decodes the same entry again from its start, as buf has not moved. An error here ends the
      // decoding of the whole map.
      QUIL_TRY(auto k, UncheckedInnerPath::raw_decode(buf));
      QUIL_TRY(auto v, InnerNodeInfo::raw_decode(k.second));
      // The path's bytes follow its two-byte length.
      key = std::string_view(reinterpret_cast<const char*>(buf.data()) + 2, k.first.unchecked_text().size());
      buf = v.second;
      entries.emplace_back(std::move(k.first), std::move(v.first));
    }
    // The comparison is strict, so a repeated path such as "a", "b", "b" also clears the flag and
    // gets its duplicates removed. Once cleared it stays so, and later paths are no longer
    // compared. The first entry has no predecessor and is skipped.
    if (ascending && i > 0) ascending = dir_content::key_bytes_less(previous, key);
    previous = key;
  }
  if (!ascending) out.settle_decoded();
  return codec::Decoded<InnerPathMap>{std::move(out), buf};
}

// ---- NDNObjectList ----

Result<size_t> NDNObjectList::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(auto parent, codec::raw_measure(parent_chunk, p));
  QUIL_TRY(auto map, object_map.raw_measure(p));
  return parent + map;
}

Result<codec::Region> NDNObjectList::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // The optional parent chunk comes first, then the map; the decoder reads them in this order.
  QUIL_TRY(buf, codec::raw_encode(parent_chunk, buf, p));
  return object_map.raw_encode(buf, p);
}

Result<codec::Decoded<NDNObjectList>> NDNObjectList::raw_decode(codec::Input buf) {
  QUIL_TRY(auto parent, codec::raw_decode<std::optional<ChunkId>>(buf));
  QUIL_TRY(auto map, InnerPathMap::raw_decode(parent.second));
  return codec::Decoded<NDNObjectList>{NDNObjectList{parent.first, std::move(map.first)}, map.second};
}

std::string NDNObjectList::debug_string() const {
  std::string map = "{";
  bool first = true;
  for (const auto& [key, info] : object_map) {
    if (!first) map += ", ";
    first = false;
    map += key.debug_string() + ": " + info.debug_string();
  }
  map += "}";
  return fmt::format("NDNObjectList {{ parent_chunk: {}, object_map: {} }}",
                     debug_opt(parent_chunk, [](const ChunkId& c) { return c.debug_string(); }), map);
}

// ---- NDNObjectInfo ----

Result<size_t> NDNObjectInfo::raw_measure(const codec::Purpose& p) const {
  // The chunk form is the tag byte and a 32-byte id, 33 bytes in all; the list form varies with
  // its map.
  if (std::holds_alternative<ChunkId>(v_)) return size_t(1 + 32);
  QUIL_TRY(auto n, std::get<NDNObjectList>(v_).raw_measure(p));
  return 1 + n;
}

Result<codec::Region> NDNObjectInfo::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  if (const auto* id = std::get_if<ChunkId>(&v_)) {
    QUIL_TRY(buf, codec::VarSize::encode(dir_content::kObjectInfoChunk, buf));
    return dir_content::put(*id, buf, p);
  }
  QUIL_TRY(buf, codec::VarSize::encode(dir_content::kObjectInfoObjList, buf));
  return std::get<NDNObjectList>(v_).raw_encode(buf, p);
}

Result<codec::Decoded<NDNObjectInfo>> NDNObjectInfo::raw_decode(codec::Input buf) {
  QUIL_TRY(auto tag, codec::VarSize::decode(buf));
  buf = tag.second;
  switch (tag.first) {
    case dir_content::kObjectInfoChunk: {
      QUIL_TRY(auto id, ChunkId::raw_decode(buf));
      return codec::Decoded<NDNObjectInfo>{NDNObjectInfo(id.first), id.second};
    }
    case dir_content::kObjectInfoObjList: {
      QUIL_TRY(auto list, NDNObjectList::raw_decode(buf));
      return codec::Decoded<NDNObjectInfo>{NDNObjectInfo(std::move(list.first)), list.second};
    }
    default:
      return std::unexpected(not_support_here());
  }
}

std::string NDNObjectInfo::debug_string() const {
  if (const auto* id = std::get_if<ChunkId>(&v_)) return "Chunk(" + id->debug_string() + ")";
  return "ObjList(" + std::get<NDNObjectList>(v_).debug_string() + ")";
}

// ---- DirDescContent ----

Result<size_t> DirDescContent::raw_measure(const codec::Purpose& p) const {
  // For hashing the size is fixed, however many entries the directory has, so the list need not be
  // measured.
  if (codec::is_hash(p)) return kHashFormSize;
  QUIL_TRY(auto n, obj_list.raw_measure(p));
  return 4 + n;
}

Result<ChunkId> DirDescContent::obj_list_chunk_id() const {
  // When the descriptor holds just a chunk id, that id is used as it is.
  if (const auto* id = std::get_if<ChunkId>(&obj_list.value())) return *id;
  const auto& list = std::get<NDNObjectList>(obj_list.value());
  // The purpose is fixed here and does not follow the caller's, who is usually encoding for a
  // hash. The list is encoded without the object info's tag, so a descriptor holding the list
  // inline and one with the same attributes holding the id of that encoding have the same hash
  // form.
  const codec::Purpose serialize = codec::EncodePurpose::Serialize;
  QUIL_TRY(auto n, list.raw_measure(serialize));
  std::vector<uint8_t> bytes(n);
  QUIL_TRY(auto tail, list.raw_encode(bytes, serialize));
  // Bytes left over would be hashed as trailing zeros and give a wrong id without any error, so a
  // mismatch between measure and encoder stops the program.
  if (!tail.empty()) quil_base::panic("NDNObjectList encoding did not fill its measured size");
  QUIL_TRY(auto id, ChunkId::calculate(bytes));
  if (id.len() != n) quil_base::panic("chunk id length differs from the NDNObjectList encoding");
  return id;
}

Result<codec::Region> DirDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(buf, attributes.raw_encode(buf, p));
  // The serialized form keeps the tag and the full object info; the hash form below writes a bare
  // id behind the flags.
  if (!codec::is_hash(p)) return obj_list.raw_encode(buf, p);
  QUIL_TRY(auto id, obj_list_chunk_id());
  if (buf.size() < ChunkId::kSize) {
    // The flags have already been written, so 4 is added to report the size of the region as the
    // caller passed it: with 20 bytes given, 16 are left here and the message says 20.
    return err(ErrorCode::OutOfLimit,
               fmt::format("not enough buffer for DirDescContent hash form, except {}, actual {}", kHashFormSize,
                           buf.size() + 4));
  }
  return id.raw_encode(buf, p);
}

Result<codec::Decoded<DirDescContent>> DirDescContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto attributes, Attributes::raw_decode(buf));
  // Expects the tagged, serialized form. The hash form has no tag and is not meant to be read
  // back.
  QUIL_TRY(auto info, NDNObjectInfo::raw_decode(attributes.second));
  return codec::Decoded<DirDescContent>{DirDescContent{attributes.first, std::move(info.first)}, info.second};
}

std::string DirDescContent::debug_string() const {
  return fmt::format("DirDescContent {{ attributes: {}, obj_list: {} }}", attributes.debug_string(),
                     obj_list.debug_string());
}

// ---- DirBodyContent ----

Result<codec::Decoded<DirBodyContent>> DirBodyContent::raw_decode(codec::Input buf) { return dir_content::DirBridge::raw_decode(buf); }

Result<DirBodyContent> DirBodyContent::try_from_proto(proto::DirBodyContentMessage&& m) {
  if (m.type == proto::DirBodyContentType::ObjList) {
    DirBodyObjList list;
    for (auto& item : m.obj_list) {
      // An object id that does not decode ends the conversion, and the entries collected so far
      // are dropped.
      QUIL_TRY(auto id, proto::decode_from_bytes<ObjectId>(item.obj_id));
      // For a repeated object id the later value wins; the repetition is logged but does not fail
      // the conversion.
      auto [at, inserted] = list.insert_or_assign(id, std::move(item.value));
      if (!inserted) QLOG_ERROR("decode dir obj_list from protobuf got repeated key! {}", id.to_string());
    }
    return DirBodyContent(std::move(list));
  }
  // A missing chunk id is decoded as empty bytes, so it gets the same result from the id decoder
  // as a field that is present but empty.
  static const std::vector<uint8_t> kAbsent;
  QUIL_TRY(auto id, proto::decode_from_bytes<ChunkId>(m.chunk_id ? *m.chunk_id : kAbsent));
  return DirBodyContent(id);
}

std::string DirBodyContent::debug_string() const {
  if (const auto* id = std::get_if<ChunkId>(&v_)) return "Chunk(" + id->debug_string() + ")";
  const auto& list = std::get<DirBodyObjList>(v_);
  // Sorts pointers rather than entries, so the values are not copied, and the text comes out in id
  // order whatever order the container iterates in.
  std::vector<const DirBodyObjList::value_type*> entries;
  for (const auto& e : list) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "ObjList({";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i]->first.debug_string() + ": " +
           base::debug_bytes(entries[i]->second.data(), entries[i]->second.size());
  }
  return out + "})";
}

}  // namespace quil_base::objects
