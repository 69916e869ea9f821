#pragma once
// `Sha256State`: a streaming SHA-256 whose state is a plain value (it can be copied to
// keep a point to go back to), and `update_both`, which feeds the same bytes to two
// such states in one pass.
//
// Hashing is a chain: each 64-byte block waits for the one before it, and the
// processor's SHA unit spends most of a block waiting on the previous round. Two
// independent chains side by side, one round of each in turn, keep it busy: two
// digests of the same bytes cost little more than one. A download that checks every
// piece against its own hash and the whole against another uses this to read its
// bytes once for both. OpenSSL's digests (Sha256Hasher, the one SHA-256 elsewhere)
// run one chain per call, which is why this pairing has code of its own.
//
// With the processor's SHA instructions the blocks go through them; without, through
// a portable implementation. Both give the FIPS 180-4 digest.
//
//   Sha256State piece, whole;
//   update_both(piece, whole, bytes);
//   if (piece.finish() != expected) ...
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quil_base/crypto/hash.h"

namespace quil_base::crypto {

class Sha256State {
 public:
  Sha256State() : Sha256State(true) {}
  // `use_cpu` false: always the portable path (for tests of it).
  explicit Sha256State(bool use_cpu);

  void update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the state then starts over empty.
  HashValue finish();
  // Bytes fed since the start (or the last finish).
  uint64_t len() const { return total_; }
  // True when the processor's SHA instructions do the work.
  bool accelerated() const { return accelerated_; }

  // Feeds `data` to `a` and to `b` (two different states, at any offsets of their own),
  // the blocks both take from it side by side. The same digests as a.update(data) and
  // b.update(data).
  friend void update_both(Sha256State& a, Sha256State& b, std::span<const uint8_t> data);

 private:
  static constexpr size_t kBlock = 64;
  // Completes a partly filled block from the front of `data`; the bytes taken. Takes
  // nothing when no block is partly filled.
  size_t top_up(std::span<const uint8_t> data);
  // Whole blocks straight from `data`, the rest into the partial block (which is empty).
  void absorb(std::span<const uint8_t> data);
  void reset();

  std::array<uint32_t, 8> h_{};
  std::array<uint8_t, kBlock> partial_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
  bool accelerated_ = false;
};

}  // namespace quil_base::crypto
