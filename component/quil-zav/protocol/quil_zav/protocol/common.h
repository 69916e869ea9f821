#pragma once
// The exchange and the five versioned package kinds: Exchange (0), SynTunnel (1),
// AckTunnel (2), SnCall (32), SnPing (36), SynProxy (80).
//
// Every kind offers the same codec pair: encode (first or merged position in its box)
// into the caller's buffer, returning the unwritten rest, and decode (first or merged
// position) from the bytes after the command byte, returning the package and the rest.
// Each kind's wire form is its field list (detail/fields.h), in wire order, with the
// fields' bits and merge keys; the codec and the debug text are made from it.
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/codec/types.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/objects/object_id.h"
#include "quil_zav/protocol/detail/fields.h"
#include "quil_zav/protocol/package_command.h"
#include "quil_zav/protocol/shared_device.h"
#include "quil_zav/protocol/receipt.h"
#include "quil_zav/types.h"

namespace quil_zav::protocol {

class MergeContext;
struct PackageEncodeContext;

using quil_base::Result;
using quil_base::base::Endpoint;
using quil_base::codec::Decoded;
using quil_base::codec::Input;
using quil_base::codec::Region;
using quil_base::crypto::AesKey;
using quil_base::crypto::Signature;
using quil_base::objects::ObjectId;
using SizedOwnedData = quil_base::codec::SizedOwnedData<uint16_t>;
using quil_base::codec::TailedOwnedData;

// The two mandatory fields every versioned kind starts with.
#define ZAV_VERSION_FIELDS(X)           \
  X(FLAG, uint8_t, protocol_version, 0) \
  X(FLAG, uint32_t, stack_version, 0)

struct SynTunnel;
struct SnCall;
struct SnPing;
struct SynProxy;
struct TcpSynConnection;
struct TcpAckConnection;

struct Exchange {
  static constexpr PackageCommand kCmd = PackageCommand::Exchange;

  TempSeq sequence{};
  DeviceId to_device_id;
  SharedDevice from_device_desc;
  AesKey mix_key{};
  uint64_t send_time = 0;
  Signature seq_key_sign;
  // The encrypted session key. Never a field: the box codecs carry it as the box's key
  // block, so a freshly decoded Exchange has it empty.
  std::vector<uint8_t> key_encrypted{};
  // The wire form, in its own order (not the members'): the codec comes from this list.
#define ZAV_EXCHANGE_WIRE(X)                                             \
  X(MERGE, TempSeq, sequence, 0x0001, "sequence")                        \
  X(MERGE_NOINIT, DeviceId, to_device_id, 0x0002, "to_device_id")        \
  X(MERGE, uint64_t, send_time, 0x0004, "send_time")                     \
  X(FLAG_NOINIT, Signature, seq_key_sign, 0x0008)                        \
  X(MERGE_NOINIT, SharedDevice, from_device_desc, 0x0010, "device_desc") \
  X(MERGE, AesKey, mix_key, 0x0020, "mix_key")

  // The Exchange that opens a session key in front of `first`: its sequence, receiver,
  // sender and send time, the given key block and mix key, and the placeholder
  // signature until sign_package replaces it.
  static Exchange from(const SynTunnel& first, std::vector<uint8_t> key_encrypted, AesKey mix_key);
  // The receiver is the SN; the sender is the call's peer_info, which the caller must
  // fill: a call without it is InvalidParam.
  static Result<Exchange> from(const SnCall& first, std::vector<uint8_t> key_encrypted, AesKey mix_key);
  // The sender is the local device, which the ping client passes.
  static Exchange from(const SnPing& first, const SharedDevice& local_device, std::vector<uint8_t> key_encrypted,
                       AesKey mix_key);
  static Exchange from(const TcpSynConnection& first, std::vector<uint8_t> key_encrypted, AesKey mix_key);
  static Exchange from(const TcpAckConnection& first, const DeviceId& remote, std::vector<uint8_t> key_encrypted,
                       AesKey mix_key);
  static Exchange from(const SynProxy& first, std::vector<uint8_t> key_encrypted, AesKey mix_key);

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<Exchange>> decode(Input buf, MergeContext& ctx, bool merged);

