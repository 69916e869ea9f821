#pragma once
// `MemRawCache`: a raw cache held in memory, one zero-filled buffer of the full
// capacity under a read-write lock. The buffer is fresh zero pages from the kernel,
// touched only where a write lands: creating a 64 MiB cache for a chunk costs no pass
// over 64 MiB on the caller's thread. A buffer of 2 MiB or more is mapped on a 2 MiB
// boundary and asks for transparent huge pages, so filling it takes one page fault per
// 2 MiB instead of one per 4 KiB (each fault is dear, in a VM above all); smaller ones
// come from calloc. Reads and writes are clamped to the capacity: a write never extends
// the buffer, and the short count tells the caller.
//
// A cache can also start over bytes that already hold the whole chunk and are never
// changed (a memory chunk store's): it reads them in place instead of copying them into
// a fresh buffer, and takes a private copy only if a write ever comes.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <cstdlib>
#include <utility>
#include <vector>

#include "quil_platform/mapped_file.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

class MemRawCache : public RawCache, public std::enable_shared_from_this<MemRawCache> {
 public:
  // A buffer of `capacity` zero bytes; `manager` (may be null) gets the capacity back
  // when the last handle goes. Throws std::bad_alloc when the memory is not there (the
  // manager is then not called back).
  static std::shared_ptr<MemRawCache> create(uint64_t capacity, std::shared_ptr<RawCacheManager> manager);
  // A cache whose capacity and content are `bytes` (which must not change while shared),
  // read in place. The first write copies them into a buffer of its own (a write that
  // finds no memory for it stores nothing and returns 0).
  static std::shared_ptr<MemRawCache> over_shared(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                                  std::shared_ptr<RawCacheManager> manager);
  ~MemRawCache() override;

  // Copies up to the end of the buffer; returns the count (0 at or past the end).
  size_t read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // Stores up to the end of the buffer; returns the count stored.
  size_t write_at(uint64_t offset, std::span<const uint8_t> bytes);

  // Faults the buffer's pages of the range in (writable, content unchanged); a cache
  // still over shared bytes has nothing to ready.
  void prepare(uint64_t offset, uint64_t len) override;

  uint64_t capacity() const override;
  std::shared_ptr<RawCache> clone_as_raw_cache() override { return shared_from_this(); }
  asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> async_reader() override;
  Result<std::unique_ptr<SyncReadWithSeek>> sync_reader() override;
  asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> async_writer() override;
  Result<std::unique_ptr<SyncWriteWithSeek>> sync_writer() override;

 private:
  MemRawCache(uint64_t capacity, std::shared_ptr<RawCacheManager> manager);
  MemRawCache(std::shared_ptr<const std::vector<uint8_t>> bytes, std::shared_ptr<RawCacheManager> manager);
  // The zero-filled buffer: calloc'd, or mapped (`pages`) for a large one.
  struct Buffer {
    uint8_t* data = nullptr;
    quil_platform::Mapping pages;
    static Buffer zeroed(size_t len);
    Buffer() = default;
    Buffer(Buffer&& o) noexcept : data(std::exchange(o.data, nullptr)), pages(std::move(o.pages)) {}
    Buffer& operator=(Buffer&& o) noexcept {
      std::swap(data, o.data);
      std::swap(pages, o.pages);
      return *this;
    }
    ~Buffer();
  };
  std::shared_ptr<RawCacheManager> manager_;
  mutable std::shared_mutex mu_;
  const uint64_t capacity_;
  // Own bytes (buffer_), or the shared ones until the first write.
  Buffer buffer_;
  std::shared_ptr<const std::vector<uint8_t>> shared_;
  // What reads copy from: buffer_.data or shared_->data(); changed under mu_ only.
  const uint8_t* view_ = nullptr;
};

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
