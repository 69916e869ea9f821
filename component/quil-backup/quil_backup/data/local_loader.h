#pragma once
// `ArchiveDataLoader`, the interface through which a restore reads an archive, and
// `LocalDataLoader`, which serves it from an archive folder on the local disk. Every
// operation runs the opened archive's operation under one lock, so calls from several
// threads never overlap and each enumeration call sees where the previous one stopped.
// Operations block (file reads): coroutines run them on the blocking pool.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quil_backup/archive/loader.h"

namespace quil_backup::data {

using archive::ObjectArchiveIndex;
using archive::ObjectArchiveInnerFile;
using archive::ObjectArchiveVerifyResult;
using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::ObjectId;

class ArchiveDataLoader {
 public:
  virtual ~ArchiveDataLoader() = default;
  virtual Result<ObjectArchiveVerifyResult> verify() = 0;
  virtual ObjectArchiveIndex index() = 0;
  // NotFound when the index has no meta value.
  virtual Result<nlohmann::json> meta() = 0;
  virtual void reset_objects() = 0;
  virtual Result<std::optional<ObjectArchiveInnerFile>> next_object() = 0;
  virtual void reset_chunks() = 0;
  virtual Result<std::optional<ObjectArchiveInnerFile>> next_chunk() = 0;
  virtual Result<std::optional<ObjectArchiveInnerFile>> get_object(const ObjectId& id) = 0;
  virtual Result<std::optional<ObjectArchiveInnerFile>> get_chunk(const ChunkId& id) = 0;
};

class LocalDataLoader final : public ArchiveDataLoader {
 public:
  // Opens (and verifies) the archive; its errors pass unchanged.
  static Result<std::shared_ptr<ArchiveDataLoader>> new_loader(const std::filesystem::path& root,
                                                               const std::optional<std::string>& password);

  Result<ObjectArchiveVerifyResult> verify() override;
  ObjectArchiveIndex index() override;
  Result<nlohmann::json> meta() override;
  void reset_objects() override;
  Result<std::optional<ObjectArchiveInnerFile>> next_object() override;
  void reset_chunks() override;
  Result<std::optional<ObjectArchiveInnerFile>> next_chunk() override;
  Result<std::optional<ObjectArchiveInnerFile>> get_object(const ObjectId& id) override;
  Result<std::optional<ObjectArchiveInnerFile>> get_chunk(const ChunkId& id) override;

  explicit LocalDataLoader(archive::ObjectArchiveLoader loader) : loader_(std::move(loader)) {}

 private:
  std::mutex mu_;
  archive::ObjectArchiveLoader loader_;
};

}  // namespace quil_backup::data
