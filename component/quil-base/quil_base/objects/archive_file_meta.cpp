/*
 * Carries an archive meta record between protobuf wire bytes and ObjectArchiveFileMeta. Decoding
 * goes through the bridge, with merge_field taking one wire field at a time into an
 * ArchiveFileMetaMessage and try_from_proto turning the filled message into the object. byte_size
 * and write_to test the same presence conditions in the same order, and have to change together so
 * that the measured size matches the bytes written.
 */
#include "quil_base/objects/archive_file_meta.h"

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/proto/convert.h"

namespace quil_base::objects {
namespace pb = codec::protobuf;
using codec::protobuf::Field;
using codec::protobuf::ProtobufConvertCodec;
using codec::protobuf::WireResult;
using codec::protobuf::Writer;

namespace objects_archive_file_meta {
namespace {
using ArchiveMetaBridge = ProtobufConvertCodec<ObjectArchiveFileMeta, ArchiveFileMetaMessage>;
}  // namespace
}  // namespace objects_archive_file_meta

size_t ArchiveFileMetaMessage::byte_size() const {
  size_t n = 0;
  if (u32_value != 0) n += pb::varint_field_size(1, u32_value);
  if (first_u64 != 0) n += pb::varint_field_size(2, first_u64);
  if (second_u64 != 0) n += pb::varint_field_size(3, second_u64);
  if (!object_id.empty()) n += pb::length_delimited_field_size(4, object_id.size());
  if (kind != ArchiveFileMetaKind::Kind0) n += pb::varint_field_size(5, pb::int32_wire_value(int32_t(kind)));
  // Presence decides here, not content: an empty but present string still costs two bytes, its tag
  // and a zero length.
  if (text) n += pb::length_delimited_field_size(6, text->size());
  return n;
}

void ArchiveFileMetaMessage::write_to(Writer& w) const {
  if (u32_value != 0) w.varint_field(1, u32_value);
  if (first_u64 != 0) w.varint_field(2, first_u64);
  if (second_u64 != 0) w.varint_field(3, second_u64);
  if (!object_id.empty()) w.bytes_field(4, object_id);
  if (kind != ArchiveFileMetaKind::Kind0) w.varint_field(5, pb::int32_wire_value(int32_t(kind)));
  if (text) w.string_field(6, *text);
}

WireResult<bool> ArchiveFileMetaMessage::merge_field(const Field& f) {
  // The slot is assigned only after a successful read, so a failed read leaves the earlier value,
  // and a repeated field replaces it.
  auto take = [](auto& slot, auto&& v) -> WireResult<bool> {
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    return true;
  };
  switch (f.number) {
    case 1: return take(u32_value, pb::read_uint32(f, "ArchiveFileMetaMessage.1"));
    case 2: return take(first_u64, pb::read_uint64(f, "ArchiveFileMetaMessage.2"));
    case 3: return take(second_u64, pb::read_uint64(f, "ArchiveFileMetaMessage.3"));
    case 4: return take(object_id, pb::read_bytes(f, "ArchiveFileMetaMessage.4"));
    case 5: {
      auto v = pb::read_int32(f, "ArchiveFileMetaMessage.5");
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v == 0 || *v == 1) {
        kind = ArchiveFileMetaKind(*v);
      } else {
        // Still reported as consumed: after a 1 and then a 2, kind stays Kind1 and the raw 2 is
        // kept here.
        unknown_fields.add(f.raw);
      }
      return true;
    }
    case 6: return take(text, pb::read_string(f, "ArchiveFileMetaMessage.6"));
    default: return false;
  }
}

Result<codec::Decoded<ObjectArchiveFileMeta>> ObjectArchiveFileMeta::raw_decode(codec::Input buf) {
  return objects_archive_file_meta::ArchiveMetaBridge::raw_decode(buf);
}

Result<ObjectArchiveFileMeta> ObjectArchiveFileMeta::try_from_proto(ArchiveFileMetaMessage&& m) {
  QUIL_TRY(auto id, proto::decode_from_bytes<ObjectId>(m.object_id));
  // Positional initialization: the order must follow the struct's members, and swapping the two
  // u64 values would still compile.
  return ObjectArchiveFileMeta{m.u32_value, m.first_u64, m.second_u64, id, m.kind, std::move(m.text)};
}

}  // namespace quil_base::objects
