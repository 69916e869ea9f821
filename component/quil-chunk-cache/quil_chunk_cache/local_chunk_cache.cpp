/*
 * Stores each chunk as one file whose path is derived from its id, and lets a file take that path
 * only after its length and hash match the id. Writers reach that point in two ways: put_chunk
 * copies a finished buffer, while new_chunk hands out a mapped PendingChunkFile that commits
 * itself in flush. Both write to a temporary file first and rename it, so readers need no lock to
 * avoid half-written chunks. Readers look the path up again on each call, and get_chunk alone also
 * tries the older naming through fixer_.
 */
#include "quil_chunk_cache/local_chunk_cache.h"

#include <algorithm>
#include <cstring>

#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_chunk_lib/mem_chunk.h"
#include "quil_chunk_lib/mmap_chunk.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_platform/fs.h"
#include "quil_platform/mapped_file.h"

namespace quil_chunk_cache {
namespace {

constexpr std::string_view kLogTarget = "quil_chunk_cache::local_chunk_cache";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_platform::RawFile;
namespace fs = std::filesystem;
namespace blob = quil_noc::blob;

}  // namespace

namespace chunk_cache_local_chunk_cache {
namespace {

// Logs the message before moving it into the error, so a caller gets both with one return
// statement.
std::unexpected<Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(code, std::move(msg)));
}

// Looks at the entry itself and does not follow links, so a symbolic link counts as present even
// if its target is gone. The error code is filled by the left operand before the right one reads
// it, and an entry that cannot be examined counts as absent.
bool has_meta(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// A chunk being written by its holder: a zero-filled file of the chunk's length under
// a temporary name, mapped writable. It takes the chunk's name only when a flush finds
// it whole and its bytes match the id, so a chunk that was never (fully) written is
// never taken as stored; an uncommitted file is removed when the buffer goes.
class PendingChunkFile final : public ChunkBufferMut {
 public:
  // Builds the file in the order the mapping needs: open, grow to the chunk's length, then map
  // that many bytes. Nothing is renamed here; path is only remembered for flush.
  static Result<PendingChunkFile> create(fs::path tmp, fs::path path, const ChunkId& id) {
    // The temporary name is unique to this process and call; mapping needs read-write.
    auto file = RawFile::open(tmp, RawFile::Mode::ReadWriteCreate);
    if (!file)
      return fail(ErrorCode::IoError, fmt::format("create chunk file failed! file={}, {}", tmp.string(), file.error().message()));
    // Shared exit for failures after the file exists: it closes and removes the temporary file,
    // which no PendingChunkFile owns yet and whose destructor would therefore not clean it up.
    auto drop = [&](const std::string& why) {
      (void)file->close();
      std::error_code ec;
      fs::remove(tmp, ec);
      return fail(ErrorCode::IoError, fmt::format("create chunk file failed! file={}, {}", tmp.string(), why));
    };
    if (auto r = file->set_len(id.len()); !r) return drop(r.error().message());
    // The mapping stays valid after the file handle is closed, so the buffer holds no open handle
    // while it is being filled.
    auto map = quil_platform::Mapping::map(*file, size_t(id.len()), true);
    if (!map) return drop(map.error().message());
    (void)file->close();
    return PendingChunkFile(std::move(tmp), std::move(path), id, std::move(*map));
  }
  // The object is moved more than once on its way from create to the unique_ptr in new_chunk. Each
  // move must disarm the source, or its destructor would delete the file the new owner is still
  // writing.
  PendingChunkFile(PendingChunkFile&& o) noexcept
      : tmp_(std::move(o.tmp_)), path_(std::move(o.path_)), id_(o.id_), map_(std::move(o.map_)),
        data_len_(o.data_len_), committed_(o.committed_) {
    cursor_ = o.cursor_;
    o.committed_ = true;  // the moved-from buffer owns no file
  }
  ~PendingChunkFile() override {
    // True for a committed chunk, whose file must stay, and for a moved-from object, which owns
    // none.
    if (committed_) return;
    // The mapping is released before the file is removed, as Windows will not delete a file that
    // is still mapped.
    map_ = quil_platform::Mapping();
    std::error_code ec;
    fs::remove(tmp_, ec);
  }

  // Spans the whole mapped length, including zero bytes not yet written, whereas len and into_vec
  // stop at data_len_.
  std::span<const uint8_t> as_slice() const override { return map_.bytes(); }
  ChunkDescriptor descriptor() const override {
    // The path depends on the moment of the call: a descriptor taken before the commit names the
    // temporary file, which is gone once flush has renamed it.
    return {ChunkDescriptor::MMap{(committed_ ? path_ : tmp_).string(), uint32_t(data_len_)}};
  }
  uint64_t len() const override { return data_len_; }
  std::vector<uint8_t> into_vec() && override { return {map_.data(), map_.data() + data_len_}; }
  // Forgets the progress but not the bytes; the mapping keeps its contents until they are written
  // over.
  void reset() override { cursor_ = 0; data_len_ = 0; }
  // Writes as much as fits and returns that count, so a short count means the chunk is full. With
  // a length of 10 and the cursor at 8, five bytes give 2, and the next call gives 0. The early
  // return also keeps cap - cursor_ from wrapping below zero.
  size_t write(std::span<const uint8_t> src) override {
    const uint64_t cap = map_.size();
    if (cursor_ >= cap) return 0;
    const size_t n = size_t(std::min<uint64_t>(src.size(), cap - cursor_));
    if (n) std::memcpy(map_.data() + cursor_, src.data(), n);
    cursor_ += n;
    // data_len_ is a high-water mark: rewriting earlier bytes moves the cursor but does not shrink
    // it.
    data_len_ = std::max(data_len_, cursor_);
    return n;
  }
  // Flushes the mapping; once every byte is written and matches the id, the file is
  // renamed to the chunk's name (InvalidData when whole but not the chunk).
  Result<void> flush() override {
    if (auto r = map_.flush(); !r) {
      std::string msg = fmt::format("flush err {}", r.error().message());
      QLOG_ERROR("{}", msg);
      return std::unexpected(Error(ErrorCode::Failed, std::move(msg)));
    }
    // A partly written chunk returns success without being stored, so success from flush alone
    // does not mean the chunk exists. Once committed, further flushes only sync the mapping and do
    // not rename again.
    if (committed_ || data_len_ != map_.size()) return {};
    // The length is already known to match here, so this decides on the content. On a mismatch the
    // file keeps its temporary name, and the destructor removes it.
    const ChunkId got = calculate_id();
    if (got != id_)
      return fail(ErrorCode::InvalidData, fmt::format("mismatched chunk hash value! chunk={}, len={}, got={}",
                                                      id_.to_string(), id_.len(), got.to_string()));
    std::error_code ec;
    fs::rename(tmp_, path_, ec);
    // committed_ is still false after a failed rename, so a later flush tries again, and otherwise
    // the destructor removes the temporary file.
    if (ec)
      return fail(ErrorCode::IoError, fmt::format("put chunk to local file but flush failed! chunk={}, file={}, {}",
                                                  id_.to_string(), path_.string(), ec.message()));
    committed_ = true;
    return {};
  }

 protected:
  const uint8_t* data_start() const override { return map_.data(); }
  uint64_t data_len() const override { return data_len_; }

 private:
  PendingChunkFile(fs::path tmp, fs::path path, const ChunkId& id, quil_platform::Mapping map)
      : tmp_(std::move(tmp)), path_(std::move(path)), id_(id), map_(std::move(map)) {}
  fs::path tmp_;
  fs::path path_;
  ChunkId id_;
  quil_platform::Mapping map_;
  uint64_t data_len_ = 0;
  bool committed_ = false;
};

}  // namespace
}  // namespace chunk_cache_local_chunk_cache

