// The chunk manager's binary records over outside bytes: the set reply the client
// decodes (65 bytes, a device id first, the rest ignored), and the get and set
// requests the test peers decode. What decodes must encode back to the bytes it came
// from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_chunk_client/chunk_client.h"

namespace {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

using namespace quil_chunk_client;

template <class T>
void check_prefix(const T& value, std::span<const uint8_t> in, size_t rest) {
  auto bytes = quil_base::codec::encode_to_vec(value);
  FUZZ_CHECK(bytes.has_value());
  FUZZ_CHECK(bytes->size() + rest == in.size());
  FUZZ_CHECK(std::equal(bytes->begin(), bytes->end(), in.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);

  auto resp = ChunkSetResponse::raw_decode(in);
  if (resp) {
    FUZZ_CHECK(size >= ChunkSetResponse::kSize);
    FUZZ_CHECK(resp->second.size() == size - ChunkSetResponse::kSize);
    FUZZ_CHECK(resp->first.device_id.obj_type_code() == quil_base::objects::DeviceId::expected_code());
    check_prefix(resp->first, in, resp->second.size());
  } else {
    FUZZ_CHECK(size < ChunkSetResponse::kSize ||
               quil_base::objects::ObjectId::from_bytes(in.first<32>()).obj_type_code() !=
                   quil_base::objects::DeviceId::expected_code());
  }

  auto get = ChunkGetRequest::raw_decode(in);
  FUZZ_CHECK(get.has_value() == (size >= ChunkGetRequest::kSize));
  if (get) check_prefix(get->first, in, get->second.size());

  auto set = chunk_set_seq_decode(in);
  if (set) {
    FUZZ_CHECK(set->first.data.size() + 68 + set->second.size() == size);
    check_prefix(set->first, in, set->second.size());
  }
  return 0;
}
