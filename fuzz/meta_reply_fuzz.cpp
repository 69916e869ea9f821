// The meta client's reply decoding over outside text: hex, the result record's tag, and
// the value types the client asks for (nonce, committed id, view answer). The first byte
// picks the value type; the rest is the reply body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_meta_lib/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<uint8_t> scratch;
  switch (data[0] % 3) {
    case 0: (void)quil_meta_lib::MetaClient::decode_response<int64_t>(text, scratch); break;
    case 1: (void)quil_meta_lib::MetaClient::decode_response<quil_meta_lib::TxId>(text, scratch); break;
    default: (void)quil_meta_lib::MetaClient::decode_response<quil_base_meta::ViewResponse>(text, scratch); break;
  }
  return 0;
}
