#pragma once
// `FileRawCache`: a raw cache whose bytes live in a file of the raw cache folder
// instead of memory, for chunks too big to hold. The file has no name (made unlinked),
// so nothing is left in the folder when the cache or the process goes, and no input
// ever chooses a path. It is sized to the full capacity at once (a sparse file, zero
// filled); reads and writes are clamped to the capacity like the memory kind.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quil_platform/mapped_file.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

class FileRawCache : public RawCache, public std::enable_shared_from_this<FileRawCache> {
 public:
  // A file of `capacity` zero bytes in `folder`; IoError naming the folder when it cannot
  // be made. `manager` (may be null) gets the capacity back when the last handle goes.
  static Result<std::shared_ptr<FileRawCache>> create(const std::string& folder, uint64_t capacity,
                                                      std::shared_ptr<RawCacheManager> manager);
  ~FileRawCache() override;
  FileRawCache(const FileRawCache&) = delete;
  FileRawCache& operator=(const FileRawCache&) = delete;

  // The count moved (0 at or past the end); a failed read or write is an IoError.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  Result<size_t> write_at(uint64_t offset, std::span<const uint8_t> bytes);

  uint64_t capacity() const override { return capacity_; }
  std::shared_ptr<RawCache> clone_as_raw_cache() override { return shared_from_this(); }
  asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> async_reader() override;
  Result<std::unique_ptr<SyncReadWithSeek>> sync_reader() override;
  asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> async_writer() override;
  Result<std::unique_ptr<SyncWriteWithSeek>> sync_writer() override;

 private:
  FileRawCache(quil_platform::RawFile file, uint64_t capacity, std::shared_ptr<RawCacheManager> manager)
      : manager_(std::move(manager)), file_(std::move(file)), capacity_(capacity) {}
  std::shared_ptr<RawCacheManager> manager_;
  quil_platform::RawFile file_;
  const uint64_t capacity_;
};

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
