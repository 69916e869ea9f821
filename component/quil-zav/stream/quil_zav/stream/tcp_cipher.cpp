#include "quil_zav/stream/tcp_cipher.h"

namespace quil_zav::stream {

using quil_base::crypto::AesKey;
namespace aes_lanes = quil_base::crypto::aes_lanes;

TcpRecordCipher::TcpRecordCipher(const AesKey& key, bool use_cpu)
    : key_(key), accelerated_(use_cpu && aes_lanes::available()) {}

bool TcpRecordCipher::encrypt(std::span<const Record> records) const {
  if (accelerated_) return key_.encrypt_many(records).has_value();
  const aes_lanes::ScopedOff library_path;
  for (const auto& r : records) {
    const size_t padded = AesKey::padded_len(r.len);
    if (!key_.encrypt(std::span<const uint8_t>(r.src, r.len), std::span<uint8_t>(r.out, padded), r.len)) return false;
  }
  return true;
}

}  // namespace quil_zav::stream
