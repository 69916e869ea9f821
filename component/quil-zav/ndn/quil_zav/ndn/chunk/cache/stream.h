#pragma once
// `ChunkStreamCache`: the bytes of one chunk in a raw cache, cut into pieces of 1416
// bytes, with the set of pieces received. Two views are kept apart, because pieces
// arrive from peers whose raw data is not authenticated:
//   - received indices (`indices`): what the decoder stored; `lost_indices` and the
//     decoder's answers work on it;
//   - readable pieces: what `exists`, `wait_exists`, `sync_try_read` and the encoders
//     serve. A chunk loaded whole from the local store is readable at once; a chunk
//     assembled from pieces turns readable only when every piece is in and the id
//     computed over the raw cache equals the chunk's id. A mismatch drops every
//     received piece, so the chunk is fetched again and nothing unverified is read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn::chunk::cache {

using channel::ChunkCodingDesc;
using channel::IndexRange;
using channel::PieceDesc;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ChunkId;
using raw_cache::RawCache;

class ChunkEncoder;

// The piece size of the stream coding.
inline constexpr uint32_t kPieceSize = static_cast<uint32_t>(channel::kPieceMaxPayload);

// ceil(len / range); 0 for an empty chunk. `range` must not be 0.
uint32_t piece_count(uint64_t len, uint32_t range);
// Byte range [first, second) of piece `index` of a chunk of `len` bytes, pieces of
// `range` bytes; the last piece ends at `len`. The index must be below the count.
std::pair<uint64_t, uint64_t> piece_bytes(uint32_t index, uint32_t range, uint64_t len);

struct PushIndexResult {
  bool valid = false;     // the index lies below the set's end
  bool exists = false;    // it was already present
  bool finished = false;  // the set is complete afterwards
  std::string to_string() const;
  friend bool operator==(const PushIndexResult&, const PushIndexResult&) = default;
};

// A set of indices below `end` kept as ascending, disjoint, non-touching half-open
// ranges.
class IndexRanges {
 public:
  explicit IndexRanges(uint32_t end) : end_(end) {}

  // Adds [a, b) (clamped to `end`). An empty range or one starting at or past `end`
  // changes nothing and is not valid.
  PushIndexResult push(uint32_t a, uint32_t b);
  // The same answer as `push` without changing the set.
  PushIndexResult test(uint32_t a, uint32_t b) const;
  // Exactly [0, end) is held (an empty set with end 0 counts as finished).
  bool finished() const;
  bool contains(uint32_t index) const;
  // Every index of [a, b) is held (clamped to `end`; an empty range is).
  bool covers(uint32_t a, uint32_t b) const;

  uint32_t end() const { return end_; }
  const std::vector<IndexRange>& ranges() const { return ranges_; }

 private:
  uint32_t end_;
  std::vector<IndexRange> ranges_;
};

// What a receiver is missing inside a coding range: the last present index in sending
// order (none when nothing in the range is present) and the gaps.
struct LostIndices {
  std::optional<uint32_t> max_index;
  std::vector<IndexRange> lost;
  friend bool operator==(const LostIndices&, const LostIndices&) = default;
};

// Completes with an error when a wait is to stop.
using AbortOperation = asio::awaitable<Error>;

class ChunkStreamCache : public std::enable_shared_from_this<ChunkStreamCache> {
 public:
  static std::shared_ptr<ChunkStreamCache> create(ChunkId chunk);
  ~ChunkStreamCache();

  const ChunkId& chunk() const { return chunk_; }
  uint32_t piece_count() const { return count_; }
  // "ChunkStreamCache{chunk:<id>}"
  std::string to_string() const;

