#include "quil_zav/protocol/common.h"

#include <array>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/protocol/detail/codec_macros.h"
#include "quil_zav/protocol/detail/text.h"
#include "quil_zav/protocol/package.h"

namespace quil_zav::protocol {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::protocol::common";

using quil_base::ErrorCode;
namespace dt = quil_base::base;

std::string key_text(const AesKey& k) { return k.mix_hash().to_string(); }

using detail::debug_opt_device;
using detail::debug_opt_list;
using detail::opt_text;

Exchange exchange_of(TempSeq seq, const DeviceId& to, const SharedDevice& from, uint64_t send_time,
                     std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return Exchange{.sequence = seq,
                  .to_device_id = to,
                  .from_device_desc = from,
                  .mix_key = std::move(mix_key),
                  .send_time = send_time,
                  .seq_key_sign = Signature::default_value(),
                  .key_encrypted = std::move(key_encrypted)};
}
}  // namespace

// ---- Exchange ----
//   1 sequence          TempSeq    mergeable 0x0001 "sequence"
//   2 to_device_id      DeviceId   mergeable 0x0002 "to_device_id"
//   3 send_time         u64        mergeable 0x0004 "send_time"
//   4 seq_key_sign      Signature  flagged   0x0008
//   5 from_device_desc  Device     mergeable 0x0010 "device_desc"
//   6 mix_key           AesKey     mergeable 0x0020 "mix_key"

Exchange Exchange::from(const SynTunnel& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return exchange_of(first.sequence, first.to_device_id, first.from_device_desc, first.send_time,
                     std::move(key_encrypted), std::move(mix_key));
}

Result<Exchange> Exchange::from(const SnCall& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  if (!first.peer_info) return quil_base::err(ErrorCode::InvalidParam, "sn call without peer_info cannot open a key");
  return exchange_of(first.seq, first.sn_peer_id, *first.peer_info, first.send_time, std::move(key_encrypted),
                     std::move(mix_key));
}

Exchange Exchange::from(const SnPing& first, const SharedDevice& local_device, std::vector<uint8_t> key_encrypted,
                        AesKey mix_key) {
  return exchange_of(first.seq, first.sn_peer_id, local_device, first.send_time, std::move(key_encrypted),
                     std::move(mix_key));
}

Exchange Exchange::from(const TcpSynConnection& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return exchange_of(first.sequence, first.to_device_id, first.from_device_desc, dt::time::node_time_now(),
                     std::move(key_encrypted), std::move(mix_key));
}

Exchange Exchange::from(const TcpAckConnection& first, const DeviceId& remote, std::vector<uint8_t> key_encrypted,
                        AesKey mix_key) {
  return exchange_of(first.sequence, remote, first.to_device_desc, dt::time::node_time_now(),
                     std::move(key_encrypted), std::move(mix_key));
}

Exchange Exchange::from(const SynProxy& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return exchange_of(first.seq, first.to_device_id, first.from_device_desc, dt::time::node_time_now(),
                     std::move(key_encrypted), std::move(mix_key));
}

Result<Region> Exchange::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", sequence, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", to_device_id, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", send_time, 0x0004, merged));
  ZAV_PUT(encode_field_flagged(st, rest, seq_key_sign, 0x0008));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", from_device_desc, 0x0010, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "mix_key", mix_key, 0x0020, merged));
  return write_package_flags(st, buf);
}

Result<Decoded<Exchange>> Exchange::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(sequence, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x0001, merged));
  ZAV_GET(to, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x0002, merged));
  ZAV_GET(send_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", 0x0004, merged));
  ZAV_GET(sign, decode_field_flagged<Signature>(st, rest, "Exchange.seq_key_sign", 0x0008));
  ZAV_GET(from, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x0010, merged));
  ZAV_GET(mix_key, decode_field_mergeable<AesKey>(st, rest, "mix_key", 0x0020, merged));
  return Decoded<Exchange>{Exchange{.sequence = sequence,
                                    .to_device_id = to,
                                    .from_device_desc = std::move(from),
                                    .mix_key = std::move(mix_key),
                                    .send_time = send_time,
                                    .seq_key_sign = std::move(sign),
                                    .key_encrypted = {}},
                           rest};
}

