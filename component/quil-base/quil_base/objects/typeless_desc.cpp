/*
 * Measures, writes and reads a named object's descriptor while its type-specific content stays a
 * plain byte string, and derives the object's hash and id from those bytes. The presence of
 * optional fields lives in the context, so measuring must come before encoding: it sets the bits,
 * the context is then written, and the fields follow. Decoding walks the same field order again,
 * guided by the bits of the context it is given. calculate_id goes through desc_hash and
 * raw_hash_encode, so a change to the measured or written bytes changes ids. Failures are logged
 * where they occur and returned as error values.
 */
#include "quil_base/objects/typeless_desc.h"

#include <cstring>

#include <fmt/format.h>

#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::object_typeless";
using codec::Decoded;
using codec::Input;
using codec::Purpose;
using codec::Region;

}  // namespace

namespace objects_typeless_desc {
namespace {

// One presence bit covers both key kinds, so this byte in front of the key tells the decoder which
// one follows. The values are part of the hashed bytes; changing them would change the id of each
// object that has a key.
constexpr uint8_t kKeyTypeSingle = 1;
constexpr uint8_t kKeyTypeMn = 2;

// Encodes one field; a failure is logged under its step name and passed up.
template <class T>
Result<Region> encode_field(const T& v, Region buf, const Purpose& p, std::string_view step) {
  // On success the result is the part of the region behind the bytes just written. Callers assign
  // it back to their own buffer variable, which is how the fields are chained.
  auto r = codec::raw_encode(v, buf, p);
  if (!r) QLOG_ERROR("TypelessObjectDesc::raw_encode_with_context/{} error:{}", step, r.error().to_string());
  return r;
}

// Decodes one field into `out`; a failure is logged under its step name and passed up.
template <class T>
Result<Input> decode_field(Input buf, std::optional<T>& out, std::string_view step) {
  auto r = codec::raw_decode<T>(buf);
  if (!r) {
    QLOG_ERROR("TypelessObjectDesc::raw_decode_with_context/{} error:{}", step, r.error().to_string());
    return std::unexpected(std::move(r.error()));
  }
  // The optional is filled only on success, so a caller may dereference it as soon as the
  // surrounding QUIL_TRY has passed. The return value is the input behind the field.
  out = std::move(r->first);
  return r->second;
}

}  // namespace
}  // namespace objects_typeless_desc

