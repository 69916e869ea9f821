#pragma once
// The datagram form of a package box, which is also the body of the first frame of a
// TCP connection:
//
//   [key block]  the Exchange's key_encrypted, only when the box opens a new key
//   mix hash     8 bytes: the key's mix_key hashed with the sender's current minute;
//                bit 7 of byte 0 set marks a plaintext body
//   body         the packages (first package form, then merged forms), AES-256-CBC
//                under enc_key unless plaintext
//
// No length or version field: the datagram ends the body, and the receiver knows the
// length of a key block from its own private key.
#include <optional>
#include <span>
#include <string_view>

#include "quil_zav/history/keystore.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/protocol/package_box.h"

namespace quil_zav::types {
class LogLimiter;
}

namespace quil_zav::interface {

using quil_base::Result;
using quil_base::codec::Input;
using quil_base::codec::Region;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageBox;
using quil_base::objects::DeviceId;

// The most a box body may take: the TCP length word cannot announce more.
inline constexpr size_t kMaxBoxBody = 0x8000;
// The buffer every sender encodes a box into and every receiver keeps boxes in.
inline constexpr size_t kBoxBufferSize = 30720;

struct PackageBoxEncodeContext {
  // When given, every package (the first too) is encoded merged against a copy of it.
  std::optional<MergeContext> merge_context{};
  // Values that replace the packages' own for the keys they hold.
  std::optional<MergeContext> fixed_values{};
  // Body not encrypted; the plaintext mark is set.
  bool plaintext = false;
  // A leading Exchange is neither encoded nor given a key block.
  bool ignore_exchange = false;
};

struct UdpBoxDecodeContext {
  const history::Keystore& keystore;
  // `buffer` is the datagram itself and the body is decrypted where it lies.
  bool in_place = true;
  // The datagram (in_place), or a work buffer that must hold the body.
  std::span<uint8_t> buffer;
  // When given, the first package is decoded merged against a copy of it.
  const MergeContext* merge_context = nullptr;
  // When given, the decoder's own error line goes through it, counted for the address
  // of `log_from` (receive paths of outside traffic).
  types::LogLimiter* log_limiter = nullptr;
  const quil_base::base::Endpoint* log_from = nullptr;
};

// Writes the datagram at the start of `buf` and returns the unwritten rest. An empty
// box, a key block longer than the buffer or a body over kMaxBoxBody is refused.
Result<Region> encode_udp_box(const PackageBox& box, Region buf, const PackageBoxEncodeContext& ctx = {});

// A datagram encoded whole but for the encryption of its body: `len` bytes at the start
// of the buffer once sealed (the padding included). `key` is the box's and must outlive
// the seal; none for a plaintext body.
struct UnsealedUdpBox {
  size_t len = 0;
  std::span<uint8_t> body;  // the plain body, with room for its padding after it
  size_t plain_len = 0;
  const quil_base::crypto::AesKey* key = nullptr;
};
// `encode_udp_box` without the encryption: the same checks, the same bytes once
// `seal_udp_boxes` has run over it.
Result<UnsealedUdpBox> encode_udp_box_unsealed(const PackageBox& box, Region buf,
                                               const PackageBoxEncodeContext& ctx = {});
// The box of the one package `pkg` under `key`, without a key block: the bytes
// `encode_udp_box_unsealed` gives for such a box, without the box itself. `hash` is the
// key's mix hash of this minute (`history::minute_mix_hash`), which a burst under one
// key takes once.
Result<UnsealedUdpBox> encode_lone_udp_box_unsealed(const protocol::SessionData& pkg, const protocol::SessionKey& key,
                                                    const quil_base::crypto::KeyMixHash& hash, Region buf,
                                                    bool plaintext);
// Encrypts the bodies of a burst of boxes, neighbours under one key side by side (each
// body is still its own CBC run, so the datagrams are those that `encode_udp_box` makes
// one at a time).
Result<void> seal_udp_boxes(std::span<const UnsealedUdpBox> boxes);

// Opens a datagram. A known mix hash is looked up without touching the entry, and the
// key is confirmed (and its lifetime renewed) only once the body decrypted and its
// first package decoded; an unknown one is read as a key block for the local private
// key, which must be followed by an Exchange. The Exchange is not verified here.
// With in_place, `bytes` must be ctx.buffer.
Result<PackageBox> decode_udp_box(Input bytes, const UdpBoxDecodeContext& ctx);

// The packages of a plain body: the first in its first form (or merged against
// `seed`), the rest merged. With `stop_at_not_support`, a later package that fails
// with NotSupport ends the list; otherwise every error fails the whole body.
Result<std::vector<protocol::DynamicPackage>> decode_box_packages(Input plain, const MergeContext* seed,
                                                                  bool stop_at_not_support);
// Encodes the packages behind each other into `buf`; returns the bytes written.
Result<size_t> encode_box_packages(std::span<const protocol::DynamicPackage> packages, Region buf,
                                   const MergeContext* seed, const MergeContext* fixed);

}  // namespace quil_zav::interface
