#pragma once
// The stream coding of a chunk cache: `StreamEncoder` turns a cache into `PieceData`
// packages (pieces start..end-1 of a filled Stream desc, ascending for step > 0 and
// descending otherwise) and re-queues what the receiver reports lost;
// `StreamDecoder` stores received pieces and reports what is still missing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quil_zav/ndn/chunk/cache/stream.h"

namespace quil_zav::ndn::chunk::cache {

using channel::PieceData;

// The encoder's queue of indices still to send: merged half-open ranges inside
// [start, end), popped from the front (step >= 1) or the back (step < 1).
class PendingIndexQueue {
 public:
  PendingIndexQueue(uint32_t start, uint32_t end, int32_t step);

  std::optional<uint32_t> peek() const;
  void pop();
  // Adds [a, b) clamped to [start, end); empty or inverted ranges change nothing.
  // True when the queue changed.
  bool add(uint32_t a, uint32_t b);
  // Back to the whole range; true when that changed the queue.
  bool reset();

  const std::vector<IndexRange>& ranges() const { return ranges_; }

 private:
  std::vector<IndexRange> ranges_;
  int32_t step_;
  uint32_t start_, end_;
};

class ChunkEncoder {
 public:
  virtual ~ChunkEncoder() = default;
  virtual std::shared_ptr<ChunkEncoder> clone_as_encoder() = 0;
  virtual const ChunkId& chunk() const = 0;
  virtual const ChunkCodingDesc& desc() const = 0;
  // Writes one whole PieceData package into `buf` and returns its length; 0 when
  // nothing can be sent now (queue empty, next piece not readable yet).
  virtual Result<size_t> next_piece(TempSeq session_id, std::span<uint8_t> buf) = 0;
  virtual bool reset() = 0;
  // Re-queues the lost ranges and everything past the receiver's maximum in sending
  // order; true when the queue changed.
  virtual bool merge(uint32_t max_index, const std::vector<IndexRange>& lost_index) = 0;
};

class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  virtual std::shared_ptr<ChunkDecoder> clone_as_decoder() = 0;
  virtual const ChunkId& chunk() const = 0;
  virtual const ChunkCodingDesc& desc() const = 0;
  // What is still missing of the desc's range (for a PieceControl).
  virtual std::optional<LostIndices> require_index() const = 0;
  virtual Result<PushIndexResult> push_piece_data(const PieceData& piece) = 0;
};

class StreamEncoder final : public ChunkEncoder, public std::enable_shared_from_this<StreamEncoder> {
 public:
  // The desc must be a filled Stream with |step| equal to the piece size
  // (InvalidParam otherwise).
  static Result<std::shared_ptr<StreamEncoder>> create(std::shared_ptr<ChunkStreamCache> cache,
                                                       const ChunkCodingDesc& desc);

  std::shared_ptr<ChunkEncoder> clone_as_encoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return cache_->chunk(); }
  const ChunkCodingDesc& desc() const override { return desc_; }
  Result<size_t> next_piece(TempSeq session_id, std::span<uint8_t> buf) override;
  bool reset() override;
  bool merge(uint32_t max_index, const std::vector<IndexRange>& lost_index) override;
  std::vector<IndexRange> queued() const;
  // "StreamEncoder{chunk:<id>,desc:<desc>}"
  std::string to_string() const;

 private:
  StreamEncoder(std::shared_ptr<ChunkStreamCache> cache, ChunkCodingDesc desc, uint32_t start, uint32_t end,
                int32_t step)
      : cache_(std::move(cache)), desc_(std::move(desc)), start_(start), end_(end), step_(step),
        queue_(start, end, step) {}
  const std::shared_ptr<ChunkStreamCache> cache_;
  const ChunkCodingDesc desc_;
  const uint32_t start_, end_;
  const int32_t step_;
  mutable std::mutex mu_;
  std::unique_ptr<raw_cache::SyncReadWithSeek> reader_;
  PendingIndexQueue queue_;
};

class StreamDecoder final : public ChunkDecoder, public std::enable_shared_from_this<StreamDecoder> {
 public:
  // The desc must be a filled Stream with |step| equal to the piece size.
  static Result<std::shared_ptr<StreamDecoder>> create(ChunkId chunk, const ChunkCodingDesc& desc,
                                                       std::shared_ptr<ChunkStreamCache> cache);

  std::shared_ptr<ChunkDecoder> clone_as_decoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return chunk_; }
  const ChunkCodingDesc& desc() const override { return desc_; }
  std::optional<LostIndices> require_index() const override;
  // Pieces of another chunk, not Range(index in [start, end), |step|), or shorter than
  // the piece answer valid = false and are not stored.
  Result<PushIndexResult> push_piece_data(const PieceData& piece) override;
  // "StreamDecoder{chunk:<id>}"
  std::string to_string() const;

 private:
  StreamDecoder(ChunkId chunk, ChunkCodingDesc desc, std::shared_ptr<ChunkStreamCache> cache, uint32_t start,
                uint32_t end, int32_t step)
      : chunk_(chunk), desc_(std::move(desc)), cache_(std::move(cache)), start_(start), end_(end), step_(step) {}
  const ChunkId chunk_;
  const ChunkCodingDesc desc_;
  const std::shared_ptr<ChunkStreamCache> cache_;
  const uint32_t start_, end_;
  const int32_t step_;
};

}  // namespace quil_zav::ndn::chunk::cache