// This must count exactly the fields that raw_encode_with_context writes, because raw_hash_encode
// allocates from this sum and refuses leftover bytes. With just dec_id, create_time and 10 content
// bytes, the result is 32 + 8 + 4 + 10 = 54. Bits are set while the fields are visited, so a
// context keeps the ones already set when a later field fails.
Result<size_t> TypelessObjectDesc::raw_measure_with_context(NamedObjectContext& ctx, const Purpose& p) const {
  size_t size = 0;
  if (dec_id) { ctx.with_dec_id(); size += ObjectId::kSize; }
  if (ref_objects) {
    ctx.with_ref_objects();
    auto m = codec::raw_measure(*ref_objects, p);
    if (!m) {
      QLOG_ERROR("TypelessObjectDesc::raw_measure_with_context/ref_objects error:{}", m.error().to_string());
      return m;
    }
    size += *m;
  }
  if (prev) { ctx.with_prev(); size += ObjectId::kSize; }
  if (create_timestamp) { ctx.with_create_timestamp(); size += crypto::HashValue::kLen; }
  if (create_time) { ctx.with_create_time(); size += 8; }
  if (expired_time) { ctx.with_expired_time(); size += 8; }
  if (owner) { ctx.with_owner(); size += ObjectId::kSize; }
  if (area) { ctx.with_area(); size += Area::kRawSize; }
  if (author) { ctx.with_author(); size += ObjectId::kSize; }
  // The single key is tested first here, in the encoder and in calculate_id. The three must agree,
  // or the size, the bytes and the id would describe different keys.
  if (single_public_key) {
    ctx.with_public_key();
    auto m = single_public_key->raw_measure(p);
    if (!m) {
      QLOG_ERROR("TypelessObjectDesc::raw_measure_with_context/single_public_key error:{}", m.error().to_string());
      return m;
    }
    // The extra 1 is the key-type byte written in front of the key.
    size += 1 + *m;
  } else if (mn_public_key) {
    ctx.with_public_key();
    auto m = mn_public_key->raw_measure(p);
    if (!m) {
      QLOG_ERROR("TypelessObjectDesc::raw_measure_with_context/mn_public_key error:{}", m.error().to_string());
      return m;
    }
    size += 1 + *m;
  }
  // The limit is checked here as well as in the encoder, so oversized content is refused before a
  // buffer is allocated for it.
  if (desc_content.size() > kMaxContentLen) {
    std::string msg = fmt::format("desc content encode length extend max limit! len={}, max={}",
                                  desc_content.size(), kMaxContentLen);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  // The 4 is version (1), format (1) and the u16 content length (2); these are present even when
  // no optional field is set and the content is empty.
  return size + 4 + desc_content.size();
}

// The context parameter is unnamed because its bits are not consulted: the optionals alone decide
// what is written. The context that goes in front of these bytes must therefore have been measured
// from this same, unchanged descriptor, or a reader would look for fields that are not there.
Result<Region> TypelessObjectDesc::raw_encode_with_context(Region buf, const NamedObjectContext&,
                                                           const Purpose& p) const {
  // The content length is written as a u16; a longer content cannot be framed.
  if (desc_content.size() > kMaxContentLen) {
    std::string msg = fmt::format("desc content encode length extend max limit! len={}, max={}",
                                  desc_content.size(), kMaxContentLen);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  // The fields carry no tags of their own, so their order is the format. Moving one of these lines
  // without moving its counterpart in the decoder would make one field's bytes be read as
  // another's.
  if (dec_id) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*dec_id, buf, p, "dec_id")); }
  if (ref_objects) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*ref_objects, buf, p, "ref_objects")); }
  if (prev) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*prev, buf, p, "prev")); }
  if (create_timestamp) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*create_timestamp, buf, p, "create_timestamp")); }
  if (create_time) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*create_time, buf, p, "create_time")); }
  if (expired_time) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*expired_time, buf, p, "expired_time")); }
  if (owner) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*owner, buf, p, "owner")); }
  if (area) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*area, buf, p, "area")); }
  if (author) { QUIL_TRY(buf, objects_typeless_desc::encode_field(*author, buf, p, "author")); }
  if (single_public_key) {
    QUIL_TRY(buf, objects_typeless_desc::encode_field(objects_typeless_desc::kKeyTypeSingle, buf, p, "key_flag_single"));
    QUIL_TRY(buf, objects_typeless_desc::encode_field(*single_public_key, buf, p, "single_public_key"));
  } else if (mn_public_key) {
    QUIL_TRY(buf, objects_typeless_desc::encode_field(objects_typeless_desc::kKeyTypeMn, buf, p, "key_flag_mn"));
    QUIL_TRY(buf, objects_typeless_desc::encode_field(*mn_public_key, buf, p, "mn_public_key"));
  }
  auto r = codec::raw_encode(version, buf, p);
  if (!r) {
    QLOG_ERROR("TypelessObjectDesc::raw_encode_with_context/version error:{}, obj_type:{}", r.error().to_string(), obj_type);
    return r;
  }
  r = codec::raw_encode(format, *r, p);
  if (!r) {
    QLOG_ERROR("TypelessObjectDesc::raw_encode_with_context/format error:{}, obj_type:{}", r.error().to_string(), obj_type);
    return r;
  }
  // The check at the top keeps this cast from losing bits: 65535 still fits, while 65536 would be
  // written as length 0.
  QUIL_TRY(buf, objects_typeless_desc::encode_field(uint16_t(desc_content.size()), *r, p, "desc_content_len"));
  // memcpy has no bounds check, so the room is tested first. When this fails the earlier fields
  // are already in the caller's buffer, so its contents are not usable as a descriptor.
  if (buf.size() < desc_content.size()) {
    Error e(ErrorCode::OutOfLimit, fmt::format("not enough buffer for desc_content, except={}, got={}",
                                               desc_content.size(), buf.size()));
    QLOG_ERROR("TypelessObjectDesc::raw_encode_with_context/desc_content error:{}", e.to_string());
    return std::unexpected(std::move(e));
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!desc_content.empty()) std::memcpy(buf.data(), desc_content.data(), desc_content.size());
  return buf.subspan(desc_content.size());
}