// An empty isolate means the folder named default, the same folder an isolate spelled that way
// would name. The isolate is checked before any path is built from it, so a refused one creates
// nothing.
Result<std::unique_ptr<ChunkCache>> create_chunk_cache(const fs::path& base, const std::string& isolate) {
  constexpr std::string_view kLogTarget = "quil_chunk_cache";
  // The isolate names one folder; it never leads out of the cache.
  if (!isolate.empty() && !blob::is_plain_component(isolate)) {
    std::string msg = fmt::format("invalid chunk cache isolate! isolate={}", isolate);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  const fs::path dir = base / "chunk-cache" / (isolate.empty() ? std::string("default") : isolate);
  std::error_code ec;
  // The error code is judged only after create_directories has set it; an error from is_directory,
  // such as a missing path, just leads to the attempt to create the folder.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::string msg = fmt::format("create chunk cache local dir error! dir={}, {}", dir.string(), ec.message());
      QLOG_ERROR("{}", msg);
      return quil_base::err(ErrorCode::IoError, std::move(msg));
    }
  }
  return std::unique_ptr<ChunkCache>(std::make_unique<SingleDiskChunkCache>(dir));
}

// Maps an id to its path without checking that a file is there. The characters used for the two
// folders are cut from the end of the text: with 50 characters and taken at 6, the file name is
// the first 44. A folder that cannot be created is only logged, and the caller then fails when it
// opens its file.
fs::path SingleDiskChunkCache::get_file_path(const ChunkId& id, bool create_dir) const {
  const std::string t = id.to_base36();
  auto parts = blob::id_path_parts(t);
  const fs::path dir = root_ / parts.first / parts.second;
  if (create_dir && !chunk_cache_local_chunk_cache::has_meta(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) QLOG_ERROR("create dir failed! {}, {}", dir.string(), ec.message());
  }
  return dir / t.substr(0, t.size() - parts.taken);
}