  // "Exchange:{sequence:TempSeq(1), to_device_id:<id>, from_device_desc:<id>, mix_key:<16 hex>}"
  std::string to_string() const;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

// SHA-256 over sequence (u32 BE) || to_device_id || send_time (u64 BE) || key_encrypted.
// The mix key, the sender's device and the signature are not covered.
quil_base::crypto::HashValue sign_hash(const Exchange& exchange);
// The same hash over the fields themselves.
quil_base::crypto::HashValue sign_hash_of(TempSeq sequence, const ObjectId& to_device_id, uint64_t send_time,
                                          std::span<const uint8_t> key_encrypted);
// Signs the sign hash (source RefIndex 0) and stores the signature; on a signer error
// the exchange is left unchanged and the error returned. Synchronous: callers run it
// off the receive threads.
Result<void> sign_package(Exchange& exchange, const quil_base::crypto::Signer& signer);
// True only when the signature verifies under the sender's public key and the
// exchange names `local` as its receiver. Never fails, whatever the sender's key.
bool verify_package(const Exchange& exchange, const DeviceId& local);

struct SynTunnel {
  static constexpr PackageCommand kCmd = PackageCommand::SynTunnel;

  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq sequence{};
  DeviceId to_device_id;
  SharedDevice from_device_desc;
  uint64_t send_time = 0;
  // The wire form, in its own order (not the members'): the codec comes from this list.
#define ZAV_SYN_TUNNEL_WIRE(X)                                           \
  ZAV_VERSION_FIELDS(X)                                                  \
  X(MERGE_NOINIT, DeviceId, to_device_id, 0x0001, "to_device_id")        \
  X(MERGE, TempSeq, sequence, 0x0002, "sequence")                        \
  X(MERGE_NOINIT, SharedDevice, from_device_desc, 0x0004, "device_desc") \
  X(MERGE, uint64_t, send_time, 0x0008, "send_time")

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SynTunnel>> decode(Input buf, MergeContext& ctx, bool merged);
  // "SynTunnel:{sequence:TempSeq(1), to_device_id:<id>, from_device_desc:<id>}"
  std::string to_string() const;
  friend bool operator==(const SynTunnel&, const SynTunnel&) = default;
};

struct AckTunnel {
  static constexpr PackageCommand kCmd = PackageCommand::AckTunnel;
#define ZAV_ACK_TUNNEL_FIELDS(X)                     \
  ZAV_VERSION_FIELDS(X)                              \
  X(MERGE, TempSeq, sequence, 0x0001, "sequence")    \
  X(FLAG, uint8_t, result, 0x0002)                   \
  X(MERGE, uint64_t, send_time, 0x0004, "send_time") \
  X(FLAG, uint16_t, mtu, 0x0008)                     \
  X(MERGE_NOINIT, SharedDevice, to_device_desc, 0x0010, "device_desc")
  ZAV_ACK_TUNNEL_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(AckTunnel);
};

struct SnCall {
  static constexpr PackageCommand kCmd = PackageCommand::SnCall;
  static constexpr uint16_t kExtraFlag = 0x0200;

  // payload: the encoded first box for the called device; at most 65535 bytes.
#define ZAV_SN_CALL_FIELDS(X)                                                   \
  ZAV_VERSION_FIELDS(X)                                                         \
  X(MERGE, TempSeq, seq, 0x0001, "sequence")                                    \
  X(MERGE_NOINIT, DeviceId, sn_peer_id, 0x0002, "sn_device_id")                 \
  X(MERGE_NOINIT, DeviceId, to_peer_id, 0x0004, "to_device_id")                 \
  X(MERGE_NOINIT, DeviceId, from_peer_id, 0x0008, "from_device_id")             \
  X(FLAG, std::optional<std::vector<Endpoint>>, reverse_endpoint_array, 0x0010) \
  X(FLAG, std::optional<std::vector<DeviceId>>, active_pn_list, 0x0020)         \
  X(MERGE, std::optional<SharedDevice>, peer_info, 0x0040, "device_desc")       \
  X(MERGE, uint64_t, send_time, 0x0080, "send_time")                            \
  X(FLAG, SizedOwnedData, payload, 0x0100)
  ZAV_SN_CALL_FIELDS(ZAV_FIELD_MEMBER)
  // No field: the kExtraFlag bit of the flags word alone.
  bool extra_flag = false;

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SnCall>> decode(Input buf, MergeContext& ctx, bool merged);
  // "SnCall:{seq:.., sn_peer_id:.., to_peer_id:.., from_peer_id:.., reverse_endpoint_array:..,
  //  active_pn_list:.., peer_info:true, payload:<length>}"
  std::string to_string() const;
  friend bool operator==(const SnCall&, const SnCall&) = default;
};

struct SnPing {
  static constexpr PackageCommand kCmd = PackageCommand::SnPing;
#define ZAV_SN_PING_FIELDS(X)                                               \
  ZAV_VERSION_FIELDS(X)                                                     \
  X(MERGE, TempSeq, seq, 0x0001, "seq")                                     \
  X(MERGE_NOINIT, DeviceId, sn_peer_id, 0x0002, "to_device_id")             \
  X(MERGE, std::optional<DeviceId>, from_peer_id, 0x0004, "from_device_id") \
  X(MERGE, std::optional<SharedDevice>, peer_info, 0x0008, "device_desc")   \
  X(MERGE, uint64_t, send_time, 0x0010, "send_time")                        \
  X(OPT, std::optional<ObjectId>, contract_id, 0x0020)                      \
  X(OPT, std::optional<ReceiptWithSignature>, receipt, 0x0040)
  ZAV_SN_PING_FIELDS(ZAV_FIELD_MEMBER)
  ZAV_KIND_DECLS(SnPing);
};

struct SynProxy {
  static constexpr PackageCommand kCmd = PackageCommand::SynProxy;

  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq{};
  DeviceId to_device_id;
  SharedDevice from_device_desc;
  uint64_t to_peer_timestamp = 0;
  AesKey mix_key{};
  // The wire form, in its own order (not the members'): the codec comes from this list.
#define ZAV_SYN_PROXY_WIRE(X)                                            \
  ZAV_VERSION_FIELDS(X)                                                  \
  X(MERGE, TempSeq, seq, 0x0001, "seq")                                  \
  X(MERGE_NOINIT, DeviceId, to_device_id, 0x0002, "to_device_id")        \
  X(FLAG, uint64_t, to_peer_timestamp, 0x0004)                           \
  X(MERGE_NOINIT, SharedDevice, from_device_desc, 0x0008, "device_desc") \
  X(FLAG, AesKey, mix_key, 0x0010)

  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;
  static Result<Decoded<SynProxy>> decode(Input buf, MergeContext& ctx, bool merged);
  // "SynProxy:{sequence:TempSeq(1), to:<id>, from:<id>, mix_key:<16 hex>}"
  std::string to_string() const;
  friend bool operator==(const SynProxy&, const SynProxy&) = default;
};

}  // namespace quil_zav::protocol