// Reads positionally into a local descriptor that is handed out only at the end, so an error on
// the way leaves the caller with neither a partial object nor a moved input.
Result<Decoded<TypelessObjectDesc>> TypelessObjectDesc::raw_decode_with_context(Input buf,
                                                                                const NamedObjectContext& ctx) {
  TypelessObjectDesc d;
  d.obj_type = ctx.obj_type();
  if (ctx.has_dec_id()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.dec_id, "dec_id")); }
  if (ctx.has_ref_objects()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.ref_objects, "ref_objects")); }
  if (ctx.has_prev()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.prev, "prev")); }
  if (ctx.has_create_timestamp()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.create_timestamp, "create_timestamp")); }
  if (ctx.has_create_time()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.create_time, "create_time")); }
  if (ctx.has_expired_time()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.expired_time, "expired_time")); }
  if (ctx.has_owner()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.owner, "owner")); }
  if (ctx.has_area()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.area, "area")); }
  if (ctx.has_author()) { QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.author, "author")); }
  if (ctx.has_public_key()) {
    // The tag is read only when the shared key bit is set, and it fills one of the two key members
    // at most.
    std::optional<uint8_t> key_type;
    QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, key_type, "key_type"));
    if (*key_type == objects_typeless_desc::kKeyTypeSingle) {
      QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.single_public_key, "single_public_key"));
    } else if (*key_type == objects_typeless_desc::kKeyTypeMn) {
      QUIL_TRY(buf, objects_typeless_desc::decode_field(buf, d.mn_public_key, "mn_public_key"));
    } else {
      // An unknown tag ends the decode, because without the key kind the key's length, and so the
      // start of the next field, cannot be known.
      Error e(ErrorCode::InvalidData, fmt::format("invalid public key type: {}, obj_type:{}", *key_type, d.obj_type));
      QLOG_ERROR("TypelessObjectDesc::raw_decode_with_context/key_type error:{}", e.to_string());
      return std::unexpected(std::move(e));
    }
  }
  if (ctx.has_ext()) {
    auto len = codec::raw_decode<uint16_t>(buf);
    if (!len) {
      QLOG_ERROR("NamedObjectDesc<T>::raw_decode/ext error:{}, obj_type:{}", len.error().to_string(), d.obj_type);
      return std::unexpected(std::move(len.error()));
    }
    const uint16_t n = len->first;
    buf = len->second;
    QLOG_WARN("read unknown ext content! len={},  obj_type:{}", n, d.obj_type);
    // The length comes from the input, so it is compared with what is left before subspan, which
    // requires a count within the span. The skipped bytes are not stored in the descriptor.
    if (buf.size() < n) {
      std::string msg = fmt::format("read unknown ext content but extend buffer limit, obj_type:{}, len={}, buf={}",
                                    d.obj_type, n, buf.size());
      QLOG_ERROR("{}", msg);
      return err(ErrorCode::OutOfLimit, std::move(msg));
    }
    buf = buf.subspan(n);
  }
  auto version = codec::raw_decode<uint8_t>(buf);
  if (!version) {
    QLOG_ERROR("TypelessObjectDesc::raw_decode/version error:{}, obj_type:{}", version.error().to_string(), d.obj_type);
    return std::unexpected(std::move(version.error()));
  }
  d.version = version->first;
  // From here the position travels through version->second and format->second; buf still points at
  // the version byte until the content length is decoded below.
  auto format = codec::raw_decode<uint8_t>(version->second);
  if (!format) {
    QLOG_ERROR("TypelessObjectDesc::raw_decode/format error:{}, obj_type:{}", format.error().to_string(), d.obj_type);
    return std::unexpected(std::move(format.error()));
  }
  d.format = format->first;
  std::optional<uint16_t> content_len;
  QUIL_TRY(buf, objects_typeless_desc::decode_field(format->second, content_len, "desc_content_len"));
  // The announced length must be covered by the remaining input before the iterator arithmetic
  // below. With a length of 3 and 10 bytes left, 3 become the content and 7 are returned as the
  // rest.
  if (buf.size() < *content_len) {
    QLOG_ERROR("TypelessObjectDesc::raw_decode_with_context/desc_content_len overflow");
    return err(ErrorCode::InvalidData, "");
  }
  d.desc_content.assign(buf.begin(), buf.begin() + *content_len);
  return Decoded<TypelessObjectDesc>{std::move(d), buf.subspan(*content_len)};
}

