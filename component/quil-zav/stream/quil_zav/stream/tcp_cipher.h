#pragma once
// `TcpRecordCipher`: encrypts the records of a TCP stream batch several at a time.
//
// Each record is its own AES-256-CBC run from the key's fixed initial vector, so the
// records of a batch do not depend on one another: `AesKey::encrypt_many` runs up to
// eight of them side by side on the processor's AES instructions, and every record's
// bytes are exactly those of a CBC encryption of it alone (PKCS#7 padding included).
// With no AES instructions on the processor the records go one by one through the
// crypto library.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quil_base/crypto/aes_key.h"

namespace quil_zav::stream {

class TcpRecordCipher {
 public:
  // `len` plaintext bytes at `src` become AesKey::padded_len(len) ciphertext bytes at
  // `out`. `src` and `out` are the same bytes or do not overlap; records do not overlap.
  using Record = quil_base::crypto::AesRecord;
  // Records handed to one `encrypt` call at most (the widest interleave).
  static constexpr size_t kLanes = quil_base::crypto::aes_lanes::kLanes;

  // `use_cpu` false: always the crypto library's one-by-one path (for tests of it).
  explicit TcpRecordCipher(const quil_base::crypto::AesKey& key, bool use_cpu = true);

  // Encrypts every record. False only when the cipher fails (the records' outputs are
  // then undefined).
  bool encrypt(std::span<const Record> records) const;
  // True when the processor's AES instructions do the work.
  bool accelerated() const { return accelerated_; }

 private:
  quil_base::crypto::AesKey key_;
  bool accelerated_ = false;
};

}  // namespace quil_zav::stream
