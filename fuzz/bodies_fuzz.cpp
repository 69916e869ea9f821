// Every decoder of the standard object contents and body messages, over outside bytes.
// The first byte picks the decoder; the rest is its input. What decodes must encode
// again and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/archive_file_meta.h"
#include "quil_base/objects/contract_content.h"
#include "quil_base/objects/device_content.h"
#include "quil_base/objects/diff_content.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/file_content.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_map_content.h"
#include "quil_base/objects/people_content.h"
#include "quil_base/objects/tx_content.h"
#include "quil_base/objects/typeless_desc.h"
#include "quil_base/objects/union_account_content.h"

using namespace quil_base;
using namespace quil_base::objects;

namespace {

// The stand-alone descriptor form a transaction caller embeds, over the typeless
// descriptor (the typed ones belong to the named-object layer).
template <uint16_t ObjType>
struct StandaloneDesc {
  TypelessObjectDesc desc;
  Result<size_t> raw_measure(const codec::Purpose& p) const {
    NamedObjectContext ctx(ObjType, 0);
    QUIL_TRY(auto n, desc.raw_measure_with_context(ctx, p));
    return NamedObjectContext::kRawSize + n;
  }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p) const {
    NamedObjectContext ctx(ObjType, 0);
    QUIL_TRY(auto n, desc.raw_measure_with_context(ctx, p));
    if (buf.size() < NamedObjectContext::kRawSize + n) return err(Error(ErrorVariant::OutOfLimit, "short"));
    QUIL_TRY(buf, ctx.raw_encode(buf));
    return desc.raw_encode_with_context(buf, ctx, p);
  }
  static Result<codec::Decoded<StandaloneDesc>> raw_decode(codec::Input buf) {
    QUIL_TRY(auto ctx, NamedObjectContext::raw_decode(buf));
    QUIL_TRY(auto d, TypelessObjectDesc::raw_decode_with_context(ctx.second, ctx.first));
    // The stand-alone form of a caller kind carries that kind's obj_type.
    d.first.obj_type = ObjType;
    return codec::Decoded<StandaloneDesc>{StandaloneDesc{std::move(d.first)}, d.second};
  }
  Result<ObjectId> calculate_id() const { return desc.calculate_id(); }
  friend bool operator==(const StandaloneDesc&, const StandaloneDesc&) = default;
};
using Caller = TxCallerOf<StandaloneDesc<2>, StandaloneDesc<1>, StandaloneDesc<3>, StandaloneDesc<6>>;
using TxDesc = TxDescContentOf<Caller>;

[[noreturn]] void fail() { std::abort(); }

// Encodes into a buffer of the measured size; the encode must fill it exactly.
template <class T>
std::vector<uint8_t> encode(const T& v, const codec::Purpose& p = std::nullopt) {
  auto n = codec::raw_measure(v, p);
  if (!n) fail();
  std::vector<uint8_t> out(*n);
  auto tail = codec::raw_encode(v, codec::Region(out), p);
  if (!tail || !tail->empty()) fail();
  return out;
}

// Decodes; when that works, the value must survive an encode and a second decode.
template <class T>
void round_trip(codec::Input in) {
  auto d = codec::raw_decode<T>(in);
  if (!d) return;
  if (d->second.size() > in.size()) fail();
  const auto bytes = encode(d->first);
  auto again = codec::raw_decode<T>(bytes);
  if (!again || !again->second.empty() || !(again->first == d->first)) fail();
}

template <class T>
void decode_only(codec::Input in) {
  auto d = codec::raw_decode<T>(in);
  if (d && d->second.size() > in.size()) fail();
}

void dir_desc(codec::Input in) {
  auto d = DirDescContent::raw_decode(in);
  if (!d) return;
  round_trip<DirDescContent>(in);
  const auto hash = encode(d->first, codec::EncodePurpose::Hash);
  if (hash.size() != DirDescContent::kHashFormSize) fail();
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
  switch (data[0] % 20) {
    case 0: round_trip<DeviceBodyContent>(in); break;
    case 1: round_trip<PeopleBodyContent>(in); break;
    case 2: round_trip<SimpleGroupBodyContent>(in); break;
    case 3: round_trip<OrgBodyContent>(in); break;
    case 4: round_trip<FileBodyContent>(in); break;
    case 5: decode_only<DirBodyContent>(in); break;
    case 6: round_trip<TxBodyContent>(in); break;
    case 7: round_trip<ContractBodyContent>(in); break;
    case 8: decode_only<ObjectArchiveFileMeta>(in); break;
    case 9: round_trip<DeviceDescContent>(in); break;
    case 10: round_trip<FileDescContent>(in); break;
    case 11: dir_desc(in); break;
    case 12: round_trip<DiffDescContent>(in); break;
    case 13: round_trip<UnionAccountDescContent>(in); break;
    case 14: round_trip<TxDesc>(in); break;
    case 15: round_trip<CoinOrTokenId>(in); break;
    case 16: round_trip<ContractDescContent>(in); break;
    case 17: round_trip<ProofOfServiceDescContent>(in); break;
    case 18: round_trip<ProofOfServiceBodyContent>(in); break;
    default: round_trip<ObjectMapDescContent>(in); break;
  }
  return 0;
}