Result<std::vector<uint8_t>> TypelessObjectDesc::raw_hash_encode() const {
  const Purpose hash = codec::EncodePurpose::Hash;
  // Starting with flags 0 matters because measuring only adds bits; a reused context could carry
  // the bit of a field this descriptor does not have into the hash.
  NamedObjectContext ctx(obj_type, 0);
  // Measuring has to precede ctx.raw_encode, since it is what puts the presence bits into the
  // context that gets hashed.
  auto size = raw_measure_with_context(ctx, hash);
  if (!size) {
    QLOG_ERROR("NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:{}, obj_type:{}",
               size.error().to_string(), obj_type);
    return std::unexpected(std::move(size.error()));
  }
  std::vector<uint8_t> buf(*size + NamedObjectContext::kRawSize);
  auto rest = ctx.raw_encode(buf, hash);
  if (!rest) {
    QLOG_ERROR("TypelessObjectDesc::raw_hash_encode/ctx.raw_encode error:{}, obj_type:{}", rest.error().to_string(),
               obj_type);
    return std::unexpected(std::move(rest.error()));
  }
  // Continues directly behind the context bytes, in the region that writing the context returned.
  rest = raw_encode_with_context(*rest, ctx, hash);
  if (!rest) {
    QLOG_ERROR("NamedObjectDesc<T>::raw_hash_encode/self.raw_encode_with_context error:{}, obj_type:{}",
               rest.error().to_string(), obj_type);
    return std::unexpected(std::move(rest.error()));
  }
  // The measure is exact; bytes left over would mean the id covers bytes nobody wrote.
  if (!rest->empty()) {
    std::string msg = fmt::format("TypelessObjectDesc hash encoding left {} of {} bytes unwritten, obj_type:{}",
                                  rest->size(), buf.size(), obj_type);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::InternalError, std::move(msg));
  }
  return buf;
}

Result<crypto::HashValue> TypelessObjectDesc::desc_hash() const {
  QUIL_TRY(auto bytes, raw_hash_encode());
  return crypto::hash_data(std::span<const uint8_t>(bytes));
}

// The area value goes into the builder itself, whereas owner and the keys are passed only as yes
// or no; their contents reach the id through the digest.
Result<ObjectId> TypelessObjectDesc::calculate_id() const {
  QUIL_TRY(auto digest, desc_hash());
  // Only one key is written; an MN key held beside a single key is not part of the
  // descriptor's encoding, so it does not count for the id either.
  return ObjectIdBuilder(obj_type)
      .area(area)
      .owner(owner.has_value())
      .single_key(single_public_key.has_value())
      .mn_key(!single_public_key && mn_public_key.has_value())
      .build(digest.as_slice());
}

}  // namespace quil_base::objects