std::string Exchange::to_string() const {
  return "Exchange:{sequence:" + sequence.debug_string() + ", to_device_id:" + to_device_id.to_string() +
         ", from_device_desc:" + from_device_desc.id().to_string() + ", mix_key:" + key_text(mix_key) + "}";
}

quil_base::crypto::HashValue sign_hash_of(TempSeq sequence, const ObjectId& to_device_id, uint64_t send_time,
                                          std::span<const uint8_t> key_encrypted) {
  std::array<uint8_t, 44> head{};
  // Fixed-width values into a buffer of their exact size: cannot fail.
  auto r = quil_base::codec::raw_encode(sequence.value, Region(head));
  r = to_device_id.raw_encode(*r);
  (void)quil_base::codec::raw_encode(send_time, *r);
  quil_base::crypto::Sha256Hasher h;
  h.update(head);
  h.update(key_encrypted);
  return h.finish();
}

quil_base::crypto::HashValue sign_hash(const Exchange& e) {
  return sign_hash_of(e.sequence, e.to_device_id.object_id(), e.send_time, e.key_encrypted);
}

Result<void> sign_package(Exchange& e, const quil_base::crypto::Signer& signer) {
  const auto hash = sign_hash(e);
  QUIL_TRY(auto sig, signer.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)));
  e.seq_key_sign = std::move(sig);
  return {};
}

bool verify_package(const Exchange& e, const DeviceId& local) {
  const quil_base::crypto::Verifier verifier(e.from_device_desc.device().desc.public_key);
  const auto hash = sign_hash(e);
  if (!verifier.verify(hash.as_slice(), e.seq_key_sign)) {
    QLOG_DEBUG("{} signature does not verify", e.to_string());
    return false;
  }
  return e.to_device_id == local;
}

// ---- SynTunnel ----
//   1 protocol_version  u8        mandatory
//   2 stack_version     u32       mandatory
//   3 to_device_id      DeviceId  mergeable 0x0001 "to_device_id"
//   4 sequence          TempSeq   mergeable 0x0002 "sequence"
//   5 from_device_desc  Device    mergeable 0x0004 "device_desc"
//   6 send_time         u64       mergeable 0x0008 "send_time"

Result<Region> SynTunnel::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, protocol_version, 0));
  ZAV_PUT(encode_field_flagged(st, rest, stack_version, 0));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", to_device_id, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", sequence, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", from_device_desc, 0x0004, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", send_time, 0x0008, merged));
  return write_package_flags(st, buf);
}

Result<Decoded<SynTunnel>> SynTunnel::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(pv, decode_field_flagged<uint8_t>(st, rest, "SynTunnel.protocol_version", kMandatory));
  ZAV_GET(sv, decode_field_flagged<uint32_t>(st, rest, "SynTunnel.stack_version", kMandatory));
  ZAV_GET(to, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x0001, merged));
  ZAV_GET(sequence, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x0002, merged));
  ZAV_GET(from, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x0004, merged));
  ZAV_GET(send_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", 0x0008, merged));
  return Decoded<SynTunnel>{SynTunnel{.protocol_version = pv,
                                      .stack_version = sv,
                                      .sequence = sequence,
                                      .to_device_id = to,
                                      .from_device_desc = std::move(from),
                                      .send_time = send_time},
                            rest};
}

std::string SynTunnel::to_string() const {
  return "SynTunnel:{sequence:" + sequence.debug_string() + ", to_device_id:" + to_device_id.to_string() +
         ", from_device_desc:" + from_device_desc.id().to_string() + "}";
}

// ---- AckTunnel ----
//   1 protocol_version  u8       mandatory
//   2 stack_version     u32      mandatory
//   3 sequence          TempSeq  mergeable 0x0001 "sequence"
//   4 result            u8       flagged   0x0002
//   5 send_time         u64      mergeable 0x0004 "send_time"
//   6 mtu               u16      flagged   0x0008
//   7 to_device_desc    Device   mergeable 0x0010 "device_desc"

