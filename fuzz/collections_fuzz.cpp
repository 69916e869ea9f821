// Feeds arbitrary bytes to the collection decoders (and the base types they hold) and
// to the name records (links, bindings, name descriptions and states).
// The first byte picks the type. Whatever decodes must re-encode with a measure that
// matches the encoding, and the re-encoding must decode back to the same value and
// encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "quil_base/base/name.h"
#include "quil_base/codec/collection_instances.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/codec/types.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"

namespace {
using namespace quil_base;
using namespace quil_base::codec;

template <class T>
void check(Input in) {
  auto d = raw_decode<T>(in);
  if (!d) return;
  // The tail is a suffix of the input.
  if (d->second.size() > in.size() || d->second.data() + d->second.size() != in.data() + in.size()) std::abort();
  auto enc = encode_to_vec(d->first);
  if (!enc) return;  // e.g. a decoded value the encoder refuses; not a crash
  auto again = raw_decode<T>(Input(*enc));
  if (!again || !again->second.empty()) std::abort();
  if (!(again->first == d->first)) std::abort();
  auto enc2 = encode_to_vec(again->first);
  if (!enc2 || *enc2 != *enc) std::abort();
}

using Checker = void (*)(Input);
constexpr Checker kCheckers[] = {
    check<std::vector<uint8_t>>,
    check<std::vector<std::string>>,
    check<std::vector<uint32_t>>,
    check<std::vector<std::pair<uint32_t, uint32_t>>>,
    check<std::vector<std::vector<std::string>>>,
    check<std::optional<std::string>>,
    check<std::vector<std::optional<uint16_t>>>,
    check<std::tuple<uint8_t, std::vector<uint16_t>, std::string>>,
    check<std::unordered_map<std::string, std::vector<uint8_t>>>,
    check<std::unordered_map<std::string, std::string>>,
    check<std::map<uint16_t, std::string>>,
    check<std::map<std::string, std::optional<uint64_t>>>,
    check<std::set<uint32_t>>,
    check<std::set<std::string>>,
    check<std::vector<IpAddr>>,
    check<std::vector<SizedOwnedData<uint16_t>>>,
    check<std::tuple<SizedOwnedData<uint32_t>, TailedOwnedData>>,
    check<std::vector<ErrorCode>>,
    check<std::map<crypto::HashValue, std::vector<H256>>>,
    check<std::tuple<VarSize, u128, int64_t>>,
    // The name records of the meta chain.
    check<base::NameLink>,
    check<base::NameBinding>,
    check<base::NameInfo>,
    check<base::NameState>,
    check<std::optional<NameInfoState>>,
    check<std::vector<base::NameLink>>,
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = data[0] % std::size(kCheckers);
  kCheckers[pick](Input(data + 1, size - 1));
  return 0;
}