Result<std::unique_ptr<ChunkBuffer>> SingleDiskChunkCache::get_chunk(const ChunkId& id, ChunkType type) {
  QLOG_DEBUG("SingleDiskChunkCache get_chunk {}", id.to_string());
  const fs::path path = get_file_path(id, false);
  // The fixer runs only when the file is missing under its present name. If it succeeds it has
  // moved the old file to this same path, so the code below carries on as if it had been there
  // from the start.
  if (!chunk_cache_local_chunk_cache::has_meta(path) && !fixer_.try_update(path, id)) {
    std::string msg = fmt::format("get chunk's file but not exist! chunk={}, file={}", id.to_string(), path.string());
    QLOG_WARN("{}", msg);
    return quil_base::err(ErrorCode::NotFound, std::move(msg));
  }
  if (type != kChunkTypeMem) {
    auto c = quil_chunk_lib::MMapChunk::open(path, std::nullopt);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::unique_ptr<ChunkBuffer>(std::make_unique<quil_chunk_lib::MMapChunk>(std::move(*c)));
  }
  // The read is capped at the largest length a chunk may have, so an oversized file cannot fill
  // memory.
  auto bytes = quil_platform::read_file_limited(path, ChunkId::kMaxLen);
  if (!bytes)
    return chunk_cache_local_chunk_cache::fail(ErrorCode::IoError, fmt::format("open chunk's file error! chunk={}, file={}, {}", id.to_string(),
                                                path.string(), bytes.error().message()));
  return std::unique_ptr<ChunkBuffer>(std::make_unique<quil_chunk_lib::MemChunk>(std::move(*bytes)));
}

// The folder is created up front because the temporary file is opened before anything else would
// need it. The returned buffer owns that file: dropping it without a completed flush leaves no
// chunk behind.
Result<std::unique_ptr<ChunkBufferMut>> SingleDiskChunkCache::new_chunk(const ChunkId& id) {
  const fs::path path = get_file_path(id, true);
  QLOG_INFO("new chunk {}", path.string());
  if (chunk_cache_local_chunk_cache::has_meta(path))
    return chunk_cache_local_chunk_cache::fail(ErrorCode::AlreadyExists, fmt::format("[{}:{}] file {} exist", __FILE__, __LINE__, path.string()));
  const fs::path tmp = quil_platform::fs::temp_file_path(path);
  QUIL_TRY(auto c, chunk_cache_local_chunk_cache::PendingChunkFile::create(tmp, path, id));
  return std::unique_ptr<ChunkBufferMut>(std::make_unique<chunk_cache_local_chunk_cache::PendingChunkFile>(std::move(c)));
}

Result<void> SingleDiskChunkCache::delete_chunk(const ChunkId& id) {
  const fs::path path = get_file_path(id, false);
  if (!chunk_cache_local_chunk_cache::has_meta(path)) return {};
  std::error_code ec;
  // remove reports a file that has vanished since the check by its return value and not through
  // the error code, so that case is a success as well.
  fs::remove(path, ec);
  if (ec)
    return chunk_cache_local_chunk_cache::fail(ErrorCode::IoError, fmt::format("remove chunk local cache file failed! chunk={}, file={}, {}",
                                                id.to_string(), path.string(), ec.message()));
  return {};
}

