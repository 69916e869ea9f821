#pragma once
// `FileBlobStorage`, the file-backed blob store, and `OldBase36Fixer`, which moves
// files named under the old base36 alphabet to their current names.
#include <filesystem>

#include "quil_noc/blob/blob.h"

namespace quil_noc::blob {

class OldBase36Fixer {
 public:
  explicit OldBase36Fixer(std::filesystem::path root) : root_(std::move(root)) {}
  // True when an old-named file of `id` was moved to `new_path`.
  bool try_update(const std::filesystem::path& new_path, const ObjectId& id) const;

 private:
  std::filesystem::path root_;
};

class FileBlobStorage final : public NamedObjectBlobStorage {
 public:
  // The largest object file the store reads back.
  static constexpr uint64_t kMaxObjectFile = 64ull << 20;

  explicit FileBlobStorage(std::filesystem::path root) : root_(root), fixer_(std::move(root)) {}

  Result<void> put_object(NONObjectInfo object) override;
  Result<std::optional<NONObjectInfo>> get_object(const ObjectId& id) override;
  Result<BlobDeleteResult> delete_object(const ObjectId& id, uint32_t flags) override;
  Result<bool> exists_object(const ObjectId& id) override;
  Result<BlobStorageStat> stat() override { return BlobStorageStat{}; }

  // The object's file; with `create_dir` its folder is made first.
  Result<std::filesystem::path> get_full_path(const ObjectId& id, bool create_dir) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  Result<NONObjectInfo> load_object(const std::filesystem::path& path, const ObjectId& id) const;
  std::filesystem::path root_;
  OldBase36Fixer fixer_;
};

}  // namespace quil_noc::blob
