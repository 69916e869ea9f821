/*
 * Encodes, decodes and prints the descriptor content of an object map, and keeps its hash cache
 * consistent under a lock. Data nests in three layers: the descriptor fields come first, then a
 * simple or hub content, then the collection and its items. Encoders thread the unwritten region
 * from one step to the next and decoders do the same with the unread input, so field order must
 * match between the two and the measured sizes must follow both. Decode failures are logged at the
 * descriptor layer alone; the layers below just return them.
 */
#include "quil_base/objects/object_map_content.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::object_map::object_map";

}  // namespace

namespace objects_object_map_content {
namespace {

// Both tags are written as VarSize but measured as one byte, which holds for small values like
// these.
constexpr uint64_t kSimpleTag = 0;
constexpr uint64_t kHubTag = 1;

std::string debug_opt_id(const std::optional<ObjectId>& id) {
  return debug_opt(id, [](const ObjectId& v) { return v.debug_string(); });
}

// The collection of a simple content, by its alternative.
Result<size_t> measure_collection(const ObjectMapSimpleCollection& c, const codec::Purpose& p) {
  // Every alternative names its container values, so one generic lambda serves all four. The dirty
  // flag is left out of both size and bytes.
  return std::visit([&](const auto& v) { return codec::raw_measure(v.values, p); }, c);
}
Result<codec::Region> encode_collection(const ObjectMapSimpleCollection& c, codec::Region buf,
                                        const codec::Purpose& p) {
  return std::visit([&](const auto& v) { return codec::raw_encode(v.values, buf, p); }, c);
}
template <size_t I>
Result<codec::Decoded<ObjectMapSimpleCollection>> decode_collection(codec::Input buf) {
  using Alt = std::variant_alternative_t<I, ObjectMapSimpleCollection>;
  // The alternative's own container type selects the decoder. The index is a template argument, so
  // the caller needs a switch to get here from a tag read at run time. The decoded collection
  // starts with dirty false.
  QUIL_TRY(auto values, codec::raw_decode<decltype(Alt::values)>(buf));
  return codec::Decoded<ObjectMapSimpleCollection>{
      ObjectMapSimpleCollection(std::in_place_index<I>, Alt{std::move(values.first), false}), values.second};
}

std::string debug_collection(const ObjectMapSimpleCollection& c) {
  // The cases follow the order of the variant's alternatives, with the last one as the default.
  // Entries print in container order, so equal collections give equal text.
  switch (c.index()) {
    case 0: {
      std::string out = "Map({";
      bool first = true;
      for (const auto& [k, v] : std::get<0>(c).values) {
        out += (first ? "" : ", ") + base::debug_str(k) + ": " + v.debug_string();
        first = false;
      }
      return out + "})";
    }
    case 1: {
      std::string out = "DiffMap({";
      bool first = true;
      for (const auto& [k, v] : std::get<1>(c).values) {
        out += (first ? "" : ", ") + base::debug_str(k) + ": " + v.debug_string();
        first = false;
      }
      return out + "})";
    }
    case 2: return "Set(" + debug_list(std::get<2>(c).values) + ")";
    default: return "DiffSet(" + debug_list(std::get<3>(c).values) + ")";
  }
}

// Logs a step's failure once and passes it up.
template <class R>
R map_step(R r, std::string_view step) {
  // Takes and returns the result by value so that it can wrap a decode call inside QUIL_TRY; a
  // success passes through unlogged.
  if (!r) QLOG_ERROR("ObjectMapDescContent::raw_decode/{} error:{}", step, r.error().to_string());
  return r;
}
}  // namespace
}  // namespace objects_object_map_content

std::string_view object_map_class_name(ObjectMapClass c) {
  switch (c) {
    case ObjectMapClass::Root: return "Root";
    case ObjectMapClass::Sub: return "Sub";
    case ObjectMapClass::DecRoot: return "DecRoot";
    case ObjectMapClass::GlobalRoot: return "GlobalRoot";
  }
  // Reached only for a value outside the enumerators, which a cast can produce; it prints as the
  // first name.
  return "Root";
}

std::string_view object_map_content_type_name(ObjectMapContentType t) {
  switch (t) {
    case ObjectMapContentType::Map: return "Map";
    case ObjectMapContentType::DiffMap: return "DiffMap";
    case ObjectMapContentType::Set: return "Set";
    case ObjectMapContentType::DiffSet: return "DiffSet";
  }
  return "Map";
}

// ---- items ----

