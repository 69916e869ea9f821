#pragma once
// `TcpRecordCipher`: encrypts the records of a TCP stream batch several at a time.
//
// Each record is its own AES-256-CBC run from the key's fixed initial vector, so the
// records of a batch do not depend on one another. One CBC run is a chain: each block
// waits for the block before it, and the processor's AES unit spends most of its time
// waiting on the previous round. Running up to eight records side by side, one block of
// each per round, keeps the unit busy; every record's bytes are exactly those of a
// CBC encryption of it alone (PKCS#7 padding included).
//
// With no AES instructions on the processor the records go one by one through
// `AesKey::encrypt`. The round keys are zeroed when the cipher goes away.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quil_base/crypto/aes_key.h"

namespace quil_zav::stream {

class TcpRecordCipher {
 public:
  // `len` plaintext bytes at `src` become AesKey::padded_len(len) ciphertext bytes at
  // `out`. `src` and `out` are the same bytes or do not overlap; records do not overlap.
  struct Record {
    const uint8_t* src = nullptr;
    uint8_t* out = nullptr;
    size_t len = 0;
  };
  // Records handed to one `encrypt` call at most (the widest interleave).
  static constexpr size_t kLanes = 8;

  // `use_cpu` false: always the one-by-one path (for tests of it).
  explicit TcpRecordCipher(const quil_base::crypto::AesKey& key, bool use_cpu = true);
  TcpRecordCipher(const TcpRecordCipher& o);
  TcpRecordCipher& operator=(const TcpRecordCipher& o);
  ~TcpRecordCipher();

  // Encrypts every record. False only when the fallback cipher fails (the records'
  // outputs are then undefined).
  bool encrypt(std::span<const Record> records) const;
  // True when the processor's AES instructions do the work.
  bool accelerated() const { return accelerated_; }

 private:
  void expand(bool use_cpu);

  quil_base::crypto::AesKey key_;
  bool accelerated_ = false;
  // 15 round keys of AES-256, then the initial vector.
  alignas(16) std::array<uint8_t, 16 * 16> schedule_{};
};

}  // namespace quil_zav::stream
