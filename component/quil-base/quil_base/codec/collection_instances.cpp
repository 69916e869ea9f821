/*
 * Emits the single definition of each codec form in the header's list, which other units see as
 * extern templates, plus a big-endian u64 helper.
 */
#include "quil_base/codec/collection_instances.h"

namespace quil_base::codec {

std::vector<uint8_t> u64_to_vec(uint64_t v) {
  std::vector<uint8_t> out(sizeof v);
  detail::store_be<uint64_t>(out.data(), v);
  return out;
}

}  // namespace quil_base::codec

#define QUIL_COLLECTION_INSTANTIATE(T) template struct ::quil_base::codec::RawCodec<T>;
QUIL_COLLECTION_FORMS(QUIL_COLLECTION_INSTANTIATE)
#undef QUIL_COLLECTION_INSTANTIATE
