#include "quil_zav/protocol/common.h"

#include <array>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/protocol/detail/codec_macros.h"
#include "quil_zav/protocol/detail/fields.h"
#include "quil_zav/protocol/detail/text.h"
#include "quil_zav/protocol/package.h"

namespace quil_zav::protocol {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::protocol::common";

}  // namespace

using quil_base::ErrorCode;
namespace dt = quil_base::base;
using detail::debug_opt_list;

namespace protocol_common {
namespace {
std::string key_text(const AesKey& k) { return k.mix_hash().to_string(); }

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
}  // namespace protocol_common

// ---- Exchange: its wire form is ZAV_EXCHANGE_WIRE (common.h) ----

Exchange Exchange::from(const SynTunnel& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return protocol_common::exchange_of(first.sequence, first.to_device_id, first.from_device_desc, first.send_time,
                     std::move(key_encrypted), std::move(mix_key));
}

Result<Exchange> Exchange::from(const SnCall& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  if (!first.peer_info) return quil_base::err(ErrorCode::InvalidParam, "sn call without peer_info cannot open a key");
  return protocol_common::exchange_of(first.seq, first.sn_peer_id, *first.peer_info, first.send_time, std::move(key_encrypted),
                     std::move(mix_key));
}

Exchange Exchange::from(const SnPing& first, const SharedDevice& local_device, std::vector<uint8_t> key_encrypted,
                        AesKey mix_key) {
  return protocol_common::exchange_of(first.seq, first.sn_peer_id, local_device, first.send_time, std::move(key_encrypted),
                     std::move(mix_key));
}

Exchange Exchange::from(const TcpSynConnection& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return protocol_common::exchange_of(first.sequence, first.to_device_id, first.from_device_desc, dt::time::node_time_now(),
                     std::move(key_encrypted), std::move(mix_key));
}

Exchange Exchange::from(const TcpAckConnection& first, const DeviceId& remote, std::vector<uint8_t> key_encrypted,
                        AesKey mix_key) {
  return protocol_common::exchange_of(first.sequence, remote, first.to_device_desc, dt::time::node_time_now(),
                     std::move(key_encrypted), std::move(mix_key));
}

Exchange Exchange::from(const SynProxy& first, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  return protocol_common::exchange_of(first.seq, first.to_device_id, first.from_device_desc, dt::time::node_time_now(),
                     std::move(key_encrypted), std::move(mix_key));
}

Result<Region> Exchange::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_ENCODE_FIELDS(ZAV_EXCHANGE_WIRE)
  return write_package_flags(st, buf);
}

Result<Decoded<Exchange>> Exchange::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_DECODE_FIELDS(Exchange, ZAV_EXCHANGE_WIRE)
  // The members' order differs from the wire's.
  return Decoded<Exchange>{Exchange{.sequence = sequence,
                                    .to_device_id = std::move(to_device_id),
                                    .from_device_desc = std::move(from_device_desc),
                                    .mix_key = std::move(mix_key),
                                    .send_time = send_time,
                                    .seq_key_sign = std::move(seq_key_sign),
                                    .key_encrypted = {}},
                           rest};
}

std::string Exchange::to_string() const {
  return "Exchange:{sequence:" + sequence.debug_string() + ", to_device_id:" + to_device_id.to_string() +
         ", from_device_desc:" + from_device_desc.id().to_string() + ", mix_key:" + protocol_common::key_text(mix_key) + "}";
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

// ---- SynTunnel: its wire form is ZAV_SYN_TUNNEL_WIRE (common.h) ----

Result<Region> SynTunnel::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_ENCODE_FIELDS(ZAV_SYN_TUNNEL_WIRE)
  return write_package_flags(st, buf);
}

Result<Decoded<SynTunnel>> SynTunnel::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_DECODE_FIELDS(SynTunnel, ZAV_SYN_TUNNEL_WIRE)
  // The members' order differs from the wire's.
  return Decoded<SynTunnel>{SynTunnel{.protocol_version = protocol_version,
                                      .stack_version = stack_version,
                                      .sequence = sequence,
                                      .to_device_id = std::move(to_device_id),
                                      .from_device_desc = std::move(from_device_desc),
                                      .send_time = send_time},
                            rest};
}

std::string SynTunnel::to_string() const {
  return "SynTunnel:{sequence:" + sequence.debug_string() + ", to_device_id:" + to_device_id.to_string() +
         ", from_device_desc:" + from_device_desc.id().to_string() + "}";
}

// ---- AckTunnel ----

ZAV_KIND_CODEC(AckTunnel, ZAV_ACK_TUNNEL_FIELDS)
ZAV_KIND_DEBUG(AckTunnel, ZAV_ACK_TUNNEL_FIELDS)

// ---- SnCall: the fields, then extra_flag as the kExtraFlag bit alone ----

Result<Region> SnCall::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_ENCODE_FIELDS(ZAV_SN_CALL_FIELDS)
  if (extra_flag) st.flags |= kExtraFlag;
  return write_package_flags(st, buf);
}

Result<Decoded<SnCall>> SnCall::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_DECODE_FIELDS(SnCall, ZAV_SN_CALL_FIELDS)
  SnCall out{ZAV_DECODED_FIELDS(ZAV_SN_CALL_FIELDS)};
  out.extra_flag = (st.flags & kExtraFlag) != 0;
  return Decoded<SnCall>{std::move(out), rest};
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

ZAV_KIND_CODEC(SnPing, ZAV_SN_PING_FIELDS)
ZAV_KIND_DEBUG(SnPing, ZAV_SN_PING_FIELDS)

// ---- SynProxy: its wire form is ZAV_SYN_PROXY_WIRE (common.h) ----

Result<Region> SynProxy::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  ZAV_ENCODE_BEGIN;
  ZAV_ENCODE_FIELDS(ZAV_SYN_PROXY_WIRE)
  return write_package_flags(st, buf);
}

Result<Decoded<SynProxy>> SynProxy::decode(Input buf, MergeContext& ctx, bool merged) {
  ZAV_DECODE_BEGIN;
  ZAV_DECODE_FIELDS(SynProxy, ZAV_SYN_PROXY_WIRE)
  // The members' order differs from the wire's.
  return Decoded<SynProxy>{SynProxy{.protocol_version = protocol_version,
                                    .stack_version = stack_version,
                                    .seq = seq,
                                    .to_device_id = std::move(to_device_id),
                                    .from_device_desc = std::move(from_device_desc),
                                    .to_peer_timestamp = to_peer_timestamp,
                                    .mix_key = std::move(mix_key)},
                           rest};
}

std::string SynProxy::to_string() const {
  return "SynProxy:{sequence:" + seq.debug_string() + ", to:" + to_device_id.to_string() +
         ", from:" + from_device_desc.id().to_string() + ", mix_key:" + protocol_common::key_text(mix_key) + "}";
}

}  // namespace quil_zav::protocol