Result<Region> AckTunnel::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, protocol_version, 0));
  ZAV_PUT(encode_field_flagged(st, rest, stack_version, 0));
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", sequence, 0x0001, merged));
  ZAV_PUT(encode_field_flagged(st, rest, result, 0x0002));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", send_time, 0x0004, merged));
  ZAV_PUT(encode_field_flagged(st, rest, mtu, 0x0008));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", to_device_desc, 0x0010, merged));
  return write_package_flags(st, buf);
}

Result<Decoded<AckTunnel>> AckTunnel::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(pv, decode_field_flagged<uint8_t>(st, rest, "AckTunnel.protocol_version", kMandatory));
  ZAV_GET(sv, decode_field_flagged<uint32_t>(st, rest, "AckTunnel.stack_version", kMandatory));
  ZAV_GET(sequence, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x0001, merged));
  ZAV_GET(result, decode_field_flagged<uint8_t>(st, rest, "AckTunnel.result", 0x0002));
  ZAV_GET(send_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", 0x0004, merged));
  ZAV_GET(mtu, decode_field_flagged<uint16_t>(st, rest, "AckTunnel.mtu", 0x0008));
  ZAV_GET(dev, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x0010, merged));
  return Decoded<AckTunnel>{AckTunnel{.protocol_version = pv,
                                      .stack_version = sv,
                                      .sequence = sequence,
                                      .result = result,
                                      .send_time = send_time,
                                      .mtu = mtu,
                                      .to_device_desc = std::move(dev)},
                            rest};
}

std::string AckTunnel::debug_string() const {
  return dt::DebugStruct("AckTunnel")
      .field("protocol_version", protocol_version)
      .field("stack_version", stack_version)
      .field("sequence", sequence.debug_string())
      .field("result", result)
      .field("send_time", send_time)
      .field("mtu", mtu)
      .field("to_device_desc", to_device_desc.device().debug_string())
      .finish();
}

// ---- SnCall ----
//   1 protocol_version        u8            mandatory
//   2 stack_version           u32           mandatory
//   3 seq                     TempSeq       mergeable 0x0001 "sequence"
//   4 sn_peer_id              DeviceId      mergeable 0x0002 "sn_device_id"
//   5 to_peer_id              DeviceId      mergeable 0x0004 "to_device_id"
//   6 from_peer_id            DeviceId      mergeable 0x0008 "from_device_id"
//   7 reverse_endpoint_array  Endpoint list tagged optional 0x0010
//   8 active_pn_list          DeviceId list tagged optional 0x0020
//   9 peer_info               Device        optional mergeable 0x0040 "device_desc"
//  10 send_time               u64           mergeable 0x0080 "send_time"
//  11 payload                 u16 + bytes   flagged 0x0100
//   - extra_flag              bit 0x0200 only

Result<Region> SnCall::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, protocol_version, 0));
  ZAV_PUT(encode_field_flagged(st, rest, stack_version, 0));
  ZAV_PUT(encode_field_mergeable(st, rest, "sequence", seq, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "sn_device_id", sn_peer_id, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", to_peer_id, 0x0004, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "from_device_id", from_peer_id, 0x0008, merged));
  ZAV_PUT(encode_field_flagged(st, rest, reverse_endpoint_array, 0x0010));
  ZAV_PUT(encode_field_flagged(st, rest, active_pn_list, 0x0020));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", peer_info, 0x0040, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", send_time, 0x0080, merged));
  ZAV_PUT(encode_field_flagged(st, rest, payload, 0x0100));
  if (extra_flag) st.flags |= kExtraFlag;
  return write_package_flags(st, buf);
}

