#pragma once
// The write side of a restore: single items from the archive loader put where the node
// keeps them. `restore_file` writes a file below the restore's root folder (key data),
// `restore_object` stores a named object in the blob store, `restore_chunk` a chunk in
// the chunk cache. Log target quil_backup::restore::local.
//
// Blocking file work: run on a worker thread. The restorer never changes after it is
// made, so any thread may use it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil_backup/archive/loader.h"
#include "quil_chunk_cache/chunk_cache.h"
#include "quil_noc/blob/blob.h"

namespace quil_backup::restore {

using archive::ObjectArchiveInnerFile;
using object_pack::ObjectPackInnerFileData;
using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::ObjectId;

class ObjectRestorer {
 public:
  virtual ~ObjectRestorer() = default;
  virtual Result<void> restore_file(std::string_view inner_path, ObjectPackInnerFileData data) = 0;
  virtual Result<void> restore_object(const ObjectId& id, ObjectArchiveInnerFile entry) = 0;
  virtual Result<void> restore_chunk(const ChunkId& id, ObjectArchiveInnerFile entry) = 0;
};

// True for a relative path that stays below its start: not empty, no root, drive or
// device prefix, no ".." component, no NUL; "/" and "\" both count as separators.
bool is_safe_inner_path(std::string_view inner_path);

// Files that a restore never writes in their place: each goes to `dir` under its file
// name instead, and whoever runs the restore decides, once it has ended, what becomes
// of them (a node's identity must not count before the restore is whole).
struct FileStaging {
  std::filesystem::path dir;
  // Paths relative to the restore's root, "/"-separated.
  std::vector<std::string> paths;
  // Where `inner_path` (a safe inner path) is written when it is one of `paths`.
  std::optional<std::filesystem::path> staged(std::string_view inner_path) const;
};

class LocalObjectRestorer final : public ObjectRestorer {
 public:
  LocalObjectRestorer(std::filesystem::path root, std::string isolate,
                      std::unique_ptr<quil_noc::blob::NamedObjectBlobStorage> blob,
                      std::unique_ptr<quil_chunk_cache::ChunkCache> chunks)
      : root_(std::move(root)), isolate_(std::move(isolate)), blob_(std::move(blob)), chunks_(std::move(chunks)) {}

  // Files of `staging` go to its folder (made 0700 when missing) instead of their place.
  void set_staging(FileStaging staging) { staging_ = std::move(staging); }

  // Writes root/inner_path whole or not at all: the data goes to a temporary file of
  // mode 0600 beside it, which is synced and renamed over the target. Missing folders
  // are made. InvalidFormat for an unsafe inner path (nothing created), IoError for
  // file failures.
  Result<void> restore_file(std::string_view inner_path, ObjectPackInnerFileData data) override;
  // The bytes as they are, under the id (the blob store decides what it accepts).
  Result<void> restore_object(const ObjectId& id, ObjectArchiveInnerFile entry) override;
  // The bytes as a memory chunk (the chunk cache checks them against the id).
  Result<void> restore_chunk(const ChunkId& id, ObjectArchiveInnerFile entry) override;

  const std::filesystem::path& root() const { return root_; }
  const std::string& isolate() const { return isolate_; }

 private:
  std::filesystem::path root_;
  std::string isolate_;
  std::unique_ptr<quil_noc::blob::NamedObjectBlobStorage> blob_;
  std::unique_ptr<quil_chunk_cache::ChunkCache> chunks_;
  std::optional<FileStaging> staging_;
};

}  // namespace quil_backup::restore
