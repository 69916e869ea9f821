#pragma once
// The descriptor content of an object map (obj_type 14): a keyed collection of object
// ids, either the entries themselves (simple content) or, per 16-bit slot, the id of a
// further object map (hub content). It sits in the descriptor, so its encoding is
// byte-for-byte reproducible: every collection is written in ascending order. The
// body content is empty (ObjectMapBodyContent, empty_content.h).
//
// Contents are only encoded, decoded, shown and copied here; total, size and depth
// travel unchanged and are compared with nothing.
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::objects {

enum class ObjectMapClass : uint8_t { Root = 0, Sub = 1, DecRoot = 2, GlobalRoot = 3 };
enum class ObjectMapContentType : uint8_t { Map = 0, DiffMap = 1, Set = 2, DiffSet = 3 };

std::string_view object_map_class_name(ObjectMapClass c);
std::string_view object_map_content_type_name(ObjectMapContentType t);

struct ObjectMapDiffMapItem {
  std::optional<ObjectId> prev;
  std::optional<ObjectId> altered;
  std::optional<ObjectId> diff;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<ObjectMapDiffMapItem>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ObjectMapDiffMapItem&, const ObjectMapDiffMapItem&) = default;
};

// Ordered by prev, then altered; an absent id before any present one.
struct ObjectMapDiffSetItem {
  std::optional<ObjectId> prev;
  std::optional<ObjectId> altered;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<ObjectMapDiffSetItem>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ObjectMapDiffSetItem&, const ObjectMapDiffSetItem&) = default;
  friend auto operator<=>(const ObjectMapDiffSetItem&, const ObjectMapDiffSetItem&) = default;
};

// Text keys in ascending byte order. `dirty` is not encoded and takes no part in
// comparisons.
template <class V>
struct MapContentT {
  std::map<std::string, V> values;
  bool dirty = false;
  friend bool operator==(const MapContentT& a, const MapContentT& b) { return a.values == b.values; }
};

template <class T>
struct SetContentT {
  std::set<T> values;
  bool dirty = false;
  friend bool operator==(const SetContentT& a, const SetContentT& b) { return a.values == b.values; }
};

// The collection of a simple content; alternative index == wire tag (and the number
// of the matching ObjectMapContentType).
using ObjectMapSimpleCollection = std::variant<MapContentT<ObjectId>, MapContentT<ObjectMapDiffMapItem>,
                                               SetContentT<ObjectId>, SetContentT<ObjectMapDiffSetItem>>;

struct ObjectMapSimpleContent {
  uint8_t depth = 0;
  ObjectMapSimpleCollection content;
  friend bool operator==(const ObjectMapSimpleContent&, const ObjectMapSimpleContent&) = default;
};

struct ObjectMapHubItem {
  // The sub-map that holds this slot's entries.
  ObjectId id;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return ObjectId::kSize; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const {
    return id.raw_encode(buf, p);
  }
  static Result<codec::Decoded<ObjectMapHubItem>> raw_decode(codec::Input buf);
  friend bool operator==(const ObjectMapHubItem&, const ObjectMapHubItem&) = default;
};

struct ObjectMapHubContent {
  uint8_t depth = 0;
  // Slots in ascending number.
  std::map<uint16_t, ObjectMapHubItem> subs;
  bool dirty = false;
  friend bool operator==(const ObjectMapHubContent& a, const ObjectMapHubContent& b) {
    return a.depth == b.depth && a.subs == b.subs;
  }
};

// Simple (tag 0) or Hub (tag 1): the tag, the held content's depth, then the simple
// content's collection tag and collection, or the hub's subs map.
class ObjectMapContent {
 public:
  using Variant = std::variant<ObjectMapSimpleContent, ObjectMapHubContent>;

  ObjectMapContent() = default;
  ObjectMapContent(ObjectMapSimpleContent c) : v_(std::move(c)) {}  // NOLINT: a variant converts to its sum
  ObjectMapContent(ObjectMapHubContent c) : v_(std::move(c)) {}     // NOLINT

  const Variant& value() const { return v_; }
  Variant& mut_value() { return v_; }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Unknown content and collection tags fail with NotSupport; nothing is logged here.
  static Result<codec::Decoded<ObjectMapContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ObjectMapContent&, const ObjectMapContent&) = default;

 private:
  Variant v_;
};

// A cached id of the content and whether it must be recomputed, behind a lock of its
// own. Never encoded. Copies take the source's lock.
class ObjectMapContentHashCacheImpl {
 public:
  // Dirty, with no id: the state of a freshly decoded content.
  ObjectMapContentHashCacheImpl() = default;
  ObjectMapContentHashCacheImpl(const ObjectMapContentHashCacheImpl& o);
  ObjectMapContentHashCacheImpl& operator=(const ObjectMapContentHashCacheImpl& o);

  bool dirty() const;
  std::optional<ObjectId> object_id() const;
  void set(bool dirty, std::optional<ObjectId> id);

  // "ObjectMapContentHashCacheImpl { dirty: true, object_id: None }", read under the lock.
  std::string debug_string() const;

 private:
  mutable std::mutex mu_;
  bool dirty_ = true;
  std::optional<ObjectId> object_id_;
};

struct ObjectMapDescContent {
  ObjectMapClass object_map_class = ObjectMapClass::Root;
  uint64_t total = 0;
  uint64_t size = 0;
  uint8_t depth = 0;
  ObjectMapContentType content_type = ObjectMapContentType::Map;
  ObjectMapContent content;
  ObjectMapContentHashCacheImpl hash_cache;

  // 18 + 1 + the content's size; the same for both purposes.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  // Not logged; short regions fail with the field codecs' OutOfLimit texts.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Each failure is logged once at error level with its step; a class above 3 fails
  // with InvalidData "unknown objectmap class: <n>", a content type above 3 with
  // NotSupport. The decoded content's hash cache is dirty with no id.
  static Result<codec::Decoded<ObjectMapDescContent>> raw_decode(codec::Input buf);

  // The fields in declaration order, the hash cache read under its lock.
  std::string debug_string() const;
  // Compares the encoded fields; the hash cache takes no part.
  friend bool operator==(const ObjectMapDescContent& a, const ObjectMapDescContent& b) {
    return a.object_map_class == b.object_map_class && a.total == b.total && a.size == b.size &&
           a.depth == b.depth && a.content_type == b.content_type && a.content == b.content;
  }
};

}  // namespace quil_base::objects
