// The decoders of the meta chain's records over outside bytes: transaction bodies, whole
// transactions, view replies, receipts, saved objects, events and both block forms, the
// whole objects those records carry (Device, People, SimpleGroup, Org, UnionAccount,
// File, Contract, DeviceGroup, TaggedValue) and the descriptors that travel alone with
// their own context (Device, File, Block, NftList). The
// first byte picks the decoder; the rest is its input. What decodes and can be measured
// again must encode into exactly its measured size, and its encoding must survive a
// second decode and encode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/standard_objects.h"
#include "quil_base_meta/block.h"
#include "quil_base_meta/view.h"

using namespace quil_base;
using namespace quil_base_meta;

namespace {

[[noreturn]] void fail() { std::abort(); }

// Measures and encodes; the encode must fill exactly the measured size. Nothing when
// the value cannot be measured.
template <class T>
std::optional<std::vector<uint8_t>> encode(const T& v) {
  auto n = codec::raw_measure(v);
  if (!n) return std::nullopt;
  std::vector<uint8_t> out(*n);
  auto tail = codec::raw_encode(v, codec::Region(out));
  if (!tail || !tail->empty()) fail();
  return out;
}

template <class T>
void round_trip(codec::Input in) {
  auto d = codec::raw_decode<T>(in);
  if (!d) return;
  if (d->second.size() > in.size()) fail();
  // A decoded value may hold what cannot be written again (a descriptor decoded without
  // its key); such a value must refuse at the measure, not later.
  const auto first = encode(d->first);
  if (!first) return;
  // Decoders accept some forms that are written back in one canonical form (a long
  // VarSize, an option byte other than 0 and 1, a key index on a key-sourced
  // signature); from that form on, decode and encode must agree byte for byte.
  auto again = codec::raw_decode<T>(codec::Input(*first));
  if (!again || !again->second.empty()) fail();
  const auto second = encode(again->first);
  if (!second || *second != *first) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const codec::Input in(data + 1, size - 1);
  namespace o = quil_base::objects;
  switch (data[0] % 27) {
    case 0: round_trip<MetaTxBody>(in); break;
    case 1: round_trip<MetaTx>(in); break;
    case 2: round_trip<TxDescContent>(in); break;
    case 3: round_trip<ViewResponse>(in); break;
    case 4: round_trip<TxReceipt>(in); break;
    case 5: round_trip<TxReceiptBase>(in); break;
    case 6: round_trip<SavedMetaObject>(in); break;
    case 7: round_trip<Block>(in); break;
    case 8: round_trip<VersionedBlock>(in); break;
    case 9: round_trip<MetaEventRecord>(in); break;
    case 10: round_trip<NftInfo>(in); break;
    case 11: round_trip<VersionedBlockBodyContent>(in); break;
    case 12: round_trip<VersionedBlockDescContent>(in); break;
    case 13: round_trip<o::Device>(in); break;
    case 14: round_trip<o::People>(in); break;
    case 15: round_trip<o::SimpleGroup>(in); break;
    case 16: round_trip<o::Org>(in); break;
    case 17: round_trip<o::UnionAccount>(in); break;
    case 18: round_trip<o::File>(in); break;
    case 19: round_trip<o::Contract>(in); break;
    case 20: round_trip<DeviceGroup>(in); break;
    case 21: round_trip<TaggedValue>(in); break;
    case 22: round_trip<o::DeviceDesc>(in); break;
    case 23: round_trip<o::FileDesc>(in); break;
    case 24: round_trip<BlockDesc>(in); break;
    case 25: round_trip<NftListDesc>(in); break;
    default: round_trip<ViewRequest>(in); break;
  }
  return 0;
}