Result<Decoded<SnCall>> SnCall::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(pv, decode_field_flagged<uint8_t>(st, rest, "SnCall.protocol_version", kMandatory));
  ZAV_GET(sv, decode_field_flagged<uint32_t>(st, rest, "SnCall.stack_version", kMandatory));
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "sequence", 0x0001, merged));
  ZAV_GET(sn, decode_field_mergeable<DeviceId>(st, rest, "sn_device_id", 0x0002, merged));
  ZAV_GET(to, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x0004, merged));
  ZAV_GET(from, decode_field_mergeable<DeviceId>(st, rest, "from_device_id", 0x0008, merged));
  ZAV_GET(eps, decode_field_flagged<std::optional<std::vector<Endpoint>>>(st, rest, "SnCall.reverse_endpoint_array",
                                                                           0x0010));
  ZAV_GET(pns, decode_field_flagged<std::optional<std::vector<DeviceId>>>(st, rest, "SnCall.active_pn_list", 0x0020));
  ZAV_GET(peer, decode_field_mergeable<std::optional<SharedDevice>>(st, rest, "device_desc", 0x0040, merged));
  ZAV_GET(send_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", 0x0080, merged));
  ZAV_GET(payload, decode_field_flagged<SizedOwnedData>(st, rest, "SnCall.payload", 0x0100));
  return Decoded<SnCall>{SnCall{.protocol_version = pv,
                                .stack_version = sv,
                                .seq = seq,
                                .sn_peer_id = sn,
                                .to_peer_id = to,
                                .from_peer_id = from,
                                .reverse_endpoint_array = std::move(eps),
                                .active_pn_list = std::move(pns),
                                .peer_info = std::move(peer),
                                .send_time = send_time,
                                .payload = std::move(payload),
                                .extra_flag = (st.flags & kExtraFlag) != 0},
                         rest};
}

std::string SnCall::to_string() const {
  return "SnCall:{seq:" + seq.debug_string() + ", sn_peer_id:" + sn_peer_id.to_string() +
         ", to_peer_id:" + to_peer_id.to_string() + ", from_peer_id:" + from_peer_id.to_string() +
         ", reverse_endpoint_array:" + debug_opt_list(reverse_endpoint_array) +
         ", active_pn_list:" + debug_opt_list(active_pn_list) + ", peer_info:" + (peer_info ? "true" : "false") +
         ", payload:" + std::to_string(payload.data.size()) + "}";
}

MergeContext MergeContext::from(const SnCall& call) {
  MergeContext m;
  m.set<uint32_t>("sequence", call.seq.value);
  m.set<DeviceId>("to_device_id", call.to_peer_id);
  m.set<DeviceId>("from_device_id", call.from_peer_id);
  m.set<uint64_t>("send_time", call.send_time);
  if (call.peer_info) m.set<SharedDevice>("device_desc", *call.peer_info);
  return m;
}

// ---- SnPing ----
//   1 protocol_version  u8                    mandatory
//   2 stack_version     u32                   mandatory
//   3 seq               TempSeq               mergeable 0x0001 "seq"
//   4 sn_peer_id        DeviceId              mergeable 0x0002 "to_device_id"
//   5 from_peer_id      DeviceId              optional mergeable 0x0004 "from_device_id"
//   6 peer_info         Device                optional mergeable 0x0008 "device_desc"
//   7 send_time         u64                   mergeable 0x0010 "send_time"
//   8 contract_id       ObjectId              optional 0x0020
//   9 receipt           ReceiptWithSignature  optional 0x0040

Result<Region> SnPing::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, protocol_version, 0));
  ZAV_PUT(encode_field_flagged(st, rest, stack_version, 0));
  ZAV_PUT(encode_field_mergeable(st, rest, "seq", seq, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", sn_peer_id, 0x0002, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "from_device_id", from_peer_id, 0x0004, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", peer_info, 0x0008, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "send_time", send_time, 0x0010, merged));
  ZAV_PUT(encode_field_optional(st, rest, contract_id, 0x0020));
  ZAV_PUT(encode_field_optional(st, rest, receipt, 0x0040));
  return write_package_flags(st, buf);
}

Result<Decoded<SnPing>> SnPing::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(pv, decode_field_flagged<uint8_t>(st, rest, "SnPing.protocol_version", kMandatory));
  ZAV_GET(sv, decode_field_flagged<uint32_t>(st, rest, "SnPing.stack_version", kMandatory));
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "seq", 0x0001, merged));
  ZAV_GET(sn, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x0002, merged));
  ZAV_GET(from, decode_field_mergeable<std::optional<DeviceId>>(st, rest, "from_device_id", 0x0004, merged));
  ZAV_GET(peer, decode_field_mergeable<std::optional<SharedDevice>>(st, rest, "device_desc", 0x0008, merged));
  ZAV_GET(send_time, decode_field_mergeable<uint64_t>(st, rest, "send_time", 0x0010, merged));
  ZAV_GET(contract, decode_field_optional<ObjectId>(st, rest, 0x0020));
  ZAV_GET(receipt, decode_field_optional<ReceiptWithSignature>(st, rest, 0x0040));
  return Decoded<SnPing>{SnPing{.protocol_version = pv,
                                .stack_version = sv,
                                .seq = seq,
                                .sn_peer_id = sn,
                                .from_peer_id = from,
                                .peer_info = std::move(peer),
                                .send_time = send_time,
                                .contract_id = contract,
                                .receipt = std::move(receipt)},
                         rest};
}