  // Installs the raw cache, once (ErrorState "loaded" after). `finished`: the raw cache
  // holds the whole chunk from a trusted store, so every piece is present and readable.
  Result<void> load(bool finished, std::shared_ptr<RawCache> raw);
  // The raw cache could not be allocated: pieces are refused with OutOfLimit.
  void load_failed_out_of_limit();
  // Hashes the received prefix in the background on `ex` while pieces still arrive, so
  // the push that completes the chunk hashes only the rest. Without it the whole chunk
  // is hashed by that push. Set before pieces arrive.
  void set_hash_executor(asio::any_io_executor ex);

  // Whether the piece is readable. OutOfLimit (empty message) at or above the count.
  Result<bool> exists(uint32_t index) const;
  // Waits until the piece is readable or `abort` completes first (its error).
  asio::awaitable<Result<void>> wait_exists(uint32_t index, std::function<AbortOperation()> abort);
  // Copies readable bytes of a piece from `offset_in_piece` on; 0 bytes for an index
  // out of range, NotFound "not exists" for a piece not readable.
  Result<size_t> sync_try_read(const PieceDesc& desc, size_t offset_in_piece, std::span<uint8_t> buf);
  // Stores a received piece. A desc other than Range(index < count, 1416) or bytes
  // shorter than the piece answer valid = false and store nothing. The push that
  // completes the chunk checks its id: a mismatch drops every received piece and fails
  // InvalidData "chunk hash mismatch".
  Result<PushIndexResult> push_piece_data(const PieceDesc& desc, std::span<const uint8_t> bytes);
  // Bytes stored by received pieces (the completing one included).
  uint64_t downloaded() const;
  // Received-index view: what is missing of [start, end) (clamped to the count);
  // absent when every index is received or nothing in the range is missing.
  std::optional<LostIndices> lost_indices(uint32_t start, uint32_t end, int32_t step) const;
  // Received-index view: nothing of [start, end) is missing (lost_indices absent), found
  // without building the list.
  bool received_all(uint32_t start, uint32_t end) const;
  // Whether the whole chunk is readable.
  bool readable() const;
  std::shared_ptr<RawCache> raw_cache() const;

  // An encoder over this cache; the desc must be a filled Stream with |step| 1416.
  Result<std::shared_ptr<ChunkEncoder>> create_encoder(const ChunkCodingDesc& desc);

 private:
  explicit ChunkStreamCache(ChunkId chunk);
  Result<bool> verify(const std::shared_ptr<RawCache>& raw) const;
  // Under `hash_mu_`: feeds the running hash with pieces [hashed_pieces_, upto) read
  // back from `raw`; every one of them must be received.
  Result<void> hash_upto_locked(const std::shared_ptr<RawCache>& raw, uint32_t upto);
  // The background step: hashes the received prefix as it stands.
  void hash_prefix();
  // The number of pieces received from index 0 on without a gap.
  uint32_t received_prefix_locked() const;

  const ChunkId chunk_;
  const uint32_t count_;
  // Serialises stores: a piece is tested, written, recorded and (last) verified by one
  // push at a time, so no write can land on bytes after they were verified.
  std::mutex push_mu_;
  // The running hash of pieces [0, hashed_pieces_), fed in the background. A received
  // piece is never written again, so bytes once hashed stay what they were. Lock order:
  // push_mu_, hash_mu_, mu_.
  std::mutex hash_mu_;
  quil_base::crypto::Sha256Hasher hasher_;
  // Written under `hash_mu_`; atomic so a push can read it without the lock.
  std::atomic<uint32_t> hashed_pieces_{0};
  std::optional<asio::any_io_executor> hash_ex_;
  std::atomic<bool> hash_posted_{false};
  // The stores' writer, made by the first push (under `push_mu_`).
  std::unique_ptr<raw_cache::SyncWriteWithSeek> writer_;
  mutable std::shared_mutex mu_;
  IndexRanges indices_;
  std::shared_ptr<RawCache> raw_;
  bool out_of_limit_ = false;
  bool readable_ = false;
  uint64_t downloaded_ = 0;
  std::map<uint32_t, types::WaiterList> waiters_;
};

}  // namespace quil_zav::ndn::chunk::cache
