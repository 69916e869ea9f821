// Feeds arbitrary bytes to the package decoders as a box decoder does: the first one
// with decode_first (or, under a caller's context, every one with decode_merged), the
// rest with decode_merged, sharing one merge context and one box version.
// Byte 0 picks the context (empty, seeded from an SnCall with or without its peer_info)
// and byte 1 the starting box version. Whatever decodes must re-encode, and the
// re-encoding must decode to the same packages and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package.h"

namespace {
using namespace quil_zav;
using namespace quil_zav::protocol;
using quil_base::codec::Input;
using quil_base::codec::Region;

struct Seeds {
  std::optional<MergeContext> bare;
  std::optional<MergeContext> with_peer;
};

const Seeds& seeds() {
  static const Seeds s = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    auto key = quil_base::crypto::PrivateKey::generate_secp256k1().public_key();
    auto make = [&](uint8_t tag) {
      const uint8_t label[1] = {tag};
      auto dev = quil_base::objects::object_impl::device_new(std::nullopt,
                                                             quil_base::objects::UniqueId::from_bytes_padded(label),
                                                             {}, {}, {}, key, quil_base::objects::Area{}, 0)
                     .build();
      return SharedDevice::make(std::move(dev)).value();
    };
    SnCall call{.seq = TempSeq(7), .sn_peer_id = make(1).id(), .to_peer_id = make(2).id(),
                .from_peer_id = make(3).id(), .send_time = 1000};
    Seeds out;
    out.bare = MergeContext::from(call);
    call.peer_info = make(3);
    out.with_peer = MergeContext::from(call);
    return out;
  }();
  return s;
}

std::optional<std::vector<DynamicPackage>> decode_box(Input in, const MergeContext* seed, uint8_t version) {
  MergeContext ctx = seed ? *seed : MergeContext();
  std::vector<DynamicPackage> out;
  while (!in.empty()) {
    auto d = (out.empty() && !seed) ? DynamicPackage::decode_first(in, ctx, version)
                                    : DynamicPackage::decode_merged(in, ctx, version);
    if (!d) return std::nullopt;
    // The rest is a suffix of the input, shorter than it.
    if (d->second.size() >= in.size() || d->second.data() + d->second.size() != in.data() + in.size()) std::abort();
    out.push_back(std::move(d->first));
    in = d->second;
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode_box(const std::vector<DynamicPackage>& pkgs, const MergeContext* seed,
                                               size_t room) {
  MergeContext ctx = seed ? *seed : MergeContext();
  PackageEncodeContext ectx{ctx, nullptr};
  std::vector<uint8_t> buf(room);
  Region rest(buf);
  for (size_t i = 0; i < pkgs.size(); ++i) {
    auto r = pkgs[i].encode(rest, ectx, seed != nullptr || i > 0);
    if (!r) return std::nullopt;
    rest = *r;
  }
  buf.resize(buf.size() - rest.size());
  return buf;
}

// A decoded SessionData keeps the flags word of the wire; its send_time bit says only
// whether the value was repeated.
DynamicPackage normal(DynamicPackage p) {
  if (p.cmd_code() == PackageCommand::SessionData) p.as_mut<SessionData>().flags &= uint16_t(~0x0040);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const MergeContext* seed = nullptr;
  switch (data[0] % 3) {
    case 1: seed = &*seeds().bare; break;
    case 2: seed = &*seeds().with_peer; break;
    default: seed = nullptr;
  }
  (void)seeds();
  const uint8_t version = data[1];
  Input in(data + 2, size - 2);
  auto first = decode_box(in, seed, version);
  if (!first) return 0;
  // Re-encoding never needs more room than a device per field could take.
  auto bytes = encode_box(*first, seed, in.size() * 2 + 65536);
  if (!bytes) std::abort();
  auto second = decode_box(*bytes, seed, version);
  if (!second || second->size() != first->size()) std::abort();
  for (size_t i = 0; i < first->size(); ++i)
    if (!(normal((*first)[i]) == normal((*second)[i]))) std::abort();
  auto again = encode_box(*second, seed, bytes->size() + 65536);
  if (!again || *again != *bytes) std::abort();
  for (const auto& p : *first) (void)p.to_string();
  return 0;
}