std::string SnPing::debug_string() const {
  return dt::DebugStruct("SnPing")
      .field("protocol_version", protocol_version)
      .field("stack_version", stack_version)
      .field("seq", seq.debug_string())
      .field("sn_peer_id", sn_peer_id.to_string())
      .field("from_peer_id", opt_text(from_peer_id.has_value(), from_peer_id ? from_peer_id->to_string() : ""))
      .field("peer_info", debug_opt_device(peer_info))
      .field("send_time", send_time)
      .field("contract_id", opt_text(contract_id.has_value(), contract_id ? contract_id->to_string() : ""))
      .field("receipt", opt_text(receipt.has_value(), receipt ? receipt->debug_string() : ""))
      .finish();
}

// ---- SynProxy ----
//   1 protocol_version   u8        mandatory
//   2 stack_version      u32       mandatory
//   3 seq                TempSeq   mergeable 0x0001 "seq"
//   4 to_device_id       DeviceId  mergeable 0x0002 "to_device_id"
//   5 to_peer_timestamp  u64       flagged   0x0004
//   6 from_device_desc   Device    mergeable 0x0008 "device_desc"
//   7 mix_key            AesKey    flagged   0x0010

Result<Region> SynProxy::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_PUT(encode_field_flagged(st, rest, protocol_version, 0));
  ZAV_PUT(encode_field_flagged(st, rest, stack_version, 0));
  ZAV_PUT(encode_field_mergeable(st, rest, "seq", seq, 0x0001, merged));
  ZAV_PUT(encode_field_mergeable(st, rest, "to_device_id", to_device_id, 0x0002, merged));
  ZAV_PUT(encode_field_flagged(st, rest, to_peer_timestamp, 0x0004));
  ZAV_PUT(encode_field_mergeable(st, rest, "device_desc", from_device_desc, 0x0008, merged));
  ZAV_PUT(encode_field_flagged(st, rest, mix_key, 0x0010));
  return write_package_flags(st, buf);
}

Result<Decoded<SynProxy>> SynProxy::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_GET(pv, decode_field_flagged<uint8_t>(st, rest, "SynProxy.protocol_version", kMandatory));
  ZAV_GET(sv, decode_field_flagged<uint32_t>(st, rest, "SynProxy.stack_version", kMandatory));
  ZAV_GET(seq, decode_field_mergeable<TempSeq>(st, rest, "seq", 0x0001, merged));
  ZAV_GET(to, decode_field_mergeable<DeviceId>(st, rest, "to_device_id", 0x0002, merged));
  ZAV_GET(ts, decode_field_flagged<uint64_t>(st, rest, "SynProxy.to_peer_timestamp", 0x0004));
  ZAV_GET(from, decode_field_mergeable<SharedDevice>(st, rest, "device_desc", 0x0008, merged));
  ZAV_GET(mix_key, decode_field_flagged<AesKey>(st, rest, "SynProxy.mix_key", 0x0010));
  return Decoded<SynProxy>{SynProxy{.protocol_version = pv,
                                    .stack_version = sv,
                                    .seq = seq,
                                    .to_device_id = to,
                                    .from_device_desc = std::move(from),
                                    .to_peer_timestamp = ts,
                                    .mix_key = std::move(mix_key)},
                           rest};
}

std::string SynProxy::to_string() const {
  return "SynProxy:{sequence:" + seq.debug_string() + ", to:" + to_device_id.to_string() +
         ", from:" + from_device_desc.id().to_string() + ", mix_key:" + key_text(mix_key) + "}";
}

}  // namespace quil_zav::protocol