Result<void> SingleDiskChunkCache::put_chunk(const ChunkId& id, std::unique_ptr<ChunkBuffer> chunk) {
  const std::string ids = id.to_string();
  // A cheap test before any file is touched; a null chunk is reported with length 0. The copy loop
  // counts again, because the bytes read are what matters.
  if (!chunk || chunk->len() != id.len())
    return chunk_cache_local_chunk_cache::fail(ErrorCode::InvalidData, fmt::format("mismatched chunk length: chunk={}, expected={}, data={}", ids,
                                                    id.len(), chunk ? chunk->len() : 0));
  const fs::path path = get_file_path(id, true);
  if (chunk_cache_local_chunk_cache::has_meta(path)) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A stored file of the right length is accepted without hashing it, and the new buffer is not
    // read at all. This makes repeated puts of one chunk cheap.
    if (!ec && size == id.len()) {
      QLOG_INFO("put chunk but local file already exist! chunk={}, file={},", ids, path.string());
      return {};
    }
    // A file of another length is not this chunk: it is replaced below.
    QLOG_WARN("put chunk but local file is damaged, will replace! chunk={}, file={}, len={}", ids, path.string(),
              ec ? 0 : size);
  }

  // The bytes go to a temporary file beside the target, which is renamed over it once
  // its length and hash are verified and it is on the disk.
  const fs::path tmp = quil_platform::fs::temp_file_path(path);
  // CreateNew makes the open fail if the name is already taken, so a file left by someone else is
  // not overwritten.
  auto file = RawFile::open(tmp, RawFile::Mode::CreateNew);
  if (!file)
    return chunk_cache_local_chunk_cache::fail(ErrorCode::IoError, fmt::format("put chunk but open local file failed! chunk={}, file={}, {}", ids,
                                                path.string(), file.error().message()));
  // Used for every failure after the temporary file exists. A failed removal is only logged, so
  // the caller still receives the error that caused it.
  auto drop_tmp = [&] {
    (void)file->close();
    std::error_code ec;
    fs::remove(tmp, ec);
    if (ec) QLOG_ERROR("remove chunk local cache file failed! chunk={}, {}", ids, ec.message());
  };

  // The copy is a lambda so that its many early returns, including those inside QUIL_TRY, end up
  // in one place where the temporary file is dropped.
  Result<void> copied = [&]() -> Result<void> {
    // The buffer may have been read before it was handed over, so its position is put back to the
    // start.
    QUIL_TRY_VOID(chunk->seek(quil_chunk_lib::SeekFrom::Start(0)));
    std::vector<uint8_t> buf(kCopyBuffer);
    quil_base::crypto::Sha256Hasher hasher;
    uint64_t total = 0;
    for (;;) {
      QUIL_TRY(size_t n, chunk->read(buf));
      if (n == 0) break;
      // More bytes than the id names are refused before they are written.
      if (total + n > id.len())
        return chunk_cache_local_chunk_cache::fail(ErrorCode::InvalidData,
                    fmt::format("mismatched chunk length! chunk={}, len={}, got={}", ids, id.len(), total + n));
      // Hashing runs along with the writing, over the same blocks, so the chunk needs neither a
      // second pass nor to be in memory as a whole.
      hasher.update(std::span<const uint8_t>(buf.data(), n));
      total += n;
      if (auto w = file->write_all(std::span<const uint8_t>(buf.data(), n)); !w) {
        QLOG_ERROR("write chunk slice to file failed! chunk={}, slice bytes={}, file={}, {}", ids, n, path.string(),
                   w.error().message());
        return std::unexpected(Error::from_error_code(w.error()));
      }
    }
    // Catches a source that ends early; the check in the loop only covers one that runs too long.
    if (total != id.len())
      return chunk_cache_local_chunk_cache::fail(ErrorCode::InvalidData,
                  fmt::format("mismatched chunk length! chunk={}, len={}, got={}", ids, id.len(), total));
    // The id is rebuilt from the hash and the length, so one comparison covers both. The cast
    // comes after total has been found equal to the length in the id.
    const ChunkId got(hasher.finish(), uint32_t(total));
    if (got != id)
      return chunk_cache_local_chunk_cache::fail(ErrorCode::InvalidData,
                  fmt::format("mismatched chunk hash value! chunk={}, len={}, got={}", ids, id.len(), got.to_string()));
    return {};
  }();
  if (!copied) {
    drop_tmp();
    return copied;
  }

  // The order matters: the bytes are synced and the file closed before the rename. Renamed first,
  // the chunk's name could survive a crash while its contents did not, and the length check above
  // would then accept it.
  auto synced = file->sync();
  if (synced) synced = file->close();
  std::error_code rename_ec;
  if (synced) {
    fs::rename(tmp, path, rename_ec);
    // A rename error is folded into synced, so sync, close and rename failures share one cleanup
    // and one message.
    if (rename_ec) synced = std::unexpected(rename_ec);
  }
  if (!synced) {
    drop_tmp();
    return chunk_cache_local_chunk_cache::fail(ErrorCode::IoError, fmt::format("put chunk to local file but flush failed! chunk={}, file={}, {}", ids,
                                                path.string(), synced.error().message()));
  }
  QLOG_INFO("put chunk to local file complete! chunk={}, file={}", ids, path.string());
  return {};
}

