#pragma once
// `SingleDiskChunkCache` and `OldBase36ChunkFixer`.
#include <filesystem>

#include "quil_chunk_cache/chunk_cache.h"

namespace quil_chunk_cache {

class OldBase36ChunkFixer {
 public:
  explicit OldBase36ChunkFixer(std::filesystem::path root) : root_(std::move(root)) {}
  // True when a file under the chunk's old base36 name was moved to `new_path`.
  bool try_update(const std::filesystem::path& new_path, const ChunkId& id) const;

 private:
  std::filesystem::path root_;
};

class SingleDiskChunkCache final : public ChunkCache {
 public:
  // put_chunk copies through one buffer of this size.
  static constexpr size_t kCopyBuffer = 256 * 1024;

  explicit SingleDiskChunkCache(std::filesystem::path root) : root_(root), fixer_(std::move(root)) {}

  Result<std::unique_ptr<ChunkBuffer>> get_chunk(const ChunkId& id, ChunkType type) override;
  Result<std::unique_ptr<ChunkBufferMut>> new_chunk(const ChunkId& id) override;
  Result<void> delete_chunk(const ChunkId& id) override;
  Result<void> put_chunk(const ChunkId& id, std::unique_ptr<ChunkBuffer> chunk) override;
  Result<bool> exist(const ChunkId& id) override;
  Result<ChunkDescriptor> get_chunk_file(const ChunkId& id, ChunkType type) override;

  // The chunk's file; with `create_dir` its folders are made (a failure is logged and
  // left to the file operation that follows).
  std::filesystem::path get_file_path(const ChunkId& id, bool create_dir) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  OldBase36ChunkFixer fixer_;
};

}  // namespace quil_chunk_cache
