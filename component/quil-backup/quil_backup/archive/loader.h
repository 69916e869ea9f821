#pragma once
// `ObjectArchiveLoader`: one backup archive folder opened from its index. Its pack
// files are verified against the index before any of them is read, an encrypted
// archive's password is proved first, and every object and chunk handed out has been
// checked to be the data of its id.
//
// Blocking file work; one caller at a time (the local data loader takes a lock).
#include <filesystem>
#include <optional>
#include <string>

#include "quil_backup/archive/index.h"
#include "quil_backup/archive/verifier.h"
#include "quil_backup/object_pack/roll/reader.h"
#include "quil_base/objects/archive_file_meta.h"

namespace quil_backup::archive {

using object_pack::ObjectPackInnerFileData;
using quil_base::objects::ObjectArchiveFileMeta;

struct ObjectArchiveInnerFile {
  ObjectId id;  // for chunk entries, the chunk id's bytes
  ObjectPackInnerFileData data;
  std::optional<ObjectArchiveFileMeta> meta;

  ChunkId chunk_id() const { return ChunkId(id.as_bytes()); }
  // The bytes of the data (always a buffer when it comes from the loader).
  const std::vector<uint8_t>* buffer() const { return std::get_if<std::vector<uint8_t>>(&data.value); }
};

class ObjectArchiveLoader {
 public:
  // Reads the index, checks its names, derives and proves the key of an AES archive,
  // verifies every pack file (open fails unless all are valid) and opens the packs.
  static Result<ObjectArchiveLoader> load(const std::filesystem::path& root, const std::optional<std::string>& password);

  Result<ObjectArchiveVerifyResult> verify() const;
  const ObjectArchiveIndex& index() const { return index_; }
  void reset_objects() { objects_roll_.reset(); }
  void reset_chunks() { chunks_roll_.reset(); }
  Result<std::optional<ObjectArchiveInnerFile>> next_object();
  Result<std::optional<ObjectArchiveInnerFile>> next_chunk();
  Result<std::optional<ObjectArchiveInnerFile>> get_object(const ObjectId& id);
  Result<std::optional<ObjectArchiveInnerFile>> get_chunk(const ChunkId& id);

  // The folder of the pack files: the root, or the root joined with data_folder.
  static std::filesystem::path pack_folder(const std::filesystem::path& root, const ObjectArchiveIndex& index);

 private:
  ObjectArchiveLoader(std::filesystem::path root, ObjectArchiveIndex index, std::optional<quil_base::crypto::AesKey> key);
  Result<ObjectArchiveInnerFile> finish_object(const ObjectId& id, object_pack::ObjectPackInnerFile f) const;
  Result<ObjectArchiveInnerFile> finish_chunk(const ObjectId& id, object_pack::ObjectPackInnerFile f) const;

  std::filesystem::path root_;
  ObjectArchiveIndex index_;
  std::optional<quil_base::crypto::AesKey> key_;
  object_pack::ObjectPackRandomReader objects_random_;
  object_pack::ObjectPackRandomReader chunks_random_;
  object_pack::ObjectPackRollReader objects_roll_;
  object_pack::ObjectPackRollReader chunks_roll_;
};

}  // namespace quil_backup::archive