// Compares lengths only and does not hash, so it stays cheap. If the size cannot be read, the
// answer is false with a log entry and not an error.
Result<bool> SingleDiskChunkCache::exist(const ChunkId& id) {
  const fs::path path = get_file_path(id, false);
  if (!chunk_cache_local_chunk_cache::has_meta(path)) return false;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    QLOG_ERROR("read file {} meta err.{}", path.string(), ec.message());
    return false;
  }
  return size == id.len();
}

Result<ChunkDescriptor> SingleDiskChunkCache::get_chunk_file(const ChunkId& id, ChunkType type) {
  QLOG_DEBUG("SingleDiskChunkCache get_chunk {}", id.to_string());
  const fs::path path = get_file_path(id, false);
  if (!chunk_cache_local_chunk_cache::has_meta(path)) {
    std::string msg = fmt::format("local chunk file not exists! chunk={}, file={}", id.to_string(), path.string());
    QLOG_WARN("{}", msg);
    return quil_base::err(ErrorCode::NotFound, std::move(msg));
  }
  // For the mapped kind nothing is opened here: the descriptor carries the path, and the length is
  // left unset for whoever maps the file.
  if (type != kChunkTypeMem) return ChunkDescriptor{ChunkDescriptor::MMap{path.string(), std::nullopt}};
  auto bytes = quil_platform::read_file_limited(path, ChunkId::kMaxLen);
  if (!bytes)
    return chunk_cache_local_chunk_cache::fail(ErrorCode::IoError, fmt::format("open local chunk file failed! chunk={}, file={}, {}", id.to_string(),
                                                path.string(), bytes.error().message()));
  return ChunkDescriptor{ChunkDescriptor::Mem{std::move(*bytes)}};
}

// Moves a chunk stored under the older naming to new_path and tells whether it did. False means
// either that there is no such file or that the move failed; get_chunk answers NotFound to both.
bool OldBase36ChunkFixer::try_update(const fs::path& new_path, const ChunkId& id) const {
  constexpr std::string_view kLogTarget = "quil_chunk_cache::old_base36";
  const std::string old_text = blob::old_base36_text(id.to_base36());
  // The old file name is the old text without its last six characters, so a text of 50 leaves 44.
  // The text must have at least six, as the subtraction is unsigned.
  const fs::path old_path = root_ / blob::old_folders(old_text) / old_text.substr(0, old_text.size() - 6);
  if (!chunk_cache_local_chunk_cache::has_meta(old_path)) return false;
  QLOG_INFO("will update chunk file for error base36's bug! chunk={}, {} -> {}", id.to_string(), old_path.string(),
            new_path.string());
  const fs::path dir = new_path.parent_path();
  std::error_code ec;
  // get_chunk asks for the path without creating folders, so the target folder may not exist yet
  // and rename would fail without it.
  if (!chunk_cache_local_chunk_cache::has_meta(dir)) {
    fs::create_directories(dir, ec);
    if (ec) QLOG_ERROR("create dir for chunk error! path={}, {}", dir.string(), ec.message());
  }
  // A failed folder creation is logged above but does not end the attempt; rename sets the error
  // code anew, and it alone decides the result.
  fs::rename(old_path, new_path, ec);
  if (ec) {
    QLOG_ERROR("move chunk file error! object={}, {} -> {}, {}", id.to_string(), old_path.string(), new_path.string(),
               ec.message());
    return false;
  }
  return true;
}

}  // namespace quil_chunk_cache