Result<size_t> ObjectMapDiffMapItem::raw_measure(const codec::Purpose& p) const {
  // The sum covers the same three optionals that raw_encode writes, so a field added to one must
  // be added to the other.
  QUIL_TRY(auto a, codec::raw_measure(prev, p));
  QUIL_TRY(auto b, codec::raw_measure(altered, p));
  QUIL_TRY(auto c, codec::raw_measure(diff, p));
  return a + b + c;
}
Result<codec::Region> ObjectMapDiffMapItem::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // Each call hands back the region after what it wrote, and buf is moved on to it. The order
  // prev, altered, diff is the wire order.
  QUIL_TRY(buf, codec::raw_encode(prev, buf, p));
  QUIL_TRY(buf, codec::raw_encode(altered, buf, p));
  return codec::raw_encode(diff, buf, p);
}
Result<codec::Decoded<ObjectMapDiffMapItem>> ObjectMapDiffMapItem::raw_decode(codec::Input buf) {
  using Opt = std::optional<ObjectId>;
  // Each decode starts at the second member of the previous result, the input still unread; the
  // last one's remainder goes to the caller.
  QUIL_TRY(auto prev, codec::raw_decode<Opt>(buf));
  QUIL_TRY(auto altered, codec::raw_decode<Opt>(prev.second));
  QUIL_TRY(auto diff, codec::raw_decode<Opt>(altered.second));
  return codec::Decoded<ObjectMapDiffMapItem>{ObjectMapDiffMapItem{prev.first, altered.first, diff.first},
                                              diff.second};
}
std::string ObjectMapDiffMapItem::debug_string() const {
  return fmt::format("ObjectMapDiffMapItem {{ prev: {}, altered: {}, diff: {} }}", objects_object_map_content::debug_opt_id(prev),
                     objects_object_map_content::debug_opt_id(altered), objects_object_map_content::debug_opt_id(diff));
}

Result<size_t> ObjectMapDiffSetItem::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(auto a, codec::raw_measure(prev, p));
  QUIL_TRY(auto b, codec::raw_measure(altered, p));
  return a + b;
}
Result<codec::Region> ObjectMapDiffSetItem::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // The two optionals are written with no item header, and raw_decode relies on this order.
  QUIL_TRY(buf, codec::raw_encode(prev, buf, p));
  return codec::raw_encode(altered, buf, p);
}
Result<codec::Decoded<ObjectMapDiffSetItem>> ObjectMapDiffSetItem::raw_decode(codec::Input buf) {
  using Opt = std::optional<ObjectId>;
  QUIL_TRY(auto prev, codec::raw_decode<Opt>(buf));
  QUIL_TRY(auto altered, codec::raw_decode<Opt>(prev.second));
  return codec::Decoded<ObjectMapDiffSetItem>{ObjectMapDiffSetItem{prev.first, altered.first}, altered.second};
}
std::string ObjectMapDiffSetItem::debug_string() const {
  return fmt::format("ObjectMapDiffSetItem {{ prev: {}, altered: {} }}", objects_object_map_content::debug_opt_id(prev), objects_object_map_content::debug_opt_id(altered));
}

Result<codec::Decoded<ObjectMapHubItem>> ObjectMapHubItem::raw_decode(codec::Input buf) {
  // A hub item is a bare id on the wire, with no tag or length of its own.
  QUIL_TRY(auto id, ObjectId::raw_decode(buf));
  return codec::Decoded<ObjectMapHubItem>{ObjectMapHubItem{id.first}, id.second};
}

// ---- ObjectMapContent ----

Result<size_t> ObjectMapContent::raw_measure(const codec::Purpose& p) const {
  if (const auto* s = std::get_if<ObjectMapSimpleContent>(&v_)) {
    QUIL_TRY(auto n, objects_object_map_content::measure_collection(s->content, p));
    // Content tag, depth and collection tag take one byte each. A collection measuring 40 bytes
    // makes 43 here.
    return 1 + 1 + 1 + n;
  }
  QUIL_TRY(auto n, codec::raw_measure(std::get<ObjectMapHubContent>(v_).subs, p));
  // A hub has no collection tag, so only the content tag and depth precede the subs map.
  return 1 + 1 + n;
}

