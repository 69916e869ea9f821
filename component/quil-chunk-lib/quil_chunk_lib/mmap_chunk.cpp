/*
 * Backs chunk buffers with memory-mapped files, one kind read-only and one writable with a fixed
 * capacity. Both open functions open the file, map it, close the file handle and hand the mapping
 * to the new object, which then works on memory alone. Failures on the way are logged and returned
 * as Failed errors.
 */
#include "quil_chunk_lib/mmap_chunk.h"

#include <cstring>

#include "quil_base/log/log.h"

namespace quil_chunk_lib {
namespace {

constexpr std::string_view kLogTarget = "quil_chunk_lib::mmap_chunk";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_platform::Mapping;
using quil_platform::RawFile;

}  // namespace

namespace chunk_lib_mmap_chunk {
namespace {

// Logs the located message and makes the Failed error.
#define MMAP_FAIL(fmtstr, ...)                                                        \
  do {                                                                                \
    std::string msg_ = fmt::format("[{}:{}] " fmtstr, __FILE__, __LINE__, __VA_ARGS__); \
    QLOG_ERROR("{}", msg_);                                                           \
    return std::unexpected(Error(ErrorCode::Failed, std::move(msg_)));                \
  } while (0)

// Descriptors store a 32-bit length. A plain cast would turn 0x100000005 into 5; this gives
// 0xFFFFFFFF instead.
uint32_t clamp_u32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace
}  // namespace chunk_lib_mmap_chunk

Result<MMapChunk> MMapChunk::open(const std::filesystem::path& path, std::optional<uint32_t> len) {
  const std::string p = path.string();
  QLOG_INFO("MMapChunk open {}", p);
  auto file = RawFile::open(path, RawFile::Mode::Read);
  // MMAP_FAIL returns from the enclosing function, so the code after each check can use the value.
  if (!file) MMAP_FAIL("open {} failed.err {}", p, file.error().message());
  auto size = file->size();
  if (!size) MMAP_FAIL("create file {} map failed.err {}", p, size.error().message());
  auto map = Mapping::map(*file, size_t(*size), false);
  if (!map) MMAP_FAIL("create file {} map failed.err {}", p, map.error().message());
  (void)file->close();
  const uint64_t map_len = map->size();
  // A recorded length counts only if it fits the file: for a 4096-byte file, 100 gives 100, while
  // 5000 or no length gives 4096.
  const uint64_t data_len = (len && *len <= map_len) ? *len : map_len;
  QLOG_INFO("MMapChunk open {} success", p);
  return MMapChunk(p, std::move(*map), data_len);
}

ChunkDescriptor MMapChunk::descriptor() const {
  return {ChunkDescriptor::MMap{path_, chunk_lib_mmap_chunk::clamp_u32(data_len_)}};
}

// The bytes must be copied out before the empty Mapping replaces the old one, as the span points
// into that mapping.
std::vector<uint8_t> MMapChunk::into_vec() && {
  auto b = map_.bytes();
  std::vector<uint8_t> out(b.begin(), b.end());
  map_ = Mapping();
  return out;
}

// Opens or creates the file and gives it exactly the capacity as its size, so the mapping leaves
// room for writes beyond the current data.
Result<MMapChunkMut> MMapChunkMut::open(const std::filesystem::path& path, std::optional<uint64_t> data_len,
                                        uint64_t capacity) {
  const std::string p = path.string();
  auto file = RawFile::open(path, RawFile::Mode::ReadWriteCreate);
  if (!file) MMAP_FAIL("open {} failed.err {}", p, file.error().message());
  uint64_t dl;
  if (data_len) {
    dl = *data_len;
  } else {
    // The size has to be read before set_len, which would make it equal to the capacity.
    auto size = file->size();
    if (!size) MMAP_FAIL("get {} meta failed.err {}", p, size.error().message());
    dl = *size;
  }
  // Keeps the data length inside the mapping. With capacity 200, a 50-byte file starts with 50
  // bytes of data and a 300-byte file with 200.
  dl = std::min(dl, capacity);
  if (auto r = file->set_len(capacity); !r) MMAP_FAIL("set file {}  len {} failed.err {}", p, capacity, r.error().message());
  auto map = Mapping::map(*file, size_t(capacity), true);
  if (!map) MMAP_FAIL("create file {} map failed.err {}", p, map.error().message());
  (void)file->close();
  return MMapChunkMut(p, std::move(*map), dl);
}

ChunkDescriptor MMapChunkMut::descriptor() const {
  return {ChunkDescriptor::MMap{path_, chunk_lib_mmap_chunk::clamp_u32(data_len_)}};
}

std::vector<uint8_t> MMapChunkMut::into_vec() && {
  // Takes only the data length, since the mapping itself spans the full capacity.
  std::vector<uint8_t> out(map_.data(), map_.data() + data_len_);
  map_ = Mapping();
  return out;
}

// Writes what fits and returns that count, so a short count means the capacity was reached: at
// cursor 98 of 100, a 5-byte source writes 2.
size_t MMapChunkMut::write(std::span<const uint8_t> src) {
  const uint64_t cap = map_.size();
  // A cursor sought past the capacity writes nothing.
  if (cursor_ >= cap) return 0;
  const size_t n = size_t(std::min<uint64_t>(src.size(), cap - cursor_));
  if (n) std::memcpy(map_.data() + cursor_, src.data(), n);
  cursor_ += n;
  // The data length only grows here. Writing 5 bytes at cursor 8 of 10 makes it 13, while
  // rewriting the start leaves it unchanged.
  if (cursor_ > data_len_) data_len_ = cursor_;
  return n;
}

// Pushes the mapped bytes to the file; the data length is not stored there, and the file keeps its
// capacity size.
Result<void> MMapChunkMut::flush() {
  if (auto r = map_.flush(); !r) {
    std::string msg = fmt::format("flush err {}", r.error().message());
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(ErrorCode::Failed, std::move(msg)));
  }
  return {};
}

}  // namespace quil_chunk_lib
