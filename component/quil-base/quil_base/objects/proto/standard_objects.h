#pragma once
// The protobuf messages that carry the body contents of the standard objects.
//
// Field kinds, as the encodings rely on them:
//   repeated  each element one occurrence, in list order; an empty list writes nothing
//             (bytes are never packed)
//   optional  written whenever present, even empty or zero; decoding records presence
//   plain     written only when not the default (0, empty, enum value 0)
// Fields are written in ascending number. A plain enum that receives a value outside
// its list sets that field aside with the unknown fields and keeps its value.
// The bytes fields hold ids (32 bytes) and endpoints (7 or 19 bytes) as they travel;
// the contents convert them (see the *_content files).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/codec/protobuf/wire.h"

namespace quil_base::objects::proto {

using codec::protobuf::Field;
using codec::protobuf::UnknownFields;
using codec::protobuf::WireResult;
using codec::protobuf::Writer;
using ByteList = std::vector<std::vector<uint8_t>>;

struct DeviceBodyContentMessage {
  ByteList endpoints;                      // 1
  ByteList sn_list;                        // 2
  ByteList passive_pn_list;                // 3
  std::optional<std::string> name;         // 4, optional
  std::optional<uint32_t> zav_version;     // 5, optional
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const DeviceBodyContentMessage&, const DeviceBodyContentMessage&) = default;
};

struct PeopleBodyContentMessage {
  ByteList hox_list;                           // 1
  std::optional<std::string> name;             // 2, optional
  std::optional<std::vector<uint8_t>> icon;    // 3, optional
  std::optional<std::string> hox_work_mode;    // 4, optional
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const PeopleBodyContentMessage&, const PeopleBodyContentMessage&) = default;
};

struct SimpleGroupBodyContentMessage {
  ByteList members;                            // 1
  ByteList hox_list;                           // 2
  std::optional<std::string> hox_work_mode;    // 3, optional
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const SimpleGroupBodyContentMessage&, const SimpleGroupBodyContentMessage&) = default;
};

struct OrgMemberMessage {
  std::vector<uint8_t> id;  // 1
  uint32_t right = 0;       // 2
  uint64_t shares = 0;      // 3
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const OrgMemberMessage&, const OrgMemberMessage&) = default;
};

struct DirectorMessage {
  std::vector<uint8_t> id;  // 1
  uint32_t right = 0;       // 2
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const DirectorMessage&, const DirectorMessage&) = default;
};

struct OrgBodyContentMessage {
  std::vector<OrgMemberMessage> members;   // 1
  std::vector<DirectorMessage> directors;  // 2
  uint64_t total_equity = 0;               // 3
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const OrgBodyContentMessage&, const OrgBodyContentMessage&) = default;
};

enum class ChunkListType : int32_t { ChunkInList = 0, ChunkInFile = 1, ChunkInBundle = 2 };
enum class ChunkBundleHashMethod : int32_t { Serial = 0 };

struct ChunkListMessage {
  ChunkListType type = ChunkListType::ChunkInList;            // 1
  ByteList chunk_id_list;                                     // 2
  std::vector<uint8_t> file_id;                               // 3
  std::optional<ChunkBundleHashMethod> hash_method;           // 4, optional; any value but 0 fails the parse
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const ChunkListMessage&, const ChunkListMessage&) = default;
};

struct FileBodyContentMessage {
  std::optional<ChunkListMessage> chunk_list;  // 1, optional
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const FileBodyContentMessage&, const FileBodyContentMessage&) = default;
};

enum class DirBodyContentType : int32_t { Chunk = 0, ObjList = 1 };

struct DirObjListItemMessage {
  std::vector<uint8_t> obj_id;  // 1
  std::vector<uint8_t> value;   // 2
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const DirObjListItemMessage&, const DirObjListItemMessage&) = default;
};

struct DirBodyContentMessage {
  DirBodyContentType type = DirBodyContentType::Chunk;    // 1
  std::optional<std::vector<uint8_t>> chunk_id;           // 2, optional
  std::vector<DirObjListItemMessage> obj_list;            // 3
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const DirBodyContentMessage&, const DirBodyContentMessage&) = default;
};

// The single-field message of the Tx and Contract bodies.
struct DataMessage {
  std::vector<uint8_t> data;  // 1
  UnknownFields unknown_fields;

  size_t byte_size() const;
  void write_to(Writer& w) const;
  WireResult<bool> merge_field(const Field& f);
  friend bool operator==(const DataMessage&, const DataMessage&) = default;
};

struct TxBodyContentMessage : DataMessage {};
struct ContractBodyContentMessage : DataMessage {};

}  // namespace quil_base::objects::proto