Result<codec::Region> ObjectMapContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  if (const auto* s = std::get_if<ObjectMapSimpleContent>(&v_)) {
    QUIL_TRY(buf, codec::VarSize::encode(objects_object_map_content::kSimpleTag, buf));
    QUIL_TRY(buf, codec::raw_encode(s->depth, buf, p));
    // The variant index is itself the wire tag, so reordering the alternatives of
    // ObjectMapSimpleCollection would change the encoding and break the decoder's switch.
    QUIL_TRY(buf, codec::VarSize::encode(s->content.index(), buf));
    return objects_object_map_content::encode_collection(s->content, buf, p);
  }
  const auto& hub = std::get<ObjectMapHubContent>(v_);
  QUIL_TRY(buf, codec::VarSize::encode(objects_object_map_content::kHubTag, buf));
  QUIL_TRY(buf, codec::raw_encode(hub.depth, buf, p));
  return codec::raw_encode(hub.subs, buf, p);
}

Result<codec::Decoded<ObjectMapContent>> ObjectMapContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto tag, codec::VarSize::decode(buf));
  if (tag.first == objects_object_map_content::kSimpleTag) {
    QUIL_TRY(auto depth, codec::raw_decode<uint8_t>(tag.second));
    QUIL_TRY(auto ctag, codec::VarSize::decode(depth.second));
    // Starts out as the failure for an unknown collection tag; the default case leaves it in
    // place, while tags 0 to 3 overwrite it with their decode result.
    Result<codec::Decoded<ObjectMapSimpleCollection>> c = std::unexpected(not_support_here());
    switch (ctag.first) {
      case 0: c = objects_object_map_content::decode_collection<0>(ctag.second); break;
      case 1: c = objects_object_map_content::decode_collection<1>(ctag.second); break;
      case 2: c = objects_object_map_content::decode_collection<2>(ctag.second); break;
      case 3: c = objects_object_map_content::decode_collection<3>(ctag.second); break;
      default: break;
    }
    if (!c) return std::unexpected(std::move(c.error()));
    // Built in place: moving a finished content into the result trips g++'s
    // maybe-uninitialized check on the variant's other alternative.
    Result<codec::Decoded<ObjectMapContent>> out(
        std::in_place, std::piecewise_construct,
        std::forward_as_tuple(ObjectMapSimpleContent{depth.first, std::move(c->first)}), std::forward_as_tuple(c->second));
    return out;
  }
  if (tag.first == objects_object_map_content::kHubTag) {
    QUIL_TRY(auto depth, codec::raw_decode<uint8_t>(tag.second));
    // The slot numbers are the map's keys, so the items carry only ids.
    QUIL_TRY(auto subs, (codec::raw_decode<std::map<uint16_t, ObjectMapHubItem>>(depth.second)));
    Result<codec::Decoded<ObjectMapContent>> out(
        std::in_place, std::piecewise_construct,
        std::forward_as_tuple(ObjectMapHubContent{depth.first, std::move(subs.first), false}),
        std::forward_as_tuple(subs.second));
    return out;
  }
  // Any content tag besides 0 and 1 ends here, before the depth is read.
  return std::unexpected(not_support_here());
}

std::string ObjectMapContent::debug_string() const {
  if (const auto* s = std::get_if<ObjectMapSimpleContent>(&v_)) {
    return fmt::format("Simple(ObjectMapSimpleContent {{ depth: {}, content: {} }})", s->depth,
                       objects_object_map_content::debug_collection(s->content));
  }
  const auto& hub = std::get<ObjectMapHubContent>(v_);
  std::string subs = "{";
  bool first = true;
  // Slots print in ascending number because the map is ordered by key.
  for (const auto& [slot, item] : hub.subs) {
    subs += fmt::format("{}{}: ObjectMapHubItem {{ id: {} }}", first ? "" : ", ", slot, item.id.debug_string());
    first = false;
  }
  subs += "}";
  return fmt::format("Hub(ObjectMapHubContent {{ depth: {}, subs: {} }})", hub.depth, subs);
}

// ---- ObjectMapContentHashCacheImpl ----

ObjectMapContentHashCacheImpl::ObjectMapContentHashCacheImpl(const ObjectMapContentHashCacheImpl& o) {
  // Written by hand because a mutex cannot be copied. Only the source needs locking, as no other
  // thread can know the object under construction yet; its flag and id are read under one lock so
  // they belong together.
  std::lock_guard lock(o.mu_);
  dirty_ = o.dirty_;
  object_id_ = o.object_id_;
}

ObjectMapContentHashCacheImpl& ObjectMapContentHashCacheImpl::operator=(const ObjectMapContentHashCacheImpl& o) {
  // Self-assignment leaves the state as it is and takes no lock.
  if (this == &o) return *this;
  // The pair is copied out under the source's lock, which is released before set takes this
  // object's lock. Since the two are never held together, threads assigning a to b and b to a at
  // once cannot deadlock.
  bool dirty;
  std::optional<ObjectId> id;
  {
    std::lock_guard lock(o.mu_);
    dirty = o.dirty_;
    id = o.object_id_;
  }
  set(dirty, id);
  return *this;
}

