#pragma once
// The meta record that a backup archive's pack entry may carry beside its data: one
// protobuf message, only ever decoded here, converted into `ObjectArchiveFileMeta`.
// The meaning of fields 1, 2, 3, 5 and 6 belongs to the backup records that use it;
// they are decoded and passed on unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::objects {

// The two values of field 5.
enum class ArchiveFileMetaKind : int32_t { Kind0 = 0, Kind1 = 1 };

// Field by field: 1 uint32, 2 uint64, 3 uint64 and 4 bytes (the object id), all
// plain; 5 a plain enum of ArchiveFileMetaKind (another value is set aside and the
// field keeps its value); 6 an optional string (present exactly when it occurred).
struct ArchiveFileMetaMessage {
  uint32_t u32_value = 0;                 // 1
  uint64_t first_u64 = 0;                 // 2
  uint64_t second_u64 = 0;                // 3
  std::vector<uint8_t> object_id;         // 4
  ArchiveFileMetaKind kind = ArchiveFileMetaKind::Kind0;  // 5
  std::optional<std::string> text;        // 6
  codec::protobuf::UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(codec::protobuf::Writer& w) const;
  codec::protobuf::WireResult<bool> merge_field(const codec::protobuf::Field& f);
  friend bool operator==(const ArchiveFileMetaMessage&, const ArchiveFileMetaMessage&) = default;
};

struct ObjectArchiveFileMeta {
  uint32_t u32_value = 0;
  uint64_t first_u64 = 0;
  uint64_t second_u64 = 0;
  ObjectId object_id;
  ArchiveFileMetaKind kind = ArchiveFileMetaKind::Kind0;
  std::optional<std::string> text;

  // Decodes the whole blob through the protobuf bridge (InvalidFormat on a parse or
  // conversion failure, logged).
  static Result<codec::Decoded<ObjectArchiveFileMeta>> raw_decode(codec::Input buf);
  // Fails only through the object id: field 4 must hold at least 32 bytes (later bytes
  // are ignored).
  static Result<ObjectArchiveFileMeta> try_from_proto(ArchiveFileMetaMessage&& m);

  friend bool operator==(const ObjectArchiveFileMeta&, const ObjectArchiveFileMeta&) = default;
};

}  // namespace quil_base::objects
