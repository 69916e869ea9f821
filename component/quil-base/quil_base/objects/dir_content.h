#pragma once
// The contents of a dir object (obj_type 9). The descriptor holds attributes and the
// directory's object list (inner path to node), inline or as the id of the chunk that
// holds it; its hash form is a fixed 36 bytes that still covers the whole list. The
// body holds a chunk id or a map from object id to bytes, and is only ever decoded
// (DirBodyContentMessage through the protobuf bridge).
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_base::objects {

// An inner path of a directory's object list, as the descriptor carries it: text from
// outside, never checked here. It deliberately does not convert to a string or a
// path; code that turns it into a file path must validate every component first
// (no separators beyond the ones it splits on, no "." or "..", no drive, no NUL).
class UncheckedInnerPath {
 public:
  UncheckedInnerPath() = default;
  explicit UncheckedInnerPath(std::string text) : text_(std::move(text)) {}
  // The `len` bytes at `data`, copied.
  UncheckedInnerPath(const char* data, size_t len) : text_(data, len) {}

  // The text exactly as received. Not safe to use as a path as it is.
  const std::string& unchecked_text() const { return text_; }

  // Coded as a String (u16 length and UTF-8, at most 65535 bytes).
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return text_.size() + 2; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<UncheckedInnerPath>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  // Byte-wise over the UTF-8 bytes; a prefix sorts first.
  friend bool operator==(const UncheckedInnerPath&, const UncheckedInnerPath&) = default;
  friend std::strong_ordering operator<=>(const UncheckedInnerPath& a, const UncheckedInnerPath& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

}  // namespace quil_base::objects

template <>
struct std::hash<quil_base::objects::UncheckedInnerPath> {
  size_t operator()(const quil_base::objects::UncheckedInnerPath& p) const noexcept {
    return std::hash<std::string>()(p.unchecked_text());
  }
};

namespace quil_base::objects {

// Carried as is; nothing here interprets the flags.
struct Attributes {
  uint32_t flags = 0;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return size_t(4); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<Attributes>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// Locates an entry inside the object list's parent chunk; the numbers are carried as is.
struct IndexInParentChunk {
  uint32_t first = 0;
  uint32_t second = 0;
  friend bool operator==(const IndexInParentChunk&, const IndexInParentChunk&) = default;
};

// One entry of the object list: an object (tag 0), a chunk (tag 1) or a place in the
// parent chunk (tag 2).
class InnerNode {
 public:
  using Variant = std::variant<ObjectId, ChunkId, IndexInParentChunk>;

  InnerNode() = default;
  InnerNode(ObjectId id) : v_(id) {}                 // NOLINT: a variant converts to its sum
  InnerNode(ChunkId id) : v_(id) {}                  // NOLINT
  InnerNode(IndexInParentChunk index) : v_(index) {}  // NOLINT

  const Variant& value() const { return v_; }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // An unknown tag fails with NotSupport.
  static Result<codec::Decoded<InnerNode>> raw_decode(codec::Input buf);

  // "ObjId(..)", "Chunk(..)", "IndexInParentChunk(1, 2)"
  std::string debug_string() const;
  friend bool operator==(const InnerNode&, const InnerNode&) = default;

 private:
  Variant v_;
};

struct InnerNodeInfo {
  Attributes attributes;
  InnerNode node;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<InnerNodeInfo>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const InnerNodeInfo&, const InnerNodeInfo&) = default;
};

// A directory's entries by inner path: one vector of entries in ascending path order,
// each path at most once. Lookups are binary searches; an insert moves the entries
// after it (appending in ascending order, as decoding and most builders do, moves
// nothing). Its coded form is the map form: a VarSize count, then path and node per
// entry in ascending order; the decoder accepts any order and lets a repeated path's
// last node win.
class InnerPathMap {
 public:
  using key_type = UncheckedInnerPath;
  using mapped_type = InnerNodeInfo;
  using value_type = std::pair<UncheckedInnerPath, InnerNodeInfo>;
  // Entries are read through const iterators only: a key changed in place would break
  // the order. A node is changed through at() or insert_or_assign.
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  InnerPathMap() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  const_iterator find(const UncheckedInnerPath& key) const;
  bool contains(const UncheckedInnerPath& key) const { return find(key) != end(); }
  size_t count(const UncheckedInnerPath& key) const { return contains(key) ? 1 : 0; }
  // The node of `key`; std::out_of_range when there is none.
  const InnerNodeInfo& at(const UncheckedInnerPath& key) const;
  InnerNodeInfo& at(const UncheckedInnerPath& key);

  // Adds the entry unless the path is there already (then nothing changes); the entry
  // of the path, and whether it was added.
  std::pair<iterator, bool> emplace(UncheckedInnerPath key, InnerNodeInfo info);
  std::pair<iterator, bool> try_emplace(UncheckedInnerPath key, InnerNodeInfo info) {
    return emplace(std::move(key), std::move(info));
  }
  // Adds the entry, or replaces the node of a path that is there; whether it was added.
  std::pair<iterator, bool> insert_or_assign(UncheckedInnerPath key, InnerNodeInfo info);
  // Removes the entry of `key`; how many were removed (0 or 1).
  size_t erase(const UncheckedInnerPath& key);

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<InnerPathMap>> raw_decode(codec::Input buf);

  friend bool operator==(const InnerPathMap&, const InnerPathMap&) = default;

 private:
  // The first entry whose path is not below `key`.
  std::vector<value_type>::iterator lower_bound(const UncheckedInnerPath& key);
  // Entries decoded in wire order made ascending, a repeated path's last entry kept.
  void settle_decoded();

  std::vector<value_type> entries_;
};

// The object list held inline: its map is written in ascending key order.
struct NDNObjectList {
  std::optional<ChunkId> parent_chunk;
  InnerPathMap object_map;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<NDNObjectList>> raw_decode(codec::Input buf);

  // The entries in ascending key order.
  std::string debug_string() const;
  friend bool operator==(const NDNObjectList&, const NDNObjectList&) = default;
};

// The directory's object list: stored in a chunk (tag 0) or held inline (tag 1).
class NDNObjectInfo {
 public:
  using Variant = std::variant<ChunkId, NDNObjectList>;

  NDNObjectInfo() = default;
  NDNObjectInfo(ChunkId id) : v_(id) {}                        // NOLINT: a variant converts to its sum
  NDNObjectInfo(NDNObjectList list) : v_(std::move(list)) {}   // NOLINT

  const Variant& value() const { return v_; }
  Variant& mut_value() { return v_; }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // An unknown tag fails with NotSupport.
  static Result<codec::Decoded<NDNObjectInfo>> raw_decode(codec::Input buf);

  // "Chunk(..)", "ObjList(NDNObjectList { .. })"
  std::string debug_string() const;
  friend bool operator==(const NDNObjectInfo&, const NDNObjectInfo&) = default;

 private:
  Variant v_;
};

struct DirDescContent {
  // Size of the hash form: the flags and 32 bytes naming the object list.
  static constexpr size_t kHashFormSize = 36;

  Attributes attributes;
  NDNObjectInfo obj_list;

  // Serialize form: the flags, then the object list. Hash form (purpose Hash), always
  // 36 bytes: the flags, then the chunk id itself (Chunk) or the chunk id of the
  // inline list's serialize form (ObjList), so that both ways of holding the same
  // list hash alike.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Reads the serialize form only.
  static Result<codec::Decoded<DirDescContent>> raw_decode(codec::Input buf);

  // The chunk id of the object list's serialize form (for ObjList) or the chunk id
  // held (for Chunk): the 32 bytes of the hash form after the flags.
  Result<ChunkId> obj_list_chunk_id() const;

  std::string debug_string() const;
  friend bool operator==(const DirDescContent&, const DirDescContent&) = default;
};

using DirBodyObjList = std::unordered_map<ObjectId, std::vector<uint8_t>>;

// Decode only: the system never writes a dir body.
class DirBodyContent {
 public:
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  using Variant = std::variant<ChunkId, DirBodyObjList>;

  DirBodyContent() = default;
  DirBodyContent(ChunkId id) : v_(id) {}                       // NOLINT: a variant converts to its sum
  DirBodyContent(DirBodyObjList list) : v_(std::move(list)) {}  // NOLINT

  const Variant& value() const { return v_; }

  // Through the protobuf bridge; takes the whole input.
  static Result<codec::Decoded<DirBodyContent>> raw_decode(codec::Input buf);
  // ObjList: each entry in message order, a repeated id logged and replaced by the
  // later value. Chunk (and any type outside the list): the chunk id, which must be there.
  static Result<DirBodyContent> try_from_proto(proto::DirBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const DirBodyContent&, const DirBodyContent&) = default;

 private:
  Variant v_;
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::Attributes> {
  static constexpr std::optional<size_t> value = 4;
};