// This and object_id() lock separately, so a set() on another thread may fall between the two
// calls and the answers may then come from different states.
bool ObjectMapContentHashCacheImpl::dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

std::optional<ObjectId> ObjectMapContentHashCacheImpl::object_id() const {
  std::lock_guard lock(mu_);
  return object_id_;
}

void ObjectMapContentHashCacheImpl::set(bool dirty, std::optional<ObjectId> id) {
  // Flag and id change under one lock, so a copy or debug_string never sees one new and the other
  // old.
  std::lock_guard lock(mu_);
  dirty_ = dirty;
  object_id_ = id;
}

std::string ObjectMapContentHashCacheImpl::debug_string() const {
  // The members are read directly because dirty() and object_id() would lock mu_ again, and
  // std::mutex is not recursive.
  std::lock_guard lock(mu_);
  return fmt::format("ObjectMapContentHashCacheImpl {{ dirty: {}, object_id: {} }}", dirty_, objects_object_map_content::debug_opt_id(object_id_));
}

// ---- ObjectMapDescContent ----

Result<size_t> ObjectMapDescContent::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(auto n, content.raw_measure(p));
  // Class 1, total 8, size 8 and depth 1 make 18 bytes, and the content type's VarSize adds one. A
  // content of 43 bytes gives 62.
  return 18 + 1 + n;
}

Result<codec::Region> ObjectMapDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(buf, codec::raw_encode(uint8_t(object_map_class), buf, p));
  QUIL_TRY(buf, codec::raw_encode(total, buf, p));
  QUIL_TRY(buf, codec::raw_encode(size, buf, p));
  QUIL_TRY(buf, codec::raw_encode(depth, buf, p));
  // The content type comes from its own field and is not derived from the collection tag that the
  // content writes for itself. The hash cache is skipped.
  QUIL_TRY(buf, codec::VarSize::encode(uint64_t(content_type), buf));
  return content.raw_encode(buf, p);
}

Result<codec::Decoded<ObjectMapDescContent>> ObjectMapDescContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto cls, objects_object_map_content::map_step(codec::raw_decode<uint8_t>(buf), "class"));
  // The byte is checked before it is cast to the enum: 3 is GlobalRoot, 4 is refused. The failure
  // is logged here because map_step has already passed the successful read.
  if (cls.first > 3) {
    std::string msg = fmt::format("unknown objectmap class: {}", cls.first);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::InvalidData, std::move(msg));
  }
  QUIL_TRY(auto total, objects_object_map_content::map_step(codec::raw_decode<uint64_t>(cls.second), "total"));
  QUIL_TRY(auto size, objects_object_map_content::map_step(codec::raw_decode<uint64_t>(total.second), "size"));
  QUIL_TRY(auto depth, objects_object_map_content::map_step(codec::raw_decode<uint8_t>(size.second), "depth"));
  auto ct = codec::VarSize::decode(depth.second);
  // A failed read and a readable but unknown value are merged into one result, so both go through
  // the same map_step and produce a single content_type record.
  Result<codec::Decoded<uint64_t>> content_type = ct;
  if (ct && ct->first > 3) content_type = std::unexpected(not_support_here());
  QUIL_TRY(auto ctype, objects_object_map_content::map_step(std::move(content_type), "content_type"));
  QUIL_TRY(auto content, objects_object_map_content::map_step(ObjectMapContent::raw_decode(ctype.second), "content"));
  // Starting from a default object leaves the hash cache dirty with no id. Fields are filled only
  // after every step has succeeded, so no partly decoded content is returned.
  codec::Decoded<ObjectMapDescContent> out{ObjectMapDescContent{}, content.second};
  auto& d = out.first;
  d.object_map_class = ObjectMapClass(cls.first);
  d.total = total.first;
  d.size = size.first;
  d.depth = depth.first;
  d.content_type = ObjectMapContentType(ctype.first);
  d.content = std::move(content.first);
  return out;
}

// The cache renders itself under its own lock; the other fields are read without one.
std::string ObjectMapDescContent::debug_string() const {
  return fmt::format(
      "ObjectMapDescContent {{ class: {}, total: {}, size: {}, depth: {}, content_type: {}, content: {}, "
      "hash_cache: {} }}",
      object_map_class_name(object_map_class), total, size, depth, object_map_content_type_name(content_type),
      content.debug_string(), hash_cache.debug_string());
}

}  // namespace quil_base::objects
